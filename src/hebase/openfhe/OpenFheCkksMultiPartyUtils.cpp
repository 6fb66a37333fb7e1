/*
 * Builds the key generation, decryption and message objects of a multi-party run, each as a fresh
 * shared object tied to the context this factory serves.
 */
#include "hebase/openfhe/OpenFheCkksMultiPartyUtils.h"

#include "hebase/openfhe/OpenFheCkksDecryptProtocol.h"
#include "hebase/openfhe/OpenFheCkksInitProtocol.h"
#include "hebase/openfhe/OpenFheDcrtProtocolMessage.h"

namespace kestrova {

OpenFheCkksMultiPartyUtils::~OpenFheCkksMultiPartyUtils() = default;

std::shared_ptr<AbstractInitProtocol> OpenFheCkksMultiPartyUtils::createAbstractInitProtocol()
{
  // Only this protocol gets the modifiable context, so this method cannot be const as the other
  // two are.
  return std::make_shared<OpenFheCkksInitProtocol>(getModifiableContext());
}

std::shared_ptr<AbstractDecryptProtocol> OpenFheCkksMultiPartyUtils::createAbstractDecryptProtocol() const
{
  return std::make_shared<OpenFheCkksDecryptProtocol>(getConstContext());
}

std::shared_ptr<AbstractProtocolMessage> OpenFheCkksMultiPartyUtils::createAbstractProtocolMessage() const
{
  return std::make_shared<OpenFheDcrtProtocolMessage>(getConstContext());
}

} // namespace kestrova
