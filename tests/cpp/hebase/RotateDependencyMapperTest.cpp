/*
 * Checks how a rotation offset is composed from the available rotation steps, modulo the slot
 * count. One test pins the default power-of-two steps; the others mostly call init with a slot
 * count and a step list, then compare the step count, the composed list and the yes-or-no answer.
 * Composing needs a successful init, and a later init replaces the tables.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/HeUtils.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/Assertions.h"
#include "math/MathUtils.h"

using namespace kestrova;

using V = std::vector<int>;

TEST(RotateDependencyMapperTest, PowerOf2Rotations)
{
  // With 8 slots, -4 and 4 are the same rotation, so 4 appears once. With 6 slots they differ (-4
  // is 2), so both signs stay.
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(8), (V{1, -1, 2, -2, 4}));
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(6), (V{1, -1, 2, -2, 4, -4}));
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(2), (V{1}));
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(1), V{});
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(0), V{});
  // Thirty powers, 2^0 to 2^29, in both signs except the last: 2 * 30 - 1 = 59.
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(1 << 30).size(), 59u); // no overflow
}

TEST(RotateDependencyMapperTest, ShortestDecompositions)
{
  RotateDependencyMapper m;
  m.init(8, {1, -1, 2, -2, 4});
  // Offsets wrap modulo 8: 6 is the single step -2, 7 is -1, and 16 is 0, which needs no step.
  const std::vector<std::pair<int, int>> counts = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 1},
                                                   {5, 2}, {6, 1}, {7, 1}, {-1, 1}, {16, 0}};
  for (const auto& [rot, n] : counts)
    EXPECT_EQ(m.getNumComposedRotations(rot), n) << rot;

  V out{99};
  EXPECT_TRUE(m.composeRotate(3, out));
  EXPECT_EQ(out, (V{99, 2, 1})); // appended, last step first
  V five, minusThree, eight;
  EXPECT_TRUE(m.composeRotate(5, five));
  EXPECT_EQ(five, (V{4, 1}));
  EXPECT_TRUE(m.composeRotate(-3, minusThree));
  EXPECT_EQ(minusThree, (V{4, 1}));
  EXPECT_TRUE(m.composeRotate(8, eight));
  EXPECT_EQ(eight, V{});

  // Every composition adds up to its offset and has the reported length.
  for (int rot = -20; rot <= 20; ++rot) {
    V parts;
    ASSERT_TRUE(m.composeRotate(rot, parts));
    int sum = 0;
    for (int p : parts)
      sum += p;
    EXPECT_EQ(MathUtils::mod(sum, 8), MathUtils::mod(rot, 8)) << rot;
    EXPECT_EQ(static_cast<int>(parts.size()), m.getNumComposedRotations(rot)) << rot;
  }
}

TEST(RotateDependencyMapperTest, UnreachableAndErrors)
{
  RotateDependencyMapper m;
  V out;
  EXPECT_THROW(
      {
        try {
          m.composeRotate(1, out);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "RotateDependencyMapper not initialized");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(m.canComposeRotate(1), std::runtime_error);
  EXPECT_THROW(m.getNumComposedRotations(1), assert_error); // slot count 0

  m.init(8, {2});
  EXPECT_FALSE(m.canComposeRotate(1));
  out = {5};
  EXPECT_FALSE(m.composeRotate(3, out));
  // A failed composition appends no partial steps.
  EXPECT_EQ(out, V{5});
  EXPECT_TRUE(m.canComposeRotate(6));
  try {
    m.getNumComposedRotations(-1);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The message names the offset reduced modulo 8, so -1 shows as 7.
    EXPECT_STREQ(e.what(),
                 "Insufficient rotation keys: cannot compose a rotation of 7 out of the "
                 "supported rotations: [2]");
  }

  try {
    m.init(0, {1});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Slot count must be positive. Recieved: 0");
  }
  EXPECT_THROW(m.composeRotate(1, out), std::runtime_error); // no stale tables
}

TEST(RotateDependencyMapperTest, UsedPowersOfTwoAndReinit)
{
  // 3 splits into 2 + 1 and -1 is itself a step; the union comes back in ascending order.
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(8, {3, -1}), (V{-1, 1, 2}));
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(8, {}), V{});

  RotateDependencyMapper m;
  m.init(8, {2});
  m.init(16, {1});
  // Only step 1 is left, hence 15 steps; a leftover step 2 would bring it down to 8.
  EXPECT_EQ(m.getNumComposedRotations(15), 15);
  EXPECT_EQ(m.getNumComposedRotations(-1), 15);
  // A copy answers the same.
  RotateDependencyMapper copy = m;
  EXPECT_EQ(copy.getNumComposedRotations(9), 9);
}
