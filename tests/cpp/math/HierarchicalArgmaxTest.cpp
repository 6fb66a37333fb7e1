// The league (hierarchical) argmax over a tile-tensor dimension and the
// post-processing of argmax indicators, on the mockup, against the clear
// argmax and prefix sums computed here; the comparison rounds and depth
// against the tournament.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MinMaxEvaluator.h"
#include "math/TTShape.h"
#include "ArgmaxTestUtils.h"

namespace kestrova {
namespace {

using argmaxtest::ArgmaxFixture;
using argmaxtest::filled;
using argmaxtest::shapeOf;

/// Distinct values in [0, 1) with gaps of at least 1/(2n), spread so that
/// the maximum is not at the end.
std::vector<double> candidates(int n, int lines)
{
  std::vector<double> v(n * lines);
  // Stepping by 37 modulo N = n * lines visits each residue once as long as N is not a multiple of
  // 37, which makes the values distinct. For n = 3 and lines = 2 the numerators over 6 are 5, 0,
  // 1, 2, 3, 4.
  for (int i = 0; i < n * lines; ++i)
    v[i] = ((i * 37 + 11) % (n * lines)) / (1.0 * n * lines);
  return v;
}

// Adds one shared check to the argmax fixture. It encrypts known candidates, runs the league
// argmax and compares both results with a plain loop over the same clear values, so a test only
// has to choose the sizes.
class HierarchicalArgmaxTest : public ArgmaxFixture
{
protected:
  /// hierarchicalArgmaxOverDim along dim 0 of n candidates in a tile of t,
  /// lines lines in dim 1; checks the maxima and the indicators against the
  /// clear argmax.
  void check(int n, int t, int lines)
  {
    const std::vector<double> v = candidates(n, lines);
    const DoubleTensor vals = filled({n, lines}, [&](int k) { return v[k]; });
    // The tile must match the slot count of the current context. In the tests below t * lines is
    // 16 unless useContext was called first with another count.
    CTileTensor src = encrypt(shapeOf({t, lines}, {n, lines}), vals);
    CTileTensor ind(*he);
    // The call replaces src by the maxima and writes the indicators to ind, so the comparison
    // below has to use the clear vals. The 1.0 is maxDiff, which suits candidates that all lie in
    // [0, 1).
    mm->hierarchicalArgmaxOverDim(src, ind, 0, 1.0, 0.0);
    // The padded candidates and the spare copies of the split layout hold
    // indicators: those slots are never claimed to be zero.
    EXPECT_NO_THROW(src.assertIntegrity(1e-6)) << "n " << n;
    EXPECT_NO_THROW(ind.assertIntegrity(1e-6)) << "n " << n;
    const DoubleTensor mx = decrypt(src);
    const DoubleTensor in = decrypt(ind);
    ASSERT_EQ(mx.getShape(), (std::vector<int>{1, lines}));
    // Indicators may cover a padded number of candidates, for example 4 rows for 3 candidates, so
    // only a lower bound can be required here.
    ASSERT_GE(in.getDimSize(0), n);
    for (int c = 0; c < lines; ++c) {
      int best = 0;
      for (int r = 1; r < n; ++r)
        if (vals.at(r, c) > vals.at(best, c))
          best = r;
      EXPECT_NEAR(mx.at(0, c), vals.at(best, c), 1e-2) << "n " << n << " line " << c;
      // The indicators settle which candidate won. With 128 candidates in one line, neighbouring
      // values differ by 1/128, which is less than the 1e-2 tolerance of the maximum check above.
      for (int r = 0; r < n; ++r)
        EXPECT_NEAR(in.at(r, c), r == best ? 1 : 0, 1e-2)
            << "n " << n << " line " << c << " candidate " << r;
    }
  }
};

TEST_F(HierarchicalArgmaxTest, TournamentForThreeCandidates)
{
  check(3, 8, 2);
  // The indicators keep the padded size 4.
  CTileTensor src = encrypt(shapeOf({8, 2}, {3, 2}), filled({3, 2}, [](int k) { return k / 8.0; }));
  CTileTensor ind(*he);
  mm->hierarchicalArgmaxOverDim(src, ind, 0, 1.0, 0.0);
  // check() accepts any size from n upwards, so the exact padded size is pinned here.
  EXPECT_EQ(ind.getShape().getDim(0).getOriginalSize(), 4);
}

TEST_F(HierarchicalArgmaxTest, SplitByEightForFiveInATileOfEight)
{
  // Five candidates leave three positions of the tile unused; eight fill it completely.
  check(5, 8, 2);
  check(8, 8, 2);
}

TEST_F(HierarchicalArgmaxTest, LeaguesFor16In64And128In1024)
{
  // The context has to be replaced before check() encrypts anything. With a single line the argmax
  // dimension takes the whole tile: 16 of 64 positions hold candidates, then 128 of 1024.
  useContext(64);
  check(16, 64, 1);
  useContext(1024);
  check(128, 1024, 1);
}

TEST_F(HierarchicalArgmaxTest, LeaguesSpendFewerRoundsThanTheTournament)
{
  useContext(64, 100);
  const std::vector<double> v = candidates(16, 1);
  const DoubleTensor vals = filled({16, 1}, [&](int k) { return v[k]; });
  // Both tensors hold the same 16 values in 64 slots. The league gets them in a tile of 64 along
  // the argmax dimension, the tournament in a tile of 16 with 4 positions in the other dimension.
  CTileTensor league = encrypt(shapeOf({64, 1}, {16, 1}), vals);
  CTileTensor tournament = encrypt(shapeOf({16, 4}, {16, 1}), vals);
  // Read before the calls, because both overwrite their source with the maxima. The distance from
  // this index to the one afterwards is the depth spent.
  const int top = league.getChainIndex();
  CTileTensor i1(*he), i2(*he);
  mm->hierarchicalArgmaxOverDim(league, i1, 0, 1.0, 0.0);
  mm->maxOverDim(tournament, i2, 0, 1.0, 0.0);
  EXPECT_LT(top - league.getChainIndex(), top - tournament.getChainIndex());
  EXPECT_LT(top - i1.getChainIndex(), top - i2.getChainIndex());
}

// With one candidate per line there is nothing to compare. The source must come back unchanged to
// 1e-12 instead of the 1e-2 allowed for real comparisons, and each indicator is 1.
TEST_F(HierarchicalArgmaxTest, SingleCandidateIsItsOwnMaximum)
{
  const DoubleTensor vals = filled({1, 4}, [](int k) { return k + 0.5; });
  CTileTensor src = encrypt(shapeOf({4, 4}, {1, 4}), vals);
  CTileTensor ind(*he);
  mm->hierarchicalArgmaxOverDim(src, ind, 0, 4.0, 0.0);
  expectNear(decrypt(src), vals, 1e-12, "src");
  expectNear(decrypt(ind), filled({1, 4}, [](int) { return 1.0; }), 1e-12, "indicators");
  EXPECT_EQ(ind.getChainIndex(), src.getChainIndex());
}

TEST_F(HierarchicalArgmaxTest, InputChecks)
{
  const DoubleTensor vals = filled({4, 4}, [](int k) { return k / 16.0; });
  CTileTensor src = encrypt(shapeOf({4, 4}, {4, 4}), vals);
  CTileTensor ind(*he);
  // Both ends of the range are excluded, so the limits themselves are the values to try.
  for (double bad : {0.0, 1e12}) {
    try {
      mm->hierarchicalArgmaxOverDim(src, ind, 0, bad, 0);
      // Reached only if the call did not throw. The explicit try block, unlike EXPECT_THROW, lets
      // the message be compared as well.
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("The hierarchical argmax requires \"maxDiff\" parameter to be in the "
                            "range (0, 1000000000000.000000), while the given \"maxDiff\" is ") +
                    (bad == 0 ? "0.000000." : "1000000000000.000000."));
    }
  }
  // Four candidates in tiles of 2 need two tiles along dimension 0, which gives an external size
  // of 2.
  CTileTensor twoTiles = encrypt(shapeOf({2, 8}, {4, 4}), vals);
  try {
    mm->hierarchicalArgmaxOverDim(twoTiles, ind, 0, 1, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "The hierarchical argmax requires the argmax dimension to have an external size "
                 "of 1");
  }
  TTShape interleaved = shapeOf({4, 4}, {4, 4});
  // The interleaved dimension is not the one searched, yet the call must still refuse the tensor.
  // The flag is set before encryption so that the data is packed to match.
  interleaved.getDim(1).setInterleaved(true);
  CTileTensor il = encrypt(interleaved, vals);
  EXPECT_THROW(mm->hierarchicalArgmaxOverDim(il, ind, 0, 1, 0), std::invalid_argument);
  // Nothing changed.
  expectNear(decrypt(src), vals, 1e-12, "src after the refusals");
}

TEST_F(HierarchicalArgmaxTest, PostProcessKeepsTheFirstOne)
{
  struct Case
  {
    std::vector<double> in, out;
  };
  // With eps = 0.1, the first case has two equal indicators and only the earlier one survives. In
  // the second, 0.5 also exceeds eps but comes after 0.97, so it is cleared. In the third nothing
  // reaches eps, and the result is all zeros rather than a forced winner.
  for (const Case& c : {Case{{0.9, 0.9, 0.02, 0}, {1, 0, 0, 0}},
                        Case{{0.01, 0.02, 0.97, 0.5}, {0, 0, 1, 0}},
                        Case{{0.04, 0.01, 0.03, 0}, {0, 0, 0, 0}}}) {
    CTileTensor ind =
        encrypt(shapeOf({4, 4}, {4, 1}), filled({4, 1}, [&](int k) { return c.in[k]; }));
    mm->postProcessArgmaxIndicators(ind, 0, 0.1);
    expectNear(decrypt(ind), filled({4, 1}, [&](int k) { return c.out[k]; }), 1e-2, "post");
  }
  CTileTensor ind = encrypt(shapeOf({4, 4}, {4, 1}), filled({4, 1}, [](int) { return 0.5; }));
  for (double eps : {1.0, 0.0}) {
    try {
      mm->postProcessArgmaxIndicators(ind, 0, eps);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("postProcessArgmaxIndicators failed: eps must be in the range (0, "
                            "1), but ") +
                    (eps == 1 ? "1.000000" : "0.000000") + " is given.");
    }
  }
  CTileTensor twoTiles =
      encrypt(shapeOf({2, 8}, {4, 1}), filled({4, 1}, [](int) { return 0.5; }));
  EXPECT_THROW(mm->postProcessArgmaxIndicators(twoTiles, 0, 0.1), std::invalid_argument);
}

TEST_F(HierarchicalArgmaxTest, SumPrefixesOverDim)
{
  struct Case
  {
    int tile;
    std::vector<double> in;
  };
  // The cases cover a full tile (4 in 4), a half-empty one (4 in 8), and lengths that are not
  // powers of two (5 in 8, 9 in 16).
  for (const Case& c : {Case{4, {1, 0, 1, 1}}, Case{8, {1, 0, 1, 1}}, Case{8, {2, 1, 0, 3, 1}},
                        Case{16, {1, 2, 3, 4, 5, 6, 7, 8, 9}}}) {
    const int n = static_cast<int>(c.in.size());
    // The second column is twice the first, so values leaking between columns would show. For
    // input 1, 0, 1, 1 the prefix sums are 1, 1, 2, 3 in one column and 2, 2, 4, 6 in the other.
    CTileTensor t = encrypt(shapeOf({c.tile, 16 / c.tile}, {n, 2}),
                            filled({n, 2}, [&](int k) { return c.in[k / 2] * (k % 2 + 1); }));
    mm->sumPrefixesOverDim(t, 0);
    double sum = 0;
    std::vector<double> prefix;
    for (double x : c.in)
      prefix.push_back(sum += x);
    expectNear(decrypt(t), filled({n, 2}, [&](int k) { return prefix[k / 2] * (k % 2 + 1); }),
               1e-9, "prefix sums");
  }
  CTileTensor twoTiles = encrypt(shapeOf({2, 8}, {4, 1}), filled({4, 1}, [](int k) { return k; }));
  try {
    mm->sumPrefixesOverDim(twoTiles, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "sumPrefixesOverDim() failed, the dimension to sum over must have an "
                           "external size of 1");
  }
  // This call reports its refusal as assert_error, not as the invalid_argument used by
  // sumPrefixesOverDim.
  EXPECT_THROW(mm->zeroFirstISlotsOverDim(twoTiles, 1, 0), assert_error);
}

TEST_F(HierarchicalArgmaxTest, SumPrefixesWithUnusedSlots)
{
  // Unknown values in the unused slots (left by an addition) would be
  // rotated into the first positions by the unmasked shifts; the shifts in
  // turn carry sums into the unused positions, which must then be unknown.
  struct Case
  {
    std::vector<int> tiles, orig;
    int dim;
  };
  // No case fills its tile along the summed dimension, so unused slots exist there each time, in
  // dimension 0 as well as in dimension 1.
  for (const Case& c : {Case{{8, 2}, {3, 2}, 0}, Case{{8, 2}, {5, 2}, 0}, Case{{2, 8}, {2, 3}, 1},
                        Case{{4, 4}, {3, 3}, 1}}) {
    const DoubleTensor vals = filled(c.orig, [](int k) { return k % 3; });
    CTileTensor t = encrypt(shapeOf(c.tiles, c.orig), vals);
    t.addScalar(5, false);
    // Guards the premise: if the addition left known zeros behind, the sums could come out right
    // without any clearing.
    ASSERT_TRUE(t.getShape().containsUnknownUnusedSlots());
    mm->sumPrefixesOverDim(t, c.dim);
    const DoubleTensor got = decrypt(t);
    for (int i = 0; i < c.orig[0]; ++i)
      for (int j = 0; j < c.orig[1]; ++j) {
        // The oracle adds 5 for each element because the scalar went in before the summation. In
        // the first case column 0 holds 0, 2, 1, which becomes 5, 7, 6 and sums to 5, 12, 18.
        double sum = 0;
        for (int k = 0; k <= (c.dim == 0 ? i : j); ++k)
          sum += 5 + (c.dim == 0 ? vals.at(k, j) : vals.at(i, k));
        EXPECT_NEAR(got.at(i, j), sum, 1e-9) << "dim " << c.dim << " at " << i << ", " << j;
      }
    EXPECT_TRUE(t.getShape().getDim(c.dim).getAreUnusedSlotsUnknown()) << "dim " << c.dim;
  }
  // Known zeros in the unused slots: no slot is cleared, but the sums that
  // reached the unused positions make them unknown.
  CTileTensor t = encrypt(shapeOf({8, 2}, {4, 2}), filled({4, 2}, [](int k) { return k; }));
  const int ci = t.getChainIndex();
  mm->sumPrefixesOverDim(t, 0);
  // Masking slots would cost a multiplication and lower the chain index, so an unchanged index
  // shows that none was done.
  EXPECT_EQ(t.getChainIndex(), ci);
  EXPECT_TRUE(t.getShape().getDim(0).getAreUnusedSlotsUnknown());
  EXPECT_LE(t.assertIntegrity(1e-9), 1e-9);
}

} // namespace
} // namespace kestrova
