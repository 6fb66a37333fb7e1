// The maximum over a tile-tensor dimension on the mockup: maxima and argmax
// indicators against a clear argmax computed here, the tournament's rounds
// and depth, unused and duplicated dimensions and the input checks.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/RunStats.h"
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

class MaxOverDimTest : public ArgmaxFixture
{
protected:
  /// Runs maxOverDim along dim 0 of a [rows, cols] tensor and checks the
  /// maxima and the one-hot indicators (ties share 1 / count).
  void checkColumns(const TTShape& shape,
                    const DoubleTensor& vals,
                    double maxDiff,
                    double minValue,
                    double tol)
  {
    const int rows = vals.getDimSize(0), cols = vals.getDimSize(1);
    CTileTensor src = encrypt(shape, vals);
    CTileTensor ind(*he);
    mm->maxOverDim(src, ind, 0, maxDiff, minValue);
    const DoubleTensor mx = decrypt(src);
    const DoubleTensor in = decrypt(ind);
    ASSERT_EQ(mx.getShape(), (std::vector<int>{1, cols}));
    ASSERT_EQ(in.getShape(), vals.getShape());
    for (int c = 0; c < cols; ++c) {
      double best = vals.at(0, c);
      for (int r = 1; r < rows; ++r)
        best = std::max(best, vals.at(r, c));
      int ties = 0;
      for (int r = 0; r < rows; ++r)
        ties += vals.at(r, c) == best;
      EXPECT_NEAR(mx.at(0, c), best, tol * maxDiff) << "column " << c;
      for (int r = 0; r < rows; ++r)
        EXPECT_NEAR(in.at(r, c), vals.at(r, c) == best ? 1.0 / ties : 0.0, tol)
            << "row " << r << " column " << c;
    }
  }
};

TEST_F(MaxOverDimTest, FourValuesInOneTile)
{
  // [5, 1, 7, 3] down every column, each column shifted.
  const std::vector<double> base = {5, 1, 7, 3};
  const DoubleTensor vals = filled({4, 4}, [&](int k) { return base[(k / 4 + k % 4) % 4]; });
  checkColumns(shapeOf({4, 4}, {4, 4}), vals, 8, 0, 1e-2);
}

TEST_F(MaxOverDimTest, TiesShareTheIndicator)
{
  const std::vector<double> base = {2, 6, 6, 1};
  const DoubleTensor vals = filled({4, 4}, [&](int k) { return base[k / 4]; });
  checkColumns(shapeOf({4, 4}, {4, 4}), vals, 8, 0, 1e-2);
}

TEST_F(MaxOverDimTest, UnusedSlotNeverWins)
{
  // Three values in a tile of four, all at the lower bound 0 or above: the
  // filled slot holds -1.
  const std::vector<double> base = {0, 0.25, 0.125};
  const DoubleTensor vals = filled({3, 4}, [&](int k) { return base[(k / 4 + k % 4) % 3]; });
  checkColumns(shapeOf({4, 4}, {3, 4}), vals, 1, 0, 1e-2);
  // Unknown values in the unused slot are cleared before the fill.
  CTileTensor src = encrypt(shapeOf({4, 4}, {3, 4}), vals);
  src.addScalar(0.5, false);
  ASSERT_TRUE(src.getShape().getDim(0).getAreUnusedSlotsUnknown());
  CTileTensor ind(*he);
  mm->maxOverDim(src, ind, 0, 1, 0.5);
  const DoubleTensor in = decrypt(ind);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 3; ++r)
      EXPECT_NEAR(in.at(r, c), vals.at(r, c) == 0.25 ? 1 : 0, 1e-2) << r << ", " << c;
}

TEST_F(MaxOverDimTest, DimensionOverFourTilesEqualsClearArgmax)
{
  // Eight rows in tiles of two: the tiles compete first, then the slots.
  useContext(16);
  const DoubleTensor vals = filled({8, 8}, [](int k) { return ((k * 37) % 64) / 8.0; });
  checkColumns(shapeOf({2, 8}, {8, 8}), vals, 8, 0, 1e-2);
  // Six rows over three tiles: a tree with a missing partner.
  const DoubleTensor six = filled({6, 8}, [](int k) { return ((k * 11) % 48) / 8.0; });
  checkColumns(shapeOf({2, 8}, {6, 8}), six, 8, 0, 1e-2);
}

TEST_F(MaxOverDimTest, UnusedSlotsInADimensionOverSeveralTiles)
{
  // The dimension spreads over several tiles and its last tile has unused
  // slots: the slots filled below the minimum take part in the tile
  // tournament and must lose there too. Every dimension of a 3-d tensor.
  useContext(16);
  useGap(9);
  struct Case
  {
    std::vector<int> tiles, orig;
    int dim;
  };
  const std::vector<Case> cases = {
      {{2, 4, 2}, {2, 10, 2}, 1}, // three tiles, two slots unused
      {{4, 2, 2}, {9, 2, 1}, 0},  // three tiles, three unused; dim 2 unused too
      {{2, 2, 4}, {2, 2, 7}, 2},  // two tiles, one unused
      {{2, 4, 2}, {2, 3, 2}, 1},  // one tile, one unused, inner dimension
  };
  for (const Case& c : cases) {
    const int total = c.orig[0] * c.orig[1] * c.orig[2];
    // Distinct values in [-1, 1) with gaps of 2/total, maxima anywhere.
    const DoubleTensor vals =
        filled(c.orig, [&](int k) { return 2.0 * ((k * 13 + 5) % total) / total - 1; });
    CTileTensor src = encrypt(shapeOf(c.tiles, c.orig), vals);
    CTileTensor ind(*he);
    const std::string what = "dim " + std::to_string(c.dim) + " of " +
                             std::to_string(c.orig[0]) + "x" + std::to_string(c.orig[1]) + "x" +
                             std::to_string(c.orig[2]);
    ASSERT_NO_THROW(mm->maxOverDim(src, ind, c.dim, 2, -1)) << what;
    const DoubleTensor mx = decrypt(src);
    const DoubleTensor in = decrypt(ind);
    std::vector<int> maxShape = c.orig;
    maxShape[c.dim] = 1;
    ASSERT_EQ(mx.getShape(), maxShape) << what;
    ASSERT_EQ(in.getShape(), c.orig) << what;
    std::vector<int> at(3), q(3);
    for (at[0] = 0; at[0] < maxShape[0]; ++at[0])
      for (at[1] = 0; at[1] < maxShape[1]; ++at[1])
        for (at[2] = 0; at[2] < maxShape[2]; ++at[2]) {
          q = at;
          int best = 0;
          for (q[c.dim] = 0; q[c.dim] < c.orig[c.dim]; ++q[c.dim]) {
            std::vector<int> b = at;
            b[c.dim] = best;
            if (vals.at(q[0], q[1], q[2]) > vals.at(b[0], b[1], b[2]))
              best = q[c.dim];
          }
          q[c.dim] = best;
          EXPECT_NEAR(mx.at(at[0], at[1], at[2]), vals.at(q[0], q[1], q[2]), 2e-2) << what;
          for (q[c.dim] = 0; q[c.dim] < c.orig[c.dim]; ++q[c.dim])
            EXPECT_NEAR(in.at(q[0], q[1], q[2]), q[c.dim] == best ? 1 : 0, 2e-2)
                << what << " at " << q[0] << ", " << q[1] << ", " << q[2];
        }
  }
}

TEST_F(MaxOverDimTest, FullyDuplicatedDimensionGivesOnes)
{
  TTShape shape = shapeOf({4, 4}, {1, 3});
  shape.getDim(0).setFullyDuplicated();
  const DoubleTensor vals = filled({1, 3}, [](int k) { return k + 0.5; });
  CTileTensor src = encrypt(shape, vals);
  const int ci = src.getChainIndex();
  CTileTensor ind(*he);
  mm->maxOverDim(src, ind, 0, 4, 0);
  expectNear(decrypt(src), vals, 1e-12, "src");
  expectNear(decrypt(ind), filled({1, 3}, [](int) { return 1.0; }), 1e-12, "indicators");
  EXPECT_EQ(ind.getChainIndex(), ci);
  EXPECT_LE(ind.assertIntegrity(1e-9), 1e-9);
}

TEST_F(MaxOverDimTest, MissingDimension)
{
  CTileTensor src = encrypt(shapeOf({4, 4}, {4, 4}), filled({4, 4}, [](int k) { return k; }));
  CTileTensor ind(*he);
  try {
    mm->maxOverDim(src, ind, 2, 16, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Dimension 2 does not exist in this tile tensor");
  }
  EXPECT_THROW(mm->maxOverDim(src, ind, -1, 16, 0), std::invalid_argument);
}

TEST_F(MaxOverDimTest, ErrorInsideTheParallelLoopsReachesTheCaller)
{
  // The cross-tile loop and the in-tile loop both compare.
  for (const TTShape& shape : {shapeOf({2, 8}, {8, 8}), shapeOf({4, 4}, {4, 4})}) {
    const std::vector<int> sizes = shape.getOriginalSizes();
    CTileTensor src = encrypt(shape, filled(sizes, [](int k) { return k % 5; }));
    CTileTensor ind(*he);
    mm->setSignParameters(-1, 1);
    try {
      mm->maxOverDim(src, ind, 0, 8, 0);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid gRep");
    }
  }
}

TEST_F(MaxOverDimTest, TournamentWithoutRounds)
{
  Encoder enc(*he);
  CTile t(*he);
  enc.encodeEncrypt(t, std::vector<double>{3, 1, 2}, -1);
  const int ci = t.getChainIndex();
  CTile ind(*he);
  enc.encodeEncrypt(ind, 1.0, -1);
  mm->tournamentMax(t, ind, 4, 4, 1);
  EXPECT_TRUE(ind.isEmpty());
  EXPECT_EQ(t.getChainIndex(), ci);
  EXPECT_EQ(enc.decryptDecodeDouble(t)[0], 3);
  EXPECT_THROW(mm->tournamentMax(t, ind, 3, 8, 1), assert_error);
}

TEST_F(MaxOverDimTest, TournamentSpendsOneComparisonPerHalving)
{
  for (int tile : {2, 4, 8, 16}) {
    useContext(16, 100); // the deepest chain the operation counters take
    // The depth of one comparison (max of two tiles), and the mask after it.
    Encoder enc(*he);
    CTile a(*he), b(*he), mx(*he), ix(*he);
    enc.encodeEncrypt(a, 0.25, -1);
    enc.encodeEncrypt(b, 0.5, -1);
    const int top = a.getChainIndex();
    mm->max(mx, ix, a, b, 1, false);
    const int perRound = top - mx.getChainIndex() + 1;
    const int rounds = static_cast<int>(std::log2(tile));
    const DoubleTensor vals = filled({tile, 16 / tile}, [](int k) { return (k % 7) / 8.0; });
    CTileTensor src = encrypt(shapeOf({tile, 16 / tile}, {tile, 16 / tile}), vals);
    CTileTensor ind(*he);
    he->startOperationCountTrack();
    mm->maxOverDim(src, ind, 0, 1, 0);
    EXPECT_EQ(top - src.getChainIndex(), rounds * perRound) << "tile " << tile;
    // Three rotations per round: the rotated copy, the max back and the
    // indicator back.
    EXPECT_EQ(mockuptest::countOf(*he, RunStats::ROTATE), 3 * rounds) << "tile " << tile;
  }
}

} // namespace
} // namespace kestrova
