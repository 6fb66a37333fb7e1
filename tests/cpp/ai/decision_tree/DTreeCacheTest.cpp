/*
 * Checks how repeated comparisons in decision trees are found and then computed once. A histogram
 * counts the pairs of feature index and threshold and gives the most frequent repeated ones a code
 * such as N0. The cache keeps a threshold under such a code, computes its comparison on first use
 * and hands the stored result to later callers until the results are cleared. Callers therefore
 * have to clear the results before they move on to new inputs. Saving keeps the thresholds but not
 * the results.
 */
#include "ai/decision_tree/DTreeCache.h"

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

using treetest::mockup;

// Nine nodes in four distinct pairs: (0, 0.5) and (1, 0.25) three times each, (2, 0.75) twice and
// (0, 0.1) once.
DTreePlainHist exampleHist()
{
  DTreePlainHist h;
  for (int i = 0; i < 3; ++i) {
    h.add(0, 0.5);
    h.add(1, 0.25);
  }
  h.add(2, 0.75);
  h.add(2, 0.75);
  h.add(0, 0.1);
  return h;
}

TEST(DTreePlainHistTest, MostFrequentRepeatedPairsGetCodesByCount)
{
  DTreePlainHist h = exampleHist();
  h.setVerbose(true);
  {
    CoutCapture out;
    h.calcTop(2);
    // Each of the two coded pairs occurs 3 times and needs one comparison, which saves 2 + 2 = 4
    // of the 9.
    EXPECT_EQ(out.str(), "4 duplicate nodes out of 9 saved.\n");
  }
  // Both pairs have count 3; the tie goes to the lower feature index.
  EXPECT_EQ(h.getCode(0, 0.5), "N0");
  EXPECT_EQ(h.getCode(1, 0.25), "N1");
  EXPECT_EQ(h.getCode(2, 0.75), "");
  EXPECT_EQ(h.getCode(0, 0.1), "");
  // The code belongs to the exact threshold.
  EXPECT_EQ(h.getCode(0, std::nextafter(0.5, 1.0)), "");

  h.setVerbose(false);
  // Room for ten codes, yet only three pairs repeat. A pair seen once gets no code, as caching it
  // would save nothing. Each call replaces the codes of the one before, so calcTop(0) leaves none.
  h.calcTop(10);
  EXPECT_EQ(h.getCodes().size(), 3u);
  EXPECT_EQ(h.getCode(2, 0.75), "N2");
  EXPECT_EQ(h.getCode(0, 0.1), "");
  h.calcTop(0);
  EXPECT_TRUE(h.getCodes().empty());

  DTreePlainHist single;
  // The same threshold on two different features is two different comparisons, not a repeated one.
  single.add(3, 1.0);
  single.add(4, 1.0);
  single.calcTop(5);
  EXPECT_TRUE(single.getCodes().empty());
}

TEST(DTreePlainHistTest, DebugPrintListsCountsAndCodes)
{
  DTreePlainHist h = exampleHist();
  h.calcTop(1);
  std::ostringstream out;
  h.debugPrint("t", VERBOSITY_REGULAR, out);
  // The counts are listed by feature index and then threshold, not by frequency.
  EXPECT_EQ(out.str(),
            "Plain hist t: \nInd=0, threshold=0.1 count=1\nInd=0, threshold=0.5 count=3\n"
            "Ind=1, threshold=0.25 count=3\nInd=2, threshold=0.75 count=2\nCodes:\n"
            "Ind=0, threshold=0.5 count=3 code=N0\n");
  std::ostringstream none;
  h.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

struct CacheSetup
{
  std::shared_ptr<MockupContext> he = mockup();
  std::shared_ptr<DTreeDefaultEvaluator> eval = std::make_shared<DTreeDefaultEvaluator>(*he, 1, 3, 2);
  // Built from he and eval, so it must stay declared after them: members are initialized in the
  // order of their declaration.
  DTreeCache cache{*he, eval};

  std::shared_ptr<Tile> plain(double v)
  {
    auto t = std::make_shared<PTile>(*he);
    Encoder(*he).encode(*t, v);
    return t;
  }
  std::shared_ptr<Tile> cipher(double v)
  {
    auto t = std::make_shared<CTile>(*he);
    Encoder(*he).encodeEncrypt(*t, v);
    return t;
  }
  CTile input(const std::vector<double>& v)
  {
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, v);
    return c;
  }
  double first(const Tile& t) { return Encoder(*he).decryptDecodeTileDouble(t).at(0); }
};

TEST(DTreeCacheTest, ComparisonIsComputedOncePerClearing)
{
  CacheSetup s;
  s.cache.addEntry("N0", s.plain(0.5));
  s.cache.addEntry("N0", s.plain(-9)); // the first threshold stays
  EXPECT_TRUE(s.cache.hasEntry("N0"));
  EXPECT_FALSE(s.cache.hasEntry("N1"));
  bool calculated = false;
  const CTile x = s.input({0.9});
  const auto r1 = s.cache.calcComparisonResult("N0", x, calculated);
  EXPECT_TRUE(calculated);
  EXPECT_NEAR(s.first(*r1), 1, 1e-2);
  // A second node of the same code reuses the result, whatever tile it passes.
  const auto r2 = s.cache.calcComparisonResult("N0", s.input({0.1}), calculated);
  EXPECT_FALSE(calculated);
  // Pointer equality: the second call returns the stored tile itself. The 0.1 it passed is
  // ignored, as one code stands for one comparison per input.
  EXPECT_EQ(r1, r2);
  s.cache.clearResults();
  const auto r3 = s.cache.calcComparisonResult("N0", s.input({0.1}), calculated);
  EXPECT_TRUE(calculated);
  // 0.1 is below 0.5, hence 0. Had the second addEntry replaced the threshold by -9, the result
  // would not be 0.
  EXPECT_NEAR(s.first(*r3), 0, 1e-2);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { s.cache.calcComparisonResult("N7", x, calculated); }),
            "Internal error: entryCode N7 does not exist");
}

TEST(DTreeCacheTest, FailedComparisonLeavesTheEntryToComputeAgain)
{
  CacheSetup s;
  // Zero repetitions make every compare throw, which gives a failure in the middle of the
  // calculation.
  auto bad = std::make_shared<DTreeDefaultEvaluator>(*s.he, 1, 0, 0);
  DTreeCache cache(*s.he, bad);
  cache.addEntry("N0", s.plain(0.5));
  bool calculated = false;
  EXPECT_THROW(cache.calcComparisonResult("N0", s.input({0.9}), calculated), std::invalid_argument);
  // The second call has to fail in the same way. It would return without an exception if the first
  // had stored a result, and would hang if the entry's mutex had stayed locked.
  EXPECT_THROW(cache.calcComparisonResult("N0", s.input({0.9}), calculated), std::invalid_argument);
}

TEST(DTreeCacheTest, SavedCacheLoadsItsEntriesWithoutResults)
{
  CacheSetup s;
  s.cache.addEntry("N2", s.cipher(0.75));
  s.cache.addEntry("N0", s.plain(0.25));
  s.cache.addEntry("N1", s.cipher(-0.5));
  bool calculated = false;
  // Gives N0 a result before saving, so that the null results after loading show that results are
  // left out of the stream.
  s.cache.calcComparisonResult("N0", s.input({1}), calculated);
  std::stringstream buf;
  const std::streamoff written = s.cache.save(buf);
  EXPECT_EQ(written, static_cast<std::streamoff>(buf.str().size()));

  DTreeCache loaded(*s.he, s.eval);
  // Must be gone after load, which replaces the entries instead of adding to them.
  loaded.addEntry("old", s.plain(1));
  EXPECT_EQ(loaded.load(buf), written);
  std::vector<std::string> codes;
  for (const auto& [code, entry] : loaded.getEntries()) {
    codes.push_back(code);
    EXPECT_EQ(entry.result, nullptr);
    // A mutex cannot be saved, so load has to create one for each entry.
    EXPECT_NE(entry.mutex, nullptr);
    EXPECT_EQ(s.first(*entry.threshold), s.first(*s.cache.getEntries().at(code).threshold));
    EXPECT_EQ(entry.threshold->isEncrypted(), s.cache.getEntries().at(code).threshold->isEncrypted());
  }
  EXPECT_EQ(codes, std::vector<std::string>({"N0", "N1", "N2"}));
  loaded.calcComparisonResult("N0", s.input({1}), calculated);
  EXPECT_TRUE(calculated);

  std::ostringstream print;
  loaded.debugPrint("t", VERBOSITY_REGULAR, print);
  EXPECT_EQ(print.str(), "DTreeCache. t 3 entries");
}

} // namespace
} // namespace kestrova
