// Saving and loading OpenFHE BGV contexts: a context saved without its secret key loads into a new
// OpenFheBgvContext, computes with the loaded keys and decrypts after loadSecretKey; damaged records and
// records of another crypto context are refused with the target unchanged.

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/openfhe/OpenFheBgvContext.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

HeConfigRequirement bgvSavedReq(int t)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 40, 10);
  req.plaintextModulus = t;
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  return req;
}

std::vector<double> bgvSavedValues(int n)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<double>((i * 37) % 201 - 100);
  return v;
}

} // namespace

TEST(OpenFheBgvPersistenceTest, LoadedContextComputesAndDecryptsAfterItsSecretKey)
{
  std::string savedContext, savedKey, savedTile;
  const std::vector<double> values = bgvSavedValues(512);
  {
    OpenFheBgvContext he;
    he.init(bgvSavedReq(12289));
    Encoder enc(he);
    CTile t(he);
    enc.encodeEncrypt(t, values, -1);
    std::ostringstream c, k, tile;
    he.save(c);
    he.saveSecretKey(k);
    t.save(tile);
    savedContext = c.str();
    savedKey = k.str();
    savedTile = tile.str();
  }
  OpenFheBgvContext().clearKeys();
  OpenFheContext::clearAllContexts();
  OpenFheBgvContext loaded;
  std::istringstream cin(savedContext);
  loaded.load(cin);
  EXPECT_FALSE(loaded.hasSecretKey());
  EXPECT_EQ(loaded.getPlaintextModulus(), 12289u);
  EXPECT_EQ(loaded.getHeConfigRequirement().plaintextModulus, 12289);
  EXPECT_EQ(loaded.getNumRotationKeys(), 17);
  CTile t(loaded);
  std::istringstream tin(savedTile);
  t.load(tin);
  t.rotate(3); // composed of 2 and 1: the mapper was rebuilt from the power-of-two offsets
  t.multiply(t);
  t.addScalar(3);
  std::istringstream kin(savedKey);
  loaded.loadSecretKey(kin);
  Encoder enc(loaded);
  std::vector<double> got = enc.decryptDecodeDouble(t);
  for (int i = 0; i < 512; ++i) {
    const long v = static_cast<long>(values[(i + 3) % 512]);
    long r = (v * v + 3) % 12289;
    if (r > 12289 / 2)
      r -= 12289;
    ASSERT_EQ(got[i], static_cast<double>(r)) << i;
  }
  // A decrypted plaintext (both rows) saves and loads with its integers.
  PTile decrypted(loaded);
  enc.decrypt(decrypted, t);
  std::stringstream ps;
  decrypted.save(ps);
  PTile back(loaded);
  back.load(ps);
  EXPECT_EQ(enc.decodeDouble(back), enc.decodeDouble(decrypted));
  EXPECT_EQ(enc.decodeDouble(back).size(), 1024u);
  // Not registered: the registry does not read it.
  std::istringstream rin(savedContext);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { loadHeContext(rin); }),
            "No registered HE context under the name OpenFHE_BGV");
}

TEST(OpenFheBgvPersistenceTest, ForeignAndDamagedRecordsAreRefusedAndLeaveTheTargetUninitialised)
{
  std::string savedBgv, savedCkks;
  {
    OpenFheBgvContext he;
    he.init(bgvSavedReq(12289));
    std::ostringstream c;
    he.save(c);
    savedBgv = c.str();
    OpenFheCkksContext ckks;
    HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 40, 10);
    req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
    ckks.init(req);
    std::ostringstream d;
    ckks.save(d);
    savedCkks = d.str();
  }
  {
    OpenFheBgvContext target;
    std::istringstream in(savedCkks);
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_FALSE(target.isInitialized());
  }
  // Every truncation is refused.
  for (size_t cut : {size_t(10), savedBgv.size() / 3, savedBgv.size() / 2, savedBgv.size() - 1}) {
    OpenFheBgvContext target;
    std::istringstream in(savedBgv.substr(0, cut));
    EXPECT_ANY_THROW(target.load(in)) << cut;
    EXPECT_FALSE(target.isInitialized()) << cut;
  }
  // The plaintext modulus in the crypto-context record replaced by one that cannot pack.
  const std::string needle("\x01\x30\x00\x00\x00\x00\x00\x00", 8); // 12289 little-endian
  const size_t at = savedBgv.find(needle);
  ASSERT_NE(at, std::string::npos);
  std::string bad = savedBgv;
  bad[at] = 0x03; // 12291 = 3 * 17 * 241
  OpenFheBgvContext target;
  std::istringstream in(bad);
  const std::string msg = messageOf<std::runtime_error>([&] { target.load(in); });
  EXPECT_NE(msg.find("plaintext modulus 12291 does not support packing for ring dimension 1024"), std::string::npos)
      << msg;
  EXPECT_FALSE(target.isInitialized());
}
