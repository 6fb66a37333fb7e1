// Input that the library refuses where it enters: bad scales, crafted saved
// contexts and simulated objects, rotation lists that would make a loaded
// context expensive, secret-key files behind symbolic links or cut short, and
// a second initialisation for generic packing.

#include <gtest/gtest.h>

#include "support/ScratchDir.h"
#include "support/SmallSealContext.h"
#include "support/TextMatchers.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/latticpp/Latticpp.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/openfhe/OpenFheBgvContext.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

std::shared_ptr<MockupContext> makeMockup(int slots = 16, int depth = 3)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 30, 10));
  return he;
}

// The start of a saved mockup context with the given requirement: everything
// a load reads before the requirement is checked.
std::string savedMockupContextStart(const HeConfigRequirement& req, int contextId,
                                    double defaultScale)
{
  std::stringstream out;
  SaveableHeader("HeContext", contextId).save(out);
  BinIoUtils::writeString(out, "Mockup_Mockup");
  BinIoUtils::writeDouble(out, defaultScale);
  BinIoUtils::writeInt32(out, DEVICE_CPU);
  BinIoUtils::writeInt32(out, 0);
  BinIoUtils::writeBool(out, false);
  req.save(out);
  return out.str();
}

// A saved simulated ciphertext or plaintext record.
std::string savedMockupRecord(int chainIndex, double scale, std::size_t count, bool cipher)
{
  std::stringstream out;
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeDouble(out, scale);
  if (cipher) {
    BinIoUtils::writeSizeT(out, count);
    for (std::size_t i = 0; i < 2 * count; ++i)
      BinIoUtils::writeLongDouble(out, 1.0L);
  } else {
    BinIoUtils::writeComplexLongDoubleVector(
        out, std::vector<std::complex<long double>>(count, 1.0L));
  }
  return out.str();
}

} // namespace

TEST(InputChecksTest, NonFiniteAndNonPositiveScalesAreRefused)
{
  auto he = makeMockup();
  Encoder enc(*he);
  CTile c(*he);
  PTile p(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2}, -1);
  enc.encode(p, std::vector<double>{1, 2}, -1);
  const double cScale = c.getScale(), pScale = p.getScale(), ctxScale = he->getDefaultScale();
  for (double bad : {NaN, Inf, -Inf, 0.0, -1.0, -0.0}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>([&] { c.setScale(bad); }), "Invalid scale"));
    EXPECT_THROW(p.setScale(bad), std::invalid_argument);
    EXPECT_THROW(he->setDefaultScale(bad), std::invalid_argument);
    if (bad != -1.0) { // the encoder's reset
      EXPECT_THROW(enc.setDefaultScale(bad), std::invalid_argument);
    }
  }
  EXPECT_EQ(c.getScale(), cScale);
  EXPECT_EQ(p.getScale(), pScale);
  EXPECT_EQ(he->getDefaultScale(), ctxScale);
  // Good scales still pass.
  c.setScale(4.0);
  he->setDefaultScale(1e-3);
  EXPECT_EQ(c.getScale(), 4.0);
  EXPECT_EQ(he->getDefaultScale(), 1e-3);
}

// An encoder's default scale of -1 is the reset, as restoreDefaultScale():
// the SEAL encoder goes back to the context's scale of each chain index, the
// mockup's to 1. Every other scale below 1 is refused and changes nothing.
TEST(InputChecksTest, EncoderDefaultScaleOfMinusOneIsTheReset)
{
  auto mockup = makeMockup();
  auto seal = makeSmallSealContext();
  for (HeContext* he : std::vector<HeContext*>{mockup.get(), seal.get()}) {
    SCOPED_TRACE(he->getSchemeName());
    Encoder restored(*he);
    restored.restoreDefaultScale();
    Encoder enc(*he);
    enc.setDefaultScale(1024.0);
    for (double bad : {-2.0, -0.5, 0.5, 0.999}) {
      SCOPED_TRACE(bad);
      EXPECT_THROW(enc.setDefaultScale(bad), std::invalid_argument);
      EXPECT_EQ(enc.getDefaultScale(0), 1024.0);
    }
    enc.setDefaultScale(-1);
    for (int c = 0; c <= he->getTopChainIndex(); ++c)
      EXPECT_EQ(enc.getDefaultScale(c), restored.getDefaultScale(c));
  }
  Encoder enc(*seal);
  enc.setDefaultScale(-1);
  EXPECT_EQ(enc.getDefaultScale(1), seal->getAccurateScale(1));
}

TEST(InputChecksTest, CraftedMockupContextsAreRefusedAtLoad)
{
  // The helper writes what a real save writes.
  auto real = makeMockup(16, 3);
  std::stringstream saved;
  real->save(saved);
  const HeConfigRequirement good = real->getHeConfigRequirement();
  const std::string start = savedMockupContextStart(good, real->getContextId(), real->getDefaultScale());
  ASSERT_EQ(saved.str().substr(0, start.size()), start);

  struct Case
  {
    const char* name;
    void (*edit)(HeConfigRequirement&);
    const char* text;
  };
  const std::vector<Case> cases = {
      {"negative depth", [](HeConfigRequirement& r) { r.multiplicationDepth = -5; }, "multiplication depth: -5"},
      {"huge depth", [](HeConfigRequirement& r) { r.multiplicationDepth = 2147483647; }, "multiplication depth: 2147483647"},
      {"negative fractional precision", [](HeConfigRequirement& r) { r.fractionalPartPrecision = -7; }, "fractional part precision: -7"},
      {"huge integer precision", [](HeConfigRequirement& r) { r.integerPartPrecision = 1 << 30; }, "integer part precision"},
      {"security level", [](HeConfigRequirement& r) { r.securityLevel = 128; }, "security level: 128"},
      {"repeated rotation steps",
       [](HeConfigRequirement& r) {
         r.publicFunctions.setRotate(CUSTOM_ROTATIONS);
         r.publicFunctions.setRotationSteps({1, 2, 1});
       },
       "repeats an earlier step"},
      {"more steps than slots",
       [](HeConfigRequirement& r) {
         std::vector<int> steps;
         for (int i = 0; i < 17; ++i)
           steps.push_back(i);
         r.publicFunctions.setRotate(CUSTOM_ROTATIONS);
         r.publicFunctions.setRotationSteps(steps);
       },
       "more rotation steps (17) than slots (16)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HeConfigRequirement req = good;
    k.edit(req);
    std::stringstream in(savedMockupContextStart(req, 77, 1.0) + saved.str().substr(start.size()));
    MockupContext target;
    std::string err = errorOf([&] { target.load(in); });
    EXPECT_TRUE(HasSubstr(err, k.text));
    EXPECT_FALSE(target.isInitialized());
  }
  // A non-finite default scale in the file.
  std::stringstream nanScale(savedMockupContextStart(good, 77, NaN) + saved.str().substr(start.size()));
  MockupContext target;
  EXPECT_TRUE(HasSubstr(errorOf([&] { target.load(nanScale); }), "Invalid scale"));
  EXPECT_FALSE(target.isInitialized());
}

TEST(InputChecksTest, RotationListsThatCannotBeTabledCheaplyAreRefused)
{
  struct Case
  {
    int slots;
    std::vector<int> steps;
    const char* text; // "" when accepted
  };
  const std::vector<Case> cases = {
      {8, {1, 2, 4}, ""},
      {8, {1, -1, 3}, ""},
      {8, {1, 1}, "repeats"},
      {8, {3, 11}, "repeats"}, // equal modulo the slot count
      {8, {4, -4}, "repeats"},
      {4, {0, 1, 2, 3, 5}, "more rotation steps"},
      {1 << 20, std::vector<int>(300, 0), "Too many rotation steps"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.slots) + " slots, " + std::to_string(k.steps.size()) + " steps");
    RotateDependencyMapper m;
    std::string err = errorOf([&] { m.init(k.slots, k.steps); });
    if (*k.text == 0) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(m.isInitialized());
    } else {
      EXPECT_TRUE(HasSubstr(err, k.text));
      EXPECT_FALSE(m.isInitialized());
    }
  }
  // Tables that are built, also when the search ends early because every
  // offset is reached, still give shortest decompositions: compared with
  // distances found here by repeated relaxation.
  const std::vector<std::pair<int, std::vector<int>>> tables = {
      {16, {1, 8, -1}}, {32, {3, -5, 7}}, {64, {1, 2, 4, 8, 16, 32, -1, -2, -4, -8, -16}}};
  for (const auto& [slots, steps] : tables) {
    std::vector<int> dist(slots, 1 << 20);
    dist[0] = 0;
    for (int round = 0; round < slots; ++round) {
      for (int o = 0; o < slots; ++o) {
        for (int st : steps) {
          const int to = ((o + st) % slots + slots) % slots;
          dist[to] = std::min(dist[to], dist[o] + 1);
        }
      }
    }
    RotateDependencyMapper m;
    m.init(slots, steps);
    for (int o = 0; o < slots; ++o) {
      EXPECT_EQ(m.getNumComposedRotations(o), dist[o]) << slots << " slots, offset " << o;
      std::vector<int> parts;
      ASSERT_TRUE(m.composeRotate(o, parts));
      EXPECT_EQ(static_cast<int>(parts.size()), dist[o]);
      long sum = 0;
      for (int x : parts)
        sum += x;
      EXPECT_EQ(((sum % slots) + slots) % slots, o);
    }
  }
}

TEST(InputChecksTest, CraftedMockupObjectsAreRefusedAndLeaveTheTargetUnchanged)
{
  auto he = makeMockup(4, 3);
  Encoder enc(*he);
  CTile c(*he);
  PTile p(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2}, -1);
  enc.encode(p, std::vector<double>{1, 2}, -1);
  struct Case
  {
    const char* name;
    int chainIndex;
    double scale;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"huge negative chain index", -804912891, 1.0, 4},
      {"chain index above the top", 4, 1.0, 4},
      {"NaN scale", 2, NaN, 4},
      {"zero scale", 2, 0.0, 4},
      {"more values than slots", 2, 1.0, 5},
      {"no values at a chain index", 2, 1.0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (bool cipher : {true, false}) {
      std::stringstream in(savedMockupRecord(k.chainIndex, k.scale, k.count, cipher));
      if (cipher)
        EXPECT_ANY_THROW(c.getImpl().load(in));
      else
        EXPECT_ANY_THROW(p.getImpl().load(in));
    }
    EXPECT_EQ(c.getChainIndex(), 3);
    EXPECT_EQ(p.getChainIndex(), 3);
    EXPECT_NEAR(enc.decryptDecodeDouble(c)[1], 2.0, 1e-9);
    EXPECT_NEAR(enc.decodeDouble(p)[1], 2.0, 1e-9);
  }

  // A plaintext of another backend is no mockup plaintext.
  auto seal = makeSmallSealContext();
  PTile sp(*seal);
  Encoder(*seal).encode(sp, std::vector<double>{5, 6}, -1);
  std::stringstream sealBytes;
  sp.getImpl().save(sealBytes);
  EXPECT_ANY_THROW(p.getImpl().load(sealBytes));
  EXPECT_NEAR(enc.decodeDouble(p)[0], 1.0, 1e-9);
  EXPECT_EQ(p.getChainIndex(), 3);

  // What a mockup object saves loads back.
  std::stringstream round;
  c.getImpl().save(round);
  CTile back(*he);
  back.getImpl().load(round);
  EXPECT_NEAR(enc.decryptDecodeDouble(back)[1], 2.0, 1e-9);
}

TEST(InputChecksTest, SecretKeyFilesAreOwnerOnlyAndNeverFollowLinks)
{
  auto he = makeSmallSealContext();
  fs::path dir = uniqueScratch("kestrova-sk");
  const fs::path target = dir / "precious.txt";
  {
    std::ofstream(target) << "keep me";
  }
  const fs::path link = dir / "sk.bin";
  fs::create_symlink(target, link);

  std::string err = messageOf<std::runtime_error>([&] { he->saveSecretKeyToFile(link.string()); });
  EXPECT_TRUE(HasSubstr(err, "symbolic link"));
  EXPECT_TRUE(HasSubstr(err, link.string()));
  std::ifstream check(target);
  std::string content((std::istreambuf_iterator<char>(check)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  EXPECT_TRUE(fs::is_symlink(link));

  // A new file is owner-only whatever the umask; an existing file is
  // tightened; both load back.
  const mode_t oldMask = ::umask(0);
  const fs::path fresh = dir / "fresh.bin";
  he->saveSecretKeyToFile(fresh.string());
  const fs::path wide = dir / "wide.bin";
  {
    std::ofstream(wide) << "old";
  }
  fs::permissions(wide, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  he->saveSecretKeyToFile(wide.string(), true);
  ::umask(oldMask);
  for (const fs::path& f : {fresh, wide}) {
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // A truncated key file names the file instead of the stream's own text.
  const std::uintmax_t size = fs::file_size(fresh);
  fs::resize_file(fresh, size / 2);
  std::stringstream saved;
  he->save(saved);
  auto loaded = std::dynamic_pointer_cast<SealCkksContext>(loadHeContext(saved));
  ASSERT_TRUE(loaded);
  err = messageOf<std::runtime_error>([&] { loaded->loadSecretKeyFromFile(fresh.string()); });
  EXPECT_TRUE(HasSubstr(err, "Failed to load a secret key from file " + fresh.string()));
  EXPECT_FALSE(HasSubstr(err, "basic_ios"));
  EXPECT_FALSE(loaded->hasSecretKey());
  loaded->loadSecretKeyFromFile(wide.string(), true);
  EXPECT_TRUE(loaded->hasSecretKey());
  fs::remove_all(dir);
}

namespace {

// The text of a refused scale below 1: what was refused, the scale, the limit.
std::string belowOneText(const std::string& refusal, double scale)
{
  std::ostringstream text;
  text << refusal << " " << scale << ": the smallest scale this context can encode with is 1";
  return text.str();
}

// Expects op to throw std::invalid_argument whose message starts with text.
void expectRefusal(const std::function<void()>& op, const std::string& text)
{
  const std::string err = messageOf<std::invalid_argument>(op);
  EXPECT_EQ(err.rfind(text, 0), 0u) << err;
}

// bytes with the 8 bytes of the double from replaced by those of to (once).
std::string withDoubleReplaced(std::string bytes, double from, double to)
{
  const std::string a(reinterpret_cast<const char*>(&from), sizeof from);
  const std::string b(reinterpret_cast<const char*>(&to), sizeof to);
  const std::size_t at = bytes.find(a);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find(a, at + 1), std::string::npos);
  return at == std::string::npos ? bytes : bytes.replace(at, b.size(), b);
}

} // namespace

// Below a scale of 1 the encoder rounds values times the scale to integer
// coefficients coarser than the unit: a scale near the smallest double
// decoded to NaN, and 0.001 turned [0, 1, 2] into numbers in the 1e5. The
// encoder's and the context's setters refuse such a scale, naming the scale
// and the limit. A saved context can still hold one (a deep chain saved with
// the collapsed lowest scales of earlier versions): it loads as saved, and
// encoding with it is refused at every chain index, leaving the plaintext and
// the ciphertext as they were. A scale of 1 still encodes integers.
TEST(InputChecksTest, SealEncodingRefusesScalesBelowOne)
{
  auto accurate = makeSmallSealContext();
  auto nominal = std::make_shared<SealCkksContext>();
  nominal->setUseAccurateScaling(false);
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 30, 10);
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  nominal->init(req);
  const double nominalScale = nominal->getDefaultScale();
  const int top = accurate->getTopChainIndex();
  std::ostringstream saved;
  accurate->save(saved);

  const std::vector<double> vals{0.0, 1.0, 2.0};
  for (double tiny : {5e-324, 0.001, 0.999}) {
    SCOPED_TRACE("scale " + std::to_string(tiny));
    Encoder enc(*accurate);
    expectRefusal([&] { enc.setDefaultScale(tiny); }, belowOneText("Cannot set the default scale of an encoder to", tiny));
    EXPECT_EQ(enc.getDefaultScale(top), accurate->getAccurateScale(top));
    expectRefusal([&] { nominal->setDefaultScale(tiny); },
                  belowOneText("Cannot set the default scale of a context to", tiny));
    EXPECT_EQ(nominal->getDefaultScale(), nominalScale);

    // The saved table of accurate scales is the last thing a saved context holds.
    std::string bytes = saved.str();
    const std::size_t tableAt = bytes.size() - (top + 1) * sizeof(double);
    for (int c = 0; c <= top; ++c) {
      double a;
      std::memcpy(&a, bytes.data() + tableAt + c * sizeof(double), sizeof a);
      ASSERT_EQ(a, accurate->getAccurateScale(c));
      std::memcpy(bytes.data() + tableAt + c * sizeof(double), &tiny, sizeof tiny);
    }
    std::istringstream in(bytes);
    const std::shared_ptr<HeContext> he = loadHeContext(in);
    Encoder loadedEnc(*he);
    for (int c = top; c >= 0; --c) {
      EXPECT_EQ(he->getAccurateScale(c), tiny);
      PTile p(*he);
      Encoder fresh(*he);
      fresh.setDefaultScale(std::ldexp(1.0, 30));
      fresh.encode(p, std::vector<double>{5.0}, c);
      for (auto encode : std::vector<std::function<void()>>{
               [&] { loadedEnc.encode(p, vals, c); },
               [&] { loadedEnc.encode(p, 1L, c); },
               [&] { loadedEnc.encode(p, std::vector<std::complex<double>>{{1.0, 1.0}}, c); }})
        expectRefusal(encode, belowOneText("Cannot encode at chain index " + std::to_string(c) + " with scale", tiny));
      EXPECT_NEAR(fresh.decodeDouble(p)[0], 5.0, 1e-4);
    }
    CTile cipher(*he);
    EXPECT_THROW(loadedEnc.encodeEncrypt(cipher, vals, -1), std::invalid_argument);
    EXPECT_TRUE(cipher.isEmpty());
  }
  // The limit itself: an integer constant at scale 1 is exact.
  Encoder enc(*accurate);
  enc.setDefaultScale(1.0);
  PTile p(*accurate);
  enc.encode(p, 3L, 0);
  EXPECT_NEAR(enc.decodeDouble(p)[0], 3.0, 1e-9);
}

namespace {

// A small insecure context of type T: 1024 slots, depth 2, 30 fractional and
// 10 integer bits, no rotations.
template <class T>
std::shared_ptr<T> makeSmall()
{
  HeConfigRequirement small = HeConfigRequirement::insecure(1024, 2, 30, 10);
  small.publicFunctions.setRotate(NO_ROTATIONS);
  small.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  auto he = std::make_shared<T>();
  he->init(small);
  return he;
}

} // namespace

// A CKKS tile whose scale is below 1 decrypts to garbage (5e-324 gave NaN):
// every setter of a scale on the CKKS backends refuses one with the encoder's
// wording, and leaves the tile or the context as it was. The simulating mockup
// keeps any positive scale on its tiles and context.
TEST(InputChecksTest, CkksScaleSettersRefuseScalesBelowOne)
{
  auto seal = makeSmallSealContext();
  auto openFhe = makeSmall<OpenFheCkksContext>();
  auto lattigo = makeSmall<LattigoContext>();
  // The debug context's first side accepts what its second refuses.
  auto mockup = std::make_shared<MockupContext>();
  mockup->init(seal->getHeConfigRequirement());
  const double mockupScale = mockup->getDefaultScale();
  DebugContext debug(*mockup, *seal, 1e-3, false);
  struct Backend
  {
    const char* name;
    HeContext& he;
    bool setsScaleOne; // Lattigo's tiles set no scale; the debug one compares values
  };
  for (const Backend& b : {Backend{"SEAL", *seal, true}, Backend{"OpenFHE", *openFhe, true},
                           Backend{"Lattigo", *lattigo, false}, Backend{"debug over SEAL", debug, false}}) {
    SCOPED_TRACE(b.name);
    Encoder enc(b.he);
    CTile c(b.he);
    PTile p(b.he);
    enc.encodeEncrypt(c, std::vector<double>{1, 2}, -1);
    enc.encode(p, std::vector<double>{1, 2}, -1);
    const double cScale = c.getScale(), pScale = p.getScale(), ctxScale = b.he.getDefaultScale();
    for (double tiny : {5e-324, 0.5, 0.999}) {
      SCOPED_TRACE(tiny);
      expectRefusal([&] { c.setScale(tiny); }, belowOneText("Cannot set the scale of a ciphertext to", tiny));
      expectRefusal([&] { p.setScale(tiny); }, belowOneText("Cannot set the scale of a plaintext to", tiny));
      expectRefusal([&] { b.he.setDefaultScale(tiny); },
                    belowOneText("Cannot set the default scale of a context to", tiny));
      expectRefusal([&] { enc.setDefaultScale(tiny); },
                    belowOneText("Cannot set the default scale of an encoder to", tiny));
    }
    EXPECT_EQ(c.getScale(), cScale);
    EXPECT_EQ(p.getScale(), pScale);
    EXPECT_EQ(b.he.getDefaultScale(), ctxScale);
    if (b.setsScaleOne) {
      c.setScale(1.0);
      p.setScale(1.0);
      EXPECT_EQ(c.getScale(), 1.0);
      EXPECT_EQ(p.getScale(), 1.0);
    }
  }
  EXPECT_EQ(mockup->getDefaultScale(), mockupScale);

  Encoder enc(*mockup);
  CTile c(*mockup);
  enc.encodeEncrypt(c, std::vector<double>{1, 2}, -1);
  c.setScale(0.5);
  mockup->setDefaultScale(0.5);
  EXPECT_EQ(c.getScale(), 0.5);
  EXPECT_EQ(mockup->getDefaultScale(), 0.5);
}

// A saved SEAL tile whose scale is below 1 (crafted, or computed at the
// collapsed lowest scales of a deep chain saved by earlier versions) is
// refused when loaded, with the encoder's wording, and the target is left as
// it was.
TEST(InputChecksTest, SealTilesWithScalesBelowOneAreRefusedAtLoad)
{
  auto he = makeSmallSealContext();
  Encoder enc(*he);
  CTile c(*he), target(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2}, 1);
  enc.encodeEncrypt(target, std::vector<double>{3, 4}, -1);
  std::stringstream saved;
  c.save(saved);
  for (double tiny : {5e-324, 0.5}) {
    SCOPED_TRACE(tiny);
    std::istringstream in(withDoubleReplaced(saved.str(), c.getScale(), tiny));
    expectRefusal([&] { target.load(in); }, belowOneText("Cannot load a ciphertext at chain index 1 with scale", tiny));
    EXPECT_EQ(target.getChainIndex(), he->getTopChainIndex());
    EXPECT_NEAR(enc.decryptDecodeDouble(target)[1], 4.0, 1e-4);
  }
  std::istringstream in(saved.str());
  target.load(in);
  EXPECT_NEAR(enc.decryptDecodeDouble(target)[1], 2.0, 1e-4);

  // A plaintext: the engine's uncompressed record of an empty plaintext in
  // coefficient form at scale 0.25 (a 24-byte header, then no parameter id,
  // no words and the scale).
  std::string record = "KRLW";
  record += std::string{1, 0, 2, 0}; // version, no compression, plaintext
  auto u64 = [&](uint64_t v) { record.append(reinterpret_cast<const char*>(&v), sizeof v); };
  const double quarter = 0.25;
  u64(24 + 48);
  u64(48);
  for (int i = 0; i < 5; ++i)
    u64(0);
  record.append(reinterpret_cast<const char*>(&quarter), sizeof quarter);
  SealCkksPlaintext loaded(*he);
  SealCkksEncoder(*he).encode(loaded, std::vector<double>{5}, 2);
  std::istringstream pin(record);
  expectRefusal([&] { loaded.load(pin); }, belowOneText("Cannot load a plaintext with scale", 0.25));
  EXPECT_EQ(loaded.getChainIndex(), 2);
  // The same record at scale 1 loads.
  const double one = 1.0;
  std::memcpy(record.data() + record.size() - 8, &one, sizeof one);
  std::istringstream good(record);
  SealCkksPlaintext blank(*he);
  blank.load(good);
  EXPECT_EQ(blank.getScale(), 1.0);
  EXPECT_NEAR(SealCkksEncoder(*he).decodeDouble(loaded)[0], 5.0, 1e-6);
}

TEST(InputChecksTest, InitForGenericPackingOfAnInitialisedContextSaysSo)
{
  auto he = makeMockup();
  const int id = he->getContextId();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he->initForGenericPacking(false); }),
            "HE context has already been initialized");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he->initForGenericPacking(true); }),
            "HE context has already been initialized");
  EXPECT_EQ(he->getContextId(), id);
  EXPECT_EQ(he->slotCount(), 16);
}

namespace {

// The primes whose product is the modulus at chainIndex, read from each
// backend's own parameters.
std::vector<uint64_t> modulusPrimes(const HeContext& he, int chainIndex)
{
  std::vector<uint64_t> res;
  if (const auto* lattigo = dynamic_cast<const LattigoContext*>(&he)) {
    for (int i = 0; i <= chainIndex; ++i)
      res.push_back(latticpp::getQi(lattigo->getParameters(), static_cast<uint64_t>(i)));
    return res;
  }
  std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
  res.assign(chain->begin(), chain->begin() + chainIndex + 1);
  return res;
}

} // namespace

// A value beyond what the chain index and scale hold used to be encoded
// without an error on OpenFHE and Lattigo, and the other slots of its tile
// decrypted wrong. Every CKKS backend refuses it by every encode form, with
// the same bound, and leaves the plaintext or ciphertext as it was.
// More values than slots are refused on every CKKS backend (none cuts them
// off), and the plaintext keeps what it held.
TEST(InputChecksTest, MoreValuesThanSlotsAreRefusedOnEveryCkksBackend)
{
  auto seal = makeSmallSealContext();
  auto openFhe = makeSmall<OpenFheCkksContext>();
  auto lattigo = makeSmall<LattigoContext>();
  for (HeContext* he : {static_cast<HeContext*>(seal.get()), static_cast<HeContext*>(openFhe.get()),
                        static_cast<HeContext*>(lattigo.get())}) {
    SCOPED_TRACE(he->getSignature());
    Encoder enc(*he);
    PTile p(*he);
    enc.encode(p, std::vector<double>{1.0, 2.0}, -1);
    const std::vector<double> tooMany(static_cast<size_t>(he->slotCount()) + 1, 0.5);
    EXPECT_THROW(enc.encode(p, tooMany, -1), std::invalid_argument);
    const std::vector<double> back = enc.decodeDouble(p);
    EXPECT_NEAR(back.at(0), 1.0, 1e-4);
    EXPECT_NEAR(back.at(1), 2.0, 1e-4);
    // Exactly as many values as slots are encoded.
    const std::vector<double> full(static_cast<size_t>(he->slotCount()), 0.25);
    enc.encode(p, full, -1);
    EXPECT_NEAR(enc.decodeDouble(p).back(), 0.25, 1e-4);
  }
  expectRefusal([&] { Encoder(*lattigo).encode(*std::make_unique<PTile>(*lattigo),
                                               std::vector<double>(static_cast<size_t>(lattigo->slotCount()) + 3, 0.0),
                                               -1); },
                "The number of values " + std::to_string(lattigo->slotCount() + 3) + " is above the slot count " +
                    std::to_string(lattigo->slotCount()));
}

TEST(InputChecksTest, CkksEncodingRefusesValuesTheChainIndexCannotHold)
{
  // 30 fractional and 10 integer bits: the precision bound is
  // max(2^10, 2^33) = 2^33; the modulus bound is half the modulus of
  // the chain index over the scale, computed here from the primes.
  auto seal = makeSmallSealContext();
  auto openFhe = makeSmall<OpenFheCkksContext>();
  auto lattigo = makeSmall<LattigoContext>();
  struct Backend
  {
    const char* name;
    HeContext& he;
    bool complexSlots; // Lattigo encodes the real parts only
  };
  for (const Backend& b : {Backend{"SEAL", *seal, true}, Backend{"OpenFHE", *openFhe, true},
                           Backend{"Lattigo", *lattigo, false}}) {
    Encoder enc(b.he);
    for (int c = b.he.getTopChainIndex(); c >= 0; --c) {
      SCOPED_TRACE(std::string(b.name) + " at chain index " + std::to_string(c));
      PTile p(b.he);
      enc.encode(p, std::vector<double>{1.0, 2.0}, c);
      const double scale = p.getScale();
      double halfModulus = 0.5;
      for (uint64_t q : modulusPrimes(b.he, c))
        halfModulus *= static_cast<double>(q);
      const double room = halfModulus / scale;
      const double limit = std::min(room, std::ldexp(1.0, 33));
      // Just inside: every slot stays accurate, a constant up to the room.
      enc.encode(p, std::vector<double>{0.99 * limit, 1.0, 2.0}, c);
      std::vector<double> got = enc.decodeDouble(p);
      EXPECT_NEAR(got[0] / limit, 0.99, 1e-9);
      EXPECT_NEAR(got[1], 1.0, 1e-4);
      EXPECT_NEAR(got[2], 2.0, 1e-4);
      enc.encode(p, 0.99 * room, c);
      EXPECT_NEAR(enc.decodeDouble(p)[1] / room, 0.99, 1e-9);
      // Just beyond: refused naming the value and the limit, the plaintext
      // and ciphertext unchanged. A lone value is padded with zeros, so the
      // precision bound holds for it too.
      enc.encode(p, std::vector<double>{3.0, 1.0}, c);
      CTile ct(b.he);
      enc.encodeEncrypt(ct, std::vector<double>{3.0, 1.0}, c);
      const double beyond = 1.01 * limit;
      const std::complex<double> beyondComplex =
          b.complexSlots ? std::complex<double>(0.8 * limit, 0.8 * limit) : std::complex<double>(beyond, 0.0);
      struct Form
      {
        const char* name;
        std::function<void()> encode;
      };
      for (const Form& f : std::vector<Form>{
               {"values", [&] { enc.encode(p, std::vector<double>{beyond, 1.0}, c); }},
               {"one value among zeros", [&] { enc.encode(p, std::vector<double>{beyond}, c); }},
               {"a constant", [&] { enc.encode(p, 1.01 * room, c); }},
               {"complex values", [&] { enc.encode(p, std::vector<std::complex<double>>{beyondComplex, 1.0}, c); }},
               {"integers", [&] { enc.encode(p, std::vector<long>{static_cast<long>(beyond), 1}, c); }},
               {"encrypted values", [&] { enc.encodeEncrypt(ct, std::vector<double>{beyond, 1.0}, c); }},
               {"an encrypted constant", [&] { enc.encodeEncrypt(ct, 1.01 * room, c); }}}) {
        SCOPED_TRACE(f.name);
        std::string err = messageOf<std::invalid_argument>(f.encode);
        EXPECT_TRUE(HasSubstr(err, "Cannot encode the value of magnitude "));
        EXPECT_TRUE(HasSubstr(err, " at chain index " + std::to_string(c) + " and scale "));
        EXPECT_TRUE(HasSubstr(err, "largest magnitude this context can hold there is"));
        EXPECT_NEAR(enc.decodeDouble(p)[0], 3.0, 1e-4);
        EXPECT_EQ(ct.getChainIndex(), c);
        EXPECT_NEAR(enc.decryptDecodeDouble(ct)[0], 3.0, 1e-3);
      }
    }
    // The value that wrecked its neighbours: 1e20 beside 1.0 at 10 integer
    // bits.
    SCOPED_TRACE(b.name);
    CTile ct(b.he);
    EXPECT_TRUE(HasSubstr(
        messageOf<std::invalid_argument>([&] { enc.encodeEncrypt(ct, std::vector<double>{1e20, 1.0}, -1); }),
        "Cannot encode the value of magnitude 1e+20 at chain index " + std::to_string(b.he.getTopChainIndex())));
    EXPECT_TRUE(ct.isEmpty());
  }
}

// A requirement that no context can hold (no slot, a negative slot count, more
// slots than a simulated backend can allocate a tile of, a negative depth or
// one past any chain, a precision that is neither unset nor a bit count, or one
// whose sums overflow an int) is refused by every backend, the simulated ones
// included, and leaves the context uninitialised. The check is the
// requirement's own, made before each backend's feasibility test computes on
// the fields and before anything is allocated.
TEST(InputChecksTest, RequirementsNoContextCanHoldAreRefusedByEveryBackend)
{
  struct Backend
  {
    const char* name;
    std::function<std::shared_ptr<HeContext>()> make;
  };
  // The debug context wraps two uninitialised mockups that it initialises.
  std::vector<std::shared_ptr<HeContext>> wrapped;
  const std::vector<Backend> backends = {
      {"mockup", [] { return std::make_shared<MockupContext>(); }},
      {"empty", [] { return std::make_shared<EmptyContext>(); }},
      {"circuit", [] { return std::make_shared<CircuitContext>(); }},
      {"debug",
       [&] {
         wrapped = {std::make_shared<MockupContext>(), std::make_shared<MockupContext>()};
         return std::make_shared<DebugContext>(*wrapped[0], *wrapped[1], 1e-3, false);
       }},
      {"SEAL", [] { return std::make_shared<SealCkksContext>(); }},
      {"OpenFHE BGV", [] { return std::make_shared<OpenFheBgvContext>(); }},
      {"OpenFHE CKKS", [] { return std::make_shared<OpenFheCkksContext>(); }},
      {"Lattigo", [] { return std::make_shared<LattigoContext>(); }},
  };
  const std::string slotsText = "HeConfigRequirement: the number of slots must be 1 to " +
                                std::to_string(HeConfigRequirement::MAX_NUM_SLOTS) + ", but is ";
  const std::string depthText = "HeConfigRequirement: the multiplication depth must not be negative, but is ";
  const std::string deepText = "HeConfigRequirement: the multiplication depth must not exceed 10000, but is ";
  const std::string fractionalText =
      "HeConfigRequirement: the fractional part precision must be -1 (not set) or 0 to 1000, but is ";
  const std::string integerText =
      "HeConfigRequirement: the integer part precision must be -1 (not set) or 0 to 1000, but is ";
  struct Case
  {
    int slots;
    int depth;
    std::string text;
    int fractional = 30;
    int integer = 10;
  };
  const std::vector<Case> cases = {
      {0, 2, slotsText + "0"},
      {-1024, 2, slotsText + "-1024"},
      {HeConfigRequirement::MAX_NUM_SLOTS + 1, 2, slotsText + std::to_string(HeConfigRequirement::MAX_NUM_SLOTS + 1)},
      {1 << 30, 2, slotsText + std::to_string(1 << 30)},
      {1024, -2, depthText + "-2"},
      {1024, 10001, deepText + "10001"},
      {1024, INT_MAX, deepText + std::to_string(INT_MAX)},
      // The feasibility tests of SEAL and OpenFHE added these in an int.
      {1024, 2, integerText + std::to_string(INT_MAX), 40, INT_MAX},
      {1024, 2, fractionalText + std::to_string(INT_MAX), INT_MAX, 10},
      {1024, 2, fractionalText + "1001", 1001, 10},
      {1024, 2, integerText + "-2", 40, -2},
      {1024, 2, integerText + std::to_string(INT_MIN), 40, INT_MIN},
  };
  for (const Backend& b : backends) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(b.name) + ", " + std::to_string(c.slots) + " slots, depth " + std::to_string(c.depth) +
                   ", precision " + std::to_string(c.fractional) + "+" + std::to_string(c.integer));
      std::shared_ptr<HeContext> he = b.make();
      HeConfigRequirement req = HeConfigRequirement::insecure(c.slots, c.depth, c.fractional, c.integer);
      req.plaintextModulus = 65537;
      const std::string err = errorOf([&] { he->init(req); });
      EXPECT_EQ(err, c.text);
      EXPECT_FALSE(he->isInitialized());
    }
  }
  // The requirement of the report: a context of -1024 slots and top chain
  // index -1 was made and failed later inside the encoder.
  MockupContext mockup;
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { mockup.init(HeConfigRequirement::insecure(-1024, -1, 40, 10)); }),
            slotsText + "-1024");
  // The bounds themselves are accepted: a mockup allocates nothing per slot
  // when it is initialised.
  for (const auto& [slots, depth] : {std::pair<int, int>{1, 0}, {HeConfigRequirement::MAX_NUM_SLOTS, 0},
                                     {1, HeConfigRequirement::MAX_MULTIPLICATION_DEPTH}}) {
    MockupContext ok;
    ok.init(HeConfigRequirement::insecure(slots, depth, 30, 10));
    EXPECT_EQ(ok.slotCount(), slots);
    EXPECT_EQ(ok.getTopChainIndex(), depth);
  }
  for (int precision : {-1, 0, HeConfigRequirement::MAX_PRECISION}) {
    MockupContext ok;
    ok.init(HeConfigRequirement::insecure(16, 2, precision, precision));
    EXPECT_EQ(ok.getHeConfigRequirement().integerPartPrecision, precision);
  }
}

// multiplyByChangingScale sets the scale to the current one divided by the
// factor. A factor that makes that scale invalid (0 gave an infinite scale,
// and a SEAL tile that saved but could not be loaded) is refused in the words
// of setScale, with the scale and the factor after them, on every backend and
// before the tile changes; a CKKS tile also refuses a scale below 1, as its
// setScale does. Valid factors still multiply the decoded values.
TEST(InputChecksTest, ScaleChangingFactorsThatSpoilTheScaleAreRefusedBeforeTheTileChanges)
{
  auto mockup = makeMockup(16, 2);
  auto seal = makeSmallSealContext();
  auto openFhe = makeSmall<OpenFheCkksContext>();
  struct Backend
  {
    const char* name;
    HeContext& he;
    bool encodes; // a CKKS tile: its scale is the encoding's
  };
  for (const Backend& b :
       {Backend{"mockup", *mockup, false}, Backend{"SEAL", *seal, true}, Backend{"OpenFHE", *openFhe, true}}) {
    SCOPED_TRACE(b.name);
    Encoder enc(b.he);
    CTile c(b.he);
    enc.encodeEncrypt(c, std::vector<double>{1, 2}, -1);
    const double scale = c.getScale();
    for (double factor : {0.0, -0.0, -2.0, NaN, Inf, -Inf, 1e-310}) {
      SCOPED_TRACE(factor);
      // The words of setScale, refusing the scale the factor would give.
      CTile probe(c);
      const std::string setScaleText = messageOf<std::invalid_argument>([&] { probe.setScale(scale / factor); });
      ASSERT_TRUE(HasSubstr(setScaleText, "Invalid scale "));
      std::ostringstream context;
      context << " (the scale " << scale << " divided by the factor " << factor << ")";
      EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.multiplyByChangingScale(factor); }),
                setScaleText + context.str());
      EXPECT_EQ(c.getScale(), scale);
      EXPECT_NEAR(enc.decryptDecodeDouble(c)[1], 2.0, 1e-3);
    }
    if (b.encodes) {
      const double tooLarge = scale * 4;
      expectRefusal([&] { c.multiplyByChangingScale(tooLarge); },
                    belowOneText("Cannot set the scale of a ciphertext to", scale / tooLarge));
      EXPECT_EQ(c.getScale(), scale);
      // The tile saves and loads back.
      std::stringstream saved;
      c.save(saved);
      CTile loaded(b.he);
      loaded.load(saved);
      EXPECT_NEAR(enc.decryptDecodeDouble(loaded)[1], 2.0, 1e-3);
    }
    c.multiplyByChangingScale(2.0);
    EXPECT_NEAR(enc.decryptDecodeDouble(c)[1], 4.0, 1e-3);
  }
}
