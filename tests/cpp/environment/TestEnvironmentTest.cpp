// The environment every C++ test program runs in: the four directory
// variables are set and point into the build's test work directory (the
// resources at the source tree's), the working directory is that work
// directory, and scratch directories are made below it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "environment/TestEnvironment.h"
#include "hebase/utils/DirUtils.h"
#include "support/ScratchDir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Whether path lies at or below dir (both made absolute and normal).
bool isWithin(const fs::path& path, const fs::path& dir)
{
  const fs::path p = fs::weakly_canonical(fs::absolute(path));
  const fs::path d = fs::weakly_canonical(fs::absolute(dir));
  auto [dEnd, pIt] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  return dEnd == d.end();
}

TEST(TestEnvironmentTest, EveryDirectoryVariableIsSetAndPointsWhereExpected)
{
  const fs::path work = testenv::workDir();
  ASSERT_TRUE(work.is_absolute()) << work;
  EXPECT_EQ(work.filename(), "test-work");
  // The work directory lies in the build tree, never in the source tree.
  EXPECT_FALSE(isWithin(work, fs::path(testenv::resourcesDir()).parent_path() / "src"));
  EXPECT_FALSE(isWithin(work, fs::path(testenv::resourcesDir()).parent_path() / "tests"));

  struct Row
  {
    const char* variable;
    std::string expected;
  };
  const Row rows[] = {
      {"KESTROVA_OUTPUT_DIR", (work / "output").string()},
      {"KESTROVA_TESTS_OUTPUT_DIR", (work / "output").string()},
      {"KESTROVA_TEMP_DIR", (work / "tmp").string()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.variable);
    const char* value = std::getenv(r.variable);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), r.expected);
    EXPECT_TRUE(fs::is_directory(value));
  }
  // The library reads them.
  EXPECT_EQ(getTestsOutputDir(false), (work / "output").string());
  EXPECT_EQ(getOutputDir(false), (work / "output").string());
  EXPECT_EQ(getBaseTempDir(), (work / "tmp").string());

  // The resources: the source tree's unless the caller named others; either
  // way a directory holding the library's configuration.
  const char* resources = std::getenv("KESTROVA_RESOURCES_DIR");
  ASSERT_NE(resources, nullptr);
  EXPECT_TRUE(fs::is_regular_file(fs::path(resources) / "default_kestrova_config.json"))
      << resources;
  EXPECT_TRUE(fs::is_regular_file(fs::path(testenv::resourcesDir()) /
                                  "default_kestrova_config.json"));
  EXPECT_EQ(getResourcesDir(), std::string(resources));
}

TEST(TestEnvironmentTest, FilesWrittenByTestsLandInTheWorkDirectory)
{
  const fs::path work = testenv::workDir();
  // A file written by a relative name.
  EXPECT_TRUE(fs::equivalent(fs::current_path(), work)) << fs::current_path();
  const std::string name = "TestEnvironmentTest_probe.txt";
  {
    std::ofstream out(name);
    out << "probe";
  }
  EXPECT_TRUE(fs::exists(work / name));
  fs::remove(work / name);

  // Scratch directories.
  const fs::path scratch = uniqueScratch("kestrova_env_");
  EXPECT_TRUE(fs::is_directory(scratch));
  EXPECT_TRUE(isWithin(scratch, work / "tmp")) << scratch;
  fs::remove_all(scratch);
}

} // namespace
} // namespace kestrova
