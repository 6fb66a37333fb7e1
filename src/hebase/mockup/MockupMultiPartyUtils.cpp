/*
 * Makes the mockup backend's initialisation protocol, decryption protocol and protocol message,
 * each call returning a new shared object bound to this factory's context.
 */
#include "hebase/mockup/MockupMultiPartyUtils.h"

#include "hebase/mockup/MockupDecryptProtocol.h"
#include "hebase/mockup/MockupInitProtocol.h"
#include "hebase/mockup/MockupProtocolMessage.h"

namespace kestrova {

MockupMultiPartyUtils::~MockupMultiPartyUtils() = default;

// The initialisation protocol takes a non-const context, so this method cannot be const like the
// other two.
std::shared_ptr<AbstractInitProtocol>
MockupMultiPartyUtils::createAbstractInitProtocol()
{
  return std::make_shared<MockupInitProtocol>(getModifiableContext());
}

std::shared_ptr<AbstractDecryptProtocol>
MockupMultiPartyUtils::createAbstractDecryptProtocol() const
{
  return std::make_shared<MockupDecryptProtocol>(getConstContext());
}

std::shared_ptr<AbstractProtocolMessage>
MockupMultiPartyUtils::createAbstractProtocolMessage() const
{
  return std::make_shared<MockupProtocolMessage>(getConstContext());
}

} // namespace kestrova
