#ifndef KESTROVA_HEBASE_UTILS_DIRUTILS_H_
#define KESTROVA_HEBASE_UTILS_DIRUTILS_H_

#include <functional>
#include <string>

namespace kestrova {

// Directories the library reads from and writes to. Each has a default
// relative to the working directory and can be moved by one environment
// variable, read on every call. A variable that is unset or set to the empty
// string gives the default. Results carry no trailing separator unless the
// variable's value has one.

/// KESTROVA_TEMP_DIR, default "./kestrova_tmp". The library creates it only
/// when it writes something into it (writeIntoTempDir), and removes it again
/// when it created it and nothing is left in it (removeTempDirIfEmpty), so
/// that no empty folder stays in the user's directory.
std::string getBaseTempDir();

/// Runs write, which puts one file or directory directly into dir, a
/// temporary directory of the library (getBaseTempDir()), with dir present:
/// when dir is missing it is created, with its missing parents, for the
/// write, and removed again (with them) when write fails. Serialised with
/// removeTempDirIfEmpty across the threads of the process; a dir that
/// another process removes meanwhile is created again (a few times).
void writeIntoTempDir(const std::string& dir, const std::function<void()>& write);

/// Removes dir, and the parents created with it, when writeIntoTempDir of
/// this process created it and nothing is in it now (what anyone else put
/// there keeps it); never fails.
void removeTempDirIfEmpty(const std::string& dir);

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
