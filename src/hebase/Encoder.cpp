/*
 * Turns numbers into plaintext or ciphertext tiles and back, checking each request here and
 * leaving the work to one backend encoder. An encoding call resolves its chain index, then takes
 * the target tile's backend object, then calls the backend; encryption and decryption take the
 * source's object before the target's. The order matters because taking the target can fill an
 * empty tile, so what can be refused here is refused first. Source and target tiles must belong to
 * the encoder's context. Default device, scale and noise settings are held by the backend encoder,
 * not by this class.
 */
#include "hebase/Encoder.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/HeUtils.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/impl/AbstractMessage.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

namespace {

// The backend object of a tile that this encoder's context owns; a tile of
// another context, or an empty (moved-from) one, is refused before anything
// changes.
template <class T>
auto& ownImpl(const HeContext& he, const T& tile)
{
  // The context is compared before the backend object is touched, so a tile of another context is
  // reported as that even when it is also empty.
  he.validateSameContext(tile.getHeContext());
  return tile.getImpl();
}

// The backend object that an encoding, encryption or decryption overwrites:
// as ownImpl, but an empty (moved-from) tile receives a new empty one. The
// callers check everything else first, so that a refused call leaves the
// target as it was.
template <class T>
auto& targetImpl(const HeContext& he, T& tile)
{
  // An empty tile still knows its context, so this check works on it too. It must precede
  // getImplForOverwrite(), which would otherwise give a refused tile a new ciphertext or
  // plaintext.
  he.validateSameContext(tile.getHeContext());
  return tile.getImplForOverwrite();
}

// The context compared is the one the message itself reports. Callers run this before resolving
// the chain index and before touching the target, so a foreign message leaves the target alone.
const AbstractMessage& ownMessage(const HeContext& he, const MTile& tile)
{
  he.validateSameContext(tile.getMessage().getHeContext());
  return tile.getMessage();
}

} // namespace

Encoder::Encoder(const HeContext& he) : he(he), impl(he.getEncoder())
{
  // Places outputs where the context wants them from the start; this is read once, so a later
  // change of the context's default device does not reach this encoder by this route.
  const Device& d = he.getDefaultDevice();
  impl->setDefaultDevice(d.first, d.second);
}

Encoder::~Encoder() = default;

// Shared by encoding, encryption and getDefaultScale(), so a request means the same chain index in
// each. With a top of 12, -1 gives 12, 0 and 12 give themselves, and -2 or 13 throws.
int Encoder::validateChainIndex(int chainIndex) const
{
  // Without explicit chain indexes there is no range to check against, so even a request such as
  // 99 becomes -1 and does not throw.
  if (!he.getTraits().supportsExplicitChainIndices())
    return -1;
  const int top = he.getTopChainIndex();
  if (chainIndex >= -1 && chainIndex <= top)
    return chainIndex == -1 ? he.getTopChainIndex() : chainIndex;
  throw std::invalid_argument("Illegal chain index value " +
                              std::to_string(chainIndex) +
                              " where max=" + std::to_string(top));
}

// ----- Settings -----

void Encoder::setDefaultDevice(DeviceType type, int deviceId)
{
  // Both arguments are checked before the backend is called, so a refused type or id leaves the
  // current default device in place.
  DEVICE_TYPE_RANGE.check(type, "Encoder::setDefaultDevice");
  Device::checkId(deviceId, "Encoder::setDefaultDevice");
  impl->setDefaultDevice(type, deviceId);
}

Device Encoder::getDefaultDevice() const
{
  return impl->getDefaultDevice();
}

void Encoder::setDefaultScale(double scale)
{
  // -1 is the reset, as restoreDefaultScale().
  if (scale == -1) {
    // This has to come before the checks below, which refuse scales under 1 and would therefore
    // refuse the reset value as well.
    impl->restoreDefaultScale();
    return;
  }
  HeUtils::validateScale(scale);
  // Refusing here keeps the previous default scale and reports the problem at the setter, not at
  // some later encoding. A scale of 0.5, for instance, never reaches the backend.
  if (!HeUtils::isEncodableScale(scale))
    HeUtils::refuseUnencodableScale(
        scale, "Cannot set the default scale of an encoder to");
  impl->setDefaultScale(scale);
}

void Encoder::restoreDefaultScale()
{
  impl->restoreDefaultScale();
}

double Encoder::getDefaultScale(int chainIndex) const
{
  // The scale is asked for a resolved index, so on a backend with explicit chain indexes the
  // default argument yields the scale at the top of the chain.
  return impl->getDefaultScale(validateChainIndex(chainIndex));
}

void Encoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  impl->setDecryptAddedNoiseEnabled(enabled);
}

bool Encoder::getDecryptAddedNoiseEnabled() const
{
  return impl->getDecryptAddedNoiseEnabled();
}

void Encoder::setDecryptAddedNoisePrecision(int precision)
{
  impl->setDecryptAddedNoisePrecision(precision);
}

int Encoder::getDecryptAddedNoisePrecision() const
{
  return impl->getDecryptAddedNoisePrecision();
}

// ----- Encoding -----

void Encoder::encode(PTile& dst, long value, int chainIndex) const
{
  // Resolved in its own statement, not inside the call below: C++ leaves the evaluation order of
  // arguments open, and targetImpl() could then fill an empty dst before a bad index throws. The
  // other overloads keep the same order.
  const int ci = validateChainIndex(chainIndex);
  impl->encode(targetImpl(he, dst), value, ci);
}

void Encoder::encode(PTile& dst, int value, int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encode(targetImpl(he, dst), value, ci);
}

void Encoder::encode(PTile& dst, double value, int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encode(targetImpl(he, dst), value, ci);
}

void Encoder::encode(PTile& dst,
                     const std::complex<double>& value,
                     int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encode(targetImpl(he, dst), value, ci);
}

void Encoder::encode(PTile& dst,
                     const std::vector<int>& vals,
                     int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encode(targetImpl(he, dst), vals, ci);
}

void Encoder::encode(PTile& dst,
                     const std::vector<long>& vals,
                     int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encode(targetImpl(he, dst), vals, ci);
}

void Encoder::encode(PTile& dst,
                     const std::vector<double>& vals,
                     int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encode(targetImpl(he, dst), vals, ci);
}

void Encoder::encode(PTile& dst,
                     const std::vector<std::complex<double>>& vals,
                     int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encode(targetImpl(he, dst), vals, ci);
}

void Encoder::encode(PTile& dst, const MTile& src, int chainIndex) const
{
  // The source message is checked first, then the index, and the target last, since the target is
  // the one step that can change a tile.
  const AbstractMessage& message = ownMessage(he, src);
  const int ci = validateChainIndex(chainIndex);
  impl->encode(targetImpl(he, dst), message, ci);
}

// ----- Encryption -----

void Encoder::encrypt(CTile& dst, const PTile& src) const
{
  // Taking the plaintext first means an empty or foreign src throws while dst is still untouched.
  // No chain index is passed; the backend gets just the two objects.
  const AbstractPlaintext& plain = ownImpl(he, src);
  impl->encrypt(targetImpl(he, dst), plain);
}

void Encoder::encodeEncrypt(CTile& dst, long value, int chainIndex) const
{
  // As in encode(), the index is settled before dst is taken. The value goes to the backend in one
  // call, with no intermediate PTile for the caller to manage.
  const int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(targetImpl(he, dst), value, ci);
}

void Encoder::encodeEncrypt(CTile& dst, int value, int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(targetImpl(he, dst), value, ci);
}

void Encoder::encodeEncrypt(CTile& dst, double value, int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(targetImpl(he, dst), value, ci);
}

void Encoder::encodeEncrypt(CTile& dst,
                            const std::complex<double>& value,
                            int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(targetImpl(he, dst), value, ci);
}

void Encoder::encodeEncrypt(CTile& dst,
                            const std::vector<int>& vals,
                            int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(targetImpl(he, dst), vals, ci);
}

void Encoder::encodeEncrypt(CTile& dst,
                            const std::vector<long>& vals,
                            int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(targetImpl(he, dst), vals, ci);
}

void Encoder::encodeEncrypt(CTile& dst,
                            const std::vector<double>& vals,
                            int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(targetImpl(he, dst), vals, ci);
}

void Encoder::encodeEncrypt(CTile& dst,
                            const std::vector<std::complex<double>>& vals,
                            int chainIndex) const
{
  const int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(targetImpl(he, dst), vals, ci);
}

void Encoder::encodeEncrypt(CTile& dst, const MTile& src, int chainIndex) const
{
  // Same order as encoding from a message: source, index, then target.
  const AbstractMessage& message = ownMessage(he, src);
  const int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(targetImpl(he, dst), message, ci);
}

void Encoder::encryptTile(CTile& dst, const Tile& src) const
{
  // typeid compares the exact dynamic type, so a class derived from CTile would not match here and
  // would fail the assertion below.
  if (typeid(src) == typeid(CTile)) {
    he.validateSameContext(static_cast<const CTile&>(src).getHeContext());
    // Both tiles are checked because the assignment bypasses targetImpl(). An empty src is not
    // refused on this path: its copy is empty too, while an empty PTile throws in encrypt().
    he.validateSameContext(dst.getHeContext());
    dst = static_cast<const CTile&>(src);
    return;
  }
  always_assert(typeid(src) == typeid(PTile));
  encrypt(dst, static_cast<const PTile&>(src));
}

// ----- Decryption and decoding -----

void Encoder::decrypt(PTile& dst, const CTile& src) const
{
  // Mirror of encrypt(): the ciphertext is validated before dst may receive a new plaintext
  // object.
  const AbstractCiphertext& cipher = ownImpl(he, src);
  impl->decrypt(targetImpl(he, dst), cipher);
}

std::vector<int> Encoder::decodeInt(const PTile& src) const
{
  // Decoding has no target tile, so ownImpl() is the whole precondition: same context and not
  // empty. The other decode and decryptDecode forms rely on it likewise.
  return impl->decodeInt(ownImpl(he, src));
}

std::vector<long> Encoder::decodeLong(const PTile& src) const
{
  return impl->decodeLong(ownImpl(he, src));
}

std::vector<double> Encoder::decodeDouble(const PTile& src) const
{
  return impl->decodeDouble(ownImpl(he, src));
}

std::vector<std::complex<double>> Encoder::decodeComplex(
    const PTile& src) const
{
  return impl->decodeComplex(ownImpl(he, src));
}

std::vector<int> Encoder::decryptDecodeInt(const CTile& src) const
{
  return impl->decryptDecodeInt(ownImpl(he, src));
}

std::vector<long> Encoder::decryptDecodeLong(const CTile& src) const
{
  return impl->decryptDecodeLong(ownImpl(he, src));
}

std::vector<double> Encoder::decryptDecodeDouble(const CTile& src) const
{
  return impl->decryptDecodeDouble(ownImpl(he, src));
}

std::vector<std::complex<double>> Encoder::decryptDecodeComplex(
    const CTile& src) const
{
  return impl->decryptDecodeComplex(ownImpl(he, src));
}

std::vector<double> Encoder::decryptDecodeTileDouble(const Tile& t) const
{
  // Dispatch is on the exact type, as in encryptTile(). Context and emptiness are checked by the
  // method chosen, not here.
  if (typeid(t) == typeid(CTile))
    return decryptDecodeDouble(static_cast<const CTile&>(t));
  always_assert(typeid(t) == typeid(PTile));
  return decodeDouble(static_cast<const PTile&>(t));
}

// ----- Checks -----

double Encoder::assertEquals(const CTile& c,
                             const std::string& title,
                             const std::vector<int>& expected_vals,
                             double eps,
                             bool percent) const
{
  // The overloads differ just in the type of the expected values; the comparison and its report
  // belong to the backend encoder, after the usual check of the tile.
  return impl->assertEquals(ownImpl(he, c), title, expected_vals, eps, percent);
}

double Encoder::assertEquals(const CTile& c,
                             const std::string& title,
                             const std::vector<long>& expected_vals,
                             double eps,
                             bool percent) const
{
  return impl->assertEquals(ownImpl(he, c), title, expected_vals, eps, percent);
}

double Encoder::assertEquals(const CTile& c,
                             const std::string& title,
                             const std::vector<double>& expected_vals,
                             double eps,
                             bool percent) const
{
  return impl->assertEquals(ownImpl(he, c), title, expected_vals, eps, percent);
}

double Encoder::assertEquals(
    const CTile& c,
    const std::string& title,
    const std::vector<std::complex<double>>& expected_vals,
    double eps,
    bool percent) const
{
  return impl->assertEquals(ownImpl(he, c), title, expected_vals, eps, percent);
}

void Encoder::printErrorStats(CTile& actual_c,
                              std::vector<double> expected_z,
                              std::ostream& out,
                              bool as_csv) const
{
  // Decryption runs before the size checks, so a foreign or empty tile is reported ahead of a
  // short expected_z.
  const std::vector<std::complex<double>> actual =
      decryptDecodeComplex(actual_c);
  const int slots = he.slotCount();
  // The guard keeps a negative slot count from wrapping to a huge size_t and driving the loop
  // below.
  const size_t n = slots > 0 ? static_cast<size_t>(slots) : 0;
  // The statistics cover every slot of the context; refuse inputs that do
  // not hold that many values rather than reading past them.
  if (expected_z.size() < n)
    throw std::invalid_argument(
        "printErrorStats: expected values vector holds " +
        std::to_string(expected_z.size()) + " values, while the context has " +
        std::to_string(n) + " slots");
  if (actual.size() < n)
    throw std::invalid_argument(
        "printErrorStats: the tile decodes to " + std::to_string(actual.size()) +
        " values, while the context has " + std::to_string(n) + " slots");

  // One pass gathers sums and sums of squares, from which means and deviations follow without
  // storing the differences.
  double sumAbs = 0, sumSq = 0, sumPct = 0, sumPctSq = 0;
  double maxAbs = 0, maxAbsPct = 0, maxPct = 0;
  size_t maxAbsSlot = 0, maxPctSlot = 0;
  for (size_t i = 0; i < n; ++i) {
    // Only the real part is compared; an imaginary part in the decoded slot does not show up in
    // the statistics.
    const double a = actual[i].real();
    const double d = a - expected_z[i];
    const double absDiff = std::abs(d);
    // The percentage is relative to the actual value, not the expected one: actual 2 against
    // expected 1.5 gives 25. For an actual 0 the division is avoided and the absolute difference
    // times 100 is used, so expected 0.01 gives 1.
    const double pct = a != 0 ? std::abs(d * 100 / a) : absDiff * 100;
    sumAbs += absDiff;
    sumSq += d * d;
    sumPct += pct;
    sumPctSq += pct * pct;
    // Strict comparison keeps the first slot among equals, and slot 0 when no slot differs. The
    // two maxima are tracked apart because a small value can have the largest percentage but a
    // tiny difference.
    if (absDiff > maxAbs) {
      maxAbs = absDiff;
      maxAbsSlot = i;
      maxAbsPct = pct;
    }
    if (pct > maxPct) {
      maxPct = pct;
      maxPctSlot = i;
    }
  }
  const double count = static_cast<double>(n);
  const double meanAbs = sumAbs / count;
  // Population deviation as the mean of squares minus the squared mean: differences 1 and 3 give 5
  // - 4, so 1. std::abs stops a slightly negative rounding result from turning the root into NaN.
  const double stdAbs = std::sqrt(std::abs(sumSq / count - meanAbs * meanAbs));
  const double meanPct = sumPct / count;
  const double stdPct =
      std::sqrt(std::abs(sumPctSq / count - meanPct * meanPct));

  if (as_csv) {
    out << maxAbs << ", " << meanAbs << ", " << stdAbs;
    return;
  }
  // This must return before the maximum lines below, which index slot 0 and would read past the
  // end of empty vectors.
  if (n == 0) {
    // Nothing to point at: report the (undefined) means only.
    out << "Mean diff :" << " diff=" << meanAbs << " diff%= " << meanPct
        << std::endl;
    out << "STD diff  :" << " diff=" << stdAbs << " diff%= " << stdPct
        << std::endl;
    return;
  }
  out << "Max diff  : expected=" << expected_z[maxAbsSlot]
      << " actual=" << actual[maxAbsSlot].real() << " diff=" << maxAbs
      << " diff%=" << maxAbsPct << "%" << std::endl;
  // The difference is recomputed for this slot because maxAbs may belong to another one.
  out << "Max diff% : expected=" << expected_z[maxPctSlot]
      << " actual=" << actual[maxPctSlot].real()
      << " diff=" << std::abs(expected_z[maxPctSlot] - actual[maxPctSlot].real())
      << " diff%=" << maxPct << "%" << std::endl;
  out << "Mean diff :" << " diff=" << meanAbs << " diff%= " << meanPct
      << std::endl;
  out << "STD diff  :" << " diff=" << stdAbs << " diff%= " << stdPct
      << std::endl;
}

} // namespace kestrova
