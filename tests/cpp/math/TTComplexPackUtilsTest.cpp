/*
 * Checks how real values are paired into complex slots, how they are encoded into tiles and how
 * they are read back, all on a mockup context with 8 slots. A packed shape is first turned into a
 * plain one whose first dimension counts complex values. Two pairings are covered: preprocessing
 * joins values one tile length apart, while the direct encode joins neighbours, and decode undoes
 * the latter. Shapes without a complex-packed dimension are refused on both paths.
 */
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTShape.h"
#include "support/EncodableLayouts.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"
#include "../hebase/mockup/MockupTestUtils.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

// A shape of a complex-packed first dim (orig elements, tile size tile)
// and a second dim of one element filling the tile to 8 slots.
TTShape packedColumn(int orig, int tile, int dups = 1)
{
  // The last flag of the first dimension turns complex packing on. The second dimension gets tile
  // size 8 / tile, so tile must divide 8 for the shape to fill the context's slots.
  TTShape s;
  s.addDim(TTDim(orig, tile, dups, false, false, true));
  s.addDim(TTDim(1, 8 / tile));
  return s;
}

class TTComplexPackUtilsTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(8, 4);
  Encoder enc{*he};
};

} // namespace

TEST_F(TTComplexPackUtilsTest, PreprocessedShapesHalveTheComplexDim)
{
  const TTShape pre =
      TTComplexPackUtils::createPreprocessedShapeForComplexPacking(
          packedColumn(10, 4));
  EXPECT_FALSE(pre.getDim(0).getIsComplexPacked());
  // Ten reals over tiles of 4 complex slots: the first tile takes eight of them as 4 pairs, and
  // the last two have no partner and take a slot each, giving 4 + 2 = 6.
  EXPECT_EQ(pre.getDim(0).getOriginalSize(), 6);
  EXPECT_EQ(pre.getNumUsedTiles(), 2);

  const TTShape dup =
      TTComplexPackUtils::createPreprocessedShapeForComplexPacking(
          packedColumn(1, 4, 4));
  EXPECT_EQ(dup.getDim(0).getNumDuplicated(), 2);

  // Six duplicates halve to an odd three while the dim is still packed,
  // which the dim refuses.
  EXPECT_ANY_THROW(TTComplexPackUtils::createPreprocessedShapeForComplexPacking(
      packedColumn(1, 8, 6)));
  EXPECT_THROW(TTComplexPackUtils::createPreprocessedShapeForComplexPacking(
                   completeShape({4, 2}, {4, 2})),
               std::invalid_argument);
}

TEST_F(TTComplexPackUtilsTest, BlockPairingOfTheEncoder)
{
  const DoubleTensor x = numberedTensor({10, 1});
  TTShape outShape;
  ComplexTensor out;
  TTComplexPackUtils::complexPackingPreprocessing(packedColumn(10, 4), x,
                                                  outShape, out);
  EXPECT_EQ(outShape.getDim(0).getOriginalSize(), 6);
  // x_i is i + 1: pairs (x0, x4), (x1, x5), (x2, x6), (x3, x7), (x8, 0),
  // (x9, 0).
  EXPECT_EQ(out.getFlattened(true),
            (std::vector<cplx>{{1, 5}, {2, 6}, {3, 7}, {4, 8}, {9, 0}, {10, 0}}));

  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTComplexPackUtils::complexPackingPreprocessing(
                  completeShape({4, 2}, {4, 2}), numberedTensor({4, 2}),
                  outShape, out);
            }),
            "Cannot perform complex-packing preprocessing: no complex packed "
            "dimension");
}

TEST_F(TTComplexPackUtilsTest, NeighbourPairingEncodesAndDecodes)
{
  struct Case
  {
    // The expected slots of the first tile, row by row. With tile sizes 2 x 4 the two pairs lie at
    // slots 0 and 4; with 4 x 2 the three pairs lie at slots 0, 2 and 4.
    TTShape shape;
    std::vector<cplx> tile0;
  };
  // Four values in tiles of 2: x0 + i x1, x2 + i x3 (x_i is i + 1). Six
  // values in a tile of 4: three pairs, the fourth slot unused.
  const std::vector<Case> cases = {
      {packedColumn(4, 2), {{1, 2}, 0, 0, 0, {3, 4}, 0, 0, 0}},
      {packedColumn(6, 4), {{1, 2}, 0, {3, 4}, 0, {5, 6}, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<int> sizes = c.shape.getOriginalSizes(false);
    const DoubleTensor x = numberedTensor(sizes);
    PTileTensor p(*he, c.shape);
    TTComplexPackUtils::encode(p, x, enc, -1, true);
    EXPECT_EQ(enc.decodeComplex(p.getTileByFlatIndex(0)), c.tile0);
    DoubleTensor back(sizes);
    TTComplexPackUtils::decode(back, p, enc);
    // Decoding must return the original order and drop the unused fourth slot of the second case.
    EXPECT_EQ(back.getFlattened(true), x.getFlattened(true));
  }

  PTileTensor plain(*he, completeShape({4, 2}, {4, 2}));
  EXPECT_THROW(TTComplexPackUtils::encode(plain, numberedTensor({4, 2}), enc,
                                          -1, true),
               assert_error);
}

TEST_F(TTComplexPackUtilsTest, EncodingComplexValuesIntoTiles)
{
  const TTShape pre =
      TTComplexPackUtils::createPreprocessedShapeForComplexPacking(
          packedColumn(10, 4));
  ComplexTensor data({6, 1});
  for (int i = 0; i < 6; ++i)
    data.at(i) = cplx(i, -i);
  PTileTensor p(*he, pre);
  TTComplexPackUtils::encodeComplex(p, pre, enc, data, 2, nullptr, true);
  // The requested chain index must reach the second tile as well as the first.
  EXPECT_EQ(p.getTileByFlatIndex(1).getChainIndex(), 2);
  // Tile 1 starts at element 4, so element 5 is its row 1; with two slots per row that is slot 1 *
  // 2 + 0 = 2.
  EXPECT_EQ(enc.decodeComplex(p.getTileByFlatIndex(1))[2], cplx(5, -5));

  PTileTensor empty(*he, pre);
  // With the last argument false the data is not written, so even tile 0, which would hold nonzero
  // values, decodes to zeros.
  TTComplexPackUtils::encodeComplex(empty, pre, enc, data, -1, nullptr, false);
  EXPECT_EQ(enc.decodeComplex(empty.getTileByFlatIndex(0)),
            std::vector<cplx>(8, 0.0));
}
