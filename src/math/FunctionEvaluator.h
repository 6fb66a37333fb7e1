#ifndef KESTROVA_MATH_FUNCTIONEVALUATOR_H_
#define KESTROVA_MATH_FUNCTIONEVALUATOR_H_

#include <complex>
#include <cstdint>
#include <vector>

#include "hebase/utils/Verbosity.h"
#include "math/PolyRootsSaver.h"

namespace kestrova {

class HeContext;
class CTile;
class CTileTensor;
class Tile;

/// Method of evaluating a real polynomial on a ciphertext tile.
enum EvalType : int32_t
{
  /// Baby-step/giant-step evaluation by recursive division.
  PATERSONSTOCKMAYER = 0,
  /// Every needed power built once, each multiplied by its coefficient last.
  EFFICIENT_POWERS = 1,
  /// Monomials built with the coefficient folded into the shallowest factor
  /// (the default wherever the method is optional).
  MIN_DEPTH = 2,
  /// Each monomial c x^i computed as (c^(1/i) x)^i, summed before one
  /// relinearisation and rescale.
  NUMERICAL_STABILITY = 3
};

/// Degree of the polynomial approximation of the sigmoid.
enum SigmoidType : int32_t
{
  SIGMOID_DEGREE_3_POLYNOMIAL = 0,
  SIGMOID_DEGREE_7_POLYNOMIAL = 1,
  SIGMOID_DEGREE_9_POLYNOMIAL = 2
};

/// Evaluates real polynomials, and functions approximated by iterations of
/// products, on ciphertext tiles of one context.
///
/// A polynomial is a vector of doubles in ascending order of power (element i
/// is the coefficient of x^i). A coefficient of at most 1e-8 in absolute
/// value counts as zero (1e-10 in the Paterson-Stockmeyer leaves).
///
/// The evaluator holds its context by reference (the context must outlive it)
/// and is immutable: one evaluator may be used from several threads on
/// different tiles. The depth queries of the Paterson-Stockmeyer and
/// numerically stable methods run a whole evaluation on a private data-less
/// context; callers that evaluate many tiles with one polynomial should ask
/// once.
///
/// Every method that changes a tile (in place, or a result it assigns)
/// refuses, before anything changes, a tile or an operand of another context
/// than the evaluator's (validateOwnContext); the static methods compute in
/// their argument's own context. A list that a method fills again as a whole
/// (the indicators of min, the one-hot tiles) is not checked: its old
/// elements are dropped.
///
/// A call that fails leaves every tile it was given as it was: cheap checks
/// (strings, bounds, counts) come first, and the tile a call changes in place
/// is kept and put back when a later step fails (RestoreOnFailure), as when
/// the tile has fewer levels than the computation consumes.
///
/// Encrypted inputs outside the convergence interval of an approximation give
/// meaningless values without an error: the values cannot be read.
class FunctionEvaluator
{
public:
  static const int32_t MAX_NUM_COEFS;
  /// Coefficients at most this large in absolute value count as zero.
  static const double POLY_EVAL_EPS;
  static const double epsilonMax;
  /// The smallest root of a coefficient the numerically stable method uses.
  static const double epsilonMin;

  /// The polynomials recognised by the numerically stable method and
  /// evaluated through their roots instead. Built at load time.
  static const std::vector<PolyRootsSaver> savedPolynomials;

  /// verbosity above VERBOSITY_LOW prints the progress of the iterative
  /// approximations to standard output.
  explicit FunctionEvaluator(const HeContext& he,
                             Verbosity verbosity = VERBOSITY_NONE);

  // ----- Plain polynomials -----

  /// src = p(src) by the chosen method, after a bootstrap when
  /// polyEvalNeedBs says so. An unknown type: std::runtime_error
  /// "Evaluation type not supported".
  void polyEvalInPlace(CTile& src,
                       const std::vector<double>& coefs,
                       EvalType type = MIN_DEPTH) const;

  /// res = p(src); src is unchanged. Paterson-Stockmeyer reads src without a
  /// copy unless a bootstrap is needed.
  void polyEval(CTile& res,
                const CTile& src,
                const std::vector<double>& coefs,
                EvalType type = MIN_DEPTH) const;

  /// src = p_last(...p_1(p_0(src))); each stage makes its own bootstrap
  /// decision. No polynomial leaves src unchanged.
  void compositePolynomialEvaluationInPlace(
      CTile& src,
      const std::vector<std::vector<double>>& polys,
      EvalType type = MIN_DEPTH) const;

  void compositePolynomialEvaluation(
      CTile& res,
      const CTile& src,
      const std::vector<std::vector<double>>& polys,
      EvalType type = MIN_DEPTH) const;

  /// With automatic bootstrapping on: whether src lacks the levels above the
  /// minimum chain index for bootstrapping that a polynomial with that many
  /// encrypted coefficients needs (a negative slack answers true). Always
  /// false with automatic bootstrapping off.
  bool polyEvalNeedBs(const CTile& src, int numEncryptedCoefs, bool normalized) const;

  /// The same for a plain polynomial by a method; a negative slack or one
  /// above the number of coefficients answers false.
  bool polyEvalNeedBs(const CTile& src,
                      const std::vector<double>& coefs,
                      EvalType type) const;

  /// coefs[i] *= scale^i: the polynomial then computes p(scale x).
  static void scalePolyInput(std::vector<double>& coefs, double scale);

  /// coefs[i] *= scale: the polynomial then computes scale p(x).
  static void scalePolyRes(std::vector<double>& coefs, double scale);

  /// Multiplies tile by value: nothing for 1; a scalar product (raw or not)
  /// for |value| >= 1e-8; otherwise a product with the value encoded at the
  /// top chain index. Returns whether the tile now carries a scaled product
  /// (for a tiny value: whether its chain index changed).
  bool multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(CTile& tile,
                                                      double value,
                                                      bool raw) const;

  /// ceil(log2(numEncryptedCoefs + normalized)); 0 when that sum is 1.
  static int getPolyEvalMulDepth(int numEncryptedCoefs, bool normalized);

  /// The levels the method consumes on the polynomial: a closed formula for
  /// EFFICIENT_POWERS and MIN_DEPTH, a dry run on a data-less context for
  /// PATERSONSTOCKMAYER and NUMERICAL_STABILITY.
  static int getPolyEvalMulDepth(const std::vector<double>& coefs, EvalType type);

  /// The highest power whose coefficient exceeds 1e-8 in absolute value; the
  /// zero-polynomial error when there is none.
  static int polyEvalGetMaxExponent(const std::vector<double>& coefs);

  /// The chain index at which each encrypted coefficient must be encrypted
  /// so that evaluating on an input at inputChainIndex never lowers one,
  /// found by a dry run. With minChainIndex != -1, entries at or below it
  /// become max(minChainIndex + 1, inputChainIndex - 1). Needs at least two
  /// coefficients (std::invalid_argument otherwise).
  static std::vector<int> polyEvalGetCoefsCI(int inputChainIndex,
                                             int numEncryptedCoefs,
                                             bool normalized,
                                             bool ignoreFreeCoef,
                                             int minChainIndex);

  /// On a bootstrappable context, bootstraps x when it sits below the
  /// minimum chain index for bootstrapping plus depth, so that a block of
  /// that depth runs without a bootstrap in its middle.
  static void bootstrapAheadOfUncomposedComputationOfGivenDepth(CTile& x, int depth);

  // ----- The four methods -----

  /// A new tile p(src) by Paterson-Stockmeyer; src is only read.
  CTile patersonStockmeyerPolyEval(const CTile& src,
                                   const std::vector<double>& coefs) const;

  void minDepthPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;
  void efficientPowersPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;
  void numericalStabilityPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;

  /// coef x^exp from the powers store (element 1 the input, empty tiles for
  /// powers not built yet); the coefficient is applied to the factor with
  /// slack, and powers built with coefficient 1 are cached.
  CTile computeMonomial(int exp, std::vector<CTile>& powersStore, double coef) const;

  /// coef x^exp for an encrypted coefficient; ci receives the chain index of
  /// the tile the coefficient was multiplied with.
  CTile computeMonomial(int exp,
                        std::vector<CTile>& powersStore,
                        const CTile& coef,
                        int& ci) const;

  /// Marks n and every exponent the efficient-powers construction needs to
  /// build x^n.
  static void polyEvalPowerDeps(int n, std::vector<int>& marks);

  /// res = coef src^degree computed as (|coef|^(1/degree) src)^degree, the
  /// last product raw when asked. Returns false when the monomial was
  /// dropped (a negligible factor). A root below 1e-30: std::runtime_error
  /// "expRootOfCoef: ...".
  bool numericallyStableComputeMonomial(CTile& res,
                                        double coef,
                                        const CTile& src,
                                        int degree,
                                        bool nonLinearizedMonomials,
                                        bool nonScaledMonomials,
                                        int ci) const;

  /// The gcd of the exponents whose coefficients have a root above 1e-30;
  /// 1 when there is none.
  int findPolynomialDegreesGCD(const std::vector<double>& coefs) const;

  /// src = c0 + c1 x + c2 x^2 + c3 x^3 in depth 2 (exactly four
  /// coefficients, |c3| > 1e-30), bootstrapping ahead when needed.
  static void deg3PolyEvalInPlace(CTile& src, const std::vector<double>& coefs);

  // ----- Root form, complex and encrypted coefficients -----

  /// The first saved polynomial that matches coefs (tolerance 0.01 on the
  /// normalised coefficients), copied into out.
  static bool findSavedPolynomial(PolyRootsSaver& out, const std::vector<double>& coefs);

  /// The coefficients of prod (x - r_i), ascending; at most 30 roots
  /// (assertion "k <= 30").
  static std::vector<std::complex<double>> expandPoly(
      const std::vector<std::complex<double>>& roots);

  /// res = sum coefs[i] x^i over the given powers (all of them present).
  static void polyEvalInPlace(CTile& res,
                              const std::vector<std::complex<double>>& coefs,
                              const std::vector<CTile>& powersStore);

  /// src = coef prod (src - r_i), blocks of blockSize roots expanded into
  /// polynomials over shared powers and multiplied by chain index. blockSize
  /// below 1 means min(round(sqrt(n)), 16); above 30: std::invalid_argument.
  void polyEvalByRootsInPlace(CTile& src,
                              const std::vector<std::complex<double>>& roots,
                              double coef,
                              int blockSize = -1) const;

  void polyEvalByRoots(CTile& res,
                       const CTile& src,
                       const std::vector<std::complex<double>>& roots,
                       double coef,
                       int blockSize = -1) const;

  /// src = p(src) with encrypted coefficients (normalized: plus x^n);
  /// requiredCIs[i] receives the chain index met by coefficient i. src may
  /// be one of coefs (it is assigned at the end).
  void polyEvalInPlace(CTile& src,
                       const std::vector<CTile>& coefs,
                       std::vector<int>& requiredCIs,
                       bool normalized,
                       bool ignoreFreeCoef) const;

  void polyEvalInPlace(CTile& src,
                       const std::vector<CTile>& coefs,
                       bool normalized = false,
                       bool ignoreFreeCoef = false) const;

  /// The product of the tile tensors as a balanced tree whose left part is
  /// always the largest power of two below the count, on their context. An
  /// empty list: std::invalid_argument "Empty multiplicands vector"; tensors
  /// of more than one context are refused before any product.
  static CTileTensor multiplyMany(const std::vector<CTileTensor>& ctts);

  /// output = product of ctts[begin .. end - 1] (begin < end, in range);
  /// output may be one of ctts (it is assigned at the end). The tensors of
  /// the range and output are of one context.
  static void multiplyMany(CTileTensor& output,
                           const std::vector<CTileTensor>& ctts,
                           int begin,
                           int end);

  // ----- Powers, inverses and square roots -----

  /// c = c^degree by square-and-multiply; the last product raw when a flag
  /// asks for it (nonScaledMonomials: neither rescaled nor relinearised,
  /// after moving to chain index ci when ci != 0). Degree 0 gives ones at
  /// c's chain index; a negative degree: std::runtime_error
  /// "degree must be >= 0".
  void powInPlace(CTile& c,
                  int degree,
                  bool nonLinearizedMonomials = false,
                  bool nonScaledMonomials = false,
                  int ci = 0) const;

  void pow(CTile& res, const CTile& src, int degree) const;

  /// src ~ 1/src for 0 < |src| < sqrt(2); r + 1 levels for resolution r.
  void inverseWithoutScaling(CTile& src, int bitResolution) const;

  /// src ~ 1/src for |src| <= absUpperBound, src not near 0.
  void inverse(CTile& src, double absUpperBound, int bitResolution) const;

  /// src ~ 1/src for 0 < src < 2 (Goldschmidt); 2 - src at resolution 1.
  void inversePositiveWithoutScaling(CTile& src, int bitResolution) const;

  /// src ~ 1/src for lowerBound <= src <= upperBound.
  void inversePositive(CTile& src,
                       double lowerBound,
                       double upperBound,
                       int bitResolution) const;

  /// std::invalid_argument "inverse failed: ..." for unusable bounds.
  static void inverseValidateBounds(double lowerBound, double upperBound);

  /// src ~ sqrt(src) for 0 <= src <= 1; 2r levels for resolution r.
  void sqrt(CTile& src, int bitResolution) const;

  // ----- Sign and comparison -----

  /// src = f3(src) (binary form (1 + f3) / 2 when binaryRes). index must be
  /// 3 (std::runtime_error otherwise). Three levels.
  void signBaby(CTile& src, int index, bool binaryRes) const;

  /// src = g3(src) for index 3 (three levels), g1(src) for index 1 (two
  /// levels); other indexes: std::runtime_error.
  void signGiant(CTile& src, int index, bool binaryRes) const;

  /// src ~ sign(src / maxAbsVal) by gRep giant steps then fRep baby steps
  /// (about 0 / 1 instead of -1 / 1 when binaryRes), three levels a step.
  /// gRep < 0, fRep < 0 or both 0: std::invalid_argument before any change.
  void signInPlace(CTile& src,
                   int gRep,
                   int fRep,
                   double maxAbsVal = 1,
                   bool binaryRes = false) const;

  CTile sign(const CTile& src,
             int gRep,
             int fRep,
             double maxAbsVal = 1,
             bool binaryRes = false) const;

  /// a ~ 1 where a > b, 0 where a < b, 0.5 where equal; maxPossibleAbsOfDiff
  /// bounds |a - b|.
  void compareInPlace(CTile& a,
                      const Tile& b,
                      int gRep,
                      int fRep,
                      double maxPossibleAbsOfDiff) const;

  CTile compare(const CTile& a,
                const Tile& b,
                int gRep,
                int fRep,
                double maxPossibleAbsOfDiff) const;

  /// ~|a| as sign(a) * a.
  CTile abs(const CTile& a, int gRep, int fRep, double maxPossibleAbsValue) const;

  /// The three minimax stages of the fixed-depth sign (depths 3, 4, 5).
  static void compositeRemezDepth12Poly1(CTile& x);
  static void compositeRemezDepth12Poly2(CTile& x);
  static void compositeRemezDepth12Poly3(CTile& x, bool halfResult);

  /// src ~ sign(src / maxAbsVal) in twelve levels (thirteen when the
  /// scaling is not by an integer); accurate for |src| / maxAbsVal >= 2^-8.
  void compositeRemezDepth12SignInPlace(CTile& src,
                                        double maxAbsVal,
                                        bool binaryRes = false) const;

  CTile compositeRemezDepth12Sign(const CTile& src,
                                  double maxAbsVal,
                                  bool binaryRes = false) const;

  // ----- Activations, one-hot and minimum -----

  static const double sig3Factor;
  static const double sig7Factor;
  static const double sig9Factor;
  static const double GELU_FROM_SIGMOID_SCALE;
  /// With this scale sigmoidBySignScaled approximates 1 / (1 + e^-x).
  static const double SIGMOID_FROM_SIGN_SCALE;
  static const std::vector<double> sig3Coeffs;
  static const std::vector<double> sig7Coeffs;
  static const std::vector<double> sig9Coeffs;
  /// Two products of four polynomials each (degree 3, 4, 4, 4) whose
  /// composition B(A(x)) is about sign(x) / 2 on [-1, 1].
  static const std::vector<std::vector<double>> sign15Apolys;
  static const std::vector<std::vector<double>> sign15Bpolys;

  /// src = sig3(0.125 src), a degree-3 sigmoid for [-7, 7].
  void sigmoid3InPlace(CTile& src) const;
  /// src = sig7(-0.125 src), for [-7.7, 7.7].
  void sigmoid7InPlace(CTile& src) const;
  /// src = sig9(0.1 src), for [-7.8, 7.8].
  void sigmoid9InPlace(CTile& src) const;
  void sigmoidInPlace(CTile& src, SigmoidType type) const;
  void sigmoid(CTile& res, const CTile& src, SigmoidType type) const;

  /// src = (1 + f3(g1(g3(src / scale)))) / 2, eight levels.
  void sigmoidBySignScaled(CTile& src, double scale) const;
  /// x = x sigmoid(1.702 x / scale).
  void geluBySigmoid(CTile& x, double scale) const;
  /// x ~ max(x, 0) for |x| <= maxAbsVal.
  void reluBySign15(CTile& x, double maxAbsVal) const;
  /// x = product of p(x) over polys (each of degree 3, or monic of degree
  /// 4; std::runtime_error otherwise, x unchanged).
  static void evalProductOfPolyDeg4Or3(CTile& x, const std::vector<std::vector<double>>& polys);

  /// res[i] ~ 1 where src equals possibleValues[i], 0 where it equals another
  /// listed value (Lagrange basis). At least two distinct values
  /// (std::invalid_argument otherwise, before any tile work). res is
  /// replaced at the end: src may be one of its elements.
  void oneHot(std::vector<CTile>& res,
              const CTile& src,
              const std::vector<double>& possibleValues) const;

  /// The minimum of two tiles and its indicator (1 where a < b), through a
  /// temporary MinMaxEvaluator with the given sign parameters.
  void min(CTile& minRes,
           CTile& minIndicator,
           const CTile& a,
           const CTile& b,
           int gRep,
           int fRep,
           double maxDiff = 1,
           bool delayMulByHalf = false) const;

  void min(CTile& minRes,
           std::vector<CTile>& minIndicators,
           const std::vector<CTile>& cs,
           int gRep,
           int fRep,
           double maxDiff = 1) const;

  const HeContext& getHeContext() const { return he; }
  Verbosity getVerbosity() const { return verbosity; }

private:
  /// A fresh encryption of value in every slot at the given chain index.
  CTile encryptConstant(double value, int chainIndex) const;

  /// The highest significant power of coefs (the zero-polynomial error when
  /// there is none); when it is 0, src has become the encrypted constant.
  int constantOrMaxExponent(CTile& src, const std::vector<double>& coefs) const;

  const HeContext& he;
  Verbosity verbosity;
};

} // namespace kestrova

#endif // KESTROVA_MATH_FUNCTIONEVALUATOR_H_
