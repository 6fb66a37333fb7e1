/*
 * Writes and reads a protocol message: the base record, then the optional key shares, then the
 * ciphertext shares. The stream has no field names, so save and load must keep the same order, and
 * a change to one needs the same change in the other. The engine's crypto context, fetched from
 * the message's own context, writes and reads each share. load gathers everything in locals and a
 * temporary message, and assigns the members only after the last read.
 */
#include "hebase/openfhe/OpenFheDcrtProtocolMessage.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/openfhe/OpenFheContext.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "hebase/utils/BinIoUtils.h"
#include "rlwe/CryptoContext.h"
#include "rlwe/GaloisTool.h"

namespace kestrova {

namespace {

// Throws std::bad_cast for a context of another backend, and std::runtime_error before init or
// load has filled the crypto context.
const rlwe::fhe::CryptoContextImpl& cryptoContextOf(const HeContext& he)
{
  const auto& fields = dynamic_cast<const OpenFheContext&>(he).getFields();
  if (!fields.cryptoContext)
    throw std::runtime_error("OpenFheDcrtProtocolMessage - the context is not initialised");
  return *fields.cryptoContext;
}

// Stricter than a plain bool read: a byte such as 2 means the stream is out of step with the
// expected layout, and is refused here instead of being taken as true.
bool readFlag(std::istream& in, const char* field)
{
  char byte = 0;
  if (!in.read(&byte, 1))
    throw std::runtime_error(std::string("OpenFheDcrtProtocolMessage: the record is truncated at the ") + field +
                             " flag");
  if (byte != 0 && byte != 1)
    throw std::runtime_error(std::string("OpenFheDcrtProtocolMessage: the ") + field + " flag " +
                             std::to_string(static_cast<int>(byte)) + " is not 0 or 1");
  return byte == 1;
}

} // namespace

OpenFheDcrtProtocolMessage::OpenFheDcrtProtocolMessage(const HeContext& he) : AbstractProtocolMessage(he) {}

OpenFheDcrtProtocolMessage::OpenFheDcrtProtocolMessage(const OpenFheDcrtProtocolMessage& src) = default;

OpenFheDcrtProtocolMessage::~OpenFheDcrtProtocolMessage() = default;

std::shared_ptr<AbstractProtocolMessage> OpenFheDcrtProtocolMessage::doClone() const
{
  // The copy has its own list of ciphertext shares but points to the same shares and the same
  // rotation-key map.
  return std::make_shared<OpenFheDcrtProtocolMessage>(*this);
}

std::streamoff OpenFheDcrtProtocolMessage::save(std::ostream& out) const
{
  TimerSectionGuard section("OpenFheDcrtProtocolMessage::save");
  const std::streampos start = out.tellp();
  AbstractProtocolMessage::save(out);
  const auto& cc = cryptoContextOf(getHeContext());
  BinIoUtils::writeBool(out, publicKeyShare != nullptr);
  if (publicKeyShare)
    cc.SavePublicKey(out, publicKeyShare);
  BinIoUtils::writeBool(out, evalMultKeyShare != nullptr);
  if (evalMultKeyShare)
    cc.SaveEvalKey(out, evalMultKeyShare);
  BinIoUtils::writeBool(out, evalRotationKeysShare != nullptr);
  if (evalRotationKeysShare) {
    // The count goes first because load has no end marker to stop at.
    BinIoUtils::writeInt32(out, static_cast<int>(evalRotationKeysShare->size()));
    for (const auto& entry : *evalRotationKeysShare) { // std::map: ascending Galois elements
      if (entry.second == nullptr)
        throw std::logic_error("OpenFheDcrtProtocolMessage::save - assertion failed: entry.second != nullptr");
      BinIoUtils::writeUint32(out, entry.first);
      cc.SaveEvalKey(out, entry.second);
    }
  }
  BinIoUtils::writeInt32(out, static_cast<int>(ciphertextsShares.size()));
  for (const auto& ciphertextShare : ciphertextsShares) {
    if (ciphertextShare == nullptr)
      throw std::logic_error("OpenFheDcrtProtocolMessage::save - assertion failed: ciphertextShare != nullptr");
    cc.SaveCiphertext(out, ciphertextShare);
  }
  return out.tellp() - start;
}

std::streamoff OpenFheDcrtProtocolMessage::load(std::istream& in)
{
  TimerSectionGuard section("OpenFheDcrtProtocolMessage::load");
  const std::streampos start = in.tellg();
  // Fetched before any read, so an uninitialised context is refused with the stream position
  // unmoved.
  const auto& cc = cryptoContextOf(getHeContext());
  // Everything is read apart and installed together at the end: a refused record changes nothing.
  OpenFheDcrtProtocolMessage read(getHeContext());
  // The qualified call reads the base fields alone; an unqualified one would run this whole load
  // again on the temporary.
  read.AbstractProtocolMessage::load(in);
  auto pk = publicKeyShare;
  auto mk = evalMultKeyShare;
  auto rk = evalRotationKeysShare;
  if (readFlag(in, "public-key share"))
    pk = cc.LoadPublicKey(in);
  if (readFlag(in, "multiplication-key share"))
    mk = cc.LoadEvalKey(in);
  if (readFlag(in, "rotation-keys share")) {
    const std::uint32_t ring = cc.GetRingDimension();
    const int count = BinIoUtils::readInt32(in);
    // A power-of-two ring dimension N has N odd elements below 2N (for N = 8: 1, 3, up to 15), so
    // a larger count could not be free of repeats.
    if (count < 0 || static_cast<std::uint32_t>(count) > ring)
      throw std::runtime_error("OpenFheDcrtProtocolMessage: the rotation-key count " + std::to_string(count) +
                               " is outside 0.." + std::to_string(ring) + " (the ring dimension)");
    // A new map, since the one held may be shared with clones, which filling it in place would
    // change.
    rk = std::make_shared<RotationKeys>();
    for (int i = 0; i < count; ++i) {
      const std::uint32_t g = BinIoUtils::readUint32(in);
      if (!rlwe::GaloisTool::is_valid_elt(g, ring))
        throw std::runtime_error("OpenFheDcrtProtocolMessage: the automorphism index " + std::to_string(g) +
                                 " is not a Galois element of ring dimension " + std::to_string(ring));
      // Without this check a second key for the same element would silently replace the first.
      if (rk->count(g))
        throw std::runtime_error("OpenFheDcrtProtocolMessage: the automorphism index " + std::to_string(g) +
                                 " appears twice");
      (*rk)[g] = cc.LoadEvalKey(in);
    }
  }
  const int count = BinIoUtils::readInt32(in);
  if (count < 0 || count > maxCiphertextShares)
    throw std::runtime_error("OpenFheDcrtProtocolMessage: the ciphertext-share count " + std::to_string(count) +
                             " is outside 0.." + std::to_string(maxCiphertextShares));
  std::vector<std::shared_ptr<rlwe::fhe::CiphertextImpl>> cts;
  // The list grows as shares are read, so no memory is reserved on the strength of the count
  // alone.
  for (int i = 0; i < count; ++i)
    cts.push_back(cc.LoadCiphertext(in));

  // The base fields are carried over one by one; a field added to the base record needs its line
  // here, or load would drop it.
  setProtocolType(read.getProtocolType());
  setSourceParticipantId(read.getSourceParticipantId());
  setDestinationRole(read.getDestinationRole());
  setToBeReceivedOnRound(read.getToBeReceivedOnRound());
  setEncryptedData(read.getEncryptedData());
  setCTileTensor(read.getCTileTensor());
  setCTile(read.getCTile());
  setContextId(read.getContextId());
  publicKeyShare = std::move(pk);
  evalMultKeyShare = std::move(mk);
  evalRotationKeysShare = std::move(rk);
  ciphertextsShares = std::move(cts);
  return in.tellg() - start;
}

} // namespace kestrova
