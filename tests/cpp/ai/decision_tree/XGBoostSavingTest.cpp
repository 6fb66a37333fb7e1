/*
 * Checks the saved record of an encrypted XGBoost model. SavedXGBoost builds a model, saves it and
 * works out where the trees begin in the bytes, so that tests can overwrite a count or cut the
 * record at a chosen place. A good record must give a model that predicts the same and saves the
 * same bytes, while a refused load must leave its target as it was, whether that was empty or
 * already initialised.
 */
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/EncryptedData.h"
#include "ai/ModelIoEncoder.h"
#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/utils/Saveable.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

using treetest::mockup;

// An encrypted three-class model together with its record. The trees are the last part of the
// record, which is why their start can be found by counting back from the end.
struct SavedXGBoost
{
  std::shared_ptr<MockupContext> he = mockup(16);
  std::shared_ptr<XGBoostPlain> plain;
  std::shared_ptr<XGBoost> model;
  std::string bytes;
  size_t treesOffset = 0; // where the class count of the trees begins

  SavedXGBoost()
  {
    PlainModelHyperParams hp;
    hp.setFRep(2);
    // Gives the model a node cache, so the record has cache entries to restore as well as trees.
    hp.setNumberOfCachedNodes(4);
    plain = std::make_shared<XGBoostPlain>();
    plain->init(hp, {treetest::fileStream(treetest::fixture("xgb_3class.json"))}, {"m.json"});
    model = std::dynamic_pointer_cast<XGBoost>(plain->getEmptyHeModel(*he));
    model->encodeEncrypt(*plain, treetest::profile(*he));
    bytes = saved(*model);
    // The trees' part is one 8-byte class count, then for each class an 8-byte tree count followed
    // by its trees. With three classes that is 8 + 3 * 8 = 32 bytes plus the trees themselves, so
    // a change of this layout must be followed here.
    size_t treesBytes = 8;
    for (const auto& classTrees : model->getTrees()) {
      treesBytes += 8;
      for (const auto& tree : classTrees)
        treesBytes += saved(*tree).size();
    }
    treesOffset = bytes.size() - treesBytes;
  }

  // Overwrites the 8 bytes at offset in a copy, so the good record stays usable. At treesOffset
  // that is the class count, at treesOffset + 8 the tree count of class 0. The offset must leave 8
  // bytes before the end.
  std::string withCount(size_t offset, uint64_t value) const
  {
    std::string b = bytes;
    std::memcpy(&b[offset], &value, sizeof(value));
    return b;
  }
};

// Takes the encoder from a second model, since a model loaded from a buffer cannot create one.
// Both models must come from the same context, as the data encrypted by one is computed on by the
// other.
std::shared_ptr<const DoubleTensor> predictWith(const XGBoost& model,
                                                const XGBoost& encoderOwner,
                                                const std::shared_ptr<DoubleTensor>& x)
{
  ModelIoEncoder io(encoderOwner);
  EncryptedData in(model.getHeContext());
  io.encodeEncrypt(in, {x});
  EncryptedData out(model.getHeContext());
  model.predict(out, in);
  return io.decryptDecodeOutput(out);
}

TEST(XGBoostSavingTest, LoadedModelPredictsTheSame)
{
  SavedXGBoost s;
  std::istringstream in(s.bytes);
  const auto loaded = std::dynamic_pointer_cast<XGBoost>(Saveable::load(*s.he, in));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getNumClasses(), 3);
  EXPECT_EQ(loaded->getUsedFeatures(), s.model->getUsedFeatures());
  EXPECT_EQ(loaded->getCache()->getNumEntries(), s.model->getCache()->getNumEntries());
  const auto x = std::make_shared<DoubleTensor>(treetest::csv("xgb_x.csv")->getSlice(0, 0, 20));
  // Both sides use the original's encoder, so a difference can only come from the models'
  // predictions.
  EXPECT_LE(treetest::maxAbsDiff(*predictWith(*loaded, *s.model, x), *predictWith(*s.model, *s.model, x)),
            1e-9);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { loaded->createIoEncoderImpl(); }),
            "creating ModelIoEncoder failed: This XGBoost model was loaded from a buffer. Creating a "
            "ModelIoEncoder is only supported for an XGBoost model initialized from plain files.");
  // Saved again, the loaded model writes the same record.
  EXPECT_EQ(saved(*loaded), s.bytes);
}

TEST(XGBoostSavingTest, CountsAreBoundedAndARefusedLoadChangesNothing)
{
  SavedXGBoost s;
  struct Case
  {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // 10001 is one above the accepted maximum. A count of 4 is within that bound but contradicts the
  // model's three classes, so it needs its own check. The last two records are cut short, one
  // within the trees and one 20 bytes before they begin.
  const std::vector<Case> cases = {
      {"10001 classes", s.withCount(s.treesOffset, 10001),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (10001) is larger than the "
       "specified maximum (10000)."},
      {"10001 trees in class 0", s.withCount(s.treesOffset + 8, 10001),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (10001) is larger than the "
       "specified maximum (10000)."},
      {"more tree classes than classes", s.withCount(s.treesOffset, 4),
       "XGBoost: the saved trees form 4 classes, while the model has 3"},
      {"a huge class count", s.withCount(s.treesOffset, ~uint64_t(0)), "readSizeTChecked"},
      {"cut inside the trees", s.bytes.substr(0, s.bytes.size() - 100), ""},
      {"cut inside the cache", s.bytes.substr(0, s.treesOffset - 20), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new target for each case, so one refused load cannot influence the next.
    XGBoost target(*s.he);
    std::istringstream in(c.bytes);
    try {
      target.load(in);
      ADD_FAILURE() << "the load succeeded";
    } catch (const std::exception& e) {
      EXPECT_TRUE(HasSubstr(e.what(), c.message)) << e.what();
    }
    // The parts before the trees have been read by the time a tree count is refused, so these
    // checks fail if load stores its results in the model as it goes.
    EXPECT_FALSE(target.isInitialized());
    EXPECT_TRUE(target.getTrees().empty());
    EXPECT_EQ(target.getNumClasses(), 0);
    EXPECT_TRUE(target.getUsedFeatures().empty());
    // The target still takes a good record.
    std::istringstream good(s.bytes);
    target.load(good);
    EXPECT_TRUE(target.isInitialized());
    EXPECT_EQ(target.getNumClasses(), 3);
  }
}

TEST(XGBoostSavingTest, LoadingIntoAnInitialisedModelKeepsIt)
{
  SavedXGBoost s;
  std::istringstream in(s.bytes);
  // The record is valid and is the model's own, so the refusal comes from the target being
  // initialised already.
  EXPECT_ANY_THROW(s.model->load(in));
  EXPECT_TRUE(s.model->isInitialized());
  EXPECT_EQ(s.model->getNumClasses(), 3);
  // A loaded model could not create an encoder, so this shows that the model still counts as one
  // built from plain files.
  EXPECT_NE(s.model->createIoEncoderImpl(), nullptr);
  EXPECT_EQ(saved(*s.model), s.bytes);
}

TEST(XGBoostSavingTest, UninitialisedModelIsNotSaved)
{
  const auto he = mockup(16);
  XGBoost model(*he);
  std::ostringstream out;
  // Neither a record nor an encoder can be made before the model has been encrypted or loaded.
  EXPECT_ANY_THROW(model.save(out));
  EXPECT_ANY_THROW(model.createIoEncoderImpl());
}

} // namespace
} // namespace kestrova
