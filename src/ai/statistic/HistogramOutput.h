#ifndef KESTROVA_AI_STATISTIC_HISTOGRAMOUTPUT_H_
#define KESTROVA_AI_STATISTIC_HISTOGRAMOUTPUT_H_

#include <string>
#include <vector>

#include "ai/statistic/HistogramBins.h"
#include "ai/statistic/StatisticOutput.h"

namespace kestrova {

/// The encrypted result of a Histogram: one HistogramBins per column, with
/// the column names. Decrypts into an object with one member per column
/// name, {"bins": [{"min": lower edge, "max": upper edge, "samples": count},
/// ...]} (edges rounded to two decimals, counts rounded slot by slot); JSON
/// null without columns.
///
/// Saved under "HistogramOutput": the column names (string vector), then
/// per column its three tile tensors (HistogramBins::save).
class HistogramOutput : public StatisticOutput
{
public:
  static constexpr long MAX_COLUMNS = 100000;
  static constexpr long MAX_NAME_LENGTH = 1024;

  explicit HistogramOutput(const HeContext& he);
  ~HistogramOutput() override;

  std::string getStatisticType() const override { return "histogram"; }
  std::string getClassNameImpl() const override { return "HistogramOutput"; }

  nlohmann::json decryptDecode() const override;

  void saveImpl(std::ostream& out) const override;

  /// Reads the body; on failure this object is unchanged.
  void loadImpl(std::istream& in) override;

  /// One empty record per name.
  void reset(const std::vector<std::string>& names);

  std::vector<HistogramBins>& getHistograms() { return histograms; }
  const std::vector<HistogramBins>& getHistograms() const { return histograms; }
  const std::vector<std::string>& getColumnNames() const { return columnNames; }

private:
  std::vector<HistogramBins> histograms;
  std::vector<std::string> columnNames;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_HISTOGRAMOUTPUT_H_
