/*
 * Takes XGBoost ensembles read from JSON, turns them into homomorphic models over a 16-slot
 * context and compares the decrypted margins with reference values or with another run of the same
 * model. The helpers form a chain: a plain model is read with shared hyperparameters, an empty
 * encrypted model is made from it and then filled, and samples go through as slot columns, so 20
 * samples need two batch tiles. Further tests count cached comparisons, move the trees through
 * file storage and check the refusal of wrong tile layouts. A model has to be encoded, or bound to
 * filled storage, before it can predict or report its tiles.
 */
#include "ai/decision_tree/XGBoost.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeNode.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileStorage.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "support/CerrCapture.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"
#include "support/ToyHeSetup.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

using treetest::mockup;
using treetest::profile;

// Both the cached and the uncached runs take their settings from here, so they differ in the
// number of cached nodes alone and their outputs can be compared closely.
PlainModelHyperParams accurate(int cachedNodes = 0)
{
  PlainModelHyperParams hp;
  hp.setFRep(2);
  hp.setNumberOfCachedNodes(cachedNodes);
  return hp;
}

// The name serves twice: it locates the fixture that is opened as a stream, and it is passed on as
// the name that goes with that stream.
std::shared_ptr<XGBoostPlain> plainFixture(const std::string& name,
                                           const PlainModelHyperParams& hp = accurate())
{
  auto plain = std::make_shared<XGBoostPlain>();
  plain->init(hp, {treetest::fileStream(treetest::fixture(name))}, {name});
  return plain;
}

// The plain model creates the empty encrypted one, which is cast because the tests call methods of
// XGBoost itself, such as getTrees and getCache. It holds no trees until encodeEncrypt has run
// with the same plain model.
std::shared_ptr<XGBoost> encryptedModel(const XGBoostPlain& plain, const HeContext& he)
{
  auto model = std::dynamic_pointer_cast<XGBoost>(plain.getEmptyHeModel(he));
  EXPECT_NE(model, nullptr);
  model->encodeEncrypt(plain, profile(he));
  return model;
}

// The slice runs along dimension 0, the samples. Taking 20 of them with 16 slots fills one batch
// tile and leaves 4 samples for a second.
std::shared_ptr<DoubleTensor> firstRows(const DoubleTensor& t, int n)
{
  return std::make_shared<DoubleTensor>(t.getSlice(0, 0, n));
}

// The encrypted output tensor of the model for x, mapped by the model's own
// encoder and encrypted as one tensor of as many batch tiles as it needs.
std::shared_ptr<CTileTensor> encryptedOutput(const XGBoost& model, const std::shared_ptr<DoubleTensor>& x)
{
  const auto mapped = model.createIoEncoderImpl()->preprocess({x}, false).at(0);
  auto in = std::make_shared<CTileTensor>(model.getHeContext());
  // The layout puts samples along the slots and has size 1 in the other dimension, the one layout
  // the model accepts. The tensor goes to predict directly, so the tests can look at the output
  // tiles before they are decrypted.
  TTEncoder(model.getHeContext()).encodeEncrypt(*in, TTShape({model.getHeContext().slotCount(), 1}), *mapped);
  const HeModel::COutputs out = model.predict(HeModel::CInputs{in});
  EXPECT_EQ(out.size(), 1u);
  return out.at(0);
}

TEST(XGBoostTest, PredictsXGBoostMarginsOverTwoBatchTiles)
{
  const auto he = mockup(16);
  const auto plain = plainFixture("xgb_3class.json");
  const auto model = encryptedModel(*plain, *he);
  EXPECT_EQ(model->getNumClasses(), 3);
  EXPECT_EQ(model->getNumFeatures(), 4);
  const auto x = firstRows(*treetest::csv("xgb_x.csv"), 20);
  const auto expected = firstRows(*treetest::csv("xgb_3class_margins.csv"), 20);
  const auto out = toyhe::roundTrip(*model, x);
  ASSERT_EQ(out->getShape(), std::vector<int>({20, 3}));
  EXPECT_LE(treetest::maxAbsDiff(*out, *expected), 2e-2);

  // Six tiles: (batch tile, class), all at one chain index; tile (1, 2)
  // holds class 2 of samples 16 to 19.
  const auto enc = encryptedOutput(*model, x);
  // The original sizes count samples and classes, while the external sizes count tiles: 20 samples
  // over 16 slots round up to 2, and the 3 classes take one tile column each.
  EXPECT_EQ(enc->getShape().getOriginalSizes(), std::vector<int>({20, 3}));
  EXPECT_EQ(enc->getShape().getExternalSizes(), std::vector<int>({2, 3}));
  const int ci = enc->getTileByFlatIndex(0).getChainIndex();
  for (int i = 1; i < 6; ++i)
    EXPECT_EQ(enc->getTileByFlatIndex(i).getChainIndex(), ci) << "tile " << i;
  // Flat index 5 is 1 * 3 + 2, batch tile 1 and class 2. Slot s of it holds sample 16 + s, so
  // slots 0 to 3 are compared and the remaining slots are left unchecked.
  const std::vector<double> last = Encoder(*he).decryptDecodeDouble(enc->getTileByFlatIndex(5));
  for (int s = 0; s < 4; ++s)
    EXPECT_NEAR(last.at(s), expected->at(16 + s, 2), 2e-2) << "sample " << 16 + s;
}

TEST(XGBoostTest, EncodedModelPredictsAsTheEncryptedOne)
{
  const auto he = mockup(16);
  const auto plain = plainFixture("xgb_2class.json");
  auto model = std::dynamic_pointer_cast<XGBoost>(plain->getEmptyHeModel(*he));
  // Here the trees are encoded without being encrypted, with a profile made for that by its false
  // argument. The margins must stay within the tolerance used for the encrypted model.
  model->encode(*plain, profile(*he, false));
  const auto x = firstRows(*treetest::csv("xgb_x.csv"), 20);
  const auto out = toyhe::roundTrip(*model, x);
  EXPECT_LE(treetest::maxAbsDiff(*out, *firstRows(*treetest::csv("xgb_2class_margins.csv"), 20)),
            2e-2);
}

TEST(XGBoostTest, ClassWithoutTreesGivesZeros)
{
  using treetest::stump;
  // The two stumps are assigned to classes 0 and 2, which makes three classes and leaves class 1
  // with no tree to sum.
  const std::string doc =
      treetest::xgbJson({stump(0, 0.5, -1, 2), stump(1, 0.5, 3, -4)}, {0, 2});
  const auto plain = treetest::xgboost(doc, accurate());
  const auto he = mockup(16);
  const auto model = encryptedModel(*plain, *he);
  EXPECT_EQ(model->getNumClasses(), 3);
  auto x = std::make_shared<DoubleTensor>();
  // The rows are (0,0), (0,1), (1,0) and (1,1), so both features fall below and above the
  // threshold 0.5 in every combination.
  x->init({4, 2}, {0, 0, 0, 1, 1, 0, 1, 1}, false);
  const auto out = toyhe::roundTrip(*model, x);
  ASSERT_EQ(out->getShape(), std::vector<int>({4, 3}));
  const auto expected = plain->predict({x}).at(0);
  for (int i = 0; i < 4; ++i) {
    // The bound is much tighter than for the other classes because no approximated comparison
    // contributes to this output.
    EXPECT_NEAR(out->at(i, 1), 0.0, 1e-6) << "sample " << i;
    EXPECT_NEAR(out->at(i, 0), expected->at(i, 0), 1e-2) << "sample " << i;
    EXPECT_NEAR(out->at(i, 2), expected->at(i, 2), 1e-2) << "sample " << i;
  }
}

TEST(XGBoostTest, CachedComparisonsAreComputedOncePerCodePerBatch)
{
  const auto x = treetest::csv("xgb_repeat_x.csv");
  const auto margins = treetest::csv("xgb_repeat_margins.csv");
  const auto he = mockup(16);
  const auto cachedPlain = plainFixture("xgb_3class_repeat.json", accurate(10));
  const auto cached = encryptedModel(*cachedPlain, *he);
  const auto withCache = toyhe::roundTrip(*cached, x);
  EXPECT_LE(treetest::maxAbsDiff(*withCache, *margins), 2e-2);

  // After the last batch: per code, exactly one node computed the comparison.
  std::map<std::string, int> computed;
  std::map<std::string, int> nodes;
  for (const auto& classTrees : cached->getTrees())
    for (const auto& tree : classTrees)
      for (const auto& node : tree->getAllNodes())
        if (!node->getNodeCode().empty()) {
          ++nodes[node->getNodeCode()];
          // The flag tells whether this node computed its comparison itself. Summing it per code
          // gives the number of computations, against the number of nodes in the other map.
          computed[node->getNodeCode()] += node->getCompResCalculated() ? 1 : 0;
        }
  ASSERT_FALSE(nodes.empty());
  EXPECT_GT(cached->getCache()->getNumEntries(), 0u);
  // At least one code has to sit on several nodes. Otherwise one computation per code would hold
  // without any sharing and the test would prove nothing.
  bool anyShared = false;
  for (const auto& [code, count] : nodes) {
    EXPECT_EQ(computed[code], 1) << "code " << code << " on " << count << " nodes";
    anyShared = anyShared || count > 1;
  }
  EXPECT_TRUE(anyShared);

  const auto plainModel = plainFixture("xgb_3class_repeat.json", accurate(0));
  const auto uncached = toyhe::roundTrip(*encryptedModel(*plainModel, *he), x);
  // Sharing a comparison reuses a result and adds no approximation, so the two runs must agree far
  // more closely than either agrees with the reference margins.
  EXPECT_LE(treetest::maxAbsDiff(*withCache, *uncached), 1e-9);
}

TEST(XGBoostTest, TreesLiveInStorageBuffers)
{
  const auto he = mockup(16);
  const auto plain = plainFixture("xgb_3class.json");
  const auto x = firstRows(*treetest::csv("xgb_x.csv"), 20);
  const auto inMemory = toyhe::roundTrip(*encryptedModel(*plain, *he), x);

  const std::filesystem::path root = uniqueScratch("xgboost-storage");
  auto model = std::dynamic_pointer_cast<XGBoost>(plain->getEmptyHeModel(*he));
  // The storage is attached before encoding, and the flush comes before the buffers are read back.
  // Afterwards the model keeps its tree names but no trees in memory.
  model->attachOutputStorage(std::make_shared<FileStorage>(root.string(), true));
  model->encodeEncrypt(*plain, profile(*he));
  model->flushToStorage();
  EXPECT_TRUE(model->getTrees().empty());
  std::vector<std::string> expectedNames;
  for (int c = 0; c < 3; ++c)
    for (int t = 0; t < 4; ++t)
      expectedNames.push_back("tree-" + std::to_string(c) + "-" + std::to_string(t));
  EXPECT_EQ(model->getTreeNames(), expectedNames);
  for (int c = 0; c < 3; ++c) {
    // The last of the four trees of each class is opened as a sample: its buffer must begin with
    // the class index as an int32.
    std::ifstream buf(root / ("tree-" + std::to_string(c) + "-3"), std::ios::binary);
    ASSERT_TRUE(buf.is_open());
    EXPECT_EQ(BinIoUtils::readInt32(buf), c);
  }
  // The storage-bound model still encrypts its clients' inputs.
  ModelIoEncoder io(*model);
  EncryptedData in(*he);
  io.encodeEncrypt(in, {x});

  XGBoost loaded(*he);
  // Attaching the filled storage is enough to initialise this model, with no plain model and no
  // encoding. It shares the context with the first one, whose encoder can therefore encrypt its
  // input and decrypt its output.
  loaded.attachInputStorage(std::make_shared<FileStorage>(root.string(), false));
  EXPECT_TRUE(loaded.isInitialized());
  EXPECT_TRUE(loaded.getTrees().empty());
  EncryptedData out(*he);
  loaded.predict(out, in);
  const auto fromStorage = io.decryptDecodeOutput(out);
  EXPECT_LE(treetest::maxAbsDiff(*fromStorage, *inMemory), 1e-9);
}

TEST(XGBoostTest, TileLayoutMustBeSlotsByOne)
{
  const auto he = mockup(16);
  const auto plain = plainFixture("xgb_2class.json");
  // The first layout has the right number of dimensions and 16 slots but splits them 8 by 2; the
  // second has one dimension too many.
  for (const auto& [shape, message] : std::vector<std::pair<TTShape, std::string>>{
           {TTShape({8, 2}), "a tile layout of [16, 1] is expected"},
           {TTShape({16, 1, 1}), "a 2-dimensional tile layout is expected"}}) {
    // A named copy is needed because C++17 does not let a lambda capture a structured binding.
    const TTShape layout = shape;
    auto model = plain->getEmptyHeModel(*he);
    CerrCapture err;
    const std::string msg =
        messageOf<std::invalid_argument>([&] { model->encodeEncrypt(*plain, profile(*he, layout)); });
    EXPECT_TRUE(HasSubstr(msg, message)) << msg;
    EXPECT_FALSE(model->isInitialized());
  }
  XGBoost model(*he);
  DoubleTensor three;
  three.init({2, 2, 2}, 0.0);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { model.validateInputTensor(three); }),
            "Two dimensional input tensor is expected. The given tensor has 3 dimensions");
}

TEST(XGBoostTest, ModesAndUsedTiles)
{
  const auto he = mockup(16);
  const auto plain = plainFixture("xgb_2class.json");
  // The modes can be asked of an uninitialised model since they come with the plain one, whereas
  // counting used tiles needs encoded trees and throws.
  XGBoost empty(*he);
  const std::vector<ModelMode> modes = empty.getModelModes(*plain);
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].name, "DEFAULT");
  EXPECT_EQ(modes[0].tileDims, 2);
  EXPECT_EQ(modes[0].degenerateDims, std::vector<int>({1}));
  EXPECT_THROW(empty.getUsedTiles(), std::runtime_error);
  const auto model = encryptedModel(*plain, *he);
  // Counts are kept per chain index, so they are added up over the indices on both sides. The
  // final check rules out an equality of two zeros.
  int sum = 0;
  for (const auto& classTrees : model->getTrees())
    for (const auto& tree : classTrees)
      for (const auto& [ci, n] : tree->getUsedTiles())
        sum += n;
  int total = 0;
  for (const auto& [ci, n] : model->getUsedTiles())
    total += n;
  EXPECT_EQ(total, sum);
  EXPECT_GT(total, 0);
}

} // namespace
} // namespace kestrova
