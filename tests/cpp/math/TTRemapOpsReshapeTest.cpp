// Reshaping remaps of ciphertext tile tensors (mockup): transpose, reshape
// and flatten against numpy (RemapFixtures.h), the route taken and its
// chain-index cost, and the refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/CerrCapture.h"
#include "support/MockupTileTensorFixture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"
#include "RemapFixtures.h"

using namespace kestrova;
using namespace kestrova_test;

namespace {

// x with trailing dims of size 1 up to order n.
DoubleTensor padded(const DoubleTensor& x, int n)
{
  std::vector<int> shape = x.getShape();
  // A tensor already of order n or higher keeps its shape. The added dims have size 1, so element
  // count and row-major order do not change: [3, 4] padded to order 3 becomes [3, 4, 1].
  while (static_cast<int>(shape.size()) < n)
    shape.push_back(1);
  DoubleTensor res = x;
  res.reshape(shape, false, false);
  return res;
}

class TTRemapOpsReshapeTest : public MockupTileTensorFixture
{
};

} // namespace

// Runs getReorderDims over the numpy transposes and tells the route taken by its trace in the
// metadata: a fully duplicated dim 0 marks the move route. The chain index can't tell the two
// routes apart, since both cost one level.
TEST_F(TTRemapOpsReshapeTest, ReorderDimsEqualsNumpyTranspose)
{
  struct Layout
  {
    std::string name;
    std::vector<int> tiles;
    bool moveRoute;
  };
  const std::vector<Layout> layouts = {
      {"swap_3x5", {4, 4}, false},
      // A data dim swapped with a size-1 dim: moved, not permuted.
      {"column_to_row_3x1", {4, 4}, true},
      {"cycle_2x3x4", {2, 2, 4}, false},
      {"swap_leading_2x3x4", {2, 2, 4}, false},
      {"swap_trailing_4x2x3", {4, 2, 2}, false},
      {"identity_3x5", {4, 4}, false},
  };
  for (const Layout& l : layouts) {
    const TransposeCase& c = findCase(transposeCases, l.name);
    const DoubleTensor x = fixtureInput(c.shape, c.seed);
    const CTileTensor ctt = encrypt(completeShape(c.shape, l.tiles), x);
    const int ci = ctt.getChainIndex();
    const CTileTensor res = TTRemapOps::getReorderDims(ctt, c.order, 1.0);
    expectContent(res, rowMajorTensor(c.resultShape, c.values), l.name);
    EXPECT_EQ(res.getShape().getTileSizes(), l.tiles) << l.name;
    const bool identity = l.name == "identity_3x5";
    EXPECT_EQ(res.getChainIndex(), identity ? ci : ci - 1) << l.name;
    if (identity) {
      EXPECT_EQ(res.getShape(), ctt.getShape());
    }
    // The move route leaves the emptied dim fully duplicated (its sum sits
    // in every slot); a permutation leaves it plain.
    EXPECT_EQ(res.getShape().getDim(0).isFullyDuplicated(), l.moveRoute)
        << l.name;
  }

  // With a multiplier, on the general route: scaled, still one level.
  const TransposeCase& c = findCase(transposeCases, "swap_3x5");
  // The factor is folded into the multiplication that the permutation already makes, so -2 costs
  // no second level.
  const CTileTensor ctt =
      encrypt(completeShape(c.shape, {4, 4}), fixtureInput(c.shape, c.seed));
  DoubleTensor expected = rowMajorTensor(c.resultShape, c.values);
  expected.multiplyScalar(-2);
  const CTileTensor res = TTRemapOps::getReorderDims(ctt, c.order, -2);
  expectContent(res, expected, "times -2");
  EXPECT_EQ(res.getChainIndex(), ctt.getChainIndex() - 1);
}

TEST_F(TTRemapOpsReshapeTest, ReorderDimsInterleavedExternalSizes)
{
  // Dim 0 (size 10, tile size 4, interleaved over 4 tiles) stays in place
  // and keeps its 4 tiles while dims 1 and 2 swap.
  TTShape s = completeShape({10, 2, 1}, {4, 2, 2});
  s.getDim(0).setInterleaved(true);
  // Size 10 at tile size 4 needs 3 tiles, so 4 is above the minimum. A result whose external size
  // was worked out afresh would report 3 and fail the check below.
  s.getDim(0).setInterleavedExternalSize(4);
  const DoubleTensor x = fixtureInput({10, 2, 1}, 21);
  const CTileTensor res =
      TTRemapOps::getReorderDims(encrypt(s, x), {0, 2, 1}, 1.0);
  EXPECT_TRUE(res.getShape().getDim(0).isInterleaved());
  EXPECT_EQ(res.getShape().getDim(0).getExternalSize(), 4);
  DoubleTensor expected = x;
  // Swapping a dim with a neighbour of size 1 keeps row-major order, so relabelling the shape
  // gives the transposed values: (i, j, 0) and (i, 0, j) both sit at flat 2 * i + j.
  expected.reshape({10, 1, 2}, false, false);
  expectContent(res, expected, "stays");

  // Dim 1 (size 5, interleaved over 3 tiles) moves to position 0: the
  // minimal 2 tiles there.
  TTShape t = completeShape({3, 5}, {4, 4});
  t.getDim(1).setInterleaved(true);
  t.getDim(1).setInterleavedExternalSize(3);
  const TransposeCase& c = findCase(transposeCases, "swap_3x5");
  const CTileTensor moved = TTRemapOps::getReorderDims(
      encrypt(t, fixtureInput(c.shape, c.seed)), c.order, 1.0);
  EXPECT_TRUE(moved.getShape().getDim(0).isInterleaved());
  EXPECT_EQ(moved.getShape().getDim(0).getExternalSize(), 2);
  // Interleaving travels with the data: the size-3 dim was plain at position 0 and arrives plain
  // at position 1.
  EXPECT_FALSE(moved.getShape().getDim(1).isInterleaved());
  expectContent(moved, rowMajorTensor(c.resultShape, c.values), "moves");

  const CTileTensor ctt = encrypt(completeShape({3, 5}, {4, 4}),
                                  fixtureInput({3, 5}, 1));
  // The bad orders are a repeated dim, too few, too many, one out of range and a -1.
  // reorderFitsMoveDim accepts {-1, 0} as a completed swap, but getReorderDims wants each dim
  // named.
  for (const std::vector<int>& bad : std::vector<std::vector<int>>{
           {0, 0}, {1}, {0, 1, 2}, {0, 2}, {-1, 0}})
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { TTRemapOps::getReorderDims(ctt, bad, 1.0); }),
              "New order of dimensions must include all the dimensions of the "
              "tile tensor");
}

TEST_F(TTRemapOpsReshapeTest, ReshapeEqualsNumpyReshape)
{
  struct Layout
  {
    std::string name;
    std::vector<int> tiles;
  };
  // The packed order is the larger of the two orders; missing trailing
  // dims have size 1 and hold no original dim.
  const std::vector<Layout> layouts = {
      {"c_2x6_to_3x4", {4, 4}},       {"f_2x6_to_3x4", {4, 4}},
      {"c_2x3x4_to_4x6", {2, 2, 4}},  {"f_2x3x4_to_6x2x2", {2, 2, 4}},
      {"c_5x3_to_15x1", {4, 4}},      {"c_4x3_to_2x3x2", {4, 2, 2}},
  };
  for (const Layout& l : layouts) {
    const ReshapeCase& c = findCase(reshapeCases, l.name);
    const int packed = static_cast<int>(l.tiles.size());
    // The tile shape needs a size for each packed dim, so a source of lower order is padded first,
    // as [4, 3] to [4, 3, 1] when there are three tile sizes.
    const DoubleTensor x = padded(fixtureInput(c.shape, c.seed), packed);
    const CTileTensor ctt = encrypt(completeShape(x.getShape(), l.tiles), x);
    // The first argument counts the original dims and the second the tile dims; tile dims beyond
    // the first count hold no original dim. The mapping thus marks a trailing size-1 dim as
    // padding and not as part of the tensor's own shape.
    const TensorDimensionMapping cur = TensorDimensionMapping::createTrivial(
        static_cast<int>(c.shape.size()), packed);
    const TensorDimensionMapping tgt = TensorDimensionMapping::createTrivial(
        static_cast<int>(c.resultShape.size()), packed);
    // The requested shape is passed without padding. The target mapping accounts for the extra
    // dims, so the result has the packed order and the expected tensor is padded to meet it.
    const CTileTensor res = TTRemapOps::getReshape(ctt, c.resultShape, cur,
                                                   tgt, c.columnMajor, 1.0);
    expectContent(res,
                  padded(rowMajorTensor(c.resultShape, c.values), packed),
                  l.name);
    EXPECT_EQ(res.getShape().getTileSizes(), l.tiles) << l.name;
  }

  // [2, 6] to [3, 4] in row-major order: element (1, 0) becomes (1, 2).
  DoubleTensor x(std::vector<int>{2, 6});
  // Row-major position 1 * 6 + 0 = 6 becomes row 6 / 4 = 1, column 6 % 4 = 2. Column-major order
  // would leave the element at (1, 0), position 1 in both shapes, so this also pins what a false
  // columnMajor argument means.
  x.at(1, 0) = 7;
  const TensorDimensionMapping trivial = TensorDimensionMapping::createTrivial(2);
  const CTileTensor res =
      TTRemapOps::getReshape(encrypt(completeShape({2, 6}, {4, 4}), x), {3, 4},
                             trivial, trivial, false, 1.0);
  const DoubleTensor out = encoder->decryptDecodeDouble(res);
  EXPECT_NEAR(out.at(1, 2), 7, 1e-6);
  // The remaining elements must add up to zero, so a second copy of the 7 would be noticed.
  EXPECT_NEAR(out.sumOfElements(), 7, 1e-6);
}

TEST_F(TTRemapOpsReshapeTest, FlattenEqualsNumpy)
{
  const TensorDimensionMapping cur = TensorDimensionMapping::createTrivial(3);
  // The flattened result has two dims but the tiles keep three, so tile dim 2 carries no original
  // dim and appears as the trailing 1 in want.
  const TensorDimensionMapping tgt = TensorDimensionMapping::createTrivial(2, 3);
  for (const FlattenCase& c : flattenCases) {
    const DoubleTensor x = fixtureInput(c.shape, c.seed);
    const CTileTensor ctt = encrypt(completeShape(c.shape, {2, 2, 4}), x);
    const CTileTensor res = TTRemapOps::getFlatten(ctt, c.axis, cur, tgt,
                                                   c.columnMajor, 1.0);
    const std::vector<int> want = {c.resultShape[0], c.resultShape[1], 1};
    EXPECT_EQ(res.getShape().getOriginalSizes(), want) << c.name;
    expectContent(res, padded(rowMajorTensor(c.resultShape, c.values), 3),
                  c.name);
  }

  const CTileTensor ctt =
      encrypt(completeShape({2, 3, 4}, {2, 2, 4}), fixtureInput({2, 3, 4}, 1));
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { TTRemapOps::getFlatten(ctt, -1, cur, tgt, false, 1.0); }),
            "Illegal flatten axis -1, axis cannot be negative");
  const std::string msg = messageOf<std::runtime_error>(
      [&] { TTRemapOps::getFlatten(ctt, 4, cur, tgt, false, 1.0); });
  // A search with rfind from position 0 can match at index 0 alone, so this is a starts-with test:
  // 0 on a match, npos otherwise. The text after the prefix holds the printed mapping, checked
  // next.
  EXPECT_EQ(msg.rfind("Illegal flatten axis 4, axis cannot be greater than "
                      "the order of the original shape, defined by the "
                      "mapping: ",
                      0),
            0u)
      << msg;
  EXPECT_TRUE(HasSubstr(msg, cur.toString(VERBOSITY_REGULAR)));
}

TEST_F(TTRemapOpsReshapeTest, NothingMovesUnlessSlotsMust)
{
  const DoubleTensor x = fixtureInput({3, 5}, 9);
  const TTShape shape = completeShape({3, 5}, {4, 4});
  const CTileTensor ctt = encrypt(shape, x);
  const int ci = ctt.getChainIndex();
  const TensorDimensionMapping m = TensorDimensionMapping::createTrivial(2);

  const CTileTensor same =
      TTRemapOps::getModifyMappingAndShape(ctt, m, m, shape, false, 1.0, false);
  expectContent(same, x, "multiplier 1");
  EXPECT_EQ(same.getChainIndex(), ci);

  // The layout still matches, so the level lost here is the price of the factor alone.
  const CTileTensor doubled =
      TTRemapOps::getModifyMappingAndShape(ctt, m, m, shape, false, 2.0, false);
  DoubleTensor x2 = x;
  x2.multiplyScalar(2);
  expectContent(doubled, x2, "multiplier 2");
  EXPECT_EQ(doubled.getChainIndex(), ci - 1);

  // A source with unknown unused slots against a target without them: no
  // slot moves and the flags stay.
  CTileTensor unknown = ctt;
  TTShape u = shape;
  u.getDim(1).setAreUnusedSlotsUnknown(true);
  // Relabels the tensor without touching its ciphertexts, so the slots now called unknown keep
  // what encrypt put there.
  unknown.internalChangeMetadata(u);
  EXPECT_FALSE(TTRemapOps::shouldModifyMappingAndShape(m, m, u, shape));
  const CTileTensor kept =
      TTRemapOps::getModifyMappingAndShape(unknown, m, m, shape, false, 1.0,
                                           false);
  // Compared with u and not with the target: when no slot moves, the source's flag survives, so a
  // caller can't assume that the result's shape equals the one it asked for.
  EXPECT_EQ(kept.getShape(), u);
  EXPECT_EQ(kept.getChainIndex(), ci);

  // Only duplication differs: a fully duplicated size-1 dim against a
  // plain one.
  const TTShape dup = shapeOf({TTDim(3, 4), TTDim(1, 4, 4)});
  EXPECT_FALSE(TTRemapOps::shouldModifyMappingAndShape(
      m, m, dup, completeShape({3, 1}, {4, 4})));
  // The tile layout or the mapping differs.
  EXPECT_TRUE(TTRemapOps::shouldModifyMappingAndShape(
      m, m, shape, completeShape({3, 5}, {2, 8})));
  const TTShape square = completeShape({3, 3}, {4, 4});
  // A [3, 3] tensor has the same shape before and after a transpose, so the mapping alone reveals
  // that slots must move.
  EXPECT_TRUE(TTRemapOps::shouldModifyMappingAndShape(
      m, TensorDimensionMapping::createFromPerm({1, 0}), square, square));
}

TEST_F(TTRemapOpsReshapeTest, PackingGuardsAndReshapeRefusals)
{
  const DoubleTensor x = fixtureInput({3, 5}, 9);
  const TTShape shape = completeShape({3, 5}, {4, 4});
  const CTileTensor ctt = encrypt(shape, x);
  const TensorDimensionMapping m = TensorDimensionMapping::createTrivial(2);
  CerrCapture quiet;

  // A target with unknown unused slots.
  TTShape target = completeShape({5, 3}, {4, 4});
  target.getDim(0).setAreUnusedSlotsUnknown(true);
  // The {1, 0} mapping makes [5, 3] a proper transposed layout of the [3, 5] source, so the
  // unknown flag on dim 0 is what gets refused. On a source the same flag is accepted.
  EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>([&] {
                          TTRemapOps::getModifyMappingAndShape(
                              ctt, m, TensorDimensionMapping::createFromPerm(
                                          {1, 0}),
                              target, false, 1.0, false);
                        }),
                        "Operation getModifyMappingAndShape is not applicable "
                        "to"));

  // A diagonalized source.
  TTShape diag = completeShape({4, 4}, {4, 4});
  diag.setDiagonalized(true);
  const CTileTensor d = encrypt(diag, fixtureInput({4, 4}, 2));
  // Both [4, 4] and [2, 8] have 16 elements, so the refusal comes from the diagonalized flag and
  // not from the size.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::getReshape(d, {2, 8}, m, m, false, 1.0);
            }),
            "Currently reshape is not supported for diagonalized shapes");

  // Element counts that differ: an internal error.
  EXPECT_THROW(TTRemapOps::getReshape(ctt, {4, 4}, m, m, false, 1.0),
               assert_error);
  CTileTensor unpacked(*he);
  EXPECT_THROW(TTRemapOps::getReorderDims(unpacked, {1, 0}, 1.0),
               std::runtime_error);
}

TEST_F(TTRemapOpsReshapeTest, ValuesInUnknownSlotsDoNotLeak)
{
  // The source's unknown unused slots hold values (a larger tensor
  // relabelled); no route may carry them into the result.
  const DoubleTensor full = fixtureInput({4, 4}, 13);
  // Encrypts all 16 values and then shrinks the declared shape, so the values outside it stay in
  // their slots. The new shape must keep tile sizes {4, 4}, since the data is not laid out again.
  auto relabelled = [&](const TTShape& shape) {
    CTileTensor c = encrypt(completeShape({4, 4}, {4, 4}), full);
    c.internalChangeMetadata(shape);
    return c;
  };
  const TensorDimensionMapping trivial = TensorDimensionMapping::createTrivial(2);

  // General route: transpose of [4, 3], dim 1 unknown.
  {
    // Column 3 of full now lies in slots declared unused, and neither the transpose nor the
    // reshape below may pick it up.
    const CTileTensor c = relabelled(shapeOf({TTDim(4, 4), TTDim(3, 4, 1, true)}));
    DoubleTensor want(std::vector<int>{3, 4});
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j)
        want.at(i, j) = full.at(j, i);
    expectContent(TTRemapOps::getReorderDims(c, {1, 0}, 1.0), want,
                  "transpose");
    // Reshape [4, 3] to [2, 6] in row-major order.
    DoubleTensor flat(std::vector<int>{2, 6});
    // Walks the 12 elements in the row-major order of both shapes: k = 7 reads full(2, 1) and
    // lands at (1, 1). Dividing by 3 and not by 4 steps over column 3.
    for (int k = 0; k < 12; ++k)
      flat.at(k / 6, k % 6) = full.at(k / 3, k % 3);
    expectContent(TTRemapOps::getReshape(c, {2, 6}, trivial, trivial, false, 1.0),
                  flat, "reshape");
  }
  // Move route: [3, 1] with dim 0 unknown (slot 3 holds a value), tripled.
  {
    CTileTensor c = encrypt(completeShape({4, 1}, {4, 4}),
                            fixtureInput({4, 1}, 14));
    c.internalChangeMetadata(shapeOf({TTDim(3, 4, 1, true), TTDim(1, 4)}));
    int src = -1;
    int dst = -1;
    // Without this check the test could pass through the general route and show nothing about the
    // move. The unknown flag is allowed on src, whereas on dst it rules the move out.
    ASSERT_TRUE(TTRemapOps::reorderFitsMoveDim(
        c.getShape(), {1, 0}, completeShape({1, 3}, {4, 4}), src, dst));
    const DoubleTensor x = fixtureInput({4, 1}, 14);
    DoubleTensor want(std::vector<int>{1, 3});
    for (int i = 0; i < 3; ++i)
      want.at(0, i) = 3 * x.at(i, 0);
    const CTileTensor res = TTRemapOps::getReorderDims(c, {1, 0}, 3.0);
    expectContent(res, want, "move");
    // Clearing slot 3 and tripling share one multiplication, so the cost equals that of a plain
    // move.
    EXPECT_EQ(res.getChainIndex(), c.getChainIndex() - 1);
  }
}
