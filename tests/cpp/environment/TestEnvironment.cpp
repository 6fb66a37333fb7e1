#include "environment/TestEnvironment.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kestrova {
namespace testenv {

namespace {

namespace fs = std::filesystem;

// The file CMake writes at the top of every build folder: the source tree's path on its first line. The build
// folder is the directory that holds it.
constexpr const char* SOURCE_DIR_FILE = "kestrova-source-dir.txt";

struct Directories
{
  std::string build;
  std::string source;
};

// The program's build folder is the nearest directory above the program's own file that holds SOURCE_DIR_FILE
// (the test programs lie in <build>/tests/cpp, the fuzz targets in <build>/tests/fuzz, the benchmarks in
// <build>/bench). No object holds a path of the checkout or of the build, so the tests compile alike in every
// folder and one compiler cache serves every clone.
Directories findDirectories()
{
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (fs::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      const fs::path file = dir / SOURCE_DIR_FILE;
      std::error_code unreadable;
      if (fs::is_regular_file(file, unreadable)) {
        std::ifstream in(file);
        std::string source;
        if (std::getline(in, source) && !source.empty() && fs::path(source).is_absolute())
          return {dir.string(), source};
        std::fprintf(stderr, "test environment: %s holds no absolute path on its first line\n",
                     file.c_str());
        std::abort();
      }
      if (dir == dir.root_path())
        break;
    }
  }
  // Before main (TestEnvironmentSetup.cpp asks first): say why the program cannot run instead of throwing.
  std::fprintf(stderr,
               "test environment: no %s in a directory above %s; the test programs run from the build "
               "folder CMake configured\n",
               SOURCE_DIR_FILE, ec ? "this program" : program.c_str());
  std::abort();
}

const Directories& directories()
{
  static const Directories found = findDirectories();
  return found;
}

} // namespace

std::string workDir()
{
  return directories().build + "/test-work";
}

std::string outputDir()
{
  return workDir() + "/output";
}

std::string tempDir()
{
  return workDir() + "/tmp";
}

std::string fixturesDir()
{
  return directories().build + "/test-fixtures";
}

std::string resourcesDir()
{
  return sourceDir() + "/resources";
}

std::string sourceDir()
{
  return directories().source;
}

} // namespace testenv
} // namespace kestrova
