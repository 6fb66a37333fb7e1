// Every entry that loads a saved object from a file, or saves one to a file,
// names the class, the file and the cause when it refuses, whichever entry the
// caller used (a member, a free function by class, the registry, a storage),
// and leaves its target, or the file saved earlier, as it was.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/SavedBytes.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<MockupContext> newMockup()
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(16, 2, 30, 10));
  return he;
}

std::string contentOf(const fs::path& p)
{
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes)
{
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The error text of f, which must throw a standard exception.
std::string refusalOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "not refused";
  return "";
}

// The objects of one context that the rows load and save.
struct Objects
{
  std::shared_ptr<MockupContext> he;
  CTile ctile;
  PTile ptile;
  CTileTensor tensor;

  explicit Objects(double value) : he(newMockup()), ctile(*he), ptile(*he), tensor(*he)
  {
    Encoder enc(*he);
    enc.encodeEncrypt(ctile, std::vector<double>{value, 2});
    enc.encode(ptile, std::vector<double>{value, 3});
    DoubleTensor vals(std::vector<int>{1, 2});
    vals.at(0, 0) = value;
    vals.at(0, 1) = 4;
    TTEncoder(*he).encodeEncrypt(tensor, TTShape(std::vector<int>{1, 16}), vals);
  }
};

// A row: an entry that loads a file into a target of `mine`'s context.
struct LoadRow
{
  const char* name;
  // The class the refusal names once the file says it.
  std::string cls;
  // The class named when the file is empty: the one the entry asks for ("":
  // none, "a saved object").
  std::string expected;
  // What the cause says was being read.
  std::string what;
  // The saved object of the row's class of a context's objects.
  std::function<std::string(const Objects&)> saved;
  // Loads the file at the path.
  std::function<void(const std::string&)> load;
  // The target's state (its saved bytes); empty for the entries without one.
  std::function<std::string()> target;
};

} // namespace

TEST(RefusedFilesTest, EveryFileLoaderNamesClassFileAndCause)
{
  const fs::path dir = uniqueScratch("refused_files_");
  Objects mine(1), theirs(7);
  const HeContext& he = *mine.he;
  FileStorage storage(dir.string(), false);

  // Targets of the member loaders, already holding values of their own.
  CTile ctileTarget = mine.ctile;
  PTile ptileTarget = mine.ptile;
  CTileTensor tensorTarget = mine.tensor;
  auto secretKeyOf = [](const Objects& o) {
    std::ostringstream out;
    o.he->saveSecretKey(out);
    return out.str();
  };
  auto ctileOf = [](const Objects& o) { return saved(o.ctile); };
  auto ptileOf = [](const Objects& o) { return saved(o.ptile); };
  auto tensorOf = [](const Objects& o) { return saved(o.tensor); };
  const std::string anObject = "a saved object";

  const std::vector<LoadRow> rows = {
      {"CTile::loadFromFile", "CTile", "CTile", anObject, ctileOf,
       [&](const std::string& f) { ctileTarget.loadFromFile(f); },
       [&] { return saved(ctileTarget); }},
      {"loadCTileFromFile", "CTile", "CTile", anObject, ctileOf,
       [&](const std::string& f) { loadCTileFromFile(he, f); }, nullptr},
      {"PTile::loadFromFile", "PTile", "PTile", anObject, ptileOf,
       [&](const std::string& f) { ptileTarget.loadFromFile(f); },
       [&] { return saved(ptileTarget); }},
      {"loadPTileFromFile", "PTile", "PTile", anObject, ptileOf,
       [&](const std::string& f) { loadPTileFromFile(he, f); }, nullptr},
      {"CTileTensor::loadFromFile", "CTileTensor", "CTileTensor", anObject, tensorOf,
       [&](const std::string& f) { tensorTarget.loadFromFile(f); },
       [&] { return saved(tensorTarget); }},
      {"loadCTileTensorFromFile", "CTileTensor", "CTileTensor", anObject, tensorOf,
       [&](const std::string& f) { loadCTileTensorFromFile(he, f); }, nullptr},
      {"Saveable::loadFromFile", "CTile", "", anObject, ctileOf,
       [&](const std::string& f) { Saveable::loadFromFile(he, f); }, nullptr},
      {"FileStorage::load", "CTile", "", anObject, ctileOf,
       [&](const std::string& f) { storage.load(he, fs::path(f).filename().string()); },
       nullptr},
      {"HeContext::loadSecretKeyFromFile", "SECRETKEY", "SECRETKEY", "a secret key",
       secretKeyOf,
       [&](const std::string& f) {
         // Into a context that holds only the public part of mine.
         std::stringstream pub;
         he.save(pub);
         loadHeContext(pub)->loadSecretKeyFromFile(f);
       },
       nullptr},
  };

  enum Failure
  {
    CUT,
    EMPTY,
    ANOTHER_CONTEXT
  };
  const std::vector<std::pair<const char*, Failure>> failures = {
      {"cut file", CUT}, {"empty file", EMPTY}, {"another context", ANOTHER_CONTEXT}};

  int n = 0;
  for (const LoadRow& row : rows) {
    for (const auto& [failureName, failure] : failures) {
      SCOPED_TRACE(std::string(row.name) + ", " + failureName);
      const fs::path file = dir / ("f" + std::to_string(n++));
      const std::string mineBytes = row.saved(mine);
      writeFile(file, failure == CUT     ? mineBytes.substr(0, mineBytes.size() / 2)
                      : failure == EMPTY ? std::string()
                                         : row.saved(theirs));
      const std::string before = row.target ? row.target() : "";
      std::string err;
      {
        CerrCapture quiet;
        err = refusalOf([&] { row.load(file.string()); });
      }
      const std::string cls = failure == EMPTY ? row.expected : row.cls;
      // The line that names them (a tensor adds the part that failed).
      const std::string line = "\nWhile loading " +
                               (cls.empty() ? "a saved object" : "an object of class " + cls) +
                               " from file " + file.string();
      EXPECT_TRUE(endsWith(err, line + ".") || endsWith(err, line + ", in its part of class CTile."))
          << err;
      if (failure == ANOTHER_CONTEXT) {
        EXPECT_TRUE(HasSubstr(err, "loading failed due to mismatching contexts. The input of "
                                   "class " +
                                       row.cls + " belongs to the context with id " +
                                       std::to_string(theirs.he->getContextId())))
            << err;
      } else {
        EXPECT_TRUE(HasSubstr(err, "Failed to load " + row.what + " from file " + file.string() +
                                       ": the file ends early or cannot be read"))
            << err;
      }
      EXPECT_FALSE(HasSubstr(err, "basic_ios")) << err;
      if (row.target) {
        EXPECT_EQ(row.target(), before);
      }
    }
  }
  fs::remove_all(dir);
}

namespace {

// Lowers the soft limit on the size of the files this process writes and
// ignores the signal that passing it raises, while it lives.
class FileSizeLimit
{
public:
  explicit FileSizeLimit(rlim_t bytes)
  {
    oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lower = old;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit()
  {
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  struct rlimit old;
  void (*oldHandler)(int);
};

struct SaveRow
{
  const char* name;
  std::string cls;
  // Saves to the path.
  std::function<void(const std::string&)> save;
  // True for the entries that never replace a file (tried at a new path).
  bool fresh;
};

} // namespace

TEST(RefusedFilesTest, EveryFileSaverNamesClassFileAndCause)
{
  const fs::path dir = uniqueScratch("refused_saves_");
  Objects mine(1);
  FileStorage storage(dir.string(), false);
  const std::vector<SaveRow> rows = {
      {"Saveable::saveToFile", "CTile", [&](const std::string& f) { mine.ctile.saveToFile(f); },
       false},
      {"HeContext::saveToFile", "HeContext", [&](const std::string& f) { mine.he->saveToFile(f); },
       false},
      {"HeContext::saveSecretKeyToFile", "SECRETKEY",
       [&](const std::string& f) { mine.he->saveSecretKeyToFile(f); }, false},
      {"FileStorage::save", "CTile",
       [&](const std::string& f) { storage.save(mine.ctile, fs::path(f).filename().string()); },
       true},
  };
  int n = 0;
  for (const SaveRow& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir / ("s" + std::to_string(n++));
    std::string earlier;
    if (!row.fresh) {
      row.save(file.string());
      earlier = contentOf(file);
    }
    std::string err;
    std::string printed;
    {
      // Smaller than any header: the first write is refused.
      FileSizeLimit limit(16);
      CerrCapture cerr;
      err = refusalOf([&] { row.save(file.string()); });
      printed = cerr.str();
    }
    EXPECT_EQ(err, "Failed to write file " + file.string() +
                       ": File too large\nWhile saving an object of class " + row.cls +
                       " to file " + file.string() + ".");
    // The cause is in the error, not on the error stream.
    EXPECT_EQ(printed, "");
    if (row.fresh) {
      EXPECT_FALSE(fs::exists(file));
      // Nothing of the refused save stands in the way of the next.
      row.save(file.string());
      EXPECT_EQ(contentOf(file), saved(mine.ctile));
    } else {
      EXPECT_EQ(contentOf(file), earlier);
    }
  }
  // The files above, and no temporary.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
    ++entries;
  EXPECT_EQ(entries, static_cast<int>(rows.size()));
  fs::remove_all(dir);
}
