/*
 * Holds the encrypted per-column sums and turns them into readable statistics, or into bytes and
 * back. decryptDecode adds up the slots of each tile, takes the root of the variance and divides
 * the higher sums by its powers, then removes the kurtosis scale. saveImpl and loadImpl share one
 * field order and must be changed together. The tile vectors run parallel to the column names:
 * index i means the same column in all of them.
 */
#include "ai/statistic/SimpleStatsOutput.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

namespace {

// Loader for saved simple-statistics results, registered while the library loads.
[[maybe_unused]] const bool simpleStatsOutputRegistered = Saveable::internalRegisterSaveable(
    "SimpleStatsOutput", Saveable::makeFactory<SimpleStatsOutput>());

// The sum of the decrypted slots of tile.
double sumOfSlots(const Encoder& enc, const CTile& tile)
{
  double s = 0;
  for (double v : enc.decryptDecodeDouble(tile))
    s += v;
  return s;
}

void writeTiles(std::ostream& out, const std::vector<CTile>& tiles)
{
  // The count goes first because readSimpleStatsTiles compares it with the number of column names
  // before it reads a tile.
  BinIoUtils::writeSizeT(out, tiles.size());
  for (const CTile& t : tiles)
    t.save(out);
}

// A tile vector of one tile per column.
std::vector<CTile> readSimpleStatsTiles(const HeContext& he,
                                        std::istream& in,
                                        size_t numColumns,
                                        const char* what)
{
  // The limit applies before the loop, so a damaged count cannot start an endless read.
  const size_t count = BinIoUtils::readSizeTChecked(in, SimpleStatsOutput::MAX_TILES);
  if (count != numColumns)
    throw std::runtime_error("SimpleStatsOutput::loadImpl - " + std::to_string(count) + " " +
                             what + " tiles were read for " + std::to_string(numColumns) +
                             " columns");
  std::vector<CTile> tiles;
  for (size_t i = 0; i < count; ++i) {
    // A tile needs its context before it can load, so it is built in place and then filled.
    tiles.emplace_back(he);
    tiles.back().load(in);
  }
  return tiles;
}

} // namespace

SimpleStatsOutput::SimpleStatsOutput(const HeContext& he) : StatisticOutput(he) {}

SimpleStatsOutput::~SimpleStatsOutput() = default;

std::pair<double, double> SimpleStatsOutput::getConfidenceInterval(double mean, double std) const
{
  // The interval is symmetric: mean 10, std 2 and factor 0.196 give (9.608, 10.392).
  return {mean - std * confidenceIntervalFactor, mean + std * confidenceIntervalFactor};
}

void SimpleStatsOutput::unscaleKurtosis(double& value, int columnIndex) const
{
  // Columns without an entry were scaled by SimpleStats with its own default constant, so the two
  // defaults must stay equal.
  double scale = DEFAULT_KURTOSIS_SCALE;
  auto it = kurtosisScales.find(columnNames.at(columnIndex));
  if (it != kurtosisScales.end())
    scale = it->second;
  // The scale went in before a squaring, so it comes out squared: with 0.001, a value of 0.000003
  // becomes 3.
  value /= scale * scale;
}

nlohmann::json SimpleStatsOutput::decryptDecode() const
{
  Encoder enc(he);
  nlohmann::json mean = nlohmann::json::object(), variance = nlohmann::json::object(),
                 stdev = nlohmann::json::object(), skewness = nlohmann::json::object(),
                 kurtosis = nlohmann::json::object(), interval = nlohmann::json::object();
  for (size_t i = 0; i < columnNames.size(); ++i) {
    const std::string& name = columnNames[i];
    // The mean is repeated in every slot, so the first one is enough; summing the slots would
    // multiply it.
    const double m = enc.decryptDecodeDouble(means.at(i)).at(0);
    // The division by n - 1 was already done on the encrypted side, so the plain slot sum is the
    // variance.
    const double var = sumOfSlots(enc, varianceSums.at(i));
    const double sd = std::sqrt(var);
    const std::pair<double, double> ci = getConfidenceInterval(m, sd);
    // The numerator still carries the squared scale, which the next call divides out. The skewness
    // sum was never scaled and needs no such step.
    double kurt = sumOfSlots(enc, kurtosisSums.at(i)) / std::pow(sd, 4);
    unscaleKurtosis(kurt, static_cast<int>(i));
    mean[name] = m;
    variance[name] = var;
    stdev[name] = sd;
    // Becomes a JSON array of two numbers, lower bound first.
    interval[name] = {ci.first, ci.second};
    skewness[name] = sumOfSlots(enc, skewnessSums.at(i)) / std::pow(sd, 3);
    kurtosis[name] = kurt;
  }
  return {{"mean", mean},         {"variance", variance}, {"std", stdev},
          {"skewness", skewness}, {"kurtosis", kurtosis}, {"confidence_interval", interval}};
}

void SimpleStatsOutput::saveImpl(std::ostream& out) const
{
  // The fields are public: what load would refuse is refused before the body is written.
  const std::string where = "SimpleStatsOutput::saveImpl";
  BinIoUtils::checkStringVectorFits(columnNames, MAX_COLUMNS, MAX_NAME_LENGTH, where, "column name");
  const std::pair<const std::vector<CTile>*, const char*> tileVectors[] = {
      {&means, "mean"}, {&varianceSums, "variance"}, {&skewnessSums, "skewness"}, {&kurtosisSums, "kurtosis"}};
  for (const auto& [tiles, what] : tileVectors) {
    if (tiles->size() != columnNames.size())
      throw std::runtime_error(where + " - " + std::to_string(tiles->size()) + " " + what + " tiles for " +
                               std::to_string(columnNames.size()) + " columns");
    // Every tile has to belong to this output's context, because loading rebuilds all of them on a
    // single context.
    for (const CTile& t : *tiles)
      he.validateSameContext(t.getHeContext());
  }
  if (static_cast<long>(kurtosisScales.size()) > MAX_COLUMNS)
    throw std::runtime_error(where + " - " + std::to_string(kurtosisScales.size()) +
                             " kurtosis scales, more than the " + std::to_string(MAX_COLUMNS) +
                             " that load accepts");
  for (const auto& [name, scale] : kurtosisScales) {
    BinIoUtils::checkStringFits(name, MAX_NAME_LENGTH, where, "column name");
    // Zero would make unscaleKurtosis divide by 0, and a non-finite scale would spoil the
    // kurtosis; loadImpl applies the same test.
    if (!std::isfinite(scale) || scale == 0)
      throw std::runtime_error(where + " - the kurtosis scale of column " + name +
                               " must be a finite number other than 0");
  }
  // Writing starts only after all the checks above, so a refused object leaves no partial body in
  // the stream. The order from here on is the one loadImpl reads.
  BinIoUtils::writeDouble(out, confidenceIntervalFactor);
  BinIoUtils::writeStringVector(out, columnNames);
  for (const std::vector<CTile>* tiles : {&means, &varianceSums, &skewnessSums, &kurtosisSums})
    writeTiles(out, *tiles);
  BinIoUtils::writeSizeT(out, kurtosisScales.size());
  for (const auto& [name, scale] : kurtosisScales) {
    BinIoUtils::writeString(out, name);
    BinIoUtils::writeDouble(out, scale);
  }
}

void SimpleStatsOutput::loadImpl(std::istream& in)
{
  // Everything is read into locals first; the members stay untouched until the whole body has been
  // accepted.
  const double factor = BinIoUtils::readDouble(in);
  std::vector<std::string> names = BinIoUtils::readStringVector(in, MAX_COLUMNS, MAX_NAME_LENGTH);
  // The four vectors have the same form, so only their order tells them apart.
  std::vector<CTile> m = readSimpleStatsTiles(he, in, names.size(), "mean");
  std::vector<CTile> v = readSimpleStatsTiles(he, in, names.size(), "variance");
  std::vector<CTile> s = readSimpleStatsTiles(he, in, names.size(), "skewness");
  std::vector<CTile> k = readSimpleStatsTiles(he, in, names.size(), "kurtosis");
  const size_t numScales = BinIoUtils::readSizeTChecked(in, MAX_COLUMNS);
  std::map<std::string, double> scales;
  for (size_t i = 0; i < numScales; ++i) {
    std::string name = BinIoUtils::readString(in, MAX_NAME_LENGTH);
    const double scale = BinIoUtils::readDouble(in);
    if (!std::isfinite(scale) || scale == 0)
      throw std::runtime_error("SimpleStatsOutput::loadImpl - the kurtosis scale of column " +
                               name + " must be a finite number other than 0");
    // If a name occurs twice, the later scale wins.
    scales[name] = scale;
  }
  // Nothing from here on reads or checks input; the locals are just moved into place.
  confidenceIntervalFactor = factor;
  columnNames = std::move(names);
  means = std::move(m);
  varianceSums = std::move(v);
  skewnessSums = std::move(s);
  kurtosisSums = std::move(k);
  kurtosisScales = std::move(scales);
}

} // namespace kestrova
