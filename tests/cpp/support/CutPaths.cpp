/*
 * Supplies the things a test can plant at a path, and a snapshot of a directory tree to compare
 * before and after.
 */
#include "support/CutPaths.h"

#include <fstream>
#include <iterator>

namespace kestrova {

namespace fs = std::filesystem;

const std::vector<CutPathPlant>& cutPathPlants()
{
  static const std::vector<CutPathPlant> plants = {
      {"nothing", [](const fs::path&) {}},
      {"a file", [](const fs::path& cut) { std::ofstream(cut) << "not a file of the library"; }},
      {"a directory",
       [](const fs::path& cut) {
         fs::create_directory(cut);
         std::ofstream(cut / "keep") << "kept";
       }},
  };
  return plants;
}

std::map<std::string, std::optional<std::string>> treeOf(const fs::path& dir)
{
  std::map<std::string, std::optional<std::string>> res;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      // No value marks a directory, which keeps it distinct from an empty file, whose content is
      // an empty string.
      res[rel] = std::nullopt;
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      // Binary mode keeps the bytes exact, without line-end translation.
      res[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return res;
}

} // namespace kestrova
