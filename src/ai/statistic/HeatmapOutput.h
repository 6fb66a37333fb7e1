#ifndef KESTROVA_AI_STATISTIC_HEATMAPOUTPUT_H_
#define KESTROVA_AI_STATISTIC_HEATMAPOUTPUT_H_

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ai/statistic/StatisticOutput.h"
#include "hebase/CTile.h"

namespace kestrova {

/// The encrypted result of a Heatmap: for every pair of columns j <= k a
/// tile whose slots add up to the sample covariance of the two columns.
/// Decrypts into {"data": [{"row": name, "col": name, "value": correlation},
/// ...]}; the mirrored entry (k, j) follows (j, k) when the two names
/// differ; {"data": null} without columns.
///
/// Saved under "HeatmapOutput": the column names (string vector), the entry
/// count (uint64), then per entry in ascending (j, k) order: int32 j, int32
/// k and the tile as a complete saved CTile.
class HeatmapOutput : public StatisticOutput
{
public:
  /// Bounds of a loaded output.
  static constexpr long MAX_COLUMNS = 100000;
  static constexpr long MAX_NAME_LENGTH = 1024;
  static constexpr size_t MAX_ENTRIES = 100000;

  using Key = std::pair<int, int>;

  explicit HeatmapOutput(const HeContext& he);
  ~HeatmapOutput() override;

  std::string getStatisticType() const override { return "heatmap"; }
  std::string getClassNameImpl() const override { return "HeatmapOutput"; }

  /// Needs the secret key; a pair not covered by the tiles fails with
  /// std::out_of_range "map::at".
  nlohmann::json decryptDecode() const override;

  /// The JSON document of the given correlations.
  nlohmann::json correlationsToJson(const std::map<Key, double>& correlations) const;

  /// Throws std::runtime_error "HeatmapOuput::loadImpl failed: invalid
  /// column index (<i>) has been read from the given stream. Column indexes
  /// must be non-negative and smaller than <n>." unless 0 <= index < n, n
  /// the number of column names.
  void validateColumnIndex(int index) const;

  void saveImpl(std::ostream& out) const override;

  /// Reads the body; on failure this object is unchanged.
  void loadImpl(std::istream& in) override;

  // Filled by the Heatmap.
  void setColumnNames(const std::vector<std::string>& names);
  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const std::map<Key, CTile>& getCovarianceTiles() const { return covarianceTiles; }

  /// Adds tile to the entry (j, k), or stores a copy when there is none.
  void accumulate(const Key& key, const CTile& tile);

private:
  std::map<Key, CTile> covarianceTiles;
  std::vector<std::string> columnNames;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_HEATMAPOUTPUT_H_
