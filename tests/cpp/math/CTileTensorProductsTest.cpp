// Multiply-and-sum and matrix products of tile tensors on the mockup: values
// against products computed here, operation counts and refusals.

#include <gtest/gtest.h>

#include <omp.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/InternalFlags.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/MockupTileTensorFixture.h"
#include "support/ScopedInternalFlag.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"
#include "../hebase/mockup/MockupTestUtils.h"

using namespace kestrova;
using mockuptest::countOf;

namespace {

// Values follow a pattern of period 7 with a row term of -0.1 * i, so rows seven apart still
// differ and a product that mixes up rows or tiles shows in the result. For offset 1, entry (1, 2)
// is 1 + 0.5 * (13 % 7) - 0.1 = 3.9.
DoubleTensor matrix(int rows, int cols, double offset)
{
  DoubleTensor t(std::vector<int>{rows, cols});
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      t.at(i, j) = offset + 0.5 * ((3 * i + 5 * j) % 7) - 0.1 * i;
  return t;
}

// The same values with a trailing dimension of size 1.
DoubleTensor withTrailing(const DoubleTensor& m)
{
  // The diagonalized layouts used here have three dimensions, [n0, n1, 1], so a plain matrix needs
  // this extra index before it can be encoded with one.
  DoubleTensor t(std::vector<int>{m.getDimSize(0), m.getDimSize(1), 1});
  for (int i = 0; i < m.getDimSize(0); ++i)
    for (int j = 0; j < m.getDimSize(1); ++j)
      t.at(i, j, 0) = m.at(i, j);
  return t;
}

// x (a column, rows x 1) times A: a row 1 x cols.
DoubleTensor vecTimesMatrix(const DoubleTensor& x, const DoubleTensor& a)
{
  // This is the reference result, computed without tiles. It needs x to have as many rows as A,
  // and it keeps a leading dimension of size 1 because the tile tensor product leaves the summed
  // dimension 0 in place with size 1.
  DoubleTensor y(std::vector<int>{1, a.getDimSize(1)});
  for (int c = 0; c < a.getDimSize(1); ++c) {
    double s = 0;
    for (int r = 0; r < a.getDimSize(0); ++r)
      s += x.at(r, 0) * a.at(r, c);
    y.at(0, c) = s;
  }
  return y;
}

// A diagonalized matrix layout with a trailing dimension of tile size r.
TTShape diagonalShape(int n0, int n1, int t0, int t1, int r)
{
  // In this file t0 * t1 * r equals the 64 slots set by useContext, and the matching vector packs
  // t0 * t1 values along its own dimension 0.
  TTShape s = completeShape({n0, n1, 1}, {t0, t1, r});
  s.setDiagonalized(true);
  return s;
}


// The tests bracket just the product with he's start and stop calls, so encoding, encryption and
// the decryption done by expectContent stay out of the counts. A test that needs larger tiles
// calls useContext before it encodes anything.
class CTileTensorProductsTest : public MockupTileTensorFixture
{
};

} // namespace

TEST_F(CTileTensorProductsTest, MatrixTimesVectorGivesXTimesA)
{
  // A [a/t1, b/t2] with x [a/t1, */t2] over dim 0 gives x @ A, one
  // relinearization (cipher only) and one rescale per result tile.
  struct Case
  {
    int a, b, t1, t2;
  };
  // Each tile shape has 16 slots. The cases run from a single full tile to partly filled ones:
  // 10x6 on 4x4 tiles takes 3 x 2 = 6 matrix tiles and gives 2 result tiles, while 3x13 on 2x8
  // tiles takes 2 x 2.
  for (const Case& c : std::vector<Case>{{4, 4, 4, 4}, {10, 6, 4, 4},
                                         {3, 13, 2, 8}, {9, 2, 8, 2}}) {
    const std::string what = std::to_string(c.a) + "x" + std::to_string(c.b) +
                             " tiles " + std::to_string(c.t1) + "x" +
                             std::to_string(c.t2);
    const DoubleTensor a = matrix(c.a, c.b, 1);
    const DoubleTensor x = matrix(c.a, 1, -0.5);
    const TTShape ms = TTShape({c.t1, c.t2});
    // Duplicating x along dimension 1 puts the same x entry under each column of a matrix tile, so
    // a slot-wise product already multiplies row r of A by x(r).
    const TTShape vs = TTShape({c.t1, c.t2}).getWithDuplicatedDims({1});
    const CTileTensor ca = encrypt(ms, a);
    const PTileTensor pa = encode(ms, a);
    const CTileTensor cx = encrypt(vs, x);
    const int ci = ca.getChainIndex();
    for (bool plain : {false, true}) {
      he->startOperationCountTrack();
      CTileTensor res =
          plain ? cx.getMatrixMultiplication(pa, 0)
                : cx.getMatrixMultiplication(ca, 0);
      he->stopOperationCountTrack();
      const int tiles = res.getNumUsedTiles();
      // Rounded-up division: 6 columns in tiles of 4 give (6 + 3) / 4 = 2 result tiles.
      EXPECT_EQ(tiles, (c.b + c.t2 - 1) / c.t2) << what;
      // The count follows result tiles, not products: the raw products of a column of tiles are
      // added first and relinearized once. For 10x6 that is 2 relinearizations for 6 products. A
      // plaintext factor needs none.
      EXPECT_EQ(count(RunStats::RELINEARIZE), plain ? 0 : tiles) << what;
      EXPECT_EQ(count(RunStats::RESCALE_RAW), tiles) << what;
      // Every matrix tile enters exactly one product, since each meets only the vector tile of its
      // own row block.
      EXPECT_EQ(count(plain ? RunStats::MULTIPLY_PLAIN_RAW
                            : RunStats::MULTIPLY_RAW),
                ca.getNumUsedTiles())
          << what;
      EXPECT_EQ(res.getChainIndex(), ci - 1) << what;
      EXPECT_EQ(res.getShape().getDim(0).getOriginalSize(), 1) << what;
      expectContent(res, vecTimesMatrix(x, a), what);
    }
  }
}

TEST_F(CTileTensorProductsTest, MatrixProductThroughAThirdDimension)
{
  // A [m/t1, k/t2, */t3] times B [*/t1, k/t2, n/t3] summed over dim 1.
  useContext(64, 4);
  // None of the sizes is a multiple of the tile size 4, so each dimension ends in a partly filled
  // tile and leftover slots must not leak into the sums.
  const int m = 5;
  const int k = 6;
  const int n = 7;
  const DoubleTensor a = matrix(m, k, 0.25);
  const DoubleTensor b = matrix(k, n, -1);
  // A gets a last dimension of size 1 and B a first one, each then duplicated. A slot (i, j, l) of
  // the two tiles therefore holds a(i, j) and b(j, l), and summing over j gives the matrix
  // product.
  DoubleTensor a3(std::vector<int>{m, k, 1});
  DoubleTensor b3(std::vector<int>{1, k, n});
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < k; ++j)
      a3.at(i, j, 0) = a.at(i, j);
  for (int j = 0; j < k; ++j)
    for (int l = 0; l < n; ++l)
      b3.at(0, j, l) = b.at(j, l);
  const CTileTensor ca =
      encrypt(TTShape({4, 4, 4}).getWithDuplicatedDims({2}), a3);
  const CTileTensor cb =
      encrypt(TTShape({4, 4, 4}).getWithDuplicatedDims({0}), b3);
  const PTileTensor pb =
      encode(TTShape({4, 4, 4}).getWithDuplicatedDims({0}), b3);
  // The summed dimension stays in the middle with size 1, so the expected shape is [m, 1, n]
  // rather than [m, n].
  DoubleTensor expected(std::vector<int>{m, 1, n});
  for (int i = 0; i < m; ++i)
    for (int l = 0; l < n; ++l) {
      double s = 0;
      for (int j = 0; j < k; ++j)
        s += a.at(i, j) * b.at(j, l);
      expected.at(i, 0, l) = s;
    }
  expectContent(ca.getMultiplyAndSum(cb, 1), expected, "cipher");
  expectContent(pb.getMultiplyAndSum(ca, std::vector<int>{1}), expected,
                "plain, list");
  expectContent(ca.getMultiplyPlainAndSum(pb, 1), expected, "plain");
  // multiplyAndSumTo writes the product into its argument, so a copy goes in and ca stays usable
  // for the later checks.
  CTileTensor res(ca);
  cb.multiplyAndSumTo(res, 1);
  expectContent(res, expected, "multiplyAndSumTo");
  expectContent(cb, b3, "operand unchanged");
  CTileTensor res2(ca);
  pb.multiplyAndSumTo(res2, std::vector<int>{1});
  expectContent(res2, expected, "plain multiplyAndSumTo");
}

TEST_F(CTileTensorProductsTest, EmptyListPruningAndRefusals)
{
  const DoubleTensor a = matrix(8, 4, 1);
  const DoubleTensor b = matrix(8, 4, 2);
  const CTileTensor ca = encrypt(TTShape({4, 4}), a);
  const CTileTensor cb = encrypt(TTShape({4, 4}), b);

  // An empty list: the tile-wise product, no rotation.
  he->startOperationCountTrack();
  CTileTensor prod = ca.getMultiplyAndSum(cb, std::vector<int>{});
  he->stopOperationCountTrack();
  EXPECT_EQ(count(RunStats::ROTATE), 0);
  // With nothing to sum, the 8x4 operands keep their two tiles, and each tile product is
  // relinearized and rescaled on its own.
  EXPECT_EQ(count(RunStats::RELINEARIZE), 2);
  EXPECT_EQ(count(RunStats::RESCALE_RAW), 2);
  DoubleTensor expected(std::vector<int>{8, 4});
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j)
      expected.at(i, j) = a.at(i, j) * b.at(i, j);
  expectContent(prod, expected, "empty list");

  // Two tiles along dim 0 summed: one relinearization and rescale per tile
  // and two rotations.
  he->startOperationCountTrack();
  const CTileTensor summed = ca.getMultiplyAndSum(cb, 0);
  he->stopOperationCountTrack();
  // Dimension 0 shows as * because rotate-and-add leaves the total in all 4 of its slots. The two
  // rotations counted below are log2(4), by shifts of one and two positions along the dimension.
  EXPECT_EQ(summed.getShape().toString(), "[*/4, 4/4]");
  EXPECT_EQ(count(RunStats::MULTIPLY_RAW), 2);
  EXPECT_EQ(count(RunStats::RELINEARIZE), 1);
  EXPECT_EQ(count(RunStats::RESCALE_RAW), 1);
  EXPECT_EQ(count(RunStats::ROTATE), 2);

  // pruneZeroPTiles: the products with all-zero plaintext tiles are
  // skipped; a group of zero tiles only gives an encryption of zeros (one
  // scalar product by 0).
  const DoubleTensor a8 = matrix(8, 8, 1);
  // Only the tile with i >= 4 and j >= 4 keeps values. Result tile 0 then sums two zero tiles, and
  // result tile 1 sums a zero tile and a nonzero one.
  DoubleTensor z8 = matrix(8, 8, 2);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      if (j < 4 || i < 4)
        z8.at(i, j) = 0;
  const CTileTensor c8 = encrypt(TTShape({4, 4}), a8);
  const PTileTensor pz = encode(TTShape({4, 4}), z8);
  DoubleTensor e(std::vector<int>{1, 8});
  for (int j = 0; j < 8; ++j) {
    double s = 0;
    for (int i = 0; i < 8; ++i)
      s += a8.at(i, j) * z8.at(i, j);
    e.at(0, j) = s;
  }
  for (bool prune : {false, true}) {
    ScopedInternalFlag flag("pruneZeroPTiles", prune);
    he->startOperationCountTrack();
    const CTileTensor r = c8.getMultiplyPlainAndSum(pz, 0);
    he->stopOperationCountTrack();
    // Without pruning all 4 tile pairs are multiplied. With it, the 2 are the single nonzero pair
    // and the product by 0 that stands in for the all-zero group.
    EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), prune ? 2 : 4);
    // The chain index must not depend on pruning, so that the tile made from zeros sits at the
    // same level as its neighbours.
    EXPECT_EQ(r.getChainIndex(), c8.getChainIndex() - 1);
    expectContent(r, e, prune ? "pruned" : "not pruned");
  }

  // A missing dimension fails before any tile is multiplied.
  CerrCapture quiet;
  // multiplyAndSum works in place, so the refusal is tried on a copy, whose content is then
  // compared with a to show that a failed call leaves the object as it was. Dimension 5 does not
  // exist in a shape of two dimensions.
  CTileTensor c(ca);
  he->startOperationCountTrack();
  EXPECT_THROW(c.multiplyAndSum(cb, 5), std::invalid_argument);
  he->stopOperationCountTrack();
  EXPECT_EQ(count(RunStats::MULTIPLY_RAW), 0);
  expectContent(c, a, "unchanged after a refusal");

  // Exactly one of the method pointer and the function object may be given. The empty lambda only
  // serves to make the second one present; the call throws before it matters.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              c.binaryOperationAndSum(cb, MULTIPLICATIVE_ACTION_TYPE,
                                      &CTile::multiplyTileRaw,
                                      [](CTile&, const Tile&) {}, 0);
            }),
            "Internal error: Both method pointer and function pointer were "
            "supplied.");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              c.binaryOperationAndSum(cb, MULTIPLICATIVE_ACTION_TYPE, nullptr,
                                      CTileTensor::TileFunction(), 0);
            }),
            "Internal error: No operator supplied. Either the method pointer "
            "or function pointer must be supplied.");
}

TEST_F(CTileTensorProductsTest, DiagonalMatrixVectorProducts)
{
  useContext(64, 4);
  // t0 * t1 * r = 64 slots.
  struct Case
  {
    int t0, t1, r, n0, n1;
  };
  // In every case n0 is a multiple of t0 * t1, so the rows fill whole vector tiles. t1 ranges from
  // 1, a single diagonal, to 16, and the last case has 7 columns in tiles of 4, which leaves the
  // final result tile partly filled.
  const std::vector<Case> cases = {{4, 1, 16, 8, 3},  {4, 2, 8, 16, 4},
                                   {4, 4, 4, 16, 16}, {2, 8, 4, 32, 16},
                                   {2, 16, 2, 32, 32}, {2, 4, 8, 16, 7}};
  for (const Case& c : cases) {
    const std::string what = "t1 = " + std::to_string(c.t1) + ", " +
                             std::to_string(c.n0) + "x" +
                             std::to_string(c.n1);
    const DoubleTensor a = matrix(c.n0, c.n1, 0.5);
    const DoubleTensor x = matrix(c.n0, 1, -1);
    const TTShape ms = diagonalShape(c.n0, c.n1, c.t0, c.t1, c.r);
    const PTileTensor pa = encode(ms, withTrailing(a));
    const CTileTensor ca = encrypt(ms, withTrailing(a));
    const CTileTensor cx = encrypt(
        completeShape({c.n0, 1}, {c.t0 * c.t1, c.r}), x);
    // The result keeps the matrix's three dimensions, so the reference row is copied into a [1,
    // n1, 1] tensor.
    DoubleTensor expected(std::vector<int>{1, c.n1, 1});
    const DoubleTensor y = vecTimesMatrix(x, a);
    for (int j = 0; j < c.n1; ++j)
      expected.at(0, j, 0) = y.at(0, j);
    for (bool gpuLoop : {false, true}) {
      // The flag selects between two loops for the same product, and both must give the same
      // values, level and shape.
      ScopedInternalFlag flag("useGpuOptimizedDiagonalizedMatVecMul", gpuLoop);
      const std::string w = what + (gpuLoop ? ", second loop" : "");
      const CTileTensor rp = cx.getMatrixMultiplication(pa, 0);
      EXPECT_EQ(rp.getChainIndex(), cx.getChainIndex() - 1) << w;
      // Dimension 0 has been summed away, and its single value must be repeated across the t0
      // slots of the tile.
      EXPECT_TRUE(rp.getShape().getDim(0).isFullyDuplicated() ||
                  c.t0 == 1)
          << w;
      expectContent(rp, expected, w + ", plaintext matrix");
      expectContent(cx.getMatrixMultiplication(ca, 0), expected,
                    w + ", ciphertext matrix");
    }
  }
}

TEST_F(CTileTensorProductsTest, DiagonalProductCostsFollowTheModel)
{
  useContext(64, 4);
  const DoubleTensor a = matrix(16, 16, 0.5);
  const DoubleTensor x = matrix(16, 1, 1);
  // The 16x16 matrix takes 4 x 4 = 16 tiles and the vector just one of 16 x 4 slots. That accounts
  // for the 16 plaintext products and, with 16 columns in tiles of 4, the 4 rescales checked
  // below.
  const PTileTensor pa = encode(diagonalShape(16, 16, 4, 4, 4), withTrailing(a));
  const CTileTensor cx = encrypt(completeShape({16, 1}, {16, 4}), x);
  for (bool gpuLoop : {false, true}) {
    ScopedInternalFlag flag("useGpuOptimizedDiagonalizedMatVecMul", gpuLoop);
    he->startOperationCountTrack();
    const CTileTensor res = cx.getMatrixMultiplication(pa, 0);
    he->stopOperationCountTrack();
    EXPECT_EQ(res.getShape().toString(), "[*/4, 16/4, 1/4]");
    EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), 16);
    // The rotation count is the same for both loops; a change to either that alters its rotations
    // fails here even when the values stay right.
    EXPECT_EQ(count(RunStats::ROTATE), 13);
    // Products by a plaintext matrix hold 2 polynomials: nothing to
    // relinearize, one rescale per result tile.
    EXPECT_EQ(count(RunStats::RELINEARIZE), 0);
    EXPECT_EQ(count(RunStats::RESCALE_RAW), 4);
  }
}

TEST_F(CTileTensorProductsTest, DiagonalProductRefusals)
{
  useContext(64, 4);
  CerrCapture quiet;
  const DoubleTensor a = withTrailing(matrix(16, 16, 0.5));
  // The matrix and cx form a valid pair. Each refusal below breaks one requirement of that pair,
  // so the message expected is the one for that requirement.
  const TTShape ms = diagonalShape(16, 16, 4, 4, 4);
  const PTileTensor pa = encode(ms, a);
  const CTileTensor cx =
      encrypt(completeShape({16, 1}, {16, 4}), matrix(16, 1, 1));
  EXPECT_EQ(
      messageOf<std::invalid_argument>(
          [&] { cx.getMatrixMultiplication(pa, 1); }),
      "'other' has diagonalized shape: sumDim must be 0. Instead found 1");
  const std::string p = "Attempting to perform matrix-vector multiplication "
                        "using diagonal packing: ";
  const CTileTensor shortVec =
      encrypt(completeShape({12, 1}, {16, 4}), matrix(12, 1, 1));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { shortVec.getMatrixMultiplication(pa, 0); }),
            p + "Original size vector's first dimension is expected to match "
                "matrice's first dimension original size: 16");
  // Tiles of 8 x 8 still fill the 64 slots, so the layout itself is valid and only the tile size
  // of dimension 0, 8 instead of 4 * 4 = 16, is refused.
  const CTileTensor narrow =
      encrypt(completeShape({16, 1}, {8, 8}), matrix(16, 1, 1));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { narrow.getMatrixMultiplication(pa, 0); }),
            p + "Tile size of vector's first dimension is expected to be "
                "matrix tileSize[0]*tileSize[1], 16");
  DoubleTensor x3(std::vector<int>{16, 1, 1});
  const CTileTensor threeDims =
      encrypt(completeShape({16, 1, 1}, {16, 2, 2}), x3);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { threeDims.getMatrixMultiplication(pa, 0); }),
            p + "Vector's shape is expected to have one less dimensions than "
                "the matrix. Expecting 2 dims.");
  // Only the vector is complex packed here while the matrix stays real, and the product requires
  // both to agree.
  TTShape complexVec = completeShape({16, 1}, {16, 4});
  complexVec.getDim(0).setIsComplexPacked(true);
  const CTileTensor cv = encrypt(complexVec, matrix(16, 1, 1));
  // rfind with position 0 returns 0 only when the message starts with this text, so the test fixes
  // the beginning and leaves the rest of the wording open.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { cv.getMatrixMultiplication(pa, 0); })
                .rfind(p + "Mismatched complex packing in matrix ", 0),
            0u);
}

TEST_F(CTileTensorProductsTest, ComplexPackedDimensionZeroInBoth)
{
  useContext(64, 4);
  const DoubleTensor a = matrix(32, 8, 0.5);
  const DoubleTensor x = matrix(32, 1, 1);
  TTShape ms = completeShape({32, 8, 1}, {1, 8, 8});
  ms.getDim(0).setIsComplexPacked(true);
  ms.setDiagonalized(true);
  TTShape vs = completeShape({32, 1}, {8, 8});
  vs.getDim(0).setIsComplexPacked(true);
  // Rows pair up in blocks of 2k (k = t0 * t1 = 8): row r + k rides in the
  // imaginary part of row r. The product adds the result to its conjugate,
  // that is twice the real part of (x1 + i x2)(m1 + i m2); a matrix encoded
  // with m1 = a1 / 2 and m2 = -a2 / 2 gives x1 a1 + x2 a2.
  DoubleTensor prepared = withTrailing(a);
  // Row 3 pairs with row 11: they are scaled to a3 / 2 and -a11 / 2, and twice the real part of
  // (x3 + i x11)(a3 / 2 - i a11 / 2) is x3 a3 + x11 a11. Without the minus sign the second term
  // would be subtracted.
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 8; ++c)
      prepared.at(r, c, 0) *= (r % 16 < 8 ? 0.5 : -0.5);
  const PTileTensor pa = encode(ms, prepared);
  const CTileTensor cx = encrypt(vs, x);
  DoubleTensor expected(std::vector<int>{1, 8, 1});
  // The reference uses the original a, not the scaled matrix, since the scaling only offsets what
  // the product does with conjugates.
  const DoubleTensor y = vecTimesMatrix(x, a);
  for (int j = 0; j < 8; ++j)
    expected.at(0, j, 0) = y.at(0, j);
  expectContent(cx.getMatrixMultiplication(pa, 0), expected, "complex");
}
