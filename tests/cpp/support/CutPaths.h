#ifndef KESTROVA_TESTS_SUPPORT_CUTPATHS_H_
#define KESTROVA_TESTS_SUPPORT_CUTPATHS_H_

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

/// Something a test puts at the part of a path before a NUL byte (the path
/// the system calls would see), to show that a refusal touched nothing.
struct CutPathPlant
{
  const char* name;
  std::function<void(const std::filesystem::path&)> plant;
};

/// Nothing; a file; a directory with a file in it.
const std::vector<CutPathPlant>& cutPathPlants();

/// Every entry below dir, by its path relative to dir, with its content
/// (nothing for a directory).
std::map<std::string, std::optional<std::string>> treeOf(const std::filesystem::path& dir);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_CUTPATHS_H_
