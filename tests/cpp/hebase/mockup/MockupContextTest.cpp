// Tests of the mockup context: registration, initialisation, persistence of
// the context and its secret key, bootstrapping settings and value-range
// tracking.

#include <gtest/gtest.h>

#include <complex>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapEvaluator.h"

using namespace kestrova;
using namespace kestrova::mockuptest;

namespace {

// Follows a mockup context through its life: it is created from the registered prototype or
// directly, initialised or loaded, and then saved, cloned or asked about bootstrapping and value
// ranges. A failing init or load must leave it uninitialised and without a secret key. Context and
// secret key are saved to separate streams, so a loaded context has no key until loadSecretKey is
// called. Value ranges are recorded only after maxima have been set, and asking for a ratio before
// that is an assertion failure.
TEST(MockupContextTest, RegisteredPrototypeIsClonedAndInitialised)
{
  ASSERT_TRUE(HeContext::isRegisteredHeContext("Mockup_Mockup"));
  std::shared_ptr<HeContext> he =
      HeContext::create("Mockup_Mockup", mockupRequirement(16, 4));
  EXPECT_NE(dynamic_cast<MockupContext*>(he.get()), nullptr);
  EXPECT_TRUE(he->isInitialized());
  EXPECT_TRUE(he->hasSecretKey());
  EXPECT_EQ(he->getSecurityLevel(), 0);
  EXPECT_EQ(he->slotCount(), 16);
  EXPECT_EQ(he->getTopChainIndex(), 4);
  EXPECT_EQ(he->getLibraryName(), "Mockup");
  EXPECT_EQ(he->getSchemeName(), "Mockup");
  EXPECT_TRUE(he->getTraits().isMockup());
  EXPECT_TRUE(he->getTraits().supportsExplicitChainIndices());
  EXPECT_TRUE(he->getTraits().supportsComplexNumbers());
  EXPECT_TRUE(he->getTraits().supportsCKKSBootstrapping());

  // A second mockup prototype cannot take the same key.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [] { HeContext::internalRegisterContext(new MockupContext()); }),
            "Duplicate context Mockup_Mockup");
}

TEST(MockupContextTest, OnlySecurityLevelZeroIsFeasible)
{
  MockupContext he;
  // The last argument is the security level; 128 is what gets this requirement refused.
  HeConfigRequirement secure(16, 4, 20, 20, 128);
  EXPECT_FALSE(he.isConfigRequirementFeasible(secure));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.init(secure); }),
            "Given configuration requirement is not feasible: the mockup "
            "computes in the clear and is built only at security level 0, not "
            "128");
  EXPECT_FALSE(he.isInitialized());
  EXPECT_FALSE(he.hasSecretKey());
  he.init(mockupRequirement(16, 4));
  EXPECT_TRUE(he.isInitialized());
  // init is what provides the key: the same object had none after the refused attempt.
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_THROW(he.init(mockupRequirement(16, 4)), std::runtime_error);
  EXPECT_TRUE(he.isInitialized()) << "a refused second init changes nothing";
  EXPECT_TRUE(he.hasSecretKey());
}

TEST(MockupContextTest, FailedInitLeavesContextUninitialised)
{
  // Bootstrapping set-up fails after the base part of init has run.
  HeTraits t = MockupContext().getTraits();
  // The other traits stay those of the mockup, so the failure can only come from the missing
  // bootstrapping support.
  t.supportsCKKSBootstrapping(false);
  MockupContext he;
  he.imitateTraits(t);
  // The last argument asks for bootstrapping. Because the base part has already succeeded by then,
  // the initialised flag, the key and the context id all have to be taken back.
  EXPECT_THROW(he.init(mockupRequirement(16, 8, 30, true)), assert_error);
  EXPECT_FALSE(he.isInitialized());
  EXPECT_FALSE(he.hasSecretKey());
  EXPECT_EQ(he.getContextId(), -1);
  // The same object can then be initialised properly.
  he.init(mockupRequirement(16, 8));
  EXPECT_TRUE(he.isInitialized());
}

TEST(MockupContextTest, SavedContextLoadsWithoutSecretKey)
{
  auto he = makeMockup(16, 6, 30, true);
  std::stringstream ctx;
  he->save(ctx);
  std::stringstream key;
  he->saveSecretKey(key);

  // The caller names no class here; the cast below checks that the stream led to a mockup context.
  std::shared_ptr<HeContext> loaded = loadHeContext(ctx);
  auto* mc = dynamic_cast<MockupContext*>(loaded.get());
  ASSERT_NE(mc, nullptr);
  EXPECT_TRUE(mc->isInitialized());
  EXPECT_FALSE(mc->hasSecretKey());
  // The id survives saving and loading, so both contexts report the same one.
  EXPECT_EQ(mc->getContextId(), he->getContextId());
  EXPECT_EQ(mc->slotCount(), 16);
  EXPECT_EQ(mc->getTopChainIndex(), 6);
  // The bootstrap evaluator is there after load without a further call, because the saved
  // requirement was bootstrappable.
  EXPECT_NE(mc->getBootstrapEvaluator(), nullptr);
  EXPECT_FALSE(mc->isTrackingMaxValues());

  std::stringstream out;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { mc->saveSecretKey(out); }),
            "this HeContext does not have a secret key");
  mc->loadSecretKey(key);
  EXPECT_TRUE(mc->hasSecretKey());
  // The key saved again is the context's own, and loading it is still refused: a key that is
  // present is not replaced.
  std::stringstream again;
  mc->saveSecretKey(again);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { mc->loadSecretKey(again); }),
            "this HeContext already has a secret key");
}

TEST(MockupContextTest, FailedLoadLeavesContextUninitialised)
{
  auto he = makeMockup(16, 6);
  std::stringstream ctx;
  he->save(ctx);
  std::string data = ctx.str();
  // One cut drops only the last byte and the other drops half, so load fails once at the very end
  // and once well before it.
  for (size_t cut : {data.size() - 1, data.size() / 2}) {
    MockupContext target;
    std::stringstream in(data.substr(0, cut));
    EXPECT_THROW(target.load(in), std::exception) << cut;
    EXPECT_FALSE(target.isInitialized()) << cut;
    EXPECT_FALSE(target.hasSecretKey()) << cut;
  }
}

TEST(MockupContextTest, LoadFailingAtBootstrapSetUpLeavesContextUninitialised)
{
  auto he = makeMockup(16, 6, 30, true);
  std::stringstream ctx;
  he->save(ctx);
  HeTraits t = MockupContext().getTraits();
  // The stream is complete and asks for bootstrapping, but the target's traits rule it out, so
  // load fails at the set-up and not while reading.
  t.supportsCKKSBootstrapping(false);
  MockupContext target;
  target.imitateTraits(t);
  EXPECT_THROW(target.load(ctx), assert_error);
  EXPECT_FALSE(target.isInitialized());
  EXPECT_FALSE(target.hasSecretKey());
}

TEST(MockupContextTest, AllowedValuesAndBootstrapSettings)
{
  auto he = makeMockup(8, 3);
  // One maximum per chain index, 0 to 3, each 100.0 until other values are set.
  EXPECT_EQ(he->getMaxAllowedValues(), std::vector<double>(4, 100.0));
  EXPECT_THROW(he->getMaxAllowedBsValue(), assert_error)
      << "not bootstrappable";
  EXPECT_THROW(he->getChainIndexAfterBootstrapping(), assert_error);
  EXPECT_EQ(he->getAccurateScale(2), he->getDefaultScale());

  // With the default config the bootstrap maximum is 1.0, the chain index after bootstrapping is 4
  // and the minimum for it is 0.
  auto bs = makeMockup(8, 10, 30, true);
  EXPECT_EQ(bs->getMaxAllowedBsValue(), 1.0);
  EXPECT_EQ(bs->getChainIndexAfterBootstrapping(), 4);
  EXPECT_EQ(bs->getMinChainIndexForBootstrapping(), 0);
  EXPECT_EQ(bs->getBootstrapConfig().targetChainIndex, 4);
  bs->setMaxAllowedBsValue(8.0);
  EXPECT_EQ(bs->getMaxAllowedBsValue(), 8.0);

  HeConfigRequirement req = mockupRequirement(8, 10, 30, true);
  // Values other than the defaults 4 and 0 show that the context takes them from the requirement's
  // config.
  req.bootstrapConfig->targetChainIndex = 7;
  req.bootstrapConfig->minChainIndexForBootstrapping = 2;
  MockupContext custom;
  custom.init(req);
  EXPECT_EQ(custom.getChainIndexAfterBootstrapping(), 7);
  EXPECT_EQ(custom.getMinChainIndexForBootstrapping(), 2);

  MockupContext uninit;
  EXPECT_THROW(uninit.getMaxAllowedValues(), std::runtime_error);
}

TEST(MockupContextTest, SeenValuesAgainstAllowedMaxima)
{
  auto he = makeMockup(8, 3);
  // Values recorded while tracking is off are lost.
  he->updateSeenValues(ld({{50, 0}}), 2);
  // No maxima have been set yet, so there is nothing to compare with and the call asserts instead
  // of returning a ratio.
  EXPECT_THROW(he->getHighestSeenToMaxRatio(), assert_error);
  std::string msg = messageOf<assert_error>(
      [&] { he->setMaxAllowedValues({10, 10, 10}); });
  EXPECT_NE(msg.find("Assertion failed: maxValues.size() == "
                     "(getTopChainIndex() + 1)"),
            std::string::npos)
      << msg;

  // Four entries match chain indexes 0 to 3; the three tried above were one short. This call also
  // starts the tracking, and -1 then stands for "nothing seen", which shows that the earlier 50
  // was not kept.
  he->setMaxAllowedValues({10, 10, 10, 10});
  EXPECT_EQ(he->getHighestSeenToMaxRatio(), -1);
  EXPECT_EQ(he->getMaxValuesSeen(), std::vector<double>(4, -1));
  // The absolute value counts: |3+4i| = 5, and 5 / 10 = 0.5.
  he->updateSeenValues(ld({{3, 4}, {1, 0}}), 2);
  EXPECT_DOUBLE_EQ(he->getHighestSeenToMaxRatio(), 0.5);
  he->updateSeenValues(ld({{2, 0}}), 2);
  EXPECT_DOUBLE_EQ(he->getMaxValuesSeen()[2], 5.0) << "the largest stays";
  he->updateSeenValues(ld({{std::nan(""), 0}, {1, 0}}), 0);
  EXPECT_DOUBLE_EQ(he->getMaxValuesSeen()[0], 1.0) << "NaN does not count";
  // An empty list has no largest value, so the entry stays at -1 and does not become 0.
  he->updateSeenValues({}, 1);
  EXPECT_EQ(he->getMaxValuesSeen()[1], -1);

  // -1 and 4 are the nearest indexes on either side of the valid range 0 to 3.
  EXPECT_THROW(he->updateSeenValues(ld({{1, 0}}), -1), std::out_of_range);
  EXPECT_THROW(he->updateSeenValues(ld({{1, 0}}), 4), std::out_of_range);

  he->clearMaxValuesSeen();
  EXPECT_EQ(he->getHighestSeenToMaxRatio(), -1);
}

TEST(MockupContextTest, BootstrapSeenValues)
{
  auto he = makeMockup(4, 6, 30, true);
  EXPECT_THROW(he->getHighestBsSeenToMaxRatio(), assert_error);
  he->setMaxAllowedBsValue(4.0);
  EXPECT_EQ(he->getHighestBsSeenToMaxRatio(), -1);
  MockupCiphertext c(*he);
  c.setRawValues(ld({{1, 0}, {0, -2}, {0, 0}, {0, 0}}));
  // The largest absolute value is |-2i| = 2, and against the maximum of 4.0 that gives 0.5.
  he->updateBsSeenValues(c);
  EXPECT_DOUBLE_EQ(he->getHighestBsSeenToMaxRatio(), 0.5);

  // Seven entries, for chain indexes 0 to 6.
  he->setMaxAllowedValues(std::vector<double>(7, 1.0));
  he->clearMaxValuesSeen();
  EXPECT_EQ(he->getHighestBsSeenToMaxRatio(), -1)
      << "clearing forgets the bootstrap record too";
}

TEST(MockupContextTest, CloneKeepsImitatedTraitsAndIsUninitialised)
{
  HeTraits t;
  t.setBool("supportsBootstrapRealOptimization", true);
  t.automaticallyMatchChainIndicesReduce(true);
  MockupContext imitating;
  imitating.imitateTraits(t);
  imitating.init(mockupRequirement(8, 3));
  // The source is already initialised, but the clone carries over only its traits and needs an
  // init of its own.
  std::shared_ptr<HeContext> clone = imitating.clone();
  EXPECT_FALSE(clone->isInitialized());
  EXPECT_TRUE(clone->getTraits().isMockup());
  EXPECT_TRUE(clone->getTraits().supportsBootstrapRealOptimization());
  EXPECT_TRUE(clone->getTraits().automaticallyMatchChainIndicesReduce());
  // The mockup's own traits have this one set, so false shows that the imitated set replaced them;
  // isMockup is true although the imitated traits never set it.
  EXPECT_FALSE(clone->getTraits().supportsExplicitChainIndices());
}

TEST(MockupContextTest, SignatureModulusChainAndPrinting)
{
  auto he = makeMockup(512, 10);
  // The degree is twice the slot count, 2 * 512 = 1024, and D10 is the depth.
  EXPECT_EQ(he->getSignature(), "Mockup_DEG1024_D10");
  auto chain = std::make_shared<std::vector<uint64_t>>(
      std::vector<uint64_t>{3, 5, 7});
  he->setModulusChain(chain);
  // Changing the caller's vector afterwards must not reach the context, which therefore has to
  // keep a copy and not the shared pointer.
  chain->push_back(11);
  EXPECT_EQ(*he->getModulusChain(), (std::vector<uint64_t>{3, 5, 7}));
  EXPECT_THROW(he->setModulusChain(nullptr), std::invalid_argument);

  std::ostringstream sig;
  he->printSignature(sig);
  EXPECT_NE(sig.str().find("Slots = 512\n"), std::string::npos) << sig.str();
  MockupContext fresh;
  std::ostringstream freshSig;
  // Before init there is no slot count to report, so printing must work without that line.
  fresh.printSignature(freshSig);
  EXPECT_EQ(freshSig.str().find("Slots ="), std::string::npos);
}

} // namespace
