/*
 * Does ciphertext arithmetic on plain complex numbers while enforcing chain index rules.
 * Additions, subtractions and products go through binary or plainBinary, which check the operands,
 * reconcile their chain indexes, compute on unscaled values and store the result at the left
 * operand's scale. Arithmetic operations add their log entry last, so one that throws leaves no
 * entry of its own. The raw and non-raw forms differ in the logged name and, for products and
 * squares, in whether a level is consumed.
 */
#include "support/ClearTestCiphertext.h"

#include <algorithm>
#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "support/ClearTestContext.h"
#include "support/ClearTestPlaintext.h"
#include "support/ClearTestSlots.h"

namespace kestrova {

ClearTestCiphertext::ClearTestCiphertext(const ClearTestContext& he)
    : AbstractCiphertext(he)
{
}

ClearTestCiphertext::~ClearTestCiphertext() = default;

const ClearTestContext& ClearTestCiphertext::ctx() const
{
  // The constructor takes a ClearTestContext, so the base class's context reference can be
  // downcast without a runtime check.
  return static_cast<const ClearTestContext&>(he);
}

std::vector<std::complex<double>> ClearTestCiphertext::values() const
{
  return ClearTestSlots::unscaled(encoded, scale);
}

// A value of 1.5 at scale 16 is stored as 24. The empty flag is not touched, so filling values
// this way does not make an empty ciphertext usable.
void ClearTestCiphertext::setValues(
    const std::vector<std::complex<double>>& vals)
{
  encoded.resize(vals.size());
  for (size_t i = 0; i < vals.size(); ++i)
    encoded[i] = vals[i] * scale;
}

void ClearTestCiphertext::requireFilled(const char* op) const
{
  if (empty)
    throw std::runtime_error(std::string("ClearTest: ") + op +
                             " on an empty ciphertext");
}

// Only this ciphertext can be lowered, as other is const: indexes 5 and 3 bring it to 3, while 3
// and 5 leave it at 3, and both log "auto-match". Without the reduce trait a difference throws.
void ClearTestCiphertext::matchCipher(const ClearTestCiphertext& other,
                                      const char* op)
{
  if (chainIndex == other.chainIndex)
    return;
  if (he.getTraits().automaticallyMatchChainIndicesReduce()) {
    chainIndex = std::min(chainIndex, other.chainIndex);
    ctx().record("auto-match");
    return;
  }
  throw std::runtime_error(std::string("ClearTest: ") + op +
                           " with chain indexes " + std::to_string(chainIndex) +
                           " and " + std::to_string(other.chainIndex));
}

// No index changes here; the log entry tells which trait let the mismatch pass. With the
// ciphertext at 3, a plaintext at 1 needs the increase trait and one at 5 needs the reduce trait,
// otherwise the call throws.
void ClearTestCiphertext::matchPlain(const ClearTestPlaintext& p,
                                     const char* op)
{
  if (chainIndex == p.chainIndex)
    return;
  if (p.chainIndex < chainIndex &&
      he.getTraits().automaticallyMatchChainIndicesIncreasePTile()) {
    ctx().record("auto-increase-ptile");
    return;
  }
  if (p.chainIndex > chainIndex &&
      he.getTraits().automaticallyMatchChainIndicesReduce()) {
    ctx().record("auto-reduce-ptile");
    return;
  }
  throw std::runtime_error(std::string("ClearTest: ") + op +
                           " with chain indexes " + std::to_string(chainIndex) +
                           " and plaintext " + std::to_string(p.chainIndex));
}

// A product at chain index 5 leaves 4, and one at 0 throws. When the option is off, the index
// never moves and products can be chained without limit.
void ClearTestCiphertext::consumeLevel(const char* op)
{
  if (!ctx().getOptions().consumeLevelOnMultiply)
    return;
  if (chainIndex <= 0)
    throw std::runtime_error(std::string("ClearTest: ") + op +
                             " at chain index " + std::to_string(chainIndex));
  --chainIndex;
}

// A kind of 0 adds, 1 subtracts and any other value multiplies. The consume flag is separate from
// kind because raw products must leave the chain index alone.
void ClearTestCiphertext::binary(const AbstractCiphertext& other,
                                 const char* op,
                                 int kind,
                                 bool consume)
{
  const auto& o = dynamic_cast<const ClearTestCiphertext&>(other);
  requireFilled(op);
  o.requireFilled(op);
  // Tested before matchCipher, which could otherwise lower this ciphertext to 0 and log a match
  // for a product that then fails. The lower index decides, since that is where the product would
  // take place.
  if (consume && ctx().getOptions().consumeLevelOnMultiply &&
      std::min(chainIndex, o.chainIndex) <= 0)
    throw std::runtime_error(std::string("ClearTest: ") + op +
                             " at chain index 0");
  matchCipher(o, op);
  // Both operands are unscaled first, so their scales may differ: 2 at scale 16 times 3 at scale
  // 32 gives 6, stored as 96 at scale 16. Because these are copies, other may also be this same
  // object.
  std::vector<std::complex<double>> a = values();
  const std::vector<std::complex<double>> b = o.values();
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = kind == 0 ? a[i] + b[i] : kind == 1 ? a[i] - b[i] : a[i] * b[i];
  setValues(a);
  // A sum or difference has a random part when an operand has one (this
  // backend does not model the cancellation of two equal random parts).
  if (kind != 2)
    transparent = transparent && o.transparent;
  // Runs after matching, so operands at 5 and 3 give a product at 2.
  if (consume)
    consumeLevel(op);
  ctx().record(std::string("ct.") + op);
}

void ClearTestCiphertext::plainBinary(const AbstractPlaintext& other,
                                      const char* op,
                                      int kind,
                                      bool consume)
{
  const auto& p = dynamic_cast<const ClearTestPlaintext&>(other);
  requireFilled(op);
  // Only the ciphertext's own index matters here, since matchPlain never lowers it to the
  // plaintext's.
  if (consume && ctx().getOptions().consumeLevelOnMultiply && chainIndex <= 0)
    throw std::runtime_error(std::string("ClearTest: ") + op +
                             " at chain index 0");
  matchPlain(p, op);
  std::vector<std::complex<double>> a = values();
  const std::vector<std::complex<double>> b = p.values();
  // Stays true only if no slot of the plaintext is nonzero; one nonzero slot is enough to keep the
  // product from being marked transparent.
  bool allZero = true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (b[i] != std::complex<double>(0, 0))
      allZero = false;
    a[i] = kind == 0 ? a[i] + b[i] : kind == 1 ? a[i] - b[i] : a[i] * b[i];
  }
  setValues(a);
  if (kind == 2 && allZero)
    transparent = true;
  if (consume)
    consumeLevel(op);
  ctx().record(std::string("ct.") + op);
}

std::shared_ptr<AbstractCiphertext> ClearTestCiphertext::doClone() const
{
  // The copy has its own values but refers to the same context, so its operations go to the same
  // log.
  return std::make_shared<ClearTestCiphertext>(*this);
}

// The order of the fields is the stream format, and load must read them in the same sequence. The
// transparent flag is not written.
std::streamoff ClearTestCiphertext::save(std::ostream& stream) const
{
  const auto start = stream.tellp();
  ClearTestSlots::writeCount(stream, encoded);
  ClearTestSlots::writeInt32(stream, chainIndex);
  ClearTestSlots::writeDouble(stream, scale);
  ClearTestSlots::writeByte(stream, empty ? 1 : 0);
  ClearTestSlots::writeValues(stream, encoded);
  return stream.tellp() - start;
}

std::streamoff ClearTestCiphertext::load(std::istream& stream)
{
  const auto start = stream.tellg();
  // The count is read against this context's slot count, and each field goes into a local first,
  // so the object changes only after the whole record has been read.
  const int32_t n = ClearTestSlots::readCount(stream, slotCount());
  const int32_t ci = ClearTestSlots::readInt32(stream);
  const double s = ClearTestSlots::readDouble(stream);
  const uint8_t e = ClearTestSlots::readByte(stream);
  encoded = ClearTestSlots::readValues(stream, n);
  chainIndex = ci;
  scale = s;
  empty = e != 0;
  // The stream carries no transparency, so a flag left from the previous contents has to be
  // cleared.
  transparent = false;
  return stream.tellg() - start;
}

void ClearTestCiphertext::add(const AbstractCiphertext& other)
{
  // Sums and differences cost no level even in their non-raw form, so consume is false for both.
  binary(other, "add", 0, false);
}

void ClearTestCiphertext::addRaw(const AbstractCiphertext& other)
{
  binary(other, "addRaw", 0, false);
}

void ClearTestCiphertext::sub(const AbstractCiphertext& other)
{
  binary(other, "sub", 1, false);
}

void ClearTestCiphertext::subRaw(const AbstractCiphertext& other)
{
  binary(other, "subRaw", 1, false);
}

void ClearTestCiphertext::multiply(const AbstractCiphertext& other)
{
  binary(other, "multiply", 2, true);
}

void ClearTestCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  binary(other, "multiplyRaw", 2, false);
}

void ClearTestCiphertext::addPlain(const AbstractPlaintext& plain)
{
  plainBinary(plain, "addPlain", 0, false);
}

void ClearTestCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  plainBinary(plain, "addPlainRaw", 0, false);
}

void ClearTestCiphertext::subPlain(const AbstractPlaintext& plain)
{
  plainBinary(plain, "subPlain", 1, false);
}

void ClearTestCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  plainBinary(plain, "subPlainRaw", 1, false);
}

void ClearTestCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  plainBinary(plain, "multiplyPlain", 2, true);
}

void ClearTestCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  plainBinary(plain, "multiplyPlainRaw", 2, false);
}

void ClearTestCiphertext::square()
{
  requireFilled("square");
  // Checked before the values change; otherwise consumeLevel would throw with the slots already
  // squared.
  if (ctx().getOptions().consumeLevelOnMultiply && chainIndex <= 0)
    throw std::runtime_error("ClearTest: square at chain index 0");
  // Squares the represented values, not the encoded ones, so the scale stays put: 3 at scale 16
  // goes from 48 to 144, which still reads as 9.
  std::vector<std::complex<double>> a = values();
  for (auto& v : a)
    v *= v;
  setValues(a);
  consumeLevel("square");
  ctx().record("ct.square");
}

void ClearTestCiphertext::squareRaw()
{
  requireFilled("squareRaw");
  std::vector<std::complex<double>> a = values();
  for (auto& v : a)
    v *= v;
  setValues(a);
  ctx().record("ct.squareRaw");
}

void ClearTestCiphertext::relinearize()
{
  // Only logged, as cleartext slots have no extra component to remove after a product.
  ctx().record("ct.relinearize");
}

void ClearTestCiphertext::rescale()
{
  // Only logged: products already return to the current scale, and the chain index is lowered by
  // consumeLevel instead.
  ctx().record("ct.rescale");
}

void ClearTestCiphertext::rescaleRaw()
{
  ctx().record("ct.rescaleRaw");
}

void ClearTestCiphertext::setScale(double s)
{
  // Leaves the encoded numbers alone, so the represented values change: 32 reads as 2 at scale 16
  // but as 1 at scale 32. Not logged.
  scale = s;
}

double ClearTestCiphertext::getScale() const
{
  return scale;
}

void ClearTestCiphertext::conjugate()
{
  requireFilled("conjugate");
  // Works on the encoded values directly, which is exact because the scale is a real number.
  for (auto& v : encoded)
    v = std::conj(v);
  ctx().record("ct.conjugate");
}

void ClearTestCiphertext::conjugateRaw()
{
  requireFilled("conjugateRaw");
  for (auto& v : encoded)
    v = std::conj(v);
  ctx().record("ct.conjugateRaw");
}

void ClearTestCiphertext::negate()
{
  requireFilled("negate");
  for (auto& v : encoded)
    v = -v;
  ctx().record("ct.negate");
}

void ClearTestCiphertext::rotate(int n)
{
  requireFilled("rotate");
  encoded = ClearTestSlots::rotated(encoded, n);
  // The step is part of the entry, so a test can look for one rotation, such as "ct.rotate(3)", or
  // count them all by the prefix "ct.rotate".
  ctx().record("ct.rotate(" + std::to_string(n) + ")");
}

void ClearTestCiphertext::setChainIndex(int ci)
{
  // Compares with the current index, so it has to run before the assignment.
  ClearTestSlots::checkLowerChainIndex(chainIndex, ci, "chain index");
  chainIndex = ci;
  ctx().record("ct.setChainIndex(" + std::to_string(ci) + ")");
}

int ClearTestCiphertext::getChainIndex() const
{
  return chainIndex;
}

int ClearTestCiphertext::slotCount() const
{
  return ctx().slotCount();
}

bool ClearTestCiphertext::isEmpty() const
{
  return empty;
}

// ----- Extended variant -----

ClearTestCiphertextExt::ClearTestCiphertextExt(const ClearTestContext& he)
    : ClearTestCiphertext(he)
{
}

std::shared_ptr<AbstractCiphertext> ClearTestCiphertextExt::doClone() const
{
  // Overridden so that a clone keeps the device and the extended behaviour; the base version would
  // produce a plain ClearTestCiphertext.
  return std::make_shared<ClearTestCiphertextExt>(*this);
}

bool ClearTestCiphertextExt::isTransparent() const
{
  return transparent;
}

void ClearTestCiphertextExt::toDevice(DeviceType type, int id)
{
  // Moves no data: the device is just a label that getCurrentDevice reports back.
  device = Device(type, id);
  ctx().record("ct.toDevice(" + device.toString() + ")");
}

Device ClearTestCiphertextExt::getCurrentDevice() const
{
  return device;
}

void ClearTestCiphertextExt::multiplyScalar(long value)
{
  std::vector<std::complex<double>> a = values();
  for (auto& v : a)
    v *= static_cast<double>(value);
  setValues(a);
  // The distinct name lets a test tell this native path from a multiplication by an encoded
  // plaintext. No level is consumed.
  ctx().record("ct.nativeMultiplyScalar(" + std::to_string(value) + ")");
}

} // namespace kestrova
