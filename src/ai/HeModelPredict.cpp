// Encrypted inference and training: preparing the inputs (count, context,
// chain indexes, bootstrapping, batch reinterpretation), dispatching to the
// concrete model or the circuit runner, and driving training over epochs and
// batches.

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/FitHyperParams.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Aliasing.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"
#include "math/CTileTensor.h"

namespace kestrova {

// Checks the inputs, brings them to the chain indexes the model works at, fits their batch
// dimension to the tiles, runs the circuit or predictImpl, and cuts the outputs back. The caller's
// tensors are not modified, because the helpers copy a tensor before changing it.
HeModel::COutputs HeModel::predict(const CInputs& inputs) const
{
  validatePredictMode();
  ModelIoEncoder::validateNumInputs(
      static_cast<int>(inputs.size()),
      static_cast<int>(inputsPlainTensorMetadata.size()));
  validateOwnContext(getHeContext(), inputs);
  validateContext(true, true);
  // Must be read from the caller's inputs, before reinterpretInputs enlarges them. With a tile
  // size of 16, an input of 5 samples runs as 16, and the 5 kept here is what reinterpretOutputs
  // restores.
  const std::vector<int> numBatchElements = getNumBatchElements(inputs);
  CInputs prepared = validateCiAndBootstrapInputs(inputs);
  const std::optional<int> batchDim =
      inputsHeTensorMetadata.at(0).plainShape.getBatchDim();
  // Batches of a dynamic size fill their tiles; those of a fixed size are
  // padded up to it with zero samples. The outputs are cut back to the
  // samples given.
  const bool reinterpret = batchDim.has_value() && mode.hasInputsBatchDim();
  if (reinterpret)
    prepared = reinterpretInputs(prepared);
  COutputs outputs;
  if (profile.getCircuitOptimization()) {
    // The circuit is recorded with one labelled input, so there is no place for a second one.
    always_assert(prepared.size() == 1);
    const std::string prefix = "Running " + getClassNameImpl() +
                               " with circuit optimization failed";
    try {
      outputs = {runCircuit(*prepared[0])};
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
    } catch (...) {
      throw std::runtime_error(prefix + ": unknown exception");
    }
  } else {
    outputs = predictImpl(prepared);
  }
  if (reinterpret)
    return reinterpretOutputs(outputs, numBatchElements);
  return outputs;
}

void HeModel::predict(EncryptedBatch& res, const EncryptedBatch& in) const
{
  validateOwnContext(getHeContext(), res, in);
  const COutputs outputs = predict(in.getItems());
  std::vector<std::shared_ptr<const CTileTensor>> items(outputs.begin(),
                                                        outputs.end());
  // The outputs are added to whatever res already holds, and only once the whole prediction has
  // succeeded.
  res.addItems(items);
}

void HeModel::predict(EncryptedData& res, const EncryptedData& in) const
{
  validateOwnContext(getHeContext(), res, in);
  // Predicting nothing would hand back outputs that hold nothing to decrypt.
  if (in.getNumBatches() == 0)
    throw std::invalid_argument(
        getClassNameImpl() +
        "::predict: the encrypted inputs hold no batch (an EncryptedData "
        "never filled, or one whose load was refused); encrypt the inputs "
        "with the model's IO encoder, or load them, before predicting");
  if (getIsCircuitOptimization() && in.getNumBatches() > 1)
    throw std::runtime_error(
        "Predict with circuit optimization can be done with a single batch "
        "only");
  // Predicting into the inputs themselves appends the predictions of the
  // batches given, computed before any is appended.
  if (isSameObject(res, in)) {
    std::vector<EncryptedBatch> outs;
    for (uint64_t b = 0; b < in.getNumBatches(); ++b) {
      outs.emplace_back(getHeContext());
      predict(outs.back(), in.getBatch(b));
    }
    res.addBatches(outs);
    return;
  }
  // Results are appended as they are made, so if a later batch throws, res keeps the predictions
  // of the earlier ones.
  for (uint64_t b = 0; b < in.getNumBatches(); ++b) {
    EncryptedBatch out(getHeContext());
    predict(out, in.getBatch(b));
    res.addBatch(out);
  }
}

std::vector<int> HeModel::getNumBatchElements(const CInputs& inputs) const
{
  validateAnyInit();
  std::vector<int> res;
  // An empty result means the mode does not pack a batch dimension. Callers have to allow for that
  // before they index into it.
  if (!mode.hasInputsBatchDim())
    return res;
  const int b = *mode.getInputsBatchDim();
  for (const auto& t : inputs) {
    t->getShape().validateDimExists(b);
    res.push_back(t->getShape().getDim(b).getOriginalSize());
  }
  return res;
}

// Two thresholds apply in turn. The first is the minimum an input may have; on a bootstrappable
// context the second is the index reached after bootstrapping. With a minimum of 2 and a target of
// 9, an input at 1 is refused, one at 5 is bootstrapped, one at 9 passes as it is and one at 12 is
// lowered to 9.
HeModel::CInputs HeModel::validateCiAndBootstrapInputs(const CInputs& inputs) const
{
  validateAnyInit();
  std::vector<int> expected;
  if (profile.getCircuitOptimization()) {
    expected = circuitIoEncoder->getInputChainIndexes();
  } else {
    for (const HeTensorMetadata& m : inputsHeTensorMetadata)
      expected.push_back(m.chainIndex);
  }
  always_assert(inputs.size() == expected.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const int ci = inputs[i]->getChainIndex();
    if (ci < expected[i])
      throw std::runtime_error(
          getClassNameImpl() + " was provided with an input at chain index " +
          std::to_string(ci) +
          ", below the minimum chain-index expected by the model " +
          std::to_string(expected[i]));
  }
  // Replaced only after the minimum check above. Had the target been used there, inputs that
  // merely need bootstrapping would be refused.
  if (getHeContext().getBootstrappable())
    for (int& e : expected)
      e = getHeContext().getChainIndexAfterBootstrapping();
  CInputs res;
  res.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i]->getChainIndex() == expected[i]) {
      res.push_back(inputs[i]);
      continue;
    }
    // The change is made on a copy, since the tensor belongs to the caller. Bootstrapping comes
    // first so that a result above the target is still lowered by the second test.
    auto copy = std::make_shared<CTileTensor>(*inputs[i]);
    if (copy->getChainIndex() < expected[i])
      copy->bootstrap();
    if (copy->getChainIndex() > expected[i])
      copy->setChainIndex(expected[i]);
    res.push_back(copy);
  }
  return res;
}

namespace {

// t with the original size of its (basic) dimension dim changed to size:
// reinterpreted in the same tiles when the tile count stays, else tiles of
// zeros are added (at t's chain index and scale) or tiles past the new end
// dropped.
template <class TensorPtr>
TensorPtr resizeBatch(const TensorPtr& t, int dim, int size)
{
  const TTDim& d = t->getShape().getDim(dim);
  if (d.getOriginalSize() == size)
    return t;
  auto copy = std::make_shared<CTileTensor>(*t);
  // The probe is a trial copy of the dimension, used to learn how many tiles the new size needs.
  // With a tile size of 16, going from 5 to 16 samples stays at one tile and is reinterpreted,
  // while going from 20 to 40 needs three tiles instead of two and is resized.
  TTDim probe(d);
  probe.setAreUnusedSlotsUnknown(false);
  probe.setOriginalSize(size, false);
  if (probe.getExternalSize() == d.getExternalSize())
    copy->reinterpretOriginalSize(dim, size);
  else
    copy->resizeOriginalDim(dim, size, true);
  return copy;
}

} // namespace

HeModel::CInputs HeModel::reinterpretInputs(const CInputs& inputs) const
{
  validateAnyInit();
  if (!mode.hasInputsBatchDim())
    return inputs;
  const int b = *mode.getInputsBatchDim();
  CInputs res;
  res.reserve(inputs.size());
  for (const auto& t : inputs) {
    const TTDim& dim = t->getShape().getDim(b);
    // The full capacity of the tiles present: two tiles of 16 holding 20 samples are treated as a
    // batch of 32.
    int size = dim.getExternalSize() * dim.getTileSize();
    if (hyperParams.modelSpecifiedFixedBatchSize()) {
      // The declared size (a loaded model knows it from its saved shapes).
      const PlainShape& declared = inputsPlainTensorMetadata.at(0);
      size = declared.getDimSize(declared.getBatchDim().value());
      // Without this check resizeBatch would shrink the input and drop its surplus samples. With a
      // declared size of 64, an input of 20 is padded to 64 and one of 70 is refused.
      if (dim.getOriginalSize() > size)
        throw std::runtime_error(
            getClassNameImpl() + " takes batches of at most " + std::to_string(size) +
            " samples (its fixed batch size), an input holds " +
            std::to_string(dim.getOriginalSize()) + " samples");
    }
    res.push_back(resizeBatch(t, b, size));
  }
  return res;
}

HeModel::COutputs HeModel::reinterpretOutputs(
    const COutputs& outputs,
    const std::vector<int>& numBatchElements) const
{
  validateAnyInit();
  always_assert(!outputsHeTensorMetadata.empty());
  // Outputs without a packed batch dimension have nothing to cut back and are returned unchanged,
  // which is accepted in fit mode alone.
  if (!outputsHeTensorMetadata[0].getPackedBatchDim().has_value()) {
    always_assert(fitMode);
    return outputs;
  }
  // Output i is cut to the sample count of input i, so a model that packs batches must give as
  // many outputs as it takes inputs.
  always_assert(outputs.size() == numBatchElements.size());
  COutputs res;
  res.reserve(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    // The dimension is taken from the output's own metadata, as it may differ from the one that
    // holds the batch in the inputs.
    const std::optional<int> d = outputsHeTensorMetadata.at(i).getPackedBatchDim();
    always_assert(d.has_value());
    outputs[i]->getShape().validateDimExists(*d);
    res.push_back(resizeBatch(outputs[i], *d, numBatchElements[i]));
  }
  return res;
}

// Trains on the tensors of one batch. The overload for EncryptedData calls it once per batch and
// decides itself when fitBatchEnd is due.
void HeModel::fit(const CInputs& inputs,
                  const std::shared_ptr<TrainingSetMetadata>& metadata)
{
  ModelIoEncoder::validateNumInputs(
      static_cast<int>(inputs.size()),
      static_cast<int>(inputsPlainTensorMetadata.size()));
  validateOwnContext(getHeContext(), inputs);
  fitImpl(validateCiAndBootstrapInputs(inputs), metadata);
}

void HeModel::fit(const EncryptedData& data,
                  const std::shared_ptr<TrainingSetMetadata>& metadata)
{
  validateFitMode();
  validateContext(true, true);
  validateOwnContext(getHeContext(), data);
  const FitHyperParams& fitParams = hyperParams.fitHyperParams;
  if (getClassNameImpl() != "NeuralNet") {
    const int iterations = fitParams.numberOfIterations();
    // The sign is tested before the cast, because a negative int converted to uint64_t becomes a
    // huge count.
    if (iterations < 0 ||
        data.getNumBatches() != static_cast<uint64_t>(iterations))
      throw std::runtime_error(
          getClassNameImpl() + "::fit was called with inputs divided into " +
          std::to_string(data.getNumBatches()) +
          " batches, while the number of iterations defined in the model "
          "hyperparameters per epoch is " +
          std::to_string(iterations) +
          ". Please provide a different number of elements or set a different "
          "number of iterations or fit batch size in the model hyperparameters");
  }
  const std::optional<int> fitBatchSize = fitParams.fitBatchSize();
  // Counts the samples since the last fitBatchEnd and is not reset between epochs. With a fit
  // batch size of 64 and three batches of 16 per epoch, the first fit batch closes after the first
  // batch of the second epoch.
  int64_t count = 0;
  for (int epoch = 0; epoch < hyperParams.fitHyperParams.numberOfEpochs();
       ++epoch) {
    for (uint64_t b = 0; b < data.getNumBatches(); ++b) {
      const CInputs items = data.getBatch(b).getItems();
      fit(items, metadata);
      // An abort is noticed between batches, after the current one has been trained. Neither
      // fitBatchEnd nor fitEnd runs for the interrupted training.
      if (getHeContext().wasAbortFlagRaised())
        throw HeModelAbort();
      if (fitBatchSize.has_value()) {
        // The first input supplies the count. If the mode packs no batch dimension the vector is
        // empty and at(0) throws std::out_of_range.
        count += getNumBatchElements(items).at(0);
        // The sum has to hit the fit batch size exactly. Batches of 16 reach 64 on the fourth,
        // while batches of 48 go from 48 to 96 and are refused.
        if (count == *fitBatchSize) {
          fitBatchEnd();
          count = 0;
        } else if (count > *fitBatchSize) {
          throw std::runtime_error(
              "HeModel::fit - expecting the fit batch size to be a multiple of "
              "the system batch size.");
        }
      } else {
        fitBatchEnd();
      }
    }
  }
  // Closes a last fit batch that is only partly filled: 144 samples with a fit batch size of 64
  // make two full ones and leave 16 for this call.
  if (count > 0)
    fitBatchEnd();
  fitEnd();
}

} // namespace kestrova
