#include "hebase/utils/DirUtils.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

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

// The temporary directories writeIntoTempDir created and that are still
// there, each with the directories created with it (itself first, then its
// parents, innermost first); guarded by mutex.
struct TempDirsMade
{
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> made;
};

TempDirsMade& tempDirsMade()
{
  static TempDirsMade t;
  return t;
}

// Creates dir and its missing parents; returns those it created, dir first.
std::vector<std::string> createMissing(const std::string& dir)
{
  std::vector<std::string> missing;
  for (std::string p = dir; !p.empty() && !FileUtils::fileExists(p);
       p = FileUtils::extractDirectory(p))
    missing.push_back(p);
  std::vector<std::string> created;
  try {
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (FileUtils::fileExists(*it))
        continue;
      FileUtils::createDir(*it);
      created.insert(created.begin(), *it);
    }
  } catch (...) {
    for (const std::string& d : created) {
      std::error_code ec;
      std::filesystem::remove(d, ec);
    }
    throw;
  }
  return created;
}

// Removes the directories, innermost first, while they are empty; returns
// how many it removed.
size_t removeWhileEmpty(const std::vector<std::string>& dirs)
{
  size_t removed = 0;
  for (const std::string& d : dirs) {
    std::error_code ec;
    // Removes an empty directory only.
    if (!std::filesystem::remove(d, ec) || ec)
      break;
    ++removed;
  }
  return removed;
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

void writeIntoTempDir(const std::string& dir, const std::function<void()>& write)
{
  TempDirsMade& t = tempDirsMade();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (int attempt = 0;; ++attempt) {
    const std::vector<std::string> created = createMissing(dir);
    if (!created.empty())
      t.made[dir] = created;
    try {
      write();
      return;
    } catch (...) {
      auto it = t.made.find(dir);
      if (it != t.made.end() && removeWhileEmpty(it->second) > 0)
        t.made.erase(it);
      // Another process may have removed the directory just before the write.
      if (attempt >= 2 || FileUtils::fileExists(dir))
        throw;
    }
  }
}

void removeTempDirIfEmpty(const std::string& dir)
{
  TempDirsMade& t = tempDirsMade();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.made.find(dir);
  if (it != t.made.end() && removeWhileEmpty(it->second) > 0)
    t.made.erase(it);
}

void createSafeDir(const std::string& path)
{
  std::lock_guard<std::mutex> lock(safeDirMutex());
  if (!FileUtils::fileExists(path))
    FileUtils::createDir(path);
}

} // namespace kestrova
