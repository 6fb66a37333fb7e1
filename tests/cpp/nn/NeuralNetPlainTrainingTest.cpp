// Training of the plain neural network against the numpy gradient-descent
// oracle of tests/fixtures/ml/nn/make_nn_training.py.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/PlainModelHyperParams.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "environment/TestEnvironment.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "math/PlainShape.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// The tensor <name>.txt of the training fixtures: a shape line and a values
// line.
DoubleTensor trainingFixture(const std::string& name)
{
  const std::string path = testenv::fixturesDir() + "/ml/nn_training/" + name + ".txt";
  std::ifstream in(path);
  std::string shapeLine, valuesLine;
  // The conditions are tried from left to right, so a file that did not open is never read. A file
  // with fewer than two lines ends in the same error.
  if (!in || !std::getline(in, shapeLine) || !std::getline(in, valuesLine))
    throw std::runtime_error("Cannot read fixture " + path);
  std::vector<int> shape;
  std::istringstream ss(shapeLine);
  // Reading stops at the end of the line or at the first text that is not a number. A damaged line
  // therefore yields too few entries, which the size check below can catch.
  for (int d; ss >> d;)
    shape.push_back(d);
  std::vector<double> values;
  std::istringstream vs(valuesLine);
  for (double v; vs >> v;)
    values.push_back(v);
  DoubleTensor t(shape);
  // The element count follows from the shape: a shape line of 4 8 needs 32 values. Checking before
  // init reports the fixture's path in the error.
  if (static_cast<int>(values.size()) != t.size())
    throw std::runtime_error("Shape and values disagree in fixture " + path);
  t.init(values, false);
  return t;
}

std::shared_ptr<TcNode> addFc(TensorCircuit& tc, const std::string& name, int units,
                              const std::vector<std::shared_ptr<const TcNode>>& inputs)
{
  auto n = std::make_shared<FcNode>();
  // The units are set before the node joins the circuit. The node is returned so that the caller
  // can pass it on as the input of the next layer.
  n->units = units;
  n->setName(name);
  tc.addNode(n, inputs);
  return n;
}

TcNode& nodeNamed(NeuralNetPlain& nn, const std::string& name)
{
  // The search goes through the network's own circuit, so weights are read and set on the node the
  // network really uses. The first match wins, hence names should be unique within a test circuit.
  TensorCircuit& tc = nn.getTensorCircuit();
  for (int i = 0; i < tc.getNumNodes(); ++i)
    if (tc.getNode(i).getName() == name)
      return tc.getNode(i);
  throw std::runtime_error("No node named " + name);
}

// A plain network whose epoch can be called directly.
class OpenPlain : public NeuralNetPlain
{
public:
  using NeuralNetPlain::fitImpl;
};

PlainModelHyperParams fitParams(std::optional<int> fitBatchSize)
{
  PlainModelHyperParams p;
  // initFromArch refuses an architecture unless random weights are requested, so this flag is
  // needed even where fixture weights replace them afterwards.
  p.setInitRandomWeights(true);
  p.setTrainable(true);
  p.fitHyperParams.setFitBatchSize(fitBatchSize);
  // SavedRecordsDescribeTheLastBatch repeats this rate as a literal 0.1 when it recomputes the
  // update, so the two have to change together.
  p.fitHyperParams.setLearningRate(0.1);
  // With a single epoch, one call of fit goes through the samples once, which is what the fixtures
  // and the recomputed updates assume.
  p.fitHyperParams.setNumberOfEpochs(1);
  return p;
}

// input [-1, 8] -> fc0 (6) -> poly -> fc1 (units), the weights of the
// fixture <prefix>_*.
std::shared_ptr<OpenPlain> makeDense(const std::string& prefix,
                                          int units,
                                          const PlainModelHyperParams& params)
{
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  // The open batch size lets the same architecture take all samples in one step or one sample at a
  // time.
  in->setInputShapes({PlainShape({-1, 8}, 0)});
  auto h = addFc(tc, "fc0", 6, {in});
  auto poly = std::make_shared<PolyNode>();
  poly->activationType = PolyNode::polyActivation;
  poly->coefs = trainingFixture(prefix + "_poly").getFlattened(false);
  poly->setName("poly");
  tc.addNode(poly, {h});
  addFc(tc, "fc1", units, {poly});
  auto nn = std::make_shared<OpenPlain>();
  nn->initFromArch(params, tc);
  // The random weights are overwritten only after initFromArch, which is what creates them. Index
  // 0 is the weight matrix and index 1 the bias. Without this step the results could not be
  // compared with the fixtures.
  nodeNamed(*nn, "fc0").setPlainWeight(0, trainingFixture(prefix + "_w0"));
  nodeNamed(*nn, "fc0").setPlainWeight(1, trainingFixture(prefix + "_b0"));
  nodeNamed(*nn, "fc1").setPlainWeight(0, trainingFixture(prefix + "_w1"));
  nodeNamed(*nn, "fc1").setPlainWeight(1, trainingFixture(prefix + "_b1"));
  return nn;
}

PlainModel::Inputs denseInputs(const std::string& prefix)
{
  // The order matters: samples first, labels second. Training expects exactly these two tensors.
  return {std::make_shared<const DoubleTensor>(trainingFixture(prefix + "_x")),
          std::make_shared<const DoubleTensor>(trainingFixture(prefix + "_t"))};
}

std::string captureStdout(const std::function<void()>& f)
{
  std::ostringstream captured;
  // Only text written through std::cout is caught. rdbuf returns the previous buffer, which must
  // be put back before captured is destroyed, or std::cout would keep a dangling pointer.
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  try {
    f();
  } catch (...) {
    // The buffer is restored on failure as well, and the exception goes on to the caller. Tests
    // can therefore wrap a call that is expected to throw.
    std::cout.rdbuf(old);
    throw;
  }
  std::cout.rdbuf(old);
  return captured.str();
}

std::string nestedMessage(const std::exception& e)
{
  // Without a nested exception nothing is thrown here and the empty text is returned.
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return inner.what();
  }
  return "";
}

} // namespace

TEST(NeuralNetPlainTrainingTest, OneEpochEqualsNumpyGradientSteps)
{
  // With "fitBatchSize" 4 the four samples make one step; without it every
  // sample makes its own step, in order.
  struct Case
  {
    std::optional<int> fitBatchSize;
    std::string expected;
  };
  // Single steps are not the same as one batch step: from the second sample on, each gradient is
  // computed with weights the earlier samples have already changed. Hence the two sets of expected
  // values.
  for (const Case& c : {Case{4, "dense1_batch"}, Case{std::nullopt, "dense1_single"}}) {
    SCOPED_TRACE(c.expected);
    auto nn = makeDense("dense1", 1, fitParams(c.fitBatchSize));
    nn->fit(denseInputs("dense1"));
    const std::vector<std::pair<std::string, int>> weights = {
        {"fc0", 0}, {"fc0", 1}, {"fc1", 0}, {"fc1", 1}};
    // These names run parallel to the list above. For i = 2 the weight at index 0 of fc1 is
    // compared with the fixture dense1_batch_w1 or dense1_single_w1.
    const std::vector<std::string> names = {"w0", "b0", "w1", "b1"};
    for (size_t i = 0; i < weights.size(); ++i)
      EXPECT_NO_THROW(nodeNamed(*nn, weights[i].first)
                          .getPlainWeights()
                          .at(weights[i].second)
                          .assertEquals(trainingFixture(c.expected + "_" + names[i]), names[i], 1e-9));
  }
}

TEST(NeuralNetPlainTrainingTest, LossGradientDividesByAllLabelElements)
{
  // Three output units are needed to see the divisor. With one unit, n samples have n label
  // elements and both ways of dividing agree; with three there are 3n elements.
  auto nn = makeDense("dense3", 3, fitParams(4));
  // The forward pass expects one slot per node and fills it at the node's index. The loss gradient
  // is then computed from these same outputs, so the passes must run in this order.
  std::vector<DoubleTensor> outputs(nn->getTensorCircuit().getNumNodes());
  nn->fitForwardPass(outputs, trainingFixture("dense3_x"));
  DoubleTensor grad;
  nn->fitComputeLossGradient(grad, outputs, trainingFixture("dense3_t"));
  EXPECT_NO_THROW(grad.assertEquals(trainingFixture("dense3_grad"), "loss gradient", 1e-12));
}

TEST(NeuralNetPlainTrainingTest, SavedRecordsDescribeTheLastBatch)
{
  auto nn = makeDense("dense1", 1, fitParams(4));
  const TensorCircuit& tc = nn->getTensorCircuit();
  const int numNodes = tc.getNumNodes();
  const int input = tc.getInputNodeIndex();
  // The weights are copied before training, in the order fc0 weight, fc0 bias, fc1 weight, fc1
  // bias. The loop at the end of the test walks them in the same order.
  std::vector<DoubleTensor> before;
  for (const char* name : {"fc0", "fc1"})
    for (const DoubleTensor& w : nodeNamed(*nn, name).getPlainWeights())
      before.push_back(w);
  // Saving must be switched on before fit, because the records are made while the passes run.
  nn->setSaveLayersOutputs(true);
  // Four samples with a batch size of 4 make one step. The weights copied above are therefore also
  // those that the last batch started from.
  nn->fit(denseInputs("dense1"));

  ASSERT_EQ(numNodes, static_cast<int>(nn->getLayersOutputs().size()));
  for (const DoubleTensor& out : nn->getLayersOutputs())
    EXPECT_GT(out.size(), 0);
  ASSERT_EQ(numNodes, static_cast<int>(nn->getLayersInGradients().size()));
  ASSERT_EQ(numNodes, static_cast<int>(nn->getLayersWeightsGradients().size()));
  // The input node has nothing before it to pass a gradient to and has no weights, so its entries
  // exist but stay empty.
  EXPECT_TRUE(nn->getLayersInGradients().at(input).empty());
  EXPECT_TRUE(nn->getLayersWeightsGradients().at(input).empty());
  for (int i = 0; i < numNodes; ++i) {
    if (i != input) {
      // Each node other than the input has a single predecessor in this chain, hence one gradient
      // per node.
      EXPECT_EQ(1u, nn->getLayersInGradients().at(i).size()) << i;
    }
  }

  // The recorded weight gradients are the ones the update applied:
  // w_after = w_before - 0.1 g.
  size_t k = 0;
  for (const char* name : {"fc0", "fc1"}) {
    const TcNode& node = nodeNamed(*nn, name);
    const std::vector<DoubleTensor>& grads = nn->getLayersWeightsGradients().at(node.getIndexId());
    ASSERT_EQ(2u, grads.size());
    // w restarts for each layer while k keeps running, so k = 2 is the weight matrix of fc1 in the
    // copied list.
    for (size_t w = 0; w < grads.size(); ++w, ++k) {
      // The update is recomputed from the record. With a weight of 0.5 and a gradient of 0.2, the
      // step is -0.02 and the sum 0.48, which must equal the weight after training.
      DoubleTensor step = grads[w];
      step.multiplyScalar(-0.1);
      step.elementAdd(before[k]);
      EXPECT_NO_THROW(step.assertEquals(node.getPlainWeights().at(w), name, 1e-12));
    }
  }
}

TEST(NeuralNetPlainTrainingTest, BranchGradientsAreSummedAndMatchFiniteDifferences)
{
  // fc0 feeds two consumers whose outputs are added; its weight gradient
  // must hold both contributions. The oracle is a central finite difference
  // of the mean squared error.
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape({-1, 3}, 0)});
  auto fc0 = addFc(tc, "fc0", 4, {in});
  auto a = addFc(tc, "a", 2, {fc0});
  auto b = addFc(tc, "b", 2, {fc0});
  tc.addNode(ADD_BINARY_NODE, {a, b})->setName("add");
  NeuralNetPlain nn;
  // The weights stay random here, since the check compares two ways of getting the gradient for
  // whatever weights were drawn.
  PlainModelHyperParams p = fitParams(2);
  nn.initFromArch(p, tc);

  DoubleTensor x({2, 3});
  x.init({0.3, -0.7, 0.5, 0.9, 0.1, -0.4}, false);
  DoubleTensor t({2, 2});
  t.init({0.2, -0.1, 0.4, 0.6}, false);
  // The loss runs a new forward pass on each call, so it reflects the weights the node holds at
  // that moment. The squared differences are summed and divided by the 4 label elements, not by
  // the 2 samples.
  auto loss = [&]() {
    std::vector<DoubleTensor> outputs(nn.getTensorCircuit().getNumNodes());
    nn.fitForwardPass(outputs, x);
    DoubleTensor d = outputs.at(nn.getTensorCircuit().getLastNodeIndex());
    d.elementSub(t);
    d.elementMultiply(d);
    return d.sumOfElements() / t.size();
  };
  TcNode& node = nodeNamed(nn, "fc0");
  // This has to be a copy: the loop below replaces the node's weights and starts again from these
  // values for each element.
  const DoubleTensor w = node.getPlainWeights().at(0);

  std::vector<DoubleTensor> outputs(nn.getTensorCircuit().getNumNodes());
  nn.fitForwardPass(outputs, x);
  DoubleTensor grad;
  nn.fitComputeLossGradient(grad, outputs, t);
  // The backward pass keeps its gradients only when saving is on, and the analytic value is read
  // from those records.
  nn.setSaveLayersOutputs(true);
  // The passes are called one by one instead of through fit, so no weight update comes between the
  // analytic gradient and the finite differences.
  nn.fitBackwardPass(outputs, grad);
  const DoubleTensor analytic = nn.getLayersWeightsGradients().at(node.getIndexId()).at(0);

  // The layers are linear, so the loss is quadratic in any one weight and a central difference has
  // no truncation error: for 3w² it gives exactly 6w. What remains is rounding, well below the
  // tolerance of 1e-7.
  const double h = 1e-6;
  for (int i = 0; i < w.size(); ++i) {
    // Both copies start from the untouched weights, so only element i differs between the two
    // losses.
    DoubleTensor plus = w, minus = w;
    plus.at(i) += h;
    minus.at(i) -= h;
    node.setPlainWeight(0, plus);
    const double lp = loss();
    node.setPlainWeight(0, minus);
    const double lm = loss();
    EXPECT_NEAR((lp - lm) / (2 * h), analytic.at(i), 1e-7) << "element " << i;
  }
}

TEST(NeuralNetPlainTrainingTest, NodeLeadingNowhereIsSkipped)
{
  // "dead" reads the input but feeds no node on the way to the last node:
  // it gets no backward step and its weights stay as they were.
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape({-1, 3}, 0)});
  // The dead branch is added before fc0 and fc1, so that fc1 stays the last node, whose output the
  // loss is computed from.
  addFc(tc, "dead", 2, {in});
  auto fc0 = addFc(tc, "fc0", 2, {in});
  addFc(tc, "fc1", 1, {fc0});
  NeuralNetPlain nn;
  nn.initFromArch(fitParams(2), tc);
  const std::vector<DoubleTensor> deadBefore = nodeNamed(nn, "dead").getPlainWeights();
  const DoubleTensor fc1Before = nodeNamed(nn, "fc1").getPlainWeights().at(0);

  DoubleTensor x({2, 3});
  x.init({0.3, -0.7, 0.5, 0.9, 0.1, -0.4}, false);
  DoubleTensor t({2, 1});
  // Large labels of opposite sign keep the error away from zero, so that fc1 gets a visible
  // update.
  t.init({5.0, -5.0}, false);
  nn.setSaveLayersOutputs(true);
  ASSERT_NO_THROW(nn.fit({std::make_shared<const DoubleTensor>(x),
                          std::make_shared<const DoubleTensor>(t)}));

  const int dead = nodeNamed(nn, "dead").getIndexId();
  // The skipped node still has its place in the records, so indexing by node stays valid, but the
  // entry is empty.
  EXPECT_TRUE(nn.getLayersInGradients().at(dead).empty());
  EXPECT_TRUE(nn.getLayersWeightsGradients().at(dead).empty());
  for (size_t k = 0; k < deadBefore.size(); ++k)
    EXPECT_NO_THROW(nodeNamed(nn, "dead").getPlainWeights().at(k).assertEquals(deadBefore[k], "dead", 0));
  // A negative tolerance makes assertEquals measure without failing. A difference above zero
  // proves that training did change weights, so the unchanged dead node is not simply the result
  // of an epoch without updates.
  EXPECT_GT(nodeNamed(nn, "fc1").getPlainWeights().at(0).assertEquals(fc1Before, "fc1", -1), 0);
}

TEST(NeuralNetPlainTrainingTest, RefusedInputsAndFailingNodes)
{
  auto nn = makeDense("dense1", 1, fitParams(4));
  const PlainModel::Inputs one = {denseInputs("dense1").at(0)};
  try {
    // fitImpl is called directly through OpenPlain, so the exception seen is the one it throws
    // itself.
    nn->fitImpl(one);
    ADD_FAILURE() << "one input accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string("NeuralNetPlain::fitImpl - expecting two DoubleTensors as inputs."), e.what());
  }

  // A node without a plain backward step fails the pass with its name, the
  // node's own error nested.
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  // Each sample has shape 1 x 2 x 3, which flattens to 6 features. Two samples take the 12 values
  // given below.
  in->setInputShapes({PlainShape({-1, 1, 2, 3}, 0)});
  auto flat = std::make_shared<FlattenNode>();
  flat->setName("flat");
  tc.addNode(flat, {in});
  addFc(tc, "fc", 1, {flat});
  NeuralNetPlain net;
  net.initFromArch(fitParams(2), tc);
  DoubleTensor x({2, 1, 2, 3});
  x.init({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false);
  DoubleTensor t({2, 1});
  t.init({1, 2}, false);
  try {
    net.fit({std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(t)});
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    // The backward pass starts at the end of the circuit, so fc is handled before the failure at
    // flat. The prefix must name the failing node, not the last one.
    const std::string prefix = "Plain neural network backward pass of " +
                               nodeNamed(net, "flat").getTypeAndNameAsString() + " layer failed: ";
    // rfind with position 0 tests only the start of the text, so a result of 0 means that the
    // message begins with the prefix.
    EXPECT_EQ(0u, std::string(e.what()).rfind(prefix, 0)) << e.what();
    EXPECT_FALSE(nestedMessage(e).empty());
  }
}

TEST(NeuralNetPlainTrainingTest, CompareWeights)
{
  auto nn = makeDense("dense1", 1, fitParams(4));
  // Compared with itself the network must pass even a tolerance of 0, and the verbose flag makes
  // it print each difference.
  const std::string out = captureStdout([&] { nn->compareWeights(*nn, true, 0); });
  const std::string fc0 = nodeNamed(*nn, "fc0").getTypeAndNameAsString();
  const std::string fc1 = nodeNamed(*nn, "fc1").getTypeAndNameAsString();
  // Only nodes with weights are listed. The input and poly nodes add no line, which leaves two
  // layers with two tensors each, the 4 in the average.
  EXPECT_EQ("Layer " + fc0 + " weight tensor #0 diff: 0\n" + "Layer " + fc0 +
                " weight tensor #1 diff: 0\n" + "Layer " + fc1 + " weight tensor #0 diff: 0\n" +
                "Layer " + fc1 + " weight tensor #1 diff: 0\n" +
                "Average mse for 4 weight tensors: 0\n",
            out);

  // A trained copy differs: a negative tolerance only measures, a small one
  // fails.
  auto trained = makeDense("dense1", 1, fitParams(4));
  trained->fit(denseInputs("dense1"));
  EXPECT_NO_THROW(captureStdout([&] { nn->compareWeights(*trained, true, -1); }));
  EXPECT_THROW(captureStdout([&] { nn->compareWeights(*trained, false, 1e-12); }), std::runtime_error);

  // Another node count fails before anything is printed.
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape({-1, 8}, 0)});
  // This circuit has two nodes, the compared one has four: input, fc0, poly and fc1.
  addFc(tc, "fc", 1, {in});
  NeuralNetPlain other;
  other.initFromArch(fitParams(4), tc);
  std::string message;
  // The assertion is caught inside the captured function, so the capture returns normally and its
  // text can be checked for output printed before the failure.
  const std::string printed = captureStdout([&] {
    message = messageOf<assert_error>([&] { nn->compareWeights(other, true, -1); });
  });
  EXPECT_TRUE(HasSubstr(message, "numLayers == model2.getTensorCircuit().getNumNodes()"));
  EXPECT_EQ("", printed);
}

TEST(NeuralNetPlainTrainingTest, VerboseEpochPrintsTitlesAndLoss)
{
  PlainModelHyperParams p = fitParams(4);
  p.setVerbose(true);
  auto nn = makeDense("dense1", 1, p);
  ASSERT_TRUE(nn->isVerbose());
  const std::string out = captureStdout([&] { nn->fit(denseInputs("dense1")); });
  // Each search starts where the previous part was found, so the parts must appear in this order
  // and not merely somewhere in the output.
  size_t at = 0;
  for (const char* part : {"Training pass\n", "\n\n********** Starting plain forward pass **********\n\n",
                           "\n\n********** Computing plain loss gradient **********\n\n", "Current loss: ",
                           "\n\n********** Starting plain backpropagation **********\n\n",
                           "\n\n********** Updating plain weights using gradients **********\n\n"}) {
    const size_t found = out.find(part, at);
    // ASSERT stops the test here, because a failed search gives npos, which is no usable start for
    // the next one.
    ASSERT_NE(std::string::npos, found) << "missing in order: " << part;
    at = found;
  }

  // Not verbose: nothing at all.
  auto quiet = makeDense("dense1", 1, fitParams(4));
  EXPECT_EQ("", captureStdout([&] { quiet->fit(denseInputs("dense1")); }));
}
