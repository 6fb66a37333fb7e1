// Node weights under HE and lazy mode on SEAL CKKS at 8192 slots: encoding
// a 512 x 512 weight (encryptWeights), and one forward pass of a
// batch-normalisation node, with lazy mode NONE, LAZY_ENCODING and
// LAZY_LOADING (the benchmark argument). The weights are encoded (the model
// is not encrypted), the one kind of weight that every lazy mode accepts.
// Counters of the forward pass: the bytes of the node's weights that stay
// awake between passes, and the heap the weights hold between passes.
// BM_BatchNormWakeWeights times what laziness adds to a pass: waking each
// weight once (a decode, or a load from the file).
//
// Forward passes of the element-wise nodes Add_Binary, Mul_Binary and
// Mul_Unary on [4, 16, 128] tensors in [4, 16, 128] tiles (a context with
// rotations), without broadcasting (argument 0) and with one operand of size
// 1 along dim 1 (argument 1: the other operand, or the input of Mul_Unary,
// is duplicated along it), next to the bare tile-tensor operations they
// stand for: a copy, a copy and the operation, and duplicateOverDim.
//
// Forward passes of the layout nodes on rotatingContext() at chain index 3:
// reshape settled by the mapping and reshape that moves data, transpose,
// squeeze, unsqueeze, flatten without and with flattening, next to a bare
// copy of the same tensor; and a "remap" repack that swaps the first two of
// three packed dims of a [64, 64, 2] tensor, by the diagonal transposition
// (equal scales), by the general remapping (output scale twice the input's)
// and as the bare general remapping at an unchanged scale.
//
// Convolution and dense layers at 8192 slots, on 1 and 4 threads (the
// argument): an interleaved convolution of 16 images 28 x 28 (1 channel,
// 4 filters 3 x 3, "same" padding) next to TTConvolutionInterleaved alone on
// the input the node prepares; a standard dense layer 784 -> 100 next to
// its tile-tensor operations (copy, duplication, multiply-and-sum, bias);
// and an interleaved dense layer 784 -> 100 over the same images next to the
// product, the tile sums, the one relinearisation and rescale and the
// in-tile sums it calls.
//
// Matrix products and the polynomial activation: a product by a 128 x 128
// weight of [64, 128] input rows (MULTIPLY_AND_SUM), a product of two
// [4, 16, 16] tensors, and a degree-4 polynomial activation with plain and
// with encrypted coefficients, each next to the tile-tensor operations it
// calls (BM_MatMulBareOps, BM_PolyEvalBare). BM_PolyForward reports the
// chain indexes the evaluation consumed, normalised (monic) and not.
//
// Average pooling 2 x 2 with stride 2 of 16 images 28 x 28 x 4 channels on
// 1 and 4 threads, next to TTConvolutionInterleaved without filters on the
// same input; the sum and mean reductions of a [16, 4, 128] tensor over its
// last axis; and the rotary encoding of a [L, 4, 128] tensor (size1 =
// size2 = 32) by rotations inside one tile (hidden tiles of 128) and by tile
// placement (hidden tiles of 32), with the chain indexes it consumed.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <malloc.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tc/nodes/MatMulBinaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/TensorCircuitUtils.h"
#include "hebase/InternalFlags.h"
#include "math/TTFunctionEvaluator.h"
#include "ai/HeProfile.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/RepackNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/RotaryEncodingNode.h"
#include "ai/tc/nodes/SqueezeNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/nodes/UnsqueezeNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/MatrixEvaluator.h"
#include "math/PTileTensor.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTEncoder.h"
#include "math/TTRemapOps.h"
#include "math/TensorDimensionMapping.h"
#include "support/ToyHe.h"
#include "support/WeightedSquarePlain.h"

using namespace kestrova;

namespace {

// One SEAL context for every benchmark of this program.
const SealCkksContext& context()
{
  static const std::shared_ptr<SealCkksContext> he = [] {
    auto ctx = std::make_shared<SealCkksContext>();
    HeConfigRequirement req = HeConfigRequirement::insecure(8192, 3, 40, 20);
    req.publicFunctions.setRotate(NO_ROTATIONS);
    ctx->init(req);
    return ctx;
  }();
  return *he;
}

// A context with the default rotations, for the duplications of broadcasting.
const SealCkksContext& rotatingContext()
{
  static const std::shared_ptr<SealCkksContext> he = [] {
    auto ctx = std::make_shared<SealCkksContext>();
    ctx->init(HeConfigRequirement::insecure(8192, 3, 40, 20));
    return ctx;
  }();
  return *he;
}

// A new directory for lazily loaded weights.
std::string lazyDir()
{
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kestrova-tc-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a directory for lazy weights");
  return pattern;
}

// The test model with an unencrypted profile of the given lazy mode.
struct Owner
{
  explicit Owner(LazyMode lazy, const SealCkksContext& he = context()) : he(he), model(he)
  {
    PlainModelHyperParams hp;
    hp.setPhi(std::vector<double>(12, 0.25));
    plain.init(hp, {}, {});
    HeProfile p = HeProfile::createForTest(he.getHeConfigRequirement(),
                                           TTShape({4, 2, 1024}), ToyHe::MODE_NAME, 0,
                                           false, false, lazy,
                                           he.getContextFileHeaderCode());
    if (lazy == LAZY_LOADING) {
      dir = lazyDir();
      nlohmann::json j = nlohmann::json::parse(p.toString());
      j["lazy_load_dir"] = dir;
      p.fromString(j.dump());
    }
    model.encode(plain, p);
    config.isEncryptedMode = false;
  }
  ~Owner()
  {
    if (!dir.empty())
      std::filesystem::remove_all(dir);
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  void attach(TensorCircuit& tc)
  {
    tc.setNeuralNet(&model);
    tc.setNeuralNetConfig(&options);
    tc.setHeContext(he);
  }

  const SealCkksContext& he;
  WeightedSquarePlain plain;
  ToyHe model;
  NeuralNetConfig options;
  TensorCircuitConfig config;
  std::string dir;
};

// A node with one weight and the node base's weight handling.
class OneWeightNode : public TcNode
{
public:
  OneWeightNode() : TcNode(std::vector<std::string>{"w"}) {}
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<OneWeightNode>(*this);
  }
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return "One_Weight"; }
};

DoubleTensor ramp(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 0.001 * (i % 997) - 0.4;
  return t;
}

void BM_EncryptWeights(benchmark::State& state)
{
  Owner owner(static_cast<LazyMode>(state.range(0)));
  TensorCircuit tc(owner.config);
  auto in = tc.addNode(INPUT_NODE, {});
  auto node = std::make_shared<OneWeightNode>();
  tc.addNode(node, {in});
  owner.attach(tc);
  node->setPlainWeight(0, ramp({512, 512}));
  node->getWeightMetadata().resize(1);
  HeTensorMetadata& md = node->getWeightMetadata()[0];
  md.mapping = TensorDimensionMapping::createTrivial(2);
  md.ttShape = TTShape({64, 128});
  md.ttShape.setOriginalSizes({512, 512});
  md.chainIndex = 2;
  for (auto _ : state)
    node->encryptWeights();
}

// The bytes the process holds allocated on its heap (the resident set
// itself moves in whole pages and keeps freed memory, too coarse for a few
// weight tiles).
int64_t heapInUseBytes()
{
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

// A batch-normalisation node ready for forward passes, with its input; the
// heap grown by the node's weights is measured around stepInitHe.
struct BatchNormSetup
{
  explicit BatchNormSetup(LazyMode lazy) : owner(lazy), tc(owner.config)
  {
    auto in = tc.addNode(INPUT_NODE, {});
    bn = std::make_shared<BatchNormNode>();
    tc.addNode(bn, {in});
    owner.attach(tc);
    in->setInputShapes({PlainShape({4, 16, 8, 8}, 0)});
    in->stepValidateAndInitPlainInfo();
    bn->stepValidateAndInitPlainInfo();
    for (int i = 0; i < 4; ++i)
      bn->setPlainWeight(i, ramp({16}));
    DoubleTensor ones;
    ones.init({16}, 1.0);
    bn->setPlainWeight(1, ones);
    HeTensorMetadata& md = in->getOutputMetadata();
    md.mapping = TensorDimensionMapping::createTrivial(4);
    md.ttShape = TTShape({4, 16, 8, 16});
    md.ttShape.setOriginalSizes({4, 16, 8, 8});
    md.chainIndex = 3;
    in->initScaleHandlingMembers();
    bn->initScaleHandlingMembers();
    const int64_t before = heapInUseBytes();
    bn->stepInitHe();
    weightHeap = heapInUseBytes() - before;
    x = std::make_shared<CTileTensor>(context());
    TTEncoder(context()).encodeEncrypt(*x, md.ttShape, ramp({4, 16, 8, 8}), 3);
  }

  Owner owner;
  TensorCircuit tc;
  std::shared_ptr<BatchNormNode> bn;
  std::shared_ptr<CTileTensor> x;
  int64_t weightHeap = 0;
};

// What a lazy forward pass adds to one with lazy mode NONE: waking every
// weight of the node once (a decode with LAZY_ENCODING, a load from the file
// with LAZY_LOADING) and putting it back to sleep.
void BM_BatchNormWakeWeights(benchmark::State& state)
{
  BatchNormSetup s(static_cast<LazyMode>(state.range(0)));
  for (auto _ : state)
    for (const auto& w : s.bn->getHeWeights())
      if (w && w->isSleeping()) {
        w->wakeup();
        w->sleep(false);
      }
}

void BM_BatchNormForward(benchmark::State& state)
{
  BatchNormSetup s(static_cast<LazyMode>(state.range(0)));
  const std::shared_ptr<BatchNormNode>& bn = s.bn;
  for (auto _ : state)
    benchmark::DoNotOptimize(bn->forwardHe({s.x}));
  int64_t resident = 0;
  for (const auto& w : bn->getHeWeights())
    if (w && !w->isSleeping())
      resident += w->getEstimatedMemoryUsageBytes();
  state.counters["resident_weight_bytes"] = static_cast<double>(resident);
  state.counters["weight_heap_bytes"] = static_cast<double>(s.weightHeap);
}

// ----- Element-wise nodes -----

constexpr int EW_BATCH = 4;
constexpr int EW_ROWS = 16;
constexpr int EW_COLS = 128;

// A [4, rows, 128] tensor in [4, 16, 128] tiles at chain index 3.
std::shared_ptr<CTileTensor> ewOperand(int rows)
{
  TTShape shape({EW_BATCH, EW_ROWS, EW_COLS});
  shape.setOriginalSizes({EW_BATCH, rows, EW_COLS});
  auto t = std::make_shared<CTileTensor>(rotatingContext());
  TTEncoder(rotatingContext()).encodeEncrypt(*t, shape, ramp({EW_BATCH, rows, EW_COLS}), 3);
  return t;
}

HeTensorMetadata ewMetadata(const CTileTensor& t)
{
  HeTensorMetadata md;
  md.mapping = TensorDimensionMapping::createTrivial(3);
  md.ttShape = t.getShape();
  md.chainIndex = t.getChainIndex();
  return md;
}

// One forward pass of a two-input node of type over a full operand and an
// operand of rows rows (the other operand, input 1), aligned as the
// packing step does.
void binaryForward(benchmark::State& state, NodeType type)
{
  Owner owner(NONE, rotatingContext());
  TensorCircuit tc(owner.config);
  auto in = tc.addNode(INPUT_NODE, {});
  auto a = tc.addNode(SLICE_NODE, {in});
  auto b = tc.addNode(SLICE_NODE, {in});
  auto node = std::dynamic_pointer_cast<BinaryOpNode>(tc.addNode(type, {a, b}));
  owner.attach(tc);
  const int rows = state.range(0) == 1 ? 1 : EW_ROWS;
  const auto x = ewOperand(EW_ROWS);
  const auto y = ewOperand(rows);
  a->getOutputMetadata() = ewMetadata(*x);
  b->getOutputMetadata() = ewMetadata(*y);
  node->setInputShapes({PlainShape({EW_BATCH, EW_ROWS, EW_COLS}, 0),
                        PlainShape({EW_BATCH, rows, EW_COLS}, 0)});
  node->setInputScaleFactors({1.0, 1.0});
  node->handleInputScaleFactors();
  const HeTensorMetadata& s = a->getOutputMetadata();
  const HeTensorMetadata& o = b->getOutputMetadata();
  node->binaryOpInfo =
      BinaryBroadcastingUtils::deduceElementWiseInfo(s.mapping, o.mapping, s.ttShape, o.ttShape, false);
  for (auto _ : state)
    benchmark::DoNotOptimize(node->forwardHe({x, y}));
  state.counters["duplications"] = static_cast<double>(node->binaryOpInfo.dimsToDuplicateOther.size());
}

void BM_AddBinaryForward(benchmark::State& state) { binaryForward(state, ADD_BINARY_NODE); }
void BM_MulBinaryForward(benchmark::State& state) { binaryForward(state, MUL_BINARY_NODE); }

// One forward pass of Mul_Unary with a [16, 128] constant over an input of
// rows rows.
void BM_MulUnaryForward(benchmark::State& state)
{
  Owner owner(NONE, rotatingContext());
  TensorCircuit tc(owner.config);
  auto in = tc.addNode(INPUT_NODE, {});
  auto node = std::dynamic_pointer_cast<ElementwiseBroadcastingUnaryNode>(tc.addNode(MUL_UNARY_NODE, {in}));
  owner.attach(tc);
  const int rows = state.range(0) == 1 ? 1 : EW_ROWS;
  const auto x = ewOperand(rows);
  in->setInputShapes({PlainShape({EW_BATCH, rows, EW_COLS}, 0)});
  in->stepValidateAndInitPlainInfo();
  in->getOutputMetadata() = ewMetadata(*x);
  node->setPlainWeightShape(0, {EW_ROWS, EW_COLS});
  node->setPlainWeight(0, ramp({EW_ROWS, EW_COLS}));
  node->stepValidateAndInitPlainInfo();
  in->initScaleHandlingMembers();
  node->initScaleHandlingMembers();
  node->stepInitHe();
  for (auto _ : state)
    benchmark::DoNotOptimize(node->forwardHe({x}));
  state.counters["duplications"] = static_cast<double>(node->getDimsDuplicated().size());
}

// The bare operations: 0 a copy; 1 a copy and add; 2 a copy and multiply;
// 3 a copy and a multiplication by an encoded constant; 4 a copy and
// duplicateOverDim along dim 1 of a [4, 1, 128] tensor.
void BM_BareTileTensorOps(benchmark::State& state)
{
  const auto x = ewOperand(EW_ROWS);
  const auto y = ewOperand(EW_ROWS);
  const auto narrow = ewOperand(1);
  PTileTensor constant(rotatingContext());
  TTShape cshape({EW_BATCH, EW_ROWS, EW_COLS});
  cshape.setOriginalSizes({1, EW_ROWS, EW_COLS});
  cshape.getDim(0).setFullyDuplicated();
  TTEncoder(rotatingContext()).encode(constant, cshape, ramp({1, EW_ROWS, EW_COLS}), 3);
  for (auto _ : state) {
    switch (state.range(0)) {
    case 0:
      benchmark::DoNotOptimize(CTileTensor(*x));
      break;
    case 1: {
      CTileTensor r(*x);
      r.add(*y);
      benchmark::DoNotOptimize(r);
      break;
    }
    case 2: {
      CTileTensor r(*x);
      r.multiply(*y);
      benchmark::DoNotOptimize(r);
      break;
    }
    case 3: {
      CTileTensor r(*x);
      r.multiplyTileTensor(constant);
      benchmark::DoNotOptimize(r);
      break;
    }
    default: {
      CTileTensor r(*narrow);
      r.duplicateOverDim(1);
      benchmark::DoNotOptimize(r);
      break;
    }
    }
  }
}

// ----- Layout nodes -----

// node fed by an input node laid out by mapping and layout (original sizes
// set, the batch real), HE-initialised, with an encrypted input.
struct LayoutSetup
{
  LayoutSetup(const std::shared_ptr<TcNode>& node,
              const PlainShape& shape,
              const TensorDimensionMapping& mapping,
              const TTShape& layout,
              double outputScale = 1.0,
              const SealCkksContext& he = rotatingContext())
      : owner(NONE, he), tc(owner.config), node(node)
  {
    auto in = tc.addNode(INPUT_NODE, {});
    tc.addNode(node, {in});
    owner.attach(tc);
    in->setInputShapes({shape});
    in->stepValidateAndInitPlainInfo();
    node->stepValidateAndInitPlainInfo();
    HeTensorMetadata& md = in->getOutputMetadata();
    md.mapping = mapping;
    md.ttShape = layout;
    md.chainIndex = 3;
    md.scaleFactor = 1.0;
    in->initScaleHandlingMembers();
    node->initScaleHandlingMembers();
    node->getOutputMetadata().scaleFactor = outputScale;
    node->stepInitHe();
    x = std::make_shared<CTileTensor>(he);
    TTEncoder(he).encodeEncrypt(*x, layout, ramp(layout.getOriginalSizes(false)), 3);
  }

  Owner owner;
  TensorCircuit tc;
  std::shared_ptr<TcNode> node;
  std::shared_ptr<CTileTensor> x;
};

TTShape layoutOf(const std::vector<int>& tileSizes, const std::vector<int>& originalSizes)
{
  TTShape s(tileSizes);
  s.setOriginalSizes(originalSizes);
  return s;
}

TensorDimensionMapping mappingOf(const std::vector<int>& packedToOrig)
{
  std::vector<std::optional<int>> l;
  for (int v : packedToOrig)
    l.push_back(v < 0 ? std::nullopt : std::optional<int>(v));
  return TensorDimensionMapping(l);
}

// 0 reshape [-1, 16, 128] to [-1, 16, 128, 1] (mapping only); 1 reshape
// [-1, 16, 128] to [-1, 128, 16] (data move); 2 transpose [0, 2, 1];
// 3 squeeze of [-1, 16, 1, 128]; 4 unsqueeze of [-1, 16, 128] at 1;
// 5 flatten of [-1, 8, 4, 4] without flattening; 6 with flattening;
// 7 a bare copy of the [4, 16, 128] tensor.
std::unique_ptr<LayoutSetup> layoutCase(int which)
{
  const PlainShape rows({-1, 16, 128}, 0);
  const TTShape rowsLayout = layoutOf({4, 16, 128}, {4, 16, 128});
  switch (which) {
  case 0:
  case 1: {
    auto node = std::make_shared<ReshapeNode>();
    node->newShape = which == 0 ? PlainShape({-1, 16, 128, 1}, 0) : PlainShape({-1, 128, 16}, 0);
    return std::make_unique<LayoutSetup>(node, rows, mappingOf({0, 1, 2}), rowsLayout);
  }
  case 2: {
    auto node = std::make_shared<TransposeNode>();
    node->perm = {0, 2, 1};
    return std::make_unique<LayoutSetup>(node, rows, mappingOf({0, 1, 2}), rowsLayout);
  }
  case 3: {
    auto node = std::make_shared<SqueezeNode>();
    node->axes = {2};
    return std::make_unique<LayoutSetup>(node, PlainShape({-1, 16, 1, 128}, 0), mappingOf({0, 1, 2, 3}),
                                         layoutOf({4, 16, 1, 128}, {4, 16, 1, 128}));
  }
  case 4: {
    auto node = std::make_shared<UnsqueezeNode>();
    node->axes = {1};
    return std::make_unique<LayoutSetup>(node, rows, mappingOf({0, 1, 2, -1}),
                                         layoutOf({4, 16, 128, 1}, {4, 16, 128, 1}));
  }
  case 5:
  case 6: {
    auto node = std::make_shared<FlattenNode>();
    node->flattenTileTensor = which == 6;
    return std::make_unique<LayoutSetup>(node, PlainShape({-1, 8, 4, 4}, 0), mappingOf({0, 1, 2, 3}),
                                         layoutOf({4, 128, 4, 4}, {4, 8, 4, 4}));
  }
  default: {
    // Only the input is used.
    auto node = std::make_shared<TransposeNode>();
    node->perm = {0, 1, 2};
    return std::make_unique<LayoutSetup>(node, rows, mappingOf({0, 1, 2}), rowsLayout);
  }
  }
}

void BM_LayoutForward(benchmark::State& state)
{
  const int which = static_cast<int>(state.range(0));
  const std::unique_ptr<LayoutSetup> s = layoutCase(which);
  int chainIndex = -1;
  for (auto _ : state) {
    if (which == 7) {
      CTileTensor copy(*s->x);
      benchmark::DoNotOptimize(copy);
    } else {
      const std::shared_ptr<CTileTensor> out = s->node->forwardHe({s->x});
      chainIndex = out->getChainIndex();
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["chain_index"] = which == 7 ? s->x->getChainIndex() : chainIndex;
}

// A context with the rotation keys of the diagonal transposition of
// [64, 64, 2] tiles (its baby and giant steps) besides the powers of two, as
// an HE profile for such a circuit would ask for.
const SealCkksContext& transposingContext()
{
  static const std::shared_ptr<SealCkksContext> he = [] {
    const MatrixEvaluator probe(rotatingContext(), std::vector<int>{64, 64, 2}, true);
    const auto diags = probe.getTransposeDiags();
    const int n = static_cast<int>(diags.size());
    const int first = diags[0].index;
    const int spacing = n == 1 ? 1 : diags[1].index - diags[0].index;
    const int bs = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
    const int gs = (n + bs - 1) / bs;
    const int slots = 8192;
    std::set<int> steps;
    const auto add = [&](long step) { steps.insert(static_cast<int>(((step % slots) + slots) % slots)); };
    for (int p = 0; p < bs; ++p)
      add(static_cast<long>(first + p * spacing) * 2);
    for (int j = 0; j < gs; ++j)
      add(static_cast<long>(j) * bs * spacing * 2);
    for (int k = 1; k < slots; k *= 2) {
      add(k);
      add(-k);
    }
    steps.erase(0);
    HeConfigRequirement req = HeConfigRequirement::insecure(8192, 3, 40, 20);
    req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
    req.publicFunctions.setRotationSteps(std::vector<int>(steps.begin(), steps.end()));
    auto ctx = std::make_shared<SealCkksContext>();
    ctx->init(req);
    return ctx;
  }();
  return *he;
}

// A remap swapping the first two of three packed dims of [64, 64, 2] tiles:
// 0 the node at equal scales (diagonal transposition); 1 the node with an
// output scale twice the input's (general remapping); 2 the bare general
// remapping of the same tensor at an unchanged scale. 0 to 2 with the
// default rotation keys (powers of two), 3 to 5 the same with the keys of
// the transposition added.
void BM_RepackRemap(benchmark::State& state)
{
  const int which = static_cast<int>(state.range(0)) % 3;
  const SealCkksContext& he = state.range(0) < 3 ? rotatingContext() : transposingContext();
  auto node = std::make_shared<RepackNode>();
  node->method = RepackNode::REPACK_METHOD_REMAP;
  node->targetMapping = mappingOf({1, 0, 2});
  node->targetShape = layoutOf({64, 64, 2}, {64, 64, 2});
  LayoutSetup s(node, PlainShape({64, 64, 2}, 0), mappingOf({0, 1, 2}), layoutOf({64, 64, 2}, {64, 64, 2}),
                which == 1 ? 2.0 : 1.0, he);
  for (auto _ : state) {
    if (which == 2)
      benchmark::DoNotOptimize(TTRemapOps::getModifyMappingAndShape(
          *s.x, mappingOf({0, 1, 2}), node->targetMapping, node->targetShape, false, 1.0, false));
    else
      benchmark::DoNotOptimize(node->forwardHe({s.x}));
  }
}

// ----- Matrix products and the polynomial activation -----

// The layout of the product by weights: input rows on packed dim 0, the
// common dim on packed dim 1 (8 slots, 16 tiles), the weight's columns on
// packed dim 2 (16 slots, 8 tiles).
const TTShape& mmuTiles()
{
  static const TTShape t({64, 8, 16});
  return t;
}

// A product by weights on the rotating context, its weight encoded.
struct MatMulUnarySetup
{
  explicit MatMulUnarySetup() : owner(NONE, rotatingContext()), tc(owner.config)
  {
    auto in = tc.addNode(INPUT_NODE, {});
    node = std::dynamic_pointer_cast<MatMulUnaryNode>(tc.addNode(MATMUL_UNARY_NODE, {in}));
    owner.attach(tc);
    node->weightIsLeft = false;
    node->setPlainWeightShape(0, {128, 128});
    node->setPlainWeight(0, ramp({128, 128}));
    in->setInputShapes({PlainShape({64, 128}, 0)});
    in->stepValidateAndInitPlainInfo();
    node->stepValidateAndInitPlainInfo();
    HeTensorMetadata& md = in->getOutputMetadata();
    md.mapping = TensorDimensionMapping::createTrivial(2, 3);
    md.ttShape = md.mapping.buildSimpleTtShape(in->getOutputShape(), mmuTiles(), false);
    md.chainIndex = 3;
    const TensorDimensionMapping wm = TensorDimensionMapping::createTrivial(2, 3);
    const TTShape wt = wm.buildSimpleTtShape(PlainShape({128, 128}, std::nullopt),
                                             md.ttShape.getIncompleteTileSizesAndInterleaved(), false);
    node->binaryOpInfo = BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
        md.mapping, wm, md.ttShape, wt, false, false);
    node->getWeightMetadata().resize(1);
    node->getWeightMetadata()[0].mapping = node->binaryOpInfo.newOtherMapping;
    node->getWeightMetadata()[0].ttShape = node->binaryOpInfo.newOtherTtShape;
    in->initScaleHandlingMembers();
    node->initScaleHandlingMembers();
    node->stepInitHe();
    x = std::make_shared<CTileTensor>(rotatingContext());
    TTEncoder(rotatingContext()).encodeEncrypt(*x, md.ttShape, ramp({64, 128, 1}), 3);
  }

  Owner owner;
  TensorCircuit tc;
  std::shared_ptr<MatMulUnaryNode> node;
  std::shared_ptr<CTileTensor> x;
};

void BM_MatMulUnaryForward(benchmark::State& state)
{
  MatMulUnarySetup s;
  for (auto _ : state)
    benchmark::DoNotOptimize(s.node->forwardHe({s.x}));
  state.counters["weight_tiles"] = static_cast<double>(s.node->getHeWeights()[0]->getNumUsedTiles());
}

// A product of two [4, 16, 16] tensors, the right one already in the
// alignment's layout (as the remap in front of it leaves it).
struct MatMulBinarySetup
{
  MatMulBinarySetup() : owner(NONE, rotatingContext()), tc(owner.config)
  {
    auto in = tc.addNode(INPUT_NODE, {});
    auto a = tc.addNode(SLICE_NODE, {in});
    auto b = tc.addNode(SLICE_NODE, {in});
    node = std::dynamic_pointer_cast<MatMulBinaryNode>(tc.addNode(MATMUL_BINARY_NODE, {a, b}));
    owner.attach(tc);
    const PlainShape shape({4, 16, 16}, 0);
    node->setInputShapes({shape, shape});
    node->setInputScaleFactors({1.0, 1.0});
    node->handleInputScaleFactors();
    HeTensorMetadata& sa = a->getOutputMetadata();
    sa.mapping = TensorDimensionMapping::createTrivial(3, 4);
    sa.ttShape = sa.mapping.buildSimpleTtShape(shape, TTShape({4, 16, 16, 8}), false);
    sa.chainIndex = 3;
    node->binaryOpInfo = BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
        sa.mapping, sa.mapping, sa.ttShape, sa.ttShape, false, false);
    HeTensorMetadata& sb = b->getOutputMetadata();
    sb.mapping = node->binaryOpInfo.newOtherMapping;
    sb.ttShape = node->binaryOpInfo.newOtherTtShape;
    sb.chainIndex = 3;
    const DoubleTensor values = ramp({4, 16, 16});
    stable = TensorCircuitUtils::packLogicalTensor(rotatingContext(), values, sa.ttShape, sa.mapping, 3);
    other = TensorCircuitUtils::packLogicalTensor(rotatingContext(), values, sb.ttShape, sb.mapping, 3);
  }

  Owner owner;
  TensorCircuit tc;
  std::shared_ptr<MatMulBinaryNode> node;
  std::shared_ptr<CTileTensor> stable, other;
};

void BM_MatMulBinaryForward(benchmark::State& state)
{
  MatMulBinarySetup s;
  for (auto _ : state)
    benchmark::DoNotOptimize(s.node->forwardHe({s.stable, s.other}));
}

// The operations the two products call, timed alone: 0 the product by
// weights (a copy, duplicateOverDim, multiplyAndSumTo); 1 the product of two
// tensors (copies, the duplications, multiplyAndSum).
void BM_MatMulBareOps(benchmark::State& state)
{
  if (state.range(0) == 0) {
    MatMulUnarySetup s;
    const BinaryOpInfo& info = s.node->binaryOpInfo;
    const TileTensor& w = *s.node->getHeWeights()[0];
    for (auto _ : state) {
      CTileTensor t(*s.x);
      for (int d : info.dimsToDuplicateStable)
        t.duplicateOverDim(d);
      w.multiplyAndSumTo(t, info.dimsToSumOver);
      benchmark::DoNotOptimize(t);
    }
    return;
  }
  MatMulBinarySetup s;
  const BinaryOpInfo& info = s.node->binaryOpInfo;
  for (auto _ : state) {
    CTileTensor o(*s.other);
    for (int d : info.dimsToDuplicateOther)
      if (!s.other->getShape().getDim(d).isFullyDuplicated())
        o.duplicateOverDim(d);
    CTileTensor st(*s.stable);
    for (int d : info.dimsToDuplicateStable)
      st.duplicateOverDim(d);
    o.multiplyAndSum(st, info.getDimSummedOver());
    benchmark::DoNotOptimize(o);
  }
}

// A context deep enough for a degree-4 polynomial.
const SealCkksContext& deepContext()
{
  static const std::shared_ptr<SealCkksContext> he = [] {
    auto ctx = std::make_shared<SealCkksContext>();
    HeConfigRequirement req = HeConfigRequirement::insecure(8192, 6, 40, 20);
    req.publicFunctions.setRotate(NO_ROTATIONS);
    ctx->init(req);
    return ctx;
  }();
  return *he;
}

constexpr int POLY_INPUT_CHAIN_INDEX = 6;

// A degree-4 polynomial node on a [4, 16, 128] input; argument 0 plain
// coefficients, evaluated normalised (monic); 1 plain, not normalised; 2
// encrypted coefficients.
struct PolySetup
{
  explicit PolySetup(int kind) : owner(NONE, deepContext()), tc(owner.config)
  {
    tc.getConfig().isEncryptedMode = kind == 2;
    auto in = tc.addNode(INPUT_NODE, {});
    node = std::dynamic_pointer_cast<PolyNode>(tc.addNode(POLY_NODE, {in}));
    owner.attach(tc);
    owner.options.normalizePolyActivation = kind == 0;
    node->activationType = PolyNode::polyActivation;
    node->coefs = {0.1, 0.5, 0.2, -0.3, 0.7};
    in->setInputShapes({PlainShape({4, 16, 128}, 0)});
    in->stepValidateAndInitPlainInfo();
    node->stepValidateAndInitPlainInfo();
    HeTensorMetadata& md = in->getOutputMetadata();
    md.mapping = TensorDimensionMapping::createTrivial(3);
    md.ttShape = TTShape({4, 16, 128});
    md.chainIndex = POLY_INPUT_CHAIN_INDEX;
    md.scaleFactor = 1.0;
    in->initScaleHandlingMembers();
    node->initScaleHandlingMembers();
    node->stepInitHe();
    x = std::make_shared<CTileTensor>(deepContext());
    TTEncoder(deepContext()).encodeEncrypt(*x, md.ttShape, ramp({4, 16, 128}), POLY_INPUT_CHAIN_INDEX);
  }

  Owner owner;
  TensorCircuit tc;
  std::shared_ptr<PolyNode> node;
  std::shared_ptr<CTileTensor> x;
};

void BM_PolyForward(benchmark::State& state)
{
  const bool allowed = kestrovaInternalFlags().allowPolyNormalization();
  kestrovaInternalFlags().setBool("allowPolyNormalization", true);
  PolySetup s(static_cast<int>(state.range(0)));
  int consumed = 0;
  for (auto _ : state) {
    auto out = s.node->forwardHe({s.x});
    consumed = POLY_INPUT_CHAIN_INDEX - out->getChainIndex();
    benchmark::DoNotOptimize(out);
  }
  state.counters["normalized"] = s.node->isNormalizedPolyMode() ? 1 : 0;
  state.counters["chain_indexes_consumed"] = consumed;
  kestrovaInternalFlags().setBool("allowPolyNormalization", allowed);
}

// The evaluation alone: a copy and polyEvalInPlace, with the node's actual
// coefficients (arguments as for BM_PolyForward); the negation of the
// normalised form is included.
void BM_PolyEvalBare(benchmark::State& state)
{
  const bool allowed = kestrovaInternalFlags().allowPolyNormalization();
  kestrovaInternalFlags().setBool("allowPolyNormalization", true);
  PolySetup s(static_cast<int>(state.range(0)));
  const TTFunctionEvaluator fe(deepContext());
  for (auto _ : state) {
    CTileTensor t(*s.x);
    if (state.range(0) == 2) {
      fe.polyEvalInPlace(t, s.node->encryptedCoefs, false);
    } else {
      fe.polyEvalInPlace(t, s.node->actualCoeffs, s.node->getPolyEvalType());
      if (s.node->negation)
        t.negate();
    }
    benchmark::DoNotOptimize(t);
  }
  kestrovaInternalFlags().setBool("allowPolyNormalization", allowed);
}

} // namespace

BENCHMARK(BM_LayoutForward)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepackRemap)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddBinaryForward)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulBinaryForward)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulUnaryForward)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTileTensorOps)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptWeights)->Arg(NONE)->Arg(LAZY_ENCODING)->Arg(LAZY_LOADING)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchNormForward)->Arg(NONE)->Arg(LAZY_ENCODING)->Arg(LAZY_LOADING)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchNormWakeWeights)->Arg(LAZY_ENCODING)->Arg(LAZY_LOADING)
    ->Unit(benchmark::kMillisecond);
namespace {

// ----- Convolution and dense layers -----

constexpr int CF_BATCH = 16;
constexpr int CF_IMAGE = 28;
constexpr int CF_UNITS = 100;

// Runs body with n OpenMP threads.
template <class F>
void withThreads(int n, F body)
{
  const int saved = omp_get_max_threads();
  omp_set_num_threads(n);
  body();
  omp_set_num_threads(saved);
}

// 16 single-channel images 28 x 28 as (channels, rows, columns, free,
// batch), every dim interleaved, the free dim fully duplicated.
TTShape imageShape()
{
  TTShape shape({1, 8, 8, 4, 32});
  shape.setOriginalSizes({1, CF_IMAGE, CF_IMAGE, 1, CF_BATCH});
  shape.setAllInterleaved();
  shape.getDim(3).setFullyDuplicated();
  return shape;
}

TensorDimensionMapping imageMapping()
{
  return TensorDimensionMapping(std::vector<std::optional<int>>{1, 2, 3, std::nullopt, 0});
}

std::shared_ptr<const CTileTensor> encryptedImages()
{
  auto x = std::make_shared<CTileTensor>(rotatingContext());
  DoubleTensor values = ramp({CF_BATCH, 1, CF_IMAGE, CF_IMAGE});
  imageMapping().convertTensorFromOrigToPacked(values);
  TTEncoder(rotatingContext()).encodeEncrypt(*x, imageShape(), values, 3);
  return x;
}

struct ConvSetup
{
  Owner owner{NONE, rotatingContext()};
  TensorCircuit tc{owner.config};
  std::shared_ptr<ConvolutionNode> conv = std::make_shared<ConvolutionNode>();
  std::shared_ptr<const CTileTensor> x = encryptedImages();

  ConvSetup()
  {
    auto in = tc.addNode(INPUT_NODE, {});
    conv->filterRows = conv->filterCols = 3;
    conv->numFilters = 4;
    conv->paddingMode = 1;
    conv->interleaved = true;
    tc.addNode(conv, {in});
    owner.attach(tc);
    in->setInputShapes({PlainShape({CF_BATCH, 1, CF_IMAGE, CF_IMAGE}, 0)});
    in->stepValidateAndInitPlainInfo();
    conv->stepValidateAndInitPlainInfo();
    conv->setPlainWeight(0, ramp({3, 3, 1, 4}));
    conv->setPlainWeight(1, ramp({1, 4}));
    HeTensorMetadata& md = in->getOutputMetadata();
    md.mapping = imageMapping();
    md.ttShape = x->getShape();
    md.chainIndex = x->getChainIndex();
    in->initScaleHandlingMembers();
    conv->initScaleHandlingMembers();
    conv->setOutputScaleFactor(1.0);
    conv->stepInitHe();
  }
};

void BM_ConvInterleavedForward(benchmark::State& state)
{
  ConvSetup s;
  withThreads(static_cast<int>(state.range(0)), [&] {
    for (auto _ : state)
      benchmark::DoNotOptimize(s.conv->forwardHe({s.x}));
  });
  state.counters["lowers_input"] = s.conv->lowerInputChainIndex ? 1 : 0;
}

// TTConvolutionInterleaved alone, on the input as the node prepares it.
void BM_ConvInterleavedBare(benchmark::State& state)
{
  ConvSetup s;
  auto prepared = std::make_shared<CTileTensor>(*s.x);
  if (s.conv->lowerInputChainIndex)
    prepared->reduceChainIndex();
  const std::shared_ptr<const CTileTensor> x = prepared;
  withThreads(static_cast<int>(state.range(0)), [&] {
    for (auto _ : state)
      benchmark::DoNotOptimize(TTConvolutionInterleaved(x, *s.conv->filters).getConvolution());
  });
}

// input [16, 784] -> (interleaved: a producer that keeps the image's layout)
// -> dense 784 -> 100.
struct DenseSetup
{
  Owner owner{NONE, rotatingContext()};
  TensorCircuit tc{owner.config};
  std::shared_ptr<FcNode> fc = std::make_shared<FcNode>();
  std::shared_ptr<const CTileTensor> x;

  explicit DenseSetup(bool interleaved)
  {
    auto in = tc.addNode(INPUT_NODE, {});
    std::shared_ptr<TcNode> producer = in;
    if (interleaved)
      producer = tc.addNode(SLICE_NODE, {in});
    fc->units = CF_UNITS;
    fc->interleaved = interleaved;
    tc.addNode(fc, {producer});
    owner.attach(tc);
    const int features = CF_IMAGE * CF_IMAGE;
    in->setInputShapes({PlainShape({CF_BATCH, features}, 0)});
    in->stepValidateAndInitPlainInfo();
    producer->setOutputShape(PlainShape({CF_BATCH, features}, 0));
    fc->stepValidateAndInitPlainInfo();
    fc->setPlainWeight(0, ramp({features, CF_UNITS}));
    fc->setPlainWeight(1, ramp({CF_UNITS}));
    HeTensorMetadata& md = producer->getOutputMetadata();
    if (interleaved) {
      x = encryptedImages();
      md.mapping = imageMapping();
    } else {
      TTShape shape({64, 8, 16});
      shape.setOriginalSizes({features, 1, CF_BATCH});
      md.mapping = TensorDimensionMapping(std::vector<std::optional<int>>{1, std::nullopt, 0});
      DoubleTensor values = ramp({CF_BATCH, features});
      md.mapping.convertTensorFromOrigToPacked(values);
      auto t = std::make_shared<CTileTensor>(rotatingContext());
      TTEncoder(rotatingContext()).encodeEncrypt(*t, shape, values, 3);
      x = t;
    }
    md.ttShape = x->getShape();
    md.chainIndex = x->getChainIndex();
    for (TcNode& n : tc)
      n.initScaleHandlingMembers();
    fc->setOutputScaleFactor(1.0);
    fc->stepInitHe();
  }
};

void BM_DenseForward(benchmark::State& state)
{
  DenseSetup s(state.range(1) == 1);
  withThreads(static_cast<int>(state.range(0)), [&] {
    for (auto _ : state)
      benchmark::DoNotOptimize(s.fc->forwardHe({s.x}));
  });
  state.counters["weight_tiles"] = s.fc->getHeWeights()[0]->getNumUsedTiles();
}

// The tile-tensor operations the dense layer calls, timed alone.
void BM_DenseBare(benchmark::State& state)
{
  const bool interleaved = state.range(1) == 1;
  DenseSetup s(interleaved);
  const TileTensor& w = *s.fc->getHeWeights()[0];
  const TileTensor& b = *s.fc->getHeWeights()[1];
  const std::vector<int> summed = s.fc->getSummedDimsForInterleaved();
  withThreads(static_cast<int>(state.range(0)), [&] {
    for (auto _ : state) {
      CTileTensor r(*s.x);
      if (interleaved) {
        r.multiplyTileTensorRaw(w);
        for (int d : summed)
          r.sumTilesOverDim(d);
        r.relinearize();
        r.rescale();
        for (int d : summed)
          r.sumInTilesOverDim(d);
      } else {
        r.duplicateOverDim(1);
        w.multiplyAndSumTo(r, 0);
      }
      r.addTileTensor(b);
      benchmark::DoNotOptimize(r);
    }
  });
}

} // namespace

BENCHMARK(BM_ConvInterleavedForward)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvInterleavedBare)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
// Arguments: threads, interleaved.
BENCHMARK(BM_DenseForward)->Args({1, 0})->Args({4, 0})->Args({1, 1})->Args({4, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DenseBare)->Args({1, 0})->Args({4, 0})->Args({1, 1})->Args({4, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatMulUnaryForward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatMulBinaryForward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatMulBareOps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolyForward)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolyEvalBare)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// ----- Average pooling, reductions and rotary encoding -----

namespace {

constexpr int AP_CHANNELS = 4;

// input [16, 4, 28, 28] (channels, rows, columns, free, batch as the
// convolution's images, every dim interleaved) -> average pooling 2 x 2,
// stride 2.
struct PoolSetup
{
  Owner owner{NONE, rotatingContext()};
  TensorCircuit tc{owner.config};
  std::shared_ptr<AveragePoolingNode> pool = std::make_shared<AveragePoolingNode>();
  std::shared_ptr<const CTileTensor> x;

  PoolSetup()
  {
    auto in = tc.addNode(INPUT_NODE, {});
    pool->filterRows = pool->filterCols = 2;
    pool->strideRows = pool->strideCols = 2;
    pool->paddingMode = Sliding2DNode::PADDING_VALID;
    tc.addNode(pool, {in});
    owner.attach(tc);
    in->setInputShapes({PlainShape({CF_BATCH, AP_CHANNELS, CF_IMAGE, CF_IMAGE}, 0)});
    in->stepValidateAndInitPlainInfo();
    pool->stepValidateAndInitPlainInfo();
    TTShape shape({AP_CHANNELS, 8, 8, 1, 32});
    shape.setOriginalSizes({AP_CHANNELS, CF_IMAGE, CF_IMAGE, 1, CF_BATCH});
    shape.setAllInterleaved();
    DoubleTensor values = ramp({CF_BATCH, AP_CHANNELS, CF_IMAGE, CF_IMAGE});
    imageMapping().convertTensorFromOrigToPacked(values);
    auto t = std::make_shared<CTileTensor>(rotatingContext());
    TTEncoder(rotatingContext()).encodeEncrypt(*t, shape, values, 3);
    x = t;
    HeTensorMetadata& md = in->getOutputMetadata();
    md.mapping = imageMapping();
    md.ttShape = x->getShape();
    md.chainIndex = x->getChainIndex();
    in->initScaleHandlingMembers();
    pool->initScaleHandlingMembers();
    pool->stepInitHe();
  }
};

void BM_AvgPoolForward(benchmark::State& state)
{
  PoolSetup s;
  withThreads(static_cast<int>(state.range(0)), [&] {
    for (auto _ : state)
      benchmark::DoNotOptimize(s.pool->forwardHe({s.x}));
  });
  state.counters["remaps"] = s.pool->convInfo.interleavedExternalSizes.empty() ? 0 : 1;
}

// The interleaved convolution without filters alone, on the same input.
void BM_AvgPoolBare(benchmark::State& state)
{
  PoolSetup s;
  TTConvConfig config(rotatingContext(), s.x->getShape(), 0, false);
  config.setFilterSizes(2, 2);
  config.setStrides(s.pool->convInfo.rowsStride, s.pool->convInfo.colsStride);
  config.setInternalStrides(s.pool->convInfo.rowsInternalStride, s.pool->convInfo.colsInternalStride);
  config.setDims(1, 2, -1, {0});
  config.setSumOverChannels(false);
  TTConvFilters filters(config, nullptr, nullptr);
  withThreads(static_cast<int>(state.range(0)), [&] {
    for (auto _ : state)
      benchmark::DoNotOptimize(TTConvolutionInterleaved(s.x, filters).getConvolution());
  });
}

// input [16, 4, 128] in tiles (16, 4, 128) -> a reduction over axis 2, or
// the rotary encoding of [64, 4, 128] in tiles (16, 4, 128) or (64, 4, 32).
struct SequenceSetup
{
  Owner owner{NONE, rotatingContext()};
  TensorCircuit tc;
  std::shared_ptr<TcNode> node;
  std::shared_ptr<const CTileTensor> x;

  SequenceSetup(const std::shared_ptr<TcNode>& n,
                const std::vector<int>& shape,
                const TTShape& tiles,
                bool fixedBatchSize)
      : tc(configOf(fixedBatchSize)), node(n)
  {
    auto in = tc.addNode(INPUT_NODE, {});
    tc.addNode(node, {in});
    owner.attach(tc);
    in->setInputShapes({PlainShape(shape, 0)});
    in->stepValidateAndInitPlainInfo();
    node->stepValidateAndInitPlainInfo();
    TTShape packed = tiles;
    packed.setOriginalSizes(shape);
    auto t = std::make_shared<CTileTensor>(rotatingContext());
    TTEncoder(rotatingContext()).encodeEncrypt(*t, packed, ramp(shape), 3);
    x = t;
    HeTensorMetadata& md = in->getOutputMetadata();
    md.mapping = TensorDimensionMapping::createTrivial(3);
    md.ttShape = x->getShape();
    md.chainIndex = x->getChainIndex();
    in->initScaleHandlingMembers();
    node->initScaleHandlingMembers();
    node->stepInitHe();
  }

  TensorCircuitConfig configOf(bool fixedBatchSize) const
  {
    TensorCircuitConfig c = owner.config;
    c.fixedBatchSize = fixedBatchSize;
    return c;
  }
};

// Argument: 0 the sum, 1 the mean.
void BM_ReduceForward(benchmark::State& state)
{
  auto node = std::dynamic_pointer_cast<ReduceNode>(
      TcNode::constructByType(state.range(0) == 0 ? REDUCE_SUM_NODE : REDUCE_MEAN_NODE));
  node->axis = 2;
  SequenceSetup s(node, {16, 4, 128}, TTShape({16, 4, 128}), false);
  for (auto _ : state)
    benchmark::DoNotOptimize(s.node->forwardHe({s.x}));
}

// Arguments: 1 rotations inside one tile, 0 tile placement; the sequence
// length L of [L, 4, 128] (64: four tiles either way; 16: one tile of 128
// hidden slots against four of 32).
void BM_RotaryForward(benchmark::State& state)
{
  const bool oneTile = state.range(0) == 1;
  const int length = static_cast<int>(state.range(1));
  auto node = std::make_shared<RotaryEncodingNode>();
  node->sequenceDim = 0;
  node->headsDim = 1;
  node->hiddenDim = 2;
  node->size1 = node->size2 = 32;
  node->embeddingMatrixBase = 10000;
  SequenceSetup s(node, {length, 4, 128}, oneTile ? TTShape({16, 4, 128}) : TTShape({64, 4, 32}), true);
  std::shared_ptr<CTileTensor> out;
  for (auto _ : state)
    benchmark::DoNotOptimize(out = s.node->forwardHe({s.x}));
  state.counters["fits_one_tile"] = node->fitsOneTile ? 1 : 0;
  state.counters["chain_indexes_consumed"] = s.x->getChainIndex() - out->getChainIndex();
}

} // namespace

// Argument: threads.
BENCHMARK(BM_AvgPoolForward)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AvgPoolBare)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReduceForward)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RotaryForward)->Args({1, 64})->Args({0, 64})->Args({1, 16})->Args({0, 16})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
