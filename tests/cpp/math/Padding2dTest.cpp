// Padding2d: accessors, the "same" padding, printing and the saved form.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "math/Padding2d.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Reads saved bytes as 32-bit integers in the byte order of the machine. Copying avoids reading
// through a pointer that may not be aligned, and up to three leftover bytes are ignored by the
// division.
std::vector<int32_t> int32sOf(const std::string& bytes)
{
  std::vector<int32_t> res(bytes.size() / 4);
  std::memcpy(res.data(), bytes.data(), res.size() * 4);
  return res;
}

TEST(Padding2dTest, DefaultAndAccessors)
{
  const Padding2d zero;
  EXPECT_TRUE(zero.allZero());
  for (int dim = 0; dim < 2; ++dim)
    for (int side = 0; side < 2; ++side)
      EXPECT_EQ(zero.getPadding(dim, side), 0);

  // Arguments come as left, right, up, down, while getPadding takes the dimension first: 0 is
  // vertical and 1 is horizontal.
  Padding2d p(1, 2, 3, 4);
  EXPECT_FALSE(p.allZero());
  EXPECT_EQ(p.getPadding(1, 0), 1); // left
  EXPECT_EQ(p.getPadding(1, 1), 2); // right
  EXPECT_EQ(p.getPadding(0, 0), 3); // up
  EXPECT_EQ(p.getPadding(0, 1), 4); // down
  EXPECT_EQ(p.getMaxLeftRight(), 2);
  EXPECT_EQ(p.getMaxUpDown(), 4);
  // The larger of two negative values is returned as it is, not raised to 0.
  EXPECT_EQ(Padding2d(-1, -3, 0, 0).getMaxLeftRight(), -1);

  EXPECT_NE(p, Padding2d(1, 2, 3, 5));
  EXPECT_EQ(p, Padding2d(1, 2, 3, 4));
  p.set(0, 0, 0, 0);
  EXPECT_TRUE(p.allZero());
}

TEST(Padding2dTest, SameMatchesTheOutputSizeRule)
{
  struct Case
  {
    int size, filter, stride, before, after;
  };
  // The total is (out - 1) * stride + filter - size, with out being size / stride rounded up; half
  // goes before, and the odd one after. For {6, 4, 1} that is 5 + 4 - 6 = 3, split into 1 and 2.
  const std::vector<Case> cases = {
      {5, 3, 2, 1, 1}, {4, 3, 2, 0, 1}, {28, 5, 1, 2, 2},
      {8, 2, 2, 0, 0}, {7, 1, 1, 0, 0}, {6, 4, 1, 1, 2},
      {7, 3, 3, 1, 1},
      // Filters smaller than the stride: the negative total becomes 0.
      {4, 1, 2, 0, 0}, {5, 1, 3, 0, 0}};
  for (const Case& c : cases) {
    const auto p = Padding2d::sameForDim(c.size, c.filter, c.stride);
    EXPECT_EQ(p.first, c.before) << c.size << "," << c.filter << "," << c.stride;
    EXPECT_EQ(p.second, c.after) << c.size << "," << c.filter << "," << c.stride;
    // The output is size / stride rounded up.
    const int out = (p.first + c.size + p.second - c.filter) / c.stride + 1;
    EXPECT_EQ(out, (c.size + c.stride - 1) / c.stride);
  }
  // Sizes are given vertical first. Size 5 yields 1 and 1 for up and down, size 4 yields 0 and 1
  // for left and right.
  const Padding2d s = Padding2d::same(5, 4, 3, 3, 2, 2);
  EXPECT_EQ(s, Padding2d(0, 1, 1, 1));
}

TEST(Padding2dTest, SameRefusesStridesBelowOne)
{
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [] { Padding2d::sameForDim(5, 3, 0); }),
            "Strides must be positive numbers");
  // One bad stride is enough, even when the other dimension is fine.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [] { Padding2d::same(5, 5, 3, 3, 1, -1); }),
            "Strides must be positive numbers");
}

TEST(Padding2dTest, Printing)
{
  EXPECT_EQ(Padding2d(1, 1, 0, 2).toString(),
            "Padding-2d(left=1, right=1, up=0, down=2)");
  std::ostringstream titled;
  Padding2d(1, 2, 3, 4).debugPrint("pad", VERBOSITY_LOW, titled);
  EXPECT_EQ(titled.str(), "Padding-2d pad:(left=1, right=2, up=3, down=4)");
  EXPECT_EQ(Padding2d(1, 2, 3, 4).toString(VERBOSITY_NONE), "");
}

TEST(Padding2dTest, SavesRightLeftUpDown)
{
  std::ostringstream out;
  EXPECT_EQ(Padding2d(1, 2, 3, 4).save(out), 16);
  ASSERT_EQ(out.str().size(), 16u);
  // Right is stored before left. A round trip alone would still pass if save and load both changed
  // the order, so the bytes are checked too.
  EXPECT_EQ(int32sOf(out.str()), (std::vector<int32_t>{2, 1, 3, 4}));

  std::istringstream in(out.str());
  // Starts with other values, so that a load which skipped a field would show.
  Padding2d back(9, 9, 9, 9);
  EXPECT_EQ(back.load(in), 16);
  EXPECT_EQ(back, Padding2d(1, 2, 3, 4));

  // A truncated record fails and leaves the target as it was.
  std::istringstream shortIn(out.str().substr(0, 12));
  // Twelve bytes hold three of the four integers, so a load that assigned fields while reading
  // would already have changed this object before failing.
  Padding2d keep(5, 6, 7, 8);
  EXPECT_THROW(keep.load(shortIn), std::runtime_error);
  EXPECT_EQ(keep, Padding2d(5, 6, 7, 8));
}

} // namespace
