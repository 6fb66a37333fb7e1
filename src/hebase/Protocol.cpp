/*
 * Forwards each call on a participant's protocol handle to the backend protocol it was built with.
 * The handle keeps no round, role or message state of its own, so the answers reflect the
 * backend's state at the time of the call.
 */
#include "hebase/Protocol.h"

#include "hebase/ProtocolMessage.h"
#include "hebase/impl/AbstractProtocol.h"

namespace kestrova {

// The impl inside std::move is the parameter, which hides the member. It must not be null: the
// methods below dereference it without a test.
Protocol::Protocol(std::shared_ptr<AbstractProtocol> impl) : impl(std::move(impl))
{
}

Protocol::~Protocol() = default;

void Protocol::debugPrint(const std::string& title,
                          Verbosity verbosity,
                          std::ostream& out) const
{
  impl->debugPrint(title, verbosity, out);
}

void Protocol::resetProtocol()
{
  // An override must still reach the backend, through this method or impl, or the rounds do not
  // start over.
  impl->resetProtocol();
}

bool Protocol::executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                const std::vector<ProtocolMessage>& inputMessages)
{
  return impl->executeNextRound(outputMessages, inputMessages);
}

bool Protocol::needsAnotherRound() const
{
  return impl->needsAnotherRound();
}

int Protocol::getCurrentRound() const
{
  return impl->getCurrentRound();
}

int Protocol::getTotalNumberOfRounds() const
{
  return impl->getTotalNumberOfRounds();
}

ProtocolType Protocol::getProtocolType() const
{
  return impl->getProtocolType();
}

std::set<MultiPartyRole> Protocol::getRoles() const
{
  // Returned by value, so a set obtained earlier does not follow later role changes.
  return impl->getRoles();
}

bool Protocol::isRole(MultiPartyRole role) const
{
  return impl->isRole(role);
}

bool Protocol::isInputMessageValidForCurrentRound(
    const ProtocolMessage& message) const
{
  return impl->isInputMessageValidForCurrentRound(message);
}

const HeContext& Protocol::getHeContext() const
{
  return impl->getHeContext();
}

void Protocol::setVerbosity(Verbosity verbosity)
{
  impl->setVerbosity(verbosity);
}

} // namespace kestrova
