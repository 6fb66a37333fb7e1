#ifndef KESTROVA_AI_STATISTIC_SIMPLESTATS_H_
#define KESTROVA_AI_STATISTIC_SIMPLESTATS_H_

#include <map>
#include <memory>
#include <string>

#include "ai/statistic/Statistic.h"

namespace kestrova {

class SimpleStatsOutput;

/// Mean, variance, standard deviation, skewness, kurtosis and the
/// confidence interval of the mean of every column. The means come from the
/// metadata's sums (all chunks together); every chunk adds its slot-wise
/// partial sums of the centred powers, divided by n - 1; the sums over the
/// slots, the roots and the divisions happen at decryption.
///
/// The fourth powers are multiplied by the square of a per-column kurtosis
/// scale (default 0.001) to keep them in the range of the scheme; the scales
/// go to the output at setMetadata and are undone at decryption.
/// Not thread-safe.
class SimpleStats : public Statistic
{
public:
  static constexpr double DEFAULT_KURTOSIS_SCALE = 0.001;

  explicit SimpleStats(const HeContext& he);
  ~SimpleStats() override;

  /// Options: "confidence_level" (default 0.95, strictly between 0 and 1)
  /// and "kurtosis_scales" (column name to a number other than 0; only
  /// before setMetadata). On failure nothing changes.
  void init(const nlohmann::json& options) override;

  std::shared_ptr<StatisticOutput> compute() const override;
  void addData(const CTileTensor& data) override;

  /// Refuses (std::invalid_argument, nothing changed) a row count below 2,
  /// "SimpleStats requires at least 2 rows, while the metadata describes
  /// <n>".
  void setMetadata(const AnalysisMetadata& metadata) override;

  /// Multiplies t by the kurtosis scale of column columnIndex.
  void applyKurtosisScale(CTileTensor& t, int columnIndex) const;

  /// sqrt(2) erf^-1(2p - 1).
  static double inverseNormalCdf(double p);

  /// The two-sided z value of a confidence level: inverseNormalCdf((c + 1) / 2).
  static double getZValue(double confidenceLevel);

  double getConfidenceLevel() const { return confidenceLevel; }

private:
  double confidenceLevel = 0.95;
  std::shared_ptr<SimpleStatsOutput> output;
  std::map<std::string, double> kurtosisScales;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_SIMPLESTATS_H_
