#ifndef KESTROVA_AI_RANDOM_FOREST_PREDICTORDESCRIPTION_H_
#define KESTROVA_AI_RANDOM_FOREST_PREDICTORDESCRIPTION_H_

#include <cstddef>
#include <iosfwd>
#include <random>
#include <set>
#include <utility>

namespace kestrova {

/// One predictor (a feature of the raw data) of a completely random forest, one-hot encoded: the sample
/// columns that represent it and whether its values are unordered (categorical, type 0) or ordered (ordinal,
/// any other type). A valid sample holds 1 in exactly one of its columns and 0 in the others.
///
/// Draws the random two-way partitions of its columns that the forest places at its tree nodes, from the
/// forest's own engine: every draw is one MathUtils::randInt on it, so a seed gives the same partitions on
/// every platform. Immutable after construction or loading; a copyable value type.
///
/// Record (little-endian): type (int32), column count n (uint64, at most MAX_COLUMNS on loading), the n
/// column indexes in ascending order (int32 each).
class PredictorDescription
{
public:
  /// A partition of the columns: (left, right), disjoint, both non-empty, together the columns.
  using Partition = std::pair<std::set<int>, std::set<int>>;

  static constexpr int CATEGORICAL = 0;
  static constexpr int ORDINAL = 1;

  /// The largest column count a loaded record may declare.
  static constexpr std::size_t MAX_COLUMNS = 100000;

  /// A categorical predictor without columns (a target for load).
  PredictorDescription() = default;

  PredictorDescription(int type, const std::set<int>& columns);

  int getType() const { return type; }
  const std::set<int>& getColumns() const { return columns; }

  /// The ordinal partition for a nonzero type, the categorical one otherwise.
  Partition getRandomPartition(std::mt19937& engine) const;

  /// Every column, in ascending order, goes left on a draw of 0 and right on a draw of 1 from [0, 1];
  /// the whole round is drawn again while one side is empty. Needs at least two columns (with fewer it
  /// would draw forever): std::invalid_argument otherwise.
  Partition getCategoricalPartition(std::mt19937& engine) const;

  /// One draw k from [1, n - 1] (n columns): the k smallest columns go left, the rest right. Needs at
  /// least two columns: std::invalid_argument otherwise.
  Partition getOrdinalPartition(std::mt19937& engine) const;

  void save(std::ostream& out) const;

  /// Reads a record; a column read twice is kept once. The whole record is read before this description
  /// changes, so a failing load leaves it as it was.
  void load(std::istream& in);

private:
  /// Throws unless there are at least two columns to partition.
  void requirePartitionable() const;

  int type = CATEGORICAL;
  std::set<int> columns;
};

} // namespace kestrova

#endif // KESTROVA_AI_RANDOM_FOREST_PREDICTORDESCRIPTION_H_
