/*
 * Checks the index arithmetic of diagonalized tile tensors: the block geometry that follows from
 * the tile sizes, and the logical matrix element held at a given position of a given tile. A local
 * helper builds shapes marked as diagonalized, which the geometry test compares first with
 * hand-worked positions and then with a rotation rule. The other test covers the refusal of an
 * unmarked shape and the printed text at two verbosity levels.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include "math/impl/TTDiagUtils.h"
#include "support/CerrCapture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

TTShape diagonal(int t0, int t1, int n0 = -1, int n1 = -1)
{
  // Omitted sizes give exactly one block, t0 * t1 rows by t1 columns: (2, 4) makes an 8 x 4
  // matrix.
  TTShape s = completeShape({n0 > 0 ? n0 : t0 * t1, n1 > 0 ? n1 : t1}, {t0, t1});
  s.setDiagonalized(true);
  return s;
}

} // namespace

TEST(TTDiagUtilsTest, Geometry)
{
  struct Case
  {
    int t0, t1, babySteps;
  };
  for (const Case& c : std::vector<Case>{{4, 1, 1}, {2, 2, 2}, {2, 8, 3},
                                         {1, 16, 4}, {2, 4, 2}}) {
    TTDiagUtils u(diagonal(c.t0, c.t1));
    // The expected counts equal the square root of t1 rounded up, so t1 = 8 gives 3.
    EXPECT_EQ(u.getNumBabySteps(), c.babySteps) << c.t1;
    EXPECT_EQ(u.getTilesInBlock(), c.t1);
    EXPECT_EQ(u.getBlockSize(0), c.t0 * c.t1);
    EXPECT_EQ(u.getBlockSize(1), c.t1);
  }
  // t1 = 1: the dim-1 index is the block column, dim 0 runs through the tile.
  TTDiagUtils one(diagonal(4, 1, 8, 3));
  for (int e0 = 0; e0 < 2; ++e0)
    for (int p = 0; p < 4; ++p)
      EXPECT_EQ(one.computeLogicalInTile(e0, 2, p, 0),
                std::make_pair(e0 * 4 + p, 2));

  TTDiagUtils u(diagonal(2, 4, 16, 8));
  EXPECT_EQ(u.computeLogicalInTile(0, 0, 0, 0), std::make_pair(0, 0));
  // Diagonal 3 of block 0 has giant step 2, so slot 1 is q = 7: row (7 + 3) % 8 = 2, column 3 + 4
  // = 7.
  EXPECT_EQ(u.computeLogicalInTile(3, 1, 0, 1), std::make_pair(2, 7));
  EXPECT_EQ(u.computeLogicalInTile(5, 0, 0, 0), std::make_pair(9, 0));
  EXPECT_EQ(u.computeLogicalInTile(5, 0, 1, 3), std::make_pair(8, 3));

  // Rotating diagonal tile h by its giant step gives the extended diagonal
  // (q + h, q mod t1) of the block, for every h and q.
  for (int h = 0; h < 4; ++h) {
    const int giant = 2 * (h / 2);
    for (int q = 0; q < 8; ++q) {
      const int p = (q + giant) % 8;
      EXPECT_EQ(u.computeLogicalInTile(h, 0, p / 4, p % 4),
                std::make_pair((q + h) % 8, q % 4));
    }
  }
}

TEST(TTDiagUtilsTest, RefusedShapesAndPrinting)
{
  CerrCapture cerr;
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [] { TTDiagUtils u(completeShape({8, 4}, {2, 4})); }),
            "Internal error: TTDiagUtils::validate called on shape without diag");
  EXPECT_TRUE(HasSubstr(cerr.str(), "TT shape error:"));

  TTDiagUtils u(diagonal(4, 8));
  std::ostringstream none;
  u.debugPrint("x", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream out;
  u.debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "TTDiagUtils\n"
                       "Diagonalized matrix shape: [ (d)32/4, 8/8]\n"
                       "On dims 0,1: tile sizes [4,8],  block size [32,8],  "
                       "tiles in block: 8\n");
  std::ostringstream titled;
  u.debugPrint("geometry", VERBOSITY_REGULAR, titled);
  EXPECT_TRUE(HasSubstr(titled.str(), "TTDiagUtils geometry:\n"));
}
