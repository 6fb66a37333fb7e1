#ifndef KESTROVA_HEBASE_DECRYPTPROTOCOL_H_
#define KESTROVA_HEBASE_DECRYPTPROTOCOL_H_

#include <memory>
#include <vector>

#include "hebase/Protocol.h"

namespace kestrova {

class AbstractDecryptProtocol;
class CTile;
class CTileTensor;
class DoubleTensor;
class EncryptedData;

/// The joint decryption of a ciphertext by the key-owners of a multi-party
/// context. Before round 1 every participant sets the same plaintext
/// aggregator id (a key-owner) and the ciphertext holder sets its input; after
/// the last round the plaintext aggregator reads the output with the getter
/// that matches the input's kind (every getter refuses anywhere else, and
/// before then).
class DecryptProtocol : public Protocol
{
public:
  /// The backend's decrypt protocol on the context. Fails with "This
  /// HeContext cannot provide MultiPartyUtils" on a backend without
  /// multi-party protocols, and with the protocol's own errors.
  explicit DecryptProtocol(const HeContext& he);
  ~DecryptProtocol() override;

  /// The decrypt protocol's reset: round 1, no input or output, no
  /// temporary role (the plaintext aggregator id stays).
  void resetProtocol() override;

  /// impl as a decrypt protocol (std::bad_cast for another kind).
  AbstractDecryptProtocol& getImpl() const;

  void setPlaintextAggregatorId(int id);
  int getPlaintextAggregatorId() const;
  void setInput(const EncryptedData& input);
  void setInput(const CTileTensor& input);
  void setInput(const CTile& input);
  std::vector<std::shared_ptr<const DoubleTensor>>
  getOutputVectorDoubleTensorCPtr() const;
  DoubleTensor getOutputDoubleTensor() const;
  std::vector<double> getOutputVectorDouble() const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_DECRYPTPROTOCOL_H_
