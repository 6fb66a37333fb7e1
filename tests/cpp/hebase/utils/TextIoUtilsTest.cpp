/*
 * Feeds text readers and writers through small in-memory streams and compares the parsed cells,
 * matrices and error messages with exact values. The helper errorOf yields the message of what a
 * call throws, or an empty string when it succeeds. Two stream buffers defined here play a device
 * that fails and a huge line without an end. The last tests give oversized lines to readers across
 * the library, to show that they stop at a length bound and that loaded objects keep their
 * contents when an input is refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <streambuf>

#include "ai/PlainModelHyperParams.h"
#include "ai/aml/AmlPlain.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "db/Table.h"
#include "er/Preprocessor.h"
#include "er/RecordLinkageConfig.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/SortNetwork.h"
#include "support/ScratchDir.h"
#include "support/TableTestSetup.h"
#include "support/TextMatchers.h"

using namespace kestrova;

TEST(TextIoUtilsTest, ParseLines)
{
  // Quotes are dropped and do not group: a stray quote after 3 vanishes, and "a,b" in quotes still
  // splits into two cells. A delimiter at the end of a line adds no empty cell, though two in a
  // row do.
  std::istringstream in("\"1.5\",2,3\"\na,,b,\n\"a,b\"\n\n");
  std::vector<std::string> cells;
  ASSERT_TRUE(TextIoUtils::parseCsvLine(cells, in, ','));
  EXPECT_EQ(cells, (std::vector<std::string>{"1.5", "2", "3"}));
  ASSERT_TRUE(TextIoUtils::parseCsvLine(cells, in, ','));
  EXPECT_EQ(cells, (std::vector<std::string>{"a", "", "b"}));
  ASSERT_TRUE(TextIoUtils::parseCsvLine(cells, in, ','));
  EXPECT_EQ(cells, (std::vector<std::string>{"a", "b"}));
  // A blank line is a successful read of zero cells; the end of the stream is what returns false,
  // so a loop must not take empty cells for the end.
  ASSERT_TRUE(TextIoUtils::parseCsvLine(cells, in, ','));
  EXPECT_TRUE(cells.empty());
  EXPECT_FALSE(TextIoUtils::parseCsvLine(cells, in, ','));

  // The calls below share this stream in order, and each one uses up its line even when parsing
  // fails, so the next starts on the following line.
  std::istringstream nums("\"1.5\",2.5abc,\"3\"\nabc\n7;x\n99999999999\n");
  std::vector<double> d;
  ASSERT_TRUE(TextIoUtils::parseCsvLine(d, nums, ','));
  // stod takes the longest numeric start of a cell, so 2.5abc is read as 2.5 and not refused.
  EXPECT_EQ(d, (std::vector<double>{1.5, 2.5, 3}));
  try {
    TextIoUtils::parseCsvLine(d, nums, ',');
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "parseCsvLine(vector<double>, istream, delimiter) "
                           "failed: Can't parse \"abc\" to a double.: stod");
    // The exception from stod is nested in the runtime_error, so a caller can still tell text that
    // is no number from a value out of range.
    EXPECT_THROW(std::rethrow_if_nested(e), std::invalid_argument);
  }
  std::vector<int> ints;
  EXPECT_THROW(TextIoUtils::parseCsvLine(ints, nums, ';'), std::runtime_error);
  // The 7 was stored before "x" failed: an error leaves the cells parsed so far in the target.
  EXPECT_EQ(ints, (std::vector<int>{7}));
  EXPECT_EQ(errorOf([&] { TextIoUtils::parseCsvLine(ints, nums, ','); }),
            "parseCsvLine(vector<int>, istream, delimiter) failed: Can't parse "
            "\"99999999999\" to an int.: stoi");
}

TEST(TextIoUtilsTest, ValuesBelowTheSmallestNormalDoubleAreValues)
{
  // numpy and pandas write such values as they hold them; strtod gives them back (a subnormal, or zero below
  // the smallest subnormal). Only a value beyond the largest double is out of range.
  std::istringstream in("-7.9e-309,4.9406564584124654e-324,1e-400,2.2250738585072014e-308,-0e0\n1,1e999\n");
  std::vector<double> d;
  ASSERT_TRUE(TextIoUtils::parseCsvLine(d, in, ','));
  EXPECT_EQ(d, (std::vector<double>{-7.9e-309, 4.9406564584124654e-324, 0.0, 2.2250738585072014e-308, 0.0}));
  try {
    TextIoUtils::parseCsvLine(d, in, ',');
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "parseCsvLine(vector<double>, istream, delimiter) "
                           "failed: Can't parse \"1e999\" to a double.: stod");
    EXPECT_THROW(std::rethrow_if_nested(e), std::out_of_range);
  }
  EXPECT_EQ(d, std::vector<double>{1});
}

TEST(TextIoUtilsTest, Matrices)
{
  // The blank line ends the matrix, so the row 7,8 is not read and the shape is {3, 2}.
  std::istringstream in("1,2\n3,4\n5,6\n\n7,8\n");
  DoubleTensor m = TextIoUtils::readMatrixFromCsvStream(in, false);
  EXPECT_EQ(m.getShape(), (std::vector<int>{3, 2}));
  EXPECT_EQ(m.getFlattened(false), (std::vector<double>{1, 2, 3, 4, 5, 6}));

  std::istringstream ragged("1,2\n3,4,5\n");
  EXPECT_EQ(errorOf([&] { TextIoUtils::readMatrixFromCsvStream(ragged, false); }),
            "Illegal CSV file: all rows must have the same number of columns");
  std::istringstream onlyHeader("a,b\n");
  EXPECT_EQ(
      errorOf([&] { TextIoUtils::readMatrixFromCsvStream(onlyHeader, true); }),
      "Illegal CSV file: could not read any row, file must start with a valid "
      "row of values");
  std::istringstream noNewline("h\n1,2\n3,4");
  EXPECT_EQ(TextIoUtils::readMatrixFromCsvStream(noNewline, true)
                .getFlattened(false),
            (std::vector<double>{1, 2, 3, 4}));

  DoubleTensor w;
  // Values are given row by row: with two rows of three, 4 opens the second line of the CSV.
  w.init({2, 3}, {1, 2, 3, 4, 5, 6}, false);
  std::ostringstream out;
  TextIoUtils::writeMatrixToCsv(w, out);
  EXPECT_EQ(out.str(), "1,2,3\n4,5,6\n");
  DoubleTensor third;
  // Numbers are written with six significant digits, so 1/3 becomes 0.333333; the round trips
  // below are exact because w holds small whole numbers.
  third.init({1, 1}, {1.0 / 3}, false);
  std::ostringstream o3;
  TextIoUtils::writeMatrixToCsv(third, o3);
  EXPECT_EQ(o3.str(), "0.333333\n");
  EXPECT_THROW(TextIoUtils::writeMatrixToCsv(DoubleTensor({3}), out),
               assert_error);
  auto stream = TextIoUtils::getCsvMatrixStream(w);
  EXPECT_EQ(TextIoUtils::readMatrixFromCsvStream(*stream, false)
                .getFlattened(false),
            w.getFlattened(false));

  const std::string path = "textio_test_matrix.csv";
  TextIoUtils::writeMatrixToCsv(w, path);
  DoubleTensor back = TextIoUtils::readMatrixFromCsvFile(path, false);
  EXPECT_EQ(back.getFlattened(false), w.getFlattened(false));
  std::remove(path.c_str());
  EXPECT_THROW(TextIoUtils::readMatrixFromCsvFile("no/such/file.csv", false),
               std::runtime_error);
}

TEST(TextIoUtilsTest, WhiteSpace)
{
  std::string s = " a\tb\nc \r";
  TextIoUtils::removeWhiteSpaces(s);
  EXPECT_EQ(s, "abc");
  std::istringstream in("  \n x y");
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(in), 'x');
  EXPECT_EQ(errorOf([&] { TextIoUtils::readNextNonWhiteSpace(in, 'z'); }),
            "Read failed. 'z' charecter was expected. Got: 'y'.");
}

namespace {

using LineRead = TextIoUtils::LineRead;

/// A stream buffer whose reads fail after the bytes of text, as a file whose
/// device reports an error does.
class FailingBuffer : public std::streambuf
{
public:
  // The get area must point into the member: the parameter of the same name has been moved from
  // and dies with the constructor.
  explicit FailingBuffer(std::string text) : text(std::move(text))
  {
    setg(this->text.data(), this->text.data(), this->text.data() + this->text.size());
  }

protected:
  // Reached once the text is used up. The tests below expect this exception to set badbit, and to
  // reach the caller only if the stream's exception mask holds badbit.
  int_type underflow() override { throw std::runtime_error("the device failed"); }

private:
  std::string text;
};

/// A stream buffer of one line without its end: total bytes of "1,1,1,...",
/// handed out CHUNK bytes at a time, counting what it handed out.
class EndlessLine : public std::streambuf
{
public:
  // An even size makes each full chunk start with "1" and end with a comma, so chunks join into
  // one regular line and the same buffer can be handed out again and again.
  static constexpr int64_t CHUNK = 1 << 16;

  explicit EndlessLine(int64_t total) : left(total), chunk(CHUNK, '1')
  {
    for (size_t i = 1; i < chunk.size(); i += 2)
      chunk[i] = ',';
  }

  int64_t handedOut() const { return given; }

protected:
  int_type underflow() override
  {
    if (left == 0)
      return traits_type::eof();
    // The last chunk may be short; left and given add up to the total at the end of each call.
    const int64_t n = std::min(left, CHUNK);
    left -= n;
    given += n;
    setg(chunk.data(), chunk.data(), chunk.data() + n);
    return traits_type::to_int_type(chunk[0]);
  }

private:
  int64_t left;
  int64_t given = 0;
  std::string chunk;
};

} // namespace

TEST(TextIoUtilsTest, BoundedLinesCountedPerStream)
{
  // Lines of up to 4 bytes, one carriage return before a line end not
  // counted; a longer line is refused, its rest left in the stream.
  std::istringstream in("abcd\nabc\r\nabcd\r\nabcdefg\nx\nabcd\r");
  const auto rest = [&] {
    std::string s;
    std::getline(in, s);
    return s;
  };
  std::string line;
  EXPECT_EQ(TextIoUtils::readBoundedLine(in, line, 4), LineRead::LINE);
  EXPECT_EQ(line, "abcd");
  EXPECT_EQ(TextIoUtils::readBoundedLine(in, line, 4), LineRead::LINE);
  EXPECT_EQ(line, "abc\r");
  EXPECT_EQ(TextIoUtils::readBoundedLine(in, line, 4), LineRead::LINE);
  EXPECT_EQ(line, "abcd\r");
  EXPECT_EQ(errorOf([&] { TextIoUtils::readLine(in, line, 4); }),
            "a line longer than the limit of 4 bytes at line 4");
  EXPECT_EQ(line, "");
  EXPECT_EQ(rest(), "fg");
  // The count goes on over every line read from the stream.
  ASSERT_TRUE(TextIoUtils::readLine(in, line, 4));
  EXPECT_EQ(line, "x");
  // At the end of the stream a closing carriage return is still not counted, so these five bytes
  // pass. The line is returned although eof is set, and it is the next call that fails.
  EXPECT_TRUE(TextIoUtils::readLine(in, line, 4));
  EXPECT_EQ(line, "abcd\r");
  EXPECT_TRUE(in.eof());
  EXPECT_FALSE(TextIoUtils::readLine(in, line, 4));
  EXPECT_TRUE(in.fail());

  std::istringstream endless("abcdefgh");
  // Unlike readLine, which throws and clears the line, this call reports the excess as a status
  // and leaves the bytes it took in the line.
  EXPECT_EQ(TextIoUtils::readBoundedLine(endless, line, 4), LineRead::TOO_LONG);
  EXPECT_EQ(line, "abcde") << "never more than the bound and a carriage return";
  EXPECT_EQ(endless.get(), 'f');
  std::istringstream empty("");
  EXPECT_EQ(TextIoUtils::readBoundedLine(empty, line, 4), LineRead::END);
  EXPECT_TRUE(empty.fail() && empty.eof());

  // A read error of the buffer: the stream goes bad, as with std::getline,
  // and the error passes where the stream throws on bad.
  FailingBuffer quiet("ab\ncd");
  std::istream quietIn(&quiet);
  ASSERT_TRUE(TextIoUtils::readLine(quietIn, line));
  // The bytes "cd" arrived before the device failed, but a line cut off by a read error is not
  // reported as a line.
  EXPECT_FALSE(TextIoUtils::readLine(quietIn, line));
  EXPECT_TRUE(quietIn.bad());
  FailingBuffer loud("cd");
  std::istream loudIn(&loud);
  loudIn.exceptions(std::ios_base::badbit);
  EXPECT_EQ(errorOf([&] { TextIoUtils::readLine(loudIn, line); }), "the device failed");
  EXPECT_TRUE(loudIn.bad());
}

TEST(TextIoUtilsTest, EveryTextReaderBoundsItsLines)
{
  // Each reader of outside text, fed an input whose line `line` has `length`
  // bytes (valid content for that reader): at its bound the input loads;
  // one byte over it, the input is refused naming the limit and the line,
  // and the target keeps what it held (held() before and after).
  const int64_t bound = TextIoUtils::MAX_LINE_LENGTH;
  const std::shared_ptr<MockupContext> he = makeTableMockup();
  const er::RecordLinkageConfig config = [] {
    er::RecordLinkageConfig c;
    c.setRecordsFields({"first", "last"}, "first");
    c.setNumBandsAndSizeBands(2, 3);
    return c;
  }();
  er::Preprocessor preprocessor(config);
  const std::filesystem::path dir = uniqueScratch("text_readers_");

  // Cells "1.000..." of up to about a kilobyte separated by commas, length
  // bytes in all (few cells, so that a line at the bound parses quickly).
  const auto ones = [](int64_t length) {
    const std::string cell = "1." + std::string(1021, '0') + ",";
    std::string s;
    // The loop leaves 1 to 1024 bytes for the last cell. For 4194304 bytes it adds 4095 cells of
    // 1024 and ends with a cell of 1024; for one byte more it adds 4096 and ends with "1". That
    // single byte needs its own branch, since last - 2 would turn into a huge string length.
    while (length - static_cast<int64_t>(s.size()) > static_cast<int64_t>(cell.size()))
      s += cell;
    const int64_t last = length - static_cast<int64_t>(s.size());
    return s + (last == 1 ? "1" : "1." + std::string(last - 2, '0'));
  };
  AnalysisDataPlain analysis = [] {
    std::istringstream in("a,b\n1,2\n");
    return AnalysisDataPlain(in, true);
  }();
  SortNetwork network;
  network.createBatcherSort(2);
  const auto stagesOf = [&] { return std::to_string(network.getNumStages()); };

  struct Case
  {
    const char* reader;
    int64_t bound;
    // Number, counted from 1, of the line that text(n) makes n bytes long and that the refusal
    // must name.
    int line;
    std::function<std::string(int64_t)> text;
    std::function<void(const std::string&)> read;
    std::function<std::string()> held;
  };
  const std::vector<Case> cases = {
      {"TextIoUtils::parseCsvLine", bound, 1, [](int64_t n) { return std::string(n, 'x') + "\n"; },
       [](const std::string& text) {
         std::istringstream in(text);
         std::vector<std::string> cells{"kept?"};
         try {
           TextIoUtils::parseCsvLine(cells, in, ',');
         } catch (...) {
           // This reader empties the caller's vector even when it refuses the line, so "kept?" is
           // gone; the rethrow passes the message on to errorOf.
           EXPECT_TRUE(cells.empty());
           throw;
         }
       },
       [] { return std::string(); }},
      {"TextIoUtils::readMatrixFromCsvStream", bound, 3,
       [&](int64_t n) { return "header\n" + ones(bound) + "\n" + ones(n) + "\n"; },
       [](const std::string& text) {
         std::istringstream in(text);
         TextIoUtils::readMatrixFromCsvStream(in, true);
       },
       [] { return std::string(); }},
      {"AnalysisDataPlain::initFromCsv", bound, 3,
       // The header is read apart from the rows: lines count on over both.
       [&](int64_t n) { return "a\n" + ones(bound) + "\n" + ones(n) + "\n"; },
       [&](const std::string& text) {
         std::istringstream in(text);
         analysis.initFromCsv(in, true);
       },
       [&] {
         std::string names;
         for (const std::string& n : analysis.getColumnNames())
           names += n + ";";
         return names + std::to_string(analysis.getData().size());
       }},
      {"AnalysisDataPlain::initFromCsv without a header", bound, 1, [&](int64_t n) { return ones(n) + "\n"; },
       [&](const std::string& text) {
         std::istringstream in(text);
         analysis.initFromCsv(in, false);
       },
       [&] { return std::to_string(analysis.getData().size()); }},
      {"Table", bound, 2,
       [](int64_t n) { return "a:NUM\n" + std::string(n - 1, ' ') + "1\r\n"; },
       [&](const std::string& text) { tableFromCsv(*he, text); }, [] { return std::string(); }},
      {"SortNetwork::loadFromTxt", 8 * int64_t{SortNetworkStage::MAX_POSITION}, 2,
       [](int64_t n) { return "1,1\n1," + std::string(n - 3, ' ') + "1\n"; },
       [&](const std::string& text) {
         // This reader's bound follows from SortNetworkStage::MAX_POSITION. The padded line is
         // "1,", then n - 3 blanks, then "1", which makes 2 + (n - 3) + 1 = n bytes.
         std::istringstream in(text);
         network.loadFromTxt(in);
       },
       stagesOf},
      {"er::Preprocessor::readNamesCsv", bound, 2,
       [](int64_t n) { return "nickname,name\nbob," + std::string(n - 4, 'r') + "\n"; },
       [&](const std::string& text) {
         const std::filesystem::path path = dir / "names.csv";
         // The temporary ofstream closes, and so flushes, at the end of this statement, before the
         // file is read; binary mode keeps the byte count exact.
         std::ofstream(path, std::ios::binary) << text;
         preprocessor.readNamesCsv(path.string());
       },
       [&] {
         // Looks up "bob" to see which name the loaded table gives it, so a half-applied input
         // would show.
         er::Preprocessor::Record r{"bob", "lee"};
         preprocessor.changeNickToName(r);
         return r.at(0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    // The oversized input goes first, while the target still holds its earlier contents. The load
    // at the bound then replaces them, and the next case on the same object starts from there.
    const std::string before = c.held();
    EXPECT_EQ(errorOf([&] { c.read(c.text(c.bound + 1)); }),
              "a line longer than the limit of " + std::to_string(c.bound) + " bytes at line " +
                  std::to_string(c.line));
    EXPECT_EQ(c.held(), before) << "a refused input leaves the target as it was";
    EXPECT_EQ(errorOf([&] { c.read(c.text(c.bound)); }), "") << "a line at the bound loads";
  }
  std::filesystem::remove_all(dir);
}

TEST(TextIoUtilsTest, EndlessInputStopsAtTheBound)
{
  // A line of 200 MB without a line end (cells "1," as a table's row) reaches
  // every reader of CSV tables and records: each refuses it with the line
  // reader's message, having taken from the stream no more than the bound and
  // one buffer's worth beyond it.
  const int64_t bound = TextIoUtils::MAX_LINE_LENGTH;
  EXPECT_EQ(bound, 4194304) << "the figure of the guides";
  const std::string refused = "a line longer than the limit of 4194304 bytes at line 1";
  const std::shared_ptr<MockupContext> he = makeTableMockup();
  const er::RecordLinkageConfig config = [] {
    er::RecordLinkageConfig c;
    c.setRecordsFields({"first", "last"}, "first");
    c.setNumBandsAndSizeBands(2, 3);
    return c;
  }();
  // The deleter that does nothing keeps the model's shared pointer from deleting a stream that
  // lives on the test's stack.
  const auto modelInit = [](PlainModel& model, PlainModelHyperParams hp, std::istream& in) {
    // A stream that the model reads, and that the test keeps.
    model.init(hp, {std::shared_ptr<std::istream>(&in, [](std::istream*) {})}, {"data.csv"});
  };
  PlainModelHyperParams amlParams;
  amlParams.setNumAccounts(3);
  amlParams.setAmlDelta(0.5);
  struct Case
  {
    const char* reader;
    std::string message;
    std::function<void(std::istream&)> read;
  };
  const std::vector<Case> cases = {
      {"TextIoUtils::readMatrixFromCsvStream", refused,
       [](std::istream& in) { TextIoUtils::readMatrixFromCsvStream(in, false); }},
      {"AnalysisDataPlain", refused, [](std::istream& in) { AnalysisDataPlain(in, true); }},
      {"Table", refused, [&](std::istream& in) { Table(*he, in, false, true); }},
      {"KMeansPlain", refused,
       [&](std::istream& in) {
         KMeansPlain model;
         modelInit(model, PlainModelHyperParams(), in);
       }},
      {"AmlPlain", refused,
       [&](std::istream& in) {
         AmlPlain model;
         modelInit(model, amlParams, in);
       }},
      {"er::Preprocessor", "Preprocessor::initFromStream - a record longer than the limit of 4194304 bytes at "
                           "line 1 (Preprocessor::setLimits)",
       [&](std::istream& in) {
         er::Preprocessor preprocessor(config);
         preprocessor.initFromStream(in, -1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    // A fresh buffer for each case keeps handedOut() to that reader alone.
    EndlessLine line(200'000'000);
    std::istream in(&line);
    EXPECT_EQ(errorOf([&] { c.read(in); }), c.message);
    // The bound is exactly 64 chunks of 65536 bytes, so a reader needs the 65th to see that the
    // line is too long and must not ask for a 66th.
    EXPECT_GT(line.handedOut(), bound);
    EXPECT_LE(line.handedOut(), bound + EndlessLine::CHUNK);
  }
  // /dev/zero through the readers of files.
  EXPECT_EQ(errorOf([] { TextIoUtils::readMatrixFromCsvFile("/dev/zero", false); }), refused);
  // /dev/zero never ends and holds no line end, so a reader without the bound would not return.
  EXPECT_EQ(errorOf([] { AnalysisDataPlain("/dev/zero", true); }), refused);
}
