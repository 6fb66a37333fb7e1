// Compilation steps of tensor circuits on the dry-run context (EmptyContext,
// no ciphertext data):
// - BM_PackAndAlignChain: StepPacking then StepAlignChainIndexes on a chain
//   of an input [4, 4] in [4, 4, 4] tiles, 2 products by [4, 4] weights and
//   40 (or 400) additions (the argument scales the additions). Counter "rss_growth_mb":
//   growth of the process's peak resident set over the whole run.
// - BM_GenerationUnfolding: StepGenerationUnfolding of a 100-node generation
//   circuit (input [1, 128, 8], a masked self-product, 92 element-wise
//   multiplications, two reshapes and the last-token slice) into 8 folds.
// The packing uses the test model of the test support library for its
// network link (base chain index and mode).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/steps/StepAlignChainIndexes.h"
#include "ai/tc/steps/StepGenerationUnfolding.h"
#include "ai/tc/steps/StepPacking.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/DoubleTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/TcTestRun.h"

using namespace kestrova;

namespace {

// Peak resident memory of the process so far. Linux reports ru_maxrss in kilobytes, so dividing by
// 1024 gives megabytes. The value is a high-water mark: it never falls when memory is freed, so a
// difference of two readings shows only growth beyond every earlier peak.
double peakRssMb()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

TensorCircuitConfig fixedBatch()
{
  TensorCircuitConfig c;
  c.fixedBatchSize = true;
  return c;
}

// Fills through the flat index, so any rank works; {1, 128, 128} gives 16384 equal values.
DoubleTensor filled(const std::vector<int>& shape, double v)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = v;
  return t;
}

void BM_PackAndAlignChain(benchmark::State& state)
{
  const int additions = static_cast<int>(state.range(0));
  EmptyContext he;
  he.init(HeConfigRequirement::insecure(64, 100, -1, -1));
  TcTestRun run;
  // Read before the loop, so the counter also covers building the circuits and weights, which the
  // timer leaves out. Google Benchmark may call this function several times with rising iteration
  // counts, and each call starts from the peak the earlier ones left.
  const double rssBefore = peakRssMb();
  for (auto _ : state) {
    state.PauseTiming();
    TensorCircuit tc(fixedBatch());
    std::shared_ptr<const TcNode> prev = tc.addNode(INPUT_NODE, {});
    // prev points to a const node; the cast regains write access to the input, whose shape and
    // metadata are set once the chain is built.
    auto in = std::const_pointer_cast<TcNode>(prev);
    for (int i = 0; i < 2 + additions; ++i) {
      // Puts one product at the start of each half of the chain: with 40 additions there are 42
      // nodes and a half is 21, so i = 0 and i = 21 are products. The argument must be even; 41
      // would give 43 nodes, still a half of 21, and a third product at i = 42.
      const bool product = i % ((additions + 2) / 2) == 0;
      auto node = tc.addNode(product ? MATMUL_UNARY_NODE : ADD_UNARY_NODE, {prev});
      if (product)
        std::dynamic_pointer_cast<MatMulUnaryNode>(node)->weightIsLeft = false;
      node->setPlainWeightShape(0, {4, 4});
      node->setPlainWeight(0, filled({4, 4}, 0.25));
      prev = node;
    }
    in->setInputShapes({PlainShape({4, 4}, std::nullopt)});
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
    // Each iteration has a new circuit, so the link is made again, before the base chain index is
    // read through getNeuralNet() below.
    run.attach(tc, he);
    // A reference, so the assignments below change the input node's own metadata.
    HeTensorMetadata& md = in->getOutputMetadata();
    md.mapping = TensorDimensionMapping::createTrivial(2, 3);
    // A tile of 4 x 4 x 4 holds 64 values, the slot count the context was initialised with. Needs
    // the output shape, hence after the validation loop.
    md.ttShape = md.mapping.buildSimpleTtShape(in->getOutputShape(), TTShape({4, 4, 4}), false);
    md.chainIndex = 20 + tc.getNeuralNet().getBaseChainIndex();
    for (TcNode& n : tc)
      n.initScaleHandlingMembers();
    tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
    // Holds raw pointers into tc; declared after it, so it is destroyed first.
    NeuralNetContext nn;
    nn.setNeuralNet(&tc.getNeuralNet());
    nn.setTensorCircuit(&tc);
    state.ResumeTiming();

    StepPacking(tc).apply();
    StepAlignChainIndexes align(nn, tc, tc.getNeuralNet().getMode(),
                                tc.getNeuralNet().getBaseChainIndex());
    benchmark::DoNotOptimize(tc.getNode(tc.getLastNodeIndex()).getOutputMetadata().chainIndex);
  }
  state.counters["rss_growth_mb"] = peakRssMb() - rssBefore;
}
// The smaller size is registered first, since a run of 400 would raise the peak and hide the
// growth of a later run of 40.
BENCHMARK(BM_PackAndAlignChain)->Arg(40)->Arg(400)->Unit(benchmark::kMillisecond);

// Builds a circuit of numNodes nodes, at least 8. The shapes run [1, 128, 8] times its transpose
// [1, 8, 128] to scores of [1, 128, 128], then times the input back to [1, 128, 8], which the
// scaling nodes keep.
std::unique_ptr<TensorCircuit> generationCircuit(int numNodes)
{
  auto tc = std::make_unique<TensorCircuit>(fixedBatch());
  auto in = tc->addNode(INPUT_NODE, {});
  in->setName("input");
  auto tr = tc->addNode(TRANSPOSE_NODE, {in});
  std::dynamic_pointer_cast<TransposeNode>(tr)->perm = {0, 2, 1};
  auto scores = tc->addNode(MATMUL_BINARY_NODE, {in, tr});
  auto mask = tc->addNode(MUL_UNARY_NODE, {scores});
  mask->setName("model/layer.0/attention/scale_mask_softmax/softmax_range_aware/Mul");
  mask->setPlainWeightShape(0, {1, 128, 128});
  mask->setPlainWeight(0, filled({1, 128, 128}, 1.0));
  std::shared_ptr<TcNode> prev = tc->addNode(MATMUL_BINARY_NODE, {mask, in});
  // input, transpose, two products, mask, two reshapes, slice: 8 nodes.
  for (int i = 0; i < numNodes - 8; ++i) {
    prev = tc->addNode(MUL_UNARY_NODE, {prev});
    prev->setName("scale." + std::to_string(i));
    // One factor per entry of the last dimension, broadcast over the 128 positions.
    prev->setPlainWeightShape(0, {1, 1, 8});
    prev->setPlainWeight(0, filled({1, 1, 8}, 0.5));
  }
  auto r1 = tc->addNode(RESHAPE_NODE, {prev});
  // Splits the last dimension of 8 into 2 x 4; the next reshape joins it again, so the element
  // count stays 1024.
  std::dynamic_pointer_cast<ReshapeNode>(r1)->newShape = PlainShape({1, 128, 2, 4}, std::nullopt);
  auto r2 = tc->addNode(RESHAPE_NODE, {r1});
  std::dynamic_pointer_cast<ReshapeNode>(r2)->newShape = PlainShape({1, 128, 8}, std::nullopt);
  auto slice = tc->addNode(SLICE_NODE, {r2});
  slice->setName("model/sequential.10/sequential.10.0/Gather");
  auto& s = dynamic_cast<SliceNode&>(*slice);
  s.axes = {1};
  s.starts = {127};
  // The end is exclusive: 127 to 128 keeps one position, giving [1, 1, 8].
  s.ends = {128};
  in->setInputShapes({PlainShape({1, 128, 8}, std::nullopt)});
  for (TcNode& n : *tc)
    n.stepValidateAndInitPlainInfo();
  return tc;
}

void BM_GenerationUnfolding(benchmark::State& state)
{
  for (auto _ : state) {
    state.PauseTiming();
    // Built anew with the timer paused, because the step works on the circuit itself and a second
    // pass would start from an already unfolded one.
    std::unique_ptr<TensorCircuit> tc = generationCircuit(100);
    state.ResumeTiming();
    StepGenerationUnfolding step(*tc);
    step.numIterations = 8;
    step.apply();
    benchmark::DoNotOptimize(tc->getNumNodes());
  }
}
BENCHMARK(BM_GenerationUnfolding)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
