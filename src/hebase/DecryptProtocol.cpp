/*
 * Runs a participant's side of a joint decryption by handing each call to the backend protocol
 * object that the Protocol base holds as impl.
 */
#include "hebase/DecryptProtocol.h"

#include <typeinfo>

#include "hebase/HeContext.h"
#include "hebase/MultiPartyUtils.h"
#include "hebase/impl/AbstractDecryptProtocol.h"

namespace kestrova {

// The base is built directly from the object that the context's MultiPartyUtils creates, so an
// exception from either call leaves no half-made DecryptProtocol behind.
DecryptProtocol::DecryptProtocol(const HeContext& he)
    : Protocol(he.getMultiPartyUtils()->createAbstractDecryptProtocol())
{
}

DecryptProtocol::~DecryptProtocol() = default;

AbstractDecryptProtocol& DecryptProtocol::getImpl() const
{
  // The decrypt-specific calls need this downcast from the type the base holds; the reference form
  // throws on a mismatch instead of yielding null, so callers need no check.
  return dynamic_cast<AbstractDecryptProtocol&>(*impl);
}

void DecryptProtocol::resetProtocol()
{
  getImpl().resetProtocol();
}

void DecryptProtocol::setPlaintextAggregatorId(int id)
{
  getImpl().setPlaintextAggregatorId(id);
}

int DecryptProtocol::getPlaintextAggregatorId() const
{
  return getImpl().getPlaintextAggregatorId();
}

void DecryptProtocol::setInput(const EncryptedData& input)
{
  getImpl().setInput(input);
}

void DecryptProtocol::setInput(const CTileTensor& input)
{
  getImpl().setInput(input);
}

void DecryptProtocol::setInput(const CTile& input)
{
  getImpl().setInput(input);
}

std::vector<std::shared_ptr<const DoubleTensor>>
DecryptProtocol::getOutputVectorDoubleTensorCPtr() const
{
  return getImpl().getOutputVectorDoubleTensorCPtr();
}

DoubleTensor DecryptProtocol::getOutputDoubleTensor() const
{
  return getImpl().getOutputDoubleTensor();
}

std::vector<double> DecryptProtocol::getOutputVectorDouble() const
{
  return getImpl().getOutputVectorDouble();
}

} // namespace kestrova
