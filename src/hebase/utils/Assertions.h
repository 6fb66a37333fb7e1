#ifndef KESTROVA_HEBASE_UTILS_ASSERTIONS_H_
#define KESTROVA_HEBASE_UTILS_ASSERTIONS_H_

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kestrova {

/// The error thrown by a failed internal assertion. Its text names the source
/// file, line, function and the failed condition (and an optional message).
class assert_error : public std::runtime_error
{
public:
  explicit assert_error(const std::string& message) : std::runtime_error(message)
  {
  }
  ~assert_error() override;
};

/// Builds the message "<file>:<line>: <function>: Assertion failed: <condition>"
/// and throws assert_error. Never returns.
[[noreturn]] void always_assert_fail(const char* condition,
                                     const char* file,
                                     unsigned int line,
                                     const char* function);

/// Same as above, with " <message>" appended (the blank is written even when
/// the message is empty).
[[noreturn]] void always_assert_fail(const char* condition,
                                     const char* file,
                                     unsigned int line,
                                     const char* function,
                                     const std::string& message);

} // namespace kestrova

/// Checks an internal invariant in every build configuration. The condition is
/// evaluated exactly once; when false, an assert_error is thrown.
#define always_assert(condition)                                               \
  do {                                                                         \
    if (!(condition)) {                                                        \
      ::kestrova::always_assert_fail(#condition, __FILE__, __LINE__, __func__); \
      ::abort();                                                               \
    }                                                                          \
  } while (0)

/// Like always_assert, with an explanatory message that is only built when the
/// condition is false.
#define always_assert_msg(condition, message)                                  \
  do {                                                                         \
    if (!(condition)) {                                                        \
      ::kestrova::always_assert_fail(                                          \
          #condition, __FILE__, __LINE__, __func__, (message));                \
      ::abort();                                                               \
    }                                                                          \
  } while (0)

#endif // KESTROVA_HEBASE_UTILS_ASSERTIONS_H_
