// Multi-axis slicing and interleaving changes of ciphertext tile tensors
// (mockup): values against numpy slicing (RemapFixtures.h), the placement
// of elements in interleaved dimensions read slot by slot, and refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hebase/Encoder.h"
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

// Adds a way to read single slots, since a decoded tensor compares equal whatever tile an element
// was stored in and so cannot show the placement.
class TTRemapOpsSliceTest : public MockupTileTensorFixture
{
protected:
  // The decrypted slots of tile i of c.
  std::vector<double> slotsOf(const CTileTensor& c, int i)
  {
    // Decodes one tile as a flat list in which the last dim varies fastest; the tensor's shape
    // plays no part.
    Encoder enc(*he);
    return enc.decryptDecodeDouble(c.getTileByFlatIndex(i));
  }
};

} // namespace

TEST_F(TTRemapOpsSliceTest, EqualsNumpySlicing)
{
  // The slice itself comes from the shared case table. A layout adds only how the input is tiled,
  // so one numpy result can check different packings.
  struct Layout
  {
    // Looked up in sliceCases, so it has to match a name there.
    std::string name;
    std::vector<int> tiles;
    int interleavedExternal; // -1: dim 0 not interleaved
  };
  const std::vector<Layout> layouts = {
      {"one_axis_2_5", {4, 4}, -1},      {"two_axes", {2, 2, 4}, -1},
      {"all_three_axes", {2, 2, 4}, -1}, {"full_range", {4, 4}, -1},
      {"same_axis_twice", {4, 4}, -1},   {"same_axis_twice_wider", {4, 4}, -1},
      {"interleaved_0_2", {4, 4}, 3},
      {"interleaved_3_9", {4, 4}, 4},
  };
  // The steps for a row are: complete the shape, mark dim 0 if asked, encrypt, slice, and compare
  // the result and the source.
  for (const Layout& l : layouts) {
    const SliceCase& c = findCase(sliceCases, l.name);
    TTShape shape = completeShape(c.shape, l.tiles);
    if (l.interleavedExternal != -1) {
      shape.getDim(0).setInterleaved(true);
      // Sets the number of tiles explicitly, so that the check below can tell a kept count from
      // one derived anew from the smaller size.
      shape.getDim(0).setInterleavedExternalSize(l.interleavedExternal);
    }
    const DoubleTensor x = fixtureInput(c.shape, c.seed);
    const CTileTensor ctt = encrypt(shape, x);
    // The ends are exclusive, as in numpy, and the result is a new tensor.
    const CTileTensor res = TTRemapOps::getSlice(ctt, c.starts, c.ends, c.axes);
    expectContent(res, rowMajorTensor(c.resultShape, c.values), l.name);
    EXPECT_EQ(res.getShape().getTileSizes(), l.tiles) << l.name;
    if (l.interleavedExternal != -1) {
      // The interleaved dim keeps its number of tiles.
      EXPECT_TRUE(res.getShape().getDim(0).isInterleaved()) << l.name;
      EXPECT_EQ(res.getShape().getDim(0).getExternalSize(),
                l.interleavedExternal)
          << l.name;
    }
    // The source is compared last to show that slicing did not write into its tiles.
    expectContent(ctt, x, l.name + " (source)");
  }
}

TEST_F(TTRemapOpsSliceTest, SlicedElementsStartAtIndexZero)
{
  // Elements 2 .. 4 of a dim of size 8 (tile size 4): one tile whose slots
  // 0 .. 2 along the dim hold source elements 2, 3, 4.
  DoubleTensor x(std::vector<int>{8, 4});
  // The tens digit gives the source row and the last digit the column, so a wrong slot reveals
  // where its value came from.
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j)
      x.at(i, j) = 10 * i + j;
  const CTileTensor ctt = encrypt(completeShape({8, 4}, {4, 4}), x);
  // The range 2 .. 4 crosses a tile border: rows 2 and 3 lie in source tile 0 and row 4 in tile 1.
  const CTileTensor res = TTRemapOps::getSlice(ctt, {2}, {5}, {0});
  EXPECT_EQ(res.getShape().getOriginalSizes(), (std::vector<int>{3, 4}));
  // Three rows fit one tile of 4. The assertion is fatal because only tile 0 is read below.
  ASSERT_EQ(res.getShape().getExternalSizes(), (std::vector<int>{1, 1}));
  const std::vector<double> slots = slotsOf(res, 0);
  // Slot 4 * i + j holds row i, column j: slot 9 is row 2, column 1, and must hold 41 from source
  // row 4. Row 3 has no element and must be zero.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_NEAR(slots[4 * i + j], i < 3 ? 10 * (i + 2) + j : 0, 1e-6)
          << i << "," << j;

  // Elements 0 .. 1 of an interleaved dim of size 10, tile size 4 and 3
  // tiles: element 0 in tile 0, element 1 in tile 1, tile 2 all zeros.
  DoubleTensor y(std::vector<int>{10, 1});
  for (int i = 0; i < 10; ++i)
    y.at(i, 0) = i + 1;
  TTShape shape = completeShape({10, 1}, {4, 4});
  // Without an explicit count the dim gets the tiles it needs, 10 / 4 rounded up to 3.
  shape.getDim(0).setInterleaved(true);
  const CTileTensor cy = encrypt(shape, y);
  const CTileTensor sy = TTRemapOps::getSlice(cy, {0}, {2}, {0});
  // Two elements would fit into one tile, but an interleaved dim places element i by its number of
  // tiles, so a smaller count would move the elements.
  ASSERT_EQ(sy.getShape().getExternalSizes(), (std::vector<int>{3, 1}));
  for (int t = 0; t < 3; ++t) {
    const std::vector<double> s = slotsOf(sy, t);
    // Elements 0 and 1 both have in-tile index 0 and dim 1 has size 1, so slot 0 is the only one
    // that may be nonzero. Tile 1 holds 2 there, the value of element 1.
    for (int k = 0; k < 16; ++k)
      EXPECT_NEAR(s[k], k == 0 && t < 2 ? t + 1 : 0, 1e-6) << t << "," << k;
  }
}

TEST_F(TTRemapOpsSliceTest, RefusesBadSlices)
{
  const DoubleTensor x = fixtureInput({8, 3}, 1);
  const CTileTensor ctt = encrypt(completeShape({8, 3}, {4, 4}), x);
  struct Case
  {
    // The three lists are read entry by entry: one start, one end and one axis each.
    std::vector<int> starts, ends, axes;
  };
  // The first rows have a negative start, an empty range, a reversed range and an end past size 8;
  // the fifth fails on axis 1, where the size is 3. In the sixth, each entry alone fits the axis,
  // but the starts add up to 5 + 2 = 7 and three elements from there run past the end.
  for (const Case& c : std::vector<Case>{{{-1}, {3}, {0}},
                                         {{3}, {3}, {0}},
                                         {{4}, {2}, {0}},
                                         {{0}, {9}, {0}},
                                         {{0, 1}, {3, 4}, {0, 1}},
                                         // the entries of a repeated axis
                                         // read elements 7 .. 9 together
                                         {{5, 2}, {6, 5}, {0, 0}},
                                         {{1, 2}, {3, 9}, {0, 0}}}) {
    const std::string msg = messageOf<std::invalid_argument>(
        [&] { TTRemapOps::getSlice(ctt, c.starts, c.ends, c.axes); });
    EXPECT_TRUE(HasSubstr(msg, "TTRemapOps::getSlice - illegal slice"));
    // The last axis is the failing one in each row: where two axes are given, the first entry is
    // valid by itself.
    EXPECT_TRUE(HasSubstr(msg, "of axis " + std::to_string(c.axes.back())));
  }
  // Lists of unequal length are refused with another exception type than a bad range.
  EXPECT_THROW(TTRemapOps::getSlice(ctt, {0}, {2, 3}, {0, 1}),
               std::out_of_range);
  {
    CerrCapture quiet;
    EXPECT_THROW(TTRemapOps::getSlice(ctt, {0}, {2}, {2}),
                 std::invalid_argument);
  }

  // Size and range would be fine for an ordinary shape; only the diagonalized layout is refused.
  TTShape diag = completeShape({4, 4}, {4, 4});
  diag.setDiagonalized(true);
  const CTileTensor d = encrypt(diag, fixtureInput({4, 4}, 2));
  const std::string msg = messageOf<std::invalid_argument>(
      [&] { TTRemapOps::getSlice(d, {0}, {2}, {0}); });
  EXPECT_TRUE(HasSubstr(msg, "Operation getSlice is not applicable to"));

  // Without packed content there is nothing to slice, and the state is reported as a runtime error
  // rather than a bad argument.
  CTileTensor unpacked(*he);
  EXPECT_THROW(TTRemapOps::getSlice(unpacked, {0}, {1}, {0}),
               std::runtime_error);
}

TEST_F(TTRemapOpsSliceTest, ModifyInterleavedDims)
{
  // Size 10, tile size 4, made interleaved with 3 tiles: element i in tile
  // i mod 3 at in-tile index i / 3.
  DoubleTensor x(std::vector<int>{10, 1});
  for (int i = 0; i < 10; ++i)
    x.at(i, 0) = i + 1;
  const CTileTensor ctt = encrypt(completeShape({10, 1}, {4, 4}), x);
  // An entry gives the new number of tiles of its dim, and -1 leaves the dim as it is. The scale
  // of 1.0 keeps the values.
  const CTileTensor res =
      TTRemapOps::getModifyInterleavedDims(ctt, {3, -1}, 1.0);
  ASSERT_TRUE(res.getShape().getDim(0).isInterleaved());
  ASSERT_EQ(res.getShape().getExternalSizes(), (std::vector<int>{3, 1}));
  for (int t = 0; t < 3; ++t) {
    const std::vector<double> s = slotsOf(res, t);
    for (int j = 0; j < 4; ++j) {
      // Inverts the placement: tile 1 at index 2 holds element 3 * 2 + 1 = 7. Tile 1 at index 3
      // would be element 10, which does not exist, so that slot must be zero.
      const int i = 3 * j + t;
      // Dim 1 has tile size 4, so neighbours along dim 0 lie 4 slots apart.
      EXPECT_NEAR(s[4 * j], i < 10 ? i + 1 : 0, 1e-6) << t << "," << j;
    }
  }
  expectContent(res, x, "interleaved");

  // All entries -1: the layout stays, the values are scaled.
  const DoubleTensor y = fixtureInput({3, 5}, 7);
  const CTileTensor cy = encrypt(completeShape({3, 5}, {4, 4}), y);
  // Even with the layout unchanged the call has work to do, because the scale is multiplied into
  // the values.
  const CTileTensor scaled =
      TTRemapOps::getModifyInterleavedDims(cy, {-1, -1}, 2.5);
  EXPECT_EQ(scaled.getShape(), cy.getShape());
  DoubleTensor y25 = y;
  y25.multiplyScalar(2.5);
  expectContent(scaled, y25, "scaled");
  // The scaling costs one level of the chain.
  EXPECT_EQ(scaled.getChainIndex(), cy.getChainIndex() - 1);

  CerrCapture quiet;
  // The tensor has two dims, so a list with one entry cannot be matched to them.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::getModifyInterleavedDims(cy, {-1}, 1.0);
            }),
            "Interleaved external sizes info should be of the same order as "
            "the current shape");
  // Fewer tiles than the dim needs.
  EXPECT_THROW(TTRemapOps::getModifyInterleavedDims(cy, {-1, 1}, 1.0),
               std::invalid_argument);
  TTShape diag = completeShape({4, 4}, {4, 4});
  diag.setDiagonalized(true);
  const CTileTensor d = encrypt(diag, fixtureInput({4, 4}, 2));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::getModifyInterleavedDims(d, {-1, -1}, 1.0);
            }),
            "Currently modify interleaved dims is not supported for "
            "diagonalized shapes");
}

TEST_F(TTRemapOpsSliceTest, ValuesInUnknownSlotsDoNotLeak)
{
  // [8, 3] whose unknown unused slots along dim 1 hold values (an [8, 4]
  // tensor relabelled): a full-range slice and an unchanged interleaving
  // give the [8, 3] part with those slots zero.
  const DoubleTensor full = fixtureInput({8, 4}, 15);
  CTileTensor c = encrypt(completeShape({8, 4}, {4, 4}), full);
  // Only the shape is replaced. The fourth column stays in the tiles, where the new shape calls it
  // unused with unknown content.
  c.internalChangeMetadata(shapeOf({TTDim(8, 4), TTDim(3, 4, 1, true)}));
  DoubleTensor want(std::vector<int>{8, 3});
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 3; ++j)
      want.at(i, j) = full.at(i, j);
  // The range covers the whole of dim 0, so no element moves; the fourth column still has to be
  // cleared from dim 1.
  const CTileTensor sliced = TTRemapOps::getSlice(c, {0}, {8}, {0});
  // A cleared result must also say so, or later operations would treat its zero slots as unknown.
  EXPECT_FALSE(sliced.getShape().containsUnknownUnusedSlots());
  expectContent(sliced, want, "full-range slice");
  expectContent(TTRemapOps::getModifyInterleavedDims(c, {-1, -1}, 1.0), want,
                "interleaving unchanged");
}
