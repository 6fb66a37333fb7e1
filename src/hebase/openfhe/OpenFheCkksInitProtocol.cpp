/*
 * Builds a joint public key, a relinearisation key and optional rotation keys from secret shares
 * that stay with their owners. Public-key and rotation shares are linear in the secret, so the sum
 * in round 3 finishes them; the relinearisation key needs the joint secret squared, hence the
 * multiplication in round 4 and the second sum in round 5. Data passes between rounds in messages,
 * some kept by a participant for itself, and in the context's key pair, so the rounds must run in
 * order. The joint evaluation keys are stored under the joint public key's tag.
 */
#include "hebase/openfhe/OpenFheCkksInitProtocol.h"

#include <stdexcept>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeUtils.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/PublicFunctions.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/openfhe/OpenFheDcrtProtocolMessage.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "rlwe/CryptoContext.h"

namespace kestrova {

namespace {

using rlwe::fhe::EvalKey;
using RotationKeys = OpenFheDcrtProtocolMessage::RotationKeys;

const OpenFheDcrtProtocolMessage& shares(const ProtocolMessage& m)
{
  return dynamic_cast<const OpenFheDcrtProtocolMessage&>(*m.impl);
}

OpenFheDcrtProtocolMessage& shares(ProtocolMessage& m)
{
  return dynamic_cast<OpenFheDcrtProtocolMessage&>(*m.impl);
}

/// The evaluation key with the given tag (a message's tag is never trusted for installing).
EvalKey withTag(const EvalKey& key, const std::string& tag)
{
  // A copy, because the key object is shared with the message it came from.
  auto k = std::make_shared<rlwe::fhe::EvalKeyImpl>(*key);
  k->keyTag = tag;
  return k;
}

} // namespace

OpenFheCkksInitProtocol::OpenFheCkksInitProtocol(HeContext& he) : AbstractInitProtocol(he)
{
  setTotalNumberOfRounds(6);
}

OpenFheCkksInitProtocol::~OpenFheCkksInitProtocol() = default;

OpenFheCkksContext& OpenFheCkksInitProtocol::context()
{
  return dynamic_cast<OpenFheCkksContext&>(getModifiableHeContext());
}

const OpenFheCkksContext& OpenFheCkksInitProtocol::context() const
{
  return dynamic_cast<const OpenFheCkksContext&>(getHeContext());
}

ProtocolMessage OpenFheCkksInitProtocol::messageTo(MultiPartyRole role) const
{
  return ProtocolMessage(getHeContext(), getProtocolType(), role, getCurrentRound() + 1);
}

// An empty result makes the rounds skip rotation keys and validateShares refuse them. Participants
// derive the list from their own context, so their public functions must agree.
std::vector<int> OpenFheCkksInitProtocol::rotationSteps() const
{
  const OpenFheCkksContext& he = context();
  const PublicFunctions& pf = he.getHeConfigRequirement().publicFunctions;
  std::vector<int> steps = pf.rotationSteps();
  switch (pf.rotate()) {
  case DEFAULT_ROTATIONS:
    return HeUtils::getPowerOf2Rotations(he.slotCount());
  case CUSTOM_ROTATIONS:
    return steps;
  default:
    return {};
  }
}

void OpenFheCkksInitProtocol::validateMessageForRound(const ProtocolMessage& inputMessage) const
{
  AbstractInitProtocol::validateMessageForRound(inputMessage);
  static const char* const names[] = {"executeRoundOne",   "executeRoundTwo",  "executeRoundThree",
                                      "executeRoundFour",  "executeRoundFive", "executeRoundSix"};
  const int round = getCurrentRound();
  // Other rounds get the base's checks alone; the bound also keeps names[round - 1] within its six
  // entries.
  if (round < 2 || round > 6)
    return;
  const bool rotations = !rotationSteps().empty();
  if (round == 2 && !isRole(MP_KEY_OWNER))
    validateShares(inputMessage, names[1], false, false, false);
  else if (round <= 4)
    validateShares(inputMessage, names[round - 1], true, true, rotations);
  else
    validateShares(inputMessage, names[round - 1], false, true, false, context().getPublicKeyTag());
}

void OpenFheCkksInitProtocol::validateShares(const ProtocolMessage& m, const std::string& roundName,
                                             bool publicKey, bool multKey, bool rotationKeys,
                                             const std::string& tag) const
{
  const OpenFheDcrtProtocolMessage& c = shares(m);
  const std::string at = "OpenFheCkksInitProtocol::" + roundName + " - ";
  // Checks both directions: a wanted share must be present and an unwanted one absent, so a
  // message can't bring in keys that the round would silently ignore.
  const auto need = [&](bool present, bool wanted, const std::string& name, const std::string& lower) {
    if (wanted && !present)
      invalidMessage(m, at + name + " is null.");
    if (!wanted && present)
      invalidMessage(m, at + "the message carries a " + lower + ", which this round does not receive.");
  };
  need(c.getPublicKeyShare() != nullptr, publicKey, "Public key share", "public key share");
  need(c.getEvalMultKeyShare() != nullptr, multKey, "Multiplication key share", "multiplication key share");
  need(c.getEvalRotationKeysShare() != nullptr, rotationKeys,
       roundName == "executeRoundTwo" ? "Rotations keys share" : "Rotation keys share", "rotation keys share");
  if (!c.getCiphertextsShares().empty())
    invalidMessage(m, at + "the message carries partial decryptions, which this round does not receive.");
  std::vector<std::string> tags;
  if (c.getPublicKeyShare())
    tags.push_back(c.getPublicKeyShare()->GetKeyTag());
  if (c.getEvalMultKeyShare())
    tags.push_back(c.getEvalMultKeyShare()->GetKeyTag());
  if (const auto& rk = c.getEvalRotationKeysShare()) {
    std::vector<std::uint32_t> held;
    for (const auto& [index, key] : *rk) {
      held.push_back(index);
      if (key)
        tags.push_back(key->GetKeyTag());
    }
    // The vectors are compared in order, so the indexes from GetAutomorphismElements must come in
    // the order in which the map is iterated. A missing, extra or different index is refused
    // before the key maps are summed or installed.
    const std::vector<std::uint32_t> wanted =
        context().getFields().cryptoContext->GetAutomorphismElements(rotationSteps());
    if (held != wanted)
      invalidMessage(m, at + "the rotation keys share holds " + std::to_string(held.size()) +
                            " keys for other automorphism indexes than the " + std::to_string(wanted.size()) +
                            " of this context's rotation steps.");
  }
  // With no shares the loop doesn't run, so front() isn't called on an empty vector.
  for (const std::string& t : tags)
    if (t != tags.front())
      invalidMessage(m, at + "the shares of the message belong to different key tags.");
  // An empty tag argument turns this comparison off.
  if (!tag.empty() && !tags.empty() && tags.front() != tag)
    invalidMessage(m, at + "the shares of the message belong to another key tag than the joint public key.");
}

bool OpenFheCkksInitProtocol::executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                                           const std::vector<ProtocolMessage>& inputMessages)
{
  switch (round) {
  case 1:
    return executeRoundOne(outputMessages, inputMessages);
  case 2:
    return executeRoundTwo(outputMessages, inputMessages);
  case 3:
    return executeRoundThree(outputMessages, inputMessages);
  case 4:
    return executeRoundFour(outputMessages, inputMessages);
  case 5:
    return executeRoundFive(outputMessages, inputMessages);
  case 6:
    return executeRoundSix(outputMessages, inputMessages);
  default:
    throw std::runtime_error("OpenFheCkksInitProtocol::executeRound - Invalid round number.");
  }
}

bool OpenFheCkksInitProtocol::executeRoundOne(std::vector<ProtocolMessage>& outputs,
                                              const std::vector<ProtocolMessage>& inputs)
{
  TimerSectionGuard section("OpenFheCkksInitProtocol::executeRoundOne");
  outputs.clear();
  validateNumMessages(0, inputs);
  if (!isRole(MP_INITIATOR))
    return true;
  OpenFheCkksContext& he = context();
  const auto& cc = *he.getFields().cryptoContext;
  const std::vector<int> steps = rotationSteps();
  rlwe::fhe::KeyPair kp = cc.KeyGen();
  ProtocolMessage m = messageTo(MP_KEY_OWNER);
  OpenFheDcrtProtocolMessage& s = shares(m);
  s.setPublicKeyShare(kp.publicKey);
  // A switching key from the secret to itself, in effect the secret encrypted under itself, which
  // round 4 can multiply towards its square.
  s.setEvalMultKeyShare(cc.KeySwitchGen(kp.secretKey, kp.secretKey));
  if (!steps.empty()) {
    // Generation stores the keys in the crypto context under the key pair's tag, so it has to run
    // before the map is fetched by that tag.
    cc.EvalAtIndexKeyGen(kp.secretKey, steps);
    s.setEvalRotationKeysShare(cc.GetEvalAutomorphismKeyMapPtr(kp.publicKey->GetKeyTag()));
  }
  // Round 2 takes the initiator's public key from the context, so the pair has to be in place by
  // the end of this round.
  he.replaceKeys(kp.publicKey, kp.secretKey);
  // The own copy is made before the move below gives m away; round 2 reads it back as the
  // initiator's contribution.
  sendMessageToMyself(m);
  outputs.push_back(std::move(m));
  return true;
}

bool OpenFheCkksInitProtocol::executeRoundTwo(std::vector<ProtocolMessage>& outputs,
                                              const std::vector<ProtocolMessage>& inputs)
{
  TimerSectionGuard section("OpenFheCkksInitProtocol::executeRoundTwo");
  outputs.clear();
  OpenFheCkksContext& he = context();
  if (!isRole(MP_KEY_OWNER))
    return true;
  const auto& cc = *he.getFields().cryptoContext;
  const std::vector<int> steps = rotationSteps();
  ProtocolMessage out = messageTo(MP_AGGREGATOR);
  OpenFheDcrtProtocolMessage& s = shares(out);
  // The initiator contributes its round 1 keys again unchanged, because the sum in round 3 has to
  // include its share.
  if (isRole(MP_INITIATOR)) {
    const OpenFheDcrtProtocolMessage& own = shares(receiveMessageFromMyself());
    if (!steps.empty() && !own.getEvalRotationKeysShare())
      throw std::runtime_error("Unexpected error - rotation keys share is null.");
    s.setPublicKeyShare(he.getFields().keys.publicKey);
    s.setEvalMultKeyShare(own.getEvalMultKeyShare());
    if (!steps.empty())
      s.setEvalRotationKeysShare(own.getEvalRotationKeysShare());
  } else {
    if (!validateNumMessages(1, inputs))
      return false;
    const ProtocolMessage& m = inputs.front();
    const OpenFheDcrtProtocolMessage& in = shares(m);
    validateShares(m, "executeRoundTwo", true, true, !steps.empty());
    // The new share reuses the random polynomial of the initiator's public key; without a common
    // one the shares couldn't be summed. It must hold this owner's secret alone, since round 3
    // adds the initiator's share separately and would otherwise count it twice.
    rlwe::fhe::KeyPair kp = cc.MultipartyKeyGen(in.getPublicKeyShare(), false, true);
    s.setPublicKeyShare(kp.publicKey);
    s.setEvalMultKeyShare(cc.MultiKeySwitchGen(kp.secretKey, kp.secretKey, in.getEvalMultKeyShare()));
    // The rotation keys take the new public key's tag, so that the outgoing shares agree in tag as
    // round 3 demands.
    if (!steps.empty())
      s.setEvalRotationKeysShare(
          cc.MultiEvalAtIndexKeyGen(kp.secretKey, in.getEvalRotationKeysShare(), steps, kp.publicKey->GetKeyTag()));
    he.replaceKeys(kp.publicKey, kp.secretKey);
  }
  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(out);
  else
    outputs.push_back(std::move(out));
  return true;
}

bool OpenFheCkksInitProtocol::executeRoundThree(std::vector<ProtocolMessage>& outputs,
                                                const std::vector<ProtocolMessage>& inputs)
{
  TimerSectionGuard section("OpenFheCkksInitProtocol::executeRoundThree");
  outputs.clear();
  OpenFheCkksContext& he = context();
  if (!isRole(MP_AGGREGATOR))
    return true;
  if (!receivedFromAllOtherKeyOwners(inputs))
    return false;
  const auto& cc = *he.getFields().cryptoContext;
  const bool rotations = !rotationSteps().empty();
  const std::vector<const ProtocolMessage*> contributions = messagesOfAllKeyOwners(inputs);
  // The whole set is checked before the first addition, so one refused contribution stops the
  // round with the context unchanged.
  for (const ProtocolMessage* m : contributions)
    validateShares(*m, "executeRoundThree", true, true, rotations);
  const OpenFheDcrtProtocolMessage& first = shares(*contributions.front());
  auto P = first.getPublicKeyShare();
  auto M = first.getEvalMultKeyShare();
  auto R = rotations ? first.getEvalRotationKeysShare() : nullptr;
  for (std::size_t i = 1; i < contributions.size(); ++i) {
    const OpenFheDcrtProtocolMessage& c = shares(*contributions[i]);
    // The first contribution's tag is carried through the sums: with contributions tagged A, B and
    // C, the sum of the first two is given A, and so is the sum with the third. It is read before
    // P is reassigned, and P, M and R share it.
    const std::string tag = P->GetKeyTag();
    P = cc.MultiAddPubKeys(P, c.getPublicKeyShare(), tag);
    M = cc.MultiAddEvalKeys(M, c.getEvalMultKeyShare(), tag);
    if (rotations)
      R = cc.MultiAddEvalAutomorphismKeys(R, c.getEvalRotationKeysShare(), tag);
  }
  he.installJointPublicKey(P, isRole(MP_KEY_OWNER));
  // Rotation keys are complete after one sum and can be installed at once. The switching key still
  // lacks the second factor of the secret, so it is passed on and not inserted.
  if (rotations)
    cc.InsertEvalAutomorphismKey(R, P->GetKeyTag());
  ProtocolMessage out = messageTo(MP_KEY_OWNER);
  OpenFheDcrtProtocolMessage& s = shares(out);
  s.setPublicKeyShare(P);
  s.setEvalMultKeyShare(M);
  if (rotations)
    s.setEvalRotationKeysShare(R);
  // Unlike in round 2, a kept message is also sent out, because the other key-owners need it as
  // well.
  if (isRole(MP_KEY_OWNER))
    sendMessageToMyself(out);
  outputs.push_back(std::move(out));
  return true;
}

bool OpenFheCkksInitProtocol::executeRoundFour(std::vector<ProtocolMessage>& outputs,
                                               const std::vector<ProtocolMessage>& inputs)
{
  TimerSectionGuard section("OpenFheCkksInitProtocol::executeRoundFour");
  outputs.clear();
  OpenFheCkksContext& he = context();
  if (!isRole(MP_KEY_OWNER))
    return true;
  const auto& cc = *he.getFields().cryptoContext;
  const bool rotations = !rotationSteps().empty();
  const ProtocolMessage* m = nullptr;
  // An aggregating key-owner installed these keys in round 3 and just needs the summed switching
  // key back from its own message.
  if (isRole(MP_AGGREGATOR)) {
    m = &receiveMessageFromMyself();
  } else {
    if (!validateNumMessages(1, inputs))
      return false;
    m = &inputs.front();
  }
  const OpenFheDcrtProtocolMessage& in = shares(*m);
  validateShares(*m, "executeRoundFour", true, true, rotations);
  if (!isRole(MP_AGGREGATOR)) {
    // Has to come before the multiplication below, which takes the retagged secret share and the
    // joint tag from the context.
    he.installJointPublicKey(in.getPublicKeyShare(), true);
    if (rotations)
      cc.InsertEvalAutomorphismKey(in.getEvalRotationKeysShare(), he.getPublicKeyTag());
  }
  ProtocolMessage out = messageTo(MP_AGGREGATOR);
  // The incoming key holds the joint secret s, and multiplying by the own share s_i gives s times
  // s_i; round 5 adds these into s squared. With shares 2, 3 and 5 as plain numbers, s is 10 and
  // the products 20, 30 and 50 add up to 100.
  shares(out).setEvalMultKeyShare(
      cc.MultiMultEvalKey(he.getFields().keys.secretKey, in.getEvalMultKeyShare(), he.getPublicKeyTag()));
  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(out);
  outputs.push_back(std::move(out));
  return true;
}

bool OpenFheCkksInitProtocol::executeRoundFive(std::vector<ProtocolMessage>& outputs,
                                               const std::vector<ProtocolMessage>& inputs)
{
  TimerSectionGuard section("OpenFheCkksInitProtocol::executeRoundFive");
  outputs.clear();
  OpenFheCkksContext& he = context();
  if (!isRole(MP_AGGREGATOR))
    return true;
  if (!receivedFromAllOtherKeyOwners(inputs))
    return false;
  const auto& cc = *he.getFields().cryptoContext;
  const std::vector<const ProtocolMessage*> contributions = messagesOfAllKeyOwners(inputs);
  for (const ProtocolMessage* m : contributions)
    validateShares(*m, "executeRoundFive", false, true, false);
  const std::string tag = he.getPublicKeyTag();
  EvalKey M = shares(*contributions.front()).getEvalMultKeyShare();
  // With a single key-owner the loop doesn't run, and its product is already the whole key.
  for (std::size_t i = 1; i < contributions.size(); ++i)
    M = cc.MultiAddEvalMultKeys(M, shares(*contributions[i]).getEvalMultKeyShare(), tag);
  // Tagged before it is inserted, so that it is stored under the context's joint tag. The
  // aggregator's key is installed here, which is why round 6 skips the aggregator.
  M = withTag(M, tag);
  cc.InsertEvalMultKey({M});
  ProtocolMessage out = messageTo(MP_KEY_OWNER);
  shares(out).setEvalMultKeyShare(M);
  outputs.push_back(std::move(out));
  return true;
}

bool OpenFheCkksInitProtocol::executeRoundSix(std::vector<ProtocolMessage>& outputs,
                                              const std::vector<ProtocolMessage>& inputs)
{
  TimerSectionGuard section("OpenFheCkksInitProtocol::executeRoundSix");
  outputs.clear();
  OpenFheCkksContext& he = context();
  if (!isRole(MP_KEY_OWNER) || isRole(MP_AGGREGATOR))
    return true;
  if (!validateNumMessages(1, inputs))
    return false;
  const ProtocolMessage& m = inputs.front();
  validateShares(m, "executeRoundSix", false, true, false);
  const EvalKey& key = shares(m).getEvalMultKeyShare();
  // The check above passes no tag, as validateMessageForRound makes that comparison; the key is
  // stored under this context's own joint tag, not the message's.
  he.getFields().cryptoContext->InsertEvalMultKey({withTag(key, he.getPublicKeyTag())});
  return true;
}

} // namespace kestrova
