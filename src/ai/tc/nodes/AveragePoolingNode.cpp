/*
 * Averages each channel over a sliding window: in plain by a sum and a division, under HE by a sum
 * alone, with the division carried by the scale factors. stepInitHe fixes the packed dims, then
 * the stride plan, then the output mapping and the padding flag; the later ones are derived from
 * the earlier. forwardHe only reads these members, so they must be set, by stepInitHe or by load,
 * before it runs. It prepares the input where needed, sums through the convolution and, in
 * flattening modes, flattens the result to match the recorded mapping.
 */
#include "ai/tc/nodes/AveragePoolingNode.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTRemapOps.h"

namespace kestrova {

AveragePoolingNode::AveragePoolingNode()
{
  filterRows = 0;
  filterCols = 0;
  strideRows = 0;
  strideCols = 0;
  padding = Padding2d();
  paddingMode = PADDING_EXPLICIT;
}

AveragePoolingNode::~AveragePoolingNode() = default;

std::streamoff AveragePoolingNode::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  // The ConvInfo record is written aside first: a record its reader would
  // refuse is never half written.
  std::ostringstream tail;
  convInfo.save(tail);
  BinIoUtils::writeBool(tail, usePhysicalPadding);
  // The order rows, columns, channels must match the three readInt32 calls in load.
  for (int d : {rowsDim, colsDim, channelsDim})
    BinIoUtils::writeInt32(tail, d);
  Sliding2DNode::save(out);
  const std::string bytes = tail.str();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff AveragePoolingNode::load(std::istream& in)
{
  return loadSlidingWithOwnFields(in, [this](std::istream& s) {
    // The fields are read into locals and assigned only by the returned function, so a read that
    // throws here has changed no member.
    ConvInfo newInfo;
    newInfo.load(s);
    const bool newPhysical = BinIoUtils::readBool(s);
    const int newRows = BinIoUtils::readInt32(s);
    const int newCols = BinIoUtils::readInt32(s);
    const int newChannels = BinIoUtils::readInt32(s);
    return std::function<void()>([=] {
      convInfo = newInfo;
      usePhysicalPadding = newPhysical;
      rowsDim = newRows;
      colsDim = newCols;
      channelsDim = newChannels;
    });
  });
}

std::shared_ptr<TcNode> AveragePoolingNode::cloneWithoutWeights() const
{
  return std::make_shared<AveragePoolingNode>(*this);
}

const HeTensorMetadata& AveragePoolingNode::getInputMetadata() const
{
  return inputNodes.at(0)->getOutputMetadata();
}

// ----- Plain side -----

DoubleTensor AveragePoolingNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  KestrovaTimer timer("AveragePoolingNode::tcComputeForwardPlain");
  const bool channelsLast = getTensorCircuitConfig().channelsLast;
  DoubleTensor x = inputs.at(0);
  // Brings rows and columns to the front, then channels, then batch, for the pooling call. With
  // channels first, [N, C, H, W] becomes [H, W, C, N]; the second reorder below is the inverse
  // permutation, so the two pairs of lists must change together.
  x.reorderDims(channelsLast ? std::vector<int>{1, 2, 3, 0} : std::vector<int>{2, 3, 1, 0});
  DoubleTensor res;
  x.calcSumPooling(res, filterRows, filterCols, strideRows, strideCols, padding);
  res.reorderDims(channelsLast ? std::vector<int>{3, 0, 1, 2} : std::vector<int>{3, 2, 0, 1});
  // Divides by the full window even at the borders. The cast makes the product a double before it
  // is computed, so a large window cannot overflow int.
  res.multiplyScalar(1.0 / (static_cast<double>(filterRows) * filterCols));
  return res;
}

// ----- Scales -----

ScaleInfo AveragePoolingNode::getScaleInfo() const
{
  ScaleInfo info;
  info.functionType = ScaleInfo::MULT_SCALAR;
  info.multiplier = static_cast<double>(filterRows) * filterCols;
  info.power = 1.0;
  return info;
}

void AveragePoolingNode::updatePerFeatureScaleFactors(const std::vector<double>& scales, bool)
{
  // Pooling never mixes channels, so a factor on one input channel comes out unchanged on the same
  // output channel; fromInput makes no difference.
  inputPerFeatureScaleFactors = scales;
  outputPerFeatureScaleFactors = scales;
}

void AveragePoolingNode::setInputScaleFactor(double scale, int inputIndex)
{
  inputScaleFactors.at(inputIndex) = scale;
  // The HE result is a sum, so it holds the mean times the window area. With a 2x2 window and
  // input scale 0.5, the output scale is 2 * 0.5 * 2 = 2.
  outputMetadata.scaleFactor = filterRows * scale * filterCols;
}

void AveragePoolingNode::setOutputScaleFactor(double scale)
{
  outputMetadata.scaleFactor = scale;
  // Inverse of setInputScaleFactor: an output scale of 2 with a 2x2 window asks for an input scale
  // of 0.5.
  inputScaleFactors.at(0) = scale / (static_cast<double>(filterRows) * filterCols);
}

int AveragePoolingNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.at(0).getOrder() == 4);
  return 4;
}

// ----- HE side -----

void AveragePoolingNode::stepInitHe()
{
  TcNode::stepInitHe();
  const HeTensorMetadata& in = getInputMetadata();
  // These dims come first, because the layout and padding steps below index the mapping and the
  // shape with them.
  rowsDim = ConvolutionNode::getRowsDim(in.mapping, *this);
  colsDim = ConvolutionNode::getColsDim(in.mapping, *this);
  channelsDim = ConvolutionNode::getChannelsDim(in.mapping, *this);
  convInfo = ConvolutionNode::calculateConvInfo(getMode(), in.ttShape, in.mapping, *this);
  TensorDimensionMapping layout = getLayoutAfterPooling();
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    layout = ConvolutionNode::getFlattenedTensorLayout(layout);
  outputMetadata.mapping = layout;
  // Must follow calculateConvInfo, since it looks at the planned external sizes.
  deduceTTConvolutionPhysicalPadding();
}

void AveragePoolingNode::deduceTTConvolutionPhysicalPadding()
{
  if (padding.allZero())
    return;
  // Works on a copy that is given the shape the input will have in forwardHe after its resize or
  // clearing, so that the padding check sees that shape and the input's metadata stays as it is.
  TTShape inputShapeCopy = getInputMetadata().ttShape;
  const std::vector<int>& sizes = convInfo.interleavedExternalSizes;
  if (!sizes.empty()) {
    inputShapeCopy.clearUnknowns();
    for (int dim : {rowsDim, colsDim}) {
      // An entry of -1 leaves that dim's external size alone; any other entry needs an interleaved
      // dim.
      if (sizes.at(dim) == -1)
        continue;
      always_assert(inputShapeCopy.getDim(dim).isInterleaved());
      inputShapeCopy.getDim(dim).setInterleavedExternalSize(sizes.at(dim));
    }
  } else if (getNeuralNetConfig().clearForPhysicalPadding) {
    inputShapeCopy.clearUnknowns();
  }
  usePhysicalPadding = TTConvConfig::supportsPhysicalPadding(inputShapeCopy, padding, rowsDim, colsDim);
}

TensorDimensionMapping AveragePoolingNode::getLayoutAfterPooling() const
{
  const TensorDimensionMapping& in = getInputMetadata().mapping;
  if (!convInfo.hasInternalStrides())
    return in;
  std::vector<std::optional<int>> p = in.getPackedToOrigMapping();
  // Inserts behind the later image dim first, so that the position of the earlier one does not
  // shift. With rowsDim 0, colsDim 1 and mapping [2, 3, 1, 0], this gives [2, 3, -, 1, 0] and then
  // [2, -, 3, -, 1, 0], one unmapped dim behind each image dim.
  p.insert(p.begin() + std::max(rowsDim, colsDim) + 1, std::nullopt);
  p.insert(p.begin() + std::min(rowsDim, colsDim) + 1, std::nullopt);
  return TensorDimensionMapping(p);
}

std::shared_ptr<CTileTensor> AveragePoolingNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("AveragePoolingNode::forwardHe");
  // Starts as the shared input itself; a new tensor replaces it only when the slots have to
  // change.
  std::shared_ptr<const CTileTensor> x = inputs.at(0);
  if (!convInfo.interleavedExternalSizes.empty()) {
    x = std::make_shared<CTileTensor>(
        TTRemapOps::getModifyInterleavedDims(*inputs.at(0), convInfo.interleavedExternalSizes, 1.0));
  } else if (usePhysicalPadding && getInputMetadata().ttShape.containsUnknownUnusedSlots()) {
    auto cleared = std::make_shared<CTileTensor>(*inputs.at(0));
    cleared->clearUnknowns();
    x = cleared;
  }
  std::shared_ptr<CTileTensor> result;
  {
    TimerSectionGuard inner("intermeanpool:sum-pool");
    // Built from the shape of x after the preparation above, not from the recorded input shape.
    TTConvConfig config(x->getHeContext(), x->getShape(), 0, false);
    config.setFilterSizes(filterRows, filterCols);
    config.setStrides(convInfo.rowsStride, convInfo.colsStride);
    config.setInternalStrides(convInfo.rowsInternalStride, convInfo.colsInternalStride);
    config.setDims(rowsDim, colsDim, -1, {channelsDim});
    config.setPadding(padding);
    // Keeps the channels apart; pooling must not add them together.
    config.setSumOverChannels(false);
    TTConvFilters filters(config, nullptr, nullptr);
    result = std::make_shared<CTileTensor>(TTConvolutionInterleaved(x, filters).getConvolution());
  }
  // Flattening starts from the unflattened layout, which is recomputed here because
  // outputMetadata.mapping already holds the flattened one.
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    ConvolutionNode::flattenCTileTensor(*result, getLayoutAfterPooling());
  return result;
}

} // namespace kestrova
