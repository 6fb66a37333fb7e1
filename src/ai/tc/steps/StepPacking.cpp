/*
 * Walks a circuit node by node, lets a hook per node type choose the tile layout or method, and
 * then simulates the node, so that its output metadata is there for the nodes that consume it.
 * Hooks may insert repack nodes around the current node; those placed in front are simulated by
 * the hook itself, because the current node reads their output. The hooks reach the simulator
 * through a pointer that is set while apply runs. A derived step at the end replaces the hooks for
 * unary mat-mul and polynomial approximation nodes.
 */
#include "ai/tc/steps/StepPacking.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "ai/HeModel.h"
#include "ai/HeModelAbort.h"
#include "ai/ModelMode.h"
#include "ai/SimulatorUtils.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/nn/layers/he/BinaryOpInfo.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/MatMulBinaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/RepackNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/PlainShape.h"
#include "math/TTDim.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

namespace {

/// In the image-to-column mode a dense layer fed by the first convolution's
/// flatten gets its weight rows in the columns' order, as its packed plain
/// weight (FcNode::getImageToColumnRowOrder).
void reorderImageToColumnDenseWeights(FcNode& node)
{
  const std::vector<int> order = node.getImageToColumnRowOrder();
  if (order.empty())
    return;
  const int w = node.getWeightIndexByName("weights");
  const DoubleTensor& weights = node.getPlainWeights().at(w);
  // One target row per weight row, since each row number indexes order below.
  always_assert(weights.order() == 2 && weights.getDimSize(0) == static_cast<int>(order.size()));
  DoubleTensor reordered(weights.getShape());
  // order[from] is the target row: with order {2, 0, 1}, plain row 0 lands in row 2, row 1 in row
  // 0 and row 2 in row 1.
  for (int from = 0; from < weights.getDimSize(0); ++from)
    for (int u = 0; u < weights.getDimSize(1); ++u)
      reordered.at(order[from], u) = weights.at(from, u);
  // One entry per plain weight; entries other than "weights", such as a bias, stay
  // default-constructed.
  std::vector<DoubleTensor> packed(node.getPlainWeights().size());
  packed.at(w) = reordered;
  node.setPackedPlainWeights(packed);
}

/// The tile shape the packing works with for a producer: its output
/// metadata's, except for a dynamic batch (the input of a network whose batch
/// size is not fixed), whose simulated output carries the batch it runs with.
const TTShape& packedShapeOf(const TcNode& producer)
{
  const TTShape& declared = producer.getOutputMetadata().ttShape;
  // Without a cached output the incomplete declared shape is returned, so callers must still
  // expect an incomplete one.
  if (declared.isIncomplete() && producer.getCachedOutput())
    return producer.getCachedOutput()->getShape();
  return declared;
}

/// Makes the simulator pointer of a running apply visible to the hooks and
/// clears it on every exit.
class SimulatorLink
{
public:
  SimulatorLink(SimulatorUtils*& slot, SimulatorUtils& sim) : slot(slot)
  {
    slot = &sim;
  }
  ~SimulatorLink() { slot = nullptr; }

private:
  SimulatorUtils*& slot;
};

// Entry k names the original dimension held by tile dimension k, and std::nullopt marks a tile
// dimension that holds none: {1, 0, std::nullopt} puts a matrix's columns in tile dimension 0 and
// its rows in 1.
TensorDimensionMapping mappingOf(const std::vector<std::optional<int>>& packedToOrig)
{
  return TensorDimensionMapping(packedToOrig);
}

} // namespace

StepPacking::StepPacking(TensorCircuit& circuit) : circuit(circuit) {}

StepPacking::~StepPacking() = default;

std::string StepPacking::getMode() const
{
  return circuit.getConfig().mode;
}

// Custom generation counts as a transformer mode, so both modes take the same mat-mul branches
// below.
bool StepPacking::isTransformerMode() const
{
  const std::string mode = getMode();
  return mode == ModelMode::TRANSFORMER_MODE ||
         mode == ModelMode::CUSTOM_GENERATION_MODE;
}

// The pointers are borrowed from the circuit, and the list is a snapshot: nodes inserted later are
// not in it.
std::vector<TcNode*> StepPacking::getNodesInTopologicalOrder()
{
  std::vector<TcNode*> res;
  for (int i : circuit.getTopologicalOrder())
    res.push_back(&circuit.getNode(i));
  return res;
}

SimulatorUtils& StepPacking::simulator() const
{
  if (sim == nullptr)
    throw std::logic_error(
        "StepPacking: inserting a node needs the simulator of a running apply");
  return *sim;
}

void StepPacking::simulate(TcNode& node) const
{
  simulator().simulateNode(node);
}

// Each node is configured first and simulated second. The hooks read their inputs' metadata and
// cached outputs, so the inputs must have been simulated by then.
void StepPacking::apply()
{
  KestrovaTimer timer("StepPacking::apply");
  circuit.assertHasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}, "StepPacking");
  // Recorded before the hooks insert nodes, so that a node keeps the index it had before packing.
  for (int i : circuit.getTopologicalOrder())
    circuit.getNode(i).setPrePackingIndex(circuit.getNode(i).getIndexId());

  const HeModel& net = circuit.getNeuralNet();
  // Taken before the simulator is set up. The loop asks the circuit for its context again and
  // passes an abort seen there on to this one.
  const HeContext& real = circuit.getHeContext();
  SimulatorUtils simulatorUtils(circuit, net.getBaseChainIndex());
  // Declared after simulatorUtils and so destroyed before it: the pointer is cleared while the
  // simulator still exists, also when an exception leaves the loop.
  SimulatorLink link(sim, simulatorUtils);
  simulatorUtils.initRandInput(net.getMode(), net.getRequirementForFixedBatchSize());

  for (TcNode& node : circuit) {
    switch (node.getType()) {
    // Needs neither a hook nor a simulation here, as initRandInput has already run.
    case INPUT_NODE:
      continue;
    case ADD_BINARY_NODE:
    case SUB_BINARY_NODE:
    case MUL_BINARY_NODE:
      configElementwiseBroadcastingBinaryNode(
          dynamic_cast<ElementwiseBroadcastingBinaryNode&>(node));
      break;
    case MATMUL_BINARY_NODE:
      configMatMulBinaryNode(dynamic_cast<MatMulBinaryNode&>(node));
      break;
    case MATMUL_UNARY_NODE:
      configMatMulUnaryNode(dynamic_cast<MatMulUnaryNode&>(node));
      break;
    case CONCAT_NODE:
      configConcatNode(dynamic_cast<ConcatNode&>(node));
      break;
    case RESHAPE_NODE:
      configReshapeNode(dynamic_cast<ReshapeNode&>(node));
      break;
    case FLATTEN_NODE:
      configFlattenNode(dynamic_cast<FlattenNode&>(node));
      break;
    case POLY_NODE:
      configPolyNode(dynamic_cast<PolyNode&>(node));
      break;
    case POLY_APPROX_NODE:
      configPolyApproxNode(dynamic_cast<PolyApproxNode&>(node));
      break;
    case FULLY_CONNECTED_NODE:
      configFcNode(dynamic_cast<FcNode&>(node));
      break;
    default:
      break;
    }
    const std::string prefix =
        "Neural network forward pass of " + node.getStringId() + " layer failed";
    // Covers the simulation only; an exception from a hook above passes without this prefix. The
    // nested exception keeps the original for callers that unwrap it.
    try {
      simulatorUtils.simulateNode(node);
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
    } catch (...) {
      throw std::runtime_error(prefix + ": unknown exception");
    }
    // Tested outside the try block, so that HeModelAbort reaches the caller as itself and is not
    // reported as a failed layer.
    if (circuit.getHeContext().wasAbortFlagRaised()) {
      real.raiseAbortFlag();
      throw HeModelAbort();
    }
  }
  // Reached only when the loop has finished. An exception or an abort leaves the flag unset, but
  // nodes inserted so far stay in the circuit.
  circuit.setFlags({TensorCircuit::FLAG_PACKING});
}

// Decides in one of two ways. A complete target shape is compared, with its mapping, against what
// the producer delivers. An incomplete one has no sizes to compare, so the mappings and the
// dimension counts of the two inputs decide.
bool StepPacking::shouldAddRemapToBinaryNodeInput(
    const BinaryOpNode& node,
    const TensorDimensionMapping& mapping,
    const TTShape& shape,
    int i) const
{
  const TcNode& in = *node.getInputNodes().at(i);
  const HeTensorMetadata& md = in.getOutputMetadata();
  if (!shape.isIncomplete())
    return TTRemapOps::shouldModifyMappingAndShape(md.mapping, mapping,
                                                   packedShapeOf(in), shape);
  const HeTensorMetadata& md0 = node.getInputNodes().at(0)->getOutputMetadata();
  const HeTensorMetadata& md1 = node.getInputNodes().at(1)->getOutputMetadata();
  // Compares the two inputs with each other, not with the target.
  if (md0.ttShape.getNumDims() != md1.ttShape.getNumDims())
    return true;
  if (mapping == md.mapping)
    return false;
  // The mappings differ here. The permutation test below looks for moved dimensions one by one, so
  // a general mapping on either side is remapped without it.
  if (mapping.getIsGeneral() || md.mapping.getIsGeneral())
    return true;
  const std::vector<int> perm =
      mapping.computePackedDimsConvertingPermutation(md.mapping);
  // -1 does not count as a move: {0, -1, 2} needs no remap, while {1, 0, 2} does.
  for (size_t k = 0; k < perm.size(); ++k)
    if (perm[k] != static_cast<int>(k) && perm[k] != -1)
      return true;
  // Leaving the input as it is requires that both inputs already agree on tile sizes and
  // interleaving; a mismatch stops the step here.
  always_assert(md0.ttShape.getIncompleteTileSizesAndInterleaved() ==
                md1.ttShape.getIncompleteTileSizesAndInterleaved());
  return false;
}

void StepPacking::addRemapNodeToBinaryNodeInputIfNeeded(
    BinaryOpNode& node,
    const TensorDimensionMapping& mapping,
    const TTShape& shape,
    int i) const
{
  if (!shouldAddRemapToBinaryNodeInput(node, mapping, shape, i))
    return;
  // Fetched before the circuit is changed: outside a running apply this throws, and no
  // unconfigured repack node is left behind.
  SimulatorUtils& s = simulator();
  std::shared_ptr<TcNode> added = circuit.addPreprocessingNode(node, i, REPACK_NODE);
  RepackNode& repack = dynamic_cast<RepackNode&>(*added);
  repack.method = RepackNode::REPACK_METHOD_REMAP;
  repack.targetMapping = mapping;
  repack.targetShape = shape;
  TensorCircuitUtils::prepareAddedNode(repack);
  // Simulated at once, because apply simulates the binary node as soon as the hook returns and
  // needs this output as its input.
  s.simulateNode(repack);
}

// Input s sets the layout. The deduced info says how input o must be laid out to match it, and
// only o can get a repack node.
void StepPacking::configElementwiseBroadcastingBinaryNode(
    ElementwiseBroadcastingBinaryNode& node)
{
  const int o = node.getIndexOfOther();
  const int s = 1 - o;
  const HeTensorMetadata& ms = node.getInputNodes().at(s)->getOutputMetadata();
  const HeTensorMetadata& mo = node.getInputNodes().at(o)->getOutputMetadata();
  node.binaryOpInfo = BinaryBroadcastingUtils::deduceElementWiseInfo(
      ms.mapping, mo.mapping, packedShapeOf(*node.getInputNodes().at(s)),
      packedShapeOf(*node.getInputNodes().at(o)), circuit.getConfig().fixedBatchSize);
  const TensorDimensionMapping target = node.binaryOpInfo.newOtherMapping;
  const TTShape targetShape = node.binaryOpInfo.newOtherTtShape;
  addRemapNodeToBinaryNodeInputIfNeeded(node, target, targetShape, o);
}

// Input o takes over the mapping, tile sizes and interleaving of input s, so that the two can be
// joined along the axis.
void StepPacking::configConcatNode(ConcatNode& node)
{
  const int o = node.getIndexOfOther();
  const int s = 1 - o;
  const HeTensorMetadata& ms = node.getInputNodes().at(s)->getOutputMetadata();
  const TensorDimensionMapping m = ms.mapping;
  const int d = m.origToPackedDim(node.axis);
  TTShape shape = ms.ttShape.getIncompleteTileSizesAndInterleaved();
  // The inputs may differ in length along the concatenation axis, so the original size is left
  // open as -1, while the tile size follows s.
  TTDim free(-1, shape.getDim(d).getTileSize(), 1);
  free.setInterleaved(ms.ttShape.getDim(d).isInterleaved(), 1);
  shape.getDim(d) = free;
  node.binaryOpInfo.outputMapping = m;
  addRemapNodeToBinaryNodeInputIfNeeded(node, m, shape, o);
}

// Puts a compress node before the polynomial and its inverse after it, if all the conditions below
// hold. Five coefficients leave the node as it is; six can have it wrapped.
void StepPacking::configPolyNode(PolyNode& node)
{
  // Copied before anything is inserted, because the node after the polynomial needs this shape to
  // restore the layout.
  const TTShape shape = node.getInputNodes().at(0)->getCachedOutput()->getShape();
  if (!circuit.getHeContext().getAutomaticBootstrapping() ||
      node.activationType != PolyNode::polyActivation || node.isNegate() ||
      node.coefs.size() <= 5 || !TTRemapOps::requiresCompress(shape))
    return;
  SimulatorUtils& s = simulator();
  std::shared_ptr<TcNode> before = circuit.addPreprocessingNode(node, 0, REPACK_NODE);
  RepackNode& compress = dynamic_cast<RepackNode&>(*before);
  compress.method = RepackNode::REPACK_METHOD_COMPRESS;
  TensorCircuitUtils::prepareAddedNode(compress);
  s.simulateNode(compress);

  std::shared_ptr<TcNode> after = circuit.addPostprocessingNode(node, REPACK_NODE);
  // The polynomial is simulated only after this hook, now on compressed input. Until then the
  // inverse node has no input to work on, so it is prepared below but not simulated.
  node.resetOutputCache();
  RepackNode& uncompress = dynamic_cast<RepackNode&>(*after);
  uncompress.method = RepackNode::REPACK_METHOD_COMPRESS;
  // Both nodes use the compress method; this flag and origShape turn the second one into the way
  // back.
  uncompress.inverse = true;
  uncompress.origShape = shape;
  TensorCircuitUtils::prepareAddedNode(uncompress);
}

void StepPacking::configFlattenNode(FlattenNode& node)
{
  node.flattenTileTensor = true;
  // In this mode only the node feeding the flatten decides: directly behind a convolution the tile
  // tensor is not flattened, elsewhere it is.
  if (circuit.getNeuralNet().getMode().name == NeuralNetModes::convImageToCol) {
    node.flattenTileTensor = node.getInputNodes().at(0)->getType() != CONV_2D_NODE;
    return;
  }
  const std::vector<TcNode*>& outs = node.getOutputNodes();
  // std::all_of is true for an empty range, so the test for consumers is needed: a flatten that
  // ends the circuit stays flattened. One consumer of another type also keeps the flattening.
  if (node.getInputShapes().at(0).getOrder() == 4 && !outs.empty() &&
      std::all_of(outs.begin(), outs.end(), [](const TcNode* n) {
        return n->getType() == FULLY_CONNECTED_NODE;
      }))
    node.flattenTileTensor = false;
}

// Sets flattenSummedDims only if a four-dimensional input lies in five tile dimensions, the first
// unmapped one being 0 or 3, and a single chain leads from the circuit's last node back to this
// one with outputs of at most two dimensions.
void StepPacking::configFcNode(FcNode& node)
{
  if (getMode() == NeuralNetModes::convImageToCol)
    reorderImageToColumnDenseWeights(node);
  // Set before the early returns, so that each of them leaves it false.
  node.flattenSummedDims = false;
  const TensorDimensionMapping& m =
      node.getInputNodes().at(0)->getOutputMetadata().mapping;
  if (m.getOrigOrder() != 4 || m.getOrder() != 5)
    return;
  const int firstUnmapped = m.getFirstUnmappedPackedDim();
  if (firstUnmapped != 0 && firstUnmapped != 3)
    return;
  int largest = -1;
  const TcNode* d = &circuit.getNode(circuit.getLastNodeIndex());
  while (d != nullptr) {
    // Includes this node's own output. Orders 2, 2, 2 along the chain set the flag; a single 3
    // leaves it false.
    largest = std::max(largest, d->getOutputShape().getOrder());
    if (d == &node) {
      // The walk never runs past the node itself.
      if (largest <= 2)
        node.flattenSummedDims = true;
      return;
    }
    // A node with several inputs, or with none, ends the walk before this node is found, and the
    // flag stays false.
    if (d->getInputNodes().size() != 1)
      return;
    d = d->getInputNodes().at(0);
  }
}

// Nothing is chosen for a reshape; it is simulated as it stands.
void StepPacking::configReshapeNode(ReshapeNode&) {}

// Empty here; StepCustomGenPacking has a version that acts on argmax nodes.
void StepPacking::configPolyApproxNode(PolyApproxNode&) {}

// The order of the steps matters: the method is chosen first because both calls below switch on
// it, and the weight metadata is built from the binaryOpInfo that the first call fills.
void StepPacking::configMatMulUnaryNode(MatMulUnaryNode& node)
{
  if (isTransformerMode()) {
    const std::vector<int>& w = node.getPlainWeightShapes().at(0);
    // With either dimension above 40000 the node keeps the method it already had.
    if (w.at(0) <= 40000 && w.at(1) <= 40000)
      node.matMulMethod = circuit.getNeuralNetConfig().fitMode ? DIAGONALIZED_MAT_MAT
                                                               : DIAGONALIZED_MAT_VEC;
  }
  matMulUnaryComputeWeightAndOutputMapping(node);
  matMulUnaryNodeConfigWeightMetadata(node);
}

void StepPacking::matMulUnaryComputeWeightAndOutputMapping(MatMulUnaryNode& node)
{
  const HeTensorMetadata& in0 = node.getInputNodes().at(0)->getOutputMetadata();
  switch (node.matMulMethod) {
  case MULTIPLY_AND_SUM: {
    // The weight is described like a second input, with a trivial mapping and the input's tile
    // sizes. The layout deduced from that is copied into the weight metadata later.
    const std::vector<int>& w = node.getPlainWeightShapes().at(0);
    const TensorDimensionMapping wMapping = TensorDimensionMapping::createTrivial(
        static_cast<int>(w.size()), in0.ttShape.getNumDims());
    const TTShape layout = in0.ttShape.getIncompleteTileSizesAndInterleaved();
    const TTShape wShape =
        wMapping.buildSimpleTtShape(PlainShape(w, std::nullopt), layout, false);
    node.binaryOpInfo = BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
        in0.mapping, wMapping, in0.ttShape, wShape, node.weightIsLeft,
        circuit.getConfig().fixedBatchSize);
    return;
  }
  case DIAGONALIZED_MAT_VEC: {
    if (node.weightIsLeft)
      throw std::invalid_argument(
          "DIAGONALIZED_MAT_VEC currently not supported when \"other\" is left");
    always_assert(node.getInputShapes().at(0).getOrder() == 3);
    always_assert(node.getPlainWeightShapes().at(0).size() == 2);
    BinaryOpInfo info;
    // A starting value; matMulUnaryNodeConfigWeightMetadata replaces it when it packs several
    // weight columns into the last tile dimension.
    info.packedToOrigPerm = {0, 1, 2, 3};
    info.outputMapping = in0.mapping;
    const TensorDimensionMapping& inMapping = in0.mapping;
    // A general mapping is accepted in two forms only: original dimension 2 lies in tile dimension
    // 2, and tile dimension 1 holds either original dimension 0 or 1, with the other one unmapped.
    if (inMapping.getIsGeneral()) {
      using DimInt = int;
      const std::vector<DimInt> ex = {2};
      always_assert(inMapping.getOrder() == 3);
      always_assert(inMapping.origToPackedDims(2) == ex);
      if (inMapping.origToPackedDims(0) == std::vector<DimInt>{1}) {
        always_assert(inMapping.origToPackedDims(1) == std::vector<DimInt>{});
      } else {
        always_assert(inMapping.origToPackedDims(0) == std::vector<DimInt>{});
        always_assert(inMapping.origToPackedDims(1) == std::vector<DimInt>{1});
      }
    }
    node.binaryOpInfo = info;
    return;
  }
  case DIAGONALIZED_MAT_MAT: {
    // The diagonal product keeps the input's layout: nothing is summed by
    // the alignment. The weight, laid out [columns, rows, -], is duplicated
    // along dim 2, so that every sample of the input's batch slots meets it.
    BinaryOpInfo info;
    info.outputMapping = in0.mapping;
    info.dimsToDuplicateOther = {2};
    node.binaryOpInfo = info;
    return;
  }
  }
  throw std::runtime_error("Unknown mat-mul algorithm");
}

// Reads the binaryOpInfo left by matMulUnaryComputeWeightAndOutputMapping, so it must run after
// it. For the diagonalized mat-vec method it may also store a rearranged packed weight and change
// binaryOpInfo to fit.
void StepPacking::matMulUnaryNodeConfigWeightMetadata(MatMulUnaryNode& node)
{
  const HeTensorMetadata& in0 = node.getInputNodes().at(0)->getOutputMetadata();
  std::vector<HeTensorMetadata>& wm = node.getWeightMetadata();
  if (wm.empty())
    wm.emplace_back();
  wm.resize(1);
  HeTensorMetadata& md = wm[0];
  // Reset on each call, because only the complex-packed branch below sets another value.
  node.weightsMultiplier = 1.0;
  switch (node.matMulMethod) {
  case MULTIPLY_AND_SUM:
    md.mapping = node.binaryOpInfo.newOtherMapping;
    md.ttShape = node.binaryOpInfo.newOtherTtShape;
    return;
  case DIAGONALIZED_MAT_MAT:
    md.mapping = mappingOf({1, 0, std::nullopt});
    md.ttShape = in0.ttShape.getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(
        node.binaryOpInfo.dimsToDuplicateOther);
    return;
  case DIAGONALIZED_MAT_VEC:
    break;
  default:
    throw std::runtime_error("Unknown mat-mul algorithm");
  }

  // Only DIAGONALIZED_MAT_VEC gets here; the other cases have returned or thrown. Weight rows lie
  // in tile dimension 0 and columns in 1.
  md.mapping = mappingOf({0, 1, std::nullopt, std::nullopt});
  TTShape shape = in0.ttShape.getIncompleteTileSizesAndInterleaved();
  // Input tile sizes [16, 8, 4] lead to a weight of [1, 16, 8, 4]: the 16 is kept, 8 and 4 repeat
  // a single value, and the insertion below adds the leading 1.
  for (int k = 1; k < shape.getNumDims(); ++k)
    shape.getDim(k).setOriginalSize(1).setFullyDuplicated();
  shape.insertDimAt(TTDim(-1, 1, 1), 0);
  md.ttShape = shape;
  if (isTransformerMode()) {
    const int complexMode = kestrovaInternalFlags().transformerComplexPackedMode();
    if (complexMode != TRANSFORMER_COMPLEX_PACKED_MODE_NONE) {
      // Mode 2 marks tile dimension 0, the other modes dimension 1; the multiplier is halved for
      // either.
      md.ttShape.getDim(complexMode == 2 ? 0 : 1).setIsComplexPacked(true);
      node.weightsMultiplier = 0.5;
    }
  }
  md.ttShape.setDiagonalized(true);
  if (!isTransformerMode())
    return;

  const TensorDimensionMapping& inMapping = in0.mapping;
  const TTDim& lastInputDim = in0.ttShape.getDim(2);
  const int lastTile = lastInputDim.getTileSize();
  const int t1 = md.ttShape.getDim(1).getTileSize();
  const DoubleTensor& weight = node.getPlainWeights().at(0);
  const std::vector<int> wShape = weight.getShape();
  const int numWeightColumns = wShape.at(1);
  // The last input dimension has room for more columns if the mapping is general, or if it holds
  // one element in a larger tile without repeating it, such as original size 1 in tile size 8.
  const bool freeSlots =
      inMapping.getIsGeneral() ||
      (lastInputDim.getNumDuplicated() == 1 && lastTile > 1 &&
       lastInputDim.getOriginalSize() == 1);
  // The tests for positive sizes come first and keep the remainders from dividing by zero. The
  // column count must be a power of two, larger than t1 and a multiple of both tile sizes.
  const bool furtherPacking =
      t1 > 0 && lastTile > 0 && numWeightColumns % t1 == 0 && numWeightColumns > t1 &&
      numWeightColumns % lastTile == 0 &&
      MathUtils::isPowerOf2(static_cast<std::uint64_t>(numWeightColumns)) && freeSlots;
  if (!furtherPacking) {
    // A general input mapping is accepted only together with the further packing.
    always_assert(!inMapping.getIsGeneral());
    return;
  }
  int columnsMoved;
  // With t1 = 16 and lastTile = 32, 1024 columns give 1024 / 32 = 32, at least 16, so 32 are
  // moved. 128 columns give only 4, so 128 / 16 = 8 are moved and the remaining 16 fill dimension
  // 1 exactly.
  if (numWeightColumns / lastTile >= t1) {
    columnsMoved = lastTile;
  } else {
    columnsMoved = numWeightColumns / t1;
    always_assert(columnsMoved > 1);
    always_assert(columnsMoved <= lastInputDim.getTileSize());
    always_assert((numWeightColumns / columnsMoved) % md.ttShape.getDim(1).getTileSize() == 0);
  }
  DoubleTensor packed = weight;
  // Row-major, as the weight matrix is read.
  packed.reshape({wShape.at(0), columnsMoved, numWeightColumns / columnsMoved, 1}, false, false);
  // Continuing with 8 moved columns, a [64, 128] weight was reshaped to [64, 8, 16, 1] and now
  // becomes [64, 16, 1, 8]. Column 35 = 2 * 16 + 3 ends at index 3 of dimension 1 and index 2 of
  // dimension 3.
  packed.reorderDims({0, 2, 3, 1});
  node.setPackedPlainWeights({packed});
  md.mapping = mappingOf({0, 1, 2, 3});
  // Until now this dimension repeated a single value; it becomes an ordinary one that holds the
  // moved columns.
  md.ttShape.getDim(3) = TTDim(-1, lastTile, 1);
  node.binaryOpInfo.packedToOrigPerm =
      inMapping.getIsGeneral() ? std::vector<int>{} : std::vector<int>{2};
}

// Outside the transformer modes only input o may be remapped, to the layout deduced from s. In
// them both inputs are brought to fixed mappings, so either can get a repack node.
void StepPacking::configMatMulBinaryNode(MatMulBinaryNode& node)
{
  const int o = node.getIndexOfOther();
  const int s = 1 - o;
  const HeTensorMetadata& ms = node.getInputNodes().at(s)->getOutputMetadata();
  const HeTensorMetadata& mo = node.getInputNodes().at(o)->getOutputMetadata();
  if (!isTransformerMode()) {
    node.binaryOpInfo = BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
        ms.mapping, mo.mapping, ms.ttShape, mo.ttShape, o == 0,
        circuit.getConfig().fixedBatchSize);
    const TensorDimensionMapping target = node.binaryOpInfo.newOtherMapping;
    const TTShape targetShape = node.binaryOpInfo.newOtherTtShape;
    addRemapNodeToBinaryNodeInputIfNeeded(node, target, targetShape, o);
    return;
  }
  // Taken from s before any repack node is inserted and used for both inputs, so that their tile
  // sizes agree.
  const TTShape layout = ms.ttShape.getIncompleteTileSizesAndInterleaved();
  BinaryOpInfo info;
  TensorDimensionMapping mapS, mapO;
  for (int x : {s, o}) {
    TensorDimensionMapping& mx = x == s ? mapS : mapO;
    // A plain matrix is laid out as columns, rows and a duplicated tile dimension 2, so that it
    // meets every sample of a batched partner, whose original dimension 0 lies there.
    if (node.getInputShapes().at(x).getOrder() == 2) {
      mx = mappingOf({1, 0, std::nullopt});
      (x == s ? info.dimsToDuplicateStable : info.dimsToDuplicateOther) = {2};
    } else {
      mx = mappingOf({2, 1, 0});
    }
  }
  info.outputMapping = mapO;
  addRemapNodeToBinaryNodeInputIfNeeded(node, mapS, layout, s);
  addRemapNodeToBinaryNodeInputIfNeeded(node, mapO, layout, o);
  node.binaryOpInfo = info;
}

StepCustomGenPacking::StepCustomGenPacking(TensorCircuit& circuit) : StepPacking(circuit) {}

StepCustomGenPacking::~StepCustomGenPacking() = default;

// Adds nothing to the base version, which already treats custom generation as a transformer mode.
void StepCustomGenPacking::configMatMulUnaryNode(MatMulUnaryNode& node)
{
  StepPacking::configMatMulUnaryNode(node);
}

// Builds the chain compress, view, argmax, back. Each preprocessing node goes directly in front of
// the argmax, so the one added second ends up between the compress node and the argmax.
void StepCustomGenPacking::configPolyApproxNode(PolyApproxNode& node)
{
  if (node.function != PolyApproxNode::FUNCTION_ARGMAX)
    return;
  SimulatorUtils& s = simulator();
  std::shared_ptr<TcNode> cNode = circuit.addPreprocessingNode(node, 0, REPACK_NODE);
  RepackNode& c = dynamic_cast<RepackNode&>(*cNode);
  c.method = RepackNode::REPACK_METHOD_COMPRESS_VALID_SHAPE;
  TensorCircuitUtils::prepareAddedNode(c);
  // Simulated now, because the view's shape is computed from this node's output metadata.
  s.simulateNode(c);
  const TTShape compressedShape = c.getOutputMetadata().ttShape;
  always_assert(compressedShape.getNumDims() == 3);

  const TTDim& d0 = compressedShape.getDim(0);
  const TTDim& d1 = compressedShape.getDim(1);
  const TTDim& d2 = compressedShape.getDim(2);
  // Merges the first two tile dimensions: tile sizes [4, 8, 16] become [32, 16], and original
  // sizes [2, 3, 10] become [6, 10].
  TTShape r({d0.getTileSize() * d1.getTileSize(), d2.getTileSize()});
  r.setOriginalSizes({d0.getOriginalSize() * d1.getOriginalSize(), d2.getOriginalSize()});
  // Only original dimension 2 is mapped, to the merged tile dimension 0; original dimensions 0 and
  // 1 have no tile dimension of their own.
  const TensorDimensionMapping g =
      TensorDimensionMapping::createOriginalToPackedGeneral({{}, {}, {0}}, 2);

  std::shared_ptr<TcNode> vNode = circuit.addPreprocessingNode(node, 0, REPACK_NODE);
  RepackNode& view = dynamic_cast<RepackNode&>(*vNode);
  view.method = RepackNode::REPACK_METHOD_REINTERPRET;
  view.targetShape = r;
  view.targetMapping = g;
  TensorCircuitUtils::prepareAddedNode(view);
  s.simulateNode(view);

  std::shared_ptr<TcNode> bNode = circuit.addPostprocessingNode(node, 0, REPACK_NODE);
  RepackNode& back = dynamic_cast<RepackNode&>(*bNode);
  back.method = RepackNode::REPACK_METHOD_REINTERPRET;
  TTShape unknown = compressedShape;
  // After the argmax the unused slots are not assumed to hold zeros.
  unknown.setAllUnusedSlotsUnknown();
  back.targetShape = unknown;
  // The mapping comes from the compress node, not from the view, which restores the layout of
  // three tile dimensions. The node is not simulated here, as the argmax has yet to run.
  back.targetMapping = c.getOutputMetadata().mapping;
  TensorCircuitUtils::prepareAddedNode(back);
}

} // namespace kestrova
