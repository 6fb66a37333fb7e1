// Complex packing of a dimension on the mockup: pairs of tiles carried as
// real and imaginary parts and taken apart again, and two tile tensors
// concatenated through the imaginary parts. Slot contents are checked
// against the source values placed by the test.

#include <gtest/gtest.h>

#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/RunStats.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/MockupTileTensorFixture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// A 2-dim tensor with distinct values 1 + k + k / 8 (row-major k), the
// values of the second operand offset by 100.
DoubleTensor ramp2(int rows, int cols, double offset = 0)
{
  // The steps of 1/8 are exact in binary floating point, which lets the tests compare decoded
  // slots with EXPECT_EQ instead of a tolerance.
  DoubleTensor t(std::vector<int>{rows, cols});
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const int k = i * cols + j;
      // The value grows by 1.125 with each k, so no two elements match and a swapped tile or slot
      // shows up. For a 4x1 tensor the values run from 1 to 4.375, and with offset 100 from 101 to
      // 104.375, so the two operands never overlap.
      t.at(i, j) = offset + 1 + k + k / 8.0;
    }
  return t;
}

// Taking t by value leaves the caller's tensor unscaled, which matters because
// RoundTripsOverLayouts compares against the same x again afterwards.
DoubleTensor scaled(DoubleTensor t, double f)
{
  t.multiplyScalar(f);
  return t;
}

// Every layout in these tests has tile sizes whose product is 16, for example 2 * 8, 4 * 4 or 16 *
// 1. The slot indexes used below rely on that row-major order within a tile.
class TTRemapOpsComplexPackingTest : public MockupTileTensorFixture
{
protected:
  // Reads one tile's raw slots as complex numbers, bypassing the shape. This shows which part of a
  // slot holds an element, something expectContent cannot tell because it compares whole tensors.
  std::vector<std::complex<double>> slotsOf(const CTileTensor& c, int tile)
  {
    return encoder->getEncoder().decryptDecodeComplex(
        c.getTileByFlatIndex(tile));
  }
};

TEST_F(TTRemapOpsComplexPackingTest, CompressCarriesOddTilesAsImaginaryParts)
{
  // Dim 0: 8 elements of tile size 2, four tiles. New tile 0 holds elements
  // 0, 1 as real parts and 2, 3 as imaginary parts.
  const DoubleTensor x = ramp2(8, 4);
  CTileTensor c = encrypt(TTShape({2, 8}), x);
  // Saved before packing as the reference for cost: packing must leave the chain index alone, and
  // unpacking with halving must use up exactly one.
  const int ci = c.getChainIndex();
  TTRemapOps::compressDimensionByComplexPacking(c, 0, false);
  EXPECT_EQ(c.getShape().toString(), "[8(c)/2, 4/8]");
  // Fatal on mismatch, because the loop below reads tiles 0 and 1 by flat index.
  ASSERT_EQ(c.getNumUsedTiles(), 2);
  EXPECT_EQ(c.getChainIndex(), ci);
  for (int t = 0; t < 2; ++t) {
    const auto v = slotsOf(c, t);
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 8; ++b) {
        // Packed tile t joins old tiles 2t and 2t + 1, which start at rows 4t and 4t + 2. For t =
        // 1, a = 0, b = 1, slot 1 must hold x(4, 1) = 20.125 as real part and x(6, 1) = 29.125 as
        // imaginary part. Columns 4 to 7 are unused and must be zero in both parts.
        const std::complex<double> expected =
            b < 4 ? std::complex<double>(x.at(4 * t + a, b),
                                         x.at(4 * t + 2 + a, b))
                  : std::complex<double>(0, 0);
        EXPECT_EQ(v[a * 8 + b], expected) << t << ":" << a << "," << b;
      }
  }
  expectContent(c, x, "decoded through the packed layout");

  // The last argument asks for halving. Without it the values come back doubled but no chain index
  // is spent, as RoundTripsOverLayouts checks.
  TTRemapOps::uncompressComplexPackedDimension(c, 0, true);
  EXPECT_EQ(c.getShape().toString(), "[8/2, 4/8]");
  EXPECT_EQ(c.getNumUsedTiles(), 4);
  EXPECT_EQ(c.getChainIndex(), ci - 1);
  expectContent(c, x, "uncompressed with halving");
}

TEST_F(TTRemapOpsComplexPackingTest, RoundTripsOverLayouts)
{
  struct Case
  {
    std::string name;
    TTShape shape;
    int rows;
    int cols;
    int dim;
    std::string packedShape;
    // Half the tile count along the packed dim, rounded up: 3 tiles give 2, 4 give 2, 1 gives 1
    // and 6 give 3.
    int packedTiles;
  };
  const std::vector<Case> cases = {
      {"odd number of tiles: the last alone", TTShape({2, 8}), 6, 3, 0,
       "[6(c)/2, 3/8]", 2},
      {"second dim", TTShape({4, 4}), 3, 16, 1, "[3/4, 16(c)/4]", 2},
      {"one tile", TTShape({4, 4}), 4, 4, 1, "[4/4, 4(c)/4]", 1},
      {"tile size 1", TTShape({16, 1}), 16, 6, 1, "[16/16, 6(c)]", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleTensor x = ramp2(c.rows, c.cols);
    CTileTensor t = encrypt(c.shape, x);
    const int ci = t.getChainIndex();
    // Taken before packing, which changes the shape of t in place.
    const TTShape original = t.getShape();
    TTRemapOps::compressDimensionByComplexPacking(t, c.dim, false);
    EXPECT_EQ(t.getShape().toString(), c.packedShape);
    EXPECT_EQ(t.getNumUsedTiles(), c.packedTiles);
    expectContent(t, x, c.name + " packed");

    // Unpacking also works in place, so the doubling variant runs on a copy and t stays packed for
    // the halving variant below.
    CTileTensor doubled(t);
    TTRemapOps::uncompressComplexPackedDimension(doubled, c.dim, false);
    // Equality with the original shape means the complex mark is gone and the element count is
    // kept, even where the last tile had no partner, as with 6 rows in 3 tiles.
    EXPECT_EQ(doubled.getShape(), original);
    EXPECT_EQ(doubled.getChainIndex(), ci);
    expectContent(doubled, scaled(x, 2), c.name + " doubled");

    TTRemapOps::uncompressComplexPackedDimension(t, c.dim, true);
    EXPECT_EQ(t.getChainIndex(), ci - 1);
    expectContent(t, x, c.name + " halved");
  }
}

TEST_F(TTRemapOpsComplexPackingTest, NegatedImaginaryPartsComeBackNegated)
{
  const DoubleTensor x = ramp2(8, 4);
  CTileTensor c = encrypt(TTShape({2, 8}), x);
  TTRemapOps::compressDimensionByComplexPacking(c, 0, true);
  // Slot 1 is row 0, column 1 of the packed tile, so its partner is row 2: the expected value is
  // (2.125, -11.125).
  EXPECT_EQ(slotsOf(c, 0)[1], std::complex<double>(x.at(0, 1), -x.at(2, 1)));
  TTRemapOps::uncompressComplexPackedDimension(c, 0, true);
  // Old tiles 1 and 3 (rows 2, 3, 6, 7) come back negated.
  DoubleTensor expected = x;
  // i / 2 is the old tile index for tile size 2. Row 6 lies in tile 3, which is odd and so
  // travelled as an imaginary part; row 4 lies in tile 2 and keeps its sign.
  for (int i = 0; i < 8; ++i)
    if ((i / 2) % 2 == 1)
      for (int j = 0; j < 4; ++j)
        expected.at(i, j) = -x.at(i, j);
  expectContent(c, expected, "negated odd tiles");
}

TEST_F(TTRemapOpsComplexPackingTest, CompressionRefusals)
{
  CerrCapture quiet;
  CTileTensor packed = encrypt(TTShape({2, 8}), ramp2(8, 4));
  TTRemapOps::compressDimensionByComplexPacking(packed, 0, false);
  const TTShape before = packed.getShape();
  // A slot has just one imaginary part, so a second dim cannot be packed on top of the first.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::compressDimensionByComplexPacking(packed, 1, false);
            }),
            "compressDimensionByComplexPacking() failed: The tileTensor to be "
            "compressed is already complex packed in dimension 0");
  EXPECT_EQ(packed.getShape(), before);

  // Seven rows give the odd element count needed for the even-number refusal; the tensor is
  // otherwise plain.
  CTileTensor plain = encrypt(TTShape({2, 8}), ramp2(7, 4));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::uncompressComplexPackedDimension(plain, 1, true);
            }),
            "uncompressComplexPackedDimension() failed: dimension 1 is not "
            "complex packed");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::compressDimensionByComplexPacking(plain, 0, false);
            }),
            "complex-packing currently supports only even number of values");
  // The shape has only dims 0 and 1, so index 2 is out of range. Just the exception type is
  // checked here.
  EXPECT_THROW(TTRemapOps::compressDimensionByComplexPacking(plain, 2, false),
               std::invalid_argument);

  // The fifth TTDim argument makes dim 0 interleaved. Its 8 elements are an even number, so the
  // even-number rule cannot be what refuses it.
  CTileTensor il = encrypt(
      shapeOf({TTDim(8, 2, 1, false, true), TTDim(4, 8)}), ramp2(8, 4));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::compressDimensionByComplexPacking(il, 0, false);
            }),
            "complex-packing currently does not support the interleaved mode");

  // Copies of a duplicated dim cannot be split over real and imaginary
  // parts.
  CTileTensor dup = encrypt(TTShape({2, 8}), ramp2(8, 1));
  dup.duplicateOverDim(1);
  // Captured after the duplication, so the last check compares with the state just before the
  // refused call. Size 1 is not even either, yet the message expected is the one about
  // duplication.
  const TTShape dupShape = dup.getShape();
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::compressDimensionByComplexPacking(dup, 1, false);
            }),
            "Operation compressDimensionByComplexPacking is not applicable to "
            "fully duplicated dimension");
  EXPECT_EQ(dup.getShape(), dupShape);
}

TEST_F(TTRemapOpsComplexPackingTest, ConcatenationRoundTrip)
{
  const DoubleTensor a = ramp2(4, 1);
  const DoubleTensor b = ramp2(4, 1, 100);
  // Dim 1 has tile size 1, so a second element along it would need a tile of its own. That is the
  // tile the imaginary parts replace.
  const TTShape shape = shapeOf({TTDim(4, 16), TTDim(1, 1)});
  for (bool halve : {true, false}) {
    SCOPED_TRACE(halve ? "halve" : "doubled");
    // Encrypted anew in each pass, because concatenation and deconcatenation both change first in
    // place.
    CTileTensor first = encrypt(shape, a);
    const CTileTensor second = encrypt(shape, b);
    const int ci = first.getChainIndex();
    TTRemapOps::concatenateUsingComplexPacking(first, second, 1);
    EXPECT_EQ(first.getShape().toString(), "[4/16, 2(c)]");
    const auto v = slotsOf(first, 0);
    // Slot 2, for instance, must hold (3.25, 103.25).
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(v[i], std::complex<double>(a.at(i, 0), b.at(i, 0)));
    DoubleTensor both(std::vector<int>{4, 2});
    for (int i = 0; i < 4; ++i) {
      both.at(i, 0) = a.at(i, 0);
      both.at(i, 1) = b.at(i, 0);
    }
    expectContent(first, both, "concatenated");

    // Starts without content; deconcatenation gives it both its shape and the values of the second
    // operand, while first shrinks back to the first operand.
    CTileTensor out(*he);
    TTRemapOps::deconcatenateUsingComplexPacking(first, out, 1, halve);
    EXPECT_EQ(first.getShape(), shape);
    EXPECT_EQ(out.getShape(), shape);
    EXPECT_EQ(first.getChainIndex(), halve ? ci - 1 : ci);
    expectContent(first, halve ? a : scaled(a, 2), "first");
    expectContent(out, halve ? b : scaled(b, 2), "second");
  }
}

TEST_F(TTRemapOpsComplexPackingTest, ConcatenationRefusals)
{
  CerrCapture quiet;
  const TTShape shape = shapeOf({TTDim(4, 16), TTDim(1, 1)});
  CTileTensor first = encrypt(shape, ramp2(4, 1));
  const CTileTensor second = encrypt(shape, ramp2(4, 1, 100));
  // Snapshot for the end of the test: the refused calls on first must leave its slots as well as
  // its shape unchanged.
  const auto before = slotsOf(first, 0);

  // Same original sizes as first but different tile sizes, which is enough for the shapes to count
  // as unequal.
  const CTileTensor other = encrypt(TTShape({8, 2}), ramp2(4, 1));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::concatenateUsingComplexPacking(first, other, 1);
            }),
            "concatenateUsingComplexPacking() failed: shape1 and shape2 are "
            "not equal");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::concatenateUsingComplexPacking(first, second, 0);
            }),
            "compressDimensionByComplexPacking() failed: the dimension to "
            "concatenate along must have an original size of 1.");
  // Tile size 2 along the dim would put element 1 in a real part.
  const TTShape wide = shapeOf({TTDim(4, 8), TTDim(1, 2)});
  CTileTensor w1 = encrypt(wide, ramp2(4, 1));
  const CTileTensor w2 = encrypt(wide, ramp2(4, 1, 100));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::concatenateUsingComplexPacking(w1, w2, 1);
            }),
            "concatenateUsingComplexPacking() failed: the dimension to "
            "concatenate along must have a tile size of 1.");
  CTileTensor packed = encrypt(TTShape({16, 1}), ramp2(4, 2));
  TTRemapOps::compressDimensionByComplexPacking(packed, 1, false);
  // A copy has an equal shape, so the unequal-shapes refusal cannot answer first. Dim 0 has
  // original size 4, so the expected message also requires the complex-packed check to come before
  // the size-1 check.
  CTileTensor packed2(packed);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::concatenateUsingComplexPacking(packed, packed2, 0);
            }),
            "compressDimensionByComplexPacking() failed: the given "
            "CTileTensors are already complex packed");
  EXPECT_EQ(first.getShape(), shape);
  EXPECT_EQ(slotsOf(first, 0), before);

  CTileTensor out(*he);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::deconcatenateUsingComplexPacking(first, out, 1, true);
            }),
            "deconcatenateUsingComplexPacking() failed: The given dimension "
            "is not complex packed");
  // Four elements of tile size 1 pack into two tiles, more than the single real and imaginary pair
  // that two concatenated tensors of size 1 would form.
  CTileTensor four = encrypt(TTShape({16, 1}), ramp2(4, 4));
  TTRemapOps::compressDimensionByComplexPacking(four, 1, false);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::deconcatenateUsingComplexPacking(four, out, 1, true);
            }),
            "deconcatenateUsingComplexPacking() failed: The dimension to "
            "deconcatenate must have an original size of 2");
  // Two elements packed with tile size 2 both sit in real parts.
  CTileTensor pair = encrypt(TTShape({8, 2}), ramp2(4, 2));
  // The original size is 2, so the size check passes and the tile size check is the one that must
  // refuse.
  TTRemapOps::compressDimensionByComplexPacking(pair, 1, false);
  const TTShape pairShape = pair.getShape();
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::deconcatenateUsingComplexPacking(pair, out, 1, true);
            }),
            "deconcatenateUsingComplexPacking() failed: The dimension to "
            "deconcatenate must have a tile size of 1");
  EXPECT_EQ(pair.getShape(), pairShape);
  // The same out went through all three refused calls, and none of them may have filled it.
  EXPECT_FALSE(out.getIsPacked());
}

} // namespace
