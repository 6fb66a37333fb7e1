/*
 * Reads a gradient-boosted tree ensemble from XGBoost's JSON format and evaluates it on
 * unencrypted samples. doInit drives the reading: initFromJsonWrapper checks the trees and files
 * them by class, then one features manager is built for the ensemble and handed, with one
 * histogram, to each tree. Prediction adds up tree outputs per class, and the getters merge what
 * the single trees report into answers for the whole ensemble. A model set up for training skips
 * the reading, so it leaves doInit with no trees and no features manager.
 */
#include "ai/decision_tree/XGBoostPlain.h"

#include <iostream>
#include <stdexcept>

#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/trainable_xgboost/TrainableXGBoost.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

namespace kestrova {

namespace {

// Prefix for error messages; i is the tree's position in the JSON "trees" array, not its place
// within its class.
std::string treeName(size_t i)
{
  return "XGBoost initialization: tree " + std::to_string(i);
}

} // namespace

XGBoostPlain::XGBoostPlain() : plainHist(std::make_shared<DTreePlainHist>()) {}

XGBoostPlain::~XGBoostPlain() = default;

void XGBoostPlain::doInit(const PlainModelHyperParams& hyperParams,
                          const InputStreams& streams,
                          const std::vector<std::string>& files)
{
  // A model to be trained has nothing to read, so streams and files are ignored and just these two
  // settings are checked. Zero passes both tests.
  if (hyperParams.trainable()) {
    if (hyperParams.numberOfFeatures() < 0)
      throw std::invalid_argument(
          "XGBoostPlain::init() failed: the number of features specified by the "
          "given hyperParams (" +
          std::to_string(hyperParams.numberOfFeatures()) + ") is negative.");
    if (hyperParams.fitHyperParams.maxTreeDepth() < 0)
      throw std::invalid_argument(
          "XGBoostPlain::init() failed: the maximal tree depth specified by the "
          "given hyperParams (" +
          std::to_string(hyperParams.fitHyperParams.maxTreeDepth()) + ") is negative.");
    return;
  }
  always_assert_msg(hyperParams.featuresBinSize() > 0,
                    "XGBoost requires featuresBinSize to be a positive number, while "
                    "it is set to " +
                        std::to_string(hyperParams.featuresBinSize()));
  if (streams.size() != 1)
    throw std::invalid_argument(
        "XGBoostPlain::init() failed: expecting exactly one initialization "
        "stream, while " +
        std::to_string(streams.size()) + " have been received.");
  // The format is judged by the name in files while the data comes from streams[0], so a caller
  // that passes a stream must also pass a name ending in .json.
  const std::string extension = FileUtils::extractExtension(files.at(0));
  if (extension != ".json")
    throw std::runtime_error("XGBoost initialization: expecting JSON file/stream, " +
                             extension + " given");
  JsonWrapper json;
  json.load(*streams[0]);
  initFromJsonWrapper(hyperParams, json);

  // Built after the trees are read, since their thresholds feed it. Without storeThresholds it
  // gets an empty list, which also avoids getAllThresholds and its demand for a tree in class 0.
  featuresManager = std::make_shared<DTreeFeaturesManager>(
      hyperParams, hyperParams.storeThresholds() ? getAllThresholds()
                                                 : std::vector<std::set<double>>());
  // The trees share one manager, so that they all map values the same way, and one histogram.
  // calcTop has to follow the loop to take in the nodes of the whole ensemble.
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees) {
      tree->setFeaturesManager(featuresManager);
      tree->addPlainHistogram(plainHist);
    }
  plainHist->calcTop(hyperParams.numberOfCachedNodes());
}

void XGBoostPlain::initFromJsonWrapper(const PlainModelHyperParams& hyperParams,
                                       const JsonWrapper& json)
{
  const JsonSubtree model =
      json.getRoot().getChild("learner").getChild("gradient_booster").getChild("model");
  const std::vector<JsonSubtree> treeEntries = model.getArrayChild("trees");
  const std::vector<int> treeInfo = model.getIntArray("tree_info");
  // Entry i of tree_info is the class of tree i: [0, 1, 0] puts trees 0 and 2 in class 0 and tree
  // 1 in class 1. Unequal lengths would break this pairing.
  if (treeInfo.size() != treeEntries.size())
    throw std::invalid_argument("XGBoost initialization: \"tree_info\" holds " +
                                std::to_string(treeInfo.size()) + " entries for " +
                                std::to_string(treeEntries.size()) +
                                " trees; one class index per tree is expected");
  plainHist->setVerbose(hyperParams.verbose());

  // Read and check every tree before the model takes any.
  std::vector<std::pair<std::shared_ptr<DTreePlain>, int>> read;
  int firstNumFeatures = 0;
  for (size_t i = 0; i < treeEntries.size(); ++i) {
    const JsonSubtree& entry = treeEntries[i];
    const std::string who = treeName(i);
    // Checked here as well as in addTree, so that the message can name the tree and the refusal
    // comes before any tree is added.
    if (treeInfo[i] < 0 || treeInfo[i] >= MAX_CLASSES)
      throw std::invalid_argument(who + " has the class index " + std::to_string(treeInfo[i]) +
                                  ", outside [0, " + std::to_string(MAX_CLASSES) + ")");
    // The field is optional: a tree without it is taken to have numeric splits only, which is what
    // the value 0 marks.
    if (entry.doesChildExist("split_type"))
      for (int t : entry.getIntArray("split_type"))
        if (t != 0)
          throw std::invalid_argument(who +
                                      " has categorical splits, which are not supported");
    if (entry.doesIntExist("tree_param.size_leaf_vector") &&
        entry.getInt("tree_param.size_leaf_vector") > 1)
      throw std::invalid_argument(who + " has vector leaves, which are not supported");
    const std::vector<int> left = entry.getIntArray("left_children");
    const std::vector<int> right = entry.getIntArray("right_children");
    const std::vector<int> split = entry.getIntArray("split_indices");
    std::vector<double> conditions = entry.getDoubleArray("split_conditions");
    // The four arrays run in parallel, entry k of each describing node k. Their equal length is
    // what lets the rounding loop index conditions by the count taken from left.
    const size_t count = left.size();
    if (right.size() != count || split.size() != count || conditions.size() != count)
      throw std::invalid_argument(
          who + " has node arrays of unequal length: " +
          std::to_string(count) + " left children, " + std::to_string(right.size()) +
          " right children, " + std::to_string(split.size()) + " split indices, " +
          std::to_string(conditions.size()) + " split conditions");
    // All trees must agree on the feature count, because getAllThresholds and
    // getInputsPlainTensorMetadata take it from the first tree of class 0 and apply it to the
    // ensemble.
    const int numFeatures = entry.getInt("tree_param.num_feature");
    if (numFeatures < 1)
      throw std::invalid_argument(who + " has \"num_feature\" " + std::to_string(numFeatures) +
                                  ", below 1");
    if (i == 0)
      firstNumFeatures = numFeatures;
    else if (numFeatures != firstNumFeatures)
      throw std::invalid_argument(who + " has \"num_feature\" " + std::to_string(numFeatures) +
                                  ", while tree 0 has " + std::to_string(firstNumFeatures));
    // XGBoost keeps its thresholds as float32 and writes each as the shortest decimal that reads back
    // as that float32; the nearest float32 to the decimal's double is that float32 again. Leaf values
    // are not thresholds and stay as read.
    for (size_t k = 0; k < count; ++k)
      if (left[k] >= 0)
        conditions[k] = DTreeFeaturesManager::roundToFloat32(conditions[k]);
    // conditions carries two kinds of value into init: the threshold of a split node and, where
    // the left child is negative, the value of a leaf. The structure check comes last, once the
    // tree is filled in.
    auto tree = std::make_shared<DTreePlain>();
    tree->init(hyperParams, left, right, split, conditions);
    tree->setNumFeatures(numFeatures);
    tree->setMaxDepth(-1);
    tree->validateStructure(who);
    read.emplace_back(tree, treeInfo[i]);
  }
  for (const auto& [tree, classIndex] : read)
    addTree(tree, classIndex);
}

void XGBoostPlain::addTree(const std::shared_ptr<DTreePlain>& tree, int classIndex)
{
  if (classIndex < 0 || classIndex >= MAX_CLASSES)
    throw std::invalid_argument("XGBoostPlain::addTree: the class index " +
                                std::to_string(classIndex) + " is outside [0, " +
                                std::to_string(MAX_CLASSES) + ")");
  // Growing the list leaves any skipped class empty: adding a first tree with class index 2 gives
  // three classes, of which 0 and 1 hold no trees. Trees keep the order in which they were added.
  if (trees.size() < static_cast<size_t>(classIndex) + 1)
    trees.resize(classIndex + 1);
  trees[classIndex].push_back(tree);
}

PlainModel::Outputs XGBoostPlain::predictImpl(const Inputs& inputs) const
{
  validateInit();
  always_assert(trees.size() > 0);
  const int n = inputs.at(0)->getDimSize(0);
  const int numClasses = static_cast<int>(trees.size());
  auto output = std::make_shared<DoubleTensor>(std::vector<int>{n, numClasses});
  // The sums below start from these zeros, and a class without trees keeps them as its output.
  output->init({n, numClasses}, 0.0);
  for (int c = 0; c < numClasses; ++c)
    for (const auto& tree : trees[c]) {
      const Outputs currOutput = tree->predict(inputs);
      always_assert(currOutput.size() == 1);
      const DoubleTensor& values = *currOutput[0];
      // A tree may return its values as a vector or as a table whose first column holds them. If
      // the two trees of class 0 give 0.5 and -0.2 for sample 3, output (3, 0) becomes 0.3.
      for (int j = 0; j < n; ++j)
        output->at(j, c) += values.order() == 1 ? values.at(j) : values.at(j, 0);
    }
  return {output};
}

std::set<int> XGBoostPlain::getUsedFeatures() const
{
  std::set<int> res;
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees) {
      const std::set<int> used = tree->getUsedFeatures();
      res.insert(used.begin(), used.end());
    }
  return res;
}

std::vector<std::set<double>> XGBoostPlain::getAllThresholds() const
{
  // The result is sized by the first tree of class 0, so that class must hold a tree even when
  // others do.
  always_assert(!trees.empty() && !trees[0].empty());
  std::vector<std::set<double>> res(trees[0][0]->getNumFeatures());
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees) {
      const std::vector<std::set<double>> own = tree->getAllThresholds();
      // Index f is the feature. The sets drop duplicates, so a threshold of 1.5 on one feature in
      // two trees appears once; the double bound keeps a tree's longer list from running past the
      // result.
      for (size_t f = 0; f < own.size() && f < res.size(); ++f)
        res[f].insert(own[f].begin(), own[f].end());
    }
  return res;
}

int XGBoostPlain::getNumInternalNodes() const
{
  int res = 0;
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees)
      res += tree->getNumNodes() - tree->getNumLeaves();
  return res;
}

std::vector<PlainShape> XGBoostPlain::getInputsPlainTensorMetadata() const
{
  // isInitialized is asked first, so an uninitialised model falls through to validateInit and is
  // refused there instead of being asked for its mode.
  if (isInitialized() && isFitMode()) {
    const int m = getHyperParams().numberOfFeatures();
    // Training takes two inputs, the samples with m features each and a second tensor with one
    // value per sample. The -1 stands where the number of samples goes, as it does in the
    // prediction shape below.
    return {PlainShape({-1, m, 1}, 0), PlainShape({-1, 1, 1}, 0)};
  }
  validateInit();
  return {PlainShape({-1, trees.at(0).at(0)->getNumFeatures()}, 0)};
}

std::shared_ptr<HeModel> XGBoostPlain::getEmptyHeModel(const HeContext& he) const
{
  // The encrypted counterpart follows the mode. A model that is not yet initialised gets the
  // prediction type.
  if (isInitialized() && isFitMode())
    return std::make_shared<TrainableXGBoost>(he);
  return std::make_shared<XGBoost>(he, nullptr);
}

void XGBoostPlain::debugPrint(const std::string& title,
                              Verbosity verbosity,
                              std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "XGBoostPlain", title);
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  // Everything after this point needs trees, and getAllThresholds asserts one in class 0; a model
  // in training setup stops here after its base details.
  if (!isInitialized() || trees.empty() || trees[0].empty())
    return;
  out << "num internal nodes = " << getNumInternalNodes() << std::endl;
  const std::vector<std::set<double>> thresholds = getAllThresholds();
  const bool store = getHyperParams().storeThresholds();
  for (size_t f = 0; f < thresholds.size(); ++f) {
    // Counts nodes rather than distinct thresholds, so two nodes that test the same feature
    // against the same value add 2 here but 1 to a set of thresholds.
    int nodes = 0;
    for (const auto& classTrees : trees)
      for (const auto& tree : classTrees)
        nodes += tree->getNumNodesWithFeature(static_cast<int>(f));
    out << "num nodes using feature #" << f << " = " << nodes << std::endl;
    // With stored thresholds the count comes from the features manager; otherwise it is the number
    // of distinct values collected from the trees.
    if (store)
      out << "num unique thresholds for feature #" << f << " = "
          << featuresManager->getNumUniqueThresholds(static_cast<int>(f));
    else
      out << "num thresholds for feature #" << f << " = " << thresholds[f].size();
    out << std::endl;
    if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
      // The print options are shared state, so the element limit is raised to show this feature's
      // whole list and then put back for later printing.
      const int32_t saved = getPrintOptions().numPrintedElements;
      getPrintOptions().numPrintedElements = static_cast<int32_t>(thresholds[f].size());
      out << "thresholds #" << f << " (before encoding)" << ":" << std::endl;
      PrintUtils::printArray(out, std::vector<double>(thresholds[f].begin(), thresholds[f].end()));
      out << std::endl;
      getPrintOptions().numPrintedElements = saved;
    }
  }
  if (featuresManager)
    featuresManager->debugPrint("featuresManager", verbosity, out);
}

} // namespace kestrova
