#ifndef KESTROVA_AI_STATISTIC_HEATMAP_H_
#define KESTROVA_AI_STATISTIC_HEATMAP_H_

#include <memory>
#include <vector>

#include "ai/statistic/Statistic.h"

namespace kestrova {

class CTile;
class HeatmapOutput;

/// The Pearson correlation of every pair of columns. For every pair j <= k
/// it accumulates a tile whose slots add up to the sample covariance
/// sum((x_j - mean_j)(x_k - mean_k)) / (N - 1) over all rows of all chunks
/// (N the metadata's row count, the means from the metadata's sums). One
/// chunk costs a tile-tensor subtraction and n(n + 1)/2 products with their
/// masked scalar multiplications and tile sums, and no rotation; the sum
/// over the slots and the division by the deviations happen at decryption.
/// Has no options.
class Heatmap : public Statistic
{
public:
  explicit Heatmap(const HeContext& he);
  ~Heatmap() override;

  /// The shared output (later chunks keep accumulating into it).
  std::shared_ptr<StatisticOutput> compute() const override;

  void addData(const CTileTensor& data) override;

  /// Refuses (std::invalid_argument, nothing changed) a row count below 2,
  /// "Heatmap requires at least 2 rows, while the metadata describes <n>",
  /// and more columns than a saved output can hold pairs for.
  void setMetadata(const AnalysisMetadata& metadata) override;

  /// The column means of metadata as a tile tensor of shape's tiling with
  /// original sizes [1, n], dimension 0 fully duplicated.
  static CTileTensor getMeans(const AnalysisMetadata& metadata, const TTShape& shape);

private:
  std::shared_ptr<HeatmapOutput> output;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_HEATMAP_H_
