/*
 * Keeps the encrypted covariance tiles of column pairs, turns them into correlations on
 * decryption, and saves and loads them. Column names come first: they set the range that pair
 * indexes are checked against, and setting them drops the tiles held. Tiles then arrive through
 * accumulate or loadImpl. Decryption needs one for every pair j <= k and sums its slots before
 * dividing by the standard deviations.
 */
#include "ai/statistic/HeatmapOutput.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

namespace {

// Loader for saved heat-map results, registered while the library loads.
[[maybe_unused]] const bool heatmapOutputRegistered =
    Saveable::internalRegisterSaveable("HeatmapOutput", Saveable::makeFactory<HeatmapOutput>());

// The message of a column index outside [0, numNames).
std::string invalidColumnIndexMessage(int index, size_t numNames)
{
  return "HeatmapOuput::loadImpl failed: invalid column index (" + std::to_string(index) +
         ") has been read from the given stream. Column indexes must be non-negative and "
         "smaller than " +
         std::to_string(numNames) + ".";
}

} // namespace

HeatmapOutput::HeatmapOutput(const HeContext& he) : StatisticOutput(he) {}

HeatmapOutput::~HeatmapOutput() = default;

void HeatmapOutput::setColumnNames(const std::vector<std::string>& names)
{
  columnNames = names;
  // Tiles are keyed by column position, so those gathered under the former names could count for
  // the wrong columns.
  covarianceTiles.clear();
}

void HeatmapOutput::accumulate(const Key& key, const CTile& tile)
{
  const int n = static_cast<int>(columnNames.size());
  for (int index : {key.first, key.second})
    if (index < 0 || index >= n)
      throw std::invalid_argument("HeatmapOutput::accumulate - the column index " + std::to_string(index) +
                                  " is not one of the " + std::to_string(n) + " columns");
  // Both indexes and the context are checked before the map is touched, so a refused tile leaves
  // the stored sums as they were.
  he.validateSameContext(tile.getHeContext());
  auto it = covarianceTiles.find(key);
  if (it == covarianceTiles.end())
    covarianceTiles.emplace(key, tile);
  else
    it->second.add(tile);
}

nlohmann::json HeatmapOutput::decryptDecode() const
{
  Encoder enc(he);
  const int n = static_cast<int>(columnNames.size());
  std::map<Key, double> cov;
  for (int j = 0; j < n; ++j)
    for (int k = j; k < n; ++k) {
      const std::vector<double> slots = enc.decryptDecodeDouble(covarianceTiles.at({j, k}));
      // The slots hold partial sums: slots of 0.5, 1.5 and 2 give a covariance of 4.
      double s = 0;
      for (double v : slots)
        s += v;
      cov[{j, k}] = s;
    }
  std::vector<double> sd(n);
  // The entry (i, i) is the variance of column i. With variances 4 and 9 the deviations are 2 and
  // 3, so a covariance of 3 gives a correlation of 3 / (2 * 3) = 0.5.
  for (int i = 0; i < n; ++i)
    sd[i] = std::sqrt(cov.at({i, i}));
  std::map<Key, double> corr;
  for (const auto& [key, c] : cov)
    corr[key] = c / (sd[key.first] * sd[key.second]);
  return correlationsToJson(corr);
}

nlohmann::json HeatmapOutput::correlationsToJson(const std::map<Key, double>& correlations) const
{
  nlohmann::json res;
  // Set even without entries, so that the member is present; the first push_back turns the null
  // into an array.
  res["data"] = nullptr;
  for (const auto& [key, value] : correlations) {
    const std::string& row = columnNames.at(key.first);
    const std::string& col = columnNames.at(key.second);
    res["data"].push_back({{"row", row}, {"col", col}, {"value", value}});
    if (row != col)
      res["data"].push_back({{"row", col}, {"col", row}, {"value", value}});
  }
  return res;
}

void HeatmapOutput::validateColumnIndex(int index) const
{
  if (index < 0 || index >= static_cast<int>(columnNames.size()))
    throw std::runtime_error(invalidColumnIndexMessage(index, columnNames.size()));
}

void HeatmapOutput::saveImpl(std::ostream& out) const
{
  // What load would refuse is refused before the body is written.
  BinIoUtils::checkStringVectorFits(columnNames, MAX_COLUMNS, MAX_NAME_LENGTH, "HeatmapOutput::saveImpl",
                                    "column name");
  if (covarianceTiles.size() > MAX_ENTRIES)
    throw std::runtime_error("HeatmapOutput::saveImpl - " + std::to_string(covarianceTiles.size()) +
                             " entries, more than the " + std::to_string(MAX_ENTRIES) + " that load accepts");
  BinIoUtils::writeStringVector(out, columnNames);
  BinIoUtils::writeSizeT(out, covarianceTiles.size());
  for (const auto& [key, tile] : covarianceTiles) {
    BinIoUtils::writeInt32(out, key.first);
    BinIoUtils::writeInt32(out, key.second);
    tile.save(out);
  }
}

void HeatmapOutput::loadImpl(std::istream& in)
{
  std::vector<std::string> names = BinIoUtils::readStringVector(in, MAX_COLUMNS, MAX_NAME_LENGTH);
  const size_t count = BinIoUtils::readSizeTChecked(in, MAX_ENTRIES);
  std::map<Key, CTile> tiles;
  for (size_t e = 0; e < count; ++e) {
    Key key;
    for (int* index : {&key.first, &key.second}) {
      *index = BinIoUtils::readInt32(in);
      // Checked against the names just read; validateColumnIndex would compare with the names this
      // object still holds from before.
      if (*index < 0 || *index >= static_cast<int>(names.size()))
        throw std::runtime_error(invalidColumnIndexMessage(*index, names.size()));
    }
    // A key that occurs twice reuses its entry, and the later tile is loaded over the earlier one.
    auto it = tiles.try_emplace(key, he).first;
    it->second.load(in);
  }
  // Reached only when every entry has been read; an exception above discards just the locals.
  columnNames = std::move(names);
  covarianceTiles = std::move(tiles);
}

} // namespace kestrova
