// Sign, comparison and absolute value on ciphertext tiles, by composed odd
// polynomials.

#include <cmath>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/Tile.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/FunctionEvaluator.h"

namespace kestrova {

namespace {

/// x -> lead x (s + a)((s + b) s + c) with s = x^2, then + 0.5 when binary:
/// the factored form shared by f3 and g3. Three levels.
void evalSignStep(CTile& x, double lead, double a, double b, double c, bool binaryRes)
{
  // The levels are spent on s, then on v and on x * u, then on the last product.
  FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(x, 3);
  CTile s = x;
  s.square();
  // s is taken before this scaling and so stays the square of the plain input. Halving the lead
  // coefficient makes the result run from -0.5 to 0.5 without another multiplication.
  x.multiplyScalar(binaryRes ? lead / 2 : lead);
  CTile u = s;
  u.addScalar(a);
  CTile v = s;
  v.addScalar(b);
  v.multiply(s);
  v.addScalar(c);
  x.multiply(u);
  x.multiply(v);
  if (binaryRes)
    x.addScalar(0.5);
}

// Either count may be zero, but not both, as then no polynomial would be applied at all.
void checkSignReps(int gRep, int fRep)
{
  if (gRep < 0 || fRep < 0 || (gRep == 0 && fRep == 0))
    throw std::invalid_argument(
        "FunctionEvaluator::signInPlace - given gRep and fRep are invalid.");
}

// Skips the multiplication, and the level it would use, when the input is already in range.
// maxAbsVal must not be zero.
void scaleIfNot1(CTile& src, double maxAbsVal)
{
  const double inv = 1 / maxAbsVal;
  if (inv != 1)
    src.multiplyScalar(inv);
}

} // namespace

// Pulls values towards -1 or 1 and keeps both ends fixed: 1 stays 1 and 0.5 becomes about 0.859.
void FunctionEvaluator::signBaby(CTile& src, int index, bool binaryRes) const
{
  validateOwnContext(he, src);
  if (index != 3)
    throw std::runtime_error(
        "baby step functions for sign (f1, f2, ...) supported only for index 3 (i.e. f3)");
  const RestoreOnFailure<CTile> keep(src);
  evalSignStep(src, -0.3125, -2.525847987286031, -1.6741520127139695,
               2.7713465082755633, binaryRes);
}

// Lifts small values faster than f3 does: 0.1 becomes about 0.432 here, against 0.216 there. In
// exchange it does not settle at 1, since g3 maps 1 to about 0.748, so f3 steps usually follow.
// Beyond about 1.063 in absolute value g3 returns the wrong sign, so the input has to be scaled
// first.
void FunctionEvaluator::signGiant(CTile& src, int index, bool binaryRes) const
{
  validateOwnContext(he, src);
  if (index != 1 && index != 3)
    throw std::runtime_error("Giant step functions for sign (g1, g2, ...) supported only "
                             "for index 1 or 3 (i.e. g1 or g3)");
  const RestoreOnFailure<CTile> keep(src);
  if (index == 3) {
    evalSignStep(src, -12.55859375, -1.1309851054301223, -0.8607722818171561,
                 0.3155151399266237, binaryRes);
  } else if (binaryRes) {
    // The coefficients of the other branch halved, plus 0.5, so the 0 to 1 form costs no
    // additional multiplication.
    deg3PolyEvalInPlace(src, {0.5, 1.0380859375, 0, -0.66357421875});
  } else {
    deg3PolyEvalInPlace(src, {0, 2.076171875, 0, -1.3271484375});
  }
}

// Scales the input to the range -1 to 1, then runs gRep steps of g3 followed by fRep steps of f3.
// maxAbsVal must bound the absolute value of src.
void FunctionEvaluator::signInPlace(CTile& src,
                                    int gRep,
                                    int fRep,
                                    double maxAbsVal,
                                    bool binaryRes) const
{
  validateOwnContext(he, src);
  checkSignReps(gRep, fRep);
  const RestoreOnFailure<CTile> keep(src);
  scaleIfNot1(src, maxAbsVal);
  auto autoBs = [&]() {
    if (he.getAutomaticBootstrapping() &&
        src.getChainIndex() <= he.getMinChainIndexForBootstrapping() + 2) {
      src.bootstrap();
      src.nullifyImaginaryPart();
    }
  };
  for (int i = 0; i < gRep; ++i) {
    autoBs();
    // Just the final step of the whole chain may be binary, because the steps expect values
    // centred on 0. With gRep = 2 and fRep = 1 both g3 steps stay signed and f3 adds the 0.5; with
    // fRep = 0 the last g3 does.
    signGiant(src, 3, binaryRes && fRep == 0 && i == gRep - 1);
  }
  for (int i = 0; i < fRep; ++i) {
    autoBs();
    signBaby(src, 3, binaryRes && i == fRep - 1);
  }
}

CTile FunctionEvaluator::sign(const CTile& src,
                              int gRep,
                              int fRep,
                              double maxAbsVal,
                              bool binaryRes) const
{
  CTile res = src;
  signInPlace(res, gRep, fRep, maxAbsVal, binaryRes);
  return res;
}

// Leaves a value near 1 where a > b, near 0 where a < b, and 0.5 where they are equal. With a = 3,
// b = 1, a bound of 4, gRep = 0 and fRep = 1, the difference becomes 0.5, f3 gives 0.859 and the
// result is about 0.929; more steps bring it closer to 1.
void FunctionEvaluator::compareInPlace(CTile& a,
                                       const Tile& b,
                                       int gRep,
                                       int fRep,
                                       double maxPossibleAbsOfDiff) const
{
  validateOwnContext(he, a);
  // Checked here as well as in signInPlace so that bad counts are refused before the subtraction
  // changes a.
  checkSignReps(gRep, fRep);
  const RestoreOnFailure<CTile> keep(a);
  a.subTile(b);
  signInPlace(a, gRep, fRep, maxPossibleAbsOfDiff, true);
}

CTile FunctionEvaluator::compare(const CTile& a,
                                 const Tile& b,
                                 int gRep,
                                 int fRep,
                                 double maxPossibleAbsOfDiff) const
{
  CTile res = a;
  compareInPlace(res, b, gRep, fRep, maxPossibleAbsOfDiff);
  return res;
}

CTile FunctionEvaluator::abs(const CTile& a,
                             int gRep,
                             int fRep,
                             double maxPossibleAbsValue) const
{
  // Needs the signed form, not the binary one: -2 times a sign near -1 gives about 2. The product
  // uses the unscaled a, so the result keeps its magnitude.
  CTile res = sign(a, gRep, fRep, maxPossibleAbsValue, false);
  res.multiply(a);
  return res;
}

// Degree 7 in x, in the same factored form as evalSignStep. The factor s - 1.0017 changes sign
// when the absolute value of x passes about 1.0009, so an input even slightly over the bound comes
// out with the wrong sign.
void FunctionEvaluator::compositeRemezDepth12Poly1(CTile& x)
{
  const RestoreOnFailure<CTile> keep(x);
  bootstrapAheadOfUncomposedComputationOfGivenDepth(x, 3);
  CTile s = x;
  s.square();
  x.multiplyScalar(-69.0142908232934);
  CTile f = s;
  f.addScalar(-1.001733934208482);
  x.multiply(f);
  CTile p = s;
  p.addScalar(-0.81359646924872);
  p.multiply(s);
  p.addScalar(0.1671002894451792);
  x.multiply(p);
}

namespace {

/// q + a1 s + a0, built as s * a1, plus q, plus a0.
CTile quartic(const CTile& s, const CTile& q, double a1, double a0)
{
  CTile r = s;
  r.multiplyScalar(a1);
  r.add(q);
  r.addScalar(a0);
  return r;
}

/// (q + a) q + (q + b)(m s) + c.
CTile octic(const CTile& s, const CTile& q, double a, double b, double m, double c)
{
  CTile r = q;
  r.addScalar(a);
  r.multiply(q);
  CTile t = q;
  t.addScalar(b);
  CTile ms = s;
  ms.multiplyScalar(m);
  t.multiply(ms);
  r.add(t);
  r.addScalar(c);
  return r;
}

} // namespace

// Degree 15 in x: the scaled x, one quadratic and three quartics. Multiplying a by b separately,
// and x by f and c, keeps the depth at four; one long chain of products would go deeper.
void FunctionEvaluator::compositeRemezDepth12Poly2(CTile& x)
{
  const RestoreOnFailure<CTile> keep(x);
  bootstrapAheadOfUncomposedComputationOfGivenDepth(x, 4);
  CTile s = x;
  s.square();
  CTile q = s;
  q.square();
  CTile a = quartic(s, q, -6.4381750271689, 10.406028342626783);
  CTile b = quartic(s, q, -3.47207737258835, 3.091802281317467);
  CTile c = quartic(s, q, -0.76712865592315, 0.174711594942524);
  x.multiplyScalar(-0.445613365723361);
  CTile f = s;
  f.addScalar(-3.8532403201229966);
  x.multiply(f);
  x.multiply(c);
  a.multiply(b);
  x.multiply(a);
}

// Degree 27 in x: the scaled x, one quadratic and three octics. The octics are ready after three
// levels, a * e and x * g * f after four, and the last product takes the fifth.
void FunctionEvaluator::compositeRemezDepth12Poly3(CTile& x, bool halfResult)
{
  const RestoreOnFailure<CTile> keep(x);
  bootstrapAheadOfUncomposedComputationOfGivenDepth(x, 5);
  CTile s = x;
  s.square();
  CTile q = s;
  q.square();
  CTile a = octic(s, q, 36.4861437325013, 6.258944948035531, -9.796892953070389,
                  39.35615139861883);
  CTile e = octic(s, q, 11.22399988819429, 2.230094843225788, -5.19814652056648,
                  5.24849575098608);
  CTile f = octic(s, q, 0.677433236415669, 0.12732207930330736, -0.865259918121674,
                  0.0480959247884507);
  // The halved lead gives results near -0.5 or 0.5; the caller adds the 0.5 that completes the
  // binary form.
  x.multiplyScalar(halfResult ? -0.0940509182789395 : -0.188101836557879);
  CTile g = s;
  g.addScalar(-2.8141339555685962);
  x.multiply(g);
  x.multiply(f);
  a.multiply(e);
  x.multiply(a);
}

void FunctionEvaluator::compositeRemezDepth12SignInPlace(CTile& src,
                                                         double maxAbsVal,
                                                         bool binaryRes) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("FunctionEvaluator::compositeRemezDepth12SignInPlace");
  const RestoreOnFailure<CTile> keep(src);
  scaleIfNot1(src, maxAbsVal);
  // The order is fixed, since each polynomial is fitted to the output range of the one before.
  // Their depths of 3, 4 and 5 add up to 12, and scaling by a maxAbsVal other than 1 comes on top.
  compositeRemezDepth12Poly1(src);
  compositeRemezDepth12Poly2(src);
  compositeRemezDepth12Poly3(src, binaryRes);
  if (binaryRes)
    src.addScalar(0.5);
}

CTile FunctionEvaluator::compositeRemezDepth12Sign(const CTile& src,
                                                   double maxAbsVal,
                                                   bool binaryRes) const
{
  CTile res = src;
  compositeRemezDepth12SignInPlace(res, maxAbsVal, binaryRes);
  return res;
}

} // namespace kestrova
