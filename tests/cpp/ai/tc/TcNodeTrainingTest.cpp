// Training in the node base: gradient accumulators, their reset, the plain
// and HE weight updates and the backward wrappers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "support/CerrCapture.h"

namespace kestrova {
namespace {

// The false passed to init matches the getFlattened(false) calls in these tests, so values come
// back in the order they were listed.
DoubleTensor tensorOf(const std::vector<int>& shape, const std::vector<double>& vals)
{
  DoubleTensor t(shape);
  t.init(vals, false);
  return t;
}

// A node of type string "T" whose backward steps add a given update to the
// gradient of weight 0 and pass the output gradient on.
class TrainedNode : public TcNode
{
public:
  // Zero gives a node without weights, and any other count gives the single weight "w".
  explicit TrainedNode(int numWeights)
      : TcNode(numWeights == 0 ? std::vector<std::string>{} : std::vector<std::string>{"w"})
  {
  }
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<TrainedNode>(*this);
  }
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  // Appears in the printed report that ExpectedWeightGradientsAreCompared searches for.
  std::string getTypeAsString() const override { return "T"; }

  // Added to gradient 0 by the plain backward step, so a test sets it, in the shape of the weight,
  // before calling the wrapper.
  DoubleTensor plainUpdate;
  // Mutable because the plain backward step that records it is const.
  mutable bool sawZeroGradients = false;
  // Dereferenced by backwardHe, so it must be set before backwardHeWrapper is called.
  std::shared_ptr<CTileTensor> heUpdate;

  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>&) const override
  {
    // Looks at the accumulator before adding to it. True means that the wrapper had already
    // prepared one zero gradient.
    sawZeroGradients = plainGradients.size() == 1 && plainGradients[0].maxAbs() == 0;
    updatePlainGradient(0, plainUpdate);
    return {outputGradient};
  }
  void backwardHe(const CTileTensor& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>&,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override
  {
    updateGradient(0, *heUpdate);
    // Hands back a new tensor, so the caller's output gradient is not shared with the input
    // gradients.
    inputGradients = {std::make_shared<CTileTensor>(outputGradient)};
  }
  // Sets the weight and its metadata together, so the two lists stay the same length.
  void setHeWeight(const std::shared_ptr<TileTensor>& w, const HeTensorMetadata& md)
  {
    heWeights = {w};
    weightMetadata = {md};
  }
};

// Puts a TrainedNode behind an input node in a circuit with an HE context. Members are initialised
// in declaration order, so tc must stay above in, whose initialiser calls it.
struct TrainingCircuit
{
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<TrainedNode> node;

  TrainingCircuit(const HeContext& he, int numWeights)
      : node(std::make_shared<TrainedNode>(numWeights))
  {
    tc.addNode(node, {in});
    tc.setHeContext(he);
  }
};

TEST(TcNodeTrainingPlainTest, AccumulateThenDescend)
{
  auto he = mockuptest::makeMockup(16, 4);
  TrainingCircuit c(*he, 1);
  c.node->setPlainWeight(0, tensorOf({2, 2}, {1, 2, 3, 4}));
  const DoubleTensor a = tensorOf({2, 2}, {1, 0, -1, 2});
  const DoubleTensor b = tensorOf({2, 2}, {3, 1, 1, 0});
  c.node->plainUpdate = a;
  // The output gradient is zero, so what ends up in the accumulator comes from plainUpdate alone.
  c.node->tcComputeBackwardPlainWrapper(tensorOf({2, 2}, {0, 0, 0, 0}), {});
  EXPECT_TRUE(c.node->sawZeroGradients);
  // A second update adds to the first instead of replacing it: {1, 0, -1, 2} plus {3, 1, 1, 0}
  // gives {4, 1, 0, 2}.
  c.node->updatePlainGradient(0, b);
  EXPECT_EQ(c.node->getPlainGradients()[0].getFlattened(false),
            (std::vector<double>{4, 1, 0, 2}));

  // Each weight drops by the rate times its gradient: 1 - 0.1 * 4 = 0.6, 2 - 0.1 * 1 = 1.9, 3
  // stays, and 4 - 0.1 * 2 = 3.8. The accumulator returns to zeros afterwards, so the next step
  // does not count old gradients again.
  c.node->updatePlainWeights(0.1);
  const std::vector<double> w = c.node->getPlainWeights()[0].getFlattened(false);
  const std::vector<double> expected{1 - 0.4, 2 - 0.1, 3, 4 - 0.2};
  for (size_t i = 0; i < w.size(); ++i)
    EXPECT_NEAR(w[i], expected[i], 1e-12);
  EXPECT_EQ(c.node->getPlainGradients()[0].getFlattened(false),
            (std::vector<double>{0, 0, 0, 0}));
  // The node has one weight, so index 1 is the first one out of range.
  EXPECT_THROW(c.node->updatePlainGradient(1, b), std::out_of_range);
}

TEST(TcNodeTrainingPlainTest, NoGradientsNoUpdate)
{
  auto he = mockuptest::makeMockup(16, 4);
  TrainingCircuit c(*he, 1);
  // Verbosity is raised so that the empty output checked below means that the updates did nothing,
  // not that printing was off.
  c.tc.getConfig().verbosity = 1;
  c.node->setPlainWeight(0, tensorOf({2}, {1, 2}));
  CoutCapture cap;
  c.node->updatePlainWeights(0.5);
  c.node->updateWeights(0.5);
  EXPECT_EQ(cap.str(), "");
  EXPECT_EQ(c.node->getPlainWeights()[0].getFlattened(false), (std::vector<double>{1, 2}));
  // An update without gradients does not create accumulators either.
  EXPECT_TRUE(c.node->getPlainGradients().empty());
}

// A bootstrappable mockup, minimum 3, top and after-bootstrapping 10.
std::shared_ptr<MockupContext> bootstrappable()
{
  HeConfigRequirement req = mockuptest::mockupRequirement(16, 10, 30, true);
  // Both bootstrap settings have to be in the requirement before init receives it. The tests below
  // depend on them: a gradient at index 4 is above the minimum, and the target 10 is above the
  // weight's index 8.
  req.bootstrapConfig->minChainIndexForBootstrapping = 3;
  req.bootstrapConfig->targetChainIndex = 10;
  auto ctx = std::make_shared<MockupContext>();
  ctx->init(req);
  return ctx;
}

// Gives each test a node with one encrypted weight {1, 2, 3, 4} at chain index 8. The member he
// must stay above c, whose initialiser dereferences it.
class TcNodeTrainingHeTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = bootstrappable();
  TrainingCircuit c{*he, 1};
  TTShape shape = TTShape({4, 4});

  // Encrypts a 2 by 2 tensor at chain index ci. Tests choose ci above or below the weight's 8 to
  // decide which side has fewer levels left.
  std::shared_ptr<CTileTensor> encrypt(const std::vector<double>& v, int ci)
  {
    auto t = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*t, shape, tensorOf({2, 2}, v), ci);
    return t;
  }
  std::vector<double> values(const CTileTensor& t)
  {
    return TTEncoder(*he).decryptDecodeDouble(t).getFlattened(false);
  }
  void SetUp() override
  {
    HeTensorMetadata md;
    md.mapping = TensorDimensionMapping::createTrivial(2);
    md.scaleFactor = 1.0;
    c.node->setHeWeight(encrypt({1, 2, 3, 4}, 8), md);
  }
};

TEST_F(TcNodeTrainingHeTest, UpdateKeepsChainIndexAndStartsFreshGradients)
{
  c.node->heUpdate = encrypt({2, 2, 2, 2}, 9);
  std::vector<std::shared_ptr<CTileTensor>> inGrads;
  // The wrapper prepares the accumulator itself, so no reset is needed before it.
  c.node->backwardHeWrapper(*encrypt({0, 0, 0, 0}, 9), {}, inGrads);
  ASSERT_EQ(c.node->getGradients().size(), 1u);
  c.node->updateWeights(0.5);
  const auto& w = c.node->getHeWeights()[0];
  // The weight must not lose levels from one training step to the next, although the update
  // involves a product with the rate.
  EXPECT_EQ(w->getChainIndex(), 8);
  // With rate 0.5 and a gradient of 2, each weight drops by 1.
  const std::vector<double> expected{0, 1, 2, 3};
  std::vector<double> got = values(dynamic_cast<const CTileTensor&>(*w));
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-9);

  // The next gradient is a fresh zero, not the new weight.
  ASSERT_NE(c.node->getGradients()[0], w);
  // If the accumulator were still the weight tensor {0, 1, 2, 3}, adding ones would give {1, 2, 3,
  // 4} instead of four ones.
  c.node->updateGradient(0, *encrypt({1, 1, 1, 1}, 9));
  got = values(*c.node->getGradients()[0]);
  for (double v : got)
    EXPECT_NEAR(v, 1.0, 1e-9);
}

TEST_F(TcNodeTrainingHeTest, GradientBelowItsWeightIsBootstrapped)
{
  // Without a backward wrapper the accumulator has to be created by hand before updateGradient can
  // add to it.
  c.node->resetGradientsHe();
  c.node->updateGradient(0, *encrypt({2, 2, 2, 2}, 4));
  // Confirms that the accumulator took on the low chain index of the update. Otherwise the
  // bootstrapping case would not be reached.
  ASSERT_LT(c.node->getGradients()[0]->getChainIndex(), 8);
  c.node->updateWeights(1.0);
  EXPECT_EQ(c.node->getHeWeights()[0]->getChainIndex(), 8);
  // With rate 1 and a gradient of 2, the first weight becomes 1 - 2 = -1.
  const std::vector<double> expected{-1, 0, 1, 2};
  const auto got = values(dynamic_cast<const CTileTensor&>(*c.node->getHeWeights()[0]));
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-9);
}

TEST_F(TcNodeTrainingHeTest, IncompatibleUpdateRefused)
{
  c.node->resetGradientsHe();
  auto other = std::make_shared<CTileTensor>(*he);
  // 2 by 8 tiles hold 16 slots just like 4 by 4 ones, so the refusal comes from the tile layout
  // and not from the slot count.
  TTEncoder(*he).encodeEncrypt(*other, TTShape({2, 8}), tensorOf({2, 5}, std::vector<double>(10, 1)));
  try {
    c.node->updateGradient(0, *other);
    ADD_FAILURE() << "no exception";
  } catch (const assert_error& e) {
    // The message holds the source text of the asserted condition, so rewording that condition
    // means updating this string.
    EXPECT_NE(std::string(e.what()).find("update.getShape().isCompatible(gradients.at(index)->"
                                         "getShape(), ADDITIVE_ACTION_TYPE)"),
              std::string::npos)
        << e.what();
  }
}

/// Sets the networks' process-wide verbosity for a scope.
struct NetworkVerbosity
{
  // Initialised before the constructor body runs, so it holds the value from before the change.
  const int32_t saved = NeuralNetConfig::verbosity;
  explicit NetworkVerbosity(int32_t v) { NeuralNetConfig::verbosity = v; }
  // Runs on any exit from the scope, including a fatal assertion, so the static setting does not
  // leak into later tests.
  ~NetworkVerbosity() { NeuralNetConfig::verbosity = saved; }
};

TEST_F(TcNodeTrainingHeTest, WeightGradientValuesFollowTheNetworksVerbosity)
{
  c.node->setName("t");
  c.tc.getConfig().verbosity = 2;
  c.node->heUpdate = encrypt({2, 2, 2, 2}, 9);
  // Differs from the computed gradient at index 3, 3 against 2, so there is a mismatch that could
  // be printed.
  c.node->setExpectedWeightGradients({tensorOf({2, 2}, {2, 2, 2, 3})});
  std::vector<std::shared_ptr<CTileTensor>> inGrads;
  // The circuit's verbosity is 2, but the networks' stays at 1, and that one decides whether
  // single values are listed.
  NetworkVerbosity quietNetworks(1);
  CoutCapture cap;
  c.node->backwardHeWrapper(*encrypt({0, 0, 0, 0}, 9), {}, inGrads);
  EXPECT_EQ(cap.str().find("FHE value at index"), std::string::npos) << cap.str();
}

TEST_F(TcNodeTrainingHeTest, ExpectedWeightGradientsAreCompared)
{
  c.node->setName("t");
  c.tc.getConfig().verbosity = 2;
  c.node->heUpdate = encrypt({2, 2, 2, 2}, 9);
  c.node->setExpectedWeightGradients({tensorOf({2, 2}, {2, 2, 2, 3})});
  std::vector<std::shared_ptr<CTileTensor>> inGrads;
  // Same setup as the test above with the networks' verbosity at 2, and now the differing value is
  // listed.
  NetworkVerbosity verboseNetworks(2);
  CoutCapture cap;
  c.node->backwardHeWrapper(*encrypt({0, 0, 0, 0}, 9), {}, inGrads);
  const std::string out = cap.str();
  // Weights are numbered from one in the report, so weight 0 appears as #1.
  EXPECT_NE(out.find("Neural network backward pass T (t) layer weight #1 gradient:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("FHE value at index 3 = 2, plain value at index 3 = 3"), std::string::npos)
      << out;
  EXPECT_NE(out.find("1 Weight gradients:"), std::string::npos) << out;
  EXPECT_NE(out.find("1 Inputs gradients:"), std::string::npos) << out;
}

} // namespace
} // namespace kestrova
