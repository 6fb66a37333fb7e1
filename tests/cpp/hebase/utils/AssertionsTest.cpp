/*
 * Checks the assertion macros through the type and text of the exception they throw. Named helper
 * functions hold failing assertions, so the tests can look for the function name and the condition
 * text in the message. Other tests count how often the condition and message expressions run, and
 * call the underlying fail functions directly with fixed arguments.
 */
#include "hebase/utils/Assertions.h"

#include <gtest/gtest.h>

#include <string>

using namespace kestrova;

namespace {

int checkPositive(int x)
{
  always_assert(x > 0);
  return x;
}

void checkWithMessage(int x, const std::string& msg)
{
  always_assert_msg(x == 1, msg);
}

// Takes a plain function pointer, so only lambdas without captures can be passed. The marker
// string turns a missing exception into a visible mismatch; exceptions of other types pass
// through.
std::string messageOf(void (*f)())
{
  try {
    f();
  } catch (const assert_error& e) {
    return e.what();
  }
  return "<no exception>";
}

} // namespace

TEST(AssertionsTest, failedAssertionHasExactMessageForm)
{
  // The offset 3 leads from this line to the always_assert below, so adding or removing a line
  // between them breaks the expected text.
  const unsigned int line = __LINE__ + 3;
  std::string what;
  try {
    always_assert(1 + 1 == 3);
  } catch (const assert_error& e) {
    what = e.what();
  }
  EXPECT_EQ(what, std::string(__FILE__) + ":" + std::to_string(line) +
                      ": TestBody: Assertion failed: 1 + 1 == 3");
}

TEST(AssertionsTest, functionNameIsThePlainName)
{
  try {
    checkPositive(0);
    FAIL() << "expected assert_error";
  } catch (const assert_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(": checkPositive: Assertion failed: x > 0"), std::string::npos)
        << what;
    EXPECT_EQ(what.substr(what.size() - 5), "x > 0");
  }
}

TEST(AssertionsTest, messageFormAppendsBlankAndMessage)
{
  struct Case
  {
    std::string message;
    std::string expectedEnd;
  };
  // An empty message still leaves the separating blank at the end.
  const Case cases[] = {
      {"Expecting number of channels equal", "Assertion failed: x == 1 Expecting number of channels equal"},
      {"", "Assertion failed: x == 1 "},
  };
  for (const Case& c : cases) {
    try {
      checkWithMessage(2, c.message);
      FAIL() << "expected assert_error";
    } catch (const assert_error& e) {
      const std::string what = e.what();
      ASSERT_GE(what.size(), c.expectedEnd.size());
      EXPECT_EQ(what.substr(what.size() - c.expectedEnd.size()), c.expectedEnd);
      EXPECT_NE(what.find(": checkWithMessage: "), std::string::npos);
    }
  }
}

TEST(AssertionsTest, caughtAsRuntimeErrorWithDynamicTypeAssertError)
{
  try {
    checkPositive(-1);
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(dynamic_cast<const assert_error*>(&e), nullptr);
  }
}

TEST(AssertionsTest, trueConditionEvaluatedOnceAndMessageNotBuilt)
{
  int evaluations = 0;
  int messageBuilds = 0;
  auto cond = [&]() {
    ++evaluations;
    return true;
  };
  auto msg = [&]() {
    ++messageBuilds;
    return std::string("never");
  };
  always_assert(cond());
  always_assert_msg(cond(), msg());
  // One evaluation per macro gives 2; the message expression is skipped because the condition
  // holds.
  EXPECT_EQ(evaluations, 2);
  EXPECT_EQ(messageBuilds, 0);
  EXPECT_EQ(checkPositive(5), 5);

  // A false condition is also evaluated exactly once.
  int falseEvaluations = 0;
  auto falseCond = [&]() {
    ++falseEvaluations;
    return false;
  };
  EXPECT_THROW(always_assert(falseCond()), assert_error);
  EXPECT_EQ(falseEvaluations, 1);
}

TEST(AssertionsTest, directCallsToFailFunctions)
{
  EXPECT_EQ(messageOf([]() { always_assert_fail("c", "f.cpp", 7u, "fn"); }),
            "f.cpp:7: fn: Assertion failed: c");
  // The line number is above INT_MAX, so a signed conversion would print it wrongly.
  EXPECT_EQ(messageOf([]() { always_assert_fail("c", "f.cpp", 4000000000u, "fn", "m"); }),
            "f.cpp:4000000000: fn: Assertion failed: c m");
}
