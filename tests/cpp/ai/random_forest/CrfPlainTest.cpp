/*
 * Tests a decrypted forest in plain form: scoring, labels, handling of samples without counts,
 * input and counter checks, listing, and loading. Most tests build a binary record by hand with
 * plainRecord, load it through loadPlain and compare the results with numbers worked out from the
 * leaf counters, so no training or encryption takes part. The byte order in plainRecord therefore
 * has to follow what the loader reads. Refused calls are checked by their exact message, and a
 * refused load must also leave the target unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/random_forest/CrfFixtures.h"
#include "ai/random_forest/CrfPlain.h"
#include "hebase/utils/Saveable.h"
#include "math/DoubleTensor.h"
#include "support/SavedBytes.h"

using namespace kestrova;
namespace cf = kestrova::crffixtures;

namespace {

// One leaf as plainRecord writes it. Each set is one condition, met when one of its columns is 1.
// The trees in these tests have depth 1, so a leaf has a single set.
struct LeafRecord
{
  std::vector<std::set<int>> conditions;
  // Counters of label 0 and label 1. They are signed, so a record can also carry a negative count.
  int c0;
  int c1;
};

// A plain forest record written by hand: the saved-object header of "CrfPlain", then the body.
std::string plainRecord(const std::vector<std::vector<LeafRecord>>& trees,
                        int numCols,
                        const std::vector<std::pair<int, std::set<int>>>& predictors,
                        std::uint64_t declaredLeaves = 0)
{
  std::string s = savedHeader("CrfPlain", 0);
  // These four fixed fields take 4 + 8 + 8 + 4 = 24 bytes, which puts the tree count at header
  // size + 24. The "too many trees" case patches that offset, so a change of the fields here must
  // be carried over there.
  s += rawBytes<int32_t>(numCols) + rawBytes<double>(1.0) + rawBytes<double>(1.0) + rawBytes<int32_t>(0);
  s += rawBytes<uint64_t>(trees.size());
  // The leaf count is written once for the whole forest and taken from tree 0, so a valid record
  // needs trees of equal size. A non-zero declaredLeaves overrides it without adding leaves, which
  // gives a record whose count and content disagree.
  s += rawBytes<uint64_t>(declaredLeaves != 0 ? declaredLeaves : (trees.empty() ? 0 : trees[0].size()));
  for (const auto& tree : trees)
    for (const LeafRecord& leaf : tree) {
      s += rawBytes<uint64_t>(leaf.conditions.size());
      for (const auto& condition : leaf.conditions) {
        s += rawBytes<uint64_t>(condition.size());
        // A std::set iterates in ascending order, so the bytes don't depend on the order in which
        // a test lists the columns.
        for (int c : condition)
          s += rawBytes<int32_t>(c);
      }
      s += rawBytes<int32_t>(leaf.c0) + rawBytes<int32_t>(leaf.c1);
    }
  s += rawBytes<uint64_t>(predictors.size());
  for (const auto& [type, columns] : predictors) {
    s += rawBytes<int32_t>(type) + rawBytes<uint64_t>(columns.size());
    for (int c : columns)
      s += rawBytes<int32_t>(c);
  }
  return s;
}

std::shared_ptr<CrfPlain> loadPlain(const std::string& record)
{
  // The handle on the context ends with this function, and the tests go on using the returned
  // forest without passing a context.
  auto he = cf::mockup();
  std::istringstream in(record);
  return Saveable::loadAndVerifyClass<CrfPlain>(*he, in, "CrfPlain");
}

// Two trees of depth 1 over the predictors {0, 1} and {2, 3}: tree 0 splits on the first, tree 1 on the
// second. A sample [1, 0, 1, 0] reaches the leaves (3, 1) and (0, 0).
std::string twoTrees()
{
  // The counters of each tree add up to 8: 3 + 1 + 2 + 2 in tree 0 and 0 + 0 + 5 + 3 in tree 1.
  // Tree 0 holds (5, 3) by label. The checks of nanProba and verifyCounters rest on these totals,
  // so new counters here change their expected values.
  return plainRecord({{{{{0}}, 3, 1}, {{{1}}, 2, 2}}, {{{{2}}, 0, 0}, {{{3}}, 5, 3}}}, 4,
                     {{0, {0, 1}}, {0, {2, 3}}});
}

// Flattens the rows one after another into a tensor of shape [rows, columns]. The column count
// comes from the first row, so the list must not be empty and the rows must have equal length.
DoubleTensor rows(const std::vector<std::vector<double>>& values)
{
  std::vector<double> flat;
  for (const auto& row : values)
    flat.insert(flat.end(), row.begin(), row.end());
  DoubleTensor t;
  t.init(std::vector<int>{static_cast<int>(values.size()), static_cast<int>(values.front().size())}, flat, false);
  return t;
}

// Returns the text of the exception that f throws. The fixed text for a call that does not throw
// makes a missing exception show up as an ordinary mismatch of strings.
template <class F>
std::string messageOf(F&& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Compares one row of a two-column result. NaN equals nothing, itself included, so rows expected
// to hold NaN are tested with std::isnan instead.
void expectRow(const DoubleTensor& t, int row, double a, double b)
{
  EXPECT_DOUBLE_EQ(t.at(row, 0), a) << "row " << row;
  EXPECT_DOUBLE_EQ(t.at(row, 1), b) << "row " << row;
}

} // namespace

TEST(CrfPlainTest, ScoresProbabilitiesAndPredictions)
{
  const auto plain = loadPlain(twoTrees());
  EXPECT_EQ(plain->getNumInputCols(), 4);
  const DoubleTensor sample = rows({{1, 0, 1, 0}});
  DoubleTensor out;
  // The starting rule adds up the counters of the reached leaves: (3, 1) + (0, 0) = (3, 1).
  // predictProba divides by the total 4, and predict gives the label with the larger score.
  plain->predictAux(out, sample);
  expectRow(out, 0, 3, 1);
  plain->predictProba(out, sample);
  expectRow(out, 0, 0.75, 0.25);
  plain->predict(out, sample);
  EXPECT_EQ(out.getShape(), (std::vector<int>{1, 1}));
  EXPECT_EQ(out.at(0, 0), 0);

  // Voting normalises each leaf first and then averages over the trees. The empty leaf adds
  // nothing but its tree still counts: (3/4, 1/4) / 2 = (0.375, 0.125). predictProba scales the
  // pair back to a sum of 1.
  plain->setPredictionMethod("voting");
  plain->predictAux(out, sample);
  expectRow(out, 0, 0.375, 0.125);
  plain->predictProba(out, sample);
  expectRow(out, 0, 0.75, 0.25);
  plain->predict(out, sample);
  EXPECT_EQ(out.at(0, 0), 0);

  plain->setPredictionMethod("sum");
  // The weights multiply the counters by label: (3 * 1, 1 * 4) = (3, 4), which turns the
  // prediction from 0 to 1.
  plain->setCategoryWeights({1, 4});
  plain->predictAux(out, sample);
  expectRow(out, 0, 3, 4);
  plain->predict(out, sample);
  EXPECT_EQ(out.at(0, 0), 1);

  // Ties predict 0: [0, 1, 1, 0] reaches (2, 2) and (0, 0).
  plain->setCategoryWeights({1, 1});
  plain->predict(out, rows({{0, 1, 1, 0}}));
  EXPECT_EQ(out.at(0, 0), 0);

  // The unweighted counters of every tree.
  plain->setCategoryWeights({2, 3});
  // The result is indexed by tree, sample and label. Sample 0 reaches (3, 1) in tree 0 and (5, 3)
  // in tree 1, sample 1 reaches (2, 2) and (0, 0). The weights 2 and 3 set above must not show in
  // these values.
  plain->predictCountAllTrees(out, rows({{1, 0, 0, 1}, {0, 1, 1, 0}}));
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(out.at(0, 0, 0), 3);
  EXPECT_EQ(out.at(0, 0, 1), 1);
  EXPECT_EQ(out.at(1, 0, 0), 5);
  EXPECT_EQ(out.at(1, 0, 1), 3);
  EXPECT_EQ(out.at(0, 1, 0), 2);
  EXPECT_EQ(out.at(1, 1, 0), 0);

  EXPECT_EQ(messageOf([&] { plain->setPredictionMethod("max"); }), "Unsupported prediction method");
  EXPECT_EQ(messageOf([&] { plain->setNanHandlingMethod("zero", {0, 0}); }), "Unsupported nan handling method");
  // The refused name "max" has left the earlier method in place.
  EXPECT_EQ(plain->getPredictionMethod(), CrfPlain::METHOD_SUM);
}

TEST(CrfPlainTest, SamplesThatReachOnlyEmptyLeavesGetNanProba)
{
  const auto plain = loadPlain(twoTrees());
  // [0, 0, 1, 0]: predictor 0 all zero, so it reaches only (0, 0) of tree 1.
  const DoubleTensor sample = rows({{0, 0, 1, 0}});
  DoubleTensor out;
  // Loading took the data ratio of the first tree's counters: (5, 3) / 8.
  plain->predictProba(out, sample);
  expectRow(out, 0, 5.0 / 8, 3.0 / 8);
  EXPECT_EQ(plain->getNanHandling(), CrfPlain::NAN_DATA_RATIO);

  // With "value" the given pair is returned as it is, and predict follows it: 0.7 is the larger,
  // so the label is 1.
  plain->setNanHandlingMethod("value", {0.3, 0.7});
  plain->predictProba(out, sample);
  expectRow(out, 0, 0.3, 0.7);
  plain->predict(out, sample);
  EXPECT_EQ(out.at(0, 0), 1);
  // New weights replace nanProba by the weighted data ratio, the rule stays "value".
  plain->setCategoryWeights({1, 2});
  EXPECT_EQ(plain->getNanHandling(), CrfPlain::NAN_VALUE);
  plain->predictProba(out, sample);
  expectRow(out, 0, 5.0 / 11, 6.0 / 11);

  // The "nan" rule ignores the pair passed with it. No label has the larger score then, and
  // predict gives 0 as it does for a tie.
  plain->setNanHandlingMethod("nan", {0.3, 0.7});
  plain->predictProba(out, sample);
  EXPECT_TRUE(std::isnan(out.at(0, 0)) && std::isnan(out.at(0, 1)));
  plain->predict(out, sample);
  EXPECT_EQ(out.at(0, 0), 0);
}

TEST(CrfPlainTest, InputChecks)
{
  const auto plain = loadPlain(twoTrees());
  DoubleTensor out;
  EXPECT_EQ(messageOf([&] { plain->predict(out, rows({{1, 0, 1}})); }),
            "The given samples tensor has an invalid number of columns. The Given samples has 3, while 4 columns are "
            "expected.");
  EXPECT_EQ(messageOf([&] { plain->predict(out, DoubleTensor(std::vector<int>{4})); }),
            "Two dimensional input tensor is expected. The given input tensor has 1 dimensions.");
  // Sample and predictor numbers in the message start at 0: the second row has both columns of the
  // first predictor set.
  EXPECT_EQ(messageOf([&] { plain->predictProba(out, rows({{1, 0, 1, 0}, {1, 1, 1, 0}})); }),
            "The given input samples tensor is not a one-hot representation of  the predictors. 2 of the columns of "
            "predictor #0 contain a value of '1' for sample #1, while exactly one column should.");
  // A negative entry is refused as well, here through predictCountAllTrees, so that entry point
  // checks its samples too.
  EXPECT_THROW(plain->predictCountAllTrees(out, rows({{1, 0, -1, 0}})), std::invalid_argument);
}

TEST(CrfPlainTest, ZeroPredictorWarningListsFiveSamples)
{
  const auto plain = loadPlain(twoTrees());
  DoubleTensor input(std::vector<int>{8, 4});
  for (int s = 0; s < 8; ++s)
    input.at(s, 0) = 1; // predictor 1 is all zero, except in sample 5
  // Samples 0 to 4, 6 and 7 are left with an all-zero predictor 1. The warning counts all 7 but
  // lists the first five, followed by "...". They are still predicted, as the 8 output rows show.
  input.at(5, 2) = 1;
  testing::internal::CaptureStderr();
  DoubleTensor out;
  plain->predict(out, input);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "WARNING: 7 samples have predictors with zero value for all possible categories. The following list "
            "reports all such cases in the format of (sample: predictors):\n"
            "(0: 1)\n(1: 1)\n(2: 1)\n(3: 1)\n(4: 1) ...\n");
  EXPECT_EQ(out.getShape(), (std::vector<int>{8, 1}));

  testing::internal::CaptureStderr();
  // A sample that lacks several predictors is counted once, with the predictors joined in one
  // entry.
  plain->predict(out, rows({{0, 0, 0, 0}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: 1 samples have predictors with zero value for all possible categories. The following list "
            "reports all such cases in the format of (sample: predictors):\n(0: 0, 1)\n");
}

TEST(CrfPlainTest, CounterChecks)
{
  // Loading accepts negative counters, and verifyCounters is what finds them. The sum here is -3 +
  // 5 + 0 + 0 = 2, equal to the expected number, so the refusal comes from the sign alone.
  const auto negative = loadPlain(plainRecord({{{{{0}}, -3, 5}, {{{1}}, 0, 0}}}, 2, {{0, {0, 1}}}));
  EXPECT_EQ(messageOf([&] { negative->verifyCounters(2); }),
            "CrfPlain is invalid. Leaf #0 of tree #0 has at least one negative counter. The counters are (-3, 5). "
            "Values might have been wrapped around due to small values range supported by the HeContext. Consider "
            "using a context which supports a larger range of values.");
  const auto plain = loadPlain(twoTrees());
  EXPECT_NO_THROW(plain->verifyCounters(8));
  EXPECT_EQ(messageOf([&] { plain->verifyCounters(9); }),
            "CrfPlain is invalid. the sum of counters of tree #0 is 8, while it should be 9");
}

TEST(CrfPlainTest, ListingAndAssessment)
{
  const auto plain = loadPlain(plainRecord({{{{{0, 2}}, 1, 2}, {{{1}}, 3, 4}}}, 3, {{0, {0, 1, 2}}}));
  std::ostringstream out;
  // Neither the title nor the verbosity changes the listing: the text "ignored" does not appear
  // and VERBOSITY_NONE still prints everything.
  plain->debugPrint("ignored", VERBOSITY_NONE, out);
  EXPECT_EQ(out.str(),
            "tree #0: \nleaf #0: \ncounters: (1, 2)\ncondition: \n(0 OR 2)\n"
            "leaf #1: \ncounters: (3, 4)\ncondition: \n(1)\n");
  std::ostringstream empty;
  CrfPlain().debugPrint("", VERBOSITY_REGULAR, empty);
  EXPECT_EQ(empty.str(), "");

  // The four rows hold each combination of two binary labels once, so every count is 1. The
  // starting value -1 would show a count that was not written.
  int a = -1, b = -1, c = -1, d = -1;
  CrfPlain::assessResults(rows({{1}, {0}, {1}, {0}}), rows({{1}, {1}, {0}, {0}}), a, b, c, d);
  EXPECT_EQ(std::vector<int>({a, b, c, d}), std::vector<int>({1, 1, 1, 1}));
  EXPECT_ANY_THROW(CrfPlain::assessResults(rows({{1}, {0}}), rows({{1}, {1}, {0}}), a, b, c, d));
}

TEST(CrfPlainTest, EmptyForest)
{
  const CrfPlain plain;
  EXPECT_EQ(plain.getNumInputCols(), 0);
  EXPECT_NO_THROW(plain.verifyCounters(0));
  // Without trees every sample gets nanProba, and there is nothing to count per tree.
  const auto noTrees = loadPlain(plainRecord({}, 2, {{0, {0, 1}}}));
  DoubleTensor out;
  noTrees->predictProba(out, rows({{1, 0}}));
  EXPECT_TRUE(std::isnan(out.at(0, 0)) && std::isnan(out.at(0, 1)));
  EXPECT_EQ(messageOf([&] { noTrees->predictCountAllTrees(out, rows({{1, 0}})); }),
            "CrfPlain::predictCountAllTrees: the forest has no trees to count in.");
  // Without counters there is no total to divide by, so both shares are NaN.
  const auto ratio = plain.computeTrainingDataRatio();
  EXPECT_TRUE(std::isnan(ratio[0]) && std::isnan(ratio[1]));
  // A default-constructed forest can be saved and loaded too, and saving the loaded one gives the
  // same bytes.
  const std::string bytes = saved(plain);
  std::istringstream in(bytes);
  CrfPlain loaded;
  loaded.load(in);
  EXPECT_EQ(saved(loaded), bytes);
}

TEST(CrfPlainLoadTest, BrokenRecordsAreRefusedAndLeaveTheTargetAsItWas)
{
  struct Case
  {
    std::string name;
    std::string record;
    std::string message;
  };
  // Each record breaks one rule. The limits are 2048 leaves per tree and 10000 trees, and both
  // counts are refused as they are read, before the data they announce. In the last case the 8
  // bytes at header size + 24, the tree count, are overwritten with 10001. Columns must lie
  // between 0 and numCols - 1, in conditions and predictors alike.
  const std::vector<Case> cases = {
      {"4096 leaves", plainRecord({{{{{0}}, 1, 0}}}, 2, {{0, {0, 1}}}, 4096),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (4096) is larger than the specified maximum (2048)."},
      {"condition column outside", plainRecord({{{{{0, 7}}, 1, 0}, {{{1}}, 0, 1}}}, 2, {{0, {0, 1}}}),
       "CrfPlain::loadImpl failed: leaf #0 of tree #0 has column 7, while the columns are 0 to 1."},
      {"negative condition column", plainRecord({{{{{-1}}, 1, 0}, {{{1}}, 0, 1}}}, 2, {{0, {0, 1}}}),
       "CrfPlain::loadImpl failed: leaf #0 of tree #0 has column -1, while the columns are 0 to 1."},
      {"predictor column outside", plainRecord({{{{{0}}, 1, 0}, {{{1}}, 0, 1}}}, 2, {{0, {0, 1, 2}}}),
       "CrfPlain::loadImpl failed: predictor #0 has column 2, while the columns are 0 to 1."},
      {"negative numCols", plainRecord({}, -1, {}), "CrfPlain::loadImpl failed: the number of columns (-1) is negative."},
      {"too many trees", plainRecord(std::vector<std::vector<LeafRecord>>(1), 2, {}).replace(
                             savedHeader("CrfPlain", 0).size() + 24, 8, rawBytes<uint64_t>(10001)),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (10001) is larger than the specified maximum (10000)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = loadPlain(twoTrees());
    // Loading would set the data ratio rule, so a different rule with its own pair shows whether a
    // failed load touched it.
    target->setNanHandlingMethod("value", {0.1, 0.9});
    const std::string before = saved(*target);
    std::istringstream in(c.record);
    EXPECT_EQ(messageOf([&] { target->load(in); }), c.message);
    EXPECT_EQ(saved(*target), before);
    // The rule and its pair are read through getters too, because the body written by plainRecord
    // has no field for nanProba; loading works it out from the counters.
    EXPECT_EQ(target->getNanHandling(), CrfPlain::NAN_VALUE);
    EXPECT_EQ(target->getNanProba(), (std::vector<double>{0.1, 0.9}));
  }
  // A truncated record.
  const auto target = loadPlain(twoTrees());
  const std::string before = saved(*target);
  const std::string whole = twoTrees();
  // The cuts fall in three places: one byte short of the last column, exactly before the last
  // predictor (4 + 8 + 2 * 4 = 20 bytes) although the count still says two, and after 6 of the 8
  // bytes of the tree count.
  for (std::size_t cut : {whole.size() - 1, whole.size() - 20, savedHeader("CrfPlain", 0).size() + 30}) {
    std::istringstream in(whole.substr(0, cut));
    EXPECT_ANY_THROW(target->load(in));
    EXPECT_EQ(saved(*target), before);
  }
}
