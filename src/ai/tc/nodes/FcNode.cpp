/*
 * Computes a matrix product with an optional bias, on plain tensors and on encrypted tile tensors,
 * and packs the weights for the latter. Plain initialisation fixes the weight and output shapes;
 * stepInitHe then reads the producer's packed output, derives the weights' scales, layouts and
 * chain indexes, and encrypts them for forwardHe and backwardHe. The interleaved flag picks
 * between a path described by binaryOpInfo and one described by the packed dims of an image, so
 * that state has to be filled before the helpers that read it are called. decryptDecode runs the
 * packing backwards to give plain weights again.
 */
#include "ai/tc/nodes/FcNode.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/nn/NeuralNetModes.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Verbosity.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensorOperators.h"
#include "math/MathUtils.h"
#include "math/TTRemapOps.h"
#include "math/TileTensor.h"

namespace kestrova {

FcNode::FcNode() : TcNode({"weights", "bias"}) {}

FcNode::FcNode(const FcNode& other) = default;

FcNode::~FcNode() = default;

std::streamoff FcNode::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  // The record of binaryOpInfo is checked before anything is written.
  std::ostringstream info;
  binaryOpInfo.save(info);
  TcNode::save(out);
  BinIoUtils::writeInt32(out, units);
  BinIoUtils::writeBool(out, useBias);
  BinIoUtils::writeBool(out, flattenSummedDims);
  BinIoUtils::writeBool(out, interleaved);
  const std::string bytes = info.str();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The record carries neither names nor a count for these ints, so their order must stay the same
  // as the ints[0] to ints[6] assignments in load.
  if (interleaved)
    for (int v : {rowsDim, colsDim, channelsDim, batchDim, rowsSize, colsSize, channelsSize})
      BinIoUtils::writeInt32(out, v);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff FcNode::load(std::istream& in)
{
  // Values are parsed into locals and assigned only by the returned closure, so a read that throws
  // halfway has changed none of this node's own fields.
  return loadWithOwnFields(in, [this](std::istream& s) {
    const int newUnits = BinIoUtils::readInt32(s);
    const bool newUseBias = BinIoUtils::readBool(s);
    const bool newFlatten = BinIoUtils::readBool(s);
    const bool newInterleaved = BinIoUtils::readBool(s);
    auto info = std::make_shared<BinaryOpInfo>();
    info->load(s);
    std::vector<int> ints;
    if (newInterleaved)
      for (int i = 0; i < 7; ++i)
        ints.push_back(BinIoUtils::readInt32(s));
    return std::function<void()>([=] {
      units = newUnits;
      useBias = newUseBias;
      flattenSummedDims = newFlatten;
      interleaved = newInterleaved;
      binaryOpInfo = *info;
      // A record that is not interleaved brings no ints, and the seven fields then keep the values
      // they had.
      if (!ints.empty()) {
        rowsDim = ints[0];
        colsDim = ints[1];
        channelsDim = ints[2];
        batchDim = ints[3];
        rowsSize = ints[4];
        colsSize = ints[5];
        channelsSize = ints[6];
      }
    });
  });
}

std::shared_ptr<TcNode> FcNode::cloneWithoutWeights() const { return std::make_shared<FcNode>(*this); }

// ----- Plain side -----

int FcNode::getNumParameters() const
{
  // Depends on outputShape, which stepValidateAndInitPlainInfo sets. An input height of 128 with
  // 10 units gives 128 * 10 + 10 = 1290 with a bias and 1280 without.
  const bool channelsLast = getTensorCircuitConfig().channelsLast;
  const int inputHeight = inputShapes.at(0).getHeight(channelsLast);
  const int outputHeight = outputShape.getHeight(channelsLast);
  return inputHeight * outputHeight + (useBias ? outputHeight : 0);
}

int FcNode::getInputSize() const
{
  // The size comes from the producer node and not from inputShapes, so the input node must be
  // connected and have its output shape by now.
  return inputNodes.at(0)->getOutputShape().getHeight(getTensorCircuitConfig().channelsLast);
}

void FcNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // The constructor declares two weights; without a bias the second slot is dropped from all three
  // lists, so index 1 must not be used unless useBias is set.
  if (!useBias) {
    plainWeights.resize(1);
    plainWeightShapes.resize(1);
    weightNames.resize(1);
  }
  setPlainWeightShape(0, {getInputSize(), units});
  if (useBias)
    setPlainWeightShape(1, {units});
  const PlainShape& in = inputShapes.at(0);
  if (in.getOrder() != 2)
    throw std::runtime_error("Fully-connected layer must have a 2D input, received the following input: " +
                             in.toString(VERBOSITY_REGULAR));
  // Starting from a copy of the input shape keeps its batch entry: [batch, 128] with 10 units
  // becomes [batch, 10].
  PlainShape out = in;
  out.setHeight(units, getTensorCircuitConfig().channelsLast);
  outputShape = out;
}

DoubleTensor FcNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("FcNode::tcComputeForwardPlain");
  DoubleTensor y;
  DoubleTensorOperators::broadcastingMatMul(inputs.at(0), plainWeights.at(0), y);
  // The product is [batch, units] and the bias [units], so broadcasting adds the same vector to
  // each row.
  if (useBias) {
    DoubleTensor withBias;
    DoubleTensorOperators::broadcastingAdd(y, plainWeights.at(1), withBias);
    return withBias;
  }
  return y;
}

std::vector<DoubleTensor> FcNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                         const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("FcNode::tcComputeBackwardPlain");
  // The transpose works in place, hence the copy of the caller's tensor. X^T is [inputSize, batch]
  // and the gradient [batch, units], so their product has the weights' shape [inputSize, units].
  DoubleTensor xt = inputs.at(0);
  xt.transpose(0, 1);
  DoubleTensor weightGradient;
  DoubleTensorOperators::broadcastingMatMul(xt, outputGradient, weightGradient);
  updatePlainGradient(0, weightGradient);
  if (useBias) {
    // Summing over the batch and removing that dim turns [batch, units] into [units], the shape of
    // the bias.
    DoubleTensor biasGradient = outputGradient;
    biasGradient.sumOverDim(0);
    biasGradient.removeDim(0);
    updatePlainGradient(1, biasGradient);
  }
  DoubleTensor wt = plainWeights.at(0);
  wt.transpose(0, 1);
  DoubleTensor inputGradient;
  DoubleTensorOperators::broadcastingMatMul(outputGradient, wt, inputGradient);
  return std::vector<DoubleTensor>(inputs.size(), inputGradient);
}

// ----- Scales -----

ScaleInfo FcNode::getScaleInfo() const
{
  ScaleInfo info;
  info.validatesScaleChange = true;
  return info;
}

void FcNode::updatePerFeatureScaleFactors(const std::vector<double>& scales, bool fromInput)
{
  if (!fromInput)
    throw std::invalid_argument("per-feature scales supported only for input");
  if (!interleaved)
    throw std::invalid_argument("per-feature scales supported only for interleaved");
  // The factors replace earlier ones and are only stored here. encryptWeightsInterleaved divides
  // the weights by them, so they take effect only if set before the weights are encrypted.
  inputPerFeatureScaleFactors = scales;
}

// ----- Packing-time questions and layouts -----

const HeTensorMetadata& FcNode::getInputMetadata() const { return inputNodes.at(0)->getOutputMetadata(); }

int FcNode::getMinApplicableTileOrder() const
{
  // The plain input is 2-D in both layouts. Interleaved needs five packed dims for batch, rows,
  // columns, channels and neurons; standard needs three for features, neurons and batch.
  always_assert(inputShapes.at(0).getOrder() == 2);
  return interleaved ? 5 : 3;
}

int FcNode::getDimDuplicated() const
{
  // Interleaved derives the dim from the input's metadata at each call, while the standard layout
  // reads binaryOpInfo and therefore needs deduceInfo or load to have run first.
  if (interleaved) {
    const HeTensorMetadata& in = getInputMetadata();
    return in.mapping.getUnmappedPackedDimWithLargestTile(in.ttShape);
  }
  return binaryOpInfo.dimsToDuplicateStable.at(0);
}

bool FcNode::requiresClear() const
{
  // A single neuron takes just one position along this dim, so the input needs no copies there and
  // nothing has to be cleared to prepare for them.
  return getInputMetadata().ttShape.getDim(getDimDuplicated()).getAreUnusedSlotsUnknown() && units > 1;
}

bool FcNode::requiresDuplicate() const
{
  return !getInputMetadata().ttShape.getDim(getDimDuplicated()).isFullyDuplicated() && units > 1;
}

std::vector<int> FcNode::getSummedDimsForInterleaved() const { return {rowsDim, colsDim, channelsDim}; }

namespace {

/// Original dims (rows, columns, channels) of a 4-D image.
std::vector<int> fcImageOrigDims(bool channelsLast)
{
  // A channels-last image is [batch, rows, columns, channels], which gives 1, 2, 3; a
  // channels-first one is [batch, channels, rows, columns], which gives 2, 3, 1.
  return channelsLast ? std::vector<int>{1, 2, 3} : std::vector<int>{2, 3, 1};
}

} // namespace

void FcNode::validateInputShapesInInterleaved()
{
  const HeTensorMetadata& md = getInputMetadata();
  const TTShape& inputShape = md.ttShape;
  const TensorDimensionMapping& inMapping = md.mapping;
  always_assert(!inputShape.isIncomplete());
  always_assert(inMapping.getOrder() == inputShape.getNumDims());
  // The mapping still has four original dims although the plain input has two, because a flatten
  // node with flattenTileTensor off passes the image's mapping through.
  always_assert(inMapping.getOrigOrder() == 4);
  const TensorCircuitConfig& config = getTensorCircuitConfig();
  const std::vector<int> orig = fcImageOrigDims(config.channelsLast);
  rowsDim = inMapping.origToPackedDim(orig[0]);
  colsDim = inMapping.origToPackedDim(orig[1]);
  channelsDim = inMapping.origToPackedDim(orig[2]);
  batchDim = inMapping.origToPackedDim(0);
  rowsSize = inputShape.getDim(rowsDim).getOriginalSize();
  colsSize = inputShape.getDim(colsDim).getOriginalSize();
  channelsSize = inputShape.getDim(channelsDim).getOriginalSize();
  // Widened before multiplying so that three large sizes cannot overflow an int. An image of 4
  // rows, 5 columns and 8 channels must match an input size of 160.
  const int64_t product = static_cast<int64_t>(rowsSize) * colsSize * channelsSize;
  const int inputSize = getInputSize();
  if (product != inputSize)
    inputShape.reportError("Interleaved FC input shape original sizes X*Y*C should equal " +
                               std::to_string(inputSize) + " but equal " + std::to_string(product),
                           -1);
  // A fixed batch size can be compared exactly. With a dynamic one there is no size to demand, and
  // only two or more copies along the batch are refused.
  if (config.fixedBatchSize) {
    const int batch = inputShapes.at(0).getDimSize(0);
    if (inputShape.getDim(batchDim).getOriginalSize() != batch)
      inputShape.reportError("Interleaved FC input shape should have batch size of " + std::to_string(batch),
                             batchDim);
  } else if (inputShape.getDim(batchDim).getNumDuplicated() >= 2) {
    inputShape.reportError("Interleaved FC input shape should have no duplicated values", batchDim);
  }
}

std::pair<TTShape, TTShape> FcNode::buildWeightsAndBiasShapes() const
{
  const HeTensorMetadata& md = getInputMetadata();
  // Both shapes start from the input's tile shape so that weights and input line up slot by slot.
  // The image dims keep their sizes, the neurons' dim takes units, and the batch dim becomes one
  // duplicated entry so that each sample meets the same weights.
  TTShape w = md.ttShape;
  w.clearUnknowns();
  const int r = getDimDuplicated();
  w.getDim(r).setNumDuplicated(1);
  w.getDim(r).setOriginalSize(units);
  const std::vector<int> orig = fcImageOrigDims(getTensorCircuitConfig().channelsLast);
  const int batch = md.mapping.origToPackedDim(0);
  w.getDim(batch).setNumDuplicated(1);
  w.getDim(batch).setOriginalSize(1);
  w.getDim(batch).duplicate(-1);
  TTShape b = w;
  // The bias is added after the sum over rows, columns and channels, so it has size 1 along these
  // dims and is duplicated there.
  for (int o : orig) {
    TTDim& d = b.getDim(md.mapping.origToPackedDim(o));
    d.setNumDuplicated(1);
    d.setOriginalSize(1);
    d.duplicate(-1);
  }
  return {w, b};
}

TensorDimensionMapping FcNode::calculateOutputLayoutInterleaved() const
{
  const TensorDimensionMapping& inMapping = getInputMetadata().mapping;
  always_assert(inMapping.getOrigOrder() == 4);
  const int resDim = getDimDuplicated();
  std::vector<std::optional<int>> list;
  // Describes the layout after forwardHe has merged the three image dims. With neurons on packed
  // dim 0, image dims 1 to 3 and batch 4, the result is neurons 0, merged dim 1, batch 2; with
  // image dims 0 to 2 and neurons on 3, it is merged dim 0, neurons 1, batch 2.
  if (flattenSummedDims) {
    always_assert(inMapping.getOrder() == 5);
    always_assert(resDim == 0 || resDim == 3);
    list.assign(3, std::nullopt);
    list[2] = 0;
    list[resDim == 0 ? 0 : 1] = 1;
  } else {
    // Without flattening the number of packed dims stays the same, and the summed image dims are
    // simply left unmapped.
    list.assign(inMapping.getOrder(), std::nullopt);
    list.at(inMapping.origToPackedDim(0)) = 0;
    list.at(resDim) = 1;
  }
  const TensorDimensionMapping res(list);
  always_assert(res.getOrigOrder() == outputShape.getOrder());
  return res;
}

BinaryOpInfo FcNode::deduceInfo() const
{
  const TensorDimensionMapping& inputLayout = getInputMetadata().mapping;
  always_assert(inputLayout.getOrder() >= 3);
  always_assert(inputLayout.getOrigOrder() == 2);
  BinaryOpInfo info;
  const std::string& mode = getMode();
  if ((mode == ModelMode::TRANSFORMER_MODE || mode == ModelMode::CUSTOM_GENERATION_MODE) &&
      inputLayout.getIsGeneral()) {
    // The batch has no packed dim here and the features are split over packed dims 2 and 0.
    // forwardHe merges these two before multiplying, which is why summing over dim 0 is enough.
    const TensorDimensionMapping expected = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {2, 0}}, 3);
    always_assert(inputLayout == expected);
    info.packedToOrigPerm = {0, 1, 2};
    info.dimsToDuplicateOther = {2};
    info.dimsToDuplicateStable = {1};
    info.dimsToSumOver = {0};
    info.outputMapping = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}}, 3);
    return info;
  }
  const int batchOrigDim = 0;
  // Keeping the batch above packed dim 1 leaves dims 0 and 1 for features and neurons. With
  // features on 0 and batch on 2, f is 0, o is 1, the permutation is [0, 1, 2], the sum runs over
  // 0, and the output has neurons on 1 and batch on 2.
  always_assert(inputLayout.origToPackedDim(batchOrigDim) > 1);
  const int f = inputLayout.origToPackedDim(1);
  const int o = f == 0 ? 1 : 0;
  std::vector<int> perm(inputLayout.getOrder(), -1);
  perm[f] = 0;
  perm[o] = 1;
  MathUtils::fillPerm(perm);
  info.packedToOrigPerm = perm;
  // The weights have no extent of their own along the remaining dims, the batch among them, so
  // they are duplicated there to meet each sample.
  for (int p = 0; p < inputLayout.getOrder(); ++p)
    if (p != f && p != o)
      info.dimsToDuplicateOther.push_back(p);
  info.dimsToDuplicateStable = {o};
  info.dimsToSumOver = {f};
  std::vector<std::optional<int>> out = inputLayout.getPackedToOrigMapping();
  out[f] = std::nullopt;
  out[o] = 1;
  info.outputMapping = TensorDimensionMapping(out);
  return info;
}

// ----- HE -----

int FcNode::getWeightChainIndex() const
{
  // The weights must meet the input at the level it has after clearing, which is counted as one
  // chain index: an input at 8 that needs clearing passes 7 on to the adjustment.
  return getAdjustedWeightCi(getInputMetadata().chainIndex - (requiresClear() ? 1 : 0), true);
}

void FcNode::stepInitHe()
{
  TcNode::stepInitHe();
  if (interleaved) {
    if (isFirstNode())
      throw std::invalid_argument("Interleaved Fully-Connected layer cannot be a first layer of an NN");
    // Fills channelsDim and the other image fields, which the weight packing below and the sums in
    // forwardHe read, so it has to run before encryptWeights.
    validateInputShapesInInterleaved();
    // One entry is enough: initWeightsInterleaved derives the bias's chain index from it,
    // buildWeightsAndBiasShapes gives the tile shapes, and the scales are multiplied into the
    // values.
    weightMetadata.resize(1);
    weightMetadata[0].chainIndex = getWeightChainIndex();
    outputMetadata.mapping = calculateOutputLayoutInterleaved();
    encryptWeights();
    return;
  }
  // Must precede getWeightChainIndex, which reaches binaryOpInfo through requiresClear and
  // getDimDuplicated.
  binaryOpInfo = deduceInfo();
  plainWeights.at(0).assertShapeEquals({getInputSize(), units});
  const HeTensorMetadata& in = getInputMetadata();
  const std::vector<int>& perm = binaryOpInfo.packedToOrigPerm;
  const TTShape incomplete = in.ttShape.getIncompleteTileSizesAndInterleaved();
  weightMetadata.assign(useBias ? 2 : 1, HeTensorMetadata());
  const int ci = getWeightChainIndex();
  HeTensorMetadata& w = weightMetadata[0];
  // Input scale times weight scale has to equal the output scale: with input 2 and output 6 the
  // weights get 3. The bias is added to the finished product and so uses the output scale itself.
  w.scaleFactor = getOutputScaleFactor() / getInputScaleFactor(0);
  w.mapping = TensorDimensionMapping::createFromPerm(perm);
  w.ttShape = incomplete.getWithDuplicatedDims(binaryOpInfo.dimsToDuplicateOther);
  w.chainIndex = ci;
  if (useBias) {
    plainWeights.at(1).assertShapeEquals({units});
    HeTensorMetadata& b = weightMetadata[1];
    b.scaleFactor = getOutputScaleFactor();
    // The weights' original dims are features 0 and units 1, while the bias has units as dim 0, so
    // each index drops by one. [0, 1, 2] becomes [-1, 0, 1], which puts units on packed dim 1.
    std::vector<int> biasPerm;
    for (int p : perm)
      biasPerm.push_back(p - 1);
    b.mapping = TensorDimensionMapping::createFromPerm(biasPerm);
    // The bias joins after the features have been summed, so it is also duplicated along the
    // summed dim; {2} plus summed dim 0 gives {0, 2} once sorted.
    std::vector<int> dup = binaryOpInfo.dimsToDuplicateOther;
    dup.push_back(binaryOpInfo.getDimSummedOver());
    std::sort(dup.begin(), dup.end());
    b.ttShape = incomplete.getWithDuplicatedDims(dup);
    // Multiplying and rescaling takes the product down one chain index, and the bias has to match
    // it there.
    b.chainIndex = ci - 1;
  }
  encryptWeights();
  outputMetadata.mapping = binaryOpInfo.outputMapping;
}

void FcNode::encryptWeights()
{
  if (interleaved)
    encryptWeightsInterleaved();
  else
    TcNode::encryptWeights();
}

void FcNode::encryptWeightsInterleaved()
{
  // With an empty debug context the values do not matter. Only the presence of the bias is passed
  // on, and initWeightsInterleaved builds zero tensors of the right sizes.
  if (getHeContext().getTraits().isDebugEmpty()) {
    std::optional<DoubleTensor> b;
    if (useBias)
      b = DoubleTensor();
    initWeightsInterleaved(DoubleTensor(), b);
    return;
  }
  const bool channelsLast = getTensorCircuitConfig().channelsLast;
  const int c = channelsDim;
  const int numDims = getInputMetadata().ttShape.getNumDims();
  const int r = getDimDuplicated();
  DoubleTensor w = plainWeights.at(getWeightIndexByName("weights"));
  w.assertShapeEquals({inputShapes.at(0).getHeight(channelsLast), outputShape.getHeight(channelsLast)});
  // The scale goes into the values here instead of the metadata, so decryptDecode has to divide it
  // out again.
  w.multiplyScalar(getOutputScaleFactor() / getInputScaleFactor(0));
  w.reshape(interleavedWeightsBlock(), false, true);
  w.changeOrder(numDims);
  w.reorderDims(interleavedWeightsPerm());
  // A channel that arrives multiplied by 4 gets weights multiplied by 0.25, so the factors cancel
  // in the product. Channels are addressed by packed dim, which is valid only after the reordering
  // above.
  if (!inputPerFeatureScaleFactors.empty())
    w.multiplyScalarsDimWise(c, MathUtils::getInverse(inputPerFeatureScaleFactors));
  always_assert(getOutputPerFeatureScaleFactors().empty());
  std::optional<DoubleTensor> bias;
  if (useBias) {
    DoubleTensor b = plainWeights.at(getWeightIndexByName("bias"));
    b.assertShapeEquals({outputShape.getHeight(channelsLast)});
    b.multiplyScalar(getOutputScaleFactor());
    // Only the neurons' dim receives the bias values. With five dims and neurons on 3, entry 3 is
    // 0 and the others take 1 to 4, all of size 1.
    std::vector<int> biasPerm(numDims, -1);
    biasPerm.at(r) = 0;
    MathUtils::fillPerm(biasPerm);
    b.changeOrder(numDims);
    b.reorderDims(biasPerm);
    bias = b;
  }
  initWeightsInterleaved(w, bias);
}

std::vector<int> FcNode::interleavedWeightsBlock() const
{
  // Sizes are listed with the fastest-varying dim of the flattened image first: channels when they
  // come last, columns when they come first.
  if (getTensorCircuitConfig().channelsLast)
    return {channelsSize, colsSize, rowsSize, units};
  return {colsSize, rowsSize, channelsSize, units};
}

std::vector<int> FcNode::interleavedWeightsPerm() const
{
  const bool channelsLast = getTensorCircuitConfig().channelsLast;
  // Entry i names the block dim that lands on packed dim i. Channels-first with neurons on 0, rows
  // 1, columns 2, channels 3 and batch 4 gives [3, 1, 0, 2, 4]; fillPerm supplies the batch entry,
  // a dim of size 1.
  std::vector<int> perm(getInputMetadata().ttShape.getNumDims(), -1);
  perm.at(rowsDim) = channelsLast ? 2 : 1;
  perm.at(colsDim) = channelsLast ? 1 : 0;
  perm.at(channelsDim) = channelsLast ? 0 : 2;
  perm.at(getDimDuplicated()) = 3;
  MathUtils::fillPerm(perm);
  return perm;
}

std::vector<int> FcNode::getImageToColumnRowOrder() const
{
  if (getTensorCircuitConfig().channelsLast)
    return {};
  const TcNode* d = getInputNodes().at(0);
  // Single-input polynomial activations act on each value separately and keep positions, so the
  // search for the flatten node can step over them.
  while (d->getType() == POLY_NODE && d->getInputNodes().size() == 1)
    d = d->getInputNodes().at(0);
  const auto* flatten = dynamic_cast<const FlattenNode*>(d);
  if (flatten == nullptr || flatten->flattenTileTensor ||
      flatten->getInputNodes().at(0)->getType() != CONV_2D_NODE)
    return {};
  const PlainShape& image = flatten->getInputShapes().at(0);
  const int filters = image.getDimSize(1);
  const int rows = image.getDimSize(2);
  const int cols = image.getDimSize(3);
  // With 2 filters, 2 rows and 2 columns, the value of filter 1, row 0, column 1 has index (1 * 2
  // + 0) * 2 + 1 = 5 filter by filter and (0 * 2 + 1) * 2 + 1 = 3 position by position, so entry 5
  // is 3.
  std::vector<int> order(static_cast<size_t>(filters) * rows * cols);
  for (int f = 0; f < filters; ++f)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        order.at((f * rows + r) * cols + c) = (r * cols + c) * filters + f;
  return order;
}

void FcNode::decryptDecode(TcNode& dst) const
{
  if (!interleaved) {
    TcNode::decryptDecode(dst);
    // The rows of weights packed in the columns' order go back to their own.
    const std::vector<int> order =
        getMode() == NeuralNetModes::convImageToCol ? getImageToColumnRowOrder() : std::vector<int>();
    if (order.empty())
      return;
    const int w = getWeightIndexByName("weights");
    const DoubleTensor packed = dst.getPlainWeights().at(w);
    // A second tensor is filled because moving rows in place would overwrite some that are still
    // to be read. If entry 5 of the order is 3, row 5 is taken from packed row 3.
    DoubleTensor weights(packed.getShape());
    for (int from = 0; from < packed.getDimSize(0); ++from)
      for (int u = 0; u < packed.getDimSize(1); ++u)
        weights.at(from, u) = packed.at(order.at(from), u);
    dst.setPlainWeight(w, weights);
    return;
  }
  // There are two slots even without a bias, since initWeightsInterleaved sizes the list to 2 and
  // leaves the second one null.
  always_assert_msg(heWeights.size() == 2 && heWeights[0] != nullptr, getTypeAndNameAsString());
  // The steps of encryptWeightsInterleaved, undone in reverse order.
  DoubleTensor w = decryptDecodeHeWeight(0, {}, 1.0);
  const std::vector<int> perm = interleavedWeightsPerm();
  std::vector<int> block = interleavedWeightsBlock();
  block.resize(perm.size(), 1);
  std::vector<int> laid(perm.size());
  std::vector<int> inverse(perm.size());
  // For the permutation [3, 1, 0, 2, 4] and a block of 5 columns, 4 rows, 8 channels, 10 units and
  // 1, the packed sizes are [10, 4, 5, 8, 1] and the inverse is [2, 1, 3, 0, 4].
  for (size_t i = 0; i < perm.size(); ++i) {
    laid[i] = block.at(perm[i]);
    inverse.at(perm[i]) = static_cast<int>(i);
  }
  w.reshape(laid, false, true);
  // Has to come before the dims are put back, because channelsDim counts packed dims.
  if (!inputPerFeatureScaleFactors.empty())
    w.multiplyScalarsDimWise(channelsDim, inputPerFeatureScaleFactors);
  w.reorderDims(inverse);
  w.changeOrder(4);
  w.reshape(dst.getPlainWeightShapes().at(0), false, true);
  w.multiplyScalar(getInputScaleFactor(0) / getOutputScaleFactor());
  dst.setPlainWeight(getWeightIndexByName("weights"), w);
  if (useBias) {
    always_assert_msg(heWeights[1] != nullptr, getTypeAndNameAsString());
    DoubleTensor b = decryptDecodeHeWeight(1, {}, 1.0);
    // Only the neurons' dim is larger than 1, so a reshape recovers the vector without any
    // reordering.
    b.reshape({units}, false, true);
    b.multiplyScalar(1.0 / getOutputScaleFactor());
    dst.setPlainWeight(getWeightIndexByName("bias"), b);
  }
}

void FcNode::initWeightsInterleaved(const DoubleTensor& weights, const std::optional<DoubleTensor>& bias)
{
  TimerSectionGuard guard("FcNode::initWeightsInterleaved");
  heWeights.resize(2);
  const auto [wShape, bShape] = buildWeightsAndBiasShapes();
  DoubleTensor w = weights;
  std::optional<DoubleTensor> b = bias;
  // The tensors passed in carry no sizes in this mode, so zeros are built with the image sizes,
  // units on the neurons' dim and 1 elsewhere; the bias has units alone.
  if (getHeContext().getTraits().isDebugEmpty()) {
    const HeTensorMetadata& md = getInputMetadata();
    const std::vector<int> orig = fcImageOrigDims(getTensorCircuitConfig().channelsLast);
    const int r = getDimDuplicated();
    std::vector<int> sizes(md.ttShape.getNumDims(), 1);
    for (int o : orig) {
      const int p = md.mapping.origToPackedDim(o);
      sizes.at(p) = md.ttShape.getDim(p).getOriginalSize();
    }
    sizes.at(r) = units;
    w = DoubleTensor();
    w.init(sizes, 0.0);
    if (b) {
      std::vector<int> biasSizes(md.ttShape.getNumDims(), 1);
      biasSizes.at(r) = units;
      b = DoubleTensor();
      b->init(biasSizes, 0.0);
    }
  }
  const int c0 = weightMetadata.at(0).chainIndex;
  encodeOrEncryptWeight(0, w, wShape, c0);
  // Clearing the second slot also removes a bias left by an earlier call, and forwardHe skips the
  // addition when the slot is null.
  if (b)
    encodeOrEncryptWeight(1, *b, bShape, c0 - 1);
  else
    heWeights[1].reset();
}

std::shared_ptr<CTileTensor> FcNode::forwardHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("FcNode::forward");
  // Inputs are const and may be shared with other nodes, so the steps below work on a copy.
  auto out = std::make_shared<CTileTensor>(*inputs.at(0));
  const std::string& mode = getMode();
  if ((mode == ModelMode::TRANSFORMER_MODE || mode == ModelMode::CUSTOM_GENERATION_MODE) &&
      getInputMetadata().mapping.getIsGeneral()) {
    // Brings the split features together on packed dim 0, the one deduceInfo sums over, and then
    // zeroes slots with unknown content.
    TTRemapOps::mergeLogicalDimensions(*out, 2, 0);
    out->clearUnknowns();
  }
  // Clearing has to come before duplicating, or unknown values in unused slots would be carried
  // into the copies.
  if (requiresClear())
    out->clearUnknowns();
  if (requiresDuplicate())
    out->duplicateOverDim(getDimDuplicated());
  const std::shared_ptr<TileTensor>& w = heWeights.at(0);
  wakeupWeights(w);
  if (interleaved) {
    // The raw product leaves relinearization and rescaling until the tiles are added up, so four
    // tiles summed into one need them once, not four times. The sums inside tiles use rotations
    // and therefore follow relinearization.
    out->multiplyTileTensorRaw(*w);
    sleepWeights(w);
    const std::vector<int> summed = getSummedDimsForInterleaved();
    for (int d : summed)
      out->sumTilesOverDim(d);
    out->relinearize();
    out->rescale();
    for (int d : summed)
      out->sumInTilesOverDim(d);
  } else {
    w->multiplyAndSumTo(*out, binaryOpInfo.getDimSummedOver());
    sleepWeights(w);
  }
  if (useBias && heWeights.size() > 1 && heWeights[1]) {
    const std::shared_ptr<TileTensor>& b = heWeights[1];
    wakeupWeights(b);
    out->addTileTensor(*b);
    sleepWeights(b);
  }
  if (interleaved && flattenSummedDims) {
    using std::vector;
    // Flattening takes a contiguous range with an exclusive end, so the image dims must be
    // adjacent: {0, 1, 2} gives (0, 3) and {1, 2, 3} gives (1, 4).
    vector<int> res = getSummedDimsForInterleaved();
    std::sort(res.begin(), res.end());
    always_assert((res == vector{0, 1, 2}) || (res == vector{1, 2, 3}));
    out->flatten(res.front(), res.back() + 1);
  }
  return out;
}

void FcNode::backwardHe(const CTileTensor& outputGradient,
                        const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                        std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard guard("FcNode::backward");
  always_assert(inputs.size() == 1);
  if (getInputMetadata().mapping.origToPackedDim(0) != 2)
    throw std::runtime_error("FcNode::backwardHe supports only inputs whose batch is on packed dimension 2");
  const std::shared_ptr<TileTensor>& weights = heWeights.at(0);
  const int summed = binaryOpInfo.getDimSummedOver();
  // The weights' size along the neurons' dim is units, so 128 inputs with one neuron pass this
  // check and 10 neurons fail it.
  for (int dim = 0; dim < weights->getShape().getNumDims(); ++dim)
    if (dim != summed)
      always_assert(weights->getShape().getOriginalSizes().at(dim) == 1);
  const double sW = weightMetadata.at(0).scaleFactor;
  const double sOut = getOutputScaleFactor();
  const double sIn = getInputScaleFactor(0);
  // Multiplies by the output gradient and sums over the batch on packed dim 2, then clears and
  // duplicates that dim because the weights are duplicated along it. For input scale 2, output 6
  // and weights 3, the product has scale 12, and the factor 3 / 12 brings it to 3.
  CTileTensor weightGradient(*inputs[0]);
  weightGradient.multiplyAndSum(outputGradient, 2);
  weightGradient.clearUnknowns();
  weightGradient.duplicateOverDim(2);
  weightGradient.multiplyScalar(sW / (sOut * sIn));
  updateGradient(0, weightGradient);
  if (heWeights.size() > 1 && heWeights[1]) {
    // The output gradient already has the bias's scale, the output scale, so no correction is
    // needed.
    CTileTensor biasGradient(outputGradient);
    biasGradient.sumOverDim(2);
    biasGradient.clearUnknowns();
    biasGradient.duplicateOverDim(2);
    updateGradient(1, biasGradient);
  }
  // With one neuron each entry of G W^T is a single product, so nothing is summed. With the same
  // scales 6 * 3 = 18, and the factor 2 / 18 restores the input scale 2.
  auto inputGradient = std::make_shared<CTileTensor>(outputGradient);
  inputGradient->multiplyTileTensor(*weights);
  inputGradient->multiplyScalar(sIn / (sOut * sW));
  inputGradients.push_back(inputGradient);
}

} // namespace kestrova
