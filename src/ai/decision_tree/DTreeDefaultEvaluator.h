#ifndef KESTROVA_AI_DECISION_TREE_DTREEDEFAULTEVALUATOR_H_
#define KESTROVA_AI_DECISION_TREE_DTREEDEFAULTEVALUATOR_H_

#include <iosfwd>

#include "ai/decision_tree/DTreeNodeEvaluator.h"

namespace kestrova {

class HeContext;

/// The node evaluator of the tree models: comparisons by the function
/// evaluator's sign approximation of (a - b) / maxDiff (gRep giant steps and
/// fRep baby steps, multiplicative depth 3 (gRep + fRep)), and leaf outputs
/// by a depth-balanced product coef (x - 1)(x - 2)...(x - depth) leafValue
/// with coef = (-1)^depth / depth!.
///
/// Saved record (no header): maxDiff (double), gRep (int32), fRep (int32).
/// load refuses a maxDiff that is not finite and positive and repetitions
/// outside [0, MAX_REPETITIONS], and then leaves the evaluator unchanged.
///
/// Immutable after construction or load; shared by many trees and safe to
/// use from several threads at once.
class DTreeDefaultEvaluator : public DTreeNodeEvaluator
{
public:
  /// The largest gRep or fRep that load accepts.
  static constexpr int MAX_REPETITIONS = 100;

  DTreeDefaultEvaluator(const HeContext& he, double maxDiff, int gRep, int fRep);
  /// The numbers stay unset (0) until load fills them.
  explicit DTreeDefaultEvaluator(const HeContext& he);
  ~DTreeDefaultEvaluator() override;

  CTile compare(const CTile& a, const Tile& b) const override;
  CTile negateCompRes(const CTile& c) const override;
  void addScore(CTile& sum, const CTile& score) const override;
  CTile computeLeafOutput(const CTile& x,
                          const Tile& leafValue,
                          int depth) const override;

  /// coef * prod_{i=from..to} (x - i), times mask when withMask, computed
  /// as a balanced product: the left part carries coef, the right the mask.
  CTile sequenceOfMuls(const CTile& x,
                       int from,
                       int to,
                       const Tile& mask,
                       bool withMask,
                       double coef) const;

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;

  double getMaxDiff() const { return maxDiff; }
  int getGRep() const { return gRep; }
  int getFRep() const { return fRep; }

private:
  const HeContext& he;
  double maxDiff = 0;
  int gRep = 0;
  int fRep = 0;
};

} // namespace kestrova

#endif // KESTROVA_AI_DECISION_TREE_DTREEDEFAULTEVALUATOR_H_
