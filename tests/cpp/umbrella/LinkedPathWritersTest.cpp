// Every writer of a path that its caller gives, across the library: a
// symbolic link planted at the path is refused and left as it is, a hard link
// is replaced by a new file (or refused by the writers that never replace),
// and the file the link points to keeps its content.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/PlainModelHyperParams.h"
#include "circuit/RunTestUtils.h"
#include "circuit/Runner.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/bootstrap/seal/BootstrapCacheFile.h"
#include "support/BootstrapLinearSupport.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using kestrova::circuit::Runner;
namespace fs = std::filesystem;

namespace {

std::string contentOf(const fs::path& p)
{
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Writer
{
  const char* name;
  // Writes the file at the path.
  std::function<void(const std::string&)> write;
  // What a write at a fresh path holds ("" when the row checks it itself).
  std::function<std::string()> expected;
  // True for the writers that never replace a file (a hard link included).
  bool neverReplaces;
  // False when two writes differ (the runner's timings).
  bool sameBytesEachTime = true;
};

} // namespace

TEST(LinkedPathWritersTest, PlantedLinksAreNeverWrittenThrough)
{
  ProfilingGuard guard;
  const fs::path dir = uniqueScratch("linked_writers_");
  std::shared_ptr<MockupContext> he = mockupContext(16);

  PlainModelHyperParams hyperParams;
  DoubleTensor matrix(std::vector<int>{2, 3});
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      matrix.at(i, j) = i * 3 + j + 0.5;

  // The runner writes its statistics after a run of a negation circuit.
  CircuitContext rec;
  rec.imitate(*he);
  Runner runner(*he, negationCircuit(rec));
  CTile input(*he);
  Encoder(*he).encodeEncrypt(input, std::vector<double>{2});
  Runner::profilingTime = 100;

  const BootstrapCacheKey cacheKey{BootstrapCacheKind::FFT_COEF2SLOT, 3, 0.5};
  FileStorage storage(dir.string(), false);

  const std::vector<Writer> writers = {
      {"JsonBasedParameters::save", [&](const std::string& p) { hyperParams.save(p); },
       [&] {
         std::ostringstream s;
         hyperParams.save(s);
         // The file form is the stream form's JSON, indented by four.
         return nlohmann::json::parse(s.str()).dump(4) + "\n";
       },
       false},
      {"TextIoUtils::writeMatrixToCsv",
       [&](const std::string& p) { TextIoUtils::writeMatrixToCsv(matrix, p); },
       [&] {
         std::ostringstream s;
         TextIoUtils::writeMatrixToCsv(matrix, s);
         return s.str();
       },
       false},
      {"Runner statistics file",
       [&](const std::string& p) {
         Runner::timeStatsFile = p;
         runner.clearAfterRun();
         runner.setByLabelCopy("x", input);
         runner.run();
       },
       nullptr, false, false},
      {"BootstrapCacheFile::write",
       [&](const std::string& p) {
         BootstrapCacheFile::write(p, *he, 16, cacheKey, [](std::ostream& out) {
           out << "body";
           return int32_t(1);
         });
       },
       nullptr, false},
      {"Saveable::openBinaryOfstream",
       [&](const std::string& p) {
         std::unique_ptr<SafeFileWriter> out = Saveable::openBinaryOfstream(p);
         *out << "saved bytes";
         out->commit();
       },
       [] { return std::string("saved bytes"); }, false},
      {"FileStorage buffer",
       [&](const std::string& p) {
         Buffer b = storage.openForWrite(fs::path(p).filename().string());
         b.out() << "buffer bytes";
         b.close();
       },
       [] { return std::string("buffer bytes"); }, true},
  };

  int n = 0;
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    const std::string tag = std::to_string(n++);
    const fs::path fresh = dir / ("fresh" + tag);
    const fs::path target = dir / ("target" + tag);
    const fs::path symlink = dir / ("symlink" + tag);
    const fs::path hardlink = dir / ("hardlink" + tag);
    std::ofstream(target) << "keep";
    fs::create_symlink(target, symlink);
    fs::create_hard_link(target, hardlink);

    w.write(fresh.string());
    const std::string written = contentOf(fresh);
    EXPECT_FALSE(written.empty());
    if (w.expected) {
      EXPECT_EQ(written, w.expected());
    }

    // A symbolic link: refused, the link and its target as they were.
    const std::string refusal = errorOf([&] { w.write(symlink.string()); });
    EXPECT_TRUE(HasSubstr(refusal, symlink.string())) << refusal;
    EXPECT_TRUE(fs::is_symlink(symlink));
    EXPECT_EQ(contentOf(target), "keep");

    // A hard link: replaced by a file of its own, or refused.
    if (w.neverReplaces) {
      EXPECT_TRUE(HasSubstr(errorOf([&] { w.write(hardlink.string()); }), "already exists"));
      EXPECT_EQ(contentOf(hardlink), "keep");
      EXPECT_EQ(fs::hard_link_count(target), 2u);
    } else {
      w.write(hardlink.string());
      EXPECT_EQ(fs::hard_link_count(target), 1u);
      if (w.sameBytesEachTime) {
        EXPECT_EQ(contentOf(hardlink), written);
      } else {
        EXPECT_NE(contentOf(hardlink), "keep");
      }
    }
    EXPECT_EQ(contentOf(target), "keep");
  }
  // Nothing but the files above: no temporary left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
    ++entries;
  EXPECT_EQ(entries, 4 * static_cast<int>(writers.size()));
  fs::remove_all(dir);
}
