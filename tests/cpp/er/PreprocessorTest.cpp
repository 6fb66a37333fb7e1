/*
 * Checks how Preprocessor turns CSV text into two parallel lists, the records as read and their
 * cleaned forms. A line is split into values, checked against the number of configured fields and
 * cleaned, and a nickname in the name field is replaced from a table that the constructor loads
 * from the resources directory. Filling from a stream or file also shuffles the records, so tests
 * with several rows compare sets or look records up by content. Many cases check the state after a
 * refusal too, since a failed fill must leave the object empty and usable.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "er/Preprocessor.h"
#include "er/RecordLinkageConfig.h"
#include "environment/TestEnvironment.h"
#include "hebase/utils/TextIoUtils.h"
#include "support/ScratchDir.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

using Record = std::vector<std::string>;

// Bands are set although these tests hash nothing, because the Preprocessor constructor refuses a
// configuration without them.
RecordLinkageConfig makeConfig(const std::vector<std::string>& fields = {"first", "last"},
                               const std::string& nameField = "first")
{
  RecordLinkageConfig c;
  c.setRecordsFields(fields, nameField);
  c.setNumBandsAndSizeBands(2, 3);
  return c;
}

// Points KESTROVA_RESOURCES_DIR elsewhere for the lifetime of the object.
class ResourcesDirOverride
{
public:
  // Must be constructed before the Preprocessor, whose constructor reads the nickname table. The
  // variable belongs to the whole process, so code on other threads would see the change as well.
  explicit ResourcesDirOverride(const std::string& dir)
  {
    const char* old = getenv("KESTROVA_RESOURCES_DIR");
    hadOld = old != nullptr;
    // The old value is copied before setenv runs, because the pointer from getenv may become
    // invalid once the variable is changed.
    if (hadOld)
      oldValue = old;
    setenv("KESTROVA_RESOURCES_DIR", dir.c_str(), 1);
  }
  ~ResourcesDirOverride()
  {
    if (hadOld)
      setenv("KESTROVA_RESOURCES_DIR", oldValue.c_str(), 1);
    else
      unsetenv("KESTROVA_RESOURCES_DIR");
  }

private:
  // Tells a variable that was unset from one that was set to an empty string, so that the
  // destructor restores exactly the earlier state.
  bool hadOld = false;
  std::string oldValue;
};

// A resources directory whose nickname table holds exactly text.
std::filesystem::path resourcesWithTable(const std::string& text)
{
  const std::filesystem::path dir = uniqueScratch("er_resources_");
  std::filesystem::create_directories(dir / "er");
  // Binary mode keeps "\r\n" and "\n" as given on every platform. The temporary stream is
  // destroyed at the end of the statement, so the file is flushed and closed before a Preprocessor
  // opens it.
  std::ofstream(dir / "er" / "nick_to_name.csv", std::ios::binary) << text;
  return dir;
}

// Builds n two-column rows whose number appears in both values: lines(2, "x") gives
// "xFirst0,Last0" and "xFirst1,Last1". The shared number lets a test recognise a row after the
// shuffle.
std::string lines(int n, const std::string& prefix = "")
{
  std::string s;
  for (int i = 0; i < n; ++i)
    s += prefix + "First" + std::to_string(i) + ",Last" + std::to_string(i) + "\n";
  return s;
}

// Returns the count of stored records, which can be below numSamples when the input ends early.
// Exceptions from initFromStream pass through to the caller.
int fill(Preprocessor& p, const std::string& text, int numSamples)
{
  std::istringstream in(text);
  p.initFromStream(in, numSamples);
  return p.getNumRecords();
}

} // namespace

TEST(ErPreprocessorTest, CsvLines)
{
  struct Case
  {
    const char* what;
    const char* line;
    Record raw;
    Record cleaned;
  };
  // Cleaning trims outer blanks, lowers the case and turns each run of other characters into one
  // blank, dropping it at the start but keeping it at the end. So "  Ann  " becomes "ann", while
  // "Bob." becomes "bob ", which no longer equals the nickname "bob". No override is active, so
  // the rows depend on the configured table: it must map bob and peggy, and must not list ann or
  // jo as nicknames.
  const std::vector<Case> cases = {
      {"quoted value keeps its blanks", "\" Anne-Marie \",O'Neil", {" Anne-Marie ", "O'Neil"},
       {"anne marie", "o neil"}},
      {"multi-byte characters separate", "\"  --\xc3\x89mile!  \",Dupont",
       {"  --\xc3\x89mile!  ", "Dupont"}, {"mile ", "dupont"}},
      {"nickname replaced", "Bob,Smith", {"Bob", "Smith"}, {"robert", "smith"}},
      {"nickname with a full stop is not replaced", "Bob.,Smith", {"Bob.", "Smith"},
       {"bob ", "smith"}},
      {"nickname only in the name field", "Ann,Bob", {"Ann", "Bob"}, {"ann", "bob"}},
      {"quoted comma and escaped quote", "\"a\\\"b, c\",x", {"a\"b, c", "x"}, {"a b c", "x"}},
      {"escaped backslash", "\"a\\\\b\",x", {"a\\b", "x"}, {"a b", "x"}},
      {"leading blanks skipped, trailing kept", "  Ann  ,  Lee  ", {"Ann  ", "Lee  "},
       {"ann", "lee"}},
      {"empty first value", ",Lee", {"", "Lee"}, {"", "lee"}},
      {"text after a closing quote is dropped", "\"Jo\"hn,Doe", {"Jo", "Doe"}, {"jo", "doe"}},
      {"upper case and runs of separators", "PEGGY,Van  der--BERG", {"PEGGY", "Van  der--BERG"},
       {"margaret", "van der berg"}},
      {"value without letters or digits", "Ann,--", {"Ann", "--"}, {"ann", ""}},
      {"a comma at the end adds no value", "Ann,Lee,", {"Ann", "Lee"}, {"ann", "lee"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RecordLinkageConfig config = makeConfig();
    Preprocessor p(config);
    p.addRecordFromLine(c.line);
    ASSERT_EQ(p.getNumRecords(), 1);
    EXPECT_EQ(p.getRawRecords()[0], c.raw);
    EXPECT_EQ(p.getRecords()[0], c.cleaned);
  }
}

TEST(ErPreprocessorTest, CsvLinesWithTheWrongNumberOfValues)
{
  // A comma at the very end adds no value, so "a," has one value, while "a,b,," has three, the
  // last one empty. In "\"a,b" the quote is never closed and takes in the comma, which again
  // leaves one value.
  for (const char* line : {"a,b,c", "a", "a,", "\"a,b", "a,b,,"}) {
    SCOPED_TRACE(line);
    const RecordLinkageConfig config = makeConfig();
    Preprocessor p(config);
    try {
      p.addRecordFromLine(line);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Number of columns in the row doesn't match number of fields.");
    }
    EXPECT_EQ(p.getNumRecords(), 0);
    EXPECT_TRUE(p.getRawRecords().empty());
  }
}

TEST(ErPreprocessorTest, CleanElements)
{
  const RecordLinkageConfig config = makeConfig();
  // cleanElements works in place on the caller's values and can be called on a const object that
  // holds no records.
  const Preprocessor p(config);
  Record values = {"  --\xc3\x89mile!  ", "\t Mary-Ann \r\n", "O'NEIL", "a.b", "x.", "42 Main St."};
  p.cleanElements(values);
  EXPECT_EQ(values, (Record{"mile ", "mary ann", "o neil", "a b", "x ", "42 main st "}));
}

TEST(ErPreprocessorTest, NumberOfSamples)
{
  struct Case
  {
    const char* what;
    std::string text;
    int numSamples;
    int expected;
  };
  const std::string five = lines(5);
  // Only -1 asks for everything; other negative numbers behave like 0. An empty line counts as the
  // end of the input, so in the third case the two rows behind it are not read.
  const std::vector<Case> cases = {
      {"two of five", five, 2, 2},
      {"all", five, -1, 5},
      {"empty third line ends the input", lines(2) + "\n" + lines(2, "x"), -1, 2},
      {"negative other than -1 reads nothing", five, -2, 0},
      {"zero", five, 0, 0},
      {"more than there are", five, 10, 5},
      {"last line without a line end", "a,b\nc,d", -1, 2},
      {"empty stream", "", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RecordLinkageConfig config = makeConfig();
    Preprocessor p(config);
    EXPECT_EQ(fill(p, c.text, c.numSamples), c.expected);
    EXPECT_EQ(p.getRawRecords().size(), static_cast<size_t>(c.expected));
  }
}

TEST(ErPreprocessorTest, SecondFillIsRefused)
{
  const RecordLinkageConfig config = makeConfig();
  Preprocessor p(config);
  fill(p, lines(3), -1);
  try {
    fill(p, lines(2), -1);
    FAIL() << "second fill accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Preprocessor was already initialized");
  }
  // The refused call must not disturb the first fill: its three records stay.
  EXPECT_EQ(p.getNumRecords(), 3);
}

TEST(ErPreprocessorTest, RefusedLineLeavesNoRecordsSoACorrectedInputLoads)
{
  const RecordLinkageConfig config = makeConfig();
  Preprocessor p(config);
  // Three good rows come before the bad one, so records already taken in have to be removed again.
  // The later fill also shows that a failed attempt does not count as initialized.
  const std::string bad = lines(3) + "a,b,c\n" + lines(2, "y");
  EXPECT_THROW(fill(p, bad, -1), std::runtime_error);
  EXPECT_EQ(p.getNumRecords(), 0);
  EXPECT_TRUE(p.getRawRecords().empty());
  EXPECT_EQ(fill(p, lines(4), -1), 4);
}

TEST(ErPreprocessorTest, RecordLengthAndCountAreBounded)
{
  // A stream that never ends (a line without end, or lines without end)
  // stops at the limits, naming the limit and the line; nothing is kept.
  const RecordLinkageConfig config = makeConfig();
  const std::string p = "Preprocessor::initFromStream - ";
  struct Case
  {
    const char* what;
    int64_t maxLength, maxRecords;
    std::string csv;
    std::string message; // empty: accepted
  };
  const std::vector<Case> cases = {
      {"a line at the length limit", 7, 10, "Ann,Lee\nBo,Smit\n", ""},
      {"with a carriage return", 7, 10, "Ann,Lee\r\nBo,Smit\r\n", ""},
      {"a line over it", 7, 10, "Ann,Lee\nBob,Smith\n",
       p + "a record longer than the limit of 7 bytes at line 2 (Preprocessor::setLimits)"},
      {"a long line ending the stream", 7, 10, "Ann,Lee\n" + std::string(100000, 'x'),
       p + "a record longer than the limit of 7 bytes at line 2 (Preprocessor::setLimits)"},
      {"records at the limit", 100, 3, lines(3), ""},
      {"one record more", 100, 3, lines(4),
       p + "more records than the limit of 3 at line 4 (Preprocessor::setLimits)"},
      {"an empty line ends the input before the limit", 100, 3, lines(3) + "\n" + lines(5), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Preprocessor pre(config);
    pre.setLimits(c.maxLength, c.maxRecords);
    if (c.message.empty()) {
      EXPECT_NO_THROW(fill(pre, c.csv, -1));
      continue;
    }
    try {
      fill(pre, c.csv, -1);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(pre.getNumRecords(), 0);
    EXPECT_TRUE(pre.getRawRecords().empty());
  }

  Preprocessor defaults(config);
  // The one bound of every CSV reader.
  EXPECT_EQ(defaults.getMaxRecordLength(), TextIoUtils::MAX_LINE_LENGTH);
  // The default is 2^24 records.
  EXPECT_EQ(defaults.getMaxRecords(), 16777216);
  EXPECT_THROW(fill(defaults, "Ann," + std::string(TextIoUtils::MAX_LINE_LENGTH, 'y') + "\n", -1),
               std::runtime_error);
  // In the third pair the shift binds tighter than the bar, so the value is 2^28 + 1 = 268435457.
  // The unchanged length after {5, 0} shows that both arguments are checked before either is
  // stored.
  for (const auto& [length, records] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 5}, {5, 0}, {5, int64_t{1} << 28 | 1}, {-1, 5}}) {
    EXPECT_THROW(defaults.setLimits(length, records), std::invalid_argument) << length << " " << records;
    EXPECT_EQ(defaults.getMaxRecordLength(), TextIoUtils::MAX_LINE_LENGTH);
  }
}

TEST(ErPreprocessorTest, CarriageReturnsBeforeLineEndsAreDropped)
{
  const RecordLinkageConfig config = makeConfig();
  Preprocessor crlf(config);
  // The third line is a lone "\r\n"; once its carriage return is dropped it is empty and ends the
  // input, so Carl is not read and the count is 2.
  EXPECT_EQ(fill(crlf, "Ann,Lee\r\n\"Bob\",Smith\r\n\r\nCarl,Stop\r\n", -1), 2);
  Preprocessor lf(config);
  fill(lf, "Ann,Lee\n\"Bob\",Smith\n", -1);
  // Sets are compared because the two objects may have shuffled their rows differently.
  std::set<Record> rawCrlf(crlf.getRawRecords().begin(), crlf.getRawRecords().end());
  std::set<Record> rawLf(lf.getRawRecords().begin(), lf.getRawRecords().end());
  EXPECT_EQ(rawCrlf, rawLf);
  EXPECT_EQ(rawCrlf.count(Record{"Ann", "Lee"}), 1u);
}

TEST(ErPreprocessorTest, NicknameTableWithCrlfLineEnds)
{
  const auto dir = resourcesWithTable("nickname,name\r\nbob,robert\r\nliz,elizabeth\r\n");
  ResourcesDirOverride override(dir.string());
  const RecordLinkageConfig config = makeConfig();
  Preprocessor p(config);
  fill(p, "Bob,Lee\n", -1);
  // A carriage return left on the table line would show up here as part of the replacement name.
  // With a single record, index 0 is certain despite the shuffle.
  EXPECT_EQ(p.getRecords()[0], (Record{"robert", "lee"}));
}

TEST(ErPreprocessorTest, NicknameTableRefusals)
{
  struct Case
  {
    const char* what;
    const char* text;
  };
  // The table is read more strictly than the records: an empty line is an error here and not an
  // end of input, and an empty file fails because even the heading line is missing.
  for (const Case& c : std::vector<Case>{{"empty file", ""},
                                         {"line without a comma", "nickname,name\nbob\n"},
                                         {"nothing after the comma", "nickname,name\nbob,\n"},
                                         {"empty line", "nickname,name\nbob,robert\n\nal,albert\n"}}) {
    SCOPED_TRACE(c.what);
    const auto dir = resourcesWithTable(c.text);
    ResourcesDirOverride override(dir.string());
    const RecordLinkageConfig config = makeConfig();
    try {
      Preprocessor p(config);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "getLine failed");
    }
  }
}

TEST(ErPreprocessorTest, ShuffleKeepsRawAndCleanedRecordsTogether)
{
  const RecordLinkageConfig config = makeConfig();
  Preprocessor p(config);
  ASSERT_EQ(fill(p, lines(100), -1), 100);
  std::set<std::string> seen;
  bool moved = false;
  for (int i = 0; i < 100; ++i) {
    const Record& raw = p.getRawRecords()[i];
    const Record& cleaned = p.getRecords()[i];
    // The row number is taken from the raw value, and both lists are checked against it at the
    // same index, so shuffling only one of them would fail.
    const std::string k = raw[0].substr(5); // "First<k>"
    EXPECT_EQ(raw, (Record{"First" + k, "Last" + k}));
    EXPECT_EQ(cleaned, (Record{"first" + k, "last" + k}));
    seen.insert(k);
    moved = moved || k != std::to_string(i);
  }
  // One hundred different numbers in one hundred places mean that no row was lost or doubled. A
  // uniform shuffle leaves the input order intact only once in 100! runs, so the next check is not
  // flaky in practice.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(moved) << "100 records kept their input order";
}

TEST(ErPreprocessorTest, IncompleteConfigurationIsRefused)
{
  RecordLinkageConfig noBands;
  noBands.setRecordsFields({"a"}, "a");
  RecordLinkageConfig noFields;
  noFields.setNumBandsAndSizeBands(2, 3);
  for (const RecordLinkageConfig* c :
       std::vector<const RecordLinkageConfig*>{&noBands, &noFields}) {
    try {
      Preprocessor p(*c);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "RecordLinkageConfig is not fully initialized");
    }
  }
  // A default configuration lacks both the fields and the bands.
  const RecordLinkageConfig def;
  EXPECT_THROW(Preprocessor p(def), std::runtime_error);
}

TEST(ErPreprocessorTest, MissingNicknameTable)
{
  const auto dir = uniqueScratch("er_no_table_");
  ResourcesDirOverride override(dir.string());
  const RecordLinkageConfig config = makeConfig();
  try {
    Preprocessor p(config);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    // The scratch directory has no er folder, and the message must name the full path that was
    // tried.
    EXPECT_EQ(std::string(e.what()),
              "Failed to open file " + dir.string() + "/er/nick_to_name.csv");
  }
}

TEST(ErPreprocessorTest, NameFieldMissingFromTheFields)
{
  // setRecordsFields refuses the name field but keeps the new field names.
  RecordLinkageConfig config = makeConfig();
  EXPECT_THROW(config.setRecordsFields({"a", "b"}, "c"), std::runtime_error);
  Preprocessor p(config);
  // The constructor accepts this configuration, and the mismatch surfaces only when a record is
  // added. The line has two values for two fields, so the column check passes and is not what
  // throws.
  EXPECT_THROW(p.addRecordFromLine("x,y"), std::out_of_range);
  EXPECT_EQ(p.getNumRecords(), 0);
}

TEST(ErPreprocessorTest, PlantedTables)
{
  const RecordLinkageConfig config = makeConfig({"id", "first", "last", "dob"}, "first");
  const std::string dir = kestrova::testenv::sourceDir() + "/tests/fixtures/er/";
  Preprocessor a(config), b(config);
  a.initFromFile(dir + "party_a.csv");
  b.initFromFile(dir + "party_b.csv");
  ASSERT_EQ(a.getNumRecords(), 20);
  ASSERT_EQ(b.getNumRecords(), 20);
  // Keys each record by its raw id in column 0, since the shuffle makes positions useless.
  // Indexing both lists with the same i is valid because they stay in step.
  auto byId = [](const Preprocessor& p, bool raw) {
    std::map<std::string, Record> m;
    for (int i = 0; i < p.getNumRecords(); ++i)
      m[p.getRawRecords()[i][0]] = raw ? p.getRawRecords()[i] : p.getRecords()[i];
    return m;
  };
  const auto rawA = byId(a, true), rawB = byId(b, true);
  const auto cleanA = byId(a, false), cleanB = byId(b, false);
  // Column 1 is the first name and column 2 the last name. The comma inside "Smith, Jr." must not
  // split the value, or the row would have five values for four fields.
  EXPECT_EQ(rawA.at("2")[2], "Smith, Jr.");
  EXPECT_EQ(rawA.at("3")[2], "O'Brien");
  // Identical pairs are equal as read; the nickname and cleaning pairs only
  // after cleaning; the misspelt pairs and ab, c / a, bc not even then.
  for (const char* id : {"1", "2", "3", "4", "5", "6"})
    EXPECT_EQ(rawA.at(id), rawB.at(id)) << id;
  for (const char* id : {"11", "12"}) {
    EXPECT_NE(rawA.at(id), rawB.at(id)) << id;
    EXPECT_EQ(cleanA.at(id), cleanB.at(id)) << id;
  }
  for (const char* id : {"7", "8", "9", "10", "13"})
    EXPECT_NE(cleanA.at(id), cleanB.at(id)) << id;
  EXPECT_EQ(cleanA.at("11")[1], "robert");
  EXPECT_EQ(cleanB.at("12")[1], "mary ann");
  int shared = 0;
  for (const auto& kv : rawA)
    shared += static_cast<int>(rawB.count(kv.first));
  // The shared ids are the ones compared above: 6 identical, 2 equal after cleaning and 5 that
  // stay different, 13 together. With 20 rows each, the other rows have no partner.
  EXPECT_EQ(shared, 13);
}

TEST(ErPreprocessorTest, ShippedNicknameTable)
{
  const std::string path = kestrova::testenv::resourcesDir() + "/er/nick_to_name.csv";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find('\r'), std::string::npos) << "LF line ends only";
  std::istringstream ls(text);
  std::string line;
  std::getline(ls, line);
  EXPECT_EQ(line, "nickname,name");
  // Nicknames are matched against cleaned values, so they must be clean.
  const std::regex cleanForm("[a-z0-9]+( [a-z0-9]+)*");
  std::map<std::string, std::string> table;
  while (std::getline(ls, line)) {
    const size_t comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    // The split is at the first comma; a second one would land in the name and fail the pattern.
    const std::string nick = line.substr(0, comma), name = line.substr(comma + 1);
    EXPECT_TRUE(std::regex_match(nick, cleanForm)) << nick;
    EXPECT_TRUE(std::regex_match(name, cleanForm)) << name;
    EXPECT_EQ(table.count(nick), 0u) << "repeated " << nick;
    table[nick] = name;
  }
  EXPECT_GE(table.size(), 40u);
  const std::map<std::string, std::string> required = {
      {"bob", "robert"},   {"bill", "william"}, {"liz", "elizabeth"}, {"peggy", "margaret"},
      {"jim", "james"},    {"tony", "anthony"}, {"dick", "richard"},  {"ted", "edward"},
      {"chuck", "charles"}, {"kate", "katherine"}};
  for (const auto& kv : required) {
    // ASSERT stops the test before at() would throw on a missing nickname.
    ASSERT_EQ(table.count(kv.first), 1u) << kv.first;
    EXPECT_EQ(table.at(kv.first), kv.second);
  }
}
