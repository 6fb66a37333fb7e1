// Tests of the data-less context: initialisation, names and traits, trait
// imitation, the abort level and its arming, bootstrapping levels, the
// operations it does not implement, and that a failed init or load leaves it
// uninitialised.

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RunStats.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "support/ClearTestContext.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Drives a context that holds no data, so what gets checked is bookkeeping: chain indexes, traits,
// the abort level and its flag, and the texts of errors. Tests build their input with one
// requirement helper, usually call init, and then work on the context directly or through an
// encoder. The abort level can be derived only after init, and once the flag is raised it stays
// raised. Tests that make init or load fail then initialise the same object again, which shows
// that nothing of the failed attempt is left behind.
HeConfigRequirement requirement(int slots, int depth, bool bootstrappable = false)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 20, 10);
  req.bootstrappable = bootstrappable;
  return req;
}

// Sets a chain index on a new ciphertext of the context by encrypting an
// encoding at that chain index.
void encryptAt(const EmptyContext& he, int chainIndex)
{
  // The chain index is passed to encode alone; encrypt receives only the plaintext, so the
  // ciphertext gets its index from there. This is the shortest route by which a test can make the
  // context see a given chain index.
  auto enc = he.getEncoder();
  auto p = he.createAbstractPlain();
  auto c = he.createAbstractCipher();
  enc->encode(*p, std::vector<double>{1.0}, chainIndex);
  enc->encrypt(*c, *p);
}

} // namespace

TEST(EmptyContextTest, FreshAndInitialisedContextReportTheRequirement)
{
  EmptyContext he;
  EXPECT_FALSE(he.isInitialized());
  EXPECT_EQ(he.getSecurityLevel(), 0);
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_EQ(he.getLibraryName(), "Empty");
  EXPECT_EQ(he.getSchemeName(), "Empty");
  const HeTraits& t = he.getTraits();
  EXPECT_TRUE(t.supportsComplexNumbers());
  EXPECT_TRUE(t.isDebugEmpty());
  EXPECT_TRUE(t.supportsCKKSBootstrapping());
  EXPECT_TRUE(t.supportsExplicitChainIndices());
  EXPECT_FALSE(t.isDebug());
  EXPECT_EQ(he.getChainIndexOffset(), 0);
  // -1 is the switched-off state of the abort level.
  EXPECT_EQ(he.getChainIndexToAbort(), -1);

  he.init(requirement(512, 80));
  EXPECT_TRUE(he.isInitialized());
  EXPECT_EQ(he.slotCount(), 512);
  EXPECT_EQ(he.getTopChainIndex(), 80);
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_GPU), 1);
  // Both temporaries live until the end of the full expression, so different addresses prove two
  // separate encoders and not one freed and reused piece of memory.
  EXPECT_NE(he.getEncoder().get(), he.getEncoder().get());
  he.setChainIndexOffset(7);
  EXPECT_EQ(he.getChainIndexOffset(), 7);

  std::ostringstream sig;
  he.printSignature(sig);
  // Only the fixed prefix is matched, because the id that follows it varies between contexts.
  EXPECT_NE(sig.str().find("Empty context. Context id="), std::string::npos);

  // The second requirement differs from the first, yet it is refused because init has already run,
  // not because of its contents.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.init(requirement(8, 2)); }),
            "HE context has already been initialized");
}

TEST(EmptyContextTest, EnableAbortArmsFiftyBelowTheTopAndRaisesTheFlag)
{
  EmptyContext he;
  // Before init there is no requirement to derive the level from.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.enableAbort(); }),
            "HE context has not been initialized yet");
  // The refused call must leave the level at -1 and not at some value derived from a missing
  // requirement.
  EXPECT_EQ(he.getChainIndexToAbort(), -1);
  he.init(requirement(512, 80));
  he.enableAbort();
  // The level is the top chain index minus 50, here 80 - 50 = 30.
  EXPECT_EQ(he.getChainIndexToAbort(), 30);

  // 31 is one above the abort level and must not raise the flag; 30, the level itself, must. The
  // pair pins the comparison as "at or below".
  encryptAt(he, 31);
  EXPECT_FALSE(he.wasAbortFlagRaised());
  encryptAt(he, 30);
  EXPECT_TRUE(he.wasAbortFlagRaised());
  // The flag is never lowered.
  encryptAt(he, 40);
  EXPECT_TRUE(he.wasAbortFlagRaised());
}

TEST(EmptyContextTest, EnableAbortLevels)
{
  struct Case
  {
    int depth;
    bool automaticBootstrapping;
    int expected;
  };
  // The level is depth - 50 without clamping: 80 gives 30, 49 gives -1 and 20 gives -30. The
  // result for 49 happens to equal the switched-off value. With automatic bootstrapping
  // enableAbort leaves the level at -1, although depth 80 would otherwise give 30.
  const Case cases[] = {
      {80, false, 30}, {49, false, -1}, {20, false, -30}, {80, true, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    EmptyContext he;
    // One flag of the case sets bootstrappable, automaticBootstrapping and the config together, so
    // the last row is a complete bootstrapping requirement.
    HeConfigRequirement req = requirement(16, c.depth, c.automaticBootstrapping);
    req.automaticBootstrapping = c.automaticBootstrapping;
    if (c.automaticBootstrapping)
      req.bootstrapConfig = BootstrapConfig();
    he.init(req);
    he.enableAbort();
    EXPECT_EQ(he.getChainIndexToAbort(), c.expected);
  }
}

TEST(EmptyContextTest, AbortLevelMustBeBelowTheTop)
{
  EmptyContext he;
  he.init(requirement(16, 10));
  // With top chain index 10, the value 10 is the lowest one refused and 9 the highest one
  // accepted. -1 is accepted too and switches the abort level off again.
  std::string msg = messageOf<assert_error>([&] { he.setChainIndexToAbort(10); });
  EXPECT_NE(msg.find("chainIndex < getTopChainIndex()"), std::string::npos)
      << msg;
  EXPECT_EQ(he.getChainIndexToAbort(), -1);
  he.setChainIndexToAbort(9);
  EXPECT_EQ(he.getChainIndexToAbort(), 9);
  he.setChainIndexToAbort(-1);
  EXPECT_EQ(he.getChainIndexToAbort(), -1);
}

TEST(EmptyContextTest, FollowAbortBehaviour)
{
  EmptyContext he;
  he.init(requirement(16, 10));
  he.setChainIndexToAbort(3);

  // A context that is not an empty one changes nothing.
  auto clear = ClearTestContext::create();
  he.followAbortBehaviour(*clear);
  EXPECT_EQ(he.getChainIndexToAbort(), 3);

  // An empty context that was not armed copies the switched-off state.
  EmptyContext other;
  // Same depth as the first context, so any level valid in one is valid in the other.
  other.init(requirement(16, 10));
  he.followAbortBehaviour(other);
  EXPECT_EQ(he.getChainIndexToAbort(), -1);

  other.setChainIndexToAbort(5);
  he.followAbortBehaviour(other);
  EXPECT_EQ(he.getChainIndexToAbort(), 5);

  // A context that claims to be empty but is of another class.
  clear->setTrait("isDebugEmpty", true);
  // The trait gets this context past the check that made the earlier call do nothing; the class
  // mismatch then throws instead of being ignored.
  EXPECT_THROW(he.followAbortBehaviour(*clear), std::invalid_argument);
}

TEST(EmptyContextTest, ImitateTraitsKeepsEmptyMarkers)
{
  // These traits contradict the empty context's own markers on purpose, so the test can tell which
  // ones are copied and which ones are forced back.
  HeTraits real;
  real.setBool("isCircuit", true);
  real.setBool("supportsScaleReporting", true);
  real.supportsGetSize(true);
  real.isDebugEmpty(false);
  real.supportsExplicitChainIndices(false);
  real.automaticallyMatchChainIndicesReduce(true);
  real.arithmeticModulus(12345);

  EmptyContext he;
  he.imitateTraits(real);
  const HeTraits& t = he.getTraits();
  EXPECT_TRUE(t.isDebugEmpty());
  EXPECT_FALSE(t.supportsScaleReporting());
  EXPECT_FALSE(t.isCircuit());
  EXPECT_FALSE(t.supportsGetSize());
  // Not one of the forced markers: a fresh empty context reports true here, and imitation replaces
  // that with false.
  EXPECT_FALSE(t.supportsExplicitChainIndices());
  EXPECT_TRUE(t.automaticallyMatchChainIndicesReduce());
  EXPECT_EQ(t.arithmeticModulus(), 12345u);
  // Comparing the whole trait set, with just the four forced values overridden, also catches a
  // trait that is lost or altered but not named above.
  HeTraits expected = real;
  expected.isDebugEmpty(true);
  expected.setBool("supportsScaleReporting", false);
  expected.setBool("isCircuit", false);
  expected.supportsGetSize(false);
  EXPECT_TRUE(t == expected);
}

TEST(EmptyContextTest, BootstrappingLevels)
{
  EmptyContext fresh;
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { fresh.getMinChainIndexForBootstrapping(); }),
            "HE context has not been initialized yet");

  EmptyContext plain;
  plain.init(requirement(16, 10));
  std::string msg = messageOf<assert_error>(
      [&] { plain.getChainIndexAfterBootstrapping(); });
  EXPECT_NE(msg.find("getBootstrappable()"), std::string::npos) << msg;

  EmptyContext he;
  HeConfigRequirement req = requirement(16, 10, true);
  // A default config gives 0 as the minimum chain index for bootstrapping and 4 as the index after
  // it, the numbers expected below.
  req.bootstrapConfig = BootstrapConfig();
  he.init(req);
  EXPECT_EQ(he.getMinChainIndexForBootstrapping(), 0);
  EXPECT_EQ(he.getChainIndexAfterBootstrapping(), 4);

  // Bootstrapping a tile puts it at the chain index after bootstrapping and
  // counts one bootstrap there.
  he.startOperationCountTrack();
  Encoder encoder(he);
  CTile c(he);
  // Starting at chain index 2 keeps input and result apart: after the bootstrap the tile is at 4,
  // and the count is looked up at 4, not at 2.
  encoder.encodeEncrypt(c, std::vector<double>{1.0, 2.0}, 2);
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::BOOTSTRAP, 4), 1);
}

TEST(EmptyContextTest, UnsupportedOperationsThrow)
{
  EmptyContext he;
  he.init(requirement(16, 10));
  std::ostringstream out;
  std::istringstream in("xxxx");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.save(out); }),
            "Not implemented");
  // Refused before the first byte: nothing is written, no file is made.
  EXPECT_EQ(out.str().size(), 0u);
  // The process id keeps parallel test runs from sharing a name; a file made by another run would
  // make the check that no file exists fail.
  const std::string file = ::testing::TempDir() + "/kestrova_empty_context_" +
                           std::to_string(::getpid()) + ".bin";
  // saveToFile keeps the inner message as the first line and adds the class and the file name on a
  // second one.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.saveToFile(file); }),
            "Not implemented\nWhile saving an object of class HeContext to file " + file + ".");
  EXPECT_FALSE(FileUtils::pathTaken(file));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.saveSecretKey(out); }),
            "Not implemented");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.loadSecretKey(in); }),
            "Not implemented");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.getSignature(); }),
            "Not implemented");
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { he.isConfigRequirementFeasible(requirement(16, 10)); }),
            "Not implemented");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.clone(); }),
            "clone not implemented for this context");
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { he.getBestFeasibleMulDepth(requirement(16, 10)); }),
            "getBestFeasibleMulDepth is not implemented");
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              he.getBestFeasibleFractionalPartPrecision(requirement(16, 10));
            }),
            "getBestFeasibleFractionalPartPrecision is not implemented");
}

TEST(EmptyContextTest, FailedInitLeavesTheContextUninitialised)
{
  // Bootstrapping set-up fails after the base initialisation when the
  // imitated traits cannot bootstrap.
  HeTraits noBootstrap;
  noBootstrap.supportsCKKSBootstrapping(false);
  noBootstrap.supportsExplicitChainIndices(true);
  EmptyContext he;
  he.imitateTraits(noBootstrap);
  // Asking for bootstrapping is what makes init reach the step that fails with these traits.
  HeConfigRequirement req = requirement(16, 10, true);
  req.bootstrapConfig = BootstrapConfig();
  EXPECT_ANY_THROW(he.init(req));
  EXPECT_FALSE(he.isInitialized());
  // The context id must be back at -1 too, not only the initialised flag.
  EXPECT_EQ(he.getContextId(), -1);
  EXPECT_THROW(he.startOperationCountTrack(), std::runtime_error);

  // It can still be initialised afterwards.
  he.init(requirement(16, 10));
  // The retry succeeds with the imitated traits still in place, because this requirement does not
  // ask for bootstrapping.
  EXPECT_TRUE(he.isInitialized());
  EXPECT_EQ(he.slotCount(), 16);
}

TEST(EmptyContextTest, FailedLoadLeavesTheContextUninitialised)
{
  // The stream holds a complete record, but of another context class.
  MockupContext mock;
  mock.init(requirement(16, 10));
  std::stringstream saved;
  mock.save(saved);

  EmptyContext he;
  EXPECT_ANY_THROW(he.load(saved));
  EXPECT_FALSE(he.isInitialized());
  EXPECT_EQ(he.getContextId(), -1);
  // Slots and depth differ from the saved 16 and 10, so a top chain index of 3 shows that nothing
  // from the failed load survives.
  he.init(requirement(8, 3));
  EXPECT_EQ(he.getTopChainIndex(), 3);
}
