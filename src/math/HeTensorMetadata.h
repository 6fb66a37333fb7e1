#ifndef KESTROVA_MATH_HETENSORMETADATA_H_
#define KESTROVA_MATH_HETENSORMETADATA_H_

#include <optional>

#include "hebase/utils/SaveableBasic.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

/// Describes one encrypted tensor without its data: the plain shape it stands
/// for, the mapping of its plain dims onto the dims of its tile-tensor shape,
/// the tile-tensor shape, and its chain index and scale factor. A part is
/// missing when it has no dims. The fields are public data members.
class HeTensorMetadata : public SaveableBasic
{
public:
  PlainShape plainShape;
  TensorDimensionMapping mapping;
  TTShape ttShape;
  int chainIndex = -1;
  double scaleFactor = 1.0;

  HeTensorMetadata();
  HeTensorMetadata(const PlainShape& plainShape,
                   const TensorDimensionMapping& mapping,
                   const TTShape& ttShape,
                   int chainIndex,
                   double scaleFactor);
  ~HeTensorMetadata() override;

  int getSystemBatchSize() const;
  std::optional<int> getPackedBatchDim() const;
  void setBatchDimByPackedDim(int packedDim);
  void fillOrigSizesFromPlain();
  void fillPlainFromOrigSizes();
  void populateSimpleTtShape();
  int getUnmappedPackedDimWithLargestTile() const;
  void validate(bool requireComplete) const;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  bool isMappingInUse() const { return mapping.getOrder() != 0; }
};

} // namespace kestrova

#endif // KESTROVA_MATH_HETENSORMETADATA_H_
