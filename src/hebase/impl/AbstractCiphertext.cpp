/*
 * Builds the default ciphertext operations out of the few that a backend must supply. Scalar
 * operations encode their value into a plaintext that matches the ciphertext's device and chain
 * index, then hand it to the plaintext operations. Rotation sums clone the ciphertext, rotate the
 * clone and add it back, so each round works on the result of the round before. Since the calls
 * are virtual, a backend that overrides a basic operation also changes the defaults built on it.
 * State changes happen in place, and a step that still needs the old content has to clone it
 * first.
 */
#include "hebase/impl/AbstractCiphertext.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/HeUtils.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/impl/DebugPrintLine.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {

const char* const COMPLEX_NOT_SUPPORTED =
    "HeContext does not support operations with complex numbers.";

} // namespace

AbstractCiphertext::AbstractCiphertext(const HeContext& he) : he(he)
{
}

AbstractCiphertext::~AbstractCiphertext() = default;

// ----- Scalar operations -----

namespace {

// The plaintext operand of the scalar defaults: value encoded by the
// context's encoder on the ciphertext's device and at its chain index.
template <class T>
std::shared_ptr<AbstractPlaintext> encodeOperand(const HeContext& he,
                                                 const AbstractCiphertext& c,
                                                 const T& value)
{
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  Device d = c.getCurrentDevice();
  // The device is set before encoding so that the plaintext is created where the ciphertext lives;
  // the chain index is passed explicitly for the same reason, to give both operands the same
  // level.
  enc->setDefaultDevice(d.first, d.second);
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  enc->encode(*p, value, c.getChainIndex());
  return p;
}

// Callers run this before encoding anything, so a refused complex operation leaves the ciphertext
// unchanged.
void requireComplexSupport(const HeContext& he)
{
  if (!he.getTraits().supportsComplexNumbers())
    throw std::runtime_error(COMPLEX_NOT_SUPPORTED);
}

} // namespace

void AbstractCiphertext::addScalar(int value)
{
  TimerSectionGuard guard("AbstractCiphertext::addScalar(int)");
  addPlain(*encodeOperand(he, *this, static_cast<long>(value)));
}

void AbstractCiphertext::addScalar(double value)
{
  TimerSectionGuard guard("AbstractCiphertext::addScalar(double)");
  addPlain(*encodeOperand(he, *this, value));
}

void AbstractCiphertext::addScalar(const std::complex<double>& value)
{
  TimerSectionGuard guard("AbstractCiphertext::addScalar(complex)");
  requireComplexSupport(he);
  addPlain(*encodeOperand(he, *this, value));
}

std::shared_ptr<AbstractCiphertext>
AbstractCiphertext::doGetMultiply(const AbstractCiphertext& other) const
{
  // The product is formed in the clone, which keeps this const object intact even when multiply()
  // throws.
  std::shared_ptr<AbstractCiphertext> res = doClone();
  res->multiply(other);
  return res;
}

void AbstractCiphertext::multiplyScalar(long value)
{
  TimerSectionGuard guard("AbstractCiphertext::multiplyScalar(int64)");
  multiplyPlain(*encodeOperand(he, *this, value));
}

void AbstractCiphertext::multiplyScalar(int value)
{
  TimerSectionGuard guard("AbstractCiphertext::multiplyScalar(int)");
  // Dispatches virtually, so a backend that overrides only the long form handles int values too.
  multiplyScalar(static_cast<long>(value));
}

void AbstractCiphertext::multiplyScalar(double value)
{
  TimerSectionGuard guard("AbstractCiphertext::multiplyScalar(double)");
  multiplyPlain(*encodeOperand(he, *this, value));
}

void AbstractCiphertext::multiplyScalar(const std::complex<double>& value)
{
  TimerSectionGuard guard("AbstractCiphertext::multiplyScalar(complex)");
  requireComplexSupport(he);
  multiplyPlain(*encodeOperand(he, *this, value));
}

void AbstractCiphertext::multiplyScalarRaw(double value)
{
  TimerSectionGuard guard("AbstractCiphertext::multiplyScalar(double)");
  multiplyPlainRaw(*encodeOperand(he, *this, value));
}

void AbstractCiphertext::multiplyScalarRaw(const std::complex<double>& value)
{
  TimerSectionGuard guard("AbstractCiphertext::multiplyScalar(complex)");
  requireComplexSupport(he);
  multiplyPlainRaw(*encodeOperand(he, *this, value));
}

void AbstractCiphertext::multiplyImaginaryUnit()
{
  TimerSectionGuard guard("AbstractCiphertext::multiplyImaginaryUnit");
  requireComplexSupport(he);
  // Every slot gets i, so a slot holding a + bi becomes -b + ai. This costs a full plaintext
  // multiplication.
  std::vector<std::complex<double>> vals(he.slotCount(),
                                         std::complex<double>(0, 1));
  multiplyPlain(*encodeOperand(he, *this, vals));
}

void AbstractCiphertext::nullifyImaginaryPart()
{
  TimerSectionGuard guard("AbstractCiphertext::nullifyImaginaryPart");
  if (!he.getTraits().supportsComplexNumbers())
    return;
  // Adding the conjugate doubles the real part and cancels the imaginary one: 3 + 4i plus 3 - 4i
  // is 6, and halving gives 3. The clone keeps the original available for the addition.
  std::shared_ptr<AbstractCiphertext> conj = doClone();
  conj->conjugate();
  add(*conj);
  multiplyScalar(0.5);
}

// ----- Defaults that throw or answer fixed values -----

uint64_t AbstractCiphertext::getSize() const
{
  throw std::runtime_error(
      "getSize operation not implemented for this class of ciphertext");
}

void AbstractCiphertext::remod(int)
{
  throw std::runtime_error(
      "remod operation not implemented for this class of ciphertext");
}

void AbstractCiphertext::toDevice(DeviceType, int)
{
}

Device AbstractCiphertext::getCurrentDevice() const
{
  return Device(DEVICE_CPU, 0);
}

bool AbstractCiphertext::isTransparent() const
{
  return false;
}

int64_t AbstractCiphertext::getEstimatedMemoryUsageBytes() const
{
  return -1;
}

bool AbstractCiphertext::refusesAlike(const AbstractCiphertext&) const
{
  return false;
}

bool AbstractCiphertext::hasSameReportedState(
    const AbstractCiphertext& other) const
{
  // Emptiness is settled first, so chain index, scale and device are compared only when both sides
  // hold a ciphertext.
  if (isEmpty() || other.isEmpty())
    return isEmpty() && other.isEmpty();
  return getChainIndex() == other.getChainIndex() &&
         getScale() == other.getScale() &&
         getCurrentDevice() == other.getCurrentDevice();
}

std::vector<std::shared_ptr<AbstractCiphertext>>
AbstractCiphertext::rotatedCopies(const std::vector<int>& amounts) const
{
  std::vector<std::shared_ptr<AbstractCiphertext>> out;
  out.reserve(amounts.size());
  for (int a : amounts) {
    // Each clone is taken from the unrotated ciphertext, so amounts are independent of each other
    // and do not accumulate.
    out.push_back(doClone());
    out.back()->rotate(a);
  }
  return out;
}

// ----- Rotation sums -----

void AbstractCiphertext::innerSum(int n)
{
  innerSum(1, n, false);
}

void AbstractCiphertext::innerSum(int firstOffset, int endOffset, bool reverse)
{
  TimerSectionGuard guard("AbstractCiphertext::innerSum");
  // A first offset of 0 would stay 0 when doubled and the rounds would never end, hence the check
  // before addRotatedCopies, which has none.
  if (firstOffset < 1 || endOffset < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  addRotatedCopies(firstOffset, endOffset, reverse);
}

void AbstractCiphertext::addRotatedCopies(int firstOffset,
                                          int endOffset,
                                          bool reverse)
{
  // The offsets double on every round, kept in 64 bits. Rounds end at the
  // slot count as well as at endOffset: an offset of the slot count or more
  // only repeats slots already summed, and doubling it further would
  // overflow int.
  const int64_t slots = slotCount();
  // The clone is taken anew each round because it must contain the sums so far. With 16 slots,
  // first offset 1 and end offset 8, the offsets 1, 2, 4 sum 8 slots; end offset 6 runs the same
  // three rounds and also sums 8, so an end offset that is no power of two does not give a sum of
  // exactly that length.
  for (int64_t r = firstOffset; r < endOffset && r < slots; r *= 2) {
    std::shared_ptr<AbstractCiphertext> copy = doClone();
    const int rot = static_cast<int>(r);
    copy->rotate(reverse ? -rot : rot);
    add(*copy);
  }
}

void AbstractCiphertext::sumExpBySquaringRightToLeft(int n)
{
  TimerSectionGuard guard("AbstractCiphertext::sumExpBySquaringRightToLeft");
  // The loop below ends when n reaches exactly 1 after a shift, so it needs n of at least 2;
  // starting from 1 it would shift to 0 and never stop.
  if (n <= 1)
    return;
  // Offsets are kept in 64 bits and reduced modulo the slot count before
  // rotating (a rotation is cyclic), so no doubling can overflow.
  const int64_t slots = std::max(1, slotCount());
  // Skips the rotation when the offset is a multiple of the slot count, where it would change
  // nothing.
  auto rotBy = [slots](AbstractCiphertext& c, int64_t r) {
    const int rot = static_cast<int>(r % slots);
    if (rot != 0)
      c.rotate(rot);
  };
  std::shared_ptr<AbstractCiphertext> acc;
  int64_t r = 1;
  // At the top of each round this ciphertext holds the sum of r consecutive slots, and acc the sum
  // for the digits of n already consumed. For n = 5, acc takes the single slot, this grows to 2
  // and then 4 slots, and acc rotated by 4 adds the fifth.
  while (true) {
    if (n & 1) {
      if (!acc) {
        acc = doClone();
      } else {
        std::shared_ptr<AbstractCiphertext> t = doClone();
        // The current sum covers the first r slots, so acc has to move r slots further on before
        // the two are joined. This must happen before the doubling below changes the sum.
        rotBy(*acc, r);
        t->add(*acc);
        acc = t;
      }
    }
    std::shared_ptr<AbstractCiphertext> copy = doClone();
    rotBy(*copy, r);
    add(*copy);
    r *= 2;
    n >>= 1;
    if (n == 1)
      break;
  }
  // The highest digit is the sum in this ciphertext itself; acc stays null when n is a power of
  // two, and nothing remains to be added.
  if (acc) {
    rotBy(*acc, r);
    add(*acc);
  }
}

void AbstractCiphertext::sumExpBySquaringLeftToRight(int n)
{
  TimerSectionGuard guard("AbstractCiphertext::sumExpBySquaringLeftToRight");
  if (n == 0) {
    std::cout << "sumExpBySquaringLeftToRight() finished with " << 0
              << " rotations" << std::endl;
    return;
  }
  std::vector<int> digits;
  for (int m = n; m > 0; m >>= 1)
    digits.push_back(m & 1);
  // Reached with no digits only for negative n, which leaves the ciphertext unchanged.
  if (digits.empty())
    return;
  const int64_t slots = std::max(1, slotCount());
  // Keeps the original input, since this ciphertext is overwritten from the first round on while
  // each digit 1 needs a single original slot.
  std::shared_ptr<AbstractCiphertext> x0 = doClone();
  int64_t k = 1;
  // Digits are stored lowest first, and the highest one is already covered by the input, a sum of
  // k = 1 slots. For n = 6 (binary 110), the first round doubles k to 2 and extends it to 3, and
  // the second doubles it to 6.
  for (int i = static_cast<int>(digits.size()) - 2; i >= 0; --i) {
    std::shared_ptr<AbstractCiphertext> copy = doClone();
    const int rot = static_cast<int>(k % slots);
    if (rot != 0)
      copy->rotate(rot);
    add(*copy);
    k *= 2;
    if (digits[i] == 1) {
      // Shifting the window by one makes slot i hold slots i+1 to i+k; adding x0 then supplies
      // slot i. Reversing the two steps would shift x0 as well.
      rotate(1);
      add(*x0);
      k += 1;
    }
  }
}

void AbstractCiphertext::multiplyByChangingScale(double factor)
{
  TimerSectionGuard guard("AbstractCiphertext::multiplyByChangingScale");
  // Decoding divides by the recorded scale, so with factor 2 a scale of 1024 becomes 512 and the
  // values double. The factor must not be 0.
  setScale(getScale() / factor);
}

void AbstractCiphertext::encryptZeroIfTransparent()
{
  TimerSectionGuard guard("AbstractCiphertext::encryptZeroIfTransparent");
  if (!isTransparent())
    return;
  TimerSectionGuard inner(
      "AbstractCiphertext::encryptZeroIfTransparent - isTransparent True");
  // A transparent ciphertext still holds its value (the difference of two
  // ciphertexts with the same random part, or in a tiny ring a fresh
  // encryption whose random part vanished): a fresh encryption of zero at its
  // own chain index and scale, added, hides the value and keeps it.
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  // Set before encodeEncrypt, which receives a chain index but no scale.
  enc->setDefaultScale(getScale());
  std::shared_ptr<AbstractCiphertext> zero = he.createAbstractCipher();
  enc->encodeEncrypt(*zero, 0, getChainIndex());
  add(*zero);
}

void AbstractCiphertext::checkLevelBelow(int chainIndex, const char* who,
                                         const char* operation) const
{
  if (!he.getTraits().supportsExplicitChainIndices())
    return;
  try {
    // Tests the level that a rescale would land on, so chain index 0 asks about -1. Only that case
    // gets the longer text; other refusals are rethrown as they came.
    he.validateChainIndex(chainIndex - 1, chainIndex);
  } catch (const std::invalid_argument& e) {
    if (chainIndex != 0)
      throw;
    // Past the depth, as on the CKKS backends: say what lets it go on.
    throw std::invalid_argument(
        e.what() + HeUtils::pastDepthText(std::string(who) + "::" + operation,
                                          chainIndex));
  }
}

void AbstractCiphertext::reduceChainIndex()
{
  // Performs no range check of its own: at chain index 0 it passes -1 to the backend's
  // setChainIndex.
  setChainIndex(getChainIndex() - 1);
}

void AbstractCiphertext::setChainIndex(const AbstractCiphertext& other)
{
  setChainIndex(other.getChainIndex());
}

// ----- Printing -----

void AbstractCiphertext::debugPrint(const std::string& title,
                                    Verbosity verbosity,
                                    std::ostream& out) const
{
  KestrovaTimer timer("AbstractCiphertext::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;

  PrintUtils::printTitle(out, "CTile", title);

  const HeTraits& traits = he.getTraits();
  DebugPrintLine line(out);
  // Written before the key checks, so the location appears even when the values cannot be
  // decrypted.
  line.writeLocation(traits, *this);

  const bool mockup = traits.isMockup();
  // Decryption below needs a secret key usable by this context alone. A mockup is exempt from both
  // checks and its output is marked instead.
  if (he.isMultiParty() && !mockup) {
    out << " MULTI KEY" << std::endl;
    return;
  }
  if (!he.hasSecretKey() && !mockup) {
    out << " NO SECRET KEY" << std::endl;
    return;
  }

  std::vector<std::complex<double>> vals =
      he.getEncoder()->decryptDecodeComplex(*this);
  // Computed once from the decrypted values and used for both the bit usage and the printed
  // maximum.
  const double maxAbs = DebugPrintLine::maxAbs(vals);
  line.writeBitUsage(traits, *this, maxAbs);
  line.item() << " max value=";
  PrintUtils::printDouble(out, maxAbs);
  if (mockup)
    out << " (MOCKUP)";
  out << std::endl;

  DebugPrintLine::writeValues(out, vals, verbosity);
}

} // namespace kestrova
