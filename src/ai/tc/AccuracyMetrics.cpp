/*
 * Folds the figures of single comparisons into running totals plus a history.
 */
#include "ai/tc/AccuracyMetrics.h"

#include <algorithm>

namespace kestrova {

AccuracyMetrics::AccuracyMetrics(double maxAbsDiff, double maxRelErr, double normalizedMse)
    : maxAbsDiff(maxAbsDiff), maxRelErr(maxRelErr), normalizedMse(normalizedMse)
{
}

void AccuracyMetrics::aggregate(const AccuracyMetrics& other)
{
  maxAbsDiff = std::max(maxAbsDiff, other.maxAbsDiff);
  // Only the scalar of other is recorded; its own history is not merged.
  maxAbsDiffs.push_back(other.maxAbsDiff);
  maxRelErr = std::max(maxRelErr, other.maxRelErr);
  maxRelErrs.push_back(other.maxRelErr);
  // A sum, not a mean: 0.1 and 0.3 give 0.4.
  normalizedMse += other.normalizedMse;
  normalizedMses.push_back(other.normalizedMse);
  argmaxRanks.insert(argmaxRanks.end(), other.argmaxRanks.begin(), other.argmaxRanks.end());
}

} // namespace kestrova
