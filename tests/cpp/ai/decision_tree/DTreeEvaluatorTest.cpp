/*
 * Checks the arithmetic behind encrypted decision trees and the mapping of features and thresholds
 * that prepares their inputs. The features manager maps both sides of a comparison to a small
 * range that keeps their order, and creates an evaluator whose bound fits that range. The
 * evaluator compares the mapped values, giving about 1 for greater and 0 for smaller. It also
 * turns a count kept in x into a leaf's output: the leaf value at count 0, and zero at the counts
 * from 1 to the depth. Both classes are also saved and loaded, and the loaded object must behave
 * like the saved one.
 */
#include "ai/decision_tree/DTreeDefaultEvaluator.h"

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/PlainModelHyperParams.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

using treetest::mockup;

std::vector<double> decrypt(const HeContext& he, const CTile& c, size_t n)
{
  // Decoding returns all the slots, also those past the values a test has set, so the vector is
  // cut to the n of interest.
  std::vector<double> v = Encoder(he).decryptDecodeDouble(c);
  v.resize(n);
  return v;
}

CTile encrypted(const HeContext& he, const std::vector<double>& values)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, values);
  return c;
}

// coef (x - 1)...(x - depth) leaf with coef = (-1)^depth / depth!, from its definition.
double leafPolynomial(double x, int depth, double leaf)
{
  // At x = 0 each factor is -(0 - i) / i = 1, which leaves the leaf value. At x = 1 to depth one
  // factor is 0. Past that the value grows: depth 2, x = 4 and leaf 7 give 7 * -3 * -1 = 21.
  double res = leaf;
  for (int i = 1; i <= depth; ++i)
    res *= -(x - i) / i;
  return res;
}

TEST(DTreeEvaluatorTest, LeafOutputIsTheLeafValueAtZeroAndZeroOnTheOtherCounts)
{
  const auto he = mockup();
  const DTreeDefaultEvaluator eval(*he, 10, 4, 1);
  const std::vector<double> xs{0, 1, 2, 3, 4, 5};
  const CTile x = encrypted(*he, xs);
  PTile leaf(*he);
  Encoder(*he).encode(leaf, 7.0);
  // The leaf value is repeated in all 64 slots, as the output is computed slot by slot and each
  // slot of x needs it.
  const CTile encryptedLeaf = encrypted(*he, std::vector<double>(64, 7.0));
  for (int depth : {1, 2, 3, 4}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    // The leaf may be plain or encrypted. Both go through the same Tile parameter and must give
    // the same output.
    for (const Tile* value : {static_cast<const Tile*>(&leaf), static_cast<const Tile*>(&encryptedLeaf)}) {
      const std::vector<double> out = decrypt(*he, eval.computeLeafOutput(x, *value, depth), xs.size());
      EXPECT_NEAR(out[0], 7, 1e-9);
      for (int k = 1; k <= depth; ++k)
        EXPECT_NEAR(out[k], 0, 1e-9) << "x = " << k;
      // Beyond the counts a path can reach the polynomial is what it is.
      for (size_t k = depth + 1; k < xs.size(); ++k)
        EXPECT_NEAR(out[k], leafPolynomial(xs[k], depth, 7), 1e-7) << "x = " << k;
    }
  }
}

TEST(DTreeEvaluatorTest, DepthZeroEncryptsTheLeafValueWhateverXHolds)
{
  const auto he = mockup();
  const DTreeDefaultEvaluator eval(*he, 10, 4, 1);
  PTile leaf(*he);
  Encoder(*he).encode(leaf, 2.5);
  // With depth 0 the product has no factors, so x must not influence the values. The result is
  // still a ciphertext, although the leaf is plain.
  const std::vector<double> out = decrypt(*he, eval.computeLeafOutput(encrypted(*he, {9, -3, 0}), leaf, 0), 3);
  EXPECT_EQ(out, std::vector<double>({2.5, 2.5, 2.5}));
}

TEST(DTreeEvaluatorTest, SequenceOfMulsMultipliesTheFactorsWithCoefficientAndMask)
{
  const auto he = mockup();
  const DTreeDefaultEvaluator eval(*he, 10, 4, 1);
  const std::vector<double> xs{-1, 0.5, 2, 6};
  const CTile x = encrypted(*he, xs);
  PTile mask(*he);
  Encoder(*he).encode(mask, 3.0);
  struct Case
  {
    int from, to;
    bool withMask;
    double coef;
  };
  // The ranges include both ends. They cover a single factor, where there is nothing to multiply
  // together, as well as 5 and 6 factors, with and without the mask. The mask is passed in either
  // way and must have no effect when withMask is false.
  for (const Case& c : {Case{2, 2, false, -1}, Case{2, 2, true, 1}, Case{1, 5, true, 0.25},
                        Case{3, 7, false, -2}, Case{1, 6, true, 1}}) {
    const std::vector<double> out =
        decrypt(*he, eval.sequenceOfMuls(x, c.from, c.to, mask, c.withMask, c.coef), xs.size());
    for (size_t k = 0; k < xs.size(); ++k) {
      // The mask enters the product once, not once per factor. For the factors 1 to 5 with
      // coefficient 0.25 at x = 6 this gives 0.25 * 3 * 5 * 4 * 3 * 2 * 1 = 90.
      double expected = c.coef * (c.withMask ? 3 : 1);
      for (int i = c.from; i <= c.to; ++i)
        expected *= xs[k] - i;
      // Relative for large products and absolute for small ones: the factors 1 to 6 at x = -1 give
      // 3 * 5040 = 15120, while some products are exactly 0.
      EXPECT_NEAR(out[k], expected, 1e-6 * std::max(1.0, std::abs(expected)))
          << c.from << ".." << c.to << " at " << xs[k];
    }
  }
}

TEST(DTreeEvaluatorTest, CompareNegateAndAddScore)
{
  const auto he = mockup();
  const DTreeDefaultEvaluator eval(*he, 1, 3, 2);
  PTile half(*he);
  Encoder(*he).encode(half, 0.5);
  // Compares 0.1, 0.5 and 0.9 with 0.5. The differences of at most 0.4 stay within the evaluator's
  // bound of 1.
  const CTile c = eval.compare(encrypted(*he, {0.1, 0.5, 0.9}), half);
  const std::vector<double> res = decrypt(*he, c, 3);
  // The comparison approximates a step, so 0 and 1 are reached only to about 1e-2, while equal
  // values give 0.5 much more closely.
  EXPECT_NEAR(res[0], 0, 1e-2);
  EXPECT_NEAR(res[1], 0.5, 1e-6);
  EXPECT_NEAR(res[2], 1, 1e-2);
  // The complement is taken of the approximate result, so it is compared with 1 - res and not with
  // an ideal 0 or 1.
  const std::vector<double> neg = decrypt(*he, eval.negateCompRes(c), 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(neg[i], 1 - res[i], 1e-9);
  CTile sum = encrypted(*he, {1, 2, 3});
  eval.addScore(sum, encrypted(*he, {10, 20, 30}));
  EXPECT_EQ(decrypt(*he, sum, 3), std::vector<double>({11, 22, 33}));
}

TEST(DTreeEvaluatorTest, CompareRefusesZeroRepetitions)
{
  const auto he = mockup();
  // The constructor accepts zero repetitions; the refusal comes only when compare is called.
  const DTreeDefaultEvaluator eval(*he, 10, 0, 0);
  PTile b(*he);
  Encoder(*he).encode(b, 0.5);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { eval.compare(encrypted(*he, {1}), b); }),
            "FunctionEvaluator::signInPlace - given gRep and fRep are invalid.");
}

TEST(DTreeEvaluatorTest, SavedEvaluatorLoadsBackAndBadNumbersAreRefused)
{
  const auto he = mockup();
  std::stringstream buf;
  DTreeDefaultEvaluator(*he, 2.5, 3, 1).save(buf);
  // Fixes the saved layout: maxDiff as a double, then gRep and fRep as 32-bit integers, with
  // nothing before or between them.
  EXPECT_EQ(buf.str(), rawBytes(2.5) + rawBytes<int32_t>(3) + rawBytes<int32_t>(1));
  DTreeDefaultEvaluator loaded(*he);
  loaded.load(buf);
  EXPECT_EQ(loaded.getMaxDiff(), 2.5);
  EXPECT_EQ(loaded.getGRep(), 3);
  EXPECT_EQ(loaded.getFRep(), 1);

  struct Case
  {
    double maxDiff;
    int gRep, fRep;
    std::string message;
  };
  for (const Case& c :
       {Case{NAN, 3, 1, "maxDiff (nan) is not a finite positive number"},
        Case{0, 3, 1, "maxDiff (0.000000) is not a finite positive number"},
        Case{1, 1000000, 1, "the loaded gRep (1000000) is outside [0, 100]"},
        Case{1, 3, -1, "the loaded fRep (-1) is outside [0, 100]"}}) {
    // Each stream has the full length and one bad number, so the refusal comes from the value and
    // not from missing bytes.
    std::stringstream in(rawBytes(c.maxDiff) + rawBytes<int32_t>(c.gRep) + rawBytes<int32_t>(c.fRep));
    const std::string msg = messageOf<std::invalid_argument>([&] { loaded.load(in); });
    EXPECT_TRUE(HasSubstr(msg, c.message)) << msg;
    // A failed load must leave the evaluator as it was. The last two cases carry a valid maxDiff
    // of 1, which would show up here if load stored each number as soon as it was read.
    EXPECT_EQ(loaded.getMaxDiff(), 2.5);
    EXPECT_EQ(loaded.getGRep(), 3);
  }
}

// ----- Features manager -----

PlainModelHyperParams storing(bool round = false)
{
  PlainModelHyperParams hp;
  hp.setStoreThresholds(true);
  hp.setRoundBeforeStoringThresholds(round);
  return hp;
}

PlainModelHyperParams ranged()
{
  PlainModelHyperParams hp;
  hp.setFeatureRanges({{0, 10}});
  hp.setFeaturesScaleTarget(500);
  hp.setFeaturesBinSize(4);
  return hp;
}

TEST(DTreeFeaturesManagerTest, StoredThresholdsMapBetweenTheirRanks)
{
  // The thresholds are given unsorted, and feature 1 has none. The manager has to rank them
  // itself.
  const DTreeFeaturesManager m(storing(), {{2.0, 1.0}, {}});
  EXPECT_DOUBLE_EQ(m.mapThresholdValue(1.0, 0), 1.0 / 3);
  EXPECT_DOUBLE_EQ(m.mapThresholdValue(2.0, 0), 2.0 / 3);
  // With n = 2 thresholds, the one of rank r maps to r / 3 and a value to (k + 0.5) / 3, where k
  // counts the thresholds not above it. 1.5 has k = 1 and maps to 0.5, halfway between 1/3 and
  // 2/3. Values thus never meet a threshold exactly, which keeps the comparison away from its
  // undecided point.
  const std::vector<std::pair<double, double>> values{
      {0.5, 0.5 / 3}, {1.0, 1.5 / 3}, {1.5, 1.5 / 3}, {2.0, 2.5 / 3}, {3.0, 2.5 / 3}};
  for (const auto& [v, expected] : values)
    EXPECT_DOUBLE_EQ(m.mapFeatureValue(v, 0), expected) << v;
  // A value maps below a threshold exactly when it is smaller.
  for (const auto& [v, mapped] : values)
    for (double t : {1.0, 2.0})
      EXPECT_EQ(mapped < m.mapThresholdValue(t, 0), v < t);
  // Without thresholds the same formula gives 0.5 / 1 for every value.
  EXPECT_DOUBLE_EQ(m.mapFeatureValue(-7, 1), 0.5);
  EXPECT_DOUBLE_EQ(m.mapFeatureValue(7, 1), 0.5);
  EXPECT_EQ(m.getNumUniqueThresholds(0), 2u);
  EXPECT_EQ(
      messageOf<std::runtime_error>([&] { m.mapThresholdValue(1.5, 0); }),
      "Failed encoding the given threshold. The given threshold value (1.500000) is not found "
      "in the set of the stored thresholds.");
  // A difference beyond the printed digits still misses.
  EXPECT_THROW(m.mapThresholdValue(1.0 + 1e-9, 0), std::runtime_error);
}

TEST(DTreeFeaturesManagerTest, ScalingMapsValuesToBinsAndThresholdsBetweenThem)
{
  const DTreeFeaturesManager m(ranged(), {});
  // The range 0 to 10 is scaled to 0 to 500, so 5 becomes 250. It goes to 252, a multiple of the
  // bin size 4, and 252 / 600 = 0.42. The threshold 5 lands half a bin higher, at 254, so values
  // of its own bin compare as smaller.
  EXPECT_DOUBLE_EQ(m.mapFeatureValue(5, 0), 0.42);
  EXPECT_DOUBLE_EQ(m.mapThresholdValue(5, 0), 254.0 / 600);
  EXPECT_DOUBLE_EQ(m.mapFeatureValue(0, 0), 0);
  EXPECT_DOUBLE_EQ(m.mapFeatureValue(10, 0), 500.0 / 600);
  // Only feature 0 has a range, so feature 1 cannot be scaled.
  EXPECT_THROW(m.mapFeatureValue(5, 1), assert_error);
  // Without ranges and without stored thresholds the mapping is the identity.
  const DTreeFeaturesManager identity(PlainModelHyperParams(), {});
  EXPECT_EQ(identity.mapFeatureValue(3.25, 4), 3.25);
  EXPECT_EQ(identity.mapThresholdValue(-3.25, 4), -3.25);
}

TEST(DTreeFeaturesManagerTest, RoundingBeforeStoringMergesThresholdsOfOneBin)
{
  PlainModelHyperParams hp = ranged();
  hp.setStoreThresholds(true);
  hp.setRoundBeforeStoringThresholds(true);
  // 5.0 and 5.01 scale to 250 and 250.5, which share the bin at 252, while 8.0 scales to 400. Two
  // thresholds remain, with ranks 1/3 and 2/3. Looking up 5.01 works because the lookup rounds it
  // in the same way.
  const DTreeFeaturesManager m(hp, {{5.0, 5.01, 8.0}});
  EXPECT_EQ(m.getNumUniqueThresholds(0), 2u);
  EXPECT_DOUBLE_EQ(m.mapThresholdValue(5.01, 0), 1.0 / 3);
  EXPECT_DOUBLE_EQ(m.mapThresholdValue(8.0, 0), 2.0 / 3);
}

TEST(DTreeFeaturesManagerTest, EvaluatorBoundFollowsTheMode)
{
  const auto he = mockup();
  const auto maxDiffOf = [&](const DTreeFeaturesManager& m) {
    const auto e = std::dynamic_pointer_cast<DTreeDefaultEvaluator>(m.createEvaluator(*he, 3, 2));
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(e->getGRep(), 3);
    EXPECT_EQ(e->getFRep(), 2);
    return e->getMaxDiff();
  };
  // Unmapped features get the wide bound of 10. Stored ranks lie between 0 and 1, as do scaled
  // values within their range, so a bound of 1 covers their differences.
  EXPECT_EQ(maxDiffOf(DTreeFeaturesManager(PlainModelHyperParams(), {})), 10);
  EXPECT_EQ(maxDiffOf(DTreeFeaturesManager(storing(), {{1.0}})), 1);
  EXPECT_EQ(maxDiffOf(DTreeFeaturesManager(ranged(), {})), 1);
}

TEST(DTreeFeaturesManagerTest, SavedManagerMapsAlike)
{
  PlainModelHyperParams both = ranged();
  both.setFeatureRanges({{0, 10}, {-1, 1}, {0, 1}});
  both.setStoreThresholds(true);
  both.setRoundBeforeStoringThresholds(true);
  for (const PlainModelHyperParams& hp : {storing(), ranged(), both}) {
    const DTreeFeaturesManager m(hp, {{1.0, 2.0, 7.5}, {}, {0.25}});
    std::stringstream buf;
    const std::streamoff written = m.save(buf);
    EXPECT_EQ(written, static_cast<std::streamoff>(buf.str().size()));
    DTreeFeaturesManager loaded;
    EXPECT_EQ(loaded.load(buf), written);
    // With ranges alone only feature 0 can be mapped, as ranged() sets a single range. All three
    // features are compared when thresholds are stored without rounding, including feature 1,
    // which has none.
    const int features = hp.storeThresholds() && !hp.roundBeforeStoringThresholds() ? 3 : 1;
    for (int f = 0; f < features; ++f)
      for (double v : {-1.0, 0.0, 0.25, 1.0, 1.5, 2.0, 7.5, 9.0})
        EXPECT_EQ(loaded.mapFeatureValue(v, f), m.mapFeatureValue(v, f));
    // Just the thresholds stored for feature 0: when thresholds are stored, another value would
    // make the lookup throw.
    for (double t : {1.0, 2.0, 7.5})
      EXPECT_EQ(loaded.mapThresholdValue(t, 0), m.mapThresholdValue(t, 0));
    std::stringstream again;
    loaded.save(again);
    std::stringstream first;
    m.save(first);
    // Saving the loaded manager must give the same bytes again, which also covers state that the
    // sampled values do not reach.
    EXPECT_EQ(again.str(), first.str());
  }
}

} // namespace
} // namespace kestrova
