// Saving and loading OpenFHE CKKS contexts, secret keys and tiles, and refusing damaged or foreign records.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

HeConfigRequirement ofheSavedReq(RotationSetType rotate, const std::vector<int>& steps = {})
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 3, 40, 10);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  req.publicFunctions.setRotate(rotate);
  if (rotate == CUSTOM_ROTATIONS)
    req.publicFunctions.setRotationSteps(steps);
  return req;
}

PublicFunctions ofheFunctions(RotationSetType rotate, bool relinearize, const std::vector<int>& steps = {})
{
  PublicFunctions pf;
  pf.setConjugate(CONJUGATION_SUPPORT_FALSE);
  pf.setRotate(rotate);
  pf.setRelinearize(relinearize);
  if (rotate == CUSTOM_ROTATIONS)
    pf.setRotationSteps(steps);
  return pf;
}

std::vector<double> ofheSaved(int n)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::cos(0.11 * i);
  return v;
}

} // namespace

TEST(OpenFhePersistenceTest, SavedPublicFunctionsMustKeepEveryKey)
{
  OpenFheCkksContext he;
  he.init(ofheSavedReq(DEFAULT_ROTATIONS));
  std::stringstream s;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { he.save(s, ofheFunctions(DEFAULT_ROTATIONS, false)); }),
            "OpenFheContext requires saving the relinearization key if it exists");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { he.save(s, ofheFunctions(NO_ROTATIONS, true)); }),
            "OpenFheContext requires saving all existing rotation keys");
  EXPECT_EQ(s.str().size(), 0u);
  // A custom empty rotation list has no keys: saving with "no" works.
  OpenFheCkksContext empty;
  empty.init(ofheSavedReq(CUSTOM_ROTATIONS, {}));
  EXPECT_FALSE(empty.hasRotationKeys());
  EXPECT_EQ(empty.getNumRotationKeys(), 0);
  EXPECT_NO_THROW(empty.save(s, ofheFunctions(NO_ROTATIONS, true)));
  OpenFheCkksContext back;
  back.load(s);
  EXPECT_TRUE(back.isInitialized());
  EXPECT_FALSE(back.hasRotationKeys());
}

TEST(OpenFhePersistenceTest, LoadedContextComputesAndDecryptsAfterItsSecretKey)
{
  std::string savedContext, savedKey, savedTile, savedPlain;
  std::vector<double> values = ofheSaved(512);
  {
    OpenFheCkksContext he;
    he.init(ofheSavedReq(DEFAULT_ROTATIONS));
    Encoder enc(he);
    CTile t(he);
    enc.encodeEncrypt(t, values, -1);
    PTile p(he);
    enc.encode(p, values, 1);
    std::ostringstream c, k, tile, plain;
    he.save(c);
    he.saveSecretKey(k);
    t.save(tile);
    p.save(plain);
    savedContext = c.str();
    savedKey = k.str();
    savedTile = tile.str();
    savedPlain = plain.str();
  }
  // As in a fresh process: no evaluation keys and no crypto contexts left in the process-wide stores.
  OpenFheCkksContext().clearKeys();
  OpenFheContext::clearAllContexts();
  OpenFheCkksContext loaded;
  std::istringstream cin(savedContext);
  loaded.load(cin);
  EXPECT_FALSE(loaded.hasSecretKey());
  EXPECT_EQ(loaded.getChainIndexAfterBootstrapping(), 0);
  EXPECT_EQ(loaded.getNumRotationKeys(), 17); // +-1 .. +-128 and 256
  CTile t(loaded);
  std::istringstream tin(savedTile);
  t.load(tin);
  t.rotate(3);
  t.multiply(t);
  t.multiply(t);
  PTile p(loaded);
  std::istringstream pin(savedPlain);
  p.load(pin);
  EXPECT_EQ(p.getChainIndex(), 1);
  std::ostringstream sink;
  expectMessage([&] { loaded.saveSecretKey(sink, true); }, "this OpenFheContext does not have a secret key");
  std::istringstream kin0(savedKey);
  expectMessage([&] { loaded.loadSecretKey(kin0, true); }, "OpenFheContext does not support secret key I/O using seeds");
  std::istringstream kin(savedKey);
  loaded.loadSecretKey(kin);
  EXPECT_TRUE(loaded.hasSecretKey());
  expectMessage([&] { loaded.saveSecretKey(sink, true); }, "this HeContext does not support secret key I/O using seeds");
  std::istringstream kin2(savedKey);
  expectMessage([&] { loaded.loadSecretKey(kin2); }, "this OpenFheContext already has a secret key");
  Encoder enc(loaded);
  std::vector<double> got = enc.decryptDecodeDouble(t);
  for (int i = 0; i < 512; ++i) {
    double r = values[(i + 3) % 512];
    ASSERT_NEAR(got[i], r * r * r * r, 1e-4) << i;
  }
  std::vector<double> plain = enc.decodeDouble(p);
  EXPECT_NEAR(plain[9], values[9], 1e-6);
}

TEST(OpenFhePersistenceTest, ForeignAndDamagedRecordsAreRefused)
{
  OpenFheCkksContext a, b;
  a.init(ofheSavedReq(CUSTOM_ROTATIONS, {1}));
  b.init(ofheSavedReq(CUSTOM_ROTATIONS, {1}));
  std::ostringstream saved, keyA;
  a.save(saved);
  a.saveSecretKey(keyA);
  const std::string bytes = saved.str();
  // Every truncation and a sweep of flipped bytes: refused or loaded, never a crash, and a refused load
  // leaves the context uninitialised.
  for (size_t cut = 0; cut < bytes.size(); cut += std::max<size_t>(1, bytes.size() / 97)) {
    OpenFheCkksContext t;
    std::istringstream in(bytes.substr(0, cut));
    EXPECT_ANY_THROW(t.load(in)) << cut;
    EXPECT_FALSE(t.isInitialized());
  }
  for (size_t pos = 0; pos < std::min<size_t>(bytes.size(), 4096); pos += 7) {
    std::string damaged = bytes;
    damaged[pos] = static_cast<char>(damaged[pos] ^ 0x5A);
    OpenFheCkksContext t;
    std::istringstream in(damaged);
    try {
      t.load(in);
    } catch (const std::exception&) {
      EXPECT_FALSE(t.isInitialized()) << pos;
    }
  }
  // A secret key of another key pair is refused and leaves the context without one.
  OpenFheCkksContext loaded;
  std::istringstream in(bytes);
  loaded.load(in);
  std::ostringstream keyB;
  b.saveSecretKey(keyB);
  std::string kb = keyB.str();
  std::istringstream kin(kb);
  EXPECT_THROW(loaded.loadSecretKey(kin), std::runtime_error);
  EXPECT_FALSE(loaded.hasSecretKey());
  // A tile of b's key pair does not load into a tile of a.
  Encoder encB(b);
  CTile tb(b);
  encB.encodeEncrypt(tb, ofheSaved(512), -1);
  std::ostringstream tbs;
  tb.save(tbs);
  CTile ta(a);
  Encoder encA(a);
  encA.encodeEncrypt(ta, ofheSaved(512), -1);
  std::istringstream tin(tbs.str());
  EXPECT_ANY_THROW(ta.load(tin));
  EXPECT_NEAR(encA.decryptDecodeDouble(ta)[1], ofheSaved(512)[1], 1e-6);
}

// A server that loads its client's saved context for every request: each load finds the crypto context
// of the created context in the process-wide registry and adds none, and each loaded context decrypts
// with the saved secret key what the client encrypted, and rotates with the loaded rotation keys.
TEST(OpenFhePersistenceTest, LoadingTheSameContextAgainAddsNoCryptoContext)
{
  OpenFheCkksContext client;
  client.init(ofheSavedReq(DEFAULT_ROTATIONS));
  const std::vector<double> values = ofheSaved(512);
  std::ostringstream c, k, tile;
  client.save(c);
  client.saveSecretKey(k);
  CTile t(client);
  Encoder(client).encodeEncrypt(t, values, -1);
  t.save(tile);
  const std::size_t registered = OpenFheContext::getNumCryptoContexts();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    OpenFheCkksContext server;
    std::istringstream cin(c.str());
    server.load(cin);
    EXPECT_EQ(OpenFheContext::getNumCryptoContexts(), registered);
    EXPECT_EQ(server.getFields().cryptoContext, client.getFields().cryptoContext);
    CTile back(server);
    std::istringstream tin(tile.str());
    back.load(tin);
    back.rotate(i + 1);
    std::istringstream kin(k.str());
    server.loadSecretKey(kin);
    std::vector<double> got = Encoder(server).decryptDecodeDouble(back);
    for (int j = 0; j < 512; j += 37)
      ASSERT_NEAR(got[j], values[(j + i + 1) % 512], 1e-5) << j;
  }
  EXPECT_EQ(OpenFheContext::getNumCryptoContexts(), registered);
  // After clearAllContexts the next loads register their crypto context again, once, also when threads
  // load at the same time; each thread decrypts with its own loaded context.
  OpenFheContext::clearAllContexts();
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (size_t w = 0; w < errors.size(); ++w)
    threads.emplace_back([&, w] {
      errors[w] = errorOf([&] {
        for (int i = 0; i < 3; ++i) {
          OpenFheCkksContext server;
          std::istringstream cin(c.str()), kin(k.str()), tin(tile.str());
          server.load(cin);
          server.loadSecretKey(kin);
          CTile back(server);
          back.load(tin);
          if (std::fabs(Encoder(server).decryptDecodeDouble(back)[5] - values[5]) > 1e-5)
            throw std::runtime_error("a wrong value in thread " + std::to_string(w));
        }
      });
    });
  for (std::thread& th : threads)
    th.join();
  for (const std::string& e : errors)
    EXPECT_EQ(e, "");
  EXPECT_EQ(OpenFheContext::getNumCryptoContexts(), 1u);
}
