// Saving and loading the encrypted neural network, and the lazy-load directory of its weights: the saved
// network predicts as before and is linked to itself, a refused record leaves the network as it was, and
// init clears only a directory that it made itself or that is empty.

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
#include "nn/NeuralNetHeFixtures.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"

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

} // namespace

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
