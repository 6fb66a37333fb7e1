/*
 * Scores one-hot samples in the clear against the leaves of a forest, and saves, loads, prints and
 * checks that forest. predict and predictProba both start from predictAux, which checks the input
 * and adds up what each reached leaf contributes; they then turn the two scores into a label or
 * into probabilities, with nanProba as the fallback. nanProba is a snapshot taken by loadImpl and
 * the setters of the weights and of the nan handling, not by setTrees, so a data ratio reflects
 * the trees present at that call. Loops over leaves take their count from the first tree, so all
 * trees need equally many.
 */
#include "ai/random_forest/CrfPlain.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/DoubleTensor.h"

namespace kestrova {

namespace {

// Loader for saved plain forests, registered while the library loads; the context is not used.
[[maybe_unused]] const bool crfPlainRegistered = Saveable::internalRegisterSaveable(
    "CrfPlain", [](const HeContext&, const SaveableHeader& header, std::istream& in) -> std::shared_ptr<Saveable> {
      auto obj = std::make_shared<CrfPlain>();
      obj->loadAfterLoadingHeader(in, header);
      return obj;
    });

// Throws the load error of a column outside [0, numCols).
void checkCrfPlainColumn(int column, int numCols, const std::string& what)
{
  // With numCols = 4 the columns 0 to 3 pass. With numCols = 0 no column passes, so such a forest
  // loads only if its conditions and predictors name no columns.
  if (column < 0 || column >= numCols)
    throw std::runtime_error("CrfPlain::loadImpl failed: " + what + " has column " + std::to_string(column) +
                             ", while the columns are 0 to " + std::to_string(numCols - 1) + ".");
}

} // namespace

CrfPlain::CrfPlain() = default;

CrfPlain::~CrfPlain() = default;

std::size_t CrfPlain::getNumLeaves() const
{
  // front() of an empty vector is undefined, hence the test. The result stands for every tree, so
  // trees of different sizes must not be mixed.
  return trees.empty() ? 0 : trees.front().size();
}

void CrfPlain::debugPrint(const std::string&, Verbosity, std::ostream& out) const
{
  for (std::size_t i = 0; i < trees.size(); ++i) {
    out << "tree #" << i << ": " << std::endl;
    for (std::size_t j = 0; j < trees[i].size(); ++j) {
      const CrfLeafPlain& leaf = trees[i][j];
      out << "leaf #" << j << ": " << std::endl;
      out << "counters: (" << leaf.getCounters().at(0) << ", " << leaf.getCounters().at(1) << ")" << std::endl;
      out << "condition: " << std::endl;
      bool firstCondition = true;
      // The columns of one set are alternatives and the sets must all hold: {0, 1} and {3} print
      // as "(0 OR 1) AND (3)". A leaf without conditions prints an empty line.
      for (const std::set<int>& condition : leaf.getConditions()) {
        if (!firstCondition)
          out << " AND ";
        firstCondition = false;
        out << "(";
        bool firstColumn = true;
        for (int c : condition) {
          if (!firstColumn)
            out << " OR ";
          firstColumn = false;
          out << c;
        }
        out << ")";
      }
      out << std::endl;
    }
  }
}

void CrfPlain::saveImpl(std::ostream& out) const
{
  // The body has no field tags, so the order and widths here must match the reads of loadImpl
  // exactly; change both together.
  BinIoUtils::writeInt32(out, numCols);
  BinIoUtils::writeDouble(out, categoryWeights.at(0));
  BinIoUtils::writeDouble(out, categoryWeights.at(1));
  BinIoUtils::writeInt32(out, predictionMethod);
  const std::size_t numLeaves = getNumLeaves();
  BinIoUtils::writeSizeT(out, trees.size());
  BinIoUtils::writeSizeT(out, numLeaves);
  // One leaf count is written for the whole forest. A later tree with fewer leaves than the first
  // makes at() throw std::out_of_range in the middle of the output.
  for (const auto& tree : trees)
    for (std::size_t j = 0; j < numLeaves; ++j)
      tree.at(j).save(out);
  BinIoUtils::writeSizeT(out, predictors.size());
  for (const PredictorDescription& p : predictors)
    p.save(out);
}

void CrfPlain::loadImpl(std::istream& in)
{
  // Everything is read into locals first; the members are assigned only after the last read and
  // check.
  const int newNumCols = BinIoUtils::readInt32(in);
  if (newNumCols < 0)
    throw std::runtime_error("CrfPlain::loadImpl failed: the number of columns (" + std::to_string(newNumCols) +
                             ") is negative.");
  const double w0 = BinIoUtils::readDouble(in);
  const double w1 = BinIoUtils::readDouble(in);
  const int newMethod = BinIoUtils::readInt32(in);
  if (newMethod != METHOD_SUM && newMethod != METHOD_VOTING)
    throw std::runtime_error("CrfPlain::loadImpl failed: unknown prediction method " + std::to_string(newMethod) +
                             " (0: sum, 1: voting).");
  const std::size_t numTrees = BinIoUtils::readSizeTChecked(in, MAX_TREES);
  const std::size_t numLeaves = BinIoUtils::readSizeTChecked(in, MAX_LEAVES);
  // Leaves are added as they are read, so a short stream fails before it buys memory.
  std::vector<std::vector<CrfLeafPlain>> newTrees;
  for (std::size_t i = 0; i < numTrees; ++i) {
    std::vector<CrfLeafPlain> tree;
    for (std::size_t j = 0; j < numLeaves; ++j) {
      CrfLeafPlain leaf;
      leaf.load(in);
      // The columns later index the second dimension of the input, which verifyInputTensor
      // compares with numCols only. Checking them against numCols here is what keeps those
      // accesses in range for a loaded forest.
      for (const std::set<int>& condition : leaf.getConditions())
        for (int c : condition)
          checkCrfPlainColumn(c, newNumCols, "leaf #" + std::to_string(j) + " of tree #" + std::to_string(i));
      tree.push_back(std::move(leaf));
    }
    newTrees.push_back(std::move(tree));
  }
  const std::size_t numPredictors = BinIoUtils::readSizeTChecked(in, MAX_PREDICTORS);
  std::vector<PredictorDescription> newPredictors;
  for (std::size_t p = 0; p < numPredictors; ++p) {
    PredictorDescription description;
    description.load(in);
    // getSamplesWithZeroPredictors reads the input at these columns, so they need the same bound
    // as the conditions.
    for (int c : description.getColumns())
      checkCrfPlainColumn(c, newNumCols, "predictor #" + std::to_string(p));
    newPredictors.push_back(std::move(description));
  }
  // All reads and checks are done, so an exception from them can no longer leave a mix of the old
  // and the new forest.
  numCols = newNumCols;
  categoryWeights = {w0, w1};
  predictionMethod = newMethod;
  trees = std::move(newTrees);
  predictors = std::move(newPredictors);
  // The nan handling is not saved: report the data ratio of the loaded counters for samples that reach
  // only empty leaves, rather than (0, 0), which are no probabilities.
  nanHandling = NAN_DATA_RATIO;
  // Has to follow the assignments of trees and categoryWeights, since the ratio is computed from
  // both.
  nanProba = computeTrainingDataRatio();
}

void CrfPlain::setCategoryWeights(const std::pair<double, double>& weights)
{
  categoryWeights = {weights.first, weights.second};
  // The ratio depends on the weights, so it is taken after they change: category totals of 30 and
  // 10 give (0.75, 0.25) with weights (1, 1), but (0.5, 0.5) with weights (1, 3).
  nanProba = computeTrainingDataRatio();
}

void CrfPlain::setPredictionMethod(const std::string& method)
{
  // An unknown name throws before anything is assigned, so the previous method stays in force.
  if (method == "sum")
    predictionMethod = METHOD_SUM;
  else if (method == "voting")
    predictionMethod = METHOD_VOTING;
  else
    throw std::invalid_argument("Unsupported prediction method");
}

void CrfPlain::setNanHandlingMethod(const std::string& method, const std::pair<double, double>& proba)
{
  if (method == "data_ratio") {
    nanHandling = NAN_DATA_RATIO;
    nanProba = computeTrainingDataRatio();
  } else if (method == "nan") {
    nanHandling = NAN_NAN;
    // With NaN in both places predictProba returns NaN for samples without a score, while predict
    // gives them label 0, because a comparison with NaN is false.
    nanProba = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  } else if (method == "value") {
    nanHandling = NAN_VALUE;
    // The pair is taken as given, neither checked nor scaled to a sum of 1; predictProba returns
    // it unchanged.
    nanProba = {proba.first, proba.second};
  } else {
    throw std::invalid_argument("Unsupported nan handling method");
  }
}

void CrfPlain::predictAux(DoubleTensor& out, const DoubleTensor& input) const
{
  // Must come first: the leaf tests below read the input by column number, and a wrong column
  // count or a row that is not one-hot is refused here.
  verifyInputTensor(input);
  const int n = input.getDimSize(0);
  // Scores are accumulated with += below, so each row has to start at (0, 0).
  DoubleTensor res(std::vector<int>{n, 2});
  const std::size_t numLeaves = getNumLeaves();
  // Held as a double for the division in the voting branch. Without trees it is 0, but then the
  // loop over the trees does not run and nothing is divided.
  const double numTrees = static_cast<double>(trees.size());
  const double w0 = categoryWeights.at(0);
  const double w1 = categoryWeights.at(1);
  const bool voting = predictionMethod == METHOD_VOTING;
  // Contiguous blocks of samples per thread; each writes only its own rows.
  ParallelUtils::parallelFor(n, [&](long s) {
    const int sample = static_cast<int>(s);
    for (const auto& tree : trees)
      for (std::size_t k = 0; k < numLeaves; ++k) {
        const CrfLeafPlain& leaf = tree[k];
        if (!leaf.isLeafCorrect(input, sample))
          continue;
        double a = leaf.getCounters()[0] * w0;
        double b = leaf.getCounters()[1] * w1;
        if (voting) {
          // A reached leaf that no training sample reached has counters (0, 0). It adds nothing,
          // where a division would give NaN and spoil the whole row.
          if (a + b != 0) {
            // Turns the weighted counts into shares: counters (3, 1) with weights (1, 2) give a =
            // 3 and b = 2, then a = 0.6 and b = 0.4. a is overwritten first, so b is derived from
            // the new a and not from the old sum.
            a = a / (a + b);
            b = 1 - a;
          } else {
            a = b = 0;
          }
          // Divides by the number of all trees, including those whose reached leaf is empty, so a
          // row can sum to less than 1; predictProba scales it back. In a forest of 4 trees the
          // shares 0.6 and 0.4 add 0.15 and 0.1.
          a /= numTrees;
          b /= numTrees;
        }
        res.at(sample, 0) += a;
        res.at(sample, 1) += b;
      }
  });
  // out is assigned last, so it stays unchanged when the checks throw, and it may be the same
  // tensor as input.
  out = std::move(res);
}

void CrfPlain::predictProba(DoubleTensor& out, const DoubleTensor& input) const
{
  DoubleTensor res;
  predictAux(res, input);
  const int n = res.getDimSize(0);
  for (int s = 0; s < n; ++s) {
    // Scores (3, 1) become (0.75, 0.25). A sum of 0 cannot be divided by and takes the fallback.
    const double d = res.at(s, 0) + res.at(s, 1);
    if (d != 0) {
      res.at(s, 0) /= d;
      res.at(s, 1) /= d;
    } else {
      res.at(s, 0) = nanProba.at(0);
      res.at(s, 1) = nanProba.at(1);
    }
  }
  out = std::move(res);
}

void CrfPlain::predict(DoubleTensor& out, const DoubleTensor& input) const
{
  DoubleTensor scores;
  predictAux(scores, input);
  const int n = scores.getDimSize(0);
  DoubleTensor res(std::vector<int>{n, 1});
  for (int s = 0; s < n; ++s) {
    double a = scores.at(s, 0);
    double b = scores.at(s, 1);
    // The same fallback test as in predictProba, so a label agrees with the probabilities: a
    // nanProba of (0.3, 0.7) gives label 1.
    if (a + b == 0) {
      a = nanProba.at(0);
      b = nanProba.at(1);
    }
    // The scores are not normalised, since dividing both by the same positive sum would not change
    // which one is larger.
    res.at(s, 0) = a < b ? 1 : 0;
  }
  out = std::move(res);
}

void CrfPlain::predictCountAllTrees(DoubleTensor& out, const DoubleTensor& input) const
{
  // A tensor of the shape [0, n, 2] does not exist.
  if (trees.empty())
    throw std::runtime_error("CrfPlain::predictCountAllTrees: the forest has no trees to count in.");
  verifyInputTensor(input);
  const int n = input.getDimSize(0);
  const int numTrees = static_cast<int>(trees.size());
  DoubleTensor res(std::vector<int>{numTrees, n, 2});
  const std::size_t numLeaves = getNumLeaves();
  ParallelUtils::parallelFor(n, [&](long s) {
    const int sample = static_cast<int>(s);
    for (int t = 0; t < numTrees; ++t)
      for (std::size_t k = 0; k < numLeaves; ++k) {
        const CrfLeafPlain& leaf = trees[t][k];
        if (!leaf.isLeafCorrect(input, sample))
          continue;
        // Assigned rather than added: in a tree drawn by CrfTree two sibling halves get disjoint
        // columns of one predictor, so a one-hot sample reaches at most one leaf.
        res.at(t, sample, 0) = leaf.getCounters()[0];
        res.at(t, sample, 1) = leaf.getCounters()[1];
      }
  });
  out = std::move(res);
}

std::vector<double> CrfPlain::computeTrainingDataRatio() const
{
  double s0 = 0;
  double s1 = 0;
  // One tree is enough when all trees were fitted on the same samples, as each tree then counts
  // every sample once. Leaves (2, 1) and (4, 3) with weights (1, 1) give the sums 6 and 4, so the
  // result is (0.6, 0.4).
  if (!trees.empty())
    for (const CrfLeafPlain& leaf : trees.front()) {
      s0 += leaf.getCounters()[0] * categoryWeights.at(0);
      s1 += leaf.getCounters()[1] * categoryWeights.at(1);
    }
  const double sum = s0 + s1;
  // Covers a forest without trees as well as one whose counters are all 0.
  if (sum == 0)
    return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  return {s0 / sum, s1 / sum};
}

void CrfPlain::verifyCounters(int expectedSamples) const
{
  const std::size_t numLeaves = getNumLeaves();
  for (std::size_t i = 0; i < trees.size(); ++i) {
    // 64 bits wide, because the counters of a tree can each fit an int while their sum does not.
    std::int64_t sum = 0;
    for (std::size_t j = 0; j < numLeaves; ++j) {
      const std::vector<int>& c = trees[i].at(j).getCounters();
      // Tested before the sum, where a negative counter could be hidden by a larger positive one.
      // CrfTree turns a decrypted value that does not fit an int into INT_MIN, which ends up here.
      if (c[0] < 0 || c[1] < 0)
        throw std::runtime_error("CrfPlain is invalid. Leaf #" + std::to_string(j) + " of tree #" +
                                 std::to_string(i) + " has at least one negative counter. The counters are (" +
                                 std::to_string(c[0]) + ", " + std::to_string(c[1]) +
                                 "). Values might have been wrapped around due to small values range supported "
                                 "by the HeContext. Consider using a context which supports a larger range of "
                                 "values.");
      sum += static_cast<std::int64_t>(c[0]) + c[1];
    }
    if (sum != expectedSamples)
      throw std::runtime_error("CrfPlain is invalid. the sum of counters of tree #" + std::to_string(i) + " is " +
                               std::to_string(sum) + ", while it should be " + std::to_string(expectedSamples));
  }
}

void CrfPlain::verifyInputTensor(const DoubleTensor& input) const
{
  // The number of dimensions is checked before the size of dimension 1 is asked for.
  if (input.order() != 2)
    throw std::invalid_argument("Two dimensional input tensor is expected. The given input tensor has " +
                                std::to_string(input.order()) + " dimensions.");
  if (input.getDimSize(1) != numCols)
    throw std::invalid_argument("The given samples tensor has an invalid number of columns. The Given samples has " +
                                std::to_string(input.getDimSize(1)) + ", while " + std::to_string(numCols) +
                                " columns are expected.");
  // Runs after the column check, as it reads the input at the columns of the predictors. It throws
  // for a predictor with more than one 1 and only warns for one with none.
  reportSamplesWithZeroPredictors(getSamplesWithZeroPredictors(input));
}

std::map<int, std::vector<int>> CrfPlain::getSamplesWithZeroPredictors(const DoubleTensor& input) const
{
  std::map<int, std::vector<int>> res;
  const int n = input.getDimSize(0);
  for (int s = 0; s < n; ++s)
    for (std::size_t p = 0; p < predictors.size(); ++p) {
      // For a predictor with columns {0, 1, 2} the row (0, 1, 0) sums to 1 and passes, (1, 1, 0)
      // sums to 2 and throws, and (0, 0, 0) is recorded.
      int sum = 0;
      for (int c : predictors[p].getColumns())
        sum = CrfLeafPlain::addTruncated(sum, input.at(s, c));
      if (sum > 1)
        throw std::invalid_argument(
            "The given input samples tensor is not a one-hot representation of  the predictors. " +
            std::to_string(sum) + " of the columns of predictor #" + std::to_string(p) +
            " contain a value of '1' for sample #" + std::to_string(s) + ", while exactly one column should.");
      // res[s] creates the entry on first use, so samples without a missing predictor do not
      // appear in the map, and an empty map means there is nothing to report.
      if (sum == 0)
        res[s].push_back(static_cast<int>(p));
    }
  return res;
}

void CrfPlain::reportSamplesWithZeroPredictors(const std::map<int, std::vector<int>>& samples) const
{
  if (samples.empty())
    return;
  std::cerr << "WARNING: " << samples.size()
            << " samples have predictors with zero value for all possible categories. The following list "
               "reports all such cases in the format of (sample: predictors):"
            << std::endl;
  int shown = 0;
  for (const auto& [sample, list] : samples) {
    reportPredictorsList(sample, list);
    ++shown;
    // At most five samples are listed. The dots follow only if there are more, so exactly five end
    // without them. The line is ended here because break skips the std::endl below.
    if (shown == 5) {
      if (samples.size() > 5)
        std::cerr << " ...";
      std::cerr << std::endl;
      break;
    }
    std::cerr << std::endl;
  }
}

void CrfPlain::reportPredictorsList(int sample, const std::vector<int>& list) const
{
  // Sample 7 with the predictors 0 and 2 prints as "(7: 0, 2)".
  std::cerr << "(" << sample << ": ";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0)
      std::cerr << ", ";
    std::cerr << list[i];
  }
  std::cerr << ")";
}

void CrfPlain::assessResults(const DoubleTensor& predicted,
                             const DoubleTensor& labels,
                             int& a,
                             int& b,
                             int& c,
                             int& d)
{
  // The loop walks both tensors with one flat index, which pairs up matching elements only if the
  // shapes are equal.
  predicted.assertSameShape(labels, "", -1);
  a = b = c = d = 0;
  for (int i = 0; i < predicted.size(); ++i) {
    const double p = predicted.at(i);
    const double y = labels.at(i);
    // For values of 0 and 1 exactly one of the four products is 1, so each element raises one
    // counter: p = 1 and y = 0 give p * (1 - y) = 1 and raise b. In order, a to d are the true
    // positives, false positives, true negatives and false negatives.
    a = CrfLeafPlain::addTruncated(a, p * y);
    b = CrfLeafPlain::addTruncated(b, p * (1 - y));
    c = CrfLeafPlain::addTruncated(c, (1 - p) * (1 - y));
    d = CrfLeafPlain::addTruncated(d, (1 - p) * y);
  }
}

} // namespace kestrova
