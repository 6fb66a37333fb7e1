// Shape changes of ciphertext tile tensors on the mockup: adding and
// removing trivial dimensions, flatten, reorderDims and setDimInterleaved.
// Every element must keep its slot: the values are checked against
// references computed here and the tiles against the source's.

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

// New dimension k of the result is dimension order[k] of t.
DoubleTensor permuted(const DoubleTensor& t, const std::vector<int>& order)
{
  const std::vector<int> old = t.getShape();
  std::vector<int> sizes;
  for (int d : order)
    sizes.push_back(old[d]);
  return indexedTensor(sizes, [&](const Index& i) {
    // The callback gets an index of the result and must find the source element, so coordinate k
    // is written to old dimension order[k]. With order {1, 0} and old sizes {5, 4}, result index
    // {3, 2} reads t at {2, 3}.
    Index q(old.size());
    for (std::size_t k = 0; k < order.size(); ++k)
      q[order[k]] = i[k];
    return valueAt(t, q);
  });
}

using CTileTensorShapeChangesTest = MockupTileTensorFixture;

} // namespace

TEST_F(CTileTensorShapeChangesTest, ReorderDimsMovesWholeTiles)
{
  struct ReorderCase
  {
    std::string name;
    int slots;
    TTShape shape;
    std::vector<int> sizes;
    std::vector<int> order;
    std::string resultShape;
  };
  // Dims of tile size 1 take no room inside a tile, so they can move freely as long as the dims
  // with larger tiles keep their relative order. In the four-dim cases those are dims 1 and 3, and
  // both orders list 1 before 3.
  const std::vector<ReorderCase> cases = {
      {"[5/1, 4/4] swapped", 4, TTShape({1, 4}), {5, 4}, {1, 0},
       "[4/4, 5]"},
      {"identity", 8, TTShape({2, 4}), {4, 7}, {0, 1}, "[4/2, 7/4]"},
      {"four dims, tile-size-1 dims move around the tiled ones", 8,
       TTShape({1, 2, 1, 4}), {3, 5, 2, 6}, {2, 1, 0, 3},
       "[2, 5/2, 3, 6/4]"},
      {"four dims, a rotation of the order", 8, TTShape({1, 2, 1, 4}),
       {3, 2, 2, 4}, {1, 2, 3, 0}, "[2/2, 2, 4/4, 3]"},
  };
  for (const ReorderCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    useContext(rc.slots, 4);
    const DoubleTensor vals = distinctTensor(rc.sizes);
    CTileTensor c = encrypt(rc.shape, vals);
    const int ci = c.getChainIndex();
    he->startOperationCountTrack();
    c.reorderDims(rc.order);
    he->stopOperationCountTrack();
    EXPECT_EQ(c.getShape().toString(), rc.resultShape);
    // Reordering changes the order of the tiles and their labels, not their slots, so it costs
    // neither rotations nor a chain index.
    EXPECT_EQ(count(RunStats::ROTATE), 0);
    EXPECT_EQ(c.getChainIndex(), ci);
    expectContent(c, permuted(vals, rc.order), rc.name);
  }
}

TEST_F(CTileTensorShapeChangesTest, ReorderDimsRefusals)
{
  CerrCapture quiet;
  useContext(8, 4);
  CTileTensor c = encrypt(TTShape({2, 4}), distinctTensor({2, 4}));
  const TTShape before = c.getShape();
  // Swapping tile sizes 2 and 4 would transpose the slots inside the tile, which relabelling whole
  // tiles cannot do.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.reorderDims({1, 0}); }),
            "The relative order of dimensions with tile size > 1 is not the "
            "same as in dimOrder.");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.reorderDims({0}); }),
            "dimOrder size doesn't match number of dims.");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.reorderDims({0, 1, 2}); }),
            "dimOrder size doesn't match number of dims.");
  // These lists have the right length but are no permutations: they have a repeated entry, one
  // above the range or one below it. They give invalid_argument, where a wrong length gives
  // runtime_error.
  for (const std::vector<int>& bad :
       std::vector<std::vector<int>>{{0, 0}, {1, 1}, {0, 2}, {-1, 0}})
    EXPECT_THROW(c.reorderDims(bad), std::invalid_argument);
  EXPECT_EQ(c.getShape(), before);
  expectContent(c, distinctTensor({2, 4}), "after the refusals");

  TTShape diag = completeShape({4, 2}, {2, 4});
  diag.setDiagonalized(true);
  // The tensor is never packed, yet the expected message is about the diagonal shape: that check
  // has to come before any check for ciphertexts.
  CTileTensor d(*he, diag);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { d.reorderDims({1, 0}); }),
            "Currently reordering dims of  a diagonal shape is not supported");
}

namespace {

// t with dims [start, end) merged into one, the merged index row-major over
// their sizes.
DoubleTensor merged(const DoubleTensor& t, int start, int end)
{
  const std::vector<int> old = t.getShape();
  // The sizes before the range stay, the product of the range becomes one size, and the sizes
  // after it follow. Merging [0, 2) of {3, 2, 1} gives {6, 1}.
  std::vector<int> sizes(old.begin(), old.begin() + start);
  int n = 1;
  for (int d = start; d < end; ++d)
    n *= old[d];
  sizes.push_back(n);
  sizes.insert(sizes.end(), old.begin() + end, old.end());
  return indexedTensor(sizes, [&](const Index& i) {
    Index q(i.begin(), i.begin() + start);
    std::vector<int> inner(end - start);
    int m = i[start];
    // Splits the merged index from the last dimension to the first, as the last one runs fastest.
    // With old sizes {3, 2}, 5 gives 5 % 2 = 1 and then 2 % 3 = 2, that is {2, 1}.
    for (int d = end - 1; d >= start; --d) {
      inner[d - start] = m % old[d];
      m /= old[d];
    }
    q.insert(q.end(), inner.begin(), inner.end());
    // The merged coordinate at start has been replaced by the inner ones, so copying resumes right
    // after it.
    q.insert(q.end(), i.begin() + start + 1, i.end());
    return valueAt(t, q);
  });
}

} // namespace

TEST_F(CTileTensorShapeChangesTest, FlattenKeepsEverySlot)
{
  struct FlattenCase
  {
    std::string name;
    int slots;
    TTShape shape;
    std::vector<int> sizes;
    int start;
    int end;
    std::string resultShape;
  };
  // Dim 0 is duplicated, so the two elements of dim 1 repeat through the tile. After flattening,
  // the slots behind the first two hold copies instead of zeros, which is why "2?/8" is expected.
  const TTShape dup0 = TTShape({4, 2, 1}).getWithDuplicatedDims({0});
  // A range can be flattened when its elements already lie in consecutive slots. In [3/4, 2/2],
  // element {i, j} is in slot 2i + j, so the six elements fill slots 0 to 5 and the gap is at the
  // end. In [5/1, 4/4], tile k holds positions 4k to 4k + 3.
  const std::vector<FlattenCase> cases = {
      {"partial then full", 8, TTShape({4, 2, 1}), {3, 2, 1}, 0, 2,
       "[6/8, 1]"},
      {"spread then full", 8, TTShape({4, 2, 1}), {8, 2, 1}, 0, 2,
       "[16/8, 1]"},
      {"duplicated then full", 8, dup0, {1, 2, 1}, 0, 2, "[2?/8, 1]"},
      {"both duplicated", 8, TTShape({4, 2, 1}).getWithDuplicatedDims({0, 1}),
       {1, 1, 1}, 0, 2, "[*/8, 1]"},
      {"single, partial, full", 16, TTShape({2, 4, 2, 1}), {1, 3, 2, 1}, 0,
       3, "[6/16, 1]"},
      {"a range in the middle", 16, TTShape({2, 4, 2}), {2, 3, 2}, 1, 3,
       "[2/2, 6/8]"},
      {"spread over the last dim after the range", 4, TTShape({2, 2, 1}),
       {2, 2, 3}, 0, 2, "[4/4, 3]"},
      {"tile size 1 over five tiles opens the range", 4,
       TTShape({1, 4, 1}), {5, 4, 1}, 0, 2, "[20/4, 1]"},
      {"after a trivial dim", 4, TTShape({1, 1, 2, 2}), {1, 5, 2, 2}, 0, 3,
       "[10/2, 2/2]"},
      {"all interleaved", 8,
       shapeOf({interleavedDim(2, 2), interleavedDim(4, 4), TTDim(1, 1)}),
       {2, 4, 1}, 0, 2, "[8~/8, 1]"},
      // Each tile holds consecutive positions: basic tiling.
      {"interleaved, tile size 1 over five tiles", 4,
       shapeOf({interleavedDim(5, 1), interleavedDim(4, 4), TTDim(1, 1)}),
       {5, 4, 1}, 0, 2, "[20/4, 1]"},
  };
  for (const FlattenCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    useContext(fc.slots, 4);
    const DoubleTensor vals = distinctTensor(fc.sizes);
    const CTileTensor src = encrypt(fc.shape, vals);
    he->startOperationCountTrack();
    const CTileTensor c = src.getFlatten(fc.start, fc.end);
    he->stopOperationCountTrack();
    EXPECT_EQ(c.getShape().toString(), fc.resultShape);
    EXPECT_EQ(count(RunStats::ROTATE), 0);
    // An assertion that stops the test, since the loop below indexes the tiles of both tensors
    // with one counter.
    ASSERT_EQ(c.getNumUsedTiles(), src.getNumUsedTiles());
    for (int i = 0; i < c.getNumUsedTiles(); ++i)
      EXPECT_EQ(slotsOf(c, i), slotsOf(src, i)) << "tile " << i;
    // Identical slots are not enough: the new shape must also read them in row-major order of the
    // merged dims, which this comparison checks.
    expectContent(c, merged(vals, fc.start, fc.end), fc.name);
    expectContent(src, vals, fc.name + ": the source is unchanged");
  }

  useContext(8, 4);
  CTileTensor same = encrypt(TTShape({4, 2, 1}), distinctTensor({3, 2, 1}));
  // A range of one dimension has nothing to merge, so both methods have to leave the tensor as it
  // is, even though dim 1 alone is a valid range.
  same.flatten(1, 2);
  same.flattenFullDims(1, 2);
  EXPECT_EQ(same.getShape().toString(), "[3/4, 2/2, 1]");
}

TEST_F(CTileTensorShapeChangesTest, FlattenRefusals)
{
  CerrCapture quiet;
  struct Refusal
  {
    std::string name;
    int slots;
    TTShape shape;
    std::vector<int> sizes;
    int start;
    int end;
  };
  // In these layouts the merged positions are not consecutive. For [2/2, 3/4], elements 0 to 2 are
  // followed by an unused slot before element 3. For [2/2, 8/4], the first tile would hold
  // positions 0 to 3 and 8 to 11.
  const std::vector<Refusal> refused = {
      {"partial after full", 8, TTShape({2, 4, 1}), {2, 3, 1}, 0, 2},
      {"spread after full", 8, TTShape({2, 4, 1}), {2, 8, 1}, 0, 2},
      {"two partial", 16, TTShape({4, 4, 1}), {3, 3, 1}, 0, 2},
      {"interleaved spread", 8,
       shapeOf({interleavedDim(8, 4), TTDim(2, 2), TTDim(1, 1)}), {8, 2, 1}, 0,
       2},
      {"single after spread", 8, TTShape({4, 2, 1}), {8, 1, 1}, 0, 2},
      {"tile size 1 over tiles after a full dim", 4, TTShape({4, 1, 1}),
       {4, 5, 1}, 0, 2},
      {"two dims of tile size 1 over tiles", 4, TTShape({1, 1, 4}),
       {5, 3, 4}, 0, 2},
      {"tile size 1 over tiles, then a partial dim", 4, TTShape({1, 4, 1}),
       {5, 3, 1}, 0, 2},
  };
  for (const Refusal& r : refused) {
    SCOPED_TRACE(r.name);
    useContext(r.slots, 4);
    const DoubleTensor vals = distinctTensor(r.sizes);
    CTileTensor c = encrypt(r.shape, vals);
    EXPECT_EQ(
        messageOf<std::invalid_argument>([&] { c.flatten(r.start, r.end); }),
        "The given dimensions cannot be flatten");
    // Checked after the refusal because flatten works in place: a late failure could leave the
    // shape half changed over unchanged tiles.
    expectContent(c, vals, r.name);
  }

  useContext(8, 4);
  CTileTensor c = encrypt(TTShape({2, 4, 1}), distinctTensor({2, 8, 1}));
  // The end is exclusive, so (2, 2) is an empty range and (2, 1) a reversed one. Both are refused,
  // whereas (1, 2) names a single dimension and is accepted.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.flatten(2, 2); }),
            "In flatten, startDim must be < endDim");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.flatten(2, 1); }),
            "In flatten, startDim must be < endDim");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.flattenFullDims(1, 1); }),
            "In flatten, startDim must be < endDim");
  // With three dims, the last one in the range [1, 4) is dimension 3, and the message names that
  // one rather than the given end.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.flatten(1, 4); }),
            "Dimension 3 does not exist for this shape");
  // flattenFullDims lets just the first dimension of the range span tiles. Here dim 1 has 8
  // elements in tiles of 4, so its second half lies in another tile.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.flattenFullDims(0, 2); }),
            "All flattened dimensions after the first one must have external "
            "size 1");
  CTileTensor partial = encrypt(TTShape({2, 4, 1}), distinctTensor({2, 3, 1}));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { partial.flattenFullDims(0, 2); }),
            "All flattened dimensions after the first one must have no unused "
            "slots");
  CTileTensor il = encrypt(shapeOf({TTDim(2, 2), interleavedDim(4, 4),
                                    TTDim(1, 1)}),
                           distinctTensor({2, 4, 1}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { il.flattenFullDims(0, 2); })
                .rfind("Operation flatten is not applicable to ", 0),
            0u);

  // flattenFullDims merges a spread first dimension with full ones.
  CTileTensor spread = encrypt(TTShape({4, 2, 1}), distinctTensor({8, 2, 1}));
  // The 8 elements of dim 0 span two tiles, and dim 1 is full. Element {i, j} is thus at position
  // 2i + j, counted over both tiles, and the merged size is 16.
  spread.flattenFullDims(0, 2);
  EXPECT_EQ(spread.getShape().toString(), "[16/8, 1]");
  expectContent(spread, merged(distinctTensor({8, 2, 1}), 0, 2), "full dims");

  // A tile tensor needs two dimensions: merging the only two is refused,
  // with a message that says so, before anything changes.
  CTileTensor two = encrypt(TTShape({4, 2}), distinctTensor({3, 2}));
  EXPECT_THROW(two.flatten(0, 2), std::length_error);
  // Both methods have to respect the lower limit of two dimensions. The tensor is encrypted afresh
  // for each, so one cannot profit from the state the other left behind.
  for (bool full : {false, true}) {
    CTileTensor three =
        encrypt(TTShape({1, 2, 4}), distinctTensor({1, 2, 4}));
    EXPECT_EQ(messageOf<std::length_error>([&] {
                full ? three.flattenFullDims(0, 3) : three.flatten(0, 3);
              }),
              "In flatten, the result must keep at least two dimensions; add "
              "a dimension first");
    // These dims could otherwise be merged, so an unchanged shape shows that the limit is tested
    // before the merge begins.
    EXPECT_EQ(three.getShape().toString(), "[1, 2/2, 4/4]");
  }
  EXPECT_EQ(two.getShape().toString(), "[3/4, 2/2]");
}

TEST_F(CTileTensorShapeChangesTest, AddAndRemoveTrivialDims)
{
  CerrCapture quiet;
  useContext(4, 4);
  const DoubleTensor vals = distinctTensor({8, 3});
  CTileTensor c = encrypt(TTShape({4, 1}), vals);
  // Eight elements in tiles of 4, times three columns of tile size 1, make six tiles. Their slots
  // are kept so that both the adding and the removing can be compared tile by tile.
  std::vector<std::vector<double>> tiles;
  for (int i = 0; i < c.getNumUsedTiles(); ++i)
    tiles.push_back(slotsOf(c, i));

  // Without an argument the new dimension goes to the end; the argument of the next call is the
  // index it takes.
  c.addDim();
  EXPECT_EQ(c.getShape().toString(), "[8/4, 3, 1]");
  c.addDim(0);
  EXPECT_EQ(c.getShape().toString(), "[1, 8/4, 3, 1]");
  // An index beyond the number of dims is accepted and appends: after this call the shape is [1,
  // 8/4, 3, 1, 1]. The following call inserts at index 2, before the 3.
  c.addDim(7);
  c.addDim(2);
  EXPECT_EQ(c.getShape().toString(), "[1, 8/4, 1, 3, 1, 1]");
  // A trivial dimension adds a factor of 1 to the tile grid, so flat index i must still refer to
  // the same tile with the same slots.
  for (int i = 0; i < c.getNumUsedTiles(); ++i)
    EXPECT_EQ(slotsOf(c, i), tiles[i]) << "tile " << i;

  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.removeDim(1); }),
            "Cannot remove dimension: it must have original size 1 and tile "
            "size 1.");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.removeDim(6); }),
            "Dimension 6 does not exist for this shape");
  // Removed from the highest index to the lowest, because each removal shifts the dims behind it.
  // In ascending order, index 2 would name the dimension of size 3 once dim 0 was gone.
  for (int d : {5, 4, 2, 0})
    c.removeDim(d);
  EXPECT_EQ(c.getShape().toString(), "[8/4, 3]");
  expectContent(c, vals, "after adding and removing");
  for (int i = 0; i < c.getNumUsedTiles(); ++i)
    EXPECT_EQ(slotsOf(c, i), tiles[i]) << "tile " << i;

  // Dim 1 is trivial and would qualify, but a tile tensor must keep two dimensions, so the count
  // is what refuses it.
  CTileTensor two = encrypt(TTShape({4, 1}), distinctTensor({4, 1}));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { two.removeDim(1); }),
            "Number of dims is less than 3");
  // Size 1 alone is not enough: this dimension has tile size 2 and so takes up slots. Dropping it
  // would break the match between tile sizes and slots.
  CTileTensor halfTile = encrypt(TTShape({2, 2, 1}), distinctTensor({2, 1, 1}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { halfTile.removeDim(1); }),
            "Cannot remove dimension: it must have original size 1 and tile "
            "size 1.");
}

TEST_F(CTileTensorShapeChangesTest, SetDimInterleavedRelabelsOnly)
{
  CerrCapture quiet;
  useContext(8, 4);
  const DoubleTensor vals = distinctTensor({1, 5, 4});
  CTileTensor c = encrypt(TTShape({2, 1, 4}), vals);
  // Both dims have the same layout either way: with one element, or with one slot per tile, basic
  // and interleaved tiling put each element in the same tile and slot. The call can therefore
  // change the label without touching ciphertexts.
  c.setDimInterleaved(0, true);
  c.setDimInterleaved(1, true);
  EXPECT_EQ(c.getShape().toString(), "[1~/2, 5~, 4/4]");
  expectContent(c, vals, "interleaved");
  c.setDimInterleaved(1, false);
  c.setDimInterleaved(0, false);
  EXPECT_EQ(c.getShape().toString(), "[1/2, 5, 4/4]");
  expectContent(c, vals, "back");

  // Dim 2 has four elements in a tile of 4 and does not meet the condition above, so it is refused
  // even though it fits in one tile.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { c.setDimInterleaved(2, true); }),
            "setDimInterleaved - dim tile size must be 1.");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { c.setDimInterleaved(3, true); }),
            "Dimension 3 does not exist for this shape");

  // An interleaved dimension with more tiles than it needs keeps them.
  TTShape wide = shapeOf({interleavedDim(1, 2), TTDim(4, 4)});
  // One element is given two tiles, more than basic tiling would use. Clearing the label would
  // change the number of tiles, so the call has to refuse and leave the shape alone.
  wide.getDim(0).setInterleavedExternalSize(2);
  CTileTensor w(*he, wide);
  EXPECT_THROW(w.setDimInterleaved(0, false), std::invalid_argument);
  EXPECT_EQ(w.getShape(), wide);

  // In a diagonalized shape the first two dims are laid out together, so neither may change its
  // tiling separately. This is refused here without the tensor having been packed.
  TTShape diag = completeShape({4, 2}, {2, 4});
  diag.setDiagonalized(true);
  CTileTensor d(*he, diag);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { d.setDimInterleaved(1, true); }),
            "Setting interleaved is not supported for first and second "
            "dimensions of a diagonalized shapes");
}
