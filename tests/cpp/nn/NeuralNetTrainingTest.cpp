// Training of the encrypted neural network on a bootstrapping mockup: a
// transformer-mode network, a product by a trained weight then the mean over
// the hidden axis, compared with its plain twin trained on the same batch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "nn/NeuralNetHeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::nnhe;

namespace {

const int BATCH = 4;

// input [-1, 1, 4] -> "mul" (x * w, w [4] along the hidden axis) -> "mean"
// over axis 2 -> [-1, 1]; deadEnd adds a second product of the input that
// feeds nothing, before the others in the topological order.
std::shared_ptr<TensorCircuit> bertArch(bool deadEnd = false)
{
  auto arch = std::make_shared<TensorCircuit>(TensorCircuitConfig());
  TensorCircuit& tc = *arch;
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape({-1, 1, 4}, 0)});
  auto product = [&](const std::string& name) {
    auto mul = std::make_shared<MulUnaryNode>();
    mul->setPlainWeightShape(0, {4});
    mul->setName(name);
    tc.addNode(mul, {in});
    return mul;
  };
  if (deadEnd)
    product("dead");
  auto mul = product("mul");
  auto mean = std::make_shared<ReduceMeanNode>();
  mean->axis = 2;
  mean->keepDims = false;
  mean->setName("mean");
  tc.addNode(mean, {mul});
  return arch;
}

PlainModelHyperParams bertParams(bool debug)
{
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  hp.setTrainable(true);
  hp.setModelSubclass("bert");
  hp.setBool("debugMode", debug);
  hp.fitHyperParams.setFitBatchSize(BATCH);
  hp.fitHyperParams.setLearningRate(0.1);
  hp.fitHyperParams.setNumberOfEpochs(1);
  return hp;
}

std::shared_ptr<NeuralNetPlain> bertPlain(bool debug = false, bool deadEnd = false)
{
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromArch(bertParams(debug), *bertArch(deadEnd));
  DoubleTensor w({4});
  w.init({0.5, -0.3, 0.2, 0.8}, false);
  TensorCircuit& tc = plain->getTensorCircuit();
  for (int i = 0; i < tc.getNumNodes(); ++i)
    if (tc.getNode(i).getName() == "mul" || tc.getNode(i).getName() == "dead")
      tc.getNode(i).setPlainWeight(0, w);
  return plain;
}

// input [-1, 1, 4] -> "matmul" (x × w, w [4, 1], packed as a product of
// diagonalized matrices in fit mode) -> "mean" over axis 2 -> [-1, 1].
std::shared_ptr<NeuralNetPlain> matMulPlain(bool debug = false)
{
  TensorCircuit arch{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = arch.addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape({-1, 1, 4}, 0)});
  auto product = std::make_shared<MatMulUnaryNode>();
  product->weightIsLeft = false;
  product->setPlainWeightShape(0, {4, 1});
  product->setName("matmul");
  arch.addNode(product, {in});
  auto mean = std::make_shared<ReduceMeanNode>();
  mean->axis = 2;
  mean->keepDims = false;
  mean->setName("mean");
  arch.addNode(mean, {product});

  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromArch(bertParams(debug), arch);
  DoubleTensor w({4, 1});
  w.init({0.5, -0.3, 0.2, 0.8}, false);
  plain->getTensorCircuit().getNode(1).setPlainWeight(0, w);
  return plain;
}

std::shared_ptr<MockupContext> bootstrappingMockup()
{
  auto he = std::make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 12, 40, 20);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->targetChainIndex = 10;
  req.bootstrapConfig->minChainIndexForBootstrapping = 3;
  he->init(req);
  return he;
}

std::shared_ptr<NeuralNet> bertModel(const HeContext& he, const NeuralNetPlain& plain)
{
  auto model = std::make_shared<NeuralNet>(he);
  model->encodeEncrypt(plain, profile(he, TTShape({4, 4, 4}), ModelMode::TRANSFORMER_MODE, 2));
  return model;
}

std::shared_ptr<DoubleTensor> samples()
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{BATCH, 1, 4});
  x->init({0.1, 0.2, -0.3, 0.4, -0.5, 0.6, 0.7, -0.8, 0.9, -0.1, 0.3, 0.2, -0.4, -0.6, 0.5, 0.1}, false);
  return x;
}

std::shared_ptr<DoubleTensor> labels()
{
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{BATCH, 1});
  t->init({0.3, -0.2, 0.5, 0.1}, false);
  return t;
}

std::shared_ptr<EncryptedData> trainingSet(const HeModel& model)
{
  ModelIoEncoder io(model);
  auto data = std::make_shared<EncryptedData>(model.getHeContext());
  io.encodeEncrypt(*data, {samples(), labels()});
  return data;
}

// One batch of training, forward, loss, backward and update, against the
// plain twin made by makePlain.
template <typename MakePlain>
void expectOneBatchEqualsThePlainTwin(MakePlain makePlain)
{
  const auto he = bootstrappingMockup();
  const auto plain = makePlain();
  const auto model = bertModel(*he, *plain);
  ASSERT_TRUE(model->isFitMode());
  const auto data = trainingSet(*model);
  ASSERT_EQ(1u, data->getNumBatches());

  // The plain twin: its forward output gives the oracle of the loss
  // gradient, and one step on the same batch the oracle of the weights.
  const auto twin = makePlain();
  std::vector<DoubleTensor> outputs(twin->getTensorCircuit().getNumNodes());
  twin->fitForwardPass(outputs, *samples());
  DoubleTensor expectedGradient;
  twin->fitComputeLossGradient(expectedGradient, outputs, *labels());
  twin->fit({samples(), labels()});

  model->fit(data->getBatch(0).getItems(), nullptr);
  const TensorCircuit& tc = model->getTensorCircuit();
  const TcNode& last = tc.getNode(tc.getLastNodeIndex());
  const DoubleTensor gradient = TensorCircuitUtils::extractLogicalTensor(
      *last.getCachedOutput(), last.getOutputMetadata().mapping, last.getOutputMetadata().scaleFactor);
  ASSERT_EQ(expectedGradient.getShape(), gradient.getShape());
  for (int i = 0; i < expectedGradient.size(); ++i)
    EXPECT_NEAR(expectedGradient.at(i), gradient.at(i), 1e-6) << i;

  model->fitBatchEnd();
  const auto trained = std::dynamic_pointer_cast<NeuralNetPlain>(model->decryptDecode());
  ASSERT_NE(nullptr, trained);
  EXPECT_NO_THROW(trained->compareWeights(*twin, false, 1e-6));
  // The weights did move.
  EXPECT_THROW(trained->compareWeights(*plain, false, 1e-6), std::runtime_error);
}

} // namespace

TEST(NeuralNetTrainingTest, OneBatchEqualsThePlainTwin)
{
  expectOneBatchEqualsThePlainTwin([] { return bertPlain(); });
}

TEST(NeuralNetTrainingTest, DiagonalizedProductOneBatchEqualsThePlainTwin)
{
  // The product's input gradient is the transposed weight times the mean's
  // gradient, which the mean duplicated over the product's output columns.
  {
    const auto he = bootstrappingMockup();
    const auto model = bertModel(*he, *matMulPlain());
    const TensorCircuit& tc = model->getTensorCircuit();
    int products = 0;
    for (int i = 0; i < tc.getNumNodes(); ++i)
      if (const auto* node = dynamic_cast<const MatMulUnaryNode*>(&tc.getNode(i))) {
        EXPECT_EQ(DIAGONALIZED_MAT_MAT, node->matMulMethod);
        ++products;
      }
    ASSERT_EQ(1, products);
  }
  expectOneBatchEqualsThePlainTwin([] { return matMulPlain(); });
}

TEST(NeuralNetTrainingTest, FitDrivesTheBatchesAndTheUpdate)
{
  const auto he = bootstrappingMockup();
  const auto model = bertModel(*he, *bertPlain());
  model->fit(*trainingSet(*model), nullptr);
  const auto twin = bertPlain();
  twin->fit({samples(), labels()});
  const auto trained = std::dynamic_pointer_cast<NeuralNetPlain>(model->decryptDecode());
  ASSERT_NE(nullptr, trained);
  EXPECT_NO_THROW(trained->compareWeights(*twin, false, 1e-6));
  // The decrypted network is in predict mode and predicts what the trained twin's forward pass gives.
  ASSERT_TRUE(trained->isInitialized());
  EXPECT_FALSE(trained->isFitMode());
  std::vector<DoubleTensor> outputs(twin->getTensorCircuit().getNumNodes());
  twin->fitForwardPass(outputs, *samples());
  const DoubleTensor expected = outputs.at(twin->getTensorCircuit().getLastNodeIndex());
  const DoubleTensor got = *trained->predict({samples()}).at(0);
  ASSERT_EQ(expected.getShape(), got.getShape());
  for (int i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(expected.at(i), got.at(i), 1e-6) << i;
}

TEST(NeuralNetTrainingTest, DebugComparisonsWithThePlainRecords)
{
  const auto he = bootstrappingMockup();
  const auto model = bertModel(*he, *bertPlain(true));
  const auto twin = bertPlain(true);
  twin->setSaveLayersOutputs(true);
  twin->fit({samples(), labels()});
  const auto data = trainingSet(*model);

  model->setPlainModelForDebug(twin);
  model->setExpectedForwardLayersOutputs(twin->getLayersOutputs());
  model->setExpectedBackwardLayersWeightsGradients(twin->getLayersWeightsGradients());
  model->setExpectedBackwardLayersInGradients(twin->getLayersInGradients());
  EXPECT_NO_THROW(model->fit(data->getBatch(0).getItems(), nullptr));

  // One expected input gradient too few for the last node fails there.
  std::vector<std::vector<DoubleTensor>> shortList = twin->getLayersInGradients();
  const int lastIndex = model->getTensorCircuit().getLastNodeIndex();
  shortList.at(lastIndex).clear();
  model->setExpectedBackwardLayersInGradients(shortList);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { model->fit(data->getBatch(0).getItems(), nullptr); }),
                        "expectedBackwardLayersInGradients.at(node).size() == numInGradient"));
}

TEST(NeuralNetTrainingTest, DebugSettersRefuseOutsideTheirModes)
{
  const auto he = bootstrappingMockup();
  {
    const auto model = bertModel(*he, *bertPlain(false));
    expectMessage([&] { model->setPlainModelForDebug(bertPlain()); },
                  "NeuralNet::setPlainModelForDebug - can set plain model only in debug mode.");
    expectMessage([&] { model->setExpectedForwardLayersOutputs({}); },
                  "NeuralNet::setExpectedForwardLayersOutputs - can set expected outputs to compare "
                  "with only in debug mode.");
  }
  {
    // A list of expected weight gradients shorter than the circuit is
    // refused before any node takes its entry.
    const auto model = bertModel(*he, *bertPlain(true));
    DoubleTensor g({4});
    EXPECT_THROW(model->setExpectedBackwardLayersWeightsGradients({{}, {g}}), std::out_of_range);
    const TensorCircuit& tc = model->getTensorCircuit();
    for (int i = 0; i < tc.getNumNodes(); ++i)
      EXPECT_TRUE(tc.getNode(i).getExpectedWeightGradients().empty()) << i;
  }
  // Debug mode in predict mode: the setters of the backward pass refuse.
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  hp.setModelSubclass("bert");
  hp.setBool("debugMode", true);
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromArch(hp, *bertArch());
  const auto model = bertModel(*he, *plain);
  ASSERT_FALSE(model->isFitMode());
  EXPECT_NO_THROW(model->setPlainModelForDebug(plain));
  expectMessage([&] { model->setExpectedBackwardLayersInGradients({}); },
                "NeuralNet::setExpectedBackwardLayersInGradients - can set expected inputs gradients "
                "to compare with only in debug mode and fit mode.");
  expectMessage([&] { model->setExpectedBackwardLayersWeightsGradients({}); },
                "NeuralNet::setExpectedBackwardLayersWeightsGradients - can set expected weights "
                "gradients to compare with only in debug mode and fit mode.");
}

TEST(NeuralNetTrainingTest, BackwardPassAfterAForwardPassThatReleasedItsOutputsIsRefused)
{
  // A forward pass whose circuit releases consumed outputs keeps nothing for the product's backward pass:
  // the backward pass says which node misses its input instead of reading a released tensor.
  const auto he = bootstrappingMockup();
  const auto model = bertModel(*he, *matMulPlain());
  const auto data = trainingSet(*model);
  model->fit(data->getBatch(0).getItems(), nullptr);
  const TensorCircuit& tc = model->getTensorCircuit();
  const auto lossGradient = std::make_shared<CTileTensor>(*tc.getNode(tc.getLastNodeIndex()).getCachedOutput());
  tc.resetOutputCache(true);
  const std::string message = messageOf<std::runtime_error>([&] { model->fitBackwardPass(lossGradient); });
  EXPECT_THAT(message, ::testing::HasSubstr("TcNode::backwardHeWrapper - node Reduce_Mean (mean) has no cached "
                                            "input #1: the forward pass released it or did not run"));
}

TEST(NeuralNetTrainingTest, NodeLeadingNowhereIsSkipped)
{
  // "dead" feeds nothing: the backward pass skips it, its weight keeps its
  // value, and the trained weight still equals the plain twin's.
  const auto he = bootstrappingMockup();
  const auto plain = bertPlain(false, true);
  const auto model = bertModel(*he, *plain);
  model->fit(*trainingSet(*model), nullptr);
  const auto twin = bertPlain(false, true);
  twin->fit({samples(), labels()});
  const auto trained = std::dynamic_pointer_cast<NeuralNetPlain>(model->decryptDecode());
  ASSERT_NE(nullptr, trained);
  EXPECT_NO_THROW(trained->compareWeights(*twin, false, 1e-6));
  const TensorCircuit& tc = trained->getTensorCircuit();
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    if (tc.getNode(i).getName() == "dead") {
      EXPECT_NO_THROW(tc.getNode(i).getPlainWeights().at(0).assertEquals(
          plain->getTensorCircuit().getNode(i).getPlainWeights().at(0), "dead", 1e-9));
    }
  }
}

TEST(NeuralNetTrainingTest, TwoBatchesOfOneFitBatchMakeOneUpdate)
{
  // Two encrypted batches of four, then one batch end: the gradients of both
  // batches (each 2 (y - t) / 4) are summed and applied once, which is one
  // plain step on all eight samples with twice the learning rate.
  const auto he = bootstrappingMockup();
  const auto model = bertModel(*he, *bertPlain());
  DoubleTensor x2 = *samples();
  x2.multiplyScalar(-0.5);
  DoubleTensor t2 = *labels();
  t2.addScalar(0.25);
  ModelIoEncoder io(*model);
  EncryptedData first(*he), second(*he);
  io.encodeEncrypt(first, {samples(), labels()});
  io.encodeEncrypt(second, {std::make_shared<DoubleTensor>(x2), std::make_shared<DoubleTensor>(t2)});
  model->fit(first.getBatch(0).getItems(), nullptr);
  model->fit(second.getBatch(0).getItems(), nullptr);
  model->fitBatchEnd();

  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2 * BATCH, 1, 4});
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{2 * BATCH, 1});
  x->putSlice(0, 0, *samples());
  x->putSlice(0, BATCH, x2);
  t->putSlice(0, 0, *labels());
  t->putSlice(0, BATCH, t2);
  PlainModelHyperParams hp = bertParams(false);
  hp.fitHyperParams.setFitBatchSize(2 * BATCH);
  hp.fitHyperParams.setLearningRate(0.2);
  auto twin = std::make_shared<NeuralNetPlain>();
  twin->initFromArch(hp, *bertArch());
  twin->getTensorCircuit().copyPlainWeights(bertPlain()->getTensorCircuit());
  twin->fit({x, t});
  const auto trained = std::dynamic_pointer_cast<NeuralNetPlain>(model->decryptDecode());
  ASSERT_NE(nullptr, trained);
  EXPECT_NO_THROW(trained->compareWeights(*twin, false, 1e-6));
}

TEST(NeuralNetTrainingTest, DiagonalizedProductTrainsOnAfterAnUpdate)
{
  // The weight's rows past its one output column must stay zero through the
  // update, or the next forward pass sums them into the mean: two batches,
  // each followed by its update, still follow the plain twin.
  const auto he = bootstrappingMockup();
  const auto model = bertModel(*he, *matMulPlain());
  const auto data = trainingSet(*model);
  const auto twin = matMulPlain();
  for (int step = 0; step < 2; ++step) {
    model->fit(data->getBatch(0).getItems(), nullptr);
    model->fitBatchEnd();
    twin->fit({samples(), labels()});
  }
  const auto trained = std::dynamic_pointer_cast<NeuralNetPlain>(model->decryptDecode());
  ASSERT_NE(nullptr, trained);
  EXPECT_NO_THROW(trained->compareWeights(*twin, false, 1e-6));
}
