// The encrypted network's builder: per-feature scale directions, the tile
// layout of the convolution modes with its external sizes, the input node's
// metadata and the packing step.

#include "ai/nn/NeuralNetBuilder.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <vector>

#include "ai/ModelMode.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetArch.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepPacking.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "math/MathUtils.h"
#include "math/PlainShape.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

namespace {

// Both types are read through a dynamic_cast to Sliding2DNode& in the plan walk, so a type added
// here must derive from that class or the cast throws.
bool isSlidingNode(const TcNode& node)
{
  return node.getType() == CONV_2D_NODE || node.getType() == AVERAGE_POOLING_NODE;
}

// The layout flag decides which dimension of the shape is the height and which the width, so
// callers pass the circuit's own setting.
int sizeAlong(const PlainShape& shape, bool rows, bool channelsLast)
{
  return rows ? shape.getHeight(channelsLast) : shape.getWidth(channelsLast);
}

} // namespace

// The network and the circuit are held by reference and must outlive the builder, while the tile
// layout is a copy that deduceInfo may replace.
NeuralNetBuilder::NeuralNetBuilder(const NeuralNet& nn,
                                   TensorCircuit& circuit,
                                   const TTShape& tileLayout)
    : nn(nn), tileLayout(tileLayout), tensorCircuit(circuit)
{
  nn.validateInit();
}

bool NeuralNetBuilder::channelsLast() const
{
  return tensorCircuit.getConfig().channelsLast;
}

bool NeuralNetBuilder::deduceInfo()
{
  // The directions are set before the nodes reset their scale members. Both happen before the
  // layout is known, so they stay changed even when the method returns false.
  calcPerFeatureScalesPropagations();
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    tensorCircuit.getNode(i).initScaleHandlingMembers();
  const std::optional<TTShape> layout = getTileLayoutWithRequiredExternalSizes();
  if (!layout.has_value())
    return false;
  // The new layout must be stored before the input metadata is computed, because
  // computeInputMetadata builds the input's shape from this member. Packing comes last, once the
  // input node carries that metadata.
  tileLayout = *layout;
  computeInputMetadata();
  if (nn.getMode().name == ModelMode::CUSTOM_GENERATION_MODE)
    StepCustomGenPacking(tensorCircuit).apply();
  else
    StepPacking(tensorCircuit).apply();
  return true;
}

void NeuralNetBuilder::calcPerFeatureScalesPropagations()
{
  for (int index : tensorCircuit.getTopologicalOrder()) {
    TcNode& node = tensorCircuit.getNode(index);
    if (!node.initiatesPerFeatureScales()) {
      node.setPerFeatureScalesPropagation(NO_PROPAGATION);
    } else if (isPerFeatureScalesPropagationPossible(index, true)) {
      node.setPerFeatureScalesPropagation(FORWARD_PROPAGATION);
    } else if (isPerFeatureScalesPropagationPossible(index, false)) {
      node.setPerFeatureScalesPropagation(BACKWARD_PROPAGATION);
    } else {
      node.setPerFeatureScalesPropagation(NO_PROPAGATION);
      if (nn.isVerbose())
        std::cout << "NOTE: a layer that requires per-feature scales exists in a location "
                     "that does not allow scales propagation. This will result in explicit "
                     "multiplication that consumes chain index."
                  << std::endl;
    }
  }
}

// Walks the graph from the node in one direction until each path meets a node that absorbs the
// scales. A path may pass through nodes that propagate them, and a single path that reaches any
// other node, or the end of the graph, makes the answer false.
bool NeuralNetBuilder::isPerFeatureScalesPropagationPossible(int index, bool forward) const
{
  const TcNode& node = tensorCircuit.getNode(index);
  const std::vector<TcNode*>& neighbours =
      forward ? node.getOutputNodes() : node.getInputNodes();
  // A node with no neighbour on that side has nobody to take its scales. Going backward, a node
  // with several inputs is refused outright, while going forward several consumers are accepted if
  // all of them pass the test below.
  if (neighbours.empty() || (!forward && neighbours.size() > 1))
    return false;
  for (const TcNode* n : neighbours) {
    if (n->absorbsPerFeatureScales())
      continue;
    // The recursion applies the same rules to the neighbour, so a propagating node with two inputs
    // still blocks the backward direction.
    if (n->propagatesPerFeatureScales() &&
        isPerFeatureScalesPropagationPossible(n->getIndexId(), forward))
      continue;
    return false;
  }
  return true;
}

std::optional<TTShape> NeuralNetBuilder::getTileLayoutWithRequiredExternalSizes() const
{
  // Without convolution or average pooling there is no sliding window to serve, so the layout is
  // returned as it was given.
  if (tensorCircuit.getNumNodes({CONV_2D_NODE, AVERAGE_POOLING_NODE}) == 0)
    return tileLayout;
  const std::string& mode = nn.getMode().name;
  if (mode == NeuralNetModes::convImageToCol)
    return tileLayout;
  TTShape shape = tileLayout;
  // Flattening modes keep the given layout here and interleave just the row and column dimensions
  // further down; the other modes interleave every dimension.
  const bool flattening = NeuralNetModes::isConvInternalStrideFlattening(mode);
  if (!flattening)
    shape.setAllInterleaved();
  // The remaining modes need interleaving but no particular external size, so they are finished
  // here.
  if (!NeuralNetModes::isConvInterExtSizePlan(mode) &&
      !NeuralNetModes::isConvInternalStride(mode) && !flattening)
    return shape;
  const TensorDimensionMapping layout = nn.getInputLayout();
  always_assert(nn.getInputLayout().getOrigOrder() == 4);
  const TcNode& input = tensorCircuit.getNode(tensorCircuit.getInputNodeIndex());
  const PlainShape& inShape = input.getInputShapes().at(0);
  // The image's height and width are found in the original dimension order and then mapped to
  // their packed positions, since the tile shape is indexed by packed dimension.
  const int rowsDim = layout.origToPackedDim(inShape.getHeightDim(channelsLast()));
  const int colsDim = layout.origToPackedDim(inShape.getWidthDim(channelsLast()));
  if (flattening) {
    shape.getDim(rowsDim).setInterleaved(true, 1);
    shape.getDim(colsDim).setInterleaved(true, 1);
  }
  // Rows and columns are solved separately, each with its own tile size, and one dimension without
  // an answer rejects the whole layout.
  const std::optional<int> rowsExt =
      calculateRequiredExternalSize(mode, tileLayout.getDim(rowsDim).getTileSize(), true);
  const std::optional<int> colsExt =
      calculateRequiredExternalSize(mode, tileLayout.getDim(colsDim).getTileSize(), false);
  if (!rowsExt.has_value() || !colsExt.has_value())
    return std::nullopt;
  shape.getDim(rowsDim).setInterleavedExternalSize(*rowsExt);
  shape.getDim(colsDim).setInterleavedExternalSize(*colsExt);
  return shape;
}

std::optional<int> NeuralNetBuilder::calculateRequiredExternalSize(const std::string& mode,
                                                                   int tileSize,
                                                                   bool rows) const
{
  if (NeuralNetModes::isConvInterExtSizePlan(mode))
    return calculateRequiredExternalSizePlan(tileSize, rows);
  const TcNode& input = tensorCircuit.getNode(tensorCircuit.getInputNodeIndex());
  const int size = sizeAlong(input.getInputShapes().at(0), rows, channelsLast());
  // Outside the plan modes the size is the number of tiles covering the input, raised to a power
  // of two: 40 rows in tiles of 8 need 5 tiles and get 8.
  return static_cast<int>(
      MathUtils::roundUpToPowerOf2(MathUtils::integerDivisionCeil(size, tileSize)));
}

std::optional<int> NeuralNetBuilder::calculateRequiredExternalSizePlan(int tileSize,
                                                                       bool rows) const
{
  // State of the walk after a node: the external size chosen for the input, the tile count left at
  // this node after the strides so far, and the product of those strides.
  struct PlanEntry
  {
    int externalSize = 0;
    int currExternalSize = 0;
    int strideProduct = 0;
    bool operator==(const PlanEntry& o) const
    {
      return externalSize == o.externalSize && currExternalSize == o.currExternalSize &&
             strideProduct == o.strideProduct;
    }
  };
  std::vector<PlanEntry> plan(tensorCircuit.getNumNodes());
  int leadingExternalSize = std::numeric_limits<int>::max();
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  const int leadingIndex = tensorCircuit.getLeadingFirstNodeIndex();
  const bool cl = channelsLast();

  for (int index : tensorCircuit.getTopologicalOrder()) {
    // The input's entry is filled in when the leading node is reached, because the tile count
    // depends on that node's padding.
    if (index == inputIndex)
      continue;
    const TcNode& node = tensorCircuit.getNode(index);
    PlanEntry cur;
    if (index == leadingIndex) {
      int size = sizeAlong(node.getInputShapes().at(0), rows, cl);
      if (isSlidingNode(node)) {
        const auto& s = dynamic_cast<const Sliding2DNode&>(node);
        const int pad = rows ? s.padding.getMaxUpDown() : s.padding.getMaxLeftRight();
        // Padding is counted only if the padded tile count does not exceed the unpadded size,
        // which the assertion further down relies on. With size 28 and padding 2, tiles of 8 give
        // 4 tiles and the padding is added; tiles of 1 would give 30, so the size stays 28.
        if (size >= MathUtils::integerDivisionCeil(size + pad, tileSize))
          size += pad;
      }
      const int e = MathUtils::integerDivisionCeil(size, tileSize);
      plan.at(inputIndex) = {e, e, 1};
      cur = {e, e, 1};
      leadingExternalSize = e;
    } else {
      const std::vector<TcNode*>& inputs = node.getInputNodes();
      cur = plan.at(inputs.at(0)->getIndexId());
      if (inputs.size() > 1) {
        always_assert(inputs.size() == 2);
        // Two branches that meet must agree on all three values, otherwise no single external size
        // serves both and the plan has no answer.
        if (!(plan.at(inputs[1]->getIndexId()) == cur))
          return std::nullopt;
      }
    }
    if (isSlidingNode(node)) {
      const auto& s = dynamic_cast<const Sliding2DNode&>(node);
      const int originalSize = sizeAlong(node.getInputShapes().at(0), rows, cl);
      const int outSize = sizeAlong(node.getOutputShape(), rows, cl);
      const int stride = rows ? s.strideRows : s.strideCols;
      always_assert(originalSize >= cur.currExternalSize);
      // Once there are as many tiles as positions, or the output has at most one position, the
      // walk ends with the size found so far and later nodes are not examined.
      if (cur.currExternalSize == originalSize || outSize <= 1)
        return cur.externalSize;
      cur.strideProduct *= stride;
      if (cur.currExternalSize % stride == 0) {
        cur.currExternalSize /= stride;
      } else {
        // The leading size is raised to the next multiple of the whole stride product, so that
        // earlier strides still divide it. From 5 tiles, a first stride of 2 gives 5 + 2 - 1 = 6,
        // leaving 3; a second stride of 2 makes the product 4 and gives 5 + 4 - 1 = 8, leaving 2.
        cur.externalSize = leadingExternalSize + cur.strideProduct -
                           (leadingExternalSize % cur.strideProduct);
        cur.currExternalSize = cur.externalSize / cur.strideProduct;
      }
      // The count may not exceed the output's size, or the next sliding node would fail its
      // assertion.
      cur.currExternalSize = std::min(cur.currExternalSize, outSize);
    }
    plan.at(index) = cur;
  }
  return plan.at(tensorCircuit.getLastNodeIndex()).externalSize;
}

void NeuralNetBuilder::computeInputMetadata()
{
  TcNode& input = tensorCircuit.getNode(tensorCircuit.getInputNodeIndex());
  HeTensorMetadata& md = input.getOutputMetadata();
  md.mapping = nn.getInputLayout();
  md.scaleFactor = 1.0;
  md.chainIndex = nn.getHeContext().getAutomaticBootstrapping() ? nn.getBaseChainIndex() : 100;

  const TcNode& leading = tensorCircuit.getNode(tensorCircuit.getLeadingFirstNodeIndex());
  const auto* conv = dynamic_cast<const ConvolutionNode*>(&leading);
  // An image-to-column input is no longer an image: dimension 0 runs over the positions in a
  // filter, dimension 1 over output positions times channels. A 3 x 3 filter with an 8 x 8 output
  // of 16 channels gives sizes 9 and 1024.
  if (conv != nullptr && conv->isImageToCol(tileLayout)) {
    const bool cl = channelsLast();
    TTShape shape = tileLayout.getIncompleteTileSizesAndInterleaved();
    const PlainShape& out = conv->getOutputShape();
    shape.validateDimExists(0);
    shape.getDim(0).setOriginalSize(conv->filterRows * conv->filterCols, false);
    shape.validateDimExists(1);
    shape.getDim(1).setOriginalSize(
        out.getHeight(cl) * out.getWidth(cl) * out.getNumChannels(cl), false);
    // The batch takes dimension 2 and gets a size only when the configuration fixes it.
    if (tensorCircuit.getConfig().fixedBatchSize) {
      shape.validateDimExists(2);
      shape.getDim(2).setOriginalSize(conv->getInputShapes().at(0).getDimSize(0), false);
    }
    md.ttShape = shape;
    md.plainShape.setBatchDim(0);
    md.fillPlainFromOrigSizes();
    return;
  }
  std::vector<int> sizes = leading.getInputShapes().at(0).getShape();
  // A leading size of 0 stands for a batch size not yet known and is replaced by the dynamic
  // marker before the shape is built.
  if (!sizes.empty() && sizes[0] == 0)
    sizes[0] = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  const PlainShape plain(sizes, 0);
  md.ttShape = md.mapping.buildSimpleTtShape(plain, tileLayout, true);
}

// The architecture rules hold the marking, since the minimal tile order of a
// mode needs it too.
void NeuralNetBuilder::markInterleavedNodes(TensorCircuit& circuit, const std::string& mode)
{
  NeuralNetArch::markInterleavedNodes(circuit, mode);
}

bool NeuralNetBuilder::shouldPerformOrigTensorFlatteningByFlatten(const TensorCircuit& circuit,
                                                                  const std::string& mode,
                                                                  int index)
{
  return NeuralNetArch::shouldPerformOrigTensorFlatteningByFlatten(circuit, mode, index);
}

} // namespace kestrova
