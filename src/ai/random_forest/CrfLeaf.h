#ifndef KESTROVA_AI_RANDOM_FOREST_CRFLEAF_H_
#define KESTROVA_AI_RANDOM_FOREST_CRFLEAF_H_

#include <cstddef>
#include <iosfwd>
#include <set>
#include <vector>

#include "math/CTileTensor.h"

namespace kestrova {

class HeContext;

/// A leaf of an encrypted completely random forest: its conditions (one set of one-hot columns per tree
/// level, root level first; a sample reaches the leaf when its 1 for each level's predictor lies in that
/// level's set) and two encrypted counters, the numbers of fitted samples of category 0 and 1 that reached
/// it (empty tile tensors until the first fit).
///
/// Record: condition count (uint64, at most MAX_CONDITIONS on loading), per condition its column count
/// (uint64, at most MAX_COLUMNS) and columns (int32 each), then both counters as complete saved objects.
class CrfLeaf
{
public:
  static constexpr std::size_t MAX_CONDITIONS = 100000;
  static constexpr std::size_t MAX_COLUMNS = 100000;

  explicit CrfLeaf(const HeContext& he);

  /// Adds the counts of one batch: indicator (1 for the samples that reach the leaf, [n, 1]) and the labels
  /// y ([n, 1], 0 or 1). Sums indicator over the samples in place.
  void updateSampleCounters(CTileTensor& indicator, const CTileTensor& y);

  /// Forgets the counts (both counters become empty tile tensors).
  void clearTrainingData();

  void save(std::ostream& out) const;

  /// Reads a record; this leaf changes only once the whole record is read.
  void load(std::istream& in);

  void addCondition(const std::set<int>& columns) { conditions.push_back(columns); }
  const std::vector<std::set<int>>& getConditions() const { return conditions; }
  const std::vector<CTileTensor>& getCounters() const { return counters; }

private:
  std::vector<std::set<int>> conditions;
  std::vector<CTileTensor> counters;
};

} // namespace kestrova

#endif // KESTROVA_AI_RANDOM_FOREST_CRFLEAF_H_
