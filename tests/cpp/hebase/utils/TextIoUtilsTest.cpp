#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/DoubleTensor.h"
#include "support/TextMatchers.h"

using namespace kestrova;

TEST(TextIoUtilsTest, ParseLines)
{
  std::istringstream in("\"1.5\",2,3\"\na,,b,\n\"a,b\"\n\n");
  std::vector<std::string> cells;
  ASSERT_TRUE(TextIoUtils::parseCsvLine(cells, in, ','));
  EXPECT_EQ(cells, (std::vector<std::string>{"1.5", "2", "3"}));
  ASSERT_TRUE(TextIoUtils::parseCsvLine(cells, in, ','));
  EXPECT_EQ(cells, (std::vector<std::string>{"a", "", "b"}));
  ASSERT_TRUE(TextIoUtils::parseCsvLine(cells, in, ','));
  EXPECT_EQ(cells, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(TextIoUtils::parseCsvLine(cells, in, ','));
  EXPECT_TRUE(cells.empty());
  EXPECT_FALSE(TextIoUtils::parseCsvLine(cells, in, ','));

  std::istringstream nums("\"1.5\",2.5abc,\"3\"\nabc\n7;x\n99999999999\n");
  std::vector<double> d;
  ASSERT_TRUE(TextIoUtils::parseCsvLine(d, nums, ','));
  EXPECT_EQ(d, (std::vector<double>{1.5, 2.5, 3}));
  try {
    TextIoUtils::parseCsvLine(d, nums, ',');
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "parseCsvLine(vector<double>, istream, delimiter) "
                           "failed: Can't parse \"abc\" to a double.: stod");
    EXPECT_THROW(std::rethrow_if_nested(e), std::invalid_argument);
  }
  std::vector<int> ints;
  EXPECT_THROW(TextIoUtils::parseCsvLine(ints, nums, ';'), std::runtime_error);
  EXPECT_EQ(ints, (std::vector<int>{7}));
  EXPECT_EQ(errorOf([&] { TextIoUtils::parseCsvLine(ints, nums, ','); }),
            "parseCsvLine(vector<int>, istream, delimiter) failed: Can't parse "
            "\"99999999999\" to an int.: stoi");
}

TEST(TextIoUtilsTest, Matrices)
{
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
  w.init({2, 3}, {1, 2, 3, 4, 5, 6}, false);
  std::ostringstream out;
  TextIoUtils::writeMatrixToCsv(w, out);
  EXPECT_EQ(out.str(), "1,2,3\n4,5,6\n");
  DoubleTensor third;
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
