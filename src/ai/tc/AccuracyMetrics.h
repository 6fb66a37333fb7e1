#ifndef KESTROVA_AI_TC_ACCURACYMETRICS_H_
#define KESTROVA_AI_TC_ACCURACYMETRICS_H_

#include <cstdint>
#include <vector>

namespace kestrova {

/// The distance of encrypted results from their expected plain results,
/// accumulated over many comparisons: the largest maximum absolute
/// difference and relative error, the sum of the normalised mean square
/// errors, each comparison's figures in order, and the ranks of argmax
/// choices among the expected logits. A plain value type.
class AccuracyMetrics
{
public:
  /// One comparison's figures; the histories empty.
  AccuracyMetrics(double maxAbsDiff = 0, double maxRelErr = 0, double normalizedMse = 0);

  /// Folds the scalar figures and the argmax ranks of other into this one.
  void aggregate(const AccuracyMetrics& other);

  double maxAbsDiff;
  std::vector<double> maxAbsDiffs;
  double maxRelErr;
  std::vector<double> maxRelErrs;
  double normalizedMse;
  std::vector<double> normalizedMses;
  std::vector<int32_t> argmaxRanks;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_ACCURACYMETRICS_H_
