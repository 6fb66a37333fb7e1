#include "hebase/mockup/DebugEncoder.h"

#include <cmath>
#include <stdexcept>

#include "hebase/impl/BackendCast.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugPlaintext.h"

namespace kestrova {

namespace {

// The second side must decode to at least as many values as the first; the
// differences are taken position by position.
void checkSecondSize(size_t firstSize, size_t secondSize)
{
  if (secondSize < firstSize)
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
}

} // namespace

DebugEncoder::DebugEncoder(const DebugContext& context)
    : debugContext(context),
      first(context.getFirstContext().getEncoder()),
      second(context.getSecondContext().getEncoder())
{
}

DebugEncoder::~DebugEncoder() = default;

void DebugEncoder::setDefaultDevice(DeviceType type, int id)
{
  AbstractEncoder::setDefaultDevice(type, id);
  first->setDefaultDevice(type, id);
  second->setDefaultDevice(type, id);
}

void DebugEncoder::setDefaultScale(double scale)
{
  first->setDefaultScale(scale);
  second->setDefaultScale(scale);
}

double DebugEncoder::getDefaultScale(int chainIndex) const
{
  return first->getDefaultScale(chainIndex);
}

void DebugEncoder::restoreDefaultScale()
{
  first->restoreDefaultScale();
  second->restoreDefaultScale();
}

void DebugEncoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  first->setDecryptAddedNoiseEnabled(enabled);
}

bool DebugEncoder::getDecryptAddedNoiseEnabled() const
{
  return first->getDecryptAddedNoiseEnabled();
}

void DebugEncoder::setDecryptAddedNoisePrecision(int precision)
{
  first->setDecryptAddedNoisePrecision(precision);
}

int DebugEncoder::getDecryptAddedNoisePrecision() const
{
  return first->getDecryptAddedNoisePrecision();
}

void DebugEncoder::encode(AbstractPlaintext& p,
                          const std::vector<double>& vals,
                          int chainIndex) const
{
  DebugPlaintext& dp = backendCast<DebugPlaintext>(p, debugContext, "a plaintext");
  first->encode(dp.getFirst(), vals, chainIndex);
  second->encode(dp.getSecond(), vals, chainIndex);
}

void DebugEncoder::encode(AbstractPlaintext& p,
                          const std::vector<std::complex<double>>& vals,
                          int chainIndex) const
{
  DebugPlaintext& dp = backendCast<DebugPlaintext>(p, debugContext, "a plaintext");
  first->encode(dp.getFirst(), vals, chainIndex);
  second->encode(dp.getSecond(), vals, chainIndex);
}

std::vector<double> DebugEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  const DebugPlaintext& dp = backendCast<DebugPlaintext>(p, debugContext, "a plaintext");
  return first->decodeDouble(dp.getFirst());
}

std::vector<std::complex<double>> DebugEncoder::decodeComplex(
    const AbstractPlaintext& p) const
{
  const DebugPlaintext& dp = backendCast<DebugPlaintext>(p, debugContext, "a plaintext");
  return first->decodeComplex(dp.getFirst());
}

void DebugEncoder::encrypt(AbstractCiphertext& c,
                           const AbstractPlaintext& p) const
{
  DebugCiphertext& dc = backendCast<DebugCiphertext>(c, debugContext, "a ciphertext");
  const DebugPlaintext& dp = backendCast<DebugPlaintext>(p, debugContext, "a plaintext");
  first->encrypt(dc.getFirst(), dp.getFirst());
  second->encrypt(dc.getSecond(), dp.getSecond());
}

void DebugEncoder::decrypt(AbstractPlaintext& p,
                           const AbstractCiphertext& c) const
{
  DebugPlaintext& dp = backendCast<DebugPlaintext>(p, debugContext, "a plaintext");
  const DebugCiphertext& dc = backendCast<DebugCiphertext>(c, debugContext, "a ciphertext");
  first->decrypt(dp.getFirst(), dc.getFirst());
  second->decrypt(dp.getSecond(), dc.getSecond());
}

const HeContext& DebugEncoder::getHeContext() const
{
  return debugContext;
}

std::vector<double> DebugEncoder::diffDouble(const DebugCiphertext& c) const
{
  std::vector<double> v1 = first->decryptDecodeDouble(c.getFirst());
  std::vector<double> v2 = second->decryptDecodeDouble(c.getSecond());
  checkSecondSize(v1.size(), v2.size());
  std::vector<double> res(v1.size());
  for (size_t i = 0; i < v1.size(); ++i)
    res[i] = v1[i] - v2[i];
  return res;
}

std::vector<double> DebugEncoder::diffComplex(const DebugCiphertext& c) const
{
  std::vector<std::complex<double>> v1 = first->decryptDecodeComplex(c.getFirst());
  std::vector<std::complex<double>> v2 =
      second->decryptDecodeComplex(c.getSecond());
  checkSecondSize(v1.size(), v2.size());
  std::vector<double> res(v1.size());
  for (size_t i = 0; i < v1.size(); ++i)
    res[i] = std::abs(v1[i] - v2[i]);
  return res;
}

} // namespace kestrova
