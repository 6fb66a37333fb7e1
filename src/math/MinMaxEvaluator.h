#ifndef KESTROVA_MATH_MINMAXEVALUATOR_H_
#define KESTROVA_MATH_MINMAXEVALUATOR_H_

#include <vector>

#include "hebase/utils/Verbosity.h"
#include "math/SignOptimizer.h"

namespace kestrova {

class HeContext;
class CTile;
class CTileTensor;
class FunctionEvaluator;
class Indicator;

/// Maxima, minima and their indicators (about 1 where an operand holds the
/// extreme value, 0 elsewhere, 0.5 on exact ties) of encrypted values, by
/// the approximated sign of differences.
///
/// Holds its context and function evaluator by reference (both must outlive
/// it). The constructor makes the sign-accuracy table available (computed
/// once per process). Operations keep no mutable state: they may run at the
/// same time on different outputs.
class MinMaxEvaluator
{
public:
  /// The exclusive upper bound of the maxDiff the hierarchical argmax takes.
  static const double MAX_DIFF_UPPER_BOUND;

  MinMaxEvaluator(const HeContext& he,
                  const FunctionEvaluator& fe,
                  Verbosity verbosity = VERBOSITY_NONE);

  /// Stored unchecked; negative values are refused by max and min.
  void setSignParameters(int gRep, int fRep);
  int getGRep() const { return gRep; }
  int getFRep() const { return fRep; }
  const SignOptimizer& getSignOptimizer() const { return signOptimizer; }

  /// maxRes = max(a, b) (twice it, one level less, when delayMulByHalf);
  /// maxIndicator ~ 1 where a > b. maxDiff bounds |a - b|. maxRes may be a;
  /// maxIndicator must be a third object.
  void max(CTile& maxRes,
           CTile& maxIndicator,
           const CTile& a,
           const CTile& b,
           double maxDiff,
           bool delayMulByHalf) const;

  void min(CTile& minRes,
           CTile& minIndicator,
           const CTile& a,
           const CTile& b,
           double maxDiff,
           bool delayMulByHalf) const;

  void min(CTile& minRes,
           Indicator& minIndicator,
           const CTile& a,
           const CTile& b,
           double maxDiff,
           bool delayMulByHalf) const;

  /// minRes = slot-wise minimum of cs by a tournament; minIndicators[i] ~ 1
  /// where cs[i] is the minimum. An empty cs: std::invalid_argument.
  void min(CTile& minRes,
           std::vector<CTile>& minIndicators,
           const std::vector<CTile>& cs,
           double maxDiff) const;

  /// maxRes = slot-wise maximum of the tiles of src at the flat indexes;
  /// the tiles of indicators at those indexes become their indicators.
  void maxOnListOfTiles(CTile& maxRes,
                        CTileTensor& indicators,
                        const CTileTensor& src,
                        const std::vector<int>& tileIndices,
                        double maxDiff) const;

  void maxTreeRound(std::vector<CTile>& maxs,
                    std::vector<CTile>& treeIndicators,
                    const CTileTensor& src,
                    const std::vector<int>& tileIndices,
                    int roundSize,
                    double maxDiff) const;

  void computeMaxIndicators(CTileTensor& indicators,
                            const std::vector<int>& tileIndices,
                            const std::vector<CTile>& treeIndicators) const;

private:
  /// d = a - b, s = sign(d); returns d * s in d and s in sign.
  void absDiff(CTile& d, CTile& s, const CTile& a, const CTile& b, double maxDiff) const;
  /// The shared body of max (isMax) and min.
  void extreme(CTile& res,
               CTile& indicator,
               const CTile& a,
               const CTile& b,
               double maxDiff,
               bool delayMulByHalf,
               bool isMax) const;
  /// res = a + b +/- d, halved unless delayMulByHalf.
  static void combine(CTile& res,
                      const CTile& a,
                      const CTile& b,
                      const CTile& d,
                      bool plus,
                      bool delayMulByHalf);

  const HeContext& he;
  const FunctionEvaluator& fe;
  Verbosity verbosity;
  int gRep = 4;
  int fRep = 1;
  SignOptimizer signOptimizer;
};

} // namespace kestrova

#endif // KESTROVA_MATH_MINMAXEVALUATOR_H_
