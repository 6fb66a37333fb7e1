// Slot permutations of ciphertext tile tensors on the mockup: results
// against indexing computed by the test, rotation groups, masks and chain
// indexes, duplicated destinations, and the refusals of every form.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/RunStats.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PermutationUtils.h"
#include "math/TTPermutator.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/MockupTileTensorFixture.h"
#include "support/RowMajor.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

using FID = FlatIndexDetails;

// Distinct values 1 + k + k / 8 in row-major order.
DoubleTensor ramp(const std::vector<int>& sizes)
{
  // No value is 0, so an element that was moved can't be taken for a cleared slot, and eighths are
  // exact in binary, which lets the tests compare decoded values with EXPECT_EQ: 1, 2.125, 3.25
  // and so on.
  DoubleTensor t(sizes);
  for (int k = 0; k < productOf(sizes); ++k)
    elementAt(t, rowMajorIndexOf(k, sizes)) = 1 + k + k / 8.0;
  return t;
}

// result[key] = src[value] for every entry of the map, 0 elsewhere.
DoubleTensor indexed(const DoubleTensor& src,
                     const CoordinatePermutation& map,
                     const std::vector<int>& dstSizes)
{
  DoubleTensor res(dstSizes);
  // The zeros come first: a partial map names just some of the elements, and the loop after this
  // one overwrites those.
  for (int k = 0; k < productOf(dstSizes); ++k)
    elementAt(res, rowMajorIndexOf(k, dstSizes)) = 0;
  for (const auto& e : map)
    elementAt(res, e.first) = elementAt(src, e.second);
  return res;
}

// These texts are compared whole with the thrown message, so a change of wording in TTPermutator
// has to be made here as well.
const std::string kOneNotAnother =
    "The destination shape of TTPermutator has a duplicated dimension in "
    "which, for slots that should contain the same value, the permutation "
    "defines mapping to one and not to another";
const std::string kTwoSources =
    "The destination shape of TTPermutator has a duplicated dimension in "
    "which, for slots that should contain the same value, the permutation "
    "defines mappings from two different slots in the original tensor of "
    "the source";

// The expected costs of a run are derived from the permutator's own groups: groupRotations gives
// the rotations it has to make and groupTilePairs the number of masks. apply supplies the counts
// they are compared with.
class TTPermutatorTest : public MockupTileTensorFixture
{
protected:
  // Runs the permutator with counting on; returns the result.
  CTileTensor apply(const TTPermutator& p)
  {
    CTileTensor res(*he);
    he->startOperationCountTrack();
    // Counting covers getPermutation alone, not work done while the permutator was built. Each
    // start begins a new count, so a test reads the counts of its latest apply.
    p.getPermutation(res);
    he->stopOperationCountTrack();
    return res;
  }

  // The number of distinct (group, destination tile) pairs of a permutator.
  static int groupTilePairs(const TTPermutator& p)
  {
    int n = 0;
    for (const auto& g : p.getRotationDetailsMap())
      n += static_cast<int>(g.second.size());
    return n;
  }

  // The distinct non-zero rotation offsets of the groups, ascending.
  static std::vector<int> groupRotations(const TTPermutator& p)
  {
    // Groups can share an offset, as the two groups of the identity test below do, and the set
    // keeps one of each.
    std::set<int> offsets;
    for (const auto& g : p.getRotationDetailsMap())
      if (g.first.rotation != 0)
        offsets.insert(g.first.rotation);
    return std::vector<int>(offsets.begin(), offsets.end());
  }
};

TEST_F(TTPermutatorTest, RandomCoordinateMapEqualsIndexing)
{
  struct Case
  {
    std::string name;
    TTShape srcShape;
    std::vector<int> srcSizes;
    TTShape dstShape;
    std::vector<int> dstSizes;
    unsigned seed;
    int unmapped; // how many destination elements the map leaves out
  };
  // The three layouts all have tiles of 16 slots. In the last case 24 - 5 = 19 destination
  // elements get a source, and the other five must come out as 0.
  const std::vector<Case> cases = {
      {"shuffle within [8/4, 4/4]", TTShape({4, 4}), {8, 4},
       completeShape({8, 4}, {4, 4}), {8, 4}, 7, 0},
      {"into a transposed layout", TTShape({4, 4}), {8, 4},
       completeShape({4, 8}, {2, 8}), {4, 8}, 11, 0},
      {"partial, three-dim destination", TTShape({4, 4}), {8, 3},
       completeShape({3, 2, 4}, {2, 2, 4}), {3, 2, 4}, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleTensor x = ramp(c.srcSizes);
    CTileTensor src = encrypt(c.srcShape, x);
    const int ci = src.getChainIndex();
    std::vector<int> order(productOf(c.srcSizes));
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = static_cast<int>(i);
    // The fixed seed makes a run repeatable. Another standard library may shuffle differently,
    // which does no harm because the expected result is computed from the same map.
    std::shuffle(order.begin(), order.end(), std::mt19937(c.seed));
    CoordinatePermutation map;
    // The first n destination elements in row-major order take sources from the shuffled list, so
    // n must not exceed the source's element count, and no source is used twice.
    const int n = productOf(c.dstSizes) - c.unmapped;
    for (int k = 0; k < n; ++k)
      map[rowMajorIndexOf(k, c.dstSizes)] = rowMajorIndexOf(order[k], c.srcSizes);

    const TTPermutator p(src, map, c.dstShape);
    EXPECT_TRUE(p.consumesChainIndex());
    const CTileTensor res = apply(p);
    EXPECT_EQ(res.getShape(), c.dstShape);
    // The masks are applied side by side, one per group and tile, and so cost a single chain index
    // together.
    EXPECT_EQ(res.getChainIndex(), ci - 1);
    expectContent(res, indexed(x, map, c.dstSizes), c.name);
    // One rotation per group (rotation 0 needs none; the mockup counts a
    // rotation as the key rotations that compose it, so the offsets are
    // compared), one mask per group and destination tile.
    EXPECT_EQ(he->getRunStats()->getRotations(), groupRotations(p));
    EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), groupTilePairs(p));
    // The same permutator gives the same result again.
    CTileTensor again(*he);
    p.getPermutation(again);
    expectContent(again, indexed(x, map, c.dstSizes), c.name + " again");
    expectContent(src, x, "source untouched");
  }
}

TEST_F(TTPermutatorTest, IdentityOfFullTilesNeedsNoMask)
{
  const DoubleTensor x = ramp({8, 4});
  CTileTensor src = encrypt(TTShape({4, 4}), x);
  const int ci = src.getChainIndex();
  const CoordinatePermutation id =
      PermutationUtils::getIdentityPermutation({8, 4});

  const TTPermutator p(src, id, src.getShape());
  EXPECT_FALSE(p.consumesChainIndex());
  ASSERT_EQ(p.getRotationDetailsMap().size(), 2u);
  for (const auto& g : p.getRotationDetailsMap())
    EXPECT_EQ(g.first.rotation, 0);
  const CTileTensor res = apply(p);
  EXPECT_EQ(count(RunStats::ROTATE), 0);
  // One group fills all slots of its tile, so there is nothing to clear and no chain index is
  // spent.
  EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), 0);
  EXPECT_EQ(res.getChainIndex(), ci);
  expectContent(res, x, "identity");

  // The multiplier is applied through the mask, so a full tile now needs one too: two
  // multiplications for two tiles, and one chain index less.
  const TTPermutator twice(src, id, src.getShape(), 2.0);
  EXPECT_TRUE(twice.consumesChainIndex());
  const CTileTensor doubled = apply(twice);
  EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), 2);
  EXPECT_EQ(doubled.getChainIndex(), ci - 1);
  DoubleTensor x2 = x;
  x2.multiplyScalar(2);
  expectContent(doubled, x2, "doubled");

  // Multiplier 0 is never 1: every tile is masked to zero.
  const TTPermutator zero(src, id, src.getShape(), 0.0);
  EXPECT_TRUE(zero.consumesChainIndex());
}

TEST_F(TTPermutatorTest, UnnamedSlotsAndTilesHoldZero)
{
  // Dim 0: original size 2, tile size 4, interleaved over 3 tiles. Element
  // 1 of it lies in tile 1 at slot 0; tile 2 holds nothing.
  TTDim il(2, 4, 1, false, true);
  // Two elements in tiles of 4 would need one tile; the external size of 3 spreads them to tiles 0
  // and 1 instead.
  il.setInterleavedExternalSize(3);
  const TTShape dst = shapeOf({il, TTDim(4, 4)});
  // Entry i + 2k describes element (i, k), with the first dim fastest, and FID takes the tile
  // before the slot: entry 6 is (0, 3), in slot 3 of tile 0.
  const std::vector<FID> slots = TTPermutator::mapFlatToDetails(dst);
  ASSERT_EQ(slots.size(), 8u);
  EXPECT_EQ(slots[1], FID(1, 0));
  EXPECT_EQ(slots[0 + 2 * 3], FID(0, 3));

  const DoubleTensor x = ramp({4, 4});
  CTileTensor src = encrypt(TTShape({4, 4}), x);
  const int ci = src.getChainIndex();
  CoordinatePermutation map;
  map[{1, 0}] = {3, 3};
  map[{0, 2}] = {0, 1};
  const TTPermutator p(src, map, dst);
  const CTileTensor res = apply(p);
  ASSERT_EQ(res.getNumUsedTiles(), 3);
  EXPECT_EQ(res.getChainIndex(), ci - 1);
  const Encoder& enc = encoder->getEncoder();
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(res.getTileByFlatIndex(t).getChainIndex(), ci - 1);
    // Tiles are decoded raw here, since decoding the tensor by its shape would not show the unused
    // slots.
    const std::vector<double> v = enc.decryptDecodeDouble(
        res.getTileByFlatIndex(t));
    for (int s = 0; s < 16; ++s) {
      double expected = 0;
      if (t == 1 && s == 0)
        expected = x.at(3, 3);
      if (t == 0 && s == 2)
        expected = x.at(0, 1);
      EXPECT_EQ(v[s], expected) << "tile " << t << " slot " << s;
    }
  }
}

TEST_F(TTPermutatorTest, MovesFormGroupsByRotation)
{
  // A 2 x 4 tile needs a context of 8 slots, so it has to be in place before the source is
  // encrypted.
  useContext(8, 2);
  const DoubleTensor x = ramp({2, 4});
  CTileTensor src = encrypt(TTShape({2, 4}), x);
  const TTShape dst = completeShape({2, 4}, {2, 4});
  struct Case
  {
    SlotPermutation moves;
    int rotation;
  };
  // The rotation is the source slot minus the destination slot, modulo 8: 1 - 3 = -2 gives 6, and
  // 3 - 1 gives 2.
  const std::vector<Case> cases = {
      {{{FID(0, 3), FID(0, 1)}}, 6},
      {{{FID(0, 1), FID(0, 3)}}, 2},
  };
  const Encoder& enc = encoder->getEncoder();
  const std::vector<double> srcSlots =
      enc.decryptDecodeDouble(src.getTileByFlatIndex(0));
  for (const Case& c : cases) {
    const TTPermutator p(src, c.moves, dst);
    ASSERT_EQ(p.getRotationDetailsMap().size(), 1u);
    EXPECT_EQ(p.getRotationDetailsMap().begin()->first.rotation, c.rotation);
    const CTileTensor res = apply(p);
    const std::vector<double> v =
        enc.decryptDecodeDouble(res.getTileByFlatIndex(0));
    // Besides the one destination slot, all slots must be 0, since rotating brings along the seven
    // other values and the mask has to clear them.
    for (int s = 0; s < 8; ++s)
      EXPECT_EQ(v[s], s == c.moves[0].first.indexInTile
                          ? srcSlots[c.moves[0].second.indexInTile]
                          : 0.0);
  }

  // Two moves with one offset share one rotation and one mask.
  const SlotPermutation shared = {{FID(0, 0), FID(0, 2)},
                                  {FID(0, 4), FID(0, 6)}};
  // Both moves have offset 2 (2 - 0 and 6 - 4), hence one group.
  const TTPermutator p(src, shared, dst);
  ASSERT_EQ(p.getRotationDetailsMap().size(), 1u);
  apply(p);
  EXPECT_EQ(count(RunStats::ROTATE), 1);
  EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), 1);
}

TEST_F(TTPermutatorTest, SlotListsAreCheckedBeforeAnyTileWork)
{
  CerrCapture quiet;
  CTileTensor src = encrypt(TTShape({4, 4}), ramp({8, 4}));
  const TTShape dst = completeShape({4, 4}, {4, 4});
  SlotPermutation whole;
  for (int s = 0; s < 16; ++s)
    whole.push_back({FID(0, s), FID(1, s)});
  SlotPermutation wholeAndMore = whole;
  // Slot 3 is already filled from slot 3 of source tile 1, so this move, with offset 2, brings a
  // second source for it.
  wholeAndMore.push_back({FID(0, 3), FID(0, 5)});
  const std::vector<SlotPermutation> bad = {
      {{FID(0, 1), FID(0, 1)}, {FID(0, 1), FID(1, 2)}}, // destination twice
      {{FID(1, 0), FID(0, 0)}},                         // no destination tile 1
      {{FID(0, 0), FID(2, 0)}},                         // no source tile 2
      {{FID(-1, 0), FID(0, 0)}},
      {{FID(0, 16), FID(0, 0)}},                        // slot past the tile
      {{FID(0, 0), FID(0, -1)}},
      wholeAndMore, // a whole-tile group and another group into tile 0
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    // Counting surrounds the constructor, where the list is checked. No encryption may have
    // happened by the time it throws.
    he->startOperationCountTrack();
    EXPECT_THROW(TTPermutator(src, bad[i], dst), std::invalid_argument)
        << "case " << i;
    he->stopOperationCountTrack();
    EXPECT_EQ(count(RunStats::ENCRYPT), 0) << "case " << i;
  }
  // The whole group alone is valid and needs no mask.
  const TTPermutator p(src, whole, dst);
  EXPECT_FALSE(p.consumesChainIndex());
  const CTileTensor res = apply(p);
  EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), 0);
  DoubleTensor lower(std::vector<int>{4, 4});
  const DoubleTensor x = ramp({8, 4});
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      lower.at(i, j) = x.at(i + 4, j);
  expectContent(res, lower, "second tile");
}

TEST_F(TTPermutatorTest, FullyDuplicatedDestinationIsDuplicatedAfterwards)
{
  const DoubleTensor x = ramp({4, 4});
  CTileTensor src = encrypt(TTShape({4, 4}), x);
  const TTShape dst = completeShape({4, 1}, {4, 4}).getWithDuplicatedDim(1);
  CoordinatePermutation map;
  // The map names copy 0 of each row and leaves the other three copies to be filled from it: slots
  // 4 to 7 all hold x(2, 2), which is 12.25.
  for (int i = 0; i < 4; ++i)
    map[{i, 0}] = {3 - i, 2};
  const TTPermutator p(src, map, dst);
  EXPECT_TRUE(p.getDuplicateAfterwards());
  const CTileTensor res = apply(p);
  EXPECT_EQ(res.getShape(), dst);
  const std::vector<double> v =
      encoder->getEncoder().decryptDecodeDouble(res.getTileByFlatIndex(0));
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(v[i * 4 + c], x.at(3 - i, 2)) << i << "," << c;
}

TEST_F(TTPermutatorTest, MapsThatFillCopiesMustFillThemConsistently)
{
  CerrCapture quiet;
  const DoubleTensor x = ramp({4, 4});
  CTileTensor src = encrypt(TTShape({4, 4}), x);
  // Destination keys may run over the copies too, so the second coordinate goes up to 3 although
  // the original size is 1.
  const TTShape dst = completeShape({4, 1}, {4, 4}).getWithDuplicatedDim(1);

  // Copy 1 without copy 0, and copy 0 without copy 1.
  CoordinatePermutation onlyOne;
  onlyOne[{0, 1}] = {0, 0};
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTPermutator(src, onlyOne, dst); }),
            kOneNotAnother);
  // Row 0 names all four copies, so the map counts as filling copies itself, and row 1 with copy 0
  // alone no longer fits. Copy 0 alone in all rows is accepted, as the test above shows.
  CoordinatePermutation partial;
  for (int c = 0; c < 4; ++c)
    partial[{0, c}] = {0, 0};
  partial[{1, 0}] = {1, 0};
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTPermutator(src, partial, dst); }),
            kOneNotAnother);

  // Copies from different source elements.
  CoordinatePermutation different;
  for (int c = 0; c < 4; ++c)
    different[{0, c}] = {0, c};
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTPermutator(src, different, dst); }),
            kTwoSources);

  // Copies from copies of one element of a duplicated source dimension are
  // one element.
  CTileTensor dupSrc = encrypt(TTShape({4, 4}), ramp({4, 1}));
  // After this the four columns of dupSrc are copies of one, so (i, 0) to (i, 3) name the same
  // element.
  dupSrc.duplicateOverDim(1);
  CoordinatePermutation fromCopies;
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 4; ++c)
      fromCopies[{i, c}] = {i, c};
  const TTPermutator ok(dupSrc, fromCopies, dst);
  // All copies come from the map, which fills the whole tile from one group, so neither a later
  // duplication nor a mask is needed.
  EXPECT_FALSE(ok.getDuplicateAfterwards());
  EXPECT_FALSE(ok.consumesChainIndex());
  expectContent(apply(ok), ramp({4, 1}), "copies");

  // A partly duplicated destination needs a map that fills the copies.
  const TTShape partly = shapeOf({TTDim(4, 4), TTDim(1, 4, 2)});
  CoordinatePermutation firstCopies;
  for (int i = 0; i < 4; ++i)
    firstCopies[{i, 0}] = {i, 0};
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTPermutator(src, firstCopies, partly); }),
            "The destination shape of TTPermutator has partially duplicated "
            "dims. In such case, the permutation must define mappings that "
            "create the duplications");
  CoordinatePermutation bothCopies = firstCopies;
  for (int i = 0; i < 4; ++i)
    bothCopies[{i, 1}] = {i, 0};
  const TTPermutator filled(src, bothCopies, partly);
  const std::vector<double> v = encoder->getEncoder().decryptDecodeDouble(
      apply(filled).getTileByFlatIndex(0));
  for (int i = 0; i < 4; ++i)
    for (int s = 0; s < 4; ++s)
      EXPECT_EQ(v[i * 4 + s], s < 2 ? x.at(i, 0) : 0.0);
}

TEST_F(TTPermutatorTest, ShapesAreChecked)
{
  CerrCapture quiet;
  CTileTensor src = encrypt(TTShape({4, 4}), ramp({4, 4}));
  const CoordinatePermutation id =
      PermutationUtils::getIdentityPermutation({4, 4});
  struct Case
  {
    TTShape dst;
    std::string message;
  };
  // Size 3 in a tile of 4 leaves a row of unused slots for the unknown flag to apply to.
  TTShape unknown = completeShape({3, 4}, {4, 4});
  unknown.getDim(0).setUnusedSlotsUnknown();
  TTShape complexPacked = completeShape({4, 4}, {4, 4});
  complexPacked.getDim(1).setIsComplexPacked(true);
  // TTShape({4, 8}) also has the wrong slot count, 32 instead of 16, yet is reported as
  // incomplete: completeness is checked first.
  const std::vector<Case> cases = {
      {TTShape({4, 8}),
       "The destination shape of TTPermutator cannot be incomplete"},
      {completeShape({4, 4}, {4, 8}),
       "The destination shape of TTPermutator must have 16 slots"},
      {unknown,
       "The destination shape of TTPermutator cannot contain unknown unused "
       "slots"},
      {complexPacked,
       "The destination shape of TTPermutator cannot be complex packed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { TTPermutator(src, id, c.dst); }),
              c.message);

  // The shape is complete but nothing was encoded into the tensor; this refusal is a
  // runtime_error, unlike those of the destination shapes.
  CTileTensor unpacked(*he, completeShape({4, 4}, {4, 4}));
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              TTPermutator(unpacked, id, completeShape({4, 4}, {4, 4}));
            }),
            "This tile tensor has not been packed");

  // Coordinates outside the original sizes.
  CoordinatePermutation outside;
  outside[{0, 0}] = {4, 0};
  EXPECT_THROW(TTPermutator(src, outside, completeShape({4, 4}, {4, 4})),
               assert_error);

  // A result of another context.
  auto other = mockuptest::makeMockup(16, 6);
  CTileTensor elsewhere(*other);
  const TTPermutator p(src, id, completeShape({4, 4}, {4, 4}));
  EXPECT_THROW(p.getPermutation(elsewhere), std::invalid_argument);
}

TEST_F(TTPermutatorTest, TileListForm)
{
  const DoubleTensor x = ramp({8, 4});
  CTileTensor src = encrypt(TTShape({4, 4}), x);
  // The list is in reverse order, and the tile in each FID of the map is a position in this list,
  // not a tile of src.
  std::vector<std::shared_ptr<CTile>> tiles = {
      std::make_shared<CTile>(src.getTileByFlatIndex(1)),
      std::make_shared<CTile>(src.getTileByFlatIndex(0))};
  // Destination [4/4, 2/4]: column 0 from list tile 0 (rows 4..7), column 1
  // from list tile 1 (rows 0..3), both from element column 1.
  CoordinateToSlotPermutation map;
  // Slot i * 4 + 1 is column 1 of row i, since columns run fastest in a tile: row 2 reads slot 9.
  for (int i = 0; i < 4; ++i) {
    map[{i, 0}] = FID(0, i * 4 + 1);
    map[{i, 1}] = FID(1, i * 4 + 1);
  }
  const TTPermutator p(tiles, map, completeShape({4, 2}, {4, 4}));
  DoubleTensor expected(std::vector<int>{4, 2});
  for (int i = 0; i < 4; ++i) {
    expected.at(i, 0) = x.at(i + 4, 1);
    expected.at(i, 1) = x.at(i, 1);
  }
  expectContent(apply(p), expected, "tile list");

  // This form reports a bad source position as out_of_range, where the slot-list form throws
  // invalid_argument.
  EXPECT_THROW(TTPermutator({}, map, completeShape({4, 2}, {4, 4})),
               std::out_of_range);
  CoordinateToSlotPermutation badTile;
  badTile[{0, 0}] = FID(2, 0);
  EXPECT_THROW(TTPermutator(tiles, badTile, completeShape({4, 2}, {4, 4})),
               std::out_of_range);
  CoordinateToSlotPermutation badSlot;
  badSlot[{0, 0}] = FID(0, 16);
  EXPECT_THROW(TTPermutator(tiles, badSlot, completeShape({4, 2}, {4, 4})),
               std::out_of_range);
}

TEST_F(TTPermutatorTest, MaskingPermutationBootstrapsACopyAtTheMinimum)
{
  auto bs = mockuptest::makeMockup(16, 6, 30, true);
  bs->setAutomaticBootstrapping(true);
  const int minimum = bs->getMinChainIndexForBootstrapping();
  const TTEncoder bsEncoder(*bs);
  const DoubleTensor x = ramp({4, 4});
  CTileTensor src(*bs);
  // At the minimum, a mask would take the result one below it, so a permutation with masks has to
  // bootstrap first.
  bsEncoder.encodeEncrypt(src, TTShape({4, 4}), x, minimum);
  const TTShape dst = completeShape({4, 4}, {4, 4});

  // Transposing moves slots by different offsets, slot 4 from slot 1 and slot 1 from slot 4, so
  // the tile is put together from several masked groups.
  CoordinatePermutation transpose;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      transpose[{i, j}] = {j, i};
  bs->startOperationCountTrack();
  const TTPermutator masking(src, transpose, dst);
  bs->stopOperationCountTrack();
  // The bootstrap is done while the permutator is built, on its own copy: src stays at the
  // minimum.
  EXPECT_EQ(mockuptest::countOf(*bs, RunStats::BOOTSTRAP), 1);
  EXPECT_EQ(src.getChainIndex(), minimum);
  CTileTensor res(*bs);
  masking.getPermutation(res);
  EXPECT_GE(res.getChainIndex(), minimum);
  const DoubleTensor got = bsEncoder.decryptDecodeDouble(res);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_NEAR(got.at(i, j), x.at(j, i), 1e-6);

  bs->startOperationCountTrack();
  // The identity needs no mask, so nothing is bootstrapped and the result stays at the source's
  // chain index.
  const TTPermutator identity(
      src, PermutationUtils::getIdentityPermutation({4, 4}), dst);
  bs->stopOperationCountTrack();
  EXPECT_EQ(mockuptest::countOf(*bs, RunStats::BOOTSTRAP), 0);
  CTileTensor same(*bs);
  identity.getPermutation(same);
  EXPECT_EQ(same.getChainIndex(), minimum);
}

} // namespace
