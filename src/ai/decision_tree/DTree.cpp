/*
 * Evaluates a binary decision tree on encrypted features, with one sample per slot and one tile
 * per feature. A tree is built from a plain tree, from a JSON file or from a saved stream, and
 * each route links the nodes first, then sets the root and collects the leaves and internal nodes
 * from it. Prediction maps the input columns to variable names, compares at all internal nodes in
 * parallel, derives a score per leaf, and sums the leaf outputs. Comparison results are stored in
 * the nodes themselves, so predictions on one tree take turns under a lock.
 */
#include "ai/decision_tree/DTree.h"

#include <climits>
#include <cmath>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeLeaf.h"
#include "ai/decision_tree/DTreeNode.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/PTile.h"
#include "hebase/Timer.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// The initialiser runs for its side effect: it registers the factory under the class name "DTree"
// at program start.
[[maybe_unused]] const bool dtreeRegistered =
    Saveable::internalRegisterSaveable("DTree", Saveable::makeFactory<DTree>());

const std::string DEPTH_ERROR =
    "DTree supports trees of depth at most " + std::to_string(DTreeNode::MAX_DEPTH);

// This name ties a node to its input tile: feature 3 is "x3" in both. The code that builds nodes
// and the code that builds input maps must go on sharing it, since doComparisons looks tiles up by
// name.
std::string varNameOf(int feature)
{
  return "x" + std::to_string(feature);
}

// The depth of the deepest node of a tree whose children come after their
// parents (checked by the callers).
int treeDepth(const std::vector<int32_t>& left,
              const std::vector<int32_t>& right,
              const std::vector<bool>& isLeaf)
{
  // One forward pass is enough, because a parent's depth is final before its children are reached.
  // For left = {1, -1, -1} and right = {2, -1, -1} the depths are 0, 1, 1 and the result is 1. The
  // child indexes of leaves are not used, as they may be -1.
  std::vector<int> depth(left.size(), 0);
  int res = 0;
  for (size_t i = 0; i < left.size(); ++i) {
    res = std::max(res, depth[i]);
    if (!isLeaf[i]) {
      depth[left[i]] = depth[i] + 1;
      depth[right[i]] = depth[i] + 1;
    }
  }
  return res;
}

// A JSON number truncated toward zero to an int32; refuses what does not fit.
int32_t truncatedIndex(double v, const std::string& path)
{
  const double t = std::trunc(v);
  // The condition is written as a negated range test so that NaN, for which both comparisons are
  // false, is refused too. A value of 2.9 gives 2 and -0.5 gives 0.
  if (!(t >= INT32_MIN && t <= INT32_MAX))
    throw std::invalid_argument("DTree: the tree file " + path + " holds the index " +
                                std::to_string(v) + ", which does not fit an int32");
  return static_cast<int32_t>(t);
}

} // namespace

// The cache may be null. Nodes built by fillTreeNodes then get no code, and each keeps a threshold
// of its own.
DTree::DTree(const HeContext& he, std::shared_ptr<DTreeCache> cache)
    : HeModel(he), cache(std::move(cache))
{
}

DTree::~DTree() = default;

void DTree::init(const PlainModel& plainModel,
                 const HeProfile& profile,
                 const PlainInputs& /*inputs*/)
{
  // The cast to a reference throws std::bad_cast if the model is not a DTreePlain. This and the
  // explicit checks that follow come before the first field is written.
  const DTreePlain& plain = dynamic_cast<const DTreePlain&>(plainModel);
  validateTileLayout(profile.getTileLayout());
  plain.validateStructure("DTree");
  std::vector<bool> isLeaf;
  for (int32_t left : plain.getLeftChildren())
    isLeaf.push_back(left < 0);
  if (treeDepth(plain.getLeftChildren(), plain.getRightChildren(), isLeaf) >
      DTreeNode::MAX_DEPTH)
    throw std::invalid_argument(DEPTH_ERROR);
  if (!plain.getFeaturesManager())
    throw std::runtime_error("DTree: the plain tree has no features manager");

  numNodes = plain.getNumNodes();
  numFeatures = plain.getNumFeatures();
  // The batch size is left open as -1. The second dimension counts the features the tree uses, not
  // all it was trained with: a tree that uses 3 of 10 features expects 3 columns, which parseInput
  // checks.
  mutableInputsHeTensorMetadata().at(0).plainShape.setShape(
      {-1, static_cast<int>(plain.getUsedFeatures().size())});
  featuresManager = plain.getFeaturesManager();
  const int fRep = plain.getHyperParams().fRep();
  const int gRep = plain.getHyperParams().gRep();
  // The evaluator comes from the features manager, and fillTreeNodes maps thresholds through the
  // same manager, so featuresManager has to be set before both.
  evaluator = featuresManager->createEvaluator(getHeContext(), gRep, fRep);
  fillTreeNodes(getHeContext(), plain, getBaseChainIndex());
}

// There is a single mode, with samples along dimension 0 of input and output. Dimension 1 is
// degenerate, in line with the tile layout [slots, 1] that validateTileLayout demands.
std::vector<ModelMode> DTree::getModelModes(const PlainModel& /*plain*/) const
{
  ModelMode m;
  m.name = "DEFAULT";
  m.tileDims = 2;
  m.inputsBatchDim = 0;
  m.outputsBatchDim = 0;
  m.minNumSlots = -1;
  m.degenerateDims = {1};
  return {m};
}

std::map<int, int> DTree::getUsedTiles() const
{
  validateInit();
  if (!root)
    return {};
  return root->getUsedTiles();
}

std::shared_ptr<PlainModel> DTree::getPlainModel() const
{
  return std::make_shared<DTreePlain>();
}

std::shared_ptr<ModelIoEncoderImpl> DTree::createIoEncoderImpl() const
{
  // The features manager is set by init and is not part of the saved data, so a tree that was
  // loaded has none and is refused here.
  if (!featuresManager)
    throw std::runtime_error(
        "creating ModelIoEncoder failed: This DTree model was loaded from a "
        "buffer. Creating a ModelIoEncoder is only supported for a DTree model "
        "initialized from plain files.");
  auto res = std::make_shared<XGBoostIoEncoderImpl>(*this, usedFeatures);
  res->setFeaturesManager(featuresManager);
  return res;
}

// The returned base pointer lets nodes and leaves hold either kind of tile: a ciphertext in
// encrypted mode, an encoded plaintext otherwise.
std::shared_ptr<Tile> DTree::encodeAndEncryptIfNeeded(double value, int chainIndex) const
{
  const Encoder enc(getHeContext());
  if (getIsEncryptedMode()) {
    auto t = std::make_shared<CTile>(getHeContext());
    enc.encodeEncrypt(*t, value, chainIndex);
    return t;
  }
  auto t = std::make_shared<PTile>(getHeContext());
  enc.encode(*t, value, chainIndex);
  return t;
}

void DTree::encodeEncryptThreshold(CTile& tile, double value, int chainIndex) const
{
  Encoder(tile.getHeContext()).encodeEncrypt(tile, value, chainIndex);
}

// Each column becomes one tile named after its position, so column 2 is stored as "x2". The input
// must therefore have a column for each feature number up to the highest one used, unlike the
// tensor given to parseInput, which has columns for the used features alone. Entries already in
// the map under the same name are replaced.
void DTree::encodeEncryptInput(std::map<std::string, CTile>& out,
                               const DoubleTensor& input) const
{
  const Encoder enc(getHeContext());
  for (int i = 0; i < input.getDimSize(1); ++i) {
    const std::vector<double> column = input.getSlice(1, i, 1).getFlattened(true);
    CTile tile(getHeContext());
    enc.encodeEncrypt(tile, column, -1);
    out.insert_or_assign(varNameOf(i), tile);
  }
}

void DTree::fillTreeNodes(const HeContext& he, const DTreePlain& plain, int chainIndex)
{
  const int n = plain.getNumNodes();
  const auto& left = plain.getLeftChildren();
  const auto& right = plain.getRightChildren();
  const auto& features = plain.getSplitIndices();
  const auto& conditions = plain.getSplitConditions();
  std::vector<std::shared_ptr<DTreeNode>> nodes;
  nodes.reserve(n);
  int leafCounter = 0;
  std::set<int> used;
  // Nodes are created in a first loop and linked in a second, since a node's children may not
  // exist yet when it is created. Leaves are numbered in the order they are met: if nodes 1, 3 and
  // 4 are leaves, their leaf indexes are 0, 1 and 2.
  for (int i = 0; i < n; ++i) {
    // At a leaf this number is the leaf's value; at an internal node it is the split threshold,
    // which the features manager still has to map.
    double v = conditions[i];
    if (left[i] == -1 || left[i] < 0) {
      nodes.push_back(std::make_shared<DTreeLeaf>(he, leafCounter++,
                                                  encodeAndEncryptIfNeeded(v, chainIndex)));
      continue;
    }
    v = featuresManager->mapThresholdValue(v, features[i]);
    auto node = std::make_shared<DTreeNode>(he, varNameOf(features[i]), nullptr);
    used.insert(features[i]);
    if (cache)
      node->setNodeCode(plain.getNodeCode(i));
    // A node with a code stores no threshold of its own. The threshold goes into the cache under
    // that code, and nodes with equal codes share the one entry, so it is encoded just once. Codes
    // are set only when there is a cache, which is why the second branch may use it unchecked.
    if (node->getNodeCode().empty()) {
      node->setThreshold(encodeAndEncryptIfNeeded(v, chainIndex));
    } else if (!cache->hasEntry(node->getNodeCode())) {
      cache->addEntry(node->getNodeCode(), encodeAndEncryptIfNeeded(v, chainIndex));
    }
    nodes.push_back(node);
  }
  for (int j = 0; j < n; ++j)
    if (left[j] >= 0) {
      nodes[j]->setLeftChild(nodes.at(left[j]));
      nodes[j]->setRightChild(nodes.at(right[j]));
    }
  usedFeatures.insert(used.begin(), used.end());
  // The links have to be complete at this point, because both calls walk the tree from the root.
  setRoot(nodes.at(0));
  fillAllNodesVec();
}

void DTree::initFromJsonFile(const std::string& path)
{
  std::ifstream file = FileUtils::openIfstream(path, std::ios_base::binary,
                                               std::ios_base::badbit | std::ios_base::failbit);
  JsonWrapper json;
  json.load(file);
  const JsonSubtree tree = json.getRoot().getChild("tree_");
  const int n = tree.getInt("node_count");
  const std::vector<JsonSubtree> entries = tree.getArrayChild("nodes");
  const std::string who = "DTree: the tree file " + path;
  // The count may be smaller than the list; the entries past the first n are then ignored.
  if (n < 1 || static_cast<size_t>(n) > entries.size())
    throw std::invalid_argument(who + " has \"node_count\" " + std::to_string(n) +
                                ", outside [1, " + std::to_string(entries.size()) +
                                "] (the entries of \"nodes\")");
  std::vector<int32_t> left(n), right(n), feature(n);
  std::vector<double> threshold(n);
  std::vector<bool> isLeaf(n);
  for (int i = 0; i < n; ++i) {
    const std::vector<double> v = entries[i].getDoubleArray("");
    // The first four numbers are the left child, the right child, the feature and the threshold.
    // Further numbers in an entry are ignored.
    if (v.size() < 4)
      throw std::invalid_argument(who + ": entry " + std::to_string(i) + " of \"nodes\" holds " +
                                  std::to_string(v.size()) + " numbers, at least 4 are expected");
    left[i] = truncatedIndex(v[0], path);
    right[i] = truncatedIndex(v[1], path);
    feature[i] = truncatedIndex(v[2], path);
    threshold[i] = v[3];
    // A leaf is recognised by equal child indexes, for example -1 and -1. Its indexes are not
    // followed, so they are not range-checked either.
    isLeaf[i] = left[i] == right[i];
  }
  std::vector<bool> hasParent(n, false);
  for (int i = 0; i < n; ++i) {
    if (isLeaf[i])
      continue;
    for (int32_t child : {left[i], right[i]}) {
      // The range test must come first, since child then indexes hasParent. Requiring children
      // after their parents rules out cycles, and one parent per node rules out shared subtrees.
      // treeDepth relies on the same order.
      if (child < 0 || child >= n)
        throw std::invalid_argument(who + ": node " + std::to_string(i) + " has the child index " +
                                    std::to_string(child) + ", outside the node list [0, " +
                                    std::to_string(n) + ")");
      if (child <= i)
        throw std::invalid_argument(who + ": node " + std::to_string(i) + " has the child index " +
                                    std::to_string(child) + ", which is not after its parent");
      if (hasParent[child])
        throw std::invalid_argument(who + ": node " + std::to_string(child) + " has two parents");
      hasParent[child] = true;
    }
    // Tested for internal nodes alone; leaves have already been skipped, so a negative feature
    // number in a leaf entry is accepted.
    if (feature[i] < 0)
      throw std::invalid_argument(who + ": node " + std::to_string(i) + " tests the feature " +
                                  std::to_string(feature[i]) + ", which is negative");
  }
  if (treeDepth(left, right, isLeaf) > DTreeNode::MAX_DEPTH)
    throw std::invalid_argument(DEPTH_ERROR);

  const HeContext& he = getHeContext();
  const Encoder enc(he);
  std::vector<std::shared_ptr<DTreeNode>> nodes;
  int leafCounter = 0;
  for (int i = 0; i < n; ++i) {
    if (isLeaf[i]) {
      auto value = std::make_shared<CTile>(he);
      enc.encodeEncrypt(*value, -1, -1);
      nodes.push_back(std::make_shared<DTreeLeaf>(he, leafCounter++, value));
    } else {
      nodes.push_back(std::make_shared<DTreeNode>(he));
    }
  }
  for (int j = 0; j < n; ++j) {
    if (isLeaf[j])
      continue;
    nodes[j]->setLeftChild(nodes[left[j]]);
    nodes[j]->setRightChild(nodes[right[j]]);
    auto t = std::make_shared<CTile>(he);
    encodeEncryptThreshold(*t, threshold[j], -1);
    nodes[j]->setThreshold(t);
    nodes[j]->setVarName(varNameOf(feature[j]));
  }
  setRoot(nodes[0]);
  fillAllNodesVec();
}

// Call this only once the child links are set, as the map from leaf index to leaf is collected by
// walking down from the root. fillAllNodesVec has to follow, or allNodes still describes the
// previous tree.
void DTree::setRoot(const std::shared_ptr<DTreeNode>& newRoot)
{
  root = newRoot;
  leaves = root->getAllLeaves();
}

// Collects the internal nodes, which are the ones that need a comparison. The list stays empty for
// a tree that is a single leaf. The root is added by hand, and getSubTreeNodes appends the nodes
// below it.
void DTree::fillAllNodesVec()
{
  allNodes.clear();
  if (!root || root->isLeaf())
    return;
  allNodes.push_back(root);
  root->getSubTreeNodes(allNodes);
}

// Runs before the parallel loop, so that a missing feature is reported by name instead of as a
// failed map lookup inside a worker.
void DTree::verifyAllVariableValuesExist(const std::map<std::string, CTile>& inputs) const
{
  for (const auto& node : allNodes)
    if (inputs.count(node->getVarName()) == 0)
      throw std::runtime_error("DTree: Classification failed because value of the variable: " +
                               node->getVarName() + " is not found in the given input.");
}

void DTree::doComparisons(const std::map<std::string, CTile>& inputs,
                          const std::shared_ptr<DTreeNodeEvaluator>& eval) const
{
  KestrovaTimer section("DTree::doComparisons");
  // Catches a tree whose root was set without a following fillAllNodesVec, which would otherwise
  // go through without a single comparison.
  if (root && !root->isLeaf())
    always_assert(!allNodes.empty());
  verifyAllVariableValuesExist(inputs);
  // Each iteration writes to its own node only, so the node results need no lock here. The method
  // is const but changes the nodes through their pointers, which is why predict holds the
  // prediction lock around it.
  ParallelUtils::parallelFor(static_cast<long>(allNodes.size()), [&](long i) {
    DTreeNode& node = *allNodes[i];
    const CTile& x = inputs.at(node.getVarName());
    // Nodes with a code get their result from the cache and do not use eval. The calculated flag
    // is kept on the node for printPredictStats.
    if (!node.getNodeCode().empty()) {
      if (!cache)
        throw std::invalid_argument("DTree: node " + node.getVarName() + " has the code " +
                                    node.getNodeCode() +
                                    ", but the tree has no comparison cache");
      bool calculated = false;
      const std::shared_ptr<CTile> res =
          cache->calcComparisonResult(node.getNodeCode(), x, calculated);
      node.setCompRes(*res);
      node.setCompResCalculated(calculated);
    } else {
      node.setCompRes(eval->compare(x, *node.getThreshold()));
    }
  });
}

std::map<int, CTile> DTree::classify(const std::map<std::string, CTile>& inputs,
                                     const std::shared_ptr<DTreeNodeEvaluator>& eval) const
{
  if (!root)
    return {};
  if (root->isLeaf()) {
    const auto leaf = std::dynamic_pointer_cast<DTreeLeaf>(root);
    always_assert(leaf != nullptr);
    CTile score(getHeContext());
    Encoder(getHeContext()).encodeEncrypt(score, std::vector<double>(), -1);
    std::map<int, CTile> res;
    res.emplace(leaf->getLeafIndex(), score);
    return res;
  }
  // The walk starts with an empty score tile, since no comparison lies above the root. predict
  // calls doComparisons beforehand, so the nodes already carry their results for this input.
  CTile currentScore(getHeContext());
  return root->classify(inputs, currentScore, false, eval);
}

void DTree::predict(CTile& out,
                    const std::map<std::string, CTile>& inputs,
                    const std::shared_ptr<DTreeNodeEvaluator>& eval) const
{
  // The nodes' comparison results (and the cache's) hold this prediction's values.
  const std::unique_lock<std::mutex> lock = lockPredictionState();
  // Started after the lock is taken, so time spent waiting for another prediction is not counted.
  Timer timer(lastPredictTime);
  KestrovaTimer section("DTree::predict");
  if (&out.getHeContext() != &getHeContext())
    throw std::invalid_argument("DTree::predict: the output tile belongs to another context");
  validateOwnContext(getHeContext(), inputs);
  if (!root)
    throw std::runtime_error("DTree has no nodes; build or load the tree first");
  // A tree of one leaf gives the same answer for any input, so neither the inputs nor an evaluator
  // are needed. The leaf value may be a plain tile, hence the call that encrypts it into out.
  if (root->isLeaf()) {
    const auto rootCasted = std::dynamic_pointer_cast<DTreeLeaf>(root);
    always_assert(rootCasted);
    Encoder(getHeContext()).encryptTile(out, *rootCasted->getValue());
    return;
  }
  if (!eval)
    throw std::runtime_error("DTree has no node evaluator");
  doComparisons(inputs, eval);
  KestrovaTimer leavesSection("DTree::leaves");
  const std::map<int, CTile> scores = classify(inputs, eval);
  // The parallel loop needs access by position, which a map does not offer. The pointers stay
  // valid because scores is not changed while the loop runs.
  std::vector<std::pair<int, const CTile*>> items;
  for (const auto& [index, score] : scores)
    items.emplace_back(index, &score);
  std::mutex sumMutex;
  ParallelUtils::parallelFor(static_cast<long>(items.size()), [&](long i) {
    const std::shared_ptr<DTreeLeaf>& leaf = leaves.at(items[i].first);
    CTile t = eval->computeLeafOutput(*items[i].second, *leaf->getValue(), leaf->getDepth());
    // The costly leaf output is computed outside the lock, and only the summing is serialised. The
    // first finished leaf is moved into out and the others are added, so out has to be empty on
    // entry; a filled tile would be added to the result.
    std::lock_guard<std::mutex> lock(sumMutex);
    if (out.isEmpty())
      out = std::move(t);
    else
      out.add(t);
  });
}

// Handles one map per batch tile, one after the other, with the tree's own evaluator. Each result
// starts as an empty tile, as the summing in the single-tile predict needs.
std::vector<CTile> DTree::predict(
    const std::vector<std::map<std::string, CTile>>& inputsPerBatch) const
{
  std::vector<CTile> res(inputsPerBatch.size(), CTile(getHeContext()));
  for (size_t i = 0; i < inputsPerBatch.size(); ++i)
    predict(res[i], inputsPerBatch[i], evaluator);
  return res;
}

void DTree::parseInput(std::vector<std::map<std::string, CTile>>& out,
                       const CTileTensor& input) const
{
  const TTShape shape = input.getShape();
  validateTileLayout(shape);
  const int n = shape.getDim(0).getExternalSize();
  const int columns = shape.getDim(1).getExternalSize();
  if (columns != static_cast<int>(usedFeatures.size()))
    throw std::invalid_argument("DTree: the input holds " + std::to_string(columns) +
                                " feature columns, while the tree uses " +
                                std::to_string(usedFeatures.size()) + " features");
  out.assign(n, {});
  int k = 0;
  // The set iterates in ascending order, so column k belongs to the k-th smallest used feature.
  // With usedFeatures = {2, 5}, column 0 is stored as "x2" and column 1 as "x5". Each tile along
  // the batch dimension gets a map of its own.
  for (int f : usedFeatures) {
    for (int j = 0; j < n; ++j)
      out[j].insert_or_assign(varNameOf(f),
                              input.getTileByFlatIndex(input.tileIndsToFlatInd({j, k})));
    ++k;
  }
}

void DTree::parseOutput(std::shared_ptr<CTileTensor>& out,
                        const std::vector<CTile>& tiles,
                        int batchSize) const
{
  out = std::make_shared<CTileTensor>(getHeContext());
  TTShape shape({getHeContext().slotCount(), 1});
  shape.setOriginalSizes({batchSize, 1});
  // The tree is evaluated in every slot, including those past the end of the batch, so they cannot
  // be taken to be zero. With 8 slots and a batch of 5, the last 3 slots are marked as unknown.
  for (int d = 0; d < shape.getNumDims(); ++d)
    if (shape.getDim(d).getNumUnusedSlots() > 0)
      shape.getDim(d).setUnusedSlotsUnknown();
  *out = CTileTensor::internalCreateFromCTileVector(getHeContext(), shape, tiles);
}

HeModel::COutputs DTree::predictImpl(const CInputs& inputs) const
{
  always_assert(inputs.size() == 1);
  // The true batch size is read from the input shape here, because the maps and tiles passed on
  // below no longer carry it.
  const int batchSize = inputs[0]->getShape().getOriginalSizes(false).at(0);
  std::vector<std::map<std::string, CTile>> maps;
  parseInput(maps, *inputs[0]);
  const std::vector<CTile> tiles = predict(maps);
  std::shared_ptr<CTileTensor> out;
  parseOutput(out, tiles, batchSize);
  return {out};
}

// Checked both for the profile at init and for each input tensor. A tile must span all slots along
// the batch and a single feature, since doComparisons takes a whole tile as the values of one
// variable.
void DTree::validateTileLayout(const TTShape& shape) const
{
  if (shape.getNumDims() != 2)
    shape.reportError("a 2-dimensional tile layout is expected", -1);
  const int slots = getHeContext().slotCount();
  if (shape.getTileSizes() != std::vector<int>{slots, 1})
    shape.reportError("a tile layout of [" + std::to_string(slots) + ", 1] is expected", -1);
}

int DTree::getMaxDepth() const
{
  int res = 0;
  for (const auto& [index, leaf] : leaves)
    res = std::max(res, leaf->getDepth());
  return res;
}

void DTree::printPredictStats() const
{
  // Here cached counts the nodes that have a code, and calculated counts those among them whose
  // flag was set at their last comparison. The node total leaves out the leaves.
  int cached = 0;
  int calculated = 0;
  for (const auto& node : allNodes)
    if (!node->getNodeCode().empty()) {
      ++cached;
      if (node->getCompResCalculated())
        ++calculated;
    }
  std::cout << "Leaves: " << leaves.size() << ", nodes=" << allNodes.size()
            << " cached=" << cached << " calculated=" << calculated << std::endl;
  std::cout << "Last predict time: " << static_cast<double>(lastPredictTime) * 0.0009765625
            << " millis" << std::endl;
}

void DTree::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DTree", title);
  out << std::endl;
  if (!isInitialized())
    return;
  out << numNodes << " nodes." << std::endl;
  out << leaves.size() << " leaves." << std::endl;
  out << "max depth = " << getMaxDepth() << std::endl;
  out << usedFeatures.size() << " used features." << std::endl;
  out << "Expecting input of shape [batch," << usedFeatures.size() << "]." << std::endl;
  out << "Returning output of shape [1,batch], where the i'th element is the output "
         "value of the leaf reached by the i'th input sample."
      << std::endl;
}

// The check for a root is what allows saveImpl to use root without testing it.
void DTree::validateSave() const
{
  validateInit();
  if (!root)
    throw std::runtime_error("DTree: cannot save a tree without nodes");
  HeModel::validateSave();
}

void DTree::saveImpl(std::ostream& out) const
{
  validateSave();
  HeModel::saveImpl(out);
  // The flag precedes the root so that loading knows which class to create before reading it. The
  // evaluator has a flag of its own because it may be absent. loadImpl reads the fields in this
  // same order, so the two must change together.
  BinIoUtils::writeBool(out, root->isLeaf());
  root->save(out);
  BinIoUtils::writeBool(out, evaluator != nullptr);
  if (evaluator)
    evaluator->save(out);
  BinIoUtils::writeInt32Vector(out, std::vector<int>(usedFeatures.begin(), usedFeatures.end()));
  BinIoUtils::writeInt32(out, numNodes);
  BinIoUtils::writeInt32(out, numFeatures);
}

void DTree::loadImpl(std::istream& in)
{
  HeModel::loadImpl(in);
  // Everything below is read into locals and checked before this tree's own fields are assigned.
  // The base has already been loaded by then, so a failure has to discard it as well before the
  // exception goes on.
  try {
    const HeContext& he = getHeContext();
    const bool rootIsLeaf = BinIoUtils::readBool(in);
    std::shared_ptr<DTreeNode> newRoot;
    if (rootIsLeaf)
      newRoot = std::make_shared<DTreeLeaf>(he);
    else
      newRoot = std::make_shared<DTreeNode>(he);
    newRoot->load(in);
    std::shared_ptr<DTreeNodeEvaluator> newEvaluator;
    if (BinIoUtils::readBool(in)) {
      newEvaluator = std::make_shared<DTreeDefaultEvaluator>(he);
      newEvaluator->load(in);
    }
    const std::vector<int> features = BinIoUtils::readInt32Vector(in, maxUsedFeatures);
    // Strictly ascending order also excludes duplicates: {2, 5, 5} is refused at entry 2. The
    // order matters because parseInput matches input columns to features by their position in it.
    for (size_t i = 0; i < features.size(); ++i)
      if (features[i] < 0 || (i > 0 && features[i] <= features[i - 1]))
        throw std::invalid_argument(
            "DTree: the saved used features are not ascending, non-negative indexes (entry " +
            std::to_string(i) + " is " + std::to_string(features[i]) + ")");
    const int32_t newNumNodes = BinIoUtils::readInt32(in);
    const int32_t newNumFeatures = BinIoUtils::readInt32(in);
    if (newNumNodes < 0 || newNumFeatures < 0)
      throw std::invalid_argument("DTree: the saved numbers of nodes (" +
                                  std::to_string(newNumNodes) + ") and features (" +
                                  std::to_string(newNumFeatures) + ") must not be negative");

    // A scratch tree derives the leaf map and the node list from the new root, so they can be
    // checked while this tree still holds its old ones.
    DTree loaded(he);
    loaded.setRoot(newRoot);
    loaded.fillAllNodesVec();
    // A full binary tree has one leaf more than internal nodes; fewer leaves
    // in the map means two leaves share an index, and one output would be lost.
    if (!rootIsLeaf && loaded.leaves.size() != loaded.allNodes.size() + 1)
      throw std::invalid_argument("DTree: the saved tree has " +
                                  std::to_string(loaded.allNodes.size()) +
                                  " internal nodes but " + std::to_string(loaded.leaves.size()) +
                                  " distinct leaf indexes");

    root = newRoot;
    leaves = std::move(loaded.leaves);
    allNodes = std::move(loaded.allNodes);
    evaluator = newEvaluator;
    usedFeatures = std::set<int>(features.begin(), features.end());
    numNodes = newNumNodes;
    numFeatures = newNumFeatures;
    // A manager left from an earlier init belongs to the replaced tree. Without one,
    // createIoEncoderImpl refuses instead of building an encoder that does not match.
    featuresManager.reset();
  } catch (...) {
    discardLoadedBase();
    throw;
  }
}

} // namespace kestrova
