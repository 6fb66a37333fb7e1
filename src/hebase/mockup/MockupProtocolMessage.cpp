/*
 * Adds to the common protocol message a list of ciphertext tiles as shares, which are replaced as
 * a whole.
 */
#include "hebase/mockup/MockupProtocolMessage.h"

#include "hebase/HeContext.h"
#include "hebase/utils/OwnContext.h"

namespace kestrova {

MockupProtocolMessage::MockupProtocolMessage(const HeContext& he)
    : AbstractProtocolMessage(he)
{
}

MockupProtocolMessage::MockupProtocolMessage(const MockupProtocolMessage& src) =
    default;

MockupProtocolMessage::~MockupProtocolMessage() = default;

std::shared_ptr<AbstractProtocolMessage> MockupProtocolMessage::doClone() const
{
  return std::make_shared<MockupProtocolMessage>(*this);
}

// Validation comes before the assignment, so tiles refused there leave the shares already held in
// place.
void MockupProtocolMessage::setCiphertextsShares(const std::vector<CTile>& tiles)
{
  validateOwnContext(getHeContext(), tiles);
  ciphertextsShares = tiles;
}

} // namespace kestrova
