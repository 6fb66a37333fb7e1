#ifndef KESTROVA_HEBASE_MOCKUP_MOCKUPPROTOCOLMESSAGE_H_
#define KESTROVA_HEBASE_MOCKUP_MOCKUPPROTOCOLMESSAGE_H_

#include <memory>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/impl/AbstractProtocolMessage.h"

namespace kestrova {

/// The protocol message of the mockup backend: the common fields and, in
/// decryption, the "shares", which for clear values are plain copies of the
/// ciphertexts. The shares are not part of the saved message.
class MockupProtocolMessage : public AbstractProtocolMessage
{
public:
  explicit MockupProtocolMessage(const HeContext& he);
  MockupProtocolMessage(const MockupProtocolMessage& src);
  ~MockupProtocolMessage() override;

  /// A new message with the base fields and a deep copy of the shares.
  std::shared_ptr<AbstractProtocolMessage> doClone() const override;

  const std::vector<CTile>& getCiphertextsShares() const
  {
    return ciphertextsShares;
  }
  /// Replaces the shares by copies of the given tiles, of the message's
  /// context.
  void setCiphertextsShares(const std::vector<CTile>& tiles);

private:
  std::vector<CTile> ciphertextsShares;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_MOCKUPPROTOCOLMESSAGE_H_
