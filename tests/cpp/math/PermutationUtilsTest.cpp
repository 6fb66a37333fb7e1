// The static helpers of slot permutations: flat indexes of coordinates,
// identity, reversal and composition of permutations, and the index types.

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "hebase/utils/Assertions.h"
#include "math/FlatIndexDetails.h"
#include "math/PermutationUtils.h"

using namespace kestrova;

namespace {

using FID = FlatIndexDetails;

TEST(PermutationUtilsTest, CordsToFlatInBothOrders)
{
  // Column-major lets the first coordinate run fastest, row-major the last, so each case lists
  // both results for the same sizes and coordinates.
  struct Case
  {
    std::vector<int> sizes;
    std::vector<int> cords;
    int columnMajor;
    int rowMajor;
  };
  // Worked on sizes {4, 3, 5} and coordinates {1, 0, 2}: column-major gives 1 + 4 * (0 + 3 * 2) =
  // 25, row-major 1 * 15 + 0 * 5 + 2 = 17. The last element has index 4 * 3 * 5 - 1 = 59 in both
  // orders, and an empty shape yields 0.
  const std::vector<Case> cases = {
      {{2, 3}, {1, 1}, 3, 4},
      {{2, 3}, {0, 2}, 4, 2},
      {{4, 3, 5}, {3, 2, 4}, 59, 59},
      {{4, 3, 5}, {1, 0, 2}, 25, 17},
      {{}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PermutationUtils::cordsToFlat(c.sizes, c.cords, true),
              c.columnMajor);
    EXPECT_EQ(PermutationUtils::cordsToFlat(c.sizes, c.cords, false),
              c.rowMajor);
  }
  // Row-major ignores coordinates beyond the sizes.
  EXPECT_EQ(PermutationUtils::cordsToFlat({2, 3}, {1, 1, 7}, false), 4);
}

TEST(PermutationUtilsTest, CordsToFlatRefusesCoordinatesOutside)
{
  try {
    // Without the bound check this would return 2 + 2 * 0 = 2, the valid index of {0, 1}, and the
    // mistake would go unnoticed.
    PermutationUtils::cordsToFlat({2, 3}, {2, 0}, true);
    ADD_FAILURE() << "no assertion";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Assertion failed: cords.at(dim) < dimSizes.at(dim)"),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(PermutationUtils::cordsToFlat({2, 3}, {0, 3}, false),
               assert_error);
  // A negative coordinate would alias another element.
  EXPECT_THROW(PermutationUtils::cordsToFlat({2, 3}, {1, -1}, true),
               assert_error);
  // A wrong number of coordinates raises std::out_of_range, not assert_error. Column-major insists
  // on an exact match, so the longer list is refused as well.
  EXPECT_THROW(PermutationUtils::cordsToFlat({2, 3}, {1}, true),
               std::out_of_range);
  EXPECT_THROW(PermutationUtils::cordsToFlat({2, 3}, {1, 1, 0}, true),
               std::out_of_range);
  // Row-major tolerates surplus coordinates but still needs one for each size.
  EXPECT_THROW(PermutationUtils::cordsToFlat({2, 3}, {1}, false),
               std::out_of_range);
}

TEST(PermutationUtilsTest, IdentityMapsEveryCoordinateToItself)
{
  const CoordinatePermutation id =
      PermutationUtils::getIdentityPermutation({2, 3});
  // One entry for each of the 2 * 3 coordinates.
  ASSERT_EQ(id.size(), 6u);
  for (const auto& e : id) {
    EXPECT_EQ(e.first, e.second);
    EXPECT_LT(e.first[0], 2);
    EXPECT_LT(e.first[1], 3);
  }
  // The far corner, with both coordinates at their maximum, has to be present.
  EXPECT_EQ(id.count({1, 2}), 1u);
}

TEST(PermutationUtilsTest, ReversalSwapsEveryPairInOrder)
{
  // Eight different numbers make a swap within a pair distinguishable from a swap within a
  // FlatIndexDetails.
  const SlotPermutation p = {{FID(0, 1), FID(2, 3)}, {FID(4, 5), FID(6, 7)}};
  const SlotPermutation r = PermutationUtils::getReversedPermutation(p);
  const SlotPermutation expected = {{FID(2, 3), FID(0, 1)},
                                    {FID(6, 7), FID(4, 5)}};
  EXPECT_EQ(r, expected);
  // Reversal is its own inverse, order of pairs included.
  EXPECT_EQ(PermutationUtils::getReversedPermutation(r), p);
}

TEST(PermutationUtilsTest, CompositionFollowsFirstThenSecond)
{
  // In each pair the destination comes first and the source second.
  const SlotPermutation second = {{FID(1, 2), FID(0, 5)},
                                  {FID(1, 3), FID(0, 7)}};
  // An empty first permutation acts as the identity and leaves second unchanged, unlike a
  // non-empty one that lacks a needed slot.
  EXPECT_EQ(PermutationUtils::composePermutations({}, second), second);

  const SlotPermutation first = {{FID(0, 5), FID(0, 1)}};
  // (1, 2) reads (0, 5), which first fills from (0, 1). The pair for (1, 3) is dropped because
  // first has no destination (0, 7).
  const SlotPermutation expected = {{FID(1, 2), FID(0, 1)}};
  EXPECT_EQ(PermutationUtils::composePermutations(first, second), expected);

  // A later pair of first for the same destination wins; order follows
  // second.
  const SlotPermutation twice = {{FID(0, 5), FID(0, 1)},
                                 {FID(0, 7), FID(3, 0)},
                                 {FID(0, 5), FID(2, 2)}};
  // (0, 5) resolves to (2, 2), which replaced (0, 1), and (0, 7) resolves to (3, 0).
  const SlotPermutation expected2 = {{FID(1, 2), FID(2, 2)},
                                     {FID(1, 3), FID(3, 0)}};
  EXPECT_EQ(PermutationUtils::composePermutations(twice, second), expected2);

  // Composing a permutation with its reverse gives the identity on its
  // sources.
  const SlotPermutation p = {{FID(0, 0), FID(1, 3)}, {FID(0, 1), FID(0, 2)}};
  for (const auto& pair : PermutationUtils::composePermutations(
           p, PermutationUtils::getReversedPermutation(p)))
    EXPECT_EQ(pair.first, pair.second);
}

TEST(PermutationUtilsTest, FlatIndexDetailsOrderAndText)
{
  // The tile index decides first, so 9 against 0 inside the tile does not matter here. The order
  // is strict: an element is not less than itself.
  EXPECT_TRUE(FID(0, 9) < FID(1, 0));
  EXPECT_TRUE(FID(1, 2) < FID(1, 3));
  EXPECT_FALSE(FID(1, 3) < FID(1, 3));
  EXPECT_EQ(FID(1, 3), FID(1, 3));
  EXPECT_NE(FID(1, 3), FID(3, 1));
  std::ostringstream out;
  out << FID(2, 7);
  EXPECT_EQ(out.str(), "Tile index: 2, index in tile: 7");
}

} // namespace
