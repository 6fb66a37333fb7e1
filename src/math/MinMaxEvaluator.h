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
class PTileTensor;
class TTShape;

/// Maxima, minima and their indicators (about 1 where an operand holds the
/// extreme value, 0 elsewhere, 0.5 on exact ties) of encrypted values, by
/// the approximated sign of differences.
///
/// Holds its context and function evaluator by reference (both must outlive
/// it). The constructor makes the sign-accuracy table available (computed
/// once per process). Operations keep no mutable state: they may run at the
/// same time on different outputs. Every operation refuses, before anything
/// changes, an output, an operand or a tile tensor it changes in place that
/// belongs to another context than the evaluator's (validateOwnContext).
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
  /// maxIndicator must be a third object (one tile for both:
  /// std::invalid_argument before anything changes).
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
  /// where cs[i] is the minimum. An empty cs: std::invalid_argument. The
  /// outputs are assigned at the end, so minIndicators may be cs and minRes
  /// one of cs; minRes among minIndicators, which the call replaces:
  /// std::invalid_argument before anything changes.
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

  // ----- Maximum over a tile-tensor dimension -----
  // src and indicators (here and in the league argmax) are both written:
  // one object for both is refused with std::invalid_argument before
  // anything changes.

  /// src becomes the maximum along dim (original size 1, fully duplicated);
  /// indicators ~ 1 at the position of the maximum, with src's layout.
  /// maxDiff bounds the difference of two values along dim; minValue bounds
  /// every value from below (unused slots are filled with minValue - 1).
  void maxOverDim(CTileTensor& src,
                  CTileTensor& indicators,
                  int dim,
                  double maxDiff,
                  double minValue) const;

  /// For a fully duplicated dim: indicators becomes an encryption of 1 in
  /// every used slot at src's chain index; src is unchanged.
  void maxOverDuplicatedDim(CTileTensor& src, CTileTensor& indicators, int dim) const;

  /// Reduces the tiles along dim to one by a tournament tree of whole tiles.
  void maxTilesOverDim(CTileTensor& src,
                       CTileTensor& indicators,
                       int dim,
                       double maxDiff) const;

  /// Reduces dim inside its single tile and multiplies the in-tile
  /// indicators into indicators.
  void maxInTilesOverDim(CTileTensor& src,
                         CTileTensor& indicators,
                         int dim,
                         double maxDiff) const;

  /// In-tile tournament over the rotations startRot, 2 startRot, ... below
  /// endRot (powers of two); indicators is empty when no round runs.
  void tournamentMax(CTile& src,
                     CTile& indicators,
                     int startRot,
                     int endRot,
                     double maxDiff) const;

  /// tournamentMax on every tile over numRounds rounds along dim (maxDiff
  /// 1); indicators must hold as many tiles as src.
  void tournamentOverDim(CTileTensor& src,
                         CTileTensor& indicators,
                         int dim,
                         int numRounds) const;

  // ----- Argmax of one tile and indicator post-processing -----

  /// src becomes the argmax indicator over all slots (rotation tournament).
  void tournamentArgmax(CTile& src, double maxDiff) const;

  /// src becomes ~1 above a threshold found by an encrypted binary search.
  void approxArgmax(CTile& src, int numIterations, double maxDiff) const;

  /// src becomes the squared, repeatedly normalised values.
  void argmax(CTile& src, int bitResolution, int numIterations, double maxDiff) const;

  /// indicators becomes one-hot along dim: binarised at eps / 2, only the
  /// first position holding 1 keeps it.
  void postProcessArgmaxIndicators(CTileTensor& indicators, int dim, double eps) const;
  void postProcessArgmaxIndicatorsValidateInput(const CTileTensor& indicators,
                                                int dim,
                                                double eps) const;

  /// t becomes the inclusive prefix sums of t along dim (external size 1).
  void sumPrefixesOverDim(CTileTensor& t, int dim) const;

  /// Zeroes the first i positions along dim (external size 1).
  void zeroFirstISlotsOverDim(CTileTensor& t, int i, int dim) const;

  // ----- League argmax -----

  /// indicators = argmax indicators of src along dim (external size 1, basic
  /// tiling); src = the maximum along dim in src's original shape.
  void hierarchicalArgmaxOverDim(CTileTensor& src,
                                 CTileTensor& indicators,
                                 int dim,
                                 double maxDiff,
                                 double unusedSlotsValue) const;
  void hierarchicalArgmaxOverDimProlouge(CTileTensor& src,
                                         int dim,
                                         double& maxDiff,
                                         double unusedSlotsValue) const;
  void hierarchicalArgmaxOverDimEpilouge(CTileTensor& src,
                                         CTileTensor& indicators,
                                         int dim,
                                         const TTShape& origShape,
                                         double maxDiff) const;
  void validateHierarchicalArgmax(const TTShape& shape, int dim, double maxDiff) const;

  /// Replaces one dimension of shape by several (metadata only).
  static void splitDimension(TTShape& shape,
                             int dim,
                             const std::vector<int>& splitOrigSizes,
                             const std::vector<int>& splitTileSizes,
                             bool validate);

  /// First reduction of the split-by-8 layout.
  void reduceCandidatesBy8(std::vector<CTileTensor>& candidates,
                           CTileTensor& src,
                           int& numCandidates,
                           int dim) const;

  /// League of four values held twice along an 8-position dimension.
  void leagueOn4Vals(CTileTensor& res, CTileTensor& src, int dim) const;

  // ----- League round -----
  // res and src are both written (leagueOn4Vals too): one object for both
  // is refused with std::invalid_argument before anything changes.

  void leagueRound(CTileTensor& res,
                   CTileTensor& src,
                   int& numCandidates,
                   int duplicatedDim,
                   int nonDuplicatedDim,
                   int leaguesDim) const;
  void validateLeague(const TTShape& shape,
                      int duplicatedDim,
                      int nonDuplicatedDim,
                      int leaguesDim) const;
  CTileTensor transposeLeagueMatrices(CTileTensor& src,
                                      int duplicatedDim,
                                      int nonDuplicatedDim,
                                      int leagueSize) const;
  PTileTensor packDiagonalMatrixForLeague(const TTShape& shape,
                                          int duplicatedDim,
                                          int nonDuplicatedDim,
                                          int leagueSize,
                                          double diagonalValue,
                                          int chainIndex) const;
  void adjustTransposeResShape(CTileTensor& t, int duplicatedDim, int nonDuplicatedDim) const;
  void reshapeForNextLeague(CTileTensor& src,
                            const TTShape& shape,
                            int duplicatedDim,
                            int nonDuplicatedDim,
                            int leaguesDim,
                            int numCandidates) const;

private:
  /// An encryption of 1 in every used slot of src's shape (unknown flags
  /// cleared) at src's chain index.
  CTileTensor encryptedOnesLike(const CTileTensor& src) const;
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
