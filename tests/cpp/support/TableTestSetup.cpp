#include "support/TableTestSetup.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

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
  while (in >> condition >> statistic >> value)
    out[condition + " " + statistic] = value;
  return out;
}

} // namespace kestrova
