#ifndef KESTROVA_HEBASE_UTILS_DIRUTILS_H_
#define KESTROVA_HEBASE_UTILS_DIRUTILS_H_

#include <string>

namespace kestrova {

// Directories the library reads from and writes to. Each has a default
// relative to the working directory and can be moved by one environment
// variable, read on every call. A variable that is unset or set to the empty
// string gives the default. Results carry no trailing separator unless the
// variable's value has one.

/// KESTROVA_TEMP_DIR, default "./kestrova_tmp".
std::string getBaseTempDir();

/// getBaseTempDir() + "/kestrova_<microseconds since epoch>_<6 random digits>".
/// Creates nothing (FileUtils::createUniqueTempDir does).
std::string getUniqueTempDir();

/// KESTROVA_RESOURCES_DIR, default "../resources".
std::string getResourcesDir();

/// KESTROVA_EXAMPLES_DIR, default "../examples".
std::string getExamplesDir();

/// KESTROVA_DATA_SETS_DIR, default "../examples/data".
std::string getDataSetsDir();

/// KESTROVA_TEST_DATA_DIR, default "../test/data".
std::string getTestDataDir();

/// KESTROVA_OUTPUT_DIR, default "./output"; created (one level) when create is true.
std::string getOutputDir(bool create = false);

/// KESTROVA_EXAMPLES_OUTPUT_DIR, default "./output"; created when create is true.
std::string getExamplesOutputDir(bool create = false);

/// KESTROVA_TESTS_OUTPUT_DIR, default "./output"; created when create is true.
std::string getTestsOutputDir(bool create = false);

/// KESTROVA_CACHE_DIR, default "./output/cache". When create is true, first
/// creates "./output", then the cache directory itself (one level).
std::string getCacheDir(bool create = false);

/// Creates the one directory path when nothing exists there (its parent must
/// exist). Serialised across threads by one process-wide mutex.
void createSafeDir(const std::string& path);

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_DIRUTILS_H_
