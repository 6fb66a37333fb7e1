// Input that the library refuses where it enters: bad scales, crafted saved
// contexts and simulated objects, rotation lists that would make a loaded
// context expensive, secret-key files behind symbolic links or cut short, and
// a second initialisation for generic packing.

#include <gtest/gtest.h>

#include "support/ScratchDir.h"
#include "support/SmallSealContext.h"
#include "support/TextMatchers.h"

#include <algorithm>
#include <cmath>
#include <complex>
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
#include "hebase/seal/SealCkksContext.h"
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
    EXPECT_THROW(enc.setDefaultScale(bad), std::invalid_argument);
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

// Below a scale of 1 the encoder rounds values times the scale to integer
// coefficients coarser than the unit: a scale near the smallest double
// decoded to NaN, and 0.001 turned [0, 1, 2] into numbers in the 1e5. Such a
// scale is refused at every chain index, through the encoder's and the
// context's default scale, naming the scale and the limit; the plaintext and
// the ciphertext are left as they were. A scale of 1 still encodes integers.
TEST(InputChecksTest, SealEncodingRefusesScalesBelowOne)
{
  auto accurate = makeSmallSealContext();
  // The context's default scale reaches the encoder in nominal scaling.
  auto nominal = std::make_shared<SealCkksContext>();
  nominal->setUseAccurateScaling(false);
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 30, 10);
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  nominal->init(req);
  const double nominalScale = nominal->getDefaultScale();

  const std::vector<double> vals{0.0, 1.0, 2.0};
  for (double tiny : {5e-324, 0.001, 0.999}) {
    for (bool throughContext : {false, true}) {
      SCOPED_TRACE("scale " + std::to_string(tiny) + (throughContext ? " (context)" : " (encoder)"));
      SealCkksContext& he = throughContext ? *nominal : *accurate;
      Encoder enc(he);
      if (throughContext)
        he.setDefaultScale(tiny);
      else
        enc.setDefaultScale(tiny);
      for (int c = he.getTopChainIndex(); c >= 0; --c) {
        PTile p(he);
        Encoder fresh(he);
        fresh.setDefaultScale(std::ldexp(1.0, 30));
        fresh.encode(p, std::vector<double>{5.0}, c);
        for (auto encode : std::vector<std::function<void()>>{
                 [&] { enc.encode(p, vals, c); },
                 [&] { enc.encode(p, 1L, c); },
                 [&] { enc.encode(p, std::vector<std::complex<double>>{{1.0, 1.0}}, c); }}) {
          std::ostringstream expected;
          expected << "Cannot encode at chain index " << c << " with scale " << tiny
                   << ": the smallest scale this context can encode with is 1";
          const std::string err = messageOf<std::invalid_argument>(encode);
          EXPECT_EQ(err.rfind(expected.str(), 0), 0u) << err;
        }
        EXPECT_NEAR(fresh.decodeDouble(p)[0], 5.0, 1e-4);
      }
      CTile cipher(he);
      EXPECT_THROW(enc.encodeEncrypt(cipher, vals, -1), std::invalid_argument);
      EXPECT_TRUE(cipher.isEmpty());
      nominal->setDefaultScale(nominalScale);
    }
  }
  // The limit itself: an integer constant at scale 1 is exact.
  Encoder enc(*accurate);
  enc.setDefaultScale(1.0);
  PTile p(*accurate);
  enc.encode(p, 3L, 0);
  EXPECT_NEAR(enc.decodeDouble(p)[0], 3.0, 1e-9);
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

TEST(InputChecksTest, SealEncodingRefusesValuesTheChainIndexCannotHold)
{
  // 30 fractional and 10 integer bits: the precision bound is
  // max(2^10, 2^33) = 2^33; the modulus bound is half the modulus of
  // the chain index over the scale, computed here from the primes.
  auto he = makeSmallSealContext();
  Encoder enc(*he);
  for (int c = he->getTopChainIndex(); c >= 0; --c) {
    SCOPED_TRACE("chain index " + std::to_string(c));
    const double scale = enc.getDefaultScale(c);
    std::shared_ptr<std::vector<uint64_t>> primes = he->getModulusChain();
    double halfModulus = 0.5;
    for (int i = 0; i <= c; ++i)
      halfModulus *= static_cast<double>(primes->at(i));
    const double limit = std::min(halfModulus / scale, std::ldexp(1.0, 33));
    // Just below: every slot stays accurate.
    PTile p(*he);
    enc.encode(p, std::vector<double>{0.99 * limit, 1.0, 2.0}, c);
    std::vector<double> got = enc.decodeDouble(p);
    EXPECT_NEAR(got[0] / limit, 0.99, 1e-9);
    EXPECT_NEAR(got[1], 1.0, 1e-4);
    EXPECT_NEAR(got[2], 2.0, 1e-4);
    // Just above: refused, naming value and limit, the plaintext unchanged;
    // as a single value and as a complex number too.
    for (auto encode : std::vector<std::function<void()>>{
             [&] { enc.encode(p, std::vector<double>{1.01 * limit, 1.0}, c); },
             [&] { enc.encode(p, 1.01 * halfModulus / scale, c); },
             [&] { enc.encode(p, std::vector<std::complex<double>>{{0.8 * limit, 0.8 * limit}, {1.0, 0.0}}, c); }}) {
      std::string err = messageOf<std::invalid_argument>(encode);
      EXPECT_TRUE(HasSubstr(err, "largest magnitude this context can hold there is"));
      EXPECT_NEAR(enc.decodeDouble(p)[1], 1.0, 1e-4);
    }
  }
  CTile c(*he);
  EXPECT_TRUE(HasSubstr(
      messageOf<std::invalid_argument>([&] { enc.encodeEncrypt(c, std::vector<double>{1e20, 1, 2}, -1); }),
      "magnitude 1e+20"));
  EXPECT_TRUE(c.isEmpty());
}
