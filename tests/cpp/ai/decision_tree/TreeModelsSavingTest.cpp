// Saved tree-model records are untrusted input: every count and depth is
// bounded before anything is allocated, and a refused load leaves its target
// as it was.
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
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

using treetest::Node;
using treetest::mockup;
using treetest::treeJson;

// Goes through BinIoUtils, so a hand-built record carries its strings in the library's own
// encoding.
std::string str(const std::string& s)
{
  std::ostringstream out;
  BinIoUtils::writeString(out, s);
  return out.str();
}

// One byte, '\1' or '\0'. The count constructor keeps the zero byte, which a string built from a C
// literal would drop as its terminator.
std::string flag(bool b)
{
  return std::string(1, b ? '\1' : '\0');
}

std::string i32(int v)
{
  return rawBytes<int32_t>(v);
}

// Counts take eight bytes in a record whatever the platform's size_t, while i32 fields take four.
std::string sizeT(size_t v)
{
  return rawBytes<uint64_t>(v);
}

// Node 0 splits feature 0 at 1.5 into leaf 1 and node 2, which splits feature 2 at 0.5 into leaves
// 3 and 4. Feature 1 of the three is in no split, so the used features are fewer than the declared
// ones.
std::shared_ptr<DTreePlain> smallPlain(const PlainModelHyperParams& hp = {})
{
  return treetest::plainTree(
      treeJson(3, {{1, 2, 0, 1.5}, {-1, -1, -2, -2, 3, 1}, {3, 4, 2, 0.5}, {-1, -1, -2, -2}, {-1, -1, -2, -2, 0, 1}}),
      hp);
}

std::shared_ptr<HeModel> built(const HeContext& he, const PlainModelHyperParams& hp = {})
{
  const auto plain = smallPlain(hp);
  auto model = plain->getEmptyHeModel(he);
  model->encodeEncrypt(*plain, treetest::profile(he));
  return model;
}

// The saved header and HeModel base record of a tree, to which a test appends
// the tree's own fields.
std::string headerAndBase(const HeModel& model)
{
  // The full record is the header followed by what saveImpl writes, so the difference of the two
  // lengths is the header's length.
  const std::string full = saved(model);
  std::ostringstream impl;
  model.saveImpl(impl);
  std::ostringstream base;
  // The qualified call bypasses virtual dispatch and writes the base part alone, which must be
  // what the tree's own saveImpl begins with for the prefix to be right.
  model.HeModel::saveImpl(base);
  // With a full record of 100 bytes, an impl part of 90 and a base of 20, the prefix is the first
  // 100 - 90 + 20 = 30 bytes.
  return full.substr(0, full.size() - impl.str().size() + base.str().size());
}

// Each body follows a valid header and base record, so a refusal comes from the tree's own fields.
TEST(TreeModelsSavingTest, DTreeRecordsAreBoundedAndChecked)
{
  const auto he = mockup();
  const auto model = built(*he);
  const std::string prefix = headerAndBase(*model);
  PTile tileValue(*he);
  Encoder(*he).encode(tileValue, 0.5);
  const std::string tile = saved(tileValue);
  // A well-formed saved object of the wrong type, to stand where a tile is expected.
  CTileTensor tensor(*he);
  TTEncoder(*he).encodeEncrypt(tensor, TTShape({64, 1}), DoubleTensor(std::vector<int>{2, 1}));

  // A chain of internal nodes at depths 0 to 256, each declaring its true depth, so that only the
  // depth limit can refuse it. The flag written here opens the root; the one ending each round
  // opens the next node down.
  std::string deep = flag(false);
  for (int d = 0; d <= 256; ++d)
    deep += str("x0") + str("N0") + i32(d) + flag(false);
  // A leaf body is its depth, its leaf index and its value tile; the flag(true) that marks a leaf
  // is added where it is used.
  const std::string leaf = i32(1) + i32(0) + tile;
  // The fields after the nodes: no evaluator, one used feature (index 0), three nodes and one
  // feature. Used twice under one root, the leaf above gives index 0 both times, so one distinct
  // index stands where one internal node needs two.
  const std::string tail = flag(false) + i32(1) + i32(0) + i32(3) + i32(1);
  struct Case
  {
    std::string name;
    std::string body;
    std::string message;
  };
  // An empty message accepts whatever error the load raises. The used features 4, 4 show that
  // equal neighbours are refused too: the order is strictly ascending, and the entry number in the
  // message counts from 0.
  const std::vector<Case> cases{
      {"deeper than 256", deep, "DTree supports trees of depth at most 256"},
      {"wrong depth", flag(false) + str("x0") + str("N0") + i32(5),
       "DTree: a saved node at depth 0 declares the depth 5"},
      {"shared leaf index", flag(false) + str("x0") + str("N0") + i32(0) + flag(true) + leaf + flag(true) + leaf + tail,
       "DTree: the saved tree has 1 internal nodes but 1 distinct leaf indexes"},
      {"threshold not a tile", flag(false) + str("x0") + str("") + saved(tensor),
       "Expected input to contain an object of type Tile. Instead found CTileTensor"},
      {"features not ascending",
       flag(false) + str("x0") + str("N0") + i32(0) + flag(true) + leaf + flag(true) + i32(1) + i32(1) + tile +
           flag(false) + i32(2) + i32(4) + i32(4) + i32(3) + i32(5),
       "DTree: the saved used features are not ascending, non-negative indexes (entry 1 is 4)"},
      {"truncated", flag(true) + i32(0) + i32(0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DTree target(*he);
    std::istringstream in(prefix + c.body);
    const std::string msg = errorOf([&] { target.load(in); });
    if (c.message.empty())
      EXPECT_NE(msg, "");
    else
      EXPECT_EQ(msg, c.message);
    // Some bodies fail only after their nodes were read, so a null root shows that parts already
    // read are not left in the target.
    EXPECT_FALSE(target.isInitialized());
    EXPECT_EQ(target.getRoot(), nullptr);
    // The refused target still loads a good record.
    std::istringstream good(saved(*model));
    target.load(good);
    EXPECT_TRUE(target.isInitialized());
  }
}

TEST(TreeModelsSavingTest, DTreeLoadedWithoutEvaluatorRefusesToPredict)
{
  const auto he = mockup();
  const auto model = built(*he);
  std::ostringstream impl;
  model->saveImpl(impl);
  // The record ends with the evaluator flag and record (16 bytes), the used
  // features (4 + 4 n bytes), numNodes and numFeatures: drop the evaluator.
  const auto tree = std::dynamic_pointer_cast<DTree>(model);
  // smallPlain uses two features, so the evaluator flag lies 12 + 8 + 16 + 1 = 37 bytes before the
  // end of the record.
  const size_t n = tree->getUsedFeatures().size();
  std::string full = saved(*model);
  const size_t evalAt = full.size() - (4 + 4 * n) - 8 - 16 - 1;
  // Guards the offset arithmetic: if the record's layout changes, the test stops here instead of
  // overwriting unrelated bytes.
  ASSERT_EQ(full[evalAt], '\1');
  // Seventeen bytes, the flag and the evaluator's record, shrink to a single cleared flag, and the
  // fields behind them move up intact.
  full.replace(evalAt, 17, flag(false));
  DTree loaded(*he);
  std::istringstream in(full);
  loaded.load(in);
  EXPECT_EQ(loaded.getEvaluator(), nullptr);
  // The input is encoded by the complete model, so the absent evaluator is what predict has to
  // refuse.
  ModelIoEncoder io(*model);
  EncryptedData data(*he);
  io.encodeEncrypt(data, {std::make_shared<DoubleTensor>(std::vector<int>{3, 3})});
  EncryptedData out(*he);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { loaded.predict(out, data); }),
            "DTree has no node evaluator");
}

// One manager takes all the refused records in turn, and its saved bytes are compared after each,
// so a field assigned before the failure would show.
TEST(TreeModelsSavingTest, FeaturesManagerRefusalsLeaveItUnchanged)
{
  PlainModelHyperParams hp;
  hp.setStoreThresholds(true);
  DTreeFeaturesManager m(hp, {{1.0, 2.0}});
  std::ostringstream before;
  m.save(before);
  // A stored threshold is a double followed by its int32 index. The pair (2.0, 1), (1.0, 2) has
  // good indexes but falling values, while (2.0, 7) fails on its index, since the first must be 1.
  // The two count cases exceed their limit by one and carry no data behind it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {flag(true) + flag(false) + sizeT(30001),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (30001) is larger than the specified "
       "maximum (30000)."},
      {flag(true) + flag(false) + sizeT(1) + sizeT(100001),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (100001) is larger than the specified "
       "maximum (100000)."},
      {flag(true) + flag(false) + sizeT(1) + sizeT(2) + rawBytes(2.0) + i32(1) + rawBytes(1.0) + i32(2),
       "DTreeFeaturesManager: stored threshold 1 of feature 0 (value 1.000000, index 2) breaks the "
       "ascending order numbered from 1"},
      {flag(true) + flag(false) + sizeT(1) + sizeT(1) + rawBytes(2.0) + i32(7),
       "DTreeFeaturesManager: stored threshold 0 of feature 0 (value 2.000000, index 7) breaks the "
       "ascending order numbered from 1"},
      {flag(false) + flag(false) + sizeT(0) + rawBytes(500.0) + i32(0) + sizeT(1) + rawBytes(0.0) + rawBytes(1.0),
       "DTreeFeaturesManager: feature ranges need a positive featuresBinSize and a finite positive "
       "featuresScaleTarget, while they are 0 and 500.000000"},
      {flag(false) + flag(false) + sizeT(0) + rawBytes(500.0) + i32(4) + sizeT(30001),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (30001) is larger than the specified "
       "maximum (30000)."},
  };
  for (const auto& [bytes, message] : cases) {
    std::istringstream in(bytes);
    EXPECT_EQ(errorOf([&] { m.load(in); }), message);
    std::ostringstream after;
    m.save(after);
    EXPECT_EQ(after.str(), before.str());
  }
  // A truncated record as well.
  std::istringstream cut(before.str().substr(0, before.str().size() - 3));
  EXPECT_NE(errorOf([&] { m.load(cut); }), "");
  std::ostringstream after;
  m.save(after);
  EXPECT_EQ(after.str(), before.str());
}

TEST(TreeModelsSavingTest, CacheRefusalsLeaveItUnchanged)
{
  const auto he = mockup();
  DTreeCache cache(*he, std::make_shared<DTreeDefaultEvaluator>(*he, 1, 3, 1));
  auto t = std::make_shared<PTile>(*he);
  Encoder(*he).encode(*t, 0.5);
  cache.addEntry("N0", t);
  CTileTensor tensor(*he);
  TTEncoder(*he).encodeEncrypt(tensor, TTShape({64, 1}), DoubleTensor(std::vector<int>{2, 1}));
  // In the second case N5 is a good entry and N6 is not, so a loader that inserted entries as it
  // read them would leave N5 behind.
  const std::vector<std::pair<std::string, std::string>> cases{
      {sizeT(100001),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (100001) is larger than the specified "
       "maximum (100000)."},
      {sizeT(2) + str("N5") + saved(*t) + str("N6") + saved(tensor),
       "Expected input to contain an object of type Tile. Instead found CTileTensor"},
      {sizeT(1) + str("N5"), ""},
  };
  for (const auto& [bytes, message] : cases) {
    std::istringstream in(bytes);
    const std::string msg = errorOf([&] { cache.load(in); });
    if (message.empty())
      EXPECT_NE(msg, "");
    else
      EXPECT_EQ(msg, message);
    // Both checks are needed: the count shows that nothing was added, the name that the old entry
    // was not replaced.
    EXPECT_EQ(cache.getNumEntries(), 1u);
    EXPECT_TRUE(cache.hasEntry("N0"));
  }
}

TEST(TreeModelsSavingTest, EncoderRefusalsLeaveItUnchanged)
{
  const auto he = mockup();
  PlainModelHyperParams hp;
  hp.setStoreThresholds(true);
  // The target stores thresholds and the other encoder does not, so their records can differ and a
  // partial load becomes visible in the saved bytes.
  const auto target = std::dynamic_pointer_cast<XGBoostIoEncoderImpl>(built(*he, hp)->createIoEncoderImpl());
  // Another encoder's record, whose base loads well before its fields fail.
  auto other = built(*he)->createIoEncoderImpl();
  const std::string otherBytes = saved(*other);
  const std::string before = saved(*target);
  std::ostringstream baseOnly;
  other->ModelIoEncoderImpl::saveImpl(baseOnly);
  // The header is what remains of the full record once the length of the saveImpl part is taken
  // off its end.
  const std::string header = otherBytes.substr(0, otherBytes.size() - [&] {
    std::ostringstream o;
    other->saveImpl(o);
    return o.str().size();
  }());
  // The first record is cut within its last bytes. The others have a complete base and then fail
  // in the encoder's own fields: a count one above the limit, and the features 3, 3, which are not
  // strictly ascending.
  const std::vector<std::pair<std::string, std::string>> cases{
      {otherBytes.substr(0, otherBytes.size() - 5), ""},
      {header + baseOnly.str() + sizeT(10001),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (10001) is larger than the specified "
       "maximum (10000)."},
      {header + baseOnly.str() + sizeT(2) + i32(3) + i32(3),
       "XGBoostIoEncoderImpl: the saved used features are not ascending, non-negative indexes (entry 1 "
       "is 3)"},
  };
  for (const auto& [bytes, message] : cases) {
    std::istringstream in(bytes);
    const std::string msg = errorOf([&] { target->load(in); });
    if (message.empty())
      EXPECT_NE(msg, "");
    else
      EXPECT_EQ(msg, message);
    EXPECT_EQ(saved(*target), before);
  }
}

} // namespace
} // namespace kestrova
