#ifndef KESTROVA_MATH_TTFUNCTIONEVALUATOR_H_
#define KESTROVA_MATH_TTFUNCTIONEVALUATOR_H_

#include <string>
#include <vector>

#include "math/FunctionEvaluator.h"

namespace kestrova {

class HeContext;
class CTile;
class CTileTensor;
class TileTensor;
class SortNetwork;

/// Function evaluation on encrypted tile tensors: most functions apply the
/// ciphertext-tile form of FunctionEvaluator to every tile, in parallel
/// (one thread when the tensor should not be parallelised), after deciding
/// once for the whole tensor whether to bootstrap first. An error raised on
/// a tile reaches the caller, and a call that fails leaves every tensor it
/// was given as it was: strings and bounds are checked before any work, and
/// the tensor a call changes in place is kept and put back when a later
/// step fails (RestoreOnFailure), as with too few levels.
///
/// Holds its context by reference (it must outlive the evaluator); the
/// evaluator keeps no state between calls. Every method that changes a tile
/// tensor (in place, or a result it assigns) refuses, before anything
/// changes, a tensor or an operand of another context
/// (validateOwnContext).
class TTFunctionEvaluator
{
public:
  /// One component of a composition string such as "g3_g3_f3": a letter
  /// ("g" giant step, "f" baby step), the polynomial index and its depth.
  struct ComponentFunction
  {
    std::string name;
    int index = 0;
    int depth = 0;
  };

  explicit TTFunctionEvaluator(const HeContext& he);
  ~TTFunctionEvaluator();

  /// On a bootstrappable context, bootstraps x when its chain index is below
  /// the minimum chain index for bootstrapping plus depth.
  static void bootstrapAheadOfUncomposedComputationOfGivenDepth(CTileTensor& x, int depth);

  /// src = p(src); the free coefficient is added on the used slots only
  /// (a value within 1e-10 of 0 is not added). An empty list:
  /// std::out_of_range.
  void polyEvalInPlace(CTileTensor& src,
                       const std::vector<double>& coefs,
                       EvalType type = MIN_DEPTH) const;

  /// src = p(src) with encrypted coefficients (normalized: plus x^n). An
  /// empty list: std::invalid_argument.
  void polyEvalInPlace(CTileTensor& src,
                       const std::vector<CTile>& coefs,
                       bool normalized = false) const;

  void powInPlace(CTileTensor& src, int degree) const;
  void sqrt(CTileTensor& src, int bitResolution) const;

  void sigmoidInPlace(CTileTensor& src, SigmoidType type) const;
  /// sig3(0.125 src) in depth 2.
  void sigmoid3InPlace(CTileTensor& src) const;
  void sigmoid7InPlace(CTileTensor& src) const;
  void sigmoid9InPlace(CTileTensor& src) const;

  /// src ~ sign(src / maxAbsVal) (binary form when binaryRes); gRep and
  /// fRep are not checked here. Unused slots become unknown.
  void signInPlace(CTileTensor& src,
                   int gRep,
                   int fRep,
                   double maxAbsVal = 1,
                   bool binaryRes = false) const;

  /// ~1 where a > b, 0 where a < b, 0.5 where equal; maxDiff bounds |a - b|.
  CTileTensor compare(const CTileTensor& a,
                      const TileTensor& b,
                      int gRep,
                      int fRep,
                      double maxDiff) const;

  /// Splits a composition at "_"; each component is a letter and a digit
  /// (further characters ignored). A component shorter than two characters:
  /// std::invalid_argument. An empty composition gives an empty list.
  static std::vector<ComponentFunction> getCompositionList(const std::string& composition);

  void signByGiantBabyCompositionInPlace(CTileTensor& src,
                                         const std::string& composition,
                                         bool binaryRes) const;

  void sigmoidBySignScaled(CTileTensor& x, double scale, const std::string& composition) const;
  void geluBySigmoid(CTileTensor& x, double scale, const std::string& composition) const;

  /// src ~ max(src, 0) for minVal <= src <= maxVal.
  void relu(CTileTensor& src, double minVal, double maxVal) const;

  // ----- Inverse and product chains -----

  /// a = a * b, bootstrapping the product when it reaches
  /// chainIndexForBootstrapping (the operand with the spare chain index is
  /// scaled by 1/3000 before and the product by 3000 after).
  void multiplyAndBootstrapIfNeeded(CTileTensor& a,
                                    const CTileTensor& b,
                                    int chainIndexForBootstrapping) const;

  /// output = the product of ctts, equal chain indexes paired first.
  void multiplyMany(CTileTensor& output, const std::vector<CTileTensor>& ctts) const;

  void inverseWithoutScaling(CTileTensor& src, int bitResolution) const;
  void inverse(CTileTensor& src, double absUpperBound, int bitResolution) const;
  /// src ~ 1/src for lowerBound <= src <= upperBound; upperBound <= 0:
  /// std::invalid_argument before src changes.
  void inversePositive(CTileTensor& src,
                       double lowerBound,
                       double upperBound,
                       int bitResolution) const;

  /// Every value v of src becomes v^power / (sum over dim of v^power +
  /// epsilon); the inverse of the denominator is taken by inversePositive
  /// over [epsilon, maxDenominator + epsilon] in numOfIterations steps.
  /// epsilon must be positive (std::invalid_argument). The work is done on
  /// a copy, so src is unchanged when any step fails.
  void powerNorm(CTileTensor& src,
                 int dim,
                 int power,
                 int numOfIterations,
                 double epsilon,
                 double maxDenominator) const;

  /// src ~ requiredOutputScale / sqrt(src / inputScale) for
  /// 0 < src / inputScale <= maxAbsVal, by Newton factors.
  void goldschmidtInverseSqrt(CTileTensor& src,
                              int iterations,
                              double maxAbsVal,
                              double inputScale = 1,
                              double requiredOutputScale = 1) const;

  // ----- Sorting, partial-sum indicators, reshaping, Lagrange basis -----

  /// Sorts res along dim into decreasing order with the stages of
  /// sortNetwork (masks computed). dim must be interleaved or have external
  /// size 1; maxPossibleAbsOfDiff bounds |x - y| of two compared values. A
  /// stage whose gates share a position: std::invalid_argument.
  void sortAlongDim(CTileTensor& res,
                    const SortNetwork& sortNetwork,
                    int dim,
                    int gRep,
                    int fRep,
                    double maxPossibleAbsOfDiff = 1.0) const;

  /// Layer 0, 1 and len (>= 2) of the one-hot counts of ones in the windows
  /// of an interleaved two-dimensional 0/1 indicator vector.
  void partialSumsIndicatorsGetLayerZero(CTileTensor& res, const CTileTensor& indicators) const;
  void partialSumsIndicatorsGetLayerOne(CTileTensor& res, const CTileTensor& indicators) const;
  void partialSumsIndicatorsGetLayer(CTileTensor& res,
                                     const CTileTensor& layerOne,
                                     const CTileTensor& prevLayer,
                                     int len) const;

  /// res tile (0, i) holds element i of the two-dimensional vector src in
  /// slot 0.
  void reshapeVectorHorizontalToVertical(CTileTensor& res, const CTileTensor& src) const;

  /// res = the Lagrange basis polynomial of the points data that is 1 at
  /// data[index], evaluated at src (balanced product tree). data.size() - 1
  /// must be a power of two; index outside data: std::out_of_range; two
  /// equal points: std::invalid_argument.
  void computeLagrangeBasis(CTileTensor& res,
                            const CTileTensor& src,
                            const std::vector<double>& data,
                            int index) const;

  const FunctionEvaluator& getFunctionEvaluator() const { return fe; }

private:
  template <typename F>
  void perTile(CTileTensor& src, F&& f) const;

  const HeContext& he;
  FunctionEvaluator fe;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTFUNCTIONEVALUATOR_H_
