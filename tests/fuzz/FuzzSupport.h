#ifndef KESTROVA_TESTS_FUZZ_FUZZSUPPORT_H_
#define KESTROVA_TESTS_FUZZ_FUZZSUPPORT_H_

// Shared frame of the libFuzzer targets. A target is a table of cases; the first input byte picks the case
// and the rest is handed to its loader. Every case also writes its own seeds: the bytes that the library
// saves for a few small objects, so the corpus is made by the library itself and never stored in git.
//
// Context ids are drawn at random in every process and every saved object carries the id of its context in
// its header, so a seed written by one process would be refused at the header by the next one. A case whose
// loader checks the id therefore passes its input through withContextId first: every header in the input
// then names the live context, and any input, seed or mutated, reaches the body parser.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kestrova {
class MockupContext;
}

namespace kestrova::fuzz {

/// One kind of input of a fuzz target.
struct FuzzCase
{
  /// Short name, used for the seed file names.
  std::string name;
  /// The seed bodies (without the selector byte).
  std::function<std::vector<std::string>()> seeds;
  /// Loads the body; a refused load must leave its target unchanged (see keepsTargetOnRefusal).
  std::function<void(const std::string& body)> load;
};

/// The bytes with the context id of every saved-object header in them (the magic number and the current
/// version, a class name of 1 to 99 characters, then the id) set to contextId; ids of -1 (objects saved
/// without a context) stay. Unless KESTROVA_FUZZ_KEEP_CONTEXT_IDS is set, which shows what the seeds would
/// reach without it.
std::string withContextId(std::string bytes, int contextId);

/// As withContextId, for an input that holds objects of several contexts: the k-th header with an id other
/// than -1 gets contextIds[k], and those after the last id get the last one.
std::string withContextIds(std::string bytes, const std::vector<int>& contextIds);

/// A new mockup context initialised insecurely with the given slots, multiplication depth and precisions
/// (the targets keep one for the whole run).
std::shared_ptr<MockupContext> initialisedMockup(int slots, int depth, int fractional, int integer);

/// The bytes that save writes.
std::string savedBytes(const std::function<void(std::ostream&)>& save);

/// Loads body into a target through load. When the load throws a std::exception, the target's saved bytes
/// must equal those from before the load; otherwise the process aborts with a message naming what. Any other
/// exception type escapes (libFuzzer reports it as a crash). The refusal is recorded for the seed check.
void keepsTargetOnRefusal(const char* what, const std::string& body,
                          const std::function<void(std::ostream&)>& save,
                          const std::function<void(std::istream&)>& load);

/// Aborts with a message when the condition does not hold.
void require(bool condition, const char* what);

/// Requires that an object loaded from its saved form saves bytes that load back, through load into a
/// fresh object, into one that saves the same bytes.
template <class T>
void loadsBackAsSaved(const char* what, const T& loaded, const std::function<std::shared_ptr<T>()>& fresh)
{
  std::string first, second;
  try {
    first = savedBytes([&](std::ostream& o) { loaded.save(o); });
    std::shared_ptr<T> again = fresh();
    std::istringstream in(first);
    again->load(in);
    second = savedBytes([&](std::ostream& o) { again->save(o); });
  } catch (const std::exception&) {
    require(false, what);
  }
  require(second == first, what);
}

/// Runs the case that data[0] selects on the rest of data; cases named in KESTROVA_FUZZ_SKIP_CASES (a comma
/// separated list) are skipped, so that a long run can look past a known fault.
void runCase(const std::vector<FuzzCase>& cases, const std::uint8_t* data, std::size_t size);

/// Called from LLVMFuzzerInitialize: when KESTROVA_FUZZ_SEEDS_DIR is set, writes every case's seeds
/// there (as "<case>-<n>", each starting with its selector byte) and exits. When KESTROVA_FUZZ_CHECK_SEEDS
/// names a directory of seeds (written by another process), loads each of them, prints per case how many
/// loaded, were refused in the body and were refused at the header, and exits with status 1 when a seed was
/// refused at the header (magic, version, class name, context id or, for bootstrap cache files, their
/// parameters) or a case has no seed. Otherwise silences the library's own messages on std::cout and
/// std::cerr (loads of bad data explain themselves at length) unless KESTROVA_FUZZ_VERBOSE is set.
void initialise(const std::vector<FuzzCase>& cases);

/// tests/fixtures of the source tree, absolute (tables and records a target may take as seeds besides its
/// own), found when the target runs as the tests find it (kestrova::testenv::sourceDir()): no object holds the
/// checkout's path, so that the targets compile alike in every clone.
std::string fixturesDir();

} // namespace kestrova::fuzz

/// Defines the libFuzzer entry points of a target whose cases come from casesFunction().
#define KESTROVA_FUZZ_TARGET(casesFunction)                                                                  \
  extern "C" int LLVMFuzzerInitialize(int*, char***)                                                         \
  {                                                                                                          \
    ::kestrova::fuzz::initialise(casesFunction());                                                           \
    return 0;                                                                                                \
  }                                                                                                          \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)                          \
  {                                                                                                          \
    ::kestrova::fuzz::runCase(casesFunction(), data, size);                                                  \
    return 0;                                                                                                \
  }

#endif // KESTROVA_TESTS_FUZZ_FUZZSUPPORT_H_
