#include "hebase/seal/SealCkksEncoder.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <sstream>
#include <stdexcept>
#include <string>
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

// The magnitudes of the values to encode.
std::vector<double> magnitudes(double v)
{
  return {std::abs(v)};
}

std::vector<double> magnitudes(const std::vector<double>& v)
{
  std::vector<double> res;
  res.reserve(v.size());
  for (double x : v)
    res.push_back(std::abs(x));
  return res;
}

std::vector<double> magnitudes(const std::vector<std::complex<double>>& v)
{
  std::vector<double> res;
  res.reserve(v.size());
  for (const std::complex<double>& x : v)
    res.push_back(std::abs(x));
  return res;
}

// The largest magnitude a value encoded at the level of parmsId and the
// scale can have:
// - half the modulus of the level divided by the scale, beyond which the
//   encoding wraps around the modulus; and
// - unless every slot holds the same value, the larger of
//   2^integerPartPrecision (the range the context was set up for) and 2^33: the encoder computes in double precision, rounding every
//   slot by about 2^-53 times the largest magnitude encoded, and beyond 2^33
//   that rounding would exceed 2^-20 in the other slots. Values between the
//   context's range and 2^33 are legitimate where the modulus has room for
//   them (the bootstrap's modular reduction encodes such values).
double encodableLimit(const SealCkksContext& he, const rlwe::ContextData& level,
                      double scale, bool constant)
{
  const double room =
      std::ldexp(1.0, level.total_coeff_modulus_bit_count() - 1) / scale;
  // A constant (one value in every slot) has no other slot to wreck: only
  // the modulus bounds it. Large polynomial coefficients at a high chain
  // index are encoded this way.
  if (constant)
    return room;
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  const double precision =
      std::ldexp(1.0, std::max(req.integerPartPrecision, 33));
  return std::min(room, precision);
}

// Whether every slot gets the same value (a single value always does).
bool holdsOneValue(double)
{
  return true;
}

template <class T>
bool holdsOneValue(const std::vector<T>& values)
{
  return std::adjacent_find(values.begin(), values.end(),
                            [](const T& a, const T& b) { return a != b; }) ==
         values.end();
}

// Refuses, before anything is encoded, a value of larger magnitude than
// encodableLimit.
template <class Values>
void checkMagnitudes(const SealCkksContext& he, const Values& values,
                     const SealCkksContext::ParmsId& parmsId, double scale,
                     int chainIndex)
{
  auto level = he.getSealContext().get_context_data(parmsId);
  if (!level)
    return; // the engine's encoder reports the id
  const double limit =
      encodableLimit(he, *level, scale, holdsOneValue(values));
  for (double m : magnitudes(values)) {
    if (m <= limit)
      continue;
    std::ostringstream text;
    text << "Cannot encode the value of magnitude " << m << " at chain index "
         << chainIndex << " and scale " << scale
         << ": the largest magnitude this context can hold there is " << limit
         << " (the smaller of half the modulus of the chain index divided by "
            "the scale, and the larger of 2^integerPartPrecision and "
            "2^33)";
    throw std::invalid_argument(text.str());
  }
}

// Refuses, before anything is encoded, a scale below the smallest one a value
// can be encoded with: the lower side of the range whose upper side
// checkMagnitudes guards (half the modulus of the chain index divided by the
// scale).
void checkScale(double scale, int chainIndex)
{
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
  SealCkksContext::ParmsId parmsId = he.getParmsId(chainIndex);
  checkScale(scale, chainIndex);
  checkMagnitudes(he, values, parmsId, scale, chainIndex);
  he.getCkksEncoder().encode(values, parmsId, scale, p.getPlaintext());
}

// Decodes src, a SealCkksPlaintext, into one value of type T a slot.
template <class T>
std::vector<T> decodeAs(const SealCkksContext& he, const AbstractPlaintext& src)
{
  KestrovaTimer timer("SEAL::decode");
  const SealCkksPlaintext& p = backendCast<SealCkksPlaintext>(src, he, "a plaintext");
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
  defaultScale = scale;
}

void SealCkksEncoder::restoreDefaultScale()
{
  defaultScale = -1;
}

double SealCkksEncoder::getDefaultScale(int chainIndex) const
{
  if (defaultScale != -1)
    return defaultScale;
  if (he.getUseAccurateScaling())
    return he.getAccurateScale(chainIndex);
  return he.getDefaultScale();
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             long value,
                             int chainIndex) const
{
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
  he.getEncryptor().encrypt(p.getPlaintext(), c.getCiphertext());
}

void SealCkksEncoder::decrypt(AbstractPlaintext& res,
                              const AbstractCiphertext& src) const
{
  KestrovaTimer timer("SEAL::decrypt");
  const SealCkksCiphertext& c = backendCast<SealCkksCiphertext>(src, he, "a ciphertext");
  SealCkksPlaintext& p = backendCast<SealCkksPlaintext>(res, he, "a plaintext");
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
