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

TTDim interleaved(int orig, int tile)
{
  return TTDim(orig, tile, 1, false, true);
}

// Positions start .. start + depth - 1 of t along dim.
DoubleTensor sliceOf(const DoubleTensor& t, int dim, int start, int depth)
{
  std::vector<int> sizes = t.getShape();
  sizes[dim] = depth;
  return indexedTensor(sizes, [&](const Index& i) {
    Index s = i;
    s[dim] += start;
    return valueAt(t, s);
  });
}

class CTileTensorSlicesTest : public MockupTileTensorFixture
{
protected:
  std::vector<double> slotsOf(const CTileTensor& c, int i) const
  {
    return encoder->getEncoder().decryptDecodeDouble(c.getTileByFlatIndex(i));
  }
};

} // namespace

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
    std::string resultShape;
    int rotations;
  };
  const TTShape vec({4, 1});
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
      {"interleaved 8/4 from 1", 4, shapeOf({interleaved(8, 4), TTDim(1, 1)}),
       {8, 1}, 0, 1, 4, "[4?~2/4, 1]", 1},
      {"interleaved 8/4 from 0", 4, shapeOf({interleaved(8, 4), TTDim(1, 1)}),
       {8, 1}, 0, 0, 5, "[5?~/4, 1]", 0},
      {"interleaved over four tiles, two positions", 4,
       shapeOf({interleaved(8, 2), TTDim(2, 2)}), {8, 2}, 0, 3, 2,
       "[2?~2/2, 2/2]", 1},
      {"interleaved, the whole dimension", 8,
       shapeOf({TTDim(2, 2), interleaved(6, 4)}), {2, 6}, 1, 0, 6,
       "[2/2, 6~/4]", 0},
  };
  for (const SliceCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    useContext(sc.slots, 4);
    const DoubleTensor vals = distinctTensor(sc.sizes);
    const CTileTensor c = encrypt(sc.shape, vals);
    he->startOperationCountTrack();
    const CTileTensor s = c.getSlice(sc.dim, sc.start, sc.depth);
    he->stopOperationCountTrack();
    const int dim =
        sc.dim < 0 ? sc.dim + static_cast<int>(sc.sizes.size()) : sc.dim;
    EXPECT_EQ(s.getShape().toString(), sc.resultShape);
    EXPECT_EQ(count(RunStats::ROTATE), sc.rotations);
    EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), 0);
    EXPECT_EQ(s.getChainIndex(), c.getChainIndex());
    expectContent(s, sliceOf(vals, dim, sc.start, sc.depth), sc.name);
    expectContent(c, vals, sc.name + ": the source is unchanged");
  }

  // The interleaved slice from 1 in detail: tile 0 is source tile 1 as it
  // was, tile 1 is source tile 0 rotated by one slot.
  useContext(4, 4);
  const CTileTensor il = encrypt(shapeOf({interleaved(8, 4), TTDim(1, 1)}),
                                 distinctTensor({8, 1}));
  const CTileTensor s = il.getSlice(0, 1, 4);
  ASSERT_EQ(s.getNumUsedTiles(), 2);
  const std::vector<double> t0 = slotsOf(il, 0);
  EXPECT_EQ(slotsOf(s, 0), slotsOf(il, 1));
  EXPECT_EQ(slotsOf(s, 1), (std::vector<double>{t0[1], t0[2], t0[3], t0[0]}));
}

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
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.getSlice(0, 8, 1); }),
            "getSlice: Invalid startIndex 8");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.getSlice(0, 6, 4); }),
            "getSlice: Invalid sliceDepth 4 when startIndex is 6");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { c.getSlice(0, 4, 2147483647); }),
            "getSlice: Invalid sliceDepth 2147483647 when startIndex is 4");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.getSlice(0, 2, 4); }),
            "getSlice: for a non-interleaved dimension, startIndex 2 must be "
            "a multiple of the current dimension's tile size");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.getSlice(2, 0, 1); }),
            "Dimension 2 does not exist for this shape");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.getSlice(-3, 0, 1); }),
            "Dimension -1 does not exist for this shape");

  // Unknown unused slots are accepted; duplicated dimensions are not.
  CTileTensor unknown = encrypt(TTShape({4, 1}), distinctTensor({6, 1}));
  unknown.setDimUnknown(0);
  EXPECT_EQ(unknown.getSlice(0, 4, 2).getShape().toString(), "[2?/4, 1]");
  EXPECT_EQ(unknown.getSlice(0, 0, 4).getShape().toString(), "[4/4, 1]");
  const CTileTensor dup = encrypt(TTShape({4, 1}).getWithDuplicatedDims({0}),
                                  distinctTensor({1, 1}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { dup.getSlice(0, 0, 1); })
                .rfind("Operation getSlice is not applicable to ", 0),
            0u);
  const CTileTensor unpacked(*he, completeShape({4, 1}, {4, 1}));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { unpacked.getSlice(0, 0, 1); }),
            "This tile tensor has not been packed");
}
