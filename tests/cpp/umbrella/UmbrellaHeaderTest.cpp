// The umbrella header must compile on its own and name every public header of the library.
#include "kestrova.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "environment/TestEnvironment.h"
namespace fs = std::filesystem;

// The check is textual, over src on disk, so a new header fails here until kestrova.h names it.
TEST(UmbrellaHeaderTest, IncludesEveryPublicHeader)
{
  const fs::path src = fs::path(kestrova::testenv::sourceDir()) / "src";
  std::ifstream in(src / "kestrova.h");
  ASSERT_TRUE(in.good());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> missing;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".h")
      continue;
    std::string rel = fs::relative(entry.path(), src).generic_string();
    // rfind with position 0 matches a prefix, so headers under python/ are exempt while
    // math/python/x.h would still be checked.
    if (rel == "kestrova.h" || rel.rfind("python/", 0) == 0)
      continue;
    // The path must appear in quotes with forward slashes; an angle-bracket include counts as
    // missing.
    if (text.find("#include \"" + rel + "\"") == std::string::npos)
      missing.push_back(rel);
  }
  // Directory iteration order is unspecified; sorting keeps the message stable.
  std::sort(missing.begin(), missing.end());
  std::string list;
  for (const auto& m : missing)
    list += "  " + m + "\n";
  EXPECT_TRUE(missing.empty()) << "run scripts/gen-umbrella.sh; missing:\n" << list;
}
