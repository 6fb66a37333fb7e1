/*
 * Moves values between user vectors, plaintexts and ciphertexts without real encryption. Encoding
 * multiplies by a scale and picks a chain index; encrypting and decrypting copy the encoded slots,
 * scale and index unchanged, so a round trip loses nothing beyond the rounding of the scaling.
 * Both encode overloads meet in encodeValues. The extended encoder adds an adjustable scale and
 * places its results on a default device.
 */
#include "support/ClearTestEncoder.h"

#include <stdexcept>
#include <string>

#include "support/ClearTestCiphertext.h"
#include "support/ClearTestContext.h"
#include "support/ClearTestPlaintext.h"

namespace kestrova {

ClearTestEncoder::ClearTestEncoder(const ClearTestContext& he) : he(he)
{
}

ClearTestEncoder::~ClearTestEncoder() = default;

double ClearTestEncoder::encodingScale() const
{
  return he.getOptions().defaultScale;
}

void ClearTestEncoder::encodeValues(
    AbstractPlaintext& p,
    const std::vector<std::complex<double>>& vals,
    int chainIndex) const
{
  auto& pt = dynamic_cast<ClearTestPlaintext&>(p);
  const int slots = he.slotCount();
  // Too many values are refused, while fewer are accepted and padded with zeros below.
  if (static_cast<int>(vals.size()) > slots)
    throw std::invalid_argument("ClearTest: " + std::to_string(vals.size()) +
                                " values for " + std::to_string(slots) +
                                " slots");
  int ci = chainIndex;
  if (he.getTraits().supportsExplicitChainIndices()) {
    // With a top index of 5, -1 selects 5, 0 to 5 are taken as given, and 6 or -2 throws.
    if (ci == -1)
      ci = he.getTopChainIndex();
    if (ci < 0 || ci > he.getTopChainIndex())
      throw std::invalid_argument("ClearTest: chain index " +
                                  std::to_string(chainIndex));
  } else {
    // The backend chooses the chain index itself; the received value is
    // only logged.
    ci = he.getTopChainIndex();
  }
  const double scale = encodingScale();
  const bool complex = he.getTraits().supportsComplexNumbers();
  // Resets every slot first, so a reused plaintext keeps nothing from its earlier contents.
  pt.encoded.assign(slots, std::complex<double>(0, 0));
  // At scale 16, 1.5+2i is stored as 24+32i; without complex support the imaginary part is dropped
  // and 24 remains.
  for (size_t i = 0; i < vals.size(); ++i)
    pt.encoded[i] = (complex ? vals[i] : std::complex<double>(vals[i].real(), 0)) *
                    scale;
  pt.scale = scale;
  pt.chainIndex = ci;
  // Logs the index as received, not the resolved one, so a test can tell a caller that passed -1
  // from one that named the top index.
  he.record("enc.encode(" + std::to_string(chainIndex) + ")");
}

void ClearTestEncoder::encode(AbstractPlaintext& p,
                              const std::vector<double>& vals,
                              int chainIndex) const
{
  // Each real number becomes a complex one with a zero imaginary part, so both overloads share the
  // same checks and scaling.
  encodeValues(
      p, std::vector<std::complex<double>>(vals.begin(), vals.end()), chainIndex);
}

void ClearTestEncoder::encode(AbstractPlaintext& p,
                              const std::vector<std::complex<double>>& vals,
                              int chainIndex) const
{
  encodeValues(p, vals, chainIndex);
}

std::vector<double> ClearTestEncoder::decodeDouble(
    const AbstractPlaintext& p) const
{
  const auto& pt = dynamic_cast<const ClearTestPlaintext&>(p);
  std::vector<double> res;
  // Imaginary parts are dropped silently; decodeComplex is the way to see them.
  for (const auto& v : pt.values())
    res.push_back(v.real());
  return res;
}

std::vector<std::complex<double>> ClearTestEncoder::decodeComplex(
    const AbstractPlaintext& p) const
{
  return dynamic_cast<const ClearTestPlaintext&>(p).values();
}

void ClearTestEncoder::encrypt(AbstractCiphertext& c,
                               const AbstractPlaintext& p) const
{
  auto& ct = dynamic_cast<ClearTestCiphertext&>(c);
  const auto& pt = dynamic_cast<const ClearTestPlaintext&>(p);
  ct.encoded = pt.encoded;
  ct.scale = pt.scale;
  ct.chainIndex = pt.chainIndex;
  // This makes the ciphertext usable, as arithmetic, decryption and bootstrapping reject an empty
  // one.
  ct.empty = false;
  // A reused ciphertext may still carry the flag from an earlier product with zeros.
  ct.transparent = false;
  he.record("enc.encrypt");
}

void ClearTestEncoder::decrypt(AbstractPlaintext& p,
                               const AbstractCiphertext& c) const
{
  // Comes first, so without a key the call fails in the same way whether or not the ciphertext is
  // empty, and the plaintext is left untouched.
  if (!he.hasSecretKey())
    throw std::runtime_error("ClearTest: no secret key");
  const auto& ct = dynamic_cast<const ClearTestCiphertext&>(c);
  if (ct.empty)
    throw std::runtime_error("ClearTest: decrypting an empty ciphertext");
  auto& pt = dynamic_cast<ClearTestPlaintext&>(p);
  pt.encoded = ct.encoded;
  pt.scale = ct.scale;
  // The plaintext takes over the ciphertext's current index, so it shows the levels already
  // consumed.
  pt.chainIndex = ct.chainIndex;
  he.record("enc.decrypt");
}

const HeContext& ClearTestEncoder::getHeContext() const
{
  return he;
}

// ----- Extended variant -----

ClearTestEncoderExt::ClearTestEncoderExt(const ClearTestContext& he)
    : ClearTestEncoder(he), scale(he.getOptions().defaultScale)
{
}

double ClearTestEncoderExt::encodingScale() const
{
  return scale;
}

void ClearTestEncoderExt::setDefaultScale(double s)
{
  // Affects later encodings only; each plaintext stores the scale it was encoded with and still
  // decodes correctly.
  scale = s;
}

double ClearTestEncoderExt::getDefaultScale(int) const
{
  return scale;
}

void ClearTestEncoderExt::restoreDefaultScale()
{
  scale = he.getOptions().defaultScale;
}

void ClearTestEncoderExt::encode(AbstractPlaintext& p,
                                 const std::vector<double>& vals,
                                 int chainIndex) const
{
  ClearTestEncoder::encode(p, vals, chainIndex);
  // The base encoder does no placement, so the result is moved once encoding has succeeded.
  p.toDevice(defaultDevice.first, defaultDevice.second);
}

void ClearTestEncoderExt::encode(AbstractPlaintext& p,
                                 const std::vector<std::complex<double>>& vals,
                                 int chainIndex) const
{
  ClearTestEncoder::encode(p, vals, chainIndex);
  p.toDevice(defaultDevice.first, defaultDevice.second);
}

void ClearTestEncoderExt::encrypt(AbstractCiphertext& c,
                                  const AbstractPlaintext& p) const
{
  ClearTestEncoder::encrypt(c, p);
  // The ciphertext goes to the encoder's default device, not to wherever the plaintext is.
  c.toDevice(defaultDevice.first, defaultDevice.second);
}

} // namespace kestrova
