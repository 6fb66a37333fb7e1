// Tree files are untrusted input: documents that prediction could not walk
// safely (reads outside the node arrays, cycles) are refused, naming the
// tree and the rule, and the model stays uninitialised.
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "support/TextMatchers.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

using treetest::Node;
using treetest::XgbTree;
using treetest::stump;
using treetest::treeJson;
using treetest::xgbJson;

// The fields are left child, right child, feature and threshold, and -1 for both children marks a
// leaf. Two class weights may follow, as in the cases with bad leaf weights.
const Node LEAF{-1, -1, -2, -2};

// The name labels a failure, the json is the whole document, and the message is compared in full
// rather than searched for a part.
struct Case
{
  std::string name;
  std::string json;
  std::string message;
};

// Takes the document by value, so the caller's text stays intact. The 14 is the length of the
// searched key with its colon and space; the digits up to the next comma are replaced.
std::string withNodeCount(std::string json, int count)
{
  const size_t at = json.find("\"node_count\": ") + 14;
  json.replace(at, json.find(',', at) - at, std::to_string(count));
  return json;
}

TEST(TreeFilesMalformedTest, DecisionTreeFilesAreCheckedBeforeUse)
{
  const std::string prefix = "DTreePlain::init() failed";
  // A valid tree of a root and two leaves, from which several cases are made by changing one
  // thing.
  const std::string three = treeJson(2, {{1, 2, 0, 1.5}, LEAF, LEAF});
  // Each document breaks one rule. Requiring children to come after their parent rules out cycles,
  // and the two-parents rule keeps the nodes a tree. Cutting 20 characters removes the first entry
  // of "values", leaving 2 for 3 nodes. The index 4294967298 is 2^32 + 2, so cut down to 32 bits
  // it would pass as the valid child 2; it has to be refused before any narrowing. Its position is
  // looked up in three, which has the same text as the document being edited.
  const std::vector<Case> cases{
      {"no node", withNodeCount(three, 0), prefix + ": \"node_count\" (0) is below 1"},
      {"more nodes than entries", withNodeCount(three, 4),
       prefix + ": \"node_count\" (4) is above the 3 entries of \"nodes\""},
      {"more nodes than values",
       std::string(three).replace(three.find("\"values\": [[[1, 1]], "), 20, "\"values\": ["),
       prefix + ": \"node_count\" (3) is above the 2 entries of \"values\""},
      {"child outside", treeJson(2, {{1, 3, 0, 1.5}, LEAF, LEAF}),
       prefix + ": node 0 has the child index 3, outside the node list [0, 3)"},
      {"negative right child", treeJson(2, {{1, -1, 0, 1.5}, LEAF, LEAF}),
       prefix + ": node 0 has the child index -1, outside the node list [0, 3)"},
      {"self loop", treeJson(2, {{0, 2, 0, 1.5}, LEAF, LEAF}),
       prefix + ": node 0 has the child index 0, which is not after its parent"},
      {"cycle", treeJson(2, {{1, 2, 0, 1.5}, {0, 2, 1, 0.5}, LEAF}),
       prefix + ": node 1 has the child index 0, which is not after its parent"},
      {"two parents", treeJson(2, {{1, 2, 0, 1.5}, {3, 4, 1, 0.5}, {3, 4, 1, 0.5}, LEAF, LEAF}),
       prefix + ": node 3 has two parents"},
      {"feature too large", treeJson(2, {{1, 2, 2, 1.5}, LEAF, LEAF}),
       prefix + ": node 0 tests the feature 2, outside [0, 2)"},
      {"negative feature", treeJson(2, {{1, 2, -1, 1.5}, LEAF, LEAF}),
       prefix + ": node 0 tests the feature -1, outside [0, 2)"},
      {"no feature", treeJson(0, {LEAF}), prefix + ": the number of features (0) is outside [1, 30000]"},
      {"too many features", treeJson(2000000000, {LEAF}),
       prefix + ": the number of features (2000000000) is outside [1, 30000]"},
      {"short node", "{\"n_features_\": 1, \"tree_\": {\"node_count\": 1, \"max_depth\": 0, "
                     "\"nodes\": [[-1, -1]], \"values\": [[[1, 1]]]}}",
       prefix + ": entry 0 of \"nodes\" holds 2 numbers, at least 4 are expected"},
      {"leaf weights summing to 0", treeJson(2, {{1, 2, 0, 1.5}, LEAF, {-1, -1, -2, -2, 0, 0}}),
       prefix + ": the class weights of leaf 2 (0.000000, 0.000000) give no fraction in [0, 1]"},
      {"negative leaf weight", treeJson(2, {{1, 2, 0, 1.5}, LEAF, {-1, -1, -2, -2, 2, -1}}),
       prefix + ": the class weights of leaf 2 (2.000000, -1.000000) give no fraction in [0, 1]"},
      {"index beyond int32", treeJson(2, {{1, 2, 0, 1.5}, LEAF, LEAF}).replace(three.find("[[1, 2"), 6,
                                                                                "[[1, 4294967298"),
       prefix + ": the index 4294967298.000000 does not fit an int32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DTreePlain tree;
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { tree.init({}, {treetest::streamOf(c.json)}, {"t.json"}); }),
              c.message);
    // The exception alone is not enough: a refused document must not leave a model that reports
    // itself ready.
    EXPECT_FALSE(tree.isInitialized());
  }
}

TEST(TreeFilesMalformedTest, XGBoostDocumentsAreCheckedBeforeUse)
{
  const std::string t0 = "XGBoost initialization: tree 0";
  const std::string t1 = "XGBoost initialization: tree 1";
  XgbTree unequal = stump(0, 1, 0, 1);
  // Drops one split condition, which leaves 2 against 3 entries in the other arrays.
  unequal.conditions.pop_back();
  XgbTree notNumber = stump(0, 1, 0, 1);
  // The last argument of stump is the feature count: 3 here disagrees with the 2 of the tree
  // before it, and 0 on the next line is below the minimum.
  XgbTree wide = stump(0, 1, 0, 1, 3);
  XgbTree none = stump(0, 1, 0, 1, 0);
  XgbTree outside = stump(0, 1, 0, 1);
  // The root's right child becomes 5 in a tree of 3 nodes; the left child stays valid, so the
  // message must name 5.
  outside.right = {5, -1, -1};
  XgbTree loop = stump(0, 1, 0, 1);
  loop.left = {0, -1, -1};
  // Feature 2 is the first index past the two features of the default stump.
  XgbTree feature = stump(2, 1, 0, 1);
  XgbTree categorical = stump(0, 1, 0, 1);
  categorical.extra = ", \"split_type\": [0, 1, 0]";
  XgbTree vectorLeaves = stump(0, 1, 0, 1);
  vectorLeaves.extra = ", \"base_weights\": []";
  // All four arrays are empty and thus equal in length, so the length rule passes and the missing
  // node has to be caught by a rule of its own.
  XgbTree empty{{}, {}, {}, {}};
  std::string vectorDoc = xgbJson({vectorLeaves}, {0});
  // The leaf size is changed in the finished text. The 23 covers the key and its quoted value.
  vectorDoc.replace(vectorDoc.find("\"size_leaf_vector\": \"1\""), 23, "\"size_leaf_vector\": \"3\"");
  std::string notNumberDoc = xgbJson({notNumber}, {0});
  // Replaces the first left child by a string and leaves the rest of the array alone, so the error
  // can name entry 0.
  notNumberDoc.replace(notNumberDoc.find("\"left_children\": [1"), 19, "\"left_children\": [\"a\"");
  // Class indexes are tested on both sides of the allowed range: -1, and 10000 as the first value
  // above it. The "tree_info" case has two trees and one entry, so the document as a whole is at
  // fault and its message names no tree.
  const std::vector<Case> cases{
      {"unequal arrays", xgbJson({unequal}, {0}),
       t0 + " has node arrays of unequal length: 3 left children, 3 right children, 3 split indices, "
            "2 split conditions"},
      {"num_feature below 1", xgbJson({none}, {0}), t0 + " has \"num_feature\" 0, below 1"},
      {"num_feature differs", xgbJson({stump(0, 1, 0, 1), wide}, {0, 0}),
       t1 + " has \"num_feature\" 3, while tree 0 has 2"},
      {"tree_info short", xgbJson({stump(0, 1, 0, 1), stump(0, 1, 0, 1)}, {0}),
       "XGBoost initialization: \"tree_info\" holds 1 entries for 2 trees; one class index per tree is "
       "expected"},
      {"negative class", xgbJson({stump(0, 1, 0, 1)}, {-1}),
       t0 + " has the class index -1, outside [0, 10000)"},
      {"huge class", xgbJson({stump(0, 1, 0, 1)}, {10000}),
       t0 + " has the class index 10000, outside [0, 10000)"},
      {"child outside", xgbJson({outside}, {0}),
       t0 + ": node 0 has the child index 5, outside the node list [0, 3)"},
      {"loop", xgbJson({loop}, {0}), t0 + ": node 0 has the child index 0, which is not after its parent"},
      {"feature outside", xgbJson({feature}, {0}), t0 + ": node 0 tests the feature 2, outside [0, 2)"},
      {"no node", xgbJson({empty}, {0}), t0 + ": the tree has no node"},
      {"categorical", xgbJson({categorical}, {0}),
       t0 + " has categorical splits, which are not supported"},
      {"vector leaves", vectorDoc, t0 + " has vector leaves, which are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XGBoostPlain model;
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { model.init({}, {treetest::streamOf(c.json)}, {"m.json"}); }),
              c.message);
    EXPECT_FALSE(model.isInitialized());
    // No tree may remain in the model, not even one that was in order before the faulty one, as in
    // the case of differing feature counts.
    EXPECT_TRUE(model.getTrees().empty());
  }
  // An entry that is not a number is refused by the reader of its array.
  XGBoostPlain model;
  // This failure is a runtime_error and not an invalid_argument, so it stands outside the table.
  // The message gives the full path down to the array element.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { model.init({}, {treetest::streamOf(notNumberDoc)}, {"m.json"}); }),
            "learner.gradient_booster.model.trees[0].left_children[0] is not a 32-bit integer");
  EXPECT_FALSE(model.isInitialized());
  EXPECT_TRUE(model.getTrees().empty());
}

// This loader takes a path, so each document is written to a real file, and the messages name that
// file. The same file is overwritten by every case.
TEST(TreeFilesMalformedTest, EncryptedTreeFilesAreCheckedBeforeUse)
{
  const auto he = treetest::mockup();
  const std::string path = testenv::tempDir() + "/malformed-dtree.json";
  const std::string who = "DTree: the tree file " + path;
  // With no entries the allowed range prints as [1, 0], an empty range, so no count could satisfy
  // it. In the cycle case node 1 points back to the root, which the rule that children follow
  // their parent catches.
  const std::vector<Case> cases{
      {"no node", "{\"tree_\": {\"node_count\": 0, \"nodes\": []}}",
       who + " has \"node_count\" 0, outside [1, 0] (the entries of \"nodes\")"},
      {"too many", "{\"tree_\": {\"node_count\": 2, \"nodes\": [[-1, -1, -2, -2]]}}",
       who + " has \"node_count\" 2, outside [1, 1] (the entries of \"nodes\")"},
      {"child outside", "{\"tree_\": {\"node_count\": 3, \"nodes\": [[1, 7, 0, 1], [-1, -1, 0, 0], [-1, -1, 0, 0]]}}",
       who + ": node 0 has the child index 7, outside the node list [0, 3)"},
      {"cycle", "{\"tree_\": {\"node_count\": 3, \"nodes\": [[1, 2, 0, 1], [0, 2, 0, 0], [-1, -1, 0, 0]]}}",
       who + ": node 1 has the child index 0, which is not after its parent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block ends the stream's life, which flushes and closes the file before
      // initFromJsonFile reads it.
      std::ofstream f(path);
      f << c.json;
    }
    DTree tree(*he);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { tree.initFromJsonFile(path); }), c.message);
    // The root stays null, so no part of a refused tree can be reached through it.
    EXPECT_EQ(tree.getRoot(), nullptr);
  }
}

} // namespace
} // namespace kestrova
