/*
 * Maps plain feature values and thresholds to numbers that keep their order and lie close
 * together, ready for encrypted comparison. Construction or load fixes the mode, and both mapping
 * entry points then branch on the same flags, so a feature and its threshold land on one scale. In
 * the stored mode the result depends on the rank among the feature's thresholds, and otherwise on
 * a linear scale with bins, or on nothing at all when no ranges are given. Values may also be
 * scaled first and ranked afterwards. save and load must keep the same field order.
 */
#include "ai/decision_tree/DTreeFeaturesManager.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <iostream>
#include <stdexcept>

#include "ai/PlainModelHyperParams.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

void Threshold::save(std::ostream& out) const
{
  BinIoUtils::writeDouble(out, val);
  BinIoUtils::writeDimInt(out, index);
}

void Threshold::load(std::istream& in)
{
  val = BinIoUtils::readDouble(in);
  index = BinIoUtils::readDimInt(in);
}

DTreeFeaturesManager::DTreeFeaturesManager() = default;

// The ranges and scale settings are copied before the loop because scaleAndRoundThreshold reads
// them. Without storeThresholds the list stays empty, which load also demands of a record.
DTreeFeaturesManager::DTreeFeaturesManager(
    const PlainModelHyperParams& hyperParams,
    const std::vector<std::set<double>>& thresholdsPerFeature)
{
  featuresScaleTarget = hyperParams.featuresScaleTarget();
  featuresBinSize = hyperParams.featuresBinSize();
  featureRanges = hyperParams.featureRanges();
  storeThresholds = hyperParams.storeThresholds();
  roundBeforeStoringThresholds = hyperParams.roundBeforeStoringThresholds();

  thresholds.clear();
  thresholds.reserve(thresholdsPerFeature.size());
  if (!storeThresholds)
    return;
  for (size_t f = 0; f < thresholdsPerFeature.size(); ++f) {
    thresholds.emplace_back();
    // Rounding can make different thresholds equal, so the set merges them before ranks are given.
    // Ranks therefore run 1, 2, ... without gaps, and the divisor n + 1 counts merged values.
    std::set<double> unique;
    for (double v : thresholdsPerFeature[f])
      unique.insert(roundBeforeStoringThresholds
                        ? scaleAndRoundThreshold(v, static_cast<int>(f))
                        : v);
    int32_t index = 1;
    for (double v : unique)
      thresholds.back().insert(Threshold(v, index++));
  }
}

DTreeFeaturesManager::~DTreeFeaturesManager() = default;

std::shared_ptr<DTreeNodeEvaluator> DTreeFeaturesManager::createEvaluator(
    const HeContext& he,
    int gRep,
    int fRep) const
{
  // Stored ranks map strictly between 0 and 1, so their differences stay below 1. Scaled values
  // inside their range reach about 1 / 1.2, plus a bin's rounding. Unmapped values have no such
  // bound and get the wider 10.
  const double maxDiff = (storeThresholds || !featureRanges.empty()) ? 1 : 10;
  return std::make_shared<DTreeDefaultEvaluator>(he, maxDiff, gRep, fRep);
}

double DTreeFeaturesManager::roundToFloat32(double value)
{
  // The halfway point between the largest float32 and 2^128 rounds (to even) to infinity; a
  // conversion of a value beyond the float range is undefined in C++.
  constexpr double overflow = 0x1.ffffffp127;
  if (std::isnan(value))
    return value;
  if (std::fabs(value) >= overflow)
    return std::copysign(std::numeric_limits<double>::infinity(), value);
  return static_cast<double>(static_cast<float>(value));
}

// Tests whether value is a float32's shortest decimal by printing that float and parsing the text
// as a double. The double 0.1 prints as "0.1", parses back to itself and so becomes the float32
// nearest 0.1. The double 0.30000000000000004 prints as "0.3", which differs, so it is kept.
double DTreeFeaturesManager::thresholdReadBack(double value)
{
  const double rounded = roundToFloat32(value);
  // A value that is already an exact float32 needs no change, and one that is NaN or overflows
  // float32 is returned as it came.
  if (rounded == value || !std::isfinite(rounded))
    return value;
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof(buf), static_cast<float>(rounded));
  double decimal = 0;
  const auto read = std::from_chars(buf, written.ptr, decimal);
  return written.ec == std::errc() && read.ec == std::errc() && decimal == value ? rounded : value;
}

// Rounding to float32 happens here and not in mapThresholdValue, so a threshold must already have
// the precision it is to be compared at. Calling the lower-level mapping methods directly skips
// this rounding.
double DTreeFeaturesManager::mapFeatureValue(double value, int featureIndex) const
{
  value = roundToFloat32(value);
  return storeThresholds ? mapUsingStoredThresholds(value, featureIndex, false)
                         : scaleAndRoundFeature(value, featureIndex);
}

double DTreeFeaturesManager::mapThresholdValue(double value, int featureIndex) const
{
  return storeThresholds ? mapUsingStoredThresholds(value, featureIndex, true)
                         : scaleAndRoundThreshold(value, featureIndex);
}

double DTreeFeaturesManager::scaleAndRoundFeature(double value, int featureIndex) const
{
  if (featureRanges.empty())
    return value;
  return mapUsingScale(value, featureIndex, false);
}

double DTreeFeaturesManager::scaleAndRoundThreshold(double value, int featureIndex) const
{
  if (featureRanges.empty())
    return value;
  return mapUsingScale(value, featureIndex, true);
}

// With range (0, 10), target 100 and bin 10, the value 3.2 gives k = 3: a feature maps to 30 / 120
// = 0.25 and a threshold to 35 / 120, about 0.29. A feature in the threshold's own bin thus lands
// below it, and one in the next bin, 40 / 120, above it. Values outside the range are not clamped.
double DTreeFeaturesManager::mapUsingScale(double value,
                                           int index,
                                           bool isThreshold) const
{
  always_assert(index >= 0);
  const size_t featureIndex = static_cast<size_t>(index);
  always_assert(featureRanges.size() > featureIndex);
  const double lo = featureRanges[featureIndex].first;
  const double hi = featureRanges[featureIndex].second;
  const double target = featuresScaleTarget;
  const int bin = featuresBinSize;
  const double k = std::round((value - lo) * (target / (hi - lo)) / bin);
  // The half-bin shift keeps thresholds off the feature grid. It is 0 for a bin size of 1, where
  // the two can coincide.
  const int h = isThreshold ? bin / 2 : 0;
  return (bin * k + h) / (1.2 * target);
}

double DTreeFeaturesManager::mapUsingStoredThresholds(double value,
                                                      int featureIndex,
                                                      bool isThreshold) const
{
  always_assert(storeThresholds);
  // The stored thresholds were scaled before ranking, so the incoming value must pass through the
  // same scaling to be comparable with them.
  if (roundBeforeStoringThresholds)
    value = isThreshold ? scaleAndRoundThreshold(value, featureIndex)
                        : scaleAndRoundFeature(value, featureIndex);
  const double r = isThreshold
                       ? mapThresholdUsingStoredThresholds(value, featureIndex)
                       : mapFeatureUsingStoredThresholds(value, featureIndex);
  // Dividing by n + 1 keeps the result strictly between 0 and 1. With n = 3, thresholds map to
  // 0.25, 0.5 and 0.75, and features to 0.125, 0.375, 0.625 or 0.875.
  const double n = static_cast<double>(thresholds.at(featureIndex).size());
  return r / (n + 1);
}

double DTreeFeaturesManager::mapThresholdUsingStoredThresholds(double value,
                                                               int featureIndex) const
{
  const std::set<Threshold>& set = thresholds.at(featureIndex);
  // The order looks at val alone, so the index -1 is a mere filler. The match has no tolerance: a
  // threshold differing in its last bit from the stored one is refused.
  const auto t = set.lower_bound(Threshold(value, -1));
  if (t != set.end() && !(value < t->val))
    return t->index;
  char buf[64];
  // snprintf bounds the text to the buffer, so a very large value is cut in the message.
  std::snprintf(buf, sizeof(buf), "%f", value);
  throw std::runtime_error(
      std::string("Failed encoding the given threshold. The given threshold "
                  "value (") +
      buf + ") is not found in the set of the stored thresholds.");
}

// Places the value half a rank away from its neighbours. With thresholds 2, 5 and 7, the value 4
// gives 1.5, 5 gives 2.5 and 9 gives 3.5. An equal value goes above its threshold, so that "less
// than" stays false for it.
double DTreeFeaturesManager::mapFeatureUsingStoredThresholds(double origVal,
                                                             int featureIndex) const
{
  const std::set<Threshold>& set = thresholds.at(featureIndex);
  const auto t = set.lower_bound(Threshold(origVal, -1));
  if (t == set.end())
    return static_cast<double>(set.size()) + 0.5;
  if (origVal == t->val)
    return t->index + 0.5;
  // NaN fails here when the feature has thresholds, because its comparisons are all false and the
  // search stops at the first element.
  always_assert(origVal < t->val);
  return t->index - 0.5;
}

uint64_t DTreeFeaturesManager::getNumUniqueThresholds(int featureIndex) const
{
  always_assert(storeThresholds);
  return thresholds.at(featureIndex).size();
}

std::streamoff DTreeFeaturesManager::save(std::ostream& out) const
{
  // The returned size is a difference of stream positions, so the stream must support tellp.
  const std::streamoff start = out.tellp();
  BinIoUtils::writeBool(out, storeThresholds);
  BinIoUtils::writeBool(out, roundBeforeStoringThresholds);
  BinIoUtils::writeSizeT(out, thresholds.size());
  for (const std::set<Threshold>& set : thresholds) {
    BinIoUtils::writeSizeT(out, set.size());
    for (const Threshold& t : set)
      t.save(out);
  }
  BinIoUtils::writeDouble(out, featuresScaleTarget);
  BinIoUtils::writeInt32(out, featuresBinSize);
  BinIoUtils::writeSizeT(out, featureRanges.size());
  for (const auto& [lo, hi] : featureRanges) {
    BinIoUtils::writeDouble(out, lo);
    BinIoUtils::writeDouble(out, hi);
  }
  return out.tellp() - start;
}

std::streamoff DTreeFeaturesManager::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  const bool newStore = BinIoUtils::readBool(in);
  const bool newRound = BinIoUtils::readBool(in);
  const size_t numFeatures = BinIoUtils::readSizeTChecked(in, MAX_FEATURES);
  // Everything is gathered in locals until the record has passed its checks, which is what keeps
  // the manager unchanged on failure.
  std::vector<std::set<Threshold>> newThresholds(numFeatures);
  for (size_t f = 0; f < numFeatures; ++f) {
    const size_t n = BinIoUtils::readSizeTChecked(in, MAX_THRESHOLDS_PER_FEATURE);
    double previous = 0;
    for (size_t i = 0; i < n; ++i) {
      Threshold t;
      t.load(in);
      // Values scaled before storing are results of mapUsingScale rather than a model's own
      // decimals, so they are left as saved. The conversion comes before the order check, so the
      // check sees the values that will be inserted.
      if (!newRound)
        t.val = thresholdReadBack(t.val);
      // The mapping divides by the rank: the stored thresholds must be the
      // ascending, numbered list that construction makes.
      if (std::isnan(t.val) || (i > 0 && !(previous < t.val)) ||
          t.index != static_cast<int32_t>(i + 1))
        throw std::invalid_argument(
            "DTreeFeaturesManager: stored threshold " + std::to_string(i) +
            " of feature " + std::to_string(f) + " (value " +
            std::to_string(t.val) + ", index " + std::to_string(t.index) +
            ") breaks the ascending order numbered from 1");
      previous = t.val;
      // Values arrive in ascending order, so the end hint makes each insertion constant time.
      newThresholds[f].insert(newThresholds[f].end(), t);
    }
  }
  const double newTarget = BinIoUtils::readDouble(in);
  const int32_t newBin = BinIoUtils::readInt32(in);
  const size_t numRanges = BinIoUtils::readSizeTChecked(in, MAX_FEATURES);
  std::vector<std::pair<double, double>> newRanges;
  newRanges.reserve(numRanges);
  for (size_t i = 0; i < numRanges; ++i) {
    const double lo = BinIoUtils::readDouble(in);
    const double hi = BinIoUtils::readDouble(in);
    newRanges.emplace_back(lo, hi);
  }
  // The scale settings are used with ranges alone. A manager without ranges may hold zeros here,
  // as the default one does, and its record must still load.
  if (!newRanges.empty() && (newBin < 1 || !std::isfinite(newTarget) || newTarget <= 0))
    throw std::invalid_argument(
        "DTreeFeaturesManager: feature ranges need a positive featuresBinSize "
        "and a finite positive featuresScaleTarget, while they are " +
        std::to_string(newBin) + " and " + std::to_string(newTarget));
  if (!newStore && numFeatures != 0)
    throw std::invalid_argument(
        "DTreeFeaturesManager: the record holds thresholds of " +
        std::to_string(numFeatures) +
        " features, although storeThresholds is false");

  storeThresholds = newStore;
  roundBeforeStoringThresholds = newRound;
  thresholds = std::move(newThresholds);
  featuresScaleTarget = newTarget;
  featuresBinSize = newBin;
  featureRanges = std::move(newRanges);
  return in.tellg() - start;
}

void DTreeFeaturesManager::debugPrint(const std::string& title,
                                      Verbosity verbosity,
                                      std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "featuresManager", title);
  out << std::endl;
  // The print options are shared state outside this object. The element count is raised below to
  // show whole lists, so each return after this point must restore it.
  const int32_t savedNumPrinted = getPrintOptions().numPrintedElements;
  if (storeThresholds) {
    out << thresholds.size() << " features." << std::endl;
    for (size_t i = 0; i < thresholds.size(); ++i) {
      out << "feature #" << i << " is compared with " << thresholds[i].size()
          << " unique thresholds." << std::endl;
      if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
        getPrintOptions().numPrintedElements = static_cast<int32_t>(thresholds[i].size());
        out << "thresholds of feature #" << i << ":" << std::endl;
        std::vector<double> values;
        for (const Threshold& t : thresholds[i])
          values.push_back(t.val);
        PrintUtils::printArray(out, values);
        out << std::endl;
      }
    }
    // Stored thresholds without prior rounding never use the ranges, so the scale settings are not
    // printed.
    if (!roundBeforeStoringThresholds) {
      getPrintOptions().numPrintedElements = savedNumPrinted;
      return;
    }
  }
  if (featureRanges.empty()) {
    out << "no scaling or rounding is applied" << std::endl;
  } else {
    out << "featuresScaleTarget = " << featuresScaleTarget << std::endl;
    out << "featuresBinSize = " << featuresBinSize << std::endl;
    out << "featureRanges:" << std::endl;
    out << "{";
    for (size_t i = 0; i < featureRanges.size(); ++i) {
      if (i > 0)
        out << ", ";
      out << "(" << featureRanges[i].first << ", " << featureRanges[i].second << ")";
    }
    out << "}" << std::endl;
  }
  getPrintOptions().numPrintedElements = savedNumPrinted;
}

} // namespace kestrova
