#ifndef KESTROVA_HEBASE_PROTOCOL_H_
#define KESTROVA_HEBASE_PROTOCOL_H_

#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hebase/MultiPartyConfig.h"
#include "hebase/utils/Printable.h"

namespace kestrova {

class AbstractProtocol;
class HeContext;
class ProtocolMessage;

/// The application's handle of one participant's multi-party protocol
/// (InitProtocol or DecryptProtocol): every operation forwards to the
/// backend protocol (impl) that the context's multi-party factory made.
///
/// How a protocol runs: every participant holds a context initialised with
/// its MultiPartyConfig (the same key-owner, initiator and aggregator ids
/// everywhere) and builds the protocol on it. While needsAnotherRound(), it
/// calls executeNextRound with the messages received for this round (none in
/// round 1), saves each output message and delivers it to every other
/// participant that holds the message's destination role; receivers load
/// the bytes on their own contexts and collect them for their next round.
/// A round whose inputs lack a message it needs is refused, naming the round
/// and the missing sender, and stays to run again with the message.
/// The library does no transport and does not authenticate senders.
///
/// Used by one thread at a time; the context must outlive the protocol.
class Protocol : public Printable
{
public:
  ~Protocol() override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Back to round 1 for another run (a decrypt protocol also forgets its
  /// input, output and temporary roles).
  virtual void resetProtocol();

  bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages);
  bool needsAnotherRound() const;
  int getCurrentRound() const;
  int getTotalNumberOfRounds() const;
  ProtocolType getProtocolType() const;
  std::set<MultiPartyRole> getRoles() const;
  bool isRole(MultiPartyRole role) const;
  bool isInputMessageValidForCurrentRound(const ProtocolMessage& message) const;
  const HeContext& getHeContext() const;
  void setVerbosity(Verbosity verbosity);

protected:
  explicit Protocol(std::shared_ptr<AbstractProtocol> impl);

  /// The backend protocol that does the work.
  std::shared_ptr<AbstractProtocol> impl;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_PROTOCOL_H_
