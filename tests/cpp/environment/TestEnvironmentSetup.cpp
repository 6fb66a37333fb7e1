// What TestEnvironment.h describes: every C++ test program is linked with
// this object, which prepares the process before any other code runs.
#include "environment/TestEnvironment.h"

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <system_error>

namespace kestrova {
namespace testenv {

namespace {

// Runs before the program's static objects are built (and so before main
// and any test); reports a failure on standard error instead of throwing,
// which would end the program before the test framework could say why.
__attribute__((constructor(101))) void prepareTestEnvironment()
{
  namespace fs = std::filesystem;
  // The standard streams may not be set up this early otherwise.
  const std::ios_base::Init streams;
  std::error_code ec;
  for (const std::string& dir : {workDir(), outputDir(), tempDir()}) {
    fs::create_directories(dir, ec);
    if (ec)
      std::cerr << "test environment: cannot create " << dir << ": " << ec.message() << std::endl;
  }
  fs::current_path(workDir(), ec);
  if (ec)
    std::cerr << "test environment: cannot enter " << workDir() << ": " << ec.message()
              << std::endl;
  setenv("KESTROVA_OUTPUT_DIR", outputDir().c_str(), 1);
  setenv("KESTROVA_TESTS_OUTPUT_DIR", outputDir().c_str(), 1);
  setenv("KESTROVA_TEMP_DIR", tempDir().c_str(), 1);
  setenv("KESTROVA_RESOURCES_DIR", resourcesDir().c_str(), 0);
}

} // namespace

} // namespace testenv
} // namespace kestrova
