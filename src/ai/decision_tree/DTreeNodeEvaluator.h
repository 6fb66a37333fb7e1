#ifndef KESTROVA_AI_DECISION_TREE_DTREENODEEVALUATOR_H_
#define KESTROVA_AI_DECISION_TREE_DTREENODEEVALUATOR_H_

#include <iosfwd>

namespace kestrova {

class CTile;
class Tile;

/// The homomorphic operations that an encrypted tree needs at its nodes:
/// comparing an encrypted feature tile with a threshold, negating a
/// comparison result, combining scores along a path, and turning a leaf's
/// score into its output. Encrypted trees, the comparison cache and the
/// XGBoost models hold one evaluator by shared pointer and call it for every
/// node, from several threads at once: implementations keep no mutable state.
class DTreeNodeEvaluator
{
public:
  virtual ~DTreeNodeEvaluator();

  /// About 1 where a > b, about 0 where a < b, 0.5 where they are equal.
  virtual CTile compare(const CTile& a, const Tile& b) const = 0;

  /// The result of the opposite comparison: 1 - c.
  virtual CTile negateCompRes(const CTile& c) const = 0;

  /// Adds score to sum, in place.
  virtual void addScore(CTile& sum, const CTile& score) const = 0;

  /// The leaf value where x is 0 and 0 where x is one of 1..depth (x counts
  /// the comparisons on the path that went the other way).
  virtual CTile computeLeafOutput(const CTile& x,
                                  const Tile& leafValue,
                                  int depth) const = 0;

  /// The evaluator's record, without a header (embedded in its owner's).
  virtual void save(std::ostream& out) const = 0;
  virtual void load(std::istream& in) = 0;
};

} // namespace kestrova

#endif // KESTROVA_AI_DECISION_TREE_DTREENODEEVALUATOR_H_
