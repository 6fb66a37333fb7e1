// A group of multi-party participants on mockup contexts, run round by round
// the way an application runs them: every participant executes the round,
// its output messages are saved to bytes, and after the round each message is
// loaded on the context of every other participant that holds its
// destination role, as the input of that participant's next round.

#ifndef KESTROVA_TESTS_SUPPORT_PROTOCOLGROUP_H_
#define KESTROVA_TESTS_SUPPORT_PROTOCOLGROUP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hebase/MultiPartyConfig.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/MockupContext.h"

namespace kestrova {

class DecryptProtocol;
class InitProtocol;
class Protocol;

/// A mockup context of the given multi-party configuration (16 slots).
std::shared_ptr<MockupContext> multiPartyMockup(const MultiPartyConfig& config);

/// The [begin, end) byte ranges of the polynomial coefficients in the saved records of the engine's
/// ciphertexts, public keys and switching keys (ring degree n) inside bytes: every ciphertext body (level
/// id of 32 bytes, polynomial count 1 to 3, ring degree, prime count 1 to 16, scale, NTT flag) is followed
/// by its count x n x primes 64-bit coefficients, little-endian.
std::vector<std::pair<std::size_t, std::size_t>> coefficientRanges(const std::string& bytes,
                                                                   std::uint64_t n);

/// Makes the OpenFHE CKKS contexts of a threshold group: the given slots, depth and rotations (steps for
/// CUSTOM_ROTATIONS), fraction 50 and integer part 10 bits, no security level.
std::function<std::shared_ptr<HeContext>(const MultiPartyConfig&)>
openFheThresholdContexts(int numSlots, int depth, RotationSetType rotations, const std::vector<int>& steps = {});

/// The configuration of participant id in a group.
MultiPartyConfig groupConfig(int id,
                             const std::vector<int>& keyOwners,
                             int initiator,
                             int aggregator);

class ProtocolGroup
{
public:
  struct Participant
  {
    int id = 0;
    std::shared_ptr<MockupContext> he; // null in a group of another backend
    /// The participant's context (the same object as he in a mockup group).
    std::shared_ptr<HeContext> context;
    std::shared_ptr<Protocol> protocol;
    /// The messages delivered for the next round.
    std::vector<ProtocolMessage> inbox;
    /// The output of the last round (as the round returned it).
    std::vector<ProtocolMessage> outputs;
    /// The result of the last round.
    bool lastResult = false;
  };

  /// One participant per id, all with the same key-owners, initiator and
  /// aggregator; no protocol yet.
  ProtocolGroup(const std::vector<int>& ids,
                const std::vector<int>& keyOwners,
                int initiator,
                int aggregator);

  /// The same on contexts of another backend, made by makeContext from each participant's
  /// configuration.
  using ContextMaker = std::function<std::shared_ptr<HeContext>(const MultiPartyConfig&)>;
  ProtocolGroup(const std::vector<int>& ids,
                const std::vector<int>& keyOwners,
                int initiator,
                int aggregator,
                const ContextMaker& makeContext);

  /// An init protocol at every participant.
  void startInit();
  /// A decrypt protocol at every participant, all told the plaintext
  /// aggregator id.
  void startDecrypt(int plaintextAggregatorId);

  /// Runs the current round at every participant in id order, then delivers
  /// the outputs as saved bytes. Returns the number of output messages per
  /// participant, in id order.
  std::vector<int> runRound();

  /// Runs rounds while any participant needs another one; returns the
  /// output counts of each round.
  std::vector<std::vector<int>> runAll();

  Participant& at(int id);
  InitProtocol& init(int id);
  DecryptProtocol& decrypt(int id);
  const std::vector<int>& getIds() const { return ids; }

private:
  std::vector<int> ids;
  std::map<int, Participant> participants;
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_PROTOCOLGROUP_H_
