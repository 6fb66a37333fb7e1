/*
 * Checks an iterator that steps through the index tuples of a shape, and the targets that make
 * other iterators follow it. The source iterator passes its indexes to its target, which
 * translates them by projection, offset, axis order or remapping and sets them on the follower.
 * Clamped dimensions stay fixed during a walk, and the permissive variant remembers whether the
 * last index it was given was in range. The projector applies the same idea to flat positions,
 * mapping one position of a shape to the positions in two operands.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "hebase/utils/Assertions.h"
#include "math/TensorIterator.h"
#include "math/TensorProjector.h"

using namespace kestrova;

namespace {

// Visits the current tuple before calling next(), because a new iterator already stands on its
// first position. The position must equal the step count in either order, so this fits only
// unclamped, nonempty shapes, started at position 0.
std::vector<std::vector<int>> walk(TensorIterator& it)
{
  std::vector<std::vector<int>> res;
  do {
    res.push_back(it.getIndexes());
    EXPECT_EQ(it.getPos(), static_cast<int>(res.size()) - 1);
  } while (it.next());
  return res;
}

} // namespace

TEST(TensorIteratorTest, WalksBothOrders)
{
  TensorIterator f({2, 3}, true);
  EXPECT_EQ(walk(f), (std::vector<std::vector<int>>{
                         {0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}));
  // The next() that returned false also wrapped the iterator back to its start.
  EXPECT_EQ(f.getPos(), 0);
  TensorIterator l({2, 3}, false);
  EXPECT_EQ(walk(l), (std::vector<std::vector<int>>{
                         {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
  TensorIterator ones({1, 1}, true);
  EXPECT_FALSE(ones.next());
  EXPECT_EQ(ones.getTotalSize(), 1);
  TensorIterator empty({}, true);
  EXPECT_EQ(empty.getTotalSize(), 1);
  EXPECT_FALSE(empty.next());
  TensorIterator zero({2, 0, 3}, true);
  EXPECT_EQ(zero.getTotalSize(), 0);
}

TEST(TensorIteratorTest, ClampResetAndSetPos)
{
  TensorIterator it({2, 3}, true);
  // Dim 1 moves to 2 and stays there, so next() advances only dim 0 and ends after two tuples.
  it.clamp(1, 2);
  std::vector<std::vector<int>> seen;
  do {
    seen.push_back(it.getIndexes());
  } while (it.next());
  EXPECT_EQ(seen, (std::vector<std::vector<int>>{{0, 2}, {1, 2}}));
  // Position 1 stands for {1, 0}, which contradicts the clamp on dim 1.
  EXPECT_THROW(it.setPos(1), std::runtime_error);
  EXPECT_NO_THROW(it.clamp(1, 2));
  try {
    it.clamp(1, 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Can't clamp dim 1 to 1, it is already clamped to a "
                           "different value 2");
  }
  EXPECT_NO_THROW(it.set(1, 2));
  EXPECT_THROW(it.set(1, 0), std::runtime_error);
  EXPECT_THROW(it.clamp(5, 0), std::out_of_range);
  // Reset also lifts the clamp: position 0 has dim 1 at 0, not at the clamped 2.
  it.reset();
  EXPECT_EQ(it.getPos(), 0);
  it.setPos(5);
  EXPECT_EQ(it.getIndexes(), (std::vector<int>{1, 2}));
  std::ostringstream out;
  out << it;
  EXPECT_EQ(out.str(),
            "TensorIterator for [2, 3]\n\tCurrent indices: [1, 2]\n\tPos: 5");
}

TEST(TensorIteratorTest, NextFromDimSkipsFasterDims)
{
  TensorIterator it({2, 3, 2}, true);
  // Dim 0 is set to 1 to show that nextFromDim(1) leaves the faster dim alone instead of
  // restarting it.
  it.set(0, 1);
  EXPECT_TRUE(it.nextFromDim(1));
  EXPECT_EQ(it.getIndexes(), (std::vector<int>{1, 1, 0}));
  EXPECT_TRUE(it.nextFromDim(1));
  EXPECT_TRUE(it.nextFromDim(1)); // carries into dim 2
  EXPECT_EQ(it.getIndexes(), (std::vector<int>{1, 0, 1}));
  // Dim 0 has size 2, so two steps along it in a row cannot both succeed.
  EXPECT_FALSE(it.nextDim(0) && it.nextDim(0));
}

TEST(TensorIteratorTest, PermissiveIteratorTracksValidity)
{
  PermissiveTensorIterator it({2, 3}, true);
  it.set(1, 2);
  // An out-of-range index is not stored: dim 1 keeps 2, so the position stays 0 + 2*2 = 4.
  // Stepping is refused until a valid index is set.
  it.set(1, -1);
  EXPECT_FALSE(it.isValid());
  EXPECT_EQ(it.getIndex(1), 2);
  EXPECT_EQ(it.getPos(), 4);
  EXPECT_THROW(it.next(), assert_error);
  it.set(1, 3);
  EXPECT_FALSE(it.isValid());
  it.set(1, 0);
  EXPECT_TRUE(it.isValid());
  it.clamp(0, 1);
  EXPECT_THROW(it.set(0, 0), std::runtime_error);
  EXPECT_THROW(it.set(4, 0), std::out_of_range);
}

TEST(TensorIteratorTest, Targets)
{
  { // projecting: size-1 dims of the follower stay at 0
    TensorIterator src({2, 3}, true);
    TensorIterator dst({2, 1}, true);
    ProjectingTensorIteratorTarget t(dst);
    src.setTarget(t);
    std::vector<int> pos;
    do {
      pos.push_back(dst.getPos());
    } while (src.next());
    EXPECT_EQ(pos, (std::vector<int>{0, 1, 0, 1, 0, 1}));
  }
  { // offsetting with modulo
    TensorIterator src({4}, true);
    TensorIterator dst({4}, true);
    OffsettingTensorIteratorTarget t(dst, 0, 3, true);
    // Attaching the target synchronizes the follower at once, which is why the first value
    // recorded, before any next(), is already (0 + 3) % 4 = 3.
    src.setTarget(t);
    std::vector<int> idx;
    do {
      idx.push_back(dst.getIndex(0));
    } while (src.next());
    EXPECT_EQ(idx, (std::vector<int>{3, 0, 1, 2}));
  }
  { // reordering by an axis list (transpose)
    TensorIterator src({2, 3}, true);
    TensorIterator dst({3, 2}, true);
    ReorderingTensorIteratorTarget t(dst);
    // Source dim 0 drives follower dim 1 and the reverse, so {1, 2} arrives as {2, 1}. The list
    // must be a permutation; {0, 0} is refused below.
    t.setDimOrder({1, 0});
    src.setTarget(t);
    src.set(0, 1);
    src.set(1, 2);
    EXPECT_EQ(dst.getIndexes(), (std::vector<int>{2, 1}));
    ReorderingTensorIteratorTarget bad(dst);
    EXPECT_THROW(bad.setDimOrder({0, 0}), assert_error);
  }
  { // general remap: source dim of size 6 onto wrapped dims of sizes 2 and 3
    TensorIterator src({6}, true);
    TensorIterator dst({2, 3}, true);
    GeneralRemapIteratorTarget t(dst, {{0, 1}});
    t.validate({6});
    src.setTarget(t);
    // The last dimension in the list varies fastest: 4 splits into 4 / 3 = 1 and 4 % 3 = 1. This
    // differs from the follower's own first-dim-fastest order, where position 4 would be {0, 2}.
    src.set(0, 4);
    EXPECT_EQ(dst.getIndexes(), (std::vector<int>{1, 1}));
    try {
      t.validate({2, 3});
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "Mapping dim has 1 dimensions, source shape has 2 dimensions");
    }
    EXPECT_THROW(t.validate({5}), std::runtime_error);
    try {
      // Duplicate or out-of-range target dims fail in the constructor, while source sizes are
      // checked only by validate().
      GeneralRemapIteratorTarget dup(dst, {{0}, {0}});
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Map  contains a duplicate target dimension 0");
    }
    EXPECT_THROW(GeneralRemapIteratorTarget(dst, {{2}}), std::invalid_argument);
    TensorIterator d2({2, 3, 1}, true);
    GeneralRemapIteratorTarget t2(d2, {{0}, {1, 2}});
    try {
      t2.validate({3, 2});
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Input dim 0 has size 3, and is mapped to "
                             "dimensions [0] having a total size of 2");
    }
  }
  { // multi-dim offsetting and multiple targets
    TensorIterator src({2, 2}, true);
    TensorIterator a({3, 4}, true);
    TensorIterator b({2, 2}, true);
    MultiDimOffsettingTensorIteratorTarget off(a, {0, 1}, {1, 2}, false);
    MultipleTensorIteratorTarget both;
    both.addTarget(off);
    both.addTarget(b);
    src.setTarget(both);
    // Position 3 is {1, 1}; the offsets 1 and 2 turn it into {2, 3} for a, while b receives it
    // unchanged.
    src.setPos(3);
    EXPECT_EQ(a.getIndexes(), (std::vector<int>{2, 3}));
    EXPECT_EQ(b.getPos(), 3);
    // An offset must lie inside its dimension: 3 is already past the end of size 3.
    EXPECT_THROW(MultiDimOffsettingTensorIteratorTarget(a, {0}, {3}, false),
                 assert_error);
  }
}

TEST(TensorIteratorTest, Projector)
{
  TensorProjector p({2, 3}, {2, 1}, {1, 3});
  int p1, p2;
  // Position 5 is {1, 2}. The first operand has size 1 in dim 1, giving {1, 0} at position 1; the
  // second has size 1 in dim 0, giving {0, 2} at position 2.
  p.project(5, p1, p2);
  EXPECT_EQ(p1, 1);
  EXPECT_EQ(p2, 2);
  EXPECT_THROW(TensorProjector({2, 3}, {2}, {1, 3}), std::invalid_argument);
  // An operand's dim must have size 1 or the full size; 2 against 3 is neither.
  EXPECT_THROW(TensorProjector({2, 3}, {2, 2}, {1, 3}), std::invalid_argument);
}
