/*
 * Decides which packing modes suit a plain network's tensor circuit, prepares a circuit for a
 * chosen mode and gives the layout of its input. getModelModes drives most of it: for each regular
 * mode that passes its test, a copy of the circuit is aligned and marked, the nodes' largest
 * minimal tile order is taken, and the resulting layout tells buildMode where the batch sits.
 * getInputLayout later finds the same layout again from the mode's name and order alone, so the
 * two functions must pair modes with layouts alike. Alignment has to come before marking, because
 * marking reads the shapes that alignment derives.
 */
#include "ai/nn/NeuralNetArch.h"

#include <optional>
#include <set>
#include <stdexcept>

#include "ai/PlainModel.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "hebase/InternalFlags.h"
#include "hebase/utils/Assertions.h"
#include "math/PlainShape.h"

namespace kestrova {

namespace {

// One node of these types is enough for the sliding modes to be considered. The stride check names
// its types in its own switch, so a type added here gets no stride check by itself.
const std::set<NodeType> ARCH_SLIDING_TYPES{CONV_2D_NODE, AVERAGE_POOLING_NODE};

// The node types the internal-stride modes support.
const std::set<NodeType> INTERNAL_STRIDE_TYPES{
    INPUT_NODE,   ADD_BINARY_NODE, SUB_BINARY_NODE, MUL_BINARY_NODE,
    CONCAT_NODE,  RESHAPE_NODE,    FLATTEN_NODE,    POLY_NODE,
    CONV_2D_NODE, AVERAGE_POOLING_NODE, BATCH_NORM_NODE, FULLY_CONNECTED_NODE};

// The node types the image-to-column mode supports.
const std::set<NodeType> IMAGE_TO_COL_TYPES{INPUT_NODE, FLATTEN_NODE,    POLY_NODE,
                                            CONV_2D_NODE, BATCH_NORM_NODE, FULLY_CONNECTED_NODE};

// The first input shape of the circuit's input node (std::out_of_range when
// it has none).
const PlainShape& archInputShape(const TensorCircuit& circuit)
{
  return circuit.getNode(circuit.getInputNodeIndex()).getInputShapes().at(0);
}

bool isStridePowerOfTwo(int v)
{
  // A power of two has a single set bit, which v - 1 clears: 4 & 3 is 0, while 6 & 5 is 4. The v >
  // 0 test is needed because 0 would pass the bit test. A stride of 1 is accepted.
  return v > 0 && (v & (v - 1)) == 0;
}

// Whether every node of the circuit is of one of the types.
bool hasOnlyNodeTypes(const TensorCircuit& circuit, const std::set<NodeType>& types)
{
  // Equal counts mean that no node falls outside the set; a circuit without nodes passes as 0 ==
  // 0.
  return circuit.getNumNodes(types) == circuit.getNumNodes();
}

} // namespace

// ----- Applicability -----

bool NeuralNetArch::isConvInterExtSizePlanModeApplicable(const TensorCircuit& circuit) const
{
  return archInputShape(circuit).getOrder() == 4 && circuit.getNumNodes(ARCH_SLIDING_TYPES) > 0;
}

bool NeuralNetArch::isConvInternalStrideModeApplicable(const TensorCircuit& circuit) const
{
  if (archInputShape(circuit).getOrder() != 4 || circuit.getNumNodes(ARCH_SLIDING_TYPES) == 0)
    return false;
  // Runs ahead of the loop so that the default branch below can accept its node unseen: only
  // supported types get that far.
  if (!hasOnlyNodeTypes(circuit, INTERNAL_STRIDE_TYPES))
    return false;
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    const TcNode& node = circuit.getNode(i);
    switch (node.getType()) {
    case CONV_2D_NODE:
    case AVERAGE_POOLING_NODE: {
      // Both axes must pass: strides (2, 4) are accepted, (2, 3) rule out the mode for the whole
      // circuit.
      const auto& s = dynamic_cast<const Sliding2DNode&>(node);
      if (!isStridePowerOfTwo(s.strideRows) || !isStridePowerOfTwo(s.strideCols))
        return false;
      break;
    }
    case ADD_BINARY_NODE:
    case SUB_BINARY_NODE:
    case MUL_BINARY_NODE:
      if (node.getInputShapes().at(0) != node.getInputShapes().at(1))
        return false;
      break;
    case RESHAPE_NODE:
      if (node.getInputShapes().at(0) != node.getOutputShape())
        return false;
      break;
    default:
      break;
    }
  }
  return true;
}

bool NeuralNetArch::isConvInternalStrideFlatteningModeApplicable(const TensorCircuit& circuit) const
{
  // A change to the stride test moves both modes. They part in getModelModes, where only the
  // non-flattening form also needs allowConvInternalStride, and in their input layouts.
  return isConvInternalStrideModeApplicable(circuit);
}

bool NeuralNetArch::isConvImageToColModeApplicable(const TensorCircuit& circuit) const
{
  if (circuit.getNumNodes(CONV_2D_NODE) != 1 || circuit.getNumNodes(FLATTEN_NODE) != 1)
    return false;
  // With a single convolution in the circuit, this makes the fed node that very convolution. An
  // input that feeds a second node as well gives a size above 1 and is refused.
  const std::vector<int> fed = circuit.getNodesFedByInput();
  if (fed.size() != 1 || circuit.getNode(fed[0]).getType() != CONV_2D_NODE)
    return false;
  const auto& conv = dynamic_cast<const ConvolutionNode&>(circuit.getNode(fed[0]));
  if (conv.getInputShapes().at(0).getNumChannels(circuit.getConfig().channelsLast) != 1 ||
      conv.hasMultiGroups() || !conv.padding.allZero())
    return false;
  return hasOnlyNodeTypes(circuit, IMAGE_TO_COL_TYPES);
}

// ----- Alignment -----

void NeuralNetArch::alignToMode(const std::string& modeName, TensorCircuit& circuit) const
{
  // Everything that can refuse the mode stands above alignFlattenNodes, the first step that
  // changes the circuit. A new check belongs above it too, or a refusal would leave the circuit
  // half aligned.
  circuit.validateLegalSimpleCircuit();
  if (NeuralNetModes::isConvInterExtSizePlan(modeName) &&
      !isConvInterExtSizePlanModeApplicable(circuit))
    throw std::runtime_error(
        "NN convInterExtSizePlan mode is not applicable with respect to the NN architecture");
  if (NeuralNetModes::isConvInternalStride(modeName) && !isConvInternalStrideModeApplicable(circuit))
    throw std::runtime_error(
        "NN convInternalStride mode is not applicable with respect to the NN architecture");
  const bool imageToCol = modeName == NeuralNetModes::convImageToCol;
  if (imageToCol && !isConvImageToColModeApplicable(circuit))
    throw std::runtime_error(
        "NN convImageToCol mode is not applicable with respect to the NN architecture");
  circuit.alignFlattenNodes(imageToCol);
  // Must follow the flatten alignment: the interleaving decision and the tile order query work on
  // the shapes as they are after it.
  StepValidatePlainCircuitAndInitPlainInfo().apply(circuit);
}

// ----- Interleaved nodes -----

bool NeuralNetArch::shouldPerformOrigTensorFlatteningByFlatten(const TensorCircuit& circuit,
                                                               const std::string& modeName,
                                                               int index)
{
  const TcNode& node = circuit.getNode(index);
  if (node.getType() != FLATTEN_NODE)
    return false;
  // Here only the node feeding the flatten counts: directly after a convolution it leaves the
  // flattening to others, after anything else, such as a polynomial, it does it itself.
  if (modeName == NeuralNetModes::convImageToCol)
    return node.getInputNodes().at(0)->getType() != CONV_2D_NODE;
  if (node.getInputShapes().at(0).getOrder() != 4)
    return true;
  // All consumers share one output, so a single consumer that is not fully connected forces the
  // node to flatten for all of them. A flatten node without consumers gives false.
  for (const TcNode* consumer : node.getOutputNodes())
    if (consumer->getType() != FULLY_CONNECTED_NODE)
      return true;
  return false;
}

void NeuralNetArch::markInterleavedNodes(TensorCircuit& circuit, const std::string& modeName)
{
  if (modeName == NeuralNetModes::convImageToCol)
    return;
  // Marks are only set, never cleared, so a circuit marked for one mode should not be reused for
  // another; getMinApplicableTileOrder marks a fresh copy each time.
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    TcNode& node = circuit.getNode(i);
    if (node.getType() == CONV_2D_NODE) {
      dynamic_cast<ConvolutionNode&>(node).interleaved = true;
    } else if (node.getType() == FLATTEN_NODE &&
               !shouldPerformOrigTensorFlatteningByFlatten(circuit, modeName, i)) {
      for (TcNode* neighbor : node.getOutputNodes()) {
        // Holds as long as the predicate above returns false only when every consumer is fully
        // connected; it catches the two functions drifting apart.
        always_assert(neighbor->getType() == FULLY_CONNECTED_NODE);
        dynamic_cast<FcNode&>(*neighbor).interleaved = true;
      }
    }
  }
}

// ----- Modes -----

int NeuralNetArch::getMinApplicableTileOrder(const TensorCircuit& circuit, const std::string& modeName)
{
  // Alignment and marking change the circuit, so they work on a copy. Both precede the query,
  // which takes the maximum over the nodes: minimal orders 3, 5 and 4 give 5.
  TensorCircuit copy(circuit);
  NeuralNetArch().alignToMode(modeName, copy);
  markInterleavedNodes(copy, modeName);
  int res = -1;
  for (int i = 0; i < copy.getNumNodes(); ++i)
    res = std::max(res, copy.getNode(i).getMinApplicableTileOrder());
  return res;
}

ModelMode NeuralNetArch::buildMode(int order,
                                   const std::string& name,
                                   const TensorDimensionMapping& mapping)
{
  ModelMode mode;
  mode.name = name;
  mode.tileDims = order;
  // The packed-to-original list (2, 1, 0) holds original dim 0 at packed dim 2, so the batch
  // dimension becomes 2. An empty list leaves it unset.
  const std::vector<int>& dims = mapping.origToPackedDims(0);
  if (!dims.empty()) {
    always_assert(dims.size() == 1);
    mode.inputsBatchDim = dims[0];
  }
  return mode;
}

std::vector<ModelMode> NeuralNetArch::getModelModes(const PlainModel& plain)
{
  const auto& nn = dynamic_cast<const NeuralNetPlain&>(plain);
  const TensorCircuit& circuit = nn.getTensorCircuit();
  circuit.validateLegalSimpleCircuit();
  const PlainShape shape = archInputShape(circuit);
  const bool channelsLast = nn.getNeuralNetConfig().channelsLast;
  const std::string subclass = nn.getHyperParams().modelSubclass();
  // A named subclass fixes its one mode and order, and none of the architecture tests below are
  // run for it.
  if (subclass == "bert")
    return {buildMode(ModelMode::TRANSFORMER_ORDER, ModelMode::TRANSFORMER_MODE,
                      getTransformerMapping())};
  if (subclass == "custom_generation")
    return {buildMode(ModelMode::CUSTOM_GENERATION_ORDER, ModelMode::CUSTOM_GENERATION_MODE,
                      getCustomGenerationMapping())};
  if (!subclass.empty())
    throw std::invalid_argument("Unrecognized NN subclass: " + subclass);

  const NeuralNetArch arch;
  std::vector<ModelMode> res;
  // The order is worked out anew for each mode, since alignment and marking depend on the mode. It
  // goes into the name, the tile dims and the layout together, and getInputLayout relies on that
  // match.
  int o = getMinApplicableTileOrder(circuit, NeuralNetModes::regular);
  res.push_back(buildMode(o, NeuralNetModes::getRegularName(o),
                          getRegularLayout(o, shape, channelsLast)));
  if (arch.isConvInterExtSizePlanModeApplicable(circuit)) {
    o = getMinApplicableTileOrder(circuit, NeuralNetModes::convInterExtSizePlan);
    res.push_back(buildMode(o, NeuralNetModes::getConvInterExtSizePlanName(o),
                            getRegularLayout(o, shape, channelsLast)));
  }
  if (arch.isConvInternalStrideFlatteningModeApplicable(circuit)) {
    o = getMinApplicableTileOrder(circuit, NeuralNetModes::convInternalStrideFlattening);
    res.push_back(buildMode(o, NeuralNetModes::getConvInternalStrideFlatteningName(o),
                            getConvInternalStrideFlatteningLayout(o, shape, channelsLast)));
  }
  if (nn.getNeuralNetConfig().allowConvInternalStride &&
      arch.isConvInternalStrideModeApplicable(circuit)) {
    o = getMinApplicableTileOrder(circuit, NeuralNetModes::convInternalStride);
    res.push_back(buildMode(o, NeuralNetModes::getConvInternalStrideName(o),
                            getRegularLayout(o, shape, channelsLast)));
  }
  // The applicability test must come first: the order query aligns a copy to the mode and would
  // throw for an unsuitable circuit instead of skipping the mode.
  if (arch.isConvImageToColModeApplicable(circuit) &&
      getMinApplicableTileOrder(circuit, NeuralNetModes::convImageToCol) == 3)
    res.push_back(buildMode(3, NeuralNetModes::convImageToCol,
                            channelsLast
                                ? TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST
                                : TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C));
  return res;
}

// ----- Layouts -----

TensorDimensionMapping NeuralNetArch::getRegularLayout(int order,
                                                       const PlainShape& inputShape,
                                                       bool channelsLast)
{
  const int r = inputShape.getOrder();
  // The second test matters for an input of order 0, where order 0 would pass the first and the
  // batch would be written at index -1.
  if (order < r || order < 1)
    throw std::runtime_error("Cannot pack input shape " + inputShape.toString(VERBOSITY_REGULAR) +
                             " into a tile with " + std::to_string(order) + " dimensions");
  std::vector<std::optional<int>> packedToOrig(order);
  // Entries not written here stay unset. With channels, height and width at dims 1, 2 and 3, order
  // 5 gives (1, 2, 3, unset, 0); an order-3 input in 4 dims gives (1, 2, unset, 0).
  if (r == 4) {
    packedToOrig[0] = inputShape.getChannelsDim(channelsLast);
    packedToOrig[1] = inputShape.getHeightDim(channelsLast);
    packedToOrig[2] = inputShape.getWidthDim(channelsLast);
  } else {
    for (int i = 1; i < r; ++i)
      packedToOrig[i - 1] = i;
  }
  // The other dims fill at most indexes 0 to r - 2, and order >= r, so the batch never overwrites
  // one of them.
  packedToOrig[order - 1] = 0;
  return TensorDimensionMapping(packedToOrig);
}

TensorDimensionMapping NeuralNetArch::getConvInternalStrideFlatteningLayout(
    int order,
    const PlainShape& shape,
    bool channelsLast)
{
  always_assert(shape.getOrder() == 4);
  const int tileDims = order;
  always_assert(tileDims == 4 || tileDims == 5);
  std::vector<std::optional<int>> packedToOrig{shape.getHeightDim(channelsLast),
                                               shape.getChannelsDim(channelsLast),
                                               shape.getWidthDim(channelsLast)};
  // The unset dim goes in before the batch to keep the batch last: with the dims of the example
  // above, (2, 1, 3, 0) becomes (2, 1, 3, unset, 0).
  if (order == 5)
    packedToOrig.emplace_back(std::nullopt);
  packedToOrig.emplace_back(0);
  return TensorDimensionMapping(packedToOrig);
}

TensorDimensionMapping NeuralNetArch::getCustomGenerationMapping()
{
  // Indexed by original dim: dim 1 goes to packed dim 1, dim 2 is spread over packed dims 2 and 0,
  // and the batch has no packed dim, so buildMode leaves inputsBatchDim unset.
  return TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
}

TensorDimensionMapping NeuralNetArch::getTransformerMapping()
{
  // The flag is read on each call, so it must hold the same value when the mode is built and when
  // its input layout is asked for; otherwise the batch dimension and the layout disagree.
  if (kestrovaInternalFlags().transformerUseSplitDims())
    return getCustomGenerationMapping();
  return TensorDimensionMapping(std::vector<std::optional<int>>{2, 1, 0});
}

TensorDimensionMapping NeuralNetArch::getInputLayout(const ModelMode& mode,
                                                     const TensorCircuit& circuit,
                                                     bool channelsLast)
{
  // Read before the name is looked at, so even the modes that ignore the shape need an input node
  // with one.
  const PlainShape shape = archInputShape(circuit);
  const int o = mode.tileDims;
  const std::string& name = mode.name;
  if (name == ModelMode::CUSTOM_GENERATION_MODE)
    return getCustomGenerationMapping();
  if (name == ModelMode::TRANSFORMER_MODE)
    return getTransformerMapping();
  if (name == NeuralNetModes::convImageToCol)
    return channelsLast ? TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST
                        : TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C;
  if (name == NeuralNetModes::getConvInternalStrideFlatteningName(o))
    return getConvInternalStrideFlatteningLayout(o, shape, channelsLast);
  // These three modes share one layout here as in getModelModes. A new mode has to be added in
  // both places, or it ends in the exception below.
  if (name == NeuralNetModes::getRegularName(o) ||
      name == NeuralNetModes::getConvInterExtSizePlanName(o) ||
      name == NeuralNetModes::getConvInternalStrideName(o))
    return getRegularLayout(o, shape, channelsLast);
  throw std::runtime_error("Unknown or unsupported NN mode " + name);
}

} // namespace kestrova
