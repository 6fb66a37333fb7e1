#ifndef KESTROVA_MATH_PLAINSHAPE_H_
#define KESTROVA_MATH_PLAINSHAPE_H_

#include <optional>
#include <vector>

#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

/// The shape of a plain (unpacked) tensor: its dim sizes and, optionally,
/// which dim is the batch dim. The batch dim may have the size -1, an open
/// batch size. Order-4 image tensors are channels-first (NCHW) or
/// channels-last (NHWC), chosen by the channelsLast flag of the image
/// accessors.
class PlainShape : public SaveableBasic
{
public:
  PlainShape();
  PlainShape(const std::vector<int>& shape, std::optional<int> batchDim);
  ~PlainShape() override;

  /// The size of a batch dim whose size is not fixed.
  static constexpr int DYNAMIC_SIZED_BATCH_DIM = -1;

  int getOrder() const { return static_cast<int>(shape.size()); }
  int getNumElements() const;
  int getDimSize(int dim) const { return shape.at(dim); }
  const std::vector<int>& getShape() const { return shape; }
  std::vector<int> getShapeWithBatchSize(int batchSize) const;
  std::vector<int> getShapeWithNonDegenerateBatchSize() const;
  std::optional<int> getBatchDim() const { return batchDim; }
  bool isBatchDim(int dim) const
  {
    return batchDim.has_value() && *batchDim == dim;
  }

  void setDimSize(int dim, int size);
  void setShape(const std::vector<int>& shape);
  void setBatchDim(std::optional<int> batchDim);

  int getHeightDim(bool channelsLast) const;
  int getWidthDim(bool channelsLast) const;
  int getChannelsDim(bool channelsLast) const;
  int getHeight(bool channelsLast) const;
  int getWidth(bool channelsLast) const;
  int getNumChannels(bool channelsLast) const;
  void setHeight(int size, bool channelsLast);
  void setWidth(int size, bool channelsLast);
  void setNumChannels(int size, bool channelsLast);

  void validate() const;
  void validateNewDimSize(int dim, int size) const;

  PlainShape copyWithNewDimSizes(const std::vector<int>& sizes) const;
  void padToDimNum(int numDims);

  bool operator==(const PlainShape& other) const;
  bool operator!=(const PlainShape& other) const { return !(*this == other); }

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  std::vector<int> shape;
  std::optional<int> batchDim;
};

} // namespace kestrova

#endif // KESTROVA_MATH_PLAINSHAPE_H_
