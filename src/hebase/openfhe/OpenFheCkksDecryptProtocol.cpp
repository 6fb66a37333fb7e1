#include "hebase/openfhe/OpenFheCkksDecryptProtocol.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "hebase/openfhe/OpenFheDcrtPlaintext.h"
#include "hebase/openfhe/OpenFheDcrtProtocolMessage.h"
#include "hebase/openfhe/OpenFheFields.h"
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
  if (!isRole(MP_KEY_OWNER))
    return true;
  if (!isRole(MP_CIPHERTEXT_HOLDER)) {
    if (!validateNumMessages(1, inputs))
      return false;
    loadInputFromMessages(inputs);
  }
  std::vector<CTile> tiles;
  transformInputToCTileVector(tiles);
  const auto ciphertexts = extractOpenFheCiphertextsFromCTileVector(tiles);
  const auto& cc = *he.getFields().cryptoContext;
  const auto& sk = he.getFields().keys.secretKey;
  const auto owners = static_cast<std::uint32_t>(getMultiPartyConfig().numKeyOwners());
  const bool lead = isRole(MP_PLAINTEXT_AGGREGATOR) || (!isPlaintextAggregatorAKeyOwner() && isRole(MP_INITIATOR));
  ProtocolMessage m(getHeContext(), getProtocolType(), MP_PLAINTEXT_AGGREGATOR, getCurrentRound() + 1);
  dynamic_cast<OpenFheDcrtProtocolMessage&>(*m.impl)
      .setCiphertextsShares(lead ? cc.MultipartyDecryptLead(ciphertexts, sk, owners)
                                 : cc.MultipartyDecryptMain(ciphertexts, sk, owners));
  if (isRole(MP_PLAINTEXT_AGGREGATOR))
    sendMessageToMyself(m);
  else
    outputs.push_back(std::move(m));
  return true;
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
  std::vector<const OpenFheDcrtProtocolMessage*> messages;
  for (const ProtocolMessage* m : messagesOfAllKeyOwners(inputs))
    messages.push_back(&dynamic_cast<const OpenFheDcrtProtocolMessage&>(*m->impl));
  const auto leadShares = messages.front()->getCiphertextsShares();
  const auto& cc = *he.getFields().cryptoContext;
  std::vector<PTile> plaintexts;
  plaintexts.reserve(leadShares.size());
  for (std::size_t j = 0; j < leadShares.size(); ++j) {
    std::vector<std::shared_ptr<rlwe::fhe::CiphertextImpl>> parts{leadShares[j]};
    for (std::size_t k = 1; k < messages.size(); ++k)
      parts.push_back(messages[k]->getCiphertextsShares().at(j));
    std::shared_ptr<rlwe::fhe::PlaintextImpl> fused;
    cc.MultipartyDecryptFusion(parts, &fused);
    PTile p(getHeContext());
    dynamic_cast<OpenFheDcrtPlaintext&>(p.getImpl()).setPlaintext(fused);
    plaintexts.push_back(std::move(p));
  }
  transformPTileVectorToOutput(plaintexts);
  return true;
}

} // namespace kestrova
