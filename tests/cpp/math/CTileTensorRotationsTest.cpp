// Rotations of ciphertext tile tensors along a dimension, on the mockup:
// values against numpy's roll computed here, the slot rotations and mask
// multiplications of each case, chain-index costs, pseudo-rotations and the
// refusals.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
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

class CTileTensorRotationsTest : public MockupTileTensorFixture
{
protected:
  // A context with a rotation key for every offset, so that the count of
  // rotations is the number of slot rotations asked for.
  void useContext(int slots, int depth)
  {
    // Hides the fixture's method of the same name, so tests of this class get the context with the
    // full set of rotation keys. The expected rotation counts below hold for this context.
    HeConfigRequirement req = mockuptest::mockupRequirement(slots, depth);
    req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
    std::vector<int> steps;
    // Slot rotations are cyclic, so steps 1 to slots - 1 also cover negative offsets: with 8
    // slots, -1 is the same as 7. Step 0 moves nothing and needs no key.
    for (int i = 1; i < slots; ++i)
      steps.push_back(i);
    req.publicFunctions.setRotationSteps(steps);
    // The order matters: the context must be initialised before an encoder is built on it, and the
    // encoder has to be replaced because the old one was made for the old context. Tensors
    // encrypted before this call belong to that context too, so tests encrypt afterwards.
    he = std::make_shared<MockupContext>();
    he->init(req);
    encoder = std::make_unique<TTEncoder>(*he);
  }

  int rotations() const { return count(RunStats::ROTATE); }
  // Counts plaintext multiplications. In these tests they come from masks, which blank out the
  // slots that a rotation moved to the wrong place.
  int maskProducts() const { return count(RunStats::MULTIPLY_PLAIN_RAW); }

};

// One rotation: a layout, the tensor sizes, the dimension and offset, and
// what it costs: whether a mask is used (one plaintext product per tile
// and one chain index) and the number of slot rotations over all tiles.
struct RotationCase
{
  std::string name;
  int slots;
  TTShape shape;
  std::vector<int> sizes;
  int dim;
  // May be any integer, beyond N or negative. A positive offset moves elements towards lower
  // indices: position i receives element i + rot, taken modulo the size.
  int rot;
  bool masked;
  int rotations;
};

} // namespace

TEST_F(CTileTensorRotationsTest, RotateAlongDimEqualsRoll)
{
  // In vec the first dimension fills the tile, so a slot rotation wraps inside it and the
  // dimension is rotatable. In wide, dim 1 shares the tile with two rows, so a slot rotation
  // carries elements from one row into the next.
  const TTShape vec = TTShape({4, 1});
  const TTShape wide = TTShape({2, 4});
  const TTShape il8 = shapeOf({interleavedDim(8, 4), TTDim(1, 1)});
  // Why the costs differ: in [2/2, 4/4] by 1, one slot rotation puts elements 1, 2, 3 in place but
  // brings element 0 of the other row into slot 3; a second rotation by -3 supplies the right one,
  // and a mask separates the two. A rotatable dimension over several tiles needs one rotation per
  // tile, since what wraps round is what the neighbouring tile needs.
  const std::vector<RotationCase> cases = {
      // Multiples of N: nothing at all happens.
      {"rot 0", 4, vec, {8, 1}, 0, 0, false, 0},
      {"rot N", 4, vec, {8, 1}, 0, 8, false, 0},
      {"rot -N", 4, vec, {8, 1}, 0, -8, false, 0},
      {"rot 3N", 4, vec, {8, 1}, 0, 24, false, 0},
      // Rotatable basic dimension over two tiles: masked.
      {"[8/4] by 1", 4, vec, {8, 1}, 0, 1, true, 2},
      {"[8/4] by -1", 4, vec, {8, 1}, 0, -1, true, 2},
      {"[8/4] by 5", 4, vec, {8, 1}, 0, 5, true, 2},
      {"[8/4] by -13", 4, vec, {8, 1}, 0, -13, true, 2},
      // Multiples of the tile size only move tiles.
      {"[8/4] by 4", 4, vec, {8, 1}, 0, 4, false, 0},
      {"[8/4] by 12", 4, vec, {8, 1}, 0, 12, false, 0},
      {"[12/2] by -4", 8, TTShape({2, 4}), {12, 3}, 0, -4, false, 0},
      // Tile size 1: tile k moves to (k - 2) mod 5.
      {"tile size 1, rot 7 over 5 tiles", 4, TTShape({1, 4}), {5, 4}, 0, 7,
       false, 0},
      // Rotatable with one tile: one slot rotation per tile, no mask.
      {"rotatable, one tile", 8, TTShape({4, 2}), {4, 2}, 0, 1, false, 1},
      {"fully duplicated dim 0 makes dim 1 rotatable", 8,
       wide.getWithDuplicatedDims({0}), {1, 4}, 1, 1, false, 1},
      // Rotatable with two or three tiles: masked.
      {"rotatable, two tiles", 8, TTShape({4, 2}), {8, 2}, 0, 3, true, 2},
      {"rotatable, three tiles of 2", 8, wide, {6, 4}, 0, 3, true, 3},
      // Not rotatable: two slot rotations per tile and a mask, even for a
      // single tile.
      {"[2/2, 4/4] by 1", 8, wide, {2, 4}, 1, 1, true, 2},
      {"[2/2, 4/4] by -1", 8, wide, {2, 4}, 1, -1, true, 2},
      {"[2/2, 8/4] by 3", 8, wide, {2, 8}, 1, 3, true, 4},
      {"[2/2, 8/4] by -5", 8, wide, {2, 8}, 1, -5, true, 4},
      {"[4/2, 8/4] by 1 (four tiles)", 8, wide, {4, 8}, 1, 1, true, 8},
      {"[2/2, 8/4, 2/2] middle dim by 1", 16, TTShape({2, 4, 2}), {2, 8, 2},
       1, 1, true, 4},
      // Interleaved and rotatable: tiles move, slots rotate by m strides.
      {"interleaved [8/4] by 1", 4, il8, {8, 1}, 0, 1, false, 1},
      {"interleaved [8/4] by 2", 4, il8, {8, 1}, 0, 2, false, 2},
      {"interleaved [8/4] by 3", 4, il8, {8, 1}, 0, 3, false, 2},
      {"interleaved [8/4] by -1", 4, il8, {8, 1}, 0, -1, false, 1},
      // Interleaved with one tile, not rotatable: the masked path.
      {"interleaved one tile, not rotatable", 8,
       shapeOf({TTDim(2, 2), interleavedDim(4, 4)}), {2, 4}, 1, 1, true, 2},
  };
  for (const RotationCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    useContext(rc.slots, 4);
    const DoubleTensor vals = distinctTensor(rc.sizes);
    CTileTensor c = encrypt(rc.shape, vals);
    // Shape and chain index are read before the in-place rotation, since afterwards they could no
    // longer be compared with the source.
    const TTShape before = c.getShape();
    const int ci = c.getChainIndex();
    he->startOperationCountTrack();
    c.rotateAlongDim(rc.dim, rc.rot);
    he->stopOperationCountTrack();
    EXPECT_EQ(c.getShape(), before);
    EXPECT_EQ(rotations(), rc.rotations);
    EXPECT_EQ(maskProducts(), rc.masked ? c.getNumUsedTiles() : 0);
    // A mask costs one chain index however many tiles there are, because their products are at the
    // same depth.
    EXPECT_EQ(c.getChainIndex(), ci - (rc.masked ? 1 : 0));
    // For multiples of N the total over all operation kinds must be zero, which is stricter than
    // the checks above. The remainder test also holds for negative offsets: -8 % 8 is 0 in C++.
    if (rc.rot % rc.sizes[rc.dim] == 0) {
      EXPECT_EQ(mockuptest::totalCount(*he), 0);
    }
    expectContent(c, rolled(vals, rc.dim, rc.rot), rc.name);
  }
}

TEST_F(CTileTensorRotationsTest, EveryOffsetOfEachLayoutEqualsRoll)
{
  struct Layout
  {
    std::string name;
    int slots;
    TTShape shape;
    std::vector<int> sizes;
    int dim;
  };
  // One layout for each way the rotation works: masked with one or two slot rotations,
  // interleaved, and pure tile moves for tile size 1. The three-dimensional ones add strides from
  // dims on either side.
  const std::vector<Layout> layouts = {
      {"rotatable over three tiles", 8, TTShape({4, 2}), {12, 2}, 0},
      {"not rotatable over two tiles", 8, TTShape({2, 4}), {3, 8}, 1},
      {"interleaved over three tiles", 8,
       shapeOf({interleavedDim(12, 4), TTDim(2, 2)}), {12, 2}, 0},
      {"tile size 1", 8, TTShape({2, 1, 4}), {2, 3, 4}, 1},
      {"first of three dims", 16, TTShape({4, 2, 2}), {8, 2, 2}, 0},
      {"last of three dims", 16, TTShape({2, 2, 4}), {2, 3, 8}, 2},
  };
  for (const Layout& l : layouts) {
    useContext(l.slots, 4);
    const DoubleTensor vals = distinctTensor(l.sizes);
    const CTileTensor src = encrypt(l.shape, vals);
    const int n = l.sizes[l.dim];
    // The range goes past two full turns downwards and three upwards, for n = 3 from -7 to 10. It
    // thus includes negative remainders, multiples of n and the offsets right next to them.
    for (int rot = -2 * n - 1; rot <= 3 * n + 1; ++rot) {
      const std::string what = l.name + ", rot " + std::to_string(rot);
      SCOPED_TRACE(what);
      // The get variant leaves src alone, so one encryption serves all offsets. The check after
      // the loop would reveal a rotation that changed shared tiles.
      const CTileTensor c = src.getRotateAlongDim(l.dim, rot);
      EXPECT_GE(c.getChainIndex(), src.getChainIndex() - 1);
      expectContent(c, rolled(vals, l.dim, rot), what);
    }
    expectContent(src, vals, l.name + ": the source is unchanged");
  }
}

TEST_F(CTileTensorRotationsTest, InterleavedRotationMovesAndRotatesTiles)
{
  // E = 2, t = 4: tile 0 goes to 1 rotated by one stride, tile 1 goes to 0
  // unrotated.
  useContext(4, 4);
  CTileTensor c = encrypt(shapeOf({interleavedDim(8, 4), TTDim(1, 1)}),
                          distinctTensor({8, 1}));
  // The slots are copied before the call because rotateAlongDim works in place and would overwrite
  // them.
  const std::vector<double> t0 = slotsOf(c, 0);
  const std::vector<double> t1 = slotsOf(c, 1);
  c.rotateAlongDim(0, 1);
  // Tile 1 holds positions 1, 3, 5, 7, which become 0, 2, 4, 6: the same in-tile indices, so no
  // slot moves. Tile 0 holds 0, 2, 4, 6, and its element 0 wraps to position 7, the last index of
  // tile 1.
  EXPECT_EQ(slotsOf(c, 0), t1);
  EXPECT_EQ(slotsOf(c, 1), (std::vector<double>{t0[1], t0[2], t0[3], t0[0]}));
}

TEST_F(CTileTensorRotationsTest, PseudoRotationKeepsWhatItGuarantees)
{
  struct Layout
  {
    std::string name;
    int slots;
    TTShape shape;
    std::vector<int> sizes;
    int dim;
    // Whether a real move is expected to mark the unused slots as unknown. This is so when the
    // dimension has unused slots, since old elements are rotated into them; a full dimension has
    // none to mark.
    bool marksUnknown;
  };
  const std::vector<Layout> layouts = {
      {"rotatable with unused slots", 8, TTShape({4, 2}), {3, 2}, 0, true},
      {"not rotatable with unused slots", 8, TTShape({2, 4}), {2, 3}, 1, true},
      {"not rotatable, full", 8, TTShape({2, 4}), {2, 4}, 1, false},
      {"interleaved over two tiles with unused slots", 8,
       shapeOf({interleavedDim(5, 4), TTDim(2, 2)}), {5, 2}, 0, true},
      {"tile size 1", 4, TTShape({1, 4}), {3, 4}, 0, false},
  };
  for (const Layout& l : layouts) {
    useContext(l.slots, 4);
    const DoubleTensor vals = distinctTensor(l.sizes);
    const CTileTensor src = encrypt(l.shape, vals);
    const int n = l.sizes[l.dim];
    for (int rot = -n; rot <= n; ++rot) {
      const std::string what = l.name + ", rot " + std::to_string(rot);
      SCOPED_TRACE(what);
      he->startOperationCountTrack();
      const CTileTensor c = src.getPseudoRotateAlongDim(l.dim, rot);
      he->stopOperationCountTrack();
      // A pseudo-rotation saves the mask, and with it the chain index, by giving up on elements
      // that would wrap round. It needs at most one slot rotation per tile.
      EXPECT_EQ(maskProducts(), 0);
      EXPECT_LE(rotations(), c.getNumUsedTiles());
      EXPECT_EQ(c.getChainIndex(), src.getChainIndex());
      // Offsets -n, 0 and n change nothing, so the unused slots must remain known zeros in those
      // cases.
      const bool moved = rot % n != 0;
      EXPECT_EQ(c.getShape().getDim(l.dim).getAreUnusedSlotsUnknown(),
                moved && l.marksUnknown);
      const DoubleTensor got = encoder->decryptDecodeDouble(c);
      forEachIndex(l.sizes, [&](const Index& i) {
        const int from = i[l.dim] + rot;
        // Only positions whose source lies inside the dimension are guaranteed. With n = 3 and rot
        // = 1, positions 0 and 1 are compared, while position 2 would read element 3 and is
        // skipped.
        if (from < 0 || from >= n)
          return;
        Index s = i;
        s[l.dim] = from;
        EXPECT_DOUBLE_EQ(valueAt(got, i), valueAt(vals, s));
      });
      EXPECT_LE(c.assertIntegrity(1e-6), 1e-6);
    }
    expectContent(src, vals, l.name + ": the source is unchanged");
  }

  // N = 3, t = 4 by 1: the former unused slot moves into position 2.
  useContext(4, 4);
  CTileTensor v = encrypt(TTShape({4, 1}), distinctTensor({3, 1}));
  const std::vector<double> before = slotsOf(v, 0);
  // The expectation below places this zero at position 2, so it has to be zero to begin with.
  ASSERT_EQ(before[3], 0.0);
  v.pseudoRotateAlongDim(0, 1);
  EXPECT_EQ(slotsOf(v, 0),
            (std::vector<double>{before[1], before[2], 0.0, before[0]}));
  // The size stays 3 although position 2 now holds the old unused slot, and element 0 has moved to
  // slot 3. The question mark records that the unused slot is no longer zero.
  EXPECT_EQ(v.getShape().toString(), "[3?/4, 1]");
}

TEST_F(CTileTensorRotationsTest, RefusalsCarryTheirMessagesAndChangeNothing)
{
  CerrCapture quiet;
  useContext(8, 4);
  const DoubleTensor vals = distinctTensor({2, 7});
  // Seven elements in two tiles of 4 leave position 7 unused. A true rotation would pull that gap
  // in among the elements, hence the refusal for offsets that are not multiples of 7.
  CTileTensor unused = encrypt(TTShape({2, 4}), vals);
  // A multiple of N is accepted even with unused slots.
  he->startOperationCountTrack();
  unused.rotateAlongDim(1, 14);
  unused.rotateAlongDim(1, -7);
  he->stopOperationCountTrack();
  EXPECT_EQ(mockuptest::totalCount(*he), 0);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { unused.rotateAlongDim(1, 1); }),
            "Can not rotate along a dimension with unused slots");
  // Elements crossing from one tile into the next would need a mask to be separated, and a
  // pseudo-rotation does without one, so a basic dimension must fit in a single tile.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { unused.pseudoRotateAlongDim(1, 1); }),
            "pseudo-rotation failed: When the rotated dimension is not "
            "interleaved, it must have an external size of 1");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { unused.rotateAlongDim(2, 1); }),
            "Dimension 2 does not exist for this shape");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { unused.pseudoRotateAlongDim(-1, 1); }),
            "Dimension -1 does not exist for this shape");
  expectContent(unused, vals, "after the refusals");

  // Dim 1 is interleaved over two tiles but shares each tile with dim 0. Moving whole tiles needs
  // slot rotations that wrap inside the dimension, and here they would run into the other row.
  CTileTensor il = encrypt(shapeOf({TTDim(2, 2), interleavedDim(8, 4)}),
                           distinctTensor({2, 8}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { il.rotateAlongDim(1, 1); }),
            "Rotations along an interleaved dimension are only supported if "
            "the rotated dimension has an external size of 1 or if it is the "
            "first non trivial dimension");
  expectContent(il, distinctTensor({2, 8}), "interleaved after the refusal");

  // Duplicated and unknown dimensions fail the packing check; the
  // pseudo-rotation accepts unknown unused slots.
  CTileTensor dup = encrypt(TTShape({2, 4}).getWithDuplicatedDims({0}),
                            distinctTensor({1, 4}));
  // The message continues after this prefix, so rfind from position 0 is used to test just how it
  // starts.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { dup.rotateAlongDim(0, 1); })
                .rfind("Operation rotateAlongDim is not applicable to ", 0),
            0u);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { dup.pseudoRotateAlongDim(0, 1); })
                .rfind("Operation pseudoRotateAlongDim is not applicable to ",
                       0),
            0u);
  CTileTensor unknown = encrypt(TTShape({2, 4}), distinctTensor({2, 3}));
  unknown.setDimUnknown(1);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { unknown.rotateAlongDim(1, 1); })
                .rfind("Operation rotateAlongDim is not applicable to ", 0),
            0u);
  // Unknown slots do no harm here, because the result makes no promise about positions fed from
  // outside the dimension. Position {1, 0} reads element {1, 1}, which is inside, and so must be
  // right.
  unknown.pseudoRotateAlongDim(1, 1);
  EXPECT_DOUBLE_EQ(valueAt(encoder->decryptDecodeDouble(unknown), {1, 0}),
                   valueAt(distinctTensor({2, 3}), {1, 1}));

  // The dimension is full and the offset valid, so the missing ciphertexts are the sole reason
  // left for the two refusals.
  CTileTensor unpacked(*he, completeShape({2, 4}, {2, 4}));
  EXPECT_EQ(
      messageOf<std::runtime_error>([&] { unpacked.rotateAlongDim(1, 1); }),
      "This tile tensor has not been packed");
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { unpacked.pseudoRotateAlongDim(1, 1); }),
            "This tile tensor has not been packed");
}

TEST_F(CTileTensorRotationsTest, TilePermutationsCheckTheirLists)
{
  useContext(4, 4);
  CTileTensor c = encrypt(TTShape({1, 4}), distinctTensor({3, 4}));
  const std::vector<double> t0 = slotsOf(c, 0);
  const std::vector<double> t2 = slotsOf(c, 2);
  // Entry k is the target of tile k: tile 0 goes to place 2 and tile 2 to place 1. Reading the
  // list the other way round, as sources, would give a different order.
  c.permuteTiles({2, 0, 1});
  EXPECT_EQ(slotsOf(c, 2), t0);
  EXPECT_EQ(slotsOf(c, 1), t2);
  // The lists are too short, have a duplicate, or have an entry above or below the valid range.
  // Accepting one would lose a tile or write outside the tensor.
  for (const std::vector<int>& bad : std::vector<std::vector<int>>{
           {0, 1}, {0, 1, 1}, {0, 1, 3}, {-1, 0, 1}})
    EXPECT_THROW(c.permuteTiles(bad), std::invalid_argument);
  // The offsets list is one entry short for three tiles. The refusal must come before any tile
  // moves, which the next check confirms.
  EXPECT_THROW(c.doRotations({0, 1, 2}, {0, 0}), std::invalid_argument);
  EXPECT_EQ(slotsOf(c, 2), t0);

  // Targets and offsets are both indexed by the source tile. Tile 2, which holds the former tile 0
  // after the permutation above, moves to place 0 and is rotated by one slot.
  c.doRotations({1, 2, 0}, {0, 0, 1});
  EXPECT_EQ(slotsOf(c, 0), (std::vector<double>{t0[1], t0[2], t0[3], t0[0]}));

  std::vector<int> targets;
  std::vector<int> offsets;
  CTileTensor il = encrypt(shapeOf({TTDim(1, 1), interleavedDim(12, 4)}),
                           distinctTensor({1, 12}));
  // This call just computes the two lists. With E = 3, tile k goes to (k - 4) mod 3 and rotates by
  // -floor((k - 4) / 3): for k = 0, -4 gives target 2 and offset 2. C++ division truncates towards
  // zero and would give 1 here, so the floor matters.
  il.prepareRotateOffsets(targets, offsets, 1, 4);
  // k - 4 for k = 0, 1, 2: moves to 2, 0, 1, slots rotate by 2, 1, 1.
  EXPECT_EQ(targets, (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(offsets, (std::vector<int>{2, 1, 1}));
}
