// Concatenation of ciphertext tile tensors (mockup): values against
// np.concatenate (RemapFixtures.h) along first, middle and last dimensions,
// the chain-index cost of each route, and the refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/MockupTileTensorFixture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"
#include "RemapFixtures.h"

using namespace kestrova;
using namespace kestrova_test;

namespace {

class TTRemapOpsConcatenateTest : public MockupTileTensorFixture
{
protected:
  // Every tile of c sits at chain index ci.
  void expectAllTilesAt(const CTileTensor& c, int ci, const std::string& what)
  {
    for (int i = 0; i < c.getNumUsedTiles(); ++i)
      EXPECT_EQ(c.getTileByFlatIndex(i).getChainIndex(), ci)
          << what << " tile " << i;
  }

  // c's shape with the unused slots of dim declared unknown (the slots
  // still hold zeros).
  static void markUnknown(CTileTensor& c, int dim)
  {
    TTShape s = c.getShape();
    s.getDim(dim).setAreUnusedSlotsUnknown(true);
    c.internalChangeMetadata(s);
  }
};

} // namespace

TEST_F(TTRemapOpsConcatenateTest, EqualsNumpyConcatenate)
{
  struct Layout
  {
    std::string name;
    std::vector<int> tiles;
    bool interleavedA;
    int cost; // chain indexes consumed
  };
  const std::vector<Layout> layouts = {
      // N_A = 3 of tile size 4: B shifted by 3 into A's last tile.
      {"first_3_2", {4, 4}, false, 1},
      // N_A a multiple of the tile size: tiles copied, nothing consumed.
      {"first_4_3", {4, 4}, false, 0},
      {"first_5_6", {4, 4}, false, 1},
      {"middle_3_5", {2, 2, 4}, false, 1},
      {"middle_4_2", {2, 4, 2}, false, 0},
      {"last_3_3", {2, 2, 4}, false, 1},
      {"last_2_1", {2, 2, 4}, false, 1},
      {"ones_1_1", {4, 4}, false, 1},
      {"interleaved_3_4", {4, 4}, true, 1},
  };
  for (const Layout& l : layouts) {
    const ConcatCase& c = findCase(concatCases, l.name);
    TTShape sa = completeShape(c.shapeA, l.tiles);
    if (l.interleavedA)
      sa.getDim(c.axis).setInterleaved(true);
    const CTileTensor a = encrypt(sa, fixtureInput(c.shapeA, c.seedA));
    const CTileTensor b =
        encrypt(completeShape(c.shapeB, l.tiles), fixtureInput(c.shapeB, c.seedB));
    const int ci = a.getChainIndex();
    const CTileTensor res = TTRemapOps::getConcatenate(a, b, c.axis);
    expectContent(res, rowMajorTensor(c.resultShape, c.values), l.name);
    expectAllTilesAt(res, ci - l.cost, l.name);
    const TTDim& d = res.getShape().getDim(c.axis);
    EXPECT_EQ(d.isInterleaved(), l.interleavedA) << l.name;
    const int t = l.tiles[c.axis];
    EXPECT_EQ(d.getExternalSize(), (c.resultShape[c.axis] + t - 1) / t)
        << l.name;
  }
}

TEST_F(TTRemapOpsConcatenateTest, ChainIndexesAndUnknownSlots)
{
  const ConcatCase& c = findCase(concatCases, "first_3_2");
  const DoubleTensor expected = rowMajorTensor(c.resultShape, c.values);
  const TTShape sa = completeShape(c.shapeA, {4, 4});
  const TTShape sb = completeShape(c.shapeB, {4, 4});
  const DoubleTensor xa = fixtureInput(c.shapeA, c.seedA);
  const DoubleTensor xb = fixtureInput(c.shapeB, c.seedB);
  const int top = encrypt(sa, xa).getChainIndex();

  // Operands at different chain indexes: every tile ends at the lower one
  // (B's permutation costs B one more).
  {
    CTileTensor a = encrypt(sa, xa);
    a.setChainIndex(top - 2);
    const CTileTensor res = TTRemapOps::getConcatenate(a, encrypt(sb, xb), 0);
    expectContent(res, expected, "A lower");
    expectAllTilesAt(res, top - 2, "A lower");
  }
  {
    CTileTensor b = encrypt(sb, xb);
    b.setChainIndex(top - 2);
    const CTileTensor res = TTRemapOps::getConcatenate(encrypt(sa, xa), b, 0);
    expectContent(res, expected, "B lower");
    expectAllTilesAt(res, top - 3, "B lower");
  }
  // A's unused slots along the dim unknown: A is masked (one level) and B
  // permuted (one level), on different operands, so one level in all.
  {
    CTileTensor a = encrypt(sa, xa);
    markUnknown(a, 0);
    const CTileTensor res = TTRemapOps::getConcatenate(a, encrypt(sb, xb), 0);
    expectContent(res, expected, "A unknown");
    expectAllTilesAt(res, top - 1, "A unknown");
  }
  // N_A a multiple of the tile size: A's tiles then B's, unchanged, and the
  // result's unknown flag along the dim is B's.
  {
    const ConcatCase& f = findCase(concatCases, "first_4_3");
    const CTileTensor a = encrypt(completeShape(f.shapeA, {4, 4}),
                                  fixtureInput(f.shapeA, f.seedA));
    CTileTensor b = encrypt(completeShape(f.shapeB, {4, 4}),
                            fixtureInput(f.shapeB, f.seedB));
    markUnknown(b, 0);
    const CTileTensor res = TTRemapOps::getConcatenate(a, b, 0);
    EXPECT_TRUE(res.getShape().getDim(0).getAreUnusedSlotsUnknown());
    expectAllTilesAt(res, top, "full tile");
    const DoubleTensor actual = encoder->decryptDecodeDouble(res);
    const DoubleTensor want = rowMajorTensor(f.resultShape, f.values);
    for (int i = 0; i < want.size(); ++i)
      EXPECT_NEAR(actual.at(i), want.at(i), 1e-6) << i;
  }
}

TEST_F(TTRemapOpsConcatenateTest, BroadcastsAFullyDuplicatedDimension)
{
  // A's dim 1 is fully duplicated (one element in every slot); B's has 3
  // elements in the same single tile: A's element repeats along dim 1, on
  // both routes.
  for (bool interleaved : {false, true}) {
    TTShape sa = shapeOf({TTDim(3, 4), TTDim(1, 4, 4)});
    if (interleaved)
      sa.getDim(0).setInterleaved(true);
    const DoubleTensor xa = fixtureInput({3, 1}, 11);
    const DoubleTensor xb = fixtureInput({2, 3}, 12);
    const CTileTensor a = encrypt(sa, xa);
    const CTileTensor b = encrypt(completeShape({2, 3}, {4, 4}), xb);
    const CTileTensor res = TTRemapOps::getConcatenate(a, b, 0);
    DoubleTensor expected(std::vector<int>{5, 3});
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 3; ++j)
        expected.at(i, j) = i < 3 ? xa.at(i, 0) : xb.at(i - 3, j);
    expectContent(res, expected, interleaved ? "interleaved" : "basic");
  }
}

TEST_F(TTRemapOpsConcatenateTest, RefusalsBeforeAnyTileIsTouched)
{
  const TTShape s34 = completeShape({3, 4}, {4, 4});
  TTShape diag = completeShape({4, 4}, {4, 4});
  diag.setDiagonalized(true);
  struct Case
  {
    std::string what;
    TTShape a, b;
    int dim;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"orders", s34, completeShape({3, 4, 1}, {4, 2, 2}), 0,
       "Cannot concatenate, shapes have different number of dimensions"},
      {"dim out of range", s34, s34, 2,
       "Cannot concatenate, dimension 2 does not exist in shape"},
      {"A diagonalized", diag, s34, 0,
       "Currently concat is not supported for diagonalized shapes"},
      {"B diagonalized", s34, diag, 0,
       "Currently concat is not supported for diagonalized shapes"},
      {"dim duplicated", shapeOf({TTDim(1, 4, 4), TTDim(4, 4)}), s34, 0,
       "Cannot concatenate, concatenation dimension cannot be duplicated"},
      {"tile sizes", s34, completeShape({3, 4}, {2, 8}), 0,
       "Cannot concatenate, shapes do not have the same tile size"},
      {"other dim incompatible", s34, completeShape({3, 3}, {4, 4}), 0,
       "Cannot concatenate, shapes are not compatible"},
      // Compatible for addition, but the fully duplicated dim has one tile
      // where the other has two.
      {"other dim external sizes", shapeOf({TTDim(3, 4), TTDim(1, 4, 4)}),
       completeShape({3, 8}, {4, 4}), 0,
       "Cannot concatenate, shapes are not compatible"},
  };
  for (const Case& c : cases) {
    CerrCapture quiet;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                TTRemapOps::validateConcatenateShapes(c.a, c.b, c.dim);
              }),
              c.message)
        << c.what;
  }

  // The same through getConcatenate, with the operands left as they were.
  const DoubleTensor xa = fixtureInput({3, 1}, 3);
  const DoubleTensor xb = fixtureInput({3, 8}, 4);
  const CTileTensor a = encrypt(shapeOf({TTDim(3, 4), TTDim(1, 4, 4)}), xa);
  const CTileTensor b = encrypt(completeShape({3, 8}, {4, 4}), xb);
  {
    CerrCapture quiet;
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { TTRemapOps::getConcatenate(a, b, 0); }),
              "Cannot concatenate, shapes are not compatible");
  }
  expectContent(a, xa, "A after refusal");
  expectContent(b, xb, "B after refusal");

  // Operands of two contexts.
  auto other = mockuptest::makeMockup(16, 6);
  TTEncoder otherEncoder(*other);
  CTileTensor c(*other);
  otherEncoder.encodeEncrypt(c, completeShape({2, 4}, {4, 4}),
                             fixtureInput({2, 4}, 5));
  const CTileTensor d = encrypt(s34, fixtureInput({3, 4}, 6));
  EXPECT_THROW(TTRemapOps::getConcatenate(d, c, 0), std::invalid_argument);

  CTileTensor unpacked(*he);
  EXPECT_THROW(TTRemapOps::getConcatenate(unpacked, d, 0), std::runtime_error);
}

TEST_F(TTRemapOpsConcatenateTest, ValuesInUnknownSlotsDoNotLeak)
{
  // A = [3, 4] whose unknown unused slots along dim 0 hold values (a [4, 4]
  // tensor relabelled), on both routes: the free slots B fills must be
  // cleared first.
  const DoubleTensor full = fixtureInput({4, 4}, 17);
  const DoubleTensor xb = fixtureInput({2, 4}, 18);
  DoubleTensor want(std::vector<int>{5, 4});
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j)
      want.at(i, j) = i < 3 ? full.at(i, j) : xb.at(i - 3, j);
  for (bool interleaved : {false, true}) {
    TTShape fullShape = completeShape({4, 4}, {4, 4});
    fullShape.getDim(0).setInterleaved(interleaved);
    CTileTensor a = encrypt(fullShape, full);
    a.internalChangeMetadata(
        shapeOf({TTDim(3, 4, 1, true, interleaved), TTDim(4, 4)}));
    const CTileTensor b = encrypt(completeShape({2, 4}, {4, 4}), xb);
    expectContent(TTRemapOps::getConcatenate(a, b, 0), want,
                  interleaved ? "interleaved" : "basic");
  }
}
