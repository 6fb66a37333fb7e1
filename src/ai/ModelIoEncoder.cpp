/*
 * Moves model data between plain tensors and encrypted batches. This layer splits inputs into
 * batches, joins decoded ones and matches the chain indexes of generically packed inputs, while a
 * ModelIoEncoderImpl does the encryption, decryption, preprocessing and postprocessing. On the way
 * in, inputs are validated, split, preprocessed, encrypted and appended to an EncryptedData; on
 * the way out, batches are decrypted, joined where there is a batch dimension to join on, and
 * postprocessed. An encoder built from a context alone has no implementation until loadImpl
 * supplies one, and the methods that go through getImplRef fail until then.
 */
#include "ai/ModelIoEncoder.h"

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "ai/BatchUtils.h"
#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoderImpl.h"
#include "hebase/HeContext.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/GenericPackingUtils.h"
#include "math/TTPermutator.h"
#include "math/RandUtils.h"

namespace kestrova {

namespace {

// Loader for saved encoders, registered while the library loads.
[[maybe_unused]] const bool modelIoEncoderRegistered =
    Saveable::internalRegisterSaveable("ModelIoEncoder",
                                       Saveable::makeFactory<ModelIoEncoder>());

} // namespace

// Leaves impl empty, the state that loadImpl fills. Only the address of the context is kept, so
// the context must outlive the encoder and its copies.
ModelIoEncoder::ModelIoEncoder(const HeContext& he) : heContext(&he) {}

// Takes both context and implementation from the model, so the encoder is usable at once. The
// context is again held by address and must stay alive.
ModelIoEncoder::ModelIoEncoder(const HeModel& model)
    : heContext(&model.getHeContext()), impl(model.getIoEncoderImpl())
{
}

ModelIoEncoder::ModelIoEncoder(const ModelIoEncoder&) = default;

ModelIoEncoder& ModelIoEncoder::operator=(const ModelIoEncoder&) = default;

ModelIoEncoder::~ModelIoEncoder() = default;

int ModelIoEncoder::getContextId() const
{
  return heContext->getContextId();
}

// The gate to the implementation for the methods that need one: it turns a missing implementation
// into an assertion failure instead of a null dereference.
const ModelIoEncoderImpl& ModelIoEncoder::getImplRef() const
{
  always_assert_msg(impl != nullptr, "ModelIoEncoder has no implementation");
  return *impl;
}

void ModelIoEncoder::validateNumInputs(int given, int required)
{
  if (given != required)
    throw std::runtime_error("The model requires " + std::to_string(required) +
                             " input(s), " + std::to_string(given) +
                             " input(s) given");
}

void ModelIoEncoder::encodeEncrypt(EncryptedData& out,
                                   const Tensors& inputs) const
{
  const ModelIoEncoderImpl& im = getImplRef();
  im.validateInputs(inputs);
  // The first input's metadata decides the splitting for all inputs: its batch dimension and
  // system batch size are the ones used below.
  const HeTensorMetadata& first = im.getInputsHeTensorMetadata().at(0);
  const std::optional<int> batchDim = first.plainShape.getBatchDim();
  if (im.getRequirementForFixedBatchSize().has_value() && !batchDim.has_value())
    throw std::runtime_error("ModelIoEncoder: a fixed batch size requires a "
                             "batch dimension in the first input");
  // The dereference of batchDim below relies on a batch size being returned only when the first
  // input has a batch dimension, which is why its presence is passed in.
  const std::optional<int> batchSize =
      BatchUtils::computeBatchSizeForInputDivision(
          batchDim.has_value(), im.getFitMode(), im.getFitBatchSize(),
          first.getSystemBatchSize(), im.getRequirementForFixedBatchSize());
  std::vector<Tensors> batches;
  if (batchSize.has_value())
    batches = BatchUtils::extractBatches(inputs, *batchDim, *batchSize);
  else
    batches.push_back(inputs);
  // Preprocessing runs on each batch after the split, so it sees batch-sized tensors, not the
  // whole input.
  for (Tensors& b : batches)
    b = im.preprocess(b, false);
  // Every batch is encrypted before any is appended, so that a refusal at
  // any step leaves out as it was.
  std::vector<EncryptedBatch> encrypted;
  encrypted.reserve(batches.size());
  for (const Tensors& b : batches)
    encrypted.push_back(im.encodeEncryptBatch(b));
  out.addBatches(encrypted);
}

// Builds one set of random tensors, shaped by the input metadata, and encrypts that same set
// numBatches times. The plain values therefore repeat across batches, and preprocess is not
// applied. With numBatches 0 the list passed to addBatches is empty.
void ModelIoEncoder::encodeEncryptRandomInputs(EncryptedData& out,
                                               uint64_t numBatches) const
{
  const ModelIoEncoderImpl& im = getImplRef();
  const std::vector<HeTensorMetadata>& metas = im.getInputsHeTensorMetadata();
  always_assert(!metas.empty());
  const int randomBatchSize = BatchUtils::computeBatchSizeForRandomGeneration(
      im.getFitMode(), im.getFitBatchSize(), metas[0].getSystemBatchSize(),
      im.getRequirementForFixedBatchSize());
  Tensors random;
  for (const HeTensorMetadata& m : metas) {
    std::vector<int> shape = m.ttShape.getOriginalSizes(false);
    const std::optional<int> packed = m.getPackedBatchDim();
    // Only a packed batch dimension is resized to the computed batch size; an input without one
    // keeps the shape from its metadata.
    if (packed.has_value())
      shape.at(*packed) = randomBatchSize;
    auto t = std::make_shared<DoubleTensor>(shape);
    RandUtils rand;
    rand.initRandom(*t);
    random.push_back(t);
  }
  std::vector<EncryptedBatch> encrypted;
  for (uint64_t b = 0; b < numBatches; ++b)
    encrypted.push_back(im.encodeEncryptBatch(random));
  out.addBatches(encrypted);
}

ModelIoEncoder::Tensors ModelIoEncoder::decryptDecodeOutputs(
    const EncryptedBatch& outputs) const
{
  const ModelIoEncoderImpl& im = getImplRef();
  return im.postprocess(im.decryptDecodeBatch(outputs));
}

// Joins the decoded batches along the packed batch dimension of the first output. Without such a
// dimension, or in fit mode with no fit batch size, there is nothing to join on and exactly one
// batch is required.
ModelIoEncoder::Tensors ModelIoEncoder::decryptDecodeOutputs(
    const EncryptedData& outputs) const
{
  const ModelIoEncoderImpl& im = getImplRef();
  const std::vector<HeTensorMetadata>& metas = im.getOutputsHeTensorMetadata();
  std::optional<int> joinDim;
  if (!metas.empty() && (!im.getFitMode() || im.getFitBatchSize().has_value()))
    joinDim = metas[0].getPackedBatchDim();
  if (joinDim.has_value()) {
    std::vector<Tensors> decoded;
    for (uint64_t b = 0; b < outputs.getNumBatches(); ++b)
      decoded.push_back(im.decryptDecodeBatch(outputs.getBatch(b)));
    // Postprocessing runs once, on the joined tensors, which is why the loop calls
    // decryptDecodeBatch and not the single-batch overload, which would postprocess each batch
    // separately.
    return im.postprocess(BatchUtils::joinBatches(decoded, *joinDim));
  }
  always_assert(outputs.getNumBatches() == 1);
  return decryptDecodeOutputs(outputs.getBatch(0));
}

std::shared_ptr<const DoubleTensor> ModelIoEncoder::decryptDecodeOutput(
    const EncryptedData& outputs) const
{
  Tensors res = decryptDecodeOutputs(outputs);
  if (res.size() != 1)
    throw std::runtime_error(
        "Decrypt decode of a single output failed: the decrypted result "
        "contains" +
        std::to_string(res.size()) + " outputs. Use decryptDecodeOutputs() instead");
  return res[0];
}

DataPacking ModelIoEncoder::getDataPacking(std::optional<int> numElements) const
{
  return getImplRef().getDataPacking(numElements);
}

// Returns the inputs with at most one chain index above what the model expects, leaving that one
// level for the permutation that adjustGenericPackingInputs performs next. With an expected index
// of 5, an input at 9 is lowered to 6, while inputs at 6 or 5 pass through as the same object.
// Under a bootstrappable context all inputs pass through unchanged.
std::vector<std::shared_ptr<const CTileTensor>>
ModelIoEncoder::alignGenericPackingInputsCi(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  validateOwnContext(*heContext, inputs);
  const std::vector<HeTensorMetadata>& metadata =
      getImplRef().getInputsHeTensorMetadata();
  const bool bootstrappable = heContext->getBootstrappable();
  std::vector<std::shared_ptr<const CTileTensor>> res;
  for (size_t n = 0; n < inputs.size(); ++n) {
    const int currCi = inputs[n]->getChainIndex();
    const int expectedChainIndex = metadata.at(n).chainIndex;
    always_assert(currCi == GenericPackingUtils::getChainIndex(getHeContext()));
    // Without bootstrapping a spent level cannot be regained, so an input already below the
    // expected index is unusable.
    if (!bootstrappable)
      always_assert(currCi >= expectedChainIndex);
    if (bootstrappable || expectedChainIndex + 1 >= currCi) {
      res.push_back(inputs[n]);
    } else {
      // The lowering is done on a copy because the caller still shares the original tensor.
      auto lowered = std::make_shared<CTileTensor>(*inputs[n]);
      lowered->setChainIndex(expectedChainIndex + 1);
      res.push_back(lowered);
    }
  }
  return res;
}

// Repacks generically packed ciphertexts into the tile layout the model expects, without
// decrypting: the data packing plan gives, for each batch and input, a target shape and a
// coordinate mapping, and a permutator applies them. Returns whether any permutation changed a
// chain index; lowering done before or after the permutation does not count.
bool ModelIoEncoder::adjustGenericPackingInputs(
    EncryptedData& out,
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  validateOwnContext(*heContext, out, inputs);
  const ModelIoEncoderImpl& impl = getImplRef();
  impl.validateInputs(inputs);
  const std::vector<std::shared_ptr<const CTileTensor>> aligned =
      alignGenericPackingInputsCi(inputs);
  const std::vector<HeTensorMetadata>& metadata = impl.getInputsHeTensorMetadata();
  // Inputs without a batch dimension are planned as a single element; otherwise all inputs must
  // agree on the batch size.
  int numElements = 1;
  const std::optional<int> batchDim = metadata.at(0).plainShape.getBatchDim();
  if (batchDim.has_value())
    numElements = BatchUtils::getBatchSizeAndVerifyAllSame(aligned, *batchDim);
  const DataPacking plan = getDataPacking(numElements);
  const bool bootstrappable = heContext->getBootstrappable();
  bool changed = false;
  for (size_t b = 0; b < plan.getNumBatches(); ++b) {
    EncryptedBatch batch(*heContext);
    for (size_t i = 0; i < plan.getNumItems(); ++i) {
      const TensorPacking& tp = plan.at(i, b);
      const CTileTensor& src = *aligned.at(i);
      const CoordinatePermutation map =
          tp.getPackedToOrigCordsMapping(src.getShape().getNumDims());
      TTPermutator permutator(src, map, tp.shape, 1.0);
      auto r = std::make_shared<CTileTensor>(*heContext);
      permutator.getPermutation(*r);
      // Must come before the lowering below, which would otherwise be mistaken for a level used by
      // the permutation.
      if (r->getChainIndex() != src.getChainIndex())
        changed = true;
      // Drops what is left of the spare level: with 5 expected, a result still at 6 goes to 5 and
      // one at 5 stays. Bootstrappable contexts skip this.
      if (!bootstrappable && metadata.at(i).chainIndex < r->getChainIndex())
        r->setChainIndex(metadata.at(i).chainIndex);
      batch.addItem(r);
    }
    out.addBatch(batch);
  }
  return changed;
}

std::vector<int> ModelIoEncoder::getInputChainIndexes() const
{
  std::vector<int> res;
  for (const HeTensorMetadata& m : getImplRef().getInputsHeTensorMetadata())
    res.push_back(m.chainIndex);
  return res;
}

void ModelIoEncoder::preprocessAndCreateMetadata(
    Tensors& out,
    std::shared_ptr<TrainingSetMetadata>& metadata,
    const Tensors& inputs) const
{
  const ModelIoEncoderImpl& im = getImplRef();
  im.validateInputs(inputs);
  im.preprocessAndCreateMetadata(out, metadata, inputs);
}

// Switches the encoder and its implementation together, since the checks here use heContext while
// the encryption runs in the implementation. A missing implementation is accepted, unlike in the
// methods that use getImplRef.
void ModelIoEncoder::setHeContext(const HeContext& he)
{
  heContext = &he;
  if (impl)
    impl->setHeContext(he);
}

// Writes the implementation only; heContext is not written here, so loadImpl depends on the
// encoder already having one.
void ModelIoEncoder::saveImpl(std::ostream& out) const
{
  getImplRef().save(out);
}

// Loads against the current heContext. The member is replaced only after the type check succeeds,
// so an object of another type throws and leaves the previous implementation in place.
void ModelIoEncoder::loadImpl(std::istream& in)
{
  std::shared_ptr<Saveable> obj = Saveable::load(*heContext, in);
  auto loaded = std::dynamic_pointer_cast<ModelIoEncoderImpl>(obj);
  if (!loaded)
    throw std::runtime_error("Expected input to contain an object of type " +
                             getClassNameImpl() + ". Instead found " +
                             obj->getClassNameImpl());
  impl = loaded;
}

} // namespace kestrova
