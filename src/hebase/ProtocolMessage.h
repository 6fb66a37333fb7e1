#ifndef KESTROVA_HEBASE_PROTOCOLMESSAGE_H_
#define KESTROVA_HEBASE_PROTOCOLMESSAGE_H_

#include <iosfwd>
#include <memory>
#include <string>

#include "hebase/MultiPartyConfig.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

class AbstractProtocolMessage;
class HeContext;

/// A message exchanged between the participants of a multi-party protocol.
/// The library never transports messages: a round returns the messages a
/// participant sends, the application saves each one (class name
/// "ProtocolMessage", the sending context's id in the header), delivers it to
/// every other participant that holds its destination role and each receiver
/// loads it on its own context for its next round. The application also
/// authenticates who sent the bytes: a message names its sender, and the
/// protocols check that name against the roles of the configuration only.
///
/// Wraps the backend message (impl) that the context's multi-party factory
/// creates. Copies are independent (the backend message is cloned). A
/// moved-from message is empty: it can be assigned again, and every other use
/// throws std::runtime_error "ProtocolMessage is empty (moved from): ...". A
/// refused load leaves the message unchanged. Not thread-safe for concurrent
/// modification.
class ProtocolMessage : public Saveable
{
public:
  /// An empty message of the context's backend, to be filled by loading.
  /// Fails with the context's error when its backend has no multi-party
  /// factory.
  explicit ProtocolMessage(const HeContext& he);

  /// A message to send: protocol type, destination role and round as given,
  /// the source id from the context's multi-party configuration (the
  /// runtime error "This HE context is not multi-party" when it holds none).
  /// A type or role outside its enumeration is refused
  /// (std::invalid_argument), as loading refuses it.
  ProtocolMessage(const HeContext& he,
                  ProtocolType type,
                  MultiPartyRole destinationRole,
                  int toBeReceivedOnRound);

  /// impl becomes a clone of src's.
  ProtocolMessage(const ProtocolMessage& src);
  ProtocolMessage& operator=(const ProtocolMessage& src);
  ProtocolMessage(ProtocolMessage&& src) noexcept;
  ProtocolMessage& operator=(ProtocolMessage&& src) noexcept;
  ~ProtocolMessage() override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The current context id of the message's context (not the message's
  /// context-id field).
  int getContextId() const override;
  std::string getClassNameImpl() const override { return "ProtocolMessage"; }

  void saveImpl(std::ostream& out) const override;

  /// Loads into a new backend message of the context and installs it only
  /// when the whole body was read.
  void loadImpl(std::istream& in) override;

  ProtocolType getProtocolType() const;
  int getSourceParticipantId() const;
  MultiPartyRole getDestinationRole() const;
  int getToBeReceivedOnRound() const;
  std::string getMetadataAsString(bool singleLine) const;
  const HeContext& getHeContext() const;

  /// The backend message; the protocol engine reads and changes it (after
  /// validating the message through the members above, which refuse an empty
  /// one).
  std::shared_ptr<AbstractProtocolMessage> impl;

private:
  // The backend message, or the runtime error of an empty (moved-from) one.
  const AbstractProtocolMessage& body() const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_PROTOCOLMESSAGE_H_
