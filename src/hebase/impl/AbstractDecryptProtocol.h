#ifndef KESTROVA_HEBASE_IMPL_ABSTRACTDECRYPTPROTOCOL_H_
#define KESTROVA_HEBASE_IMPL_ABSTRACTDECRYPTPROTOCOL_H_

#include <memory>
#include <string>
#include <vector>

#include "hebase/impl/AbstractProtocol.h"
#include "math/DoubleTensor.h"

namespace kestrova {

class CTile;
class CTileTensor;
class EncryptedData;
class PTile;

/// The base of the threshold decryption protocol: the ciphertext holder
/// owns a CTile, a CTileTensor or an EncryptedData; every key-owner
/// contributes a partial decryption; the plaintext aggregator (a key-owner)
/// combines them and decodes the result into a vector of doubles, a
/// DoubleTensor or one DoubleTensor per tile tensor.
///
/// This base supplies round 1 (the ciphertext holder sends its input to the
/// key-owners), the input and output slots, taking the input out of a
/// received message, flattening the input into tiles and rebuilding the
/// output from one decrypted plaintext per input tile, in the same order.
/// The backends supply rounds 2 and 3.
class AbstractDecryptProtocol : public AbstractProtocol
{
public:
  /// The engine on the context, protocol type PROTOCOL_DECRYPT, no input,
  /// plaintext aggregator id -1.
  explicit AbstractDecryptProtocol(const HeContext& he);
  ~AbstractDecryptProtocol() override;

  /// The engine's reset; then no input, empty outputs and no temporary
  /// role. The plaintext aggregator id stays (its role does not).
  void resetProtocol() override;

  /// Round 1: no input message is allowed; the plaintext aggregator id must
  /// be set; the ciphertext holder sends its input to MP_KEY_OWNER.
  virtual bool executeRoundOne(std::vector<ProtocolMessage>& outputMessages,
                               const std::vector<ProtocolMessage>& inputMessages);

  // ----- For the application -----

  /// Stores the id; when it is this participant's, adds
  /// MP_PLAINTEXT_AGGREGATOR (a non-key-owner is refused, the id stays).
  void setPlaintextAggregatorId(int id);
  int getPlaintextAggregatorId() const { return plaintextAggregatorId; }

  /// At the ciphertext holder, before round 1: the input must belong to
  /// this protocol's context and not be empty (std::invalid_argument
  /// "AbstractDecryptProtocol::setInput - input is empty": an empty tile, a
  /// tile tensor that is not packed, data with no batch); the protocol keeps
  /// its own copy (for data, an in-memory copy of its batches sharing their
  /// tile tensors) and takes MP_CIPHERTEXT_HOLDER.
  void setInput(const EncryptedData& input);
  void setInput(const CTileTensor& input);
  void setInput(const CTile& input);

  /// The complete output for an input of the matching kind, at the plaintext
  /// aggregator once the last round has run. Otherwise a runtime error: the
  /// getter's "protocol was not initialized with ..." for an input of another
  /// kind, or for none followed by why there is no output; "... - no output:"
  /// and why for an input of its kind (this participant is not the plaintext
  /// aggregator, or the protocol has not finished, naming the next round).
  std::vector<std::shared_ptr<const DoubleTensor>>
  getOutputVectorDoubleTensorCPtr() const;
  DoubleTensor getOutputDoubleTensor() const;
  std::vector<double> getOutputVectorDouble() const;

  // ----- For round bodies -----

  /// Whether the stored plaintext aggregator id is a key-owner id.
  bool isPlaintextAggregatorAKeyOwner() const;
  /// Runtime error when no input is set.
  void validateInit() const;
  /// Runtime error when an input is set.
  void validateNotInit() const;

  /// The input taken from the first message (shared with it); the message
  /// must carry a payload (invalidMessage otherwise).
  void loadInputFromMessages(const std::vector<ProtocolMessage>& inputMessages);

  /// Appends copies of the input's tiles: for data each batch's tile
  /// tensors in order, for a tile tensor its tiles in flat order.
  void transformInputToCTileVector(std::vector<CTile>& tiles) const;

  /// Rebuilds the output from one plaintext per input tile, in the order of
  /// transformInputToCTileVector, and makes it the output the getters give; a
  /// vector shorter than the input's tiles is refused before anything is read
  /// past its end.
  void transformPTileVectorToOutput(const std::vector<PTile>& plaintexts);

protected:
  /// What each round receives: in round 2 a message for MP_KEY_OWNER with
  /// exactly one encrypted input (from the ciphertext holder, who need not
  /// be a configured participant); in round 3 a key-owner's message for
  /// MP_PLAINTEXT_AGGREGATOR without encrypted input; no message carries a
  /// context id.
  void validateMessageForRound(const ProtocolMessage& inputMessage) const override;

  /// What each round needs: in round 2, at a key-owner that does not hold the
  /// input, the ciphertext holder's message; in round 3, at the plaintext
  /// aggregator, one message from each other key-owner.
  NeededMessages neededMessages() const override;

private:
  bool usingEncryptedData = false;
  std::shared_ptr<const EncryptedData> inputEncryptedData;
  std::vector<std::shared_ptr<const DoubleTensor>> outputTensors;
  bool usingCTileTensor = false;
  std::shared_ptr<const CTileTensor> inputCTileTensor;
  DoubleTensor outputTensor;
  bool usingCTile = false;
  std::shared_ptr<const CTile> inputCTile;
  std::vector<double> outputVector;
  /// Set once the output of the input is complete.
  bool outputReady = false;
  int plaintextAggregatorId = -1;

  // Steps 1 and 2 of every setInput: not set yet, then the role.
  void prepareSetInput(const HeContext& inputContext);
  // Refuses (runtime error) to give an output that is not the complete
  // output of an input of the getter's kind (see the getters).
  void validateOutput(bool usingKind, const std::string& getter, const std::string& kind) const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_IMPL_ABSTRACTDECRYPTPROTOCOL_H_
