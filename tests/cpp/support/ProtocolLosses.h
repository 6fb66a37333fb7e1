// Protocol runs in which messages go missing: one delivered message lost on its way to one receiver, or a
// participant that leaves after a round and sends nothing more. A table walk runs a protocol once honestly,
// records every delivery, and then, for each delivery in turn and for each participant leaving after each
// round, runs it again with that loss and expects the first round that needs a missing message to refuse at
// its receiver, naming the receiver, the round and the missing sender, with nothing changed: the round runs
// again and refuses again, the receiver still needs another round, and a lost message delivered late lets
// the run finish with the right result.

#ifndef KESTROVA_TESTS_SUPPORT_PROTOCOLLOSSES_H_
#define KESTROVA_TESTS_SUPPORT_PROTOCOLLOSSES_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/ProtocolGroup.h"

namespace kestrova {

/// One message delivered to one receiver for the round that receives it.
struct ProtocolDelivery
{
  int from = 0;
  int to = 0;
  int round = 0;
};

/// What goes missing in a run: the delivery `lost`, or (leaver > 0) every message of participant leaver
/// after it has run its rounds 1 to leavesAfter (0: it never starts).
struct ProtocolLoss
{
  ProtocolDelivery lost;
  int leaver = 0;
  int leavesAfter = 0;

  std::string describe() const;
};

/// Runs a protocol group round by round the way ProtocolGroup::runRound does (outputs saved to bytes and
/// delivered to every other participant holding their destination role, which loads them when it runs the
/// round they are for), with a loss applied: the lost delivery is held back, and a participant that has
/// left runs no round and is given nothing. A participant whose round throws keeps the inputs it was given
/// and stays in its round; the others go on.
class LossyProtocolRun
{
public:
  LossyProtocolRun(ProtocolGroup& group, const ProtocolLoss& loss);

  /// Runs the current round at every participant present that needs one; returns the errors by
  /// participant. Records every delivery (held ones too) in deliveries().
  std::map<int, std::string> runRound();
  /// Runs rounds until a round ends in an error or no participant present needs another; returns that
  /// round's errors (none when the run finished).
  std::map<int, std::string> runUntilError();
  /// Runs the current round of participant id again with the inputs it keeps (and any delivered since),
  /// and delivers what it sends; the error, or "" when the round ran.
  std::string retry(int id);
  /// Gives the held-back message to its receiver, as if it arrived late.
  void deliverHeld();

  bool hasLeft(int id) const;
  const std::vector<ProtocolDelivery>& deliveries() const { return log; }

private:
  ProtocolGroup& g;
  ProtocolLoss loss;
  std::vector<ProtocolDelivery> log;
  struct Sent
  {
    int from;
    MultiPartyRole role;
    int round;
    std::string bytes;
  };
  struct Pending
  {
    ProtocolDelivery route;
    std::string bytes;
  };
  std::vector<Pending> pending; // delivered, loaded when the receiver runs the message's round
  std::vector<Pending> held;    // the lost delivery
  // Runs participant id's round with its inbox; appends what it sends to sent.
  std::string runOne(int id, std::vector<Sent>& sent);
  void deliver(const std::vector<Sent>& sent);
};

/// A protocol to walk: makeGroup gives a group ready for start (a new one, or the same one again for a
/// protocol that does not change the contexts), start builds the protocol at every participant (and the
/// input), expectResult checks what the participants of finished computed, and expectNoResult (when set)
/// checks a group whose run a refusal has stopped.
struct ProtocolLossWalk
{
  std::function<std::shared_ptr<ProtocolGroup>()> makeGroup;
  std::function<void(ProtocolGroup&)> start;
  std::function<void(ProtocolGroup&, const std::set<int>& finished)> expectResult;
  std::function<void(ProtocolGroup&)> expectNoResult;
};

/// The honest run, then every delivery lost in turn and every participant leaving after each round, as the
/// header says. Returns the number of losses walked.
int expectEveryLossRefused(const ProtocolLossWalk& walk);

/// The start of the refusal of a round that lacks messages, up to "is missing " (what follows names them):
/// round of protocol ("INIT" or "DECRYPT") at participant receiver.
std::string missingMessagePrefix(int round, const std::string& protocol, int receiver);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_PROTOCOLLOSSES_H_
