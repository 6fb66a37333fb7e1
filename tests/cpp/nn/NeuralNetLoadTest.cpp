// Saving and loading the encrypted neural network, and the lazy-load directory of its weights: the saved
// network predicts as before and is linked to itself (in circuit mode too, on every backend), a
// refused record leaves the network as it was, and init clears only a directory that it made itself or that
// is empty.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ai/ModelLoaders.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "nn/NeuralNetHeFixtures.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"
#include "support/ToyHeSetup.h"

using namespace kestrova;
using namespace kestrova::nnhe;

namespace {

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

// The dense network compiled in circuit mode (one worker) on he with the given layout.
std::shared_ptr<NeuralNet> circuitModel(const HeContext& he, const NeuralNetPlain& plain, const TTShape& layout)
{
  auto model = std::make_shared<NeuralNet>(he);
  model->encodeEncrypt(plain, toyhe::withCircuit(profile(he, layout, "regular_3D", 2), "", 1));
  return model;
}

} // namespace

// A network in circuit mode predicts through the recorded circuit of its base record, and holds no tensor
// circuit of its own: its record loads into a network that predicts what the original predicts, whose
// record is the same again, on every backend. The encrypting backends encrypt the inputs afresh for each
// prediction: the largest difference of a prediction from the plain network's, or of the loaded network's
// from the original's, over 200 runs of this test was 2.1e-8 (SEAL_CKKS and Lattigo_CKKS), so 1e-6 stays
// clear of the noise and still tells a wrong weight.
TEST(NeuralNetLoadTest, CircuitModeNetworkSavesLoadsAndPredictsTheSame)
{
  struct Case
  {
    std::string name;
    std::shared_ptr<HeContext> he;
    TTShape layout;
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"mockup", mockup(128), TTShape({8, 4, 4}), 1e-9},
      {"SEAL_CKKS", smallSealContext(), TTShape({8, 8, 16}), 1e-6},
      {"OpenFHE_CKKS", HeContext::create("OpenFHE_CKKS", HeConfigRequirement::insecure(1024, 6, 40, 20)),
       TTShape({8, 8, 16}), 1e-6},
      {"Lattigo_CKKS", HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(1024, 6, 40, 20)),
       TTShape({8, 8, 16}), 1e-6}};
  const auto plain = denseNet();
  const auto x = input("dense");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = circuitModel(*c.he, *plain, c.layout);
    ASSERT_TRUE(model->getIsCircuitOptimization());
    const DoubleTensor before = predictThrough(*model, x);
    expectNear(before, predictPlain(*plain, x), c.tolerance);
    const std::string bytes = saved(*model);
    std::istringstream in(bytes);
    const auto net = std::dynamic_pointer_cast<NeuralNet>(loadHeModel(*c.he, in));
    ASSERT_NE(net, nullptr);
    EXPECT_TRUE(net->getIsCircuitOptimization());
    EXPECT_EQ(net->getTensorCircuit().getNumNodes(), 0);
    EXPECT_EQ(&net->getTensorCircuit().getNeuralNet(), net.get());
    expectNear(predictThrough(*net, x), before, c.tolerance);
    EXPECT_TRUE(saved(*net) == bytes);
  }
}

// A record in circuit mode followed by a tensor circuit with nodes is not one a network writes: it is
// refused, and the network takes a whole record afterwards.
TEST(NeuralNetLoadTest, CircuitModeRecordWithATensorCircuitIsRefused)
{
  const auto he = mockup(128);
  const auto plain = denseNet();
  const auto circuitNet = circuitModel(*he, *plain, TTShape({8, 8, 2}));
  const std::string bytes = saved(*circuitNet);
  std::ostringstream empty, full;
  circuitNet->getTensorCircuit().save(empty);
  denseModel(*he, *plain)->getTensorCircuit().save(full);
  ASSERT_TRUE(endsWith(bytes, empty.str()));
  std::istringstream crafted(bytes.substr(0, bytes.size() - empty.str().size()) + full.str());
  NeuralNet net(*he);
  EXPECT_TRUE(StartsWith(errorOf([&] { net.load(crafted); }),
                         "NeuralNet::loadImpl - the saved network is in circuit mode, which holds no tensor "
                         "circuit, but a tensor circuit of 4 nodes follows it"));
  EXPECT_EQ(errorOf([&] { net.getProfile(); }),
            "NeuralNet has not been initialized yet. Initialization is done by calling encode or encodeEncrypt "
            "methods.");
  std::istringstream whole(bytes);
  net.load(whole);
  EXPECT_TRUE(net.getIsCircuitOptimization());
}

TEST(NeuralNetLoadTest, SavedAndLoadedNetworkPredictsTheSame)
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

TEST(NeuralNetLoadTest, RefusedLoadLeavesTheNetworkAsItWas)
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

TEST(NeuralNetLoadTest, LazyLoadDirectoryOfOtherFilesIsNotCleared)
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

TEST(NeuralNetLoadTest, LazyLoadDirectoryIsCreatedPrivateAndReused)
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
    // Weights asleep on disk are woken to be decrypted.
    const auto decrypted = std::dynamic_pointer_cast<NeuralNetPlain>(again.decryptDecode());
    ASSERT_NE(decrypted, nullptr);
    expectNear(predictPlain(*decrypted, x), predictPlain(*plain, x), 1e-6);
  }
}
