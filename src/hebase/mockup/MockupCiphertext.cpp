#include "hebase/mockup/MockupCiphertext.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "hebase/impl/BackendCast.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/InternalFlags.h"
#include "hebase/HeUtils.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

namespace {

typedef std::complex<long double> Value;

// The largest number of values a saved mockup ciphertext may hold.
constexpr size_t MAX_LOADED_VALUES = 100000;

// The bound 2^power as the overflow check uses it: an integer for the powers
// that fit 64 bits.
long double overflowBound(int power)
{
  if (power < 0)
    return 0;
  if (power < 63)
    return static_cast<long double>(static_cast<int64_t>(1) << power);
  return std::ldexp(1.0L, power);
}

} // namespace

MockupCiphertext::MockupCiphertext(const MockupContext& context)
    : TrackingCiphertext(context), mockupContext(context)
{
}

MockupCiphertext::MockupCiphertext(const MockupCiphertext& src)
    : TrackingCiphertext(src),
      rawVals(src.rawVals),
      scale(src.scale),
      mockupContext(src.mockupContext)
{
}

MockupCiphertext::MockupCiphertext(MockupCiphertext&& src) noexcept
    : TrackingCiphertext(src),
      rawVals(std::move(src.rawVals)),
      scale(src.scale),
      mockupContext(src.mockupContext)
{
}

MockupCiphertext::~MockupCiphertext() = default;

// ---------------------------------------------------------------------------
// Helpers

void MockupCiphertext::checkOperandSize(size_t otherSize) const
{
  if (otherSize < rawVals.size()) {
    throw std::invalid_argument(
        "MockupCiphertext: the operand holds " + std::to_string(otherSize) +
        " values while this ciphertext holds " +
        std::to_string(rawVals.size()));
  }
}

int MockupCiphertext::productChainIndex(int otherChainIndex) const
{
  if (otherChainIndex >= 0 &&
      he.getTraits().automaticallyMatchChainIndicesReduce())
    return std::min(chainIndex, otherChainIndex);
  return chainIndex;
}

void MockupCiphertext::checkCanRescale(const char* operation,
                                       int otherChainIndex) const
{
  checkLevelBelow(productChainIndex(otherChainIndex), "MockupCiphertext",
                  operation);
}

void MockupCiphertext::checkRawProduct(const char* operation,
                                       int otherChainIndex) const
{
  // The caller asked for no chain index: the refusal names the operation
  // and the chain index it was called at, not a chain index -1 out of range.
  if (he.getTraits().supportsExplicitChainIndices() &&
      productChainIndex(otherChainIndex) == 0)
    throw std::invalid_argument(HeUtils::pastDepthRefusal(
        std::string("MockupCiphertext::") + operation, 0));
  checkCanRescale(operation, otherChainIndex);
}

void MockupCiphertext::record() const
{
  mockupContext.updateSeenValues(rawVals, getChainIndex());
}

template <typename Op>
void MockupCiphertext::cipherOpRaw(const AbstractCiphertext& other,
                                   RunStats::OperationType type,
                                   Op op)
{
  validateAndMakeCompatible(other);
  const MockupCiphertext& o = backendCast<MockupCiphertext>(other, he, "a ciphertext");
  checkOperandSize(o.rawVals.size());
  increaseOpCounter(type);
  // other may be this very object (c.add(c)): each value is read before it is
  // written.
  const std::vector<Value>& ov = o.rawVals;
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] = op(rawVals[i], ov[i]);
  record();
  checkOverflow(-1);
}

template <typename Op>
void MockupCiphertext::plainOpRaw(const AbstractPlaintext& plain,
                                  RunStats::OperationType type,
                                  Op op)
{
  std::shared_ptr<AbstractPlaintext> raised = validateAndMakeCompatible(plain);
  const AbstractPlaintext& used = raised ? *raised : plain;
  const MockupPlaintext& p = backendCast<MockupPlaintext>(used, he, "a plaintext");
  const std::vector<Value>& pv = p.getRawValues();
  checkOperandSize(pv.size());
  increaseOpCounter(type);
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] = op(rawVals[i], pv[i]);
  record();
  checkOverflow(-1);
}

template <typename Op>
void MockupCiphertext::unaryOp(int type, bool check, Op op)
{
  if (type >= 0)
    increaseOpCounter(static_cast<RunStats::OperationType>(type));
  for (Value& v : rawVals)
    v = op(v);
  record();
  if (check)
    checkOverflow(-1);
}

// ---------------------------------------------------------------------------
// Copies and persistence

std::shared_ptr<AbstractCiphertext> MockupCiphertext::doClone() const
{
  KestrovaTimer timer("MockupCiphertext::doClone");
  if (getChainIndex() != -1)
    increaseOpCounter(RunStats::C_COPY);
  return std::make_shared<MockupCiphertext>(*this);
}

std::streamoff MockupCiphertext::save(std::ostream& out) const
{
  KestrovaTimer timer("MockupCiphertext::save");
  std::streamoff n = TrackingCiphertext::save(out);
  BinIoUtils::writeDouble(out, scale);
  BinIoUtils::writeSizeT(out, rawVals.size());
  for (const Value& v : rawVals) {
    BinIoUtils::writeLongDouble(out, v.real());
    BinIoUtils::writeLongDouble(out, v.imag());
  }
  return n + 8 + 8 + 16 * static_cast<std::streamoff>(rawVals.size());
}

std::streamoff MockupCiphertext::load(std::istream& in)
{
  KestrovaTimer timer("MockupCiphertext::load");
  // Everything is read before anything changes.
  const SavedHeader header = readSavedHeader(in);
  const int ci = header.chainIndex;
  double s = BinIoUtils::readDouble(in);
  size_t n = BinIoUtils::readSizeTChecked(in, MAX_LOADED_VALUES);
  std::vector<Value> vals(n);
  for (size_t i = 0; i < n; ++i) {
    long double re = BinIoUtils::readLongDouble(in);
    long double im = BinIoUtils::readLongDouble(in);
    vals[i] = Value(re, im);
  }
  validateLoadedValues(ci, s, n, "ciphertext");
  const int previousChainIndex = getRawChainIndex();
  const double previousScale = scale;
  const int previousPolynomials = getPolynomialCount();
  completeLoad(header);
  scale = s;
  rawVals.swap(vals);
  try {
    record();
  } catch (...) {
    // A loaded chain index outside the tracked range: the ciphertext keeps
    // what it held before the load.
    rawVals.swap(vals);
    scale = previousScale;
    setRawChainIndex(previousChainIndex);
    setPolynomialCount(previousPolynomials);
    throw;
  }
  const std::streamoff headerBytes = header.polynomials == FRESH_POLYNOMIALS ? 4 : 12;
  return headerBytes + 8 + 8 + 16 * static_cast<std::streamoff>(n);
}

// ---------------------------------------------------------------------------
// Arithmetic with another ciphertext

void MockupCiphertext::add(const AbstractCiphertext& other)
{
  KestrovaTimer timer("MockupCiphertext::add");
  addRaw(other);
  checkOverflow(-1);
}

void MockupCiphertext::addRaw(const AbstractCiphertext& other)
{
  KestrovaTimer timer("MockupCiphertext::addRaw");
  cipherOpRaw(other, RunStats::ADD_RAW,
              [](const Value& a, const Value& b) { return a + b; });
  countSumPolynomials(other);
}

void MockupCiphertext::sub(const AbstractCiphertext& other)
{
  KestrovaTimer timer("MockupCiphertext::sub");
  subRaw(other);
  checkOverflow(-1);
}

void MockupCiphertext::subRaw(const AbstractCiphertext& other)
{
  KestrovaTimer timer("MockupCiphertext::subRaw");
  cipherOpRaw(other, RunStats::SUB_RAW,
              [](const Value& a, const Value& b) { return a - b; });
  countSumPolynomials(other);
}

void MockupCiphertext::multiply(const AbstractCiphertext& other)
{
  KestrovaTimer timer("MockupCiphertext::multiply");
  // Fails before the values change when no chain index is left to consume.
  checkCanRescale("multiply", other.getChainIndex());
  multiplyRaw(other);
  relinearize();
  rescale();
  checkOverflow(-1);
}

void MockupCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  KestrovaTimer timer("MockupCiphertext::multiplyRaw");
  // A product of two ciphertexts carries the square of the scale, which the
  // modulus at chain index 0 cannot hold: refused there, as on the CKKS
  // backends, before anything changes.
  checkRawProduct("multiplyRaw", other.getChainIndex());
  cipherOpRaw(other, RunStats::MULTIPLY_RAW,
              [](const Value& a, const Value& b) { return a * b; });
  countProductPolynomials(other);
}

// ---------------------------------------------------------------------------
// Arithmetic with a plaintext

void MockupCiphertext::addPlain(const AbstractPlaintext& plain)
{
  KestrovaTimer timer("MockupCiphertext::addPlain");
  addPlainRaw(plain);
  checkOverflow(-1);
}

void MockupCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  KestrovaTimer timer("MockupCiphertext::addPlainRaw");
  plainOpRaw(plain, RunStats::ADD_PLAIN_RAW,
             [](const Value& a, const Value& b) { return a + b; });
}

void MockupCiphertext::subPlain(const AbstractPlaintext& plain)
{
  KestrovaTimer timer("MockupCiphertext::subPlain");
  subPlainRaw(plain);
  checkOverflow(-1);
}

void MockupCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  KestrovaTimer timer("MockupCiphertext::subPlainRaw");
  plainOpRaw(plain, RunStats::SUB_PLAIN_RAW,
             [](const Value& a, const Value& b) { return a - b; });
}

int MockupCiphertext::plainProductChainIndex(const AbstractPlaintext& plain) const
{
  // A lower plaintext is raised, when the traits allow it, rather than this
  // ciphertext lowered.
  int p = plain.getChainIndex();
  bool raisesPlain = getChainIndex() > p &&
      he.getTraits().automaticallyMatchChainIndicesIncreasePTile();
  return raisesPlain ? -1 : p;
}

void MockupCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  KestrovaTimer timer("MockupCiphertext::multiplyPlain");
  checkCanRescale("multiplyPlain", plainProductChainIndex(plain));
  multiplyPlainRaw(plain);
  rescale();
  checkOverflow(-1);
}

void MockupCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  KestrovaTimer timer("MockupCiphertext::multiplyPlainRaw");
  // As multiplyRaw: refused at chain index 0, before anything changes.
  checkRawProduct("multiplyPlainRaw", plainProductChainIndex(plain));
  plainOpRaw(plain, RunStats::MULTIPLY_PLAIN_RAW,
             [](const Value& a, const Value& b) { return a * b; });
  relinearizeInside();
}

// A constant is encoded at this ciphertext's chain index: each form is
// refused where the product by a plaintext it is formed by refuses, in its
// own name.

void MockupCiphertext::multiplyScalar(double value)
{
  checkCanRescale("multiplyScalar", getChainIndex());
  AbstractCiphertext::multiplyScalar(value);
}

void MockupCiphertext::multiplyScalar(const std::complex<double>& value)
{
  checkCanRescale("multiplyScalar", getChainIndex());
  AbstractCiphertext::multiplyScalar(value);
}

void MockupCiphertext::multiplyScalarRaw(double value)
{
  checkRawProduct("multiplyScalarRaw", getChainIndex());
  AbstractCiphertext::multiplyScalarRaw(value);
}

void MockupCiphertext::multiplyScalarRaw(const std::complex<double>& value)
{
  checkRawProduct("multiplyScalarRaw", getChainIndex());
  AbstractCiphertext::multiplyScalarRaw(value);
}

// ---------------------------------------------------------------------------
// One-operand operations

void MockupCiphertext::square()
{
  KestrovaTimer timer("MockupCiphertext::square");
  checkCanRescale("square");
  squareRaw();
  relinearize();
  rescale();
  checkOverflow(-1);
}

void MockupCiphertext::squareRaw()
{
  KestrovaTimer timer("MockupCiphertext::squareRaw");
  checkRawProduct("squareRaw");
  unaryOp(RunStats::SQUARE_RAW, true, [](const Value& a) { return a * a; });
  countProductPolynomials(*this);
}

void MockupCiphertext::multiplyScalar(long value)
{
  KestrovaTimer timer("MockupCiphertext::multiplyScalar(int)");
  const long double factor = static_cast<long double>(value);
  unaryOp(RunStats::MULTIPLY_PLAIN_RAW, true,
          [factor](const Value& a) { return a * factor; });
}

void MockupCiphertext::multiplyImaginaryUnit()
{
  KestrovaTimer timer("MockupCiphertext::multiplyImaginaryUnit()");
  unaryOp(RunStats::MULTIPLY_IMAGINARY_UNIT, false,
          [](const Value& a) { return a * Value(0, 1); });
  // A product by a plaintext on the backends that compute it.
  relinearizeInside();
}

void MockupCiphertext::relinearize()
{
  // As on the real backends, 2 polynomials have nothing to relinearize.
  if (!needsRelinearization())
    return;
  increaseOpCounter(RunStats::RELINEARIZE);
  setFreshPolynomialCount();
}

void MockupCiphertext::rescale()
{
  rescaleRaw();
}

void MockupCiphertext::rescaleRaw()
{
  // Every rescale above chain index 0 is taken as needed (the values carry no
  // scale to tell); at chain index 0, where the CKKS backends hold no product
  // not yet rescaled, it is not needed and is ignored, counting nothing.
  if (he.getTraits().supportsExplicitChainIndices() && getChainIndex() == 0)
    return;
  checkCanRescale("rescale");
  increaseOpCounter(RunStats::RESCALE_RAW);
  setRescaledChainIndex(getChainIndex() - 1);
  record();
}

void MockupCiphertext::setScale(double s)
{
  scale = s;
}

double MockupCiphertext::getScale() const
{
  return scale;
}

void MockupCiphertext::conjugate()
{
  conjugateRaw();
}

void MockupCiphertext::conjugateRaw()
{
  KestrovaTimer timer("MockupCiphertext::conjugate");
  unaryOp(-1, false, [](const Value& a) { return std::conj(a); });
}

void MockupCiphertext::negate()
{
  KestrovaTimer timer("MockupCiphertext::negate");
  unaryOp(RunStats::NEGATE, false, [](const Value& a) { return -a; });
}

void MockupCiphertext::rotate(int n)
{
  KestrovaTimer timer("MockupCiphertext::rotate");
  increaseRotationCounter(n);
  MockupEncoder::rotateSlots(rawVals, n);
  relinearizeInside();
}

void MockupCiphertext::innerSum(int firstOffset, int endOffset, bool reverse)
{
  KestrovaTimer timer("MockupCiphertext::innerSum");
  // A first offset below 1 would never let the doubling loop end.
  if (firstOffset < 1 || endOffset < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  addRotatedCopies(firstOffset, endOffset, reverse);
}

void MockupCiphertext::setChainIndex(int ci)
{
  TrackingCiphertext::setChainIndex(ci);
  record();
}

void MockupCiphertext::multiplyByChangingScale(double factor)
{
  KestrovaTimer timer("MockupCiphertext::multiplyByChangingScale");
  const long double f = factor;
  unaryOp(-1, true, [f](const Value& a) { return a * f; });
}

bool MockupCiphertext::isEmpty() const
{
  return rawVals.empty();
}

bool MockupCiphertext::refusesAlike(const AbstractCiphertext& other) const
{
  if (typeid(other) != typeid(MockupCiphertext))
    return false;
  const auto& o = static_cast<const MockupCiphertext&>(other);
  return chainIndex == o.chainIndex && device == o.device &&
         scale == o.scale && rawVals.size() == o.rawVals.size();
}

// ---------------------------------------------------------------------------
// Overflow warnings

void MockupCiphertext::checkOverflow(int power) const
{
  if (!kestrovaInternalFlags().getBool("mockupOverflowWarning"))
    return;
  if (power == -1)
    power = he.getHeConfigRequirement().integerPartPrecision;
  const long double bound = overflowBound(power);
  for (const Value& v : rawVals) {
    // Comparisons with NaN are false, so a NaN part never warns.
    bool over = v.real() < -bound || v.real() > bound || v.imag() < -bound ||
                v.imag() > bound;
    if (!over)
      continue;
    // One string per line keeps the lines of different threads apart.
    std::ostringstream line;
    line << "Warning: MockupCiphertext overflow detected. Value: " << v
         << ", supported range: <2^ " << power << ">." << '\n';
    std::cout << line.str() << std::flush;
  }
}

} // namespace kestrova
