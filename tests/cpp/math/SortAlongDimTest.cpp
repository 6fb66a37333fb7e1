// Sorting a ciphertext tile tensor along a dimension with a sorting network,
// on the mockup, against numpy-style sorting computed here; one comparison
// per stage.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/RunStats.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/SortNetwork.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"
#include "ArgmaxTestUtils.h"

namespace kestrova {
namespace {

using argmaxtest::ArgmaxFixture;
using argmaxtest::filled;
using argmaxtest::shapeOf;

SortNetwork batcher(int logN)
{
  SortNetwork net;
  net.createBatcherSort(logN);
  return net;
}

SortNetwork fromText(const std::string& text)
{
  std::istringstream in(text);
  SortNetwork net;
  net.loadFromTxt(in);
  return net;
}

/// Sign parameters that resolve the gaps of the values sorted here (at
/// least 2^-4 of the bound).
constexpr int G_REP = 3;
constexpr int F_REP = 2;

class SortAlongDimTest : public ArgmaxFixture
{
protected:
  bool usesMinMax() const override { return false; }

  /// Sorts n values per line along dim 0 of a tensor of the given shape
  /// (lines along dim 1) and checks every line against the clear sort of
  /// its first `sorted` positions, the rest unchanged.
  void check(const SortNetwork& net,
             const TTShape& shape,
             int n,
             int lines,
             int sorted,
             double maxDiff,
             const std::function<double(int)>& f)
  {
    const DoubleTensor vals = filled({n, lines}, f);
    CTileTensor res = encrypt(shape, vals);
    tfe.sortAlongDim(res, net, 0, G_REP, F_REP, maxDiff);
    const DoubleTensor got = decrypt(res);
    ASSERT_EQ(got.getShape(), vals.getShape());
    for (int c = 0; c < lines; ++c) {
      std::vector<double> line;
      for (int r = 0; r < n; ++r)
        line.push_back(vals.at(r, c));
      std::sort(line.begin(), line.begin() + sorted, std::greater<double>());
      for (int r = 0; r < n; ++r)
        EXPECT_NEAR(got.at(r, c), line[r], 1e-2 * maxDiff) << "line " << c << " position " << r;
    }
  }

  TTFunctionEvaluator tfe{*he};
};

TEST_F(SortAlongDimTest, BatcherOfEightSortsSixValues)
{
  check(batcher(3), shapeOf({8, 2}, {6, 2}), 6, 2, 6, 8,
        [](int k) { return ((k * 5) % 12) / 2.0; });
}

TEST_F(SortAlongDimTest, BatcherOfEightLeavesPositionsBeyondIt)
{
  check(batcher(3), shapeOf({16, 1}, {10, 1}), 10, 1, 8, 8,
        [](int k) { return ((k * 7) % 10) * 0.75; });
}

TEST_F(SortAlongDimTest, InterleavedOverTwoTilesAndNonInterleavedInOneTile)
{
  TTShape interleaved = shapeOf({4, 4}, {8, 2});
  interleaved.getDim(0).setInterleaved(true);
  ASSERT_EQ(interleaved.getDim(0).getExternalSize(), 2);
  check(batcher(3), interleaved, 8, 2, 8, 8, [](int k) { return ((k * 3) % 16) / 2.0; });
  check(batcher(2), shapeOf({4, 4}, {4, 4}), 4, 4, 4, 4, [](int k) { return (k * 7) % 5; });
}

TEST_F(SortAlongDimTest, OneGate)
{
  const SortNetwork gate = fromText("1,1");
  for (const std::vector<double>& v : {std::vector<double>{2, 5}, std::vector<double>{5, 2},
                                       std::vector<double>{3, 3}})
    check(gate, shapeOf({2, 8}, {2, 1}), 2, 1, 2, 4, [&](int k) { return v[k]; });
}

TEST_F(SortAlongDimTest, OneComparisonPerStage)
{
  useContext(16, 100);
  const TTFunctionEvaluator tfe(*he);
  const SortNetwork net = batcher(2);
  CTileTensor res =
      encrypt(shapeOf({4, 4}, {4, 4}), filled({4, 4}, [](int k) { return (k % 4) / 4.0; }));
  const int top = res.getChainIndex();
  CTileTensor probe = res;
  const CTileTensor c = tfe.compare(probe, probe, G_REP, F_REP, 1.0);
  const int compareDepth = top - c.getChainIndex();
  he->startOperationCountTrack();
  tfe.sortAlongDim(res, net, 0, G_REP, F_REP, 1.0);
  // Per stage: the comparison, the products with it and the masks; no
  // scaling with a bound of 1.
  EXPECT_EQ(top - res.getChainIndex(), net.getNumStages() * (compareDepth + 2));
  // Per stage: one rotation and one back, per tile.
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::ROTATE), 2 * net.getNumStages());
}

TEST_F(SortAlongDimTest, Refusals)
{
  const DoubleTensor vals = filled({8, 2}, [](int k) { return k; });
  CTileTensor twoTiles = encrypt(shapeOf({4, 4}, {8, 2}), vals);
  try {
    tfe.sortAlongDim(twoTiles, batcher(3), 0, 3, 2, 8);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "sortAlongDim is only supported on an interleaved dimension or on a "
                           "dimension whose external size is 1");
  }
  EXPECT_THROW(tfe.sortAlongDim(twoTiles, batcher(3), 2, 3, 2, 8), std::invalid_argument);
  // Two gates on position 2: refused before anything changes.
  CTileTensor one = encrypt(shapeOf({8, 2}, {8, 2}), vals);
  try {
    tfe.sortAlongDim(one, fromText("2,1,3"), 0, 3, 2, 8);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("stage 0"), std::string::npos) << e.what();
  }
  expectNear(decrypt(one), vals, 1e-12, "unchanged");
  expectNear(decrypt(twoTiles), vals, 1e-12, "unchanged");
}

} // namespace
} // namespace kestrova
