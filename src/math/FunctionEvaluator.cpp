/*
 * Evaluates polynomials, powers and iterative approximations of inverses and square roots on
 * encrypted tiles. The polynomial entry points first compare the multiplication depth with the
 * chain indexes left, bootstrap if needed, and then hand over to the method chosen by the
 * evaluation type. Depths come from closed formulas or from running the same evaluation in a
 * context without data, so a change to an evaluation order must stay in step with its depth
 * formula. The power-based methods share a store of powers of x whose entry 1 must be filled
 * first. Results are generally built on copies or under a restore guard, so that a failure leaves
 * the caller's tile unchanged.
 */
#include "math/FunctionEvaluator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/PTile.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Aliasing.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/CIBasedReducer.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/PatersonStockmeyerHe.h"
#include "math/SimpleCTileReducer.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/impl/SavedPolynomialData.h"

namespace kestrova {

const int32_t FunctionEvaluator::MAX_NUM_COEFS = 1000;
const double FunctionEvaluator::POLY_EVAL_EPS = 1e-8;
const double FunctionEvaluator::epsilonMax = 1e-8;
// Compared with the root of a coefficient, not with the coefficient itself. For degree 10 a
// coefficient of 1e-20 has the root 0.01 and is kept by the numerically stable method, while the
// power-based methods would drop it.
const double FunctionEvaluator::epsilonMin = 1e-30;

namespace {

std::vector<PolyRootsSaver> buildSavedPolynomials()
{
  std::vector<PolyRootsSaver> res;
  for (const SavedPolynomialData& d : savedPolynomialData())
    res.emplace_back(d.coefs, d.roots);
  return res;
}

/// A number as printf "%f" writes it.
std::string fixed6(double v)
{
  // The largest double takes 309 digits before the point; with sign, point and six decimals it
  // still fits.
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%f", v);
  return buf;
}

/// |c| > 1e-8: the coefficient takes part in the evaluation.
bool significant(double c)
{
  return std::fabs(c) > FunctionEvaluator::POLY_EVAL_EPS;
}

/// |c|^(1/i) > 1e-30: the numerically stable method builds this monomial.
bool stableRootSignificant(double c, int i)
{
  return std::pow(std::fabs(c), 1.0 / i) > FunctionEvaluator::epsilonMin;
}

/// The data-less context of the dry runs: one slot, the given top chain
/// index, insecure.
void initDryRunContext(EmptyContext& he, int topChainIndex)
{
  he.init(HeConfigRequirement::insecure(1, topChainIndex, -1, -1));
}

/// The chain index at which the numerically stable monomial coef * x^degree
/// (degree >= 2) makes its last, raw product when its input sits at srcCi:
/// the factor |coef|^(1/degree) costs a level unless it is 1 or integral,
/// and the power then takes ceil(log2 degree) - 1 rescaled products.
int stableMonomialRawChainIndex(int srcCi, double coef, int degree)
{
  // For srcCi 10, coef 0.5 and degree 5 the root is about 0.87 and costs one level, and the most
  // significant bit of 4 is at position 3, so the result is 10 - 1 - 2 = 7. With coef 1 it is 8.
  const double rho = std::pow(std::fabs(coef), 1.0 / degree);
  const bool freeFactor =
      rho == 1 || (rho >= FunctionEvaluator::POLY_EVAL_EPS && MathUtils::isInt64(rho));
  return srcCi - (freeFactor ? 0 : 1) -
         (MathUtils::getMsbPosition(static_cast<std::uint64_t>(degree - 1)) - 1);
}

// gcd(0, b) is |b|, which lets a caller start accumulating from 0.
int gcd(int a, int b)
{
  a = std::abs(a);
  b = std::abs(b);
  while (b != 0) {
    const int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

/// A product not relinearized is relinearized before an evaluation takes it:
/// every method adds the input, or whole multiples of it, to products at
/// lower chain indexes, and a product of 3 polynomials brought down to them
/// is rescaled with its third polynomial (its rounding then multiplied by the
/// square of the secret key), or refused. 2 polynomials stay as they are.
void relinearizeInput(CTile& src)
{
  src.relinearize();
}

} // namespace

const std::vector<PolyRootsSaver> FunctionEvaluator::savedPolynomials =
    buildSavedPolynomials();

FunctionEvaluator::FunctionEvaluator(const HeContext& he, Verbosity verbosity)
    : he(he), verbosity(verbosity)
{
}

CTile FunctionEvaluator::encryptConstant(double value, int chainIndex) const
{
  Encoder enc(he);
  CTile res(he);
  enc.encodeEncrypt(res, std::vector<double>(he.slotCount(), value), chainIndex);
  return res;
}

// A return value of 0 means that src already holds the finished constant, encrypted at its former
// chain index, and the caller must stop. A polynomial with no significant coefficient ends in the
// exception of polyEvalGetMaxExponent.
int FunctionEvaluator::constantOrMaxExponent(CTile& src,
                                             const std::vector<double>& coefs) const
{
  const int m = polyEvalGetMaxExponent(coefs);
  if (m == 0)
    src = encryptConstant(coefs[0], src.getChainIndex());
  return m;
}

// ---------------------------------------------------------------------------
// Entry points, depth model and bootstrap decisions

void FunctionEvaluator::polyEvalInPlace(CTile& src,
                                        const std::vector<double>& coefs,
                                        EvalType type) const
{
  validateOwnContext(he, src);
  // The guard is set up before the bootstrap, so a failure in any later step, including an
  // unsupported type, gives back the tile as it was passed in.
  const RestoreOnFailure<CTile> keep(src);
  if (polyEvalNeedBs(src, coefs, type))
    src.bootstrap(std::nullopt);
  switch (type) {
  case PATERSONSTOCKMAYER:
    src = patersonStockmeyerPolyEval(src, coefs);
    break;
  case EFFICIENT_POWERS:
    efficientPowersPolyEvalInPlace(src, coefs);
    break;
  case MIN_DEPTH:
    minDepthPolyEvalInPlace(src, coefs);
    break;
  case NUMERICAL_STABILITY:
    numericalStabilityPolyEvalInPlace(src, coefs);
    break;
  default:
    throw std::runtime_error("Evaluation type not supported");
  }
}

void FunctionEvaluator::polyEval(CTile& res,
                                 const CTile& src,
                                 const std::vector<double>& coefs,
                                 EvalType type) const
{
  validateOwnContext(he, res, src);
  // The other methods work in place and need a copy of src. Paterson-Stockmeyer reads a const
  // source, so it pays for a copy only when a bootstrap has to change the input.
  if (type != PATERSONSTOCKMAYER) {
    CTile copy = src;
    polyEvalInPlace(copy, coefs, type);
    res = std::move(copy);
    return;
  }
  if (polyEvalNeedBs(src, coefs, PATERSONSTOCKMAYER)) {
    CTile copy = src;
    copy.bootstrap(std::nullopt);
    res = patersonStockmeyerPolyEval(copy, coefs);
    return;
  }
  res = patersonStockmeyerPolyEval(src, coefs);
}

void FunctionEvaluator::compositePolynomialEvaluationInPlace(
    CTile& src,
    const std::vector<std::vector<double>>& polys,
    EvalType type) const
{
  validateOwnContext(he, src);
  const RestoreOnFailure<CTile> keep(src);
  // The polynomials are applied in list order: {p, q} gives q(p(x)). Each stage makes its own
  // bootstrap decision, the guard covers the whole chain, and an empty list leaves src unchanged.
  for (const std::vector<double>& p : polys)
    polyEvalInPlace(src, p, type);
}

void FunctionEvaluator::compositePolynomialEvaluation(
    CTile& res,
    const CTile& src,
    const std::vector<std::vector<double>>& polys,
    EvalType type) const
{
  validateOwnContext(he, res, src);
  CTile copy = src;
  compositePolynomialEvaluationInPlace(copy, polys, type);
  res = std::move(copy);
}

bool FunctionEvaluator::polyEvalNeedBs(const CTile& src,
                                       int numEncryptedCoefs,
                                       bool normalized) const
{
  validateOwnContext(he, src);
  if (!he.getAutomaticBootstrapping())
    return false;
  // slack is the number of levels that can be used before the lowest chain index from which a
  // bootstrap can start. With that minimum at 3 and the tile at 5, slack is 2, so a polynomial of
  // depth 3 asks for a bootstrap first.
  const int slack = src.getChainIndex() - he.getMinChainIndexForBootstrapping();
  return slack < getPolyEvalMulDepth(numEncryptedCoefs, normalized);
}

bool FunctionEvaluator::polyEvalNeedBs(const CTile& src,
                                       const std::vector<double>& coefs,
                                       EvalType type) const
{
  validateOwnContext(he, src);
  if (!he.getAutomaticBootstrapping())
    return false;
  const int slack = src.getChainIndex() - he.getMinChainIndexForBootstrapping();
  // Leaves early before the depth is worked out, which for two of the evaluation types means a
  // complete dry run.
  if (slack < 0 || slack > static_cast<int>(coefs.size()))
    return false;
  return slack < getPolyEvalMulDepth(coefs, type);
}

// Rewrites p(x) as p(scale * x) by multiplying coefficient i by scale^i. For scale 2, {1, 2, 3}
// becomes {1, 4, 12}.
void FunctionEvaluator::scalePolyInput(std::vector<double>& coefs, double scale)
{
  double power = 1;
  for (double& c : coefs) {
    c *= power;
    power *= scale;
  }
}

void FunctionEvaluator::scalePolyRes(std::vector<double>& coefs, double scale)
{
  for (double& c : coefs)
    c *= scale;
}

// The return value says whether the tile holds a product worth using. A factor of exactly 1 costs
// nothing and returns true.
bool FunctionEvaluator::multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(
    CTile& tile, double value, bool raw) const
{
  validateOwnContext(he, tile);
  if (value == 1)
    return true;
  if (std::fabs(value) >= POLY_EVAL_EPS) {
    if (raw)
      tile.multiplyScalarRaw(value);
    else
      tile.multiplyScalar(value);
    return true;
  }
  // A factor below the threshold is encoded explicitly, and the chain index tells whether the
  // multiplication took a level. On false, the numerically stable evaluation leaves the monomial
  // out of its sum.
  const int before = tile.getChainIndex();
  Encoder enc(he);
  PTile p(he);
  enc.encode(p, value, -1);
  if (raw)
    tile.multiplyPlainRaw(p);
  else
    tile.multiplyPlain(p);
  return tile.getChainIndex() != before;
}

int FunctionEvaluator::getPolyEvalMulDepth(int numEncryptedCoefs, bool normalized)
{
  // A normalized polynomial has an implied leading coefficient of 1, which counts as one more
  // term. Five encrypted coefficients need ceil(log2 5) = 3 levels; eight normalized ones count as
  // nine and need 4.
  const double n = numEncryptedCoefs + (normalized ? 1 : 0);
  // Nothing to multiply for at most one term (log2 of 0 would be -inf).
  if (n <= 1)
    return 0;
  return static_cast<int>(std::ceil(std::log2(n)));
}

// Searches from the top, so negligible high coefficients do not raise the degree: {1, 0, 2, 1e-9}
// gives 2.
int FunctionEvaluator::polyEvalGetMaxExponent(const std::vector<double>& coefs)
{
  for (int i = static_cast<int>(coefs.size()) - 1; i >= 0; --i)
    if (significant(coefs[i]))
      return i;
  throw std::runtime_error(
      "Can't evaluate a zero polynomial (all coefficients are smaller than " +
      MathUtils::toString(POLY_EVAL_EPS, 10) +
      ") to a CTile: the result will be a clear-text zero");
}

int FunctionEvaluator::getPolyEvalMulDepth(const std::vector<double>& coefs,
                                           EvalType type)
{
  if (type == EFFICIENT_POWERS || type == MIN_DEPTH) {
    const int b = polyEvalGetMaxExponent(coefs);
    if (b == 0)
      return 0;
    const int d = static_cast<int>(std::ceil(std::log2(static_cast<double>(b))));
    // computeMonomial can push the coefficient into a factor with a spare level unless the degree
    // is a power of 2. Degree 6 thus takes 3 levels with any coefficient, while degree 8 takes 3
    // with an integer leading coefficient and 4 with a fractional one.
    if (type == MIN_DEPTH)
      return MathUtils::isPowerOf2(b) && !MathUtils::isInt(coefs[b]) ? d + 1 : d;
    // Here coefficients are applied after the powers are complete. Only powers above p sit at full
    // depth, so a fractional coefficient there costs one more level, while lower powers have one
    // to spare. For b = 6, p is 4 and degrees 5 and 6 are checked.
    const int p = static_cast<int>(MathUtils::roundDownToPowerOf2(b - 1));
    for (int j = p + 1; j <= b; ++j)
      if (!MathUtils::isInt(coefs[j]))
        return d + 1;
    return d;
  }

  // Measured by a dry run without data.
  EmptyContext dry;
  // Only the difference between the chain indexes before and after is used; the starting index
  // just has to leave enough room.
  initDryRunContext(dry, 100);
  Encoder enc(dry);
  CTile x(dry);
  enc.encodeEncrypt(x, std::vector<double>{}, -1);
  FunctionEvaluator fe(dry, VERBOSITY_NONE);
  if (type == NUMERICAL_STABILITY) {
    CTile res = x;
    fe.polyEvalInPlace(res, coefs, NUMERICAL_STABILITY);
    return x.getChainIndex() - res.getChainIndex();
  }
  always_assert(type == PATERSONSTOCKMAYER);
  CTile res = fe.patersonStockmeyerPolyEval(x, coefs);
  return x.getChainIndex() - res.getChainIndex();
}

// Finds the chain index at which each encrypted coefficient enters the computation by running the
// evaluation without data and collecting what it records. The result has one entry per
// coefficient, lowest degree first.
std::vector<int> FunctionEvaluator::polyEvalGetCoefsCI(int inputChainIndex,
                                                       int numEncryptedCoefs,
                                                       bool normalized,
                                                       bool ignoreFreeCoef,
                                                       int minChainIndex)
{
  if (numEncryptedCoefs < 2)
    throw std::invalid_argument(
        "polyEvalGetCoefsCI() failed: \"numEncryptedCoefs\" should be at "
        "least 2, but the received value is: " +
        std::to_string(numEncryptedCoefs));
  std::vector<int> res(numEncryptedCoefs, 0);
  {
    EmptyContext dry;
    initDryRunContext(dry, inputChainIndex);
    Encoder enc(dry);
    std::vector<CTile> coefs;
    coefs.reserve(numEncryptedCoefs);
    for (int i = 0; i < numEncryptedCoefs; ++i) {
      CTile c(dry);
      enc.encodeEncrypt(c, 1, -1);
      coefs.push_back(std::move(c));
    }
    CTile x(dry);
    enc.encodeEncrypt(x, 1, inputChainIndex);
    FunctionEvaluator fe(dry, VERBOSITY_NONE);
    fe.polyEvalInPlace(x, coefs, res, normalized, ignoreFreeCoef);
    // With the free coefficient ignored, the evaluation records nothing for entry 0, which would
    // otherwise keep its initial 0.
    if (ignoreFreeCoef)
      res[0] = x.getChainIndex() + 1;
  }
  // Entries at or below the given minimum are raised. With minimum 3 and input index 6, an entry
  // of 3 becomes max(4, 5) = 5, while an entry of 4 stays.
  if (minChainIndex != -1)
    for (int& ci : res)
      if (ci <= minChainIndex)
        ci = std::max(minChainIndex + 1, inputChainIndex - 1);
  return res;
}

void FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(CTile& x,
                                                                          int depth)
{
  const HeContext& ctx = x.getHeContext();
  // Looks at whether the context can bootstrap at all, not at the automatic setting that
  // polyEvalNeedBs checks. With a minimum of 3 and depth 2, a tile at index 4 is bootstrapped and
  // one at 5 is not.
  if (ctx.getBootstrappable() &&
      x.getChainIndex() < ctx.getMinChainIndexForBootstrapping() + depth)
    x.bootstrap(std::nullopt);
}

// ---------------------------------------------------------------------------
// Power-based methods

CTile FunctionEvaluator::patersonStockmeyerPolyEval(const CTile& src,
                                                    const std::vector<double>& coefs) const
{
  PatersonStockmeyerHe ps(he);
  return ps.sp(src, coefs);
}

// Returns coef * x^exp by splitting exp into p, the largest power of 2 below it, and the remainder
// r. The store must hold x at entry 1 and be longer than exp; missing powers are computed and
// added along the way. For exp 13 the split is 8 + 5, and because 5 > 4 the coefficient travels
// into x^5 = x^4 * x, where it multiplies x, so the total depth remains 4.
CTile FunctionEvaluator::computeMonomial(int exp,
                                         std::vector<CTile>& powersStore,
                                         double coef) const
{
  validateOwnContext(he, powersStore);
  always_assert(exp > 0 && exp < (int32_t)powersStore.size());
  if (exp == 1) {
    always_assert(!powersStore[1].isEmpty());
    CTile res = powersStore[1];
    if (coef != 1)
      res.multiplyScalar(coef);
    return res;
  }
  if (!powersStore[exp].isEmpty() && coef == 1)
    return powersStore[exp];
  const int p = static_cast<int>(MathUtils::roundDownToPowerOf2(exp - 1));
  const int r = exp - p;
  if (MathUtils::isPowerOf2(exp)) {
    if (powersStore[exp].isEmpty()) {
      CTile half = computeMonomial(exp / 2, powersStore, 1);
      half.square();
      powersStore[exp] = std::move(half);
    }
    CTile res = powersStore[exp];
    if (coef != 1)
      res.multiplyScalar(coef);
    return res;
  }
  CTile a = computeMonomial(p, powersStore, 1);
  CTile b(he);
  if (r > p / 2) {
    // The coefficient goes down a level, to the factor with slack.
    b = computeMonomial(r, powersStore, coef);
  } else {
    b = computeMonomial(r, powersStore, 1);
    if (coef != 1)
      b.multiplyScalar(coef);
  }
  a.multiply(b);
  // Only bare powers may enter the store. With another coefficient the product already contains it
  // and would spoil later monomials.
  if (coef == 1)
    powersStore[exp] = a;
  return a;
}

// The variant for an encrypted coefficient. It reports in ci the chain index of the tile that the
// coefficient multiplies, which is what polyEvalGetCoefsCI collects. Bare powers come from the
// scalar variant, so both fill the same store.
CTile FunctionEvaluator::computeMonomial(int exp,
                                         std::vector<CTile>& powersStore,
                                         const CTile& coef,
                                         int& ci) const
{
  validateOwnContext(he, powersStore, coef);
  always_assert(exp > 0 && exp < (int32_t)powersStore.size());
  CTile base(he);
  if (exp == 1) {
    always_assert(!powersStore[1].isEmpty());
    base = powersStore[1];
  } else if (!powersStore[exp].isEmpty()) {
    base = powersStore[exp];
  } else if (!MathUtils::isPowerOf2(exp)) {
    const int p = static_cast<int>(MathUtils::roundDownToPowerOf2(exp - 1));
    const int r = exp - p;
    CTile a = computeMonomial(p, powersStore, 1.0);
    CTile b(he);
    if (r > p / 2) {
      b = computeMonomial(r, powersStore, coef, ci);
    } else {
      b = computeMonomial(r, powersStore, 1.0);
      ci = b.getChainIndex();
      b.multiply(coef);
    }
    a.multiply(b);
    return a;
  } else {
    CTile half = computeMonomial(exp / 2, powersStore, 1.0);
    half.square();
    powersStore[exp] = half;
    base = std::move(half);
  }
  // Reached for x itself, a stored power or a power of 2. The coefficient multiplies the finished
  // power here, as there is no smaller factor to carry it.
  ci = base.getChainIndex();
  base.multiply(coef);
  return base;
}

void FunctionEvaluator::minDepthPolyEvalInPlace(CTile& src,
                                                const std::vector<double>& coefs) const
{
  validateOwnContext(he, src);
  const RestoreOnFailure<CTile> keep(src);
  relinearizeInput(src);
  const int m = constantOrMaxExponent(src, coefs);
  if (m == 0)
    return;
  std::vector<CTile> store(m + 1, CTile(he));
  store[1] = src;
  // The store already has its own copy of x, so src can take the result. The top monomial comes
  // first and leaves the powers of 2 it needed in the store for the lower monomials.
  src = computeMonomial(m, store, coefs[m]);
  if (significant(coefs[0]))
    src.addScalar(coefs[0]);
  for (int i = 1; i < m; ++i)
    if (significant(coefs[i]))
      src.add(computeMonomial(i, store, coefs[i]));
}

// Marks n and every power needed to build it with the same split as computeMonomial. For n = 7 the
// split 4 + 3 leads on to 2 and 1, so 7, 4, 3, 2 and 1 are marked.
void FunctionEvaluator::polyEvalPowerDeps(int n, std::vector<int>& marks)
{
  marks.at(n) = 1;
  if (n <= 1)
    return;
  const int p = static_cast<int>(MathUtils::roundDownToPowerOf2(n - 1));
  if (!marks.at(p))
    polyEvalPowerDeps(p, marks);
  if (!marks.at(n - p))
    polyEvalPowerDeps(n - p, marks);
}

void FunctionEvaluator::efficientPowersPolyEvalInPlace(CTile& src,
                                                       const std::vector<double>& coefs) const
{
  validateOwnContext(he, src);
  const RestoreOnFailure<CTile> keep(src);
  relinearizeInput(src);
  const int m = constantOrMaxExponent(src, coefs);
  if (m == 0)
    return;
  std::vector<int> marks(m + 1, 0);
  for (int i = 1; i <= m; ++i)
    if (significant(coefs[i]) && !marks[i])
      polyEvalPowerDeps(i, marks);

  std::vector<std::shared_ptr<CTile>> power(m + 1);
  power[1] = std::make_shared<CTile>(src);
  // u is the largest power of 2 below i, so x^i is built from x^u and x^(i-u), the two parts
  // marked by polyEvalPowerDeps. Skipping unmarked entries cannot miss a doubling, because marking
  // m also marks each power of 2 below it.
  int u = 1;
  for (int i = 2; i <= m; ++i) {
    if (!marks[i])
      continue;
    power[i] = std::make_shared<CTile>(*power[u]);
    power[i]->multiply(*power[i - u]);
    if (MathUtils::isPowerOf2(i))
      u *= 2;
  }

  src = *power[m];
  if (coefs[m] != 1)
    src.multiplyScalar(coefs[m]);
  if (significant(coefs[0]))
    src.addScalar(coefs[0]);
  // Scaling overwrites the stored powers, which is possible only now that no further product will
  // be built from them.
  for (int i = 1; i < m; ++i) {
    if (!significant(coefs[i]))
      continue;
    if (coefs[i] != 1)
      power[i]->multiplyScalar(coefs[i]);
    src.add(*power[i]);
  }
}

// Finds the common divisor of the degrees in use, so that a polynomial such as x^6 + x^4 can be
// evaluated as y^3 + y^2 with y = x^2. The free coefficient does not count, and without any other
// monomial the answer is 1.
int FunctionEvaluator::findPolynomialDegreesGCD(const std::vector<double>& coefs) const
{
  int g = 0;
  for (int i = 1; i < static_cast<int>(coefs.size()); ++i) {
    if (!stableRootSignificant(coefs[i], i))
      continue;
    g = gcd(g, i);
    if (g == 1)
      return 1;
  }
  return g == 0 ? 1 : g;
}

bool FunctionEvaluator::numericallyStableComputeMonomial(CTile& res,
                                                         double coef,
                                                         const CTile& src,
                                                         int degree,
                                                         bool nonLinearizedMonomials,
                                                         bool nonScaledMonomials,
                                                         int ci) const
{
  validateOwnContext(he, res, src);
  const RestoreOnFailure<CTile> keep(res);
  res = src;
  // The coefficient is moved inside the power: 32 x^5 is computed as (2x)^5. An odd degree takes a
  // negative root, whereas an even degree cannot carry the sign, so -16 x^4 becomes (2x)^4 and is
  // negated at the end.
  double rho = std::pow(std::fabs(coef), 1.0 / degree);
  if (rho < epsilonMin)
    throw std::runtime_error("expRootOfCoef: " + fixed6(rho) +
                             " smaller than epsilon: " + fixed6(epsilonMin));
  if (coef < 0 && degree % 2 == 1)
    rho = -rho;
  // A linear monomial has no power step that could lower it, so it is brought to the requested
  // chain index before the raw product. An index of 0 means no request.
  if (degree == 1) {
    if (ci != 0 && nonScaledMonomials)
      res.setChainIndex(ci);
    return multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(res, rho,
                                                          nonScaledMonomials);
  }
  if (!multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(res, rho, false))
    return false;
  powInPlace(res, degree, nonLinearizedMonomials, nonScaledMonomials, ci);
  if (coef < 0 && degree % 2 == 0)
    res.negate();
  return true;
}

void FunctionEvaluator::numericalStabilityPolyEvalInPlace(CTile& src,
                                                          const std::vector<double>& coefs) const
{
  validateOwnContext(he, src);
  const RestoreOnFailure<CTile> keep(src);
  // With lazy rescaling, monomials are summed as raw products and a single rescale at the end
  // serves all of them. If a bootstrap is expected, each product is rescaled on its own instead.
  const bool lazyRescale = !polyEvalNeedBs(src, coefs, NUMERICAL_STABILITY);

  PolyRootsSaver saved;
  // A known polynomial is evaluated through its stored roots. Of the given coefficients only the
  // last one is used then, as the leading factor.
  if (findSavedPolynomial(saved, coefs)) {
    polyEvalByRootsInPlace(src, saved.getRoots(), coefs.back(), -1);
    return;
  }
  relinearizeInput(src);

  CTile sum(he);
  SimpleCTileReducer reducer(sum, &CTile::add);
  const int top = static_cast<int>(coefs.size()) - 1;

  const int g = findPolynomialDegreesGCD(coefs);
  // From here on src stands for x^g and each degree i is evaluated as i / g. The division is exact
  // for the monomials in use, since the others are skipped by the same threshold that
  // findPolynomialDegreesGCD applies.
  if (g > 1)
    powInPlace(src, g, false, false, 0);

  // The top monomial sets the chain index that the others meet unscaled.
  int lc = 0;
  // Walks down to the highest monomial that can be used and stops there. h keeps its degree, and
  // the later loop handles only the degrees below it.
  int h = top;
  for (; h > 1; --h) {
    if (!stableRootSignificant(coefs[h], h))
      continue;
    if (polyEvalNeedBs(src, h / g, false))
      src.bootstrap(std::nullopt);
    // The top monomial normally lands lowest; when its factor is free (a
    // coefficient of 1, say) a lower monomial with a fractional factor can
    // land one level below it, and the top one then meets that level so
    // that every unscaled monomial can join it.
    int topCi = 0;
    if (lazyRescale) {
      // Take x^4 + 0.5 x^3 with src at index 10. The top monomial would make its raw product at 10
      // - 0 - 1 = 9, but the cubic one needs a level for its factor and lands at 10 - 1 - 1 = 8.
      // topCi becomes 8 and both can be added.
      const int own = stableMonomialRawChainIndex(src.getChainIndex(), coefs[h], h / g);
      int lowest = own;
      for (int i = 2; i < h; ++i)
        if (i / g >= 2 && stableRootSignificant(coefs[i], i))
          lowest = std::min(
              lowest, stableMonomialRawChainIndex(src.getChainIndex(), coefs[i], i / g));
      if (lowest < own)
        topCi = lowest;
    }
    CTile t(he);
    if (!numericallyStableComputeMonomial(t, coefs[h], src, h / g, true,
                                          lazyRescale, topCi))
      continue;
    // The remaining monomials are asked to meet this index. Without lazy rescaling lc stays 0,
    // which requests no change.
    if (lazyRescale)
      lc = t.getChainIndex();
    reducer.push(t);
    break;
  }

  // An integral linear coefficient is added after the common rescale, so
  // its product must be a finished one (an integer product changes neither
  // level nor scale); a fractional one joins the sum before the rescale.
  double intPart = 0;
  const bool hasLinear = coefs.size() > 1;
  const bool linearFractional =
      hasLinear && std::modf(coefs[1], &intPart) != 0;
  CTile lin(he);
  bool linSkipped = true;
  // This is skipped whenever g > 1, because a linear coefficient above the threshold would have
  // made the common divisor 1. So src still stands for x here and not for a higher power.
  if (hasLinear && std::fabs(coefs[1]) > epsilonMin &&
      numericallyStableComputeMonomial(lin, coefs[1], src, 1, false,
                                       lazyRescale && linearFractional, lc))
    linSkipped = false;

  for (int i = 2; i < h; ++i) {
    if (!stableRootSignificant(coefs[i], i))
      continue;
    CTile t(he);
    if (numericallyStableComputeMonomial(t, coefs[i], src, i / g, true,
                                         lazyRescale, lc))
      reducer.push(t);
  }

  const int pushed = reducer.getCount();
  // Under lazy rescaling the sum still consists of raw products, so one relinearization replaces
  // one per monomial. It comes before the linear term is added.
  if (pushed > 0)
    sum.relinearize();
  if (linearFractional) {
    if (!linSkipped)
      reducer.push(lin);
    if (lazyRescale && reducer.getCount() > 0)
      sum.rescale();
  } else {
    if (lazyRescale && pushed > 0)
      sum.rescale();
    if (!linSkipped) {
      // With nothing pushed, sum is still an empty tile and has to be assigned rather than added
      // to.
      if (pushed == 0)
        sum = lin;
      else
        sum.add(lin);
    }
  }

  // No monomial contributed, so the result is the free coefficient encrypted at the chain index of
  // src. A zero or empty polynomial thus gives an encrypted 0, where the power-based methods
  // throw.
  if (sum.isEmpty()) {
    Encoder enc(he);
    enc.encodeEncrypt(sum, coefs.empty() ? 0.0 : coefs[0], src.getChainIndex());
  } else {
    sum.addScalar(coefs.empty() ? 0.0 : coefs[0]);
  }
  src = std::move(sum);
}

void FunctionEvaluator::deg3PolyEvalInPlace(CTile& src, const std::vector<double>& coefs)
{
  if (coefs.size() > 4)
    throw std::runtime_error("Expecting polynomial of degree 3 or lower");
  // The method divides by the cubic coefficient, so a negligible or missing one is refused, and so
  // is NaN because of the negated comparison.
  if (coefs.size() < 4 || !(std::fabs(coefs[3]) > epsilonMin))
    throw std::runtime_error(
        "Expecting non negligent coefficient for monom of degree 3");
  const double c0 = coefs[0], c1 = coefs[1], c2 = coefs[2], c3 = coefs[3];
  const RestoreOnFailure<CTile> keep(src);
  relinearizeInput(src);
  // Two levels are enough: one for the square and for the scaling by c3, which run side by side,
  // and one for the final product.
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 2);
  CTile t = src;
  t.square();
  src.multiplyScalar(c3);
  if (std::fabs(c2) > epsilonMin)
    src.addScalar(c2);
  const double b = c1 / c3;
  if (std::fabs(b) > epsilonMin)
    t.addScalar(b);
  // (c3 x + c2)(x^2 + c1/c3) = c3 x^3 + c2 x^2 + c1 x + c1 c2 / c3
  src.multiply(t);
  // Takes back the extra constant of the factored form. For coefficients {1, 2, 3, 4}, (4x +
  // 3)(x^2 + 0.5) ends in 1.5, so e = 1 - 1.5 = -0.5.
  const double e = c0 - c1 * c2 / c3;
  if (std::fabs(e) > epsilonMin)
    src.addScalar(e);
}

// ---------------------------------------------------------------------------
// Root form, complex and encrypted coefficients

bool FunctionEvaluator::findSavedPolynomial(PolyRootsSaver& out,
                                            const std::vector<double>& coefs)
{
  // The first entry that isEqual accepts with 0.01 wins, so the order of the table matters. On no
  // match, out is left untouched.
  for (const PolyRootsSaver& s : savedPolynomials) {
    if (s.isEqual(coefs, 0.01)) {
      out = s;
      return true;
    }
  }
  return false;
}

// Returns the coefficients of the product of (x - r), lowest degree first: roots 2 and 3 give {6,
// -5, 1}. No roots give the constant 1.
std::vector<std::complex<double>> FunctionEvaluator::expandPoly(
    const std::vector<std::complex<double>>& roots)
{
  const int k = static_cast<int>(roots.size());
  always_assert(k <= 30);
  // Multiplies (x - r) in one root at a time; the same sums of products of
  // subsets of the roots, in k^2 steps.
  std::vector<std::complex<double>> res(k + 1, 0.0);
  res[0] = 1.0;
  for (int j = 0; j < k; ++j) {
    // Runs downwards because res[i] needs the value that res[i - 1] had before this root was
    // multiplied in.
    for (int i = j + 1; i >= 1; --i)
      res[i] = res[i - 1] - roots[j] * res[i];
    res[0] = -roots[j] * res[0];
  }
  return res;
}

// Combines ready powers: entry i of the store must hold the power for coefficient i, and entry 0
// is never read. The leading coefficient must not be 0. Zero and one are matched exactly, so a
// tiny coefficient still takes part.
void FunctionEvaluator::polyEvalInPlace(CTile& res,
                                        const std::vector<std::complex<double>>& coefs,
                                        const std::vector<CTile>& powersStore)
{
  validateOwnContext(res.getHeContext(), powersStore);
  always_assert(coefs.size() > 1);
  always_assert((coefs.back().real() != 0) || (coefs.back().imag() != 0));
  always_assert(powersStore.size() >= coefs.size());
  for (std::size_t i = 1; i < powersStore.size(); ++i)
    always_assert(!powersStore[i].isEmpty());
  const RestoreOnFailure<CTile> keep(res);
  const int n = static_cast<int>(coefs.size());
  res = powersStore[n - 1];
  res.multiplyScalar(coefs[n - 1]);
  for (int i = n - 2; i >= 1; --i) {
    if (coefs[i] == 0.0)
      continue;
    if (coefs[i] == 1.0) {
      res.add(powersStore[i]);
      continue;
    }
    CTile t = powersStore[i];
    t.multiplyScalar(coefs[i]);
    res.add(t);
  }
  res.addScalar(coefs[0]);
}

// Splits the roots into blocks, expands each block into a small polynomial, evaluates them all on
// one set of powers and multiplies the results. The magnitude of coef is spread evenly: with 10
// roots and blocks of 3 there are 4 blocks, and a coef of 16 gives each a factor of c = 2.
void FunctionEvaluator::polyEvalByRootsInPlace(CTile& src,
                                               const std::vector<std::complex<double>>& roots,
                                               double coef,
                                               int blockSize) const
{
  validateOwnContext(he, src);
  if (blockSize > 30)
    throw std::invalid_argument(
        "polyEvalByRoots requires \"blockSize\" to be no more than 30. The "
        "given value is " +
        std::to_string(blockSize));
  always_assert(roots.size() > 0);
  const RestoreOnFailure<CTile> keep(src);
  relinearizeInput(src);
  const int n = static_cast<int>(roots.size());
  if (n == 1) {
    src.addScalar(-roots[0]);
    if (coef != 1)
      src.multiplyScalar(coef);
    return;
  }
  // An automatic block size is the rounded square root of the number of roots, at most 16. This
  // balances the powers to be built against the blocks to be multiplied: 10 roots give 3.
  if (blockSize < 1)
    blockSize = std::min(static_cast<int>(std::round(std::sqrt(n))), 16);
  always_assert(blockSize >= 1);

  const int numBlocks = MathUtils::integerDivisionCeil(n, blockSize);
  const double c = std::pow(std::fabs(coef), 1.0 / numBlocks);

  // Powers x^1 .. x^blockSize shared by all blocks; the top one carries c.
  std::vector<CTile> store(blockSize + 1, CTile(he));
  store[1] = src;
  if (blockSize == 1 && c != 1)
    store[1].multiplyScalar(c);
  int u = 1;
  for (int i = 2; i <= blockSize; ++i) {
    CTile t = store[i - u];
    // The factor c goes into the smaller of the two factors. This is the last power built, so no
    // other power inherits c.
    if (i == blockSize && c != 1)
      t.multiplyScalar(c);
    t.multiply(store[u]);
    store[i] = std::move(t);
    if (MathUtils::isPowerOf2(i))
      u *= 2;
  }

  CIBasedReducer reducer(src, &CTile::multiply);
  for (int start = 0; start < n; start += blockSize) {
    const int end = std::min(n, start + blockSize);
    std::vector<std::complex<double>> block(roots.begin() + start,
                                            roots.begin() + end);
    std::vector<std::complex<double>> q = expandPoly(block);
    // The coefficient of x^blockSize is left alone because that stored power already contains c. A
    // shorter last block never reaches it, so all of its coefficients are scaled here and each
    // block carries c exactly once.
    for (int j = 0; j < static_cast<int>(q.size()); ++j)
      if (j < blockSize)
        q[j] *= c;
    CTile t(he);
    polyEvalInPlace(t, q, store);
    reducer.push(t);
  }
  // The reducer writes the product into src, so it must be flushed before src is used again.
  reducer.flush();
  // c was taken from the magnitude of coef, so its sign is applied here.
  if (coef < 0)
    src.negate();
}

void FunctionEvaluator::polyEvalByRoots(CTile& res,
                                        const CTile& src,
                                        const std::vector<std::complex<double>>& roots,
                                        double coef,
                                        int blockSize) const
{
  validateOwnContext(he, res, src);
  CTile copy = src;
  polyEvalByRootsInPlace(copy, roots, coef, blockSize);
  res = std::move(copy);
}

// Evaluates a polynomial whose coefficients are encrypted, lowest degree first. With four
// coefficients it is cubic; normalized, they belong to the degrees 0 to 3 and x^4 is added with an
// implied coefficient of 1. requiredCIs receives the chain index at which each coefficient was
// used, counted after any bootstrap of the input.
void FunctionEvaluator::polyEvalInPlace(CTile& src,
                                        const std::vector<CTile>& coefs,
                                        std::vector<int>& requiredCIs,
                                        bool normalized,
                                        bool ignoreFreeCoef) const
{
  validateOwnContext(he, src, coefs);
  KestrovaTimer timer("polyEvalInPlace (ctxt coefs)");
  const int n = static_cast<int>(coefs.size());
  if (n == 0)
    throw std::invalid_argument(
        "polyEvalInPlace: at least one encrypted coefficient is needed");
  // The polynomial is evaluated on a copy and src and requiredCIs are
  // assigned at the end: src may be one of the coefficients, and a failure
  // leaves both as they were.
  std::vector<int> cis = requiredCIs;
  // Entries that the evaluation does not record, such as entry 0 when the free coefficient is
  // ignored, keep the caller's value or the chain index of src.
  cis.resize(n, src.getChainIndex());
  CTile x = src;
  relinearizeInput(x);
  if (polyEvalNeedBs(x, n, normalized))
    x.bootstrap(std::nullopt);
  if (n == 1) {
    always_assert(!ignoreFreeCoef);
    cis[0] = x.getChainIndex();
    // Normalized, the polynomial is x + c0.
    if (normalized)
      x.add(coefs[0]);
    else
      x = coefs[0];
    src = std::move(x);
    requiredCIs = std::move(cis);
    return;
  }
  std::vector<CTile> store(n + 2, CTile(he));
  store[1] = std::move(x);
  CTile res(he);
  // The leading monomial is computed first, so that its powers are in the store for the rest, and
  // top marks the degree below which the loop continues.
  int top;
  if (normalized) {
    res = computeMonomial(n, store, 1.0);
    top = n;
  } else {
    res = computeMonomial(n - 1, store, coefs[n - 1], cis[n - 1]);
    top = n - 1;
  }
  if (!ignoreFreeCoef) {
    cis[0] = res.getChainIndex();
    res.add(coefs[0]);
  }
  for (int i = top - 1; i >= 1; --i)
    res.add(computeMonomial(i, store, coefs[i], cis[i]));
  src = std::move(res);
  requiredCIs = std::move(cis);
}

void FunctionEvaluator::polyEvalInPlace(CTile& src,
                                        const std::vector<CTile>& coefs,
                                        bool normalized,
                                        bool ignoreFreeCoef) const
{
  std::vector<int> scratch;
  polyEvalInPlace(src, coefs, scratch, normalized, ignoreFreeCoef);
}

CTileTensor FunctionEvaluator::multiplyMany(const std::vector<CTileTensor>& ctts)
{
  if (ctts.empty())
    throw std::invalid_argument("Empty multiplicands vector");
  CTileTensor output(ctts[0].getHeContext());
  multiplyMany(output, ctts, 0, static_cast<int>(ctts.size()));
  return output;
}

void FunctionEvaluator::multiplyMany(CTileTensor& output,
                                     const std::vector<CTileTensor>& ctts,
                                     int begin,
                                     int end)
{
  if (!(begin >= 0 && begin < end && end <= static_cast<int>(ctts.size())))
    throw std::invalid_argument("multiplyMany: the range [" +
                                std::to_string(begin) + ", " +
                                std::to_string(end) + ") is not part of a list of " +
                                std::to_string(ctts.size()) + " tensors");
  // The product belongs to the context of the factors: all of them, and the
  // output, are of one context.
  const HeContext& he = ctts[begin].getHeContext();
  for (int i = begin + 1; i < end; ++i)
    validateOwnContext(he, ctts[i]);
  validateOwnContext(he, output);
  // The product is assigned at the end: output may be one of ctts.
  CTileTensor res(he);
  if (end == begin + 1) {
    res = ctts[begin];
  } else {
    // Splits the range at the largest power of 2 below its length, which keeps the product tree
    // shallow: 7 factors become 4 and 3 and take 3 levels instead of the 6 of a running product.
    const int mid =
        begin + static_cast<int>(MathUtils::roundDownToPowerOf2(end - begin - 1));
    multiplyMany(res, ctts, begin, mid);
    // A single remaining factor is multiplied in directly, without a recursive call that would
    // only copy it.
    if (end == mid + 1) {
      res.multiply(ctts[mid]);
    } else {
      CTileTensor rest(he);
      multiplyMany(rest, ctts, mid, end);
      res.multiply(rest);
    }
  }
  output = std::move(res);
}

// ---------------------------------------------------------------------------
// Powers, inverses and square roots

void FunctionEvaluator::powInPlace(CTile& c,
                                   int degree,
                                   bool nonLinearizedMonomials,
                                   bool nonScaledMonomials,
                                   int ci) const
{
  // Square and multiply from the lowest bit: c runs through the squarings and r collects those
  // whose bit is set. For degree 13, r takes x and then x^4 to reach x^5 while c reaches x^8, and
  // the last step multiplies them. That last step is kept apart so that it can be left raw, in
  // which case the caller has to rescale and relinearize.
  validateOwnContext(he, c);
  if (degree < 0)
    throw std::runtime_error("degree must be >= 0");
  if (degree == 1)
    return;
  const RestoreOnFailure<CTile> keep(c);
  if (degree == 0) {
    c = encryptConstant(1.0, c.getChainIndex());
    return;
  }
  // The operation that writes the final result into c may be left raw.
  auto finish = [&](const CTile* r) {
    // Moving c to the requested index before the raw product lets monomials of different degrees
    // meet at the same level and be added without rescaling.
    if (nonScaledMonomials && ci != 0)
      c.setChainIndex(ci);
    if (nonLinearizedMonomials || nonScaledMonomials) {
      if (r != nullptr)
        c.multiplyRaw(*r);
      else
        c.squareRaw();
      if (!nonScaledMonomials) {
        c.rescale();
        c.relinearize();
      }
    } else if (r != nullptr) {
      c.multiply(*r);
    } else {
      c.square();
    }
  };
  const int topBit = MathUtils::getMsbPosition(static_cast<std::uint64_t>(degree)) - 1;
  const bool powerOf2 = MathUtils::isPowerOf2(static_cast<std::uint64_t>(degree));
  CTile r(he);
  bool haveR = false;
  for (int bit = 0; bit < topBit; ++bit) {
    if ((degree >> bit) & 1) {
      if (haveR)
        r.multiply(c);
      else
        r = c;
      haveR = true;
    }
    // A power of 2 has no second factor, so its last squaring is the final step. Degree 8 squares
    // twice here and a third time in finish.
    if (powerOf2 && bit == topBit - 1)
      finish(nullptr);
    else
      c.square();
  }
  if (!powerOf2)
    finish(&r);
}

void FunctionEvaluator::pow(CTile& res, const CTile& src, int degree) const
{
  validateOwnContext(he, res, src);
  CTile copy = src;
  powInPlace(copy, degree, false, false, 0);
  res = std::move(copy);
}

void FunctionEvaluator::inverseWithoutScaling(CTile& src, int bitResolution) const
{
  validateOwnContext(he, src);
  const RestoreOnFailure<CTile> keep(src);
  KestrovaTimer timer("FunctionEvaluator::inverseWithoutScaling");
  if (verbosity > 1)
    std::cout << "Starting FunctionEvaluator::inverseWithoutScaling" << std::endl;
  src.debugPrint("src at start", verbosity);
  // With c = 1 - x^2, the loop multiplies x by (1 + c)(1 + c^2)(1 + c^4) and so on, which gives (1
  // - c^(2^n)) / x after n rounds. It converges for either sign of x as long as |1 - x^2| < 1. For
  // x = 0.5 the values are 0.875 and then about 1.367, on the way to 2.
  CTile c = src;
  c.square();
  c.negate();
  c.addScalar(1);
  for (int i = 0; i < bitResolution; ++i) {
    src.debugPrint("src at start of iteration #" + std::to_string(i), verbosity);
    c.debugPrint("c at start of iteration #" + std::to_string(i), verbosity);
    CTile t = c;
    t.addScalar(1);
    src.multiply(t);
    c.square();
  }
}

void FunctionEvaluator::inverse(CTile& src, double absUpperBound, int bitResolution) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("FunctionEvaluator::inverse");
  if (!(absUpperBound > 0))
    throw std::invalid_argument(
        "inverse() failed: absUpperBound must be strictly positive. The "
        "given value is " +
        fixed6(absUpperBound) + ".");
  const RestoreOnFailure<CTile> keep(src);
  // Scales an input within the bound to a magnitude of at most about 1.314, whose square is about
  // 1.73, so |1 - x^2| stays below 1 for nonzero values. The same factor is applied again
  // afterwards because k * 1 / (k x) = 1 / x.
  const double k = 1.314213562373095 / absUpperBound;
  src.multiplyScalar(k);
  inverseWithoutScaling(src, bitResolution);
  src.multiplyScalar(k);
}

void FunctionEvaluator::inversePositiveWithoutScaling(CTile& src, int bitResolution) const
{
  validateOwnContext(he, src);
  const RestoreOnFailure<CTile> keep(src);
  KestrovaTimer timer("FunctionEvaluator::inversePositiveWithoutScaling");
  if (verbosity > 1)
    std::cout << "Starting FunctionEvaluator::inversePositiveWithoutScaling"
              << std::endl;
  src.debugPrint("src at start", verbosity);
  // With automatic bootstrapping, c and src are refreshed separately. c stays within -1 and 1 for
  // inputs between 0 and 2, but src approaches 1 / x and can be larger, for instance near 4 for x
  // = 0.25, so it goes through an evaluator set to the extended range.
  const bool autoBs = he.getAutomaticBootstrapping();
  std::unique_ptr<BootstrapEvaluator> extended;
  int minCi = -1;
  if (autoBs) {
    BootstrapConfig config = he.getBootstrapConfig();
    config.range = EXTENDED_RANGE;
    extended = std::make_unique<BootstrapEvaluator>(he, config);
    minCi = extended->getMinChainIndexForBootstrapping();
  }
  // src = 2 - x, c = 1 - x.
  src.negate();
  src.addScalar(1);
  CTile c = src;
  src.addScalar(1);
  // Starts at 1 because src = 1 + c is already the first factor. Each round squares c and
  // multiplies src by 1 + c, which tends to 1 / x for 0 < x < 2. For x = 0.5, src goes from 1.5 to
  // 1.5 * 1.25 = 1.875.
  for (int i = 1; i < bitResolution; ++i) {
    src.debugPrint("src at start of iteration #" + std::to_string(i), verbosity);
    c.debugPrint("c at start of iteration #" + std::to_string(i), verbosity);
    c.square();
    if (autoBs && c.getChainIndex() == minCi)
      c.bootstrap(std::nullopt);
    CTile t = c;
    t.addScalar(1);
    if (autoBs && src.getChainIndex() == minCi)
      extended->bootstrap(src);
    src.multiply(t);
  }
}

void FunctionEvaluator::inversePositive(CTile& src,
                                        double lowerBound,
                                        double upperBound,
                                        int bitResolution) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("FunctionEvaluator::inversePositive");
  inverseValidateBounds(lowerBound, upperBound);
  const RestoreOnFailure<CTile> keep(src);
  // Centres the interval on 1, where the iteration converges fastest: bounds 1 and 3 give s = 0.5
  // and inputs between 0.5 and 1.5. The second multiplication by s turns the inverse of s * x into
  // that of x.
  const double s = 2 / (lowerBound + upperBound);
  src.multiplyScalar(s);
  inversePositiveWithoutScaling(src, bitResolution);
  src.multiplyScalar(s);
}

// Reports only the first violated condition. A lower bound of 0 is accepted, but an upper bound of
// 0 is not. Comparisons with NaN are false, so NaN needs the explicit test at the end.
void FunctionEvaluator::inverseValidateBounds(double lowerBound, double upperBound)
{
  std::string msg;
  if (lowerBound > upperBound)
    msg = "The given \"lowerBound\" (" + fixed6(lowerBound) +
          ") is larger than \"upperBound\" (" + fixed6(upperBound) + ").";
  else if (lowerBound < 0)
    msg = "\"lowerBound\" must be non-negative, while the given "
          "\"lowerBound\" is " +
          fixed6(lowerBound) + ".";
  else if (upperBound <= 0)
    msg = "\"upperBound\" must be strictly positive, while the given "
          "\"upperBound\" is " +
          fixed6(upperBound) + ".";
  else if (std::isnan(lowerBound) || std::isnan(upperBound))
    msg = "The given bounds (" + fixed6(lowerBound) + ", " +
          fixed6(upperBound) + ") are not numbers.";
  if (!msg.empty())
    throw std::invalid_argument("inverse failed: " + msg);
}

void FunctionEvaluator::sqrt(CTile& src, int bitResolution) const
{
  validateOwnContext(he, src);
  const RestoreOnFailure<CTile> keep(src);
  // Each round keeps a^2 = x (1 + b), so a approaches the square root of x as b goes to 0. For x =
  // 0.25 the start is a = 0.25 and b = -0.75; one round gives a = 0.34375 and b of about -0.527,
  // and both sides are about 0.118.
  CTile& a = src;
  CTile b = src;
  b.addScalar(-1);
  for (int i = 0; i < bitResolution; ++i) {
    bootstrapAheadOfUncomposedComputationOfGivenDepth(b, 2);
    // The new a lands one level below the lower of a and the factor 1 - b / 2, which itself is one
    // level below b. With a at 6 and b at 5 that is index 3, a depth of 3. b is bootstrapped first
    // because this calculation reads its chain index.
    const int depth = a.getChainIndex() -
                      std::min(b.getChainIndex() - 2, a.getChainIndex() - 1);
    bootstrapAheadOfUncomposedComputationOfGivenDepth(a, depth);
    // a = a (1 - b / 2)
    CTile f = b;
    f.multiplyScalar(0.5);
    f.negate();
    f.addScalar(1);
    a.multiply(f);
    // b = (b - 3) / 4 * b^2
    CTile b2 = b;
    b2.square();
    b.addScalar(-3);
    b.multiplyScalar(0.25);
    b.multiply(b2);
  }
}

} // namespace kestrova
