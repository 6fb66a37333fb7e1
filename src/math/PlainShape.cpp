/*
 * Stores dim sizes with an optional batch dim and checks them: sizes must be positive, except that
 * the batch dim may be -1. The constructor runs validate, and the whole-shape setters go through a
 * temporary built by that constructor. Image accessors first translate height, width or channels
 * into a dim index from the order and layout flag, then use getDimSize or setDimSize. save and
 * load exchange the sizes followed by the optional batch dim.
 */
#include "math/PlainShape.h"

#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {
// Upper limit that load passes to the reader of the dim vector.
constexpr int MAX_SAVED_DIMS = 100000;
} // namespace

PlainShape::PlainShape() = default;

PlainShape::PlainShape(const std::vector<int>& shape,
                       std::optional<int> batchDim)
    : shape(shape), batchDim(batchDim)
{
  validate();
}

PlainShape::~PlainShape() = default;

int PlainShape::getNumElements() const
{
  // In checked 64-bit arithmetic: a count that no int holds is refused,
  // never wrapped.
  std::vector<int> sizes = shape;
  // An open batch counts as one sample, so {-1, 3, 4} has 12 elements. The replacement is made in
  // a copy, leaving the shape open.
  for (int& s : sizes)
    if (s == -1)
      s = 1;
  std::int64_t res = 1;
  // A result of zero or more signals that the product went over the limit; a negative one means
  // that res is usable.
  if (MathUtils::checkedProduct(sizes, std::numeric_limits<int>::max(), res) >=
      0)
    throw std::runtime_error(
        "Plain tensor metadata: the number of elements exceeds the limit " +
        std::to_string(std::numeric_limits<int>::max()) + ". Current values: " +
        toString(VERBOSITY_REGULAR));
  return static_cast<int>(res);
}

std::vector<int> PlainShape::getShapeWithBatchSize(int batchSize) const
{
  always_assert(batchDim.has_value());
  // Only an open batch size may be filled in; a fixed one fails the assertion. The checked at()
  // also covers the unchecked index below.
  always_assert(shape.at(*batchDim) == -1);
  std::vector<int> res = shape;
  res[*batchDim] = batchSize;
  return res;
}

std::vector<int> PlainShape::getShapeWithNonDegenerateBatchSize() const
{
  // An open batch gets size 2 rather than 1, so that it does not look like a degenerate dim: {-1,
  // 3} becomes {2, 3}.
  if (batchDim.has_value() && shape.at(*batchDim) == -1)
    return getShapeWithBatchSize(2);
  return shape;
}

void PlainShape::validateNewDimSize(int dim, int size) const
{
  if (size > 0)
    return;
  // Only -1 is excused, and only on the batch dim; 0 is refused everywhere.
  if (size == -1 && isBatchDim(dim))
    return;
  throw std::runtime_error(
      "Plain tensor metadata : dimension sizes must be positive, except the "
      "batch dimension which may have a size of -1. Current values: " +
      toString(VERBOSITY_REGULAR));
}

void PlainShape::validate() const
{
  if (batchDim.has_value() && *batchDim < 0)
    throw std::runtime_error(
        "Plain tensor metadata: The specified batch dimension (" +
        std::to_string(*batchDim) + ") is negative");
  for (int i = 0; i < getOrder(); ++i)
    validateNewDimSize(i, shape[i]);
}

void PlainShape::setDimSize(int dim, int size)
{
  // Checked before the write, so a refused size leaves the shape as it was.
  validateNewDimSize(dim, size);
  shape.at(dim) = size;
}

void PlainShape::setShape(const std::vector<int>& newShape)
{
  // If the constructor throws, this object keeps its old shape. The current batch dim is applied
  // to the new sizes.
  PlainShape tmp(newShape, batchDim);
  *this = tmp;
}

void PlainShape::setBatchDim(std::optional<int> newBatchDim)
{
  // Existing sizes are checked against the new batch dim. For {-1, 3} with batch dim 0, moving it
  // to 1 or clearing it throws, because the -1 would no longer be on the batch dim.
  PlainShape tmp(shape, newBatchDim);
  *this = tmp;
}

int PlainShape::getHeightDim(bool channelsLast) const
{
  // Only order 4 depends on the layout flag. Order 2 has a height but no width, and order 3 has
  // its height at 1 and its width at 2.
  switch (getOrder()) {
  case 2:
  case 3:
    return 1;
  case 4:
    return channelsLast ? 1 : 2;
  default:
    throw std::runtime_error("No height dimension in plain tensor metadata " +
                             toString(VERBOSITY_REGULAR));
  }
}

int PlainShape::getWidthDim(bool channelsLast) const
{
  switch (getOrder()) {
  case 3:
    return 2;
  case 4:
    return channelsLast ? 2 : 3;
  default:
    throw std::runtime_error("No width dimension in plain tensor metadata " +
                             toString(VERBOSITY_REGULAR));
  }
}

int PlainShape::getChannelsDim(bool channelsLast) const
{
  if (getOrder() != 4)
    throw std::runtime_error("No channels dimension in plain tensor metadata " +
                             toString(VERBOSITY_REGULAR));
  return channelsLast ? 3 : 1;
}

int PlainShape::getHeight(bool channelsLast) const
{
  return getDimSize(getHeightDim(channelsLast));
}

int PlainShape::getWidth(bool channelsLast) const
{
  return getDimSize(getWidthDim(channelsLast));
}

int PlainShape::getNumChannels(bool channelsLast) const
{
  return getDimSize(getChannelsDim(channelsLast));
}

void PlainShape::setHeight(int size, bool channelsLast)
{
  setDimSize(getHeightDim(channelsLast), size);
}

void PlainShape::setWidth(int size, bool channelsLast)
{
  setDimSize(getWidthDim(channelsLast), size);
}

void PlainShape::setNumChannels(int size, bool channelsLast)
{
  setDimSize(getChannelsDim(channelsLast), size);
}

PlainShape PlainShape::copyWithNewDimSizes(const std::vector<int>& sizes) const
{
  // Tested ahead of the constructor, so a misplaced -1 fails as an assertion rather than as
  // validate's std::runtime_error. The number of sizes may differ from the current order.
  for (int i = 0; i < static_cast<int>(sizes.size()); ++i)
    if (sizes[i] == -1 && !(batchDim.has_value() && (*batchDim == i)))
      always_assert_fail("batchDim.has_value() && (*batchDim == i)", __FILE__,
                         __LINE__, __func__);
  return PlainShape(sizes, batchDim);
}

void PlainShape::padToDimNum(int numDims)
{
  if (numDims < getOrder())
    throw std::invalid_argument(
        "Can not pad to a number of dimensions smaller than the current order. "
        "The required number of dimensions is " +
        std::to_string(numDims) + ", while the current order is " +
        std::to_string(getOrder()));
  // Ones are appended at the end, which keeps the element count and the batch dim's index: {3, 4}
  // padded to 4 dims becomes {3, 4, 1, 1}.
  while (getOrder() < numDims)
    shape.push_back(1);
}

bool PlainShape::operator==(const PlainShape& other) const
{
  return shape == other.shape && batchDim == other.batchDim;
}

std::streamoff PlainShape::save(std::ostream& out) const
{
  BinIoUtils::writeDimIntVector(out, shape);
  BinIoUtils::writeOptionalDimInt(out, batchDim);
  // The byte count is computed, not measured, so it must change together with the format, here and
  // in load. Two dims with a batch dim give 4 + 8 + 1 + 4 = 17.
  return 4 + 4 * static_cast<std::streamoff>(shape.size()) + 1 +
         (batchDim.has_value() ? 4 : 0);
}

std::streamoff PlainShape::load(std::istream& in)
{
  std::vector<int> s = BinIoUtils::readDimIntVector(in, MAX_SAVED_DIMS);
  std::optional<int> b = BinIoUtils::readOptionalDimInt(in);
  // Both fields are read into locals and the stream is tested before they are assigned, so a
  // truncated stream leaves the object unchanged.
  if (!in)
    throw std::runtime_error("PlainShape::load: unexpected end of stream");
  shape = std::move(s);
  batchDim = b;
  return 4 + 4 * static_cast<std::streamoff>(shape.size()) + 1 +
         (batchDim.has_value() ? 4 : 0);
}

void PlainShape::debugPrint(const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "PlainShape", title);
    out << std::endl;
  }
  out << "[";
  for (int i = 0; i < getOrder(); ++i) {
    if (i > 0)
      out << ", ";
    out << shape[i];
    if (isBatchDim(i))
      out << " (batch)";
  }
  out << "]";
  // Without dims the loop above has nowhere to mark the batch dim, so its index is printed
  // separately.
  if (batchDim.has_value() && shape.empty())
    out << " batchDim=" << *batchDim;
}

} // namespace kestrova
