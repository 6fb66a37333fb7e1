/*
 * Computes a column's sum, minimum and maximum in the clear, widens the two extremes into
 * histogram limits, and encrypts the sum, the limits and the reciprocal of the distance between
 * them. The limits and the scale belong together, so they are computed in one step and replaced
 * together. Merging another chunk's record changes the sum alone. Saving and loading use one fixed
 * order of parts, and loading checks the column index and the layout of the limits and scale.
 */
#include "ai/statistic/ColMetadata.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "ai/statistic/AnalysisDataPlain.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace kestrova {

ColMetadata::ColMetadata(const HeContext& he)
    : he(&he), sum(he), histogramLimits{CTileTensor(he), CTileTensor(he)},
      scaleForHistogram(he)
{
}

ColMetadata::ColMetadata(const HeContext& he, const AnalysisDataPlain& plain, int columnIndex)
    : ColMetadata(he)
{
  // Must be set before the two compute calls, which read the member to pick their column; the
  // parameter of the same name hides it here.
  this->columnIndex = columnIndex;
  const DoubleTensor& data = plain.getData();
  computeSum(data);
  computeMinMaxAndScale(data);
}

ColMetadata::ColMetadata(const ColMetadata&) = default;

// The context pointer is not assigned; AnalysisMetadata compares context ids before it takes over
// another metadata's columns.
ColMetadata& ColMetadata::operator=(const ColMetadata& other)
{
  if (this == &other)
    return *this;
  columnIndex = other.columnIndex;
  sum = other.sum;
  histogramLimits = other.histogramLimits;
  scaleForHistogram = other.scaleForHistogram;
  return *this;
}

ColMetadata::~ColMetadata() = default;

// The rows are added as plain doubles and the total is encrypted once, so 1, 2 and 3.5 give one
// tile holding 6.5.
void ColMetadata::computeSum(const DoubleTensor& data)
{
  double total = 0;
  for (int r = 0; r < data.getDimSize(0); ++r)
    total += data.at(r, columnIndex);
  CTile res(*he);
  Encoder(*he).encodeEncrypt(res, total, -1);
  sum = std::move(res);
}

void ColMetadata::computeMinMaxAndScale(const DoubleTensor& data)
{
  double minVal = std::numeric_limits<double>::max();
  // The start is -max because numeric_limits<double>::min() is the smallest positive normal value
  // and would hide a maximum below it, such as that of an all-negative column.
  double maxVal = -std::numeric_limits<double>::max();
  for (int r = 0; r < data.getDimSize(0); ++r) {
    const double v = data.at(r, columnIndex);
    if (v < minVal)
      minVal = v;
    // Not an else branch: the first row has to replace both starting values, and in a column of
    // one row it is both minimum and maximum.
    if (v > maxVal)
      maxVal = v;
  }
  const double lower = getHistogramLimit(minVal, 0);
  const double upper = getHistogramLimit(maxVal, 1);
  const TTShape shape = getLimitShape(*he);
  TTEncoder enc(*he, NONE);
  std::array<CTileTensor, 2> limits{CTileTensor(*he), CTileTensor(*he)};
  CTileTensor scale(*he);
  enc.encodeEncrypt(limits[0], shape, lower, -1);
  enc.encodeEncrypt(limits[1], shape, upper, -1);
  // Uses the limits as they are. Passing them to getScaleForHistogram(lower, upper) would widen
  // them a second time, since that function expects the column's raw extremes.
  enc.encodeEncrypt(scale, shape, 1.0 / (upper - lower), -1);
  histogramLimits = std::move(limits);
  scaleForHistogram = std::move(scale);
}

void ColMetadata::add(const ColMetadata& other)
{
  if (other.columnIndex != columnIndex)
    throw std::invalid_argument(
        "ColMetadata::add() failed: The column index of the given other ColMetadata (" +
        std::to_string(other.columnIndex) +
        ") is different than the column index of this ColMetadta" + std::to_string(columnIndex) +
        ".");
  sum.add(other.sum);
}

const CTileTensor& ColMetadata::getHistogramLimit(int limitIndex) const
{
  verifyLimitIndex(limitIndex);
  return histogramLimits[limitIndex];
}

// Zero needs its own case because 5% of it is nothing: an all-zero column would get equal limits
// and a division by zero in the scale, while -0.5 and 0.5 give a scale of 1. The margin uses the
// magnitude so that it points outward for negative values too: -200 gives a lower limit of -210,
// and 200 gives 190.
double ColMetadata::getHistogramLimit(double value, int limitIndex)
{
  verifyLimitIndex(limitIndex);
  // Widened away from the column by 5% of its magnitude, so that the
  // column's extremes lie inside the first and last bins whatever their sign.
  if (value == 0)
    return limitIndex == 0 ? -0.5 : 0.5;
  const double margin = 0.05 * std::abs(value);
  return limitIndex == 0 ? value - margin : value + margin;
}

// For extremes 10 and 20 the limits are 9.5 and 21, so the scale is 1 / 11.5, about 0.087.
double ColMetadata::getScaleForHistogram(double lower, double upper)
{
  return 1.0 / (getHistogramLimit(upper, 1) - getHistogramLimit(lower, 0));
}

void ColMetadata::verifyLimitIndex(int limitIndex)
{
  if (limitIndex != 0 && limitIndex != 1)
    throw std::invalid_argument("limitIndex must be 0 or 1, while a value of " +
                                std::to_string(limitIndex) + " is given.");
}

// The tile sizes equal those of a table tile, and the single value is repeated along the rows, so
// each slot of a table tile meets the same limit or scale.
TTShape ColMetadata::getLimitShape(const HeContext& he)
{
  const int slots = he.slotCount();
  TTShape shape({slots, 1});
  shape.setOriginalSizes({1, 1});
  shape.getDim(0).setNumDuplicated(slots);
  return shape;
}

void ColMetadata::save(std::ostream& out) const
{
  BinIoUtils::writeDimInt(out, columnIndex);
  sum.save(out);
  histogramLimits[0].save(out);
  histogramLimits[1].save(out);
  scaleForHistogram.save(out);
}

ColMetadata ColMetadata::load(const HeContext& he, std::istream& in, int expectedIndex)
{
  ColMetadata res(he);
  res.columnIndex = BinIoUtils::readDimInt(in);
  if (res.columnIndex != expectedIndex)
    throw std::runtime_error("ColMetadata::load - the column record at index " +
                             std::to_string(expectedIndex) + " holds the column index " +
                             std::to_string(res.columnIndex));
  res.sum.load(in);
  const TTShape shape = getLimitShape(he);
  const char* const names[] = {"lower limit", "upper limit", "scale"};
  CTileTensor* const parts[] = {&res.histogramLimits[0], &res.histogramLimits[1],
                                &res.scaleForHistogram};
  // The parts are read in the order save writes them. A shape is known only after its part is
  // loaded, so the check follows each load.
  for (int i = 0; i < 3; ++i) {
    parts[i]->load(in);
    if (parts[i]->getShape() != shape)
      throw std::runtime_error("ColMetadata::load - the " + std::string(names[i]) +
                               " of column " + std::to_string(expectedIndex) +
                               " is not one value duplicated over a tile of [" +
                               std::to_string(he.slotCount()) + ", 1] slots");
  }
  return res;
}

void ColMetadata::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ColMetadata", title);
  out << std::endl;
  sum.debugPrint("sum", verbosity, out);
}

} // namespace kestrova
