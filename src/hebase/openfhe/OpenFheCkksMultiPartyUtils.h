#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHECKKSMULTIPARTYUTILS_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHECKKSMULTIPARTYUTILS_H_

#include "hebase/MultiPartyUtils.h"

namespace kestrova {

/// The multi-party factory of the OpenFHE CKKS context: threshold key generation
/// (OpenFheCkksInitProtocol), threshold decryption with noise flooding (OpenFheCkksDecryptProtocol) and
/// their messages (OpenFheDcrtProtocolMessage).
class OpenFheCkksMultiPartyUtils : public MultiPartyUtils
{
public:
  using MultiPartyUtils::MultiPartyUtils;
  ~OpenFheCkksMultiPartyUtils() override;

  std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() override;
  std::shared_ptr<AbstractDecryptProtocol> createAbstractDecryptProtocol() const override;
  /// A new message of the context with context id 0, no payloads and no shares.
  std::shared_ptr<AbstractProtocolMessage> createAbstractProtocolMessage() const override;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHECKKSMULTIPARTYUTILS_H_
