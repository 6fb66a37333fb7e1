/*
 * Checks how real values are folded in pairs into complex entries and recovered again, then the
 * element orders, byte sizes and printed form of a complex tensor. Input tensors are built from
 * row-major values, packed along one dimension, compared with hand-written entries, and unpacked
 * with the original size supplied by the caller.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "hebase/utils/Assertions.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"

using namespace kestrova;
using cd = std::complex<double>;

namespace {

DoubleTensor real(const std::vector<int>& shape, const std::vector<double>& v)
{
  DoubleTensor t;
  t.init(shape, v, false);
  return t;
}

} // namespace

TEST(ComplexTensorTest, PackedLayout)
{
  // Along the packed dimension, k values become real parts and the next k the matching imaginary
  // parts. With k=2, 0 and 1 pair with 2 and 3, and the leftover 4 gets a zero imaginary part.
  DoubleTensor x = real({5}, {0, 1, 2, 3, 4});
  struct Case
  {
    int k;
    std::vector<cd> expected;
  };
  for (const Case& c :
       {Case{2, {{0, 2}, {1, 3}, {4, 0}}}, Case{1, {{0, 1}, {2, 3}, {4, 0}}},
        Case{4, {{0, 4}, {1, 0}, {2, 0}, {3, 0}}}}) {
    ComplexTensor p = ComplexTensor::createPacked(x, 0, c.k);
    EXPECT_EQ(p.getFlattened(true), c.expected) << "k=" << c.k;
    DoubleTensor back = p.unpack(0, c.k, 5);
    EXPECT_EQ(back.getFlattened(true), x.getFlattened(true)) << "k=" << c.k;
  }
  // The size passed to unpack must fit the packed one: four values with k=2 would fill two
  // entries, not the three present.
  EXPECT_THROW(ComplexTensor::createPacked(x, 0, 2).unpack(0, 2, 4),
               assert_error);
  EXPECT_THROW(ComplexTensor::createPacked(x, 1, 2), std::out_of_range);

  DoubleTensor m = real({2, 4}, {0, 1, 2, 3, 4, 5, 6, 7});
  ComplexTensor rows = ComplexTensor::createPacked(m, 1, 2);
  EXPECT_EQ(rows.getShape(), (std::vector<int>{2, 2}));
  EXPECT_EQ(rows.at(1, 0), cd(4, 6));
  EXPECT_EQ(rows.at(0, 1), cd(1, 3));
  ComplexTensor cols = ComplexTensor::createPacked(m, 0, 1);
  EXPECT_EQ(cols.getShape(), (std::vector<int>{1, 4}));
  EXPECT_EQ(cols.at(0, 3), cd(3, 7));
  EXPECT_EQ(rows.unpack(1, 2, 4).getFlattened(false), m.getFlattened(false));
}

TEST(ComplexTensorTest, OrdersAndBinaryForm)
{
  ComplexTensor t({2, 3});
  std::vector<cd> vals = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  t.init(vals, false);
  EXPECT_EQ(t.getFlattened(false), vals);
  EXPECT_EQ(t.getFlattened(true),
            (std::vector<cd>{vals[0], vals[3], vals[1], vals[4], vals[2],
                             vals[5]}));
  ComplexTensor r = t;
  r.reshape({3, 2}, false, false);
  EXPECT_EQ(r.getFlattened(false), vals);
  EXPECT_THROW(r.init({cd(1, 1)}, true), assert_error);

  std::stringstream ss;
  // The count is 4 bytes for the order, 8 for two sizes and 6 * 16 for the values.
  EXPECT_EQ(t.save(ss), 108);
  ComplexTensor back;
  EXPECT_EQ(back.load(ss), 108);
  EXPECT_EQ(back.getShape(), t.getShape());
  EXPECT_EQ(back.getFlattened(true), t.getFlattened(true));
  ComplexTensor s({});
  std::stringstream s2;
  EXPECT_EQ(s.save(s2), 20);

  std::ostringstream out;
  out << s;
  EXPECT_EQ(out.str(), "Tensor[]\n");
}
