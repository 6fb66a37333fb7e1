#ifndef KESTROVA_TESTS_ENVIRONMENT_TESTENVIRONMENT_H_
#define KESTROVA_TESTS_ENVIRONMENT_TESTENVIRONMENT_H_

#include <string>

namespace kestrova {
namespace testenv {

// The directories of the build and of the source tree (TestEnvironment.cpp,
// which the test support library and the fuzz targets use too), found when
// the program runs: the build folder is the nearest directory above the
// program's file that holds kestrova-source-dir.txt, which CMake writes there
// with the source tree's path. Every C++ test program is also
// linked with TestEnvironmentSetup.cpp, which before any other code of the
// program runs:
// - creates the build's test work directory (build/test-work) with its
//   "output" and "tmp" subdirectories and makes it the working directory,
//   so that files written by relative name land there, whoever started the
//   program (ctest, a debugger, a shell in the source tree);
// - sets KESTROVA_OUTPUT_DIR and KESTROVA_TESTS_OUTPUT_DIR to its "output"
//   and KESTROVA_TEMP_DIR to its "tmp" subdirectory (always: tests never
//   write elsewhere);
// - sets KESTROVA_RESOURCES_DIR to the source tree's resources directory,
//   unless the caller set it (a script may point the tests at other
//   resources).

/// build/test-work, absolute.
std::string workDir();
/// build/test-work/output: KESTROVA_OUTPUT_DIR and KESTROVA_TESTS_OUTPUT_DIR.
std::string outputDir();
/// build/test-work/tmp: KESTROVA_TEMP_DIR and the root of scratch directories.
std::string tempDir();
/// build/test-fixtures: where the generated fixtures are written (the
/// model-family scripts write under its "ml/<name>"; see tests/cpp/CMakeLists.txt).
std::string fixturesDir();
/// The source tree's resources directory: the default of
/// KESTROVA_RESOURCES_DIR.
std::string resourcesDir();
/// The source tree (the checkout), absolute: tests/fixtures and src are under
/// it. No object holds the checkout's path, so that the tests compile alike
/// wherever the checkout is (one compiler cache serves every clone).
std::string sourceDir();

} // namespace testenv
} // namespace kestrova

#endif // KESTROVA_TESTS_ENVIRONMENT_TESTENVIRONMENT_H_
