// Bootstrapping on the OpenFHE CKKS context: the set-up at init, the bootstrap evaluator, real
// bootstraps of tiles at a small ring, and a bootstrappable context saved and loaded.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/openfhe/OpenFheBootstrapEvaluator.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "support/TextMatchers.h"


using namespace kestrova;

namespace {

// The expectations below are tied to these numbers: the chain indexes 8 and 2 and the damaged slot
// counts 4096 and 1024 are written out for 2048 slots at depth 25, so a change here has to be
// carried through the whole file.
HeConfigRequirement ofheBootReq()
{
  HeConfigRequirement req;
  req.numSlots = 2048;
  req.multiplicationDepth = 25;
  req.fractionalPartPrecision = 50;
  req.integerPartPrecision = 10;
  req.securityLevel = 0;
  req.bootstrappable = true;
  return req;
}

// Gives n test values in [-1, 1], with n at least 2. The sine has full amplitude where i % 7 is 3
// (i = 3, 10, 17) and 0.93 elsewhere; phase makes different vectors for different operands.
std::vector<double> ofheBootValues(int n, double phase)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::sin(0.731 * i + phase) * (i % 7 == 3 ? 1.0 : 0.93);
  // Both ends of the range are pinned, whatever the phase, so that each bootstrap is also measured
  // on exactly 1 and -1.
  v[0] = 1.0;
  v[1] = -1.0;
  return v;
}

// Largest absolute slot difference over the length the two vectors share; slots beyond the shorter
// one are not compared, and an empty vector gives 0.
double ofheMaxError(const std::vector<double>& a, const std::vector<double>& b)
{
  double e = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    e = std::max(e, std::fabs(a[i] - b[i]));
  return e;
}

// One bootstrappable context for the suite (key generation is the slow part).
class OpenFheBootstrap : public ::testing::Test
{
protected:
  // The tests of this suite share the one context, so a test that changes its settings must put
  // them back.
  static void SetUpTestSuite()
  {
    he = std::make_shared<OpenFheCkksContext>();
    he->init(ofheBootReq());
  }
  // GoogleTest finishes a suite before it starts another, so this context is released before the
  // persistence suite, which clears the process-wide stores, can run; that holds for the fixture
  // test at the end of the file too.
  static void TearDownTestSuite() { he.reset(); }
  static inline std::shared_ptr<OpenFheCkksContext> he;
};

} // namespace

TEST_F(OpenFheBootstrap, BootstrapsATileFromTheMinimumChainIndex)
{
  Encoder enc(*he);
  const std::vector<double> v = ofheBootValues(he->slotCount(), 0.2);
  CTile c(*he);
  // Chain index 2 is the lowest this context bootstraps from; the refreshed tile comes back at 8.
  enc.encodeEncrypt(c, v, 2);
  ASSERT_EQ(c.getChainIndex(), 2);
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 8);
  const std::vector<double> out = enc.decryptDecodeDouble(c);
  const double err = ofheMaxError(out, v);
  // An error e counts as -log2(e) bits: the bound of 2^-14 below, about 6.1e-5, asks for more than
  // 14.
  std::cout << "bootstrap precision: " << -std::log2(err) << " bits (max error " << err << ")" << std::endl;
  EXPECT_LT(err, std::ldexp(1.0, -14));
}

TEST(OpenFheBootstrapSetUpTest, ChainIndexesOfABootstrappableRequirement)
{
  // Never initialised: the chain indexes are worked out from the requirement alone, without
  // generating keys.
  OpenFheCkksContext proto;
  const BootstrapConfig config = proto.getBootstrapChainIndexes(ofheBootReq());
  EXPECT_EQ(config.targetChainIndex, 8);
  EXPECT_EQ(config.minChainIndexForBootstrapping, 2);
  EXPECT_EQ(getBootstrapDepth(), 18u);
}

TEST(OpenFheBootstrapSetUpTest, ARequirementWhoseConfigurationSetsATargetIsAnError)
{
  HeConfigRequirement req = ofheBootReq();
  BootstrapConfig config;
  // 8 is the very target the call would work out, so even a configuration that agrees with the
  // result is refused.
  config.targetChainIndex = 8;
  req.bootstrapConfig = config;
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { OpenFheCkksContext().getBootstrapChainIndexes(req); }),
                        "Assertion failed: !req.bootstrapConfig.has_value()"));
}

TEST(OpenFheBootstrapSetUpTest, MultiPartyBootstrappingIsRefusedBeforeAnyKey)
{
  HeConfigRequirement req = ofheBootReq();
  MultiPartyConfig mp;
  mp.participantId = 1;
  mp.keyOwnersIds = {1, 2};
  req.multiPartyConfig = mp;
  OpenFheCkksContext he;
  try {
    he.init(req);
    // FAIL returns from the test at once; an exception of another type passes the handler below
    // and is reported by GoogleTest.
    FAIL() << "init accepted a bootstrappable multi-party requirement";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "OpenFheCkksContext does not support bootstrapping of a multi-party context");
  }
  EXPECT_FALSE(he.isInitialized());
}

TEST_F(OpenFheBootstrap, TheInitialisedContextReportsItsChainIndexesAndEvaluator)
{
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 8);
  EXPECT_EQ(he->getMinChainIndexForBootstrapping(), 2);
  EXPECT_EQ(he->getBootstrapConfig().targetChainIndex, 8);
  EXPECT_EQ(he->getBootstrapConfig().minChainIndexForBootstrapping, 2);
  EXPECT_NE(he->getBootstrapEvaluator(), nullptr);
  EXPECT_TRUE(he->getTraits().supportsCKKSBootstrapping());
}

TEST_F(OpenFheBootstrap, TheEvaluatorResolvesChecksAndRefuses)
{
  BootstrapConfig config;
  // A target of -1 leaves the choice to the context, and the evaluator's own configuration then
  // reads 8. An explicit target is accepted only if it equals the context's.
  config.targetChainIndex = -1;
  EXPECT_EQ(OpenFheBootstrapEvaluator(*he, config).getConfig().targetChainIndex, 8);
  config.targetChainIndex = 8;
  EXPECT_EQ(OpenFheBootstrapEvaluator(*he, config).getConfig().targetChainIndex, 8);
  config.targetChainIndex = 7;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { OpenFheBootstrapEvaluator refused(*he, config); }),
            "The given BootstrapConfig specifies a target chain index of 7, while the target chain index of the "
            "given OpenFheContext is 8");

  auto eval = he->createAbstractBootstrapEvaluator(he->getBootstrapConfig());
  CTile empty(*he);
  // The refusal of the empty tile must leave the timer's current section as it was, with none
  // opened by the call still current.
  KestrovaTimer::SectionInfo* const before = KestrovaTimer::getCurrent();
  expectMessage([&] { eval->bootstrap(empty, std::nullopt); },
                "OpenFheBootstrapEvaluator::bootstrap - ciphertext is empty.");
  EXPECT_EQ(KestrovaTimer::getCurrent(), before);
  CTile a(*he), b(*he);
  expectMessage([&] { eval->bootstrapReal(a, b); }, "bootstrapReal not implemented");
  expectMessage([&] { eval->bootstrapMockup(a); }, "bootstrapMockup not implemented");
}

TEST_F(OpenFheBootstrap, TheConfigurationPassedToBootstrapChangesNothing)
{
  Encoder enc(*he);
  const std::vector<double> v = ofheBootValues(he->slotCount(), 1.3);
  CTile c(*he);
  // Index 3 lies between the context's minimum of 2 and the minimum of 4 passed below. If the
  // passed configuration counted, the tile would be too low to start from or would end at 5
  // instead of 8.
  enc.encodeEncrypt(c, v, 3);
  BootstrapConfig odd;
  odd.targetChainIndex = 5;
  odd.minChainIndexForBootstrapping = 4;
  he->getBootstrapEvaluator()->getImpl()->bootstrap(c, odd);
  EXPECT_EQ(c.getChainIndex(), 8);
  EXPECT_LT(ofheMaxError(enc.decryptDecodeDouble(c), v), std::ldexp(1.0, -14));
}

TEST_F(OpenFheBootstrap, AutomaticBootstrappingOfAProductsOperands)
{
  Encoder enc(*he);
  const int n = he->slotCount();
  const std::vector<double> x = ofheBootValues(n, 0.4), y = ofheBootValues(n, 2.1);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, x, 2);
  enc.encodeEncrypt(b, y, 2);
  he->setAutomaticBootstrapping(true);
  try {
    a.multiply(b);
  } catch (...) {
    // The context outlives this test, so the setting is switched off on the failing path as well;
    // otherwise later tests of the suite would run with it on.
    he->setAutomaticBootstrapping(false);
    throw;
  }
  he->setAutomaticBootstrapping(false);
  // The operands start at 2, so an index of 7 or more shows that they were refreshed: 8 after
  // bootstrapping, less at most one level for the product.
  EXPECT_GE(a.getChainIndex(), 7);
  std::vector<double> want(n);
  for (int i = 0; i < n; ++i)
    want[i] = x[i] * y[i];
  // With values up to 1 the operands' errors roughly add up: two of 2^-14 make about 1.2e-4, well
  // inside this bound.
  EXPECT_LT(ofheMaxError(enc.decryptDecodeDouble(a), want), 1e-3);
}

TEST(OpenFheBootstrapPersistenceTest, ALoadedContextBootstrapsWithItsLoadedKeys)
{
  std::string savedContext, savedKey, savedTile;
  const std::vector<double> v = ofheBootValues(2048, 0.9);
  double errBefore = 0;
  {
    OpenFheCkksContext he;
    he.init(ofheBootReq());
    Encoder enc(he);
    CTile t(he);
    enc.encodeEncrypt(t, v, 2);
    std::ostringstream c, k, tile;
    he.save(c);
    he.saveSecretKey(k);
    // Saved before the bootstrap below, so the record holds the tile at chain index 2 and the
    // loaded context has to do the refresh itself.
    t.save(tile);
    savedContext = c.str();
    savedKey = k.str();
    savedTile = tile.str();
    t.bootstrap();
    // Only printed beside the error after loading; the test sets no bound on it.
    errBefore = ofheMaxError(enc.decryptDecodeDouble(t), v);
  }
  // As in a fresh process: no evaluation keys and no crypto contexts left in the process-wide stores.
  OpenFheCkksContext().clearKeys();
  OpenFheContext::clearAllContexts();
  OpenFheCkksContext loaded;
  std::istringstream cin(savedContext);
  loaded.load(cin);
  EXPECT_EQ(loaded.getChainIndexAfterBootstrapping(), 8);
  std::istringstream kin(savedKey);
  // The saved context and the secret key are separate records; the key is needed here for the
  // decryption at the end.
  loaded.loadSecretKey(kin);
  CTile t(loaded);
  std::istringstream tin(savedTile);
  t.load(tin);
  t.bootstrap();
  EXPECT_EQ(t.getChainIndex(), 8);
  Encoder enc(loaded);
  const double err = ofheMaxError(enc.decryptDecodeDouble(t), v);
  std::cout << "before saving " << -std::log2(errBefore) << " bits, after loading " << -std::log2(err) << " bits"
            << std::endl;
  EXPECT_LT(err, std::ldexp(1.0, -14));
}

TEST(OpenFheBootstrapPersistenceTest, DamagedBootstrappingRecordsAreRefusedWithoutChange)
{
  std::string saved;
  {
    OpenFheCkksContext he;
    he.init(ofheBootReq());
    std::ostringstream c;
    he.save(c);
    saved = c.str();
  }
  // The set-up record follows the chain index after bootstrapping: find its header (magic, version, 8).
  const std::string header = std::string("\x43\x48\x46\x4b\x01\x00\x00\x00\x08\x00\x00\x00", 12);
  // The last match is taken, as the same bytes could also occur earlier in the record. The
  // header's length is given explicitly because it contains zero bytes, at which a plain C string
  // would end.
  const size_t pos = saved.rfind(header);
  ASSERT_NE(pos, std::string::npos);
  struct Case
  {
    const char* name;
    // Counted in bytes from the start of the header, so 12 is the first field after it.
    size_t offset;
    uint32_t value;
    const char* message;
  };
  // Each value breaks one rule: 4096 is a power of two but exceeds the 2048 slots, 3 is within the
  // slots but no power of two, and 1024 is a power of two that differs from the context's slot
  // count.
  const std::vector<Case> cases = {
      {"level budget 0", 12, 0, "bootstrapping level budget"},
      {"level budget 9", 16, 9, "bootstrapping level budget"},
      {"baby step above the slots", 20, 4096, "bootstrapping baby-step dimension"},
      {"baby step not a power of two", 20, 3, "is not a power of two"},
      {"slot count", 28, 1024, "bootstrapping slot count"},
  };
  for (const Case& c : cases) {
    std::string damaged = saved;
    // Overwrites the 32-bit field lowest byte first: 4096 = 0x1000 becomes 00 10 00 00.
    for (int i = 0; i < 4; ++i)
      damaged[pos + c.offset + i] = static_cast<char>((c.value >> (8 * i)) & 0xff);
    OpenFheCkksContext loaded;
    std::istringstream in(damaged);
    try {
      loaded.load(in);
      // Unlike FAIL this does not return, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_FALSE(loaded.isInitialized()) << c.name;
  }
  std::string truncated = saved.substr(0, saved.size() - 100);
  OpenFheCkksContext loaded;
  std::istringstream in(truncated);
  EXPECT_ANY_THROW(loaded.load(in));
  EXPECT_FALSE(loaded.isInitialized());
}

TEST_F(OpenFheBootstrap, TheRefreshedTileComputesWithTilesOfItsChainIndex)
{
  Encoder enc(*he);
  const int n = he->slotCount();
  const std::vector<double> x = ofheBootValues(n, 0.8), y = ofheBootValues(n, 1.9);
  CTile a(*he), b(*he), b2(*he);
  enc.encodeEncrypt(a, x, 2);
  a.bootstrap();
  enc.encodeEncrypt(b, y, 8);
  enc.encodeEncrypt(b2, y, 8);
  // The sums and the product work on copies, because each operation changes its tile in place and
  // a is needed three times.
  CTile sum = a;
  sum.add(b); // degree 2 and a fresh tile
  CTile prodSum = a;
  CTile by = b;
  by.multiply(b2);
  prodSum.add(by); // two degree-2 tiles
  CTile lower = a;
  lower.reduceChainIndex();
  CTile c(*he);
  // Encrypted at whatever index the reduction gave, so that both operands of the product match.
  enc.encodeEncrypt(c, y, lower.getChainIndex());
  lower.multiply(c);
  std::vector<double> wantSum(n), wantProdSum(n), wantLower(n);
  for (int i = 0; i < n; ++i) {
    wantSum[i] = x[i] + y[i];
    // Slot 1 tells the three results apart: x and y are both -1 there, which gives -2 for the sum,
    // 0 for x + y * y and 1 for the product.
    wantProdSum[i] = x[i] + y[i] * y[i];
    wantLower[i] = x[i] * y[i];
  }
  EXPECT_LT(ofheMaxError(enc.decryptDecodeDouble(sum), wantSum), 1e-3);
  EXPECT_LT(ofheMaxError(enc.decryptDecodeDouble(prodSum), wantProdSum), 1e-3);
  EXPECT_LT(ofheMaxError(enc.decryptDecodeDouble(lower), wantLower), 1e-3);
}
