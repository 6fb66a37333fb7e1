/*
 * Reduces the many encode, decode, encrypt and compare overloads of an encoder to a few operations
 * on vectors of double or complex. Integers and single values are widened first, a single value
 * being repeated over every slot, and then encoded as such a vector. The combined calls pass
 * through a fresh plaintext from the encoder's context, and integer results are rounded from the
 * double decoding under a range check. The assertEquals overloads decrypt to complex values and
 * share one comparison. The settings for scale and decryption noise refuse what this base does not
 * support.
 */
#include "hebase/impl/AbstractEncoder.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/impl/BackendCast.h"
#include "hebase/impl/VectorMessage.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

namespace {

template <typename T>
std::vector<double> toDoubles(const std::vector<T>& vals)
{
  std::vector<double> res;
  res.reserve(vals.size());
  for (const T& v : vals)
    res.push_back(static_cast<double>(v));
  return res;
}

// The imaginary part is 0, so a comparison against real expected values also measures any
// imaginary residue in the decrypted slot.
template <typename T>
std::vector<std::complex<double>> toComplex(const std::vector<T>& vals)
{
  std::vector<std::complex<double>> res;
  res.reserve(vals.size());
  for (const T& v : vals)
    res.emplace_back(static_cast<double>(v), 0.0);
  return res;
}

// Rounds halves away from zero. The result must be representable in
// [lo, hi]; a value that is not finite or out of that range is an error.
double roundChecked(double v, double lo, double hiExclusive, size_t slot,
                    const char* typeName)
{
  const double r = std::round(v);
  // The finiteness test is needed for NaN, for which both comparisons are false. The range applies
  // to the rounded value: for int, 2147483647.4 rounds to 2147483647 and passes, while
  // 2147483647.5 rounds to 2147483648 and is refused.
  if (!std::isfinite(v) || r < lo || r >= hiExclusive) {
    std::ostringstream msg;
    msg << "Decoded value " << v << " at slot " << slot
        << " cannot be represented as " << typeName;
    throw std::out_of_range(msg.str());
  }
  return r;
}

// The steps of every encodeEncrypt that encodes by itself: a fresh plaintext
// of the context, encoded, then encrypted into c.
template <typename T>
void encodeThenEncrypt(const AbstractEncoder& enc,
                       AbstractCiphertext& c,
                       const T& value,
                       int chainIndex)
{
  // The ciphertext c is first touched by encrypt, so a value that fails to encode leaves it
  // unchanged. T selects the encode overload: a long or a vector goes to the one for that type.
  std::shared_ptr<AbstractPlaintext> p = enc.getHeContext().createAbstractPlain();
  enc.encode(*p, value, chainIndex);
  enc.encrypt(c, *p);
}

// c decrypted into a fresh plaintext of the context.
std::shared_ptr<AbstractPlaintext> decryptToPlain(const AbstractEncoder& enc,
                                                  const AbstractCiphertext& c)
{
  std::shared_ptr<AbstractPlaintext> p = enc.getHeContext().createAbstractPlain();
  enc.decrypt(*p, c);
  return p;
}

} // namespace

AbstractEncoder::AbstractEncoder() : defaultDevice(DEVICE_CPU, 0)
{
}

AbstractEncoder::~AbstractEncoder()
{
}

std::vector<int> AbstractEncoder::roundToInt(const std::vector<double>& vals)
{
  std::vector<int> res(vals.size());
  // The lower bound -2^31 is allowed and the upper bound 2^31 is not, which is exactly the range
  // of a 32-bit int. One slot out of range fails the whole conversion, and the exception names
  // that slot.
  for (size_t i = 0; i < vals.size(); ++i)
    res[i] = static_cast<int>(roundChecked(
        vals[i], -2147483648.0, 2147483648.0, i, "int"));
  return res;
}

std::vector<long> AbstractEncoder::roundToLong(const std::vector<double>& vals)
{
  std::vector<long> res(vals.size());
  // The largest 64-bit long, 2^63 - 1, has no exact double, so the upper bound is 2^63 itself and
  // is exclusive. An inclusive bound would let 2^63 through to a cast whose result is undefined.
  for (size_t i = 0; i < vals.size(); ++i)
    res[i] = static_cast<long>(roundChecked(vals[i],
                                            -9223372036854775808.0,
                                            9223372036854775808.0,
                                            i,
                                            "long"));
  return res;
}

// Compares the first expected.size() slots and ignores further actual ones, so a short expected
// vector can be checked against a full ciphertext. An empty expected vector passes and returns 0.
// The result is the largest absolute difference, also in relative mode, where eps limits a
// different quantity.
double AbstractEncoder::assertEqualsHelper(
    const std::string& title,
    const std::vector<std::complex<double>>& actual,
    const std::vector<std::complex<double>>& expected,
    double eps,
    bool relative) const
{
  if (actual.size() < expected.size())
    throw std::runtime_error(
        "Size of expected values vector is bigger than size of cipher");
  double maxDiff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const double diff = std::abs(actual[i] - expected[i]);
    const double actualAbs = std::abs(actual[i]);
    // The difference is taken relative to the actual value, not the expected one: actual 2 and
    // expected 2.5 give 0.5 / 2 = 0.25. An actual value of 0 would divide by zero, so the
    // magnitude of the expected value is used, which is 0 when both are zero.
    const double relDiff =
        actualAbs == 0 ? std::abs(expected[i]) : diff / actualAbs;
    // Written as "not within eps" so that a NaN difference fails too.
    const bool fails = relative ? !(relDiff <= eps) : !(diff <= eps);
    // The details go to standard output, since the exception text names neither slot nor values.
    // The first failing slot ends the comparison.
    if (fails) {
      std::cout << (relative ? "Error in checking relative diff:"
                             : "Error in checking diff:")
                << std::endl;
      std::cout << title << ", at slot " << i << ", expected value: ";
      PrintUtils::printComplex(std::cout, expected[i]);
      std::cout << ", actual value: ";
      PrintUtils::printComplex(std::cout, actual[i]);
      std::cout << ", diff: ";
      PrintUtils::printComplex(std::cout, std::complex<double>(diff, 0));
      std::cout << ", relative-diff: ";
      PrintUtils::printDouble(std::cout, relDiff);
      std::cout << ", epsilon: ";
      PrintUtils::printDouble(std::cout, eps);
      std::cout << std::endl;
      throw std::runtime_error("Assert Equals Failed");
    }
    maxDiff = std::max(maxDiff, diff);
  }
  return maxDiff;
}

void AbstractEncoder::setDefaultDevice(DeviceType type, int id)
{
  defaultDevice = Device(type, id);
}

// This base keeps no scale, so the setter, the getter and the restore call each throw.
void AbstractEncoder::setDefaultScale(double)
{
  throw std::runtime_error("setDefaultScale is not supported by this encoder");
}

double AbstractEncoder::getDefaultScale(int) const
{
  throw std::runtime_error("getDefaultScale is not supported by this encoder");
}

void AbstractEncoder::restoreDefaultScale()
{
  throw std::runtime_error(
      "restoreDefaultScale is not supported by this encoder");
}

// Turning the noise off is accepted as a no-op, because that is already the state
// getDecryptAddedNoiseEnabled reports; only turning it on is an error.
void AbstractEncoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  if (enabled)
    throw std::runtime_error("Enabling decrypt added noise not supported");
}

bool AbstractEncoder::getDecryptAddedNoiseEnabled() const
{
  return false;
}

void AbstractEncoder::setDecryptAddedNoisePrecision(int)
{
  throw std::runtime_error("Decrypt added noise precision not supported");
}

int AbstractEncoder::getDecryptAddedNoisePrecision() const
{
  throw std::runtime_error("Decrypt added noise precision not supported");
}

// ----- Encoding -----

void AbstractEncoder::encode(AbstractPlaintext& p,
                             long value,
                             int chainIndex) const
{
  // The slot count is read from p before anything is encoded, and each slot receives the value, so
  // 7 in a plaintext of 4 slots becomes {7, 7, 7, 7}.
  std::vector<double> vals(p.slotCount(), static_cast<double>(value));
  encode(p, vals, chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p,
                             int value,
                             int chainIndex) const
{
  // The cast picks the long overload; passing the int unchanged would call this one again without
  // end.
  encode(p, static_cast<long>(value), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p,
                             double value,
                             int chainIndex) const
{
  std::vector<double> vals(p.slotCount(), value);
  encode(p, vals, chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p,
                             const std::complex<double>& value,
                             int chainIndex) const
{
  std::vector<std::complex<double>> vals(p.slotCount(), value);
  encode(p, vals, chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p,
                             const std::vector<int>& vals,
                             int chainIndex) const
{
  encode(p, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p,
                             const std::vector<long>& vals,
                             int chainIndex) const
{
  encode(p, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p,
                             const AbstractMessage& message,
                             int chainIndex) const
{
  const VectorMessage& vm =
      backendCast<VectorMessage>(message, getHeContext(), "a vector message");
  encode(p, vm.getValuesRef(), chainIndex);
}

// ----- Decoding -----

std::vector<int> AbstractEncoder::decodeInt(const AbstractPlaintext& p) const
{
  // Rounding absorbs a small decoding error: a slot decoded as 2.9998 becomes 3. Halves move away
  // from zero, so 2.5 becomes 3 and -2.5 becomes -3.
  return roundToInt(decodeDouble(p));
}

std::vector<long> AbstractEncoder::decodeLong(const AbstractPlaintext& p) const
{
  return roundToLong(decodeDouble(p));
}

// ----- Combined operations -----

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    long value,
                                    int chainIndex) const
{
  encodeThenEncrypt(*this, c, value, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    int value,
                                    int chainIndex) const
{
  encodeEncrypt(c, static_cast<long>(value), chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    double value,
                                    int chainIndex) const
{
  encodeThenEncrypt(*this, c, value, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    const std::complex<double>& value,
                                    int chainIndex) const
{
  encodeThenEncrypt(*this, c, value, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    const std::vector<int>& vals,
                                    int chainIndex) const
{
  // Goes through the encodeEncrypt overload for doubles rather than straight to encodeThenEncrypt,
  // so integer vectors take the same path as double vectors.
  encodeEncrypt(c, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    const std::vector<long>& vals,
                                    int chainIndex) const
{
  encodeEncrypt(c, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    const std::vector<double>& vals,
                                    int chainIndex) const
{
  encodeThenEncrypt(*this, c, vals, chainIndex);
}

void AbstractEncoder::encodeEncrypt(
    AbstractCiphertext& c,
    const std::vector<std::complex<double>>& vals,
    int chainIndex) const
{
  encodeThenEncrypt(*this, c, vals, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    const AbstractMessage& message,
                                    int chainIndex) const
{
  // Check the message kind before anything is created, so a wrong kind
  // leaves c untouched.
  (void)backendCast<VectorMessage>(message, getHeContext(), "a vector message");
  encodeThenEncrypt(*this, c, message, chainIndex);
}

std::vector<int> AbstractEncoder::decryptDecodeInt(
    const AbstractCiphertext& c) const
{
  // Works on decoded doubles, so a slot outside the int range throws std::out_of_range instead of
  // wrapping.
  return roundToInt(decryptDecodeDouble(c));
}

std::vector<long> AbstractEncoder::decryptDecodeLong(
    const AbstractCiphertext& c) const
{
  return roundToLong(decryptDecodeDouble(c));
}

std::vector<double> AbstractEncoder::decryptDecodeDouble(
    const AbstractCiphertext& c) const
{
  // The temporary shared pointer lives until the end of the full expression, so the plaintext
  // outlives the decoding that reads it.
  return decodeDouble(*decryptToPlain(*this, c));
}

std::vector<std::complex<double>> AbstractEncoder::decryptDecodeComplex(
    const AbstractCiphertext& c) const
{
  return decodeComplex(*decryptToPlain(*this, c));
}

// ----- Checks -----

double AbstractEncoder::assertEquals(const AbstractCiphertext& c,
                                     const std::string& title,
                                     const std::vector<int>& expected,
                                     double eps,
                                     bool relative) const
{
  // Decoding to complex rather than to int skips the rounding, so eps is measured against the raw
  // decoded error: an expected 3 against a slot of 3.01 gives a difference of about 0.01.
  return assertEqualsHelper(
      title, decryptDecodeComplex(c), toComplex(expected), eps, relative);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c,
                                     const std::string& title,
                                     const std::vector<long>& expected,
                                     double eps,
                                     bool relative) const
{
  return assertEqualsHelper(
      title, decryptDecodeComplex(c), toComplex(expected), eps, relative);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c,
                                     const std::string& title,
                                     const std::vector<double>& expected,
                                     double eps,
                                     bool relative) const
{
  // An expected 3 against a decoded 3 + 0.1i gives a difference of 0.1, which fails at an absolute
  // eps of 0.01 even though the real parts agree.
  return assertEqualsHelper(
      title, decryptDecodeComplex(c), toComplex(expected), eps, relative);
}

double AbstractEncoder::assertEquals(
    const AbstractCiphertext& c,
    const std::string& title,
    const std::vector<std::complex<double>>& expected,
    double eps,
    bool relative) const
{
  return assertEqualsHelper(
      title, decryptDecodeComplex(c), expected, eps, relative);
}

} // namespace kestrova
