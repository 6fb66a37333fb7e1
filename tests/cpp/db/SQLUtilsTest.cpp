// The comparison circuits of the encrypted tables, against integer arithmetic: every pair of 4-bit values packed
// one pair per slot of a mockup context.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/SQLUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

/// A mockup context of the given slots, deep enough for every circuit here.
class SqlCircuitsTest : public ::testing::Test
{
protected:
  // The exhaustive tests put the pair (x, c) in slot 16 * x + c, so the count must stay 16 * 16 =
  // 256; fewer slots would leave pairs out.
  static constexpr int SLOTS = 256;
  MockupContext he;
  std::unique_ptr<Encoder> enc;

  void SetUp() override
  {
    he.init(HeConfigRequirement::insecure(SLOTS, 12, 40, 10));
    enc = std::make_unique<Encoder>(he);
  }

  /// The bit vector of the per-slot values of bits bits; with complement, tile i holds 1 - bit i.
  std::vector<CTile> bitsOf(const std::vector<int>& values, int bits, bool complement = false) const
  {
    std::vector<CTile> out;
    for (int i = 0; i < bits; ++i) {
      std::vector<double> slot(values.size());
      for (size_t s = 0; s < values.size(); ++s) {
        // The cast makes the shift work on the 32-bit two's-complement pattern, so negative values
        // are well defined: -3 ends in 1101 and yields 1, 0, 1, 1 for i = 0 to 3.
        const int bit = (static_cast<uint32_t>(values[s]) >> i) & 1U;
        slot[s] = complement ? 1 - bit : bit;
      }
      CTile t(he);
      enc->encodeEncrypt(t, slot);
      out.push_back(t);
    }
    return out;
  }

  std::vector<double> decrypt(const CTile& t) const { return enc->decryptDecodeDouble(t); }
};

/// The value of a bits-bit pattern read as a two's-complement number.
int asSigned(int pattern, int bits)
{
  // Patterns with the top bit set drop by 2^bits: with 4 bits, 8 becomes 8 - 16 = -8 and 15
  // becomes -1, while 7 stays 7.
  return pattern >= (1 << (bits - 1)) ? pattern - (1 << bits) : pattern;
}

bool holds(ComparisonType type, int x, int c)
{
  switch (type) {
  case IS_GREATER:
    return x > c;
  case IS_SMALLER:
    return x < c;
  case IS_GREATER_EQUAL:
    return x >= c;
  case IS_SMALLER_EQUAL:
    return x <= c;
  default:
    return x == c;
  }
}

const char* nameOf(ComparisonType type)
{
  // Indexed by the enumerator's value, so the names must stand in the numeric order of
  // ComparisonType; a new enumerator needs its entry here or the lookup reads past the end.
  static const char* const names[] = {"IS_EQUAL", "IS_GREATER", "IS_SMALLER", "IS_GREATER_EQUAL",
                                      "IS_SMALLER_EQUAL"};
  return names[type];
}

} // namespace

TEST_F(SqlCircuitsTest, OrderComparisonsOfEveryPairOfFourBitValuesMatchIntegerArithmetic)
{
  // Slot 16 * x + c holds the pair (x, c).
  std::vector<int> xs(SLOTS), cs(SLOTS);
  for (int s = 0; s < SLOTS; ++s) {
    xs[s] = s / 16;
    cs[s] = s % 16;
  }
  const std::vector<CTile> x = bitsOf(xs, 4);
  // The circuit takes x in plain bits but c complemented, 1 - bit per tile, so the two operands
  // are not interchangeable.
  const std::vector<CTile> c = bitsOf(cs, 4, true);
  SQLUtils sql(he);
  for (ComparisonType type : {IS_GREATER, IS_SMALLER, IS_GREATER_EQUAL, IS_SMALLER_EQUAL})
    for (bool isSigned : {true, false}) {
      const std::vector<double> got = decrypt(sql.bitwiseCompareOptimized(x, c, type, isSigned));
      int wrong = 0;
      for (int s = 0; s < SLOTS; ++s) {
        // The expectation is reread per mode: slot 147 has x = 9 and c = 3, so IS_GREATER wants 1
        // unsigned, but 0 signed, where x is -7.
        const int xv = isSigned ? asSigned(xs[s], 4) : xs[s];
        const int cv = isSigned ? asSigned(cs[s], 4) : cs[s];
        const double want = holds(type, xv, cv) ? 1.0 : 0.0;
        // The increment runs only on a mismatch, so wrong counts them all while at most five per
        // run are printed.
        if (std::abs(got[s] - want) > 1e-9 && ++wrong <= 5)
          ADD_FAILURE() << nameOf(type) << (isSigned ? " signed" : " unsigned") << ": x=" << xv << " c=" << cv
                        << " gives " << got[s] << ", expected " << want;
      }
      EXPECT_EQ(wrong, 0) << nameOf(type) << (isSigned ? " signed" : " unsigned");
    }
}

TEST_F(SqlCircuitsTest, SignBitDecidesTheNamedEdgeCases)
{
  SQLUtils sql(he);
  // 7 against the pattern of 8: -8 read signed, 8 unsigned.
  const std::vector<CTile> seven = bitsOf({7}, 4);
  const std::vector<CTile> eight = bitsOf({8}, 4, true);
  // Signed, 7 > -8 gives 1; unsigned, 7 > 8 gives 0. Both calls get the same tiles, so the sign
  // flag alone turns the answer through the top bit.
  EXPECT_NEAR(decrypt(sql.bitwiseCompareOptimized(seven, eight, IS_GREATER, true))[0], 1, 1e-9);
  EXPECT_NEAR(decrypt(sql.bitwiseCompareOptimized(seven, eight, IS_GREATER, false))[0], 0, 1e-9);

  // Equal operands: 0 for the strict comparisons, 1 for the others.
  const std::vector<CTile> five = bitsOf({5, -3}, 4);
  // One slot has the sign bit clear and the other, -3 or 1101, has it set, so ties are tested on
  // both sides of zero.
  const std::vector<CTile> sameFive = bitsOf({5, -3}, 4, true);
  for (bool isSigned : {true, false})
    for (ComparisonType type : {IS_GREATER, IS_SMALLER, IS_GREATER_EQUAL, IS_SMALLER_EQUAL}) {
      const double want = (type == IS_GREATER || type == IS_SMALLER) ? 0 : 1;
      const std::vector<double> got = decrypt(sql.bitwiseCompareOptimized(five, sameFive, type, isSigned));
      EXPECT_NEAR(got[0], want, 1e-9) << nameOf(type);
      EXPECT_NEAR(got[1], want, 1e-9) << nameOf(type);
    }

  // One signed bit is the sign bit alone: only 0 > -1 holds.
  const std::vector<CTile> x1 = bitsOf({0, 0, 1, 1}, 1);
  // Pattern 1 reads as -1 here, so the four slots hold (0, 0), (0, -1), (-1, 0) and (-1, -1).
  const std::vector<CTile> c1 = bitsOf({0, 1, 0, 1}, 1, true);
  const std::vector<double> got = decrypt(sql.bitwiseCompareOptimized(x1, c1, IS_GREATER, true));
  const double want[] = {0, 1, 0, 0};
  for (int s = 0; s < 4; ++s)
    EXPECT_NEAR(got[s], want[s], 1e-9) << "slot " << s;
}

TEST_F(SqlCircuitsTest, EqualityInBothCodingsHoldsExactlyForEqualValues)
{
  std::vector<int> xs(SLOTS), cs(SLOTS);
  for (int s = 0; s < SLOTS; ++s) {
    xs[s] = s / 16;
    cs[s] = s % 16;
  }
  const std::vector<CTile> x = bitsOf(xs, 4);
  SQLUtils sql(he);
  for (bool inverse : {false, true}) {
    // The flag goes to both the encoding of c and the circuit: isEqual has to be told the coding
    // its second operand really has.
    const std::vector<double> got = decrypt(sql.isEqual(x, bitsOf(cs, 4, inverse), inverse));
    int wrong = 0;
    for (int s = 0; s < SLOTS; ++s)
      if (std::abs(got[s] - (xs[s] == cs[s] ? 1.0 : 0.0)) > 1e-9)
        ++wrong;
    EXPECT_EQ(wrong, 0) << (inverse ? "complement coding" : "plain coding");
  }
}

TEST_F(SqlCircuitsTest, EqualityUsesLogDepthPlusOneLevels)
{
  SQLUtils sql(he);
  struct Case
  {
    int bits;
    int levels;
  };
  // The expected levels are ceil(log2(bits)) + 1: 5 and 8 bits both need 3 + 1 = 4, and the ninth
  // bit adds one more, 4 + 1 = 5.
  for (Case k : {Case{1, 1}, Case{2, 2}, Case{5, 4}, Case{8, 4}, Case{9, 5}})
    for (bool inverse : {false, true}) {
      const std::vector<CTile> x = bitsOf({3}, k.bits);
      const std::vector<CTile> y = bitsOf({3}, k.bits, inverse);
      const CTile eq = sql.isEqual(x, y, inverse);
      // Each level used lowers the chain index by one, so the difference between a fresh bit and
      // the result is the depth consumed.
      EXPECT_EQ(x[0].getChainIndex() - eq.getChainIndex(), k.levels)
          << k.bits << " bits, " << (inverse ? "complement" : "plain") << " coding";
      EXPECT_NEAR(decrypt(eq)[0], 1, 1e-9);
    }
}

TEST_F(SqlCircuitsTest, SuffixProductsEqualTheProductsOfTheBitDifferencesFromEachBitUp)
{
  // Arbitrary 0/1 operands, 64 slots: x the slot's bits, y those of 37 * slot + 11.
  std::vector<int> xs(64), ys(64);
  for (int s = 0; s < 64; ++s) {
    xs[s] = s;
    // 37 is odd, so the map runs through all 64 values once; slot 1 gets 48 and slot 2 gets 85 -
    // 64 = 21.
    ys[s] = (37 * s + 11) % 64;
  }
  const std::vector<CTile> x = bitsOf(xs, 6);
  const std::vector<CTile> y = bitsOf(ys, 6);
  SQLUtils sql(he);
  const std::vector<CTile> suffix = sql.createSuffixEquals(x, y);
  ASSERT_EQ(suffix.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const std::vector<double> got = decrypt(suffix[i]);
    for (int s = 0; s < 64; ++s) {
      long want = 1;
      // Differences are -1, 0 or 1, and one equal bit makes the product 0. In slot 1, x = 1 and y
      // = 48 = 110000: the suffix from bit 5 is -1, from bit 4 it is 1, and from bit 3 down it is
      // 0.
      for (int j = i; j < 6; ++j)
        want *= ((xs[s] >> j) & 1) - ((ys[s] >> j) & 1);
      ASSERT_NEAR(got[s], want, 1e-9) << "suffix from bit " << i << ", slot " << s;
    }
  }
  // Empty operands are accepted here and give an empty result, while isEqual and
  // bitwiseCompareOptimized refuse them.
  EXPECT_TRUE(sql.createSuffixEquals({}, {}).empty());
}

TEST_F(SqlCircuitsTest, InverseApproximatesOneOverValueOnHalfToThreeHalves)
{
  std::vector<double> v(SLOTS);
  for (int s = 0; s < SLOTS; ++s)
    v[s] = 0.5 + s / double(SLOTS - 1);
  CTile t(he);
  enc->encodeEncrypt(t, v);
  const std::vector<double> got = decrypt(SQLUtils(he).inverse(t, 4));
  for (int s = 0; s < SLOTS; ++s)
    ASSERT_NEAR(got[s], 1 / v[s], 1e-3) << "v = " << v[s];
}

TEST_F(SqlCircuitsTest, OperandsOfDifferentOrNoLengthAreRefused)
{
  SQLUtils sql(he);
  const std::vector<CTile> four = bitsOf({1}, 4);
  const std::vector<CTile> three = bitsOf({1}, 3);
  const std::string fourAndThree =
      "SQLUtils: the operands must have the same, non-zero number of bits (4 and 3 given)";
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { sql.isEqual(four, three, true); }), fourAndThree);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { sql.isEqual(four, three, false); }), fourAndThree);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { sql.bitwiseCompareOptimized(four, three, IS_GREATER, true); }),
            fourAndThree);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { sql.createSuffixEquals(four, three); }), fourAndThree);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { sql.isEqual({}, {}, true); }),
            "SQLUtils: the operands must have the same, non-zero number of bits (0 and 0 given)");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { sql.bitwiseCompareOptimized({}, {}, IS_SMALLER, true); }),
            "SQLUtils: the operands must have the same, non-zero number of bits (0 and 0 given)");
  // Ranges outside the operands and equality through the order circuit are refused too.
  EXPECT_THROW(sql.isEqBits(four, four, 2, 4), std::invalid_argument);
  // Valid indices for four bits are 0 to 3 with both bounds included, so the range 2 to 4 above
  // ends one too far and this one starts one too early.
  EXPECT_THROW(sql.isEqBitsInverse(four, four, -1, 2), std::invalid_argument);
  EXPECT_THROW(sql.bitwiseCompareOptimized(four, four, IS_EQUAL, true), std::invalid_argument);
}

TEST_F(SqlCircuitsTest, OperandsOfAnotherContextAreRefused)
{
  // Equal parameters do not make one context: every circuit of this context refuses a bit of the other, in
  // either operand, before it computes (its result would belong to the other context).
  MockupContext other;
  other.init(HeConfigRequirement::insecure(SLOTS, 12, 40, 10));
  SQLUtils sql(he);
  const std::vector<CTile> mine = bitsOf({5}, 4);
  std::vector<CTile> mixed = bitsOf({5}, 4);
  CTile foreign(other);
  Encoder(other).encodeEncrypt(foreign, std::vector<double>(SLOTS, 1.0));
  // Only bit 2 is foreign, so a check that looks at the first bit alone would let this operand
  // through.
  mixed[2] = foreign;
  // Two foreign operands agree with each other, so the refusal has to come from comparing them
  // with the context of sql.
  const std::vector<CTile> theirs(4, foreign);
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"isEqBitsPairs", [&] { sql.isEqBitsPairs(mine[0], foreign); }},
      {"isEqBitsPairsInverse", [&] { sql.isEqBitsPairsInverse(foreign, mine[0]); }},
      {"isEqBits", [&] { sql.isEqBits(theirs, theirs, 0, 3); }},
      {"isEqBitsInverse", [&] { sql.isEqBitsInverse(mine, mixed, 0, 3); }},
      {"isEqualNoOptimization", [&] { sql.isEqualNoOptimization(mixed, mine); }},
      {"isEqualInverse", [&] { sql.isEqualInverse(theirs, theirs); }},
      {"isEqual", [&] { sql.isEqual(mine, mixed, false); }},
      {"createSuffixEquals", [&] { sql.createSuffixEquals(theirs, theirs); }},
      {"bitwiseCompareOptimized", [&] { sql.bitwiseCompareOptimized(mine, mixed, IS_GREATER, true); }},
      {"inverse", [&] { sql.inverse(foreign, 0); }}};
  for (const auto& [name, call] : calls)
    EXPECT_TRUE(
        HasSubstr(messageOf<std::invalid_argument>(call), "Objects of different HE contexts cannot be combined"))
        << name;
}
