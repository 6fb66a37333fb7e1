/*
 * Checks Tile::mod against a table of offsets that includes both int extremes: a nonzero result
 * takes the sign of the offset, so -17 over 8 slots gives -1, not 7.
 */
#include <gtest/gtest.h>

#include <climits>

#include "hebase/Tile.h"

using namespace kestrova;

TEST(TileTest, ModKeepsTheSignOfTheOffset)
{
  struct Case
  {
    int n, slots, expected;
  };
  const Case cases[] = {
      {10, 8, 2},   {-10, 8, -2}, {8, 8, 0},     {-8, 8, 0},
      {-3, 8, -3},  {3, 8, 3},    {0, 8, 0},     {7, 8, 7},
      {-7, 8, -7},  {16, 8, 0},   {-16, 8, 0},   {-17, 8, -1},
      {INT_MAX, 8, 7}, {INT_MIN, 8, 0}, {INT_MIN + 1, 8, -7}, {5, 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Tile::mod(c.n, c.slots), c.expected) << c.n << " mod " << c.slots;
}
