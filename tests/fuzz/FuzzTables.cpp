// Encrypted tables of a mockup context: tables built from the input as CSV text (with each flag on once and off
// once; a table that is built must save bytes that load back into the same bytes, and answer a count and a
// conditional sum when it is small), saved tables through the context registry and into a filled table, and
// the saved form of a table field loaded into a filled field.

#include "FuzzSupport.h"

#include "db/Field.h"
#include "db/Table.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/TextIoUtils.h"

#include <exception>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::require;
using kestrova::fuzz::savedBytes;
using kestrova::fuzz::withContextId;

namespace {

/// 16 slots, deep enough for a comparison of 32-bit columns and its products.
const MockupContext& mockup()
{
  static const std::shared_ptr<MockupContext> he = fuzz::initialisedMockup(16, 12, 40, 20);
  return *he;
}

std::shared_ptr<Table> fromCsv(const std::string& csv, bool oneSlotRes = false, bool inverse = true)
{
  std::istringstream in(csv);
  return std::make_shared<Table>(mockup(), in, oneSlotRes, inverse);
}

/// CSV texts: sound tables of both column types, one of two batches, and a few that are refused.
std::vector<std::string> csvTexts()
{
  std::string twoBatches = "id:HYBRID_BITWISE;8,dept:HYBRID_BITWISE;4,salary:NUM\n";
  for (int i = 0; i < 19; ++i)
    twoBatches += std::to_string(i * 13 - 100) + "," + std::to_string(i % 7) + "," + std::to_string(10 + i) + ".5\n";
  return {twoBatches,
          "id:HYBRID_BITWISE;8,salary:NUM\n200,1.5\n-3,2\n\n+7, 3.25 \n",
          "id:HYBRID_BITWISE;8,salary:NUM\n1,4); DROP TABLE t;--\n",
          "a:HYBRID_BITWISE;1,b:HYBRID_BITWISE;32,c:NUM\n0,-2147483648,1e5\n1,2147483647,-0\n",
          "x:NUM\n",
          "",
          "id:HYBRID_BITWISE;8\n300\n",
          "id:HYBRID_BITWISE;4,s:NUM\r\n1,2\r\n",
          "a:NUM,b:NUM\n1,2,3\n",
          "id:HYBRID_BITWISE8\n1\n",
          // A record one byte over the line bound: refused, naming its line.
          "x:NUM\n1\n" + std::string(TextIoUtils::MAX_LINE_LENGTH, ' ') + "2\n"};
}

/// Saved tables: built from the sound CSV texts, and one loaded back (whose columns are in name order).
std::vector<std::string> tableSeeds()
{
  std::vector<std::string> out;
  for (const std::string& csv : csvTexts()) {
    try {
      out.push_back(savedBytes([&](std::ostream& o) { fromCsv(csv, csv.size() % 2 == 0)->save(o); }));
    } catch (const std::exception&) {
      // a refused text: no seed
    }
  }
  Table empty(mockup(), true, false);
  out.push_back(savedBytes([&](std::ostream& o) { empty.save(o); }));
  return out;
}

/// A table whose saved bytes must load back into the same bytes, and which answers queries when small.
void usesBuiltTable(const Table& t)
{
  std::string first, second;
  try {
    first = savedBytes([&](std::ostream& o) { t.save(o); });
    std::istringstream in(first);
    const std::shared_ptr<Table> again = Saveable::loadAndVerifyClass<Table>(mockup(), in, "Table");
    second = savedBytes([&](std::ostream& o) { again->save(o); });
  } catch (const std::exception&) {
    require(false, "a table built from CSV text does not load from its own saved bytes");
  }
  require(first == second, "a table built from CSV text loads into other bytes than it saved");

  if (t.getNumOfFieldRows() == 0 || t.getNumOfFieldRows() > 2)
    return;
  // The first bitwise column as the condition, the first numeric one summed.
  std::string condition, summed;
  for (const std::string& name : t.getListOfColumns()) {
    const FieldType type = t.getField(name, 0).getType();
    if (type == HYBRID_BITWISE && condition.empty())
      condition = name;
    if (type == NUM && summed.empty())
      summed = name;
  }
  if (condition.empty())
    return;
  try {
    const Field cmp = t.createCompareValue(0, condition, true);
    const int count = t.postProcessCountQuery(
        t.countQuery(condition, cmp, t.getInverseOptimization() ? IS_GREATER_EQUAL : IS_EQUAL));
    require(count >= 0 && count <= t.getNumOfRows(), "a count outside 0 to the number of records");
    if (!summed.empty())
      t.postProcessSumQuery(t.sumQuery(summed, condition, cmp, IS_EQUAL));
  } catch (const std::exception&) {
    require(false, "a query on a table built from CSV text fails");
  }
}

/// A filled table: the target of the loads into a table.
const Table& filledTable()
{
  static const std::shared_ptr<Table> t = fromCsv("a:NUM,b:HYBRID_BITWISE;2\n1.5,1\n2.5,-2\n");
  return *t;
}

/// Saved fields: a column field with its mask, a compare value, an indicator with the mask, a mask.
std::vector<Field> seedFields()
{
  const std::shared_ptr<Table> t = fromCsv(csvTexts()[0]);
  std::vector<Field> out;
  out.push_back(t->getField("id", 1));
  out.push_back(t->getField("salary", 0));
  const Field cmp = t->createCompareValue(5, "dept", true);
  out.push_back(cmp);
  out.push_back(t->getField("dept", 0).createIndicator(cmp, true, IS_SMALLER, true));
  out.push_back(*t->getField("id", 0).getMask());
  return out;
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all = {
      {"table-csv", [] { return csvTexts(); },
       [](const std::string& body) {
         // (oneSlotRes, inverseOptimization): (false, true), then (true, false).
         for (int flags = 2; flags >= 1; --flags) {
           std::shared_ptr<Table> built;
           // Nothing to keep: a refused text builds no table.
           keepsTargetOnRefusal(
               "CSV table", body, [](std::ostream&) {},
               [&](std::istream& in) { built = std::make_shared<Table>(mockup(), in, flags & 1, (flags & 2) != 0); });
           if (built)
             usesBuiltTable(*built);
         }
       }},
      {"Table", [] { return tableSeeds(); },
       [](const std::string& body) {
         const std::string input = withContextId(body, mockup().getContextId());
         Table target(mockup(), false, true);
         {
           std::istringstream in(savedBytes([](std::ostream& o) { filledTable().save(o); }));
           target.load(in);
         }
         keepsTargetOnRefusal(
             "table", input, [&](std::ostream& o) { target.save(o); }, [&](std::istream& in) { target.load(in); });
         try {
           std::istringstream in(input);
           Saveable::load(mockup(), in);
         } catch (const std::exception&) {
         }
       }},
      {"Field", [] {
         std::vector<std::string> out;
         for (const Field& f : seedFields())
           out.push_back(savedBytes([&](std::ostream& o) { f.save(o); }));
         return out;
       },
       [](const std::string& body) {
         static const Field filled = seedFields().front();
         Field target = filled;
         keepsTargetOnRefusal(
             "field", withContextId(body, mockup().getContextId()), [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) { target.load(in); });
       }},
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
