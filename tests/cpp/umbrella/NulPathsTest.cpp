// Every function of the library that takes a file or directory path refuses
// one that holds a NUL byte, and reads, writes, creates and removes nothing:
// the system calls would see the path cut at the NUL, so "dir/report.bin\0.enc"
// would name dir/report.bin. Each row is called with such paths while the cut
// path holds nothing, a file or a directory with a file in it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeProfile.h"
#include "ai/PlainModel.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/decision_tree/DTree.h"
#include "ai/nn/H5Parser.h"
#include "ai/nn/NeuralNetJsonParser.h"
#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "circuit/CtxtCacheDisk.h"
#include "db/Field.h"
#include "er/RecordLinkageManager.h"
#include "hebase/CTile.h"
#include "hebase/InternalFlags.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/DirUtils.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/SortNetwork.h"
#include "math/TTConvConfig.h"
#include "math/bootstrap/seal/BootstrapCacheFile.h"
#include "support/BootstrapLinearSupport.h"
#include "support/CutPaths.h"
#include "support/ErTestSetup.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

// The path travels as a std::string, which carries its length and so keeps the NUL and the tail.
// Passed as a C string it would arrive already cut, and there would be nothing to refuse.
struct PathTaker
{
  const char* name;
  std::function<void(const std::string&)> call;
};

} // namespace

// Runs each taker against each plant and each tail, in a directory of its own. A call passes when
// its error names the NUL and the directory tree is the same before and after.
TEST(NulPathsTest, EveryPathTakerRefusesAPathHoldingANul)
{
  const fs::path scratch = uniqueScratch("nul_paths_");
  // These objects are built once and shared by the rows through references, so they must outlive
  // the list of takers.
  std::shared_ptr<MockupContext> he = mockupContext(16);
  CTile ctile(*he);
  Field field(*he);
  PlainModelHyperParams hyperParams;
  HeProfile profile;
  DoubleTensor matrix(std::vector<int>{2, 2});
  SortNetwork sortNetwork;
  DTree tree(*he);
  TensorCircuit circuit{TensorCircuitConfig()};
  er::RecordLinkageManager records(er::plantedErConfig());
  // The write and read rows of the bootstrap cache use the same key.
  const BootstrapCacheKey cacheKey{BootstrapCacheKind::FFT_COEF2SLOT, 3, 0.5};

  // Constructors count as takers too and mostly run on a temporary. Where the path is the sole
  // argument the object gets a name, because a statement such as H5Parser(p); would declare a
  // variable p instead of passing the path.
  const std::vector<PathTaker> takers = {
      {"Saveable::saveToFile", [&](const std::string& p) { ctile.saveToFile(p); }},
      {"Saveable::loadFromFile", [&](const std::string& p) { ctile.loadFromFile(p); }},
      {"HeContext::saveToFile", [&](const std::string& p) { he->saveToFile(p); }},
      {"HeContext::loadFromFile", [&](const std::string& p) { MockupContext().loadFromFile(p); }},
      {"loadHeContextFromFile", [&](const std::string& p) { loadHeContextFromFile(p); }},
      {"HeContext::saveSecretKeyToFile", [&](const std::string& p) { he->saveSecretKeyToFile(p); }},
      {"HeContext::loadSecretKeyFromFile",
       [&](const std::string& p) { he->loadSecretKeyFromFile(p); }},
      {"Field::saveToFile", [&](const std::string& p) { field.saveToFile(p); }},
      {"Field::loadFromFile", [&](const std::string& p) { field.loadFromFile(p); }},
      {"FileStorage, creating", [&](const std::string& p) { FileStorage(p, true); }},
      {"FileStorage, existing", [&](const std::string& p) { FileStorage(p, false); }},
      {"createSafeDir", [&](const std::string& p) { createSafeDir(p); }},
      {"CtxtCacheDisk", [&](const std::string& p) { circuit::CtxtCacheDisk(*he, p); }},
      {"JsonBasedParameters::save", [&](const std::string& p) { hyperParams.save(p); }},
      {"JsonBasedParameters::load", [&](const std::string& p) { hyperParams.load(p); }},
      {"InternalFlags", [&](const std::string& p) { InternalFlags flags(p); }},
      {"HeProfile::toJsonFile", [&](const std::string& p) { profile.toJsonFile(p); }},
      {"HeProfile::fromJsonFile", [&](const std::string& p) { profile.fromJsonFile(p); }},
      {"TextIoUtils::writeMatrixToCsv",
       [&](const std::string& p) { TextIoUtils::writeMatrixToCsv(matrix, p); }},
      {"TextIoUtils::readMatrixFromCsvFile",
       [&](const std::string& p) { TextIoUtils::readMatrixFromCsvFile(p, false); }},
      {"AnalysisDataPlain", [&](const std::string& p) { AnalysisDataPlain(p, true); }},
      {"RecordLinkageManager::initRecordsFromFile",
       [&](const std::string& p) { records.initRecordsFromFile(p); }},
      {"SortNetwork::loadFromTxt", [&](const std::string& p) { sortNetwork.loadFromTxt(p); }},
      {"DTree::initFromJsonFile", [&](const std::string& p) { tree.initFromJsonFile(p); }},
      {"PlainModel::create", [&](const std::string& p) { PlainModel::create(hyperParams, {p}); }},
      {"H5Parser", [&](const std::string& p) { H5Parser parser(p); }},
      {"NeuralNetOnnxParser",
       [&](const std::string& p) {
         NeuralNetOnnxParser parser(p, false, circuit, false, VERBOSITY_NONE);
       }},
      {"NeuralNetJsonParser::loadArchFromFile",
       [&](const std::string& p) { NeuralNetJsonParser::loadArchFromFile(p, circuit); }},
      {"BootstrapCacheFile::write",
       [&](const std::string& p) {
         // The callback writes no body, since only the handling of the path matters in this row.
         BootstrapCacheFile::write(p, *he, 16, cacheKey, [](std::ostream&) { return int32_t(0); });
       }},
      {"BootstrapCacheFile::read",
       [&](const std::string& p) {
         // The callback reads nothing. Where the cut path is empty, a read would fail anyway, so
         // it is the text of the error that shows the NUL was the cause.
         BootstrapCacheFile::read(p, *he, 16, cacheKey, 1, [](std::istream&, int32_t) {});
       }},
      {"TTConvConfig::validateLazyLoadFileName",
       [&](const std::string& p) { TTConvConfig::validateLazyLoadFileName(p); }},
  };

  // Counts across all three loops, so no two combinations share a directory: the first taker with
  // the first plant uses 0, 1 and 2 for the three tails, and its second plant starts at 3.
  int n = 0;
  for (const PathTaker& taker : takers) {
    for (const CutPathPlant& plant : cutPathPlants()) {
      // The first tail gives the whole string a .json ending, which a check of the extension alone
      // would accept. The second puts further directories after the NUL, so the last component
      // looks harmless by itself. The empty one leaves the NUL as the last character.
      for (const char* tail : {".json", "/elsewhere/x.json", ""}) {
        SCOPED_TRACE(std::string(taker.name) + ", " + plant.name + " at the cut path, tail \"" +
                     std::string(tail) + "\"");
        const fs::path dir = scratch / std::to_string(n++);
        fs::create_directory(dir);
        // Puts the plant exactly where a system call would end up if it stopped at the NUL, so
        // that a read, an overwrite or a removal there would have something to act on.
        plant.plant(dir / "cut");
        // Taken after planting and before the call, so the plant itself does not count as a
        // change.
        const auto before = treeOf(dir);
        // The NUL is added as a string of length one, because the literal "\0" would be taken as
        // an empty C string and add nothing. With the tail .json the path is six characters longer
        // than the cut path: the NUL and the five of the tail.
        const std::string path = (dir / "cut").string() + std::string(1, '\0') + std::string(tail);
        // The refusal reaches the caller as it is, or inside the report of the
        // model factory, which tells what each model type said. It names the
        // path up to the NUL at least (a lazy-load name is looked at component
        // by component).
        const std::string error = errorOf([&] { taker.call(path); });
        // The error must show the NUL as the four visible characters \x00. The comparison stops
        // there, so the tail may be reported or left out. A plain complaint about a missing or
        // malformed file does not satisfy it.
        EXPECT_TRUE(
            HasSubstr(error, "embedded null byte in path " + (dir / "cut").string() + "\\x00"));
        // Checked even though the call failed, since a taker could create, change or remove
        // something before it refuses.
        EXPECT_EQ(treeOf(dir), before);
      }
    }
  }
  fs::remove_all(scratch);
}
