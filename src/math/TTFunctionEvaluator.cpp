/*
 * Evaluates non-linear functions on encrypted tile tensors: polynomials, powers, sigmoids, sign
 * and comparison, ReLU and GELU, inverses and inverse square roots. Work that treats slots alike
 * goes tile by tile through a parallel loop to the single-tile evaluator fe, while steps that
 * depend on the shape, such as sums, constants and unused-slot marks, run on the whole tensor.
 * Sign is the base of compare, sigmoidBySignScaled and geluBySigmoid, and inversePositive is the
 * base of powerNorm. Multiplications use up the chain index, so the longer computations bootstrap
 * before or between steps. Methods that change their argument in several steps set up a
 * RestoreOnFailure guard before the first change.
 */
#include "math/TTFunctionEvaluator.h"

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Aliasing.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/TTShape.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/BootstrapEvaluator.h"

namespace kestrova {

TTFunctionEvaluator::TTFunctionEvaluator(const HeContext& he) : he(he), fe(he, VERBOSITY_NONE)
{}

TTFunctionEvaluator::~TTFunctionEvaluator() = default;

// Runs f on the used tiles, possibly in parallel, so f must touch only its own tile and read
// shared data without changing it. The tensor's shape is not updated here: a caller whose f alters
// unused slots has to correct the metadata itself.
template <typename F>
void TTFunctionEvaluator::perTile(CTileTensor& src, F&& f) const
{
  const int n = src.getNumUsedTiles();
  ParallelUtils::parallelFor(n, src.shouldParallelize(),
                             [&](long i) { f(src.getTileByFlatIndexImpl(static_cast<int>(i))); });
}

// Makes room for a computation that uses depth levels, so that it ends no lower than the minimum
// index for bootstrapping. With a minimum of 2 and depth 3, a tensor at index 4 is bootstrapped,
// while one at 5 goes on and ends at 2. The test is whether the context can bootstrap, not whether
// automatic bootstrapping is on.
void TTFunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(CTileTensor& x,
                                                                            int depth)
{
  const HeContext& ctx = x.getHeContext();
  if (ctx.getBootstrappable() &&
      x.getChainIndex() < ctx.getMinChainIndexForBootstrapping() + depth)
    x.bootstrap();
}

void TTFunctionEvaluator::polyEvalInPlace(CTileTensor& src,
                                          const std::vector<double>& coefs,
                                          EvalType type) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<double>, EvalType)");
  src.validatePacked();
  std::vector<double> c = coefs;
  // at() makes an empty coefficient list throw std::out_of_range here, before src has changed.
  const double c0 = c.at(0);
  // The constant term is taken out of the per-tile polynomial and added to the whole tensor at the
  // end, where the shape is known. A constant within 1e-10 of zero stays in the list and goes
  // through the tile evaluation instead.
  const bool addFree = !MathUtils::isEqual(c0, 0, 1e-10);
  if (addFree)
    c[0] = 0;
  const RestoreOnFailure<CTileTensor> keep(src);
  // The first tile decides for the whole tensor, so the tiles are bootstrapped together before the
  // parallel loop and stay at one chain index.
  if (fe.polyEvalNeedBs(src.getTileByFlatIndex(0), static_cast<int>(c.size()),
                        type != PATERSONSTOCKMAYER))
    src.bootstrap();
  perTile(src, [&](CTile& t) { fe.polyEvalInPlace(t, c, type); });
  if (addFree)
    src.addScalar(c0, true);
}

void TTFunctionEvaluator::polyEvalInPlace(CTileTensor& src,
                                          const std::vector<CTile>& coefs,
                                          bool normalized) const
{
  validateOwnContext(he, src, coefs);
  KestrovaTimer timer("TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<CTile>, bool)");
  src.validatePacked();
  // coefs[0] is read below whatever the list's length, so an empty list has to be refused first.
  if (coefs.empty())
    throw std::invalid_argument(
        "TTFunctionEvaluator::polyEvalInPlace: the list of encrypted coefficients is empty");
  const RestoreOnFailure<CTileTensor> keep(src);
  if (coefs.size() > 1) {
    if (fe.polyEvalNeedBs(src.getTileByFlatIndex(0), static_cast<int>(coefs.size()),
                          normalized))
      src.bootstrap();
    perTile(src, [&](CTile& t) { fe.polyEvalInPlace(t, coefs, normalized, true); });
  }
  // The constant coefficient is a single encrypted tile, so it is first expanded to a tensor
  // matching src and then added at tensor level.
  src.add(src.internalDuplicateAndMaskTile(coefs[0]));
}

void TTFunctionEvaluator::powInPlace(CTileTensor& src, int degree) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("TTFunctionEvaluator::powInPlace");
  src.validatePacked();
  const RestoreOnFailure<CTileTensor> keep(src);
  perTile(src, [&](CTile& t) { fe.powInPlace(t, degree, false, false, 0); });
  // x^0 puts 1 in every slot, the unused ones included.
  if (degree == 0) {
    // Only the metadata changes here, not the ciphertexts. Later steps can then see that the
    // unused slots need clearing, as powerNorm does before it sums.
    TTShape shape = src.getShape();
    shape.setAllUnusedSlotsUnknown();
    src.internalChangeMetadata(shape);
  }
}

void TTFunctionEvaluator::sqrt(CTileTensor& src, int bitResolution) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("TTFunctionEvaluator::sqrt");
  src.validatePacked();
  const RestoreOnFailure<CTileTensor> keep(src);
  perTile(src, [&](CTile& t) { fe.sqrt(t, bitResolution); });
}

void TTFunctionEvaluator::sigmoidInPlace(CTileTensor& src, SigmoidType type) const
{
  validateOwnContext(he, src);
  switch (type) {
  case SIGMOID_DEGREE_3_POLYNOMIAL:
    sigmoid3InPlace(src);
    break;
  case SIGMOID_DEGREE_7_POLYNOMIAL:
    sigmoid7InPlace(src);
    break;
  case SIGMOID_DEGREE_9_POLYNOMIAL:
    sigmoid9InPlace(src);
    break;
  default:
    always_assert(false);
  }
}

// Computes c0 + a1*x + a3*x^3; the quadratic coefficient is not read. The input factor f is folded
// into the coefficients (a1 = c1*f, a3 = c3*f^3), which saves the level that scaling x would cost.
void TTFunctionEvaluator::sigmoid3InPlace(CTileTensor& src) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("TTFunctionEvaluator::sigmoid3InPlace");
  src.validatePacked();
  const RestoreOnFailure<CTileTensor> keep(src);
  // The cubic term needs two levels. With a minimum index of 2, a tensor at 3 is bootstrapped
  // first, and one at 4 ends exactly at 2.
  if (he.getAutomaticBootstrapping() &&
      src.getChainIndex() - he.getMinChainIndexForBootstrapping() <= 1)
    src.bootstrap();
  const std::vector<double>& c = FunctionEvaluator::sig3Coeffs;
  const double f = FunctionEvaluator::sig3Factor;
  const double a1 = c.at(1) * f;
  const double a3 = c.at(3) * f * f * f;
  CTileTensor t = src;
  // Grouping the cubic term as (a3*x)*(x^2) keeps it at depth two; multiplying the factors one
  // after another would take three.
  t.multiplyScalar(a3);
  t.multiply(src.getSquare());
  CTileTensor u = src;
  u.multiplyScalar(a1);
  t.add(u);
  t.addScalar(c.at(0), true);
  src = std::move(t);
}

void TTFunctionEvaluator::sigmoid7InPlace(CTileTensor& src) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("TTFunctionEvaluator::sigmoid7InPlace");
  // polyEvalInPlace has a guard of its own, but that one can only bring back the already scaled
  // tensor. This outer guard is what returns the caller's original values.
  const RestoreOnFailure<CTileTensor> keep(src);
  src.multiplyScalar(FunctionEvaluator::sig7Factor);
  polyEvalInPlace(src, FunctionEvaluator::sig7Coeffs, MIN_DEPTH);
}

void TTFunctionEvaluator::sigmoid9InPlace(CTileTensor& src) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("TTFunctionEvaluator::sigmoid9InPlace");
  const RestoreOnFailure<CTileTensor> keep(src);
  src.multiplyScalar(FunctionEvaluator::sig9Factor);
  polyEvalInPlace(src, FunctionEvaluator::sig9Coeffs, MIN_DEPTH);
}

// Approximates the sign by gRep giant steps followed by fRep baby steps, each with the index 3
// polynomial of depth 3. Slots must lie within maxAbsVal in absolute value, since the first step
// scales them into [-1, 1]. If neither count is positive, no step runs and binaryRes has no
// effect.
void TTFunctionEvaluator::signInPlace(CTileTensor& src,
                                      int gRep,
                                      int fRep,
                                      double maxAbsVal,
                                      bool binaryRes) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("TTFunctionEvaluator::signInPlace");
  src.validatePacked();
  const RestoreOnFailure<CTileTensor> keep(src);
  if (maxAbsVal != 1.0)
    src.multiplyScalar(1 / maxAbsVal);
  for (int k = 1; k <= gRep; ++k) {
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
    // The binary form may be asked for only in the very last step, because the steps before it
    // must hand on values around -1 and 1. With fRep above 0 that last step is a baby step, so
    // this flag stays false throughout.
    const bool flag = binaryRes && k == gRep && fRep == 0;
    perTile(src, [&](CTile& t) { fe.signGiant(t, 3, flag); });
    if (k % 5 == 0)
      src.nullifyImaginaryPart();
  }
  if (fRep > 0) {
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
    for (int k = 0; k < fRep - 1; ++k) {
      perTile(src, [&](CTile& t) { fe.signBaby(t, 3, false); });
      bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
    }
    perTile(src, [&](CTile& t) { fe.signBaby(t, 3, binaryRes); });
  }
  // The steps work on whole tiles without regard to the shape, so the unused slots can no longer
  // be taken to hold zeros.
  TTShape shape = src.getShape();
  shape.setAllUnusedSlotsUnknown();
  src.internalChangeMetadata(shape);
  // Counts one more step after the giant ones for the every-fifth-step rule, however many baby
  // steps ran. With gRep 4 the loop has not cleared the imaginary part and it is cleared here;
  // with gRep 5 it was cleared in the loop and is not cleared again.
  const int g = gRep > 0 ? gRep : 0;
  if ((g + 1) % 5 == 0)
    src.nullifyImaginaryPart();
}

// Takes the sign of a - b in binary form, giving slots near 1 where a is larger and near 0 where b
// is. maxDiff must bound |a - b|: with maxDiff 10, the values 7 and 3 enter the sign steps as 0.4.
// The work is done on a new tensor, so a keeps its values.
CTileTensor TTFunctionEvaluator::compare(const CTileTensor& a,
                                         const TileTensor& b,
                                         int gRep,
                                         int fRep,
                                         double maxDiff) const
{
  KestrovaTimer timer("TTFunctionEvaluator::compare");
  CTileTensor r = a.getSubTileTensor(b);
  signInPlace(r, gRep, fRep, maxDiff, true);
  return r;
}

// Splits a string such as "g3_f3" at the underscores into steps applied from left to right. Only
// the first two characters of a component are read, the name and a one-digit index. An empty
// string gives an empty list, but an empty component, as in "g3_", is refused.
std::vector<TTFunctionEvaluator::ComponentFunction>
TTFunctionEvaluator::getCompositionList(const std::string& composition)
{
  std::vector<ComponentFunction> res;
  if (composition.empty())
    return res;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = composition.find('_', start);
    const std::string comp =
        composition.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (comp.size() < 2)
      throw std::invalid_argument("getCompositionList() failed: invalid component \"" + comp +
                                  "\"");
    ComponentFunction c;
    c.name = comp.substr(0, 1);
    c.index = comp[1] - '0';
    // The polynomial of index n has degree 2n + 1, and its depth is log2 of the degree plus one,
    // rounded up. Index 3 gives log2(8) = 3 and index 4 gives log2(10), rounded up to 4.
    c.depth = static_cast<int>(std::ceil(std::log2(2.0 * c.index + 2)));
    res.push_back(c);
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return res;
}

namespace {

/// The components of a composition string, each a giant ("g") or baby ("f")
/// step: checked as a whole before a tensor changes.
std::vector<TTFunctionEvaluator::ComponentFunction> signComponents(
    const std::string& composition)
{
  std::vector<TTFunctionEvaluator::ComponentFunction> comps =
      TTFunctionEvaluator::getCompositionList(composition);
  for (const TTFunctionEvaluator::ComponentFunction& c : comps)
    if (c.name != "g" && c.name != "f")
      throw std::invalid_argument(
          "signByGiantBabyCompositionInPlace() failed: The given composition string "
          "contains an unknown sign polynomial " +
          c.name);
  return comps;
}

} // namespace

// Applies the listed steps without scaling first, so the caller must already have brought the
// slots into the range of the sign polynomials. An empty composition leaves src as it was.
void TTFunctionEvaluator::signByGiantBabyCompositionInPlace(CTileTensor& src,
                                                            const std::string& composition,
                                                            bool binaryRes) const
{
  validateOwnContext(he, src);
  const std::vector<ComponentFunction> comps = signComponents(composition);
  const RestoreOnFailure<CTileTensor> keep(src);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const ComponentFunction& c = comps[i];
    const bool flag = binaryRes && i + 1 == comps.size();
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, c.depth);
    if (c.name == "g")
      perTile(src, [&](CTile& t) { fe.signGiant(t, c.index, flag); });
    else
      perTile(src, [&](CTile& t) { fe.signBaby(t, c.index, flag); });
  }
}

void TTFunctionEvaluator::sigmoidBySignScaled(CTileTensor& x,
                                              double scale,
                                              const std::string& composition) const
{
  validateOwnContext(he, x);
  // Called only for its exceptions: a malformed composition is refused before x is copied and
  // scaled. The string is parsed again by the call below.
  signComponents(composition);
  const RestoreOnFailure<CTileTensor> keep(x);
  x.multiplyScalar(1 / scale);
  signByGiantBabyCompositionInPlace(x, composition, true);
}

void TTFunctionEvaluator::geluBySigmoid(CTileTensor& x,
                                        double scale,
                                        const std::string& composition) const
{
  validateOwnContext(he, x);
  KestrovaTimer timer("TTFunctionEvaluator::geluBySigmoid");
  signComponents(composition);
  const RestoreOnFailure<CTileTensor> keep(x);
  // Keeps the unscaled input, because GELU is approximated as x times a sigmoid of scaled x, and
  // the next call overwrites x with that sigmoid.
  const CTileTensor c = x;
  sigmoidBySignScaled(x, scale / FunctionEvaluator::GELU_FROM_SIGMOID_SCALE, composition);
  x.multiply(c);
}

void TTFunctionEvaluator::relu(CTileTensor& src, double minVal, double maxVal) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("TTFunctionEvaluator::relu");
  const RestoreOnFailure<CTileTensor> keep(src);
  const CTileTensor c = src;
  // Divides by the larger bound in absolute value to bring the slots into [-1, 1]; bounds of -4
  // and 10 give a factor of 0.1.
  src.multiplyScalar(1 / std::max(std::fabs(minVal), std::fabs(maxVal)));
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);
  perTile(src, [&](CTile& t) {
    FunctionEvaluator::evalProductOfPolyDeg4Or3(t, FunctionEvaluator::sign15Apolys);
  });
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);
  perTile(src, [&](CTile& t) {
    FunctionEvaluator::evalProductOfPolyDeg4Or3(t, FunctionEvaluator::sign15Bpolys);
  });
  // The two polynomial stages leave values near -0.5 or 0.5, which this shift turns into a step of
  // 0 or 1. Multiplying by the unscaled copy then yields 0 or the original value, so the scaling
  // needs no undoing.
  src.addScalar(0.5, false);
  src.multiply(c);
}

// ---------------------------------------------------------------------------
// Inverse and product chains

void TTFunctionEvaluator::multiplyAndBootstrapIfNeeded(CTileTensor& a,
                                                       const CTileTensor& b,
                                                       int chainIndexForBootstrapping) const
{
  validateOwnContext(he, a, b);
  // a is scaled before it is multiplied by b: a square reads b from a copy.
  if (isSameObject(a, b)) {
    const CTileTensor copy = b;
    multiplyAndBootstrapIfNeeded(a, copy, chainIndexForBootstrapping);
    return;
  }
  const bool autoBs = he.getAutomaticBootstrapping();
  if (autoBs)
    always_assert(chainIndexForBootstrapping >= he.getMinChainIndexForBootstrapping());
  const RestoreOnFailure<CTileTensor> keep(a);
  // The product is expected one level below the lower operand. If that is at or under the
  // threshold, a bootstrap will follow, and the values are first shrunk by 1/3000 to fit its
  // range. This also requires the higher operand to be above the bootstrapping minimum, as the
  // scaling itself takes a level.
  const int ca = a.getChainIndex(), cb = b.getChainIndex();
  const int low = std::min(ca, cb) - 1;
  const int high = std::max(ca, cb);
  const bool scaled = autoBs && chainIndexForBootstrapping >= low &&
                      he.getMinChainIndexForBootstrapping() < high;
  const double third = 0.0003333333333333333;
  // Scaling the operand with the higher index often costs nothing: at indices 5 and 3, the scaled
  // one drops to 4 and the product still lands at 2. With equal indices the product ends one level
  // lower.
  if (scaled && ca >= cb) {
    a.multiplyScalar(third);
    a.multiply(b);
  } else if (scaled) {
    CTileTensor bs = b;
    bs.multiplyScalar(third);
    a.multiply(bs);
  } else {
    a.multiply(b);
  }
  if (autoBs && a.getChainIndex() <= chainIndexForBootstrapping)
    a.bootstrap();
  // Undoes the 1/3000 factor. It has to come after the bootstrap, which needs the small values and
  // also restores the level spent here.
  if (scaled)
    a.multiplyScalar(3000);
}

void TTFunctionEvaluator::multiplyMany(CTileTensor& output,
                                       const std::vector<CTileTensor>& ctts) const
{
  validateOwnContext(he, output, ctts);
  // Ordered from the highest chain index down. Factors at the same index are paired as they
  // arrive, like carries in a binary counter: four factors at index 8 become two products at 7 and
  // then one at 6, where multiplying in sequence would end at 5.
  std::multimap<int, CTileTensor, std::greater<int>> cIToCTileTensor;
  for (const CTileTensor& t : ctts) {
    int k = t.getChainIndex();
    cIToCTileTensor.emplace(k, t);
    while (true) {
      auto first = cIToCTileTensor.find(k);
      auto second = std::next(first);
      if (second == cIToCTileTensor.end() || second->first != k)
        break;
      CTileTensor prod = first->second;
      prod.multiply(second->second);
      cIToCTileTensor.erase(first);
      cIToCTileTensor.erase(second);
      k = prod.getChainIndex();
      cIToCTileTensor.emplace(k, std::move(prod));
    }
  }
  // The indices left are all different. Joining the two highest first spends levels where there
  // are most to spare: 8, 6 and 5 give 5 and 5, then 4.
  while (cIToCTileTensor.size() > 1) {
    auto first = cIToCTileTensor.begin();
    auto second = std::next(first);
    CTileTensor prod = first->second;
    prod.multiply(second->second);
    cIToCTileTensor.erase(first);
    cIToCTileTensor.erase(second);
    const int k = prod.getChainIndex();
    cIToCTileTensor.emplace(k, std::move(prod));
  }
  // An empty list fails here. output is written only on the next line, so earlier failures leave
  // it unchanged.
  always_assert(!cIToCTileTensor.empty());
  output = cIToCTileTensor.begin()->second;
}

// With e = 1 - y^2, multiplies y by (1 + e)(1 + e^2)(1 + e^4)..., which tends to y / (1 - e) = 1 /
// y. It converges for nonzero y of either sign with |y| below sqrt(2). For y = 0.5 the values run
// 0.875, 1.367, 1.800 on the way to 2.
void TTFunctionEvaluator::inverseWithoutScaling(CTileTensor& src, int bitResolution) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("TTFunctionEvaluator::inverseWithoutScaling");
  const RestoreOnFailure<CTileTensor> keep(src);
  CTileTensor e = src.getSquare();
  e.negate();
  e.addScalar(1, false);
  for (int i = 0; i < bitResolution; ++i) {
    CTileTensor f = e;
    f.addScalar(1, false);
    src.multiply(f);
    e.square();
  }
}

void TTFunctionEvaluator::inverse(CTileTensor& src, double absUpperBound, int bitResolution) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("TTFunctionEvaluator::inverse");
  if (absUpperBound <= 0)
    throw std::invalid_argument(
        "inverse() failed: absUpperBound must be strictly positive. The given value is " +
        std::to_string(absUpperBound) + ".");
  const RestoreOnFailure<CTileTensor> keep(src);
  // Maps the input to at most about 1.314 in absolute value, just inside the sqrt(2) limit of the
  // iteration. For a bound of 10, a slot of 5 becomes 0.657 and its inverse 1.522; the second
  // multiplication by s turns that into 0.2.
  const double s = 1.314213562373095 / absUpperBound;
  src.multiplyScalar(s);
  inverseWithoutScaling(src, bitResolution);
  src.multiplyScalar(s);
}

void TTFunctionEvaluator::inversePositive(CTileTensor& src,
                                          double lowerBound,
                                          double upperBound,
                                          int bitResolution) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("TTFunctionEvaluator::inversePositive");
  // A non-positive upper bound would scale by 2 / (lower + upper), infinite
  // or negative, and turn every slot into NaN or garbage without an error.
  if (!(upperBound > 0))
    throw std::invalid_argument(
        "inverse failed: \"upperBound\" must be strictly positive, while the given "
        "\"upperBound\" is " +
        std::to_string(upperBound) + ".");
  src.validatePacked();
  const RestoreOnFailure<CTileTensor> keep(src);
  TTShape shape = src.getShape();
  shape.setAllUnusedSlotsUnknown();
  src.internalChangeMetadata(shape);
  const bool autoBs = he.getAutomaticBootstrapping();
  std::unique_ptr<BootstrapEvaluator> extended;
  int minCi = -1;
  if (autoBs) {
    // The running product approaches 1 / (s*x), which is large for x near lowerBound, so src is
    // bootstrapped with the extended range. The powers in t stay within [-1, 1] and use the
    // ordinary bootstrap.
    BootstrapConfig cfg = he.getBootstrapConfig();
    cfg.range = EXTENDED_RANGE;
    extended = std::make_unique<BootstrapEvaluator>(he, cfg);
    minCi = extended->getMinChainIndexForBootstrapping();
  }
  const double s = 2 / (lowerBound + upperBound);
  src.multiplyScalar(s);
  src.negate();
  src.addScalar(1, false);
  // t holds 1 - s*x and src becomes 1 + t; each round squares t and multiplies src by 1 + t. With
  // bounds 1 and 3, s is 0.5 and x = 3 gives t = -0.5; the product runs 0.5, 0.625, 0.664 towards
  // 2/3, and the final factor s makes it 1/3.
  CTileTensor t = src;
  src.addScalar(1, false);
  for (int i = 0; i < bitResolution - 1; ++i) {
    t.square();
    if (autoBs && t.getChainIndex() == minCi)
      t.bootstrap();
    CTileTensor f = t;
    f.addScalar(1, false);
    src.multiply(f);
    if (autoBs && src.getChainIndex() == minCi)
      src.bootstrap(extended.get());
  }
  src.multiplyScalar(s);
}

// Divides each slot's power by the sum of the powers along dim: with power 2, the slots 1 and 2
// become about 0.2 and 0.8. It works on copies and assigns src last, so a failure on the way
// leaves src unchanged.
void TTFunctionEvaluator::powerNorm(CTileTensor& src,
                                    int dim,
                                    int power,
                                    int numOfIterations,
                                    double epsilon,
                                    double maxDenominator) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("TTFunctionEvaluator::powerNorm");
  if (!(epsilon > 0))
    throw std::invalid_argument("expecting small positive epsilon and got " +
                                std::to_string(epsilon));
  src.getShape().validateDimExists(dim);
  CTileTensor p = src;
  powInPlace(p, power);
  // A power of 0 leaves ones in the unused slots (marked unknown): they
  // must not join the sum.
  if (p.getShape().getDim(dim).getAreUnusedSlotsUnknown())
    p.clearUnknowns();
  CTileTensor d = p.getSumOverDim(dim);
  // Each element of p has to meet its sum in the same slot position, so a sum that is not yet
  // repeated along dim is cleaned and duplicated first.
  if (!d.getShape().getDim(dim).isFullyDuplicated()) {
    d.clearUnknowns();
    d.duplicateOverDim(dim);
  }
  // epsilon keeps the denominator above zero and so serves as the lower bound of the inverse; the
  // upper bound moves up by the same amount.
  d.addScalar(epsilon, false);
  inversePositive(d, epsilon, maxDenominator + epsilon, numOfIterations);
  p.multiply(d);
  src = std::move(p);
}

// Approximates requiredOutputScale / sqrt(v), where src holds v times inputScale and v is at most
// maxAbsVal. The scaled input y is never divided: a list of factors is built whose product tends
// to 1 / sqrt(y).
void TTFunctionEvaluator::goldschmidtInverseSqrt(CTileTensor& src,
                                                 int iterations,
                                                 double maxAbsVal,
                                                 double inputScale,
                                                 double requiredOutputScale) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("TTFunctionEvaluator::goldschmidtInverseSqrt");
  if (maxAbsVal <= 0)
    throw std::invalid_argument("1/sqrt approximation failed: the given maxAbsVal (" +
                                std::to_string(maxAbsVal) + ") is not positive.");
  const RestoreOnFailure<CTileTensor> keep(src);
  const double m = inputScale * maxAbsVal;
  if (!MathUtils::isEqual(m, 1, 1e-10))
    src.multiplyScalar(1 / m);
  int b = 0;
  if (he.getAutomaticBootstrapping()) {
    b = he.getMinChainIndexForBootstrapping();
    if (src.getChainIndex() <= b + 1)
      src.bootstrap();
  }
  std::vector<CTileTensor> factors;
  CTileTensor f0 = src;
  f0.negate();
  f0.addScalar(2, false);
  // h is half of y times the squares of the factors so far. As it nears 0.5, each new factor 1.5 -
  // h nears 1. For y = 0.25 the factors are 1.75, 1.117 and 1.022, with a product of 1.9985
  // against the exact 2.
  CTileTensor h = f0.getSquare();
  h.multiply(src);
  h.multiplyScalar(0.5);
  factors.push_back(f0);
  CTileTensor f1 = h;
  f1.negate();
  f1.addScalar(1.5, false);
  factors.push_back(f1);
  for (int i = 0; i < iterations - 1; ++i) {
    multiplyAndBootstrapIfNeeded(h, factors.back().getSquare(), b + 1);
    CTileTensor f = h;
    f.negate();
    f.addScalar(1.5, false);
    factors.push_back(std::move(f));
  }
  // The factors sit at different chain indices, so they are kept apart until here and multiplied
  // in an order that saves levels.
  multiplyMany(src, factors);
  // Undoes the division by maxAbsVal under the root. For v = 25, maxAbsVal 100 and an output scale
  // of 1, the product 2 is multiplied by 0.1 to give 0.2.
  const double r = requiredOutputScale / std::sqrt(maxAbsVal);
  if (!MathUtils::isEqual(r, 1, 1e-10))
    src.multiplyScalar(r);
}

} // namespace kestrova
