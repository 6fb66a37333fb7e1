// Slicing, combining and resizing ciphertext tile tensors on the mockup:
// result shapes, values against references computed here, the tiles each
// result takes, and the refusals.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/RunStats.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/IndexedTensors.h"
#include "support/MockupTileTensorFixture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Positions start .. start + depth - 1 of t along dim.
DoubleTensor sliceOf(const DoubleTensor& t, int dim, int start, int depth)
{
  // Computes the reference straight from the cleartext, without going through tiles. Because dim
  // indexes the sizes directly, it must already be non-negative. With sizes {7, 1}, start 4 and
  // depth 3, result position 2 reads position 6 of t.
  std::vector<int> sizes = t.getShape();
  sizes[dim] = depth;
  return indexedTensor(sizes, [&](const Index& i) {
    Index s = i;
    s[dim] += start;
    return valueAt(t, s);
  });
}

using CTileTensorSlicesTest = MockupTileTensorFixture;

} // namespace

// Each case encrypts distinct values, slices them and compares the shape text, the rotation count,
// the chain index and the decrypted content with expectations. The source is decrypted again as
// well, since getSlice must leave it as it was.
TEST_F(CTileTensorSlicesTest, GetSliceTakesThePositionsAsked)
{
  struct SliceCase
  {
    std::string name;
    int slots;
    TTShape shape;
    std::vector<int> sizes;
    int dim;
    int start;
    int depth;
    // In this text "3?/4" is size 3 in tiles of 4 whose unused slots hold unknown values, and "~"
    // marks an interleaved dimension, followed by its number of tiles where that is not implied by
    // the size.
    std::string resultShape;
    int rotations;
  };
  const TTShape vec({4, 1});
  // A "?" appears when the slice stops before elements that share its last tile. Taking 1 of 7
  // leaves elements 1 to 3 in the slots, giving "1?/4". Taking positions 4 to 6 of 7 leaves just
  // the zero that was already unused, so the result stays "3/4".
  const std::vector<SliceCase> cases = {
      {"second tile of 8/4", 4, vec, {8, 1}, 0, 4, 4, "[4/4, 1]", 0},
      {"three of the second tile", 4, vec, {8, 1}, 0, 4, 3, "[3?/4, 1]", 0},
      {"the whole dimension", 4, vec, {8, 1}, 0, 0, 8, "[8/4, 1]", 0},
      {"the first position", 4, vec, {7, 1}, 0, 0, 1, "[1?/4, 1]", 0},
      {"to the end keeps known unused slots", 4, vec, {7, 1}, 0, 4, 3,
       "[3/4, 1]", 0},
      {"last dimension by -1", 8, TTShape({2, 4}), {2, 3}, -1, 0, 1,
       "[2/2, 1?/4]", 0},
      {"tile size 1", 4, TTShape({1, 4}), {5, 4}, 0, 2, 2, "[2, 4/4]", 0},
      {"dimension 1 with two tiles along dimension 0", 8, TTShape({2, 4}),
       {4, 8}, 1, 4, 4, "[4/2, 4/4]", 0},
      {"middle of three dimensions", 16, TTShape({2, 2, 4}), {3, 6, 4}, 1, 2,
       4, "[3/2, 4/2, 4/4]", 0},
      // Interleaved: result tile k comes from source tile (k + 1) mod 2,
      // rotated by (k + 1) / 2 strides.
      {"interleaved 8/4 from 1", 4, shapeOf({interleavedDim(8, 4), TTDim(1, 1)}),
       {8, 1}, 0, 1, 4, "[4?~2/4, 1]", 1},
      {"interleaved 8/4 from 0", 4, shapeOf({interleavedDim(8, 4), TTDim(1, 1)}),
       {8, 1}, 0, 0, 5, "[5?~/4, 1]", 0},
      {"interleaved over four tiles, two positions", 4,
       shapeOf({interleavedDim(8, 2), TTDim(2, 2)}), {8, 2}, 0, 3, 2,
       "[2?~2/2, 2/2]", 1},
      {"interleaved, the whole dimension", 8,
       shapeOf({TTDim(2, 2), interleavedDim(6, 4)}), {2, 6}, 1, 0, 6,
       "[2/2, 6~/4]", 0},
  };
  for (const SliceCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    // A new context for each case, because the tile sizes of a shape must multiply to the slot
    // count, as in 2 * 2 * 4 = 16 for the three-dimensional case.
    useContext(sc.slots, 4);
    const DoubleTensor vals = distinctTensor(sc.sizes);
    const CTileTensor c = encrypt(sc.shape, vals);
    // Counting covers getSlice alone, so the work of encrypting before it and decrypting after it
    // does not enter the totals checked below.
    he->startOperationCountTrack();
    const CTileTensor s = c.getSlice(sc.dim, sc.start, sc.depth);
    he->stopOperationCountTrack();
    // getSlice accepts a negative dimension but sliceOf does not, so the reference needs the
    // wrapped index: -1 with two sizes becomes 1.
    const int dim =
        sc.dim < 0 ? sc.dim + static_cast<int>(sc.sizes.size()) : sc.dim;
    EXPECT_EQ(s.getShape().toString(), sc.resultShape);
    EXPECT_EQ(count(RunStats::ROTATE), sc.rotations);
    // No multiplication by a plaintext mask takes place, which is why leftover elements remain in
    // the slots as unknown values and why the chain index can stay equal to that of the source.
    EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), 0);
    EXPECT_EQ(s.getChainIndex(), c.getChainIndex());
    expectContent(s, sliceOf(vals, dim, sc.start, sc.depth), sc.name);
    expectContent(c, vals, sc.name + ": the source is unchanged");
  }

  // The interleaved slice from 1 in detail: tile 0 is source tile 1 as it
  // was, tile 1 is source tile 0 rotated by one slot.
  useContext(4, 4);
  // With two interleaved tiles, tile 0 holds elements 0, 2, 4, 6 and tile 1 holds 1, 3, 5, 7. A
  // slice from 1 of depth 4 needs 1, 3 in its first tile and 2, 4 in its second.
  const CTileTensor il = encrypt(shapeOf({interleavedDim(8, 4), TTDim(1, 1)}),
                                 distinctTensor({8, 1}));
  const CTileTensor s = il.getSlice(0, 1, 4);
  ASSERT_EQ(s.getNumUsedTiles(), 2);
  const std::vector<double> t0 = slotsOf(il, 0);
  EXPECT_EQ(slotsOf(s, 0), slotsOf(il, 1));
  // Rotating 0, 2, 4, 6 by one slot gives 2, 4, 6, 0. The first two are the wanted elements 2 and
  // 4; the other two slots are the unknown ones that the result shape marks.
  EXPECT_EQ(slotsOf(s, 1), (std::vector<double>{t0[1], t0[2], t0[3], t0[0]}));
}

// The refusals come in groups: a depth that is not positive, a range outside the dimension, a
// start inside a tile, a missing dimension, then tensors whose state or layout cannot be sliced.
TEST_F(CTileTensorSlicesTest, GetSliceRefusals)
{
  CerrCapture quiet;
  useContext(4, 4);
  const CTileTensor c = encrypt(TTShape({4, 1}), distinctTensor({8, 1}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.getSlice(0, 0, 0); }),
            "Slice depth must be positive. Received: 0");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.getSlice(0, 0, -3); }),
            "Slice depth must be positive. Received: -3");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.getSlice(0, -1, 1); }),
            "getSlice: Invalid startIndex -1");
  // Start 8 is the first position past a dimension of size 8, so this pins the upper bound as
  // exclusive.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.getSlice(0, 8, 1); }),
            "getSlice: Invalid startIndex 8");
  // Start 6 also breaks the rule about multiples of the tile size, but 6 + 4 exceeds 8 and the
  // range check is the one reported.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.getSlice(0, 6, 4); }),
            "getSlice: Invalid sliceDepth 4 when startIndex is 6");
  // The sum of start and depth does not fit an int here. The range check must refuse it without
  // being misled by a wrapped, negative sum.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { c.getSlice(0, 4, 2147483647); }),
            "getSlice: Invalid sliceDepth 2147483647 when startIndex is 4");
  // Positions 2 to 5 lie within the dimension, so the alignment rule alone refuses them: they
  // straddle two tiles, and neither tile could be taken over as it is.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.getSlice(0, 2, 4); }),
            "getSlice: for a non-interleaved dimension, startIndex 2 must be "
            "a multiple of the current dimension's tile size");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.getSlice(2, 0, 1); }),
            "Dimension 2 does not exist for this shape");
  // Negative dimensions are wrapped once before the check, so the message names -3 + 2 = -1 and
  // not the value passed in.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.getSlice(-3, 0, 1); }),
            "Dimension -1 does not exist for this shape");

  // Unknown unused slots are accepted; duplicated dimensions are not.
  CTileTensor unknown = encrypt(TTShape({4, 1}), distinctTensor({6, 1}));
  // Size 6 in tiles of 4 leaves two unused slots in the second tile. A slice that takes that tile
  // inherits the mark, while a slice of the full first tile has no unused slots and shows none.
  unknown.setDimUnknown(0);
  EXPECT_EQ(unknown.getSlice(0, 4, 2).getShape().toString(), "[2?/4, 1]");
  EXPECT_EQ(unknown.getSlice(0, 0, 4).getShape().toString(), "[4/4, 1]");
  // Just the start of the message is compared here: rfind with position 0 returns 0 exactly when
  // the text begins with the given words.
  const CTileTensor dup = encrypt(TTShape({4, 1}).getWithDuplicatedDims({0}),
                                  distinctTensor({1, 1}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { dup.getSlice(0, 0, 1); })
                .rfind("Operation getSlice is not applicable to ", 0),
            0u);
  // A shape alone does not make a tensor usable. The missing tiles are reported as a
  // runtime_error, unlike the invalid_argument used for bad arguments.
  const CTileTensor unpacked(*he, completeShape({4, 1}, {4, 1}));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { unpacked.getSlice(0, 0, 1); }),
            "This tile tensor has not been packed");
}

namespace {

// The tensors concatenated along dim.
DoubleTensor concatenated(const std::vector<DoubleTensor>& parts, int dim)
{
  // Takes the sizes from the first part, so the list must not be empty and the parts must share
  // one shape. With n = 4, position 9 is position 9 % 4 = 1 of part 9 / 4 = 2.
  std::vector<int> sizes = parts[0].getShape();
  const int n = sizes[dim];
  sizes[dim] *= static_cast<int>(parts.size());
  return indexedTensor(sizes, [&](const Index& i) {
    Index s = i;
    s[dim] = i[dim] % n;
    return valueAt(parts[i[dim] / n], s);
  });
}

// A tensor of the given sizes whose elements start at first.
DoubleTensor from(double first, const std::vector<int>& sizes)
{
  // Writes the index as base-100 digits and adds first, so position (2, 1) becomes first + 201.
  // Values within one tensor stay distinct as long as no size exceeds 100.
  return indexedTensor(sizes, [&](const Index& i) {
    double v = 0;
    for (int x : i)
      v = 100 * v + x;
    return first + v;
  });
}

} // namespace

// Combining only lines up existing tiles, so no rotation may be counted and the chain index must
// be that of the inputs.
TEST_F(CTileTensorSlicesTest, CombineAlongDimConcatenates)
{
  struct CombineCase
  {
    std::string name;
    int slots;
    TTShape shape;
    std::vector<int> sizes;
    int parts;
    int dim;
    std::string resultShape;
  };
  // In each case the parts fill whole tiles along the combined dimension, so the next part begins
  // exactly at a tile boundary. An interleaved dimension of size 1 qualifies too, and comes out as
  // a plain dimension of tile size 1.
  const std::vector<CombineCase> cases = {
      {"three [4/4] along dim 0", 4, TTShape({4, 1}), {4, 1}, 3, 0,
       "[12/4, 1]"},
      {"two along dim 1 with two tiles along dim 0", 8, TTShape({2, 4}),
       {4, 4}, 2, 1, "[4/2, 8/4]"},
      {"two [8/4] along dim 0", 4, TTShape({4, 1}), {8, 3}, 2, 0,
       "[16/4, 3]"},
      {"tile size 1", 4, TTShape({1, 4}), {3, 4}, 2, 0, "[6, 4/4]"},
      {"interleaved of size 1", 4,
       shapeOf({interleavedDim(1, 1), TTDim(4, 4)}), {1, 4}, 3, 0,
       "[3, 4/4]"},
  };
  for (const CombineCase& cc : cases) {
    SCOPED_TRACE(cc.name);
    useContext(cc.slots, 4);
    std::vector<DoubleTensor> vals;
    std::vector<CTileTensor> parts;
    for (int p = 0; p < cc.parts; ++p) {
      // Parts start 1000 apart while the largest index value in these cases is 702, for sizes {8,
      // 3}. A tile from the wrong part therefore shows up in the content check.
      vals.push_back(from(1000.0 * (p + 1), cc.sizes));
      parts.push_back(encrypt(cc.shape, vals.back()));
    }
    he->startOperationCountTrack();
    const CTileTensor c = CTileTensor::combineAlongDim(parts, cc.dim);
    he->stopOperationCountTrack();
    EXPECT_EQ(c.getShape().toString(), cc.resultShape);
    EXPECT_EQ(count(RunStats::ROTATE), 0);
    EXPECT_EQ(c.getChainIndex(), parts[0].getChainIndex());
    expectContent(c, concatenated(vals, cc.dim), cc.name);
  }
  // Three [4/4]: the tiles in input order.
  useContext(4, 4);
  std::vector<CTileTensor> parts;
  for (int p = 0; p < 3; ++p)
    parts.push_back(encrypt(TTShape({4, 1}), from(10.0 * p, {4, 1})));
  // The comparison below is on raw slots and not on decoded elements, so it also fixes which input
  // ends up at which flat tile index.
  const CTileTensor c = CTileTensor::combineAlongDim(parts, 0);
  ASSERT_EQ(c.getNumUsedTiles(), 3);
  for (int p = 0; p < 3; ++p)
    EXPECT_EQ(slotsOf(c, p), slotsOf(parts[p], 0));
}

// The three array levels become three leading dimensions of tile size 1, ahead of the dimensions
// of the tensors themselves. A 2 by 1 by 3 array of [4/4, 1] tensors thus gives six tiles.
TEST_F(CTileTensorSlicesTest, CombineStacksAThreeLevelArray)
{
  useContext(4, 4);
  std::vector<std::vector<std::vector<CTileTensor>>> cts(2);
  std::vector<std::vector<std::vector<DoubleTensor>>> vals(2);
  for (int i = 0; i < 2; ++i) {
    cts[i].resize(1);
    vals[i].resize(1);
    for (int k = 0; k < 3; ++k) {
      vals[i][0].push_back(from(100.0 * (3 * i + k + 1), {4, 1}));
      cts[i][0].push_back(encrypt(TTShape({4, 1}), vals[i][0].back()));
    }
  }
  const CTileTensor c = CTileTensor::combine(cts);
  EXPECT_EQ(c.getShape().toString(), "[2, 1, 3, 4/4, 1]");
  ASSERT_EQ(c.getNumUsedTiles(), 6);
  // Column-major: position (i, 0, k) is tile i + 2k.
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(slotsOf(c, i + 2 * k), slotsOf(cts[i][0][k], 0));
  expectContent(c,
                indexedTensor({2, 1, 3, 4, 1},
                              [&](const Index& x) {
                                // The first three indexes choose a tensor from the array and the
                                // last two a position inside it.
                                return valueAt(vals[x[0]][x[1]][x[2]],
                                               {x[3], x[4]});
                              }),
                "stacked");

  // Several tiles per tensor: the array varies fastest.
  useContext(4, 4);
  // A 1 by 2 by 1 array of tensors with two tiles each. Flat index is j + 2 * tile, so flat 1 is
  // the first tile of tensor 1 and flat 2 the second tile of tensor 0.
  std::vector<std::vector<std::vector<CTileTensor>>> two(
      1, std::vector<std::vector<CTileTensor>>(2));
  two[0][0].push_back(encrypt(TTShape({4, 1}), from(100, {8, 1})));
  two[0][1].push_back(encrypt(TTShape({4, 1}), from(200, {8, 1})));
  const CTileTensor t = CTileTensor::combine(two);
  EXPECT_EQ(t.getShape().toString(), "[1, 2, 1, 8/4, 1]");
  EXPECT_EQ(slotsOf(t, 1), slotsOf(two[0][1][0], 0));
  EXPECT_EQ(slotsOf(t, 2), slotsOf(two[0][0][0], 1));
}

// The inputs differ from a in one respect at a time where possible, so that each message can be
// traced to the rule it belongs to.
TEST_F(CTileTensorSlicesTest, CombineRefusals)
{
  CerrCapture quiet;
  useContext(4, 4);
  const CTileTensor a = encrypt(TTShape({4, 1}), from(1, {4, 1}));
  const CTileTensor b = encrypt(TTShape({4, 1}), from(2, {4, 1}));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor::combineAlongDim({}, 0); }),
            "Empty vector is given. Can not combine.");
  const CTileTensor other = encrypt(TTShape({4, 1}), from(1, {4, 2}));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor::combineAlongDim({a, other}, 0); }),
            "CTileTensors with different shapes are given. Can not combine");
  // A copy one chain index lower with an unchanged shape, so the shape check passes and the chain
  // index check has to catch it.
  const CTileTensor lower = a.getSetChainIndex(a.getChainIndex() - 1);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor::combineAlongDim({a, lower}, 0); }),
            "CTileTensors with different chain indexes are given. Can not "
            "combine");
  // Size 3 in a tile of 4 would leave an unused slot between the parts, and closing that gap would
  // take more than lining up tiles.
  const CTileTensor partial = encrypt(TTShape({4, 1}), from(1, {3, 1}));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor::combineAlongDim({partial, partial}, 0); }),
            "Combining along a dimension with unused slots is not supported");
  const CTileTensor il =
      encrypt(shapeOf({interleavedDim(4, 4), TTDim(1, 1)}),
              from(1, {4, 1}));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor::combineAlongDim({il, il}, 0); }),
            "Combining along an interleaved dimension is only supported when "
            "the original size is 1");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor::combineAlongDim({a, b}, 2); }),
            "Dimension 2 does not exist for this shape");
  // The second context is made separately. Its tensor has the same shape as a, so what sets it
  // apart is the context it belongs to.
  auto otherContext = mockuptest::makeMockup(4, 4);
  CTileTensor foreign(*otherContext);
  TTEncoder(*otherContext).encodeEncrypt(foreign, TTShape({4, 1}),
                                         from(1, {4, 1}));
  EXPECT_THROW(CTileTensor::combineAlongDim({a, foreign}, 0),
               std::invalid_argument);

  using Array = std::vector<std::vector<std::vector<CTileTensor>>>;
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor::combine(Array{}); }),
            "Empty vector is given. Can not combine.");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor::combine(Array{{{}}}); }),
            "Empty vector is given. Can not combine.");
  // The sizes are compared with those of the first entry, and the message gives the place of the
  // first mismatch at whichever level it occurs.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor::combine(Array{{{a}}, {{a}, {b}}}); }),
            "The given vector does not represent a 3D tensor: cts[1].size() "
            "= 2, while cts[0].size() = 1");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              CTileTensor::combine(Array{{{a, b, a}}, {{a, b}}});
            }),
            "The given vector does not represent a 3D tensor: cts[1][0].size() "
            "= 2, while cts[0][0].size() = 3");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor::combine(Array{{{a, lower}}}); }),
            "CTileTensors with different chain indexes are given. Can not "
            "combine");
}

// Growing appends zeros and shrinking drops the tiles that are no longer needed. The loop checks
// content and chain indexes; the blocks after it cover refused sizes, interleaved dimensions and
// unknown slots.
TEST_F(CTileTensorSlicesTest, ResizeOriginalDimAddsZerosOrDropsTiles)
{
  CerrCapture quiet;
  struct ResizeCase
  {
    std::string name;
    int slots;
    TTShape shape;
    std::vector<int> sizes;
    int dim;
    int newSize;
    std::string resultShape;
  };
  // Growing 8 to 10 adds a zero tile, so nothing is unknown. Shrinking 8 to 6 leaves elements 6
  // and 7 in their slots and gives "6?/4", whereas shrinking to 4 ends at a tile boundary and
  // needs no mark.
  const std::vector<ResizeCase> cases = {
      {"8/4 to 10", 4, TTShape({4, 1}), {8, 1}, 0, 10, "[10/4, 1]"},
      {"8/4 to 6", 4, TTShape({4, 1}), {8, 1}, 0, 6, "[6?/4, 1]"},
      {"8/4 to 4", 4, TTShape({4, 1}), {8, 1}, 0, 4, "[4/4, 1]"},
      {"8/4 to 7, one tile less used", 4, TTShape({4, 1}), {8, 1}, 0, 7,
       "[7?/4, 1]"},
      {"6/4 to 8 in its tiles", 4, TTShape({4, 1}), {6, 1}, 0, 8, "[8/4, 1]"},
      {"dim 0 of two grows", 8, TTShape({2, 4}), {4, 3}, 0, 7, "[7/2, 3/4]"},
      {"dim 1 of two grows", 8, TTShape({2, 4}), {4, 3}, 1, 8, "[4/2, 8/4]"},
      {"dim 1 of two shrinks", 8, TTShape({2, 4}), {3, 12}, 1, 4,
       "[3/2, 4/4]"},
  };
  for (const ResizeCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    useContext(rc.slots, 4);
    const DoubleTensor vals = distinctTensor(rc.sizes);
    CTileTensor c = encrypt(rc.shape, vals);
    // Lowers the existing tiles first. Otherwise kept tiles and newly made ones would share the
    // top chain index and could not be told apart.
    c.reduceChainIndex();
    const int ci = c.getChainIndex();
    c.resizeOriginalDim(rc.dim, rc.newSize);
    EXPECT_EQ(c.getShape().toString(), rc.resultShape);
    std::vector<int> sizes = rc.sizes;
    sizes[rc.dim] = rc.newSize;
    expectContent(c,
                  indexedTensor(sizes,
                                [&](const Index& i) {
                                  // Positions that existed before keep their values and added ones
                                  // read zero, including those that fit into formerly unused
                                  // slots, as in 6 to 8.
                                  return i[rc.dim] < rc.sizes[rc.dim]
                                             ? valueAt(vals, i)
                                             : 0.0;
                                }),
                  rc.name);
    // Kept tiles stay at their chain index; new ones are at the top.
    EXPECT_EQ(c.getTileByFlatIndex(0).getChainIndex(), ci);
    for (int i = 0; i < c.getNumUsedTiles(); ++i)
      EXPECT_GE(c.getTileByFlatIndex(i).getChainIndex(), ci);
  }

  useContext(4, 4);
  CTileTensor c = encrypt(TTShape({4, 1}), distinctTensor({8, 1}));
  c.reduceChainIndex();
  c.resizeOriginalDim(0, 10);
  ASSERT_EQ(c.getNumUsedTiles(), 3);
  EXPECT_EQ(c.getTileByFlatIndex(2).getChainIndex(), he->getTopChainIndex());
  EXPECT_EQ(slotsOf(c, 2), std::vector<double>(4, 0.0));
  // Resizing to the size it already has is accepted, which also leaves a known shape for the check
  // that follows the refusals.
  c.resizeOriginalDim(0, 10);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.resizeOriginalDim(0, 0); }),
            "Size cannot be non-positive when resizing.");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.resizeOriginalDim(0, -2); }),
            "Size cannot be non-positive when resizing.");
  CTileTensor il = encrypt(shapeOf({interleavedDim(8, 4), TTDim(1, 1)}),
                           distinctTensor({8, 1}));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { il.resizeOriginalDim(0, 4); })
                .rfind("Operation resizeOriginalDim is not applicable to ", 0),
            0u);
  EXPECT_EQ(c.getShape().toString(), "[10/4, 1]");

  // Growing a dimension whose unused slots hold unknown values would make
  // those values elements: within the tiles (6? to 8) and past them (6? to
  // 10). Shrinking it further is fine.
  for (int grown : {7, 8, 10}) {
    SCOPED_TRACE(grown);
    CTileTensor u = encrypt(TTShape({4, 1}), distinctTensor({8, 1}));
    // Leaves old elements 6 and 7 in the second tile. Growing to 7 would expose element 6 as if it
    // were a zero that had been added.
    u.resizeOriginalDim(0, 6);
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { u.resizeOriginalDim(0, grown); }),
              "resizeOriginalDim - cannot grow a dimension whose unused slots "
              "hold unknown values; clear them first");
    // A refused resize must change neither the shape nor the number of tiles.
    EXPECT_EQ(u.getShape().toString(), "[6?/4, 1]");
    EXPECT_EQ(u.getNumUsedTiles(), 2);
    // Shrinking to 3 drops the second tile, but the first still holds old element 3 in its last
    // slot, so the mark stays.
    u.resizeOriginalDim(0, 3);
    EXPECT_EQ(u.getShape().toString(), "[3?/4, 1]");
  }
}
