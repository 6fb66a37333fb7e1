/*
 * Checks one dimension of a tile shape: which combinations of original size, tile size,
 * duplication, unknown slots, interleaving and complex packing it accepts, and what it derives
 * from them. Constructors, setters and load are held to the same rules, and a refused change must
 * leave the dimension as it was. Exact error texts and the printed form are part of the
 * expectations, so rewording a message breaks tests here. Saved records are altered byte by byte,
 * which also ties the tests to the field order in the stream.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <sstream>

#include "hebase/utils/Assertions.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTDim.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Compares the byte count that save returns with the length really written, then loads into an
// unrelated dimension, so that a field missing from the record would show up when the caller
// compares.
TTDim roundTrip(const TTDim& d, std::streamoff expectedBytes)
{
  std::stringstream ss;
  EXPECT_EQ(d.save(ss), expectedBytes);
  EXPECT_EQ(static_cast<std::streamoff>(ss.str().size()), expectedBytes);
  TTDim back(1, 1);
  EXPECT_EQ(back.load(ss), expectedBytes);
  return back;
}

} // namespace

// One invalid construction per message. The texts repeat the offending values, so they also show
// which numbers the check looked at.
TEST(TTDimTest, ValidationMessages)
{
  struct Case
  {
    std::function<void()> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { TTDim(-1, 4, 2); },
       "Incomplete shape must not have duplicated or unknown values "
       "(duplicated 2, unknown false)"},
      {[] { TTDim(5, 6); }, "Tile size must be a power of 2 (tile size 6)"},
      {[] { TTDim(0, 4); },
       "Original size must be a positive number (or -1 to mark an incomplete "
       "dimension) (original size 0)"},
      {[] { TTDim(3, 0); }, "Tile size must be a positive number (tile size 0)"},
      {[] { TTDim(1, 8, 8, true); },
       "Cannot have unknown values: dimension duplicated values leave no "
       "unused slots  (duplicated 8, tile size 8)"},
      {[] { TTDim(8, 4, 1, true); },
       "Cannot have unknown values: dimension sizes leave no unused slots "
       "(original size 8, tile size 4)"},
      {[] { TTDim(1, 4, 8); },
       "Number of duplicated values must not exceed the size of the tile "
       "(duplicated 8, tile size 4)"},
      {[] { TTDim(2, 4, 2); },
       "Cannot have duplicated values when original size is greater than 1 "
       "(duplicated 2, original size 2)"},
      {[] { TTDim(6, 4, 1, false, true, true); },
       "complex-packing currently does not support the interleaved mode"},
      // The count of the original size's slots refuses this one, printing
      // the dim: the print must not count them again.
      {[] { TTDim(1, 1, 1, true, true, true); },
       "Dimension 1?~(c) is complex packed with original size 1 and num "
       "duplications 1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf(c.make), c.message);
  // Eight values fill two tiles of 4, which was refused above as unknown without interleaving; an
  // interleaved dimension may carry the flag.
  EXPECT_NO_THROW(TTDim(8, 4, 1, true, true));
  // An odd original size can't be complex packed, and this one is refused through an assertion
  // error; the even size 6 is accepted in the next test.
  EXPECT_THROW(TTDim(5, 4, 1, false, false, true), assert_error);
}

TEST(TTDimTest, DerivedQuantitiesAndPrinting)
{
  TTDim inc(-1, 4);
  EXPECT_EQ(inc.toString(), "-1/4");
  TTDim full(1, 8, 8);
  EXPECT_TRUE(full.isFullyDuplicated());
  EXPECT_EQ(full.toString(), "*/8");
  EXPECT_EQ(full.getNumUsedSlots(), 8);
  EXPECT_EQ(full.getNumUnusedSlots(), 0);
  EXPECT_EQ(TTDim(1, 16, 4).toString(), "*4/16");

  // Ten values need 3 tiles of 4, that is 12 slots, of which 2 stay unused.
  TTDim d(10, 4);
  EXPECT_EQ(d.getExternalSize(), 3);
  EXPECT_EQ(d.getNumUsedSlots(), 10);
  EXPECT_EQ(d.getNumUnusedSlots(), 2);
  EXPECT_EQ(d.getMaxUsedSlotsInTile(), 4);

  // Interleaving may spread values over more tiles than needed: 10 values over 5 tiles leave at
  // most 2 in each. The print reads original size, ~, external size, / and tile size.
  TTDim il(10, 4, 1, false, true);
  il.setInterleavedExternalSize(5);
  EXPECT_EQ(il.getExternalSize(), 5);
  EXPECT_EQ(il.getMaxUsedSlotsInTile(), 2);
  EXPECT_EQ(il.toString(), "10~5/4");
  // The minimum is 10 / 4 rounded up, 3. The message still shows the old external size 5, and the
  // dimension keeps it.
  std::string msg = errorOf([&] { il.setInterleavedExternalSize(2); });
  EXPECT_EQ(msg, "Trying to set to dim [10~5/4] an external size 2 smaller "
                 "than the minimum 3");
  EXPECT_EQ(il.toString(), "10~5/4");
  EXPECT_THROW(d.setInterleavedExternalSize(4), assert_error);

  // Twenty values in tiles of 4 need 5 tiles; with 4 as second argument the external size goes up
  // to 8, the next multiple of 4.
  TTDim r(20, 4);
  r.setInterleaved(true, 4);
  EXPECT_EQ(r.getExternalSize(), 8);

  TTDim cp(6, 4, 1, false, false, true);
  EXPECT_EQ(cp.getOriginalSizeSlots(), 4);
  EXPECT_EQ(cp.getExternalSize(), 1);
  EXPECT_EQ(cp.toString(), "6(c)/4");
  // A tile size of 1 is left out of the print.
  EXPECT_EQ(TTDim(6, 1, 1, false, false, true).toString(), "6(c)");

  // The external size is printed after ~ when it was set to 4, but not when it is the minimum, 3
  // for 5 values in tiles of 2.
  TTDim u(5, 2, 1, true, true);
  u.setInterleavedExternalSize(4);
  EXPECT_EQ(u.toString(), "5?~4/2");
  EXPECT_EQ(TTDim(5, 2, 1, true, true).toString(), "5?~/2");
}

// Setters must check before they commit, or restore on failure. Otherwise a caller that catches
// the error would go on with a half-changed dimension.
TEST(TTDimTest, ARefusedChangeLeavesTheDimAsItWas)
{
  struct Case
  {
    const char* what;
    TTDim dim;
    std::function<void(TTDim&)> change;
  };
  // The starting dimensions are valid; the change makes them invalid, for example 8 copies in a
  // tile of 4 or unknown slots where 8 values fill both tiles.
  const std::vector<Case> cases = {
      {"tile size", TTDim(3, 4), [](TTDim& d) { d.setTileSize(6); }},
      {"duplicated", TTDim(1, 4), [](TTDim& d) { d.setNumDuplicated(8); }},
      {"unknown", TTDim(8, 4), [](TTDim& d) { d.setAreUnusedSlotsUnknown(true); }},
      {"complex packed", TTDim(3, 4), [](TTDim& d) { d.setIsComplexPacked(true); }},
      {"complex packed, interleaved", TTDim(4, 4, 1, false, true),
       [](TTDim& d) { d.setIsComplexPacked(true); }},
      {"original size", TTDim(4, 4, 1, false, false, true),
       [](TTDim& d) { d.setOriginalSize(1); }},
      {"original size 0", TTDim(4, 4), [](TTDim& d) { d.setOriginalSize(0); }},
      {"interleaved", TTDim(4, 4, 1, false, false, true),
       [](TTDim& d) { d.setInterleaved(true); }},
      {"diagonalized", TTDim(4, 4), [](TTDim& d) { d.setDiagonalized(true, 6, 0); }},
      {"duplicate", TTDim(1, 4), [](TTDim& d) { d.duplicate(8); }},
      {"reduce", TTDim(8, 4, 1, false, true), [](TTDim& d) { d.reduceOriginalSize(0, 3); }},
  };
  for (const Case& c : cases) {
    TTDim d = c.dim;
    EXPECT_ANY_THROW(c.change(d)) << c.what;
    // Equality, the printed form and a fresh validation are checked separately, so a leftover that
    // one of them doesn't see can still be caught by another.
    EXPECT_TRUE(d == c.dim) << c.what << ": " << d.toString();
    EXPECT_EQ(d.toString(), c.dim.toString()) << c.what;
    EXPECT_NO_THROW(d.validateValues()) << c.what;
  }
}

TEST(TTDimTest, Transformations)
{
  // Duplicating an incomplete dimension settles its original size at 1 and fills the tile with 8
  // copies. A second call is refused.
  TTDim inc(-1, 8);
  inc.duplicate();
  EXPECT_EQ(inc.getOriginalSize(), 1);
  EXPECT_EQ(inc.getNumDuplicated(), 8);
  EXPECT_EQ(errorOf([] { TTDim(1, 8).duplicate(0); }),
            "Illegaul value to duplicate: 0");
  EXPECT_EQ(errorOf([&] { inc.duplicate(); }), "Dimension already duplicated");
  EXPECT_THROW(TTDim(3, 4).duplicate(), std::invalid_argument);

  // Reading 8 values as 6 keeps 2 tiles, but the last two slots still hold old data and become
  // unknown. Nine values would need a third tile, so that is refused.
  TTDim re(8, 4);
  re.reinterpretOriginalSize(6);
  EXPECT_EQ(re.getExternalSize(), 2);
  EXPECT_TRUE(re.getAreUnusedSlotsUnknown());
  TTDim re2(8, 4);
  EXPECT_EQ(errorOf([&] { re2.reinterpretOriginalSize(9); }),
            "Cannot reinterpret a dimension into a different external size");

  TTDim red(8, 4);
  EXPECT_THROW(red.reduceOriginalSize(9, -1), std::runtime_error);
  red.reduceOriginalSize(5, -1);
  EXPECT_EQ(red.getOriginalSize(), 5);

  // Meeting a dimension of 3 values, the 4 copies take over its size. A product has 0 in the
  // fourth slot, so that slot stays known; a sum leaves the copied value there, hence the ? in the
  // additive result.
  TTDim dup(1, 4, 4);
  dup.applyCompatibilityAdjustments(TTDim(3, 4), MULTIPLICATIVE_ACTION_TYPE);
  EXPECT_EQ(dup.getOriginalSize(), 3);
  EXPECT_EQ(dup.getNumDuplicated(), 1);
  EXPECT_FALSE(dup.getAreUnusedSlotsUnknown());
  TTDim dupAdd(1, 4, 4);
  dupAdd.applyCompatibilityAdjustments(TTDim(3, 4), ADDITIVE_ACTION_TYPE);
  EXPECT_EQ(dupAdd.toString(), "3?/4");

  EXPECT_TRUE(TTDim(1, 4).canBecomeFullyDuplicated(false));
  EXPECT_FALSE(TTDim(2, 4).canBecomeFullyDuplicated(true));
}

TEST(TTDimTest, CompatibilityAndPacking)
{
  // Adding packed numbers works on the real and imaginary parts separately, but (a + bi)(c + di)
  // mixes them, so two packed operands can't be multiplied. A duplicated real factor scales both
  // parts, while adding it would reach only the real one.
  TTDim cp(8, 4, 1, false, false, true);
  TTDim full(1, 4, 4);
  EXPECT_TRUE(TTComplexPackUtils::isCompatible(cp, cp, ADDITIVE_ACTION_TYPE));
  EXPECT_FALSE(
      TTComplexPackUtils::isCompatible(cp, cp, MULTIPLICATIVE_ACTION_TYPE));
  EXPECT_FALSE(TTComplexPackUtils::isCompatible(cp, cp, OTHER_ACTION_TYPE));
  EXPECT_TRUE(
      TTComplexPackUtils::isCompatible(cp, full, MULTIPLICATIVE_ACTION_TYPE));
  EXPECT_TRUE(
      TTComplexPackUtils::isCompatible(full, cp, MULTIPLICATIVE_ACTION_TYPE));
  EXPECT_FALSE(TTComplexPackUtils::isCompatible(cp, full, ADDITIVE_ACTION_TYPE));
  EXPECT_TRUE(cp.isCompatible(full, MULTIPLICATIVE_ACTION_TYPE));
  EXPECT_TRUE(TTDim(8, 4).isCompatible(full, OTHER_ACTION_TYPE));
  // Compatibility needs equal tile sizes and, unless one side is duplicated, equal original sizes.
  EXPECT_FALSE(TTDim(8, 4).isCompatible(TTDim(8, 2), OTHER_ACTION_TYPE));
  EXPECT_FALSE(TTDim(8, 4).isCompatible(TTDim(6, 4), OTHER_ACTION_TYPE));

  // The first list names the tilings an operation accepts and the second the special kinds of
  // dimension it tolerates; a fully duplicated one passes only when listed there.
  EXPECT_EQ(errorOf([] {
              TTDim(8, 4, 1, false, true)
                  .allowPacking({BASIC_TILING}, {}, "op");
            }),
            "Operation op is not applicable to interleaved tiling");
  EXPECT_EQ(errorOf([] {
              TTDim(1, 4, 4).allowPacking({BASIC_TILING}, {}, "op");
            }),
            "Operation op is not applicable to fully duplicated dimension");
  EXPECT_NO_THROW(TTDim(1, 4, 4).allowPacking({BASIC_TILING},
                                              {FULLY_DUPLICATED_DIM}, "op"));
  EXPECT_THROW(TTDim(8, 4).allowPacking(
                   {static_cast<TTDimTilingMethod>(7)}, {}, "op"),
               std::out_of_range);
}

// A plain record takes 16 bytes, an interleaved one 4 more for its external size, and a
// diagonalized one 24.
TEST(TTDimTest, SaveLoad)
{
  TTDim plain(10, 4, 1, true);
  EXPECT_EQ(roundTrip(plain, 16), plain);
  TTDim il(10, 4, 1, false, true);
  il.setInterleavedExternalSize(5);
  TTDim ilBack = roundTrip(il, 20);
  EXPECT_EQ(ilBack, il);
  EXPECT_EQ(ilBack.toString(), "10~5/4");
  TTDim diag(16, 4);
  diag.setDiagonalized(true, 16, 0);
  EXPECT_EQ(roundTrip(diag, 24), diag);

  // A corrupt record (tile size 3) is refused and the target kept.
  std::stringstream ss;
  plain.save(ss);
  std::string bytes = ss.str();
  // The original size fills bytes 0 to 3 and the tile size starts at byte 4, so on a little-endian
  // machine this turns 4 into 3, which isn't a power of 2.
  bytes[4] = 3;
  std::stringstream bad(bytes);
  TTDim target(2, 2);
  EXPECT_THROW(target.load(bad), std::invalid_argument);
  EXPECT_EQ(target, TTDim(2, 2));
}

TEST(TTDimTest, LoadRunsTheSetterChecks)
{
  // A saved interleaved dim whose external size cannot hold its original
  // size (1035 values in 2 tiles of 8 slots) is refused as
  // setInterleavedExternalSize refuses it; the target is kept.
  TTDim il(16, 8, 1, false, true);
  std::stringstream ss;
  il.save(ss);
  std::string bytes = ss.str();
  const int lie = 1035;
  // Only the original size is replaced; the external size stays 16 / 8 = 2. For 1035 values 1035 /
  // 8 rounds up to 130 tiles, the minimum named in the message.
  bytes.replace(0, 4, reinterpret_cast<const char*>(&lie), 4);
  std::stringstream bad(bytes);
  TTDim target(3, 4);
  EXPECT_EQ(errorOf([&] { target.load(bad); }),
            "Trying to set to dim [1035~2/8] an external size 2 smaller than "
            "the minimum 130");
  EXPECT_EQ(target, TTDim(3, 4));
  // The setter refuses the same size naming the dim as it is before the
  // change (its external size still the minimal one), and keeps the dim.
  TTDim big(1035, 8, 1, false, true);
  EXPECT_EQ(errorOf([&] { big.setInterleavedExternalSize(2); }),
            "Trying to set to dim [1035~/8] an external size 2 smaller than "
            "the minimum 130");
  EXPECT_EQ(big.getExternalSize(), 130);
}

TEST(TTDimTest, SizesNearIntMaxDoNotOverflow)
{
  // Such sizes reach a dim through a loaded record; the derived sizes are
  // computed without overflow, and a rounded size that no int holds is refused.
  TTDim big(INT_MAX, 4);
  EXPECT_EQ(big.getExternalSize(), 536870912);
  EXPECT_EQ(big.getNumUnusedSlots(), 1);
  std::stringstream ss;
  big.save(ss);
  TTDim back(1, 1);
  back.load(ss);
  EXPECT_EQ(back, big);

  // Rounding INT_MAX up to a multiple of 4, or INT_MAX - 2 to a multiple of 8, gives 2^31 in both
  // cases.
  TTDim diag(INT_MAX, 1);
  EXPECT_THROW(diag.setDiagonalized(true, 4, 0), std::invalid_argument);
  EXPECT_THROW(TTDim(INT_MAX - 2, 1, 1, false, true).setInterleaved(true, 8),
               std::invalid_argument);

  // A complex-packed dim duplicates over twice its tile size: 2^31 copies
  // for a tile of 2^30 (as an int, INT_MIN), refused; the dim is kept.
  TTDim packed(-1, 1 << 30, 1, false, false, true);
  EXPECT_EQ(errorOf([&] { packed.duplicate(); }),
            "Number of duplicated values 2147483648 exceeds the limit "
            "2147483647 (-1(c)/1073741824)");
  EXPECT_EQ(packed, TTDim(-1, 1 << 30, 1, false, false, true));
  // Half that tile size is the largest power of 2 that still works: twice 2^29 is 2^30 copies,
  // which fits an int.
  TTDim half(-1, 1 << 29, 1, false, false, true);
  half.duplicate();
  EXPECT_EQ(half.getNumDuplicated(), 1 << 30);
  EXPECT_TRUE(half.isFullyDuplicated());
}
