/*
 * Encodes a plain model of boosted trees, grouped by class, and predicts on encrypted input by
 * adding up the outputs of each class's trees. The input tensor becomes one map per batch tile,
 * from variable name to tile; predict runs the trees on each map, and parseOutput packs the sums
 * into a tensor. Trees stay in memory or, with a storage attached, are written out while encoding
 * and read back while predicting. The trees share a comparison cache, cleared between batch tiles.
 * Loading fills a separate set of fields and commits it only when complete.
 */
#include "ai/decision_tree/XGBoost.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "ai/PlainModel.h"
#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/Storage.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// Registers the class through static initialisation; nothing reads the variable itself.
[[maybe_unused]] const bool xgboostRegistered =
    Saveable::internalRegisterSaveable("XGBoost", Saveable::makeFactory<XGBoost>());

constexpr long XGB_MAX_TREE_NAME_LENGTH = 10240;

// Tree nodes name their variable in the same form, "x" plus the feature index. Changing one side
// alone would break the lookup of inputs.
std::string xgbVariableName(int feature)
{
  return "x" + std::to_string(feature);
}

} // namespace

// The fields of a record being loaded, taken by the model only when the
// whole record was read.
struct XGBoost::Fields
{
  int32_t reserved0 = 0;
  int32_t numClasses = 0;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  int32_t reserved3 = 0;
  int32_t numFeatures = 0;
  // Tells the catch blocks whether HeModel::loadImpl had finished, and so whether the base part
  // has to be discarded.
  bool baseLoaded = false;
  std::set<int> usedFeatures;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  std::vector<std::string> treeNames;
  std::shared_ptr<DTreeCache> cache;
  std::vector<std::vector<std::shared_ptr<DTree>>> trees;
};

XGBoost::XGBoost() = default;

XGBoost::XGBoost(const HeContext& he, const std::shared_ptr<DTreeNodeEvaluator>& evaluator)
    : HeModel(he), evaluator(evaluator)
{
}

XGBoost::~XGBoost() = default;

void XGBoost::init(const PlainModel& plainModel,
                   const HeProfile& profile,
                   const PlainInputs& /*inputs*/)
{
  // A cast to a reference throws std::bad_cast when the plain model is of another class.
  const XGBoostPlain& plain = dynamic_cast<const XGBoostPlain&>(plainModel);
  validateTileLayout(profile.getTileLayout());
  // Columns stand for used features only: if the trees test 3 of 10 features, the input has 3
  // columns. The -1 leaves the batch size open.
  mutableInputsHeTensorMetadata().at(0).plainShape.setShape(
      {-1, static_cast<int>(plain.getUsedFeatures().size())});
  if (!plain.getFeaturesManager())
    throw std::runtime_error("XGBoost: the plain model has no features manager");
  // A failed initialisation leaves the model's own fields as constructed.
  try {
    featuresManager = plain.getFeaturesManager();
    const int fRep = plain.getHyperParams().fRep();
    const int gRep = plain.getHyperParams().gRep();
    evaluator = featuresManager->createEvaluator(getHeContext(), gRep, fRep);
    encodeTrees(getHeContext(), plain);
  } catch (...) {
    // numClasses only grows and usedFeatures is only added to while encoding, so leftovers of a
    // failed attempt would otherwise carry over into the next one.
    featuresManager.reset();
    trees.clear();
    treeNames.clear();
    usedFeatures.clear();
    cache.reset();
    numClasses = 0;
    numFeatures = 0;
    throw;
  }
}

void XGBoost::encodeTrees(const HeContext& he, const XGBoostPlain& plain)
{
  // One cache serves all trees, so that a comparison shared by nodes of different trees can be
  // reused.
  cache = std::make_shared<DTreeCache>(he, evaluator);
  const auto& plainTrees = plain.getTrees();
  for (size_t c = 0; c < plainTrees.size(); ++c)
    for (size_t t = 0; t < plainTrees[c].size(); ++t) {
      const DTreePlain& p = *plainTrees[c][t];
      auto tree = std::make_shared<DTree>(he, cache);
      if (getIsEncryptedMode())
        tree->encodeEncrypt(p, getProfile(), {});
      else
        tree->encode(p, getProfile(), {});
      const auto& left = p.getLeftChildren();
      const auto& split = p.getSplitIndices();
      for (size_t i = 0; i < left.size(); ++i)
        if (left[i] != -1)
          usedFeatures.insert(split[i]);
      if (c == 0 && t == 0)
        numFeatures = tree->getNumFeatures();
      // The tree must be fully encoded by now, because addTree may write it to the storage at once
      // and keep no reference.
      addTree(tree, static_cast<int>(t), static_cast<int>(c));
      if (isVerbose() && ((t + 1) % 10 == 0 || t + 1 == plainTrees[c].size()))
        std::cout << "Encrypted class " << c + 1 << " / " << plainTrees.size() << " tree "
                  << t + 1 << " / " << plainTrees[c].size() << std::endl;
    }
}

void XGBoost::addTree(const std::shared_ptr<DTree>& tree, int t, int c)
{
  if (c < 0 || c >= maxNumClasses || t < 0)
    throw std::invalid_argument("XGBoost::addTree: the class index " + std::to_string(c) +
                                " must lie in [0, " + std::to_string(maxNumClasses) +
                                ") and the tree index " + std::to_string(t) +
                                " must not be negative");
  // Follows the highest class index seen: adding a tree of class 2 first gives 3 classes.
  numClasses = std::max(numClasses, c + 1);
  if (isOutputStorageAttached()) {
    // Class 2 and tree 5 give tree-2-5, so a name is unique as long as each pair of indexes is
    // added once.
    const std::string name = "tree-" + std::to_string(c) + "-" + std::to_string(t);
    getOutputStorage()->writeBuffer(name, tree->getClassNameImpl(), [&](std::ostream& out) {
      // Goes before the tree because predict reads it first, to know which class sum the tree
      // belongs to.
      BinIoUtils::writeInt32(out, c);
      tree->save(out);
    });
    // Only the name is kept. The trees member stays untouched, so memory does not grow with the
    // encoded trees.
    treeNames.push_back(name);
    return;
  }
  if (trees.size() < static_cast<size_t>(c) + 1)
    trees.resize(c + 1);
  // The position follows the order of the calls; t serves only the check above and the storage
  // name.
  trees[c].push_back(tree);
}

// Offers a single mode, with samples along dimension 0 for input and output, in line with the
// layout that validateTileLayout demands.
std::vector<ModelMode> XGBoost::getModelModes(const PlainModel& /*plain*/) const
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

void XGBoost::validateTileLayout(const TTShape& shape) const
{
  if (shape.getNumDims() != 2)
    shape.reportError("a 2-dimensional tile layout is expected", -1);
  const int slots = getHeContext().slotCount();
  // Each tile holds one feature for as many samples as there are slots, so one tree evaluation
  // serves them all. With 4096 slots the accepted layout is [4096, 1].
  if (shape.getTileSizes() != std::vector<int>{slots, 1})
    shape.reportError("a tile layout of [" + std::to_string(slots) + ", 1] is expected", -1);
}

void XGBoost::validateInputTensor(const DoubleTensor& input) const
{
  if (input.order() != 2)
    throw std::invalid_argument(
        "Two dimensional input tensor is expected. The given tensor has " +
        std::to_string(input.order()) + " dimensions");
}

// Adds up the counts of the trees held in memory for each chain index; trees written to a storage
// add nothing.
std::map<int, int> XGBoost::getUsedTiles() const
{
  validateInit();
  std::map<int, int> res;
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees)
      for (const auto& [ci, count] : tree->getUsedTiles())
        res[ci] += count;
  return res;
}

HeModel::COutputs XGBoost::predictImpl(const CInputs& inputs) const
{
  always_assert(inputs.size() == 1);
  // Kept for parseOutput, since the maps tell only the number of batch tiles and not how many
  // samples fill the last one.
  const int batchSize = inputs[0]->getShape().getOriginalSizes(false).at(0);
  std::vector<std::map<std::string, CTile>> maps;
  parseInput(maps, *inputs[0]);
  const std::vector<std::vector<CTile>> results = predict(maps);
  std::shared_ptr<CTileTensor> out;
  parseOutput(out, results, batchSize);
  return {out};
}

void XGBoost::parseInput(std::vector<std::map<std::string, CTile>>& out,
                         const CTileTensor& input) const
{
  const TTShape shape = input.getShape();
  validateTileLayout(shape);
  shape.validateDimExists(0);
  // Counts tiles, not samples: 5000 samples in tiles of 4096 slots give 2.
  const int n = shape.getDim(0).getExternalSize();
  const int columns = shape.getDim(1).getExternalSize();
  if (columns != static_cast<int>(usedFeatures.size()))
    throw std::invalid_argument("XGBoost: the input holds " + std::to_string(columns) +
                                " feature columns, while the model uses " +
                                std::to_string(usedFeatures.size()) + " features");
  out.assign(n, {});
  int k = 0;
  // Column k belongs to the k-th used feature in ascending order: with used features 2, 5 and 7,
  // column 1 becomes x5. The input must have been reduced to these columns in the same order, as
  // only their number is checked.
  for (int f : usedFeatures) {
    for (int b = 0; b < n; ++b)
      out[b].insert_or_assign(xgbVariableName(f),
                              input.getTileByFlatIndex(input.tileIndsToFlatInd({b, k})));
    ++k;
  }
}

std::vector<std::vector<CTile>> XGBoost::predict(
    const std::vector<std::map<std::string, CTile>>& maps) const
{
  KestrovaTimer section("XGBoost::predict");
  // The trees held in memory keep this prediction's comparisons, and so does
  // the cache: those predictions run one at a time. Trees read from a storage
  // are this call's own, and so is a copy of the cache: those predictions
  // share nothing and hold no lock while the storage reads (a storage may run
  // the caller's Python code, which must never wait for another prediction).
  const bool fromStorage = isInputStorageAttached();
  std::unique_lock<std::mutex> lock;
  if (!fromStorage)
    lock = lockPredictionState();
  const std::shared_ptr<DTreeCache> callCache =
      fromStorage && cache ? cache->copyWithoutResults() : cache;
  // Falls to the lowest chain index of any tree result and is final only after the last tree.
  int minCi = getBaseChainIndex();
  const int n = static_cast<int>(maps.size());
  std::vector<std::vector<CTile>> results(numClasses,
                                          std::vector<CTile>(n, CTile(getHeContext())));
  for (int b = 0; b < n; ++b) {
    // Cached comparisons belong to the samples of one batch tile; kept for the next tile, they
    // would give it results of other samples.
    if (callCache)
      callCache->clearResults();
    if (fromStorage) {
      const int count = static_cast<int>(treeNames.size());
      // Each tree is read again for each batch tile, so only one is held at a time, at the price
      // of n times count reads.
      for (int k = 0; k < count; ++k) {
        int32_t c = 0;
        std::shared_ptr<DTree> tree;
        getInputStorage()->readBuffer(treeNames[k], "DTree", [&](std::istream& in) {
          c = BinIoUtils::readInt32(in);
          // Tested before the tree is loaded, because c indexes results afterwards.
          if (c < 0 || c >= numClasses)
            throw std::invalid_argument("XGBoost: the tree buffer " + treeNames[k] +
                                        " holds the class index " + std::to_string(c) +
                                        ", outside [0, " + std::to_string(numClasses) + ")");
          tree = Saveable::loadAndVerifyClass<DTree>(getHeContext(), in, "DTree");
        });
        addTreeContribution(results, minCi, *tree, callCache, maps[b], c, b);
        reportStats(*tree, k, count, b, n);
      }
    } else {
      // There may be fewer tree lists than classes but not more, which addTree and loadImpl both
      // ensure, so c stays inside results.
      for (size_t c = 0; c < trees.size(); ++c)
        for (const auto& tree : trees[c])
          addTreeContribution(results, minCi, *tree, callCache, maps[b], static_cast<int>(c), b);
    }
  }
  // A class without trees sums to zero.
  const Encoder enc(getHeContext());
  for (auto& classResults : results)
    for (CTile& tile : classResults) {
      // Encrypted at minCi directly, so that it matches the other tiles without being lowered.
      if (tile.isEmpty())
        enc.encodeEncrypt(tile, 0.0, minCi);
      // Results may end at different chain indexes: with tiles at 5 and 3, all end at 3. This has
      // to wait for the loops above, and it gives the tiles of the output tensor one common index.
      tile.setChainIndex(minCi);
    }
  return results;
}

void XGBoost::addTreeContribution(std::vector<std::vector<CTile>>& results,
                                  int& minCi,
                                  DTree& tree,
                                  const std::shared_ptr<DTreeCache>& callCache,
                                  const std::map<std::string, CTile>& map,
                                  int c,
                                  int b) const
{
  // A tree just read from a storage has no link to this call's cache yet. For a tree in memory
  // this sets the model's own cache, under the lock that predict holds.
  tree.setCache(callCache);
  CTile r(getHeContext());
  tree.predict(r, map, evaluator);
  minCi = std::min(minCi, r.getChainIndex());
  CTile& target = results.at(c).at(b);
  // The first result is moved in, so no encrypted zero is needed as a starting value; r is not
  // used again after the move.
  if (target.isEmpty())
    target = std::move(r);
  else
    target.add(r);
}

void XGBoost::parseOutput(std::shared_ptr<CTileTensor>& out,
                          const std::vector<std::vector<CTile>>& results,
                          int batchSize) const
{
  out = std::make_shared<CTileTensor>(getHeContext());
  std::vector<CTile> tiles;
  // Avoids reading results[0] when the model has no class.
  const size_t numBatches = results.empty() ? 0 : results[0].size();
  // Places all batch tiles of class 0 first, then those of class 1, so the batch dimension runs
  // fastest: 2 batch tiles and 3 classes give 6 tiles.
  for (const auto& classResults : results)
    for (size_t b = 0; b < numBatches; ++b)
      tiles.push_back(classResults.at(b));
  TTShape shape({getHeContext().slotCount(), 1});
  shape.setOriginalSizes({batchSize, static_cast<int>(results.size())});
  // The trees are evaluated in every slot, also past the last sample, so the unused slots may hold
  // anything and must not be taken for zeros. 5000 samples in two tiles of 4096 slots leave 3192
  // of them.
  for (int d = 0; d < shape.getNumDims(); ++d)
    if (shape.getDim(d).getNumUnusedSlots() > 0)
      shape.getDim(d).setUnusedSlotsUnknown();
  *out = CTileTensor::internalCreateFromCTileVector(getHeContext(), shape, tiles);
}

void XGBoost::reportStats(const DTree& tree, int k, int treeCount, int b, int batchCount) const
{
  if (!isVerbose())
    return;
  KestrovaTimer::printMeasuresSummary(std::cout);
  std::cout << "Finished tree evaluation " << k + 1 << " / " << treeCount << " for batch "
            << b + 1 << " / " << batchCount << std::endl;
  std::cout << "Cache: size=" << (cache ? cache->getNumEntries() : 0) << std::endl;
  tree.printPredictStats();
  MemoryUtils::printMemoryStatus("", std::cout);
}

std::shared_ptr<PlainModel> XGBoost::getPlainModel() const
{
  return std::make_shared<XGBoostPlain>();
}

std::shared_ptr<ModelIoEncoderImpl> XGBoost::createIoEncoderImpl() const
{
  validateInit();
  // commit clears the features manager, so a loaded model ends here.
  if (!featuresManager)
    throw std::runtime_error(
        "creating ModelIoEncoder failed: This XGBoost model was loaded from a buffer. "
        "Creating a ModelIoEncoder is only supported for an XGBoost model initialized "
        "from plain files.");
  auto res = std::make_shared<XGBoostIoEncoderImpl>(*this, usedFeatures);
  res->setFeaturesManager(featuresManager);
  return res;
}

// ----- Saving and loading -----

void XGBoost::validateSave() const
{
  validateInit();
  // saveHelper dereferences both pointers.
  if (!evaluator || !cache)
    throw std::runtime_error("XGBoost: cannot save a model without its evaluator and cache");
  HeModel::validateSave();
}

// Writes the part that the metadata and the full record have in common. loadHelper must read the
// fields in exactly this order, so a change here needs the same change there.
void XGBoost::saveHelper(std::ostream& out) const
{
  validateSave();
  HeModel::saveImpl(out);
  BinIoUtils::writeDimInt(out, reserved0);
  BinIoUtils::writeDimInt(out, numClasses);
  BinIoUtils::writeInt32(out, reserved1);
  BinIoUtils::writeInt32(out, reserved2);
  BinIoUtils::writeInt32(out, reserved3);
  BinIoUtils::writeDimInt(out, numFeatures);
  BinIoUtils::writeSizeT(out, usedFeatures.size());
  // The set iterates in ascending order, which loadHelper demands.
  for (int f : usedFeatures)
    BinIoUtils::writeInt32(out, f);
  evaluator->save(out);
  BinIoUtils::writeSizeT(out, treeNames.size());
  for (const std::string& name : treeNames)
    BinIoUtils::writeString(out, name);
  cache->save(out);
}

// Reads into f instead of the model, apart from the base part, which HeModel::loadImpl puts
// directly into this object. That is why the callers have to discard the base when a later read
// throws.
void XGBoost::loadHelper(std::istream& in, Fields& f)
{
  HeModel::loadImpl(in);
  f.baseLoaded = true;
  const HeContext& he = getHeContext();
  f.reserved0 = BinIoUtils::readInt32(in);
  f.numClasses = BinIoUtils::readInt32(in);
  f.reserved1 = BinIoUtils::readInt32(in);
  f.reserved2 = BinIoUtils::readInt32(in);
  f.reserved3 = BinIoUtils::readInt32(in);
  f.numFeatures = BinIoUtils::readInt32(in);
  if (f.numClasses < 0 || f.numClasses > maxNumClasses)
    throw std::invalid_argument("XGBoost: the saved number of classes (" +
                                std::to_string(f.numClasses) + ") is outside [0, " +
                                std::to_string(maxNumClasses) + "]");
  if (f.numFeatures < 0)
    throw std::invalid_argument("XGBoost: the saved number of features (" +
                                std::to_string(f.numFeatures) + ") is negative");
  // The limit is applied before the loop, so a damaged count cannot keep it running.
  const size_t numUsed = BinIoUtils::readSizeTChecked(in, maxNumFeatures);
  int previous = -1;
  for (size_t i = 0; i < numUsed; ++i) {
    const int feature = BinIoUtils::readInt32(in);
    // Starting from -1 admits 0 as the first index. The strict order also refuses duplicates: 2,
    // 5, 5 fails at entry 2.
    if (feature <= previous)
      throw std::invalid_argument(
          "XGBoost: the saved used features are not ascending, non-negative indexes (entry " +
          std::to_string(i) + " is " + std::to_string(feature) + ")");
    previous = feature;
    f.usedFeatures.insert(feature);
  }
  f.evaluator = std::make_shared<DTreeDefaultEvaluator>(he);
  f.evaluator->load(in);
  const size_t numNames = BinIoUtils::readSizeTChecked(in, maxNumTrees);
  for (size_t i = 0; i < numNames; ++i)
    f.treeNames.push_back(BinIoUtils::readString(in, XGB_MAX_TREE_NAME_LENGTH));
  // Built on the evaluator just loaded, so it has to come after it in the record.
  f.cache = std::make_shared<DTreeCache>(he, f.evaluator);
  f.cache->load(in);
}

// Called after the last read has succeeded, so a failed load never changes the fields assigned
// here.
void XGBoost::commit(Fields&& f)
{
  reserved0 = f.reserved0;
  numClasses = f.numClasses;
  reserved1 = f.reserved1;
  reserved2 = f.reserved2;
  reserved3 = f.reserved3;
  numFeatures = f.numFeatures;
  usedFeatures = std::move(f.usedFeatures);
  evaluator = std::move(f.evaluator);
  treeNames = std::move(f.treeNames);
  cache = std::move(f.cache);
  trees = std::move(f.trees);
  // The record contains no features manager, and one from an earlier initialisation would belong
  // to another model.
  featuresManager.reset();
}

void XGBoost::saveMetadata(std::ostream& out) const
{
  // Without a storage nothing is written here; loadMetadata mirrors this by reading nothing unless
  // an input storage is attached.
  if (isOutputStorageAttached())
    saveHelper(out);
}

void XGBoost::loadMetadata(std::istream& in)
{
  if (!isInputStorageAttached())
    return;
  Fields f;
  try {
    loadHelper(in, f);
  } catch (...) {
    // The base part is already in this object, while f simply goes out of scope.
    if (f.baseLoaded)
      discardLoadedBase();
    throw;
  }
  commit(std::move(f));
}

void XGBoost::saveImpl(std::ostream& out) const
{
  saveHelper(out);
  // This count is 0 when the trees went to a storage; the names written by saveHelper then lead to
  // them.
  BinIoUtils::writeSizeT(out, trees.size());
  for (const auto& classTrees : trees) {
    BinIoUtils::writeSizeT(out, classTrees.size());
    for (const auto& tree : classTrees)
      tree->save(out);
  }
}

void XGBoost::loadImpl(std::istream& in)
{
  Fields f;
  try {
    loadHelper(in, f);
    const size_t numTreeClasses = BinIoUtils::readSizeTChecked(in, maxNumClasses);
    // predict sizes its results by numClasses and indexes them by tree list, so extra lists would
    // fall outside. Fewer are accepted, as a class without trees sums to zero.
    if (numTreeClasses > static_cast<size_t>(f.numClasses))
      throw std::invalid_argument("XGBoost: the saved trees form " +
                                  std::to_string(numTreeClasses) + " classes, while the model has " +
                                  std::to_string(f.numClasses));
    f.trees.resize(numTreeClasses);
    for (auto& classTrees : f.trees) {
      const size_t n = BinIoUtils::readSizeTChecked(in, maxNumTrees);
      for (size_t t = 0; t < n; ++t) {
        auto tree = std::make_shared<DTree>(getHeContext());
        tree->load(in);
        // The tree was constructed without a cache. Giving all trees the same one lets them share
        // comparisons, as after encoding.
        tree->setCache(f.cache);
        classTrees.push_back(tree);
      }
    }
  } catch (...) {
    if (f.baseLoaded)
      discardLoadedBase();
    throw;
  }
  commit(std::move(f));
}

} // namespace kestrova
