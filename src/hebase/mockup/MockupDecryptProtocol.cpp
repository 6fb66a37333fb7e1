/*
 * Runs a joint decryption in three rounds, where each party acts only in the rounds its roles call
 * for. Round 2 packs the input tiles into a message for the plaintext aggregator, and round 3
 * decrypts the aggregator's own copy into the output. A party without the role returns true with
 * no messages, while false reports that the expected messages are not there. Rounds must run in
 * order, since round 3 reads what round 2 kept.
 */
#include "hebase/mockup/MockupDecryptProtocol.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/mockup/MockupProtocolMessage.h"

namespace kestrova {

MockupDecryptProtocol::MockupDecryptProtocol(const HeContext& he)
    : AbstractDecryptProtocol(he)
{
  setTotalNumberOfRounds(3);
}

MockupDecryptProtocol::~MockupDecryptProtocol() = default;

bool MockupDecryptProtocol::executeRound(
    int round,
    std::vector<ProtocolMessage>& outputMessages,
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
    throw std::runtime_error("Mockup::executeRound - Invalid round number.");
  }
}

bool MockupDecryptProtocol::executeRoundTwo(
    std::vector<ProtocolMessage>& outputs,
    const std::vector<ProtocolMessage>& inputs)
{
  outputs.clear();
  if (!isRole(MP_KEY_OWNER))
    return true;
  // A ciphertext holder already has the input; any other key-owner takes it from the one message
  // it expects.
  if (!isRole(MP_CIPHERTEXT_HOLDER)) {
    if (!validateNumMessages(1, inputs))
      return false;
    loadInputFromMessages(inputs);
  }
  std::vector<CTile> tiles;
  transformInputToCTileVector(tiles);
  ProtocolMessage m(getHeContext(), getProtocolType(), MP_PLAINTEXT_AGGREGATOR,
                    getCurrentRound() + 1);
  dynamic_cast<MockupProtocolMessage&>(*m.impl).setCiphertextsShares(tiles);
  // Must come before the move below, which leaves m without usable content.
  if (isRole(MP_PLAINTEXT_AGGREGATOR))
    sendMessageToMyself(m);
  outputs.push_back(std::move(m));
  return true;
}

bool MockupDecryptProtocol::executeRoundThree(
    std::vector<ProtocolMessage>& outputs,
    const std::vector<ProtocolMessage>& inputs)
{
  outputs.clear();
  if (!isRole(MP_PLAINTEXT_AGGREGATOR))
    return true;
  if (!receivedFromAllOtherKeyOwners(inputs))
    return false;
  // Round 2 stores this message only for a party that is also a key-owner. The other owners'
  // messages are awaited, but their shares are not read.
  const ProtocolMessage& own = receiveMessageFromMyself();
  const std::vector<CTile>& shares =
      dynamic_cast<const MockupProtocolMessage&>(*own.impl).getCiphertextsShares();
  Encoder encoder(getHeContext());
  std::vector<PTile> plaintexts;
  plaintexts.reserve(shares.size());
  for (const CTile& share : shares) {
    PTile p(getHeContext());
    encoder.decrypt(p, share);
    plaintexts.push_back(std::move(p));
  }
  transformPTileVectorToOutput(plaintexts);
  return true;
}

} // namespace kestrova
