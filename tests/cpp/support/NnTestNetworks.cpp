/*
 * Builds the small test networks by name and loads their weights, sample inputs and expected
 * outputs from text fixtures. buildArch makes only the structure; makePlainNetwork initialises a
 * plain network from it and then replaces weights and coefficients, finding nodes by the names
 * buildArch gave them. Those names, the network names and the fixture names therefore have to
 * agree. The "bn" variants share weights and inputs with their base network but have their own
 * expected outputs.
 */
#include "support/NnTestNetworks.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "environment/TestEnvironment.h"
#include "math/PlainShape.h"
#include "support/TcFixtures.h"

namespace kestrova {
namespace nntest {

namespace {

using NodeList = std::vector<std::shared_ptr<const TcNode>>;

// The name set here is the key by which nodeNamed later finds the node for its weights, so it
// should be unique within a circuit.
std::shared_ptr<TcNode> addNamed(TensorCircuit& tc,
                                 const std::shared_ptr<TcNode>& node,
                                 const std::string& name,
                                 const NodeList& inputs)
{
  node->setName(name);
  tc.addNode(node, inputs);
  return node;
}

std::shared_ptr<TcNode> fc(TensorCircuit& tc, const std::string& name, int units,
                           const std::shared_ptr<TcNode>& in)
{
  auto n = std::make_shared<FcNode>();
  n->units = units;
  return addNamed(tc, n, name, {in});
}

std::shared_ptr<TcNode> conv(TensorCircuit& tc, const std::string& name, int size, int stride,
                             int filters, const std::shared_ptr<TcNode>& in)
{
  auto n = std::make_shared<ConvolutionNode>();
  n->filterRows = size;
  n->filterCols = size;
  n->strideRows = stride;
  n->strideCols = stride;
  n->numFilters = filters;
  return addNamed(tc, n, name, {in});
}

std::shared_ptr<TcNode> poly(TensorCircuit& tc, const std::string& name, bool square,
                             const std::shared_ptr<TcNode>& in)
{
  auto n = std::make_shared<PolyNode>();
  n->activationType = square ? PolyNode::squareActivation : PolyNode::polyActivation;
  // These coefficients, which form the identity x, only fill the place until setCoefs loads the
  // fixture's. The square activation needs none.
  if (!square)
    n->coefs = {0.0, 1.0, 0.0};
  return addNamed(tc, n, name, {in});
}

std::shared_ptr<TcNode> matmul(TensorCircuit& tc, const std::string& name,
                               const std::shared_ptr<TcNode>& in)
{
  auto n = std::make_shared<MatMulUnaryNode>();
  n->weightIsLeft = false;
  // A square 64 by 64 weight on the right keeps the last dim of the transformer input at 64, which
  // the final addition relies on.
  n->setPlainWeightShape(0, {64, 64});
  return addNamed(tc, n, name, {in});
}

// Batch normalisation over dim 1 (the features of a dense layer, the channels of a channels-first image).
std::shared_ptr<TcNode> batchNorm(TensorCircuit& tc, const std::string& name, const std::shared_ptr<TcNode>& in)
{
  auto n = std::make_shared<BatchNormNode>();
  n->axis = 1;
  return addNamed(tc, n, name, {in});
}

// The network whose fixture weights net uses: a "bn" variant those of its network without the batch
// normalisation.
std::string weightsOf(const std::string& net)
{
  const std::string suffix = "bn";
  // Turns "densebn" into "dense" and leaves "conv28" alone. The size test keeps the bare name "bn"
  // from becoming empty.
  if (net.size() > suffix.size() && net.compare(net.size() - suffix.size(), suffix.size(), suffix) == 0)
    return net.substr(0, net.size() - suffix.size());
  return net;
}

// Returns the first node with the name, and throws when there is none, so a misspelt name cannot
// go unnoticed.
TcNode& nodeNamed(TensorCircuit& tc, const std::string& name)
{
  for (int i = 0; i < tc.getNumNodes(); ++i)
    if (tc.getNode(i).getName() == name)
      return tc.getNode(i);
  throw std::runtime_error("No node named " + name);
}

void setWeight(TensorCircuit& tc, const std::string& node, int i, const std::string& fixture)
{
  TcNode& n = nodeNamed(tc, node);
  const DoubleTensor t = readNnFixture(fixture);
  // Compares shapes before setting, so a fixture made for another architecture or channel order
  // stops here with both names in the message. An i beyond the node's weights makes at() throw.
  if (t.getShape() != n.getPlainWeightShapes().at(i))
    throw std::runtime_error("Fixture " + fixture + " has shape " + t.getShapeAsString() +
                             ", node " + node + " expects another");
  n.setPlainWeight(i, t);
}

void setCoefs(TensorCircuit& tc, const std::string& node, const std::string& fixture)
{
  // The cast to a reference throws std::bad_cast if the named node is not a PolyNode. The whole
  // coefficient vector is replaced, so the fixture also decides its length.
  auto& p = dynamic_cast<PolyNode&>(nodeNamed(tc, node));
  p.coefs = readNnFixture(fixture).getFlattened(false);
}

} // namespace

DoubleTensor readNnFixture(const std::string& name)
{
  return readTensorFixtureFile(testenv::fixturesDir() + "/ml/nn/" + name + ".txt");
}

std::shared_ptr<TensorCircuit> buildArch(const std::string& net, bool channelsLast)
{
  TensorCircuitConfig config;
  config.channelsLast = channelsLast;
  auto tc = std::make_shared<TensorCircuit>(config);
  std::shared_ptr<TcNode> in = tc->addNode(INPUT_NODE, {});
  // One-channel images of 28 by 28; channelsLast only moves the channel dim to the end.
  const std::vector<int> image =
      channelsLast ? std::vector<int>{-1, 28, 28, 1} : std::vector<int>{-1, 1, 28, 28};
  // Maps 8 features to 6 and then to 3. The optional batch normalisation sits between the first
  // dense layer and its activation.
  if (net == "dense" || net == "densebn") {
    in->setInputShapes({PlainShape({-1, 8}, 0)});
    auto h = fc(*tc, "fc0", 6, in);
    if (net == "densebn")
      h = batchNorm(*tc, "bn", h);
    h = poly(*tc, "poly", false, h);
    fc(*tc, "fc1", 3, h);
  } else if (net == "conv28" || net == "conv28bn") {
    in->setInputShapes({PlainShape(image, 0)});
    auto h = conv(*tc, "conv0", 3, 1, 2, in);
    // h always names the latest node, so the extra node slips in without changing how the
    // following layers are connected.
    if (net == "conv28bn")
      h = batchNorm(*tc, "bn0", h);
    h = poly(*tc, "square0", true, h);
    h = conv(*tc, "conv1", 3, 1, 2, h);
    h = addNamed(*tc, std::make_shared<FlattenNode>(), "flatten", {h});
    h = fc(*tc, "fc0", 16, h);
    h = poly(*tc, "square1", true, h);
    fc(*tc, "fc1", 10, h);
  } else if (net == "im2col") {
    in->setInputShapes({PlainShape(image, 0)});
    // A single convolution with 8 filters of 5 by 5 and stride 2, followed by one dense layer.
    auto h = conv(*tc, "conv0", 5, 2, 8, in);
    h = poly(*tc, "square0", true, h);
    h = addNamed(*tc, std::make_shared<FlattenNode>(), "flatten", {h});
    fc(*tc, "fc0", 10, h);
  } else if (net == "transformer") {
    in->setInputShapes({PlainShape({-1, 16, 64}, 0)});
    auto h = matmul(*tc, "mm0", in);
    h = poly(*tc, "poly", false, h);
    h = matmul(*tc, "mm1", h);
    // A residual connection: the input feeds both mm0 and this addition, so the second product
    // must have the input's dims of 16 and 64.
    auto add = tc->addNode(ADD_BINARY_NODE, {h, in});
    add->setName("add");
  } else {
    throw std::invalid_argument("No test network named " + net);
  }
  return tc;
}

std::shared_ptr<NeuralNetPlain> makePlainNetwork(const std::string& net,
                                                 PlainModelHyperParams params,
                                                 bool channelsLast)
{
  // Gives each weight an initial value, so the network is complete before fixtures replace them.
  // params was taken by value, so the caller's object does not change.
  params.setInitRandomWeights(true);
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromArch(params, *buildArch(net, channelsLast));
  // The weights go into the network's own circuit; the one from buildArch was a temporary and is
  // gone by now.
  TensorCircuit& tc = plain->getTensorCircuit();
  const std::string nhwc = channelsLast ? "_nhwc" : "";
  // The batch normalisation nodes of a "bn" variant get no fixture below and keep what
  // initFromArch gave them.
  const std::string weights = weightsOf(net);
  if (weights == "dense") {
    setWeight(tc, "fc0", 0, "dense_w0");
    setWeight(tc, "fc0", 1, "dense_b0");
    setCoefs(tc, "poly", "dense_poly");
    setWeight(tc, "fc1", 0, "dense_w1");
    setWeight(tc, "fc1", 1, "dense_b1");
  } else if (weights == "conv28") {
    setWeight(tc, "conv0", 0, "conv28_f0");
    setWeight(tc, "conv0", 1, "conv28_c0");
    setWeight(tc, "conv1", 0, "conv28_f1");
    setWeight(tc, "conv1", 1, "conv28_c1");
    // Flattening yields the features in an order that depends on the channel position, so this
    // first dense weight has one fixture per layout. Filters, biases and later dense weights are
    // shared by both.
    setWeight(tc, "fc0", 0, "conv28_w0" + nhwc);
    setWeight(tc, "fc0", 1, "conv28_b0");
    setWeight(tc, "fc1", 0, "conv28_w1");
    setWeight(tc, "fc1", 1, "conv28_b1");
  } else if (weights == "im2col") {
    setWeight(tc, "conv0", 0, "im2col_f0");
    setWeight(tc, "conv0", 1, "im2col_c0");
    setWeight(tc, "fc0", 0, "im2col_w0" + nhwc);
    setWeight(tc, "fc0", 1, "im2col_b0");
  } else {
    // Only "transformer" gets here, since buildArch has already thrown for unknown names.
    setWeight(tc, "mm0", 0, "transformer_w0");
    setCoefs(tc, "poly", "transformer_poly");
    setWeight(tc, "mm1", 0, "transformer_w1");
  }
  return plain;
}

DoubleTensor sampleInput(const std::string& net, bool channelsLast)
{
  const std::string weights = weightsOf(net);
  // Only the image networks have a channel order, so only they get the suffix: "conv28bn" with
  // channelsLast reads "conv28_x_nhwc", while "densebn" reads "dense_x" either way.
  return readNnFixture(weights + "_x" +
                       (channelsLast && weights != "dense" && weights != "transformer" ? "_nhwc" : ""));
}

DoubleTensor expectedOutput(const std::string& net)
{
  // Uses the full name, so "densebn" reads "densebn_y" rather than the result of "dense". One
  // fixture serves both channel orders.
  return readNnFixture(net + "_y");
}

} // namespace nntest
} // namespace kestrova
