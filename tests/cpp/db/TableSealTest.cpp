// Encrypted-table queries under real CKKS encryption (SEAL_CKKS, insecure parameters): the greater-than count and
// sum over the fixture table against numpy.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "db/Field.h"
#include "db/Table.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "support/TableTestSetup.h"

using namespace kestrova;

TEST(TableSealTest, GreaterThanCountAndSumEqualNumpy)
{
  // Depth 6 for an 8-bit comparison and its product with the mask or the summed column.
  const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(1024, 7, 40, 12));
  std::istringstream csv(fixtureTableCsv());
  const Table t(*he, csv, false, true);
  ASSERT_EQ(t.getNumOfFieldRows(), 1);
  const std::map<std::string, double> expected = fixtureExpected();
  const Field id10 = t.createCompareValue(10, "id", true);
  EXPECT_EQ(t.postProcessCountQuery(t.countQuery("id", id10, IS_GREATER)), expected.at("id>10 count"));
  EXPECT_NEAR(t.postProcessSumQuery(t.sumQuery("salary", "id", id10, IS_GREATER)), expected.at("id>10 sum"), 1e-2);
  const Field minus2 = t.createCompareValue(-2, "id", true);
  EXPECT_EQ(t.postProcessCountQuery(t.countQuery("id", minus2, IS_SMALLER_EQUAL)), expected.at("id<=-2 count"));
}
