/*
 * Passes the base Protocol the init protocol that the context's MultiPartyUtils creates, adding no
 * steps here.
 */
#include "hebase/InitProtocol.h"

#include "hebase/HeContext.h"
#include "hebase/MultiPartyUtils.h"
#include "hebase/impl/AbstractInitProtocol.h"

namespace kestrova {

InitProtocol::InitProtocol(HeContext& he)
    : Protocol(he.getMultiPartyUtils()->createAbstractInitProtocol())
{
}

InitProtocol::~InitProtocol() = default;

} // namespace kestrova
