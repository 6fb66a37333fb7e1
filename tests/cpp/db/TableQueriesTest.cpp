// Aggregate queries of encrypted tables with encrypted conditions, against numpy over the same CSV (the fixture
// tests/fixtures/ml/tables/make_tables.py writes both) and against integer arithmetic on small tables.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/Field.h"
#include "db/Table.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "support/TableTestSetup.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Runs aggregate queries with encrypted conditions on a mockup context and compares them with the
// expected statistics of a CSV fixture or with small sums done by hand. A typical test reads a
// table from CSV, encrypts a compare value, runs a query and passes the result through the
// matching postProcess method, which yields plain numbers. The compare value has to suit its
// column: same bit count, same context, and made under the coding switch then in force. The
// fixture's parameter selects whether totals fill every slot or stay spread; the other tests cover
// value coding, masks, rounding and refusals.
class TableQueriesTest : public ::testing::TestWithParam<bool>
{
protected:
  std::shared_ptr<MockupContext> he = makeTableMockup(16);
  std::map<std::string, double> expected = fixtureExpected();

  double want(const std::string& condition, const std::string& statistic) const
  {
    // Keys join condition and statistic with a blank, as in "none sum". at throws on an unknown
    // key, whereas operator[] would supply a silent 0.
    return expected.at(condition + " " + statistic);
  }
};

} // namespace

TEST_P(TableQueriesTest, EveryQueryEqualsNumpyOverTheSameCsv)
{
  const bool oneSlotRes = GetParam();
  const auto t = tableFromCsv(*he, fixtureTableCsv(), oneSlotRes);
  ASSERT_EQ(t->getNumOfRows(), 40);
  // 40 records in batches of 16 make 3, the last with 8 records, so a total has to add across
  // batches and past empty slots.
  ASSERT_EQ(t->getNumOfFieldRows(), 3);

  expectQueriesMatchFixture(*t);
}

TEST_P(TableQueriesTest, ResultsSitInSlotZeroOrAcrossTheSlots)
{
  const bool oneSlotRes = GetParam();
  const auto t = tableFromCsv(*he, fixtureTableCsv(), oneSlotRes);
  // The raw result is decrypted here, before postProcessSumQuery, because the layout over the
  // slots is the thing tested.
  const std::vector<double> slots = slotsOf(t->sumQuery("salary"));
  if (oneSlotRes) {
    for (double v : slots)
      EXPECT_NEAR(v, want("none", "sum"), 1e-6);
  } else {
    double total = 0;
    for (double v : slots)
      total += v;
    EXPECT_NEAR(total, want("none", "sum"), 1e-6);
    // If slot 0 already held the total and the others 0, the sum above would pass as well; this
    // line rules that out.
    EXPECT_GT(std::abs(slots[0] - total), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(OneSlotRes, TableQueriesTest, ::testing::Bool());

TEST(TableQueriesPlainCodingTest, EqualityWorksAndOrderComparisonsAreRefused)
{
  auto he = makeTableMockup(16);
  // The last argument turns the complement coding off; equality works either way, order
  // comparisons need it.
  const auto t = tableFromCsv(*he, fixtureTableCsv(), false, false);
  const std::map<std::string, double> expected = fixtureExpected();
  const Field dept3 = t->createCompareValue(3, "dept", true);
  EXPECT_NEAR(t->postProcessSumQuery(t->sumQuery("salary", "dept", dept3, IS_EQUAL)), expected.at("dept==3 sum"),
              1e-6);
  EXPECT_EQ(t->postProcessCountQuery(t->countQuery("dept", dept3, IS_EQUAL)), expected.at("dept==3 count"));

  const Field id10 = t->createCompareValue(10, "id", true);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { t->sumQuery("salary", "id", id10, IS_GREATER); }),
            "Compare is supported only with optimization");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { t->sumSquaresQuery("salary", "id", id10, IS_SMALLER); }),
            "Compare is supported only with optimization");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { t->countQuery("id", id10, IS_GREATER); }),
            "comparison is supported only with optimization");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { t->averageQuery("salary", "id", id10, IS_GREATER_EQUAL); }),
            "Compare is supported only with optimization");

  // Switched on, order comparisons work with compare values made afterwards.
  t->setInverseOptimization(true);
  // id10 was encrypted while the switch was off, and a compare value keeps the coding it was made
  // with, so a new one is needed.
  const Field id10Complement = t->createCompareValue(10, "id", true);
  EXPECT_EQ(t->postProcessCountQuery(t->countQuery("id", id10Complement, IS_GREATER)), expected.at("id>10 count"));
}

TEST(TableQueriesValuesTest, ValuesReadAsSignedNumbersOfTheColumnsBits)
{
  auto he = makeTableMockup(16);
  // 200 is stored as the pattern of -56.
  const auto t = tableFromCsv(*he, "id:HYBRID_BITWISE;8,v:NUM\n200,1\n100,2\n-56,4\n5,8\n-5,16\n");
  // The compare value is made anew per call, as the sign flag belongs to it and not to the query.
  auto count = [&](int value, ComparisonType type, bool isSigned = true) {
    return t->postProcessCountQuery(t->countQuery("id", t->createCompareValue(value, "id", isSigned), type));
  };
  EXPECT_EQ(count(0, IS_SMALLER), 3);    // 200 (-56), -56, -5
  EXPECT_EQ(count(100, IS_GREATER), 0);  // 200 reads as -56
  // Only the record 100 itself; 200 has the pattern of 200 - 256 = -56 and lies below.
  EXPECT_EQ(count(100, IS_GREATER_EQUAL), 1);
  EXPECT_EQ(count(-56, IS_EQUAL), 2);
  // Without the sign flag the minus is dropped, so -5 seeks 5; the column itself is still read as
  // signed.
  EXPECT_EQ(count(-5, IS_EQUAL, false), 1); // seeks 5
  EXPECT_EQ(count(-5, IS_EQUAL, true), 1);  // seeks -5
  // The value sought is 5 and the records up to it are -56 twice, 5 and -5; only 100, with its 2,
  // stays out, leaving 29.
  EXPECT_NEAR(t->postProcessSumQuery(t->sumQuery("v", "id", t->createCompareValue(-5, "id", false), IS_SMALLER_EQUAL)),
              1 + 4 + 8 + 16, 1e-9);

  // Compare values that do not fit the column are refused, after the sign step.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { t->createCompareValue(300, "id", true); }),
            "Table: compare value 300 does not fit in 8 bits");
  // The sign is dropped before the range check, so the message names 300 and not -300.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { t->createCompareValue(-300, 8, false); }),
            "Table: compare value 300 does not fit in 8 bits");
  // Compare values share the range of 8-bit cells, -128 to 255: -129 is one too low and 255 below
  // is the largest, with one tile per bit.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { t->createCompareValue(-129, 8, true); }),
            "Table: compare value -129 does not fit in 8 bits");
  EXPECT_EQ(t->createCompareValue(255, 8, true).getTiles().size(), 8u);
}

TEST(TableQueriesValuesTest, CountsIgnoreTheEmptySlotsAfterTheLastRecord)
{
  auto he = makeTableMockup(16);
  const auto t = tableFromCsv(*he, fixtureTableCsv());
  const Field zero = t->createCompareValue(0, "id", true);
  // 40 records in 3 batches of 16: 8 empty slots hold the bits of 0.
  EXPECT_EQ(t->postProcessCountQuery(t->countQuery("id", zero, IS_EQUAL)), fixtureExpected().at("id==0 count"));
  // The two conditions split the records between them, so the counts must add to 40; with the
  // empty slots counted they would add to 48.
  EXPECT_EQ(t->postProcessCountQuery(t->countQuery("id", zero, IS_SMALLER_EQUAL)),
            40 - static_cast<int>(t->postProcessCountQuery(t->countQuery("id", zero, IS_GREATER))));
}

TEST(TableQueriesValuesTest, PostProcessingRoundsCountsAndTakesTheAbsoluteVariance)
{
  auto he = makeTableMockup(16);
  const Table t(*he, false, true);
  auto totalOf = [&](double v) {
    CTile tile(*he);
    Encoder(*he).encodeEncrypt(tile, std::vector<double>{v});
    return Field(*he, tile, nullptr, INDICATORS);
  };
  EXPECT_EQ(t.postProcessCountQuery(totalOf(2.5)), 3);
  EXPECT_EQ(t.postProcessCountQuery(totalOf(2.4999)), 2);
  // Halves round away from zero on both sides: 2.5 gives 3 and -2.5 gives -3.
  EXPECT_EQ(t.postProcessCountQuery(totalOf(-2.5)), -3);
  // Identical values: a variance of 0, or slightly below from rounding, gives 0 or a small number, never NaN.
  const std::vector<Field> identical = {totalOf(3 * 0.1), totalOf(3 * 0.1 * 0.1 - 1e-15), totalOf(3)};
  // The totals are sum, sum of squares and count. Here the mean square minus the squared mean is
  // about -3e-16, whose root would be NaN; the absolute value gives about 2e-8, well under the
  // limit.
  const double sd = t.postProcessStdDevQuery(identical);
  EXPECT_FALSE(std::isnan(sd));
  EXPECT_LT(sd, 1e-6);
  // An average over no record is not a finite number.
  EXPECT_FALSE(std::isfinite(t.postProcessAverageQuery(std::vector<Field>{totalOf(0), totalOf(0)})));
  EXPECT_THROW(t.postProcessAverageQuery(std::vector<Field>{totalOf(0)}), std::invalid_argument);
}

TEST(TableQueriesRefusalTest, EveryEntryThatNamesAColumnNamesTheTablesColumns)
{
  // A name the table has no column of, as the column of the entry or of its
  // condition: one refusal that names it and the table's columns.
  auto he = makeTableMockup(16);
  const auto t = tableFromCsv(*he, fixtureTableCsv());
  // A valid value for an existing column, so the unknown name is the only thing left to refuse.
  const Field id8 = t->createCompareValue(3, "id", true);
  const std::vector<std::pair<std::string, std::function<void()>>> entries = {
      {"getCellContent", [&] { t->getCellContent("bonus", 0); }},
      {"getField", [&] { t->getField("bonus", 0); }},
      {"getBitLength", [&] { t->getBitLength("bonus"); }},
      {"stringToVector", [&] { t->stringToVector("bonus", "1"); }},
      {"createCompareValue", [&] { t->createCompareValue(1, "bonus", true); }},
      {"createIndicatorsForCol", [&] { t->createIndicatorsForCol("bonus", id8, IS_EQUAL, true); }},
      {"multIndicators", [&] { t->multIndicators("bonus", t->createIndicatorsForCol("id", id8, IS_EQUAL, true)); }},
      {"sumQuery", [&] { t->sumQuery("bonus"); }},
      {"sumQuery, condition column", [&] { t->sumQuery("salary", "bonus", id8, IS_EQUAL); }},
      {"sumSquaresQuery", [&] { t->sumSquaresQuery("bonus", "id", id8, IS_EQUAL); }},
      {"countQuery", [&] { t->countQuery("bonus", id8, IS_EQUAL); }},
      {"averageQuery", [&] { t->averageQuery("bonus"); }},
      {"standardDeviationQuery", [&] { t->standardDeviationQuery("salary", "bonus", id8, IS_EQUAL); }},
  };
  for (const auto& [name, call] : entries) {
    SCOPED_TRACE(name);
    EXPECT_EQ(messageOf<std::runtime_error>(call),
              "no column with name bonus (the table's columns: id, dept, salary)");
  }
  EXPECT_EQ(messageOf<std::runtime_error>([&] { Table(*he, false, true).sumQuery("x"); }),
            "no column with name x (the table has no columns)");
  // Many columns: the first twenty and their number.
  std::string header, row;
  for (int i = 0; i < 25; ++i) {
    header += (i ? "," : "") + std::string("c") + std::to_string(i) + ":NUM";
    row += i ? ",1" : "1";
  }
  const auto wide = tableFromCsv(*he, header + "\n" + row + "\n");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { wide->sumQuery("x"); }),
            "no column with name x (the table's columns: c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, "
            "c13, c14, c15, c16, c17, c18, c19, ... (25 in all))");
  // A column added by addColumn has no bit length.
  Table added(*he, false, true);
  // An empty list is right for a table without batches: one field per batch means none.
  added.addColumn("n", {}, NUM);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { added.createCompareValue(1, "n", true); }),
            "Table: column n has no bit length (a column added by addColumn)");
}

TEST(TableQueriesRefusalTest, QueriesNameWhatIsMissing)
{
  auto he = makeTableMockup(16);
  const auto t = tableFromCsv(*he, fixtureTableCsv());
  const Field id8 = t->createCompareValue(3, "id", true);
  // id8 was sized for the 8 bits of id; the 3 itself would fit in the 4 of dept, but the widths
  // must be equal.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { t->countQuery("dept", id8, IS_EQUAL); }),
            "Table: the compare value has 8 bits while column dept has 4");
  // A sum over the batches of a bitwise column.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { t->sumQuery("id"); }),
            "We currently do not support bitwise addition");
  // A condition on a numeric column with a compare value of its "bit length" of 1.
  const Field oneBit = t->createCompareValue(0, 1, true);
  // Both sides have a bit length of 1, so only the check of the column's type can refuse this.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { t->countQuery("salary", oneBit, IS_EQUAL); }),
                        "Only hybrid-bitwise comparison is supported. Column salary has type NUM"));
  // An error inside the parallel loop over the batches reaches the caller: a comparison deeper than the context.
  auto shallow = std::make_shared<MockupContext>();
  shallow->init(HeConfigRequirement::insecure(16, 1, 40, 20));
  const auto deep = tableFromCsv(*shallow, fixtureTableCsv());
  // Reading the table succeeds in this context, and several batches are needed for the loop to
  // have more than one pass; only the comparison runs out of levels.
  ASSERT_EQ(deep->getNumOfFieldRows(), 3);
  const Field three = deep->createCompareValue(3, "id", true);
  EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>([&] { deep->countQuery("id", three, IS_GREATER); }),
                        "chain index is out of range"));

  const auto empty = tableFromCsv(*he, "id:HYBRID_BITWISE;8,salary:NUM\n");
  // Declared columns are enough to make a compare value, so the refusals that follow come from the
  // queries.
  const Field cmp = empty->createCompareValue(1, "id", true);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { empty->sumQuery("salary"); }), "Table: the table holds no rows");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { empty->countQuery("id", cmp, IS_GREATER); }),
            "Table: the table holds no rows");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { empty->standardDeviationQuery("salary"); }),
            "Table: the table holds no rows");
}

TEST(TableQueriesRefusalTest, IndicatorsOfAnotherContextAreRefused)
{
  // Two tables of the same records under two contexts: one's indicators do not multiply the other's column.
  auto he = makeTableMockup(16);
  auto other = makeTableMockup(16);
  const auto t = tableFromCsv(*he, fixtureTableCsv());
  const auto u = tableFromCsv(*other, fixtureTableCsv());
  const Field three = u->createCompareValue(3, "id", true);
  const auto indicators = u->createIndicatorsForCol("id", three, IS_EQUAL, false);
  // With equal batch counts, the context is the only reason left for the refusal below.
  ASSERT_EQ(indicators.size(), static_cast<size_t>(t->getNumOfFieldRows()));
  EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>([&] { t->multIndicators("salary", indicators); }),
                        "Objects of different HE contexts cannot be combined"));
  // The same indicators multiply a column of their own table, one result per batch, so they were
  // valid in themselves.
  EXPECT_EQ(u->multIndicators("salary", indicators).size(), indicators.size());
}

TEST(TableQueriesRefusalTest, EveryQueryThatComparesRefusesAConditionOnAColumnThatIsNotBitwise)
{
  auto he = makeTableMockup(16);
  const auto t = tableFromCsv(*he, fixtureTableCsv());
  const Field bits8 = t->createCompareValue(1, 8, true);
  const Field bits1 = t->createCompareValue(1, 1, true);
  // A numeric field serves as a compare value to test the other mismatch, a bitwise column against
  // a value without bits.
  const Field num = t->getField("salary", 0);
  using Query = std::function<void(const std::string&, const Field&)>;
  const std::vector<std::pair<const char*, Query>> queries = {
      {"indicators", [&](const std::string& c, const Field& v) { t->createIndicatorsForCol(c, v, IS_EQUAL, true); }},
      {"count", [&](const std::string& c, const Field& v) { t->countQuery(c, v, IS_GREATER); }},
      {"sum", [&](const std::string& c, const Field& v) { t->sumQuery("salary", c, v, IS_EQUAL); }},
      {"sum of squares", [&](const std::string& c, const Field& v) { t->sumSquaresQuery("salary", c, v, IS_SMALLER); }},
      {"average", [&](const std::string& c, const Field& v) { t->averageQuery("salary", c, v, IS_EQUAL); }},
      {"standard deviation",
       [&](const std::string& c, const Field& v) { t->standardDeviationQuery("salary", c, v, IS_GREATER_EQUAL); }},
  };
  // (condition column, compare value, the text after "Assertion failed: "): the kinds are checked before the bit
  // counts, so that 8 bits against the 1 of a numeric column are not what is reported.
  struct Case
  {
    const char* column;
    const Field* value;
    std::string text;
  };
  // The first row differs in bit count as well, the second agrees in it; both must report the
  // type. The last has the right column but the wrong value.
  const std::vector<Case> cases = {
      {"salary", &bits8,
       "columnType == HYBRID_BITWISE Only hybrid-bitwise comparison is supported. Column salary has type NUM; the "
       "compare value has type HYBRID_BITWISE"},
      {"salary", &bits1,
       "columnType == HYBRID_BITWISE Only hybrid-bitwise comparison is supported. Column salary has type NUM; the "
       "compare value has type HYBRID_BITWISE"},
      {"salary", &num,
       "columnType == HYBRID_BITWISE Only hybrid-bitwise comparison is supported. Column salary has type NUM; the "
       "compare value has type NUM"},
      {"id", &num,
       "compareValue.isBitWise() Incompatable Field types. Column id has type HYBRID_BITWISE; the compare value "
       "has type NUM"},
  };
  for (const auto& query : queries) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(query.first) + " on " + c.column);
      const std::string got = messageOf<assert_error>([&] { query.second(c.column, *c.value); });
      // The text must directly follow checkCondition, so all six queries go through the same
      // check; endsWith then makes sure that no further message comes after it.
      EXPECT_TRUE(HasSubstr(got, ": checkCondition: Assertion failed: " + c.text)) << got;
      EXPECT_TRUE(endsWith(got, c.text)) << got;
    }
  }
}
