/*
 * Turns ciphertext tiles into plaintext tiles without bringing the secret shares together in one
 * place. Round 1 is inherited; in round 2 a key-owner computes one partial decryption per tile and
 * addresses them to the plaintext aggregator; in round 3 the aggregator checks them against the
 * first message's, fuses them tile by tile and hands the plaintexts to the base class. The loaded
 * input and the message an aggregating key-owner leaves for itself carry over between rounds, so
 * the rounds must run in order on one object.
 */
#include "hebase/openfhe/OpenFheCkksDecryptProtocol.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "hebase/openfhe/OpenFheDcrtPlaintext.h"
#include "hebase/openfhe/OpenFheDcrtProtocolMessage.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "hebase/utils/OwnContext.h"
#include "rlwe/CryptoContext.h"

namespace kestrova {

OpenFheCkksDecryptProtocol::OpenFheCkksDecryptProtocol(const HeContext& he) : AbstractDecryptProtocol(he)
{
  setTotalNumberOfRounds(3);
}

OpenFheCkksDecryptProtocol::~OpenFheCkksDecryptProtocol() = default;

bool OpenFheCkksDecryptProtocol::executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                                              const std::vector<ProtocolMessage>& inputMessages)
{
  switch (round) {
  case 1:
    return executeRoundOne(outputMessages, inputMessages);
  case 2:
    return executeRoundTwo(outputMessages, inputMessages);
  case 3:
    return executeRoundThree(outputMessages, inputMessages);
  default:
    throw std::runtime_error("OpenFheCkksDecryptProtocol::executeRound - Invalid round number.");
  }
}

std::vector<std::shared_ptr<rlwe::fhe::CiphertextImpl>>
OpenFheCkksDecryptProtocol::extractOpenFheCiphertextsFromCTileVector(const std::vector<CTile>& tiles) const
{
  validateOwnContext(getHeContext(), tiles);
  std::vector<std::shared_ptr<rlwe::fhe::CiphertextImpl>> out;
  out.reserve(tiles.size());
  for (const CTile& t : tiles)
    out.push_back(dynamic_cast<const OpenFheDcrtCiphertext&>(t.getImpl()).getCiphertext());
  return out;
}

bool OpenFheCkksDecryptProtocol::executeRoundTwo(std::vector<ProtocolMessage>& outputs,
                                                 const std::vector<ProtocolMessage>& inputs)
{
  TimerSectionGuard section("OpenFheCkksDecryptProtocol::executeRoundTwo");
  outputs.clear();
  const auto& he = dynamic_cast<const OpenFheCkksContext&>(getHeContext());
  // Without a secret share there is nothing to contribute; the round ends here with empty outputs.
  if (!isRole(MP_KEY_OWNER))
    return true;
  // A key-owner that is also the ciphertext holder has no message to wait for and goes straight to
  // its tiles. Other key-owners load theirs from a single message, which is refused for carrying
  // shares before it can become the input.
  if (!isRole(MP_CIPHERTEXT_HOLDER)) {
    if (!validateNumMessages(1, inputs))
      return false;
    const auto& in = dynamic_cast<const OpenFheDcrtProtocolMessage&>(*inputs.front().impl);
    if (in.getPublicKeyShare() || in.getEvalMultKeyShare() || in.getEvalRotationKeysShare() ||
        !in.getCiphertextsShares().empty())
      invalidMessage(inputs.front(), "OpenFheCkksDecryptProtocol::executeRoundTwo - the message carries shares, "
                                     "which the ciphertext holder's message does not.");
    loadInputFromMessages(inputs);
  }
  std::vector<CTile> tiles;
  transformInputToCTileVector(tiles);
  const auto ciphertexts = extractOpenFheCiphertextsFromCTileVector(tiles);
  const auto& cc = *he.getFields().cryptoContext;
  const auto& sk = he.getFields().keys.secretKey;
  const auto owners = static_cast<std::uint32_t>(getMultiPartyConfig().numKeyOwners());
  // One partial decryption per tile must contain c0, since fusion adds the parts: with no lead the
  // sum would lack c0, with two leads it would hold c0 twice. The aggregator leads if it is a
  // key-owner; if not, the initiator does.
  const bool lead = isRole(MP_PLAINTEXT_AGGREGATOR) || (!isPlaintextAggregatorAKeyOwner() && isRole(MP_INITIATOR));
  ProtocolMessage m(getHeContext(), getProtocolType(), MP_PLAINTEXT_AGGREGATOR, getCurrentRound() + 1);
  dynamic_cast<OpenFheDcrtProtocolMessage&>(*m.impl)
      .setCiphertextsShares(lead ? cc.MultipartyDecryptLead(ciphertexts, sk, owners)
                                 : cc.MultipartyDecryptMain(ciphertexts, sk, owners));
  // An aggregating key-owner keeps its message for round 3 instead of putting it in the outputs.
  if (isRole(MP_PLAINTEXT_AGGREGATOR))
    sendMessageToMyself(m);
  else
    outputs.push_back(std::move(m));
  return true;
}

// Compares one message with the reference partial decryptions. The count has to match first,
// because the loop below and the fusion in executeRoundThree index by tile without a bounds check:
// for 4 tiles, 3 parts end in std::out_of_range and 5 in invalidMessage.
void OpenFheCkksDecryptProtocol::validatePartialDecryptions(
    const ProtocolMessage& m, const std::vector<std::shared_ptr<rlwe::fhe::CiphertextImpl>>& own) const
{
  const auto& in = dynamic_cast<const OpenFheDcrtProtocolMessage&>(*m.impl);
  const std::string at = "OpenFheCkksDecryptProtocol::executeRoundThree - ";
  if (in.getPublicKeyShare() || in.getEvalMultKeyShare() || in.getEvalRotationKeysShare())
    invalidMessage(m, at + "the message carries key shares, which this round does not receive.");
  const auto& theirs = in.getCiphertextsShares();
  const std::string counts = "the message carries " + std::to_string(theirs.size()) +
                             " partial decryptions for the " + std::to_string(own.size()) +
                             " tiles being decrypted";
  if (theirs.size() < own.size())
    throw std::out_of_range(at + counts + " (source participant " + std::to_string(m.getSourceParticipantId()) +
                            ").");
  if (theirs.size() > own.size())
    invalidMessage(m, at + counts + ".");
  const auto& cc = *dynamic_cast<const OpenFheCkksContext&>(getHeContext()).getFields().cryptoContext;
  const auto describe = [&cc](const rlwe::fhe::CiphertextImpl& c) {
    std::ostringstream s;
    s << "level " << cc.GetLevel(c) << ", scale 2^" << std::log2(c.GetScalingFactor()) << ", degree "
      << c.GetNoiseScaleDeg() << ", " << c.NumberCiphertextElements() << " polynomial(s)";
    return s.str();
  };
  for (std::size_t j = 0; j < own.size(); ++j) {
    const rlwe::fhe::CiphertextImpl& a = *theirs[j];
    const rlwe::fhe::CiphertextImpl& b = *own[j];
    // Equal parms_id means the same modulus level, without which the polynomials can't be added.
    // The scales are compared exactly, with no tolerance, and the part must be a single polynomial
    // in NTT form.
    if (a.ct.parms_id() != b.ct.parms_id() || a.GetScalingFactor() != b.GetScalingFactor() ||
        a.GetNoiseScaleDeg() != b.GetNoiseScaleDeg() || a.NumberCiphertextElements() != 1 ||
        !a.ct.is_ntt_form())
      invalidMessage(m, at + "partial decryption " + std::to_string(j) +
                            " does not answer the ciphertext being decrypted: " + describe(a) +
                            ", where the ciphertext's is at " + describe(b) + ".");
    // Parts made under different joint keys don't cancel the ciphertext's mask, even when their
    // shape agrees.
    if (a.keyTag != b.keyTag)
      invalidMessage(m, at + "partial decryption " + std::to_string(j) +
                            " was made for a ciphertext of another key tag.");
  }
}

bool OpenFheCkksDecryptProtocol::executeRoundThree(std::vector<ProtocolMessage>& outputs,
                                                   const std::vector<ProtocolMessage>& inputs)
{
  TimerSectionGuard section("OpenFheCkksDecryptProtocol::executeRoundThree");
  outputs.clear();
  const auto& he = dynamic_cast<const OpenFheCkksContext&>(getHeContext());
  if (!isRole(MP_PLAINTEXT_AGGREGATOR))
    return true;
  if (!receivedFromAllOtherKeyOwners(inputs))
    return false;
  // Pointers, not copies, so the messages must stay in place until the round ends. Both vectors
  // keep the same order: all[k] is the envelope of messages[k].
  const std::vector<const ProtocolMessage*> all = messagesOfAllKeyOwners(inputs);
  std::vector<const OpenFheDcrtProtocolMessage*> messages;
  for (const ProtocolMessage* m : all)
    messages.push_back(&dynamic_cast<const OpenFheDcrtProtocolMessage&>(*m->impl));
  // The own lead shares were made in round 2 from the ciphertext being decrypted: every other share must
  // be a partial decryption of the same tile at the same level, scale and degree.
  const auto leadShares = messages.front()->getCiphertextsShares();
  const auto& cc = *he.getFields().cryptoContext;
  // Index 0 is the reference itself. The others are checked before the first fusion, so no tile is
  // decoded from a set with a refused message.
  for (std::size_t k = 1; k < messages.size(); ++k)
    validatePartialDecryptions(*all[k], leadShares);
  std::vector<PTile> plaintexts;
  plaintexts.reserve(leadShares.size());
  // Regroups the shares from per participant to per tile: three key-owners and two tiles give two
  // fusions of three parts, with the lead share first.
  for (std::size_t j = 0; j < leadShares.size(); ++j) {
    std::vector<std::shared_ptr<rlwe::fhe::CiphertextImpl>> parts{leadShares[j]};
    for (std::size_t k = 1; k < messages.size(); ++k)
      parts.push_back(messages[k]->getCiphertextsShares()[j]);
    std::shared_ptr<rlwe::fhe::PlaintextImpl> fused;
    try {
      cc.MultipartyDecryptFusion(parts, &fused);
    } catch (const std::invalid_argument& e) {
      // The exception keeps its type and gains the index of the failing tile. The output is set
      // after the loop, so one failing tile means no result for the others either.
      throw std::invalid_argument("OpenFheCkksDecryptProtocol::executeRoundThree - tile " + std::to_string(j) +
                                  ": " + e.what());
    }
    PTile p(getHeContext());
    dynamic_cast<OpenFheDcrtPlaintext&>(p.getImpl()).setPlaintext(fused);
    plaintexts.push_back(std::move(p));
  }
  transformPTileVectorToOutput(plaintexts);
  return true;
}

} // namespace kestrova
