// Compression of ciphertext tile tensors (mockup): the plans (checked slot
// by slot against the placement rule), the plan cache, the round trips of
// both variants and their failures.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/CerrCapture.h"
#include "support/MockupTileTensorFixture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"
#include "RemapFixtures.h"

using namespace kestrova;
using namespace kestrova_test;

namespace {

class TTRemapOpsCompressionTest : public MockupTileTensorFixture
{
protected:
  void SetUp() override
  {
    MockupTileTensorFixture::SetUp();
    useContext(32, 6);
  }
};

using Pair = std::pair<FlatIndexDetails, FlatIndexDetails>;

Pair pairOf(int dstTile, int dstSlot, int srcTile, int srcSlot)
{
  return {FlatIndexDetails(dstTile, dstSlot), FlatIndexDetails(srcTile, srcSlot)};
}

} // namespace

TEST_F(TTRemapOpsCompressionTest, PlanOfTheWorkedExample)
{
  // [16/4, 2/8]: the 4 tiles of dim 0 fold into dim 1 (factor 4); element
  // (i, j) of source tile k = i / 4 lands at (i mod 4, j + 2k) of tile 0.
  const TTShape shape = completeShape({16, 2}, {4, 8});
  int src = -1;
  int dst = -1;
  int factor = 0;
  ASSERT_TRUE(
      TTRemapOps::getSingleIterationCompressDims(shape, src, dst, factor));
  EXPECT_EQ(src, 0);
  EXPECT_EQ(dst, 1);
  EXPECT_EQ(factor, 4);
  EXPECT_TRUE(TTRemapOps::requiresCompress(shape));

  TTShape compressed;
  SlotPermutation list;
  ASSERT_TRUE(TTRemapOps::getCompressInfo(shape, compressed, list));
  EXPECT_EQ(compressed, completeShape({4, 8}, {4, 8}));
  ASSERT_EQ(list.size(), 32u);
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 2; ++j) {
      const int k = i / 4;
      EXPECT_EQ(list[i + 16 * j],
                pairOf(0, (i % 4) * 8 + j + 2 * k, k, (i % 4) * 8 + j))
          << i << "," << j;
    }

  // Factor 2 over 3 tiles: 2 compressed tiles; source tile 2 goes to tile 1
  // unshifted, source tile 1 to tile 0 shifted by dim 1's size (4).
  const TTShape three = completeShape({12, 4}, {4, 8});
  ASSERT_TRUE(
      TTRemapOps::getSingleIterationCompressDims(three, src, dst, factor));
  EXPECT_EQ(factor, 2);
  ASSERT_TRUE(TTRemapOps::getCompressInfo(three, compressed, list));
  EXPECT_EQ(compressed, completeShape({8, 8}, {4, 8}));
  EXPECT_EQ(compressed.getExternalSizes(), (std::vector<int>{2, 1}));
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 4; ++j) {
      const int k = i / 4;
      EXPECT_EQ(list[i + 12 * j],
                pairOf(k / 2, (i % 4) * 8 + j + 4 * (k % 2), k, (i % 4) * 8 + j))
          << i << "," << j;
    }

  // Nothing to compress: one tile everywhere, or no single-tile dim with
  // room for two tiles.
  for (const TTShape& s : {completeShape({4, 2}, {4, 8}),
                           completeShape({8, 5}, {4, 8})}) {
    EXPECT_FALSE(TTRemapOps::requiresCompress(s));
    TTShape untouched = shape;
    SlotPermutation none;
    EXPECT_FALSE(TTRemapOps::getCompressInfo(s, untouched, none));
    EXPECT_EQ(untouched, shape);
    EXPECT_TRUE(none.empty());
  }
}

TEST_F(TTRemapOpsCompressionTest, PlanCacheKeepsOnePlanPerShape)
{
  // A shape no other test of this program uses.
  const TTShape shape = completeShape({24, 3}, {4, 8});
  TTShape c1;
  SlotPermutation l1;
  const int before = TTRemapOps::getCompressionCacheSize();
  ASSERT_TRUE(TTRemapOps::getCompressInfo(shape, c1, l1));
  EXPECT_EQ(TTRemapOps::getCompressionCacheSize(), before + 1);

  TTShape c2;
  SlotPermutation l2;
  ASSERT_TRUE(TTRemapOps::getCompressInfo(shape, c2, l2));
  EXPECT_EQ(c2, c1);
  EXPECT_EQ(l2, l1);
  EXPECT_EQ(TTRemapOps::getCompressionCacheSize(), before + 1);

  // Differing only in unknown flags or duplication: the same entry.
  TTShape unknown = shape;
  unknown.getDim(1).setAreUnusedSlotsUnknown(true);
  TTShape c3;
  SlotPermutation l3;
  ASSERT_TRUE(TTRemapOps::getCompressInfo(unknown, c3, l3));
  EXPECT_EQ(c3, c1);
  EXPECT_EQ(l3, l1);
  const TTShape plainOne = completeShape({20, 1}, {4, 8});
  const TTShape dupOne = shapeOf({TTDim(20, 4), TTDim(1, 8, 8)});
  TTShape c4;
  SlotPermutation l4;
  ASSERT_TRUE(TTRemapOps::getCompressInfo(plainOne, c4, l4));
  const int after = TTRemapOps::getCompressionCacheSize();
  TTShape c5;
  SlotPermutation l5;
  ASSERT_TRUE(TTRemapOps::getCompressInfo(dupOne, c5, l5));
  EXPECT_EQ(c5, c4);
  EXPECT_EQ(l5, l4);
  EXPECT_EQ(TTRemapOps::getCompressionCacheSize(), after);

  // An incompressible shape is remembered too.
  TTShape c6;
  SlotPermutation l6;
  EXPECT_FALSE(TTRemapOps::getCompressInfo(completeShape({3, 7}, {4, 8}), c6, l6));
  EXPECT_EQ(TTRemapOps::getCompressionCacheSize(), after + 1);
  EXPECT_FALSE(TTRemapOps::getCompressInfo(completeShape({3, 7}, {4, 8}), c6, l6));
  EXPECT_EQ(TTRemapOps::getCompressionCacheSize(), after + 1);
}

TEST_F(TTRemapOpsCompressionTest, PlanCacheFromSeveralThreads)
{
  // Threads that miss on one key may each compute and append the plan;
  // every one of them gets the same plan, and afterwards the cache stops
  // growing for that key.
  const TTShape shape = completeShape({28, 2}, {4, 8});
  const int before = TTRemapOps::getCompressionCacheSize();
  std::vector<TTShape> shapes(8);
  std::vector<SlotPermutation> lists(8);
  std::vector<int> found(8, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      found[i] = TTRemapOps::getCompressInfo(shape, shapes[i], lists[i]);
    });
  for (std::thread& th : threads)
    th.join();
  const int grown = TTRemapOps::getCompressionCacheSize();
  EXPECT_GE(grown, before + 1);
  EXPECT_LE(grown, before + 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(found[i]);
    EXPECT_EQ(shapes[i], shapes[0]);
    EXPECT_EQ(lists[i], lists[0]);
  }
  TTShape again;
  SlotPermutation list;
  ASSERT_TRUE(TTRemapOps::getCompressInfo(shape, again, list));
  EXPECT_EQ(list, lists[0]);
  EXPECT_EQ(TTRemapOps::getCompressionCacheSize(), grown);
}

TEST_F(TTRemapOpsCompressionTest, CompressAndUncompressRoundTrip)
{
  struct Case
  {
    std::string what;
    TTShape shape;
    int tilesAfter;
  };
  const std::vector<Case> cases = {
      {"[16/4, 2/8]", completeShape({16, 2}, {4, 8}), 1},
      {"[12/4, 4/8], factor 2", completeShape({12, 4}, {4, 8}), 2},
      // Two steps, the second folding the rest into dim 2.
      {"[16/2, 1/4, 1/4]", completeShape({16, 1, 1}, {2, 4, 4}), 1},
      {"[16/4, 1/8 fully duplicated]", shapeOf({TTDim(16, 4), TTDim(1, 8, 8)}),
       1},
      {"[13/4, 2/8], last tile partly used", completeShape({13, 2}, {4, 8}), 1},
  };
  for (const Case& c : cases) {
    const DoubleTensor x = fixtureInput(c.shape.getOriginalSizes(), 5);
    const CTileTensor ctt = encrypt(c.shape, x);
    const CTileTensor packed = TTRemapOps::getCompress(ctt);
    EXPECT_EQ(packed.getNumUsedTiles(), c.tilesAfter) << c.what;
    EXPECT_FALSE(packed.getShape().includesDuplicatedSlots()) << c.what;
    const CTileTensor back = TTRemapOps::getUncompress(packed, c.shape);
    TTShape plain = c.shape;
    plain.removeDuplications();
    EXPECT_EQ(back.getShape(), plain) << c.what;
    expectContent(back, x, c.what);
    EXPECT_EQ(back.getChainIndex(), ctt.getChainIndex() - 2) << c.what;
  }

  // Incompressible: equal copies both ways.
  const TTShape one = completeShape({4, 2}, {4, 8});
  const DoubleTensor y = fixtureInput({4, 2}, 6);
  const CTileTensor cy = encrypt(one, y);
  const CTileTensor same = TTRemapOps::getCompress(cy);
  EXPECT_EQ(same.getShape(), one);
  EXPECT_EQ(same.getChainIndex(), cy.getChainIndex());
  expectContent(same, y, "incompressible");
  const CTileTensor again = TTRemapOps::getUncompress(cy, one);
  EXPECT_EQ(again.getChainIndex(), cy.getChainIndex());
  expectContent(again, y, "incompressible back");
}

TEST_F(TTRemapOpsCompressionTest, UncompressRefusesAnUncompressedSource)
{
  const TTShape shape = completeShape({16, 2}, {4, 8});
  const CTileTensor never = encrypt(shape, fixtureInput({16, 2}, 1));
  const std::string msg = messageOf<assert_error>(
      [&] { TTRemapOps::getUncompress(never, shape); });
  EXPECT_TRUE(HasSubstr(
      msg, "shape.getOriginalSizes() == compressedShape.getOriginalSizes()"));
  const CTileTensor other =
      encrypt(completeShape({4, 8}, {8, 4}), fixtureInput({4, 8}, 2));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                          TTRemapOps::getUncompress(other, shape);
                        }),
                        "shape.getIncompleteTileSizesAndInterleaved() == "
                        "compressedShape.getIncompleteTileSizesAndInterleaved()"));
  CTileTensor unpacked(*he);
  EXPECT_THROW(TTRemapOps::getCompress(unpacked), std::runtime_error);
}

TEST_F(TTRemapOpsCompressionTest, ValidShapeRoundTrip)
{
  struct Case
  {
    std::string what;
    TTShape shape;
    int level; // chain indexes consumed by the round trip
    bool dropsDuplication;
  };
  const std::vector<Case> cases = {
      // Zeroing what the merge leaves in the emptied dim: one level.
      {"[16/4, 1/8]", completeShape({16, 1}, {4, 8}), 1, false},
      // The duplication is worth less than the tiles: dropped (its copies
      // zeroed, one level), restored at the end (zeroing the merge's
      // leftovers, one more).
      {"[32/4, 1/8 fully duplicated]", shapeOf({TTDim(32, 4), TTDim(1, 8, 8)}),
       2, true},
      {"[8/2, 3/16], a dim split to make room",
       completeShape({8, 3}, {2, 16}), 1, false},
      // The split dim lies before the one whose tiles move, which then
      // moves up by one.
      {"[3/16, 8/2], the split lands before the dim",
       completeShape({3, 8}, {16, 2}), 1, false},
  };
  for (const Case& c : cases) {
    const DoubleTensor x = fixtureInput(c.shape.getOriginalSizes(), 8);
    CTileTensor t = encrypt(c.shape, x);
    const int ci = t.getChainIndex();
    const TensorDimensionMapping before =
        TensorDimensionMapping::createTrivial(c.shape.getNumDims());
    TensorDimensionMapping mapping = before;
    TTRemapOps::compressWithValidShapeInPlace(t, mapping);
    EXPECT_EQ(t.getNumUsedTiles(), 1) << c.what;
    EXPECT_NE(mapping, before) << c.what;
    EXPECT_EQ(t.getShape().includesDuplicatedSlots(), false) << c.what;
    // Still a valid tile tensor of the same original tensor.
    DoubleTensor viewed = encoder->decryptDecodeDouble(t);
    mapping.convertTensorFromPackedToOrig(viewed);
    ASSERT_EQ(viewed.size(), x.size()) << c.what;
    for (int i = 0; i < x.size(); ++i)
      EXPECT_NEAR(viewed.at(i), x.at(i), 1e-6) << c.what << " at " << i;

    TTRemapOps::decompressWithValidShapeInPlace(t, mapping, c.shape, before);
    EXPECT_EQ(t.getShape(), c.shape) << c.what;
    expectContent(t, x, c.what);
    EXPECT_EQ(t.getChainIndex(), ci - c.level) << c.what;
  }

  // One tile everywhere: the first pass stops, nothing changes.
  CTileTensor t = encrypt(completeShape({3, 5}, {4, 8}), fixtureInput({3, 5}, 9));
  TensorDimensionMapping mapping = TensorDimensionMapping::createTrivial(2);
  const CTileTensor copy = TTRemapOps::getCompressWithValidShape(t, mapping);
  EXPECT_EQ(mapping, TensorDimensionMapping::createTrivial(2));
  EXPECT_EQ(copy.getShape(), t.getShape());
  EXPECT_EQ(copy.getChainIndex(), t.getChainIndex());
}

TEST_F(TTRemapOpsCompressionTest, DecompressRefusesUnreachableTargets)
{
  CTileTensor t = encrypt(completeShape({4, 8}, {4, 8}), fixtureInput({4, 8}, 3));
  const TensorDimensionMapping m = TensorDimensionMapping::createTrivial(2);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              TTRemapOps::decompressWithValidShapeInPlace(
                  t, m, completeShape({4, 8}, {8, 4}), m);
            }),
            "TTRO1193: A current dimension is split between 2 target "
            "dimensions.");

  // Original dim 0 sits in one current dim but in two target dims.
  CTileTensor u = encrypt(completeShape({2, 2, 4}, {2, 2, 8}),
                          fixtureInput({2, 2, 4}, 4));
  const TensorDimensionMapping cur =
      TensorDimensionMapping::createFromPerm({1, 0, 2});
  const TensorDimensionMapping target =
      TensorDimensionMapping::createOriginalToPackedGeneral({{0, 1}, {}, {2}},
                                                            3);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              TTRemapOps::decompressWithValidShapeInPlace(
                  u, cur, completeShape({2, 2, 4}, {2, 2, 8}), target);
            }),
            "TTRO1226: DecompressWithValidShape got a target it cannot reach");
}

TEST_F(TTRemapOpsCompressionTest, ValuesInUnknownSlotsDoNotLeak)
{
  // [16/4, 2/8] with unknown unused slots along dim 1 holding values (a
  // [16, 8] tensor relabelled): the compressed tile has no unused slot, so
  // those values must not land in it.
  const DoubleTensor full = fixtureInput({16, 8}, 16);
  CTileTensor c = encrypt(completeShape({16, 8}, {4, 8}), full);
  const TTShape shape = shapeOf({TTDim(16, 4), TTDim(2, 8, 1, true)});
  c.internalChangeMetadata(shape);
  DoubleTensor want(std::vector<int>{16, 2});
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 2; ++j)
      want.at(i, j) = full.at(i, j);
  const CTileTensor packed = TTRemapOps::getCompress(c);
  ASSERT_EQ(packed.getShape(), completeShape({4, 8}, {4, 8}));
  const CTileTensor back = TTRemapOps::getUncompress(packed, shape);
  expectContent(back, want, "round trip");
}
