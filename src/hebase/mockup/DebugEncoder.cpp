/*
 * Runs encoding, encryption and decryption on a pair of backends, handing each side's object to
 * the encoder of that side's own context. Work on a plaintext or ciphertext casts the arguments to
 * the debug types, has the first encoder and then the second fill fresh objects, and swaps both
 * into the target together. Decoding and the default scale are answered from the first side alone,
 * while the diff methods decrypt both sides and subtract them slot by slot. The encoder remembers
 * the last default scale that both sides accepted, so a refusal by the second can be undone on the
 * first.
 */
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
  // A longer second side passes and its surplus values are ignored: sizes 4 and 8 compare four
  // slots, while 8 and 4 throw. Without this check the loops over the first size would read past
  // the end of the second vector.
  if (secondSize < firstSize)
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
}

} // namespace

// The context is held by reference and must outlive the encoder, which asks it for new sides on
// later calls.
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
  // A refusal here leaves at once, before the second side or the remembered scale has changed.
  first->setDefaultScale(scale);
  try {
    second->setDefaultScale(scale);
  } catch (...) {
    putBackFirstDefaultScale();
    throw;
  }
  // Recorded only after both sides took the scale, because the catch branch needs the earlier
  // value. If 1024 is in force and the second side refuses 2048, the first is set back to 1024.
  defaultScale = scale;
}

// An empty defaultScale means no explicit scale is in force, so the first side returns to its own
// default instead of a remembered number.
void DebugEncoder::putBackFirstDefaultScale()
{
  if (defaultScale)
    first->setDefaultScale(*defaultScale);
  else
    first->restoreDefaultScale();
}

double DebugEncoder::getDefaultScale(int chainIndex) const
{
  return first->getDefaultScale(chainIndex);
}

void DebugEncoder::restoreDefaultScale()
{
  first->restoreDefaultScale();
  try {
    second->restoreDefaultScale();
  } catch (...) {
    putBackFirstDefaultScale();
    throw;
  }
  // Cleared last: until both sides have restored, the old scale is still needed to put the first
  // one back.
  defaultScale.reset();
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

// The encodings, encryptions and decryptions below write into new sides and
// put them in place once both are written: a side that refuses leaves both
// sides of the target as they were.

template <class Values>
void DebugEncoder::encodeBoth(AbstractPlaintext& p, const Values& vals, int chainIndex) const
{
  // The cast comes first, so a plaintext of another kind is refused before any encoding work. Both
  // sides receive the same values and chain index.
  DebugPlaintext& dp = backendCast<DebugPlaintext>(p, debugContext, "a plaintext");
  std::shared_ptr<AbstractPlaintext> a = newPlain(0);
  first->encode(*a, vals, chainIndex);
  std::shared_ptr<AbstractPlaintext> b = newPlain(1);
  second->encode(*b, vals, chainIndex);
  dp.replaceSides(std::move(a), std::move(b));
}

void DebugEncoder::encode(AbstractPlaintext& p,
                          const std::vector<double>& vals,
                          int chainIndex) const
{
  encodeBoth(p, vals, chainIndex);
}

void DebugEncoder::encode(AbstractPlaintext& p,
                          const std::vector<std::complex<double>>& vals,
                          int chainIndex) const
{
  encodeBoth(p, vals, chainIndex);
}

void DebugEncoder::encode(AbstractPlaintext& p, long value, int chainIndex) const
{
  encodeBoth(p, value, chainIndex);
}

void DebugEncoder::encode(AbstractPlaintext& p,
                          const std::vector<long>& vals,
                          int chainIndex) const
{
  encodeBoth(p, vals, chainIndex);
}

void DebugEncoder::encodeEncrypt(AbstractCiphertext& c,
                                 const std::vector<long>& vals,
                                 int chainIndex) const
{
  DebugCiphertext& dc = backendCast<DebugCiphertext>(c, debugContext, "a ciphertext");
  std::shared_ptr<AbstractCiphertext> a =
      debugContext.getFirstContext().createAbstractCipher();
  first->encodeEncrypt(*a, vals, chainIndex);
  std::shared_ptr<AbstractCiphertext> b =
      debugContext.getSecondContext().createAbstractCipher();
  second->encodeEncrypt(*b, vals, chainIndex);
  dc.replaceSides(std::move(a), std::move(b));
}

std::vector<double> DebugEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  const DebugPlaintext& dp = backendCast<DebugPlaintext>(p, debugContext, "a plaintext");
  // The second side's plaintext is not consulted, so a difference between the sides does not show
  // here.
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
  std::shared_ptr<AbstractCiphertext> a =
      debugContext.getFirstContext().createAbstractCipher();
  first->encrypt(*a, dp.getFirst());
  std::shared_ptr<AbstractCiphertext> b =
      debugContext.getSecondContext().createAbstractCipher();
  second->encrypt(*b, dp.getSecond());
  dc.replaceSides(std::move(a), std::move(b));
}

void DebugEncoder::decrypt(AbstractPlaintext& p,
                           const AbstractCiphertext& c) const
{
  DebugPlaintext& dp = backendCast<DebugPlaintext>(p, debugContext, "a plaintext");
  const DebugCiphertext& dc = backendCast<DebugCiphertext>(c, debugContext, "a ciphertext");
  std::shared_ptr<AbstractPlaintext> a = newPlain(0);
  // Each side is decrypted directly, without the relinearized copy that the diff methods can fall
  // back on, so a backend's refusal reaches the caller and p keeps its old sides.
  first->decrypt(*a, dc.getFirst());
  std::shared_ptr<AbstractPlaintext> b = newPlain(1);
  second->decrypt(*b, dc.getSecond());
  dp.replaceSides(std::move(a), std::move(b));
}

std::shared_ptr<AbstractPlaintext> DebugEncoder::newPlain(int side) const
{
  // Side 0 is the first context; any other number selects the second.
  return (side == 0 ? debugContext.getFirstContext()
                    : debugContext.getSecondContext())
      .createAbstractPlain();
}

const HeContext& DebugEncoder::getHeContext() const
{
  return debugContext;
}

// The differences are signed, first minus second: 1.5 against 1.25 gives 0.25, and the reverse
// gives -0.25.
std::vector<double> DebugEncoder::diffDouble(const DebugCiphertext& c) const
{
  std::vector<double> v1 = DebugCiphertext::decryptSideDouble(*first, c.getFirst());
  std::vector<double> v2 =
      DebugCiphertext::decryptSideDouble(*second, c.getSecond());
  checkSecondSize(v1.size(), v2.size());
  std::vector<double> res(v1.size());
  for (size_t i = 0; i < v1.size(); ++i)
    res[i] = v1[i] - v2[i];
  return res;
}

std::vector<double> DebugEncoder::diffComplex(const DebugCiphertext& c) const
{
  std::vector<std::complex<double>> v1 =
      DebugCiphertext::decryptSideComplex(*first, c.getFirst());
  std::vector<std::complex<double>> v2 =
      DebugCiphertext::decryptSideComplex(*second, c.getSecond());
  checkSecondSize(v1.size(), v2.size());
  std::vector<double> res(v1.size());
  // The magnitude of the complex difference covers real and imaginary parts together and drops the
  // sign: a difference of 3+4i yields 5.
  for (size_t i = 0; i < v1.size(); ++i)
    res[i] = std::abs(v1[i] - v2[i]);
  return res;
}

} // namespace kestrova
