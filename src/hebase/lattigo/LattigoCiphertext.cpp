#include "hebase/lattigo/LattigoCiphertext.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/HeUtils.h"
#include "hebase/PublicFunctions.h"
#include "hebase/impl/BackendCast.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoPlaintext.h"
#include "hebase/latticpp/Latticpp.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

namespace {

const LattigoPlaintext& castPlain(const AbstractPlaintext& p, const HeContext& he)
{
  return backendCast<LattigoPlaintext>(p, he, "a plaintext");
}

// Whether v is multiplied as an integer: exactly, at no scale.
bool isInteger(double v)
{
  return std::isfinite(v) && std::fabs(v) < std::ldexp(1.0, 53) &&
         v == std::trunc(v);
}

// How far above what its chain index holds a record of an earlier version may
// stand and load. Earlier versions lowered a product not yet rescaled keeping
// its scale, the square of a higher chain index's: within the spread of the
// primes of the square of the scale of the chain index it reached, at chain
// index 1 a little above what that chain index holds. They held scales up to
// HeUtils::SCALE_ROUNDING_BITS (a hundredth of a bit) above it, which bounds
// what such a record carries.
const double EARLIER_LOWERING_BITS = HeUtils::SCALE_ROUNDING_BITS;

// How a record above the scale its chain index holds came about on this
// backend, and what works.
const char* const EARLIER_LOWERING_RECORD =
    "such a record comes from an earlier version, which lowered a product not "
    "yet rescaled keeping its scale, above the square of the scale of the "
    "chain index it reached (or computed on such a product): decrypt it with "
    "a version that loads it and encrypt its values again";

// The refusal of a call on such a record (which loads) that would leave a tile
// above what its chain index holds.
const char* const EARLIER_LOWERING_OPERAND =
    "an operand is a product not yet rescaled that an earlier version lowered "
    "keeping its scale, above what its chain index holds: decrypt it and "
    "encrypt its values again";

// The landing the module's own sum of operands of scales a and b makes (a
// ciphertext to a ciphertext): the operand of the smaller scale multiplied by
// the integer part of their ratio and read at the larger scale, which moves
// its values by the ratio's fraction over the ratio.
HeUtils::Landing moduleSumLanding(double a, double b)
{
  const long double hi = std::max(a, b), lo = std::min(a, b);
  const long double whole = std::floor(hi / lo);
  return {static_cast<double>(whole), lo * whole,
          static_cast<double>((hi - lo * whole) / hi)};
}

} // namespace

LattigoCiphertext::LattigoCiphertext(const LattigoContext& he)
    : AbstractCiphertext(he), lattigoContext(he)
{
}

LattigoCiphertext::LattigoCiphertext(const LattigoCiphertext& src)
    : AbstractCiphertext(src.lattigoContext),
      pendingRelinearization(src.pendingRelinearization),
      lattigoContext(src.lattigoContext), empty(src.empty),
      cipher(latticpp::copyNew(src.cipher))
{
}

LattigoCiphertext::~LattigoCiphertext() = default;

const LattigoCiphertext& LattigoCiphertext::cast(
    const AbstractCiphertext& other) const
{
  return backendCast<LattigoCiphertext>(other, he, "a ciphertext");
}

void LattigoCiphertext::validateFilled() const
{
  if (cipher.empty())
    throw std::runtime_error("LattigoCiphertext - the ciphertext is empty");
}

std::shared_ptr<AbstractCiphertext> LattigoCiphertext::doClone() const
{
  TimerSectionGuard section("LattigoCiphertext::doClone");
  return std::make_shared<LattigoCiphertext>(*this);
}

void LattigoCiphertext::holdEncryption(const Handle& encrypted)
{
  cipher = encrypted;
  empty = false;
  pendingRelinearization = false;
}

#define LATTIGO_EVALUATOR (*lattigoContext.getEvaluator())

// ---------------------------------------------------------------------------
// Scales

bool LattigoCiphertext::isProductScale(double scale, int chainIndex) const
{
  return chainIndex > 0 &&
         HeUtils::isRescaleNeeded(
             scale, static_cast<double>(lattigoContext.getModulus(chainIndex)),
             lattigoContext.getAccurateScale(chainIndex - 1));
}

bool LattigoCiphertext::isPrecise(const HeUtils::Landing& landing,
                                  int chainIndex, double scale) const
{
  // A product not yet rescaled carries the precision of its operands, tiles
  // at the square root of its scale.
  const double own = isProductScale(scale, chainIndex) ? std::sqrt(scale) : scale;
  return HeUtils::isPreciseLanding(landing, lattigoContext.placeAt(chainIndex, own));
}

LattigoCiphertext::Lowering LattigoCiphertext::loweringOf(double scale, int from,
                                                          int chainIndex,
                                                          double target) const
{
  // The fewest primes whose landing is precise; without one, the landing of
  // least error, its whole number the largest that keeps the scale at or
  // below the target, so that it stands where the target stands held.
  std::vector<std::uint64_t> divisors;
  Lowering best{{1, scale, HUGE_VAL}, 0, false};
  for (int c = chainIndex + 1; c <= from; ++c) {
    divisors.push_back(lattigoContext.getModulus(c));
    const HeUtils::Landing l = HeUtils::landing(scale, target, divisors);
    const int primes = static_cast<int>(divisors.size());
    if (isPrecise(l, chainIndex, target))
      return {l, primes, true};
    if (l.error < best.landing.error)
      best = {l, primes, false};
  }
  if (best.primes > 0 && best.landing.exactScale > target &&
      best.landing.factor > 1) {
    long double divisor = 1.0L;
    for (int i = 0; i < best.primes; ++i)
      divisor *= static_cast<long double>(divisors[static_cast<size_t>(i)]);
    // The whole number below (beyond 2^53, the double below).
    best.landing.factor = std::nextafter(best.landing.factor, 0.0);
    if (best.landing.factor < std::ldexp(1.0, 53))
      best.landing.factor = std::floor(best.landing.factor);
    best.landing.exactScale = static_cast<long double>(scale) *
                              static_cast<long double>(best.landing.factor) /
                              divisor;
  }
  return best;
}

bool LattigoCiphertext::isRescaleNeeded(const Handle& c) const
{
  const int level = static_cast<int>(latticpp::level(c));
  if (level < 1)
    return false;
  return HeUtils::isRescaleNeeded(
      latticpp::ciphertextGetScale(c),
      static_cast<double>(lattigoContext.getModulus(level)),
      lattigoContext.getAccurateScale(level - 1));
}

void LattigoCiphertext::relinearizeForRescale(const Handle& c) const
{
  // A rescale rounds each polynomial, and decryption multiplies the rounding
  // of the third by the square of the secret key: some 6 bits of precision.
  if (latticpp::ciphertextDegree(c) == 2 &&
      lattigoContext.getHeConfigRequirement().publicFunctions.relinearize())
    latticpp::relinearize(LATTIGO_EVALUATOR, c, c);
}

void LattigoCiphertext::rescaleOnItsOwn(const Handle& c) const
{
  relinearizeForRescale(c);
  rescaleOnce(c);
}

void LattigoCiphertext::rescaleOnce(const Handle& c) const
{
  // The module divides by primes while the scale left is at least half its
  // minimum scale: the scale one prime leaves asks for that prime alone.
  const int level = static_cast<int>(latticpp::level(c));
  const double once = latticpp::ciphertextGetScale(c) /
                      static_cast<double>(lattigoContext.getModulus(level));
  latticpp::rescale(LATTIGO_EVALUATOR, c, c, once);
  // A product of operands at the scale of their chain index lands on the
  // scale of the next, up to the rounding of the scales as doubles: it takes
  // that scale where that moves its values by less than the precision there.
  const double s = lattigoContext.getAccurateScale(level - 1);
  const double left = latticpp::ciphertextGetScale(c);
  if (left != s && isPrecise(HeUtils::landing(left, s, {}), level - 1, s))
    latticpp::setCiphertextScale(c, s);
}

bool LattigoCiphertext::lowerTo(const Handle& c, int chainIndex,
                                double target) const
{
  const int current = static_cast<int>(latticpp::level(c));
  if (current <= chainIndex)
    return latticpp::ciphertextGetScale(c) == target;
  if (isRescaleNeeded(c) && !isProductScale(target, chainIndex)) {
    // A product not yet rescaled goes to a scale of a product only as it is;
    // to any other it goes through its own rescale first, as by hand (and so
    // lands on the scale of the chain index below it exactly).
    rescaleOnItsOwn(c);
    return lowerTo(c, chainIndex, target);
  }
  const Lowering road = loweringOf(latticpp::ciphertextGetScale(c), current,
                                   chainIndex, target);
  const latticpp::Evaluator& ev = LATTIGO_EVALUATOR;
  latticpp::dropLevel(ev, c,
                      static_cast<uint64_t>(current - chainIndex - road.primes));
  if (road.primes == 0)
    return false;
  // Times the whole number, then divided by the primes below (the rescale to
  // at least the scale that leaves divides by those primes only).
  relinearizeForRescale(c);
  if (road.landing.factor != 1)
    latticpp::mulByConstantAtScale(ev, c, 1.0, road.landing.factor, c);
  latticpp::rescale(ev, c, c, static_cast<double>(road.landing.exactScale));
  // Precise, it takes the target as its scale; elsewhere it keeps the exact
  // scale the module computed.
  if (road.precise)
    latticpp::setCiphertextScale(c, target);
  return latticpp::ciphertextGetScale(c) == target;
}

LattigoCiphertext::Handle LattigoCiphertext::loweredCopy(
    const Handle& c, int chainIndex, double target, const char* operation) const
{
  Handle copy = latticpp::copyNew(c);
  lowerTo(copy, chainIndex, target);
  checkHeld(copy, operation,
            standsAbove(c)   ? EARLIER_LOWERING_OPERAND
            : chainIndex == 0 ? HeUtils::PAST_DEPTH_REMEDY
                              : "set a smaller scale first, or keep the "
                                "ciphertext at a higher chain index");
  return copy;
}

void LattigoCiphertext::checkHeld(const Handle& c, const char* operation,
                                  const char* whatToDo) const
{
  const int chainIndex = static_cast<int>(latticpp::level(c));
  const HeUtils::EncodingPlace place =
      lattigoContext.placeAt(chainIndex, latticpp::ciphertextGetScale(c));
  if (!HeUtils::holdsScale(place))
    throw std::runtime_error(HeUtils::unheldScaleText(
        std::string("LattigoCiphertext::") + operation, place,
        whatToDo));
}

bool LattigoCiphertext::standsAbove(const Handle& c) const
{
  return !HeUtils::holdsScale(lattigoContext.placeAt(
      static_cast<int>(latticpp::level(c)), latticpp::ciphertextGetScale(c)));
}

double LattigoCiphertext::meetingScale(double a, double b,
                                       int chainIndex) const
{
  if (chainIndex == 0)
    return 0;
  // The chain index's own scale, or its square where both are products not
  // yet rescaled (the others are rescaled on the way).
  const double below = lattigoContext.getAccurateScale(chainIndex - 1);
  const double target = isProductScale(a, chainIndex) &&
                                isProductScale(b, chainIndex)
                            ? below * below
                            : below;
  return HeUtils::holdsScale(lattigoContext.placeAt(chainIndex - 1, target))
             ? target
             : 0;
}

std::pair<LattigoCiphertext::Handle, LattigoCiphertext::Handle>
LattigoCiphertext::atOneChainIndex(const Handle& x, const Handle& y,
                                   const char* operation, bool product) const
{
  const int mine = static_cast<int>(latticpp::level(x));
  const int theirs = static_cast<int>(latticpp::level(y));
  const int c = std::min(mine, theirs);
  // The operand above c is lowered to it (a copy): for a sum to the other's
  // scale; for a product above chain index 0 to the scale whose product with
  // the other's is the square of the chain index's, so that the product lands
  // on the scale of the chain index below whatever scale the other carries.
  const auto targetBeside = [&](const Handle& other) {
    const double theirScale = latticpp::ciphertextGetScale(other);
    const double own = lattigoContext.getAccurateScale(c);
    if (!product || c == 0 || theirScale == own)
      return theirScale;
    return own * own / theirScale;
  };
  return {mine > c ? loweredCopy(x, c, targetBeside(y), operation) : x,
          theirs > c ? loweredCopy(y, c, targetBeside(x), operation) : y};
}

std::pair<LattigoCiphertext::Handle, LattigoCiphertext::Handle>
LattigoCiphertext::matchedOperands(const LattigoCiphertext& other,
                                   const char* operation) const
{
  validateFilled();
  other.validateFilled();
  std::pair<Handle, Handle> xy =
      atOneChainIndex(cipher, other.cipher, operation, false);
  // Only a record an earlier version left above what its chain index holds
  // takes a sum there: its result would stand there too.
  const auto held = [&](const std::pair<Handle, Handle>& operands) {
    const bool firstAbove = latticpp::ciphertextGetScale(operands.first) >=
                            latticpp::ciphertextGetScale(operands.second);
    checkHeld(firstAbove ? operands.first : operands.second, operation,
              EARLIER_LOWERING_OPERAND);
    return operands;
  };
  const double a = latticpp::ciphertextGetScale(xy.first);
  const double b = latticpp::ciphertextGetScale(xy.second);
  const int at = static_cast<int>(latticpp::level(xy.first));
  if (a == b)
    return held(xy);
  // The module's own sum where it is precise: the operand of the smaller
  // scale times a whole number (a tile beside a product not yet rescaled).
  const HeUtils::Landing sum = moduleSumLanding(a, b);
  if (isPrecise(sum, at, std::min(a, b)))
    return held(xy);
  // Else both one chain index lower, at one scale of their kind there, where
  // both land on it precisely; in copies, so that a refusal changes nothing.
  const double target = meetingScale(a, b, at);
  if (target > 0) {
    std::pair<Handle, Handle> lowered{latticpp::copyNew(xy.first),
                                      latticpp::copyNew(xy.second)};
    if (lowerTo(lowered.first, at - 1, target) &&
        lowerTo(lowered.second, at - 1, target))
      return held(lowered);
  }
  // Where the primes are too small for that, the module's sum is taken where
  // it moves the values of the smaller no more than the library's own
  // landings would have (as the landing one chain index lower would): by the
  // rounding of a landing by one prime (about one part in the chain index's
  // scale), doubled by each product a tile can have been through since one
  // (one per chain index above).
  const double landingRounding =
      1 / std::min(lattigoContext.getAccurateScale(at), std::ldexp(1.0, 40));
  if (sum.error <=
      std::ldexp(landingRounding, lattigoContext.getTopChainIndex() - at))
    return held(xy);
  std::ostringstream text;
  text.precision(17);
  text << "LattigoCiphertext::" << operation << " - the operands at chain "
       << "index " << at << " have the scales " << a << " and " << b
       << ", which cannot be brought to one exactly: ";
  // What works: a sum one chain index higher brings two scales to one (a
  // tile beside a product not yet rescaled, or a lowering of both); two
  // products not yet rescaled at chain index 1, rescaled first, would meet
  // at chain index 0 again.
  if (at == 0)
    text << "that takes a chain index below theirs (bootstrap one of them, or "
            "add them one chain index higher, before the rescale or lowering "
            "that took them to chain index 0: a sum there brings two scales "
            "to one)";
  else if (target == 0)
    text << "products not yet rescaled would meet at chain index " << at - 1
         << ", whose modulus cannot hold the square of its scale ("
         << (at >= 2 ? "relinearize and rescale them first, " : "")
         << "bootstrap one of them, or compute them one chain index higher)";
  else
    text << "the prime of chain index " << at
         << " has too few bits to lower them exactly";
  throw std::runtime_error(text.str());
}

LattigoCiphertext::Handle LattigoCiphertext::getBootstrapInput(
    double& trueScale) const
{
  validateFilled();
  const double readAt = lattigoContext.getParamsScale();
  Handle copy = latticpp::copyNew(cipher);
  const double target = lattigoContext.getAccurateScale(
      lattigoContext.getChainIndexAfterBootstrapping());
  if (lowerTo(copy, 0, target)) {
    trueScale = target;
  } else {
    // At chain index 0 already (or at the exact scale a lowering that could
    // not take its target left): read at the default scale when its own is
    // near, else as the module reads it.
    const double own = latticpp::ciphertextGetScale(copy);
    trueScale = readAt;
    if (!(own >= readAt / 2 && own <= readAt * 2))
      return copy;
    trueScale = own;
  }
  latticpp::setCiphertextScale(copy, readAt);
  return copy;
}

double LattigoCiphertext::productOperandScale(const Handle& c) const
{
  const int level = static_cast<int>(latticpp::level(c));
  const double own = lattigoContext.getAccurateScale(level);
  if (level == 0)
    return own;
  // scale * S / q_c = s(c - 1)
  const double landing =
      lattigoContext.getAccurateScale(level - 1) *
      static_cast<double>(lattigoContext.getModulus(level)) /
      latticpp::ciphertextGetScale(c);
  return landing >= own / 2 && landing <= own * 2 ? landing : own;
}

void LattigoCiphertext::hold(const Handle& c)
{
  cipher = c;
  pendingRelinearization = latticpp::ciphertextDegree(c) > 1;
}

void LattigoCiphertext::refuseUnrelinearized(const LattigoCiphertext& other,
                                             const char* operation) const
{
  validateFilled();
  other.validateFilled();
  const std::string op = std::string("LattigoCiphertext::") + operation;
  if (latticpp::ciphertextDegree(cipher) > 1)
    throw std::runtime_error(
        op == "LattigoCiphertext::multiplyRaw" ||
                op == "LattigoCiphertext::squareRaw"
            ? op + " - a ciphertext was multiplyRaw twice without "
                   "linearization in between."
            : op + " - this ciphertext is a product not relinearized: "
                   "relinearize it first");
  if (latticpp::ciphertextDegree(other.cipher) > 1)
    throw std::runtime_error(op + " - the other operand is a product not "
                                  "relinearized: relinearize it first");
}

[[noreturn]] void LattigoCiphertext::refuseProduct(const char* operation,
                                                   int chainIndex, double scale,
                                                   bool rescales,
                                                   double operandScale) const
{
  const std::string op = std::string("LattigoCiphertext::") + operation;
  if (chainIndex == 0 && rescales)
    throw std::runtime_error("Can't reascale. The modulo chain is in level 0." +
                             HeUtils::pastDepthText(op, 0));
  std::string whatToDo = chainIndex == 0 ? HeUtils::PAST_DEPTH_REMEDY
                                         : HeUtils::UNHELD_RESULT_REMEDY;
  // Operands of the scale of their chain index (or below) hold their product
  // above chain index 0: one above it came from an earlier version.
  const double own = lattigoContext.getAccurateScale(chainIndex);
  if (chainIndex > 0 && operandScale > own) {
    std::ostringstream text;
    text.precision(6);
    text << "an operand stands " << operandScale / own - 1
         << " of the scale of its chain index (" << own
         << ") above it, as a ciphertext an earlier version saved may (one at "
            "the default scale, or a product not yet rescaled it lowered "
            "keeping its scale, rescaled since): decrypt it and encrypt its "
            "values again";
    whatToDo = text.str();
  }
  throw std::runtime_error(HeUtils::unheldScaleText(
      op, lattigoContext.placeAt(chainIndex, scale), whatToDo));
}

LattigoCiphertext::Handle LattigoCiphertext::rescaledIfNeeded(
    const Handle& c) const
{
  if (!isRescaleNeeded(c))
    return c;
  Handle copy = latticpp::copyNew(c);
  rescaleOnItsOwn(copy);
  return copy;
}

std::pair<LattigoCiphertext::Handle, LattigoCiphertext::Handle>
LattigoCiphertext::productOperands(const LattigoCiphertext& other,
                                   const char* operation, bool rescales) const
{
  validateFilled();
  other.validateFilled();
  // A product not yet rescaled is rescaled first (in a copy), where a level
  // is left below it, so that the product starts from the scale of its
  // chain index and its own rescale lands on the scale of the next.
  const Handle x = rescaledIfNeeded(cipher);
  const Handle y = other.cipher.getRawHandle() == cipher.getRawHandle()
                       ? x
                       : rescaledIfNeeded(other.cipher);
  // Past the depth whatever the scales: refused before either is lowered.
  if (rescales && std::min(latticpp::level(x), latticpp::level(y)) == 0)
    refuseProduct(operation, 0, 0, true, 0);
  std::pair<Handle, Handle> xy = atOneChainIndex(x, y, operation, true);
  // The product is formed in the first (this ciphertext's own module
  // ciphertext where it needs no change first); a square gets a copy, so that
  // the module is never passed one object twice.
  if (xy.first.getRawHandle() == xy.second.getRawHandle())
    xy.first = latticpp::copyNew(xy.first);
  const int c = static_cast<int>(latticpp::level(xy.first));
  const double scale = latticpp::ciphertextGetScale(xy.first) *
                       latticpp::ciphertextGetScale(xy.second);
  if (!HeUtils::holdsScale(lattigoContext.placeAt(c, scale)))
    refuseProduct(operation, c, scale, rescales,
                  std::max(latticpp::ciphertextGetScale(xy.first),
                           latticpp::ciphertextGetScale(xy.second)));
  return xy;
}

// ---------------------------------------------------------------------------
// Arithmetic

void LattigoCiphertext::add(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::add");
  addRaw(other);
}

void LattigoCiphertext::addRaw(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::addRaw");
  const LattigoCiphertext& o = cast(other);
  std::pair<Handle, Handle> xy = matchedOperands(o, "add");
  latticpp::add(LATTIGO_EVALUATOR, xy.first, xy.second, xy.first);
  hold(xy.first);
}

void LattigoCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::sub");
  subRaw(other);
}

void LattigoCiphertext::subRaw(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::subRaw");
  const LattigoCiphertext& o = cast(other);
  std::pair<Handle, Handle> xy = matchedOperands(o, "sub");
  latticpp::sub(LATTIGO_EVALUATOR, xy.first, xy.second, xy.first);
  hold(xy.first);
}

void LattigoCiphertext::multiply(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::multiply");
  multiplyAs(cast(other), "multiply");
}

void LattigoCiphertext::multiplyAs(const LattigoCiphertext& o,
                                   const char* operation)
{
  if (!lattigoContext.getHeConfigRequirement().publicFunctions.relinearize())
    throw std::runtime_error(
        "The used LattigoContext does not support relinearization. Turn on "
        "relinearization key generation during LattigoContext initialization "
        "to support multiplication and relinearization.");
  refuseUnrelinearized(o, operation);
  // Every refusal comes before the product, which is then formed and
  // rescaled in the first operand.
  std::pair<Handle, Handle> xy = productOperands(o, operation, true);
  latticpp::mulRelin(LATTIGO_EVALUATOR, xy.first, xy.second, xy.first);
  if (isRescaleNeeded(xy.first))
    rescaleOnce(xy.first);
  hold(xy.first);
}

void LattigoCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyRaw");
  multiplyRawAs(cast(other), "multiplyRaw");
}

void LattigoCiphertext::multiplyRawAs(const LattigoCiphertext& o,
                                      const char* operation)
{
  refuseUnrelinearized(o, operation);
  std::pair<Handle, Handle> xy = productOperands(o, operation, false);
  latticpp::mul(LATTIGO_EVALUATOR, xy.first, xy.second, xy.first);
  hold(xy.first);
}

void LattigoCiphertext::addPlain(const AbstractPlaintext& plain)
{
  addPlainRaw(plain);
}

void LattigoCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("LattigoCiphertext::addPlainRaw");
  const LattigoPlaintext& p = castPlain(plain, he);
  validateFilled();
  latticpp::addPlain(LATTIGO_EVALUATOR, cipher,
                     p.getPlaintextAt(getChainIndex(), getScale()), cipher);
}

void LattigoCiphertext::subPlain(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("LattigoCiphertext::subPlain");
  const LattigoPlaintext& p = castPlain(plain, he);
  validateFilled();
  latticpp::subPlain(LATTIGO_EVALUATOR, cipher,
                     p.getPlaintextAt(getChainIndex(), getScale()), cipher);
}

void LattigoCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("LattigoCiphertext::subPlainRaw");
  subPlain(plain);
}

void LattigoCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyPlain");
  Handle x = plainProduct(castPlain(plain, he), "multiplyPlain", true);
  if (isRescaleNeeded(x))
    rescaleOnItsOwn(x);
  hold(x);
}

void LattigoCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyPlainRaw");
  hold(plainProduct(castPlain(plain, he), "multiplyPlainRaw", false));
}

LattigoCiphertext::Handle LattigoCiphertext::plainProduct(
    const LattigoPlaintext& p, const char* operation, bool rescales)
{
  // The plaintext is encoded at the chain index and scale the product takes.
  return scaledProduct(operation, rescales, [&](const Handle& c, double scale) {
    latticpp::mulPlain(
        LATTIGO_EVALUATOR, c,
        p.getPlaintextAt(static_cast<int>(latticpp::level(c)), scale), c);
  });
}

void LattigoCiphertext::square()
{
  TimerSectionGuard section("LattigoCiphertext::squaer");
  TimerSectionGuard inner("LattigoCiphertext::multiply");
  multiplyAs(*this, "square");
}

void LattigoCiphertext::squareRaw()
{
  TimerSectionGuard section("LattigoCiphertext::squaerRaw");
  TimerSectionGuard inner("LattigoCiphertext::multiplyRaw");
  multiplyRawAs(*this, "squareRaw");
}

void LattigoCiphertext::addScalar(int value)
{
  TimerSectionGuard section("LattigoCiphertext::addScalar");
  addScalar(static_cast<double>(value));
}

void LattigoCiphertext::addScalar(double value)
{
  TimerSectionGuard section("LattigoCiphertext::addScalar");
  validateFilled();
  // The constant is added at the ciphertext's scale: one beyond what the
  // modulus holds there would wrap around it.
  HeUtils::checkEncodableMagnitude(
      value, lattigoContext.placeAt(getChainIndex(), getScale()));
  latticpp::addConst(LATTIGO_EVALUATOR, cipher, cipher, value);
}

void LattigoCiphertext::multiplyScalar(long value)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyScalar");
  multiplyScalar(static_cast<double>(value));
}

void LattigoCiphertext::multiplyScalar(double value)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyScalar");
  Handle x = scalarProduct(value, "multiplyScalar", true);
  if (isRescaleNeeded(x))
    rescaleOnItsOwn(x);
  hold(x);
}

void LattigoCiphertext::multiplyScalarRaw(double value)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyScalarRaw");
  hold(scalarProduct(value, "multiplyScalarRaw", false));
}

LattigoCiphertext::Handle LattigoCiphertext::scalarProduct(
    double value, const char* operation, bool rescales)
{
  // An integer needs no scale (and no rescale); any other constant is
  // encoded so that the rescale lands on the scale of the chain index below
  // (at chain index 0, where no rescale follows, the module's own scale for
  // a constant there: its prime).
  if (isInteger(value)) {
    validateFilled();
    // An integer is taken as it is (scale 1), up to what the modulus holds.
    HeUtils::checkEncodableMagnitude(value,
                                     lattigoContext.placeAt(getChainIndex(), 1.0));
    latticpp::multByConst(LATTIGO_EVALUATOR, cipher, cipher, value);
    return cipher;
  }
  return scaledProduct(
      operation, rescales, [&](const Handle& c, double scale) {
        // Encoded at that scale, the constant must not wrap around the
        // modulus.
        HeUtils::checkEncodableMagnitude(
            value,
            lattigoContext.placeAt(static_cast<int>(latticpp::level(c)), scale));
        if (latticpp::level(c) == 0)
          latticpp::multByConst(LATTIGO_EVALUATOR, c, c, value);
        else
          latticpp::mulByConstantAtScale(LATTIGO_EVALUATOR, c, value, scale, c);
      });
}

LattigoCiphertext::Handle LattigoCiphertext::scaledProduct(
    const char* operation, bool rescales,
    const std::function<void(const Handle&, double)>& multiply)
{
  validateFilled();
  // In this ciphertext's own module ciphertext, unless it is a product not
  // yet rescaled: that is rescaled first, in a copy (so that a refusal
  // changes nothing), as productOperands rescales it.
  const Handle x = rescaledIfNeeded(cipher);
  // The scale of the operand: productOperandScale above chain index 0; at
  // chain index 0 the chain index's own (a plaintext) or its prime (a
  // constant), more than the modulus there holds with a ciphertext's.
  const int c = static_cast<int>(latticpp::level(x));
  const double operandScale =
      c == 0 ? lattigoContext.getAccurateScale(0) : productOperandScale(x);
  const double scale = latticpp::ciphertextGetScale(x) * operandScale;
  if (!HeUtils::holdsScale(lattigoContext.placeAt(c, scale)))
    refuseProduct(operation, c, scale, rescales,
                  latticpp::ciphertextGetScale(x));
  multiply(x, operandScale);
  return x;
}

void LattigoCiphertext::negate()
{
  TimerSectionGuard section("LattigoCiphertext::negate");
  latticpp::neg(LATTIGO_EVALUATOR, cipher, cipher);
}

void LattigoCiphertext::relinearize()
{
  TimerSectionGuard section("LattigoCiphertext::relinearize");
  // The degree decides, however the ciphertext became a product not
  // relinearized (a raw product, or a sum with one).
  pendingRelinearization = false;
  if (cipher.empty() || latticpp::ciphertextDegree(cipher) < 2)
    return;
  latticpp::relinearize(LATTIGO_EVALUATOR, cipher, cipher);
}

void LattigoCiphertext::rescale()
{
  rescaleRaw();
}

void LattigoCiphertext::rescaleRaw()
{
  TimerSectionGuard section("LattigoCiphertext::rescaleRaw");
  validateFilled();
  // Ignored where not needed: a fresh or rescaled ciphertext, chain index 0
  // (where no product not yet rescaled is held).
  if (!isRescaleNeeded(cipher))
    return;
  // A record an earlier version left above what its chain index holds is
  // rescaled in a copy, refused where that stands above the chain index below.
  if (standsAbove(cipher)) {
    Handle copy = latticpp::copyNew(cipher);
    rescaleOnce(copy);
    checkHeld(copy, "rescaleRaw", EARLIER_LOWERING_OPERAND);
    cipher = copy;
    return;
  }
  rescaleOnce(cipher);
}

void LattigoCiphertext::setScale(double scale)
{
  if (!HeUtils::isEncodableScale(scale))
    HeUtils::refuseUnencodableScale(scale,
                                    "Cannot set the scale of a ciphertext to");
  throw std::runtime_error("LattigoCiphertext::setScale not implemented");
}

double LattigoCiphertext::getScale() const
{
  TimerSectionGuard section("LattigoCiphertext::getScale");
  validateFilled();
  return latticpp::ciphertextGetScale(cipher);
}

void LattigoCiphertext::conjugate()
{
  throw std::runtime_error("LattigoCiphertext::conjugate not implemented");
}

void LattigoCiphertext::conjugateRaw()
{
  throw std::runtime_error("LattigoCiphertext::conjugateRaw not implemented");
}

void LattigoCiphertext::rotate(int n)
{
  TimerSectionGuard section("LattigoCiphertext::rotate");
  if (lattigoContext.getHeConfigRequirement().publicFunctions.rotate() ==
      NO_ROTATIONS)
    throw std::runtime_error(
        "The used LattigoCiphertext does not support rotation");
  std::vector<int> steps;
  if (!lattigoContext.composeRotate(n, steps))
    throw std::runtime_error(
        "The required rotation is not supported. Enable rotation keys during "
        "init to support rotations.");
  validateFilled();
  if (latticpp::ciphertextDegree(cipher) > 1)
    throw std::runtime_error("LattigoCiphertext::rotate - the ciphertext is a "
                             "product not relinearized: relinearize it first");
  int slots = slotCount();
  for (int step : steps)
    latticpp::rotate(LATTIGO_EVALUATOR, cipher, step % slots, cipher);
}

void LattigoCiphertext::setChainIndex(int chainIndex)
{
  TimerSectionGuard section("LattigoCiphertext::setChainIndex");
  if (chainIndex < 0)
    throw std::invalid_argument(
        "LattigoCiphertext::setChainIndex - the chain index must not be "
        "negative, but is " +
        std::to_string(chainIndex));
  int current = getChainIndex();
  if (current < chainIndex)
    throw std::runtime_error(
        "LattigoCiphertext::setChainIndex newChainIndex must be smaller than "
        "current chain index.");
  if (chainIndex < current)
    hold(loweredCopy(cipher, chainIndex,
                     lattigoContext.getAccurateScale(chainIndex),
                     "setChainIndex"));
}

int LattigoCiphertext::getChainIndex() const
{
  TimerSectionGuard section("LattigoCiphertext::getChainIndex");
  validateFilled();
  return static_cast<int>(latticpp::level(cipher));
}

int LattigoCiphertext::slotCount() const
{
  return lattigoContext.slotCount();
}

bool LattigoCiphertext::isEmpty() const
{
  return empty;
}

bool LattigoCiphertext::refusesAlike(const AbstractCiphertext& other) const
{
  const auto* o = dynamic_cast<const LattigoCiphertext*>(&other);
  return o != nullptr && hasSameReportedState(other) &&
         pendingRelinearization == o->pendingRelinearization;
}

int64_t LattigoCiphertext::getEstimatedMemoryUsageBytes() const
{
  if (empty)
    return 0;
  // degree + 1 polynomials of 2 * slots coefficients, one 8-byte word per
  // prime of the ciphertext's level.
  const int64_t polys = static_cast<int64_t>(latticpp::ciphertextDegree(cipher)) + 1;
  const int64_t primes = static_cast<int64_t>(latticpp::level(cipher)) + 1;
  return polys * primes * 2 * static_cast<int64_t>(slotCount()) * 8;
}

// ---------------------------------------------------------------------------
// Persistence

std::streamoff LattigoCiphertext::save(std::ostream& stream) const
{
  TimerSectionGuard section("LattigoCiphertext::save");
  validateFilled();
  std::streamoff start = stream.tellp();
  std::ostringstream buffer(std::ios::binary);
  latticpp::marshalBinaryCiphertext(cipher, buffer);
  std::string bytes = buffer.str();
  if (bytes.size() > 0x7fffffffUL)
    throw std::runtime_error("LattigoCiphertext::save - the ciphertext is too "
                             "large for its record");
  BinIoUtils::writeBool(stream, pendingRelinearization);
  BinIoUtils::writeInt32(stream, static_cast<int>(bytes.size()));
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff LattigoCiphertext::load(std::istream& stream)
{
  TimerSectionGuard section("LattigoCiphertext::load");
  std::streamoff start = stream.tellg();
  bool pending = BinIoUtils::readBool(stream);
  int length = BinIoUtils::readInt32(stream);
  if (length < 0)
    throw std::length_error("cannot create std::vector larger than max_size()");
  std::stringstream bytes = latticpp::readBytes(
      stream, static_cast<uint64_t>(length), "saved Lattigo ciphertext");
  Handle loaded = latticpp::unmarshalBinaryCiphertext(
      lattigoContext.getParameters(), bytes);
  const double scale = latticpp::ciphertextGetScale(loaded);
  if (!HeUtils::isEncodableScale(scale))
    HeUtils::refuseUnencodableScale(
        scale, "Cannot load a ciphertext at chain index " +
                   std::to_string(latticpp::level(loaded)) + " with scale");
  const int chainIndex = static_cast<int>(latticpp::level(loaded));
  const HeUtils::EncodingPlace place = lattigoContext.placeAt(chainIndex, scale);
  // A product not yet rescaled an earlier version lowered keeping its scale
  // loads with it, and decrypts right; what would leave a tile above what its
  // chain index holds from it is refused (standsAbove).
  if (!HeUtils::holdsScale(place) &&
      !(isProductScale(scale, chainIndex) &&
        HeUtils::unheldBits(place) <= EARLIER_LOWERING_BITS))
    throw std::invalid_argument(HeUtils::unheldScaleText(
        "LattigoCiphertext::load - cannot load a ciphertext", place,
        EARLIER_LOWERING_RECORD));
  // The degree of the module ciphertext says whether it waits for its
  // relinearisation (a record of an earlier version may say otherwise).
  (void)pending;
  hold(loaded);
  empty = false;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace kestrova
