/*
 * Supports the encrypted table tests, from building a table out of CSV text to checking its query
 * results. The main check loads the expected values into a map, runs each query, post-processes
 * the result and compares it with the entry for the same condition and statistic. The table under
 * test must therefore hold the CSV of the same fixture set, or the expected values do not apply to
 * it.
 */
#include "support/TableTestSetup.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "db/Field.h"
#include "db/Table.h"
#include "environment/TestEnvironment.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"

namespace kestrova {

std::shared_ptr<MockupContext> makeTableMockup(int slots)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, 12, 40, 20));
  return he;
}

std::shared_ptr<Table> tableFromCsv(const HeContext& he,
                                    const std::string& csv,
                                    bool oneSlotRes,
                                    bool inverseOptimization)
{
  std::istringstream in(csv);
  return std::make_shared<Table>(he, in, oneSlotRes, inverseOptimization);
}

// The encoder is made on the tile's own context, so callers need not pass one.
std::vector<double> slotsOf(const CTile& tile)
{
  return Encoder(tile.getHeContext()).decryptDecodeDouble(tile);
}

std::vector<double> slotsOf(const Field& field, size_t i)
{
  return slotsOf(field.getTiles().at(i));
}

std::string fieldBytes(const Field& field)
{
  std::ostringstream out;
  field.save(out);
  return out.str();
}

namespace {

std::string fixtureFile(const std::string& name)
{
  const std::string path = testenv::fixturesDir() + "/ml/tables/" + name;
  // Binary mode hands the text on unchanged, and a file that cannot be opened throws here instead
  // of passing for an empty table.
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("missing test fixture " + path +
                             " (written by tests/fixtures/ml/tables/make_tables.py)");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

std::string fixtureTableCsv()
{
  return fixtureFile("table.csv");
}

std::map<std::string, double> fixtureExpected()
{
  std::istringstream in(fixtureFile("expected.txt"));
  std::map<std::string, double> out;
  std::string condition, statistic;
  double value;
  // Three whitespace-separated tokens make one entry: "id>10 sum 5.5" is stored as 5.5 under the
  // key "id>10 sum". A condition therefore cannot contain spaces, and a later duplicate replaces
  // an earlier entry.
  while (in >> condition >> statistic >> value)
    out[condition + " " + statistic] = value;
  return out;
}

void expectQueriesMatchFixture(const Table& t, double tolerance)
{
  const std::map<std::string, double> expected = fixtureExpected();
  auto want = [&](const std::string& condition, const std::string& statistic) {
    // A missing entry raises std::out_of_range, so a gap in the expected values cannot pass for an
    // expected zero.
    return expected.at(condition + " " + statistic);
  };
  EXPECT_NEAR(t.postProcessSumQuery(t.sumQuery("salary")), want("none", "sum"), tolerance);
  EXPECT_NEAR(t.postProcessSumSquaresQuery(t.sumSquaresQuery("salary")), want("none", "sumsq"), tolerance);
  // Without a condition the row count travels as a plain int beside the field, so it is compared
  // directly, while post-processing takes the whole pair.
  const std::pair<Field, int> average = t.averageQuery("salary");
  EXPECT_EQ(average.second, want("none", "count"));
  EXPECT_NEAR(t.postProcessAverageQuery(average), want("none", "mean"), tolerance);
  EXPECT_NEAR(t.postProcessStdDevQuery(t.standardDeviationQuery("salary")), want("none", "std"), tolerance);

  struct Condition
  {
    const char* name;
    const char* column;
    int value;
    ComparisonType type;
  };
  // Each name is half of the lookup key, so it must match the condition text in the expected
  // values character for character; changing a column, value or comparison here means changing the
  // name and the fixture with it.
  for (const Condition& c : {Condition{"dept==3", "dept", 3, IS_EQUAL}, Condition{"id==0", "id", 0, IS_EQUAL},
                             Condition{"id>10", "id", 10, IS_GREATER}, Condition{"id<=-2", "id", -2, IS_SMALLER_EQUAL},
                             Condition{"id>=5", "id", 5, IS_GREATER_EQUAL}}) {
    SCOPED_TRACE(c.name);
    // One comparison value is created per condition and shared by the five queries that follow.
    const Field cmp = t.createCompareValue(c.value, c.column, true);
    EXPECT_NEAR(t.postProcessSumQuery(t.sumQuery("salary", c.column, cmp, c.type)), want(c.name, "sum"), tolerance);
    EXPECT_NEAR(t.postProcessSumSquaresQuery(t.sumSquaresQuery("salary", c.column, cmp, c.type)),
                want(c.name, "sumsq"), tolerance);
    EXPECT_EQ(t.postProcessCountQuery(t.countQuery(c.column, cmp, c.type)), want(c.name, "count"));
    EXPECT_NEAR(t.postProcessAverageQuery(t.averageQuery("salary", c.column, cmp, c.type)), want(c.name, "mean"),
                tolerance);
    EXPECT_NEAR(t.postProcessStdDevQuery(t.standardDeviationQuery("salary", c.column, cmp, c.type)),
                want(c.name, "std"), tolerance);
  }
}

} // namespace kestrova
