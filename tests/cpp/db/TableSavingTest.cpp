// Saved tables: a loaded table lists its columns in name order and answers every query as before; refused loads
// (through the registry and into a filled table) leave the target unchanged.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/Field.h"
#include "db/Table.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"
#include "support/SavedBytes.h"
#include "support/TableTestSetup.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Saves tables to byte strings, loads them back and compares saved bytes to tell whether two
// tables are alike. The fixture holds the mockup context in which the tables are built. Its body
// method writes a saved table by hand, so that a test can get a single count, type or length
// wrong, and expectRefusal feeds such bytes to a filled table and saves that table before and
// after. The bytes carry the context's id, so a body loads only into tables of the same context.
class TableSavingTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeTableMockup(16);

  /// A saved body: the counts, then each column as (name, fields, type, bit length), then the coding flag.
  struct Column
  {
    std::string name;
    std::vector<Field> fields;
    int32_t type;
    int32_t bits;
  };
  // Writes the parts in the order Table itself uses; the last check of
  // RefusedLoadsLeaveTheTableUnchanged compares the two byte for byte, so a change to the saved
  // form must be made here too. Columns go out in the order given, unsorted and unchecked. A count
  // of UINT64_MAX stands for the true number of columns, while another value is written as it is:
  // body(0, 0, {}, 10001) announces 10001 columns and holds none.
  std::string body(int32_t fieldRows, int32_t rows, const std::vector<Column>& columns, uint64_t count = UINT64_MAX)
  {
    std::ostringstream out;
    out << savedHeader("Table", he->getContextId());
    BinIoUtils::writeBool(out, false);
    BinIoUtils::writeInt32(out, fieldRows);
    BinIoUtils::writeInt32(out, rows);
    BinIoUtils::writeSizeT(out, count == UINT64_MAX ? columns.size() : count);
    for (const Column& c : columns) {
      BinIoUtils::writeString(out, c.name);
      BinIoUtils::writeSizeT(out, c.fields.size());
      for (const Field& f : c.fields)
        f.save(out);
      BinIoUtils::writeInt32(out, c.type);
      BinIoUtils::writeInt32(out, c.bits);
    }
    BinIoUtils::writeBool(out, true);
    return out.str();
  }

  /// Loads bytes into target and requires a refusal with the message (when given) that leaves it unchanged.
  void expectRefusal(Table& target, const std::string& bytes, const std::string& message, const char* what)
  {
    const std::string before = saved(target);
    std::istringstream in(bytes);
    // An empty text means that load returned normally, which is a failure here even when no
    // message is asked for.
    const std::string got = errorOf([&] { target.load(in); });
    EXPECT_FALSE(got.empty()) << what << ": loaded";
    if (!message.empty()) {
      EXPECT_TRUE(HasSubstr(got, message)) << what;
    }
    EXPECT_EQ(saved(target), before) << what;
  }
};

} // namespace

TEST_F(TableSavingTest, ALoadedTableListsColumnsInNameOrderAndAnswersAsBefore)
{
  const auto t = tableFromCsv(*he, fixtureTableCsv(), true, true);
  const std::string bytes = saved(*t);
  std::istringstream in(bytes);
  const std::shared_ptr<Table> loaded = Saveable::loadAndVerifyClass<Table>(*he, in, "Table");
  EXPECT_EQ(loaded->getListOfColumns(), (std::vector<std::string>{"dept", "id", "salary"}));
  EXPECT_EQ(loaded->getNumOfRows(), 40);
  // 40 records in batches of 16 slots take three batches: 16 + 16 + 8.
  EXPECT_EQ(loaded->getNumOfFieldRows(), 3);
  EXPECT_EQ(loaded->getBitLength("id"), 8);
  EXPECT_EQ(loaded->getBitLength("dept"), 4);
  EXPECT_TRUE(loaded->getOneSlotRes());
  EXPECT_EQ(saved(*loaded), bytes);

  // Every query answers as before, the masks having come along inside the fields.
  expectQueriesMatchFixture(*loaded);
  EXPECT_NEAR(loaded->postProcessSumQuery(loaded->sumQuery("salary")), t->postProcessSumQuery(t->sumQuery("salary")),
              1e-9);
}

TEST_F(TableSavingTest, AColumnWithoutABitLengthCannotBeSaved)
{
  Table t(*he, false, true);
  const auto source = tableFromCsv(*he, "n:NUM\n1\n");
  t.addEmptyColumn("n", NUM);
  t.addFieldRow({source->getField("n", 0)}, 1);
  // Unlike n, which addEmptyColumn declared first, extra arrives with its field alone, which
  // leaves no bit length to find when saving.
  t.addColumn("extra", {source->getField("n", 0)}, NUM);
  std::ostringstream out;
  // The lookup must fail before the first byte is written, or the stream would be left with part
  // of a table. The text is the one libstdc++ gives for a missing key.
  EXPECT_EQ(messageOf<std::out_of_range>([&] { t.saveImpl(out); }), "map::at");
  EXPECT_TRUE(out.str().empty());
}

TEST_F(TableSavingTest, RefusedLoadsLeaveTheTableUnchanged)
{
  auto target = tableFromCsv(*he, "a:NUM,b:HYBRID_BITWISE;2\n1.5,1\n2.5,-2\n");
  const auto source = tableFromCsv(*he, "n:NUM,b:HYBRID_BITWISE;3\n1,1\n2,3\n");
  const Field num = source->getField("n", 0);
  const Field bits = source->getField("b", 0);

  // Cut anywhere.
  const std::string good = saved(*source);
  // Cut 0 gives an empty stream. No message is required, since it depends on the part in which the
  // bytes end.
  for (size_t cut = 0; cut < good.size(); cut += 53)
    expectRefusal(*target, good.substr(0, cut), "", "truncated");

  struct Case
  {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Each body breaks one rule and keeps the others, so that the intended check is the one that
  // answers. 17 records exceed 1 batch of 16 slots; the field of b was made with 3 bits, so
  // declaring 4 gives a wrong tile count; and num under HYBRID_BITWISE with 1 bit has the right
  // tile count but the wrong tile type.
  const std::vector<Case> cases = {
      {"columns", body(0, 0, {}, 10001), "is larger than the specified maximum (10000)"},
      {"field count", body(2, 2, {{"n", {num}, NUM, 1}}),
       "Table::load: column n holds 1 fields while the table declares 2 batches"},
      {"too many records", body(1, 17, {{"n", {num}, NUM, 1}}),
       "Table::load: 17 records do not fit in 1 batches of 16 slots"},
      {"negative records", body(1, -1, {{"n", {num}, NUM, 1}}), "Table::load: -1 records do not fit"},
      {"batches without columns", body(3, 0, {}), "Table::load: a table without columns declares 3 batches"},
      {"duplicate", body(1, 2, {{"n", {num}, NUM, 1}, {"n", {num}, NUM, 1}}),
       "Table::load: column n appears twice"},
      {"type", body(1, 2, {{"n", {num}, 9, 1}}), "Table::load: column n has the unknown type 9"},
      {"bit length", body(1, 2, {{"b", {bits}, HYBRID_BITWISE, 33}}),
       "Table: column b declares a bit length of 33; bit lengths 1 to 32 are supported"},
      {"numeric bit length", body(1, 2, {{"n", {num}, NUM, 3}}),
       "Table::load: column n of a non-bitwise type has a bit length of 3, not 1"},
      {"tiles per bit", body(1, 2, {{"b", {bits}, HYBRID_BITWISE, 4}}),
       "Table: field 0 of column b holds 3 tiles of type 0 while the column expects 4 tiles of type 0"},
      {"field type", body(1, 2, {{"b", {num}, HYBRID_BITWISE, 1}}),
       "Table: field 0 of column b holds 1 tiles of type 1 while the column expects 1 tiles of type 0"},
  };
  for (const Case& c : cases)
    expectRefusal(*target, c.bytes, c.message, c.what);

  // The same bytes with sound counts load.
  std::istringstream ok(body(1, 2, {{"n", {num}, NUM, 1}, {"b", {bits}, HYBRID_BITWISE, 3}}));
  // This is the same target that went through the refusals, so it also shows that they left it
  // able to load.
  target->load(ok);
  // The body listed n before b; the loaded table sorts them by name.
  EXPECT_EQ(target->getListOfColumns(), (std::vector<std::string>{"b", "n"}));
  EXPECT_EQ(target->getNumOfRows(), 2);
  // Nothing of what the table held before stays: it saves exactly the loaded body.
  EXPECT_EQ(saved(*target), body(1, 2, {{"b", {bits}, HYBRID_BITWISE, 3}, {"n", {num}, NUM, 1}}));
}

TEST_F(TableSavingTest, TheRegistryLoadsTablesOfItsOwnContextOnly)
{
  const auto t = tableFromCsv(*he, "n:NUM\n1\n");
  std::istringstream in(saved(*t));
  const std::shared_ptr<Saveable> loaded = Saveable::load(*he, in);
  EXPECT_EQ(loaded->getClassNameImpl(), "Table");
  auto other = makeTableMockup(16);
  // The first load has consumed its stream, so the second needs a new one.
  std::istringstream again(saved(*t));
  // The other context is made in the same way with the same slot count, so only its identity sets
  // it apart.
  EXPECT_THROW(Saveable::load(*other, again), std::runtime_error);
}
