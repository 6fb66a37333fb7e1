/*
 * Checks how a TTShape derives its tile, slot and original-slot counts from its dims, and how it
 * refuses dims whose products pass the int limit. Such dims arrive by three routes here: a loaded
 * record, a call that changes the shape, and a dim edited in place through getDim. An error comes
 * out twice, as an exception with the bare message and as a longer report on stderr, so tests that
 * check the report capture stderr around the throwing call. Refused loads and changes are followed
 * by a comparison that shows what the target still holds.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <sstream>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/TTShape.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;

TEST(TTShapeTest, Queries)
{
  // Built from tile sizes alone, so both original sizes are unknown and print as -1.
  TTShape s({16, 8});
  EXPECT_EQ(s.getNumDims(), 2);
  EXPECT_TRUE(s.isIncomplete());
  EXPECT_TRUE(s.areAllDimsIncomplete());
  EXPECT_EQ(s.toString(), "[-1/16, -1/8]");
  EXPECT_EQ(s.tileLayoutToString(), "( 16 x 8 )");
  EXPECT_EQ(s.getNumSlotsInTile(), 128);
  // The offset of a dim is the product of the tile sizes after it: 8 for dim 0, and the empty
  // product 1 for the last dim.
  EXPECT_EQ(s.getRotateOffsetOfDim(0), 8);
  EXPECT_EQ(s.getRotateOffsetOfDim(1), 1);
  // The count of original slots needs known sizes, so an incomplete shape asserts instead of
  // multiplying the -1 placeholders.
  EXPECT_THROW(s.getNumOriginalSlots(), assert_error);

  // With no dims each count is an empty product, hence 1 and not 0.
  TTShape e;
  EXPECT_EQ(e.getNumUsedTiles(), 1);
  EXPECT_EQ(e.getNumSlotsInTile(), 1);
  EXPECT_TRUE(e.isBatchPacking());
  EXPECT_EQ(e.toString(), "[]");
  EXPECT_EQ(e.tileLayoutToString(), "(  )");

  // External sizes round up: 10 over tiles of 4 needs 3, and 3 over tiles of 2 needs 2, which
  // gives 6 tiles. Original slots ignore that padding: 10 * 3 = 30.
  TTShape c = completeShape({10, 3}, {4, 2});
  EXPECT_EQ(c.getExternalSizes(), (std::vector<int>{3, 2}));
  EXPECT_EQ(c.getNumUsedTiles(), 6);
  EXPECT_EQ(c.getNumOriginalSlots(), 30);

  TTShape dup;
  // One value repeated 8 times fills the tile dim. Passing true to getOriginalSizes counts the
  // copies (8), while false gives the plain size (1).
  dup.addDim(TTDim(1, 8, 8));
  dup.addDim(TTDim(3, 2));
  EXPECT_EQ(dup.getOriginalSizes(true), (std::vector<int>{8, 3}));
  EXPECT_EQ(dup.getOriginalSizes(false), (std::vector<int>{1, 3}));
  EXPECT_TRUE(dup.includesDuplicatedSlots());
}

TEST(TTShapeTest, BatchPackingAndRotation)
{
  TTShape a;
  a.addDim(TTDim(1, 1));
  a.addDim(TTDim(8, 4));
  EXPECT_TRUE(a.isBatchPacking());
  EXPECT_FALSE(a.isBatchPacking(3));
  TTShape b;
  b.addDim(TTDim(1, 1));
  b.addDim(TTDim(1, 1));
  b.addDim(TTDim(8, 4));
  EXPECT_TRUE(b.isBatchPacking());
  // Two dims with tile sizes above 1 rule batch packing out; in the shapes accepted above only the
  // last dim has one.
  EXPECT_FALSE(completeShape({2, 8}, {2, 4}).isBatchPacking());

  // Rotating along dim 1 carries slots from the end of one row into the next row. That does no
  // harm when the rows are copies of each other, as here, or when there is a single row (tile size
  // 1 in dim 0). Two distinct rows in a tile of 4 would get mixed.
  TTShape r1;
  r1.addDim(TTDim(1, 4, 4));
  r1.addDim(TTDim(8, 4));
  EXPECT_TRUE(r1.isRotatable(1));
  EXPECT_FALSE(completeShape({2, 8}, {4, 4}).isRotatable(1));
  EXPECT_TRUE(completeShape({2, 8}, {1, 4}).isRotatable(1));
  EXPECT_TRUE(completeShape({2, 8}, {4, 4}).isRotatable(0));
}

TEST(TTShapeTest, ErrorReports)
{
  TTShape s({16, 8});
  // GoogleTest allows one stderr capturer at a time, so each capture is read back before the next
  // one starts, even where its text is not needed.
  testing::internal::CaptureStderr();
  try {
    s.getDim(2);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Dimension 2 does not exist for this shape");
  }
  std::string err = testing::internal::GetCapturedStderr();
  // The exception carries only the message; the header and the printed shape appear in the report
  // alone.
  EXPECT_EQ(err, "TT shape error:\nDimension 2 does not exist for this "
                 "shape\nIn this shape: [-1/16, -1/8]\n");
  testing::internal::CaptureStderr();
  EXPECT_THROW(s.getDim(-1), std::invalid_argument);
  testing::internal::GetCapturedStderr();

  testing::internal::CaptureStderr();
  // Giving a dim index and an expected dim adds one line for each to the report.
  EXPECT_THROW(s.reportError("bad", 1, TTDim(3, 8)), std::invalid_argument);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "TT shape error:\nbad\nIn this shape: [-1/16, -1/8]\nIn "
                 "dimension 1: -1/8\nExpected dim: 3/8\n");

  TTShape p;
  // The last flag makes the dim interleaved, printed as ~ after the size. Only BASIC_TILING is
  // allowed below, so the check must fail and name the operation passed to it.
  p.addDim(TTDim(8, 4, 1, false, true));
  testing::internal::CaptureStderr();
  try {
    p.allowDimPacking(0, {BASIC_TILING}, {}, "splitDimTile");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Operation splitDimTile is not applicable to interleaved "
                 "tiling");
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("In dimension 0: 8~/4"),
            std::string::npos);
}

TEST(TTShapeTest, DiagonalizedAndSaveLoad)
{
  TTShape d = completeShape({16, 6}, {4, 4});
  d.setDiagonalized(true);
  EXPECT_EQ(d.toString(), "[ (d)16/4, 6/4]");
  std::stringstream ss;
  std::streamoff n = d.save(ss);
  // The record is a 4-byte dim count, a 1-byte diagonalized flag and 24 bytes for each dim. The
  // flag therefore sits at byte 4, which the edits further down rely on.
  EXPECT_EQ(n, 5 + 24 + 24);
  EXPECT_EQ(ss.str()[4], 1);
  TTShape back;
  EXPECT_EQ(back.load(ss), n);
  EXPECT_EQ(back, d);
  EXPECT_EQ(back.toString(), d.toString());

  TTShape one({4});
  testing::internal::CaptureStderr();
  // A diagonal layout needs two dims. The flag is set even though the call throws, so a caller
  // that catches the error still holds a shape marked diagonalized.
  EXPECT_THROW(one.setDiagonalized(true), std::invalid_argument);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(one.isDiagonalized());

  // A record with the diagonalized flag over an interleaved dim 0 is refused
  // at load, as setDiagonalized refuses it, and the target is kept.
  TTShape il;
  il.addDim(TTDim(16, 4, 1, false, true));
  il.addDim(TTDim(6, 4));
  std::stringstream s2;
  il.save(s2);
  std::string bytes = s2.str();
  // Turns the flag on in the saved bytes, since setDiagonalized would not let such a shape be
  // built directly.
  bytes[4] = 1;
  std::stringstream s3(bytes);
  // Starts from a valid shape unlike the record, so that a partly applied load would show in the
  // comparison below.
  TTShape loaded = completeShape({2, 2}, {2, 2});
  testing::internal::CaptureStderr();
  try {
    loaded.load(s3);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Diagonal shapes must not have interleaved flags in "
                           "their first two dimensions");
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded, completeShape({2, 2}, {2, 2}));

  std::string neg = bytes;
  int minus = -1;
  // Overwrites the dim count with -1. A negative count has to be refused before it is used to size
  // the list of dims.
  neg.replace(0, 4, reinterpret_cast<const char*>(&minus), 4);
  std::stringstream s4(neg);
  EXPECT_THROW(loaded.load(s4), std::length_error);
}

TEST(TTShapeTest, LoadRefusesCountsThatNoIntHolds)
{
  // Tile and slot counts are products over the dims: a record whose dims
  // each pass may still ask for more tiles or slots than an int counts. No
  // shape can hold such dims, so the records are written dim by dim.
  struct Case
  {
    std::vector<TTDim> dims;
    std::string message;
  };
  // Each record breaks one limit only. In the second the sizes are unknown, so just the slots can
  // be counted. In the third 65536 / 1024 = 64 tiles per dim and 1024 * 1024 slots both fit,
  // leaving the original slots, 65536 * 65536 = 2^32, as the product that fails. Dim 0 fits by
  // itself, so the error names dim 1.
  const std::vector<Case> cases = {
      {{TTDim(65536, 1), TTDim(65536, 1)},
       "The number of tiles exceeds the limit 2147483647 at dimension 1 "
       "(4294967296 tiles)"},
      {{TTDim(-1, 65536), TTDim(-1, 65536)},
       "The number of slots in a tile exceeds the limit 2147483647 at "
       "dimension 1 (4294967296 slots)"},
      {{TTDim(65536, 1024), TTDim(65536, 1024)},
       "The number of original slots exceeds the limit 2147483647 at "
       "dimension 1 (4294967296 original slots)"},
  };
  for (const Case& c : cases) {
    std::stringstream ss;
    // Follows the layout that save writes: count, diagonalized flag, then the dims. The two must
    // stay in step or the load would fail for another reason.
    BinIoUtils::writeInt32(ss, static_cast<int>(c.dims.size()));
    BinIoUtils::writeBool(ss, false);
    for (const TTDim& d : c.dims)
      d.save(ss);
    TTShape target = completeShape({3, 2}, {4, 2});
    testing::internal::CaptureStderr();
    try {
      target.load(ss);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(target, completeShape({3, 2}, {4, 2}));
  }
}

TEST(TTShapeTest, ChangesWhoseCountsNoIntHoldsAreRefused)
{
  // Each change gives a shape whose tiles, slots or original slots no int
  // counts (as int products: 2^52 tiles read 0, (2^31-1)^2 original slots
  // read 1). Each is refused naming the dim, and the shape is kept.
  struct Case
  {
    std::string name;
    TTShape shape;
    std::function<void(TTShape&)> change;
    std::string message;
  };
  const std::string tiles32 =
      "The number of tiles exceeds the limit 2147483647 at dimension 1 "
      "(4294967296 tiles)";
  // In the first case INT_MAX over tiles of 32 rounds up to 2^26 per dim, and 2^26 * 2^26 = 2^52 =
  // 4503599627370496. Inserting at position 0 moves the old dim to position 1, so the running
  // product still passes the limit at dim 1.
  const std::vector<Case> cases = {
      {"setOriginalSizes", TTShape({32, 32}),
       [](TTShape& s) { s.setOriginalSizes({INT_MAX, INT_MAX}); },
       "The number of tiles exceeds the limit 2147483647 at dimension 1 "
       "(4503599627370496 tiles)"},
      {"setOriginalSizes, original slots", TTShape({1024, 1024}),
       [](TTShape& s) { s.setOriginalSizes({65536, 65536}); },
       "The number of original slots exceeds the limit 2147483647 at "
       "dimension 1 (4294967296 original slots)"},
      {"addDim", completeShape({65536}, {1}),
       [](TTShape& s) { s.addDim(TTDim(65536, 1)); }, tiles32},
      {"addDim, slots", TTShape({65536}),
       [](TTShape& s) { s.addDim(TTDim(-1, 65536)); },
       "The number of slots in a tile exceeds the limit 2147483647 at "
       "dimension 1 (4294967296 slots)"},
      {"insertDimAt", completeShape({65536}, {1}),
       [](TTShape& s) { s.insertDimAt(TTDim(65536, 1), 0); }, tiles32},
      // The fully duplicated dims (size 1, tile size 1) take the other
      // operand's sizes.
      {"applyCompatibilityAdjustments",
       shapeOf({TTDim(65536, 1), TTDim(1, 1)}),
       [](TTShape& s) {
         s.applyCompatibilityAdjustments(
             shapeOf({TTDim(1, 1), TTDim(65536, 1)}), ADDITIVE_ACTION_TYPE);
       },
       tiles32},
  };
  for (const Case& c : cases) {
    // The change works on a copy, which keeps the case's own shape as the reference for the
    // comparisons below.
    TTShape s = c.shape;
    testing::internal::CaptureStderr();
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.change(s); }),
              c.message)
        << c.name;
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("In dimension 1: "), std::string::npos) << c.name;
    EXPECT_EQ(s, c.shape) << c.name;
    // Compares the printed form as well as the value, so a change that equality overlooks would
    // still show.
    EXPECT_EQ(s.toString(), c.shape.toString()) << c.name;
  }

  // The diagonal layout rounds dim 0 up to its block (1 tile to 2), which
  // doubles the 2^30 tiles of dim 1 past the limit. The dims stay as they
  // were; the flag keeps its new value, as a refused setDiagonalized always
  // does, and turning it off restores the shape.
  const TTShape plain = shapeOf({TTDim(1, 1), TTDim(INT_MAX, 2)});
  // INT_MAX over tiles of 2 rounds up to 2^30, half of the first count that no longer fits.
  EXPECT_EQ(plain.getNumUsedTiles(), 1 << 30);
  TTShape diag = plain;
  testing::internal::CaptureStderr();
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { diag.setDiagonalized(true); }),
            "The number of tiles exceeds the limit 2147483647 at dimension 1 "
            "(2147483648 tiles)");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(diag.isDiagonalized());
  EXPECT_EQ(diag.getDim(0), plain.getDim(0));
  EXPECT_EQ(diag.getDim(1), plain.getDim(1));
  diag.setDiagonalized(false);
  EXPECT_EQ(diag, plain);
}

TEST(TTShapeTest, CountsOfDimsChangedInPlaceNeverWrap)
{
  // A dim changed through getDim is checked on its own; the shape's counts
  // are then checked where they are computed.
  TTShape s({32, 32});
  // The shape does not see an edit made through the dim reference, so nothing throws until a count
  // is asked for.
  s.getDim(0).setOriginalSize(INT_MAX);
  s.getDim(1).setOriginalSize(INT_MAX);
  testing::internal::CaptureStderr();
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { s.getNumUsedTiles(); }),
            "The number of tiles exceeds the limit 2147483647 at dimension 1 "
            "(4503599627370496 tiles)");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { s.getNumOriginalSlots(); }),
            "The number of original slots exceeds the limit 2147483647 at "
            "dimension 1 (4611686014132420609 original slots)");
  // validate finds the same problem without any count being requested.
  EXPECT_THROW(s.validate(), std::invalid_argument);
  testing::internal::GetCapturedStderr();
}

TEST(TTShapeTest, SaveRefusesWhatLoadRefuses)
{
  // Dims changed through getDim pass their own checks but not the shape's:
  // save refuses the shape with the refusal load would give its bytes, and
  // writes nothing.
  struct Case
  {
    std::string name;
    std::function<void(TTShape&)> change;
    std::string message;
  };
  // The third case has no count that is too large: the dim alone is marked diagonalized while the
  // shape's own flag stays off, and save must notice the mismatch.
  const std::vector<Case> cases = {
      {"original sizes",
       [](TTShape& s) {
         s.getDim(0).setOriginalSize(INT_MAX);
         s.getDim(1).setOriginalSize(INT_MAX);
       },
       "The number of tiles exceeds the limit 2147483647 at dimension 1 "
       "(4503599627370496 tiles)"},
      {"tile sizes",
       [](TTShape& s) {
         s.getDim(0).setTileSize(65536);
         s.getDim(1).setTileSize(65536);
       },
       "The number of slots in a tile exceeds the limit 2147483647 at "
       "dimension 1 (4294967296 slots)"},
      {"a diagonalized dim of a shape that is not",
       [](TTShape& s) { s.getDim(1).setDiagonalized(true, 1024, 1); },
       "Dimension 1 is diagonalized, but only the first two dimensions of a "
       "diagonalized shape may be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTShape s({32, 32});
    c.change(s);
    std::ostringstream out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { s.save(out); }), c.message);
    testing::internal::GetCapturedStderr();
    // Empty output means the checks come before the first byte; otherwise a refused save would
    // leave half a record in the stream.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(TTShapeTest, LargestCountsThatFitAreKept)
{
  // Lands exactly on the limit: INT_MAX tiles of one slot are accepted, so the comparison with the
  // limit must not be strict.
  TTShape tiles = completeShape({1, INT_MAX}, {1, 1});
  EXPECT_EQ(tiles.getNumUsedTiles(), INT_MAX);
  EXPECT_EQ(tiles.getNumOriginalSlots(), INT_MAX);
  // With powers of two, 2^30 is the largest slot count below the limit. Index -1 stands before dim
  // 0, so its offset multiplies all the tile sizes, 2^15 * 2^15 * 1.
  TTShape slots({1 << 15, 1 << 15, 1});
  EXPECT_EQ(slots.getNumSlotsInTile(), 1 << 30);
  EXPECT_EQ(slots.getRotateOffsetOfDim(-1), 1 << 30);
  EXPECT_EQ(slots.getRotateOffsetOfDim(0), 1 << 15);
  // Load repeats the limit checks, so the round trip shows that it accepts these extremes as well.
  for (const TTShape& s : {tiles, slots}) {
    std::stringstream ss;
    s.save(ss);
    TTShape back;
    back.load(ss);
    EXPECT_EQ(back, s);
  }
}
