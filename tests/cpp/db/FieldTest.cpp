// Table fields: the arithmetic between field types, the indicators of a condition and the mask.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/Field.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "support/TableTestSetup.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Checks field arithmetic, condition indicators and masks by building fields from plain slot
// values, running an operation and comparing either the slots read back or the text of the
// exception. The helpers build on one another: a list of values becomes one encrypted tile, a
// numeric or mask field wraps one such tile, and a bitwise field stacks one tile per bit. The
// tiles and fields a helper builds share the fixture's mock context. Masks are passed by shared
// pointer, so a field and the indicators derived from it can point at the same mask object.
class TableFieldTest : public ::testing::Test
{
protected:
  // The test framework constructs a new fixture for each test, so no context carries over between
  // tests. Fields local to a test body are destroyed before this member.
  std::shared_ptr<MockupContext> he = makeTableMockup();

  CTile tileOf(const std::vector<double>& values) const
  {
    CTile t(*he);
    Encoder(*he).encodeEncrypt(t, values);
    return t;
  }

  Field fieldOf(const std::vector<double>& values, FieldType type,
                const std::shared_ptr<Field>& mask = nullptr) const
  {
    return Field(*he, tileOf(values), mask, type);
  }

  /// A bitwise field of bits bits holding the per-slot values (complement coding when asked).
  Field bitwiseOf(const std::vector<int>& values, int bits, bool complement = false,
                  const std::shared_ptr<Field>& mask = nullptr) const
  {
    std::vector<CTile> tiles;
    // Tile i holds bit i of every value, lowest bit first. With 4 bits, 5 gives 1, 0, 1, 0 and -3
    // gives 1, 0, 1, 1 across tiles 0 to 3; complement coding flips each of these.
    for (int i = 0; i < bits; ++i) {
      std::vector<double> slot;
      for (int v : values) {
        // The cast to unsigned makes the shift of a negative value well defined and keeps its
        // two's complement bits, which is how -3 becomes 1101 in four bits.
        const int bit = (static_cast<unsigned>(v) >> i) & 1U;
        slot.push_back(complement ? 1 - bit : bit);
      }
      tiles.push_back(tileOf(slot));
    }
    return Field(*he, tiles, mask, HYBRID_BITWISE);
  }

  // Ones fill the first rows slots only. Multiplying by this mask keeps those slots and clears the
  // ones after them, as the masked indicator checks rely on.
  std::shared_ptr<Field> maskOf(int rows) const
  {
    return std::make_shared<Field>(fieldOf(std::vector<double>(rows, 1.0), MASK));
  }
};

} // namespace

TEST_F(TableFieldTest, NonBitwiseFieldsAddAndMultiply)
{
  Field num = fieldOf({1.5, -2, 4}, NUM);
  num.sumWithOtherField(fieldOf({1, 0, 1}, INDICATORS));
  EXPECT_NEAR(slotsOf(num)[0], 2.5, 1e-9);
  EXPECT_NEAR(slotsOf(num)[1], -2, 1e-9);
  EXPECT_NEAR(slotsOf(num)[2], 5, 1e-9);
  num.multWithOtherField(fieldOf({2, 3, 0.5}, MASK));
  EXPECT_NEAR(slotsOf(num)[1], -6, 1e-9);
  // The slots are 5, -6 and 2.5 before this step, and -2.5, 3 and -1.25 after it.
  num.multByScalar(-0.5);
  EXPECT_NEAR(slotsOf(num)[2], -1.25, 1e-9);
  num.innerSum(); // -2.5 + 3 - 1.25 in every slot
  for (double v : slotsOf(num))
    EXPECT_NEAR(v, -0.75, 1e-9);
}

TEST_F(TableFieldTest, ArithmeticOnBitwiseFieldsIsRefusedAsRuntimeErrors)
{
  const Field bits = bitwiseOf({3}, 2);
  const Field num = fieldOf({1}, NUM);
  struct Case
  {
    const char* what;
    // The operation takes its field by value, so it works on a copy and the shared operands stay
    // the same for the next case.
    std::function<void(Field)> op;
    bool onBitwise;
    const char* message;
  };
  // Mixed operands get the message about differing bit types, while two bitwise operands pass that
  // check and reach the one about unsupported arithmetic. Both orders of the mixed sum are
  // covered, since the check has to hold whichever side is bitwise.
  const std::vector<Case> cases = {
      {"num + bitwise", [&](Field f) { f.sumWithOtherField(bits); }, false,
       "Two values to sum have to have the same bit type!"},
      {"bitwise + num", [&](Field f) { f.sumWithOtherField(num); }, true,
       "Two values to sum have to have the same bit type!"},
      {"bitwise + bitwise", [&](Field f) { f.sumWithOtherField(bits); }, true,
       "We currently do not support bitwise addition"},
      {"bitwise inner sum", [&](Field f) { f.innerSum(); }, true, "We currently do not support bitwise addition"},
      {"num * bitwise", [&](Field f) { f.multWithOtherField(bits); }, false,
       "Two values to mult have to have the same bit type!"},
      {"bitwise * bitwise", [&](Field f) { f.multWithOtherField(bits); }, true,
       "We currently do not support bitwise multiplication"},
      {"bitwise * tile", [&](Field f) { f.multWithOtherCipher(num.getTiles()[0]); }, true,
       "We currently do not support bitwise multiplication"},
      {"mask of a field without one", [&](Field f) { f.multWithMaskInplace(); }, false, "Field has no mask"},
  };
  for (const Case& c : cases) {
    // A std::runtime_error, so that every handler of std::exception sees its text.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { c.op(c.onBitwise ? bits : num); }), c.message) << c.what;
  }
}

TEST_F(TableFieldTest, IndicatorsOfANumericColumnFailTheirAssertions)
{
  const Field num = fieldOf({1}, NUM);
  const std::string notBitwise = messageOf<assert_error>(
      [&] { num.createIndicator(fieldOf({1}, NUM), true, IS_EQUAL, false); });
  EXPECT_TRUE(HasSubstr(notBitwise, "db/Field.cpp:"));
  EXPECT_TRUE(HasSubstr(notBitwise, ": createIndicator: Assertion failed: this->isBitWise() != false "
                                    "Only hybrid-bitwise comparison is supported."));
  // The numeric receiver would fail the bitwise-only assertion too, so this message shows that the
  // two types are compared first.
  const std::string mixed = messageOf<assert_error>(
      [&] { num.createIndicator(bitwiseOf({1}, 1), true, IS_GREATER, false); });
  EXPECT_TRUE(HasSubstr(mixed, "Assertion failed: fieldToCompare.isBitWise() == this->isBitWise() "
                               "Incompatable Field types."));
}

TEST_F(TableFieldTest, IndicatorsFollowTheCodingAndTheMask)
{
  // Rows 0, 5, -3 and 0 in a batch of 3 rows: slot 3 carries no row.
  const auto mask = maskOf(3);
  const Field column = bitwiseOf({0, 5, -3}, 4, false, mask);

  const Field plainZero = bitwiseOf(std::vector<int>(16, 0), 4);
  const Field eqPlain = column.createIndicator(plainZero, false, IS_EQUAL, false);
  EXPECT_EQ(eqPlain.getType(), INDICATORS);
  // Compares pointers: the indicators carry the column's own mask object, even when the result has
  // not been multiplied by it.
  EXPECT_EQ(eqPlain.getMask(), mask);
  const std::vector<double> unmasked = slotsOf(eqPlain);
  EXPECT_NEAR(unmasked[0], 1, 1e-9);
  EXPECT_NEAR(unmasked[1], 0, 1e-9);
  EXPECT_NEAR(unmasked[3], 1, 1e-9); // the empty slot holds 0 too
  const std::vector<double> masked = slotsOf(column.createIndicator(plainZero, false, IS_EQUAL, true));
  EXPECT_NEAR(masked[0], 1, 1e-9);
  EXPECT_NEAR(masked[3], 0, 1e-9);

  // Complement coding: equality and order; values read as signed 4-bit numbers.
  const Field complementZero = bitwiseOf(std::vector<int>(16, 0), 4, true);
  EXPECT_NEAR(slotsOf(column.createIndicator(complementZero, true, IS_EQUAL, true))[0], 1, 1e-9);
  const std::vector<double> greater = slotsOf(column.createIndicator(complementZero, true, IS_GREATER, true));
  EXPECT_NEAR(greater[0], 0, 1e-9);
  EXPECT_NEAR(greater[1], 1, 1e-9);
  EXPECT_NEAR(greater[2], 0, 1e-9);
  // Row 2 is what shows the signed reading: the bits 1101 are -3, not above 0, whereas read as
  // unsigned they would be 13 and give 1.
  EXPECT_NEAR(greater[3], 0, 1e-9);

  // A field without a mask cannot zero its empty slots.
  const Field noMask = bitwiseOf({0}, 4);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { noMask.createIndicator(complementZero, true, IS_EQUAL, true); }),
            "Field has no mask");
}

TEST_F(TableFieldTest, ProductsByIndicatorsCopyOrChangeInPlace)
{
  const Field values = fieldOf({2, 3, 4}, NUM);
  const Field indicators = fieldOf({1, 0, 1}, INDICATORS);
  // Despite its name, this call returns the product and leaves the receiver as it was;
  // multByIndicator below changes its receiver.
  const Field product = values.multByIndicatorsAndMutate(indicators);
  EXPECT_NEAR(slotsOf(product)[1], 0, 1e-9);
  EXPECT_NEAR(slotsOf(product)[2], 4, 1e-9);
  EXPECT_NEAR(slotsOf(values)[1], 3, 1e-9); // unchanged
  Field squares = values;
  // The field is its own factor here, so the in-place product must cope with both operands being
  // the same object: 3 becomes 9.
  squares.multByIndicator(squares);
  EXPECT_NEAR(slotsOf(squares)[1], 9, 1e-9);
  // Every tile of a bitwise field is multiplied.
  Field bits = bitwiseOf({3, 3}, 2);
  bits.multByIndicator(fieldOf({1, 0}, INDICATORS));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(slotsOf(bits, i)[0], 1, 1e-9);
    EXPECT_NEAR(slotsOf(bits, i)[1], 0, 1e-9);
  }
}

TEST_F(TableFieldTest, MasksMustBeMaskFieldsOfOneTile)
{
  Field f = fieldOf({1}, NUM);
  const std::string message = "Field: a mask must be a MASK field of one tile";
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { f.updateMask(std::make_shared<Field>(fieldOf({1}, NUM))); }),
            message);
  // This mask is refused through the constructor, and the earlier one through updateMask, with the
  // same text. The first has one tile but the wrong type; this one is wrong in both type and tile
  // count.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { Field(*he, tileOf({1}), std::make_shared<Field>(bitwiseOf({1}, 2)), NUM); }),
            message);
  f.updateMask(maskOf(1));
  EXPECT_NE(f.getMask(), nullptr);
  // A null pointer is accepted and removes the mask.
  f.updateMask(nullptr);
  EXPECT_EQ(f.getMask(), nullptr);
  // A field without tiles refuses the operations on its tile 0.
  Field empty(*he);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { empty.multByScalar(2); }), "Field holds no tiles");
}

TEST_F(TableFieldTest, AMovedFromFieldIsEmptyAndRefusesComparisonsClearly)
{
  // A moved-from field keeps its context, its type and its comparison object, but no tiles: what needs them
  // refuses with a clear error, and the field can be assigned again.
  const Field other = bitwiseOf({1, 2}, 2);
  for (const bool byAssignment : {false, true}) {
    Field source = bitwiseOf({1, 2}, 2);
    Field target = fieldOf({0}, MASK);
    if (byAssignment)
      target = std::move(source);
    else
      Field moved(std::move(source));
    // Reading the source after the move is deliberate, as its emptied state is what is being
    // tested.
    EXPECT_TRUE(source.getTiles().empty());
    const std::string noBits = "SQLUtils: the operands must have the same, non-zero number of bits ";
    // The counts in the message name the receiver first, then the argument, hence 0 and 2 here and
    // 2 and 0 when the roles are swapped.
    for (const ComparisonType comparison : {IS_EQUAL, IS_GREATER})
      EXPECT_EQ(errorOf([&] { source.createIndicator(other, false, comparison, false); }),
                noBits + "(0 and 2 given)");
    EXPECT_EQ(errorOf([&] { other.createIndicator(source, false, IS_EQUAL, false); }),
              noBits + "(2 and 0 given)");
    source = other;
    // Two bits per value go in and one tile of indicators comes out, which shows the reassigned
    // field is fully usable again.
    EXPECT_EQ(source.createIndicator(other, false, IS_EQUAL, false).getTiles().size(), 1u);
  }
}
