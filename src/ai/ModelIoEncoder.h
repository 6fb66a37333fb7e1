#ifndef KESTROVA_AI_MODELIOENCODER_H_
#define KESTROVA_AI_MODELIOENCODER_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace kestrova {

class CTileTensor;
class DataPacking;
class DoubleTensor;
class EncryptedBatch;
class EncryptedData;
class HeContext;
class HeModel;
class ModelIoEncoderImpl;
class TrainingSetMetadata;

/// The client side of a model: encodes and encrypts its inputs into batches
/// of encrypted data in the layout, chain indexes and batch sizes the model
/// expects, and decrypts and decodes its outputs. The model-type-specific
/// work is done by a shared ModelIoEncoderImpl; this class divides samples
/// into batches and joins them again, makes random inputs, and saves and
/// loads itself apart from the model.
///
/// Saved under the class name "ModelIoEncoder" with the context's id; the
/// body is the implementation as a complete saved object. A loaded encoder
/// is bound to the context given to the loader; a refused load leaves the
/// encoder unchanged.
///
/// Holds no lock and starts no thread. Const operations may run
/// concurrently; load and setHeContext must run alone, also with respect to
/// every other holder of the same implementation.
class ModelIoEncoder : public Saveable
{
public:
  using Tensors = std::vector<std::shared_ptr<const DoubleTensor>>;

  /// An encoder without implementation, to be loaded.
  explicit ModelIoEncoder(const HeContext& he);
  /// An encoder of the initialised model: its context and its
  /// implementation (HeModel::getIoEncoderImpl).
  explicit ModelIoEncoder(const HeModel& model);
  ModelIoEncoder(const ModelIoEncoder&);
  ModelIoEncoder& operator=(const ModelIoEncoder&);
  ~ModelIoEncoder() override;

  const HeContext& getHeContext() const { return *heContext; }
  /// The implementation (null before loading).
  std::shared_ptr<ModelIoEncoderImpl> getImpl() const { return impl; }

  /// Validates the inputs (one tensor per model input, all samples), divides
  /// the samples into batches, preprocesses every batch, then encrypts the
  /// batches in sample order and appends them to out once all are
  /// encrypted: a refusal at any step leaves out untouched (only a failing
  /// write of out's output storage keeps the batches written before it).
  /// With a fixed batch size the last batch holds the remainder, in the same
  /// tiles as a full batch (the model pads it with zero samples and returns
  /// the outputs of the samples given). A fixed batch size without a
  /// batch dimension in the first input throws std::runtime_error
  /// "ModelIoEncoder: a fixed batch size requires a batch dimension in the
  /// first input".
  void encodeEncrypt(EncryptedData& out, const Tensors& inputs) const;

  /// Appends numBatches encryptions of one set of random inputs in the
  /// packed shapes, with the batch size used for random generation.
  void encodeEncryptRandomInputs(EncryptedData& out, uint64_t numBatches) const;

  /// The postprocessed decryption of one batch, one tensor per output.
  Tensors decryptDecodeOutputs(const EncryptedBatch& outputs) const;
  /// One tensor per output holding every sample of every batch: the batches
  /// are joined along the packed batch dimension of the first output when
  /// it has one (and not in fit mode without a fit batch size); otherwise the
  /// data must hold one batch (assertion "outputs.getNumBatches() == 1").
  Tensors decryptDecodeOutputs(const EncryptedData& outputs) const;
  /// The single output; another count throws std::runtime_error "Decrypt
  /// decode of a single output failed: the decrypted result contains<n>
  /// outputs. Use decryptDecodeOutputs() instead".
  std::shared_ptr<const DoubleTensor> decryptDecodeOutput(
      const EncryptedData& outputs) const;

  /// The implementation's data packing plan (ModelIoEncoderImpl).
  virtual DataPacking getDataPacking(std::optional<int> numElements) const;

  /// The generically packed inputs (one per model input, all samples, at
  /// GenericPackingUtils::getChainIndex of the context) brought to the chain
  /// index the permutation needs: on a context that is not bootstrappable,
  /// one above the input metadata's chain index when they are higher (a
  /// copy); otherwise the same objects. Inputs of another context are
  /// refused (HeContext::validateSameContext). Assertions "currCi ==
  /// GenericPackingUtils::getChainIndex(getHeContext())" and "currCi >=
  /// expectedChainIndex".
  std::vector<std::shared_ptr<const CTileTensor>> alignGenericPackingInputsCi(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;

  /// Permutes generically packed inputs (one per model input, all samples)
  /// into the model's layout and chain indexes and appends one batch per
  /// batch of the data packing plan to out. Returns true when the
  /// permutation changed the chain index of some tile tensor. out and the
  /// inputs belong to this encoder's context. Validation,
  /// alignment, sample-count and plan failures append nothing; a failure in
  /// batch b leaves batches 0 to b-1 appended.
  bool adjustGenericPackingInputs(
      EncryptedData& out,
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;

  /// The chain index of each input's metadata, in input order.
  std::vector<int> getInputChainIndexes() const;

  /// Validates the inputs, then forwards to the implementation.
  virtual void preprocessAndCreateMetadata(
      Tensors& out,
      std::shared_ptr<TrainingSetMetadata>& metadata,
      const Tensors& inputs) const;

  /// Binds this encoder and its (shared) implementation to he.
  void setHeContext(const HeContext& he);

  /// Returns when given equals required; otherwise throws std::runtime_error
  /// "The model requires <required> input(s), <given> input(s) given".
  static void validateNumInputs(int given, int required);

  int getContextId() const override;
  std::string getClassNameImpl() const override { return "ModelIoEncoder"; }
  void saveImpl(std::ostream& out) const override;
  /// Reads a complete saved implementation on this encoder's context; an
  /// object of another class throws "Expected input to contain an object of
  /// type ModelIoEncoder. Instead found <class>".
  void loadImpl(std::istream& in) override;

private:
  const HeContext* heContext;
  std::shared_ptr<ModelIoEncoderImpl> impl;

  // The implementation; asserts that one is present.
  const ModelIoEncoderImpl& getImplRef() const;
};

} // namespace kestrova

#endif // KESTROVA_AI_MODELIOENCODER_H_
