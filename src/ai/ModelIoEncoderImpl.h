#ifndef KESTROVA_AI_MODELIOENCODERIMPL_H_
#define KESTROVA_AI_MODELIOENCODERIMPL_H_

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"
#include "math/HeTensorMetadata.h"
#include "math/PlainShape.h"

namespace kestrova {

class CTileTensor;
class DataPacking;
class DoubleTensor;
class EncryptedBatch;
class HeContext;
class HeModel;
class TrainingSetMetadata;

/// The per-model-type logic behind ModelIoEncoder: what the encoder knows of
/// a model's inputs and outputs (plain shapes, tensor metadata, fit mode and
/// batch sizes), and the work on one batch: validating input shapes,
/// converting plain inputs into the packed layout and scale the model
/// expects, encrypting them, and decrypting and converting outputs back.
/// Model families derive their own implementation and override some of the
/// virtual operations.
///
/// Saved under the class name "ModelIoEncoderImpl" with the context's id:
/// fitMode (1 byte), fitBatchSize (a presence byte, then int32), then the
/// input metadata, the output metadata and the input plain shapes, each as
/// a uint64 count (at most MAX_ITEMS on loading) and the records. The
/// context and requirementForFixedBatchSize are not saved. A loaded record
/// passes the checks of the constructor from a model (validateMembers) and a
/// fit batch size of at least 1; records are allocated as they are read. A
/// refused load leaves the object unchanged.
///
/// Const operations keep no state (each makes its own tile-tensor encoder)
/// and may run concurrently; load and setHeContext must run alone.
class ModelIoEncoderImpl : public Saveable
{
public:
  using Inputs = std::vector<std::shared_ptr<const DoubleTensor>>;

  /// Most metadata entries or plain shapes a loaded record may hold.
  static constexpr size_t MAX_ITEMS = 100000;

  /// Bound to he; every list empty.
  explicit ModelIoEncoderImpl(const HeContext& he);
  /// Takes the model's plain shapes, context, fit mode, metadata lists, fit
  /// batch size and fixed batch size. Fails with "ModelIoEncoderImpl:
  /// inputsHeTensorMetadata must be non-empty()" without inputs, with
  /// "ModelIoEncoderImpl: No outputs should exist in fit mode, <n> outputs are
  /// given", and with the errors of HeTensorMetadata::validate(false).
  explicit ModelIoEncoderImpl(const HeModel& model);
  ~ModelIoEncoderImpl() override;

  /// The checks of the constructor from a model, on the given members:
  /// inputs not empty, no outputs in fit mode, every metadata passing
  /// HeTensorMetadata::validate(false); the same errors.
  static void validateMembers(bool fitMode,
                              const std::vector<HeTensorMetadata>& inputs,
                              const std::vector<HeTensorMetadata>& outputs);

  const HeContext& getHeContext() const { return *heContext; }
  void setHeContext(const HeContext& he) { heContext = &he; }
  int getContextId() const override;

  bool getFitMode() const { return fitMode; }
  std::optional<int> getFitBatchSize() const { return fitBatchSize; }
  std::optional<int> getRequirementForFixedBatchSize() const
  {
    return requirementForFixedBatchSize;
  }
  const std::vector<PlainShape>& getInputsPlainTensorMetadata() const
  {
    return inputsPlainTensorMetadata;
  }
  const std::vector<HeTensorMetadata>& getInputsHeTensorMetadata() const
  {
    return inputsHeTensorMetadata;
  }
  const std::vector<HeTensorMetadata>& getOutputsHeTensorMetadata() const
  {
    return outputsHeTensorMetadata;
  }

  /// validateInputShapes over the tensors' shapes.
  void validateInputs(const Inputs& inputs) const;
  /// validateInputShapes over the original sizes of the tile tensors.
  void validateInputs(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;

  /// Encrypts one preprocessed batch, item i with the tile-tensor shape and
  /// chain index of input metadata i (assertion
  /// "inputsHeTensorMetadata.size() == batch.size()").
  virtual EncryptedBatch encodeEncryptBatch(const Inputs& batch) const;
  /// The tile-tensor shape in which a preprocessed batch item of input
  /// metadata m is encrypted: m's shape, with the original size of its
  /// packed batch dimension lowered to the item's sample count when the
  /// item holds fewer samples than that (complete) size, as the last batch
  /// of a fixed batch size does.
  static TTShape batchShape(const HeTensorMetadata& m, const DoubleTensor& batch);
  /// The input count (ModelIoEncoder::validateNumInputs), then each shape
  /// against the declared plain shape (validateGivenInputShape).
  virtual void validateInputShapes(
      const std::vector<std::vector<int>>& shapes) const;
  /// New tensors in the packed layout: each input deep-copied, brought to
  /// its metadata's mapping when one is set, then multiplied by its scale
  /// unless skipScaling or the scale is 1. More inputs than metadata fail
  /// with std::out_of_range. The given tensors are not changed.
  virtual Inputs preprocess(const Inputs& inputs, bool skipScaling) const;
  /// New tensors in the original layout: each output deep-copied, brought
  /// back from its metadata's mapping, then divided by its scale.
  virtual Inputs postprocess(const Inputs& outputs) const;
  /// One decrypted and decoded tensor per item of the batch.
  virtual Inputs decryptDecodeBatch(const EncryptedBatch& batch) const;
  /// The base empties out and clears metadata; the inputs are ignored.
  virtual void preprocessAndCreateMetadata(
      Inputs& out,
      std::shared_ptr<TrainingSetMetadata>& metadata,
      const Inputs& inputs) const;

  /// The data packing plan: for every input and batch, which element of the
  /// client's original tensor (shape shapes[i], its batch dimension sized
  /// numElements) lands in which element of the packed batch. Made by
  /// preprocessing, without scaling, tensors whose elements hold their own
  /// flat positions, then cutting them into batches as encryption does
  /// (system batch size, or the fit batch size in fit mode; one batch
  /// without a batch dimension or in fit mode without a fit batch size).
  /// Assertions "shapes.size() == numInputs", "numInputs > 0" and
  /// "numElements.has_value()" (with a batch dimension); a batch dimension
  /// that maps to no packed dimension throws std::runtime_error
  /// "ModelIoEncoderImpl: the batch dimension <d> of the first input maps to
  /// no packed dimension, cannot build a data packing".
  DataPacking getDataPacking(const std::vector<std::vector<int>>& shapes,
                             std::optional<int> numElements) const;
  /// The plan above for the declared input shapes.
  virtual DataPacking getDataPacking(std::optional<int> numElements) const;

  /// Checks the shape of one given input against the shape the model
  /// declares for it, leaving the batch dimension free. Trailing sizes of 1
  /// beyond the expected order are ignored and missing trailing sizes of 1
  /// are supplied; the size in batchDim (when set and present in the given
  /// shape) is never compared; an expected size of 0 matches any size.
  ///
  /// A batchDim that lies in the given shape but not in the expected one,
  /// or is negative, throws std::invalid_argument "Batch dimension <d> is not a valid
  /// dimension in the expected shape <expected>"; a mismatch throws
  /// std::runtime_error "Expecting shape <expected> but found <adjusted>".
  static void validateGivenInputShape(const std::vector<int>& given,
                                      const std::vector<int>& expected,
                                      std::optional<int> batchDim);

  std::string getClassNameImpl() const override { return "ModelIoEncoderImpl"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  std::vector<PlainShape> inputsPlainTensorMetadata;
  const HeContext* heContext;
  bool fitMode = false;
  std::optional<int> fitBatchSize;
  std::optional<int> requirementForFixedBatchSize;
  std::vector<HeTensorMetadata> inputsHeTensorMetadata;
  std::vector<HeTensorMetadata> outputsHeTensorMetadata;
};

} // namespace kestrova

#endif // KESTROVA_AI_MODELIOENCODERIMPL_H_
