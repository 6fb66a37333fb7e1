#ifndef KESTROVA_HEBASE_MOCKUP_MOCKUPMULTIPARTYUTILS_H_
#define KESTROVA_HEBASE_MOCKUP_MOCKUPMULTIPARTYUTILS_H_

#include "hebase/MultiPartyUtils.h"

namespace kestrova {

/// The multi-party factory of the mockup context: protocols whose rounds
/// carry the complete message flow of a joint initialisation and a joint
/// decryption without any cryptography.
class MockupMultiPartyUtils : public MultiPartyUtils
{
public:
  using MultiPartyUtils::MultiPartyUtils;
  ~MockupMultiPartyUtils() override;

  /// A new MockupInitProtocol over the changeable context.
  std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() override;
  /// A new MockupDecryptProtocol over the const context.
  std::shared_ptr<AbstractDecryptProtocol> createAbstractDecryptProtocol()
      const override;
  /// A new, empty MockupProtocolMessage of the const context.
  std::shared_ptr<AbstractProtocolMessage> createAbstractProtocolMessage()
      const override;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_MOCKUPMULTIPARTYUTILS_H_
