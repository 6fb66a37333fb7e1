/*
 * Turns numbers into CKKS plaintexts and plaintexts into ciphertexts, and back again, with the
 * engine objects of one context. The encode overloads meet in one template, which settles the
 * scale and the level, refuses a scale or a value that does not fit, and only then lets the engine
 * write; decoding runs through a second template. Encryption checks the range again on the
 * plaintext as it stands, and decryption needs the secret key. The explicit scale is mutable state
 * that encoding reads without a lock, so it must not change while another thread encodes.
 */
#include "hebase/seal/SealCkksEncoder.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "hebase/impl/BackendCast.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeUtils.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "rlwe/CKKSEncoder.h"
#include "rlwe/Context.h"
#include "rlwe/Ciphertext.h"
#include "rlwe/Decryptor.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Plaintext.h"

namespace kestrova {

namespace {

// Refuses, before anything is encoded, a value of larger magnitude than the
// chain index and scale can hold (HeUtils::encodableMagnitude).
template <class Values>
void checkMagnitudes(const SealCkksContext& he, const Values& values,
                     double scale, int chainIndex)
{
  const HeUtils::EncodingPlace place = he.placeAt(chainIndex, scale);
  // Decided at compile time: the branch not taken is never instantiated, so the check for one
  // number need not accept a vector, nor the other way round.
  if constexpr (std::is_same_v<Values, double>)
    HeUtils::checkEncodableMagnitude(values, place);
  else
    HeUtils::checkEncodableMagnitudes(values, place);
}

// Refuses, before anything is encoded, a scale below the smallest one a value
// can be encoded with: the lower side of the range whose upper side
// checkMagnitudes guards.
void checkScale(double scale, int chainIndex)
{
  // With a scale of 0.25, for example, the value 1 would become 0.25 and round to the coefficient
  // 0, losing the value without a sign of it.
  if (!HeUtils::isEncodableScale(scale))
    HeUtils::refuseUnencodableScale(
        scale, "Cannot encode at chain index " + std::to_string(chainIndex) +
                   " with scale");
}

// Encodes one number or a vector of them into res, a SealCkksPlaintext, at the
// encoder's scale for the chain index.
template <class Values>
void encodeWith(const SealCkksEncoder& encoder, const SealCkksContext& he,
                AbstractPlaintext& res, const Values& values, int chainIndex)
{
  KestrovaTimer timer("SEAL::encode");
  SealCkksPlaintext& p = backendCast<SealCkksPlaintext>(res, he, "a plaintext");
  double scale = encoder.getDefaultScale(chainIndex);
  // Throws for a chain index above the top, so such an index does not get as far as placeAt, which
  // takes only 0 to the top.
  SealCkksContext::ParmsId parmsId = he.getParmsId(chainIndex);
  // The scale comes first because the largest value allowed is worked out by dividing by it.
  checkScale(scale, chainIndex);
  checkMagnitudes(he, values, scale, chainIndex);
  he.getCkksEncoder().encode(values, parmsId, scale, p.getPlaintext());
}

// Decodes src, a SealCkksPlaintext, into one value of type T a slot.
template <class T>
std::vector<T> decodeAs(const SealCkksContext& he, const AbstractPlaintext& src)
{
  KestrovaTimer timer("SEAL::decode");
  const SealCkksPlaintext& p = backendCast<SealCkksPlaintext>(src, he, "a plaintext");
  // One entry a slot, however few values were encoded; a caller that wants its own length back has
  // to cut the result.
  std::vector<T> res(he.getCkksEncoder().slot_count());
  he.getCkksEncoder().decode(p.getPlaintext(), res);
  return res;
}

} // namespace

SealCkksEncoder::SealCkksEncoder(const SealCkksContext& he) : he(he)
{
}

SealCkksEncoder::~SealCkksEncoder() = default;

void SealCkksEncoder::setDefaultScale(double scale)
{
  // -1 means that none is set: the context decides.
  if (scale != -1 && !HeUtils::isEncodableScale(scale))
    HeUtils::refuseUnencodableScale(
        scale, "Cannot set the default scale of an encoder to");
  // Reached only with -1 or an encodable scale, so a refused call leaves the earlier setting in
  // force. Plaintexts that are already encoded keep the scale they have.
  defaultScale = scale;
}

void SealCkksEncoder::restoreDefaultScale()
{
  defaultScale = -1;
}

double SealCkksEncoder::getDefaultScale(int chainIndex) const
{
  // The exact comparison is sound: -1 is stored without rounding, and setDefaultScale refuses
  // scales below 1, so no explicit scale can be mistaken for the marker.
  if (defaultScale != -1)
    return defaultScale;
  return he.getEncodingScale(chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             long value,
                             int chainIndex) const
{
  // A double holds integers exactly only up to 2^53; 9007199254740993, which is 2^53 + 1, is
  // encoded as 9007199254740992.
  encode(res, static_cast<double>(value), chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             double value,
                             int chainIndex) const
{
  encodeWith(*this, he, res, value, chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             const std::vector<double>& values,
                             int chainIndex) const
{
  encodeWith(*this, he, res, values, chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             const std::vector<std::complex<double>>& values,
                             int chainIndex) const
{
  encodeWith(*this, he, res, values, chainIndex);
}

void SealCkksEncoder::encrypt(AbstractCiphertext& res,
                              const AbstractPlaintext& src) const
{
  KestrovaTimer timer("SEAL::encrypt");
  SealCkksCiphertext& c = backendCast<SealCkksCiphertext>(res, he, "a ciphertext");
  const SealCkksPlaintext& p = backendCast<SealCkksPlaintext>(src, he, "a plaintext");
  // The check in encode does not cover this case: setScale or load may since have given the
  // plaintext another scale. An empty plaintext fails here too, as getChainIndex throws for it.
  HeUtils::checkEncryptable(he.placeAt(p.getChainIndex(), p.getScale()),
                             "SealCkksEncoder::encrypt");
  he.getEncryptor().encrypt(p.getPlaintext(), c.getCiphertext());
  // Comes last, so it is not reached when the context has no public key and getEncryptor throws.
  c.encrypted();
}

void SealCkksEncoder::decrypt(AbstractPlaintext& res,
                              const AbstractCiphertext& src) const
{
  KestrovaTimer timer("SEAL::decrypt");
  const SealCkksCiphertext& c = backendCast<SealCkksCiphertext>(src, he, "a ciphertext");
  SealCkksPlaintext& p = backendCast<SealCkksPlaintext>(res, he, "a plaintext");
  // Checked before the decryptor is fetched, so that a context loaded without its secret key gives
  // a clear error.
  if (!he.hasSecretKey())
    throw std::runtime_error("This context has no secret key");
  he.getDecryptor().decrypt(c.getCiphertext(), p.getPlaintext());
}

std::vector<double> SealCkksEncoder::decodeDouble(
    const AbstractPlaintext& src) const
{
  return decodeAs<double>(he, src);
}

std::vector<std::complex<double>> SealCkksEncoder::decodeComplex(
    const AbstractPlaintext& src) const
{
  return decodeAs<std::complex<double>>(he, src);
}

const HeContext& SealCkksEncoder::getHeContext() const
{
  return he;
}

} // namespace kestrova
