// In-place dimension restructuring of ciphertext tile tensors on the mockup:
// merging and splitting logical dimensions, splitting a dimension's tile and
// finding a vacant dimension. Values are checked against a reference that
// the test moves element by element; shapes against their notation.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/RunStats.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/CerrCapture.h"
#include "support/MockupTileTensorFixture.h"
#include "support/RowMajor.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// A tensor of the given sizes holding zeros.
DoubleTensor zeros(const std::vector<int>& sizes)
{
  // The fill matters: the references write only the positions that elements move to, and the rest
  // must compare as zero.
  DoubleTensor t;
  t.init(sizes, 0.0);
  return t;
}

// Distinct values: element k (row-major) holds 1 + k + k / 16.
DoubleTensor ramp(const std::vector<int>& sizes)
{
  // The values grow by 1.0625 per element and start at 1, so no two are equal and none can pass
  // for an empty slot; sixteenths are exact in binary. Element 16, for example, holds 1 + 16 + 1 =
  // 18.
  DoubleTensor t = zeros(sizes);
  for (int k = 0; k < productOf(sizes); ++k)
    elementAt(t, rowMajorIndexOf(k, sizes)) = 1.0 + k + k / 16.0;
  return t;
}

// Builds the reference of a move: for every source element, dest(idx) gives
// its index in the result (of the given sizes).
DoubleTensor moved(
    const DoubleTensor& src,
    const std::vector<int>& resultSizes,
    const std::function<std::vector<int>(std::vector<int>)>& dest)
{
  // Positions that dest never names keep this zero. dest must return an index inside resultSizes
  // and must not send two elements to one place, or the later one overwrites the earlier.
  DoubleTensor res = zeros(resultSizes);
  const std::vector<int> sizes = src.getShape();
  for (int k = 0; k < productOf(sizes); ++k) {
    const std::vector<int> idx = rowMajorIndexOf(k, sizes);
    elementAt(res, dest(idx)) = elementAt(src, idx);
  }
  return res;
}

// One move between two dims: a layout, the sizes, the dims and the result
// shape.
struct MoveCase
{
  // Used both as the trace label and as the title of the content comparison, so a failing row can
  // be found.
  std::string name;
  // Equals the product of the tile sizes in shape, for example 2 * 4 * 8 = 64, since one tile
  // fills one ciphertext.
  int slots;
  // Holds tile sizes only; the original sizes come from the tensor that is encrypted with it.
  TTShape shape;
  std::vector<int> sizes;
  int src;
  int dst;
  // In the printed form "24/4" means original size 24 on tile size 4, and a "?" after the size
  // says that the unused slots hold unknown values.
  std::string resultShape;
};

// The merge of src into dst as numbers: (q at src, j at dst) goes to
// (0 at src, q * N_dst + j at dst).
DoubleTensor mergeReference(const DoubleTensor& x, const MoveCase& mc)
{
  const int src = mc.src;
  const int dst = mc.dst;
  std::vector<int> sizes = x.getShape();
  // The old destination size is read before the next line overwrites it, because it is the stride
  // of the merged index. Sizes {3, 8} become {1, 24} with stride 8.
  const int nDst = sizes[dst];
  sizes[dst] = sizes[src] * nDst;
  sizes[src] = 1;
  return moved(x, sizes, [&](std::vector<int> i) {
    // The destination index must be computed before the source index is cleared. With stride 8,
    // element (2, 5) goes to 2 * 8 + 5 = 21.
    i[dst] = i[src] * nDst + i[dst];
    i[src] = 0;
    return i;
  });
}

// The split of src's tile index into dst: (i * t + r at src, 0 at dst) goes
// to (r at src, i at dst).
DoubleTensor splitReference(const DoubleTensor& x, const MoveCase& mc)
{
  const int src = mc.src;
  const int dst = mc.dst;
  // The reference takes the tile size from the layout under test, so it needs a source size that
  // is a multiple of it.
  const int tile = mc.shape.getDim(src).getTileSize();
  std::vector<int> sizes = x.getShape();
  // The number of tiles becomes the destination size, and must be taken before the source size
  // shrinks to one tile: 12 over tile size 4 gives sizes 4 and 3.
  sizes[dst] = sizes[src] / tile;
  sizes[src] = tile;
  return moved(x, sizes, [&](std::vector<int> i) {
    // The quotient comes first because the next line replaces the source index by its remainder.
    // Index 13 with tile size 4 gives destination 3 and source 1.
    i[dst] = i[src] / tile;
    i[src] = i[src] % tile;
    return i;
  });
}

// Ties an in-place operation to its plain-number reference, so the merge and split tests differ
// only in their case tables. Both helpers go through the fixture's current context.
class TTRemapOpsRestructureTest : public MockupTileTensorFixture
{
protected:
  // Runs op on every case and compares the result with the reference; no
  // chain index is consumed.
  void checkMoves(const std::vector<MoveCase>& cases,
                  void (*op)(CTileTensor&, int, int),
                  DoubleTensor (*reference)(const DoubleTensor&,
                                            const MoveCase&))
  {
    for (const MoveCase& mc : cases) {
      SCOPED_TRACE(mc.name);
      // The rows need different slot counts, so the context is replaced before anything is
      // encrypted in it.
      useContext(mc.slots, 2);
      const DoubleTensor x = ramp(mc.sizes);
      CTileTensor c = encrypt(mc.shape, x);
      // Read before the call because op changes c in place and the old index would be gone.
      const int ci = c.getChainIndex();
      op(c, mc.src, mc.dst);
      // The shape is checked as well as the content: a result with right values but a wrong
      // unknown mark would mislead the next operation.
      EXPECT_EQ(c.getShape().toString(), mc.resultShape);
      EXPECT_EQ(c.getChainIndex(), ci);
      expectContent(c, reference(x, mc), mc.name);
    }
  }

  std::vector<std::vector<double>> tileValues(const CTileTensor& c)
  {
    // Reads the raw slots tile by tile without interpreting the shape. Equal results before and
    // after an operation therefore show that the ciphertexts kept their values even when the shape
    // was rewritten.
    std::vector<std::vector<double>> res;
    for (int i = 0; i < c.getNumUsedTiles(); ++i)
      res.push_back(
          encoder->getEncoder().decryptDecodeDouble(c.getTileByFlatIndex(i)));
    return res;
  }
};

// ----- mergeLogicalDimensions -----

TEST_F(TTRemapOpsRestructureTest, MergeMovesEveryElementToItsMergedIndex)
{
  // The rows vary the order of the two dims, the number of tiles on each side and the place of a
  // third dim. In the last one, 6 rows of dim 0 are repeated for 3 source indices, giving 18 over
  // tile size 2.
  const std::vector<MoveCase> cases = {
      {"src before dst, two dst tiles", 16, TTShape({4, 4}), {3, 8}, 0, 1,
       "[1?/4, 24/4]"},
      {"dst before src", 16, TTShape({4, 4}), {8, 3}, 1, 0, "[24/4, 1?/4]"},
      {"src over two tiles, third dim", 64, TTShape({2, 4, 8}), {3, 5, 8}, 1,
       2, "[3/2, 1?/4, 40/8]"},
      {"src of tile size 1", 16, TTShape({1, 16}), {3, 16}, 0, 1,
       "[1, 48/16]"},
      {"src last, dst first with three tiles", 32, TTShape({2, 4, 4}),
       {6, 2, 3}, 2, 0, "[18/2, 2/4, 1?/4]"},
  };
  checkMoves(cases, TTRemapOps::mergeLogicalDimensions, mergeReference);
}

TEST_F(TTRemapOpsRestructureTest, MergeOfThreeIntoEightPutsTwoFiveAt21)
{
  // A single nonzero element makes a misplaced move visible by its position, independently of the
  // reference function.
  DoubleTensor x = zeros({3, 8});
  x.at(2, 5) = 7.5;
  CTileTensor c = encrypt(TTShape({4, 4}), x);
  TTRemapOps::mergeLogicalDimensions(c, 0, 1);
  // 24 merged elements over tile size 4 need 6 tiles.
  EXPECT_EQ(c.getShape().getDim(1).getExternalSize(), 6);
  // After the merge the source has size 1 but still a tile size of 4, and its three slots past
  // index 0 are not promised to be zero.
  EXPECT_TRUE(c.getShape().getDim(0).getAreUnusedSlotsUnknown());
  const DoubleTensor y = encoder->decryptDecodeDouble(c);
  // The expected place is 2 * 8 + 5 = 21, and the other 23 positions must be exactly zero.
  for (int j = 0; j < 24; ++j)
    EXPECT_EQ(y.at(0, j), j == 21 ? 7.5 : 0.0) << j;
}

TEST_F(TTRemapOpsRestructureTest, MergeOfASizeOneSourceChangesNothing)
{
  // With source size 1 the merged index is 0 * 8 + j = j, so nothing has to move.
  const DoubleTensor x = ramp({1, 8});
  CTileTensor c = encrypt(TTShape({4, 4}), x);
  const auto before = tileValues(c);
  // Only the merge runs between start and stop, so that decrypting or encrypting cannot add to the
  // count.
  he->startOperationCountTrack();
  TTRemapOps::mergeLogicalDimensions(c, 0, 1);
  he->stopOperationCountTrack();
  // No "?" appears on dim 0: skipping the work also keeps its unused slots known.
  EXPECT_EQ(c.getShape().toString(), "[1/4, 8/4]");
  EXPECT_EQ(count(RunStats::ROTATE), 0);
  EXPECT_EQ(tileValues(c), before);
}

TEST_F(TTRemapOpsRestructureTest, MergeRefusesBeforeChangingAnything)
{
  // Keeps reports written to the error stream by the expected refusals out of the test log.
  CerrCapture quiet;
  // Size 6 on tile size 4 leaves two empty slots in the last tile, so the rows of the merged dim
  // could not follow each other without gaps.
  CTileTensor partial = encrypt(TTShape({4, 4}), ramp({3, 6}));
  // The message is searched rather than compared whole, so other text around the condition does
  // not matter.
  const std::string assertion = messageOf<assert_error>(
      [&] { TTRemapOps::mergeLogicalDimensions(partial, 0, 1); });
  EXPECT_NE(assertion.find("dstDim.getOriginalSize() % "
                           "dstDim.getTileSize() == 0 dst dim must not have "
                           "unused slots"),
            std::string::npos)
      << assertion;
  EXPECT_EQ(partial.getShape().toString(), "[3/4, 6/4]");

  // The TTDim arguments are original size, tile size, duplication count, unknown unused slots and
  // interleaved, so only the source dim is interleaved here.
  CTileTensor il = encrypt(
      shapeOf({TTDim(3, 4, 1, false, true), TTDim(8, 4)}), ramp({3, 8}));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::mergeLogicalDimensions(il, 0, 1); }),
            "Operation mergeLogicalDimensions is not applicable to "
            "interleaved tiling");
  // The destination has size 1 here because a dim must have size 1 to be duplicated.
  CTileTensor dupDst = encrypt(TTShape({4, 4}), ramp({3, 1}));
  dupDst.duplicateOverDim(1);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::mergeLogicalDimensions(dupDst, 0, 1); }),
            "Operation mergeLogicalDimensions is not applicable to fully "
            "duplicated dimension");
  // The sizes would allow a merge, so the next two refusals come from the dims alone: first source
  // and destination coincide, then index 2 is past the last dim.
  CTileTensor same = encrypt(TTShape({4, 4}), ramp({4, 4}));
  EXPECT_THROW(TTRemapOps::mergeLogicalDimensions(same, 1, 1),
               std::invalid_argument);
  EXPECT_THROW(TTRemapOps::mergeLogicalDimensions(same, 0, 2),
               std::invalid_argument);
  EXPECT_EQ(same.getShape().toString(), "[4/4, 4/4]");
  // The shape is complete, but no values were encrypted into the tensor; a valid shape alone is
  // not enough to merge.
  CTileTensor unpacked(*he, completeShape({4, 4}, {4, 4}));
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              TTRemapOps::mergeLogicalDimensions(unpacked, 0, 1);
            }),
            "This tile tensor has not been packed");
}

// ----- splitDimensionExcessLogical -----

TEST_F(TTRemapOpsRestructureTest, SplitMovesTheTileIndexIntoTheVacantDim)
{
  // The second row has 64 / 8 = 8 source tiles for a destination tile of 2, so the new dim itself
  // spans 4 tiles. In the last row 12 / 4 = 3 tiles leave one of four destination slots empty.
  const std::vector<MoveCase> cases = {
      {"16/4 into a size-1 dim of tile 4", 16, TTShape({4, 4}), {16, 1}, 0,
       1, "[4/4, 4/4]"},
      {"dst before src, more tiles than dst slots", 16, TTShape({2, 8}),
       {1, 64}, 1, 0, "[8/2, 8/8]"},
      {"third dim over two tiles", 64, TTShape({2, 8, 4}), {3, 32, 1}, 1, 2,
       "[3/2, 8/8, 4/4]"},
      {"dst tile leaves unused slots", 16, TTShape({4, 4}), {12, 1}, 0, 1,
       "[4/4, 3/4]"},
  };
  checkMoves(cases, TTRemapOps::splitDimensionExcessLogical,
             splitReference);
}

TEST_F(TTRemapOpsRestructureTest, SplitPutsElement13AtOneThree)
{
  // 13 = 3 * 4 + 1, so the element sits in tile 3 at slot 1 and must end at index 1 of dim 0 and
  // index 3 of dim 1.
  DoubleTensor x = zeros({16, 1});
  x.at(13, 0) = 4.25;
  CTileTensor c = encrypt(TTShape({4, 4}), x);
  TTRemapOps::splitDimensionExcessLogical(c, 0, 1);
  // Four tiles must have become one before the decrypted content is worth reading, hence the fatal
  // assertion.
  ASSERT_EQ(c.getNumUsedTiles(), 1);
  const DoubleTensor y = encoder->decryptDecodeDouble(c);
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(y.at(r, i), r == 1 && i == 3 ? 4.25 : 0.0) << r << "," << i;
}

TEST_F(TTRemapOpsRestructureTest, SplitOfAFittingDimChangesNothing)
{
  // Size 4 on tile size 4 is a single tile, so the only tile index is 0 and the destination keeps
  // size 1.
  CTileTensor c = encrypt(TTShape({4, 4}), ramp({4, 1}));
  const auto before = tileValues(c);
  TTRemapOps::splitDimensionExcessLogical(c, 0, 1);
  EXPECT_EQ(c.getShape().toString(), "[4/4, 1/4]");
  EXPECT_EQ(tileValues(c), before);
}

TEST_F(TTRemapOpsRestructureTest, SplitRefusesBadDimensions)
{
  CerrCapture quiet;
  // Each row breaks one condition on the sizes while the other holds.
  struct Refusal
  {
    std::vector<int> sizes;
    std::string text;
  };
  // 14 leaves a remainder of 2 on tile size 4, so the last tile is not full; size 2 at the
  // destination means its slots are already taken.
  const std::vector<Refusal> refusals = {
      {{14, 1},
       "srcDim.getOriginalSize() % srcDim.getTileSize() == 0 src dim must "
       "not have unused slots that are unknown"},
      {{16, 2},
       "dstDim.getOriginalSize() == 1 Dst dim must have original size 1"},
  };
  for (const Refusal& r : refusals) {
    CTileTensor c = encrypt(TTShape({4, 4}), ramp(r.sizes));
    // A copy is needed, since the shape inside c is what the refused call might alter.
    const TTShape before = c.getShape();
    const std::string m = messageOf<assert_error>(
        [&] { TTRemapOps::splitDimensionExcessLogical(c, 0, 1); });
    EXPECT_NE(m.find(r.text), std::string::npos) << m;
    EXPECT_EQ(c.getShape(), before);
  }
  // The split fills the destination slots behind index 0, so they have to be known beforehand;
  // marking them unknown is refused with a different exception type than the size conditions.
  CTileTensor unknownDst = encrypt(TTShape({4, 4}), ramp({16, 1}));
  unknownDst.setDimUnknown(1);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::splitDimensionExcessLogical(unknownDst, 0, 1);
            }),
            "Operation splitDimensionExcessLogical is not applicable to a "
            "dimension with unknown values in unused slots");
}

// ----- splitDimensionTile -----

TEST_F(TTRemapOpsRestructureTest, SplitDimensionTileOnlyRewritesTheShape)
{
  // One split of a dim into several. The entries of logical and tiles belong together pairwise,
  // and only the first pair may differ, as that dim alone can span several tiles.
  struct TileCase
  {
    std::string name;
    TTShape shape;
    std::vector<int> sizes;
    int dim;
    std::vector<int> logical;
    std::vector<int> tiles;
    std::string resultShape;
  };
  // The products have to agree with the old dim: 3 * 4 = 12 elements and 2 * 4 = 8 slots in the
  // first row. The tile sizes multiply to 16 in each row, so one context serves them all.
  const std::vector<TileCase> cases = {
      {"12/8 into 3/2 and 4/4", TTShape({8, 2}), {12, 2}, 0, {3, 4}, {2, 4},
       "[3/2, 4/4, 2/2]"},
      {"last dim into three", TTShape({2, 8}), {3, 12}, 1, {3, 2, 2},
       {2, 2, 2}, "[3/2, 3/2, 2/2, 2/2]"},
      {"a whole tile", TTShape({2, 8}), {2, 8}, 1, {1, 8}, {1, 8},
       "[2/2, 1, 8/8]"},
  };
  for (const TileCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const DoubleTensor x = ramp(tc.sizes);
    CTileTensor c = encrypt(tc.shape, x);
    // The raw slots are the real subject here: a split of the tile is a new reading of the same
    // data, so they must be identical afterwards.
    const auto before = tileValues(c);
    he->startOperationCountTrack();
    TTRemapOps::splitDimensionTile(c, tc.dim, tc.logical, tc.tiles);
    he->stopOperationCountTrack();
    EXPECT_EQ(c.getShape().toString(), tc.resultShape);
    EXPECT_EQ(tileValues(c), before);
    EXPECT_EQ(count(RunStats::ROTATE), 0);
    // Element n of the split dim is the row-major index over the new sizes.
    std::vector<int> sizes = x.getShape();
    // The old size is erased and the new ones inserted at the same place, so later dims shift
    // right: {12, 2} becomes {3, 4, 2}.
    sizes.erase(sizes.begin() + tc.dim);
    sizes.insert(sizes.begin() + tc.dim, tc.logical.begin(), tc.logical.end());
    const DoubleTensor expected = moved(x, sizes, [&](std::vector<int> i) {
      int n = i[tc.dim];
      std::vector<int> parts(tc.logical.size());
      // Runs from the last new dim to the first because the last one varies fastest. For n = 7 and
      // sizes {3, 4}: 7 % 4 = 3, then 7 / 4 = 1, giving parts (1, 3).
      for (int k = static_cast<int>(parts.size()) - 1; k >= 0; --k) {
        parts[k] = n % tc.logical[k];
        n /= tc.logical[k];
      }
      i.erase(i.begin() + tc.dim);
      i.insert(i.begin() + tc.dim, parts.begin(), parts.end());
      return i;
    });
    expectContent(c, expected, tc.name);
  }
}

TEST_F(TTRemapOpsRestructureTest, SplitDimensionTileRefusals)
{
  CerrCapture quiet;
  // One tensor serves the refusals below, so each also relies on the earlier ones having left it
  // unchanged; the shape is checked once after the last.
  CTileTensor c = encrypt(TTShape({8, 2}), ramp({12, 2}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::splitDimensionTile(c, 0, {3, 4}, {4, 2});
            }),
            "New tile shape must equal new logical shape for all but first "
            "dimension");
  // The tile sizes break the rule of the previous call too (4 against 5), yet the message names
  // the logical sizes: their product, 15 instead of 12, is checked first.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::splitDimensionTile(c, 0, {3, 5}, {2, 4});
            }),
            "Cannot split this dimension to logical sizes [3,5]");
  // The last entries agree (4 and 4) and 3 * 4 = 12 is right, so only the tile product fails: 16
  // instead of 8.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::splitDimensionTile(c, 0, {3, 4}, {4, 4});
            }),
            "Cannot split this dimension to tile sizes [4,4]");
  // The two lists must have the same length, and as the next call shows, a split into a single dim
  // is refused as well.
  EXPECT_THROW(TTRemapOps::splitDimensionTile(c, 0, {3, 4}, {8}),
               assert_error);
  EXPECT_THROW(TTRemapOps::splitDimensionTile(c, 0, {12}, {8}), assert_error);
  EXPECT_EQ(c.getShape().toString(), "[12/8, 2/2]");

  CTileTensor il = encrypt(
      shapeOf({TTDim(12, 8, 1, false, true), TTDim(2, 2)}), ramp({12, 2}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTRemapOps::splitDimensionTile(il, 0, {3, 4}, {2, 4});
            }),
            "Operation  is not applicable to interleaved tiling");
}

// ----- findVacantDim -----

struct VacantCase
{
  // A row gives the dim whose tiles need a place, the dim index expected for them (-1 if there is
  // none) and the shape afterwards, which differs from the input when a dim was split.
  std::string name;
  int slots;
  TTShape shape;
  std::vector<int> sizes;
  int dim;
  int result;
  std::string resultShape;
};

TEST_F(TTRemapOpsRestructureTest, FindVacantDimPicksByThePasses)
{
  // In the third row dim 0 has 64 / 16 = 4 tiles; size 3 needs 4 of dim 1's 16 slots, which leaves
  // a factor of 4 for the new dim. In the fifth only 8 / 4 = 2 is left for 4 tiles, and it is
  // still taken. In the fourth both candidates have tile size 2 and the lower index wins.
  const std::vector<VacantCase> cases = {
      {"a size-1 dim with room for 4 tiles", 32, TTShape({4, 8}), {16, 1}, 0,
       1, "[16/4, 1/8]"},
      {"the smallest size-1 dim with room", 128, TTShape({4, 8, 4}),
       {16, 1, 1}, 0, 2, "[16/4, 1/8, 1/4]"},
      {"a split with enough room", 256, TTShape({16, 16}), {64, 3}, 0, 1,
       "[64/16, 1/4, 3/4]"},
      {"the largest size-1 dim without enough room", 16, TTShape({4, 2, 2}),
       {32, 1, 1}, 0, 1, "[32/4, 1/2, 1/2]"},
      {"the split with the most room", 32, TTShape({4, 8}), {16, 3}, 0, 1,
       "[16/4, 1/2, 3/4]"},
      {"no free tile bits", 16, TTShape({4, 4}), {8, 4}, 0, -1,
       "[8/4, 4/4]"},
  };
  for (const VacantCase& vc : cases) {
    SCOPED_TRACE(vc.name);
    useContext(vc.slots, 2);
    const DoubleTensor x = ramp(vc.sizes);
    CTileTensor c = encrypt(vc.shape, x);
    const auto before = tileValues(c);
    const int order = vc.shape.getNumDims();
    // Starts with each packed dim equal to its original dim, so a change made by the search is
    // easy to see.
    TensorDimensionMapping mapping = TensorDimensionMapping::createTrivial(
        order);
    EXPECT_EQ(TTRemapOps::findVacantDim(c, vc.dim, mapping), vc.result);
    EXPECT_EQ(c.getShape().toString(), vc.resultShape);
    // Splitting a tile only renames slots, so the ciphertexts stay the same whichever way the dim
    // was found.
    EXPECT_EQ(tileValues(c), before);
    // An unchanged number of dims means an existing dim was chosen or none was found; then the
    // mapping must not have moved either.
    if (c.getShape().getNumDims() == order) {
      EXPECT_EQ(mapping, TensorDimensionMapping::createTrivial(order));
      expectContent(c, x, vc.name);
      continue;
    }
    // The split dim's elements moved one packed dim up; the new dim holds
    // no original dim.
    ASSERT_EQ(mapping.getOrder(), order + 1);
    EXPECT_FALSE(mapping.packedToOrigDim(vc.result).has_value());
    // With result 1 and order 2, original dim 0 stays at 0 and original dim 1 moves to 2.
    for (int o = 0; o < order; ++o)
      EXPECT_EQ(mapping.origToPackedDim(o), o < vc.result ? o : o + 1);
    std::vector<int> sizes = x.getShape();
    // The vacant dim has size 1, so the reference gets an extra index that is always 0.
    sizes.insert(sizes.begin() + vc.result, 1);
    expectContent(c,
                  moved(x, sizes,
                        [&](std::vector<int> i) {
                          i.insert(i.begin() + vc.result, 0);
                          return i;
                        })
                      ,
                  vc.name);
  }
}

TEST_F(TTRemapOpsRestructureTest, FindVacantDimThenSplitHoldsEveryTile)
{
  // The way compression uses the pair: the tiles of dim 0 go into the
  // vacant dim found for them.
  useContext(256, 2);
  const DoubleTensor x = ramp({64, 3});
  CTileTensor c = encrypt(TTShape({16, 16}), x);
  TensorDimensionMapping mapping = TensorDimensionMapping::createTrivial(2);
  // The search changes the shape to [64/16, 1/4, 3/4], so the returned index refers to the new
  // shape and must be used with c as it is now.
  const int vacant = TTRemapOps::findVacantDim(c, 0, mapping);
  ASSERT_EQ(vacant, 1);
  TTRemapOps::splitDimensionExcessLogical(c, 0, vacant);
  EXPECT_EQ(c.getShape().toString(), "[16/16, 4/4, 3/4]");
  // The 64 / 16 = 4 tiles of dim 0 now fill the 4 slots of dim 1, so a single ciphertext holds the
  // whole tensor.
  EXPECT_EQ(c.getNumUsedTiles(), 1);
  expectContent(c,
                moved(x, {16, 4, 3},
                      [](std::vector<int> i) {
                        // Row 37 goes to 37 % 16 = 5 at dim 0 and 37 / 16 = 2 at the new dim; the
                        // old dim 1 comes last.
                        return std::vector<int>{i[0] % 16, i[0] / 16, i[1]};
                      })
                    ,
                "compressed");
}

TEST_F(TTRemapOpsRestructureTest, FindVacantDimRefusals)
{
  CerrCapture quiet;
  // A partly duplicated dim is chosen for a split, and its guard refuses.
  useContext(32, 2);
  // The second dim repeats its one value over 2 of 8 slots, which is neither an ordinary size-1
  // dim nor a fully duplicated one.
  TTShape dup = shapeOf({TTDim(16, 4), TTDim(1, 8, 2)});
  CTileTensor c(*he, dup);
  encoder->encodeEncrypt(c, dup, ramp({16, 1}));
  TensorDimensionMapping mapping = TensorDimensionMapping::createTrivial(2);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::findVacantDim(c, 0, mapping); }),
            "Operation splitDimTile is not applicable to custom duplicated "
            "dimension");
  // The refusal comes out of a nested step, so shape and mapping are both checked to be as before
  // the call.
  EXPECT_EQ(c.getShape(), dup);
  EXPECT_EQ(mapping, TensorDimensionMapping::createTrivial(2));

  // The mapping must have as many dims as the tensor, which has two, and the dim asked about must
  // exist: index 2 does not.
  TensorDimensionMapping wrong = TensorDimensionMapping::createTrivial(3);
  EXPECT_THROW(TTRemapOps::findVacantDim(c, 0, wrong), std::invalid_argument);
  EXPECT_THROW(TTRemapOps::findVacantDim(c, 2, mapping),
               std::invalid_argument);
}

} // namespace
