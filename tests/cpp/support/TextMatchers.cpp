/*
 * Compares strings by suffix, substring and prefix; the last two return a gtest AssertionResult
 * that carries both strings when the check fails.
 */
#include "support/TextMatchers.h"

namespace kestrova {

bool endsWith(const std::string& s, const std::string& suffix)
{
  // The size check must come first: the subtraction is unsigned and would wrap for a suffix longer
  // than s, making compare throw std::out_of_range.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

::testing::AssertionResult HasSubstr(const std::string& text,
                                     const std::string& part)
{
  if (text.find(part) != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\"" << text << "\" does not contain \"" << part << "\"";
}

::testing::AssertionResult StartsWith(const std::string& text,
                                      const std::string& prefix)
{
  // compare stops at the end of text, so a text shorter than prefix is merely unequal and an empty
  // prefix matches.
  if (text.compare(0, prefix.size(), prefix) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\"" << text << "\" does not begin with \"" << prefix << "\"";
}

} // namespace kestrova
