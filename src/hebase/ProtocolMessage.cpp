/*
 * Carries one backend protocol message as a value that can be copied, moved, saved and loaded. The
 * body comes from the context's multi-party factory, either blank, ready for loading, or stamped
 * with its type, destination role, round and sender. Accessors go through body(), which refuses a
 * message emptied by a move. The message keeps no context pointer of its own, so finding the
 * context, and therefore loading, also needs a body.
 */
#include "hebase/ProtocolMessage.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/MultiPartyUtils.h"
#include "hebase/impl/AbstractProtocolMessage.h"

namespace kestrova {

namespace {

// Loader for received messages, registered while the library loads.
[[maybe_unused]] const bool protocolMessageRegistered =
    Saveable::internalRegisterSaveable(
        "ProtocolMessage", Saveable::makeFactory<ProtocolMessage>());

// The multi-party configuration of a context that must hold one.
const MultiPartyConfig& senderConfigOf(const HeContext& he)
{
  const auto& config = he.getHeConfigRequirement().multiPartyConfig;
  // The configuration is optional in a context, and without it there is no participant id to stamp
  // on a message as its sender.
  if (!config.has_value())
    throw std::runtime_error("This HE context is not multi-party");
  return *config;
}

} // namespace

const AbstractProtocolMessage& ProtocolMessage::body() const
{
  if (!impl)
    throw std::runtime_error("ProtocolMessage is empty (moved from): assign a message to it before using it");
  return *impl;
}

// The const context selects the const overload of getMultiPartyUtils, whose factory is the one
// able to make messages.
ProtocolMessage::ProtocolMessage(const HeContext& he)
    : impl(he.getMultiPartyUtils()->createAbstractProtocolMessage())
{
}

ProtocolMessage::ProtocolMessage(const HeContext& he,
                                 ProtocolType type,
                                 MultiPartyRole destinationRole,
                                 int toBeReceivedOnRound)
    : ProtocolMessage(he)
{
  // The delegated constructor has already made the body, so impl can be used from here on. Both
  // enum values are checked before the first setter; the round number is stored as given.
  PROTOCOL_TYPE_RANGE.check(type, "ProtocolMessage");
  MULTI_PARTY_ROLE_RANGE.check(destinationRole, "ProtocolMessage");
  impl->setProtocolType(type);
  impl->setDestinationRole(destinationRole);
  impl->setToBeReceivedOnRound(toBeReceivedOnRound);
  // The sender is the local participant, taken from the context's configuration and not from the
  // caller.
  impl->setSourceParticipantId(senderConfigOf(he).participantId);
}

ProtocolMessage::ProtocolMessage(const ProtocolMessage& src)
    : Saveable(src), impl(src.impl ? src.impl->doClone() : nullptr)
{
}

ProtocolMessage& ProtocolMessage::operator=(const ProtocolMessage& src)
{
  if (this != &src) {
    // Cloning may throw, so it runs before anything in this message changes. An empty source gives
    // an empty copy.
    std::shared_ptr<AbstractProtocolMessage> copy = src.impl ? src.impl->doClone() : nullptr;
    Saveable::operator=(src);
    impl = std::move(copy);
  }
  return *this;
}

ProtocolMessage::ProtocolMessage(ProtocolMessage&& src) noexcept
    : Saveable(src), impl(std::move(src.impl))
{
}

ProtocolMessage& ProtocolMessage::operator=(ProtocolMessage&& src) noexcept
{
  if (this != &src) {
    // The Saveable part is copied, not moved, so the source loses only its body and can be
    // assigned to again.
    Saveable::operator=(src);
    impl = std::move(src.impl);
  }
  return *this;
}

ProtocolMessage::~ProtocolMessage() = default;

void ProtocolMessage::debugPrint(const std::string& title,
                                 Verbosity verbosity,
                                 std::ostream& out) const
{
  body().debugPrint(title, verbosity, out);
}

int ProtocolMessage::getContextId() const
{
  return body().getHeContext().getContextId();
}

void ProtocolMessage::saveImpl(std::ostream& out) const
{
  body().save(out);
}

void ProtocolMessage::loadImpl(std::istream& in)
{
  // The context is reached through the current body, so loading into a moved-from message throws.
  // Reading into a fresh body keeps the present one untouched if the load fails.
  std::shared_ptr<AbstractProtocolMessage> fresh =
      body().getHeContext().getMultiPartyUtils()->createAbstractProtocolMessage();
  fresh->load(in);
  impl = std::move(fresh);
}

ProtocolType ProtocolMessage::getProtocolType() const
{
  return body().getProtocolType();
}

int ProtocolMessage::getSourceParticipantId() const
{
  return body().getSourceParticipantId();
}

MultiPartyRole ProtocolMessage::getDestinationRole() const
{
  return body().getDestinationRole();
}

int ProtocolMessage::getToBeReceivedOnRound() const
{
  return body().getToBeReceivedOnRound();
}

std::string ProtocolMessage::getMetadataAsString(bool singleLine) const
{
  return body().getMetadataAsString(singleLine);
}

const HeContext& ProtocolMessage::getHeContext() const
{
  // The reference comes from the body, so a caller that needs the context after moving the message
  // away must fetch it beforehand.
  return body().getHeContext();
}

} // namespace kestrova
