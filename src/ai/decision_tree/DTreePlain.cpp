/*
 * Reads or receives a decision tree as four parallel arrays, checks its shape and predicts by
 * walking them from index 0. A node's children, tested feature and threshold share its index; at a
 * leaf the threshold slot holds the output, so code that wants thresholds must first test the left
 * child. One path parses JSON and fills everything, the other copies ready arrays and leaves the
 * feature count and the features manager to setters. Histogram counts and node codes need the
 * features manager, because they work on mapped thresholds.
 */
#include "ai/decision_tree/DTreePlain.h"

#include <climits>
#include <cmath>
#include <iostream>
#include <istream>
#include <stdexcept>

#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

namespace kestrova {

namespace {

// Also passed to validateStructure as the caller's name, so that all these errors begin alike.
const char* const INIT_FAILED = "DTreePlain::init() failed";

// The integer a JSON number stands for: truncated toward zero, it must equal
// the number within 1e-6 and fit an int32.
int32_t toIndex(double v)
{
  const double eps = 1e-6;
  const double res = std::trunc(v);
  // 3.0000001 gives 3, while 3.5 leaves 0.5 and fails. NaN and the infinities fail too, since
  // their difference is NaN and compares false.
  always_assert(fabs(v - res) < eps);
  // Must come before the cast: converting a double outside the int32 range is undefined behaviour.
  if (res < INT32_MIN || res > INT32_MAX)
    throw std::invalid_argument(std::string(INIT_FAILED) + ": the index " +
                                std::to_string(v) + " does not fit an int32");
  return static_cast<int32_t>(res);
}

} // namespace

DTreePlain::DTreePlain() = default;

DTreePlain::~DTreePlain() = default;

void DTreePlain::init(const PlainModelHyperParams& hyperParams,
                      const std::vector<int32_t>& leftChildren,
                      const std::vector<int32_t>& rightChildren,
                      const std::vector<int32_t>& splitIndices,
                      const std::vector<double>& splitConditions)
{
  const size_t n = leftChildren.size();
  // Checked before initCommon marks the model initialised, so a mismatch leaves the object as it
  // was.
  if (rightChildren.size() != n || splitIndices.size() != n ||
      splitConditions.size() != n)
    throw std::invalid_argument(
        std::string(INIT_FAILED) + ": the node arrays differ in length (" +
        std::to_string(n) + " left children, " +
        std::to_string(rightChildren.size()) + " right children, " +
        std::to_string(splitIndices.size()) + " split indices, " +
        std::to_string(splitConditions.size()) + " split conditions)");
  initCommon(hyperParams);
  this->leftChildren = leftChildren;
  this->rightChildren = rightChildren;
  this->splitIndices = splitIndices;
  this->splitConditions = splitConditions;
  numLeaves = 0;
  for (int32_t left : leftChildren)
    if (left < 0)
      ++numLeaves;
}

// Goes through the nodes once, in index order. The rule that a child comes after its parent
// excludes cycles, since each step of a walk then raises the index, and it also keeps node 0
// without a parent.
void DTreePlain::validateStructure(const std::string& who) const
{
  const int64_t n = static_cast<int64_t>(leftChildren.size());
  if (n < 1)
    throw std::invalid_argument(who + ": the tree has no node");
  if (numFeatures < 1 || numFeatures > MAX_FEATURES)
    throw std::invalid_argument(who + ": the number of features (" +
                                std::to_string(numFeatures) + ") is outside [1, " +
                                std::to_string(MAX_FEATURES) + "]");
  std::vector<bool> hasParent(n, false);
  for (int64_t i = 0; i < n; ++i) {
    if (leftChildren[i] < 0)
      continue;
    for (int32_t child : {leftChildren[i], rightChildren[i]}) {
      // The range test comes first because child indexes hasParent below. It also refuses a
      // negative right child at an internal node, so testing the left child is enough to recognise
      // a leaf.
      if (child < 0 || child >= n)
        throw std::invalid_argument(
            who + ": node " + std::to_string(i) + " has the child index " +
            std::to_string(child) + ", outside the node list [0, " +
            std::to_string(n) + ")");
      // With three nodes, node 1 may name only node 2; naming 0 or 1 would let a walk go back or
      // stand still.
      if (child <= i)
        throw std::invalid_argument(
            who + ": node " + std::to_string(i) + " has the child index " +
            std::to_string(child) + ", which is not after its parent");
      // Catches two paths that meet, and also one node whose left and right child are the same.
      if (hasParent[child])
        throw std::invalid_argument(who + ": node " + std::to_string(child) +
                                    " has two parents");
      hasParent[child] = true;
    }
    if (splitIndices[i] < 0 || splitIndices[i] >= numFeatures)
      throw std::invalid_argument(
          who + ": node " + std::to_string(i) + " tests the feature " +
          std::to_string(splitIndices[i]) + ", outside [0, " +
          std::to_string(numFeatures) + ")");
  }
}

// Fills the arrays in two passes: the first takes the structure and the thresholds, the second
// replaces each leaf's threshold by its output. The structure is validated in between, and the
// features manager is built last from the finished arrays.
void DTreePlain::doInit(const PlainModelHyperParams& hyperParams,
                        const InputStreams& streams,
                        const std::vector<std::string>& /*files*/)
{
  always_assert(!hyperParams.trainable());
  always_assert_msg(hyperParams.featuresBinSize() > 0,
                    "DTree requires featuresBinSize to be a positive number, while "
                    "it is set to " +
                        std::to_string(hyperParams.featuresBinSize()));
  // Holds no thresholds yet; the manager made at the end replaces it.
  featuresManager = std::make_shared<DTreeFeaturesManager>(
      hyperParams, std::vector<std::set<double>>());
  if (streams.size() != 1)
    throw std::invalid_argument(
        "DTreePlain::init() failed: expecting exactly one initialization "
        "stream, while " +
        std::to_string(streams.size()) + " have been received.");

  JsonWrapper json;
  json.load(*streams[0]);
  const JsonSubtree root = json.getRoot();
  numFeatures = root.getInt("n_features_");
  const JsonSubtree tree = root.getChild("tree_");
  const int nodeCount = tree.getInt("node_count");
  maxDepth = tree.getInt("max_depth");
  const std::vector<JsonSubtree> nodes = tree.getArrayChild("nodes");
  const std::vector<JsonSubtree> values = tree.getArrayChild("values");
  if (nodeCount < 1)
    throw std::invalid_argument(std::string(INIT_FAILED) + ": \"node_count\" (" +
                                std::to_string(nodeCount) + ") is below 1");
  // Entries beyond node_count are ignored, but fewer would send the loops below past the end of a
  // list.
  for (const auto& [name, size] : {std::make_pair("nodes", nodes.size()),
                                   std::make_pair("values", values.size())})
    if (static_cast<size_t>(nodeCount) > size)
      throw std::invalid_argument(
          std::string(INIT_FAILED) + ": \"node_count\" (" +
          std::to_string(nodeCount) + ") is above the " + std::to_string(size) +
          " entries of \"" + name + "\"");

  // The loop below appends, so nodes of an earlier fill must go first.
  leftChildren.clear();
  rightChildren.clear();
  splitIndices.clear();
  splitConditions.clear();
  numLeaves = 0;
  for (int i = 0; i < nodeCount; ++i) {
    const std::vector<double> node = nodes[i].getDoubleArray("");
    // Numbers after the fourth are ignored.
    if (node.size() < 4)
      throw std::invalid_argument(std::string(INIT_FAILED) + ": entry " +
                                  std::to_string(i) + " of \"nodes\" holds " +
                                  std::to_string(node.size()) +
                                  " numbers, at least 4 are expected");
    leftChildren.push_back(toIndex(node[0]));
    rightChildren.push_back(toIndex(node[1]));
    splitIndices.push_back(toIndex(node[2]));
    splitConditions.push_back(node[3]);
  }
  // Needs numFeatures, set above. getAllThresholds later uses the checked feature indexes as
  // vector positions.
  validateStructure(INIT_FAILED);
  for (int i = 0; i < nodeCount; ++i) {
    const std::vector<JsonSubtree> entry = values[i].getArrayChild("");
    std::vector<double> currOutputValues;
    if (!entry.empty())
      currOutputValues = entry[0].getDoubleArray("");
    // Holds for internal nodes as well, although only leaves use the pair; an empty entry leaves
    // the vector empty and fails here.
    always_assert(currOutputValues.size() == 2);
    if (leftChildren[i] < 0) {
      // Weights 3 and 1 give 1 / (3 + 1) = 0.25. Weights 0 and 0 give NaN, for which both
      // comparisons below are false; the negated test therefore refuses it, where "below 0 or
      // above 1" would let it through.
      const double fraction =
          currOutputValues[1] / (currOutputValues[0] + currOutputValues[1]);
      // Weights summing to 0 (or of opposite signs) give no probability.
      if (!(fraction >= 0 && fraction <= 1))
        throw std::invalid_argument(
            std::string(INIT_FAILED) + ": the class weights of leaf " + std::to_string(i) +
            " (" + std::to_string(currOutputValues[0]) + ", " +
            std::to_string(currOutputValues[1]) + ") give no fraction in [0, 1]");
      // From here on the entry is the output that predictImpl returns; the threshold read for the
      // leaf is dropped.
      splitConditions[i] = fraction;
      ++numLeaves;
    }
  }

  // getAllThresholds skips leaves, so the outputs written above are not taken for thresholds.
  featuresManager = std::make_shared<DTreeFeaturesManager>(
      hyperParams, hyperParams.storeThresholds() ? getAllThresholds()
                                                 : std::vector<std::set<double>>());
}

PlainModel::Outputs DTreePlain::predictImpl(const Inputs& inputs) const
{
  validateInit();
  const DoubleTensor& x = *inputs.at(0);
  const int n = x.getDimSize(0);
  auto out = std::make_shared<DoubleTensor>(std::vector<int>{n, 1});
  for (int s = 0; s < n; ++s)
    out->at(s, 0) = splitConditions[findLeaf(x, s)];
  return {out};
}

int DTreePlain::findLeaf(const DoubleTensor& x, int sample) const
{
  int node = 0;
  // Ends because each child index is larger than its parent's. A tree of one leaf returns 0
  // without reading the sample.
  while (leftChildren[node] >= 0) {
    // Features are compared as float32, as XGBoost and scikit-learn compare them; a missing value
    // (NaN) compares false and goes right.
    const double v = DTreeFeaturesManager::roundToFloat32(x.at(sample, splitIndices[node]));
    // The threshold itself is not rounded here. With a threshold of 2.5, the value 2.0 goes left
    // and 2.5 goes right. Testing v >= threshold with the branches swapped would send NaN left.
    node = splitConditions[node] > v ? leftChildren[node] : rightChildren[node];
  }
  return node;
}

std::vector<PlainShape> DTreePlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(!isFitMode());
  // The -1 leaves the batch size open.
  return {PlainShape({-1, numFeatures}, 0)};
}

// Sets up only the context and the evaluator; no node of this tree is copied into the result.
std::shared_ptr<HeModel> DTreePlain::getEmptyHeModel(const HeContext& he) const
{
  auto tree = std::make_shared<DTree>(he);
  tree->setEvaluator(std::make_shared<DTreeDefaultEvaluator>(he, 10, 4, 1));
  return tree;
}

// A feature tested by several nodes appears once, and the set is in ascending order. A tree of one
// leaf gives an empty set.
std::set<int> DTreePlain::getUsedFeatures() const
{
  std::set<int> res;
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      res.insert(splitIndices[i]);
  return res;
}

std::vector<std::set<double>> DTreePlain::getAllThresholds() const
{
  // One set for each feature, at its own index, so untested features keep an empty set. The max
  // keeps a negative count from turning into a huge size, and at() below throws for a split index
  // beyond numFeatures.
  std::vector<std::set<double>> res(std::max(0, numFeatures));
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      res.at(splitIndices[i]).insert(splitConditions[i]);
  return res;
}

// Counts nodes, not distinct thresholds: two nodes testing feature 3 against the same value give
// 2.
int DTreePlain::getNumNodesWithFeature(int featureIndex) const
{
  int res = 0;
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0 && splitIndices[i] == featureIndex)
      ++res;
  return res;
}

// Meant for internal nodes, since a leaf's entry is an output and not a threshold.
double DTreePlain::mappedThreshold(int i) const
{
  always_assert(featuresManager != nullptr);
  return featuresManager->mapThresholdValue(splitConditions.at(i), splitIndices.at(i));
}

// Nodes whose raw thresholds map to the same value are counted under one key. Calling this twice
// with the same histogram counts the nodes twice.
void DTreePlain::addPlainHistogram(const std::shared_ptr<DTreePlainHist>& hist)
{
  plainHist = hist;
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      plainHist->add(splitIndices[i], mappedThreshold(static_cast<int>(i)));
}

std::string DTreePlain::getNodeCode(int i) const
{
  if (!plainHist)
    return "";
  if (leftChildren.at(i) < 0)
    throw std::invalid_argument("Internal error: Leaves can't be shared.");
  // Uses the same mapping as addPlainHistogram, so the features manager must stay the same between
  // the two calls or the key may not be found.
  return plainHist->getCode(splitIndices[i], mappedThreshold(i));
}

void DTreePlain::debugPrint(const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DTreePlain", title);
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  if (!isInitialized())
    return;
  out << leftChildren.size() << " nodes." << std::endl;
  out << numLeaves << " leaves." << std::endl;
  out << numFeatures << " features." << std::endl;
  if (verbosity > VERBOSITY_REGULAR) {
    // The print options are shared, so the limit is raised to the node count to show the arrays
    // whole and then put back for later printing.
    const int32_t saved = getPrintOptions().numPrintedElements;
    getPrintOptions().numPrintedElements = static_cast<int32_t>(leftChildren.size());
    PrintUtils::printArrayWithTitle(out, "leftChildren", leftChildren);
    out << std::endl;
    PrintUtils::printArrayWithTitle(out, "rightChildren", rightChildren);
    out << std::endl;
    PrintUtils::printArrayWithTitle(out, "splitIndices", splitIndices);
    out << std::endl;
    out << "splitConditions:" << std::endl;
    PrintUtils::printArray(out, splitConditions);
    out << std::endl;
    getPrintOptions().numPrintedElements = saved;
  }
  // Null for a tree filled through the array init until a manager is set.
  if (featuresManager)
    out << *featuresManager << std::endl;
  out << "Expecting input of shape [batch," << numFeatures << "]." << std::endl;
  out << "Returning output of shape [batch, 1], where the i'th element is the "
         "output value of the leaf reached by the i'th input sample."
      << std::endl;
}

} // namespace kestrova
