// Tests of the persistence of SEAL CKKS contexts, secret keys and ciphertext
// tiles, including a load in a fresh process.

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

// Takes contexts, secret keys and ciphertexts through save and load and checks what the loaded
// side can and cannot do. makeContext builds a small context with its own keys, reload brings
// saved bytes back through the generic loader, and sampleValues and maxError serve to compare
// decrypted slots with clear ones. A saved context carries no secret key, so decrypting after a
// load needs the key from a separate stream, as a seed or whole. The last two tests are a pair:
// one writes files and starts this program again, the other runs in that child.
std::vector<cplx> sampleValues(int n)
{
  std::vector<cplx> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = cplx(std::sin(0.3 * i), 0.5 * std::cos(0.7 * i));
  return v;
}

// The length of b decides how many slots are compared. Reading a through at() makes a result that
// is too short throw instead of passing, while extra entries in a are ignored.
double maxError(const std::vector<cplx>& a, const std::vector<cplx>& b)
{
  double worst = 0;
  for (size_t i = 0; i < b.size(); ++i)
    worst = std::max(worst, std::abs(a.at(i) - b[i]));
  return worst;
}

// Each call generates a separate context with 1024 slots and chain indexes 0 to 2, so two contexts
// from equal arguments still have different ids. The scaling mode is set ahead of init, which
// builds the context.
std::shared_ptr<SealCkksContext> makeContext(const PublicFunctions& pf,
                                             bool accurate = true)
{
  auto he = std::make_shared<SealCkksContext>();
  he->setUseAccurateScaling(accurate);
  HeConfigRequirement req = HeConfigRequirement::insecure(1024, 2, 30, 10);
  req.publicFunctions = pf;
  he->init(req);
  return he;
}

// The generic loader chooses the concrete class from the stream. A failed cast becomes an
// exception here, so callers can use the result without a null check.
std::shared_ptr<SealCkksContext> reload(const std::string& saved)
{
  std::istringstream in(saved);
  std::shared_ptr<HeContext> he = loadHeContext(in);
  auto seal = std::dynamic_pointer_cast<SealCkksContext>(he);
  if (!seal)
    throw std::runtime_error("not a SEAL context");
  return seal;
}

// The process id keeps simultaneous runs of the program from sharing files. It also means that a
// child process would compute a different path, so the parent has to hand its own path over.
std::string tempPath(const std::string& name)
{
  return testing::TempDir() + "seal_persistence_" + std::to_string(getpid()) +
         "_" + name;
}

// Returns only the permission bits. A file that cannot be examined gives -1, which matches no real
// mode and so fails the comparison in the caller.
int fileMode(const std::string& path)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return -1;
  return st.st_mode & 0777;
}

} // namespace

TEST(SealCkksPersistenceTest, PublicContextComputesAndSeedDecrypts)
{
  std::shared_ptr<SealCkksContext> he = makeContext(PublicFunctions());
  std::vector<cplx> x = sampleValues(1024);
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, x);
  std::stringstream savedCipher;
  c.save(savedCipher);

  std::ostringstream out;
  // The byte count reported by save must equal the one load reports, which shows that the loader
  // consumes exactly what was written.
  std::streamoff written = he->save(out);
  std::istringstream in(out.str());
  auto loaded = std::make_shared<SealCkksContext>();
  EXPECT_EQ(loaded->load(in), written);
  EXPECT_TRUE(loaded->isInitialized());
  EXPECT_FALSE(loaded->hasSecretKey());
  // A loaded context signs itself from the loaded parameters, as init does.
  EXPECT_EQ(loaded->getSignature(), he->getSignature());
  EXPECT_FALSE(loaded->getSignature().empty());
  EXPECT_EQ(loaded->getContextId(), he->getContextId());
  EXPECT_EQ(loaded->getAccurateScale(1), he->getAccurateScale(1));
  EXPECT_EQ(loaded->getDefaultScale(), he->getDefaultScale());

  // The loaded public context encrypts, computes and rotates...
  Encoder enc2(*loaded);
  CTile a(*loaded);
  enc2.encodeEncrypt(a, x);
  CTile old(*loaded);
  // This ciphertext was made under the first context. It is accepted because the context id
  // travels with the saved context, and a ciphertext with a different id is refused.
  old.load(savedCipher);
  a.multiply(old);
  a.rotate(3);
  // ...but cannot decrypt.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { enc2.decryptDecodeComplex(a); }),
            "This context has no secret key");
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              std::ostringstream s;
              loaded->saveSecretKey(s, false);
            }),
            "this HeContext does not have a secret key");

  // The seed regenerates the secret key that made the public keys.
  std::stringstream seed;
  he->saveSecretKey(seed, true);
  loaded->loadSecretKey(seed, true);
  ASSERT_TRUE(loaded->hasSecretKey());
  std::vector<cplx> expected(1024);
  // The product is taken before the rotation by 3, so slot i holds the square of x[i + 3],
  // wrapping at the end: slot 1023 holds the square of x[2].
  for (int i = 0; i < 1024; ++i)
    expected[i] = x[(i + 3) % 1024] * x[(i + 3) % 1024];
  EXPECT_LT(maxError(enc2.decryptDecodeComplex(a), expected), 1e-3);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              // The first load has already moved the read position of seed, so the second attempt
              // gets a new stream over the same bytes. The refusal therefore comes from the key
              // already present, not from exhausted input.
              std::istringstream again(seed.str());
              loaded->loadSecretKey(again, true);
            }),
            "this HeContext already has a secret key");
}

TEST(SealCkksPersistenceTest, WholeKeyAndSeedStreams)
{
  std::shared_ptr<SealCkksContext> he = makeContext(PublicFunctions());
  std::ostringstream seed, whole;
  he->saveSecretKey(seed, true);
  he->saveSecretKey(whole, false);
  // The seed form is the common preamble (the key header and the seed-only
  // flag) and 64 bytes.
  ASSERT_GT(seed.str().size(), 65u);
  // The 65 bytes are the one-byte flag plus the 64-byte seed, so header is both the length of the
  // shared part and the index of the flag.
  size_t header = seed.str().size() - 65;
  EXPECT_EQ(whole.str().substr(0, header), seed.str().substr(0, header));
  EXPECT_EQ(seed.str()[header], 1);
  EXPECT_EQ(whole.str()[header], 0);
  EXPECT_GT(whole.str().size(), seed.str().size());

  std::ostringstream out;
  he->save(out);
  std::shared_ptr<SealCkksContext> loaded = reload(out.str());
  std::istringstream wrongForm(whole.str());
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { loaded->loadSecretKey(wrongForm, true); }),
            "expecting seedOnly=true, but the given stream has seedOnly=false");
  EXPECT_FALSE(loaded->hasSecretKey());

  // The refused attempt has already read part of wrongForm, so the whole key is read from a new
  // stream. The refusal left the context without a key, which is why this second load is allowed.
  std::istringstream wholeIn(whole.str());
  loaded->loadSecretKey(wholeIn, false);
  EXPECT_TRUE(loaded->hasSecretKey());
  EXPECT_FALSE(loaded->getSeed().has_value());
  Encoder enc(*he);
  CTile c(*he);
  std::vector<cplx> x = sampleValues(1024);
  enc.encodeEncrypt(c, x);
  std::stringstream cs;
  c.save(cs);
  CTile back(*loaded);
  back.load(cs);
  EXPECT_LT(maxError(Encoder(*loaded).decryptDecodeComplex(back), x), 1e-4);
  // Without a seed only the whole key can be saved again.
  std::ostringstream again;
  EXPECT_NE(messageOf<assert_error>([&] { loaded->saveSecretKey(again, true); })
                .find("seedArray.has_value()"),
            std::string::npos);

  // A corrupted key is refused and the context keeps no key.
  std::shared_ptr<SealCkksContext> other = reload(out.str());
  std::string bad = whole.str();
  // Dropping only the tail leaves the header and the flag readable, so the failure arises inside
  // the key record itself. It surfaces as a logic_error, unlike the runtime_error of the
  // mismatched form above.
  bad.resize(bad.size() - 10);
  std::istringstream badIn(bad);
  EXPECT_THROW(other->loadSecretKey(badIn, false), std::logic_error);
  EXPECT_FALSE(other->hasSecretKey());
}

TEST(SealCkksPersistenceTest, PublicFunctionSubsets)
{
  std::shared_ptr<SealCkksContext> he = makeContext(PublicFunctions());
  PublicFunctions nothing;
  nothing.clear();
  std::ostringstream out;
  he->save(out, nothing);
  std::ostringstream full;
  he->save(full);
  // The public keys make up the bulk of a saved context, so leaving them all out must shrink it to
  // less than a quarter.
  EXPECT_LT(out.str().size(), full.str().size() / 4);
  std::shared_ptr<SealCkksContext> loaded = reload(out.str());
  EXPECT_FALSE(loaded->hasPublicKey());
  EXPECT_FALSE(loaded->hasRelinKeys());
  EXPECT_FALSE(loaded->hasGalKeys());
  EXPECT_EQ(messageOf<std::runtime_error>([&] { loaded->getEncryptor(); }),
            "This SealCkksContext doesn't have an encryptor");

  // Custom rotations: the same steps in another order are fine, a proper
  // subset of them is not.
  PublicFunctions custom;
  custom.setRotate(CUSTOM_ROTATIONS);
  custom.setRotationSteps({1, 2, 8});
  std::shared_ptr<SealCkksContext> withSteps = makeContext(custom);
  PublicFunctions reordered = custom;
  reordered.setRotationSteps({8, 1, 2});
  std::ostringstream ok;
  withSteps->save(ok, reordered);
  std::shared_ptr<SealCkksContext> back = reload(ok.str());
  // Equal Galois elements show that the reordered request still saved the complete set of rotation
  // keys.
  EXPECT_EQ(back->getGaloisElements(), withSteps->getGaloisElements());
  PublicFunctions fewer = custom;
  fewer.setRotationSteps({1});
  std::ostringstream refused;
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { withSteps->save(refused, fewer); }),
            "SealCkksContext does not support saving a non-trivial subset of "
            "the conjugation and rotation keys");
}

// Skips one saved engine record (a 24-byte header: "KRLW", version,
// compression mode, object type, total size, body size; then the body) and
// returns its object type and compression mode.
static std::pair<int, int> skipEngineRecord(std::istream& in)
{
  char header[24];
  in.read(header, 24);
  EXPECT_EQ(in.gcount(), 24);
  EXPECT_EQ(std::string(header, 4), "KRLW");
  // The total size covers the 24 header bytes already read, so only the rest is skipped: a record
  // of 100 bytes moves the stream on by 76. Copying with memcpy avoids reading an integer from a
  // possibly misaligned char buffer.
  uint64_t total = 0;
  std::memcpy(&total, header + 8, 8);
  in.seekg(static_cast<std::streamoff>(total - 24), std::ios_base::cur);
  // The object type comes first in the pair although it follows the compression mode in the
  // header.
  return {static_cast<unsigned char>(header[6]),
          static_cast<unsigned char>(header[5])};
}

// The saved body after the base record: parameters, default scale, security
// level, the selected keys (uncompressed), the accurate-scaling flag and one
// scale per chain index, and nothing else.
TEST(SealCkksPersistenceTest, SavedBodyLayout)
{
  const int params = 1, publicKey = 5, relinKeys = 6, galoisKeys = 7;
  const int none = 0, zstd = 2;
  std::shared_ptr<SealCkksContext> he = makeContext(PublicFunctions());
  PublicFunctions nothing;
  nothing.clear();
  for (const PublicFunctions& pf :
       {nothing, he->getHeConfigRequirement().publicFunctions}) {
    std::ostringstream base, body;
    // The qualified call runs the base class version instead of the override, which gives the
    // exact prefix to strip before the SEAL part begins.
    he->HeContext::saveImpl(base, pf);
    he->saveImpl(body, pf);
    ASSERT_EQ(body.str().substr(0, base.str().size()), base.str());
    std::istringstream in(body.str().substr(base.str().size()));
    EXPECT_EQ(skipEngineRecord(in), std::make_pair(params, none));
    EXPECT_EQ(BinIoUtils::readDouble(in), he->getDefaultScale());
    // The security level is 0 because makeContext asks for an insecure requirement.
    EXPECT_EQ(BinIoUtils::readInt32(in), 0);
    // The loop uses either no public functions or the full set of the context, so encrypt() alone
    // tells whether all three key records are present.
    if (pf.encrypt()) {
      EXPECT_EQ(skipEngineRecord(in), std::make_pair(publicKey, none));
      EXPECT_EQ(skipEngineRecord(in), std::make_pair(relinKeys, none));
      EXPECT_EQ(skipEngineRecord(in), std::make_pair(galoisKeys, none));
    }
    EXPECT_TRUE(BinIoUtils::readBool(in));
    for (int ci = 0; ci <= 2; ++ci)
      EXPECT_EQ(BinIoUtils::readDouble(in), he->getAccurateScale(ci));
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
  }

  // The whole secret key is a zstd record after the common part.
  std::ostringstream seed, whole;
  he->saveSecretKey(seed, true);
  he->saveSecretKey(whole, false);
  // The seed stream without its 64 seed bytes has the length of the common part, flag included, so
  // this offset is where the key record starts.
  std::istringstream key(whole.str().substr(seed.str().size() - 64));
  const int secretKey = 4;
  EXPECT_EQ(skipEngineRecord(key), std::make_pair(secretKey, zstd));
  EXPECT_EQ(key.peek(), std::char_traits<char>::eof());
}

TEST(SealCkksPersistenceTest, NominalScalingTravelsWithTheContext)
{
  PublicFunctions pf;
  pf.setRotate(NO_ROTATIONS);
  pf.setConjugate(CONJUGATION_SUPPORT_FALSE);
  std::shared_ptr<SealCkksContext> he = makeContext(pf, false);
  std::ostringstream out;
  he->save(out);
  std::shared_ptr<SealCkksContext> loaded = reload(out.str());
  EXPECT_FALSE(loaded->getUseAccurateScaling());
  // With nominal scaling there is no accurate scale to ask for at any chain index, while the
  // default scale is exactly 2^30, from the 30-bit fraction.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { loaded->getAccurateScale(0); }),
            "Accurate scaling is not enabled");
  EXPECT_EQ(loaded->getDefaultScale(), std::ldexp(1.0, 30));
}

TEST(SealCkksPersistenceTest, FailedLoadLeavesContextUninitialised)
{
  std::shared_ptr<SealCkksContext> he = makeContext(PublicFunctions());
  std::ostringstream out;
  he->save(out);
  std::string bytes = out.str();
  auto target = std::make_shared<SealCkksContext>();
  // Both cuts go into the same target, so the second round and the complete load after it also
  // show that an earlier failure leaves nothing behind that blocks a new attempt.
  for (size_t cut : {bytes.size() / 3, bytes.size() - 20}) {
    std::istringstream truncated(bytes.substr(0, cut));
    EXPECT_ANY_THROW(target->load(truncated));
    EXPECT_FALSE(target->isInitialized());
    EXPECT_FALSE(target->hasPublicKey());
    EXPECT_THROW(target->getTopChainIndex(), std::runtime_error);
  }
  // The same object then loads the complete data.
  std::istringstream whole(bytes);
  target->load(whole);
  EXPECT_TRUE(target->isInitialized());
  EXPECT_EQ(target->getTopChainIndex(), 2);

  // The same holds when the body is read directly, without the header.
  std::ostringstream body;
  he->saveImpl(body, he->getHeConfigRequirement().publicFunctions);
  auto direct = std::make_shared<SealCkksContext>();
  // The body ends with three scales of 8 bytes each, so losing 20 bytes cuts into the first of
  // them, after the parameters and keys have been read. Even such a late failure must leave the
  // context uninitialised.
  std::istringstream cut(body.str().substr(0, body.str().size() - 20));
  EXPECT_ANY_THROW(direct->loadImpl(cut));
  EXPECT_FALSE(direct->isInitialized());
  std::istringstream fullBody(body.str());
  direct->loadImpl(fullBody);
  EXPECT_TRUE(direct->isInitialized());
}

TEST(SealCkksPersistenceTest, CiphertextOfAnotherContextIsRefused)
{
  std::shared_ptr<SealCkksContext> a = makeContext(PublicFunctions());
  std::shared_ptr<SealCkksContext> b = makeContext(PublicFunctions());
  // Equal parameters are not enough to share ciphertexts: the check on load goes by context id.
  ASSERT_NE(a->getContextId(), b->getContextId());
  CTile c(*a);
  Encoder(*a).encodeEncrypt(c, sampleValues(1024));
  std::stringstream ss;
  c.save(ss);
  CTile other(*b);
  // Holds back whatever the refused load prints to stderr, so the test output stays readable.
  testing::internal::CaptureStderr();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { other.load(ss); }),
            "loading failed due to mismatching contexts. The input of class CTile belongs to "
                "the context with id " + std::to_string(a->getContextId()) +
                ", but the CTile in memory belongs to the context with id " +
                std::to_string(b->getContextId()) + ".");
  testing::internal::GetCapturedStderr();
}

TEST(SealCkksPersistenceTest, SecretKeyFilesAreOwnerOnly)
{
  std::shared_ptr<SealCkksContext> he = makeContext(PublicFunctions());
  for (bool seedOnly : {true, false}) {
    std::string path = tempPath(seedOnly ? "seed.bin" : "key.bin");
    {
      std::ofstream pre(path);
      pre << "old";
    }
    // The mode of a new file depends on the umask, so it is set explicitly. The 0600 found
    // afterwards must then come from the save tightening an existing file.
    chmod(path.c_str(), 0644);
    he->saveSecretKeyToFile(path, seedOnly);
    EXPECT_EQ(fileMode(path), 0600) << path;
    std::remove(path.c_str());
    // With the file removed, this save has to create it, which covers the other way a key file
    // comes into being.
    he->saveSecretKeyToFile(path, seedOnly);
    EXPECT_EQ(fileMode(path), 0600) << path;
    std::remove(path.c_str());
  }
}

// Saves a context, its secret key as a seed and a ciphertext into files, then
// runs this test program again in a fresh process that loads them and
// decrypts.
TEST(SealCkksPersistenceTest, LoadInFreshProcess)
{
  std::string dir = tempPath("fresh");
  mkdir(dir.c_str(), 0700);
  // A context with every key, saved with a chosen subset of its public keys
  // (encryption and relinearisation, no rotation keys); its secret key is
  // saved both as a seed and whole.
  std::shared_ptr<SealCkksContext> he = makeContext(PublicFunctions());
  PublicFunctions subset;
  subset.setRotate(NO_ROTATIONS);
  subset.setConjugate(CONJUGATION_SUPPORT_FALSE);
  he->saveToFile(dir + "/context.bin", subset);
  he->saveSecretKeyToFile(dir + "/seed.bin", true);
  he->saveSecretKeyToFile(dir + "/key.bin", false);
  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, sampleValues(1024));
  // The square uses up one chain index, from 2 to 1, and the child checks for both the squared
  // values and index 1.
  c.multiply(c);
  c.saveToFile(dir + "/cipher.bin");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, the variable exists only in the child and is inherited across execl, so
    // the parent's environment stays unchanged.
    setenv("KESTROVA_SEAL_FRESH_DIR", dir.c_str(), 1);
    execl("/proc/self/exe", "child",
          "--gtest_filter=SealCkksFreshProcess.LoadAndDecrypt",
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child without running the exit handlers or
    // flushing the stdio buffers copied from the parent, and 127 makes the parent's status check
    // fail.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit code has a meaning only after a normal exit, so a child killed by a signal is caught
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const char* f : {"/context.bin", "/seed.bin", "/key.bin", "/cipher.bin"})
    std::remove((dir + f).c_str());
  rmdir(dir.c_str());
}

// Does the loading half of LoadInFreshProcess. In an ordinary run the variable is not set and the
// test skips itself; in the child it recomputes the clear values, since nothing but the files and
// the directory name crosses over.
TEST(SealCkksFreshProcess, LoadAndDecrypt)
{
  const char* dir = std::getenv("KESTROVA_SEAL_FRESH_DIR");
  if (dir == nullptr)
    GTEST_SKIP() << "runs only as the child of LoadInFreshProcess";
  std::string d = dir;
  std::vector<cplx> x = sampleValues(1024);
  for (cplx& v : x)
    v *= v;
  // Each key form gets a newly loaded context, because a context that already has a secret key
  // refuses another.
  for (bool seedOnly : {true, false}) {
    std::shared_ptr<HeContext> he = loadHeContextFromFile(d + "/context.bin");
    ASSERT_EQ(he->getContextFileHeaderCode(), "SEAL_CKKS");
    // A cast to a reference throws on a wrong type, so no null check is needed.
    auto& seal = dynamic_cast<SealCkksContext&>(*he);
    EXPECT_TRUE(seal.hasPublicKey());
    EXPECT_TRUE(seal.hasRelinKeys());
    EXPECT_FALSE(seal.hasGalKeys());
    he->loadSecretKeyFromFile(d + (seedOnly ? "/seed.bin" : "/key.bin"),
                              seedOnly);
    CTile c(*he);
    c.loadFromFile(d + "/cipher.bin");
    EXPECT_EQ(c.getChainIndex(), 1);
    EXPECT_LT(maxError(Encoder(*he).decryptDecodeComplex(c), x), 1e-3)
        << (seedOnly ? "seed" : "whole key");
  }
}
