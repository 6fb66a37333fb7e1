#ifndef KESTROVA_AI_RANDOM_FOREST_CRFLEAFPLAIN_H_
#define KESTROVA_AI_RANDOM_FOREST_CRFLEAFPLAIN_H_

#include <cstddef>
#include <iosfwd>
#include <set>
#include <vector>

namespace kestrova {

class DoubleTensor;

/// A decrypted leaf of a completely random forest: its conditions (one set of one-hot columns per tree
/// level, root level first) and the numbers of training samples of category 0 and 1 that reached it.
///
/// Record (little-endian): condition count k (uint64, at most MAX_CONDITIONS on loading); per condition
/// its column count (uint64, at most MAX_COLUMNS) and the columns in ascending order (int32 each); then
/// counters[0] and counters[1] (int32 each).
class CrfLeafPlain
{
public:
  static constexpr std::size_t MAX_CONDITIONS = 100000;
  static constexpr std::size_t MAX_COLUMNS = 100000;

  CrfLeafPlain() = default;
  CrfLeafPlain(const std::vector<std::set<int>>& conditions, int counter0, int counter1);

  /// Whether sample s of input (samples x columns) reaches the leaf: every condition holds a column with
  /// 1 for s. An empty condition never holds. All conditions are evaluated; a condition whose columns sum
  /// (as an int, truncated after every element) to neither 0 nor 1 throws std::invalid_argument "The
  /// given input tensor is invalid. The columns don't form a one-hot representation of the predictors.".
  /// The caller checks that every column lies inside input.
  bool isLeafCorrect(const DoubleTensor& input, int sample) const;

  /// int(sum + value), truncated toward zero: the one-hot sums of the forests. A result outside the int
  /// range saturates to INT_MIN or INT_MAX, and NaN gives INT_MAX, so a broken sample never passes as 0
  /// or 1 (and no conversion overflows).
  static int addTruncated(int sum, double value);

  void save(std::ostream& out) const;

  /// Reads a record; this leaf changes only once the whole record is read.
  void load(std::istream& in);

  const std::vector<std::set<int>>& getConditions() const { return conditions; }
  const std::vector<int>& getCounters() const { return counters; }

private:
  std::vector<std::set<int>> conditions;
  std::vector<int> counters = std::vector<int>(2, 0);
};

} // namespace kestrova

#endif // KESTROVA_AI_RANDOM_FOREST_CRFLEAFPLAIN_H_
