#ifndef KESTROVA_AI_STATISTIC_SIMPLESTATSOUTPUT_H_
#define KESTROVA_AI_STATISTIC_SIMPLESTATSOUTPUT_H_

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ai/statistic/StatisticOutput.h"
#include "hebase/CTile.h"

namespace kestrova {

/// The encrypted result of SimpleStats: per column the mean (in every slot)
/// and the slot-wise partial sums of (x - mean)^2, (x - mean)^3 and
/// s^2 (x - mean)^4, each divided by n - 1 (s the column's kurtosis scale).
/// Decrypts into {"mean", "variance", "std", "skewness", "kurtosis",
/// "confidence_interval"}, each an object keyed by column name; kurtosis is
/// the plain ratio (no 3 subtracted).
///
/// Saved under "SimpleStatsOutput": the interval factor (double), the
/// column names (string vector), the four tile vectors (uint64 count, then
/// each tile as a complete saved CTile), then the kurtosis scales (uint64
/// count, then name and double each).
class SimpleStatsOutput : public StatisticOutput
{
public:
  static constexpr double DEFAULT_KURTOSIS_SCALE = 0.001;
  static constexpr long MAX_COLUMNS = 100000;
  static constexpr long MAX_NAME_LENGTH = 1024;
  static constexpr size_t MAX_TILES = 100000;

  explicit SimpleStatsOutput(const HeContext& he);
  ~SimpleStatsOutput() override;

  std::string getStatisticType() const override { return "simpleStats"; }
  std::string getClassNameImpl() const override { return "SimpleStatsOutput"; }

  /// (m - s f, m + s f), f the interval factor z / sqrt(n).
  std::pair<double, double> getConfidenceInterval(double mean, double std) const;

  /// Divides value by the square of the kurtosis scale of column
  /// columnIndex.
  void unscaleKurtosis(double& value, int columnIndex) const;

  nlohmann::json decryptDecode() const override;

  void saveImpl(std::ostream& out) const override;

  /// Reads the body; on failure this object is unchanged. Refuses tile
  /// vectors of another length than the names.
  void loadImpl(std::istream& in) override;

  // Filled by SimpleStats.
  double confidenceIntervalFactor = 0;
  std::vector<CTile> means;
  std::vector<CTile> varianceSums;
  std::vector<CTile> skewnessSums;
  std::vector<CTile> kurtosisSums;
  std::vector<std::string> columnNames;
  std::map<std::string, double> kurtosisScales;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_SIMPLESTATSOUTPUT_H_
