// A plaintext tile loads only into a context with its context's id, as a
// ciphertext does: every road that loads a PTile (a stream, a file, the
// registry, a storage, a tile tensor that holds it) refuses one of another
// context, for two contexts of one backend and for two schemes of one
// library, and leaves its target as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/openfhe/OpenFheBgvContext.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/Saveable.h"
#include "math/PTileTensor.h"
#include "math/TTShape.h"
#include "support/ShapeFixtures.h"
#include "support/CerrCapture.h"
#include "support/SavedBytes.h"
#include "support/ScratchDir.h"
#include "support/SmallSealContext.h"
#include "support/TextMatchers.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

// The result is returned as the base HeContext so that factories of different backends fit the one
// function type that Pair holds. init runs here, before anything can encode with the context or
// ask for its slots.
template <class C>
std::shared_ptr<HeContext> initialised(const HeConfigRequirement& req)
{
  auto he = std::make_shared<C>();
  he->init(req);
  return he;
}

// The sizes are those of the CKKS context it is paired with, so the two differ in scheme rather
// than in shape. The modulus 12289 is a prime equal to 3 * 4096 + 1, the form that packing
// integers into BGV slots calls for. Those slots hold integers modulo that prime and not complex
// numbers, and conjugation is switched off.
HeConfigRequirement bgvRequirement()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 40, 10);
  req.plaintextModulus = 12289;
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  return req;
}

// Holds factories and not contexts, so the contexts of a pair are built only when the loop reaches
// it.
struct Pair
{
  const char* name;
  std::function<std::shared_ptr<HeContext>()> source, target;
};

// A plaintext of he holding {value, 2}.
PTile plaintext(const HeContext& he, double value)
{
  PTile p(he);
  Encoder(he).encode(p, std::vector<double>{value, 2});
  return p;
}

// A one-tile tensor holding p.
PTileTensor tensorOf(const HeContext& he, const PTile& p)
{
  // Two values in a tile of 1 by slotCount fill a single tile, so the vector must hold exactly one
  // plaintext, and p is that tile.
  return PTileTensor::internalCreateFromPTileVector(he, completeShape({1, 2}, {1, he.slotCount()}),
                                                   {p});
}

// bytes with the context id of their first header set to id (what an input
// whose outer object belongs to the target holds).
std::string withOuterId(std::string bytes, int id)
{
  // The header is read as a four-byte length at offset 8, that many bytes from offset 12, and then
  // the id. With a length of 11, the id takes bytes 23 to 26. The headers of objects nested
  // further in are not touched, so a tile inside a tensor keeps the id of its source.
  int32_t length = 0;
  std::memcpy(&length, bytes.data() + 8, sizeof length);
  std::memcpy(&bytes[12 + length], &id, sizeof id);
  return bytes;
}

} // namespace

TEST(ForeignPlaintextsTest, EveryRoadRefusesAPlaintextOfAnotherContext)
{
  const fs::path dir = uniqueScratch("foreign_plaintexts_");
  // The first and last pairs set up both sides alike, so nothing but the context id can give the
  // plaintext away. The middle pair also differs in scheme.
  const std::vector<Pair> pairs = {
      {"SEAL CKKS into another SEAL CKKS",
       []() -> std::shared_ptr<HeContext> { return makeSmallSealContext(); },
       []() -> std::shared_ptr<HeContext> { return makeSmallSealContext(); }},
      {"OpenFHE CKKS into OpenFHE BGV",
       [] { return initialised<OpenFheCkksContext>(HeConfigRequirement::insecure(512, 2, 40, 10)); },
       [] { return initialised<OpenFheBgvContext>(bgvRequirement()); }},
      {"mockup into another mockup",
       [] { return initialised<MockupContext>(HeConfigRequirement::insecure(16, 2, 30, 10)); },
       [] { return initialised<MockupContext>(HeConfigRequirement::insecure(16, 2, 30, 10)); }},
  };

  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    std::shared_ptr<HeContext> source = pair.source();
    std::shared_ptr<HeContext> target = pair.target();
    // The rest of the test rests on this: with equal ids there would be no mismatch to refuse.
    ASSERT_NE(source->getContextId(), target->getContextId());
    const PTile foreign = plaintext(*source, 0.25);
    const std::string tileBytes = saved(foreign);
    // A tensor the target would take but for the plaintext in it.
    const std::string tensorBytes =
        withOuterId(saved(tensorOf(*source, foreign)), target->getContextId());
    // The targets hold 5 and 6 where the foreign plaintext holds 0.25, so a load that overwrote
    // one of them would show in its saved bytes.
    PTile tileTarget = plaintext(*target, 5);
    PTileTensor tensorTarget = tensorOf(*target, plaintext(*target, 6));
    // Opened on the scratch directory itself, so a file written there directly can be loaded
    // through the storage by its bare name.
    FileStorage storage(dir.string(), false);

    // The tensor flag picks which bytes are the input, and the file flag says whether they are put
    // on disk first. Each load is handed the path, and the roads that read a stream ignore it.
    struct Case
    {
      const char* road;
      bool tensor;
      bool file;
      std::function<void(const std::string& file)> load;
    };
    // Built anew for each pair, because the lambdas refer to the bytes, targets and storage of the
    // current pair.
    const std::vector<Case> cases = {
        {"loadPTile", false, false,
         [&](const std::string&) {
           std::istringstream in(tileBytes);
           loadPTile(*target, in);
         }},
        {"loadPTileFromFile", false, true,
         [&](const std::string& f) { loadPTileFromFile(*target, f); }},
        {"PTile::load", false, false,
         [&](const std::string&) {
           std::istringstream in(tileBytes);
           tileTarget.load(in);
         }},
        {"PTile::loadFromFile", false, true, [&](const std::string& f) { tileTarget.loadFromFile(f); }},
        {"Saveable::load", false, false,
         [&](const std::string&) {
           std::istringstream in(tileBytes);
           Saveable::load(*target, in);
         }},
        {"Saveable::loadFromFile", false, true,
         [&](const std::string& f) { Saveable::loadFromFile(*target, f); }},
        {"FileStorage::load", false, true,
         [&](const std::string& f) { storage.load(*target, fs::path(f).filename().string()); }},
        {"PTileTensor::load", true, false,
         [&](const std::string&) {
           std::istringstream in(tensorBytes);
           tensorTarget.load(in);
         }},
        {"PTileTensor::loadFromFile", true, true,
         [&](const std::string& f) { tensorTarget.loadFromFile(f); }},
        {"Saveable::load of a PTileTensor", true, false,
         [&](const std::string&) {
           std::istringstream in(tensorBytes);
           Saveable::load(*target, in);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.road);
      // The number goes up for the stream roads too, so loadPTileFromFile, the second case, reads
      // p1 although no p0 was written.
      const fs::path file = dir / (std::string("p") + std::to_string(n++));
      // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
      // before the load opens the file.
      if (c.file)
        std::ofstream(file, std::ios::binary) << (c.tensor ? tensorBytes : tileBytes);
      // Both targets are recorded whichever road is taken, so a load that changed the wrong one is
      // noticed as well.
      const std::string tileBefore = saved(tileTarget);
      const std::string tensorBefore = saved(tensorTarget);
      std::string err;
      {
        // Holds back what the load prints to the error stream, and ends with this block, before
        // the checks report anything.
        CerrCapture quiet;
        err = messageOf<std::runtime_error>([&] { c.load(file.string()); });
      }
      // The class named is PTile on the tensor roads too. Their outer id was rewritten to the
      // target's, so the refusal has to come from the tile inside and not from the tensor's own
      // header.
      EXPECT_TRUE(HasSubstr(err, "loading failed due to mismatching contexts. The input of class "
                                 "PTile belongs to the context with id " +
                                     std::to_string(source->getContextId()) +
                                     ", but the PTile in memory belongs to the context with id " +
                                     std::to_string(target->getContextId()) + "."))
          << err;
      if (c.file) {
        EXPECT_TRUE(HasSubstr(err, "from file " + file.string())) << err;
      }
      EXPECT_EQ(saved(tileTarget), tileBefore);
      EXPECT_EQ(saved(tensorTarget), tensorBefore);
    }
    // The next pair counts from p0 again, so it starts with an empty directory and finds no file
    // of this one.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  fs::remove_all(dir);
}
