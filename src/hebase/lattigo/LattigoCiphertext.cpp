#include "hebase/lattigo/LattigoCiphertext.h"

#include <algorithm>
#include <cmath>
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
#include "hebase/lattigo/LattigoUtils.h"
#include "hebase/latticpp/Latticpp.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

namespace {

const LattigoPlaintext& castPlain(const AbstractPlaintext& p, const HeContext& he)
{
  return backendCast<LattigoPlaintext>(p, he, "a plaintext");
}

// The smallest factor an exact lowering multiplies by: its rounding to an
// integer errs by at most 2^-21 of the value, below a fresh encryption's
// error at every precision a context is made for.
const double MIN_LOWERING_FACTOR = std::ldexp(1.0, 20);

// Whether v is multiplied as an integer: exactly, at no scale.
bool isInteger(double v)
{
  return std::isfinite(v) && std::fabs(v) < std::ldexp(1.0, 53) &&
         v == std::trunc(v);
}

// Whether the module's own sum of operands of scales a and b at a chain index
// of scale unit is exact. It multiplies the operand of the smaller scale by
// the integer part of their ratio and takes the larger scale, so it errs by
// the ratio's fraction over the ratio: exact when that is at most one part in
// the chain index's scale (as a value encoded there is rounded) or in 2^40
// (the rounding of scale arithmetic), whichever is larger. Scales whose ratio
// is near 1 but not 1 are not: the module would take them as one.
bool isExactModuleSum(double a, double b, double unit)
{
  const double hi = std::max(a, b), lo = std::min(a, b);
  const double rest = hi - std::floor(hi / lo) * lo;
  return rest <= hi / std::min(unit, std::ldexp(1.0, 40));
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

bool LattigoCiphertext::lowersExactly(double scale, int chainIndex,
                                      double target) const
{
  const double q = static_cast<double>(lattigoContext.getModulus(chainIndex + 1));
  return target * q / scale >= MIN_LOWERING_FACTOR;
}

bool LattigoCiphertext::lowerTo(const Handle& c, int chainIndex,
                                double target) const
{
  const int current = static_cast<int>(latticpp::level(c));
  if (current <= chainIndex)
    return false;
  const latticpp::Evaluator& ev = LATTIGO_EVALUATOR;
  latticpp::dropLevel(ev, c, static_cast<uint64_t>(current - chainIndex - 1));
  const double scale = latticpp::ciphertextGetScale(c);
  if (!lowersExactly(scale, chainIndex, target)) {
    // A product not yet rescaled: its levels go with its scale kept.
    latticpp::dropLevel(ev, c, 1);
    return false;
  }
  // Times target * q / scale, then divided by q: at target, one level down
  // (the rescale to at least target divides by that one prime only).
  const double q = static_cast<double>(lattigoContext.getModulus(chainIndex + 1));
  latticpp::mulByConstantAtScale(ev, c, 1.0, target * q / scale, c);
  latticpp::rescale(ev, c, c, target);
  latticpp::setCiphertextScale(c, target);
  return true;
}

double LattigoCiphertext::meetingScale(double a, double b, int chainIndex,
                                       const char* operation) const
{
  const auto refuse = [&](const std::string& why) {
    std::ostringstream text;
    text.precision(17);
    text << "LattigoCiphertext::" << operation << " - the operands at chain "
         << "index " << chainIndex << " have the scales " << a << " and " << b
         << ", which cannot be brought to one exactly: " << why;
    throw std::runtime_error(text.str());
  };
  if (chainIndex == 0)
    refuse("that takes a chain index below theirs (bootstrap one of them, or "
           "bring both to one scale above chain index 0)");
  // The scale of their kind one chain index down: the chain index's own for
  // rescaled operands, its square for products not yet rescaled.
  const double hi = std::max(a, b);
  const double unit = lattigoContext.getAccurateScale(chainIndex);
  const double power =
      std::max(1.0, std::round(std::log(hi) / std::log(unit)));
  const double target =
      std::pow(lattigoContext.getAccurateScale(chainIndex - 1), power);
  if (!(std::isfinite(target) && lowersExactly(a, chainIndex - 1, target) &&
        lowersExactly(b, chainIndex - 1, target)))
    refuse("the prime of chain index " + std::to_string(chainIndex) +
           " has too few bits to lower them exactly");
  return target;
}

LattigoCiphertext::Handle LattigoCiphertext::matchedOperand(
    const LattigoCiphertext& other, const char* sumOperation)
{
  validateFilled();
  other.validateFilled();
  const int mine = static_cast<int>(latticpp::level(cipher));
  const int theirs = static_cast<int>(latticpp::level(other.cipher));
  if (sumOperation) {
    // The scales the operands would meet at, at the lower chain index: the
    // operand above it takes the other's scale there when it can.
    const int c = std::min(mine, theirs);
    double a = latticpp::ciphertextGetScale(cipher);
    double b = latticpp::ciphertextGetScale(other.cipher);
    if (mine > c && lowersExactly(a, c, b))
      a = b;
    if (theirs > c && lowersExactly(b, c, a))
      b = a;
    if (!isExactModuleSum(a, b, lattigoContext.getAccurateScale(c))) {
      // Both go one chain index below c, to the scale of their kind there
      // (the other as a copy); checked before either changes.
      const double target = meetingScale(a, b, c, sumOperation);
      Handle copy = latticpp::copyNew(other.cipher);
      lowerTo(cipher, c - 1, target);
      lowerTo(copy, c - 1, target);
      return copy;
    }
  }
  if (mine > theirs)
    lowerTo(cipher, theirs, latticpp::ciphertextGetScale(other.cipher));
  if (theirs <= mine)
    return other.cipher;
  Handle copy = latticpp::copyNew(other.cipher);
  lowerTo(copy, mine, latticpp::ciphertextGetScale(cipher));
  return copy;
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
    // At chain index 0 already (or a product not yet rescaled): read at the
    // default scale when its own is near, else as the module reads it.
    const double own = latticpp::ciphertextGetScale(copy);
    trueScale = readAt;
    if (!(own >= readAt / 2 && own <= readAt * 2))
      return copy;
    trueScale = own;
  }
  latticpp::setCiphertextScale(copy, readAt);
  return copy;
}

double LattigoCiphertext::productOperandScale() const
{
  validateFilled();
  const int c = static_cast<int>(latticpp::level(cipher));
  const double own = lattigoContext.getAccurateScale(c);
  if (c == 0)
    return own;
  // scale * S / q_c = s(c - 1)
  const double landing =
      lattigoContext.getAccurateScale(c - 1) *
      static_cast<double>(lattigoContext.getModulus(c)) /
      latticpp::ciphertextGetScale(cipher);
  return landing >= own / 2 && landing <= own * 2 ? landing : own;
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
  Handle b = matchedOperand(o, "add");
  latticpp::add(LATTIGO_EVALUATOR, cipher, b, cipher);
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
  Handle b = matchedOperand(o, "sub");
  latticpp::sub(LATTIGO_EVALUATOR, cipher, b, cipher);
}

void LattigoCiphertext::multiply(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::multiply");
  if (!lattigoContext.getHeConfigRequirement().publicFunctions.relinearize())
    throw std::runtime_error(
        "The used LattigoContext does not support relinearization. Turn on "
        "relinearization key generation during LattigoContext initialization "
        "to support multiplication and relinearization.");
  const LattigoCiphertext& o = cast(other);
  Handle b = matchedOperand(o, nullptr);
  // A copy, so that squaring never passes one module object twice.
  Handle copy =
      b.getRawHandle() == o.cipher.getRawHandle() ? latticpp::copyNew(b) : b;
  latticpp::mulRelin(LATTIGO_EVALUATOR, cipher, copy, cipher);
  rescale();
}

void LattigoCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyRaw");
  const LattigoCiphertext& o = cast(other);
  if (pendingRelinearization)
    throw std::runtime_error(
        "LattigoCiphertext::multiplyRaw - a ciphertext was multiplyRaw twice "
        "without linearization in between.");
  Handle b = matchedOperand(o, nullptr);
  Handle copy =
      b.getRawHandle() == cipher.getRawHandle() ? latticpp::copyNew(cipher) : b;
  latticpp::mul(LATTIGO_EVALUATOR, cipher, copy, cipher);
  pendingRelinearization = true;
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
  multiplyPlainRaw(plain);
  rescale();
}

void LattigoCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyPlainRaw");
  const LattigoPlaintext& p = castPlain(plain, he);
  validateFilled();
  latticpp::mulPlain(LATTIGO_EVALUATOR, cipher,
                     p.getPlaintextAt(getChainIndex(), productOperandScale()),
                     cipher);
}

void LattigoCiphertext::square()
{
  TimerSectionGuard section("LattigoCiphertext::squaer");
  multiply(*this);
}

void LattigoCiphertext::squareRaw()
{
  TimerSectionGuard section("LattigoCiphertext::squaerRaw");
  multiplyRaw(*this);
}

void LattigoCiphertext::addScalar(int value)
{
  TimerSectionGuard section("LattigoCiphertext::addScalar");
  addScalar(static_cast<double>(value));
}

void LattigoCiphertext::addScalar(double value)
{
  TimerSectionGuard section("LattigoCiphertext::addScalar");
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
  multiplyScalarRaw(value);
  rescale();
}

void LattigoCiphertext::multiplyScalarRaw(double value)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyScalarRaw");
  // An integer needs no scale (and no rescale); any other constant is
  // encoded so that the rescale lands on the scale of the chain index below.
  if (isInteger(value) || getChainIndex() == 0)
    latticpp::multByConst(LATTIGO_EVALUATOR, cipher, cipher, value);
  else
    latticpp::mulByConstantAtScale(LATTIGO_EVALUATOR, cipher, value,
                                   productOperandScale(), cipher);
}

void LattigoCiphertext::negate()
{
  TimerSectionGuard section("LattigoCiphertext::negate");
  latticpp::neg(LATTIGO_EVALUATOR, cipher, cipher);
}

void LattigoCiphertext::relinearize()
{
  TimerSectionGuard section("LattigoCiphertext::relinearize");
  if (!pendingRelinearization)
    return;
  pendingRelinearization = false;
  latticpp::relinearize(LATTIGO_EVALUATOR, cipher, cipher);
}

void LattigoCiphertext::rescale()
{
  rescaleRaw();
}

void LattigoCiphertext::rescaleRaw()
{
  TimerSectionGuard section("LattigoCiphertext::rescaleRaw");
  if (getChainIndex() < 1)
    throw std::runtime_error("Can't reascale. The modulo chain is in level 0.");
  latticpp::rescale(LATTIGO_EVALUATOR, cipher, cipher,
                    lattigoContext.getParamsScale());
  // A product of operands at the scale of their chain index lands on the
  // scale of the next, up to the rounding of the module's scale arithmetic.
  const double s = lattigoContext.getAccurateScale(getChainIndex());
  if (latticpp::ciphertextGetScale(cipher) != s &&
      LattigoUtils::isSameScale(latticpp::ciphertextGetScale(cipher), s))
    latticpp::setCiphertextScale(cipher, s);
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
  lowerTo(cipher, chainIndex, lattigoContext.getAccurateScale(chainIndex));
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
  cipher = loaded;
  pendingRelinearization = pending;
  empty = false;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace kestrova
