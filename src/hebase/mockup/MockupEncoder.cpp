/*
 * Moves values between plain vectors, mockup plaintexts and mockup ciphertexts without any real
 * encoding or encryption. Both public encode overloads widen their input to complex long doubles
 * and meet in encodeValues, which pads, stores and marks the plaintext; encrypt and decrypt then
 * copy values, raw chain index and scale across, and the decode methods narrow back to double.
 * Objects are first cast to the mockup types against this encoder's context. That context also
 * receives the largest values seen after encoding and encryption.
 */
#include "hebase/mockup/MockupEncoder.h"

#include "math/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "hebase/impl/BackendCast.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

namespace {

// Values within this distance of zero count as zero for the all-zero mark.
constexpr long double ZERO_TOLERANCE = 1e-10L;

} // namespace

// The scale is copied once here, so a later setDefaultScale changes this encoder alone and not the
// context.
MockupEncoder::MockupEncoder(const MockupContext& context)
    : mockupContext(context), defaultScale(context.getDefaultScale())
{
}

MockupEncoder::~MockupEncoder() = default;

void MockupEncoder::setDefaultScale(double scale)
{
  defaultScale = scale;
}

double MockupEncoder::getDefaultScale(int) const
{
  return defaultScale;
}

void MockupEncoder::restoreDefaultScale()
{
  defaultScale = 1.0;
}

bool MockupEncoder::isAllZeros(
    const std::vector<std::complex<long double>>& values)
{
  return MathUtils::vecIsAllZeros(values, ZERO_TOLERANCE);
}

void MockupEncoder::rotateSlots(std::vector<std::complex<long double>>& values,
                                int n)
{
  const int64_t size = static_cast<int64_t>(values.size());
  // Also keeps the remainder below from dividing by zero.
  if (size == 0)
    return;
  int64_t shift = static_cast<int64_t>(n) % size;
  // The C++ remainder takes the sign of n: for size 8, n = -3 gives -3 and then 5, so slot 0
  // receives what slot 5 held. For n = 10 the shift is 2.
  if (shift < 0)
    shift += size;
  if (shift == 0)
    return;
  std::rotate(values.begin(), values.begin() + shift, values.end());
}

void MockupEncoder::encode(AbstractPlaintext& p,
                           const std::vector<double>& vals,
                           int chainIndex) const
{
  MockupPlaintext& mp = backendCast<MockupPlaintext>(p, mockupContext, "a plaintext");
  std::vector<std::complex<long double>> v;
  // Reserving the full slot count now lets the padding in encodeValues grow the vector without
  // another allocation.
  v.reserve(std::max<int>(mp.slotCount(), static_cast<int>(vals.size())));
  for (double x : vals)
    v.emplace_back(x, 0.0L);
  encodeValues(mp, std::move(v), chainIndex);
}

void MockupEncoder::encode(AbstractPlaintext& p,
                           const std::vector<std::complex<double>>& vals,
                           int chainIndex) const
{
  MockupPlaintext& mp = backendCast<MockupPlaintext>(p, mockupContext, "a plaintext");
  std::vector<std::complex<long double>> v;
  v.reserve(std::max<int>(mp.slotCount(), static_cast<int>(vals.size())));
  for (const std::complex<double>& x : vals)
    v.emplace_back(x.real(), x.imag());
  encodeValues(mp, std::move(v), chainIndex);
}

void MockupEncoder::encodeValues(AbstractPlaintext& p,
                                 std::vector<std::complex<long double>>&& vals,
                                 int chainIndex) const
{
  MockupPlaintext& mp = backendCast<MockupPlaintext>(p, mockupContext, "a plaintext");
  const int slots = mp.slotCount();
  // Refused before the plaintext changes.
  if (slots < 0 || vals.size() > static_cast<size_t>(slots)) {
    always_assert_fail("p.rawVals.size() == p.slotCount()", __FILE__, __LINE__,
                       __func__);
  }
  // Padding adds nothing but zeros, so looking at the given values alone is enough and saves
  // scanning the filler.
  const bool zeros = isAllZeros(vals);
  // Three values in a plaintext of 8 slots are followed by five zeros; nine values were already
  // refused above.
  vals.resize(slots, std::complex<long double>(0, 0));
  mp.rawVals.swap(vals);
  mp.chainIndex = chainIndex;
  mp.scale = defaultScale;
  mp.device = getDefaultDevice();
  // The mark always describes the values just encoded: a mark left over from
  // an earlier all-zero encoding would let zero-pruning skip real data.
  mp.allZeroes = zeros;
  // Asked for only after the new chain index is stored, because getChainIndex is answered by the
  // plaintext itself.
  mockupContext.updateSeenValues(mp.rawVals, mp.getChainIndex());
  mp.increaseOpCounter(RunStats::ENCODE);
  mockupContext.addChainIndex(chainIndex);
}

std::vector<double> MockupEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  const MockupPlaintext& mp = backendCast<MockupPlaintext>(p, mockupContext, "a plaintext");
  mp.increaseOpCounter(RunStats::DECODE_DOUBLE);
  std::vector<double> res;
  res.reserve(mp.rawVals.size());
  // Imaginary parts are dropped without a check; decodeComplex keeps them.
  for (const std::complex<long double>& v : mp.rawVals)
    res.push_back(static_cast<double>(v.real()));
  return res;
}

std::vector<std::complex<double>> MockupEncoder::decodeComplex(
    const AbstractPlaintext& p) const
{
  const MockupPlaintext& mp = backendCast<MockupPlaintext>(p, mockupContext, "a plaintext");
  mp.increaseOpCounter(RunStats::DECODE_DOUBLE);
  std::vector<std::complex<double>> res;
  res.reserve(mp.rawVals.size());
  for (const std::complex<long double>& v : mp.rawVals)
    res.emplace_back(static_cast<double>(v.real()),
                     static_cast<double>(v.imag()));
  return res;
}

void MockupEncoder::encrypt(AbstractCiphertext& c,
                            const AbstractPlaintext& p) const
{
  MockupCiphertext& mc = backendCast<MockupCiphertext>(c, mockupContext, "a ciphertext");
  const MockupPlaintext& mp = backendCast<MockupPlaintext>(p, mockupContext, "a plaintext");
  // A full copy, so later operations on the ciphertext leave the plaintext's values alone.
  mc.rawVals = mp.rawVals;
  // The raw index is passed on as stored, while the record of seen values below uses the one
  // getChainIndex reports.
  mc.setRawChainIndex(mp.getRawChainIndex());
  mc.setFreshPolynomialCount();
  mc.scale = mp.scale;
  Device d = getDefaultDevice();
  mc.toDevice(d.getType(), d.getId());
  mockupContext.updateSeenValues(mc.rawVals, mc.getChainIndex());
  mc.increaseOpCounter(RunStats::ENCRYPT);
}

void MockupEncoder::decrypt(AbstractPlaintext& p,
                            const AbstractCiphertext& c) const
{
  MockupPlaintext& mp = backendCast<MockupPlaintext>(p, mockupContext, "a plaintext");
  const MockupCiphertext& mc = backendCast<MockupCiphertext>(c, mockupContext, "a ciphertext");
  // Unlike encrypt, decryption reports no values to the context's record.
  mp.rawVals = mc.rawVals;
  mp.chainIndex = mc.getRawChainIndex();
  mp.scale = mc.scale;
  mp.device = getDefaultDevice();
  // The mark belongs to encoded values; a decrypted plaintext never claims to
  // be all zero, so that zero-pruning cannot skip it.
  mp.allZeroes = false;
  // Counted on the ciphertext, the input of the operation, whereas encode and decode count on the
  // plaintext.
  mc.increaseOpCounter(RunStats::DECRYPT);
}

const HeContext& MockupEncoder::getHeContext() const
{
  return mockupContext;
}

} // namespace kestrova
