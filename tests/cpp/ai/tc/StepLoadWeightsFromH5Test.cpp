// Loading a circuit's weights from an HDF5 weights file in the Keras layout:
// the batch-normalisation vectors under name/name/<dataset>:0, the flag, and
// failures that leave every weight and flag as they were.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/nn/H5Parser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "support/H5Fixtures.h"

namespace kestrova {
namespace {

// A node with one weight of a type the step does not load.
class ConstantWeightNode : public TcNode
{
public:
  ConstantWeightNode() : TcNode({"constant"}) {}
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<ConstantWeightNode>(*this);
  }
  NodeType getType() const override { return ADD_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Add_Unary"; }
};

// input -> nodes..., each named as given.
struct WeightCircuit
{
  TensorCircuit tc{TensorCircuitConfig()};
  std::vector<std::shared_ptr<TcNode>> nodes;

  explicit WeightCircuit(const std::vector<std::pair<std::shared_ptr<TcNode>, std::string>>& chain)
  {
    std::shared_ptr<TcNode> prev = tc.addNode(INPUT_NODE, {});
    for (const auto& [node, name] : chain) {
      tc.addNode(node, {prev});
      node->setName(name);
      nodes.push_back(node);
      prev = node;
    }
  }

  bool loaded() const { return tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}); }
};

std::vector<double> weightValues(const TcNode& node, const std::string& name)
{
  return node.getPlainWeights().at(node.getWeightIndexByName(name)).getFlattened(false);
}

TEST(StepLoadWeightsFromH5Test, BatchNormVectorsInBothFileFormats)
{
  for (const char* file : {"weights.h5", "bn_only.h5"}) {
    SCOPED_TRACE(file);
    const H5Parser parser(h5test::path(file));
    auto bn = std::make_shared<BatchNormNode>();
    WeightCircuit c({{bn, "bn"}});
    StepLoadWeightsFromH5(parser).apply(c.tc);
    EXPECT_TRUE(c.loaded());
    for (const auto& [weight, dataset] : std::vector<std::pair<std::string, std::string>>{
             {"means", "moving_mean"}, {"vars", "moving_variance"}, {"scales", "gamma"}, {"biases", "beta"}}) {
      SCOPED_TRACE(weight);
      const DoubleTensor& w = bn->getPlainWeights().at(bn->getWeightIndexByName(weight));
      EXPECT_EQ(w.getShape(), (std::vector<int>{3}));
      EXPECT_EQ(w.getFlattened(false), h5test::oracle("bn_" + dataset).getFlattened(false));
    }
    // The vectors really are the four different datasets.
    EXPECT_NE(weightValues(*bn, "means"), weightValues(*bn, "vars"));
  }
}

TEST(StepLoadWeightsFromH5Test, RefusalsLeaveEveryWeightAndTheFlag)
{
  const H5Parser parser(h5test::path("weights.h5"));
  struct Case
  {
    const char* title;
    std::string secondName;
    bool supportedType;
    std::string message;
  };
  for (const Case& c : {
           Case{"missing layer", "missing", true,
                "Reading HDF5 data failed, missing object under path: missing/missing/moving_mean:0"},
           Case{"unsupported node", "constant", false,
                "Loading weights from H5 for node of type Add_Unary is not supported"},
       }) {
    SCOPED_TRACE(c.title);
    auto first = std::make_shared<BatchNormNode>();
    std::shared_ptr<TcNode> second = c.supportedType ? std::shared_ptr<TcNode>(std::make_shared<BatchNormNode>())
                                                     : std::make_shared<ConstantWeightNode>();
    WeightCircuit circuit({{first, "bn"}, {second, c.secondName}});
    DoubleTensor before;
    before.init({1}, {42.0}, false);
    first->setPlainWeight(0, before);
    try {
      StepLoadWeightsFromH5(parser).apply(circuit.tc);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(circuit.loaded());
    EXPECT_EQ(weightValues(*first, "means"), std::vector<double>{42.0});
    EXPECT_EQ(first->getPlainWeights().at(1).size(), 0);
  }
}

TEST(StepLoadWeightsFromH5Test, NodesWithoutWeightsAreSkipped)
{
  const H5Parser parser(h5test::path("weights.h5"));
  WeightCircuit c({});
  c.tc.addNode(OUTPUT_NODE, {c.tc.getSharedPtrForNode(c.tc.getNode(0))});
  StepLoadWeightsFromH5(parser).apply(c.tc);
  EXPECT_TRUE(c.loaded());
}

TEST(StepLoadWeightsFromH5Test, OneBatchNormNodeDirectly)
{
  const H5Parser parser(h5test::path("weights.h5"));
  auto bn = std::make_shared<BatchNormNode>();
  WeightCircuit c({{bn, "bn"}});
  StepLoadWeightsFromH5(parser).loadWeightsForBatchNorm(*bn);
  EXPECT_EQ(weightValues(*bn, "biases"), h5test::oracle("bn_beta").getFlattened(false));
  EXPECT_FALSE(c.loaded());
}

} // namespace
} // namespace kestrova
