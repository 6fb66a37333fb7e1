/*
 * Converts between a client's plain tensors and encrypted batches, guided by metadata lists that
 * run parallel to the model's inputs and outputs, so position i in a batch belongs to metadata i.
 * Going in, tensors pass the shape check, then preprocess, then encodeEncryptBatch; coming out,
 * decryptDecodeBatch must be followed by postprocess to undo layout and scale. The data packing
 * plan runs index-valued tensors through the same preprocess, so it follows whatever layout real
 * data gets. Both the constructor from a model and loadImpl put their metadata through
 * validateMembers.
 */
#include "ai/ModelIoEncoderImpl.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include "ai/BatchUtils.h"
#include "ai/EncryptedBatch.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/TrainingSetMetadata.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "ai/impl/RecordIo.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/MathUtils.h"
#include "math/TensorUtils.h"

namespace kestrova {

namespace {

// Loader for saved implementations, registered while the library loads.
[[maybe_unused]] const bool modelIoEncoderImplRegistered =
    Saveable::internalRegisterSaveable(
        "ModelIoEncoderImpl", Saveable::makeFactory<ModelIoEncoderImpl>());

// Whether a scale changes values (NaN counts as a change).
bool scales(double scale)
{
  return !(scale == 1.0);
}

} // namespace

// Until loadImpl fills the metadata lists, getDataPacking fails its assertions on such an object.
ModelIoEncoderImpl::ModelIoEncoderImpl(const HeContext& he) : heContext(&he) {}

ModelIoEncoderImpl::ModelIoEncoderImpl(const HeModel& model)
    : inputsPlainTensorMetadata(model.getInputsPlainTensorMetadata()),
      heContext(&model.getHeContext()),
      fitMode(model.isFitMode()),
      inputsHeTensorMetadata(model.getInputsHeTensorMetadata()),
      outputsHeTensorMetadata(model.getOutputsHeTensorMetadata())
{
  // Stops before the fit parameters are read from the model; validateMembers repeats the test for
  // the loading path.
  if (inputsHeTensorMetadata.empty())
    throw std::runtime_error(
        "ModelIoEncoderImpl: inputsHeTensorMetadata must be non-empty()");
  fitBatchSize = model.getFitHyperParams().fitBatchSize();
  requirementForFixedBatchSize = model.getRequirementForFixedBatchSize();
  validateMembers(fitMode, inputsHeTensorMetadata, outputsHeTensorMetadata);
}

// Static and fed with candidate values rather than members, so loadImpl can check what it has read
// before it replaces anything.
void ModelIoEncoderImpl::validateMembers(bool fitMode,
                                         const std::vector<HeTensorMetadata>& inputs,
                                         const std::vector<HeTensorMetadata>& outputs)
{
  if (inputs.empty())
    throw std::runtime_error(
        "ModelIoEncoderImpl: inputsHeTensorMetadata must be non-empty()");
  if (fitMode && !outputs.empty())
    throw std::runtime_error(
        "ModelIoEncoderImpl: No outputs should exist in fit mode, " +
        std::to_string(outputs.size()) + " outputs are given");
  for (const HeTensorMetadata& m : inputs)
    m.validate(false);
  for (const HeTensorMetadata& m : outputs)
    m.validate(false);
}

ModelIoEncoderImpl::~ModelIoEncoderImpl() = default;

int ModelIoEncoderImpl::getContextId() const
{
  return heContext->getContextId();
}

// Finds the layout by experiment instead of computing it: every element of a trial tensor holds
// its own flat position, the tensor is preprocessed and cut into batches, and the value found in a
// packed slot then names the original element that landed there.
DataPacking ModelIoEncoderImpl::getDataPacking(
    const std::vector<std::vector<int>>& shapes,
    std::optional<int> numElements) const
{
  const size_t numInputs = inputsHeTensorMetadata.size();
  always_assert(shapes.size() == numInputs);
  always_assert(numInputs > 0);
  // The first input alone decides the batch dimension, the batch size and the number of batches;
  // the results are applied to every input.
  const HeTensorMetadata& first = inputsHeTensorMetadata.at(0);
  const std::optional<int> batchDim = first.plainShape.getBatchDim();
  const std::optional<int> packedBatchDim = first.getPackedBatchDim();
  int batchSize = 0;
  int numBatches = 1;
  int n = 0;
  if (batchDim.has_value()) {
    always_assert(numElements.has_value());
    n = *numElements;
    if (!packedBatchDim.has_value())
      throw std::runtime_error("ModelIoEncoderImpl: the batch dimension " +
                               std::to_string(*batchDim) +
                               " of the first input maps to no packed "
                               "dimension, cannot build a data packing");
    if (fitMode) {
      if (fitBatchSize.has_value()) {
        batchSize = *fitBatchSize;
        numBatches = MathUtils::integerDivisionCeil(n, batchSize);
      } else {
        // Without a fit batch size all samples form one batch, and numBatches keeps its initial 1.
        batchSize = n;
      }
    } else {
      batchSize = first.getSystemBatchSize();
      // Rounding up gives the remainder a batch of its own: 10 samples with a batch size of 4 make
      // 3 batches.
      numBatches = MathUtils::integerDivisionCeil(n, batchSize);
    }
  }
  DataPacking res(numInputs, numBatches);
  Inputs indexes;
  for (size_t i = 0; i < numInputs; ++i) {
    std::vector<int> shape = shapes[i];
    // The declared size of the batch dimension is replaced by the real sample count. An input with
    // too few dimensions to have it fails here with std::out_of_range.
    if (batchDim.has_value())
      shape.at(*batchDim) = n;
    auto t = std::make_shared<DoubleTensor>(shape);
    res.setNumSlotsInOrigTensor(t->size(), i);
    // An int is represented exactly by a double, so the positions can be cast back without loss
    // further down.
    for (int j = 0; j < t->size(); ++j)
      t->at(j) = j;
    indexes.push_back(t);
    for (int b = 0; b < numBatches; ++b) {
      TensorPacking& tp = res.at(i, b);
      tp.shape = inputsHeTensorMetadata[i].ttShape;
      if (batchDim.has_value()) {
        tp.shape.validateDimExists(*packedBatchDim);
        // The last batch takes what the full ones leave: with 10 samples, batch size 4 and 3
        // batches the sizes are 4, 4 and 10 - 4 * 2 = 2.
        const int size =
            b < numBatches - 1 ? batchSize : n - batchSize * (numBatches - 1);
        tp.shape.getDim(*packedBatchDim).setOriginalSize(size, false);
      }
      tp.origShape = shape;
      tp.packedToOrigTensorMapping.clear();
    }
  }
  // Scaling must be skipped because the values are positions: a scale of 0.5 would turn position 6
  // into 3 and point at the wrong element.
  const Inputs preprocessed = preprocess(indexes, true);
  std::vector<BatchUtils::Tensors> batches;
  // Two or more batches arise only in the branch that has checked packedBatchDim, so dereferencing
  // it is valid here. A single batch needs no cutting.
  if (numBatches >= 2)
    batches = BatchUtils::extractBatches(preprocessed, *packedBatchDim, batchSize);
  else
    batches.push_back(preprocessed);
  for (size_t i = 0; i < numInputs; ++i)
    for (int b = 0; b < numBatches; ++b) {
      const DoubleTensor& t = *batches.at(b).at(i);
      std::vector<int>& mapping = res.at(i, b).packedToOrigTensorMapping;
      // mapping[j] = k says that packed element j of this batch comes from element k of the
      // original tensor. For a one-dimensional input of 10 samples kept in order, with batch size
      // 4, the third batch gets 8 and 9.
      mapping.resize(t.size());
      for (int j = 0; j < t.size(); ++j)
        mapping[j] = static_cast<int>(t.at(j));
    }
  return res;
}

DataPacking ModelIoEncoderImpl::getDataPacking(std::optional<int> numElements) const
{
  std::vector<std::vector<int>> shapes;
  for (const PlainShape& p : inputsPlainTensorMetadata)
    shapes.push_back(p.getShape());
  return getDataPacking(shapes, numElements);
}

// Each pointer is dereferenced without a test, so the list must hold no null tensors.
void ModelIoEncoderImpl::validateInputs(const Inputs& inputs) const
{
  std::vector<std::vector<int>> shapes;
  shapes.reserve(inputs.size());
  for (const auto& t : inputs)
    shapes.push_back(t->getShape());
  validateInputShapes(shapes);
}

void ModelIoEncoderImpl::validateInputs(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  std::vector<std::vector<int>> shapes;
  shapes.reserve(inputs.size());
  for (const auto& t : inputs)
    shapes.push_back(t->getShape().getOriginalSizes(false));
  validateInputShapes(shapes);
}

// Expects a batch that preprocess has already brought to the packed layout and scale, since
// nothing here converts it. The result is built locally, so an exception in a later item hands the
// caller no partial batch.
EncryptedBatch ModelIoEncoderImpl::encodeEncryptBatch(const Inputs& batch) const
{
  always_assert(inputsHeTensorMetadata.size() == batch.size());
  EncryptedBatch res(*heContext);
  TTEncoder enc(*heContext, NONE);
  for (size_t i = 0; i < batch.size(); ++i) {
    auto t = std::make_shared<CTileTensor>(*heContext);
    const HeTensorMetadata& m = inputsHeTensorMetadata[i];
    enc.encodeEncrypt(*t, batchShape(m, *batch[i]), *batch[i], m.chainIndex);
    res.addItem(t);
  }
  return res;
}

// Works on a copy of the shape, because the metadata must keep the full size for later batches. If
// the full size is 8, an item of 3 samples gets original size 3, while an item of 8 keeps the
// shape as it is.
TTShape ModelIoEncoderImpl::batchShape(const HeTensorMetadata& m, const DoubleTensor& batch)
{
  TTShape shape(m.ttShape);
  const std::optional<int> p = m.getPackedBatchDim();
  // With no packed batch dimension, or one that the shape or the item lacks, there is no size to
  // lower.
  if (!p.has_value() || *p >= shape.getNumDims() || *p >= batch.getOrder())
    return shape;
  TTDim& dim = shape.getDim(*p);
  const int samples = batch.getDimSize(*p);
  // A model of a fixed batch size takes fewer samples in the same tiles: the
  // model pads them with zeros up to its batch size.
  if (!dim.isIncomplete() && samples >= 1 && samples < dim.getOriginalSize())
    dim.setOriginalSize(samples, false);
  return shape;
}

void ModelIoEncoderImpl::validateInputShapes(
    const std::vector<std::vector<int>>& shapes) const
{
  // The count has to be checked first: the loop below indexes the plain shapes by the position of
  // the given shape without a range check.
  ModelIoEncoder::validateNumInputs(
      static_cast<int>(shapes.size()),
      static_cast<int>(inputsPlainTensorMetadata.size()));
  for (size_t n = 0; n < shapes.size(); ++n)
    validateGivenInputShape(shapes[n], inputsPlainTensorMetadata[n].getShape(),
                            inputsPlainTensorMetadata[n].getBatchDim());
}

ModelIoEncoderImpl::Inputs ModelIoEncoderImpl::preprocess(const Inputs& inputs,
                                                          bool skipScaling) const
{
  Inputs res;
  res.reserve(inputs.size());
  for (size_t n = 0; n < inputs.size(); ++n) {
    // The inputs are shared and const, while the conversion and scaling below work in place, hence
    // the deep copy.
    auto copy = std::make_shared<DoubleTensor>(*inputs[n]);
    const HeTensorMetadata& m = inputsHeTensorMetadata.at(n);
    if (m.mapping.getOrder() != 0) {
      // Shape validation accepts missing or surplus trailing sizes of 1, so the tensor's order may
      // differ from the one the mapping converts from.
      copy->changeOrder(m.mapping.getOrigOrder());
      m.mapping.convertTensorFromOrigToPacked(*copy, m.ttShape);
    }
    if (!skipScaling && scales(m.scaleFactor))
      copy->multiplyScalar(m.scaleFactor);
    res.push_back(copy);
  }
  return res;
}

// Reverses preprocess for outputs. More outputs than output metadata fail with std::out_of_range;
// in fit mode that list is empty, so even one output does.
ModelIoEncoderImpl::Inputs ModelIoEncoderImpl::postprocess(
    const Inputs& outputs) const
{
  Inputs res;
  res.reserve(outputs.size());
  for (size_t n = 0; n < outputs.size(); ++n) {
    auto copy = std::make_shared<DoubleTensor>(*outputs[n]);
    const HeTensorMetadata& m = outputsHeTensorMetadata.at(n);
    if (m.mapping.getOrder() > 0)
      m.mapping.convertTensorFromPackedToOrig(*copy);
    if (scales(m.scaleFactor))
      copy->multiplyScalar(1.0 / m.scaleFactor);
    res.push_back(copy);
  }
  return res;
}

// The tensors returned are still in the packed layout and carry the output scale. No metadata is
// consulted, so the number of items is not compared with the model's outputs.
ModelIoEncoderImpl::Inputs ModelIoEncoderImpl::decryptDecodeBatch(
    const EncryptedBatch& batch) const
{
  TTEncoder enc(*heContext, NONE);
  Inputs res;
  res.reserve(batch.getNumItems());
  for (size_t i = 0; i < batch.getNumItems(); ++i)
    res.push_back(
        std::make_shared<DoubleTensor>(enc.decryptDecodeDouble(*batch.getItem(i))));
  return res;
}

// Clearing both results keeps values from an earlier call from being taken for this one's.
void ModelIoEncoderImpl::preprocessAndCreateMetadata(
    Inputs& out,
    std::shared_ptr<TrainingSetMetadata>& metadata,
    const Inputs& /*inputs*/) const
{
  out.clear();
  metadata.reset();
}

// Adjusts a copy of the given shape and then compares it whole. With expected {16, 3, 1} and batch
// dimension 0, a given {5, 3} grows to {5, 3, 1}, has its 5 replaced by 16, and matches.
void ModelIoEncoderImpl::validateGivenInputShape(
    const std::vector<int>& given,
    const std::vector<int>& expected,
    std::optional<int> batchDim)
{
  std::vector<int> adjusted = given;
  while (adjusted.size() > expected.size() && adjusted.back() == 1)
    adjusted.pop_back();
  // Stops at the first missing size that is not 1, so a dimension that is really absent still
  // shows up as a mismatch.
  while (adjusted.size() < expected.size() && expected[adjusted.size()] == 1)
    adjusted.push_back(1);
  // A negative batch dimension is refused like one beyond the expected
  // order; one beyond the given order is ignored.
  if (batchDim.has_value() &&
      (*batchDim < 0 || static_cast<size_t>(*batchDim) < adjusted.size())) {
    // The negative test comes first because the cast would turn a negative value into a huge one.
    // The upper bound can only be broken when the given shape keeps surplus dimensions that are
    // not 1.
    if (*batchDim < 0 || static_cast<size_t>(*batchDim) >= expected.size())
      throw std::invalid_argument(
          "Batch dimension " + std::to_string(*batchDim) +
          " is not a valid dimension in the expected shape " +
          PrintUtils::toString(expected, false, false));
    // Copying the expected size makes this dimension equal by construction, so the number of
    // samples does not affect the result.
    adjusted[*batchDim] = expected[*batchDim];
  }
  TensorUtils::assertShapeEquals(expected, adjusted, 0);
}

// The order of the writes is the format: loadImpl reads the same sequence, and the presence flag
// tells it whether an int32 follows.
void ModelIoEncoderImpl::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeBool(out, fitMode);
  BinIoUtils::writeBool(out, fitBatchSize.has_value());
  if (fitBatchSize.has_value())
    BinIoUtils::writeInt32(out, *fitBatchSize);
  recordio::writeRecords(out, inputsHeTensorMetadata);
  recordio::writeRecords(out, outputsHeTensorMetadata);
  recordio::writeRecords(out, inputsPlainTensorMetadata);
}

// Everything is read into locals and checked before the first member changes, which is what keeps
// the object intact when reading or validation throws.
void ModelIoEncoderImpl::loadImpl(std::istream& in)
{
  const bool newFitMode = BinIoUtils::readBool(in);
  std::optional<int> newFitBatchSize;
  if (BinIoUtils::readBool(in))
    newFitBatchSize = BinIoUtils::readInt32(in);
  auto newInputs = recordio::readRecords<HeTensorMetadata>(
      in, MAX_ITEMS, "ModelIoEncoderImpl::loadImpl", "input metadata");
  auto newOutputs = recordio::readRecords<HeTensorMetadata>(
      in, MAX_ITEMS, "ModelIoEncoderImpl::loadImpl", "output metadata");
  auto newShapes = recordio::readRecords<PlainShape>(
      in, MAX_ITEMS, "ModelIoEncoderImpl::loadImpl", "input plain shapes");
  // A loaded record passes the checks of one built from a model; a batch
  // size divides the samples into batches, so it is at least 1.
  validateMembers(newFitMode, newInputs, newOutputs);
  if (newFitBatchSize.has_value() && *newFitBatchSize < 1)
    throw std::runtime_error("ModelIoEncoderImpl::loadImpl - the fit batch size " +
                             std::to_string(*newFitBatchSize) + " is below 1");
  fitMode = newFitMode;
  fitBatchSize = newFitBatchSize;
  // The stream carries no value for this member, and one left from an earlier state would not
  // belong to the loaded metadata.
  requirementForFixedBatchSize.reset();
  inputsHeTensorMetadata = std::move(newInputs);
  outputsHeTensorMetadata = std::move(newOutputs);
  inputsPlainTensorMetadata = std::move(newShapes);
}

} // namespace kestrova
