/*
 * Checks how TextBox turns text into lines of equal width, frames them with addBorder, and prints
 * boxes side by side with printRow or one at a time with debugPrint. Output goes to string
 * streams, so the expected strings fix each blank and line end. The border changes the box in
 * place, so it has to be added before printing.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/TextBox.h"

using namespace kestrova;

TEST(TextBoxTest, BuildPadAndBorder)
{
  TextBox box(std::string("ab\nc"));
  EXPECT_EQ(box.getWidth(), 2);
  EXPECT_EQ(box.getHeight(), 2);
  EXPECT_EQ(box.getLines(), (std::vector<std::string>{"ab", "c "}));
  box.addBorder();
  EXPECT_EQ(box.getWidth(), 4);
  EXPECT_EQ(box.getHeight(), 4);
  EXPECT_EQ(box.getLines(), (std::vector<std::string>{"+--+", "|ab|", "|c |", "+--+"}));

  // Empty text gives no lines at all, so the border is just its top and bottom, each two corners
  // wide.
  TextBox empty(std::string(""));
  EXPECT_EQ(empty.getWidth(), 0);
  EXPECT_EQ(empty.getHeight(), 0);
  empty.addBorder();
  EXPECT_EQ(empty.getLines(), (std::vector<std::string>{"++", "++"}));
  EXPECT_EQ(empty.getHeight(), 2);

  // A line end closing the text starts no new row, while a blank line between two others is kept
  // and padded.
  EXPECT_EQ(TextBox(std::string("xy\n")).getHeight(), 1);
  EXPECT_EQ(TextBox(std::string("xyz\n\nq")).getLines(),
            (std::vector<std::string>{"xyz", "   ", "q  "}));
  EXPECT_EQ(TextBox(std::vector<std::string>{"a", "bcd"}).getLines(),
            (std::vector<std::string>{"a  ", "bcd"}));
}

TEST(TextBoxTest, PrintRow)
{
  TextBox a(std::string("ab\nc"));
  a.addBorder();
  TextBox b(std::string("de"));
  b.addBorder();
  std::ostringstream out;
  // The first column takes its box's width of 4 plus 2 for spacing, so six characters come before
  // "B"; the last column gets no spacing after it.
  TextBox::printRow(out, {"A", "B"}, {a, b}, 2);
  // b is lower: in its missing rows nothing is written and nothing follows.
  EXPECT_EQ(out.str(),
            "A     B   \n"
            "+--+  +--+\n"
            "|ab|  |de|\n"
            "|c |  +--+\n"
            "+--+  \n");

  // Negative spacing counts as zero, and a title wider than its box is neither cut nor allowed to
  // move the boxes apart.
  for (int spacing : {0, -3}) {
    std::ostringstream o;
    TextBox::printRow(o, {"A", "LongTitle"}, {a, a}, spacing);
    EXPECT_EQ(o.str(),
              "A   LongTitle\n"
              "+--++--+\n"
              "|ab||ab|\n"
              "|c ||c |\n"
              "+--++--+\n");
  }

  std::ostringstream none;
  TextBox::printRow(none, {}, {}, 2);
  EXPECT_EQ(none.str(), "\n");
}

TEST(TextBoxTest, PrintRowMismatchFailsAndPrintsNothing)
{
  TextBox a(std::string("x"));
  std::ostringstream out;
  try {
    TextBox::printRow(out, {"t"}, {a, a}, 2);
    FAIL() << "expected assert_error";
  } catch (const assert_error& e) {
    const std::string msg = e.what();
    // The expected text holds the assertion's source position, so moving that assertion within
    // TextBox.cpp fails this test.
    EXPECT_NE(msg.find("TextBox.cpp:84: printRow: Assertion failed: titles.size() == "
                       "boxes.size() boxes and titles do not match"),
              std::string::npos)
        << msg;
  }
  EXPECT_EQ(out.str(), "");
}

TEST(TextBoxTest, DebugPrint)
{
  TextBox a(std::string("ab\nc"));
  std::ostringstream o1, o2, o3;
  a.debugPrint("", VERBOSITY_REGULAR, o1);
  EXPECT_EQ(o1.str(), "ab\nc \n");
  a.debugPrint("T", VERBOSITY_LOW, o2);
  EXPECT_EQ(o2.str(), "T\nab\nc \n");
  a.debugPrint("T", VERBOSITY_NONE, o3);
  EXPECT_EQ(o3.str(), "");
}
