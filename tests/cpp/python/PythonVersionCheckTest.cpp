/*
 * Checks the comparison of the Python version a module was built for with the version string of
 * the running interpreter. An empty result means they fit; otherwise the result is the full
 * refusal text.
 */
#include <string>

#include <gtest/gtest.h>

#include "python/PythonVersionCheck.h"

namespace {

using kestrova::python::checkInterpreterVersion;

struct VersionCase
{
  const char* compiledFor;
  const char* runtime;
  bool fits;
};

// Only major and minor version count, and the match must end at a number boundary: "3.130.1"
// starts with "3.13" but goes on with a digit, while the letter in "3.13rc1" is accepted.
TEST(PythonVersionCheckTest, AcceptsOnlyTheVersionBuiltFor)
{
  const VersionCase cases[] = {
      {"3.13", "3.13.0 (main, May  9 2026, 07:36:57) [GCC 12.2.0]", true},
      {"3.13", "3.13.11 (main) [GCC]", true},
      {"3.13", "3.13", true},
      {"3.13", "3.13rc1", true},
      {"3.13", "3.12.7 (main) [GCC]", false},
      {"3.13", "3.14.0 (main) [GCC]", false},
      {"3.13", "3.130.1 (main) [GCC]", false}, // a further digit
      {"3.13", "3.1 (main) [GCC]", false},
      {"3.13", "3.1", false},
      {"3.13", "", false},
      {"3.12", "3.12.1 (main)", true},
      {"3.12", "3.13.0 (main)", false},
  };
  for (const VersionCase& c : cases) {
    const std::string msg = checkInterpreterVersion(c.compiledFor, c.runtime);
    EXPECT_EQ(msg.empty(), c.fits) << c.compiledFor << " / " << c.runtime;
  }
}

TEST(PythonVersionCheckTest, RefusalNamesBothVersions)
{
  const char* runtime = "3.12.7 (main, Oct  1 2024) [GCC 12.2.0]";
  EXPECT_EQ(checkInterpreterVersion("3.13", runtime),
            std::string("Python version mismatch: module was compiled for "
                        "Python 3.13, but the interpreter version is "
                        "incompatible: ") +
                runtime + ".");
  // A null version string is reported as an empty one, so nothing stands between the colon and the
  // full stop.
  EXPECT_EQ(checkInterpreterVersion("3.13", nullptr),
            "Python version mismatch: module was compiled for Python 3.13, but "
            "the interpreter version is incompatible: .");
}

} // namespace
