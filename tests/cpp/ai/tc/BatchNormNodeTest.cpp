// The batch-normalisation node: validation, the plain pass against an
// independent reference, the folded multiplier and addend, per-feature scale
// propagation and the HE pass on the mockup.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "ai/HeProfile.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/steps/StepInitRandomWeights.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "support/TcFixtures.h"
#include "support/TcTestRun.h"
#include "support/ToyHe.h"
#include "support/ToyHeSetup.h"

namespace kestrova {
namespace {

// Exercises a batch-normalisation node from validation to a whole-circuit run. Most plain tests
// build a two-node circuit, set the axis or epsilon, validate, and then set the four weight
// vectors, which the node folds into one multiplier and one addend per feature. The HE fixture
// adds a tile layout, chain index and scale to the input's metadata, from which the node's scales
// and HE weights are initialised before an encrypted tensor is passed through. The plain pass is
// checked against a written-out formula and fixtures, and then serves as the reference for the HE
// results.
DoubleTensor tensorOf(const std::vector<int>& shape, const std::vector<double>& vals)
{
  DoubleTensor t(shape);
  t.init(vals, false);
  return t;
}

// Deterministic values in about [-2, 2].
std::vector<double> wavy(int n, int seed)
{
  // The sine keeps values bounded and of both signs, and the seed shifts the phase, so tests get
  // different but repeatable data.
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = 2 * std::sin(0.7 * i + seed);
  return v;
}

// An input node feeding a batch-normalisation node, the input of the given
// plain shape, on a mockup of 32 slots with an initialised test model.
struct BnCircuit
{
  // Members are initialised in declaration order and the model reads *he while it is built, so he
  // has to stay declared before it.
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(32, 8);
  ToyHe model{*he};
  NeuralNetConfig options;
  TensorCircuit tc;
  std::shared_ptr<TcNode> in;
  std::shared_ptr<BatchNormNode> bn = std::make_shared<BatchNormNode>();

  explicit BnCircuit(const std::vector<int>& inputShape, bool encrypted = false,
                     const std::string& name = "")
      : tc(config(encrypted))
  {
    model.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he));
    in = tc.addNode(INPUT_NODE, {});
    // The node is added but not validated here; only the input is initialised. Tests can therefore
    // change axis, epsilon or the config first and then call stepValidateAndInitPlainInfo
    // themselves.
    tc.addNode(bn, {in});
    bn->setName(name);
    tc.setNeuralNet(&model);
    tc.setNeuralNetConfig(&options);
    tc.setHeContext(*he);
    in->setInputShapes({PlainShape(inputShape, 0)});
    in->stepValidateAndInitPlainInfo();
  }

  static TensorCircuitConfig config(bool encrypted)
  {
    TensorCircuitConfig c;
    c.isEncryptedMode = encrypted;
    return c;
  }

  // Takes the vectors in the order of the node's weight slots: 0 mean, 1 variance, 2 scale, 3
  // bias. The length of means sets the shape of all four tensors, so the vectors must be equally
  // long.
  void setWeights(const std::vector<double>& means, const std::vector<double>& vars,
                  const std::vector<double>& scales, const std::vector<double>& biases)
  {
    const int n = static_cast<int>(means.size());
    bn->setPlainWeight(0, tensorOf({n}, means));
    bn->setPlainWeight(1, tensorOf({n}, vars));
    bn->setPlainWeight(2, tensorOf({n}, scales));
    bn->setPlainWeight(3, tensorOf({n}, biases));
  }
};

TEST(BatchNormNodePlainTest, OneFeatureFoldsToShift)
{
  BnCircuit c({2, 1, 2, 2});
  // With epsilon 1 the multiplier is 2 / sqrt(3 + 1) = 1 exactly, and the addend is 0.5 - 1 * 1 =
  // -0.5. The whole node then reduces to x - 0.5, which is what the loop below expects.
  c.bn->epsilon = 1;
  c.bn->stepValidateAndInitPlainInfo();
  c.setWeights({1}, {3}, {2}, {0.5});
  EXPECT_EQ(c.bn->calcPlainMultFactor(), (std::vector<double>{1.0}));
  const DoubleTensor x = tensorOf({2, 1, 2, 2}, wavy(8, 1));
  const DoubleTensor y = c.bn->tcComputeForwardPlain({x});
  const std::vector<double> xv = x.getFlattened(false), yv = y.getFlattened(false);
  for (size_t i = 0; i < xv.size(); ++i)
    EXPECT_NEAR(yv[i], xv[i] - 0.5, 1e-12);
}

TEST(BatchNormNodePlainTest, MatchesTheFormulaAlongTheChannels)
{
  BnCircuit c({2, 3, 4, 4});
  c.bn->epsilon = 1e-3;
  c.bn->stepValidateAndInitPlainInfo();
  EXPECT_EQ(c.bn->getOutputShape().getShape(), (std::vector<int>{2, 3, 4, 4}));
  const std::vector<double> mean{0.5, -1, 2}, var{0.25, 4, 1.5}, scale{1.5, -0.5, 2},
      bias{0, 1, -3};
  c.setWeights(mean, var, scale, bias);
  const std::vector<double> xv = wavy(96, 3);
  const DoubleTensor y = c.bn->tcComputeForwardPlain({tensorOf({2, 3, 4, 4}, xv)});
  const std::vector<double> yv = y.getFlattened(false);
  for (int i = 0; i < 96; ++i) {
    // Each channel holds 4 * 4 = 16 consecutive values and each batch entry three channels. For i
    // = 50, 50 / 16 = 3 and 3 % 3 = 0, so the value belongs to channel 0 of the second batch
    // entry.
    const int f = (i / 16) % 3;
    const double expected =
        scale[f] * (xv[i] - mean[f]) / std::sqrt(var[f] + 1e-3) + bias[f];
    EXPECT_NEAR(yv[i], expected, 1e-12) << "at " << i;
  }
}

TEST(BatchNormNodePlainTest, MatchesNumpy)
{
  BnCircuit c({2, 3, 4, 4});
  // Epsilon comes from the fixtures too, because a value other than the one behind bn_y would
  // shift the results by more than 1e-12.
  c.bn->epsilon = readTcFixture("bn_epsilon").getFlattened(false).at(0);
  c.bn->stepValidateAndInitPlainInfo();
  c.setWeights(readTcFixture("bn_mean").getFlattened(false),
               readTcFixture("bn_var").getFlattened(false),
               readTcFixture("bn_scale").getFlattened(false),
               readTcFixture("bn_bias").getFlattened(false));
  const std::vector<double> got =
      c.bn->tcComputeForwardPlain({readTcFixture("bn_x")}).getFlattened(false);
  const std::vector<double> expected = readTcFixture("bn_y").getFlattened(false);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-12) << "at " << i;
}

TEST(BatchNormNodePlainTest, AxisValidation)
{
  // For an input of order 4 the legal axes end at 3. Here -1 is refused as well: it isn't counted
  // from the end, as the concatenation node does with its axis.
  for (int axis : {4, -1}) {
    BnCircuit c({2, 3, 4, 4});
    c.bn->axis = axis;
    try {
      c.bn->stepValidateAndInitPlainInfo();
      ADD_FAILURE() << "no exception for axis " << axis;
    } catch (const std::runtime_error& e) {
      // rfind with start position 0 can only match at the beginning, so this checks the message
      // prefix and leaves the printed input shape open.
      EXPECT_EQ(std::string(e.what()).rfind("Illegal axis " + std::to_string(axis) +
                                                " for batch normalization with input ",
                                            0),
                0u)
          << e.what();
    }
  }
  BnCircuit c({2, 3});
  // Axis 0 is the batch dimension and is accepted only with a fixed batch size. The same node is
  // validated again after the refusal, and the feature count then follows axis 0 of [2, 3], giving
  // 2.
  c.bn->axis = 0;
  EXPECT_THROW(c.bn->stepValidateAndInitPlainInfo(), std::runtime_error);
  c.tc.getConfig().fixedBatchSize = true;
  c.bn->stepValidateAndInitPlainInfo();
  EXPECT_EQ(c.bn->getNumFeatures(), 2);
}

TEST(BatchNormNodePlainTest, ParametersAndPerFeatureInitiation)
{
  BnCircuit c({1, 16, 2, 2});
  c.bn->stepValidateAndInitPlainInfo();
  // Sixteen channels with a mean, a variance, a scale and a bias each make 16 * 4 = 64 parameters.
  EXPECT_EQ(c.bn->getNumParameters(), 64);
  EXPECT_TRUE(c.bn->initiatesPerFeatureScales());
  // The answer follows the current axis and config without a new validation. Axis 2 turns it off,
  // and so do encrypted parameters, unless plainBatchNormInEncryptedNn is set.
  c.bn->axis = 2;
  EXPECT_FALSE(c.bn->initiatesPerFeatureScales());
  c.bn->axis = 1;
  c.tc.getConfig().isEncryptedMode = true;
  EXPECT_TRUE(c.bn->isEncryptedParameters());
  EXPECT_FALSE(c.bn->initiatesPerFeatureScales());
  c.tc.getConfig().plainBatchNormInEncryptedNn = true;
  EXPECT_TRUE(c.bn->initiatesPerFeatureScales());

  // Here the axis is still 1, but the input has order 2 rather than 4, and the node doesn't
  // initiate per-feature scales.
  BnCircuit flat({4, 3});
  flat.bn->stepValidateAndInitPlainInfo();
  EXPECT_FALSE(flat.bn->initiatesPerFeatureScales());

  // Defaults, record and copies.
  EXPECT_EQ(BatchNormNode().axis, 1);
  EXPECT_EQ(BatchNormNode().epsilon, 1e-5);
  auto made = TcNode::constructByType(BATCH_NORM_NODE);
  EXPECT_EQ(made->getTypeAsString(), "Batch_Norm");
  c.bn->axis = 2;
  c.bn->epsilon = 0.125;
  auto clone = std::dynamic_pointer_cast<BatchNormNode>(c.bn->cloneWithoutWeights());
  EXPECT_EQ(clone->axis, 2);
  EXPECT_EQ(clone->epsilon, 0.125);
  std::stringstream buf;
  const std::streamoff written = c.bn->save(buf);
  BatchNormNode loaded;
  // Load must consume exactly as many bytes as save reported, otherwise whatever follows in the
  // same stream would be read from the wrong position.
  EXPECT_EQ(loaded.load(buf), written);
  EXPECT_EQ(loaded.axis, 2);
  EXPECT_EQ(loaded.epsilon, 0.125);
}

TEST(BatchNormNodePlainTest, RandomWeightsHaveUnitVariances)
{
  BnCircuit c({2, 3, 2, 2});
  c.bn->stepValidateAndInitPlainInfo();
  // The flag marks the architecture as initialised before the step is applied to the circuit
  // directly.
  c.tc.setFlags({TensorCircuit::FLAG_INIT_ARCH});
  StepInitRandomWeights(-1, 1, 0.5).apply(c.tc);
  // The variances must come out as exactly 1 and not as random draws, since a negative draw could
  // make var + epsilon non-positive and the node would refuse it.
  EXPECT_EQ(c.bn->getPlainWeights()[1].getFlattened(false), (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(c.bn->getPlainWeights()[0].getShape(), (std::vector<int>{3}));
}

TEST(BatchNormNodePlainTest, NonPositiveVarianceRefused)
{
  struct Case
  {
    std::string name;
    double var;
    std::string message;
  };
  // With epsilon 1 the first two variances give -1.5 + 1 = -0.5 and -1 + 1 = 0. NaN and infinity
  // are refused with the same wording, so a bare test for values not above zero would let infinity
  // through.
  for (const Case& k :
       {Case{"bn1", -1.5, "Batch_Norm (bn1): var + epsilon of feature 1 is -0.5, it must be positive"},
        Case{"", -1.0, "Batch_Norm: var + epsilon of feature 1 is 0, it must be positive"},
        Case{"", NAN, "Batch_Norm: var + epsilon of feature 1 is nan, it must be positive"},
        Case{"", INFINITY, "Batch_Norm: var + epsilon of feature 1 is inf, it must be positive"}}) {
    BnCircuit c({2, 2}, false, k.name);
    c.bn->epsilon = 1;
    c.bn->stepValidateAndInitPlainInfo();
    // Setting the weights lies outside the try block: a bad variance is accepted here and reported
    // only when it is used. Feature 0 is valid, so the message has to name index 1.
    c.setWeights({0, 0}, {1, k.var}, {1, 1}, {0, 0});
    // Both users of the variance are tried, the plain pass and the multiplier calculation, and
    // both must give the same message.
    for (int step = 0; step < 2; ++step) {
      try {
        if (step == 0)
          c.bn->tcComputeForwardPlain({tensorOf({2, 2}, {1, 2, 3, 4})});
        else
          c.bn->calcPlainMultFactor();
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), k.message);
      }
    }
  }
}

// The HE run: the input [2, 3, 2, 2] packed in [2, 4, 2, 2] tiles at chain
// index 5 with scale 2.
class BatchNormNodeHeTest : public ::testing::Test
{
protected:
  BnCircuit c{{2, 3, 2, 2}};
  const std::vector<double> mean{0.5, -1, 2}, var{0.25, 4, 1.5}, scale{1.5, -0.5, 2},
      bias{0, 1, -3};
  DoubleTensor x = tensorOf({2, 3, 2, 2}, wavy(24, 5));
  TensorDimensionMapping mapping = TensorDimensionMapping::createTrivial(4);

  void SetUp() override
  {
    c.bn->stepValidateAndInitPlainInfo();
    c.setWeights(mean, var, scale, bias);
    HeTensorMetadata& md = c.in->getOutputMetadata();
    md.mapping = mapping;
    // The tile has 2 * 4 * 2 * 2 = 32 slots, as many as the mockup. Three channels in a dimension
    // of four leave a quarter of the slots as padding.
    md.ttShape = TTShape({2, 4, 2, 2});
    md.ttShape.setOriginalSizes({2, 3, 2, 2});
    md.chainIndex = 5;
    md.scaleFactor = 2.0;
    c.in->initScaleHandlingMembers();
  }

  // Runs the node on x encrypted with scale 2; returns the output.
  std::shared_ptr<CTileTensor> run()
  {
    // A propagation mode must be chosen before run() is called, because the scales are derived
    // here and stepInitHe then builds the weights from them.
    c.bn->initScaleHandlingMembers();
    c.bn->stepInitHe();
    // The copy is scaled by 2 to agree with the scale factor in the input metadata. x itself stays
    // unscaled, as the tests need it for the plain reference.
    DoubleTensor scaled(x);
    scaled.multiplyScalar(2.0);
    auto enc = TensorCircuitUtils::packLogicalTensor(*c.he, scaled,
                                                     c.in->getOutputMetadata().ttShape,
                                                     mapping, 5);
    return c.bn->forwardHe({enc});
  }
};

TEST_F(BatchNormNodeHeTest, WithoutPropagationMultipliesOneLevelDown)
{
  const auto out = run();
  ASSERT_EQ(c.bn->getHeWeights().size(), 2u);
  EXPECT_EQ(c.bn->getHeWeights()[0]->getChainIndex(), 5);
  // The multiplication takes the data from index 5 to 4, so the addend is encoded at 4 to meet the
  // product there.
  EXPECT_EQ(c.bn->getHeWeights()[1]->getChainIndex(), 4);
  EXPECT_EQ(out->getChainIndex(), 4);
  EXPECT_EQ(c.bn->getOutputScaleFactor(), 2.0);
  const std::vector<double> got =
      TensorCircuitUtils::extractLogicalTensor(*out, mapping, 2.0).getFlattened(false);
  const std::vector<double> expected = c.bn->tcComputeForwardPlain({x}).getFlattened(false);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-9) << "at " << i;
}

TEST_F(BatchNormNodeHeTest, PropagationTowardsConsumersAddsOnly)
{
  ASSERT_TRUE(c.bn->initiatesPerFeatureScales());
  c.bn->setPerFeatureScalesPropagation(FORWARD_PROPAGATION);
  const auto out = run();
  // The multiplier isn't applied but left to the consumers as a per-feature scale, so its slot
  // stays null. No level is spent, and both the addend and the output remain at index 5.
  EXPECT_EQ(c.bn->getHeWeights()[0], nullptr);
  EXPECT_EQ(c.bn->getHeWeights()[1]->getChainIndex(), 5);
  EXPECT_EQ(out->getChainIndex(), 5);
  const std::vector<double> m = c.bn->calcPlainMultFactor();
  // The addend: (bias - mean m) s_in / m per feature, duplicated elsewhere.
  const std::vector<double> addend =
      TensorCircuitUtils::extractLogicalTensor(*c.bn->getHeWeights()[1],
                                               TensorDimensionMapping(), 1.0)
          .getFlattened(false);
  ASSERT_EQ(addend.size(), 3u);
  // For feature 1, m is about -0.5 / sqrt(4) = -0.25, so the addend is about (1 - 0.25) * 2 /
  // -0.25 = -6.
  for (int f = 0; f < 3; ++f)
    EXPECT_NEAR(addend[f], (bias[f] - mean[f] * m[f]) * 2.0 / m[f], 1e-9);
  // The output is y / m per feature (times the scale 2).
  const std::vector<double> got =
      TensorCircuitUtils::extractLogicalTensor(*out, mapping, 2.0).getFlattened(false);
  const std::vector<double> y = c.bn->tcComputeForwardPlain({x}).getFlattened(false);
  // A channel holds 2 * 2 = 4 values here. For i = 13, 13 / 4 = 3 and 3 % 3 = 0, which selects
  // channel 0 of the second batch entry.
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], y[i] / m[(i / 4) % 3], 1e-9) << "at " << i;
}

TEST_F(BatchNormNodeHeTest, PerFeatureFactorsWithoutPropagationRefused)
{
  c.bn->setPerFeatureScalesPropagation(BACKWARD_PROPAGATION);
  c.bn->initScaleHandlingMembers();
  ASSERT_EQ(c.bn->getInputPerFeatureScaleFactors().size(), 3u);
  // Switching the mode back after the factors were computed leaves three factors that no
  // propagation accounts for. encryptWeights must stop on that mismatch.
  c.bn->setPerFeatureScalesPropagation(NO_PROPAGATION);
  // stepInitHe isn't run here, so the two metadata entries, for multiplier and addend, are made by
  // hand before encryptWeights is called directly.
  c.bn->getWeightMetadata().resize(2);
  try {
    c.bn->encryptWeights();
    ADD_FAILURE() << "no exception";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("getInputPerFeatureScaleFactors().empty()"),
              std::string::npos)
        << e.what();
  }
}

TEST(BatchNormNodeRunTest, WholeCircuitOnTheMockupEqualsThePlainPass)
{
  auto he = mockuptest::makeMockup(32, 8);
  TensorCircuitConfig config;
  config.isEncryptedMode = false;
  TensorCircuit tc(config);
  auto in = tc.addNode(INPUT_NODE, {});
  auto bn = std::make_shared<BatchNormNode>();
  tc.addNode(bn, {in});
  auto out = tc.addNode(OUTPUT_NODE, {bn});
  in->setInputShapes({PlainShape({2, 3, 2, 2}, 0)});
  // The batch-normalisation node takes its shape from the input node, so the loop relies on the
  // circuit visiting producers before consumers.
  for (TcNode& node : tc)
    node.stepValidateAndInitPlainInfo();
  bn->setPlainWeight(0, tensorOf({3}, {0.5, -1, 2}));
  bn->setPlainWeight(1, tensorOf({3}, {0.25, 4, 1.5}));
  bn->setPlainWeight(2, tensorOf({3}, {1.5, -0.5, 2}));
  bn->setPlainWeight(3, tensorOf({3}, {0, 1, -3}));
  const DoubleTensor x = tensorOf({2, 3, 2, 2}, wavy(24, 7));

  TcTestRun run;
  const std::vector<double> got =
      run.run(tc, *he, x, TTShape({2, 4, 2, 2}), 6, 4.0).getFlattened(false);
  // The run starts at chain index 6 with scale 4, and the one multiplication in the circuit leaves
  // 5 at the output node.
  EXPECT_EQ(out->getOutputMetadata().chainIndex, 5);
  const std::vector<double> expected = bn->tcComputeForwardPlain({x}).getFlattened(false);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-9) << "at " << i;
}

} // namespace
} // namespace kestrova
