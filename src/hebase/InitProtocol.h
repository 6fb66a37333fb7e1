#ifndef KESTROVA_HEBASE_INITPROTOCOL_H_
#define KESTROVA_HEBASE_INITPROTOCOL_H_

#include "hebase/Protocol.h"

namespace kestrova {

/// The joint initialisation of a multi-party context: the participants
/// generate their joint keys and agree on one context id, which every
/// participant's context takes in round 2 (objects saved before carry the id
/// derived from the configuration, afterwards the agreed one).
class InitProtocol : public Protocol
{
public:
  /// The backend's init protocol on the context (which it changes). Fails
  /// with "This HeContext cannot provide MultiPartyUtils" on a backend
  /// without multi-party protocols, and with the protocol's own errors.
  explicit InitProtocol(HeContext& he);
  ~InitProtocol() override;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_INITPROTOCOL_H_
