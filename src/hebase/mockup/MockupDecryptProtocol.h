#ifndef KESTROVA_HEBASE_MOCKUP_MOCKUPDECRYPTPROTOCOL_H_
#define KESTROVA_HEBASE_MOCKUP_MOCKUPDECRYPTPROTOCOL_H_

#include <vector>

#include "hebase/impl/AbstractDecryptProtocol.h"

namespace kestrova {

/// The three-round joint decryption of the mockup backend. Round 1 is the
/// base's; in round 2 every key-owner sends the plaintext aggregator its
/// "shares", plain copies of the input's tiles; in round 3 the plaintext
/// aggregator, having heard from every other key-owner, decrypts its own
/// shares with the mockup encoder (every share already is the result).
class MockupDecryptProtocol : public AbstractDecryptProtocol
{
public:
  explicit MockupDecryptProtocol(const HeContext& he);
  ~MockupDecryptProtocol() override;

  /// Rounds 1 to 3; any other round throws std::runtime_error
  /// "Mockup::executeRound - Invalid round number.". A message of another
  /// backend fails with std::bad_cast in rounds 2 and 3.
  bool executeRound(int round,
                    std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

private:
  bool executeRoundTwo(std::vector<ProtocolMessage>& outputs,
                       const std::vector<ProtocolMessage>& inputs);
  bool executeRoundThree(std::vector<ProtocolMessage>& outputs,
                         const std::vector<ProtocolMessage>& inputs);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_MOCKUPDECRYPTPROTOCOL_H_
