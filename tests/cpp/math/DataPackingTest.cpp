/*
 * Checks the record that describes how original tensors are spread over packed ones. The first
 * test fills a plan step by step and shows when validation accepts it; the second turns a flat
 * packed-to-original mapping into pairs of coordinates, using the packed shape for the keys and
 * the original shape for the values.
 */
#include <gtest/gtest.h>

#include "hebase/utils/Assertions.h"
#include "math/DataPacking.h"
#include "support/ShapeFixtures.h"

using namespace kestrova;

TEST(DataPackingTest, PlanAndValidation)
{
  DataPacking dp(3, 2);
  EXPECT_EQ(dp.getNumItems(), 3u);
  EXPECT_EQ(dp.getNumBatches(), 2u);
  EXPECT_EQ(dp.getNumSlotsInOrigTensors(), (std::vector<int>{-1, -1, -1}));
  EXPECT_THROW(dp.validate(), assert_error);
  EXPECT_THROW(DataPacking(3, 0).getNumItems(), std::out_of_range);
  EXPECT_THROW(dp.at(3, 0), std::out_of_range);
  dp.at(2, 1).origShape = {7};
  EXPECT_EQ(dp.at(2, 1).origShape, (std::vector<int>{7}));

  DataPacking one(1, 1);
  // Validation compares this slot count with the original shape: 2 * 3 gives 6 and passes, while 3
  // * 3 gives 9 and asserts.
  one.setNumSlotsInOrigTensor(6, 0);
  one.at(0, 0).origShape = {2, 3};
  one.at(0, 0).shape = completeShape({2, 3}, {2, 4});
  EXPECT_NO_THROW(one.validate()); // empty mapping skips its size check
  one.at(0, 0).origShape = {3, 3};
  EXPECT_THROW(one.validate(), assert_error);
  one.at(0, 0).origShape = {2, 3};
  // Once the mapping is not empty its length counts too: three entries cannot cover six slots.
  one.at(0, 0).packedToOrigTensorMapping = {0, 1, 2};
  EXPECT_THROW(one.validate(), assert_error);
}

TEST(DataPackingTest, PackedToOriginalCoordinates)
{
  TensorPacking tp;
  tp.shape = completeShape({2, 2}, {2, 2});
  tp.origShape = {2, 2};
  tp.packedToOrigTensorMapping = {0, 1, 2, 3};
  auto same = tp.getPackedToOrigCordsMapping(2);
  ASSERT_EQ(same.size(), 4u);
  for (const auto& kv : same)
    EXPECT_EQ(kv.first, kv.second);
  tp.packedToOrigTensorMapping = {0, 2, 1, 3};
  auto swapped = tp.getPackedToOrigCordsMapping(2);
  EXPECT_EQ(swapped.at({1, 0}), (std::vector<int>{0, 1}));
  EXPECT_EQ(swapped.at({0, 1}), (std::vector<int>{1, 0}));

  TensorPacking t3;
  t3.shape = completeShape({6}, {8});
  t3.origShape = {2, 3};
  t3.packedToOrigTensorMapping = {0, 1, 2, 3, 4, 5};
  auto m3 = t3.getPackedToOrigCordsMapping(3);
  // Entry 5 is the last element of a 2 x 3 tensor, (1, 2), and a zero fills the third coordinate
  // requested.
  EXPECT_EQ(m3.at({5}), (std::vector<int>{1, 2, 0}));
  EXPECT_THROW(t3.getPackedToOrigCordsMapping(1), assert_error);
  t3.origShape = {6, 1};
  EXPECT_EQ(t3.getPackedToOrigCordsMapping(1).at({4}), (std::vector<int>{4}));
  t3.packedToOrigTensorMapping = {0, 1, 2, 3, 4, 9};
  EXPECT_THROW(t3.getPackedToOrigCordsMapping(1), assert_error);
}
