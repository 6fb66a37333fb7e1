// Plain tables read from CSV, their encryption, and the column metadata computed from them.

#include <gtest/gtest.h>

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/ColMetadata.h"
#include "hebase/Encoder.h"
#include "math/TTEncoder.h"
#include "support/SavedBytes.h"

#include "StatisticTestUtils.h"

using namespace kestrova;
using namespace kestrova::stattest;

namespace {

// The single value of a duplicated limit or scale tensor.
double valueOf(const HeContext& he, const CTileTensor& t)
{
  return TTEncoder(he).decryptDecodeDouble(t).at(0, 0);
}

// A CSV of rows x cols values, r * cols + c in cell (r, c).
std::string grid(int rows, int cols)
{
  // For example, grid(2, 3) gives the lines "0,1,2" and "3,4,5", so the value of a cell tells
  // where it came from.
  std::string text;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      text += std::to_string(r * cols + c) + (c + 1 == cols ? "\n" : ",");
  return text;
}

} // namespace

TEST(AnalysisDataPlainTest, ColumnsWithoutHeaderAreNumbered)
{
  const AnalysisDataPlain three = plainFromText(grid(4, 3), false);
  EXPECT_EQ(three.getColumnNames(), (std::vector<std::string>{"COL_0", "COL_1", "COL_2"}));
  EXPECT_EQ(three.getData().getDimSize(0), 4);
  // Row 3, column 2 of three columns holds 3 * 3 + 2 = 11.
  EXPECT_EQ(three.getData().at(3, 2), 11);
  // Twelve columns take the numbering past one digit, up to index 11.
  const AnalysisDataPlain twelve = plainFromText(grid(2, 12), false);
  ASSERT_EQ(twelve.getColumnNames().size(), 12u);
  EXPECT_EQ(twelve.getColumnNames().back(), "COL_11");
}

TEST(AnalysisDataPlainTest, HeaderCellsAreTakenAsTheyCome)
{
  // Three names stand over four data columns. Reading the CSV accepts this; the widths are
  // compared when the metadata is computed. The quotes around y are not part of the name.
  const AnalysisDataPlain p = plainFromText("x,\"y\",z\n" + grid(5, 4));
  EXPECT_EQ(p.getColumnNames(), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(p.getData().getDimSize(0), 5);
  EXPECT_EQ(p.getData().getDimSize(1), 4);
}

TEST(AnalysisDataPlainTest, ColumnIndexIsTheFirstOfTheName)
{
  // A repeated name is allowed, and the second "a", at index 2, cannot be reached by name.
  const AnalysisDataPlain p = plainFromText("a,b,a\n1,2,3\n");
  EXPECT_EQ(p.getColumnIndex("a"), 0);
  EXPECT_EQ(p.getColumnIndex("b"), 1);
  try {
    p.getColumnIndex("z");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "This AnalysisDataPlain object doesn't contain column z");
  }
}

TEST(AnalysisDataPlainTest, BadCsvIsRefusedAndLeavesTheTable)
{
  // The three texts fail at different points: at a row of another width, at the end of a text with
  // a header but no rows, and at a cell that is no number.
  const struct
  {
    std::string text;
    std::string message;
  } cases[] = {
      {"a,b\n1,2\n3\n", "Illegal CSV file: all rows must have the same number of columns"},
      {"a,b\n", "Illegal CSV file: could not read any row, file must start with a valid row of values"},
      {"a,b\n1,x\n", "parseCsvLine(vector<double>, istream, delimiter) failed: Can't parse \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The old table has three columns and other names than the two-column texts, so any part of a
    // refused text that reached the table would be noticed.
    AnalysisDataPlain p = plainFromText("u,v,w\n1,2,3\n");
    std::istringstream in(c.text);
    try {
      p.initFromCsv(in, true);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      // rfind with position 0 can match at the start only, so this is a prefix test: the message
      // may go on with details after the expected part.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    EXPECT_EQ(p.getColumnNames(), (std::vector<std::string>{"u", "v", "w"}));
    EXPECT_EQ(p.getData().getDimSize(1), 3);
  }
  try {
    AnalysisDataPlain("/nonexistent/table.csv", true);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file /nonexistent/table.csv");
  }
}

TEST(AnalysisDataTest, TableIsPackedOneColumnPerTile)
{
  // With 16 slots the 2 * 16 + 1 = 33 rows need three tiles per column, the last one holding a
  // single row. Three columns of three tiles give the external sizes {3, 3}.
  const int slots = 16;
  auto he = mockupContext(slots);
  const AnalysisDataPlain plain = plainFromText("p,q,r\n" + grid(2 * slots + 1, 3));
  AnalysisData data(*he);
  EXPECT_TRUE(data.getColumnNames().empty());
  data.encodeEncrypt(plain);
  EXPECT_EQ(data.getData().getShape().getExternalSizes(), (std::vector<int>{3, 3}));
  EXPECT_EQ(data.getData().getShape().getTileSizes(), (std::vector<int>{slots, 1}));
  EXPECT_EQ(data.getColumnNames(), plain.getColumnNames());
  EXPECT_EQ(data.getMetadata().getColumnNames(), plain.getColumnNames());
  EXPECT_EQ(data.getMetadata().getNumRows(), 2 * slots + 1);
  const DoubleTensor back = TTEncoder(*he).decryptDecodeDouble(data.getData());
  EXPECT_EQ(back.getDimSize(0), 2 * slots + 1);
  // Row 32 is the lone row of the third tile; in column 2 it holds 32 * 3 + 2 = 98.
  EXPECT_EQ(back.at(2 * slots, 2), plain.getData().at(2 * slots, 2));
}

TEST(AnalysisDataTest, HeaderOfAnotherWidthIsRefusedBeforeAnythingChanges)
{
  auto he = mockupContext(16);
  AnalysisData data(*he);
  // A valid table goes in first, so that there is something a refused call could damage.
  data.encodeEncrypt(plainFromText("a\n1\n2\n"));
  // The saved bytes stand for the whole state, so one comparison can cover the data and its
  // metadata.
  const std::string before = saved(data);
  try {
    data.encodeEncrypt(plainFromText("x,y,z\n" + grid(3, 4)));
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "AnalysisMetadata::init - the table has 3 column names and 4 data columns");
  }
  EXPECT_EQ(saved(data), before);
}

TEST(AnalysisDataTest, NamesThatCouldNotBeSavedAreRefused)
{
  auto he = mockupContext(16);
  AnalysisMetadata m(*he);
  // The maximum itself is already refused: a name must be shorter than MAX_NAME_LENGTH, as the
  // name with one character less shows. The same object accepts that name after the refusal.
  const std::string longName(AnalysisMetadata::MAX_NAME_LENGTH, 'n');
  EXPECT_THROW(m.init(plainFromText(longName + "\n1\n")), std::invalid_argument);
  m.init(plainFromText(longName.substr(1) + "\n1\n"));
  EXPECT_EQ(m.getColumnNames().front().size(), AnalysisMetadata::MAX_NAME_LENGTH - 1);
}

TEST(AnalysisMetadataTest, LimitsEncloseTheColumn)
{
  auto he = mockupContext(16);
  // Each limit lies 5% of its own magnitude outside the column: 10 and 20 give 9.5 and 21, -20 and
  // -10 give -21 and -9.5, -4 and 6 give -4.2 and 6.3. A column of zeros has no magnitude to widen
  // by and gets -0.5 and 0.5, which keeps the width, and so the divisor of the scale, above zero.
  const struct
  {
    std::vector<double> values;
    double lower, upper;
  } cases[] = {
      {{10, 12.5, 20, 15}, 9.5, 21},
      {{0, 0, 0}, -0.5, 0.5},
      {{-20, -13, -10}, -21, -9.5},
      {{-4, 0, 6}, -4.2, 6.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower);
    AnalysisMetadata m(*he);
    m.init(plainFromText(columnCsv("v", c.values)));
    EXPECT_NEAR(valueOf(*he, m.getHistogramLimit(0, 0)), c.lower, 1e-9);
    EXPECT_NEAR(valueOf(*he, m.getHistogramLimit(0, 1)), c.upper, 1e-9);
    // The scale is the reciprocal of the distance between the limits, so it maps that range to a
    // width of 1: for 9.5 and 21 it is 1 / 11.5.
    EXPECT_NEAR(valueOf(*he, m.getScaleForHistogram(0)), 1 / (c.upper - c.lower), 1e-9);
    // Every value lies strictly inside the limits.
    for (double v : c.values) {
      EXPECT_LT(c.lower, v);
      EXPECT_GT(c.upper, v);
    }
  }
  // The static function takes the extremes of the column and widens them itself: 21 - 9.5 = 11.5,
  // not 20 - 10.
  EXPECT_DOUBLE_EQ(ColMetadata::getScaleForHistogram(10, 20), 1 / 11.5);
}

TEST(AnalysisMetadataTest, LimitIndexMustBeZeroOrOne)
{
  auto he = mockupContext(16);
  AnalysisMetadata m(*he);
  m.init(plainFromText("a\n1\n2\n"));
  // One value on either side of the valid pair. The static function and the metadata's accessor
  // must refuse with the same text.
  for (int index : {2, -1}) {
    const std::string expected =
        "limitIndex must be 0 or 1, while a value of " + std::to_string(index) + " is given.";
    try {
      ColMetadata::getHistogramLimit(3.0, index);
      FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), expected);
    }
    try {
      m.getHistogramLimit(0, index);
      FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST(AnalysisMetadataTest, ChunksMergeIntoTheWholeTable)
{
  auto he = mockupContext(16);
  AnalysisMetadata first(*he), second(*he);
  first.init(plainFromText("a,b\n1,10\n2,20\n3,30\n4,40\n5,50\n6,60\n"));
  second.init(plainFromText("a,b\n100,-1\n200,-2\n300,-3\n400,-4\n"));
  // The merge starts from empty metadata: the first add copies the chunk, the second one has
  // columns to compare and sums to add.
  AnalysisMetadata all(*he);
  all.add(first);
  all.add(second);
  EXPECT_EQ(all.getNumRows(), 10);
  EXPECT_EQ(all.getNumChunks(), 2);
  Encoder enc(*he);
  // 1 + ... + 6 = 21 and 100 + ... + 400 = 1000 add up to 1021. Reading slot 3 here and slot 0
  // below shows that the total is not tied to one slot.
  EXPECT_NEAR(enc.decryptDecodeDouble(all.getSum(0)).at(3), 1021, 1e-9);
  // 210 from the first chunk and -10 from the second.
  EXPECT_NEAR(enc.decryptDecodeDouble(all.getSum(1)).at(0), 200, 1e-9);
  // The limits stay those of the first chunk.
  EXPECT_NEAR(valueOf(*he, all.getHistogramLimit(0, 1)), 6.3, 1e-9);
  // The chunks themselves are unchanged.
  EXPECT_NEAR(enc.decryptDecodeDouble(first.getSum(0)).at(0), 21, 1e-9);
  EXPECT_EQ(first.getNumChunks(), 1);
}

TEST(AnalysisMetadataTest, MergeRefusalsChangeNothing)
{
  auto he = mockupContext(16);
  auto other = mockupContext(16);
  // Each object serves one refusal: swapped has the names in another order, empty has none, and
  // foreign has the right names in another context. At the end empty is also a target, so it has
  // to stay unfilled until then.
  AnalysisMetadata filled(*he), swapped(*he), empty(*he), foreign(*other);
  filled.init(plainFromText("a,b,c\n1,2,3\n4,5,6\n"));
  swapped.init(plainFromText("b,a,c\n1,2,3\n"));
  foreign.init(plainFromText("a,b,c\n1,2,3\n"));
  const std::string before = saved(filled);
  const struct
  {
    const AnalysisMetadata* other;
    std::string message;
  } cases[] = {
      {&swapped,
       "The given AnalysisMetadata has different columns than this AnalysisMetadata. Column at index 0 "
       "of this AnalysisMetadata is a, while column at index 0 of the given AnalysisMetadata is b."},
      {&empty,
       "The given AnalysisMetadata has different columns than this AnalysisMetadata. This "
       "AnalysisMetadata has 3 columns, while the given AnalysisMetadata has 0."},
      {&foreign, "The context ID of the given other AnalysisMetadata (" +
                     std::to_string(other->getContextId()) +
                     ") is different than the context ID of this (" +
                     std::to_string(he->getContextId()) + ")."},
  };
  for (const auto& c : cases) {
    try {
      filled.add(*c.other);
      FAIL() << "no error for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // Checked after every case, so a refusal that had merged a part before throwing would be seen
    // at once.
    EXPECT_EQ(saved(filled), before);
    EXPECT_EQ(filled.getNumRows(), 2);
    EXPECT_EQ(filled.getNumChunks(), 1);
  }
  // Into an empty metadata anything of the context is copied.
  empty.add(swapped);
  EXPECT_EQ(empty.getColumnNames(), swapped.getColumnNames());
  EXPECT_EQ(empty.getNumChunks(), 1);
}
