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
// Matrix products and the polynomial activation: a product by a 128 x 128
// weight of [64, 128] input rows (MULTIPLY_AND_SUM), a product of two
// [4, 16, 16] tensors, and a degree-4 polynomial activation with plain and
// with encrypted coefficients, each next to the tile-tensor operations it
// calls (BM_MatMulBareOps, BM_PolyEvalBare). BM_PolyForward reports the
// chain indexes the evaluation consumed, normalised (monic) and not.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <malloc.h>

#include <filesystem>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/HeProfile.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/MatMulBinaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/TensorCircuitUtils.h"
#include "hebase/InternalFlags.h"
#include "math/TTFunctionEvaluator.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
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
BENCHMARK(BM_MatMulUnaryForward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatMulBinaryForward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatMulBareOps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolyForward)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolyEvalBare)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
