#include "hebase/mockup/EmptyCiphertext.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "hebase/HeUtils.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

EmptyCiphertext::EmptyCiphertext(const EmptyContext& context)
    : TrackingCiphertext(context), emptyContext(context)
{
}

EmptyCiphertext::EmptyCiphertext(const EmptyCiphertext& src)
    : TrackingCiphertext(src),
      emptyContext(src.emptyContext),
      hasValue(src.hasValue)
{
}

EmptyCiphertext::~EmptyCiphertext() = default;

std::shared_ptr<AbstractCiphertext> EmptyCiphertext::doClone() const
{
  if (getChainIndex() != -1)
    increaseOpCounter(RunStats::C_COPY);
  return std::shared_ptr<AbstractCiphertext>(new EmptyCiphertext(*this));
}

std::streamoff EmptyCiphertext::save(std::ostream& out) const
{
  std::streamoff res = TrackingCiphertext::save(out);
  BinIoUtils::writeBool(out, hasValue);
  return res + 1;
}

std::streamoff EmptyCiphertext::load(std::istream& in)
{
  // Both fields are read before anything is stored or counted.
  const SavedHeader header = readSavedHeader(in);
  bool loadedHasValue = BinIoUtils::readBool(in);
  if (!loadedHasValue && header.polynomials != FRESH_POLYNOMIALS)
    throw std::runtime_error(
        "The saved EmptyCiphertext holds " +
        std::to_string(header.polynomials) +
        " polynomials but no value: a ciphertext never encrypted holds no "
        "product");
  completeLoad(header);
  hasValue = loadedHasValue;
  return header.polynomials == FRESH_POLYNOMIALS ? 5 : 13;
}

void EmptyCiphertext::add(const AbstractCiphertext& other)
{
  addRaw(other);
}

void EmptyCiphertext::addRaw(const AbstractCiphertext& other)
{
  validateAndMakeCompatible(other);
  increaseOpCounter(RunStats::ADD_RAW);
  countSumPolynomials(other);
}

void EmptyCiphertext::sub(const AbstractCiphertext& other)
{
  subRaw(other);
}

void EmptyCiphertext::subRaw(const AbstractCiphertext& other)
{
  validateAndMakeCompatible(other);
  increaseOpCounter(RunStats::SUB_RAW);
  countSumPolynomials(other);
}

void EmptyCiphertext::ensureRescalable(const char* operation) const
{
  // The rescale that ends an operation lowers the chain index by one; an
  // operation that cannot do so fails here, before anything is counted.
  checkLevelBelow(getChainIndex(), "EmptyCiphertext", operation);
}

void EmptyCiphertext::multiply(const AbstractCiphertext& other)
{
  // The check may lower this chain index to the other's; the rescale below
  // starts from there. Checking again in multiplyRaw changes nothing.
  validateAndMakeCompatible(other);
  ensureRescalable("multiply");
  multiplyRaw(other);
  relinearize();
  rescale();
}

void EmptyCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  validateAndMakeCompatible(other);
  increaseOpCounter(RunStats::MULTIPLY_RAW);
  countProductPolynomials(other);
}

void EmptyCiphertext::addPlain(const AbstractPlaintext& plain)
{
  addPlainRaw(plain);
}

void EmptyCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  validateAndMakeCompatible(plain);
  increaseOpCounter(RunStats::ADD_PLAIN_RAW);
}

void EmptyCiphertext::subPlain(const AbstractPlaintext& plain)
{
  subPlainRaw(plain);
}

void EmptyCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  validateAndMakeCompatible(plain);
  increaseOpCounter(RunStats::SUB_PLAIN_RAW);
}

void EmptyCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  // A plaintext operand never changes this ciphertext's chain index, and
  // checking it may re-encode it (counted), so it is checked only once, in
  // multiplyPlainRaw.
  ensureRescalable("multiplyPlain");
  multiplyPlainRaw(plain);
  rescale();
}

void EmptyCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  validateAndMakeCompatible(plain);
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
  relinearizeInside();
}

void EmptyCiphertext::square()
{
  ensureRescalable("square");
  squareRaw();
  relinearize();
  rescale();
}

void EmptyCiphertext::squareRaw()
{
  increaseOpCounter(RunStats::SQUARE_RAW);
  countProductPolynomials(*this);
}

void EmptyCiphertext::multiplyScalar(long)
{
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
}

void EmptyCiphertext::multiplyImaginaryUnit()
{
  increaseOpCounter(RunStats::MULTIPLY_IMAGINARY_UNIT);
  // A product by a plaintext on the backends that compute it.
  relinearizeInside();
}

void EmptyCiphertext::relinearize()
{
  // As on the real backends, 2 polynomials have nothing to relinearize.
  if (!needsRelinearization())
    return;
  increaseOpCounter(RunStats::RELINEARIZE);
  setFreshPolynomialCount();
}

void EmptyCiphertext::rescale()
{
  ensureRescalable("rescale");
  rescaleRaw();
}

void EmptyCiphertext::rescaleRaw()
{
  ensureRescalable("rescaleRaw");
  increaseOpCounter(RunStats::RESCALE_RAW);
  takeChainIndex(getChainIndex() - 1, true);
}

void EmptyCiphertext::setScale(double)
{
}

double EmptyCiphertext::getScale() const
{
  return 1.0;
}

void EmptyCiphertext::conjugate()
{
  increaseOpCounter(RunStats::CONJUGATE);
}

void EmptyCiphertext::conjugateRaw()
{
  increaseOpCounter(RunStats::CONJUGATE);
}

void EmptyCiphertext::negate()
{
  increaseOpCounter(RunStats::NEGATE);
}

void EmptyCiphertext::rotate(int n)
{
  increaseRotationCounter(n);
  relinearizeInside();
}

void EmptyCiphertext::innerSum(int firstOffset, int endOffset, bool reverse)
{
  if (firstOffset >= endOffset)
    return;
  // A step below 1 never reaches endOffset by doubling.
  if (firstOffset < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  // The rounds of the generic version: a dry run must count exactly the
  // rotations and additions of the real run.
  addRotatedCopies(firstOffset, endOffset, reverse);
}

void EmptyCiphertext::setChainIndex(int chainIndex)
{
  takeChainIndex(chainIndex, false);
}

void EmptyCiphertext::takeChainIndex(int chainIndex, bool rescaled)
{
  hasValue = true;
  if (rescaled)
    setRescaledChainIndex(chainIndex);
  else
    TrackingCiphertext::setChainIndex(chainIndex);
  emptyContext.checkAbort(chainIndex);
}

void EmptyCiphertext::multiplyByChangingScale(double)
{
  throw std::runtime_error("Not implemented");
}

bool EmptyCiphertext::isEmpty() const
{
  return !hasValue;
}

} // namespace kestrova
