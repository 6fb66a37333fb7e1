/*
 * Pins the exact text that PrintUtils and Printable write for arrays, containers, numbers, titles
 * and profiles. Most tests send output to a string stream and compare the whole string, so a
 * changed space or comma fails. Array shortening and number format depend on one shared options
 * object, which tests alter through getPrintOptions(); the fixture saves it before a test and puts
 * it back afterwards, so the tests do not depend on their order.
 */
#include "hebase/utils/PrintUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace kestrova;

namespace {

// Restores the process-wide print options after each test.
class PrintUtilsTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // This must be a copy: getPrintOptions() hands out the live object, so a reference kept here
    // would follow the changes made by the test.
    saved = getPrintOptions();
  }
  void TearDown() override
  {
    getPrintOptions() = saved;
  }

  // Both ends are included, so range(1, 3) gives 1, 2, 3; the result is empty when from exceeds
  // to.
  static std::vector<int> range(int from, int to)
  {
    std::vector<int> v;
    for (int i = from; i <= to; ++i)
      v.push_back(i);
    return v;
  }

  PrintOptions saved;
};

// Echoes the title and the numeric verbosity it receives, which makes visible the arguments that
// toString() and the stream operator pass to debugPrint.
class TitledThing : public Printable
{
public:
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override
  {
    out << "[" << title << "|" << static_cast<int>(verbosity) << "]";
  }
};

template <typename T>
std::string arrayText(const std::vector<T>& v, bool withIndices)
{
  std::ostringstream out;
  PrintUtils::printArray(out, v, withIndices);
  return out.str();
}

} // namespace

TEST_F(PrintUtilsTest, defaultOptions)
{
  // A fresh object is used, so these values come from the type itself and not from the current
  // state of the shared options.
  const PrintOptions defaults;
  EXPECT_EQ(defaults.numPrintedElements, 4);
  EXPECT_EQ(defaults.numPrintedLastElements, 1);
  EXPECT_TRUE(defaults.printComplexNumbers);
  EXPECT_TRUE(defaults.useScientificNotation);
  EXPECT_EQ(defaults.precision, 3);
  EXPECT_EQ(defaults.tableCellWidth, 5);
  EXPECT_EQ(defaults.factor, 1.0);
  EXPECT_FALSE(defaults.printEncryptedContent);
  EXPECT_FALSE(defaults.ttDemoTiles);
  EXPECT_FALSE(defaults.printIndices);
  // Both calls must yield the same object, otherwise changes made through the accessor, and the
  // fixture's restore, would be lost.
  EXPECT_EQ(&getPrintOptions(), &getPrintOptions());
}

TEST_F(PrintUtilsTest, shortenedArrayListAndIndexForms)
{
  struct Case
  {
    int first;
    int last;
    std::vector<int> values;
    bool withIndices;
    std::string expected;
  };
  // With first=4 and last=1, five values fit exactly, so 5 follows a space with no dots; ten
  // values leave a gap, shown as dots before the 10. If the two limits overlap, as with 4 and 10
  // for three values, no element is printed twice. The index form has no brackets, so an empty
  // array prints nothing.
  const std::vector<Case> cases = {
      {4, 1, {}, false, "[]"},
      {4, 1, {}, true, ""},
      {4, 1, range(1, 3), false, "[1,2,3]"},
      {4, 1, range(1, 5), false, "[1,2,3,4 5]"},
      {4, 1, range(1, 10), false, "[1,2,3,4 ...  10]"},
      {0, 0, range(1, 3), false, "[ ... ]"},
      {4, 10, range(1, 3), false, "[1,2,3]"},
      {2, 3, range(1, 10), false, "[1,2 ...  8 9 10]"},
      {2, 3, range(1, 5), false, "[1,2 3 4 5]"},
      {4, 1, {7, 8}, true, " [0]=7  [1]=8"},
      {1, 1, {7, 8, 9}, true, " [0]=7 ...   [2]=9"},
  };
  for (const Case& c : cases) {
    getPrintOptions().numPrintedElements = c.first;
    getPrintOptions().numPrintedLastElements = c.last;
    EXPECT_EQ(arrayText(c.values, c.withIndices), c.expected)
        << "F=" << c.first << " L=" << c.last << " n=" << c.values.size();
  }
}

TEST_F(PrintUtilsTest, arrayElementTypes)
{
  EXPECT_EQ(arrayText(std::vector<double>{1.5, 2}, false), "[1.5,2]");
  EXPECT_EQ(arrayText(std::vector<std::complex<double>>{{1, 2}, {3, -4}}, false),
            "[(1,2),(3,-4)]");
  EXPECT_EQ(arrayText(std::vector<std::string>{"a b", "c"}, false), "[a b,c]");

  std::ostringstream out;
  PrintUtils::printArrayWithTitle(out, "vals", std::vector<int>{1, 2});
  EXPECT_EQ(out.str(), "vals:\n[1,2]");
}

TEST_F(PrintUtilsTest, containersPrintEveryElement)
{
  std::ostringstream out;
  PrintUtils::printContainerAll(out, range(1, 10), false, "");
  EXPECT_EQ(out.str(), "[1,2,3,4,5,6,7,8,9,10]");
  out.str("");
  PrintUtils::printContainerAll(out, std::vector<int>{7, 8}, true, "");
  EXPECT_EQ(out.str(), " [0]=7  [1]=8");
  out.str("");
  // An empty separator, as in the calls above, gives commas; any other text is placed between the
  // elements as it is.
  PrintUtils::printContainerAll(out, std::vector<int>{7, 8}, false, "; ");
  EXPECT_EQ(out.str(), "[7; 8]");
  out.str("");
  PrintUtils::printContainerAll(out, std::vector<int>{}, true, "");
  EXPECT_EQ(out.str(), "");

  const std::set<std::string> names = {"b", "a"};
  // The set iterates in sorted order, so a comes before b although b was inserted first.
  EXPECT_EQ(PrintUtils::containerToString(names), "[a,b]");
  EXPECT_EQ(PrintUtils::containerToString(std::vector<int>{3}), "[3]");
  // The last argument lifts the length limit: true prints all six values, false shortens them to
  // the first four and the last.
  EXPECT_EQ(PrintUtils::toString(range(1, 6), false, true), "[1,2,3,4,5,6]");
  EXPECT_EQ(PrintUtils::toString(range(1, 6), false, false), "[1,2,3,4 ...  6]");
  EXPECT_EQ(PrintUtils::toString(std::vector<double>{0.5}, true, false), " [0]=0.5");
}

TEST_F(PrintUtilsTest, numbers)
{
  auto dbl = [](double d) {
    std::ostringstream out;
    PrintUtils::printDouble(out, d);
    return out.str();
  };
  auto cpx = [](std::complex<double> c) {
    std::ostringstream out;
    PrintUtils::printComplex(out, c);
    return out.str();
  };
  // Under the default precision of 3, this mode keeps three significant digits, so 1234.5 turns
  // into 1.23e+03. With the flag off, the 3 counts decimals instead, giving 3.142.
  EXPECT_EQ(dbl(3.14159), "3.14");
  EXPECT_EQ(dbl(1234.5), "1.23e+03");
  EXPECT_EQ(cpx({1, 2}), "(1,2)");
  getPrintOptions().useScientificNotation = false;
  EXPECT_EQ(dbl(3.14159), "3.142");
  EXPECT_EQ(cpx({1, 2}), "(1.000,2.000)");
  getPrintOptions().useScientificNotation = true;
  getPrintOptions().printComplexNumbers = false;
  // With complex printing off, only the real part is written, without parentheses.
  EXPECT_EQ(cpx({1, 2}), "1");

  // The caller's stream format is not changed by printDouble.
  std::ostringstream out;
  PrintUtils::printDouble(out, 1.0 / 3);
  // 2.0 / 3 goes straight to the stream and must show the default six digits, not the three used
  // just before.
  out << " " << 2.0 / 3;
  EXPECT_EQ(out.str(), "0.333 0.666667");
}

TEST_F(PrintUtilsTest, complexArrays)
{
  const std::vector<std::complex<double>> v = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 1}};
  std::ostringstream out;
  PrintUtils::printComplexArray(out, v);
  EXPECT_EQ(out.str(), "(1,0) (2,0) (3,0) (4,0) ...  (6,1)");

  getPrintOptions().printIndices = true;
  getPrintOptions().numPrintedElements = 1;
  out.str("");
  PrintUtils::printComplexArray(out, v);
  // The index is the position in the full array, so the last element is labelled 5 even though
  // four were left out.
  EXPECT_EQ(out.str(), "0:(1,0) ...  5:(6,1)");

  getPrintOptions().printIndices = false;
  getPrintOptions().numPrintedElements = 4;
  out.str("");
  PrintUtils::printFactoredComplexArray(out, {{1, 2}, {0.5, -1}}, 2);
  // Both parts are multiplied by the factor: (0.5,-1) times 2 is (1,-2).
  EXPECT_EQ(out.str(), "Factored (by 2): (2,4) (1,-2)");

  out.str("");
  PrintUtils::printComplexArray(out, {});
  EXPECT_EQ(out.str(), "");
}

TEST_F(PrintUtilsTest, titlesAndSeparators)
{
  struct Case
  {
    std::string label, title, expected;
  };
  // The colon belongs to the title: a label alone gets none.
  const Case cases[] = {{"Run stats", "", "Run stats"},
                        {"Run stats", "t", "Run stats t:"},
                        {"", "t", "t:"},
                        {"", "", ""}};
  for (const Case& c : cases) {
    std::ostringstream out;
    PrintUtils::printTitle(out, c.label, c.title);
    EXPECT_EQ(out.str(), c.expected);
  }
  const std::string sep = std::string(53, '=') + "\n";
  std::ostringstream out;
  PrintUtils::printSeparator(out);
  EXPECT_EQ(out.str(), sep);
  out.str("");
  PrintUtils::printLargeTitle(out, "L", "T");
  EXPECT_EQ(out.str(), sep + "L T:\n" + sep);
}

TEST_F(PrintUtilsTest, smallHelpers)
{
  EXPECT_EQ(PrintUtils::boolToString(true), "true");
  EXPECT_EQ(PrintUtils::boolToString(false), "false");
  // Lowering goes down one level and stops at VERBOSITY_NONE.
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_NONE), VERBOSITY_NONE);
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_LOW), VERBOSITY_NONE);
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_REGULAR), VERBOSITY_LOW);
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_EXTRA_DETAILED), VERBOSITY_DETAILED);
  EXPECT_EQ(PrintUtils::deviceToString(Device(DEVICE_GPU, 1)), "GPU1");
  EXPECT_EQ(PrintUtils::deviceToString(Device()), "CPU0");
}

TEST_F(PrintUtilsTest, doubleArrayProfile)
{
  std::ostringstream out;
  PrintUtils::printDoubleArrayProfile(out, "p", {1, -3});
  // The mean is (1 - 3) / 2 = -1 and the mean of squares (1 + 9) / 2 = 5. The magnitudes ignore
  // sign, so -3 supplies the maximum.
  EXPECT_EQ(out.str(), "p: N=2, mean=-1, meanSquares=5, maxMag=3, minMag=1\n");

  out.str("");
  PrintUtils::printDoubleArrayProfile(out, "e", {});
  const std::string text = out.str();
  // The text is matched in pieces because a NaN may print with or without a minus sign, depending
  // on the platform.
  EXPECT_EQ(text.rfind("e: N=0, mean=", 0), 0u) << text;
  EXPECT_NE(text.find("nan, meanSquares="), std::string::npos) << text;
  EXPECT_NE(text.find(", maxMag=0, minMag=0\n"), std::string::npos) << text;
}

TEST_F(PrintUtilsTest, printableToStringAndStreamOperator)
{
  TitledThing t;
  // Called without arguments, toString() passes an empty title and verbosity 2; the stream
  // operator below gives the same text.
  EXPECT_EQ(t.toString(), "[|2]");
  EXPECT_EQ(t.toString(VERBOSITY_DETAILED), "[|3]");
  std::ostringstream out;
  out << t << "!";
  EXPECT_EQ(out.str(), "[|2]!");
}
