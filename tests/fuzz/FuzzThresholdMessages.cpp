// Protocol messages of the OpenFHE CKKS threshold protocols (public-key, switching-key, rotation-key and
// ciphertext shares after the common message fields), loaded into a message that already holds shares:
// a refused record must leave it as it was. Seeds: the messages of a one-party key generation with one
// rotation step, an empty message and one with ciphertext shares.

#include "FuzzSupport.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/InitProtocol.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/PublicFunctions.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "hebase/openfhe/OpenFheDcrtProtocolMessage.h"

#include <memory>
#include <sstream>
#include <vector>

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;

namespace {

/// A one-party threshold context (1024 slots, depth 1, rotation step 1) and the messages of its key
/// generation.
struct Party
{
  std::shared_ptr<OpenFheCkksContext> he = std::make_shared<OpenFheCkksContext>();
  std::vector<ProtocolMessage> messages;

  Party()
  {
    HeConfigRequirement req;
    req.numSlots = 1024;
    req.multiplicationDepth = 1;
    req.fractionalPartPrecision = 40;
    req.integerPartPrecision = 10;
    req.securityLevel = 0;
    req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
    req.publicFunctions.setRotationSteps({1});
    MultiPartyConfig config;
    config.participantId = 1;
    config.keyOwnersIds = {1};
    config.initiatorId = 1;
    config.aggregatorId = 1;
    req.multiPartyConfig = config;
    he->init(req);
    InitProtocol init(*he);
    std::vector<ProtocolMessage> out, in;
    while (init.needsAnotherRound()) {
      init.executeNextRound(out, in);
      messages.insert(messages.end(), out.begin(), out.end());
    }
  }

  std::shared_ptr<rlwe::fhe::CiphertextImpl> ciphertext() const
  {
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, std::vector<double>{1, -2, 3});
    return dynamic_cast<const OpenFheDcrtCiphertext&>(c.getImpl()).getCiphertext();
  }
};

const Party& party()
{
  static const Party p;
  return p;
}

const OpenFheDcrtProtocolMessage& sharesOf(const ProtocolMessage& m)
{
  return dynamic_cast<const OpenFheDcrtProtocolMessage&>(*m.impl);
}

std::string bytesOf(const AbstractProtocolMessage& m)
{
  std::ostringstream out;
  m.save(out);
  return out.str();
}

std::vector<std::string> messageSeeds()
{
  const Party& p = party();
  std::vector<std::string> res;
  for (const ProtocolMessage& m : p.messages)
    res.push_back(bytesOf(*m.impl));
  OpenFheDcrtProtocolMessage empty(*p.he);
  res.push_back(bytesOf(empty));
  OpenFheDcrtProtocolMessage withCiphertexts(*p.he);
  withCiphertexts.setCiphertextsShares({p.ciphertext(), p.ciphertext()});
  res.push_back(bytesOf(withCiphertexts));
  return res;
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all = {
      {"openfhe-message", messageSeeds,
       [](const std::string& body) {
         const Party& p = party();
         OpenFheDcrtProtocolMessage target(*p.he);
         target.setSourceParticipantId(7);
         target.setPublicKeyShare(sharesOf(p.messages.front()).getPublicKeyShare());
         target.setEvalMultKeyShare(sharesOf(p.messages.front()).getEvalMultKeyShare());
         target.setCiphertextsShares({p.ciphertext()});
         keepsTargetOnRefusal(
             "OpenFHE protocol message", body, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) { target.load(in); });
       }},
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
