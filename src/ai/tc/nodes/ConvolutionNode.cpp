/*
 * Computes a 2D convolution on plain tensors and on encrypted tile tensors, and prepares the
 * weights for the encrypted case. The interleaved flag picks the route: either the weights live in
 * a TTConvFilters object, or they live in heWeights for an image-to-column input, with batch
 * packing as the variant whose first two tile sizes are 1. stepInitHe settles dims, strides,
 * padding and chain indices and then encodes the weights from them. The forward pass reads the
 * same fields, so a change to one side needs its match on the other. decryptDecode undoes the
 * scaling done at encryption.
 */
#include "ai/tc/nodes/ConvolutionNode.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "ai/HeModel.h"
#include "ai/HeProfile.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolution.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTRemapOps.h"
#include "math/TileTensor.h"

namespace kestrova {

// ----- ConvInfo -----

ConvInfo::~ConvInfo() = default;

// One direction is enough: the output mapping then gains two dims and the filters are planned as
// masked.
bool ConvInfo::hasInternalStrides() const { return rowsInternalStride != 1 || colsInternalStride != 1; }

std::streamoff ConvInfo::save(std::ostream& out) const
{
  // Checked before the first byte goes out, because load refuses a larger count and the record
  // could not be read back.
  if (interleavedExternalSizes.size() > static_cast<size_t>(MAX_EXTERNAL_SIZES))
    throw std::runtime_error("Cannot save ConvInfo: " + std::to_string(interleavedExternalSizes.size()) +
                             " external sizes, at most " + std::to_string(MAX_EXTERNAL_SIZES) +
                             " can be loaded");
  const std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, static_cast<int32_t>(interleavedExternalSizes.size()));
  for (int v : interleavedExternalSizes)
    BinIoUtils::writeInt32(out, v);
  BinIoUtils::writeInt32(out, rowsStride);
  BinIoUtils::writeInt32(out, colsStride);
  BinIoUtils::writeInt32(out, rowsInternalStride);
  BinIoUtils::writeInt32(out, colsInternalStride);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff ConvInfo::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  const int count = BinIoUtils::readInt32Checked(in, 0, MAX_EXTERNAL_SIZES);
  // All values are read into locals and assigned at the end, so a read that throws partway leaves
  // the object with its old values.
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i)
    sizes.push_back(BinIoUtils::readInt32(in));
  const int rs = BinIoUtils::readInt32(in);
  const int cs = BinIoUtils::readInt32(in);
  const int ris = BinIoUtils::readInt32(in);
  const int cis = BinIoUtils::readInt32(in);
  interleavedExternalSizes = std::move(sizes);
  rowsStride = rs;
  colsStride = cs;
  rowsInternalStride = ris;
  colsInternalStride = cis;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

bool ConvInfo::operator==(const ConvInfo& o) const
{
  return interleavedExternalSizes == o.interleavedExternalSizes && rowsStride == o.rowsStride &&
         colsStride == o.colsStride && rowsInternalStride == o.rowsInternalStride &&
         colsInternalStride == o.colsInternalStride;
}

// ----- Construction and record -----

namespace {

/// Refuses a record whose rows, columns and filters dims are not those its
/// filters were laid out for: the forward pass would read the wrong dims.
void checkDimsMatchFilters(const std::vector<int>& dims, const TTConvConfig& config)
{
  const int rows = config.imageDims.at(0).dim, cols = config.imageDims.at(1).dim;
  // dims follows the order in which save writes them (rows, columns, channels, filters), hence
  // index 3 for the filters dim.
  if (dims[0] == rows && dims[1] == cols && dims[3] == config.filtersDim)
    return;
  throw std::runtime_error("Convolution node record: rows, columns and filters dims (" + std::to_string(dims[0]) +
                           ", " + std::to_string(dims[1]) + ", " + std::to_string(dims[3]) +
                           ") differ from those of its filters (" + std::to_string(rows) + ", " +
                           std::to_string(cols) + ", " + std::to_string(config.filtersDim) + ")");
}

} // namespace

ConvolutionNode::ConvolutionNode() : Sliding2DNode({"filters", "bias"})
{
  padding = Padding2d();
  paddingMode = PADDING_EXPLICIT;
}

ConvolutionNode::ConvolutionNode(const ConvolutionNode& other) = default;

ConvolutionNode::~ConvolutionNode() = default;

std::streamoff ConvolutionNode::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  // The nested records are written aside first: a record that its reader
  // would refuse is never half written.
  std::ostringstream tail;
  BinIoUtils::writeInt32(tail, numFilters);
  BinIoUtils::writeInt32(tail, numGroups);
  BinIoUtils::writeBool(tail, useBias);
  BinIoUtils::writeBool(tail, interleaved);
  // Tells load whether a filters record follows. The pointer is null until the interleaved weights
  // are built, and the image-to-column route keeps its weights in heWeights instead.
  BinIoUtils::writeBool(tail, filters != nullptr);
  if (filters)
    filters->save(tail);
  convInfo.save(tail);
  BinIoUtils::writeBool(tail, physicalPadding);
  BinIoUtils::writeBool(tail, lowerInputChainIndex);
  for (int d : {rowsDim, colsDim, channelsDim, filtersDim})
    BinIoUtils::writeInt32(tail, d);
  Sliding2DNode::save(out);
  const std::string bytes = tail.str();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff ConvolutionNode::load(std::istream& in)
{
  return loadSlidingWithOwnFields(in, [this](std::istream& s) {
    const int newNumFilters = BinIoUtils::readInt32(s);
    const int newNumGroups = BinIoUtils::readInt32(s);
    const bool newUseBias = BinIoUtils::readBool(s);
    const bool newInterleaved = BinIoUtils::readBool(s);
    std::shared_ptr<TTConvFilters> newFilters;
    if (BinIoUtils::readBool(s))
      newFilters = Saveable::loadAndVerifyClass<TTConvFilters>(getHeContext(), s, "TTConvFilters");
    auto newInfo = std::make_shared<ConvInfo>();
    newInfo->load(s);
    const bool newPhysical = BinIoUtils::readBool(s);
    const bool newLower = BinIoUtils::readBool(s);
    std::vector<int> dims;
    for (int i = 0; i < 4; ++i)
      dims.push_back(BinIoUtils::readInt32(s));
    if (newFilters)
      checkDimsMatchFilters(dims, newFilters->getConfig());
    // The new values are only captured here. They reach the node when the returned function is
    // called, after every read and the dims check above have succeeded.
    return std::function<void()>([=] {
      numFilters = newNumFilters;
      numGroups = newNumGroups;
      useBias = newUseBias;
      interleaved = newInterleaved;
      filters = newFilters;
      convInfo = *newInfo;
      physicalPadding = newPhysical;
      lowerInputChainIndex = newLower;
      rowsDim = dims[0];
      colsDim = dims[1];
      channelsDim = dims[2];
      filtersDim = dims[3];
    });
  });
}

std::shared_ptr<TcNode> ConvolutionNode::cloneWithoutWeights() const
{
  return std::make_shared<ConvolutionNode>(*this);
}

// ----- Plain side -----

int ConvolutionNode::getNumChannelsPerFilter() const
{
  // With one group this is the full number of input channels. With several groups the validation
  // demands as many groups as channels, so 16 channels in 16 groups give 1.
  return getLogicalNumChannelsPerFilter() / numGroups;
}

int ConvolutionNode::getLogicalNumChannelsPerFilter() const
{
  return inputShapes.at(0).getNumChannels(getTensorCircuitConfig().channelsLast);
}

// Grouped filters occupy the channels position of the weight tensor, one per channel, which leaves
// the filters position with size 1.
int ConvolutionNode::getLogicalNumFilters() const { return hasMultiGroups() ? 1 : numFilters; }

int ConvolutionNode::getNumParameters() const
{
  // Example: 32 filters of 3x3 over 16 channels with a bias have 32 * 3 * 3 * 16 + 32 = 4640
  // parameters.
  return numFilters * filterRows * filterCols * getNumChannelsPerFilter() + (useBias ? numFilters : 0);
}

void ConvolutionNode::stepValidateAndInitPlainInfo()
{
  // Refused before anything else: the channels per filter divide by it.
  if (numGroups < 1)
    throw std::runtime_error("In convolution layer, the number of groups must be positive. Received " +
                             std::to_string(numGroups));
  Sliding2DNode::stepValidateAndInitPlainInfo();
  // The constructor names two weights in all cases. Without a bias the second entry is dropped
  // from the names, shapes and values together, so that the three lists keep the same length.
  if (!useBias) {
    weightNames.resize(1);
    plainWeightShapes.resize(1);
    plainWeights.resize(1);
  }
  const int perFilter = getNumChannelsPerFilter();
  // Grouped filters swap the last two sizes: 16 groups of 3x3 filters give {3, 3, 16, 1}. That is
  // the logical shape encryptWeightsInterleaved asserts, with the channels third and a single
  // filter last.
  if (numGroups <= 1)
    setPlainWeightShape(0, {filterRows, filterCols, perFilter, numFilters});
  else
    setPlainWeightShape(0, {filterRows, filterCols, numFilters, perFilter});
  if (useBias)
    setPlainWeightShape(1, {1, numFilters});
  const bool channelsLast = getTensorCircuitConfig().channelsLast;
  outputShape.setNumChannels(numFilters, channelsLast);
  const int channels = getLogicalNumChannelsPerFilter();
  // What passes with several groups is a depthwise convolution, one filter per channel. It also
  // guarantees that the division in getNumChannelsPerFilter left no remainder.
  if (numGroups > 1 && (channels != numFilters || channels != numGroups))
    throw std::runtime_error(
        "In convolution layer, multiple groups are currently supported only if the number of input "
        "channels, the number of filters and the number of groups are all the same. Received " +
        std::to_string(channels) + " input channels, " + std::to_string(numFilters) + " filters and " +
        std::to_string(numGroups) + " groups");
}

DoubleTensor ConvolutionNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("ConvolutionNode::tcComputeForwardPlain");
  DoubleTensor x = inputs.at(0);
  const bool channelsLast = getTensorCircuitConfig().channelsLast;
  // Both layouts are brought to [height, width, channels, batch] for the convolution: from [batch,
  // height, width, channels] by {1, 2, 3, 0}, from [batch, channels, height, width] by {2, 3, 1,
  // 0}. The reordering after the convolution is the inverse, with the filters standing where the
  // channels were.
  x.reorderDims(channelsLast ? std::vector<int>{1, 2, 3, 0} : std::vector<int>{2, 3, 1, 0});
  std::optional<DoubleTensor> bias;
  if (useBias)
    bias = plainWeights.at(1);
  DoubleTensor out;
  x.calcConvolution(out, plainWeights.at(0), bias, strideRows, strideCols, padding, !hasMultiGroups());
  out.reorderDims(channelsLast ? std::vector<int>{3, 0, 1, 2} : std::vector<int>{3, 2, 0, 1});
  return out;
}

// ----- Scales -----

ScaleInfo ConvolutionNode::getScaleInfo() const
{
  ScaleInfo info;
  info.validatesScaleChange = true;
  return info;
}

void ConvolutionNode::updatePerFeatureScaleFactors(const std::vector<double>& scales, bool fromInput)
{
  // Output factors are accepted in either packing. Input factors are refused outside the
  // interleaved one, because encryptWeightsRegularConvolution has no step for them and asserts
  // that there are none.
  if (!fromInput) {
    outputPerFeatureScaleFactors = scales;
    return;
  }
  if (!interleaved)
    throw std::runtime_error(
        "Setting per-feature input scales is supported for convolution only in interleaved mode");
  inputPerFeatureScaleFactors = scales;
}

// ----- Image-to-column packing -----

const HeTensorMetadata& ConvolutionNode::getInputMetadata() const
{
  return inputNodes.at(0)->getOutputMetadata();
}

void ConvolutionNode::validateInputShapeForImage2Col() const
{
  const TTShape& shape = getInputMetadata().ttShape;
  if (shape.getNumDims() != 3)
    shape.reportError("Convolution input shape must be 3D", -1);
  const int slots = getHeContext().slotCount();
  if (shape.getNumSlotsInTile() != slots)
    shape.reportError("Convolution input shape must have " + std::to_string(slots) + " slots", -1);
  const bool channelsLast = getTensorCircuitConfig().channelsLast;
  int expected0, expected1;
  // In batch packing the first two dims are the rows and columns of the image. Otherwise the image
  // arrives unrolled: dim 0 runs over the entries of a filter window, dim 1 over the pairs of
  // output position and filter. A 3x3 filter, a 26x26 output and 8 filters expect the sizes 9 and
  // 26 * 26 * 8 = 5408.
  if (isBatchPackingMode()) {
    expected0 = inputShapes.at(0).getHeight(channelsLast);
    expected1 = inputShapes.at(0).getWidth(channelsLast);
  } else {
    expected0 = filterRows * filterCols;
    expected1 = outputShape.getHeight(channelsLast) * outputShape.getWidth(channelsLast) * numFilters;
  }
  const int expected[2] = {expected0, expected1};
  for (int d = 0; d < 2; ++d)
    if (shape.getDim(d).getOriginalSize() != expected[d])
      shape.reportError(
          "Convolution input shape original size does not equal expected: " + std::to_string(expected[d]), d);
  if (!getTensorCircuitConfig().fixedBatchSize && shape.getDim(2).getNumDuplicated() > 1)
    shape.reportError("Convolution input shape should have no duplicated values at dim 2", 2);
}

std::pair<TTShape, TTShape> ConvolutionNode::buildFiltersAndBiasesShapes() const
{
  const TTShape& in = getInputMetadata().ttShape;
  const int t0 = in.getDim(0).getTileSize();
  const int t1 = in.getDim(1).getTileSize();
  const int t2 = in.getDim(2).getTileSize();
  TTShape f, b;
  // In batch packing a tile holds one filter entry, duplicated over the t2 batch slots so that it
  // multiplies all samples of an input tile at once. The bias is brought to the same four dims, so
  // one shape serves both.
  if (isBatchPackingMode()) {
    for (int i = 0; i < 3; ++i)
      f.addDim(TTDim(-1, 1, 1));
    f.addDim(TTDim(1, t2, t2));
    return {f, f};
  }
  f.addDim(TTDim(-1, t0, 1));
  f.addDim(TTDim(-1, t1, 1));
  f.addDim(TTDim(1, t2, t2));
  // The bias has a single entry along dim 0, where the filters have one per window entry, so it is
  // duplicated over that tile dim, and over the batch dim as well, to reach every slot of the
  // product.
  b.addDim(TTDim(1, t0, t0));
  b.addDim(TTDim(-1, t1, 1));
  b.addDim(TTDim(1, t2, t2));
  return {f, b};
}

std::pair<DoubleTensor, std::optional<DoubleTensor>> ConvolutionNode::buildFiltersAndBiasesTensors(
    const DoubleTensor& filtersTensor,
    const std::optional<DoubleTensor>& bias) const
{
  std::optional<DoubleTensor> resBias;
  if (isBatchPackingMode()) {
    DoubleTensor f = filtersTensor;
    // The added last dim has size 1 and matches the batch dim of the shape built for this mode;
    // decryptDecode reads it back at index 0.
    f.changeOrder(4);
    if (bias) {
      resBias = *bias;
      resBias->changeOrder(4);
    }
    return {f, resBias};
  }
  const bool channelsLast = getTensorCircuitConfig().channelsLast;
  const int positions = outputShape.getHeight(channelsLast) * outputShape.getWidth(channelsLast);
  const int nf = numFilters;
  filtersTensor.assertShapeEquals({filterRows, filterCols, nf});
  DoubleTensor t;
  t.init({filterRows * filterCols, positions * nf, 1}, 0.0);
  // A window entry becomes a row, and a pair of position and filter becomes a column, with the
  // filters of one position side by side: filter 2 at position 3 with 8 filters goes to column 3 *
  // 8 + 2 = 26. The value does not depend on q, which is why decryptDecode needs only the first nf
  // columns. The bias below uses the same column order.
  for (int i = 0; i < filterRows; ++i)
    for (int j = 0; j < filterCols; ++j)
      for (int q = 0; q < positions; ++q)
        for (int f = 0; f < nf; ++f)
          t.at(i * filterCols + j, q * nf + f, 0) = filtersTensor.at(i, j, f);
  if (bias) {
    bias->assertShapeEquals({1, 1, nf});
    DoubleTensor b;
    b.init({1, positions * nf, 1}, 0.0);
    for (int q = 0; q < positions; ++q)
      for (int f = 0; f < nf; ++f)
        b.at(0, q * nf + f, 0) = bias->at(0, 0, f);
    resBias = b;
  }
  return {t, resBias};
}

void ConvolutionNode::initFilters(const DoubleTensor& filtersTensor, const std::optional<DoubleTensor>& bias)
{
  TimerSectionGuard guard("ConvolutionNode::initFilters");
  const auto [fShape, bShape] = buildFiltersAndBiasesShapes();
  const auto [fTensor, bTensor] = buildFiltersAndBiasesTensors(filtersTensor, bias);
  const int fCi = weightMetadata.at(0).chainIndex;
  const int bCi = weightMetadata.at(1).chainIndex;
  encodeOrEncryptWeight(0, fTensor, fShape, fCi);
  if (bTensor)
    encodeOrEncryptWeight(1, *bTensor, bShape, bCi);
  else
    heWeights.at(1).reset();
}

// ----- Packing-time questions -----

int ConvolutionNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.at(0).getOrder() == 4);
  // The interleaved packing needs a packed dim for the filters besides the four plain dims. The
  // other route works with three: window entries, output columns and batch.
  return interleaved ? 5 : 3;
}

bool ConvolutionNode::isImageToCol(const TTShape& tileShape) const
{
  if (interleaved)
    return false;
  always_assert(tileShape.getNumDims() >= 3);
  // This is the opposite of the test in isBatchPackingMode, but on a given tile shape instead of
  // the input's own, so it can be asked before the input metadata is set. The two conditions must
  // change together.
  return tileShape.getDim(0).getTileSize() != 1 || tileShape.getDim(1).getTileSize() != 1;
}

bool ConvolutionNode::isBatchPackingMode() const
{
  if (interleaved)
    return false;
  const TTShape& in = getInputMetadata().ttShape;
  return in.getDim(0).getTileSize() == 1 && in.getDim(1).getTileSize() == 1;
}

int ConvolutionNode::getRowsDim(const TensorDimensionMapping& mapping, const TcNode& node)
{
  const bool channelsLast = node.getTensorCircuitConfig().channelsLast;
  return mapping.origToPackedDim(node.getInputShapes().at(0).getHeightDim(channelsLast));
}

int ConvolutionNode::getColsDim(const TensorDimensionMapping& mapping, const TcNode& node)
{
  const bool channelsLast = node.getTensorCircuitConfig().channelsLast;
  return mapping.origToPackedDim(node.getInputShapes().at(0).getWidthDim(channelsLast));
}

int ConvolutionNode::getChannelsDim(const TensorDimensionMapping& mapping, const TcNode& node)
{
  const bool channelsLast = node.getTensorCircuitConfig().channelsLast;
  return mapping.origToPackedDim(node.getInputShapes().at(0).getChannelsDim(channelsLast));
}

int ConvolutionNode::getFiltersDim() const
{
  // Grouped filters lie along the channels dim and need no dim of their own. The callers test for
  // -1 before they use the result as an index.
  if (hasMultiGroups())
    return -1;
  const HeTensorMetadata& in = getInputMetadata();
  if (!NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    return in.mapping.getUnmappedPackedDimWithLargestTile(in.ttShape);
  const bool channelsLast = getTensorCircuitConfig().channelsLast;
  const PlainShape& s = inputShapes.at(0);
  const std::optional<int> h = s.getHeightDim(channelsLast);
  const std::optional<int> w = s.getWidthDim(channelsLast);
  const std::optional<int> c = s.getChannelsDim(channelsLast);
  const std::optional<int> b = 0;
  const std::optional<int> none;
  using List = std::vector<std::optional<int>>;
  // These four layouts are closed under calculateOutputMappingInterleaved, so convolutions can
  // follow one another in this mode. From {h, c, w, none, b} the output channels move to dim 3,
  // giving {h, none, w, c, b}; with internal strides the result flattens to {h, none, w, none, c,
  // b}, the fourth layout. The third layout has two unmapped dims, and its filters go to dim 4,
  // not dim 1. A new entry has to keep this property.
  const std::pair<List, int> known[] = {
      {{h, c, w, none, b}, 3},
      {{h, none, w, c, b}, 1},
      {{h, none, c, w, none, b}, 4},
      {{h, none, w, none, c, b}, 1},
  };
  const List& actual = in.mapping.getPackedToOrigMapping();
  for (const auto& [list, res] : known)
    if (actual == list)
      return res;
  throw std::runtime_error("Internal: unsupported input layout for ConvInternalStrideFlattening mode: " +
                           in.mapping.toString(VERBOSITY_REGULAR));
}

// ----- Stride plan -----

namespace {

/// Ceil(original size / tile size) of dim: its fewest tiles.
int convMinExternalSize(const TTDim& dim)
{
  return MathUtils::integerDivisionCeil(dim.getOriginalSize(), dim.getTileSize());
}

} // namespace

int ConvolutionNode::getRequiredExternalSize(const TTDim& dim, int stride, int outputSize)
{
  const int emin = convMinExternalSize(dim);
  // With at most one element per tile, or with a single output position, the stride puts no
  // condition on the tile count. Otherwise the count is rounded up to a multiple of the stride: 30
  // elements in tiles of 8 need 4 tiles, and stride 3 raises that to 6.
  if (emin >= dim.getOriginalSize() || outputSize == 1)
    return emin;
  return MathUtils::integerDivisionCeil(emin, stride) * stride;
}

bool ConvolutionNode::isCurrExternalSizeOk(const TTDim& dim, int stride, int outputSize)
{
  const int e = dim.getExternalSize();
  // The same exemptions as in getRequiredExternalSize, but tested on the current tile count: 4
  // tiles are fine for stride 2 and not for stride 3.
  return e >= dim.getOriginalSize() || outputSize == 1 || e % stride == 0;
}

int ConvolutionNode::getModifiedInterleavedExternalSize(const std::string& mode,
                                                        const TTDim& dim,
                                                        int stride,
                                                        int outputSize)
{
  // The result -1 means that the dim stays as it is. The internal-stride modes never change the
  // tile count, because calculateStrideInfo splits the stride for them instead.
  if (NeuralNetModes::isConvInternalStride(mode))
    return -1;
  if (isCurrExternalSizeOk(dim, stride, outputSize))
    return -1;
  return getRequiredExternalSize(dim, stride, outputSize);
}

std::pair<int, int> ConvolutionNode::calculateStrideInfo(const std::string& mode,
                                                         const TTDim& dim,
                                                         int stride,
                                                         int outputSize)
{
  if (NeuralNetModes::isConvInternalStride(mode)) {
    always_assert(dim.isInterleaved());
    always_assert(MathUtils::isPowerOf2(stride));
    const int externalSize = dim.getExternalSize();
    if (externalSize < dim.getOriginalSize() && outputSize != 1) {
      always_assert(MathUtils::isPowerOf2(externalSize));
      // Both numbers are powers of two here, so a tile count that is no multiple of the stride
      // must be a smaller divisor of it. The stride is then split into two factors: 2 tiles and
      // stride 8 give a stride of 2 across the tiles and an internal stride of 4, whose product is
      // 8 again.
      if (externalSize % stride != 0)
        return {externalSize, stride / externalSize};
    }
  }
  return {stride, 1};
}

std::tuple<int, int, int> ConvolutionNode::calculateConvInfoForDim(const std::string& mode,
                                                                   const TTDim& dim,
                                                                   int stride,
                                                                   int outputSize)
{
  always_assert(dim.isInterleaved());
  const auto [s, internal] = calculateStrideInfo(mode, dim, stride, outputSize);
  // The internal stride comes first here, the reverse of the pair calculateStrideInfo returns. All
  // three are plain ints, so the compiler would not notice a mix-up in calculateConvInfo.
  return {internal, s, getModifiedInterleavedExternalSize(mode, dim, stride, outputSize)};
}

ConvInfo ConvolutionNode::calculateConvInfo(const std::string& mode,
                                            const TTShape& inputShape,
                                            const TensorDimensionMapping& mapping,
                                            const Sliding2DNode& node)
{
  const int r = getRowsDim(mapping, node);
  const int c = getColsDim(mapping, node);
  inputShape.validateDimExists(r);
  inputShape.validateDimExists(c);
  const bool channelsLast = node.getTensorCircuitConfig().channelsLast;
  const PlainShape& out = node.getOutputShape();
  ConvInfo info;
  const auto [rInternal, rStride, rSize] =
      calculateConvInfoForDim(mode, inputShape.getDim(r), node.strideRows, out.getHeight(channelsLast));
  const auto [cInternal, cStride, cSize] =
      calculateConvInfoForDim(mode, inputShape.getDim(c), node.strideCols, out.getWidth(channelsLast));
  info.rowsStride = rStride;
  info.rowsInternalStride = rInternal;
  info.colsStride = cStride;
  info.colsInternalStride = cInternal;
  // The list stays empty when neither dim changes, and the other methods take an empty list to
  // mean that no remapping happens. Filling it with -1 throughout would cost a needless remap and
  // a lower chain index for the weights.
  if (rSize != -1 || cSize != -1) {
    info.interleavedExternalSizes.assign(inputShape.getNumDims(), -1);
    info.interleavedExternalSizes[r] = rSize;
    info.interleavedExternalSizes[c] = cSize;
  }
  return info;
}

// ----- Interleaved packing -----

bool ConvolutionNode::requiresClearIfNoPhysicalPadding() const
{
  if (filtersDim == -1)
    return false;
  // duplicateOverDim works along this dim in the forward pass, so unknown values in its unused
  // slots must be gone before they are copied around.
  return getInputMetadata().ttShape.getDim(filtersDim).getAreUnusedSlotsUnknown();
}

bool ConvolutionNode::requiresClear() const
{
  // With physical padding the unused slots serve as the zero border of the image, so an unknown
  // value in any dim would enter the result. Without it only the filters dim matters.
  if (physicalPadding)
    return getInputMetadata().ttShape.containsUnknownUnusedSlots();
  return requiresClearIfNoPhysicalPadding();
}

bool ConvolutionNode::requiresDuplicate() const
{
  if (filtersDim == -1)
    return false;
  // Each filter has to meet the same input values, so these must be repeated along the whole
  // filters dim before the multiplication.
  return !getInputMetadata().ttShape.getDim(filtersDim).isFullyDuplicated();
}

void ConvolutionNode::deduceTTConvolutionPhysicalPadding()
{
  if (padding.allZero())
    return;
  // The question is asked for the shape the tensor will have when it reaches the convolution, not
  // for the one it arrives with. The copy therefore goes through the remap or the clearing on
  // paper, while the input metadata keeps its state.
  TTShape copy = getInputMetadata().ttShape;
  const std::vector<int>& sizes = convInfo.interleavedExternalSizes;
  if (!sizes.empty()) {
    copy.clearUnknowns();
    for (int dim : {rowsDim, colsDim}) {
      // An entry of -1 keeps the current tile count of that dim.
      if (sizes.at(dim) == -1)
        continue;
      TTShape& inputShapeCopy = copy;
      always_assert(inputShapeCopy.getDim(dim).isInterleaved());
      inputShapeCopy.getDim(dim).setInterleavedExternalSize(sizes.at(dim));
    }
  } else if (requiresClearIfNoPhysicalPadding() || getNeuralNetConfig().clearForPhysicalPadding) {
    // Assuming cleared slots is justified by the forward pass: once physicalPadding is set,
    // requiresClear reports any unknown slot and forwardHeInterleaved clears it.
    copy.clearUnknowns();
  }
  physicalPadding = TTConvConfig::supportsPhysicalPadding(copy, padding, rowsDim, colsDim);
}

void ConvolutionNode::setFiltersAndBiasesChainIndexesForInterleaved()
{
  const int ci = getInputMetadata().chainIndex;
  bool masked = true;
  // Without padding, or with the padding held in the slots themselves, internal strides are the
  // one remaining reason for masks.
  if (padding.allZero() || physicalPadding)
    masked = convInfo.hasInternalStrides();
  // Filters encoded on the fly are never multiplied by masks.
  if (getNeuralNetConfig().extraLowMemory)
    masked = false;
  const bool noRemap = convInfo.interleavedExternalSizes.empty();
  // A remap or a clearing takes one level from the input before it meets the filters, so the
  // weights are planned one index lower. requiresClear depends on physicalPadding, which must be
  // settled by now.
  const int base = noRemap && !requiresClear() ? ci : ci - 1;
  int f = getAdjustedWeightCi(base, true);
  int b = f - 1;
  // Masking costs the filters a level, and the bias has to match the product, so it ends two below
  // the filters. Take f = 10 and b = 9: raising the filters gives f = 11 with b still 9, while
  // lowering the input in forwardHeInterleaved instead keeps f = 10 and puts b at 8.
  if (masked) {
    const HeContext& he = getHeContext();
    if (!he.getAutomaticBootstrapping()) {
      if (noRemap && isFirstNode()) {
        lowerInputChainIndex = true;
        b = f - 2;
      } else {
        f = f + 1;
      }
    } else if (f < getNeuralNet().getProfile().getBaseChainIndex()) {
      f = f + 1;
    } else if (f != he.getMinChainIndexForBootstrapping() + 1) {
      lowerInputChainIndex = true;
      b = f - 2;
    }
  }
  weightMetadata.resize(2);
  weightMetadata[0].chainIndex = f;
  weightMetadata[1].chainIndex = b;
}

TensorDimensionMapping ConvolutionNode::calculateOutputMappingInterleavedAfterConv() const
{
  std::vector<std::optional<int>> p = getInputMetadata().mapping.getPackedToOrigMapping();
  if (!hasMultiGroups()) {
    const bool channelsLast = getTensorCircuitConfig().channelsLast;
    // The sum over the channels empties their dim, and the output channels, one per filter, take
    // over the filters dim. In the grouped case nothing is summed and the mapping stays.
    p.at(channelsDim) = std::nullopt;
    p.at(filtersDim) = inputShapes.at(0).getChannelsDim(channelsLast);
  }
  if (convInfo.hasInternalStrides()) {
    // Each internally strided direction gets an extra unmapped dim right behind it. The later
    // position is inserted first, because the other order would shift it: with rows at 0 and
    // columns at 2 the insertions go to 3 and then to 1.
    p.insert(p.begin() + std::max(rowsDim, colsDim) + 1, std::nullopt);
    p.insert(p.begin() + std::min(rowsDim, colsDim) + 1, std::nullopt);
  }
  return TensorDimensionMapping(p);
}

TensorDimensionMapping ConvolutionNode::calculateOutputMappingInterleaved() const
{
  TensorDimensionMapping m = calculateOutputMappingInterleavedAfterConv();
  // forwardHeInterleaved merges the dims of the actual result with flattenCTileTensor, so the two
  // must treat runs of unmapped dims alike, or the metadata would no longer describe the tensor.
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    return getFlattenedTensorLayout(m);
  return m;
}

TensorDimensionMapping ConvolutionNode::calculateOutputMappingForImage2Col() const
{
  const TensorDimensionMapping& expected = getTensorCircuitConfig().channelsLast
                                               ? TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST
                                               : TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C;
  if (getInputMetadata().mapping != expected)
    throw std::invalid_argument(
        "Convolution node of image to column packing must have an input in XYB__C dimension mapping");
  return TensorDimensionMapping::TENSOR_DIM_MAPPING_XB;
}

TensorDimensionMapping ConvolutionNode::getFlattenedTensorLayout(const TensorDimensionMapping& mapping)
{
  std::vector<std::optional<int>> res;
  // Set while inside a run of unmapped dims, of which only the first is kept: {h, none, none, w,
  // none, c, b} becomes {h, none, w, none, c, b}.
  bool inRun = false;
  for (const std::optional<int>& e : mapping.getPackedToOrigMapping()) {
    if (!e.has_value()) {
      if (!inRun)
        res.push_back(std::nullopt);
      inRun = true;
    } else {
      res.push_back(e);
      inRun = false;
    }
  }
  return TensorDimensionMapping(res);
}

void ConvolutionNode::flattenCTileTensor(CTileTensor& tensor, const TensorDimensionMapping& mapping)
{
  const std::vector<std::optional<int>>& list = mapping.getPackedToOrigMapping();
  const int n = static_cast<int>(list.size());
  int removed = 0;
  int a = 0;
  while (a < n) {
    if (list[a].has_value()) {
      ++a;
      continue;
    }
    int j = a;
    while (j < n && !list[j].has_value())
      ++j;
    // The list keeps the positions from before any merge, while the tensor loses dims with each
    // call, so removed translates between them. In {h, none, none, w, none, c, b} the first run is
    // flatten(1, 3); the second, at position 4, becomes flatten(3, 4).
    tensor.flatten(a - removed, j - removed);
    removed += j - a - 1;
    a = j;
  }
}

// ----- Weights -----

void ConvolutionNode::encryptWeights()
{
  if (interleaved)
    encryptWeightsInterleaved();
  else
    encryptWeightsRegularConvolution();
}

void ConvolutionNode::encryptWeightsRegularConvolution()
{
  heWeights.resize(2);
  DoubleTensor f = plainWeights.at(getWeightIndexByName("filters"));
  // This route handles a single input channel only; the dim of size 1 is dropped by the reshape
  // below.
  f.assertShapeEquals({filterRows, filterCols, 1, numFilters});
  const double outputScale = outputMetadata.scaleFactor;
  // The input brings its own scale, so the filters add just the ratio, while the bias is added to
  // the finished product and needs the full output scale. With input scale 2 and output scale 10
  // the filters are multiplied by 5 and the bias by 10.
  f.multiplyScalar(outputScale / getInputScaleFactor(0));
  always_assert(getInputPerFeatureScaleFactors().empty());
  if (!outputPerFeatureScaleFactors.empty())
    f.multiplyScalarsDimWise(3, outputPerFeatureScaleFactors);
  f.reshape({filterRows, filterCols, numFilters}, false, true);
  std::optional<DoubleTensor> b;
  if (useBias) {
    b = plainWeights.at(getWeightIndexByName("bias"));
    b->assertShapeEquals({1, numFilters});
    b->multiplyScalar(outputScale);
    if (!outputPerFeatureScaleFactors.empty())
      b->multiplyScalarsDimWise(1, outputPerFeatureScaleFactors);
    b->reshape({1, 1, numFilters}, false, true);
  }
  initFilters(f, b);
}

void ConvolutionNode::encryptWeightsInterleaved()
{
  if (getHeContext().getTraits().isDebugEmpty()) {
    // An empty tensor inside the optional still says that there is a bias. initFiltersInterleaved
    // replaces both tensors by zeros of the right shape.
    std::optional<DoubleTensor> b;
    if (useBias)
      b = DoubleTensor();
    initFiltersInterleaved(DoubleTensor(), b);
    return;
  }
  DoubleTensor f = plainWeights.at(getWeightIndexByName("filters"));
  f.assertShapeEquals({filterRows, filterCols, getLogicalNumChannelsPerFilter(), getLogicalNumFilters()});
  const double outputScale = outputMetadata.scaleFactor;
  f.multiplyScalar(outputScale / getInputScaleFactor(0));
  // A channel that arrives multiplied by s needs weights divided by s; otherwise the sum over the
  // channels would mix different scales.
  if (!inputPerFeatureScaleFactors.empty())
    f.multiplyScalarsDimWise(2, MathUtils::getInverse(inputPerFeatureScaleFactors));
  // The factors belong to the output channels. In the grouped case these lie along dim 2, since
  // dim 3 has size 1 there.
  if (!outputPerFeatureScaleFactors.empty())
    f.multiplyScalarsDimWise(hasMultiGroups() ? 2 : 3, outputPerFeatureScaleFactors);
  std::optional<DoubleTensor> b;
  if (useBias) {
    b = plainWeights.at(getWeightIndexByName("bias"));
    b->assertShapeEquals({1, numFilters});
    b->multiplyScalar(outputScale);
    if (!outputPerFeatureScaleFactors.empty())
      b->multiplyScalarsDimWise(1, outputPerFeatureScaleFactors);
    b->reshape({numFilters}, false, true);
  }
  initFiltersInterleaved(f, b);
}

void ConvolutionNode::initFiltersInterleaved(const DoubleTensor& filtersTensor,
                                             const std::optional<DoubleTensor>& bias)
{
  TimerSectionGuard guard("ConvolutionNode::initFilters");
  const HeContext& he = getHeContext();
  const std::string& mode = getMode();
  const LazyMode lazyMode = getNeuralNet().getProfile().getLazyMode();
  // Files are named only where they are written: a lazily loaded weight.
  const bool files = lazyMode == LAZY_LOADING;
  // The values set here come from the earlier steps of stepInitHe and are fixed in the filters
  // from then on. Changing rowsDim, colsDim or filtersDim later would leave the node and its
  // filters in disagreement, which is the state load refuses.
  TTConvConfig config(he, getInputMetadata().ttShape, getLogicalNumFilters(), bias.has_value());
  config.setFilterSizes(filterRows, filterCols)
      .setStrides(convInfo.rowsStride, convInfo.colsStride)
      .setInternalStrides(convInfo.rowsInternalStride, convInfo.colsInternalStride)
      .setDims(rowsDim, colsDim, filtersDim, {channelsDim})
      .setPadding(padding)
      .setSumOverChannels(!hasMultiGroups())
      .setAllInterleaved(!NeuralNetModes::isConvInternalStrideFlattening(mode))
      .setLazyMode(lazyMode, files ? getWeightLazyLoadFile(0) : "", files ? getWeightLazyLoadFile(1) : "")
      .setEncodeOnTheFly(getNeuralNetConfig().extraLowMemory)
      .setEncrypted(isEncryptedParameters())
      .setChainIndices(weightMetadata.at(0).chainIndex, weightMetadata.at(1).chainIndex);
  DoubleTensor f = filtersTensor;
  std::optional<DoubleTensor> b = bias;
  if (he.getTraits().isDebugEmpty()) {
    f = DoubleTensor();
    f.init({filterRows, filterCols, getLogicalNumChannelsPerFilter(), getLogicalNumFilters()}, 0.0);
    if (b) {
      b = DoubleTensor();
      b->init({numFilters}, 0.0);
    }
  }
  filters = std::make_shared<TTConvFilters>(config, &f, b ? &*b : nullptr);
}

// ----- HE initialisation and passes -----

void ConvolutionNode::stepInitHe()
{
  TcNode::stepInitHe();
  if (interleaved) {
    const HeTensorMetadata& in = getInputMetadata();
    // The order matters. The dims feed calculateConvInfo, whose result the output mapping and the
    // padding decision read; the chain indices depend on that decision; and the weights are
    // encoded last, with all of these.
    rowsDim = getRowsDim(in.mapping, *this);
    colsDim = getColsDim(in.mapping, *this);
    channelsDim = getChannelsDim(in.mapping, *this);
    filtersDim = getFiltersDim();
    convInfo = calculateConvInfo(getMode(), in.ttShape, in.mapping, *this);
    outputMetadata.mapping = calculateOutputMappingInterleaved();
    deduceTTConvolutionPhysicalPadding();
    setFiltersAndBiasesChainIndexesForInterleaved();
    encryptWeights();
    return;
  }
  if (!isFirstNode())
    throw std::invalid_argument("Convolution layer of image to column packing must be the first layer of the NN");
  validateInputShapeForImage2Col();
  weightMetadata.resize(2);
  const int f = getAdjustedWeightCi(getInputMetadata().chainIndex, true);
  // Multiplying input and filters costs one level, so the bias is placed one index lower to meet
  // the product it is added to.
  weightMetadata[0].chainIndex = f;
  weightMetadata[1].chainIndex = f - 1;
  encryptWeights();
  outputMetadata.mapping = calculateOutputMappingForImage2Col();
  const bool channelsLast = getTensorCircuitConfig().channelsLast;
  // The output is one flat row per sample, with the batch size left open as -1: a 26x26 output
  // with 8 filters gives 5408 entries.
  outputMetadata.plainShape = PlainShape(
      {-1, outputShape.getHeight(channelsLast) * outputShape.getWidth(channelsLast) * numFilters}, 0);
}

std::shared_ptr<CTileTensor> ConvolutionNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("ConvolutionNode::forwardHe");
  if (interleaved)
    return forwardHeInterleaved(inputs.at(0));
  return forwardHeImage2Col(inputs.at(0));
}

std::shared_ptr<CTileTensor> ConvolutionNode::forwardHeImage2Col(
    const std::shared_ptr<const CTileTensor>& input) const
{
  TimerSectionGuard guard("ConvolutionNode::forwardHeImage2Col");
  always_assert(heWeights.size() == 2);
  const std::shared_ptr<TileTensor>& f = heWeights[0];
  const std::shared_ptr<TileTensor>& b = heWeights[1];
  wakeupWeights(f);
  std::shared_ptr<CTileTensor> result;
  // The bias goes into the convolution call here, so both tensors must be awake together. The
  // other branch puts the filters to sleep before it wakes the bias, so that only one of them is
  // held at a time.
  if (isBatchPackingMode()) {
    if (b)
      wakeupWeights(b);
    result = std::make_shared<CTileTensor>(
        TTConvolution::getConvolution(*input, *f, b.get(), strideRows, strideCols));
    sleepWeights(f);
  } else {
    // The input is shared and const, so the work is done on a copy. Dim 0 runs over the window
    // entries, so one multiplication followed by a sum over that dim yields the dot product for
    // every output column.
    result = std::make_shared<CTileTensor>(*input);
    f->multiplyAndSumTo(*result, 0);
    sleepWeights(f);
    if (b) {
      wakeupWeights(b);
      result->addTileTensor(*b);
    }
  }
  if (b)
    sleepWeights(b);
  return result;
}

std::shared_ptr<CTileTensor> ConvolutionNode::forwardHeInterleaved(
    const std::shared_ptr<const CTileTensor>& input) const
{
  TimerSectionGuard guard("ConvolutionNode::forwardHeInterleaved");
  always_assert(filters != nullptr);
  if (isVerbose()) {
    TileTensor::printTtInfo(filters->getFilters(), "filters");
    TileTensor::printTtInfo(filters->getBiases(), "biases");
  }
  // The shared input is used directly unless something has to change; copy stays null in that
  // case, and nothing is duplicated in memory.
  std::shared_ptr<const CTileTensor> x = input;
  std::shared_ptr<CTileTensor> copy;
  if (!convInfo.interleavedExternalSizes.empty()) {
    copy = std::make_shared<CTileTensor>(
        TTRemapOps::getModifyInterleavedDims(*input, convInfo.interleavedExternalSizes, 1.0));
    if (requiresDuplicate())
      copy->duplicateOverDim(filtersDim);
  } else if (requiresClear()) {
    copy = std::make_shared<CTileTensor>(*input);
    // Clearing comes before the duplication, which would otherwise spread the unknown values along
    // the filters dim.
    copy->clearUnknowns();
    if (requiresDuplicate())
      copy->duplicateOverDim(filtersDim);
  } else if (requiresDuplicate()) {
    copy = std::make_shared<CTileTensor>(*input);
    copy->duplicateOverDim(filtersDim);
  } else if (lowerInputChainIndex) {
    // Lowering the chain index changes the tensor, so it needs a copy of its own. With this branch
    // copy is non-null whenever lowerInputChainIndex is set, and the block below dereferences it
    // without a check.
    copy = std::make_shared<CTileTensor>(*input);
  }
  if (lowerInputChainIndex) {
    const HeContext& he = getHeContext();
    // At this index the level about to be dropped is not available, so the tensor is bootstrapped
    // first.
    if (he.getAutomaticBootstrapping() && copy->getChainIndex() == he.getMinChainIndexForBootstrapping())
      copy->bootstrap();
    copy->reduceChainIndex();
  }
  if (copy)
    x = copy;
  const bool lazy = getNeuralNet().getProfile().getLazyMode() != NONE;
  if (lazy)
    filters->wakeup();
  auto result = std::make_shared<CTileTensor>(TTConvolutionInterleaved(x, *filters).getConvolution());
  if (lazy)
    filters->sleep();
  // The result still has the layout from before the merge, so the mapping is computed afresh here;
  // outputMetadata.mapping already describes the flattened one.
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    flattenCTileTensor(*result, calculateOutputMappingInterleavedAfterConv());
  return result;
}

std::map<int, int> ConvolutionNode::getUsedTilesCiHistogram() const
{
  if (!interleaved)
    return TcNode::getUsedTilesCiHistogram();
  always_assert(filters != nullptr);
  std::map<int, int> res;
  // Filters and biases may sit at the same chain index, hence the addition. The biases can be
  // null, when the convolution has none.
  for (const std::shared_ptr<TileTensor>& t : {filters->getFilters(), filters->getBiases()})
    if (t)
      res[t->getChainIndex()] += t->getNumUsedTiles();
  return res;
}

std::pair<int64_t, int64_t> ConvolutionNode::getEstimatedMemoryUsageBytesForLazyMode() const
{
  if (interleaved) {
    always_assert(filters != nullptr);
    return getEstimatedMemoryUsageBytesListForLazyMode({filters->getFilters(), filters->getBiases()}, true);
  }
  // The flag is true just for batch packing, where forwardHeImage2Col keeps filters and bias awake
  // together; the other variant wakes them one after the other.
  return getEstimatedMemoryUsageBytesListForLazyMode({heWeights.at(0), heWeights.at(1)}, isBatchPackingMode());
}

void ConvolutionNode::decryptDecode(TcNode& dst) const
{
  const int numWeights = useBias ? 2 : 1;
  always_assert_msg(static_cast<int>(dst.getWeightNames().size()) == numWeights,
                    getTypeAndNameAsString());
  // The weights are decrypted in the shape encryptWeightsInterleaved started from, so the inverse
  // factors below apply to the same dims. The reshape to the shape dst expects comes only after
  // that.
  const std::vector<int> logical = {filterRows, filterCols, getLogicalNumChannelsPerFilter(),
                                    getLogicalNumFilters()};
  DoubleTensor f;
  std::optional<DoubleTensor> b;
  if (interleaved) {
    always_assert_msg(filters != nullptr, getTypeAndNameAsString());
    const bool lazy = getNeuralNet().getProfile().getLazyMode() != NONE;
    if (lazy)
      filters->wakeup();
    f = filters->decryptDecodeFilters(logical);
    if (useBias)
      b = filters->decryptDecodeBiases(numFilters);
    if (lazy)
      filters->sleep();
  } else {
    // The filters and the bias of every output position are the same: those
    // of position 0 (the first numFilters columns), or the batch-packed
    // [rows, cols, filters, 1] tensor.
    always_assert_msg(heWeights.size() == 2 && heWeights[0] != nullptr, getTypeAndNameAsString());
    const DoubleTensor t = decryptDecodeHeWeight(0, {}, 1.0);
    f = DoubleTensor(logical);
    for (int i = 0; i < filterRows; ++i)
      for (int j = 0; j < filterCols; ++j)
        for (int k = 0; k < numFilters; ++k)
          f.at(i, j, 0, k) = isBatchPackingMode() ? t.at(i, j, k, 0) : t.at(i * filterCols + j, k, 0);
    if (useBias) {
      always_assert_msg(heWeights[1] != nullptr, getTypeAndNameAsString());
      const DoubleTensor u = decryptDecodeHeWeight(1, {}, 1.0);
      b = DoubleTensor({numFilters});
      for (int k = 0; k < numFilters; ++k)
        b->at(k) = isBatchPackingMode() ? u.at(0, 0, k, 0) : u.at(0, k, 0);
    }
  }
  // The scales of encryptWeightsInterleaved and encryptWeightsRegularConvolution, undone.
  const double outputScale = outputMetadata.scaleFactor;
  // The inverse of the ratio used at encryption: with input scale 2 and output scale 10 the
  // filters were multiplied by 5 and are now multiplied by 0.2.
  f.multiplyScalar(getInputScaleFactor(0) / outputScale);
  if (!inputPerFeatureScaleFactors.empty())
    f.multiplyScalarsDimWise(2, inputPerFeatureScaleFactors);
  if (!outputPerFeatureScaleFactors.empty())
    f.multiplyScalarsDimWise(hasMultiGroups() ? 2 : 3, MathUtils::getInverse(outputPerFeatureScaleFactors));
  f.reshape(dst.getPlainWeightShapes().at(0), false, true);
  dst.setPlainWeight(0, f);
  if (b) {
    b->multiplyScalar(1.0 / outputScale);
    // The bias is still one-dimensional here, so its factors run along dim 0, whereas encryption
    // applied them along dim 1 of {1, numFilters}.
    if (!outputPerFeatureScaleFactors.empty())
      b->multiplyScalarsDimWise(0, MathUtils::getInverse(outputPerFeatureScaleFactors));
    b->reshape({1, numFilters}, false, true);
    dst.setPlainWeight(1, *b);
  }
}

void ConvolutionNode::clearHeContext()
{
  TcNode::clearHeContext();
  // The filters were built for the HE context being dropped and must go with it.
  // forwardHeInterleaved asserts that they exist, so the node has to be initialised again before
  // its next encrypted pass.
  filters.reset();
}

} // namespace kestrova
