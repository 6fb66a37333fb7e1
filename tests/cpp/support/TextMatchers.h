#ifndef KESTROVA_TESTS_SUPPORT_TEXTMATCHERS_H_
#define KESTROVA_TESTS_SUPPORT_TEXTMATCHERS_H_

#include <exception>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace kestrova {

/// Runs f and returns the message of the std::exception it throws, or ""
/// when it throws none (so that a test can compare a message in full).
template <typename F>
std::string errorOf(F&& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

/// Runs f and returns the message of the exception of type E it throws;
/// fails the test when it throws nothing or another type.
template <class E, class F>
std::string messageOf(F f)
{
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception type: " << e.what();
    return "";
  }
  ADD_FAILURE() << "no exception thrown";
  return "";
}

/// Expects f to throw a std::runtime_error whose message is exactly what.
template <class F>
void expectMessage(F f, const std::string& what)
{
  try {
    f();
    ADD_FAILURE() << "expected: " << what;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(what, e.what());
  }
}

/// True when s ends with suffix.
bool endsWith(const std::string& s, const std::string& suffix);

/// Passes when text contains part; the failure shows both.
::testing::AssertionResult HasSubstr(const std::string& text,
                                     const std::string& part);

/// Passes when text begins with prefix (a message given in full, with the
/// context after it); the failure shows both.
::testing::AssertionResult StartsWith(const std::string& text,
                                      const std::string& prefix);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_TEXTMATCHERS_H_
