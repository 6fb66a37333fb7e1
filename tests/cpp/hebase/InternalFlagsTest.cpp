/*
 * Checks how a JSON flags file becomes an InternalFlags object, and how the one process-wide
 * object behind kestrovaInternalFlags() behaves. The fixture tests write small files into a
 * directory of their own and construct separate objects from them, while the first test works on
 * the shared object and must put back what it changes. A load failure of the shared object needs a
 * process that has not loaded it yet, so the last test runs this same binary again with other
 * environment variables and a filter that picks the child test.
 */
#include "hebase/InternalFlags.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "environment/TestEnvironment.h"
#include "hebase/utils/DirUtils.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the lifetime of the object and restores
// the earlier value afterwards.
class ScopedEnv
{
public:
  // A null value unsets the variable for the scope. The name is kept as a bare pointer, so it must
  // outlive the object; string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name)
  {
    // The old value is copied into old_ before the change, because setenv or unsetenv may
    // invalidate the pointer that getenv returned.
    const char* old = std::getenv(name);
    // Kept apart from old_ so that a variable that was set but empty is restored as empty rather
    // than unset.
    hadOld_ = old != nullptr;
    if (hadOld_)
      old_ = old;
    if (value == nullptr)
      unsetenv(name);
    else
      setenv(name, value, 1);
  }
  ~ScopedEnv()
  {
    if (hadOld_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

private:
  const char* name_;
  bool hadOld_ = false;
  std::string old_;
};

// A fresh directory under the tests' output directory, removed afterwards.
class InternalFlagsFileTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The path is made absolute because one test changes the working directory; a relative dir_
    // would then point elsewhere. The test name keeps the directories of different tests apart.
    dir_ = fs::absolute(getTestsOutputDir(true)) /
           (std::string("InternalFlagsTest_") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted earlier run may have left, since TearDown would not have run then.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "resources");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call overwrites the same file, so an object must be constructed before the next call
  // replaces the text it should read.
  std::string writeFlags(const std::string& text)
  {
    fs::path path = dir_ / "resources" / "default_kestrova_config.json";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned.
    std::ofstream(path) << text;
    return path.string();
  }

  std::string resourcesDir() const { return (dir_ / "resources").string(); }

  fs::path dir_;
};

TEST(InternalFlagsTest, ProcessFlagsHoldTheShippedValues)
{
  InternalFlags& flags = kestrovaInternalFlags();
  // Both calls must give the same address; the later checks on changed values rely on it.
  EXPECT_EQ(&flags, &kestrovaInternalFlags());
  EXPECT_FALSE(flags.pruneZeroPTiles());
  EXPECT_FALSE(flags.lazyGpu());
  EXPECT_FALSE(flags.newScaleHandleAlgorithm());
  EXPECT_TRUE(flags.useTTTileMappingRepository());
  EXPECT_FALSE(flags.extendedBootstrapping());
  EXPECT_FALSE(flags.transformerUseSplitDims());
  EXPECT_FALSE(flags.useCircuitMTileNodes());
  EXPECT_FALSE(flags.useGpuOptimizedDiagonalizedMatVecMul());
  EXPECT_FALSE(flags.timeEachTcNodeSeparately());
  EXPECT_FALSE(flags.cachedCircuitSave());
  EXPECT_FALSE(flags.cachedCircuitLoad());
  EXPECT_EQ(flags.cachedCircuitPath(), "");
  EXPECT_TRUE(flags.leveledRawValuesSimpleDupCompression());
  EXPECT_TRUE(flags.allowPolyNormalization());
  EXPECT_FALSE(flags.multiTcNodeActivationCompression());
  EXPECT_EQ(flags.transformerComplexPackedMode(),
            TRANSFORMER_COMPLEX_PACKED_MODE_NONE);
  EXPECT_EQ(flags.multiMemGpuCount(), 1);
  EXPECT_FALSE(flags.getBool("runPlainLayersOnHeInput"));
  EXPECT_EQ(flags.numUnfoldIterations(), -1);
  EXPECT_EQ(flags.getDouble("outputNodesEps"), -1.0);
  EXPECT_EQ(flags.intermediateNodesAbsErrEps(), 2.0);
  EXPECT_EQ(flags.intermediateNodesRelErrEps(), 2.0);
  EXPECT_TRUE(flags.mockupOverflowWarning());
  // The shipped file holds exactly the flags of the scheme.
  EXPECT_EQ(flags.getStoredKeys().size(), 23u);
  // The count above and this membership check work together: a missing flag changes the count, a
  // misspelt one fails here.
  for (const std::string& key : flags.getStoredKeys())
    EXPECT_TRUE(flags.validateKeyInScheme(key, false)) << key;

  // A change is seen by every later read, through any accessor.
  flags.setBool("lazyGpu", true);
  EXPECT_TRUE(kestrovaInternalFlags().lazyGpu());
  flags.parse("transformerComplexPackedMode", "other_dim");
  EXPECT_EQ(kestrovaInternalFlags().transformerComplexPackedMode(),
            TRANSFORMER_COMPLEX_PACKED_MODE_OTHER_DIM);
  // The shared object outlives this test, so both flags go back to their shipped values for
  // whatever runs next in the process.
  flags.setBool("lazyGpu", false);
  flags.setString("transformerComplexPackedMode", "none");

  std::ostringstream help;
  flags.help("", help);
  const std::string text = help.str();
  // Help prints one line per scheme key, so the newline count is the number of keys and has to
  // change along with the stored key count above.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 23);
  EXPECT_TRUE(HasSubstr(text, "Parameter \"lazyGpu\" (bool): \n"));
}

TEST_F(InternalFlagsFileTest, ResourcesDirectoryComesFromTheEnvironment)
{
  writeFlags(R"({"lazyGpu": true, "unknownFlag": 3})");
  {
    // The temporary string behind c_str() ends with this declaration, which is enough because
    // setenv copies the value.
    ScopedEnv env("KESTROVA_RESOURCES_DIR", resourcesDir().c_str());
    EXPECT_EQ(InternalFlags::defaultConfigPath(),
              resourcesDir() + "/default_kestrova_config.json");
    InternalFlags flags;
    EXPECT_TRUE(flags.lazyGpu());
    EXPECT_EQ(flags.getInt("unknownFlag"), 3); // stored silently
    // A flag absent from the file has no built-in default: reading it fails with a message that
    // holds its name.
    EXPECT_TRUE(HasSubstr(errorOf([&] { flags.pruneZeroPTiles(); }),
                          "pruneZeroPTiles"));
  }

  // Without the variable (or with it empty), "../resources" relative to the
  // working directory.
  fs::path work = dir_ / "work";
  // "work" lies beside "resources", so "../resources" seen from it leads to the file written
  // above.
  fs::create_directories(work);
  fs::path oldCwd = fs::current_path();
  // The working directory belongs to the whole process. The EXPECT checks below carry on after a
  // failure, so the line that restores it is still reached.
  fs::current_path(work);
  // The cast gives both list elements the type const char*; a plain nullptr would leave the list
  // without a common type.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("KESTROVA_RESOURCES_DIR", value);
    EXPECT_EQ(InternalFlags::defaultConfigPath(),
              "../resources/default_kestrova_config.json");
    EXPECT_NO_THROW(EXPECT_TRUE(InternalFlags().lazyGpu()));
  }
  fs::current_path(oldCwd);
}

TEST_F(InternalFlagsFileTest, AccessorConversions)
{
  struct Case
  {
    const char* file;
    int packedMode;
    int gpuCount;
  };
  // Counts are cut toward zero (2.7 gives 2) and true counts as 1, while a negative number passes
  // through. An unknown mode name and a mode that is not a string both give 0 instead of an error.
  const Case cases[] = {
      {R"({"transformerComplexPackedMode": "common_dim", "multiMemGpuCount": 2.7})",
       2, 2},
      {R"({"transformerComplexPackedMode": "other_dim", "multiMemGpuCount": true})",
       1, 1},
      {R"({"transformerComplexPackedMode": "sideways", "multiMemGpuCount": -4})",
       0, -4},
      {R"({"transformerComplexPackedMode": 3, "multiMemGpuCount": 0})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    InternalFlags flags(writeFlags(c.file));
    EXPECT_EQ(static_cast<int>(flags.transformerComplexPackedMode()),
              c.packedMode);
    EXPECT_EQ(flags.multiMemGpuCount(), c.gpuCount);
  }

  // Construction accepts these mismatched values; the type error appears when the accessor reads
  // them. Boolean, double and string accessors do not convert between kinds, unlike the integer
  // one above.
  InternalFlags wrong(writeFlags(
      R"({"lazyGpu": 1, "intermediateNodesAbsErrEps": false,
          "cachedCircuitPath": 5})"));
  EXPECT_TRUE(HasSubstr(errorOf([&] { wrong.lazyGpu(); }),
                        "type must be boolean, but is number"));
  EXPECT_TRUE(HasSubstr(errorOf([&] { wrong.intermediateNodesAbsErrEps(); }),
                        "type must be number, but is boolean"));
  EXPECT_TRUE(HasSubstr(errorOf([&] { wrong.cachedCircuitPath(); }),
                        "type must be string, but is number"));

  // An empty object leaves the stored value null, so the message speaks of null and does not name
  // the flag.
  InternalFlags empty(writeFlags("{}"));
  EXPECT_TRUE(HasSubstr(errorOf([&] { empty.lazyGpu(); }),
                        "cannot use operator[] with a string argument with "
                        "null"));
  EXPECT_TRUE(HasSubstr(errorOf([&] { empty.multiMemGpuCount(); }),
                        "with null"));
}

TEST_F(InternalFlagsFileTest, MissingOrBrokenFileFailsOnConstruction)
{
  const std::string missing = resourcesDir() + "/absent.json";
  EXPECT_EQ(errorOf([&] { InternalFlags flags(missing); }),
            "Failed to open file " + missing);
  const std::string broken = writeFlags("{\"lazyGpu\": tru");
  EXPECT_TRUE(HasSubstr(errorOf([&] { InternalFlags flags(broken); }),
                        "parse_error"));
  // "[true]" is valid JSON, so it gets past the parser and is refused because it is not an object.
  EXPECT_THROW(InternalFlags flags(writeFlags("[true]")), std::runtime_error);
}

// Runs in a child process started by LibraryLoadsWithoutFlagsFile; skipped
// otherwise. The child's library was loaded with a resources directory that
// has no usable flags file.
TEST(InternalFlagsChildTest, FirstUseReportsTheLoadFailure)
{
  // The variable serves as both the switch for this test and the path of a directory with a usable
  // file.
  const char* goodDir = std::getenv("KESTROVA_FLAGS_TEST_GOOD_DIR");
  if (goodDir == nullptr)
    GTEST_SKIP() << "runs only as the child of another test";
  const std::string message = errorOf([] { kestrovaInternalFlags(); });
  // The parent test looks for this line in the captured output.
  std::cout << "FIRST USE: " << message << std::endl;
  EXPECT_TRUE(HasSubstr(message, "Kestrova internal flags are not available"));
  EXPECT_TRUE(HasSubstr(message, "default_kestrova_config.json"));
  // Once a usable file is found, the flags load.
  setenv("KESTROVA_RESOURCES_DIR", goodDir, 1);
  // The earlier failure must not be remembered: this call looks up the directory again and loads
  // from the new one.
  EXPECT_TRUE(kestrovaInternalFlags().useTTTileMappingRepository());
}

TEST_F(InternalFlagsFileTest, LibraryLoadsWithoutFlagsFile)
{
  char self[PATH_MAX];
  // readlink does not terminate the text, so one byte is held back for the zero added below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string good = kestrova::testenv::resourcesDir();
  struct Case
  {
    const char* name;
    const char* fileText; // nullptr: no file
  };
  for (Case c : {Case{"missing", nullptr}, Case{"broken", "{\"lazyGpu\": "}}) {
    SCOPED_TRACE(c.name);
    if (c.fileText != nullptr)
      writeFlags(c.fileText);
    else
      fs::remove(dir_ / "resources" / "default_kestrova_config.json");
    // The shell started by popen applies the leading assignments to the child alone, leaving this
    // process's environment as it was. Error output is merged so that one pipe carries it all.
    const std::string cmd =
        "KESTROVA_RESOURCES_DIR='" + resourcesDir() +
        "' KESTROVA_FLAGS_TEST_GOOD_DIR='" + good + "' '" + self +
        "' --gtest_filter=InternalFlagsChildTest.* 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    size_t got;
    // Reads to the end of the output before pclose, so that the child cannot stall on a full pipe
    // or lose its reader.
    while ((got = fread(buf, 1, sizeof(buf), pipe)) > 0)
      output.append(buf, got);
    int status = pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(HasSubstr(output, "FIRST USE: Kestrova internal flags"));
    // A zero exit status is not enough, since a skipped test or a filter that matches nothing also
    // exits with zero.
    EXPECT_TRUE(HasSubstr(output, "[  PASSED  ] 1 test"));
  }
}

} // namespace
} // namespace kestrova
