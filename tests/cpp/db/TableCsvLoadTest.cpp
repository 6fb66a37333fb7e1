// Encrypted tables built from typed CSV text: the header, the cells, the batches and their masks.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/Field.h"
#include "db/Table.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "support/TableTestSetup.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Builds tables from CSV strings under a mockup context and checks the result through its
// decrypted slots, or the refusal through the exception's type and text. The fixture supplies a
// context of 16 slots, and its tests feed header and records through build, or through refusal
// when the text is malformed. A record takes one slot of a batch, a bitwise cell spreads over one
// tile per bit, and a mask marks the slots in use. Later tests drive Table directly: empty columns
// are declared first, then batches are added, an order the table enforces. The last test needs no
// context and checks static helpers.
class TableCsvTest : public ::testing::Test
{
protected:
  // gtest makes a fresh fixture for each test, so tables of different tests share no context. The
  // 16 slots fix the batch size that the row and mask counts below rely on.
  std::shared_ptr<MockupContext> he = makeTableMockup(16);

  std::shared_ptr<Table> build(const std::string& csv) const { return tableFromCsv(*he, csv); }

  /// The message of the exception of type E that building from csv throws.
  template <class E>
  std::string refusal(const std::string& csv) const
  {
    return messageOf<E>([&] { build(csv); });
  }

  /// n lines of one bitwise cell each, value i % 8.
  static std::string lines(int n)
  {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += std::to_string(i % 8) + "\n";
    return out;
  }
};

} // namespace

TEST_F(TableCsvTest, TheHeaderDeclaresNamesTypesAndBitLengths)
{
  const auto t = build("id:HYBRID_BITWISE;8,salary:NUM\n");
  EXPECT_EQ(t->getListOfColumns(), (std::vector<std::string>{"id", "salary"}));
  EXPECT_EQ(t->getBitLength("id"), 8);
  EXPECT_EQ(t->getBitLength("salary"), 1);
  EXPECT_EQ(t->getNumOfFieldRows(), 0);
  EXPECT_EQ(t->getNumOfRows(), 0);
  // Characters between HYBRID_BITWISE and ';' are ignored.
  EXPECT_EQ(build("a:HYBRID_BITWISExyz;3\n")->getBitLength("a"), 3);
  EXPECT_TRUE(build("")->getListOfColumns().empty());
}

TEST_F(TableCsvTest, MalformedHeadersAreRefused)
{
  EXPECT_EQ(refusal<std::runtime_error>("salary:num\n"), "Unsupported column format");
  // A carriage return inside a type text is no line end.
  EXPECT_EQ(refusal<std::runtime_error>("id:HYBRID_BITWISE;4,salary:NUM\r,b:NUM\n"), "Unsupported column format");

  // These messages open with a source path and line, so they are matched by their parts instead of
  // as a whole.
  const std::string noSemicolon = refusal<assert_error>("id:HYBRID_BITWISE8\n");
  EXPECT_TRUE(HasSubstr(noSemicolon, "db/Table.cpp:"));
  EXPECT_TRUE(HasSubstr(noSemicolon, ": buildColumnNamesAndTypes: Assertion failed: delimPos != string::npos "
                                     "Incorrect structure for HYBRID_BITWISE field"));
  EXPECT_TRUE(HasSubstr(refusal<assert_error>("id\n"),
                        "Assertion failed: delimPos != string::npos Incorrect structure for column names"));
  EXPECT_TRUE(HasSubstr(refusal<assert_error>("a:NUM,a:HYBRID_BITWISE;2\n"),
                        "Assertion failed: colNameToCol.find(columnName) == colNameToCol.end() "
                        "column name already exists in map"));
  // The bit length is one number as a whole.
  EXPECT_EQ(refusal<std::invalid_argument>("a:HYBRID_BITWISE;x\n"),
            "stoi: the bit length \"x\" of column a (header cell 1) is not a number");
  EXPECT_EQ(refusal<std::invalid_argument>("a:NUM,b:HYBRID_BITWISE;8x\n"),
            "stoi: the bit length \"8x\" of column b (header cell 2) is not a number");
  // All digits, but larger than an int: the type changes to out_of_range, which keeps overflow
  // apart from text that is no number.
  EXPECT_EQ(refusal<std::out_of_range>("a:HYBRID_BITWISE;99999999999\n"),
            "stoi: the bit length \"99999999999\" of column a (header cell 1) is out of the range of an int");

  struct Case
  {
    const char* bits;
    const char* shown;
  };
  // All four parse as an int and so reach the range check; 0 and 33 lie just outside 1 to 32.
  for (Case c : {Case{"0", "0"}, Case{"33", "33"}, Case{"-4", "-4"}, Case{"1000000000", "1000000000"}})
    EXPECT_EQ(refusal<std::invalid_argument>(std::string("id:HYBRID_BITWISE;") + c.bits + "\n"),
              std::string("Table: column id declares a bit length of ") + c.shown +
                  "; bit lengths 1 to 32 are supported");
}

TEST_F(TableCsvTest, BitwiseCellsAreTwosComplementBitsLeastSignificantFirst)
{
  const auto t = build("v:HYBRID_BITWISE;4\n-3\n+5\n7\n-8\n");
  // -3 is stored as 16 - 3 = 13 = 1101, read from the lowest bit as 1, 0, 1, 1; -8 is 1000 and
  // sets the last tile only.
  const std::vector<std::vector<double>> expected = {{1, 0, 1, 1}, {1, 0, 1, 0}, {1, 1, 1, 0}, {0, 0, 0, 1}};
  const std::vector<CTile>& bits = t->getCellContent("v", 0);
  ASSERT_EQ(bits.size(), 4u);
  for (size_t row = 0; row < expected.size(); ++row)
    for (size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(slotsOf(bits[i])[row], expected[row][i], 1e-12) << "row " << row << " bit " << i;
}

TEST_F(TableCsvTest, CellsThatAreNotIntegersOrNumbersAreRefused)
{
  // The comma after the cell keeps the empty cell a cell: without it the line would be blank and
  // skipped. A final comma adds no cell, so the count of one still fits.
  for (const char* cell : {"2.5", " 3", "3 ", "", "0x1F", "+", "1e3"})
    EXPECT_TRUE(HasSubstr(refusal<assert_error>(std::string("v:HYBRID_BITWISE;4\n") + cell + ",\n0\n"),
                          ": stringToVector: Assertion failed: isInt(fieldStr) "
                          "Currently bitwise is supported only for positive integers"))
        << "cell '" << cell << "'";
  const std::string notInt = refusal<assert_error>("v:HYBRID_BITWISE;4\n1\n2.5\n");
  EXPECT_EQ(notInt.substr(notInt.find("Currently")),
            "Currently bitwise is supported only for positive integers: the cell \"2.5\" of column v "
            "(line 3, column 1)");
  // A numeric cell is one number as a whole: no number at its start is read
  // from it. The refusal names the cell, its column and its line.
  EXPECT_EQ(refusal<std::invalid_argument>("id:HYBRID_BITWISE;8,s:NUM\n1,2\n2,4); DROP TABLE t;--\n"),
            "stod: the cell \"4); DROP TABLE t;--\" of column s is not a number (line 3, column 2)");
  for (const char* cell : {"2.5x", "abc", " ", "1 2", "1.5e", "--1", "0x"})
    EXPECT_EQ(refusal<std::invalid_argument>(std::string("s:NUM\n") + cell + "\n"),
              std::string("stod: the cell \"") + cell + "\" of column s is not a number (line 2, column 1)")
        << "cell '" << cell << "'";
  EXPECT_EQ(refusal<std::invalid_argument>("a:NUM,s:NUM\n,1\n"),
            "stod: the cell \"\" of column a is not a number (line 2, column 1)");
  EXPECT_EQ(refusal<std::out_of_range>("s:NUM\n1e999\n"),
            "stod: the cell \"1e999\" of column s is out of the range of a double (line 2, column 1)");
  // Values below the smallest normal double are values (numpy writes them so); only beyond the largest is out
  // of range.
  for (const auto& [cell, value] : std::vector<std::pair<std::string, double>>{
           {"-7.9e-309", -7.9e-309}, {"4.9406564584124654e-324", 4.9406564584124654e-324},
           {"1e-400", 0.0}, {"2.2250738585072014e-308", 2.2250738585072014e-308}}) {
    const auto t = build("s:NUM\n" + cell + "\n");
    // stringToVector hands back the parsed numbers in the clear, so values this small can be
    // compared exactly, without the tolerance a decrypted slot gets.
    EXPECT_EQ(t->stringToVector("s", cell), std::vector<double>{value}) << cell;
  }
  // inf and nan do parse as doubles; a separate check refuses them, which is why the message
  // starts with Table and not stod.
  EXPECT_EQ(refusal<std::invalid_argument>("s:NUM\ninf\n"),
            "Table: value inf in column s is not a finite number (line 2, column 1)");
  EXPECT_EQ(refusal<std::invalid_argument>("s:NUM\nnan\n"),
            "Table: value nan in column s is not a finite number (line 2, column 1)");
}

// What CSV writers produce: CRLF line ends (header included) and blanks
// around numbers.
TEST_F(TableCsvTest, CrlfLinesAndBlanksAroundNumbersAreRead)
{
  // The line holding only a line end is skipped, leaving three records. Blanks are allowed around
  // numeric cells alone; a bitwise cell with one is refused.
  const auto t = build("id:HYBRID_BITWISE;4,s:NUM\r\n3, 4 \r\n\r\n-2,\t-1.5e1\r\n5,+7\r\n");
  EXPECT_EQ(t->getListOfColumns(), (std::vector<std::string>{"id", "s"}));
  EXPECT_EQ(t->getNumOfRows(), 3);
  const std::vector<double> s = slotsOf(t->getCellContent("s", 0)[0]);
  EXPECT_NEAR(s[0], 4, 1e-12);
  EXPECT_NEAR(s[1], -15, 1e-12);
  EXPECT_NEAR(s[2], 7, 1e-12);
  const std::vector<CTile>& bits = t->getCellContent("id", 0);
  const std::vector<double> expected[] = {{1, 1, 0, 0}, {0, 1, 1, 1}, {1, 0, 1, 0}};
  for (size_t row = 0; row < 3; ++row)
    for (size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(slotsOf(bits[i])[row], expected[row][i], 1e-12) << "row " << row << " bit " << i;
}

TEST_F(TableCsvTest, ValuesThatDoNotFitTheirBitsAreRefused)
{
  // An 8-bit column takes -128 to 255 (signed or unsigned); a 4-bit one -8 to 15.
  EXPECT_EQ(build("id:HYBRID_BITWISE;8\n-128\n255\n")->getNumOfRows(), 2);
  EXPECT_EQ(build("d:HYBRID_BITWISE;4\n-8\n15\n")->getNumOfRows(), 2);
  struct Case
  {
    const char* csv;
    const char* message;
  };
  // The limits for n bits are -2^(n-1) and 2^n - 1: -129 and 16 miss theirs by one, and a 1-bit
  // column takes only -1, 0 and 1.
  for (Case c : {Case{"id:HYBRID_BITWISE;8\n300\n", "Table: value 300 in column id does not fit in 8 bits"},
                 Case{"id:HYBRID_BITWISE;8\n-129\n", "Table: value -129 in column id does not fit in 8 bits"},
                 Case{"d:HYBRID_BITWISE;4\n16\n", "Table: value 16 in column d does not fit in 4 bits"},
                 Case{"d:HYBRID_BITWISE;1\n-2\n", "Table: value -2 in column d does not fit in 1 bits"}})
    EXPECT_EQ(refusal<std::invalid_argument>(c.csv), std::string(c.message) + " (line 2, column 1)");
  // Blank lines count towards the line number: the header is 1, the record 2, the blank 3, the
  // refused cell 4.
  EXPECT_EQ(refusal<std::out_of_range>("id:HYBRID_BITWISE;32\n1\n\n9999999999\n"),
            "stoi: the cell \"9999999999\" of column id is out of the range of an int (line 4, column 1)");
}

TEST_F(TableCsvTest, LinesMustHoldOneCellPerColumn)
{
  EXPECT_EQ(refusal<std::invalid_argument>("a:NUM,b:NUM\n1,2\n\n1,2,3\n"),
            "Table: line 4 has 3 cells while the header declares 2 columns");
  EXPECT_EQ(refusal<std::invalid_argument>("a:NUM,b:NUM\n1\n"),
            "Table: line 2 has 1 cells while the header declares 2 columns");
  // An empty first line is a header of no columns, so any record after it has too many cells.
  EXPECT_EQ(refusal<std::invalid_argument>("\n1\n"), "Table: line 2 has 1 cells while the header declares 0 columns");
  // Nothing follows a final comma.
  EXPECT_EQ(build("a:NUM,b:NUM\n1,2,\n")->getNumOfRows(), 1);
}

TEST_F(TableCsvTest, RecordsFillBatchesOfTheSlotCountWithTheirMasks)
{
  const auto full = build("v:HYBRID_BITWISE;3\n" + lines(16));
  EXPECT_EQ(full->getNumOfFieldRows(), 1);
  EXPECT_EQ(full->getNumOfRows(), 16);

  const auto more = build("v:HYBRID_BITWISE;3\n" + lines(17));
  EXPECT_EQ(more->getNumOfFieldRows(), 2);
  EXPECT_EQ(more->getNumOfRows(), 17);
  for (int b = 0; b < 2; ++b) {
    const std::shared_ptr<Field>& mask = more->getField("v", b).getMask();
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->getType(), MASK);
    const std::vector<double> slots = slotsOf(*mask);
    for (int s = 0; s < 16; ++s)
      EXPECT_NEAR(slots[s], (b == 0 || s == 0) ? 1 : 0, 1e-12) << "batch " << b << " slot " << s;
  }
  // The fields of one batch share its mask.
  const auto two = build("a:NUM,b:HYBRID_BITWISE;2\n1,1\n");
  // Compared as pointers: both columns refer to one mask object, not to equal copies.
  EXPECT_EQ(two->getField("a", 0).getMask(), two->getField("b", 0).getMask());

  EXPECT_EQ(messageOf<std::runtime_error>([&] { more->getCellContent("w", 0); }),
            "no column with name w (the table's columns: v)");
  EXPECT_THROW(more->getCellContent("v", 2), std::out_of_range);
}

TEST_F(TableCsvTest, BlankLinesTakeNoSlot)
{
  // 16 records with blank lines between them still make one full batch.
  std::string csv = "v:HYBRID_BITWISE;3\n";
  for (int i = 0; i < 16; ++i)
    csv += std::to_string(1 + i % 3) + "\n\n";
  const auto t = build(csv);
  EXPECT_EQ(t->getNumOfFieldRows(), 1);
  EXPECT_EQ(t->getNumOfRows(), 16);

  // A blank line marks no mask slot, so a condition met by 0 counts no phantom row.
  const auto small = build("v:HYBRID_BITWISE;3\n1\n\n\n2\n\n");
  EXPECT_EQ(small->getNumOfRows(), 2);
  const std::vector<double> mask = slotsOf(*small->getField("v", 0).getMask());
  EXPECT_NEAR(mask[1], 1, 1e-12);
  EXPECT_NEAR(mask[2], 0, 1e-12);
  const Field zero = small->createCompareValue(0, "v", true);
  // Empty slots carry the bits of 0. Without the mask, the 14 slots behind the two records would
  // all match this condition and be counted.
  EXPECT_EQ(small->postProcessCountQuery(small->countQuery("v", zero, IS_EQUAL)), 0);
  EXPECT_EQ(small->postProcessCountQuery(small->countQuery("v", zero, IS_GREATER)), 2);
}

TEST_F(TableCsvTest, ColumnsAreDeclaredOnlyWhileTheTableIsEmpty)
{
  Table t(*he, false, true);
  t.addEmptyColumn("n", NUM);
  t.addEmptyBitwiseColumn("b", HYBRID_BITWISE, 5);
  EXPECT_TRUE(HasSubstr(errorOf([&] { t.addEmptyBitwiseColumn("c", NUM, 5); }),
                        "Assertion failed: type == HYBRID_BITWISE method supports HYBRID_BITWISE only"));
  EXPECT_TRUE(HasSubstr(errorOf([&] { t.addEmptyBitwiseColumn("b", HYBRID_BITWISE, 5); }),
                        "column name already exists in map"));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { t.addEmptyBitwiseColumn("c", HYBRID_BITWISE, 40); }),
            "Table: column c declares a bit length of 40; bit lengths 1 to 32 are supported");
  // A batch by hand: one field per column, of the column's type and bit length.
  const auto source = build("n:NUM,b:HYBRID_BITWISE;5\n1.5,3\n");
  const std::vector<Field> row = {source->getField("n", 0), source->getField("b", 0)};
  EXPECT_TRUE(HasSubstr(errorOf([&] { t.addFieldRow({row[0]}, 1); }),
                        "Assertion failed: listOfColumns.size() == fieldRowToAdd.size() Incompatible number of columns"));
  // The fields are in the wrong order, so neither type fits its column; next, 17 records exceed
  // the 16 slots.
  EXPECT_THROW(t.addFieldRow({row[1], row[0]}, 1), std::invalid_argument);
  EXPECT_THROW(t.addFieldRow(row, 17), std::invalid_argument);
  // A count of -1 stands for a full batch, hence 16 rows. One field row also shows that the
  // refused calls before added nothing.
  t.addFieldRow(row, -1);
  EXPECT_EQ(t.getNumOfRows(), 16);
  EXPECT_EQ(t.getNumOfFieldRows(), 1);
  EXPECT_TRUE(HasSubstr(errorOf([&] { t.addEmptyColumn("late", NUM); }),
                        "Assertion failed: numOfFieldRows == 0 Can't add empty column if the table is not empty"));
  EXPECT_TRUE(HasSubstr(errorOf([&] { t.addColumn("late", {}, NUM); }),
                        "Assertion failed: colValues.size() == numOfFieldRows Incompatible number of rows"));
  // With batches present, a column can only join complete, with one field for each batch: one
  // here, while the empty list above is refused.
  t.addColumn("copy", {row[0]}, NUM);
  EXPECT_EQ(t.getListOfColumns(), (std::vector<std::string>{"n", "b", "copy"}));
}

// Batches appended one by one (the CSV reader appends each batch so) move a
// column's earlier fields only when its storage doubles: over 1,000 batches
// each column moves about log2(1000) times, not once per batch. A refused
// batch joins no column.
TEST_F(TableCsvTest, AppendedBatchesMoveEachColumnLogarithmicallyOften)
{
  Table t(*he, false, true);
  t.addEmptyColumn("n", NUM);
  t.addEmptyBitwiseColumn("b", HYBRID_BITWISE, 5);
  const auto source = build("n:NUM,b:HYBRID_BITWISE;5\n1.5,3\n");
  const std::vector<Field> row = {source->getField("n", 0), source->getField("b", 0)};
  const int batches = 1000;
  int moves[2] = {0, 0};
  const Field* storage[2] = {nullptr, nullptr};
  for (int i = 0; i < batches; ++i) {
    t.addFieldRow(row, 1);
    int c = 0;
    for (const char* name : {"n", "b"}) {
      // The address of the column's first field changes when its storage is reallocated, so it
      // serves as a move counter; the start from nullptr counts the first allocation as a move.
      const Field* now = &t.getField(name, 0);
      moves[c] += now != storage[c] ? 1 : 0;
      storage[c++] = now;
    }
    if (i == batches / 2) {
      // After i = 500 there are batches 0 to 500. The first field suits column n and the second
      // does not suit b, so a check made while appending would leave n one field longer; index 501
      // must be missing in both.
      EXPECT_THROW(t.addFieldRow({row[0], row[0]}, 1), std::invalid_argument);
      for (const char* name : {"n", "b"})
        EXPECT_THROW(t.getField(name, i + 1), std::out_of_range) << name;
    }
  }
  // Doubling from 1 to 1024 takes 11 allocations, the first included, which the limit of 12
  // covers.
  EXPECT_LE(moves[0], 12);
  EXPECT_LE(moves[1], 12);
  EXPECT_EQ(t.getNumOfFieldRows(), batches);
  EXPECT_EQ(t.getNumOfRows(), batches);
  EXPECT_EQ(t.getCellContent("b", batches - 1).size(), 5u);
  EXPECT_THROW(t.getField("n", batches), std::out_of_range);
}

TEST(TableCsvStaticsTest, LinesCellsIntegersAndBits)
{
  // A comma in front or two in a row give empty cells; the one at the end gives none.
  EXPECT_EQ(Table::breakCSVLine(",a,,b,"), (std::vector<std::string>{"", "a", "", "b"}));
  EXPECT_TRUE(Table::breakCSVLine("").empty());
  // Quotes have no meaning to the splitter, so a comma inside them still separates, and blanks
  // stay in the cell.
  EXPECT_EQ(Table::breakCSVLine(" x ,\"y,z\""), (std::vector<std::string>{" x ", "\"y", "z\""}));
  // isInt judges the form alone: twenty digits pass although no int holds them, and the range is
  // checked at conversion.
  for (const char* yes : {"0", "-12", "+7", "99999999999999999999"})
    EXPECT_TRUE(Table::isInt(yes)) << yes;
  for (const char* no : {"", "-", "+", " 1", "1 ", "1.0", "a1", "1a"})
    EXPECT_FALSE(Table::isInt(no)) << no;
  EXPECT_EQ(Table::createBitwiseVector(-3, 4), (std::vector<double>{1, 0, 1, 1}));
  // No range check here: 300 is 100101100, and its low 8 bits, 00101100 or 44, are what remains.
  // Refusing values that do not fit is left to the reading of the table.
  EXPECT_EQ(Table::createBitwiseVector(300, 8), (std::vector<double>{0, 0, 1, 1, 0, 1, 0, 0}));
  EXPECT_EQ(Table::createBitwiseVector(-1, 32), std::vector<double>(32, 1.0));
  EXPECT_TRUE(Table::createBitwiseVector(5, 0).empty());
  EXPECT_THROW(Table::createBitwiseVector(5, -1), std::length_error);
  EXPECT_THROW(Table::createBitwiseVector(5, 33), std::invalid_argument);
}
