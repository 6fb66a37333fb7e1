/*
 * Moves slot values between plain vectors, plaintexts and ciphertexts for the Lattigo CKKS
 * backend. Encoding checks the number of values and their magnitudes, pads with zeros to the slot
 * count and lets the plaintext do the encoding; encryption and decryption ask the context for a
 * new encryptor or decryptor per call. Complex input is reduced to its real parts and then takes
 * the path of doubles. The encoder keeps only a reference to the context, which must outlive it.
 */
#include "hebase/lattigo/LattigoEncoder.h"

#include "hebase/HeUtils.h"
#include "hebase/impl/BackendCast.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/lattigo/LattigoCiphertext.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoPlaintext.h"
#include "hebase/latticpp/Latticpp.h"

#include <stdexcept>
#include <string>

namespace kestrova {

namespace {

// Imaginary parts are dropped without a check: {1+2i, 3} gives {1, 3}.
std::vector<double> realParts(const std::vector<std::complex<double>>& values)
{
  std::vector<double> res;
  res.reserve(values.size());
  for (const std::complex<double>& v : values)
    res.push_back(v.real());
  return res;
}

} // namespace

LattigoEncoder::LattigoEncoder(const LattigoContext& he) : he(he) {}

LattigoEncoder::~LattigoEncoder() = default;

const HeContext& LattigoEncoder::getHeContext() const
{
  return he;
}

// The magnitudes are checked at getAccurateScale(chainIndex), the scale encodeValues picks for the
// same index; the two must stay in agreement, or the check would cover a different encoding.
void LattigoEncoder::encode(AbstractPlaintext& res,
                            const std::vector<double>& values,
                            int chainIndex) const
{
  TimerSectionGuard section("LattigoEncoder::encode");
  // Values beyond the slots would be cut off: refused, as the other CKKS
  // backends refuse them.
  if (values.size() > static_cast<size_t>(he.slotCount()))
    throw std::invalid_argument("The number of values " +
                                std::to_string(values.size()) +
                                " is above the slot count " +
                                std::to_string(he.slotCount()));
  // Lattigo's level is the chain index: the moduli q0 to q(chainIndex). A
  // chain index beyond them is left for Lattigo to refuse.
  if (chainIndex >= 0 && chainIndex <= he.getTopChainIndex())
    HeUtils::checkEncodableMagnitudes(
        values, he.placeAt(chainIndex, he.getAccurateScale(chainIndex)));
  // Only padding is left to do after the count check: with 8 slots, {1, 2, 3} is followed by five
  // zeros.
  std::vector<double> fitted = values;
  fitted.resize(static_cast<size_t>(he.slotCount()), 0.0);
  LattigoPlaintext& p = backendCast<LattigoPlaintext>(res, he, "a plaintext");
  p.encodeValues(fitted, chainIndex);
}

void LattigoEncoder::encode(AbstractPlaintext& res,
                            const std::vector<std::complex<double>>& values,
                            int chainIndex) const
{
  encode(res, realParts(values), chainIndex);
}

std::vector<double> LattigoEncoder::decodeDouble(
    const AbstractPlaintext& src) const
{
  return backendCast<LattigoPlaintext>(src, he, "a plaintext").decodeValues();
}

std::vector<std::complex<double>> LattigoEncoder::decodeComplex(
    const AbstractPlaintext& src) const
{
  std::vector<double> values = decodeDouble(src);
  // Each double gets a zero imaginary part, so 1+2i encoded and decoded comes back as about 1+0i.
  return std::vector<std::complex<double>>(values.begin(), values.end());
}

void LattigoEncoder::encrypt(AbstractCiphertext& res,
                             const AbstractPlaintext& src) const
{
  TimerSectionGuard section("LattigoEncoder::encrypt");
  LattigoCiphertext& c = backendCast<LattigoCiphertext>(res, he, "a ciphertext");
  const LattigoPlaintext& p = backendCast<LattigoPlaintext>(src, he, "a plaintext");
  // An empty plaintext makes getChainIndex throw here, before the ciphertext is changed.
  HeUtils::checkEncryptable(he.placeAt(p.getChainIndex(), p.getScale()),
                            "LattigoEncoder::encrypt");
  c.holdEncryption(
      latticpp::encryptNew(he.getLattigoEncryptor(), p.getPlaintext()));
}

void LattigoEncoder::decrypt(AbstractPlaintext& res,
                             const AbstractCiphertext& src) const
{
  TimerSectionGuard section("LattigoEncoder::decrypt");
  const LattigoCiphertext& c = backendCast<LattigoCiphertext>(src, he, "a ciphertext");
  LattigoPlaintext& p = backendCast<LattigoPlaintext>(res, he, "a plaintext");
  // Throws without a secret key, while the target plaintext still has its old content.
  latticpp::Decryptor dec = he.getLattigoDecryptor();
  int chainIndex = c.getChainIndex();
  // The ciphertext's chain index is stored beside the decrypted handle; the scale needs no such
  // copy, as getScale reads it from the handle.
  p.hold(latticpp::decryptNew(dec, c.getCiphertext()), chainIndex);
}

void LattigoEncoder::encodeEncrypt(
    AbstractCiphertext& res,
    const std::vector<std::complex<double>>& values,
    int chainIndex) const
{
  AbstractEncoder::encodeEncrypt(res, realParts(values), chainIndex);
}

} // namespace kestrova
