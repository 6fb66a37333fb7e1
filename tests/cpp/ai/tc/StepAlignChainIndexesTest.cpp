// The dry-run simulator of tensor circuits and the step that aligns the
// recorded chain indexes to the model's base chain index.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "ai/ModelMode.h"
#include "ai/SimulatorUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepAlignChainIndexes.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"
#include "support/TextMatchers.h"
#include "support/ToyHe.h"

using namespace kestrova;

namespace {

/// Squares its input (one level), or throws when asked to.
class AlignSquareNode : public TcNode
{
public:
  explicit AlignSquareNode(bool fail = false) : fail(fail) {}
  AlignSquareNode(const AlignSquareNode& other) = default;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    // Goes through the copy constructor, so a clone of a failing node fails too.
    return std::make_shared<AlignSquareNode>(*this);
  }
  NodeType getType() const override { return MUL_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Mul_Binary"; }
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override
  {
    if (fail)
      throw std::runtime_error("square failed");
    // The inputs are const, so the squaring works in place on a copy and the cached output of the
    // previous node stays intact.
    auto res = std::make_shared<CTileTensor>(*inputs.at(0));
    res->square();
    return res;
  }

private:
  bool fail;
};

/// A circuit of an input node (a [2, 4] tensor in [2, 16] tiles at
/// inputChainIndex) and a chain of squaring nodes, on a 32-slot mockup of
/// top chain index 6.
struct AlignCircuit
{
  // Declared first so that it exists when model is built from *he, and is destroyed last, after
  // the circuit that points to it.
  std::shared_ptr<HeContext> he;
  ToyHe model;
  NeuralNetContext nn;
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> input;
  ModelMode mode;

  // failAt counts squaring nodes from 0, and the default -1 matches none. Since the input is node
  // 0 of the circuit, failAt = 1 makes circuit node 2 throw. Passing ctx lets several circuits
  // share one context.
  AlignCircuit(int squarings, int inputChainIndex, std::shared_ptr<HeContext> ctx = nullptr,
               int failAt = -1)
      : he(ctx ? ctx : mockuptest::makeMockup(32, 6)), model(*he)
  {
    mode.name = "align";
    mode.tileDims = 2;
    mode.inputsBatchDim = 0;
    input = tc.addNode(INPUT_NODE, {});
    HeTensorMetadata& md = input->getOutputMetadata();
    // The tile sizes multiply to 2 * 16 = 32, the slot count of the default mockup. The original
    // sizes are set separately, so only 4 of the 16 columns carry data.
    md.ttShape = TTShape({2, 16});
    md.ttShape.setOriginalSizes({2, 4});
    md.chainIndex = inputChainIndex;
    std::shared_ptr<const TcNode> prev = input;
    for (int i = 0; i < squarings; ++i) {
      auto node = std::make_shared<AlignSquareNode>(i == failAt);
      tc.addNode(node, {prev});
      prev = node;
    }
    tc.setHeContext(*he);
    // Set by hand in place of a packing step, because StepAlignChainIndexes refuses a circuit
    // without this flag.
    tc.setFlags({TensorCircuit::FLAG_PACKING});
    nn.setNeuralNet(&model);
    nn.setTensorCircuit(&tc);
  }

  int chainIndexOf(int i) const { return tc.getNode(i).getOutputMetadata().chainIndex; }
};

} // namespace

TEST(SimulatorUtilsTest, ConfigRequirementOfTheDryRun)
{
  auto he = mockuptest::makeMockup(128, 6);
  // The context's top chain index is 6, so base 3 leaves a gap of 6 - 3 = 3, and the dry run gets
  // a depth 100 above that. The large margin lets a circuit be simulated even if it needs more
  // levels than the real context has. The last argument -1 keeps the context's 128 slots.
  const HeConfigRequirement fromGap =
      SimulatorUtils::createConfigRequirement(*he, 3, false, false, -1);
  EXPECT_EQ(fromGap.multiplicationDepth, 103);
  EXPECT_EQ(fromGap.numSlots, 128);
  EXPECT_EQ(fromGap.securityLevel, 0);
  EXPECT_FALSE(fromGap.bootstrappable);
  // With the depth taken from the context there is no extra margin: the result is the real top
  // chain index 6. A positive last argument replaces the slot count.
  const HeConfigRequirement fromContext =
      SimulatorUtils::createConfigRequirement(*he, 3, false, true, 64);
  EXPECT_EQ(fromContext.multiplicationDepth, 6);
  EXPECT_EQ(fromContext.numSlots, 64);
  // Base 7 lies above the top chain index 6, so the gap would be 6 - 7 = -1.
  EXPECT_TRUE(kestrova::HasSubstr(errorOf([&] { SimulatorUtils::createConfigRequirement(*he, 7, false, false, -1); }),
                                "gap >= 0"));
}

TEST(SimulatorUtilsTest, BootstrappableDryRunNeedsTheTopOrTheBootstrappedChainIndex)
{
  auto he = mockuptest::makeMockup(128, 12, 30, true);
  const int after = he->getChainIndexAfterBootstrapping();
  // Guards for the next check: 5 has to differ from both accepted chain indexes, or its refusal
  // would prove nothing.
  ASSERT_NE(after, 5);
  ASSERT_NE(he->getTopChainIndex(), 5);
  EXPECT_TRUE(kestrova::HasSubstr(errorOf([&] { SimulatorUtils::createConfigRequirement(*he, 5, true, true, -1); }),
                                "baseChainIndex == he.getTopChainIndex() || "
                                      "baseChainIndex == he.getChainIndexAfterBootstrapping()"));
  // Base 12 is the top chain index and passes the base check, so what is refused here is only the
  // combination of bootstrapping with a depth not taken from the context.
  EXPECT_TRUE(kestrova::HasSubstr(errorOf([&] { SimulatorUtils::createConfigRequirement(*he, 12, true, false, -1); }),
                                "depthFromContext"));
  // The bootstrapped chain index is the other accepted base. It becomes the bootstrap target,
  // while the depth remains the context's 12.
  const HeConfigRequirement req =
      SimulatorUtils::createConfigRequirement(*he, after, true, true, -1);
  EXPECT_TRUE(req.bootstrappable);
  EXPECT_TRUE(req.automaticBootstrapping);
  ASSERT_TRUE(req.bootstrapConfig.has_value());
  EXPECT_EQ(req.bootstrapConfig->targetChainIndex, after);
  EXPECT_EQ(req.bootstrapConfig->minChainIndexForBootstrapping,
            he->getMinChainIndexForBootstrapping());
  EXPECT_EQ(req.multiplicationDepth, 12);
}

TEST(SimulatorUtilsTest, TheRealContextIsBackAfterTheSimulatorAlsoOnAFailure)
{
  AlignCircuit c(2, 100, nullptr, 1);
  const HeContext* real = &c.tc.getHeContext();
  try {
    // The constructor swaps the circuit's context for the dry-run one. sim lives inside the try
    // block, so stack unwinding destroys it before the handler runs, and the checks after the
    // handler see what its destructor restored.
    SimulatorUtils sim(c.tc, 3);
    EXPECT_NE(&c.tc.getHeContext(), real);
    // 100 plus the gap 6 - 3 = 3. The input declared at chain index 100 therefore fits below the
    // top.
    EXPECT_EQ(c.tc.getHeContext().getTopChainIndex(), 103);
    EXPECT_TRUE(c.tc.getHeContext().getTraits().isDebugEmpty());
    sim.initRandInput(c.mode, std::nullopt);
    // The first squaring succeeds and leaves a cached output, which gives the cleanup something to
    // remove when the second one throws.
    c.tc.getNode(1).forwardHeWrapper();
    c.tc.getNode(2).forwardHeWrapper();
    ADD_FAILURE() << "the second squaring should have thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "square failed");
  }
  EXPECT_EQ(&c.tc.getHeContext(), real);
  // No ciphertext of the destroyed dry-run context stays cached.
  for (int i = 0; i < c.tc.getNumNodes(); ++i)
    EXPECT_EQ(c.tc.getNode(i).getCachedOutput(), nullptr) << i;
}

TEST(SimulatorUtilsTest, InputBatchFillsOneTileOrTheFixedBatchSize)
{
  AlignCircuit c(0, 100);
  TTShape& shape = c.input->getOutputMetadata().ttShape;
  // Replaces the fixture's layout with 4 x 8 tiles, again 32 slots, and a declared batch of 2 that
  // differs from the tile size 4, so the two can be told apart in the result.
  shape = TTShape({4, 8});
  shape.setOriginalSizes({2, 5});
  SimulatorUtils sim(c.tc, 3);
  // Without a fixed batch size the batch dimension grows to the tile size: the original sizes go
  // from [2, 5] to [4, 5], and the non-batch dimension keeps its 5.
  sim.initRandInput(c.mode, std::nullopt);
  auto out = c.tc.getNode(0).getCachedOutput();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->getChainIndex(), 100);
  EXPECT_EQ(out->getShape().getOriginalSizes(), (std::vector<int>{4, 5}));
  EXPECT_EQ(out->getShape().getTileSizes(), (std::vector<int>{4, 8}));
  // A second call replaces the cached output. The fixed size 3 is used as given and is not rounded
  // up to the tile size 4.
  sim.initRandInput(c.mode, 3);
  EXPECT_EQ(c.tc.getNode(0).getCachedOutput()->getShape().getOriginalSizes(),
            (std::vector<int>{3, 5}));
  // The declared input layout is left as it was.
  EXPECT_EQ(c.input->getOutputMetadata().ttShape.getOriginalSizes(), (std::vector<int>{2, 5}));
}

TEST(SimulatorUtilsTest, InputWithoutBatchDimensionNeedsAFixedBatchOfOne)
{
  AlignCircuit c(0, 100);
  // Without a batch dimension there is nothing to resize, so the caller has to state a batch size,
  // and 1 is the only one accepted.
  c.mode.inputsBatchDim.reset();
  SimulatorUtils sim(c.tc, 3);
  EXPECT_TRUE(kestrova::HasSubstr(errorOf([&] { sim.initRandInput(c.mode, std::nullopt); }),
                                "fixedBatchSizeRequirement.has_value()"));
  EXPECT_TRUE(kestrova::HasSubstr(errorOf([&] { sim.initRandInput(c.mode, 2); }),
                                "*fixedBatchSizeRequirement == 1"));
  EXPECT_NO_THROW(sim.initRandInput(c.mode, 1));
}

TEST(StepAlignChainIndexesTest, ShiftsTheInputToTheBaseChainIndex)
{
  // The dry run records 100, 99, 98, 97. The offset to base 3 is 100 - 3 = 97, and subtracting it
  // from each node gives 3, 2, 1, 0. Ending at 0 is the deepest circuit that still fits.
  AlignCircuit c(3, 100);
  // The constructor does all the work; the object is not used afterwards.
  StepAlignChainIndexes step(c.nn, c.tc, c.mode, 3);
  const std::vector<int> expected = {3, 2, 1, 0};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(c.chainIndexOf(i), expected[i]) << i;
  EXPECT_EQ(c.tc.getNode(3).getOutputMetadata().ttShape.getOriginalSizes(),
            (std::vector<int>{2, 4}));
  EXPECT_EQ(c.tc.getHeContextPtr(), c.he.get());
}

TEST(StepAlignChainIndexesTest, OneLevelTooManyIsRefusedAndKeepsTheSimulatedIndexes)
{
  // Four squarings go from 100 down to 96, one level more than the 3 that the base offers.
  AlignCircuit c(4, 100);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { StepAlignChainIndexes(c.nn, c.tc, c.mode, 3); }),
            "Given NN expected to consume too much chain index: 4 needed, 3 allowed");
  // The check comes before the shift, so a refused circuit still shows the simulated values 100 to
  // 96 and not a partly shifted set.
  EXPECT_EQ(c.chainIndexOf(0), 100);
  EXPECT_EQ(c.chainIndexOf(4), 96);
  EXPECT_EQ(c.tc.getHeContextPtr(), c.he.get());
}

TEST(StepAlignChainIndexesTest, InputBelowTheBaseFails)
{
  // The input sits at 2, below base 3, so the offset would be 2 - 3 = -1.
  AlignCircuit c(1, 2);
  EXPECT_TRUE(kestrova::HasSubstr(
      errorOf([&] { StepAlignChainIndexes(c.nn, c.tc, c.mode, 3); }), "offset >= 0"));
}

TEST(StepAlignChainIndexesTest, AutomaticBootstrappingKeepsTheSimulatedIndexes)
{
  // Built by hand because automaticBootstrapping has to be in the requirement before init.
  auto he = std::make_shared<MockupContext>();
  HeConfigRequirement req = mockuptest::mockupRequirement(32, 12, 30, true);
  req.automaticBootstrapping = true;
  he->init(req);
  AlignCircuit c(3, 12, he);
  // The input already sits at the base, 12 - 12 = 0, so the simulated indexes 12, 11, 10, 9 are
  // kept.
  StepAlignChainIndexes step(c.nn, c.tc, c.mode, 12);
  const std::vector<int> expected = {12, 11, 10, 9};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(c.chainIndexOf(i), expected[i]) << i;

  AlignCircuit off(1, 12, he);
  // The dry run starts at the input's chain index 12, which is not the base.
  const int base = he->getChainIndexAfterBootstrapping();
  // Guard: only a base below 12 gives a nonzero offset, which is what the next call must refuse.
  // With automatic bootstrapping the indexes are not shifted, so a mismatch cannot be corrected.
  ASSERT_LT(base, 12);
  EXPECT_TRUE(kestrova::HasSubstr(
      errorOf([&] { StepAlignChainIndexes(off.nn, off.tc, off.mode, base); }), "offset == 0"));
}

TEST(StepAlignChainIndexesTest, NeedsAPackedCircuit)
{
  AlignCircuit c(1, 100);
  c.tc.clearFlags({TensorCircuit::FLAG_PACKING});
  // rfind with position 0 can match only at the start of the text, so a result of 0 means that the
  // message begins with this prefix. The rest of the message is left open.
  EXPECT_EQ(errorOf([&] { StepAlignChainIndexes(c.nn, c.tc, c.mode, 3); })
                .rfind("StepPacking: tensor-circuit is missing required flags ", 0),
            0u);
  // Still the unset value -1, so the refusal came before the simulation recorded anything.
  EXPECT_EQ(c.chainIndexOf(1), -1);
}
