#ifndef KESTROVA_TESTS_SUPPORT_SCRATCHDIR_H_
#define KESTROVA_TESTS_SUPPORT_SCRATCHDIR_H_

#include <filesystem>
#include <string>

namespace kestrova {

/// A new, empty directory below the tests' temporary directory
/// (build/test-work/tmp), its name starting with prefix. Throws std::runtime_error when none can be made.
std::filesystem::path uniqueScratch(const std::string& prefix);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_SCRATCHDIR_H_
