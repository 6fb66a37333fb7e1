// Sums and products of ciphertext tile tensors over dimensions, and the fill
// of unused slots, on the mockup: values against a reference computed here,
// result shapes, rotation counts and chain-index costs.

#include <gtest/gtest.h>

#include <omp.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/MockupTileTensorFixture.h"
#include "support/RowMajor.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"
#include "../hebase/mockup/MockupTestUtils.h"

using namespace kestrova;
using mockuptest::countOf;

namespace {

// A tensor of the given sizes (2 or 3 dims) with element k (row-major)
// equal to f(k).
DoubleTensor filled(const std::vector<int>& sizes,
                    const std::function<double(int)>& f)
{
  DoubleTensor t(sizes);
  // Element k sits at its row-major index, last dimension fastest: for sizes {3, 2}, k = 3 lands
  // at {1, 1}. The tests rely on this order when they derive expected values from k by hand.
  for (int k = 0; k < productOf(sizes); ++k)
    elementAt(t, rowMajorIndexOf(k, sizes)) = f(k);
  return t;
}

// The reference reduction of t over the listed dims with keepdims, by the
// given combination (sum or product) starting from init.
DoubleTensor reduce(const DoubleTensor& t,
                    const std::vector<int>& dims,
                    double init,
                    const std::function<double(double, double)>& op)
{
  // The result keeps the rank of t, with size 1 in the reduced dims, so it can be compared
  // directly with a reduced tile tensor. For {4, 4} over dim 0 it has sizes {1, 4}.
  std::vector<int> sizes = t.getShape();
  std::vector<int> outSizes = sizes;
  for (int d : dims)
    outSizes[d] = 1;
  DoubleTensor res(outSizes);
  // Seeding with init matters because op folds into what is already there: callers pass 0 for sums
  // and 1 for products. A product seeded with 0 would stay 0 everywhere.
  for (int k = 0; k < productOf(outSizes); ++k)
    elementAt(res, rowMajorIndexOf(k, outSizes)) = init;
  for (int k = 0; k < productOf(sizes); ++k) {
    std::vector<int> i = rowMajorIndexOf(k, sizes);
    const double v = elementAt(t, i);
    // Zeroing the reduced coordinates sends all elements that differ just in those dims to one
    // target. For {4, 4} over dim 0, k = 6 is {1, 2} and is folded into {0, 2}.
    for (int d : dims)
      i[d] = 0;
    elementAt(res, i) = op(elementAt(res, i), v);
  }
  return res;
}

const auto plus = [](double a, double b) { return a + b; };
const auto times = [](double a, double b) { return a * b; };

// In the interleaved layout, consecutive positions go to successive tiles: with E tiles, position
// p lies in tile p % E at in-tile index p / E. With 5 elements in two tiles of 4, tile 0 holds
// positions 0, 2, 4 and tile 1 holds 1, 3.
TTDim interleaved(int orig, int tile)
{
  return TTDim(orig, tile, 1, false, true);
}

class CTileTensorReductionsTest : public MockupTileTensorFixture
{
protected:
  // Meaningful between a start of operation tracking and the next one. Tests start tracking after
  // encrypting their input, so that the number covers just the call under test.
  int rotations() const { return count(RunStats::ROTATE); }
};

// One reduction case: a layout, the sizes, the dims reduced, the result
// shape, and the rotations the reduction takes.
struct ReductionCase
{
  std::string name;
  int slots;
  TTShape shape;
  std::vector<int> sizes;
  std::vector<int> dims;
  // Notation of the shape strings: size/tile size, with "*" for a duplicated dimension, "?" for
  // unused slots with unknown content and "~" for interleaved. A tile size of 1 is left out.
  std::string resultShape;
  // Rotations per tile of the result, not in total. Summing {3, 20} over dim 1 in tiles of {2, 8}
  // leaves two tiles, so the expected 3 stands for 6 rotations.
  int rotations;
};

} // namespace

TEST_F(CTileTensorReductionsTest, SumOverDimMatchesTheReference)
{
  // Tiles are added together first, which needs no rotation; the remaining tile is then summed by
  // doubling, 2 rotations for tile size 4 and 3 for 8. A rotatable dimension wraps onto itself, so
  // all its slots end up with the sum ("*"). In a non-rotatable one, slots of the neighbouring row
  // flow in, so just the first slot is right and the rest are unknown ("1?").
  const std::vector<ReductionCase> cases = {
      {"one tile, rotatable dim 0", 16, TTShape({4, 4}), {4, 4}, {0},
       "[*/4, 4/4]", 2},
      {"one tile, dim 1 not rotatable", 16, TTShape({4, 4}), {4, 3}, {1},
       "[4/4, 1?/4]", 2},
      {"dim 1 not rotatable, 5 of 8 slots", 16, TTShape({2, 8}), {2, 5}, {1},
       "[2/2, 1?/8]", 3},
      {"three tiles along dim 0", 16, TTShape({4, 4}), {10, 3}, {0},
       "[*/4, 3/4]", 2},
      {"interleaved dim 0 over three tiles", 16,
       shapeOf({interleaved(10, 4), TTDim(3, 4)}), {10, 3}, {0},
       "[*~/4, 3/4]", 2},
      {"several tiles along dim 1", 16, TTShape({2, 8}), {3, 20}, {1},
       "[3/2, 1?/8]", 3},
      {"both dims, as a list", 16, TTShape({4, 4}), {6, 7}, {1, 0},
       "[*/4, */4]", 4},
      {"duplicated dim 0 lets dim 1 spread", 16,
       TTShape({4, 4}).getWithDuplicatedDims({0}), {1, 4}, {1},
       "[*/4, */4]", 2},
      {"three dims, middle one", 64, TTShape({4, 4, 4}), {3, 6, 4}, {1},
       "[3/4, 1?/4, 4/4]", 2},
  };
  for (const ReductionCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    // The tile sizes of a case multiply to its slot count, as in 2 * 8 = 16 or 4 * 4 * 4 = 64. The
    // context therefore has to be chosen before the tensor is encrypted.
    useContext(rc.slots, 4);
    // The values mix a slope with a period of 7, so an element added twice or into the wrong
    // column changes the sums. A constant tensor would hide such mistakes.
    const DoubleTensor vals =
        filled(rc.sizes, [](int k) { return 1 + k % 7 + 0.25 * k; });
    CTileTensor c = encrypt(rc.shape, vals);
    const int ci = c.getChainIndex();
    he->startOperationCountTrack();
    if (rc.dims.size() == 1)
      c.sumOverDim(rc.dims[0]);
    else
      c.sumOverDim(rc.dims);
    he->stopOperationCountTrack();
    EXPECT_EQ(c.getShape().toString(), rc.resultShape);
    EXPECT_EQ(rotations() / c.getNumUsedTiles(), rc.rotations);
    // Additions and rotations consume no chain index, so a sum leaves the full multiplication
    // budget to later steps.
    EXPECT_EQ(c.getChainIndex(), ci);
    expectContent(c, reduce(vals, rc.dims, 0, plus), rc.name);
  }
}

TEST_F(CTileTensorReductionsTest, SumTilesOverDimAddsTheTiles)
{
  // [8/4, 4/4]: one tile remains, the sum of the two.
  CTileTensor c = encrypt(TTShape({4, 4}),
                          filled({8, 4}, [](int k) { return k + 1.0; }));
  // The two source tiles are kept to check the sum at slot level. A content check through the
  // shape would not look at single slots.
  const CTile t0 = c.getTileByFlatIndex(0);
  const CTile t1 = c.getTileByFlatIndex(1);
  he->startOperationCountTrack();
  const CTileTensor copy = c.getSumTilesOverDim(0);
  he->stopOperationCountTrack();
  // The size along dim 0 falls from 8 to the tile size 4, because slot i now holds the sum of
  // elements i and i + 4. The get variant returns this as a new tensor, and the source keeps its
  // two tiles.
  EXPECT_EQ(copy.getShape().toString(), "[4/4, 4/4]");
  EXPECT_EQ(c.getShape().toString(), "[8/4, 4/4]");
  EXPECT_EQ(rotations(), 0);
  const std::vector<double> a = encoder->getEncoder().decryptDecodeDouble(t0);
  const std::vector<double> b = encoder->getEncoder().decryptDecodeDouble(t1);
  const std::vector<double> s =
      encoder->getEncoder().decryptDecodeDouble(copy.getTileByFlatIndex(0));
  for (std::size_t i = 0; i < s.size(); ++i)
    EXPECT_DOUBLE_EQ(s[i], a[i] + b[i]);

  // Interleaved: 5 elements over 4 tiles of 2 slots leave original size 2.
  useContext(16, 4);
  CTileTensor il = encrypt(shapeOf({interleaved(5, 2), TTDim(3, 8)}),
                           filled({5, 3}, [](int k) { return k; }));
  // Five elements in tiles of two slots take ceil(5 / 2) = 3 tiles: tile 0 holds positions 0 and
  // 3, tile 1 holds 1 and 4, tile 2 holds 2. After the tiles are added, ceil(5 / 3) = 2 in-tile
  // indices carry data.
  ASSERT_EQ(il.getShape().getDim(0).getExternalSize(), 3);
  il.sumTilesOverDim(0);
  EXPECT_EQ(il.getShape().getDim(0).getOriginalSize(), 2);
  EXPECT_EQ(il.getShape().getDim(0).getExternalSize(), 1);

  // Dims that already have one tile: nothing changes, not even sizes.
  CTileTensor one = encrypt(TTShape({4, 4}),
                            filled({3, 2}, [](int k) { return k; }));
  // The early exit for a lone tile matters for the shape: sizes 3 and 2 stay, where a sum over
  // several tiles would raise them to the tile size 4.
  one.sumTilesOverDim(std::vector<int>{0, 1});
  EXPECT_EQ(one.getShape().toString(), "[3/4, 2/4]");
}

TEST_F(CTileTensorReductionsTest, InTileSumsAndDuplication)
{
  // The list [1, 0] is processed as 0 then 1: every slot holds the total.
  const DoubleTensor vals = filled({4, 4}, [](int k) { return k + 1.0; });
  CTileTensor c = encrypt(TTShape({4, 4}), vals);
  c.sumInTilesOverDim(std::vector<int>{1, 0});
  EXPECT_EQ(c.getShape().toString(), "[*/4, */4]");
  for (double v : encoder->getEncoder().decryptDecodeDouble(
           c.getTileByFlatIndex(0)))
    EXPECT_DOUBLE_EQ(v, 136.0);

  // N = 1 on a non-rotatable dim changes nothing; on a rotatable one the
  // element spreads over the tile.
  CTileTensor single = encrypt(TTShape({4, 4}),
                               filled({3, 1}, [](int k) { return k + 2.0; }));
  he->startOperationCountTrack();
  // With a single element the sum is already in place. Rotating anyway would spread copies into
  // the unused slots and turn "1/4" into "1?/4".
  single.sumInTilesOverDim(1);
  EXPECT_EQ(rotations(), 0);
  EXPECT_EQ(single.getShape().toString(), "[3/4, 1/4]");
  CTileTensor top = encrypt(TTShape({4, 4}),
                            filled({1, 3}, [](int k) { return k + 2.0; }));
  // Here the work is done even for one element: the other slots of the column are zero, so adding
  // the rotated copies just replicates the element over dim 0.
  const CTileTensor spread = top.getSumInTilesOverDim(0);
  EXPECT_EQ(spread.getShape().toString(), "[*/4, 3/4]");
  expectContent(spread, filled({1, 3}, [](int k) { return k + 2.0; }),
                "spread");

  // duplicateOverDim: rotations by -1, -2, -4 on [3/2, 1/8].
  const DoubleTensor col = filled({3, 1}, [](int k) { return k + 5.0; });
  CTileTensor d = encrypt(TTShape({2, 8}), col);
  // Tracking is started anew because the in-tile sum of top rotated slots in the meantime, and
  // those must not enter the count for the duplication.
  he->startOperationCountTrack();
  const CTileTensor dup = d.getDuplicateOverDim(1);
  he->stopOperationCountTrack();
  EXPECT_EQ(dup.getShape().toString(), "[3/2, */8]");
  // Three elements in tiles of 2 take two tiles, so 6 rotations are expected. Each one doubles the
  // filled run, from slot 0 to slots 0..1, 0..3 and 0..7, which works because the slots added to
  // are zero.
  EXPECT_EQ(rotations(), 3 * dup.getNumUsedTiles());
  expectContent(dup, col, "duplicate");
  CTileTensor again(dup);
  // Duplicating a dimension that is already duplicated has to be a no-op; adding the copies again
  // would multiply the values.
  again.duplicateOverDim(1);
  EXPECT_EQ(again.getShape(), dup.getShape());
}

TEST_F(CTileTensorReductionsTest, RefusalsCarryTheirMessages)
{
  CerrCapture quiet;
  // Shape [8/4, 2/4] serves several refusals: dim 0 spans two tiles, which in-tile operations
  // cannot combine, and dim 1 holds two elements, so there is no single value to duplicate.
  CTileTensor c = encrypt(TTShape({4, 4}),
                          filled({8, 2}, [](int k) { return k; }));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.sumInTilesOverDim(0); }),
            "Dimension has external size larger than one. Sum over tiles "
            "first.");
  EXPECT_EQ(
      messageOf<std::invalid_argument>([&] { c.multiplyInTilesOverDim(0); }),
      "Dimension has external size larger than one. Multiply over tiles "
      "first.");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.duplicateOverDim(1); }),
            "Duplicate operator not allowed with original size larger than "
            "one");
  EXPECT_THROW(c.sumOverDim(5), std::invalid_argument);
  const std::string before = c.getShape().toString();

  // [0, 0]: dimension 0 is summed, then refused as fully duplicated; the
  // tensor is left as it was.
  CTileTensor twice = encrypt(TTShape({4, 4}),
                              filled({4, 2}, [](int k) { return k; }));
  // Calling rfind with position 0 tests for a prefix: the result is 0 exactly when the message
  // starts with this text. What follows it is left open.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { twice.sumInTilesOverDim(std::vector<int>{0, 0}); })
                .rfind("Operation sumInTilesOverDim is not applicable to ", 0),
            0u);
  EXPECT_EQ(twice.getShape().toString(), "[4/4, 2/4]");
  expectContent(twice, filled({4, 2}, [](int k) { return k; }), "after the refusal");

  // A fully duplicated dim passes the tile reductions unchanged and is
  // refused by the others; unknown unused slots are refused everywhere.
  CTileTensor dup = encrypt(TTShape({4, 4}).getWithDuplicatedDims({0}),
                            filled({1, 3}, [](int k) { return k; }));
  const TTShape dupShape = dup.getShape();
  // These three calls must accept a duplicated dimension: it has one tile to combine, and its
  // slots already hold copies.
  dup.sumTilesOverDim(0);
  dup.multiplyTilesOverDim(0);
  dup.duplicateOverDim(0);
  EXPECT_EQ(dup.getShape(), dupShape);
  // Summing or multiplying copies inside the tile would count the same element several times, and
  // a duplicated dimension has no unused slots to fill, so these operations have to throw.
  for (const auto& op : std::vector<std::function<void(CTileTensor&)>>{
           [](CTileTensor& t) { t.sumOverDim(0); },
           [](CTileTensor& t) { t.sumInTilesOverDim(0); },
           [](CTileTensor& t) { t.multiplyOverDim(0); },
           [](CTileTensor& t) { t.multiplyInTilesOverDim(0); },
           [](CTileTensor& t) { t.fillUnusedSlotsWithOnes(0); }})
    EXPECT_THROW(op(dup), std::invalid_argument);
  CTileTensor unknown = encrypt(TTShape({4, 4}),
                                filled({3, 3}, [](int k) { return k; }));
  // Adding the scalar marks the unused slots as unknown. Filling and duplicating both build on
  // zeros in those slots, so they have to refuse this tensor.
  unknown.addScalar(1.0, false);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { unknown.fillUnusedSlotsWithOnes(1); })
                .rfind("Operation sumInTilesOverDim is not applicable to ", 0),
            0u);
  // The two spaces are part of the expected text: in this refusal the place of the operation name
  // is empty.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { unknown.duplicateOverDim(0); })
                .rfind("Operation  is not applicable to ", 0),
            0u);
  EXPECT_EQ(c.getShape().toString(), before);

  // A tensor built from a shape alone holds no ciphertexts. This state is reported as a
  // runtime_error, unlike the invalid_argument used for unsuitable dims.
  CTileTensor unpacked(*he, completeShape({4, 4}, {4, 4}));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { unpacked.sumOverDim(0); }),
            "This tile tensor has not been packed");
}

TEST_F(CTileTensorReductionsTest, MultiplyOverDimMatchesTheReference)
{
  struct ProductCase
  {
    std::string name;
    TTShape shape;
    std::vector<int> sizes;
    int dim;
    std::string resultShape;
    // Chain indices consumed, which is the multiplication depth of the reduction and not its
    // number of products.
    int levels;
  };
  // Depth is that of combining the tiles plus that of the in-tile product: {8, 1} costs 1 + 2 = 3,
  // and 19 elements in three tiles of 8 cost 2 + 3 = 5. For {4, 2} over dim 1 one level is enough,
  // since only the first slot has to be right and it needs two factors.
  const std::vector<ProductCase> cases = {
      // The ones filled into dim 0 also land in dim 1's unused slots.
      {"[3/4] in one tile", TTShape({4, 4}), {3, 2}, 0, "[*/4, 2?/4]", 2},
      {"[8/4] over two tiles", TTShape({4, 4}), {8, 1}, 0, "[*/4, 1/4]", 3},
      {"dim 1 not rotatable", TTShape({4, 4}), {4, 2}, 1, "[4/4, 1?/4]", 1},
      {"dim 1 over three tiles", TTShape({2, 8}), {2, 19}, 1, "[2/2, 1?/8]",
       5},
      {"interleaved over two tiles",
       shapeOf({interleaved(5, 4), TTDim(3, 4)}), {5, 3}, 0, "[*~/4, 3?/4]",
       3},
  };
  for (const ProductCase& pc : cases) {
    SCOPED_TRACE(pc.name);
    // Factors between 0.75 and 1.15 keep even the product of 19 elements near 1, so the comparison
    // does not suffer from very large or very small results.
    const DoubleTensor vals =
        filled(pc.sizes, [](int k) { return 0.75 + 0.05 * (k % 9); });
    CTileTensor c = encrypt(pc.shape, vals);
    const int ci = c.getChainIndex();
    c.multiplyOverDim(pc.dim);
    EXPECT_EQ(c.getShape().toString(), pc.resultShape);
    EXPECT_EQ(ci - c.getChainIndex(), pc.levels);
    expectContent(c, reduce(vals, {pc.dim}, 1, times), pc.name);
  }

  // multiplyTilesOverDim on an interleaved 5/4 over two tiles: ones at
  // positions 5..7, original size 3, in-tile index 3 holds 1.
  const DoubleTensor vals = filled({5, 1}, [](int k) { return k + 2.0; });
  CTileTensor il = encrypt(shapeOf({interleaved(5, 4), TTDim(1, 4)}), vals);
  ASSERT_EQ(il.getShape().getDim(0).getExternalSize(), 2);
  const int ci = il.getChainIndex();
  il.multiplyTilesOverDim(0);
  // Multiplying two tiles takes one level. Filling the unused slots with ones beforehand, without
  // which zeros would wipe out the products, adds none.
  EXPECT_EQ(ci - il.getChainIndex(), 1);
  EXPECT_EQ(il.getShape().getDim(0).getOriginalSize(), 3);
  EXPECT_EQ(il.getShape().getDim(0).getExternalSize(), 1);
  const std::vector<double> slots =
      encoder->getEncoder().decryptDecodeDouble(il.getTileByFlatIndex(0));
  // Dim 1 has tile size 4: in-tile index j of dim 0 is slot 4 j.
  EXPECT_DOUBLE_EQ(slots[0], 2.0 * 3.0);
  EXPECT_DOUBLE_EQ(slots[4], 4.0 * 5.0);
  // Position 4 lies in tile 0 at index 2 and meets position 5 of tile 1, which was filled with a
  // one. Index 3 combines positions 6 and 7, both filled, and so holds 1.
  EXPECT_DOUBLE_EQ(slots[8], 6.0 * 1.0);
  EXPECT_DOUBLE_EQ(slots[12], 1.0);
}

TEST_F(CTileTensorReductionsTest, FillUnusedSlots)
{
  struct FillCase
  {
    std::string name;
    TTShape shape;
    std::vector<int> sizes;
    std::string resultShape;
    std::vector<int> filledRows;
  };
  // Dim 0 is filled with 5; rows listed are the new positions.
  const std::vector<FillCase> cases = {
      {"3/4 becomes 4/4", TTShape({4, 4}), {3, 4}, "[4/4, 4/4]", {3}},
      {"4/4 changes nothing", TTShape({4, 4}), {4, 4}, "[4/4, 4/4]", {}},
      {"basic 5/4 over two tiles", TTShape({4, 4}), {5, 4}, "[8/4, 4/4]",
       {5, 6, 7}},
      {"interleaved 5/4 over two tiles",
       shapeOf({interleaved(5, 4), TTDim(4, 4)}), {5, 4}, "[8~/4, 4/4]",
       {5, 6, 7}},
  };
  for (const FillCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    const DoubleTensor vals =
        filled(fc.sizes, [](int k) { return k + 1.0; });
    CTileTensor c = encrypt(fc.shape, vals);
    const int ci = c.getChainIndex();
    he->startOperationCountTrack();
    c.fillUnusedSlotsWithVal(0, 5.0);
    he->stopOperationCountTrack();
    EXPECT_EQ(c.getShape().toString(), fc.resultShape);
    EXPECT_EQ(c.getChainIndex(), ci);
    // Filling uses neither rotations nor levels, so a product that fills with ones first pays
    // nothing extra for it.
    EXPECT_EQ(rotations(), 0);
    std::vector<int> sizes = fc.sizes;
    sizes[0] = c.getShape().getDim(0).getOriginalSize();
    // The expectation starts as all fives in the grown size, and the original elements are then
    // written over it by index. What remains 5 is exactly the added rows.
    DoubleTensor expected = filled(sizes, [](int) { return 5.0; });
    for (int k = 0; k < vals.size(); ++k) {
      const std::vector<int> i = rowMajorIndexOf(k, fc.sizes);
      elementAt(expected, i) = elementAt(vals, i);
    }
    expectContent(c, expected, fc.name);
  }

  // [3/4, 2/4]: row 3 holds 2 in both columns and in dim 1's unused slots,
  // which become unknown.
  CTileTensor c =
      encrypt(TTShape({4, 4}), filled({3, 2}, [](int k) { return k + 1.0; }));
  c.fillUnusedSlotsWithVal(0, 2.0);
  EXPECT_EQ(c.getShape().toString(), "[4/4, 2?/4]");
  const std::vector<double> slots =
      encoder->getEncoder().decryptDecodeDouble(c.getTileByFlatIndex(0));
  for (int j = 0; j < 4; ++j)
    EXPECT_DOUBLE_EQ(slots[12 + j], 2.0);
  // Slot 2 is row 0, column 2: unused because of dim 1, not dim 0, so it stays zero. Row 3 got its
  // value in all four slots, and this mix is why dim 1 is marked unknown.
  EXPECT_DOUBLE_EQ(slots[2], 0.0);
  // A further fill of dim 1 (now unknown) is refused; a fill of another
  // dim keeps an unknown dim unknown.
  EXPECT_THROW(c.fillUnusedSlotsWithOnes(1), std::invalid_argument);
  CTileTensor d =
      encrypt(TTShape({4, 4}), filled({3, 3}, [](int k) { return k + 1.0; }));
  d.sumOverDim(1);
  ASSERT_EQ(d.getShape().toString(), "[3/4, 1?/4]");
  d.fillUnusedSlotsWithVal(0, 3.0);
  EXPECT_EQ(d.getShape().toString(), "[4/4, 1?/4]");
  // Row k held 3k + 1, 3k + 2 and 3k + 3, which add up to 9k + 6: 6, 15 and 24. Row 3 is the
  // filled one and holds 3.
  expectContent(d, filled({4, 1}, [](int k) {
                  return k == 3 ? 3.0 : 9.0 * k + 6.0;
                }),
                "fill after a first-slot-only sum");
}
