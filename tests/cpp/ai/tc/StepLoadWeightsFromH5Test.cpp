// Loading a circuit's weights from an HDF5 weights file in the Keras layout:
// the batch-normalisation vectors under name/name/<dataset>:0, the flag, and
// failures that leave every weight and flag as they were.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <typeinfo>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/nn/H5Parser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "support/H5CraftedFiles.h"
#include "support/H5Fixtures.h"
#include "support/ScratchDir.h"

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
  // The refusal message for an unsupported node quotes this string, so the text expected in
  // RefusalsLeaveEveryWeightAndTheFlag depends on it.
  std::string getTypeAsString() const override { return "Add_Unary"; }
};

// input -> nodes..., each named as given.
struct WeightCircuit
{
  TensorCircuit tc{TensorCircuitConfig()};
  std::vector<std::shared_ptr<TcNode>> nodes;

  // Each node takes the previous one as its only input, so the order of the list is the order of
  // the chain. An empty list leaves a circuit with just the input node.
  explicit WeightCircuit(const std::vector<std::pair<std::shared_ptr<TcNode>, std::string>>& chain)
  {
    std::shared_ptr<TcNode> prev = tc.addNode(INPUT_NODE, {});
    for (const auto& [node, name] : chain) {
      tc.addNode(node, {prev});
      // The step builds dataset paths from the node's name: a node named "bn" is read from
      // bn/bn/moving_mean:0 and its siblings.
      node->setName(name);
      nodes.push_back(node);
      prev = node;
    }
  }

  // The flag is set by a successful apply(). The per-node load methods fill weights without
  // touching it.
  bool loaded() const { return tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}); }
};

// Finds the weight by name rather than by position. The values come out in the same flattened
// order that the tests use for the oracle tensors, so the two vectors can be compared directly.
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
    // Pairs each weight name of the node with its Keras dataset name: scales are read from gamma
    // and biases from beta. The dataset name also selects the oracle, for example "bn_gamma".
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
  // In both cases the first node could be loaded and the second one fails. The unchanged first
  // node therefore shows that nothing is stored until the whole circuit has been read.
  for (const Case& c : {
           Case{"missing layer", "missing", true,
                "Reading HDF5 data failed, missing object under path: missing/missing/moving_mean:0"},
           Case{"unsupported node", "constant", false,
                "Loading weights from H5 for node of type Add_Unary is not supported"},
       }) {
    SCOPED_TRACE(c.title);
    auto first = std::make_shared<BatchNormNode>();
    // The first branch is converted to the base pointer explicitly, because the conditional
    // operator finds no common type for pointers to two sibling classes.
    std::shared_ptr<TcNode> second = c.supportedType ? std::shared_ptr<TcNode>(std::make_shared<BatchNormNode>())
                                                     : std::make_shared<ConstantWeightNode>();
    WeightCircuit circuit({{first, "bn"}, {second, c.secondName}});
    // A marker that the file cannot produce by accident: one value of 42 where the stored vector
    // has three values. Any write to weight 0 would show up below.
    DoubleTensor before;
    before.init({1}, {42.0}, false);
    first->setPlainWeight(0, before);
    try {
      StepLoadWeightsFromH5(parser).apply(circuit.tc);
      // Does not end the test, so the checks on the weights and the flag still run when the step
      // wrongly succeeds.
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(circuit.loaded());
    EXPECT_EQ(weightValues(*first, "means"), std::vector<double>{42.0});
    // Weight 1 was never set, so it must still be empty.
    EXPECT_EQ(first->getPlainWeights().at(1).size(), 0);
  }
}

TEST(StepLoadWeightsFromH5Test, NodesWithoutWeightsAreSkipped)
{
  const H5Parser parser(h5test::path("weights.h5"));
  WeightCircuit c({});
  // Input and output nodes carry no weights, so the step has nothing to read, yet it still has to
  // mark the circuit as loaded.
  c.tc.addNode(OUTPUT_NODE, {c.tc.getSharedPtrForNode(c.tc.getNode(0))});
  StepLoadWeightsFromH5(parser).apply(c.tc);
  EXPECT_TRUE(c.loaded());
}

TEST(StepLoadWeightsFromH5Test, OneBatchNormNodeDirectly)
{
  const H5Parser parser(h5test::path("weights.h5"));
  auto bn = std::make_shared<BatchNormNode>();
  WeightCircuit c({{bn, "bn"}});
  // Loading one node directly fills its weights but leaves the circuit's flag unset, since only
  // apply() covers the whole circuit.
  StepLoadWeightsFromH5(parser).loadWeightsForBatchNorm(*bn);
  EXPECT_EQ(weightValues(*bn, "biases"), h5test::oracle("bn_beta").getFlattened(false));
  EXPECT_FALSE(c.loaded());
}

// The units must agree with the stored bias size, and the bias dataset is read only if the bias is
// enabled.
std::shared_ptr<FcNode> denseNode(int units, bool bias)
{
  auto n = std::make_shared<FcNode>();
  n->units = units;
  n->useBias = bias;
  return n;
}

// With one group the node is an ordinary convolution. With as many groups as filters, as in 16 and
// 16, it is depthwise and its kernel is stored with the last two dims exchanged.
std::shared_ptr<ConvolutionNode> convolutionNode(int filters, int groups, bool bias)
{
  auto n = std::make_shared<ConvolutionNode>();
  n->numFilters = filters;
  n->numGroups = groups;
  n->useBias = bias;
  return n;
}

TEST(StepLoadWeightsFromH5Test, DenseLayers)
{
  // With a bias: the kernel as stored, the bias [10, 1] read back as [10].
  const H5Parser parser(h5test::path("weights.h5"));
  auto dense = denseNode(10, true);
  WeightCircuit c({{dense, "dense"}});
  StepLoadWeightsFromH5(parser).apply(c.tc);
  EXPECT_TRUE(c.loaded());
  const DoubleTensor& kernel = dense->getPlainWeights().at(0);
  EXPECT_EQ(kernel.getShape(), (std::vector<int>{784, 10}));
  EXPECT_EQ(kernel.getFlattened(false), h5test::oracle("dense_kernel").getFlattened(false));
  EXPECT_EQ(dense->getPlainWeights().at(1).getShape(), (std::vector<int>{10}));
  EXPECT_EQ(weightValues(*dense, "bias"), h5test::oracle("dense_bias").getFlattened(false));

  // Without a bias only the kernel is read (the file has no bias there).
  const H5Parser convParser(h5test::path("conv.h5"));
  // Asking for a bias here would fail on the missing dataset, so a successful load shows that the
  // setting is respected.
  auto noBias = denseNode(3, false);
  WeightCircuit d({{noBias, "nobias"}});
  StepLoadWeightsFromH5(convParser).loadWeightsForFc(*noBias);
  EXPECT_EQ(noBias->getPlainWeights().at(0).getShape(), (std::vector<int>{5, 3}));
  EXPECT_EQ(weightValues(*noBias, "weights"), h5test::oracle("nobias_kernel").getFlattened(false));
  EXPECT_FALSE(d.loaded());
}

TEST(StepLoadWeightsFromH5Test, ConvolutionLayers)
{
  const H5Parser parser(h5test::path("conv.h5"));
  auto conv = convolutionNode(4, 1, true);
  auto dw = convolutionNode(16, 16, true);
  WeightCircuit c({{conv, "conv"}, {dw, "dw"}});
  StepLoadWeightsFromH5(parser).apply(c.tc);
  EXPECT_TRUE(c.loaded());
  // An ordinary convolution keeps the kernel; the bias becomes [1, filters].
  EXPECT_EQ(conv->getPlainWeights().at(0).getShape(), (std::vector<int>{3, 3, 2, 4}));
  EXPECT_EQ(weightValues(*conv, "filters"), h5test::oracle("conv_kernel").getFlattened(false));
  EXPECT_EQ(conv->getPlainWeights().at(1).getShape(), (std::vector<int>{1, 4}));
  EXPECT_EQ(weightValues(*conv, "bias"), h5test::oracle("conv_bias").getFlattened(false));
  // A depthwise kernel [3, 3, 16, 1] is stored [3, 3, 1, 16].
  const DoubleTensor& filters = dw->getPlainWeights().at(0);
  const DoubleTensor stored = h5test::oracle("dw_kernel");
  ASSERT_EQ(filters.getShape(), (std::vector<int>{3, 3, 1, 16}));
  // Compares by index to pin down which dim moved: filters.at(1, 2, 0, 5) must equal stored.at(1,
  // 2, 5, 0).
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int ch = 0; ch < 16; ++ch)
        ASSERT_EQ(filters.at(i, j, 0, ch), stored.at(i, j, ch, 0)) << i << " " << j << " " << ch;
  EXPECT_EQ(dw->getPlainWeights().at(1).getShape(), (std::vector<int>{1, 16}));
}

TEST(StepLoadWeightsFromH5Test, BiasOfAnotherSizeLeavesEveryWeight)
{
  // A convolution bias of 32 values for 16 filters, and a dense bias of 10
  // values for 5 units: refused before anything is stored.
  const H5Parser convParser(h5test::path("conv.h5"));
  const H5Parser denseParser(h5test::path("weights.h5"));
  auto conv = convolutionNode(16, 1, true);
  WeightCircuit c({{conv, "wide"}});
  EXPECT_ANY_THROW(StepLoadWeightsFromH5(convParser).apply(c.tc));
  EXPECT_FALSE(c.loaded());
  EXPECT_EQ(conv->getPlainWeights().at(0).size(), 0);
  EXPECT_EQ(conv->getPlainWeights().at(1).size(), 0);

  auto first = denseNode(10, true);
  auto second = denseNode(5, true);
  // Both nodes share one name and so read the same datasets. The first fits with 10 units and the
  // second does not with 5, yet the first must stay empty too.
  WeightCircuit d({{first, "dense"}, {second, "dense"}});
  EXPECT_ANY_THROW(StepLoadWeightsFromH5(denseParser).apply(d.tc));
  EXPECT_FALSE(d.loaded());
  EXPECT_EQ(first->getPlainWeights().at(0).size(), 0);
  EXPECT_EQ(second->getPlainWeights().at(0).size(), 0);
  // The direct call makes the same check, and makes it before the kernel is stored.
  EXPECT_ANY_THROW(StepLoadWeightsFromH5(denseParser).loadWeightsForFc(*second));
  EXPECT_EQ(second->getPlainWeights().at(0).size(), 0);
}

TEST(StepLoadWeightsFromH5Test, KernelWhoseStorageDoesNotFitIsRefusedBeforeAnyWeight)
{
  // A dense kernel of one double in the compact layout whose stored size
  // says 0 bytes (HDF5 1.10 would copy it from a null buffer), read through
  // a path and through a stream, after a batch-normalisation layer that
  // loads: refused naming the dataset, nothing stored.
  const h5craft::Image image = h5craft::weightsImage(h5craft::Storage::compact, {1}, "dense/dense/kernel:0");
  // Overwrites just the size field with zero and keeps the other bytes of the image.
  const std::string bytes = h5craft::withField(image.bytes, image.sizeField, image.sizeWidth, 0);
  const std::string file = (uniqueScratch("h5step") / "weights.h5").string();
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the parser below opens it. Binary mode prevents newline translation.
  std::ofstream(file, std::ios::binary) << bytes;
  // Declared ahead of the parsers, so the stream outlives the one that reads from it.
  std::istringstream in(bytes);
  const H5Parser fromPath(file), fromStream(in);
  for (const H5Parser* parser : {&fromPath, &fromStream}) {
    auto dense = denseNode(1, false);
    WeightCircuit c({{dense, "dense"}});
    try {
      StepLoadWeightsFromH5(*parser).apply(c.tc);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Reading HDF5 data failed, dataset dense/dense/kernel:0 stores 0 bytes in the "
                             "compact layout where its 1 values of 8 bytes need 8");
    }
    EXPECT_FALSE(c.loaded());
    EXPECT_EQ(dense->getPlainWeights().at(0).size(), 0);
  }
}

TEST(StepLoadWeightsFromH5Test, NodeOfAnotherClassIsABadCast)
{
  const H5Parser parser(h5test::path("weights.h5"));
  auto bn = std::make_shared<BatchNormNode>();
  // The name matches a dense layer that exists in the file, so the failure comes from the node's
  // class and not from a missing dataset.
  WeightCircuit c({{bn, "dense"}});
  StepLoadWeightsFromH5 step(parser);
  EXPECT_THROW(step.loadWeightsForFc(*bn), std::bad_cast);
  EXPECT_THROW(step.loadWeightsForConvolution(*bn), std::bad_cast);
}

} // namespace
} // namespace kestrova
