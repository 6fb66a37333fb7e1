#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include <filesystem>

#include "hebase/FileUtils.h"
#include "hebase/utils/DirUtils.h"
#include "support/ScratchDir.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kVariables = {
    "KESTROVA_TEMP_DIR",        "KESTROVA_RESOURCES_DIR",      "KESTROVA_EXAMPLES_DIR",
    "KESTROVA_DATA_SETS_DIR",   "KESTROVA_OUTPUT_DIR",         "KESTROVA_EXAMPLES_OUTPUT_DIR",
    "KESTROVA_TESTS_OUTPUT_DIR", "KESTROVA_CACHE_DIR",         "KESTROVA_TEST_DATA_DIR"};

// Saves and restores the environment variables and the working directory;
// each test runs in a fresh scratch working directory.
class DirUtilsTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    for (const auto& v : kVariables) {
      const char* value = std::getenv(v.c_str());
      saved[v] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(v.c_str());
    }
    oldCwd = fs::current_path();
    scratch = uniqueScratch("kestrova_dirutils_");
    fs::create_directories(scratch);
    fs::current_path(scratch);
  }
  void TearDown() override
  {
    fs::current_path(oldCwd);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    for (const auto& [v, value] : saved) {
      if (value)
        setenv(v.c_str(), value->c_str(), 1);
      else
        unsetenv(v.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> saved;
  fs::path oldCwd;
  fs::path scratch;
};

} // namespace

TEST_F(DirUtilsTest, DefaultsAndOverrides)
{
  struct Case
  {
    const char* variable;
    std::string (*get)();
    const char* def;
  };
  const std::vector<Case> cases = {
      {"KESTROVA_TEMP_DIR", [] { return getBaseTempDir(); }, "./kestrova_tmp"},
      {"KESTROVA_RESOURCES_DIR", [] { return getResourcesDir(); }, "../resources"},
      {"KESTROVA_EXAMPLES_DIR", [] { return getExamplesDir(); }, "../examples"},
      {"KESTROVA_DATA_SETS_DIR", [] { return getDataSetsDir(); }, "../examples/data"},
      {"KESTROVA_TEST_DATA_DIR", [] { return getTestDataDir(); }, "../test/data"},
      {"KESTROVA_OUTPUT_DIR", [] { return getOutputDir(false); }, "./output"},
      {"KESTROVA_EXAMPLES_OUTPUT_DIR", [] { return getExamplesOutputDir(false); }, "./output"},
      {"KESTROVA_TESTS_OUTPUT_DIR", [] { return getTestsOutputDir(false); }, "./output"},
      {"KESTROVA_CACHE_DIR", [] { return getCacheDir(false); }, "./output/cache"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.get(), c.def) << c.variable;
    setenv(c.variable, "/data/x", 1);
    EXPECT_EQ(c.get(), "/data/x") << c.variable;
    setenv(c.variable, "/data/x/", 1);
    EXPECT_EQ(c.get(), "/data/x/") << c.variable;
    // Set but empty counts as unset, so nothing lands at the file-system root.
    setenv(c.variable, "", 1);
    EXPECT_EQ(c.get(), c.def) << c.variable;
    unsetenv(c.variable);
  }
  // Nothing was created by the non-creating forms.
  EXPECT_TRUE(fs::is_empty(scratch));
}

TEST_F(DirUtilsTest, UniqueTempDirNames)
{
  const std::string a = getUniqueTempDir();
  const std::string b = getUniqueTempDir();
  EXPECT_NE(a, b);
  for (const auto& n : {a, b}) {
    const std::string prefix = "./kestrova_tmp/kestrova_";
    ASSERT_EQ(n.rfind(prefix, 0), 0u) << n;
    const std::string rest = n.substr(prefix.size());
    const auto us = rest.find('_');
    ASSERT_NE(us, std::string::npos);
    EXPECT_GE(us, 16u); // microseconds since the epoch
    EXPECT_EQ(rest.size() - us - 1, 6u); // six random digits
    EXPECT_EQ(rest.find_first_not_of("0123456789_"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists("kestrova_tmp"));
  setenv("KESTROVA_TEMP_DIR", "/data/t", 1);
  EXPECT_EQ(getUniqueTempDir().rfind("/data/t/kestrova_", 0), 0u);
}

TEST_F(DirUtilsTest, CreatingForms)
{
  EXPECT_EQ(getOutputDir(true), "./output");
  EXPECT_TRUE(fs::is_directory("output"));
  std::ofstream(scratch / "output" / "keep") << "x";
  getOutputDir(true); // existing: left alone
  EXPECT_TRUE(fs::exists(scratch / "output" / "keep"));

  fs::remove_all("output");
  setenv("KESTROVA_CACHE_DIR", (scratch / "elsewhere").string().c_str(), 1);
  getCacheDir(true);
  EXPECT_TRUE(fs::is_directory("output")); // always created
  EXPECT_TRUE(fs::is_directory(scratch / "elsewhere"));

  setenv("KESTROVA_CACHE_DIR", (scratch / "missing" / "cache").string().c_str(), 1);
  EXPECT_THROW(getCacheDir(true), std::runtime_error);

  unsetenv("KESTROVA_CACHE_DIR");
  fs::remove_all("output");
  EXPECT_EQ(getCacheDir(true), "./output/cache");
  EXPECT_TRUE(fs::is_directory("output/cache"));
}

TEST_F(DirUtilsTest, CreateSafeDirFailureReleasesLockAndThreadsAgree)
{
  EXPECT_THROW(createSafeDir((scratch / "no" / "parent").string()), std::runtime_error);
  // The lock was released: later calls proceed, from many threads at once.
  const std::string target = (scratch / "shared").string();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      try {
        createSafeDir(target);
      } catch (...) {
        ++failures;
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_directory(target));
}

// The temporary directory exists only while something the library put there
// is in it: it is made (with its missing parents) for a unique directory and
// goes with the last one, unless the library did not make it or something
// else is in it.
TEST_F(DirUtilsTest, TheTemporaryDirectoryIsMadeForWhatGoesIntoIt)
{
  struct Case
  {
    const char* name;
    const char* tempDir; // nullptr: the default, ./kestrova_tmp
    std::function<void()> before;
    std::vector<std::string> left; // what is left below the scratch directory
  };
  const Case cases[] = {
      {"the default", nullptr, nullptr, {}},
      {"with missing parents", "a/b/c", nullptr, {}},
      {"made by someone else", "mine", [] { fs::create_directory("mine"); }, {"mine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tempDir)
      setenv("KESTROVA_TEMP_DIR", c.tempDir, 1);
    else
      unsetenv("KESTROVA_TEMP_DIR");
    if (c.before)
      c.before();
    const std::string a = FileUtils::createUniqueTempDir();
    const std::string b = FileUtils::createUniqueTempDir();
    EXPECT_TRUE(fs::is_directory(a));
    EXPECT_TRUE(fs::is_directory(b));
    FileUtils::removeUniqueTempDir(a);
    EXPECT_TRUE(fs::is_directory(getBaseTempDir())); // b is still there
    FileUtils::removeUniqueTempDir(b);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(scratch))
      left.push_back(fs::relative(e.path(), scratch).string());
    EXPECT_EQ(left, c.left);
    fs::remove_all("mine");
  }

  // Something else in it keeps it.
  unsetenv("KESTROVA_TEMP_DIR");
  const std::string a = FileUtils::createUniqueTempDir();
  std::ofstream("kestrova_tmp/keep") << "x";
  FileUtils::removeUniqueTempDir(a);
  EXPECT_TRUE(fs::exists("kestrova_tmp/keep"));
  fs::remove_all("kestrova_tmp");

  // A write that fails leaves no directory; its error passes.
  setenv("KESTROVA_TEMP_DIR", "d/e", 1);
  EXPECT_THROW(writeIntoTempDir(getBaseTempDir(),
                                [] { throw std::invalid_argument("no room"); }),
               std::invalid_argument);
  EXPECT_TRUE(fs::is_empty(scratch));
  writeIntoTempDir(getBaseTempDir(), [] { std::ofstream("d/e/stats") << "x"; });
  EXPECT_TRUE(fs::exists("d/e/stats"));
}
