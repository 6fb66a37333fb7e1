/*
 * Carries one encrypted input from its holder to the key-owners and turns the decrypted plaintexts
 * back into doubles. The input enters through a setInput overload, or through
 * loadInputFromMessages at a participant that receives it, and a flag records which of the three
 * slots is in use. Round bodies flatten that slot with transformInputToCTileVector and hand one
 * plaintext per tile to transformPTileVectorToOutput, which relies on the same traversal order.
 * Only then does outputReady open the getter of the matching kind. A second setInput is refused
 * until resetProtocol clears the flags.
 */
#include "hebase/impl/AbstractDecryptProtocol.h"

#include <stdexcept>
#include <string>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace kestrova {

namespace {

[[noreturn]] void throwEmptyDecryptInput()
{
  throw std::invalid_argument("AbstractDecryptProtocol::setInput - input is empty");
}

} // namespace

AbstractDecryptProtocol::AbstractDecryptProtocol(const HeContext& he)
    : AbstractProtocol(he)
{
  setProtocolType(PROTOCOL_DECRYPT);
}

AbstractDecryptProtocol::~AbstractDecryptProtocol() = default;

// Clears the flags together with the slots, because validateNotInit looks only at the flags and
// the getters look at outputReady. Resetting the shared pointers drops this protocol's references;
// an input also referenced elsewhere, such as by a message, lives on.
void AbstractDecryptProtocol::resetProtocol()
{
  AbstractProtocol::resetProtocol();
  usingEncryptedData = false;
  usingCTileTensor = false;
  usingCTile = false;
  inputEncryptedData.reset();
  inputCTileTensor.reset();
  inputCTile.reset();
  outputTensors.clear();
  outputVector.clear();
  outputTensor = DoubleTensor();
  outputReady = false;
  removeAllTempRoles();
}

// The id is compared with this participant's own only during this call. After a reset, which drops
// the role but keeps the id, the aggregator has to call it again to regain the role.
void AbstractDecryptProtocol::setPlaintextAggregatorId(int id)
{
  plaintextAggregatorId = id;
  if (id == getMultiPartyConfig().participantId)
    addRole(MP_PLAINTEXT_AGGREGATOR);
}

bool AbstractDecryptProtocol::isPlaintextAggregatorAKeyOwner() const
{
  return getMultiPartyConfig().isIdKeyOwner(plaintextAggregatorId);
}

void AbstractDecryptProtocol::validateInit() const
{
  if (!usingEncryptedData && !usingCTileTensor && !usingCTile)
    throw std::runtime_error(
        "AbstractDecryptProtocol::validateInit - input is not set.");
}

void AbstractDecryptProtocol::validateNotInit() const
{
  if (usingEncryptedData || usingCTileTensor || usingCTile)
    throw std::runtime_error(
        "AbstractDecryptProtocol::validateNotInit - input is already set.");
}

void AbstractDecryptProtocol::prepareSetInput(const HeContext& inputContext)
{
  validateNotInit();
  getHeContext().validateSameContext(inputContext);
  addRole(MP_CIPHERTEXT_HOLDER);
}

void AbstractDecryptProtocol::setInput(const EncryptedData& input)
{
  prepareSetInput(input.getHeContext());
  if (input.getNumBatches() == 0)
    throwEmptyDecryptInput();
  // An in-memory copy, so that a data set read from a storage can travel in
  // a message too.
  auto copy = std::make_shared<EncryptedData>(getHeContext());
  copy->addEncryptedData(input);
  // The copy is filled through a non-const pointer and kept as a pointer to const. The flag
  // follows last, so an exception on the way leaves the input unset.
  inputEncryptedData = std::move(copy);
  usingEncryptedData = true;
}

void AbstractDecryptProtocol::setInput(const CTileTensor& input)
{
  prepareSetInput(input.getHeContext());
  if (!input.getIsPacked())
    throwEmptyDecryptInput();
  inputCTileTensor = std::make_shared<const CTileTensor>(input);
  usingCTileTensor = true;
}

void AbstractDecryptProtocol::setInput(const CTile& input)
{
  prepareSetInput(input.getHeContext());
  if (input.isEmpty())
    throwEmptyDecryptInput();
  inputCTile = std::make_shared<const CTile>(input);
  usingCTile = true;
}

// usingKind is the flag of the getter's own kind. A different kind is reported first, even when
// the output is ready; past that test a false usingKind means that no input is set at all. The
// rest picks the reason by aggregator id: unset, another participant's, or this participant's own
// with the rounds not finished.
void AbstractDecryptProtocol::validateOutput(bool usingKind,
                                             const std::string& getter,
                                             const std::string& kind) const
{
  const std::string at = "AbstractDecryptProtocol::" + getter + " - ";
  const std::string notThisKind = at + "protocol was not initialized with " + kind;
  if (!usingKind && (usingEncryptedData || usingCTileTensor || usingCTile))
    throw std::runtime_error(notThisKind);
  if (outputReady)
    return;
  const int self = getMultiPartyConfig().participantId;
  std::string why;
  if (plaintextAggregatorId == -1)
    why = "participant " + std::to_string(self) +
          " is not the plaintext aggregator: no plaintext aggregator id is set";
  else if (plaintextAggregatorId != self)
    why = "participant " + std::to_string(self) +
          " is not the plaintext aggregator (participant " +
          std::to_string(plaintextAggregatorId) +
          "), which alone receives the decrypted values";
  else
    why = "the protocol has not finished at participant " + std::to_string(self) +
          " (next round: " + std::to_string(getCurrentRound()) + " of " +
          std::to_string(getTotalNumberOfRounds()) + ")";
  throw std::runtime_error(usingKind ? at + "no output: " + why : notThisKind + ": " + why);
}

std::vector<std::shared_ptr<const DoubleTensor>>
AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr() const
{
  validateOutput(usingEncryptedData, "getOutputVectorDoubleTensorCPtr", "EncryptedData");
  return outputTensors;
}

DoubleTensor AbstractDecryptProtocol::getOutputDoubleTensor() const
{
  validateOutput(usingCTileTensor, "getOutputDoubleTensor", "CTileTensor");
  return outputTensor;
}

std::vector<double> AbstractDecryptProtocol::getOutputVectorDouble() const
{
  validateOutput(usingCTile, "getOutputVectorDouble", "CTile");
  return outputVector;
}

bool AbstractDecryptProtocol::executeRoundOne(
    std::vector<ProtocolMessage>& outputMessages,
    const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  always_assert(inputMessages.size() == 0);
  // Checked before the role, so every participant that runs this round needs the id, not just the
  // ciphertext holder.
  if (plaintextAggregatorId == -1)
    throw std::runtime_error("AbstractDecryptProtocol::executeRoundOne - "
                             "Plaintext aggregator ID is not set.");
  if (isRole(MP_CIPHERTEXT_HOLDER)) {
    validateInit();
    // The message is stamped with the round that will consume it, so round 1 produces a message
    // for round 2. Participants without the ciphertext holder role return true with no message.
    ProtocolMessage m(getHeContext(), PROTOCOL_DECRYPT, MP_KEY_OWNER,
                      getCurrentRound() + 1);
    if (usingEncryptedData) {
      m.impl->setEncryptedData(inputEncryptedData);
    } else if (usingCTileTensor) {
      m.impl->setCTileTensor(inputCTileTensor);
    } else {
      always_assert(usingCTile);
      m.impl->setCTile(inputCTile);
    }
    outputMessages.push_back(std::move(m));
  }
  return true;
}

void AbstractDecryptProtocol::validateMessageForRound(
    const ProtocolMessage& inputMessage) const
{
  const int round = getCurrentRound();
  if (round == 2) {
    validateDestinationRoleOfRound(inputMessage, MP_KEY_OWNER);
    const AbstractProtocolMessage& m = *inputMessage.impl;
    // A message with both a tile tensor and a tile counts 2 and is refused. Without this,
    // loadInputFromMessages would silently take the first kind it tests and ignore the other.
    const int inputs = (m.getEncryptedData() ? 1 : 0) +
                       (m.getCTileTensor() ? 1 : 0) + (m.getCTile() ? 1 : 0);
    if (inputs == 0)
      invalidMessage(inputMessage, "The message does not contain encrypted input.");
    if (inputs > 1)
      invalidMessage(inputMessage,
                     "The message carries more than one encrypted input.");
  } else if (round == 3) {
    validateDestinationRoleOfRound(inputMessage, MP_PLAINTEXT_AGGREGATOR);
    validateSourceOfRound(inputMessage, -1);
    validateNoEncryptedPayload(inputMessage);
  }
  validateNoContextIdField(inputMessage);
}

AbstractProtocol::NeededMessages AbstractDecryptProtocol::neededMessages() const
{
  NeededMessages need;
  // A key-owner that is also the ciphertext holder asks for nothing in round 2, since its own
  // slots already hold the input. Cases matching neither branch return the default NeededMessages.
  if (getCurrentRound() == 2 && isRole(MP_KEY_OWNER) && !isRole(MP_CIPHERTEXT_HOLDER)) {
    need.fromUnnamed = true;
    need.sender = "ciphertext holder";
  } else if (getCurrentRound() == 3 && isRole(MP_PLAINTEXT_AGGREGATOR)) {
    need = fromOtherKeyOwners();
  }
  return need;
}

void AbstractDecryptProtocol::loadInputFromMessages(
    const std::vector<ProtocolMessage>& inputMessages)
{
  const ProtocolMessage& m = inputMessages.at(0);
  auto data = m.impl->getEncryptedData();
  auto tensor = m.impl->getCTileTensor();
  auto tile = m.impl->getCTile();
  if (!data && !tensor && !tile)
    invalidMessage(m, "The message does not contain encrypted input.");
  inputEncryptedData = data;
  inputCTileTensor = tensor;
  inputCTile = tile;
  // The flags are derived in a fixed order so that at most one is true. The last one needs no test
  // of tile, since the check above has ruled out all three being null.
  usingEncryptedData = data != nullptr;
  usingCTileTensor = !usingEncryptedData && tensor != nullptr;
  usingCTile = !usingEncryptedData && !usingCTileTensor;
}

// Appends without clearing tiles, so a caller that wants only this input passes an empty vector.
void AbstractDecryptProtocol::transformInputToCTileVector(
    std::vector<CTile>& tiles) const
{
  validateInit();
  auto appendTiles = [&tiles](const CTileTensor& t) {
    const int n = t.getNumUsedTiles();
    for (int i = 0; i < n; ++i)
      tiles.push_back(t.getTileByFlatIndex(i));
  };
  if (usingEncryptedData) {
    for (uint64_t b = 0; b < inputEncryptedData->getNumBatches(); ++b) {
      const EncryptedBatch batch = inputEncryptedData->getBatch(b);
      for (size_t i = 0; i < batch.getNumItems(); ++i)
        appendTiles(*batch.getItem(i));
    }
  } else if (usingCTileTensor) {
    appendTiles(*inputCTileTensor);
  } else {
    always_assert(usingCTile);
    tiles.push_back(*inputCTile);
  }
}

void AbstractDecryptProtocol::transformPTileVectorToOutput(
    const std::vector<PTile>& plaintexts)
{
  validateInit();
  const HeContext& he = getHeContext();
  if (usingEncryptedData) {
    TTEncoder encoder(he);
    std::vector<std::shared_ptr<const DoubleTensor>> res;
    // The offset walks the flat plaintext list in step with the input's items. With items of 4 and
    // 2 tiles the slices are [0, 4) and [4, 6); a list of 5 fails the check at the second item,
    // because 5 >= 6 is false.
    size_t offset = 0;
    for (uint64_t b = 0; b < inputEncryptedData->getNumBatches(); ++b) {
      const EncryptedBatch batch = inputEncryptedData->getBatch(b);
      for (size_t i = 0; i < batch.getNumItems(); ++i) {
        const CTileTensor& item = *batch.getItem(i);
        const size_t numTiles = item.getNumUsedTiles();
        always_assert(plaintexts.size() >= offset + numTiles);
        std::vector<PTile> part(plaintexts.begin() + offset,
                                plaintexts.begin() + offset + numTiles);
        offset += numTiles;
        // The shape comes from the encrypted item, which is why the input must stay in its slot
        // until the output is built.
        PTileTensor pt =
            PTileTensor::internalCreateFromPTileVector(he, item.getShape(), part);
        res.push_back(std::make_shared<const DoubleTensor>(encoder.decodeDouble(pt)));
      }
    }
    outputTensors = std::move(res);
  } else if (usingCTileTensor) {
    TTEncoder encoder(he);
    PTileTensor pt = PTileTensor::internalCreateFromPTileVector(
        he, inputCTileTensor->getShape(), plaintexts);
    outputTensor = encoder.decodeDouble(pt);
  } else {
    always_assert(usingCTile);
    always_assert(plaintexts.size() == 1);
    Encoder encoder(he);
    outputVector = encoder.decodeDouble(plaintexts[0]);
  }
  // Set last, so an exception during decoding does not mark the output as ready.
  outputReady = true;
}

} // namespace kestrova
