/*
 * Keeps a Lattigo plaintext handle together with its chain index, and encodes the values anew when
 * another chain index or scale is wanted. Content comes in through encodeValues, or ready-made
 * through hold, as after decryption. The handle and the chain index describe one encoding and must
 * change together. Parameters, encoder and the scale of each chain index come from the context,
 * which must outlive the plaintext.
 */
#include "hebase/lattigo/LattigoPlaintext.h"

#include <stdexcept>
#include <string>

#include "hebase/HeUtils.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/latticpp/Latticpp.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

LattigoPlaintext::LattigoPlaintext(const LattigoContext& he)
    : AbstractPlaintext(he), lattigoContext(he)
{
}

// Copying the handle is enough because no method here alters an encoded object in place: new
// values or a new chain index replace the handle by a fresh one, so the other copy keeps its
// content.
LattigoPlaintext::LattigoPlaintext(const LattigoPlaintext& src)
    : AbstractPlaintext(src.lattigoContext), lattigoContext(src.lattigoContext),
      plain(src.plain), chainIndex(src.chainIndex)
{
}

LattigoPlaintext::~LattigoPlaintext() = default;

std::shared_ptr<AbstractPlaintext> LattigoPlaintext::doClone() const
{
  TimerSectionGuard section("LattigoPlaintext::doClone");
  return std::make_shared<LattigoPlaintext>(*this);
}

// Must run before chainIndex is dereferenced, as it has no value until something is encoded or
// held.
void LattigoPlaintext::validateFilled(const char* operation) const
{
  if (plain.empty())
    throw std::runtime_error(std::string("LattigoPlaintext::") + operation +
                             " - the plaintext is empty");
}

int LattigoPlaintext::getChainIndex() const
{
  validateFilled("getChainIndex");
  return *chainIndex;
}

void LattigoPlaintext::setScale(double scale)
{
  if (!HeUtils::isEncodableScale(scale))
    HeUtils::refuseUnencodableScale(scale,
                                    "Cannot set the scale of a plaintext to");
  throw std::runtime_error("LattigoPlaintext::setScale - Not implemented");
}

double LattigoPlaintext::getScale() const
{
  // Unlike getChainIndex, this does not throw on an empty plaintext but reports the default scale.
  // After hold, the scale reported may differ from the accurate one of the chain index.
  if (plain.empty())
    return lattigoContext.getParamsScale();
  return latticpp::plaintextScale(plain);
}

int LattigoPlaintext::slotCount() const
{
  return lattigoContext.slotCount();
}

int64_t LattigoPlaintext::getEstimatedMemoryUsageBytes() const
{
  // For example, chain index 2 with 8192 slots gives 3 * 2 * 8192 * 8 = 393216 bytes.
  if (!chainIndex)
    return 0;
  // One polynomial of 2 * slots coefficients, an 8-byte word per prime.
  return (static_cast<int64_t>(*chainIndex) + 1) * 2 * static_cast<int64_t>(slotCount()) * 8;
}

LattigoPlaintext::Handle LattigoPlaintext::getPlaintext() const
{
  validateFilled("getPlaintext");
  return plain;
}

LattigoPlaintext::Handle LattigoPlaintext::encodedAt(
    const std::vector<double>& values,
    int level,
    double scale) const
{
  Handle fresh = latticpp::newPlaintext(lattigoContext.getParameters(), level);
  // The scale has to be set before encode, which takes no scale argument of its own.
  latticpp::setPlaintextScale(fresh, scale);
  latticpp::encode(lattigoContext.getLattigoEncoder(), values, fresh);
  return fresh;
}

void LattigoPlaintext::encodeValues(const std::vector<double>& values,
                                    int newChainIndex)
{
  // A chain index outside the chain is left for the module to refuse.
  const bool inChain = newChainIndex >= 0 &&
                       newChainIndex <= lattigoContext.getTopChainIndex();
  // Magnitudes are not checked here; LattigoEncoder::encode and load do that before calling. If
  // the encoding throws, the old handle and chain index both stay.
  plain = encodedAt(values, newChainIndex,
                    inChain ? lattigoContext.getAccurateScale(newChainIndex)
                            : lattigoContext.getParamsScale());
  chainIndex = newChainIndex;
}

LattigoPlaintext::Handle LattigoPlaintext::getPlaintextAt(int level,
                                                          double scale) const
{
  validateFilled("getPlaintextAt");
  // The scales are compared exactly, so the slightest difference leads to a new encoding. That
  // result is not kept, and a repeated call decodes and encodes again.
  if (*chainIndex == level && latticpp::plaintextScale(plain) == scale)
    return plain;
  return reencodedAt(level, scale);
}

LattigoPlaintext::Handle LattigoPlaintext::reencodedAt(int level,
                                                       double scale) const
{
  // Going through the decoded values keeps the numbers while the scale changes: a slot of 1.5 at
  // scale 2^40 is still about 1.5 at 2^45, apart from rounding.
  std::vector<double> values = decodeValues();
  // Encoded again at another scale or chain index, a value the modulus there
  // cannot hold would wrap around it. A chain index outside the chain is
  // left for the module to refuse.
  if (level >= 0 && level <= lattigoContext.getTopChainIndex())
    HeUtils::checkReencodableMagnitudes(values,
                                        lattigoContext.placeAt(level, scale));
  return encodedAt(values, level, scale);
}

std::vector<double> LattigoPlaintext::decodeValues() const
{
  validateFilled("decode");
  // The module takes the slot count as its base-2 logarithm, 13 for 8192 slots.
  return latticpp::decode(
      lattigoContext.getLattigoEncoder(), plain,
      latticpp::logSlots(lattigoContext.getParameters()));
}

// Nothing is encoded or compared here: the caller must pass the chain index that belongs to the
// handle.
void LattigoPlaintext::hold(const Handle& newPlain, int newChainIndex)
{
  plain = newPlain;
  chainIndex = newChainIndex;
}

void LattigoPlaintext::setChainIndex(int newChainIndex)
{
  validateFilled("setChainIndex");
  // A chain index outside the chain is left for the module to refuse.
  if (newChainIndex < 0 || newChainIndex > lattigoContext.getTopChainIndex()) {
    // getAccurateScale covers only 0 to the top chain index, so this case goes through
    // encodeValues, which falls back to the default scale.
    encodeValues(decodeValues(), newChainIndex);
    return;
  }
  // The values are encoded anew rather than primes being dropped, so the chain index can go up as
  // well as down.
  hold(reencodedAt(newChainIndex,
                   lattigoContext.getAccurateScale(newChainIndex)),
       newChainIndex);
}

std::streamoff LattigoPlaintext::save(std::ostream& stream) const
{
  TimerSectionGuard outer("LattigoPlaintext::save");
  TimerSectionGuard inner("Lattigo::Plaintext::save");
  validateFilled("save");
  std::streamoff start = stream.tellp();
  // The format is the chain index, then the decoded values. The scale is not written: load encodes
  // at the accurate scale of the chain index, whatever scale the saved plaintext had.
  BinIoUtils::writeInt32(stream, *chainIndex);
  BinIoUtils::writeDoubleVector(stream, decodeValues());
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff LattigoPlaintext::load(std::istream& stream)
{
  TimerSectionGuard outer("LattigoPlaintext::load");
  TimerSectionGuard inner("Lattigo::Plaintext::load");
  std::streamoff start = stream.tellg();
  int c = BinIoUtils::readInt32(stream);
  std::vector<double> values = BinIoUtils::readDoubleVector(
      stream, BinIoUtils::DEFAULT_MAX_VECTOR_SIZE);
  // A power of two has no bit in common with the number below it: 4096 & 4095 is 0, so 4096 values
  // are refused in a context of 8192 slots. For 6 values, 6 & 5 is 4, and this check does not
  // apply.
  if (!values.empty() && (values.size() & (values.size() - 1)) == 0 &&
      static_cast<long>(values.size()) != slotCount())
    throw std::runtime_error(
        "LattigoPlaintext::load - the saved plaintext holds " +
        std::to_string(values.size()) + " values, but the context has " +
        std::to_string(slotCount()) + " slots");
  // The values were encoded once and are encoded again here: one that the
  // modulus at the saved chain index cannot hold at its scale would wrap
  // around it. A chain index outside the chain is left for the module to
  // refuse.
  if (c >= 0 && c <= lattigoContext.getTopChainIndex())
    HeUtils::checkReencodableMagnitudes(
        values, lattigoContext.placeAt(c, lattigoContext.getAccurateScale(c)));
  // Comes after the checks, so a refused plaintext leaves the old content in place, though the
  // stream has moved on.
  encodeValues(values, c);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace kestrova
