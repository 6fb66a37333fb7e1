/*
 * Checks how the client-side encoder of tree models turns raw samples into model inputs.
 * EncoderSetup encrypts a small tree and takes its encoder; preprocess then keeps the columns the
 * tree tests and maps their values as the plain model's features manager does, which is where the
 * expected numbers come from. Further tests refuse NaN values, compare a reloaded encoder with the
 * one it was saved from, and run the fit mode, where inputs pass through untouched and training
 * metadata is made by a separate call.
 */
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/EncryptedData.h"
#include "ai/ModelIoEncoder.h"
#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/trainable_xgboost/XGBTrainingSetMetadata.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/Saveable.h"
#include "support/TextMatchers.h"
#include "support/ToyHe.h"
#include "support/ToyHeSetup.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

using treetest::Node;
using treetest::mockup;
using treetest::treeJson;

// A tree of 10 features that tests features 7 and 2, with stored thresholds.
std::shared_ptr<DTreePlain> treeOn2And7()
{
  PlainModelHyperParams hp;
  hp.setStoreThresholds(true);
  // A node lists left child, right child, feature and threshold. The root tests feature 7 at 0.5
  // and its right child, node 2, tests feature 2 at 3.0, so the order of the walk (7, 2) differs
  // from the ascending order (2, 7) of the encoder's columns.
  return treetest::plainTree(
      treeJson(10, {{1, 2, 7, 0.5}, {-1, -1, -2, -2}, {3, 4, 2, 3.0}, {-1, -1, -2, -2}, {-1, -1, -2, -2}}),
      hp);
}

std::shared_ptr<DoubleTensor> grid(int n, int m)
{
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{n, m});
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j)
      t->at(i, j) = i + 0.1 * j;
  return t;
}

struct EncoderSetup
{
  // The members are initialised in this order, and it matters: the model is made from both the
  // context and the plain tree.
  std::shared_ptr<MockupContext> he = mockup();
  std::shared_ptr<DTreePlain> plain = treeOn2And7();
  std::shared_ptr<HeModel> model = plain->getEmptyHeModel(*he);
  std::shared_ptr<XGBoostIoEncoderImpl> encoder;

  EncoderSetup()
  {
    model->encodeEncrypt(*plain, treetest::profile(*he));
    // The cast gives null for another encoder type, so a test should check the pointer before its
    // first use.
    encoder = std::dynamic_pointer_cast<XGBoostIoEncoderImpl>(model->createIoEncoderImpl());
  }
};

TEST(XGBoostIoEncoderTest, KeepsAndMapsTheUsedColumns)
{
  EncoderSetup s;
  ASSERT_NE(s.encoder, nullptr);
  EXPECT_EQ(s.encoder->getUsedFeatures(), std::set<int>({2, 7}));
  const auto x = grid(5, 10);
  const auto mapped = s.encoder->preprocess({x}, false);
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0]->getShape(), std::vector<int>({5, 2}));
  const auto& m = *s.plain->getFeaturesManager();
  for (int i = 0; i < 5; ++i) {
    // Output columns follow the ascending feature numbers, not the input's positions: column 0 is
    // feature 2 and column 1 is feature 7.
    EXPECT_EQ(mapped[0]->at(i, 0), m.mapFeatureValue(x->at(i, 2), 2));
    EXPECT_EQ(mapped[0]->at(i, 1), m.mapFeatureValue(x->at(i, 7), 7));
  }
  // Sample 0 holds x2 = 0.2 < 3 and x7 = 0.7 > 0.5: mapped into the comparisons' range.
  EXPECT_DOUBLE_EQ(mapped[0]->at(0, 0), 0.25);
  EXPECT_DOUBLE_EQ(mapped[0]->at(0, 1), 0.75);

  // With the flag set, the columns are still selected but their values stay unmapped.
  const auto raw = s.encoder->preprocess({x}, true);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(raw[0]->at(i, 0), x->at(i, 2));
    EXPECT_EQ(raw[0]->at(i, 1), x->at(i, 7));
  }
  // Seven columns end at feature 6: feature 2 is there, but feature 7 would be read past the row's
  // end.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { s.encoder->preprocess({grid(5, 7)}, false); }),
                        "feature < origInput->getDimSize(1)"));
  // The same valid tensor twice, so only the number of inputs can be the reason for the refusal.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { s.encoder->preprocess({x, x}, false); }),
                        "originals.size() == 1"));
}

TEST(XGBoostIoEncoderTest, ASampleFeatureThatIsNotANumberIsNamed)
{
  // Every mapping of the features (stored thresholds, with rounding first,
  // scaling, identity), for the client's encryption of an XGBoost model and
  // of a tree: a NaN in a feature the trees test is refused naming its sample
  // and feature; one in a column no tree tests is dropped unread.
  const auto he = mockup();
  // Two trees of one class over three features, testing features 0 and 2. Feature 1 is the column
  // no tree tests.
  const std::string model =
      treetest::xgbJson({treetest::stump(0, 0.5, -1, 2, 3), treetest::stump(2, 0.25, 3, -4, 3)}, {0, 0});
  struct Mode
  {
    const char* name;
    std::function<void(PlainModelHyperParams&)> set;
  };
  const std::vector<Mode> modes = {
      {"stored thresholds", [](PlainModelHyperParams& hp) { hp.setStoreThresholds(true); }},
      {"stored thresholds rounded first",
       [](PlainModelHyperParams& hp) {
         hp.setStoreThresholds(true);
         hp.setRoundBeforeStoringThresholds(true);
         // One range for each of the model's three features, the untested one included.
         hp.setFeatureRanges({{0, 1}, {0, 1}, {0, 1}});
       }},
      {"scaling", [](PlainModelHyperParams& hp) { hp.setFeatureRanges({{0, 1}, {0, 1}, {0, 1}}); }},
      {"identity", [](PlainModelHyperParams&) {}},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    // Fresh hyperparameters for each mode, so that no setting carries over from the mode before.
    PlainModelHyperParams hp;
    mode.set(hp);
    const auto plain = treetest::xgboost(model, hp);
    const auto encrypted = plain->getEmptyHeModel(*he);
    encrypted->encodeEncrypt(*plain, treetest::profile(*he));
    ModelIoEncoder io(*encrypted);
    const auto x = treetest::samples({{0.1, 0.2, 0.3}, {0.9, 0.8, 0.7}, {0.4, 0.5, 0.6}});
    // Feature 1 is dropped before the values are mapped, so this NaN must not stop the encryption.
    x->at(1, 1) = std::nan("");
    EncryptedData data(*he);
    EXPECT_NO_THROW(io.encodeEncrypt(data, {x}));
    // Feature 2 lands in column 1 of the selected data, yet the message must name the caller's own
    // column, 2. The NaN in feature 1 is still there and must not be the one reported.
    x->at(2, 2) = std::nan("");
    EncryptedData refused(*he);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { io.encodeEncrypt(refused, {x}); }),
              "XGBoostIoEncoderImpl: the samples hold a NaN (sample 2, feature 2); NaN values are not "
              "supported");
  }

  // A decision tree's encoder is the same: feature 7 of sample 3.
  EncoderSetup s;
  const auto x = grid(5, 10);
  x->at(3, 7) = std::nan("");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { s.encoder->preprocess({x}, false); }),
            "XGBoostIoEncoderImpl: the samples hold a NaN (sample 3, feature 7); NaN values are not supported");
  // The same NaN passes when the flag turns the mapping off.
  EXPECT_NO_THROW(s.encoder->preprocess({x}, true)) << "only the shapes are read";
}

TEST(XGBoostIoEncoderTest, SavedEncoderPreprocessesAlike)
{
  EncoderSetup s;
  std::stringstream buf;
  s.encoder->save(buf);
  // Saveable::load returns the base type, so the cast also checks that the record restores the
  // right class.
  const auto loaded = std::dynamic_pointer_cast<XGBoostIoEncoderImpl>(Saveable::load(*s.he, buf));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getUsedFeatures(), s.encoder->getUsedFeatures());
  const auto x = grid(6, 10);
  EXPECT_EQ(loaded->preprocess({x}, false)[0]->getFlattened(true),
            s.encoder->preprocess({x}, false)[0]->getFlattened(true));
  // The record must survive a round trip byte for byte. Reading from buf does not shorten what
  // str() returns, so it still holds the whole first record.
  std::stringstream again;
  loaded->save(again);
  EXPECT_EQ(again.str(), buf.str());
}

TEST(XGBoostIoEncoderTest, FitModePassesInputsAndMakesTrainingMetadata)
{
  const auto he = toyhe::mockup(512, 2);
  ToyHe toy(*he);
  toy.encodeEncrypt(*toyhe::plain(true), toyhe::profile(*he));
  // The encoder is told to use feature 1 only, yet the four columns of the input must come through
  // below: fit mode selects nothing.
  const XGBoostIoEncoderImpl encoder(toy, {1});
  const auto a = grid(3, 4);
  const auto b = std::make_shared<DoubleTensor>(std::vector<int>{2, 2, 2});
  const auto passed = encoder.preprocess({a, b, a}, false);
  ASSERT_EQ(passed.size(), 3u);
  // Comparing the shared pointers shows that the very same tensors come back, not equal copies.
  // Three inputs of different ranks are accepted here, where prediction takes exactly one.
  EXPECT_EQ(passed[0], a);
  EXPECT_EQ(passed[1], b);

  // The list starts with a leftover entry; ending with two outputs shows that the call replaces
  // the contents instead of appending.
  std::vector<std::shared_ptr<const DoubleTensor>> outputs{a};
  std::shared_ptr<TrainingSetMetadata> metadata;
  auto labels = std::make_shared<DoubleTensor>(std::vector<int>{3});
  encoder.preprocessAndCreateMetadata(outputs, metadata, {a, labels});
  ASSERT_EQ(outputs.size(), 2u);
  // Both outputs gain a trailing dimension of 1, and the labels, given with rank 1, become one
  // column: {3} turns into {3, 1, 1}.
  EXPECT_EQ(outputs[0]->getShape(), std::vector<int>({3, 4, 1}));
  EXPECT_EQ(outputs[1]->getShape(), std::vector<int>({3, 1, 1}));
  const auto md = std::dynamic_pointer_cast<XGBTrainingSetMetadata>(metadata);
  ASSERT_NE(md, nullptr);
  // One scale for each column of the samples, not for each used feature.
  EXPECT_EQ(md->getFeatureScales().size(), 4u);
}

} // namespace
} // namespace kestrova
