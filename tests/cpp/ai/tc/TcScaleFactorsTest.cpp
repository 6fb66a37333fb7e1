// How a node's output scale follows from its input scales: the scale
// information of node types, and the scale factors kept by the node base.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/tc/ScaleInfo.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assertions.h"
#include "support/ScopedInternalFlag.h"

namespace kestrova {
namespace {

struct ForwardCase
{
  ScaleInfo::FunctionType type;
  double power;
  double multiplier;
  std::vector<double> inputs;
  double forward;   // NAN: throws forwardError
  std::string forwardError;
  // The output scale handed to computeBackward. It is separate from the forward result, so rows
  // whose forward call throws can still test the way back.
  double backwardOf;
  double backward;  // NAN: throws
};

TEST(TcScaleInfoTest, FunctionTypes)
{
  // The scalar row gives 4 * 0.5 = 2 and back 2 / 0.5 = 4. The power row gives 3 * 2^2 = 12 and
  // back sqrt(12 / 3) = 2. A product such as 2 * 8 = 16 does not determine its factors, so its
  // backward call throws. Even 4 against 4.0000001 counts as different input scales.
  const std::vector<ForwardCase> cases = {
      {ScaleInfo::IDENTITY, 1, 1, {3, 3, 3}, 3, "", 5, 5},
      {ScaleInfo::MULT_SCALAR, 1, 0.5, {4, 4}, 2, "", 2, 4},
      {ScaleInfo::MULT_SCALAR, 1, 0.5, {4, 4.0000001}, NAN,
       "input scale factor must be the sameMult Scalar", 2, 4},
      {ScaleInfo::POW, 2, 3, {2}, 12, "", 12, 2},
      {ScaleInfo::POW, 2, 3, {2, 2.5}, NAN, "input scale factor must be the samePow", 12, 2},
      {ScaleInfo::INPUT_PRODUCT, 1, 1, {2, 8}, 16, "", 16, NAN},
  };
  for (const auto& c : cases) {
    ScaleInfo info;
    info.functionType = c.type;
    info.power = c.power;
    info.multiplier = c.multiplier;
    SCOPED_TRACE(info.functionTypeNames.at(c.type));
    if (std::isnan(c.forward)) {
      try {
        info.computeForward(c.inputs);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.forwardError);
      }
    } else {
      EXPECT_DOUBLE_EQ(info.computeForward(c.inputs), c.forward);
    }
    if (std::isnan(c.backward)) {
      try {
        info.computeBackward(c.backwardOf);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot calculate input scale factor for the required node "
                  "function type:Input Product");
      }
    } else {
      EXPECT_DOUBLE_EQ(info.computeBackward(c.backwardOf), c.backward);
    }
  }
}

TEST(TcScaleInfoTest, OtherInputOfBinaryNodeAndEdgeInputs)
{
  ScaleInfo info;
  // Given an output scale of 8 and one input scale of 2, the default information returns the known
  // input's scale, as both inputs must agree. For a product the other input is 8 / 2 = 4.
  EXPECT_EQ(info.computeOtherInputForBinaryNode(8, 2), 2);
  info.functionType = ScaleInfo::INPUT_PRODUCT;
  EXPECT_EQ(info.computeOtherInputForBinaryNode(8, 2), 4);
  // A product needs more than one input, which is asserted. The identity instead reads the first
  // scale, so an empty list ends in std::out_of_range.
  EXPECT_THROW(info.computeForward({2}), assert_error);
  info.functionType = ScaleInfo::IDENTITY;
  EXPECT_THROW(info.computeForward({}), std::out_of_range);
}

// A one-input node with configurable scale behaviour.
class ScaledNode : public TcNode
{
public:
  // Both switches are public and read on each call, so a test can change the behaviour of a node
  // already in a circuit.
  bool independent = false;
  bool validates = false;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<ScaledNode>(*this);
  }
  NodeType getType() const override { return ADD_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Scaled"; }
  // Expects as many inputs as the node has, so the same class can be added with one producer or
  // with two.
  int getExpectedNumInputs() const override { return static_cast<int>(inputNodes.size()); }
  bool isOutputScaleIndependentOfInputScale() const override { return independent; }
  ScaleInfo getScaleInfo() const override
  {
    ScaleInfo info;
    info.validatesScaleChange = validates;
    return info;
  }
};

struct ScaleCircuit
{
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<ScaledNode> node = std::make_shared<ScaledNode>();
  ScaleCircuit() { tc.addNode(node, {in}); }
};

TEST(TcNodeScaleFactorsTest, OutputFollowsInputUnlessIndependent)
{
  ScaleCircuit c;
  // The input node's one input scale is its own output scale.
  c.in->getOutputMetadata().scaleFactor = 1.5;
  // An input node has no producer to take a scale from, so its output scale of 1.5 also serves as
  // its input scale. Setting the output to 3.0 below moves both.
  c.in->initScaleHandlingMembers();
  EXPECT_EQ(c.in->getInputScaleFactors(), (std::vector<double>{1.5}));
  c.in->setOutputScaleFactor(3.0);
  EXPECT_EQ(c.in->getInputScaleFactors(), (std::vector<double>{3.0}));
  // Reads the producer's current output scale, so the input node had to receive its 3.0 before
  // this call.
  c.node->initScaleHandlingMembers();
  EXPECT_EQ(c.node->getInputScaleFactors(), (std::vector<double>{3.0}));
  EXPECT_EQ(c.node->getOutputScaleFactor(), 3.0);

  // While the two scales are tied, a change on either side reaches the other: input 5 makes the
  // output 5, and output 7 makes the input 7.
  c.node->setInputScaleFactor(5.0, 0);
  EXPECT_EQ(c.node->getOutputScaleFactor(), 5.0);
  c.node->setOutputScaleFactor(7.0);
  EXPECT_EQ(c.node->getInputScaleFactor(0), 7.0);
  EXPECT_THROW(c.node->setInputScaleFactor(1.0, 1), std::out_of_range);

  // From here neither side follows: the output stays 7 when the input becomes 2, and the input
  // stays 2 when the output becomes 9.
  c.node->independent = true;
  c.node->setInputScaleFactor(2.0, 0);
  EXPECT_EQ(c.node->getOutputScaleFactor(), 7.0);
  c.node->setOutputScaleFactor(9.0);
  EXPECT_EQ(c.node->getInputScaleFactor(0), 2.0);
}

TEST(TcNodeScaleFactorsTest, ValidScaleChange)
{
  ScaleCircuit c;
  c.in->getOutputMetadata().scaleFactor = 1.0;
  struct Case
  {
    bool validates;
    double out;
    bool valid;
  };
  // The input scale is 1, so the output scale is itself the change. Both limits, 0.5 and 2, are
  // excluded, and the sign is ignored, as -1.5 passes. A node that does not validate accepts even
  // 100.
  for (const Case& k : {Case{true, 2.0, false}, Case{true, 1.5, true}, Case{true, -1.5, true},
                        Case{true, 0.5, false}, Case{false, 100.0, true}}) {
    c.node->validates = k.validates;
    c.node->getOutputMetadata().scaleFactor = k.out;
    EXPECT_EQ(c.node->isValidScaleChange(0.5, 2), k.valid)
        << "validates " << k.validates << ", output scale " << k.out;
  }

  TensorCircuit tc{TensorCircuitConfig()};
  auto a = tc.addNode(INPUT_NODE, {});
  auto two = std::make_shared<ScaledNode>();
  two->validates = true;
  // The same producer given twice counts as two inputs, which the default test of the scale change
  // refuses.
  tc.addNode(two, {a, a});
  try {
    two->isValidScaleChange(0.5, 2);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Defalt scale change test applies only to nodes with one input");
  }
  try {
    // Two scales are stored first, so index 1 exists and the refusal concerns the number of
    // inputs, not the index.
    two->setInputScaleFactors({1.0, 1.0});
    two->setInputScaleFactor(2.0, 1);
    ADD_FAILURE() << "no exception";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("inputNodes.size() == 1"), std::string::npos);
  }
}

TEST(TcNodeScaleFactorsTest, NewAlgorithmReadsTheProducers)
{
  ScaleCircuit c;
  c.in->getOutputMetadata().scaleFactor = 4.0;
  c.node->setInputScaleFactors({11.0});
  EXPECT_EQ(c.node->getInputScaleFactor(0), 11.0);
  // From here to the end of the test the stored 11.0 is passed over and the producer's output
  // scale of 4.0 is returned instead.
  ScopedInternalFlag flag("newScaleHandleAlgorithm", true);
  EXPECT_EQ(c.node->getInputScaleFactor(0), 4.0);
  EXPECT_EQ(c.node->getInputScaleFactors(), (std::vector<double>{4.0}));
  // The input node has no producer, so its own output scale of 4.0 is used and the stored 0.25 has
  // no effect.
  c.in->setInputScaleFactors({0.25});
  EXPECT_EQ(c.in->getInputScaleFactor(0), 4.0);
}

} // namespace
} // namespace kestrova
