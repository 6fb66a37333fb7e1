/*
 * Checks a dense tensor whose elements lie in one flat array, first dimension fastest, together
 * with the helpers that print and compare shapes. The helpers storage and flat write and read by
 * flat index only, so the reshape tests can tell whether elements moved in memory apart from how
 * the shape maps indexes to them. The remaining tests pin the edge cases of order 0, empty vectors
 * and refused shapes, and the exact shortened print format.
 */
#include <gtest/gtest.h>

#include <complex>
#include <sstream>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintOptions.h"
#include "math/TensorImpl.h"
#include "math/TensorUtils.h"

using namespace kestrova;

namespace {

// Fills by flat index, so {2,3} with 1..6 puts the value 5 at (0,2): 0 + 2*2 = 4. vals must not
// hold more entries than the shape has elements.
TensorImpl<double> storage(const std::vector<int>& shape,
                           const std::vector<double>& vals)
{
  TensorImpl<double> t(shape);
  for (std::size_t i = 0; i < vals.size(); ++i)
    t.at(static_cast<int>(i)) = vals[i];
  return t;
}

std::vector<double> flat(const TensorImpl<double>& t)
{
  std::vector<double> v;
  for (int i = 0; i < t.size(); ++i)
    v.push_back(t.at(i));
  return v;
}

} // namespace

TEST(TensorUtilsTest, ShapeTextAndChecks)
{
  EXPECT_EQ(TensorUtils::shapeToString({2, -1, 3}, -1), "[2,any,3]");
  EXPECT_EQ(TensorUtils::shapeToString({2, -1, 3}, 0), "[2,-1,3]");
  EXPECT_EQ(TensorUtils::shapeToString({}, -1), "[]");
  EXPECT_NO_THROW(TensorUtils::assertShapeEquals({-1, 4}, {7, 4}, -1));
  try {
    TensorUtils::assertShapeEquals({-1, 4}, {7, 5}, -1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Expecting shape [any,4] but found [7,5]");
  }
  EXPECT_THROW(TensorUtils::assertShapeEquals({4}, {4, 1}, -1),
               std::runtime_error);
  // A wildcard in the actual shape never matches a concrete expected size.
  EXPECT_THROW(TensorUtils::assertShapeEquals({3}, {-1}, -1),
               std::runtime_error);
  // Extents need exactly two nonzero dimensions here: one dimension, none, and a zero size are
  // each refused.
  for (const std::vector<int>& bad :
       {std::vector<int>{3}, std::vector<int>{}, std::vector<int>{2, 0}})
    EXPECT_THROW(TensorUtils::getExtents(bad), std::length_error);
  EXPECT_EQ(TensorUtils::toExtents({2, 3}).product(), 6u);
}

TEST(TensorImplTest, OrdersAndShapes)
{
  // An empty shape has one element, the empty product, so flat index 0 is valid and 1 is not.
  TensorImpl<double> s({});
  EXPECT_EQ(s.getOrder(), 0);
  EXPECT_EQ(s.size(), 1);
  EXPECT_EQ(s.at(0), 0);
  EXPECT_TRUE(s.getShape().empty());
  EXPECT_THROW(s.getDimSize(0), assert_error);
  EXPECT_THROW(s.at(1), assert_error);

  // A one-dimensional tensor may have size 0, whereas a zero inside a two-dimensional shape
  // throws.
  TensorImpl<double> v({0});
  EXPECT_EQ(v.getOrder(), 1);
  EXPECT_EQ(v.size(), 0);
  EXPECT_THROW(v.at(0), std::out_of_range);
  EXPECT_THROW(v.getDimSize(1), assert_error);

  EXPECT_THROW(TensorImpl<double>({2, 0}), std::length_error);
  TensorImpl<double> m({2, 3});
  m.at(1, 2) = 7;
  EXPECT_EQ(m.at(5), 7); // first-dim-fastest: 1 + 2*2
  EXPECT_EQ(m.getStrides(), (std::vector<int>{1, 2}));
  // A dim outside the shape is refused rather than read past the extents.
  EXPECT_THROW(m.getDimSize(2), std::out_of_range);
  EXPECT_THROW(m.getDimSize(-1), std::out_of_range);
  EXPECT_THROW(v.at(0, 0), assert_error);
}

TEST(TensorImplTest, ReshapeKeepsFlatPositions)
{
  auto t = storage({2, 3}, {1, 2, 3, 4, 5, 6});
  t.reshape({3, 2}, false);
  EXPECT_EQ(flat(t), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // In shape [3,2], (1,1) is flat position 1 + 1*3 = 4, which still holds 5.
  EXPECT_EQ(t.at(1, 1), 5);
  t.reshape({6}, false);
  EXPECT_EQ(t.getOrder(), 1);
  EXPECT_EQ(flat(t), (std::vector<double>{1, 2, 3, 4, 5, 6}));

  auto q = storage({2, 2}, {1, 2, 3, 4});
  auto q2 = q;
  // Passing true lets the element count change: growing from 4 to 5 appends a zero, shrinking to 3
  // drops the tail.
  q.reshape({5}, true);
  EXPECT_EQ(flat(q), (std::vector<double>{1, 2, 3, 4, 0}));
  q2.reshape({3}, true);
  EXPECT_EQ(flat(q2), (std::vector<double>{1, 2, 3}));

  auto one = storage({1}, {9});
  one.reshape({}, false);
  EXPECT_EQ(one.getOrder(), 0);
  EXPECT_EQ(one.at(0), 9);
  one.reshape({1, 1}, false);
  EXPECT_EQ(one.at(0, 0), 9);

  auto r = storage({2, 3}, {1, 2, 3, 4, 5, 6});
  try {
    r.reshape({4}, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Trying to reshape a tensor of shape [2,3] with 6 "
                           "elements to a new shape [4] with 4 elements");
  }
  // A refused reshape leaves the tensor unchanged.
  EXPECT_THROW(r.reshape({2, 0}, true), std::length_error);
  EXPECT_EQ(r.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(flat(r), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(TensorImplTest, PrintShortensVectors)
{
  struct Case
  {
    int n;
    std::string expected;
  };
  // Up to four leading values are printed, then the last one; the dots appear only when values
  // between them are left out.
  for (const Case& c : {Case{3, "[1,2,3]"}, Case{5, "[1,2,3,4 5]"},
                        Case{10, "[1,2,3,4 ...  10]"}, Case{0, "[]"}}) {
    TensorImpl<double> t({c.n});
    for (int i = 0; i < c.n; ++i)
      t.at(i) = i + 1;
    std::ostringstream out;
    out << t;
    EXPECT_EQ(out.str(), c.expected);
  }
  TensorImpl<std::complex<double>> z({});
  z.at(0) = {1, 2};
  std::ostringstream out;
  out << z;
  EXPECT_EQ(out.str(), "(1,2)");
}
