/*
 * Draws the random structure of one tree, counts encrypted samples in its leaves and decrypts the
 * counts into plain leaves. The order is initRandomWeights, then fit once per batch, then
 * decryptDecode; isInitialized and isFit guard the last two steps. As the conditions are fixed
 * before any data arrives, fit selects samples with sums and products alone and needs no
 * comparison of encrypted values.
 */
#include "ai/random_forest/CrfTree.h"

#include <cmath>
#include <climits>
#include <stdexcept>
#include <utility>

#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/MathUtils.h"
#include "math/TTEncoder.h"

namespace kestrova {

namespace {

// The count of a decrypted counter: its first element rounded to the nearest integer; values outside the
// int range (wrapped around by a context of too small a range) become INT_MIN, which the counter checks of
// the plain forest report as negative.
int decodedCrfCount(double value)
{
  const double r = std::round(value);
  // The negated form also catches NaN, for which both comparisons are false. Casting a value
  // outside the int range would be undefined.
  if (!(r >= INT_MIN && r <= INT_MAX))
    return INT_MIN;
  return static_cast<int>(r);
}

} // namespace

// Depth 3 gives [0, 7]; depth 0 gives [0, 0], a single leaf.
CrfTree::SubTree::SubTree(int depth) : first(0), last(static_cast<int>(MathUtils::integerPow2(depth)) - 1) {}

CrfTree::SubTree CrfTree::SubTree::getLeftSubTree() const
{
  // The division rounds down: for [0, 7] it is 7 / 2 = 3, so the left half is [0, 3] and the right
  // half [4, 7]. The halves meet without a gap because a subtree with children has an even number
  // of leaves.
  return SubTree(first, first + (last - first) / 2);
}

CrfTree::SubTree CrfTree::SubTree::getRightSubTree() const
{
  return SubTree(last - (last - first) / 2, last);
}

CrfTree::CrfTree(const HeContext& he,
                 int depth,
                 const std::vector<PredictorDescription>& predictors,
                 std::mt19937& engine)
    : he(&he), depth(depth), predictors(&predictors), engine(&engine)
{}

void CrfTree::initRandomWeights()
{
  const std::size_t numLeaves = MathUtils::integerPow2(depth);
  leaves.assign(numLeaves, CrfLeaf(*he));
  initRandomWeights(SubTree(depth));
  isInitialized = true;
}

void CrfTree::initRandomWeights(const SubTree& subTree)
{
  // A range of one leaf has nothing left to split and ends the recursion.
  if (subTree.getFirst() == subTree.getLast())
    return;
  // The order of the draws from the engine decides the structure; reordering these steps yields
  // another forest from the same seed. A predictor may be drawn again further down, so a leaf can
  // collect conditions that exclude each other and stay empty.
  const int p = MathUtils::randInt(0, static_cast<int>(predictors->size()) - 1, *engine);
  const PredictorDescription::Partition partition = predictors->at(p).getRandomPartition(*engine);
  addPartitionSubsetToSubtree(partition.first, subTree.getLeftSubTree());
  initRandomWeights(subTree.getLeftSubTree());
  addPartitionSubsetToSubtree(partition.second, subTree.getRightSubTree());
  initRandomWeights(subTree.getRightSubTree());
}

void CrfTree::addPartitionSubsetToSubtree(const std::set<int>& columns, const SubTree& subTree)
{
  for (int i = subTree.getFirst(); i <= subTree.getLast(); ++i)
    leaves.at(i).addCondition(columns);
}

CTileTensor CrfTree::sumCols(const CTileTensor& x, const std::set<int>& columns)
{
  // Without this test the code below would dereference the begin() of an empty set.
  if (columns.empty())
    throw std::invalid_argument("CrfTree::sumCols: the set of columns is empty");
  auto it = columns.begin();
  CTileTensor res = x.getSlice(1, *it, 1);
  for (++it; it != columns.end(); ++it)
    res.add(x.getSlice(1, *it, 1));
  return res;
}

void CrfTree::fit(const CTileTensor& x, const CTileTensor& y)
{
  if (!isInitialized)
    throw std::runtime_error("this CrfTree is not initialized. Can not fit.");
  for (CrfLeaf& leaf : leaves) {
    // One factor per condition, each 1 or 0 for a one-hot sample. Their product acts as a logical
    // AND: 1, 1, 0 gives 0, and the sample is not counted in this leaf.
    std::vector<CTileTensor> factors;
    for (const std::set<int>& condition : leaf.getConditions())
      factors.push_back(sumCols(x, condition));
    CTileTensor indicator = FunctionEvaluator::multiplyMany(factors);
    leaf.updateSampleCounters(indicator, y);
  }
  isFit = true;
}

std::vector<CrfLeafPlain> CrfTree::decryptDecode() const
{
  if (!isFit)
    throw std::runtime_error("The tree is not fit yet. Can not decrypt.");
  TTEncoder encoder(*he, NONE);
  std::vector<CrfLeafPlain> res;
  res.reserve(leaves.size());
  for (const CrfLeaf& leaf : leaves) {
    const int c0 = decodedCrfCount(encoder.decryptDecodeDouble(leaf.getCounters()[0]).at(0));
    const int c1 = decodedCrfCount(encoder.decryptDecodeDouble(leaf.getCounters()[1]).at(0));
    res.emplace_back(leaf.getConditions(), c0, c1);
  }
  return res;
}

void CrfTree::clearTrainingData()
{
  for (CrfLeaf& leaf : leaves)
    leaf.clearTrainingData();
  // Makes decryptDecode refuse until the next fit.
  isFit = false;
}

void CrfTree::save(std::ostream& out) const
{
  // isInitialized is not part of the record, which is why a loaded tree can be decrypted if it was
  // fit, but not fitted further.
  BinIoUtils::writeBool(out, isFit);
  BinIoUtils::writeSizeT(out, leaves.size());
  for (const CrfLeaf& leaf : leaves)
    leaf.save(out);
}

void CrfTree::load(std::istream& in)
{
  const bool newIsFit = BinIoUtils::readBool(in);
  const std::size_t numLeaves = BinIoUtils::readSizeTChecked(in, MAX_LEAVES);
  std::vector<CrfLeaf> newLeaves;
  for (std::size_t i = 0; i < numLeaves; ++i) {
    CrfLeaf leaf(*he);
    leaf.load(in);
    newLeaves.push_back(std::move(leaf));
  }
  isFit = newIsFit;
  leaves = std::move(newLeaves);
}

} // namespace kestrova
