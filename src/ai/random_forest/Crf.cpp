/*
 * Drives a forest from configuration through encrypted counting to plain counts. setHyperParams
 * fixes numCols, which the shape checks of encodeEncryptInput and fit rely on; the first fit draws
 * the trees and later fits add to their counters until clearTrainingData. isFit is the switch
 * between these states: it decides whether fit draws, whether decryptDecode may run and whether
 * saveImpl writes trees. The trees share this object's predictor list and random engine, so both
 * are updated in place and never replaced by other objects. loadImpl gathers a whole record in
 * locals and assigns the members last.
 */
#include "ai/random_forest/Crf.h"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/TensorUtils.h"

namespace kestrova {

namespace {

// Loader for saved encrypted forests, registered while the library loads.
[[maybe_unused]] const bool crfRegistered =
    Saveable::internalRegisterSaveable("Crf", Saveable::makeFactory<Crf>());

// ceil(log2(depth)) for depth >= 1: the multiplication levels of a balanced product of depth factors.
int crfProductLevels(int depth)
{
  // Finds the smallest power of two that is not below depth. Depth 5 tries 1, 2, 4 and 8 and gives
  // 3; depth 1 gives 0, as a single factor needs no product.
  int levels = 0;
  while ((1 << levels) < depth)
    ++levels;
  return levels;
}

// Throws the load error of a saved forest.
[[noreturn]] void refuseCrfLoad(const std::string& what)
{
  throw std::runtime_error("Crf::loadImpl failed: " + what);
}

} // namespace

Crf::Crf(const HeContext& he) : he(he), seed(getRandomSeed())
{
  // The engine is seeded here and not in the initializer list because randomEngine is declared
  // before seed, so it is constructed while seed still has no value.
  randomEngine.seed(seed);
}

Crf::~Crf() = default;

int Crf::getContextId() const
{
  return he.getContextId();
}

// The device yields an unsigned int, which is widened to 64 bits. With a 32-bit unsigned int a
// drawn seed can therefore never equal KEEP_SEED.
std::uint64_t Crf::getRandomSeed()
{
  std::random_device device("default");
  return static_cast<std::uint64_t>(device());
}

// Adds up the column counts without looking for overlaps, so the sum is the width of the sample
// matrix only for a list that verifyPredictorDescriptions accepts.
int Crf::computeNumCols(const std::vector<PredictorDescription>& predictors)
{
  std::size_t n = 0;
  for (const PredictorDescription& p : predictors)
    n += p.getColumns().size();
  return static_cast<int>(n);
}

void Crf::verifyPredictorDescriptions(const std::vector<PredictorDescription>& predictors)
{
  // Maps a column to the predictor that claimed it first, so that a clash can name both. With
  // columns {0,1} and {1,2}, column 1 is found again at predictor 1 and the message names 1 and 0.
  std::map<int, int> columnToPredictor;
  for (std::size_t i = 0; i < predictors.size(); ++i)
    for (int c : predictors[i].getColumns()) {
      const auto found = columnToPredictor.find(c);
      if (found != columnToPredictor.end())
        throw std::invalid_argument("Invalid predictor descriptions. The predcitors with indexes " +
                                    std::to_string(i) + " and " + std::to_string(found->second) +
                                    " both include column " + std::to_string(c) +
                                    " in their representative columns set.");
      columnToPredictor[c] = static_cast<int>(i);
    }
  verifyAllColsIncluded(columnToPredictor);
}

void Crf::verifyAllColsIncluded(const std::map<int, int>& columnToPredictor)
{
  // The empty test must come first: the loop below calls std::next on begin(), which is not
  // allowed for an empty map. A negative column is also refused here, since it would be the first
  // key.
  if (columnToPredictor.empty() || columnToPredictor.begin()->first != 0)
    throw std::invalid_argument("Invalid predictorDescriptions. Column 0 is not matched to any predictor.");
  // The map is sorted, so a gap shows up between neighbouring keys. Keys 0, 1, 3 stop at 1 and
  // report column 2.
  for (auto it = columnToPredictor.begin(); std::next(it) != columnToPredictor.end(); ++it)
    if (std::next(it)->first != it->first + 1)
      throw std::invalid_argument("Invalid predictorDescriptions. Column " + std::to_string(it->first + 1) +
                                  " Is not matched to any predictor.");
}

void Crf::verifyHyperParams(int numTrees, int depth, const std::vector<PredictorDescription>& predictors)
{
  if (predictors.empty())
    throw std::invalid_argument("Invalid predictor descriptions: the list is empty");
  // Runs before the two-column rule, so an overlap or a gap is reported ahead of a predictor that
  // is too small.
  verifyPredictorDescriptions(predictors);
  for (std::size_t p = 0; p < predictors.size(); ++p)
    if (predictors[p].getColumns().size() < 2)
      throw std::invalid_argument("Invalid predictor descriptions: predictor #" + std::to_string(p) + " has " +
                                  std::to_string(predictors[p].getColumns().size()) +
                                  " column(s), while at least 2 are needed");
  if (numTrees < 1 || numTrees > MAX_TREES)
    throw std::invalid_argument("Invalid hyperparameters: numTrees must be between 1 and " +
                                std::to_string(MAX_TREES) + ", while " + std::to_string(numTrees) +
                                " is given");
  if (depth < 1 || depth > MAX_DEPTH)
    throw std::invalid_argument("Invalid hyperparameters: depth must be between 1 and " +
                                std::to_string(MAX_DEPTH) + ", while " + std::to_string(depth) + " is given");
}

void Crf::setHyperParams(int newNumTrees,
                         int newDepth,
                         const std::vector<PredictorDescription>& newPredictors,
                         std::uint64_t newSeed)
{
  // Checks everything before the first assignment, so an exception leaves the old configuration
  // whole.
  verifyHyperParams(newNumTrees, newDepth, newPredictors);
  numTrees = newNumTrees;
  depth = newDepth;
  // Copies into the existing member, which keeps the references held by the trees valid.
  predictors = newPredictors;
  numCols = computeNumCols(predictors);
  // With KEEP_SEED the engine is not restarted: it goes on from its current position, so trees
  // drawn later depend on what was drawn before.
  if (newSeed != KEEP_SEED) {
    seed = newSeed;
    randomEngine.seed(seed);
  }
  hyperParamsSet = true;
}

// Serves both plain tensors and the original sizes of encrypted ones. The number of dimensions is
// tested before an entry is read, as a shorter shape has no index 1.
void Crf::verifyValidShapes(const std::vector<int>& xShape, const std::vector<int>& yShape) const
{
  if (xShape.size() != 2)
    throw std::invalid_argument("2D xTrain tensor was expected. The given tensor has " +
                                std::to_string(xShape.size()) + " dimensions.");
  if (xShape[1] != numCols)
    throw std::invalid_argument("xTrain tensor is expected to be of shape [n, " + std::to_string(numCols) +
                                "]. The shape of the given tensor is " + TensorUtils::shapeToString(xShape, -1));
  if (yShape.size() != 2)
    throw std::invalid_argument("2D yTrain tensor was expected. The given tensor has " +
                                std::to_string(yShape.size()) + " dimensions.");
  if (yShape[1] != 1)
    throw std::invalid_argument("yTrain tensor is expected to be of shape [n, 1]. The shape of the given tensor is " +
                                TensorUtils::shapeToString(yShape, -1));
  if (xShape[0] != yShape[0])
    throw std::invalid_argument("Mismatching number of samples and labels in xTrain and yTrain. xTrain includes " +
                                std::to_string(xShape[0]) + " smaples, while yTrain includes " +
                                std::to_string(yShape[0]) + " labels.");
}

void Crf::verifyInputTensor(const DoubleTensor& x) const
{
  if (x.order() != 2)
    throw std::invalid_argument("Two dimensional input tensor is expected. The given input tensor has " +
                                std::to_string(x.order()) + " dimensions.");
  const int n = x.getDimSize(0);
  for (int s = 0; s < n; ++s)
    for (std::size_t p = 0; p < predictors.size(); ++p) {
      // Sums one predictor's columns for one sample, truncating after each addition. Values 0, 1,
      // 0 give 1 and pass; 1, 1, 0 give 2 and are refused; 0.4 and 0.6 give 0 and are refused too,
      // although they add up to 1.
      int sum = 0;
      for (int c : predictors[p].getColumns())
        sum = CrfLeafPlain::addTruncated(sum, x.at(s, c));
      if (sum != 1)
        throw std::invalid_argument(
            "The given input samples tensor is not a one-hot representation of the predictors. " +
            std::to_string(sum) + " of the columns of predictor #" + std::to_string(p) +
            " contain a value of '1' for sample #" + std::to_string(s) + ", while exactly one column should.");
    }
}

void Crf::encodeEncryptInput(CTileTensor& xOut,
                             CTileTensor& yOut,
                             const DoubleTensor& x,
                             const DoubleTensor& y) const
{
  // The shape check must precede verifyInputTensor, which reads the predictors' columns without a
  // bounds check of its own. numCols is 0 until the hyper-parameters are set, so samples with
  // columns are refused before that.
  verifyValidShapes(x.getShape(), y.getShape());
  verifyInputTensor(x);
  if (&xOut.getHeContext() != &he || &yOut.getHeContext() != &he)
    throw std::invalid_argument("Crf::encodeEncryptInput: the output tile tensors must belong to the forest's context");
  TTEncoder encoder(he, NONE);
  const TTShape tileShape({he.slotCount(), 1});
  CTileTensor newX(he);
  CTileTensor newY(he);
  // The samples need one level per step of the product over the tree depth and one more for the
  // labels. For depth 11 that is 4 + 1 = 5: the product ends at chain index 1, where the labels
  // are encrypted, and the last multiplication uses that level.
  encoder.encodeEncrypt(newX, tileShape, x, crfProductLevels(depth) + 1);
  encoder.encodeEncrypt(newY, tileShape, y, 1);
  // The outputs are assigned once both encryptions have succeeded, so a failure leaves neither of
  // them half updated.
  xOut = std::move(newX);
  yOut = std::move(newY);
}

void Crf::initRandomWeights()
{
  // All trees start as copies of one undrawn tree and share the engine. Drawing them one after
  // another advances its state, which makes the trees differ and makes the result repeatable for a
  // given seed.
  std::vector<CrfTree> newTrees(static_cast<std::size_t>(numTrees), CrfTree(he, depth, predictors, randomEngine));
  for (CrfTree& tree : newTrees)
    tree.initRandomWeights();
  trees = std::move(newTrees);
}

void Crf::fit(const CTileTensor& x, const CTileTensor& y)
{
  if (!hyperParamsSet)
    throw std::runtime_error("hyperparameters are not set. Can not fit.");
  verifyValidShapes(x.getShape().getOriginalSizes(), y.getShape().getOriginalSizes());
  if (&x.getHeContext() != &he || &y.getHeContext() != &he)
    throw std::invalid_argument("Crf::fit: the samples and the labels must be encrypted on the forest's context");
  const std::vector<int> tileSizes{he.slotCount(), 1};
  if (x.getShape().getTileSizes() != tileSizes || y.getShape().getTileSizes() != tileSizes)
    throw std::invalid_argument("Crf::fit: the samples and the labels must have the tile shape " +
                                TensorUtils::shapeToString(tileSizes, -1) + " (as encodeEncryptInput makes them)");
  // The sum is formed in 64 bits because two int counts may exceed INT_MAX, and it is checked
  // before any tree changes.
  const std::int64_t total = static_cast<std::int64_t>(numTrainingSamples) + x.getShape().getOriginalSizes()[0];
  if (total > INT_MAX)
    throw std::invalid_argument("Crf::fit: the forest cannot count more than " + std::to_string(INT_MAX) +
                                " training samples, while this fit would make it " + std::to_string(total));
  // Drawing stays outside the parallel loop, so the order in which trees use the shared engine
  // does not depend on threads. A later batch skips it, since new trees would lose the counts so
  // far.
  if (!isFit)
    initRandomWeights();
  // Contiguous blocks of trees per thread; each tree only reads x and y.
  ParallelUtils::parallelFor(static_cast<long>(trees.size()), [&](long t) { trees[t].fit(x, y); });
  // Set after all trees are done: if the first fit throws, isFit stays false and the next fit
  // starts again with new trees.
  isFit = true;
  numTrainingSamples = static_cast<int>(total);
}

CrfPlain Crf::decryptDecode() const
{
  if (!isFit)
    throw std::runtime_error("model is not fit yet. Can not decrypt and post process.");
  CrfPlain res;
  // Trees decrypt independently; one parallel loop rather than one per counter.
  std::vector<std::vector<CrfLeafPlain>> plainTrees(trees.size());
  // plainTrees already has its full size, so an iteration writes just its own element and the
  // vector never grows while threads use it.
  ParallelUtils::parallelFor(static_cast<long>(trees.size()),
                             [&](long t) { plainTrees[t] = trees[t].decryptDecode(); });
  res.setTrees(plainTrees);
  res.verifyCounters(numTrainingSamples);
  res.setPredictors(predictors);
  res.setNumCols(numCols);
  res.setNanHandlingMethod("data_ratio", {0.0, 0.0});
  return res;
}

void Crf::clearTrainingData()
{
  // Hyper-parameters, seed and engine state stay. The trees remain in the vector with their counts
  // cleared until the next fit replaces them.
  for (CrfTree& tree : trees)
    tree.clearTrainingData();
  isFit = false;
  numTrainingSamples = 0;
}

void Crf::saveImpl(std::ostream& out) const
{
  if (!hyperParamsSet)
    throw std::runtime_error("saving a Crf object is only supported after setting its hyperparameters");
  // The order is the format that loadImpl reads back. The number of tree records is not written
  // apart, because numTrees gives it, and isFit comes before them to tell the reader whether they
  // follow.
  BinIoUtils::writeInt32(out, numTrees);
  BinIoUtils::writeInt32(out, depth);
  BinIoUtils::writeInt32(out, numTrainingSamples);
  BinIoUtils::writeInt32(out, numCols);
  BinIoUtils::writeResultType(out, seed);
  BinIoUtils::writeSizeT(out, predictors.size());
  for (const PredictorDescription& p : predictors)
    p.save(out);
  BinIoUtils::writeBool(out, isFit);
  if (isFit)
    for (const CrfTree& tree : trees)
      tree.save(out);
}

void Crf::loadImpl(std::istream& in)
{
  const int newNumTrees = BinIoUtils::readInt32(in);
  const int newDepth = BinIoUtils::readInt32(in);
  const int newNumTrainingSamples = BinIoUtils::readInt32(in);
  const int newNumCols = BinIoUtils::readInt32(in);
  const std::uint64_t newSeed = BinIoUtils::readResultType(in);
  const std::size_t numPredictors = BinIoUtils::readSizeTChecked(in, MAX_PREDICTORS);
  std::vector<PredictorDescription> newPredictors;
  for (std::size_t p = 0; p < numPredictors; ++p) {
    PredictorDescription description;
    description.load(in);
    newPredictors.push_back(std::move(description));
  }
  // The rules of setHyperParams, before anything grows with the counts.
  verifyHyperParams(newNumTrees, newDepth, newPredictors);
  if (newNumCols != computeNumCols(newPredictors))
    refuseCrfLoad("the number of columns (" + std::to_string(newNumCols) + ") differs from that of the predictors (" +
                  std::to_string(computeNumCols(newPredictors)) + ").");
  if (newNumTrainingSamples < 0)
    refuseCrfLoad("the number of training samples (" + std::to_string(newNumTrainingSamples) + ") is negative.");
  const bool newIsFit = BinIoUtils::readBool(in);
  // The new trees refer to this forest's predictor list and engine, which take the new values below.
  std::vector<CrfTree> newTrees;
  if (newIsFit) {
    // newDepth has passed verifyHyperParams, so the shift is at most 11 and gives at most 2048
    // leaves; depth 3 gives 8.
    const std::size_t numLeaves = static_cast<std::size_t>(1) << newDepth;
    for (int t = 0; t < newNumTrees; ++t) {
      // Takes the members, not newPredictors, because the tree keeps references and the local list
      // is gone when this method returns.
      CrfTree tree(he, newDepth, predictors, randomEngine);
      tree.load(in);
      const std::string where = "tree #" + std::to_string(t);
      if (tree.getLeaves().size() != numLeaves)
        refuseCrfLoad(where + " has " + std::to_string(tree.getLeaves().size()) + " leaves, while a tree of depth " +
                      std::to_string(newDepth) + " has " + std::to_string(numLeaves) + ".");
      for (std::size_t j = 0; j < numLeaves; ++j) {
        const CrfLeaf& leaf = tree.getLeaves()[j];
        const std::string leafName = "leaf #" + std::to_string(j) + " of " + where;
        if (leaf.getConditions().size() != static_cast<std::size_t>(newDepth))
          refuseCrfLoad(leafName + " has " + std::to_string(leaf.getConditions().size()) +
                        " conditions, while the depth is " + std::to_string(newDepth) + ".");
        // CrfLeaf::load accepts empty sets and any column number, so both are checked here, where
        // the number of columns is known.
        for (const std::set<int>& condition : leaf.getConditions()) {
          if (condition.empty())
            refuseCrfLoad(leafName + " has an empty condition.");
          for (int c : condition)
            if (c < 0 || c >= newNumCols)
              refuseCrfLoad(leafName + " has column " + std::to_string(c) + ", while the columns are 0 to " +
                            std::to_string(newNumCols - 1) + ".");
        }
        if (tree.getIsFit())
          for (const CTileTensor& counter : leaf.getCounters()) {
            // Tested before the shape is examined, so an empty counter gets its own message.
            if (!counter.getIsPacked())
              refuseCrfLoad(leafName + " is fitted but has an empty counter.");
            // A counter is a sum over the samples, [n, 1] in the tiles that fit makes.
            const TTShape& shape = counter.getShape();
            if (shape.getTileSizes() != std::vector<int>{he.slotCount(), 1} || shape.getOriginalSizes()[1] != 1)
              refuseCrfLoad(leafName + " has a counter of tile sizes " +
                            TensorUtils::shapeToString(shape.getTileSizes(), -1) + " and sizes " +
                            TensorUtils::shapeToString(shape.getOriginalSizes(), -1) + ", while fitting makes [" +
                            std::to_string(he.slotCount()) + ",1] and [n,1].");
          }
      }
      newTrees.push_back(std::move(tree));
    }
  }
  // From here on the record is accepted, and the members change together.
  numTrees = newNumTrees;
  depth = newDepth;
  numTrainingSamples = newNumTrainingSamples;
  numCols = newNumCols;
  seed = newSeed;
  // Restarts the random sequence from the saved seed, not from the position the engine had when
  // the forest was saved.
  randomEngine.seed(seed);
  predictors = std::move(newPredictors);
  trees = std::move(newTrees);
  isFit = newIsFit;
  hyperParamsSet = true;
}

} // namespace kestrova
