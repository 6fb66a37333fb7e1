#ifndef KESTROVA_AI_STATISTIC_HISTOGRAM_H_
#define KESTROVA_AI_STATISTIC_HISTOGRAM_H_

#include <map>
#include <memory>
#include <string>

#include "ai/statistic/Statistic.h"

namespace kestrova {

class HistogramOutput;
class TTShape;

/// Counts, for every column, how many rows fall into each of "bins"
/// equal-width bins, without decrypting. The edges of a column come from
/// plain bounds ("lower_bounds" and "upper_bounds", both needed) or, on
/// metadata of a single chunk, from the metadata's encrypted limits. A row
/// counts in a bin through the product of two sign approximations (above
/// the lower edge, below the upper edge); the products are summed over the
/// tiles of the rows, the slots of a tile are added after decryption.
///
/// Values outside the bounds of their column are not detected: the bounds
/// must enclose the data. Not thread-safe.
class Histogram : public Statistic
{
public:
  explicit Histogram(const HeContext& he);
  ~Histogram() override;

  /// Options: "bins" (default 5, must be positive), "grep" (3) and "frep"
  /// (1), each a number (truncated) or a boolean; "lower_bounds" and
  /// "upper_bounds", objects of column names to numbers (both maps are
  /// emptied first, whatever the argument). On failure the options keep
  /// the values they had.
  void init(const nlohmann::json& options) override;

  std::shared_ptr<StatisticOutput> compute() const override;
  void addData(const CTileTensor& data) override;
  void setMetadata(const AnalysisMetadata& metadata) override;

  /// One empty record per column of the metadata in the output.
  void initializeEmptyOutput();

  /// The edges of column columnIndex: from its plain bounds when both are
  /// given; otherwise from the metadata's limits, which requires metadata
  /// of one chunk (std::runtime_error "The lower and upper bounds on column
  /// <name> are not fully provided. ...").
  void getHistogramBins(const AnalysisMetadata& metadata,
                        int columnIndex,
                        CTileTensor& lowerEdges,
                        CTileTensor& upperEdges) const;

  /// Plain edges between lower and upper, encrypted into shape.
  void getHistogramBins(const TTShape& shape,
                        double lower,
                        double upper,
                        CTileTensor& lowerEdges,
                        CTileTensor& upperEdges) const;

  /// Edges between two encrypted limits, computed under HE.
  void getHistogramBins(const CTileTensor& lowerLimit,
                        const CTileTensor& upperLimit,
                        CTileTensor& lowerEdges,
                        CTileTensor& upperEdges) const;

  /// Multiplies differences of column columnIndex by its histogram scale
  /// (plain from the bounds when both are given, else the metadata's).
  void multiplyByScale(CTileTensor& values, const AnalysisMetadata& metadata, int columnIndex) const;

  int getBins() const { return bins; }
  int getGRep() const { return gRep; }
  int getFRep() const { return fRep; }

private:
  std::shared_ptr<HistogramOutput> output;
  int bins = 5;
  int gRep = 3;
  int fRep = 1;
  std::map<std::string, double> lowerBounds;
  std::map<std::string, double> upperBounds;

  // Whether both bounds of the column are given.
  bool hasBounds(const std::string& name) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_HISTOGRAM_H_
