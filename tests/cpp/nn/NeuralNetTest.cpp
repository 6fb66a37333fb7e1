// The encrypted neural network on the mockup: prediction of the dense network against its plain twin,
// confidential information after initialisation, the refusals of initialisation, printing and the
// resource queries, and a network made without a context. Saving, loading and the lazy-load directory are in
// NeuralNetLoadTest.cpp.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/HeRunRequirements.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "environment/TestEnvironment.h"
#include "hebase/HeContext.h"
#include "nn/NeuralNetHeFixtures.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::nnhe;

namespace {

// Looks through the stored weights of every node and stops at the first tensor with elements. An
// emptied tensor still in a node's list counts as no weight, so clearing may leave the slots in
// place. A circuit without nodes gives false.
bool holdsPlainWeights(const TensorCircuit& tc)
{
  for (int i = 0; i < tc.getNumNodes(); ++i)
    for (const DoubleTensor& w : tc.getNode(i).getPlainWeights())
      if (w.size() > 0)
        return true;
  return false;
}

} // namespace

TEST(NeuralNetTest, DenseNetworkPredictsItsPlainTwin)
{
  const auto he = mockup(128);
  const auto plain = denseNet();
  const auto x = input("dense");
  // The plain prediction is computed once, so the encrypted and the encoded model are held to the
  // same numbers.
  const DoubleTensor expected = predictPlain(*plain, x);
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "encoded");
    const auto model = denseModel(*he, *plain, NONE, encrypted);
    ASSERT_TRUE(model->isInitialized());
    expectNear(predictThrough(*model, x), expected, 1e-6);
    // The weights the owner gave are gone once the network is built; only their HE forms stay.
    EXPECT_FALSE(holdsPlainWeights(model->getTensorCircuit()));
    EXPECT_TRUE(model->getTensorCircuit().hasFlags({TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED}));
  }
}

TEST(NeuralNetTest, DebugModeKeepsThePlainWeights)
{
  const auto he = mockup(128);
  PlainModelHyperParams hp = randomWeights();
  // The flag travels in the plain network's hyper-parameters; denseModel gets no other sign of
  // debug mode. Both checks below are the reverse of those on a normal model.
  hp.setBool("debugMode", true);
  const auto model = denseModel(*he, *denseNet(hp));
  EXPECT_TRUE(holdsPlainWeights(model->getTensorCircuit()));
  EXPECT_FALSE(model->getTensorCircuit().hasFlags({TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED}));
}

// Each block builds its own network, so a refused initialisation cannot affect the next case.
TEST(NeuralNetTest, InitRefusals)
{
  const auto he = mockup(128);
  {
    const auto plain = denseNet();
    // Set on the plain network's own configuration, which both models below are built from. The
    // two profiles differ only in NONE against LAZY_ENCODING, so the laziness alone decides
    // between refusal and success.
    plain->getNeuralNetConfig().extraLowMemory = true;
    NeuralNet model(*he);
    expectMessage([&] { model.encode(*plain, profile(*he, TTShape({8, 8, 2}), "regular_3D", 2, NONE, false)); },
                  "Extra low memory only supported for lazy encoding");
    EXPECT_FALSE(model.isInitialized());
    NeuralNet lazy(*he);
    lazy.encode(*plain, profile(*he, TTShape({8, 8, 2}), "regular_3D", 2, LAZY_ENCODING, false));
    EXPECT_TRUE(lazy.isInitialized());
    expectNear(predictThrough(lazy, input("dense")), predictPlain(*plain, input("dense")), 1e-6);
  }
  {
    TTShape complete({8, 8, 2});
    // Giving the first dimension an original size makes it complete, while the profiles elsewhere
    // in this test leave their shapes without one. That single difference triggers the refusal.
    complete.getDim(0).setOriginalSize(8);
    NeuralNet model(*he);
    const std::string what = errorOf([&] {
      model.encodeEncrypt(*denseNet(), profile(*he, complete, "regular_3D", 2));
    });
    EXPECT_TRUE(HasSubstr(what, "Tile layout should have incomplete dims")) << what;
    EXPECT_FALSE(model.isInitialized());
  }
  {
    PlainModelHyperParams hp = randomWeights();
    // Trainable is set and no model subclass is given, which is the combination refused here.
    hp.setTrainable(true);
    NeuralNet model(*he);
    expectMessage([&] { model.encodeEncrypt(*denseNet(hp), profile(*he, TTShape({8, 8, 2}), "regular_3D", 2)); },
                  "Neural network training currently supported only in transformer mode. Set "
                  "hyper-param modelSubclass to 'bert'");
  }
}

TEST(NeuralNetTest, PredictionAtVerbosityZeroPrintsNothing)
{
  const auto he = mockup(128);
  const auto model = denseModel(*he, *denseNet());
  // Verbosity is static, shared by all networks in the process, so a value left by another test
  // would make the silence check meaningless.
  ASSERT_EQ(NeuralNetConfig::verbosity, 0);
  // The capture starts after the model is built, so only output of the prediction itself counts.
  CoutCapture out;
  predictThrough(*model, input("dense"));
  EXPECT_EQ(out.str(), "");
}

TEST(NeuralNetTest, UsedTilesAreTheSumOfTheNodes)
{
  const auto he = mockup(128);
  const auto model = denseModel(*he, *denseNet());
  // Counts are added per key over all nodes, a new key starting at zero. Nodes with {5: 2} and {5:
  // 1, 4: 3} would give {4: 3, 5: 3} and a total of 6.
  std::map<int, int> expected;
  const TensorCircuit& tc = model->getTensorCircuit();
  int total = 0;
  for (int i = 0; i < tc.getNumNodes(); ++i)
    for (const auto& [ci, count] : tc.getNode(i).getUsedTilesCiHistogram()) {
      expected[ci] += count;
      total += count;
    }
  // Without this check, two empty maps would compare equal and the test would prove nothing.
  EXPECT_GT(total, 0);
  EXPECT_EQ(model->getUsedTiles(), expected);
  // A network that was never initialised must throw rather than report an empty histogram.
  EXPECT_ANY_THROW(NeuralNet(*he).getUsedTiles());
}

TEST(NeuralNetTest, Printing)
{
  const auto he = mockup(128);
  const auto model = denseModel(*he, *denseNet());
  {
    CoutCapture out;
    model->internalPrintScales();
    std::istringstream lines(out.str());
    int n = 0;
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. The counter n also ties line n to node n, and its final value must equal the
    // number of nodes.
    for (std::string line; std::getline(lines, line); ++n)
      EXPECT_EQ(line.rfind("Layer scales " + std::to_string(n) + " in=", 0), 0u) << line;
    EXPECT_EQ(n, model->getTensorCircuit().getNumNodes());
  }
  {
    CoutCapture out;
    // The percentages are shares of layer and bootstrap time together: 30 + 10 + 60 = 100. Over
    // the layers alone, convolution would show 75% instead of 30%.
    model->printTimeEstimationPerLayerType({{CONV_2D_NODE, 30}, {POLY_NODE, 10}}, 60);
    EXPECT_EQ(out.str(),
              "\nEstimated times (ms) per layer type:\nPolynomial: 10 (10%)\nConvolution: 30 (30%)\n"
              "Bootstrap time (ms): 60 (60%)\n");
  }
  {
    std::ostringstream none;
    model->debugPrint("t", VERBOSITY_NONE, none);
    EXPECT_EQ(none.str(), "");
    std::ostringstream regular;
    model->debugPrint("t", VERBOSITY_REGULAR, regular);
    EXPECT_EQ(regular.str().rfind("NeuralNet t:", 0), 0u) << regular.str();
  }
}

TEST(NeuralNetTest, GpuOfANodeSpreadsTheNodesEvenly)
{
  std::vector<int> gpus;
  for (int i = 0; i < 10; ++i)
    gpus.push_back(NeuralNet::getGpuIdForNode(i, 10, 4));
  // The values equal i * 4 / 10 rounded down: node 2 gives 0.8, so GPU 0, node 3 gives 1.2, so GPU
  // 1, and node 5 gives exactly 2. Neighbouring nodes stay together, in groups of 3, 2, 3 and 2.
  EXPECT_EQ(gpus, (std::vector<int>{0, 0, 0, 1, 1, 2, 2, 2, 3, 3}));
}

TEST(NeuralNetTest, PlainModelIsAnEmptyPlainNetwork)
{
  const auto he = mockup(128);
  // An untouched network and a built one must both give an uninitialised plain network, so the
  // result carries nothing over from the built model.
  for (const auto& model : {std::make_shared<NeuralNet>(*he), denseModel(*he, *denseNet())}) {
    const auto plain = std::dynamic_pointer_cast<NeuralNetPlain>(model->getPlainModel());
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->isInitialized());
  }
}

TEST(NeuralNetTest, DecryptDecodeGivesBackTheWeights)
{
  const auto he = mockup(128);
  const auto plain = denseNet();
  const auto model = denseModel(*he, *plain);
  const auto decoded = std::dynamic_pointer_cast<NeuralNetPlain>(model->decryptDecode());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->getNeuralNetConfig(), model->getNeuralNetConfig());
  const TensorCircuit& tc = decoded->getTensorCircuit();
  // Compares addresses, not values: the decoded circuit must refer to the configuration of its own
  // network, not to an equal one held elsewhere.
  EXPECT_EQ(&tc.getNeuralNetConfig(), &decoded->getNeuralNetConfig());
  // The dense layers' weights come back from their encrypted forms, in their plain shapes.
  for (int i : {1, 3}) {
    const TcNode& got = tc.getNode(i);
    const TcNode& original = plain->getTensorCircuit().getNode(i);
    const DoubleTensor& w = got.getPlainWeights().at(got.getWeightIndexByName("weights"));
    const DoubleTensor& expected = original.getPlainWeights().at(original.getWeightIndexByName("weights"));
    // Stops on a shape mismatch, because the loop below indexes both tensors by the size of the
    // expected one.
    ASSERT_EQ(w.getShape(), expected.getShape()) << "node " << i;
    for (int k = 0; k < expected.size(); ++k)
      EXPECT_NEAR(w.at(k), expected.at(k), 1e-6) << "node " << i << " element " << k;
  }
}

// Made without a context, the network refuses what needs one until the files form of encodeEncrypt compiles
// it and binds the context it creates; it then predicts as a network made on that context with that profile.
TEST(NeuralNetTest, WithoutAContextRefusesWhatNeedsOneUntilFilesBindIt)
{
  const std::string noContext =
      "NeuralNet has no HE context; make it on a context, or initialise it from model files or streams";
  NeuralNet model;
  EXPECT_FALSE(model.hasHeContext());
  EXPECT_EQ(noContext, messageOf<std::runtime_error>([&] { model.getHeContext(); }));
  std::ostringstream out;
  EXPECT_EQ(noContext, messageOf<std::runtime_error>([&] { model.save(out); }));
  // The refusal must come before anything is written, so the caller's stream is not left with a
  // partial model.
  EXPECT_TRUE(out.str().empty());
  EXPECT_FALSE(model.isInitialized());
  EXPECT_EQ(model.getTensorCircuit().getNumNodes(), 0);

  const std::string file = testenv::fixturesDir() + "/ml/nn/fixed4.onnx";
  PlainModelHyperParams hp;
  hp.setModelSpecifiedFixedBatchSize(true);
  HeRunRequirements r;
  r.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  r.setNotSecure();
  model.encodeEncrypt(std::vector<std::string>{file}, r, hp);
  ASSERT_TRUE(model.hasHeContext());
  ASSERT_NE(model.getCreatedHeContext(), nullptr);
  EXPECT_EQ(&model.getHeContext(), model.getCreatedHeContext().get());
  ASSERT_TRUE(model.isInitialized());

  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromFiles(hp, {file});
  // Reuses the context and profile that the first network obtained, so the two differ only in how
  // they were set up. The context stays alive because model is declared earlier and so destroyed
  // later.
  NeuralNet onContext(model.getHeContext());
  onContext.encodeEncrypt(*plain, model.getProfile());
  const auto x = std::make_shared<DoubleTensor>(nntest::readNnFixture("fixed4_x").getSlice(0, 0, 4));
  const DoubleTensor expected = predictPlain(*plain, x);
  // The tolerance is wider than the 1e-6 used on the mockup because CKKS arithmetic is
  // approximate.
  expectNear(predictThrough(model, x), expected, 1e-3);
  expectNear(predictThrough(onContext, x), expected, 1e-3);
}
