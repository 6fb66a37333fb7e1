#ifndef KESTROVA_MATH_TENSORDIMENSIONMAPPING_H_
#define KESTROVA_MATH_TENSORDIMENSIONMAPPING_H_

#include <optional>
#include <vector>

#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

class DoubleTensor;
class PlainShape;
class TTShape;

/// Maps the original dims of a plain tensor to the packed dims of the
/// tile-tensor shape it is packed into, in both directions.
///
/// Every original dim has the list of packed dims that hold it (empty when
/// unmapped; with several entries the first is the most significant part of
/// the original index). Every packed dim holds at most one original dim. A
/// mapping in which some original dim has more than one packed dim is
/// general. A copyable value type.
class TensorDimensionMapping : public SaveableBasic
{
public:
  TensorDimensionMapping();
  explicit TensorDimensionMapping(
      const std::vector<std::optional<int>>& packedToOrig);
  ~TensorDimensionMapping() override;

  static TensorDimensionMapping createTrivial(int origOrder,
                                              int packedOrder = -1);
  static TensorDimensionMapping createFromPerm(const std::vector<int>& perm);
  static TensorDimensionMapping createOriginalToPackedGeneral(
      const std::vector<std::vector<int>>& origToPacked,
      int packedOrder);
  static TensorDimensionMapping createWithSplitOrigDims(
      const TensorDimensionMapping& other);

  static const TensorDimensionMapping TENSOR_DIM_MAPPING_XB;
  static const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C;
  static const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST;

  // ---- Queries ----
  int getOrder() const { return packedOrder; }
  int getOrigOrder() const { return static_cast<int>(origToPacked.size()); }
  bool getIsGeneral() const { return isGeneral; }
  bool isOrigDimMapped(int origDim) const;
  const std::vector<int>& origToPackedDims(int origDim) const;
  int origToPackedDim(int origDim) const;
  std::optional<int> packedToOrigDim(int packedDim) const;
  const std::vector<std::optional<int>>& getPackedToOrigMapping() const;
  std::vector<int> getOrigToPackedMapping() const;
  std::vector<int> getMappedPackedDims() const;
  std::vector<int> getMappedOrigDims() const;
  int getFirstUnmappedPackedDim() const;
  int getUnmappedPackedDimWithLargestTile(const TTShape& ttShape) const;
  void validateCompatible(const TTShape& ttShape) const;
  bool operator==(const TensorDimensionMapping& other) const;
  bool operator!=(const TensorDimensionMapping& other) const
  {
    return !(*this == other);
  }

  // ---- Editing ----
  void addMapping(int origDim, const std::vector<int>& packedDims);
  void setOrigToPackedDims(int origDim, const std::vector<int>& packedDims);
  void addUnmappedDim(int packedDim);
  void removeMergedPackedDims(int firstPackedDim, int numDims);
  void unmapPackedDim(int packedDim);
  void insertDimAfter(int packedDim, int newPackedDim);
  void insertDimBefore(int packedDim, int newPackedDim);
  void removeDimsFromOrig(const std::vector<int>& dims);
  void removeDegenerateDims(const TTShape& ttShape,
                            const std::vector<int>& dimsToKeep);
  void selectOriginalDims(const std::vector<int>& dims);
  void reorderOriginalDims(const std::vector<int>& newOrder);
  void sliceOriginalDims(int first, int last);

  // ---- Original and packed layouts ----
  std::vector<int> computeOriginalShape(const std::vector<int>& packedShape) const;
  std::vector<int> computeOriginalShape(const TTShape& ttShape) const;
  std::vector<int> extractOriginalSizes(const TTShape& ttShape,
                                        int origDim) const;
  std::vector<int> defaultSplitSizes(const std::vector<int>& originalShape,
                                     const std::vector<int>& tileShape) const;
  TTShape buildSimpleTtShape(const PlainShape& plainShape,
                             const TTShape& tileLayout,
                             bool fullyDuplicateUnmapped) const;
  std::vector<int> computePackedDimsConvertingPermutation(
      const TensorDimensionMapping& src) const;
  void mapTensor(DoubleTensor& tensor, const std::vector<int>& newShape) const;
  void convertTensorFromOrigToPacked(DoubleTensor& tensor) const;
  void convertTensorFromOrigToPacked(DoubleTensor& tensor,
                                     const TTShape& ttShape) const;
  void convertTensorFromPackedToOrig(DoubleTensor& tensor) const;

  // ---- Persistence and printing ----
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  void computeInverseMap();
  void insertDim(int packedDim, int newPackedDim, bool after);

  std::vector<std::vector<int>> origToPacked;
  int packedOrder = 0;
  bool isGeneral = false;
  std::vector<std::optional<int>> packedToOrig;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TENSORDIMENSIONMAPPING_H_
