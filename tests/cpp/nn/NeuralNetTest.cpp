// The encrypted neural network on the mockup: prediction of the dense network against its plain twin,
// confidential information after initialisation, saving and loading, the refusals of initialisation,
// the lazy-load directory, printing and the resource queries.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/ModelLoaders.h"
#include "ai/nn/NeuralNet.h"
#include "nn/NeuralNetHeFixtures.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "support/CerrCapture.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::nnhe;

namespace {

void expectNear(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  for (int i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(got.at(i), expected.at(i), eps) << "element " << i;
}

bool holdsPlainWeights(const TensorCircuit& tc)
{
  for (int i = 0; i < tc.getNumNodes(); ++i)
    for (const DoubleTensor& w : tc.getNode(i).getPlainWeights())
      if (w.size() > 0)
        return true;
  return false;
}

std::string saved(const HeModel& model)
{
  std::ostringstream out;
  model.save(out);
  return out.str();
}

// A profile for the dense network whose lazy-load directory is dir, read back from its JSON form as a
// profile from a file would be.
HeProfile lazyProfile(const HeContext& he, const std::string& dir)
{
  HeProfile p = profile(he, TTShape({8, 8, 2}), "regular_3D", 2, LAZY_LOADING, false);
  std::string text = p.toString();
  const size_t key = text.find("\"lazy_load_dir\"");
  const size_t at = text.find("\"\"", key + 15);
  EXPECT_NE(key, std::string::npos) << text;
  text.replace(at, 2, "\"" + dir + "\"");
  HeProfile res;
  res.fromString(text);
  EXPECT_EQ(res.getLazyLoadDir(), dir);
  return res;
}

} // namespace

TEST(NeuralNetTest, DenseNetworkPredictsItsPlainTwin)
{
  const auto he = mockup(128);
  const auto plain = denseNet();
  const auto x = input("dense");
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
  hp.setBool("debugMode", true);
  const auto model = denseModel(*he, *denseNet(hp));
  EXPECT_TRUE(holdsPlainWeights(model->getTensorCircuit()));
  EXPECT_FALSE(model->getTensorCircuit().hasFlags({TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED}));
}

TEST(NeuralNetTest, SavedAndLoadedNetworkPredictsTheSame)
{
  const auto he = mockup(128);
  const auto plain = denseNet();
  const auto x = input("dense");
  const auto model = denseModel(*he, *plain);
  std::istringstream in(saved(*model));
  const std::shared_ptr<HeModel> loaded = loadHeModel(*he, in);
  const auto net = std::dynamic_pointer_cast<NeuralNet>(loaded);
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(&net->getTensorCircuit().getNeuralNet(), net.get());
  EXPECT_EQ(&net->getTensorCircuit().getNeuralNetConfig(), &net->getNeuralNetConfig());
  EXPECT_EQ(net->getNeuralNetConfig(), model->getNeuralNetConfig());
  expectNear(predictThrough(*net, x), predictPlain(*plain, x), 1e-6);
}

TEST(NeuralNetTest, RefusedLoadLeavesTheNetworkAsItWas)
{
  const auto he = mockup(128);
  const std::string bytes = saved(*denseModel(*he, *denseNet()));
  // The body starts after the saved-object header; cutting anywhere in it must fail cleanly.
  for (size_t cut : {bytes.size() / 4, bytes.size() / 2, bytes.size() - 200, bytes.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    NeuralNet net(*he);
    std::istringstream in(bytes.substr(0, cut));
    EXPECT_ANY_THROW(net.load(in));
    EXPECT_FALSE(net.isInitialized());
    EXPECT_EQ(net.getTensorCircuit().getNumNodes(), 0);
    // The same object takes a whole record afterwards.
    std::istringstream whole(bytes);
    net.load(whole);
    EXPECT_TRUE(net.isInitialized());
    EXPECT_EQ(&net.getTensorCircuit().getNeuralNet(), &net);
  }
}

TEST(NeuralNetTest, InitRefusals)
{
  const auto he = mockup(128);
  {
    const auto plain = denseNet();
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
    hp.setTrainable(true);
    NeuralNet model(*he);
    expectMessage([&] { model.encodeEncrypt(*denseNet(hp), profile(*he, TTShape({8, 8, 2}), "regular_3D", 2)); },
                  "Neural network training currently supported only in transformer mode. Set "
                  "hyper-param modelSubclass to 'bert'");
  }
}

TEST(NeuralNetTest, LazyLoadDirectoryOfOtherFilesIsNotCleared)
{
  const auto he = mockup(128);
  const auto plain = denseNet();
  const std::filesystem::path dir = uniqueScratch("nn_lazy");
  const std::filesystem::path mine = dir / "notes.txt";
  std::ofstream(mine) << "not a weight";
  NeuralNet model(*he);
  expectMessage([&] { model.encode(*plain, lazyProfile(*he, dir.string())); },
                "Lazy-load directory " + dir.string() +
                    " is not empty and was not created for lazy weights; refusing to clear it");
  EXPECT_TRUE(std::filesystem::exists(mine));
  EXPECT_FALSE(model.isInitialized());
}

TEST(NeuralNetTest, LazyLoadDirectoryIsCreatedPrivateAndReused)
{
  const auto he = mockup(128);
  const auto plain = denseNet();
  const auto x = input("dense");
  for (bool existsEmpty : {false, true}) {
    SCOPED_TRACE(existsEmpty ? "empty directory" : "no directory");
    const std::filesystem::path dir = uniqueScratch("nn_lazy") / "weights";
    if (existsEmpty)
      std::filesystem::create_directory(dir);
    NeuralNet model(*he);
    model.encode(*plain, lazyProfile(*he, dir.string()));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(dir / NeuralNet::LAZY_DIR_MARKER));
    expectNear(predictThrough(model, x), predictPlain(*plain, x), 1e-6);

    // A directory made for lazy weights is cleared by the next network that uses it.
    std::ofstream(dir / "stale") << "old weight";
    NeuralNet again(*he);
    again.encode(*plain, lazyProfile(*he, dir.string()));
    EXPECT_FALSE(std::filesystem::exists(dir / "stale"));
    expectNear(predictThrough(again, x), predictPlain(*plain, x), 1e-6);
  }
}

TEST(NeuralNetTest, PredictionAtVerbosityZeroPrintsNothing)
{
  const auto he = mockup(128);
  const auto model = denseModel(*he, *denseNet());
  ASSERT_EQ(NeuralNetConfig::verbosity, 0);
  CoutCapture out;
  predictThrough(*model, input("dense"));
  EXPECT_EQ(out.str(), "");
}

TEST(NeuralNetTest, UsedTilesAreTheSumOfTheNodes)
{
  const auto he = mockup(128);
  const auto model = denseModel(*he, *denseNet());
  std::map<int, int> expected;
  const TensorCircuit& tc = model->getTensorCircuit();
  int total = 0;
  for (int i = 0; i < tc.getNumNodes(); ++i)
    for (const auto& [ci, count] : tc.getNode(i).getUsedTilesCiHistogram()) {
      expected[ci] += count;
      total += count;
    }
  EXPECT_GT(total, 0);
  EXPECT_EQ(model->getUsedTiles(), expected);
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
    for (std::string line; std::getline(lines, line); ++n)
      EXPECT_EQ(line.rfind("Layer scales " + std::to_string(n) + " in=", 0), 0u) << line;
    EXPECT_EQ(n, model->getTensorCircuit().getNumNodes());
  }
  {
    CoutCapture out;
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
  EXPECT_EQ(gpus, (std::vector<int>{0, 0, 0, 1, 1, 2, 2, 2, 3, 3}));
}

TEST(NeuralNetTest, PlainModelIsAnEmptyPlainNetwork)
{
  const auto he = mockup(128);
  for (const auto& model : {std::make_shared<NeuralNet>(*he), denseModel(*he, *denseNet())}) {
    const auto plain = std::dynamic_pointer_cast<NeuralNetPlain>(model->getPlainModel());
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->isInitialized());
  }
}
