/*
 * Walks the tiles and slots of many tile tensor shapes with TTIterator and checks what it reports
 * against referenceSlot, a second source of the same facts, and against placements worked out by
 * hand. here condenses the iterator's position into a Slot and expectSlot compares it, while
 * usedSlotsByIterator gathers the slots met by nextUsedInTile. The iterator keeps its position
 * between calls: a step past the last slot or tile returns false and wraps to 0, and the loops
 * rely on both. The later tests cover a split tile, the printed text and the errors.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "hebase/utils/Assertions.h"
#include "math/TTIterator.h"
#include "math/TTShape.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"
#include "support/TileLayouts.h"

using namespace kestrova;

namespace {

struct Slot
{
  int tile, slot, originalPos;
  bool used, unknown;
};

// What the iterator reports at its current position.
Slot here(const TTIterator& it)
{
  // getOriginalPos is asked for a used slot alone; -1 stands for no element, and referenceSlot has
  // to use the same -1 for the comparison in expectSlot to hold.
  return {it.getExternalPos(), it.getInternalPos(),
          it.isUsed() ? it.getOriginalPos() : -1, it.isUsed(), it.isUnknown()};
}

void expectSlot(const TTShape& shape, const TTIterator& it, int tile, int slot)
{
  // tile and slot are the caller's own counts, so a skipped or repeated step of the iterator shows
  // up here.
  const SlotContent ref = referenceSlot(shape, tile, slot);
  const Slot got = here(it);
  EXPECT_EQ(got.tile, tile);
  EXPECT_EQ(got.slot, slot);
  EXPECT_EQ(got.used, ref.used) << "tile " << tile << " slot " << slot;
  EXPECT_EQ(got.unknown, ref.unknown) << "tile " << tile << " slot " << slot;
  EXPECT_EQ(got.originalPos, ref.originalPos)
      << "tile " << tile << " slot " << slot;
  EXPECT_NO_THROW(it.assertEquals(slot, tile, ref.originalPos, ref.used,
                                  ref.unknown));
}

// The used slots of a tile, in order, walked the way callers do: slot 0 when
// used, then nextUsedInTile; a diagonalized tile is walked from slot 0 on.
std::vector<int> usedSlotsByIterator(TTIterator& it, const TTShape& shape,
                                     int tile)
{
  it.setTile(tile);
  std::vector<int> res;
  // In a tile that is not diagonalized, slot 0 has the lowest index of each dim, so if it is
  // unused the whole tile is empty. A diagonalized tile may start unused and still hold elements,
  // so the walk goes on.
  if (it.isUsed())
    res.push_back(it.getInternalPos());
  else if (!shape.isDiagonalized())
    return res;
  while (it.nextUsedInTile()) {
    EXPECT_TRUE(it.isUsed());
    res.push_back(it.getInternalPos());
  }
  EXPECT_EQ(it.getInternalPos(), 0);
  return res;
}

} // namespace

TEST(TTIteratorTest, LayoutTableAgreesWithReference)
{
  for (const TileLayout& layout : tileLayoutTable()) {
    SCOPED_TRACE(layout.name + " " + layout.shape.toString());
    const TTShape& shape = layout.shape;
    const int numTiles = shape.getNumUsedTiles();
    const int numSlots = shape.getNumSlotsInTile();
    const int numElements = shape.getNumOriginalSlots();
    // Distance in original positions between the two elements packed into one slot: the first dim
    // runs fastest, so it is the product of the sizes before the packed dim, 3 for [3/2, 8(c)/4].
    // 0 means no dim is packed.
    const int imagOffset =
        shape.getComplexPackedDim() >= 0
            ? [&] {
                int step = 1;
                for (int d = 0; d < shape.getComplexPackedDim(); ++d)
                  step *= shape.getDim(d).getOriginalSize();
                return step;
              }()
            : 0;
    std::vector<int> hits(numElements, 0);

    TTIterator it(shape);
    int tile = 0;
    do {
      int slot = 0;
      do {
        expectSlot(shape, it, tile, slot);
        if (it.isUsed()) {
          ++hits.at(it.getOriginalPos());
          if (imagOffset > 0 && shape.getDim(shape.getComplexPackedDim())
                                        .getOriginalSize() > 1) {
            EXPECT_EQ(it.getOriginalComplexPackedImaginaryPos(),
                      it.getOriginalPos() + imagOffset);
            ++hits.at(it.getOriginalComplexPackedImaginaryPos());
          }
        }
        ++slot;
      } while (it.nextInTile());
      EXPECT_EQ(slot, numSlots);
      ++tile;
    } while (it.nextTile());
    EXPECT_EQ(tile, numTiles);
    EXPECT_EQ(it.getExternalPos(), 0);
    EXPECT_EQ(it.getInternalPos(), 0);

    // Every element is placed; exactly once unless a dim is duplicated.
    for (int e = 0; e < numElements; ++e) {
      EXPECT_GE(hits[e], 1) << "element " << e;
      if (!shape.includesDuplicatedSlots()) {
        EXPECT_EQ(hits[e], 1) << "element " << e;
      }
    }

    // nextUsedInTile visits exactly the used slots, tiles in any order.
    TTIterator walker(shape);
    // The one walker is reused from the last tile to the first, so state left over from an earlier
    // tile would spoil a later result.
    for (int t = numTiles - 1; t >= 0; --t) {
      std::vector<int> expected;
      for (int s = 0; s < numSlots; ++s)
        if (referenceSlot(shape, t, s).used)
          expected.push_back(s);
      EXPECT_EQ(usedSlotsByIterator(walker, shape, t), expected) << "tile " << t;
    }

    // A copy taken mid-tile goes on exactly like the original.
    TTIterator a(shape);
    a.setTile(numTiles - 1);
    a.nextInTile();
    TTIterator b(a);
    TTIterator c(shape);
    c = a;
    do {
      EXPECT_EQ(here(b).slot, here(a).slot);
      EXPECT_EQ(here(b).originalPos, here(a).originalPos);
      EXPECT_EQ(here(c).originalPos, here(a).originalPos);
      b.nextInTile();
      c.nextInTile();
    } while (a.nextInTile());
  }
}

TEST(TTIteratorTest, PlacementExamples)
{
  // [3/4]: slot 3 unused, known unless the dim says otherwise.
  {
    TTShape s = completeShape({3}, {4});
    TTIterator it(s);
    for (int slot = 0; slot < 3; ++slot) {
      EXPECT_TRUE(it.isUsed());
      EXPECT_EQ(it.getOriginalPos(), slot);
      it.nextInTile();
    }
    EXPECT_FALSE(it.isUsed());
    EXPECT_FALSE(it.isUnknown());
    TTShape u = shapeOf({TTDim(3, 4, 1, true)});
    TTIterator iu(u);
    iu.nextInTile();
    iu.nextInTile();
    iu.nextInTile();
    EXPECT_TRUE(iu.isUnknown());
  }
  // [10/4]: tile 2 holds 8 and 9; nothing used after slot 1.
  {
    TTShape s = completeShape({10}, {4});
    TTIterator it(s);
    it.setTile(2);
    EXPECT_EQ(it.getOriginalPos(), 8);
    ASSERT_TRUE(it.nextUsedInTile());
    EXPECT_EQ(it.getInternalPos(), 1);
    EXPECT_EQ(it.getOriginalPos(), 9);
    EXPECT_FALSE(it.nextUsedInTile());
  }
  // 10~/4: tile 1 holds 1, 4, 7.
  {
    // Ten elements in tiles of 4 take 3 tiles, so interleaving puts element 1 + 3s in slot s of
    // tile 1; slot 3 would be element 10, which does not exist.
    TTShape s = shapeOf({TTDim(10, 4, 1, false, true)});
    TTIterator it(s);
    it.setTile(1);
    std::vector<int> got;
    do
      got.push_back(it.isUsed() ? it.getOriginalPos() : -1);
    while (it.nextInTile());
    EXPECT_EQ(got, (std::vector<int>{1, 4, 7, -1}));
  }
  // [2/2, 3/4]: element (i, k) at slot 4i + k, original position i + 2k.
  {
    TTShape s = completeShape({2, 3}, {2, 4});
    TTIterator it(s);
    // Slots run with the last dim fastest, original positions with the first: (1, 2) is slot 6 but
    // position 1 + 2 * 2 = 5.
    for (int i = 0; i < 2; ++i)
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(it.getInternalPos(), 4 * i + k);
        EXPECT_EQ(it.getLogicalCurrent(), (std::vector<int>{i, k}));
        EXPECT_EQ(it.isUsed(), k < 3);
        if (k < 3) {
          EXPECT_EQ(it.getOriginalPos(), i + 2 * k);
        }
        it.nextInTile();
      }
  }
  // */4: four used slots reading one element.
  {
    TTShape s = shapeOf({TTDim(3, 1), TTDim(1, 4, 4)});
    TTIterator it(s);
    it.setTile(2);
    do {
      EXPECT_TRUE(it.isUsed());
      EXPECT_EQ(it.getOriginalPos(), 2);
    } while (it.nextInTile());
  }
  // [3/2, 8(c)/4]: slot j reads elements 2j and 2j + 1 of the packed dim
  // (tile 1 starts at element 2 of dim 0).
  {
    // Packing halves the slots needed for 8 elements to 4. At j = 1 the slot holds positions 2 + 3
    // * 2 = 8 and 2 + 3 * 3 = 11.
    TTShape s = shapeOf({TTDim(3, 2), TTDim(8, 4, 1, false, false, true)});
    TTIterator it(s);
    it.setTile(1);
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(it.getOriginalPos(), 2 + 3 * (2 * j));
      EXPECT_EQ(it.getOriginalComplexPackedImaginaryPos(), 2 + 3 * (2 * j + 1));
      it.nextInTile();
    }
  }
  // 2~3/2: tile 2 holds nothing, also after a second setTile.
  {
    TTDim d(2, 2, 1, false, true);
    // With a step of 3 tiles, elements 0 and 1 are the first slots of tiles 0 and 1, and tile 2
    // would start at element 2, past the end.
    d.setInterleavedExternalSize(3);
    TTShape s = shapeOf({d});
    TTIterator it(s);
    for (int t : {0, 1}) {
      it.setTile(t);
      EXPECT_TRUE(it.isUsed());
      EXPECT_EQ(it.getOriginalPos(), t);
      EXPECT_FALSE(it.nextUsedInTile());
    }
    for (int rep = 0; rep < 2; ++rep) {
      it.setTile(2);
      EXPECT_FALSE(it.isUsed());
    }
  }
  // [ (d)8/2, 4/4]: slot 1 of tile 3 holds element (2, 3); the used slots of
  // such a tile are visited one by one.
  {
    TTShape s = completeShape({8, 4}, {2, 4});
    s.setDiagonalized(true);
    EXPECT_EQ(s.getExternalSizes(), (std::vector<int>{4, 1}));
    TTIterator it(s);
    it.setTile(3);
    ASSERT_TRUE(it.nextUsedInTile());
    EXPECT_EQ(it.getInternalPos(), 1);
    EXPECT_EQ(it.getLogicalCurrent(), (std::vector<int>{2, 3}));
    EXPECT_EQ(it.getOriginalPos(), 2 + 8 * 3);
    // Slot 1 was reached above, so the count goes on from slot 2 and ends at 8, the number of
    // slots in a 2 x 4 tile.
    int visited = 2;
    while (it.nextUsedInTile())
      EXPECT_EQ(it.getInternalPos(), visited++);
    EXPECT_EQ(visited, 8);
  }
  // setExternalIndex moves to slot 0 of the tile it names.
  {
    TTShape s = completeShape({5, 6}, {2, 4});
    TTIterator it(s);
    it.nextInTile();
    // The arguments are a dim and a tile index in it. The tile grid is 3 x 2 with the first dim
    // fastest, so index 1 in dim 1 is tile 0 + 3 * 1 = 3, which starts at element (0, 4), position
    // 20.
    it.setExternalIndex(1, 1);
    EXPECT_EQ(it.getExternalPos(), 3);
    EXPECT_EQ(it.getInternalPos(), 0);
    EXPECT_EQ(it.getOriginalPos(), 5 * 4);
  }
}

TEST(TTIteratorTest, SplitTileKeepsEverySlot)
{
  // Splitting a tile between two dims moves no element to another slot.
  TTShape before = completeShape({5}, {16});
  TTShape after = before;
  after.splitDimTile(0, 2, 8);
  TTIterator a(before), b(after);
  do {
    EXPECT_EQ(a.getInternalPos(), b.getInternalPos());
    EXPECT_EQ(a.isUsed(), b.isUsed());
    if (a.isUsed()) {
      EXPECT_EQ(a.getOriginalPos(), b.getOriginalPos());
    }
    // This check also makes the step: each iterator advances once per round, and the loop ends
    // when a wraps to slot 0.
    EXPECT_EQ(a.nextInTile(), b.nextInTile());
  } while (a.getInternalPos() != 0);
}

TEST(TTIteratorTest, PrintingAndSelfCheck)
{
  TTShape s = shapeOf({TTDim(3, 4, 1, true)});
  TTIterator it(s);
  it.nextInTile();
  it.nextInTile();
  it.nextInTile();
  std::ostringstream out;
  out << it;
  // Slot 3 lies past the size of 3, so the original part still shows element 2, and the logical
  // position is marked F for not valid.
  EXPECT_EQ(out.str(), "Tile tensor iterator: Shape=[3?/4]\n"
                       "    Internal: TensorIterator for [4]\n"
                       "\tCurrent indices: [3]\n"
                       "\tPos: 3\n"
                       "    External: TensorIterator for [1]\n"
                       "\tCurrent indices: [0]\n"
                       "\tPos: 0\n"
                       "    Original: TensorIterator for [3]\n"
                       "\tCurrent indices: [2]\n"
                       "\tPos: 2\n"
                       "    logical at tile start:[0]\n"
                       "    logical current: [3]\n"
                       "    logical valid: F\n"
                       "    invalid/unknowns: 1 / 1\n");

  testing::internal::CaptureStdout();
  // The iterator is at slot 3, not 2, and nothing else is reported: 5 is not compared because the
  // slot is expected to be unused.
  const std::string msg = messageOf<std::runtime_error>(
      [&] { it.assertEquals(2, 0, 5, false, true); });
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(msg, "TTIterator assertion failed: Expecting internal pos=2\n");
  EXPECT_EQ(printed, out.str() + "\nERROR: Expecting internal pos=2\n\n");
  // The original position is compared only for a used slot.
  testing::internal::CaptureStdout();
  // All mismatches are gathered into one message. The expected flag decides about the original
  // position: the iterator's slot is unused, yet 7 is compared because used is passed as true.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { it.assertEquals(1, 1, 7, true, false); }),
            "TTIterator assertion failed: Expecting internal pos=1\n"
            "Expecting external pos=1\nExpecting used=1\n"
            "Expecting unknown=0\nExpecting original pos=7\n");
  testing::internal::GetCapturedStdout();

  // A shape built from tile sizes alone has no original sizes yet and cannot be walked.
  EXPECT_THROW(TTIterator(TTShape({4, 2})), assert_error);
  EXPECT_THROW(it.setTile(1), std::out_of_range);
  EXPECT_THROW(it.setExternalIndex(0, 1), std::out_of_range);
}
