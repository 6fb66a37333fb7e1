// Saved-object headers (the header alone, and loading by class name), multi-party protocol messages and JSON
// parameter sets; and the records that travel inside saved neural networks without a header: tensor circuits
// holding the element-wise nodes, the layout nodes, convolution and dense nodes, or matrix products and
// polynomial nodes, or pooling, reduction and rotary nodes (each loaded into a filled circuit), and the
// broadcasting alignment of binary operations.

#include "FuzzSupport.h"

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/nn/layers/he/BinaryOpInfo.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/RepackNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SqueezeNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/nodes/UnsqueezeNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/MatMulBinaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/RotaryEncodingNode.h"
#include "circuit/LeveledRawValues.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeTraits.h"
#include "hebase/PTile.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/DirUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PlainShape.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

#include <fstream>
#include <istream>
#include <map>
#include <sstream>

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::savedBytes;
using kestrova::fuzz::withContextId;

namespace {

// Builds saved objects as seeds and loads arbitrary bytes back through the matching loaders,
// checking that a refused load leaves its target as it was. cases() ties it together: an entry
// pairs a seed function with a check that builds a fresh target, where the loader needs one, and
// hands keepsTargetOnRefusal one callback that saves and one that loads. The circuit builders
// serve twice, as the source of seeds and as the filled target. Tiles, encoders and context ids
// come from the one context returned here, except for the protocol message seeds, which are made
// on a multi-party context of their own. Bodies tied to a context mostly pass through
// withContextId first, so that their stored id matches the live context.
const MockupContext& mockup()
{
  // Initialised on the first call and kept until the program ends, so the returned reference stays
  // valid and the context id is the same for seeds, targets and loads. protocolMessageSeeds
  // repeats these four numbers for its own context; change them together.
  static const std::shared_ptr<MockupContext> he = fuzz::initialisedMockup(16, 4, 20, 30);
  return *he;
}

/// Saves of a CTile and a PTile of the mockup context: headers followed by real bodies (message tiles are
/// never saved; their loader refuses every input).
std::vector<std::string> tileSeeds()
{
  const MockupContext& he = mockup();
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3});
  PTile p(he);
  enc.encode(p, std::vector<double>{4, 5});
  // The tiles are filled before they are saved, so the bytes hold a header followed by a body with
  // data in it.
  return {savedBytes([&](std::ostream& o) { c.save(o); }), savedBytes([&](std::ostream& o) { p.save(o); })};
}

/// Saves of protocol messages of a multi-party mockup context of the same parameters: without payload, and with
/// a tile, a tile tensor and encrypted data as payloads (the headers inside carry that context's id, which
/// withContextId replaces by the live one).
std::vector<std::string> protocolMessageSeeds()
{
  // The lambda runs once, on the first call, so repeated calls share one context and one id. It is
  // separate from mockup() because the multi-party settings have to be in the requirement before
  // init is called.
  static const std::shared_ptr<MockupContext> he = [] {
    HeConfigRequirement req = HeConfigRequirement::insecure(16, 4, 20, 30);
    MultiPartyConfig config;
    // Participant 2 is both a key owner and the aggregator here, while participant 1 is the
    // initiator and the other key owner.
    config.participantId = 2;
    config.keyOwnersIds = {1, 2};
    config.initiatorId = 1;
    config.aggregatorId = 2;
    // The settings are copied into the requirement, so they must be complete by this line; a later
    // change to config would not reach init.
    req.multiPartyConfig = config;
    auto c = std::make_shared<MockupContext>();
    c->init(req);
    return c;
  }();
  auto tile = std::make_shared<CTile>(*he);
  Encoder(*he).encodeEncrypt(*tile, std::vector<double>{1, -2, 3});
  auto tensor = std::make_shared<CTileTensor>(*he);
  DoubleTensor vals({2, 3});
  vals.init(std::vector<int>{2, 3}, std::vector<double>{1, 2, 3, 4, 5, 6}, false);
  // A tile of shape [2, 8] has 16 slots, so the 2 x 3 = 6 values fit in a single tile and leave 10
  // slots over.
  TTEncoder(*he).encodeEncrypt(*tensor, TTShape({2, 8}), vals);
  EncryptedBatch batch(*he);
  // The same tensor goes into the batch and, further down, straight into a message, so one
  // encryption feeds two kinds of payload.
  batch.addItem(tensor);
  auto data = std::make_shared<EncryptedData>(*he);
  data->addBatch(batch);
  // This message gets no payload, just an explicit context id; the three after it carry exactly
  // one payload each, so between them the seeds reach each payload branch separately.
  ProtocolMessage empty(*he, PROTOCOL_INIT, MP_AGGREGATOR, 2);
  empty.impl->setContextId(12345);
  ProtocolMessage withTile(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  withTile.impl->setCTile(tile);
  ProtocolMessage withTensor(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  withTensor.impl->setCTileTensor(tensor);
  ProtocolMessage withData(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  withData.impl->setEncryptedData(data);
  std::vector<std::string> res;
  // The list holds pointers because an initializer list of the messages themselves would copy
  // them; they are locals that outlive the loop.
  for (const ProtocolMessage* m : {&empty, &withTile, &withTensor, &withData})
    res.push_back(savedBytes([&](std::ostream& o) { m->save(o); }));
  return res;
}

/// Saves of objects of the context-free registry: raw values in their complex and real forms.
std::vector<std::string> contextFreeSeeds()
{
  // The first value has an imaginary part (1 + 2i), so this set needs the complex form.
  circuit::LeveledRawValues complexValues({{1, 2}, {3, 0}}, 2);
  circuit::LeveledRawValues realValues({{1, 0}, {-0.5, 0}}, 1);
  // Must come before the save: it switches the values to the real form, which suits them because
  // both imaginary parts are zero.
  realValues.compress();
  return {savedBytes([&](std::ostream& o) { complexValues.save(o); }),
          savedBytes([&](std::ostream& o) { realValues.save(o); })};
}

PublicFunctions somePublicFunctions()
{
  // Returned by value, so the two parameter cases built from it each hold an independent copy. The
  // steps include a negative one, so the sign has to survive saving and loading.
  PublicFunctions pf;
  pf.setRotate(CUSTOM_ROTATIONS);
  pf.setRotationSteps({1, -3, 8});
  return pf;
}

/// The alignment of a [2, 3, 4] operand with a [2, 1, 4] one in [2, 4, 4] tiles.
BinaryOpInfo someBinaryOpInfo()
{
  TTShape stable({2, 4, 4});
  // The middle dimension holds 3 elements in a tile of 4, so one position is unused. The other
  // operand has size 1 there, which is what makes this a broadcast and not a plain element-wise
  // match.
  stable.setOriginalSizes({2, 3, 4});
  TTShape other({2, 4, 4});
  other.setOriginalSizes({2, 1, 4});
  const TensorDimensionMapping m = TensorDimensionMapping::createTrivial(3);
  // The same mapping is passed for both operands, so their original sizes in the middle dimension,
  // 3 against 1, are the one difference between the two sides.
  BinaryOpInfo info = BinaryBroadcastingUtils::deduceElementWiseInfo(m, m, stable, other, false);
  // Set after the deduction, replacing whatever it left in this field, so the record always has a
  // non-empty permutation with a -1 in it. Setting it earlier would be lost, since info is
  // assigned as a whole.
  info.packedToOrigPerm = {0, -1, 2};
  return info;
}

/// A circuit: input, the three nodes with a constant and the three of two inputs, their records filled.
TensorCircuit elementwiseCircuit(bool withAlignment)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  // Tracks the end of the chain. It points to a const node because it is used solely as an input
  // of the next one; fields are set through the typed pointer inside the loops.
  std::shared_ptr<const TcNode> last = in;
  DoubleTensor constant({4, 1});
  constant.init(std::vector<double>{1, -2, 0.5, 3}, false);
  for (NodeType type : {ADD_UNARY_NODE, SUB_UNARY_NODE, MUL_UNARY_NODE}) {
    // The cast gives null for a node of another class, and the result is used at once, so a type
    // added to this list must be one that addNode builds as an ElementwiseBroadcastingUnaryNode.
    auto node = std::dynamic_pointer_cast<ElementwiseBroadcastingUnaryNode>(tc.addNode(type, {last}));
    // The declared shape has to agree with the constant set on the next line: both are [4, 1] and
    // both use weight index 0.
    node->setPlainWeightShape(0, {4, 1});
    node->setPlainWeight(0, constant);
    // True for the addition and the multiplication, false for the subtraction, so both values of
    // the flag occur in one saved circuit.
    node->isWeightFirst = type != SUB_UNARY_NODE;
    if (withAlignment)
      node->binaryOpInfo = someBinaryOpInfo();
    last = node;
  }
  for (NodeType type : {ADD_BINARY_NODE, SUB_BINARY_NODE, MUL_BINARY_NODE}) {
    // The second input is always the circuit's input while the first is the previous node, so with
    // both loops done the circuit has 1 + 3 + 3 = 7 nodes.
    auto node = std::dynamic_pointer_cast<BinaryOpNode>(tc.addNode(type, {last, in}));
    node->otherScaleRatio = 0.5;
    if (withAlignment)
      node->binaryOpInfo = someBinaryOpInfo();
    last = node;
  }
  return tc;
}

/// A circuit of the layout nodes and the scale node, their own fields filled: reshape, transpose, flatten,
/// squeeze, unsqueeze, a concatenation with the input, a repack and a scale node.
TensorCircuit layoutCircuit()
{
  // No context is set on this circuit, so its case passes the body on without replacing a context
  // id.
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto reshape = std::dynamic_pointer_cast<ReshapeNode>(tc.addNode(RESHAPE_NODE, {in}));
  reshape->newShape = PlainShape({-1, 2, 3}, 0);
  reshape->metadataOnly = true;
  auto transpose = std::dynamic_pointer_cast<TransposeNode>(tc.addNode(TRANSPOSE_NODE, {reshape}));
  transpose->perm = {0, 2, 1};
  // Has one entry more than perm: dimensions 1 and 2 swap in both, and the fourth stays in place.
  transpose->packedPerm = {0, 2, 1, 3};
  auto flatten = std::dynamic_pointer_cast<FlattenNode>(tc.addNode(FLATTEN_NODE, {transpose}));
  flatten->flattenTileTensor = false;
  auto squeeze = std::dynamic_pointer_cast<SqueezeNode>(tc.addNode(SQUEEZE_NODE, {flatten}));
  squeeze->axes = {1, 3};
  auto unsqueeze = std::dynamic_pointer_cast<UnsqueezeNode>(tc.addNode(UNSQUEEZE_NODE, {squeeze}));
  unsqueeze->axes = {2};
  auto concat = std::dynamic_pointer_cast<ConcatNode>(tc.addNode(CONCAT_NODE, {unsqueeze, in}));
  concat->axis = 1;
  concat->packedAxis = 1;
  // Gives the concatenation the same filled alignment record that the element-wise nodes carry, so
  // that record is also read in the middle of a different node's fields.
  concat->binaryOpInfo = someBinaryOpInfo();
  auto repack = std::dynamic_pointer_cast<RepackNode>(tc.addNode(REPACK_NODE, {concat}));
  repack->method = RepackNode::REPACK_METHOD_REMAP;
  repack->dim = 1;
  repack->dim2 = 2;
  // The element type is spelled out because the mapping takes optional entries; the three given
  // here are all present, with the first two swapped.
  repack->targetMapping = TensorDimensionMapping(std::vector<std::optional<int>>{1, 0, 2});
  repack->targetShape = TTShape({2, 4, 4});
  repack->targetShape.setOriginalSizes({2, 3, 4});
  // Both shapes describe tiles of 32 slots, 2 x 4 x 4 for the target and 4 x 8 for the original;
  // keep the products equal when changing either.
  repack->origShape = TTShape({4, 8});
  tc.addNode(SCALE_NODE, {repack});
  return tc;
}

/// A circuit on the mockup context: input, a convolution node (its plan, dims and, with withFilters, its
/// encoded filters), then an interleaved dense node and a standard one.
TensorCircuit convolutionDenseCircuit(bool withFilters)
{
  TensorCircuit tc{TensorCircuitConfig()};
  // Set before the nodes are added. The filters below are built on the same context, and the case
  // replaces the id in the body by this context's id to match.
  tc.setHeContext(mockup());
  auto in = tc.addNode(INPUT_NODE, {});
  auto conv = std::dynamic_pointer_cast<ConvolutionNode>(tc.addNode(CONV_2D_NODE, {in}));
  conv->filterRows = 2;
  conv->filterCols = 2;
  conv->strideRows = 2;
  conv->paddingMode = 1;
  conv->padding = Padding2d(1, 0, 1, 0);
  conv->numFilters = 2;
  conv->interleaved = true;
  // One entry for each of the five tile dimensions. The two that are not -1 sit at indices 1 and
  // 2, the same indices as rowsDim and colsDim below.
  conv->convInfo.interleavedExternalSizes = {-1, 2, 2, -1, -1};
  conv->convInfo.rowsStride = 2;
  conv->convInfo.colsStride = 1;
  conv->convInfo.rowsInternalStride = 1;
  conv->convInfo.colsInternalStride = 1;
  conv->rowsDim = 1;
  conv->colsDim = 2;
  conv->channelsDim = 0;
  conv->filtersDim = 3;
  // Without this block the filters member stays as the node's constructor left it, which gives a
  // second saved form of the same node.
  if (withFilters) {
    TTShape shape;
    // Dimensions are numbered in the order they are added, so this is index 0, the channels,
    // followed by rows, columns, filters and a fifth one. Reordering these calls would break the
    // indices given to setDims.
    shape.addDim(TTDim(1, 1));
    shape.addDim(TTDim(4, 2, 1, false, true));
    shape.addDim(TTDim(4, 2, 1, false, true));
    shape.addDim(TTDim(1, 2));
    shape.addDim(TTDim(2, 2));
    TTConvConfig config(mockup(), shape, 2, true);
    // These repeat what the node says about itself: rows 1, columns 2, filters 3 and channels 0 as
    // dimension indices, and a 2 x 2 filter. Change both places together.
    config.setDims(1, 2, 3, {0}).setFilterSizes(2, 2).setChainIndices(3, 2);
    DoubleTensor filters({2, 2, 1, 2});
    // The shape [2, 2, 1, 2] needs 2 x 2 x 1 x 2 = 8 values, as listed. Its last size is 2, like
    // numFilters, and the bias below has one value for each of those two filters.
    filters.init(std::vector<double>{1, -1, 2, -2, 0.5, 3, -3, 4}, false);
    DoubleTensor bias({2});
    bias.init(std::vector<double>{0.25, -0.75}, false);
    conv->filters = std::make_shared<TTConvFilters>(config, &filters, &bias);
  }
  auto dense = std::dynamic_pointer_cast<FcNode>(tc.addNode(FULLY_CONNECTED_NODE, {conv}));
  dense->units = 3;
  dense->interleaved = true;
  dense->flattenSummedDims = true;
  dense->rowsDim = 1;
  dense->colsDim = 2;
  dense->channelsDim = 0;
  dense->batchDim = 4;
  dense->rowsSize = 2;
  dense->colsSize = 4;
  dense->channelsSize = 2;
  auto standard = std::dynamic_pointer_cast<FcNode>(tc.addNode(FULLY_CONNECTED_NODE, {dense}));
  standard->units = 1;
  standard->useBias = false;
  // The dense node above fills the interleaved fields; this one leaves them alone and fills the
  // alignment lists instead. The three one-element lists hold different indices, so lists read
  // back in the wrong order would not compare equal.
  standard->binaryOpInfo.packedToOrigPerm = {0, 1, 2};
  standard->binaryOpInfo.dimsToDuplicateOther = {2};
  standard->binaryOpInfo.dimsToDuplicateStable = {1};
  standard->binaryOpInfo.dimsToSumOver = {0};
  return tc;
}

/// A circuit on the mockup: the two matrix products, a polynomial with two encrypted coefficient tiles and an
/// approximation node, their records filled.
TensorCircuit matMulPolyCircuit()
{
  TensorCircuit tc{TensorCircuitConfig()};
  tc.setHeContext(mockup());
  auto in = tc.addNode(INPUT_NODE, {});
  // The input is used for both operands, so the product needs no second input node.
  auto product = std::dynamic_pointer_cast<MatMulBinaryNode>(tc.addNode(MATMUL_BINARY_NODE, {in, in}));
  product->binaryOpInfo = someBinaryOpInfo();
  auto weights = std::dynamic_pointer_cast<MatMulUnaryNode>(tc.addNode(MATMUL_UNARY_NODE, {product}));
  weights->weightIsLeft = false;
  weights->weightsMultiplier = 0.5;
  weights->matMulMethod = DIAGONALIZED_MAT_VEC;
  weights->binaryOpInfo = someBinaryOpInfo();
  // Declares a weight shape without setting any values, unlike the constants in
  // elementwiseCircuit, so the record is saved with a shape alone.
  weights->setPlainWeightShape(0, {4, 2});
  auto poly = std::dynamic_pointer_cast<PolyNode>(tc.addNode(POLY_NODE, {weights}));
  poly->activationType = PolyNode::polyActivation;
  poly->coefs = {0.5, -1, 2};
  // Each value is twice the one in coefs (0.5 to 1, -1 to -2, 2 to 4), so the two lists have equal
  // length but cannot be mistaken for each other.
  poly->actualCoeffs = {1, -2, 4};
  poly->negation = true;
  for (double v : {1.0, -2.0}) {
    // The tile is created in place first and then encrypted into through back(). That reference is
    // used at once, before the next emplace_back, which may move the elements.
    poly->encryptedCoefs.emplace_back(mockup());
    Encoder(mockup()).encodeEncrypt(poly->encryptedCoefs.back(), std::vector<double>(16, v));
  }
  auto approx = std::dynamic_pointer_cast<PolyApproxNode>(tc.addNode(POLY_APPROX_NODE, {poly}));
  approx->function = PolyApproxNode::FUNCTION_GELU;
  approx->method = PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID;
  approx->composition = "g3_g1_f3";
  approx->maxDiff = 2;
  approx->gRep = 5;
  return tc;
}

/// A circuit of the nodes that pool, reduce and encode positions, with every field of their records set:
/// average pooling with a stride plan, a sum and a mean reduction, and a rotary node with its tables.
TensorCircuit poolReduceRotaryCircuit()
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto pool = std::dynamic_pointer_cast<AveragePoolingNode>(tc.addNode(AVERAGE_POOLING_NODE, {in}));
  pool->filterRows = 2;
  pool->filterCols = 3;
  pool->strideRows = 2;
  pool->strideCols = 1;
  pool->padding = Padding2d(1, 0, 1, 0);
  // Four entries here, against five for the convolution node. Indices 1 and 2 are again the rows
  // and columns dimensions, with the differing sizes 2 and 4 so that a swap would show.
  pool->convInfo.interleavedExternalSizes = {-1, 2, 4, -1};
  pool->convInfo.rowsStride = 2;
  pool->convInfo.colsStride = 1;
  pool->convInfo.rowsInternalStride = 1;
  pool->convInfo.colsInternalStride = 2;
  pool->usePhysicalPadding = true;
  pool->rowsDim = 1;
  pool->colsDim = 2;
  pool->channelsDim = 0;
  auto sum = std::dynamic_pointer_cast<ReduceSumNode>(tc.addNode(REDUCE_SUM_NODE, {pool}));
  sum->axis = 2;
  sum->keepDims = true;
  // Two reduced dimensions here and one in the mean node below, so the list is saved at two
  // different lengths.
  sum->reducedDims = {1, 3};
  sum->reducedDimSize = 6;
  auto mean = std::dynamic_pointer_cast<ReduceMeanNode>(tc.addNode(REDUCE_MEAN_NODE, {sum}));
  mean->axis = 1;
  mean->reducedDims = {2};
  mean->reducedDimSize = 4;
  auto rotary = std::dynamic_pointer_cast<RotaryEncodingNode>(tc.addNode(ROTARY_ENCODING_NODE, {mean}));
  rotary->embeddingMatrixBase = 100;
  rotary->sequenceDim = 0;
  rotary->headsDim = 1;
  rotary->hiddenDim = 2;
  rotary->size1 = 2;
  rotary->size2 = 2;
  // The product of the two sizes above, 2 x 2 = 4; it is stored separately, so it has to be kept
  // in step by hand.
  rotary->size1And2 = 4;
  rotary->fitsOneTile = true;
  rotary->cosWeights = DoubleTensor({3, 1, 4});
  // Fills the 3 x 1 x 4 = 12 entries with one constant instead of real cosines. That is enough
  // because the circuit is saved and loaded here, not run; the sine table uses a different
  // constant so the two stay distinguishable.
  rotary->cosWeights.init({3, 1, 4}, 0.5);
  rotary->sinWeights = DoubleTensor({3, 1, 4});
  rotary->sinWeights.init({3, 1, 4}, -0.25);
  return tc;
}

/// A parameter-set case: load (through loadFn) into a copy of original, which must stay as it was when refused.
template <class P, class LoadFn>
FuzzCase parameterCase(const char* name, const P& original, LoadFn loadFn)
{
  // P must be copyable and default-constructible and have a save method. The lambdas capture
  // original by value because they are kept in the case table and run long after the argument,
  // sometimes a temporary, is gone.
  return {name,
          [original] {
            // Four starting points: the filled object, a default-constructed one, and the two
            // smallest JSON documents, a null and an empty object.
            return std::vector<std::string>{savedBytes([&](std::ostream& o) { original.save(o); }),
                                            savedBytes([&](std::ostream& o) { P().save(o); }), "null\n", "{}\n"};
          },
          [name, original, loadFn](const std::string& body) {
            // A new copy for each body, so an input that loads successfully cannot change the
            // state the next input starts from.
            P target = original;
            keepsTargetOnRefusal(
                name, body, [&](std::ostream& o) { target.save(o); }, [&](std::istream& in) { loadFn(target, in); });
          }};
}

/// Measures files as the backends read them: the shipped SEAL table and a small nested one.
std::vector<std::string> measuresSeeds()
{
  std::vector<std::string> out;
  std::ifstream in(getResourcesDir() + "/optimizer/seal.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that cannot be opened leaves the text empty without throwing, and the seed is then
  // skipped; the small document below is always added, so the list is never empty.
  if (!text.str().empty())
    out.push_back(text.str());
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: read through one it would become
  // 9007199254740992. The seed therefore tells a true 64-bit integer path from one that passes
  // through floating point.
  out.push_back(R"({"time": {"add": {"2048": {"0": 12, "1": 9007199254740993}}}, "size": {"ctile": {"2048": {"0": 65536}}}})");
  return out;
}

const std::vector<FuzzCase>& cases()
{
  // Built once, on the first call, and returned by reference afterwards. Building it already
  // creates the mockup context, because the traits case copies that context's traits.
  static const std::vector<FuzzCase> all = [] {
    return std::vector<FuzzCase>{
        {"header", tileSeeds,
         [](const std::string& body) {
           // The target is a header with its class name and context id already set, so a refused
           // load has something it could damage. The body goes in with its own context id, not a
           // replaced one.
           SaveableHeader target("CTile", mockup().getContextId());
           keepsTargetOnRefusal(
               "header", body, [&](std::ostream& o) { target.save(o); },
               [&](std::istream& in) { target.load(in); });
         }},
        {"byname", tileSeeds,
         [](const std::string& body) {
           // Loading by name creates its own object, so there is no target to compare: the save
           // callback writes nothing and the loaded result is dropped. The id is replaced first,
           // since otherwise a body saved under another context would carry an id that is not the
           // live one.
           keepsTargetOnRefusal(
               "by-name", withContextId(body, mockup().getContextId()), [](std::ostream&) {},
               [](std::istream& in) { Saveable::load(mockup(), in); });
         }},
        {"byname-nocontext", contextFreeSeeds,
         [](const std::string& body) {
           // These objects belong to no context, so the body is used as it is, with no id to
           // replace.
           keepsTargetOnRefusal(
               "context-free by-name", body, [](std::ostream&) {},
               [](std::istream& in) { Saveable::loadWithoutContext(in); });
         }},
        parameterCase("publicfunctions", somePublicFunctions(),
                      [](PublicFunctions& t, std::istream& in) { t.load(in); }),
        parameterCase("traits", mockup().getTraits(), [](HeTraits& t, std::istream& in) { t.load(in); }),
        {"elementwisecircuit",
         [] {
           return std::vector<std::string>{
               savedBytes([](std::ostream& o) { elementwiseCircuit(true).save(o); }),
               savedBytes([](std::ostream& o) { elementwiseCircuit(false).save(o); })};
         },
         [](const std::string& body) {
           // The target always has its alignment records filled, even when the body comes from the
           // seed without them, so a load also has to deal with fields that already hold values.
           TensorCircuit target = elementwiseCircuit(true);
           keepsTargetOnRefusal(
               "element-wise circuit", body, [&](std::ostream& o) { target.save(o); },
               [&](std::istream& in) { target.load(in); });
         }},
        {"binaryopinfo",
         [] {
           return std::vector<std::string>{savedBytes([](std::ostream& o) { someBinaryOpInfo().save(o); }),
                                           savedBytes([](std::ostream& o) { BinaryOpInfo().save(o); })};
         },
         [](const std::string& body) {
           // Starts filled, while one of the two seeds is a default record, so a load that
           // succeeds may have to empty lists and not just fill them.
           BinaryOpInfo target = someBinaryOpInfo();
           keepsTargetOnRefusal(
               "binary operation alignment", body, [&](std::ostream& o) { target.save(o); },
               [&](std::istream& in) { target.load(in); });
         }},
        parameterCase("publicfunctions-parse", somePublicFunctions(),
                      [](PublicFunctions& t, std::istream& in) { t.schemeParse(in, true); }),
        {"measuresfile", measuresSeeds,
         [](const std::string& body) {
           // The reading of a backend's measures file: every value a 64-bit integer.
           std::map<std::string, int64_t> target{{"time.add.2048.0", 1}};
           keepsTargetOnRefusal(
               "measures file", body,
               [&](std::ostream& o) {
                 // The map iterates in key order, so equal contents always give the same text and
                 // the comparison does not depend on insertion order.
                 for (const auto& [key, value] : target)
                   o << key << '=' << value << '\n';
               },
               [&](std::istream& in) {
                 JsonWrapper jw;
                 jw.load(in);
                 // The target is assigned last, after both the parse and the conversion have
                 // succeeded; an exception from either leaves the earlier entry in place.
                 target = jw.getAsInt64Map();
               });
         }},
        // Appended last: the selector byte of the cases above stays as it was.
        {"byname-message", protocolMessageSeeds,
         [](const std::string& body) {
           // The seeds were saved on the multi-party context, so replacing the id matters here
           // even for an unchanged seed: it would otherwise name a context other than the one
           // passed to load.
           keepsTargetOnRefusal(
               "message by-name", withContextId(body, mockup().getContextId()), [](std::ostream&) {},
               [](std::istream& in) { Saveable::load(mockup(), in); });
         }},
        {"message", protocolMessageSeeds,
         [](const std::string& body) {
           // A message that already holds fields and a payload: a refused load leaves it as it was.
           ProtocolMessage target(mockup());
           target.impl->setSourceParticipantId(7);
           target.impl->setToBeReceivedOnRound(3);
           // Differs from the 12345 in the payload-free seed, so a context id taken over from that
           // body before a refusal would show up in the comparison.
           target.impl->setContextId(99);
           CTile tile(mockup());
           Encoder(mockup()).encodeEncrypt(tile, std::vector<double>{4, 5});
           // The message receives a shared pointer to a const copy, so the tile has to be
           // encrypted before this line.
           target.impl->setCTile(std::make_shared<const CTile>(tile));
           keepsTargetOnRefusal(
               "message", withContextId(body, mockup().getContextId()),
               [&](std::ostream& o) { target.save(o); }, [&](std::istream& in) { target.load(in); });
         }},
        {"layoutcircuit",
         [] { return std::vector<std::string>{savedBytes([](std::ostream& o) { layoutCircuit().save(o); })}; },
         [](const std::string& body) {
           TensorCircuit target = layoutCircuit();
           keepsTargetOnRefusal(
               "layout circuit", body, [&](std::ostream& o) { target.save(o); },
               [&](std::istream& in) { target.load(in); });
         }},
        {"convolutiondensecircuit",
         [] {
           return std::vector<std::string>{
               savedBytes([](std::ostream& o) { convolutionDenseCircuit(true).save(o); }),
               savedBytes([](std::ostream& o) { convolutionDenseCircuit(false).save(o); })};
         },
         [](const std::string& body) {
           // The target has its filters in place, and the seeds come with and without them, so a
           // body can replace existing filters or bring none.
           TensorCircuit target = convolutionDenseCircuit(true);
           keepsTargetOnRefusal(
               "convolution and dense circuit", withContextId(body, mockup().getContextId()),
               [&](std::ostream& o) { target.save(o); }, [&](std::istream& in) { target.load(in); });
         }},
        {"matmulpolycircuit",
         [] { return std::vector<std::string>{savedBytes([](std::ostream& o) { matMulPolyCircuit().save(o); })}; },
         [](const std::string& body) {
           // The polynomial node in this circuit holds encrypted tiles of the mockup context,
           // which is why the body's context id is replaced before loading.
           TensorCircuit target = matMulPolyCircuit();
           keepsTargetOnRefusal(
               "matrix-product and polynomial circuit", withContextId(body, mockup().getContextId()),
               [&](std::ostream& o) { target.save(o); }, [&](std::istream& in) { target.load(in); });
         }},
        {"poolreducerotarycircuit",
         [] {
           return std::vector<std::string>{savedBytes([](std::ostream& o) { poolReduceRotaryCircuit().save(o); })};
         },
         [](const std::string& body) {
           // Like the layout circuit, this one is built without a context, so the body is passed
           // on unchanged.
           TensorCircuit target = poolReduceRotaryCircuit();
           keepsTargetOnRefusal(
               "pooling, reduction and rotary circuit", body, [&](std::ostream& o) { target.save(o); },
               [&](std::istream& in) { target.load(in); });
         }},
    };
  }();
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
