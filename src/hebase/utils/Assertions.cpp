/*
 * Turns a failed always_assert or always_assert_msg into an assert_error: both overloads format
 * the place and condition through one shared prefix writer, then throw, so control goes back to
 * the nearest matching handler and the abort call in the macros is not reached.
 */
#include "hebase/utils/Assertions.h"

#include <sstream>

namespace kestrova {

assert_error::~assert_error() = default;

namespace {

void writeAssertionPrefix(std::ostream& out,
                          const char* condition,
                          const char* file,
                          unsigned int line,
                          const char* function)
{
  // A null pointer is replaced by empty text, because streaming a null char pointer is undefined
  // behaviour.
  out << (file ? file : "") << ":" << line << ": " << (function ? function : "")
      << ": Assertion failed: " << (condition ? condition : "");
}

} // namespace

void always_assert_fail(const char* condition,
                        const char* file,
                        unsigned int line,
                        const char* function)
{
  std::ostringstream out;
  writeAssertionPrefix(out, condition, file, line, function);
  throw assert_error(out.str());
}

void always_assert_fail(const char* condition,
                        const char* file,
                        unsigned int line,
                        const char* function,
                        const std::string& message)
{
  std::ostringstream out;
  writeAssertionPrefix(out, condition, file, line, function);
  out << " " << message;
  throw assert_error(out.str());
}

} // namespace kestrova
