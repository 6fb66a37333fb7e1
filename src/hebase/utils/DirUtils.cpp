#include "hebase/utils/DirUtils.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "hebase/FileUtils.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {

// The value of the variable, or def when it is unset or empty (an empty value
// must never turn into a path at the file-system root).
std::string envOr(const char* name, const char* def)
{
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0')
    return def;
  return v;
}

std::mutex& safeDirMutex()
{
  static std::mutex m;
  return m;
}

} // namespace

std::string getBaseTempDir()
{
  return envOr("KESTROVA_TEMP_DIR", "./kestrova_tmp");
}

std::string getUniqueTempDir()
{
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const long long micros = static_cast<long long>(ns / 1000);
  const int r = MathUtils::randInt(100000, 999999);
  return getBaseTempDir() + "/kestrova_" + std::to_string(micros) + "_" + std::to_string(r);
}

std::string getResourcesDir()
{
  return envOr("KESTROVA_RESOURCES_DIR", "../resources");
}

std::string getExamplesDir()
{
  return envOr("KESTROVA_EXAMPLES_DIR", "../examples");
}

std::string getDataSetsDir()
{
  return envOr("KESTROVA_DATA_SETS_DIR", "../examples/data");
}

std::string getTestDataDir()
{
  return envOr("KESTROVA_TEST_DATA_DIR", "../test/data");
}

std::string getOutputDir(bool create)
{
  std::string dir = envOr("KESTROVA_OUTPUT_DIR", "./output");
  if (create)
    createSafeDir(dir);
  return dir;
}

std::string getExamplesOutputDir(bool create)
{
  std::string dir = envOr("KESTROVA_EXAMPLES_OUTPUT_DIR", "./output");
  if (create)
    createSafeDir(dir);
  return dir;
}

std::string getTestsOutputDir(bool create)
{
  std::string dir = envOr("KESTROVA_TESTS_OUTPUT_DIR", "./output");
  if (create)
    createSafeDir(dir);
  return dir;
}

std::string getCacheDir(bool create)
{
  std::string dir = envOr("KESTROVA_CACHE_DIR", "./output/cache");
  if (create) {
    createSafeDir("./output");
    createSafeDir(dir);
  }
  return dir;
}

void createSafeDir(const std::string& path)
{
  std::lock_guard<std::mutex> lock(safeDirMutex());
  if (!FileUtils::fileExists(path))
    FileUtils::createDir(path);
}

} // namespace kestrova
