/*
 * Exercises a dense tensor of doubles: construction, layout changes, serialization, arithmetic,
 * error measures, slicing, printing and bounds checks. Many inputs go in row-major through a
 * helper and are read back the same way, while the store itself runs first dim fastest, so a flat
 * at(i) and a row-major list number the elements differently. Many operations work in place, so a
 * tensor is copied first when its old value is needed again. Refused calls are checked by
 * exception type or exact message, and often for leaving the tensor as it was.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <sstream>
#include <utility>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintOptions.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TensorUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// The false flag makes the last dim run fastest in vals, so literals read like written-out rows.
// rm is its inverse.
DoubleTensor rowMajor(const std::vector<int>& shape,
                      const std::vector<double>& vals)
{
  DoubleTensor t;
  t.init(shape, vals, false);
  return t;
}

std::vector<double> rm(const DoubleTensor& t) { return t.getFlattened(false); }

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

} // namespace

TEST(DoubleTensorTest, ConstructionAndFlatOrders)
{
  // A default tensor is empty with shape {0} and order 1. It differs from a scalar, whose shape is
  // {} and which holds one element.
  DoubleTensor d;
  EXPECT_EQ(d.getShape(), (std::vector<int>{0}));
  EXPECT_EQ(d.order(), 1);
  EXPECT_EQ(d.size(), 0);
  EXPECT_EQ(d.getShapeAsString(), "[0]");

  DoubleTensor t = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(t.at(r, c), 3 * r + c + 1);
  // The true flag gives the store's own order, first dim fastest: column 0 is 1,4, then 2,5, then
  // 3,6.
  EXPECT_EQ(t.getFlattened(true), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(rm(t), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // Without a shape argument init keeps the current one, so two values cannot fill six places.
  EXPECT_THROW(t.init({1, 2}, false), assert_error);

  DoubleTensor m({2, 2});
  m.init(std::vector<std::vector<double>>{{1, 2}, {3, 4}});
  EXPECT_EQ(m.at(1, 0), 3);
  // Rows of unequal length are refused.
  EXPECT_THROW(m.init(std::vector<std::vector<double>>{{1, 2}, {3}}),
               assert_error);
  DoubleTensor filled;
  filled.init({2, 2}, 7.0);
  EXPECT_EQ(filled.sumOfElements(), 28);
}

TEST(DoubleTensorTest, ReshapeFlattenPermute)
{
  DoubleTensor t = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  DoubleTensor a = t;
  // With the last flag false the elements keep their row-major sequence: the new rows are 1,2 then
  // 3,4 then 5,6.
  a.reshape({3, 2}, false, false);
  EXPECT_EQ(a.at(0, 1), 2);
  EXPECT_EQ(a.at(1, 0), 3);
  DoubleTensor b = t;
  // With the last flag true the store's sequence is kept and just the shape changes.
  b.reshape({3, 2}, false, true);
  EXPECT_EQ(b.getFlattened(true), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  DoubleTensor c = t;
  // A change of element count is refused in row-major mode even when resizing is allowed; the
  // store-order call below accepts it and drops the last value, 6.
  EXPECT_THROW(c.reshape({5}, true, false), assert_error);
  DoubleTensor e = t;
  e.reshape({5}, true, true);
  EXPECT_EQ(e.getFlattened(true), (std::vector<double>{1, 4, 2, 5, 3}));

  DoubleTensor f({2, 3, 4});
  DoubleTensor f0 = f, f3 = f, f4 = f;
  // The axis splits the dims into two groups whose sizes are multiplied. Axis 0 leaves an empty
  // first group of size 1, and axis 3, equal to the order, an empty second one; 4 lies past that.
  f0.flatten(0, true);
  EXPECT_EQ(f0.getShape(), (std::vector<int>{1, 24}));
  f3.flatten(3, false);
  EXPECT_EQ(f3.getShape(), (std::vector<int>{24, 1}));
  EXPECT_THROW(f4.flatten(4, true), assert_error);

  DoubleTensor tr = t;
  tr.transpose(0, 1);
  EXPECT_EQ(tr.getShape(), (std::vector<int>{3, 2}));
  for (int r = 0; r < 2; ++r)
    for (int col = 0; col < 3; ++col)
      EXPECT_EQ(tr.at(col, r), t.at(r, col));
  DoubleTensor v({3});
  EXPECT_THROW(v.transpose(0, 1), assert_error);

  DoubleTensor g({2, 3, 4});
  for (int i = 0; i < g.size(); ++i)
    g.at(i) = i;
  DoubleTensor gp = g;
  // New dim j takes its size and index from old dim order[j], so new position (3,1,2) reads old
  // position (1,2,3).
  gp.reorderDims({2, 0, 1});
  EXPECT_EQ(gp.getShape(), (std::vector<int>{4, 2, 3}));
  EXPECT_EQ(gp.at(3, 1, 2), g.at(1, 2, 3));
  // A repeated dim is no permutation and is refused.
  EXPECT_THROW(gp.reorderDims({0, 0, 1}), std::out_of_range);
}

// Every element lands where the permutation sends it, on shapes whose sizes
// are not multiples of the copy's tiles, with dims of size 1 anywhere, and on
// permutations that keep the storage order (a change of shape only).
TEST(DoubleTensorTest, ReorderDimsMovesEveryElement)
{
  struct Case
  {
    std::vector<int> shape;
    std::vector<int> order;
  };
  // Moving a dim of size 1, as in {3,1,4} with {1,0,2}, leaves the store untouched. {} is a
  // scalar, which still has one element to check.
  const std::vector<Case> cases = {
      {{37, 45}, {1, 0}},
      {{1, 70, 1, 33}, {3, 0, 2, 1}},
      {{33, 1, 65}, {2, 1, 0}},
      {{5, 7, 3, 2}, {0, 2, 1, 3}},
      {{5, 7, 3, 2}, {3, 1, 0, 2}},
      {{40, 3, 35}, {1, 2, 0}},
      {{3, 1, 4}, {1, 0, 2}},
      {{3, 1, 4}, {0, 1, 2}},
      {{1, 1}, {1, 0}},
      {{9}, {0}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    DoubleTensor t(c.shape);
    // The values are distinct, so an element that lands in the wrong place cannot go unnoticed.
    for (int i = 0; i < t.size(); ++i)
      t.at(i) = i * 0.5 - 3;
    DoubleTensor r = t;
    r.reorderDims(c.order);
    std::vector<int> newShape;
    for (int d : c.order)
      newShape.push_back(c.shape[d]);
    ASSERT_EQ(r.getShape(), newShape);
    // The reference: the element at each new position, by its full index.
    for (int flat = 0; flat < r.size(); ++flat) {
      std::vector<int> oldIndex(c.shape.size());
      // Peels the new index off the flat position, first dim fastest, and files each part under
      // its old dim. For {37,45} with {1,0}, position 46 gives 46 % 45 = 1 for old dim 1 and then
      // 1 for old dim 0.
      int rest = flat;
      for (std::size_t j = 0; j < newShape.size(); ++j) {
        oldIndex[c.order[j]] = rest % newShape[j];
        rest /= newShape[j];
      }
      int oldFlat = 0;
      // Rebuilds the old position from the last dim down: in that example 1 * 37 + 1 = 38. Testing
      // before the decrement keeps the unsigned counter from wrapping, also when there are no
      // dims.
      for (std::size_t d = c.shape.size(); d-- > 0;)
        oldFlat = oldFlat * c.shape[d] + oldIndex[d];
      ASSERT_EQ(r.at(flat), t.at(oldFlat))
          << t.getShapeAsString() << " position " << flat;
    }
  }
}

// A store of several megabytes comes from the large-store allocation: it is
// zero-filled when made, keeps its values through copies, moves and
// reorderings, and a growing reshape fills the new elements with zeros.
TEST(DoubleTensorTest, LargeStoresBehaveAsSmallOnes)
{
  const int side = 1031; // 8.5 MB of doubles, not a multiple of any tile
  DoubleTensor zeros({side, side});
  EXPECT_EQ(zeros.sumOfElements(), 0.0);
  EXPECT_EQ(zeros.maxAbs(), 0.0);
  DoubleTensor t({side, side});
  // Subtracting 400.5 keeps each value away from zero, so a place left zero-filled by a lost copy
  // would show.
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = i % 977 - 400.5;
  DoubleTensor copy = t;
  // copy is not read again after this move; t stays as the reference.
  DoubleTensor moved = std::move(copy);
  moved.transpose(0, 1);
  // Strides of 97 and 89 sample the matrix instead of comparing over a million elements one by
  // one. The full comparison follows after the second transpose.
  for (int r = 0; r < side; r += 97)
    for (int c = 0; c < side; c += 89)
      ASSERT_EQ(moved.at(c, r), t.at(r, c));
  moved.transpose(0, 1);
  EXPECT_EQ(moved.getFlattened(true), t.getFlattened(true));
  moved.reshape({side * side + 5}, true, true);
  EXPECT_EQ(moved.at(side * side - 1), t.at(side * side - 1));
  for (int i = side * side; i < side * side + 5; ++i)
    EXPECT_EQ(moved.at(i), 0.0);
}

TEST(DoubleTensorTest, ShapeChecks)
{
  DoubleTensor a({2, 3}), b({2, 4}), c({2, 3, 1});
  EXPECT_EQ(errorOf([&] { a.assertSameShape(b, "x", -1); }),
            "x: Tensors shape mismatch: [2,3] vs [2,4]: Dimension 1 size "
            "mismatch");
  // The last argument names a dim to leave out of the comparison; dim 1 is the one that differs.
  // With -1 above, none is skipped.
  EXPECT_NO_THROW(a.assertSameShape(b, "x", 1));
  // A trailing dim of size 1 still counts towards the order, even though both tensors hold six
  // elements.
  EXPECT_TRUE(endsWith(errorOf([&] { a.assertSameShape(c); }),
                       "Orders mismatch: 2 vs 3"));
  DoubleTensor d({7, 3});
  // A -1 in the expected shape accepts whatever size that dim has, but the order and the other
  // sizes must still match.
  EXPECT_NO_THROW(d.assertShapeEquals({-1, 3}));
  EXPECT_THROW(DoubleTensor({7, 4}).assertShapeEquals({-1, 3}),
               std::runtime_error);
  EXPECT_THROW(DoubleTensor({7, 3, 1}).assertShapeEquals({-1, 3}),
               std::runtime_error);
  // Negative dims count from the end: -1 + 3 = 2.
  EXPECT_EQ(DoubleTensor::computeDim(-1, 3), 2);
  EXPECT_EQ(DoubleTensor::computeDim(1, 3), 1);
}

TEST(DoubleTensorTest, BinaryForm)
{
  DoubleTensor t = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  std::stringstream ss;
  // The record is a 4-byte dim count, 4 bytes per dim and 8 per element: 4 + 2*4 + 6*8 = 60. By
  // the same sum the scalar below takes 4 + 8 = 12 and the empty tensor 4 + 4 = 8.
  EXPECT_EQ(t.save(ss), 60);
  EXPECT_EQ(ss.str().size(), 60u);
  // Loading must replace this unrelated shape, not fill it.
  DoubleTensor back({5});
  EXPECT_EQ(back.load(ss), 60);
  EXPECT_EQ(back.getShape(), t.getShape());
  EXPECT_EQ(rm(back), rm(t));

  DoubleTensor scalar({});
  scalar.at(0) = 2.5;
  std::stringstream s2;
  EXPECT_EQ(scalar.save(s2), 12);
  DoubleTensor empty;
  std::stringstream s3;
  EXPECT_EQ(empty.save(s3), 8);

  // Corrupt records: too many dims, truncated data; the target stays as is.
  std::string bytes = ss.str();
  std::string tooMany = bytes;
  int big = 100001;
  // The first four bytes are the dim count, so this changes the count alone and leaves the rest of
  // the record intact.
  tooMany.replace(0, 4, reinterpret_cast<const char*>(&big), 4);
  std::stringstream s4(tooMany);
  DoubleTensor target = rowMajor({1, 2}, {8, 9});
  EXPECT_THROW(target.load(s4), std::runtime_error);
  // 40 bytes hold the 12-byte header and 28 bytes of data, so the record ends halfway through the
  // fourth element.
  std::stringstream s5(bytes.substr(0, 40));
  EXPECT_ANY_THROW(target.load(s5));
  // load may not touch its target until the whole record has been read.
  EXPECT_EQ(rm(target), (std::vector<double>{8, 9}));
}

TEST(DoubleTensorTest, ElementWiseOperations)
{
  // Both hold six elements, yet equal counts are not enough: the sizes must agree dim by dim.
  DoubleTensor a({2, 3}), b({3, 2});
  EXPECT_EQ(errorOf([&] { a.elementAdd(b); }),
            "Tensors shape mismatch: [2,3] vs [3,2]: Dimension 0 size mismatch");

  DoubleTensor inv = rowMajor({3}, {2, 1e-11, 4});
  EXPECT_EQ(errorOf([&] { inv.elementInverse(); }),
            "Cannot apply element-wise inverse on a tensor with zero values");
  // 1e-11 already counts as zero. The elements are inverted in order and in place, so after the
  // exception the first is 0.5 while the rest are unchanged; a caller that catches it holds a
  // partly inverted tensor.
  EXPECT_EQ(rm(inv), (std::vector<double>{0.5, 1e-11, 4}));

  DoubleTensor n = rowMajor({1}, {kNan});
  // Multiplying by 1 must still carry a NaN through.
  n.multiplyScalar(1);
  EXPECT_TRUE(std::isnan(n.at(0)));

  DoubleTensor p = rowMajor({1}, {2});
  // Coefficients start at the constant term: 1 + 2*2 + 3*4 = 17. With no coefficients the
  // polynomial is zero.
  p.elementPolyEval({1, 2, 3});
  EXPECT_EQ(p.at(0), 17);
  p.elementPolyEval({});
  EXPECT_EQ(p.at(0), 0);

  DoubleTensor s = rowMajor({4}, {-0.0, 3, -2, kNan});
  s.sign();
  // NaN maps to -1. The first comparison treats 0 and -0.0 as equal, so it does not tell which
  // zero is stored.
  EXPECT_EQ(rm(s), (std::vector<double>{0, 1, -1, -1}));
  DoubleTensor cb = rowMajor({3}, {0, -0.5, kNan});
  cb.castToBool();
  // Whatever is not equal to zero becomes 1, NaN included.
  EXPECT_EQ(rm(cb), (std::vector<double>{0, 1, 1}));
  DoubleTensor ci = rowMajor({2}, {2.7, -2.7});
  // Truncates toward zero; rounding down would turn -2.7 into -3.
  ci.castToInt();
  EXPECT_EQ(rm(ci), (std::vector<double>{2, -2}));

  DoubleTensor x = rowMajor({2, 1, 3}, {1, 2, 3, 4, 5, 6});
  // The vector lies along dim 0, its one dim not of size 1, and is repeated over the others: 10 is
  // added where the first index is 0, 20 where it is 1. A shape with two such dims is no vector
  // and is refused below.
  x.addVector(rowMajor({2, 1}, {10, 20}));
  EXPECT_EQ(rm(x), (std::vector<double>{11, 12, 13, 24, 25, 26}));
  EXPECT_THROW(x.addVector(rowMajor({2, 2}, {1, 2, 3, 4})), assert_error);

  // On a tie the last position wins.
  EXPECT_EQ(rowMajor({4}, {1, 3, 3, 2}).argmax(), 2);
  EXPECT_EQ(DoubleTensor().argmax(), -1);
  // -1 does not prove the tensor empty: it also comes back when the elements are just NaN and
  // minus infinity.
  EXPECT_EQ(rowMajor({2}, {kNan, -kInf}).argmax(), -1);
  EXPECT_EQ(rowMajor({3}, {1, -5, 2}).maxAbs(), 5);
  EXPECT_EQ(DoubleTensor().maxAbs(), 0);
}

TEST(DoubleTensorTest, ErrorMeasures)
{
  double mse, maxAbs, maxRel;
  // The -7 marks an index that was never written.
  int absIdx = -7, relIdx = -7;
  rowMajor({2}, {1, kInf})
      .calculateError(rowMajor({2}, {1, 5}), mse, maxAbs, absIdx, maxRel,
                      relIdx);
  // An infinite difference is reported as the largest finite double, with its index, and is left
  // out of the mean, which stays 0.
  EXPECT_EQ(maxAbs, std::numeric_limits<double>::max());
  EXPECT_EQ(maxRel, std::numeric_limits<double>::max());
  EXPECT_EQ(absIdx, 1);
  EXPECT_EQ(relIdx, 1);
  EXPECT_EQ(mse, 0);
  absIdx = relIdx = -7;
  rowMajor({1}, {kInf}).calculateError(rowMajor({1}, {kInf}), mse, maxAbs,
                                      absIdx, maxRel, relIdx);
  // Infinity minus infinity is NaN, which reaches the mean but sets no index. Callers must
  // therefore initialize the indexes themselves.
  EXPECT_TRUE(std::isnan(mse));
  EXPECT_EQ(absIdx, -7);
  rowMajor({3}, {1, 2, 4}).calculateError(rowMajor({3}, {1, 3, 2}), mse,
                                          maxAbs, absIdx, maxRel, relIdx);
  // The differences are 0, 1 and 2, so the mean is (0 + 1 + 4) / 3.
  EXPECT_DOUBLE_EQ(mse, 5.0 / 3);
  EXPECT_EQ(maxAbs, 2);
  EXPECT_EQ(absIdx, 2);
  // At index 2 the difference of 2 is divided by this tensor's 4, not by the argument's 2, which
  // would give 1.
  EXPECT_DOUBLE_EQ(maxRel, 0.5);
  EXPECT_EQ(relIdx, 2);

  DoubleTensor a = rowMajor({2}, {1, 2}), b = rowMajor({2}, {1, 4});
  testing::internal::CaptureStdout();
  // The mean is (0 + 4) / 2 = 2. A limit of -1 switches the check off, and an empty title prints
  // nothing.
  EXPECT_EQ(a.testMse(b, "", -1), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(errorOf([&] { a.testMse(b, "t", 1.5); }),
            "t MSE too large: 2.000000, max-allowed: 1.500000");
  // A large error keeps every digit of its "%f" form.
  const std::string huge = errorOf(
      [&] { rowMajor({1}, {1e150}).testMse(rowMajor({1}, {0}), "", 1e299); });
  auto fixed = [](double v) {
    // The fixed form of a number near 1e300 needs about 300 digits, a point and six decimals,
    // which fits in 1024 bytes.
    std::vector<char> buf(1024);
    std::snprintf(buf.data(), buf.size(), "%f", v);
    return std::string(buf.data());
  };
  // Squared as a product so that it rounds like the square of the tensor's difference; a literal
  // 1e300 might differ in its last bits and so in its printed digits.
  const double bigMse = 1e150 * 1e150;
  EXPECT_EQ(huge, " MSE too large: " + fixed(bigMse) + ", max-allowed: " +
                      fixed(1e299));
  EXPECT_GT(huge.size(), 600u);

  // A failing comparison prints its details before throwing, so the output is captured and checked
  // here.
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(rowMajor({1}, {1.0}).assertEquals(rowMajor({1}, {1.05}),
                                                    "x", 0.1, false));
  EXPECT_EQ(errorOf([&] {
              rowMajor({1}, {1.0}).assertEquals(rowMajor({1}, {1.2}), "x",
                                                0.1, false);
            }),
            "Assert Equals Failed");
  std::string out = testing::internal::GetCapturedStdout();
  // rfind from position 0 tests for a prefix, leaving the rest of the output open.
  EXPECT_EQ(out.rfind("Error in checking diff:\nx, at index 0", 0), 0u);
  // std::cout is shared by the whole process, so its precision is set to the stream default here.
  std::cout.precision(6);
  // With the last flag true the tolerance is relative: 1 off 100 is about 0.01, under 0.02. Read
  // as an absolute limit it would fail.
  EXPECT_NO_THROW(rowMajor({1}, {100}).assertEquals(rowMajor({1}, {101}), "",
                                                    0.02, true));
}

TEST(DoubleTensorTest, Slices)
{
  DoubleTensor t({2, 4});
  for (int i = 0; i < 8; ++i)
    t.at(i) = i;
  // The arguments are dim, start and depth, so this takes columns 1 and 2.
  DoubleTensor s = t.getSlice(-1, 1, 2);
  EXPECT_EQ(s.getShape(), (std::vector<int>{2, 2}));
  EXPECT_EQ(s.at(1, 0), t.at(1, 1));
  EXPECT_EQ(s.at(0, 1), t.at(0, 2));
  EXPECT_EQ(t.getSlice(1, 0, 4).getFlattened(true), t.getFlattened(true));
  // Start 3 plus depth 2 ends at 5, past the size of 4.
  EXPECT_THROW(t.getSlice(1, 3, 2), assert_error);
  EXPECT_THROW(t.getSlice(-3, 0, 1), assert_error);

  DoubleTensor m({5, 3});
  for (int i = 0; i < 15; ++i)
    m.at(i) = i * 1.5;
  // Five rows at depth 2 give parts of 2, 2 and 1 rows; the last part holds what is left. Row 1 of
  // part 1 is therefore row 3 of m.
  auto parts = m.getSlices(0, 2);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2]->getShape(), (std::vector<int>{1, 3}));
  EXPECT_EQ(parts[1]->at(1, 2), m.at(3, 2));
  // joinSlices takes pointers to const tensors, so the vector has to be rebuilt from the
  // iterators.
  std::vector<std::shared_ptr<const DoubleTensor>> cparts(parts.begin(),
                                                          parts.end());
  auto joined = DoubleTensor::joinSlices(cparts, 0);
  EXPECT_EQ(joined->getShape(), m.getShape());
  EXPECT_EQ(joined->getFlattened(true), m.getFlattened(true));
  auto cols = m.getSlices(-1, 2);
  auto joinedCols = DoubleTensor::joinSlices(
      {cols.begin(), cols.end()}, -1);
  EXPECT_EQ(joinedCols->getFlattened(true), m.getFlattened(true));
  EXPECT_THROW(DoubleTensor::joinSlices({}, 0), assert_error);
  // The parts have shapes {2,3} and {5,2}, which differ outside the joined dim.
  EXPECT_THROW(DoubleTensor::joinSlices({parts[0], cols[0]}, 0),
               std::invalid_argument);

  DoubleTensor g = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  g.putSlice(0, -1, rowMajor({1, 3}, {7, 8, 9}));
  EXPECT_EQ(rm(g), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Start 2 overwrites the appended row and grows the tensor by one more row, from 3 to 4.
  g.putSlice(0, 2, rowMajor({2, 3}, {0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(g.getShape(), (std::vector<int>{4, 3}));
  EXPECT_EQ(rm(g),
            (std::vector<double>{1, 2, 3, 4, 5, 6, 0, 0, 0, 1, 1, 1}));
  // A start beyond the current 4 rows would leave a gap.
  EXPECT_THROW(g.putSlice(0, 6, rowMajor({1, 3}, {1, 1, 1})), assert_error);
  // Only -1 stands for "append"; other negative starts are refused and leave
  // the tensor as it was.
  EXPECT_THROW(g.putSlice(0, -2, rowMajor({3, 3}, std::vector<double>(9, 5))),
               assert_error);
  EXPECT_EQ(rm(g),
            (std::vector<double>{1, 2, 3, 4, 5, 6, 0, 0, 0, 1, 1, 1}));

  DoubleTensor fs({2, 3});
  // Fills index 0 of dim 1, which is the first column, in both rows.
  fs.fillSlice(1, 0, 7);
  EXPECT_EQ(rm(fs), (std::vector<double>{7, 0, 0, 7, 0, 0}));

  DoubleTensor r = rowMajor({3, 2}, {1, 2, 3, 4, 5, 6});
  DoubleTensor r1 = r, r2 = r;
  r1.removeSlice(0, 1, 1);
  EXPECT_EQ(rm(r1), (std::vector<double>{1, 2, 5, 6}));
  r2.removeSlice(0, 0, 3);
  // Removing the whole dim gives the default empty shape {0}, not {0,2}.
  EXPECT_EQ(r2.getShape(), (std::vector<int>{0}));
  EXPECT_EQ(errorOf([&] { r.removeSlice(2, 0, 1); }), "dim does not exist.");
  EXPECT_EQ(errorOf([&] { r.removeSlice(0, 2, 2); }), "slice out of range");
}

TEST(DoubleTensorTest, DimOperations)
{
  DoubleTensor a = rowMajor({2, 2}, {1, 2, 3, 4});
  DoubleTensor grown = a, shrunk = a;
  // New places are zero and come at the end of the resized dim, so in row-major reading they
  // follow each row. Shrinking keeps the leading indexes.
  grown.resizeDim(1, 4);
  EXPECT_EQ(rm(grown), (std::vector<double>{1, 2, 0, 0, 3, 4, 0, 0}));
  shrunk.resizeDim(1, 1);
  EXPECT_EQ(rm(shrunk), (std::vector<double>{1, 3}));

  DoubleTensor v = rowMajor({2}, {5, 6});
  // The new dim goes in front, giving {3,2}. The old values sit at its index 0 and the other rows
  // are zero until duplicateOverDim copies row 0 over them.
  v.addDim(0, 3);
  EXPECT_EQ(rm(v), (std::vector<double>{5, 6, 0, 0, 0, 0}));
  v.duplicateOverDim(0);
  EXPECT_EQ(rm(v), (std::vector<double>{5, 6, 5, 6, 5, 6}));

  DoubleTensor w({2, 1, 3});
  w.removeDim(1);
  EXPECT_EQ(w.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(errorOf([&] { w.removeDim(0); }),
            "DoubleTensor::removeDim - given dim is not of size 1, this is not "
            "supported.");
  DoubleTensor w3({2, 1, 3});
  EXPECT_EQ(errorOf([&] { w3.removeDim(3); }),
            "DoubleTensor::removeDim - given dim is out of range.");
  // removeDim does not count negative dims from the end.
  EXPECT_THROW(w3.removeDim(-1), std::out_of_range);

  DoubleTensor o({2, 3});
  // Raising the order appends dims of size 1. Lowering it to 1 would have to drop the dim of size
  // 3, so that is refused.
  o.changeOrder(4);
  EXPECT_EQ(o.getShape(), (std::vector<int>{2, 3, 1, 1}));
  DoubleTensor o2({2, 3});
  EXPECT_THROW(o2.changeOrder(1), assert_error);
  EXPECT_EQ(o2.getShape(), (std::vector<int>{2, 3}));

  DoubleTensor su = rowMajor({2, 2}, {1, 2, 3, 4});
  // The summed dim stays with size 1: 1 + 3 = 4 and 2 + 4 = 6.
  su.sumOverDim(0);
  EXPECT_EQ(su.getShape(), (std::vector<int>{1, 2}));
  EXPECT_EQ(rm(su), (std::vector<double>{4, 6}));
  DoubleTensor am = rowMajor({2, 3}, {3, 1, 1, 2, 5, 0});
  // On a tie the first position wins, unlike argmax: 3,1,1 gives 1.
  am.argMinOverDim(1);
  EXPECT_EQ(rm(am), (std::vector<double>{1, 2}));

  DoubleTensor rot = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  // Each row shifts one place up and its last element wraps round to the front.
  rot.rotateAlongDim(1);
  EXPECT_EQ(rm(rot), (std::vector<double>{3, 1, 2, 6, 4, 5}));
  DoubleTensor rot0 = rowMajor({3, 2}, {1, 2, 3, 4, 5, 6});
  rot0.rotateAlongDim(0); // dim 0 and up form one group
  // The store 1,3,5,2,4,6 turns as one run, so 5 passes from the end of column 0 to the top of
  // column 1 and 6 wraps to the front.
  EXPECT_EQ(rot0.getFlattened(true),
            (std::vector<double>{6, 1, 3, 5, 2, 4}));

  DoubleTensor ms = rowMajor({2, 2}, {1, 1, 1, 1});
  // One factor for each index of the dim, so two are needed here.
  ms.multiplyScalarsDimWise(0, {2, 3});
  EXPECT_EQ(rm(ms), (std::vector<double>{2, 2, 3, 3}));
  EXPECT_THROW(ms.multiplyScalarsDimWise(0, {2}), assert_error);
  EXPECT_EQ(DoubleTensor::getNonTrivialDims({1, 5, 1, 3}),
            (std::vector<int>{1, 3}));
}

TEST(DoubleTensorTest, Printing)
{
  DoubleTensor v = rowMajor({4}, {1, 2, 3, 4});
  std::ostringstream a;
  a << v;
  EXPECT_EQ(a.str(), "Tensor[4]\n[1,2,3,4]\n");

  std::ostringstream b;
  // Low verbosity prints the title and the shape, without the elements.
  DoubleTensor({2, 3}).debugPrint("t", VERBOSITY_LOW, b);
  EXPECT_EQ(b.str(), "t:\nTensor[2,3]\n");

  DoubleTensor s({});
  s.at(0) = 5;
  std::ostringstream c;
  // An empty title leaves out the title line.
  s.debugPrint("", VERBOSITY_REGULAR, c);
  EXPECT_EQ(c.str(), "Tensor[]\nScalar 5\n");

  std::ostringstream d;
  rowMajor({2, 2}, {1, 2, 3, 4}).printDoubleTable(d, false);
  EXPECT_EQ(d.str(), "    1,     2\n    3,     4\n");
  EXPECT_EQ(errorOf([&] { v.printDoubleTable(d, true); }),
            "Expecting a 2 dimensional tensor as input");

  struct Case
  {
    std::vector<int> shape, dims;
  };
  // Looks for two dims to print as rows and columns. A single dim larger than 1 is paired with the
  // last dim, or with the one before it if it is itself last; with none, the last two serve. Three
  // larger dims give an empty answer, and an order-1 shape gives its one dim.
  for (const Case& k : {Case{{1, 3, 1, 4}, {1, 3}}, Case{{3, 1, 1}, {0, 2}},
                        Case{{1, 1, 5}, {1, 2}}, Case{{1, 1, 1}, {1, 2}},
                        Case{{2, 2, 2}, {}}, Case{{7}, {0}}})
    EXPECT_EQ(DoubleTensor::getDimsFor2dArrayPrint(k.shape), k.dims);

  std::ostringstream e;
  rowMajor({3}, {1, 2, 3}).nicePrint(e, false);
  EXPECT_EQ(e.str(), "    1,     2,     3\n");
  std::ostringstream f;
  // Three dims larger than 1 make no table, so nicePrint falls back to the general form with its
  // shape header.
  DoubleTensor({2, 2, 2}).nicePrint(f, false);
  EXPECT_EQ(f.str().rfind("Tensor[2,2,2]\n", 0), 0u);
  EXPECT_EQ(errorOf([&] { s.nicePrint(f, false); }),
            "internal error: can't compute 2d array dims for empty shape");
}

TEST(DoubleTensorTest, SplitThenJoinIsTheIdentity)
{
  const std::vector<std::vector<int>> shapes = {
      {7}, {5, 3}, {2, 5, 3}, {3, 2, 4, 2}};
  for (const std::vector<int>& shape : shapes) {
    DoubleTensor t(shape);
    for (int i = 0; i < t.size(); ++i)
      t.at(i) = 0.5 * i - 3;
    const int order = static_cast<int>(shape.size());
    // Runs over the negative names of the dims as well as the plain ones.
    for (int dim = -order; dim < order; ++dim) {
      const int size = shape[DoubleTensor::computeDim(dim, order)];
      // Goes one past the size, where the depth exceeds the dim and a single part must come back.
      for (int depth = 1; depth <= size + 1; ++depth) {
        auto parts = t.getSlices(dim, depth);
        // Rounds the division up: size 5 at depth 2 gives (5 + 1) / 2 = 3 parts.
        ASSERT_EQ(static_cast<int>(parts.size()), (size + depth - 1) / depth);
        auto joined = DoubleTensor::joinSlices({parts.begin(), parts.end()},
                                               dim);
        EXPECT_EQ(joined->getShape(), shape)
            << t.getShapeAsString() << " dim " << dim << " depth " << depth;
        EXPECT_EQ(joined->getFlattened(true), t.getFlattened(true))
            << t.getShapeAsString() << " dim " << dim << " depth " << depth;
      }
    }
  }
}

// ---- Checked indices and element counts ----

namespace {

// A tensor of the shape whose element at flat position i holds i + 0.5.
DoubleTensor numbered(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  // The added half keeps each value from being zero, so an element wiped to zero stands out.
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = i + 0.5;
  return t;
}

} // namespace

TEST(DoubleTensorTest, AtRefusesFlatIndexesOutsideTheStoreAtEveryOrder)
{
  // Before and after the store, at both ends and far off; for the writing
  // and the reading form. A refused access changes nothing.
  const std::vector<std::vector<int>> shapes = {
      {5}, {3, 4}, {2, 3, 4}, {2, 1, 3, 1}, {0}};
  for (const std::vector<int>& shape : shapes) {
    DoubleTensor t = numbered(shape);
    // The const reference selects the reading form of at.
    const DoubleTensor& ct = t;
    const int n = t.size();
    // n is the first position past the end; for the empty shape {0} that is 0 itself.
    for (int bad : {-1, n, n + 1, 100, INT_MAX, INT_MIN}) {
      const std::string expected =
          "Tensor index " + std::to_string(bad) +
          " is out of range for a tensor of " + std::to_string(n) +
          " elements (shape " + t.getShapeAsString() + ")";
      EXPECT_EQ(messageOf<std::out_of_range>([&] { t.at(bad) = 7.0; }),
                expected);
      EXPECT_EQ(messageOf<std::out_of_range>([&] { (void)ct.at(bad); }),
                expected);
    }
    EXPECT_EQ(t.getFlattened(true), numbered(shape).getFlattened(true));
    if (n > 0) {
      EXPECT_EQ(ct.at(n - 1), n - 0.5);
    }
  }

  // A scalar's one position is 0.
  DoubleTensor scalar({});
  // A scalar refuses with assert_error, where other orders throw std::out_of_range.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { scalar.at(1) = 7.0; }),
                        "Assertion failed: i == 0 (index 1, a scalar tensor "
                        "has 1 element)"));
  EXPECT_EQ(scalar.at(0), 0.0);

  // The complex tensor keeps its elements in the same checked store.
  ComplexTensor c({3, 4});
  EXPECT_EQ(messageOf<std::out_of_range>([&] { c.at(12) = 1.0; }),
            "Tensor index 12 is out of range for a tensor of 12 elements "
            "(shape [3,4])");
}

TEST(DoubleTensorTest, AtRefusesIndexTuplesOutsideTheShape)
{
  // One index per dim, each within its dim (only trailing dims of size 1 may
  // go without): a tuple whose flat position lies inside the store is
  // refused all the same.
  struct Case
  {
    std::vector<int> shape;
    // Returns a reference, so the test can attempt a write through the refused index.
    std::function<double&(DoubleTensor&)> at;
    std::string tuple;
  };
  // Some tuples would alias a valid element: in {3,4}, (3,0) has flat position 3 and (-1,1) has -1
  // + 3 = 2. Checking the flat position alone would let them through. INT_MAX must be refused
  // before it is multiplied by a stride, which would overflow.
  const std::vector<Case> cases = {
      {{3, 4}, [](DoubleTensor& t) -> double& { return t.at(3, 0); }, "(3,0)"},
      {{3, 4}, [](DoubleTensor& t) -> double& { return t.at(0, 4); }, "(0,4)"},
      {{3, 4}, [](DoubleTensor& t) -> double& { return t.at(-1, 1); }, "(-1,1)"},
      {{3, 4}, [](DoubleTensor& t) -> double& { return t.at(2, -1); }, "(2,-1)"},
      {{3, 4}, [](DoubleTensor& t) -> double& { return t.at(0, 0, 0); },
       "(0,0,0)"},
      {{2, 3, 4}, [](DoubleTensor& t) -> double& { return t.at(1, 2); },
       "(1,2)"},
      {{2, 3, 4}, [](DoubleTensor& t) -> double& { return t.at(0, 3, 0); },
       "(0,3,0)"},
      {{2, 3, 4}, [](DoubleTensor& t) -> double& { return t.at(1, 2, 4); },
       "(1,2,4)"},
      {{2, 3, 4},
       [](DoubleTensor& t) -> double& { return t.at(0, 0, 0, 0); },
       "(0,0,0,0)"},
      {{2, 3, 4},
       [](DoubleTensor& t) -> double& { return t.at(0, 0, INT_MAX); },
       "(0,0,2147483647)"},
  };
  for (const Case& c : cases) {
    DoubleTensor t = numbered(c.shape);
    EXPECT_EQ(messageOf<std::out_of_range>([&] { c.at(t) = 7.0; }),
              "Tensor index " + c.tuple +
                  " is out of range for a tensor of shape " +
                  t.getShapeAsString() + " (" + std::to_string(t.size()) +
                  " elements)");
    EXPECT_EQ(t.getFlattened(true), numbered(c.shape).getFlattened(true));
  }
  // The last element of each, first-dim-fastest.
  const DoubleTensor m = numbered({3, 4});
  // 2 + 3*3 = 11, plus the half. For {2,3,4} below, 1 + 2*2 + 3*6 = 23.
  EXPECT_EQ(m.at(2, 3), 11.5);
  const DoubleTensor g = numbered({2, 3, 4});
  EXPECT_EQ(g.at(1, 2, 3), 23.5);
  const DoubleTensor column = numbered({3, 4, 1, 1});
  // Either one or both trailing dims of size 1 may be left out.
  EXPECT_EQ(column.at(2, 3), 11.5);
  EXPECT_EQ(column.at(2, 3, 0), 11.5);
}

TEST(DoubleTensorTest, ShapesWhoseElementCountNoIntHoldsAreRefused)
{
  // As int products, 65536^4 and 65536^2 wrap to 0 and 2 * (2^31 - 1) to -2.
  // Every way a shape reaches a tensor refuses them, naming the shape, and
  // leaves the tensor as it was.
  const std::vector<std::vector<int>> shapes = {
      {65536, 65536, 65536, 65536}, {65536, 65536}, {65536, 32768},
      {46341, 46341}, {2, INT_MAX}, {INT_MAX, 1, INT_MAX}};
  // 65536^4 is 2^64, which wraps to 0 even in 64 bits, so one wide product checked at the end is
  // not enough. 65536 * 32768 is 2^31, one over the limit, and 46341 is the smallest side whose
  // square exceeds it.
  for (const std::vector<int>& shape : shapes) {
    const std::string text = TensorUtils::shapeToString(shape, -1);
    const std::string expected = "Tensor shape " + text +
                                 " has more elements than a tensor can hold "
                                 "(limit 2147483647)";
    // The two constructor routes build a tensor of their own and ignore the argument; the others
    // act on the target.
    const std::vector<std::pair<std::string, std::function<void(DoubleTensor&)>>>
        routes = {
            {"constructor", [&](DoubleTensor&) { DoubleTensor t(shape); }},
            {"complex constructor", [&](DoubleTensor&) { ComplexTensor c(shape); }},
            {"reshape", [&](DoubleTensor& t) { t.reshape(shape, true, true); }},
            {"reshape, same size", [&](DoubleTensor& t) { t.reshape(shape, false, true); }},
            {"init", [&](DoubleTensor& t) { t.init(shape, 1.0); }},
        };
    for (const auto& route : routes) {
      // A fresh target for each route keeps one route's damage from hiding in the next.
      DoubleTensor target = numbered({1, 2});
      EXPECT_EQ(messageOf<std::length_error>([&] { route.second(target); }),
                expected)
          << route.first << " " << text;
      EXPECT_EQ(target.getShape(), (std::vector<int>{1, 2}));
      EXPECT_EQ(target.getFlattened(true), (std::vector<double>{0.5, 1.5}));
    }

    // A saved record of the shape, refused before any element is read.
    std::stringstream record;
    // The record has dims but no elements, so the exact message shows that the shape was refused
    // before any data was missed.
    BinIoUtils::writeDimIntVector(record, shape);
    DoubleTensor target = numbered({1, 2});
    EXPECT_EQ(messageOf<std::runtime_error>([&] { target.load(record); }),
              "DoubleTensor::load: the saved shape has too many elements");
    EXPECT_EQ(target.getFlattened(true), (std::vector<double>{0.5, 1.5}));
  }

  // Growing one dim past the limit.
  DoubleTensor wide = numbered({65536, 2});
  // 65536 * 65536 is 2^32 elements; addDim below would reach 2^33.
  EXPECT_THROW(wide.resizeDim(1, 65536), std::length_error);
  EXPECT_THROW(wide.addDim(2, 65536), std::length_error);
  EXPECT_EQ(wide.getShape(), (std::vector<int>{65536, 2}));
  // The last flat position is 65535 + 65536 = 131071.
  EXPECT_EQ(wide.at(65535, 1), 131071.5);
}

TEST(DoubleTensorTest, ShapesOfAtMostIntMaxElementsAreCounted)
{
  // The largest counts pass the count check: a reshape without size change
  // then refuses them only for their size, which it names.
  DoubleTensor t = numbered({1, 2});
  // These shapes sit at or just under the limit. With resizing off the reshape fails on the
  // differing count, so the test needs no multi-gigabyte store. The overflow error is a
  // std::length_error, which is not a std::runtime_error, so the two refusals cannot be confused.
  for (const auto& c : std::vector<std::pair<std::vector<int>, long>>{
           {{INT_MAX, 1}, 2147483647L},
           {{46340, 46340}, 2147395600L},
           {{65536, 32767}, 2147418112L}})
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { t.reshape(c.first, false, true); }),
              "Trying to reshape a tensor of shape [1,2] with 2 elements to a "
              "new shape " +
                  TensorUtils::shapeToString(c.first, -1) + " with " +
                  std::to_string(c.second) + " elements");
}
