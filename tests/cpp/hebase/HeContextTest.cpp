// Tests of the HE context base: registry and creation, initialisation,
// devices, chain indexes, printing, bootstrapping set-up, derived
// requirements, and the persistence of contexts and secret keys.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PublicFunctions.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"
#include "support/ConcurrentCalls.h"
#include "support/TextMatchers.h"
#include "../../../rlwe/tests/SecondThread.h"

using namespace kestrova;

namespace {

// A backend part of a bootstrap evaluator that only records its use.
class FakeBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  using AbstractBootstrapEvaluator::AbstractBootstrapEvaluator;
  // Leaves the tile untouched. The tests look only at the configuration the evaluator was built
  // with, so no ciphertext work is needed here.
  void bootstrap(CTile&, std::optional<BootstrapConfig>) const override {}
};

// A minimal backend: no ciphertexts, but every context-level operation that
// the base relies on. Its behaviour is steered by public fields.
class TestContext : public HeContext
{
public:
  // Both strings are defined after the class and ahead of the registration flags, because
  // registering a context has to ask it for its names.
  static const std::string LIBRARY;
  static const std::string SCHEME;

  // Lower bound used by isConfigRequirementFeasible. Tests raise or lower it to steer the base's
  // search for a slot count, or to make every request fail.
  int minFeasibleSlots = 64;
  // Highest valid chain index. The value 5 matches the six entries of getMaxAllowedValues, which
  // are indexed 0 to 5.
  int topChainIndex = 5;
  // Plain answer for hasSecretKey. It is independent of secretValue, so a test can switch the
  // printed key state without touching the key.
  bool secretKey = true;
  bool supportPublicFunctions = true;
  // Makes init throw after the base has stored its state, which is the case where the guard has
  // something to undo.
  bool failKeyGeneration = false;
  // Makes loadImpl throw once the base part has been read, so the failure meets a half-loaded
  // context.
  bool failBodyLoad = false;
  // Makes saveImpl throw once the base part has been written, so the failure meets a half-written
  // record.
  bool failBodySave = false;
  // Stands in for key material: init sets it to 4242, saveSecretKey writes it and loadSecretKey
  // replaces it. Zero therefore means that no key was made or loaded.
  int secretValue = 0;

  // The traits are fixed here, before init, because init and the bootstrapping and seed checks
  // consult them. By default bootstrapping is off and seed-only keys are allowed.
  explicit TestContext(bool bootstrapping = false, bool seeds = true)
  {
    traits.supportsCKKSBootstrapping(bootstrapping);
    traits.supportsSecKeySeed(seeds);
  }

  std::string getLibraryName() const override { return LIBRARY; }
  std::string getSchemeName() const override { return SCHEME; }

  std::shared_ptr<HeContext> clone() const override
  {
    // Returns a fresh, uninitialised context with default traits and fields, not a copy of this
    // one. Anything a test steered on the source, such as bootstrapping support, is not carried
    // over.
    return std::make_shared<TestContext>();
  }

  void init(const HeConfigRequirement& req) override
  {
    // Must come first: if anything below throws, the context has to read as uninitialised again
    // with id -1. FailedBackendInitLeavesTheContextUninitialised checks this for a throw that
    // comes after the base init.
    InitGuard guard(*this);
    // Checked before the base init, so an infeasible request is refused before the requirement is
    // stored.
    if (!isConfigRequirementFeasible(req))
      throw std::invalid_argument("infeasible requirement");
    HeContext::init(req);
    if (failKeyGeneration)
      throw std::runtime_error("key generation failed");
    // Reached only when key generation did not fail, so a non-zero value shows that init got this
    // far.
    secretValue = 4242;
    // Comes last because it works on what HeContext::init stored. It replaces the chain indexes
    // taken from getBootstrapChainIndexes with this context's own answers.
    initBootstrap();
  }

  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override
  {
    // Only the slot count decides; depth, precision and security level are ignored. Both ends are
    // inclusive and a power of two is not demanded, so with the default minimum 64 and 65536 pass
    // while 63 and 65537 fail.
    return req.numSlots >= minFeasibleSlots && req.numSlots <= 65536;
  }

  int getBestFeasibleMulDepth(const HeConfigRequirement&) const override
  {
    // Differs from the depth of 10 used for light generic packing, so GenericPackingRequirement
    // can tell that the full form asked the backend.
    return 7;
  }

  // Smaller than the 65536 that isConfigRequirementFeasible accepts. It limits the full generic
  // packing requirement, not a direct init.
  int getMaxSupportedNumSlots() const override { return 1024; }

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override
  {
    // Throwing instead of returning null makes a test that strays into ciphertext work stop with a
    // clear message.
    throw std::runtime_error("no ciphertexts in this test backend");
  }
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override
  {
    throw std::runtime_error("no plaintexts in this test backend");
  }
  std::shared_ptr<AbstractEncoder> getEncoder() const override
  {
    throw std::runtime_error("no encoder in this test backend");
  }

  bool hasSecretKey() const override { return secretKey; }
  // Read from the stored requirement, so it means something only after init or load.
  int slotCount() const override { return heConfigRequirement.numSlots; }
  int getTopChainIndex() const override { return topChainIndex; }
  int getSecurityLevel() const override { return 128; }

  bool publicFunctionsSupported(const PublicFunctions&) const override
  {
    // Ignores the functions asked about, so a test can make the backend refuse any set, before
    // init or between init and save.
    return supportPublicFunctions;
  }

  std::vector<double> getMaxAllowedValues() const override
  {
    // One value per chain index. They are deliberately out of order, so a range query that looked
    // only at its end points would give a wrong maximum.
    return {10, 30, 20, 40, 5, 1};
  }

  // This and the next answer, 1 and 4, differ from the 0 and 3 of getBootstrapChainIndexes, so a
  // test can see which source the final configuration came from.
  int getMinChainIndexForBootstrapping() const override { return 1; }
  int getChainIndexAfterBootstrapping() const override { return 4; }

  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override
  {
    // Chosen for the printed bit counts: 17 needs 5 bits, 1 needs 1 bit, and 1099511627791 is 2^40
    // + 15 and needs 41 bits, which goes past 32-bit arithmetic.
    return std::make_shared<std::vector<uint64_t>>(
        std::vector<uint64_t>{17, 1, 1099511627791ULL});
  }

  // The trait is off until a test calls this, so both sides of the condition in debugPrint can be
  // checked on one context.
  void reportModulusChain() { traits.setBool("supportsModulusChainReporting", true); }

  BootstrapConfig getBootstrapChainIndexes(
      const HeConfigRequirement&) const override
  {
    // Fields not set here keep their defaults. Both indexes are provisional, since initBootstrap
    // overwrites them during init.
    BootstrapConfig bc;
    bc.targetChainIndex = 3;
    bc.minChainIndexForBootstrapping = 0;
    return bc;
  }

  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
      const BootstrapConfig& config) const override
  {
    // Without the trait the call goes to the base, which throws its "does not support bootstrap"
    // error, so callers get an exception and not a null pointer.
    if (!traits.supportsCKKSBootstrapping())
      return HeContext::createAbstractBootstrapEvaluator(config);
    return std::make_shared<FakeBootstrapEvaluator>(*this, config);
  }

  void saveImpl(std::ostream& out,
                const PublicFunctions& publicFunctions) const override
  {
    // The base part goes first and loadImpl reads in the same order. When failBodySave is set, the
    // base part is already in the stream at the throw.
    HeContext::saveImpl(out, publicFunctions);
    if (failBodySave)
      throw std::runtime_error("body save failed");
    // A fixed marker as the whole backend body. loadImpl compares it, so a base part that read too
    // many or too few bytes is noticed.
    BinIoUtils::writeInt32(out, 77);
  }

  void loadImpl(std::istream& in) override
  {
    // Restores the base state before the body is read, so both throws below happen on a context
    // that already holds loaded data and must be reset by the caller.
    HeContext::loadImpl(in);
    if (failBodyLoad)
      throw std::runtime_error("body load failed");
    if (BinIoUtils::readInt32(in) != 77)
      throw std::runtime_error("bad body");
  }

  void saveSecretKey(std::ostream& out, bool seedOnly) override
  {
    // The base makes its checks here, such as refusing seed-only keys without the trait, so a
    // refused save ends before the value is appended.
    HeContext::saveSecretKey(out, seedOnly);
    BinIoUtils::writeInt32(out, secretValue);
  }

  void loadSecretKey(std::istream& in, bool seedOnly) override
  {
    // The base checks the seedOnly flag and the context id first. If either does not match it
    // throws, and secretValue keeps its old content.
    HeContext::loadSecretKey(in, seedOnly);
    secretValue = BinIoUtils::readInt32(in);
  }

  // Exposes the base defaults for the tests below.
  using HeContext::resetToUninitialized;
};

// These definitions must stay above registeredTest and registeredOther: globals in one source file
// are initialised from top to bottom, and registration builds its key from these strings.
const std::string TestContext::LIBRARY = "TestLib";
const std::string TestContext::SCHEME = "TestScheme";

// A second backend, to check that a saved context only loads into its own.
class OtherContext : public TestContext
{
public:
  // The same text serves as library and scheme name. The registry key is still OtherLib_OtherLib,
  // while a printed signature shows the name once.
  std::string getLibraryName() const override { return "OtherLib"; }
  std::string getSchemeName() const override { return "OtherLib"; }
  // Needed as well as the names: the inherited clone would make a TestContext, and a context
  // looked up under OtherLib_OtherLib would then have the wrong type.
  std::shared_ptr<HeContext> clone() const override
  {
    return std::make_shared<OtherContext>();
  }
};

// A context class that overrides nothing optional: every default of the base.
class BareContext : public HeContext
{
public:
  // Library and scheme share one name, so getSignature is expected to return just "Bare".
  std::string getLibraryName() const override { return "Bare"; }
  std::string getSchemeName() const override { return "Bare"; }
  bool isConfigRequirementFeasible(const HeConfigRequirement&) const override
  {
    return true;
  }
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override
  {
    // Null is enough because no test asks a BareContext for a ciphertext, plaintext or encoder
    // itself.
    return nullptr;
  }
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override
  {
    return nullptr;
  }
  std::shared_ptr<AbstractEncoder> getEncoder() const override
  {
    return nullptr;
  }
  bool hasSecretKey() const override { return false; }
  int slotCount() const override { return 8; }
  int getTopChainIndex() const override { return 0; }
  int getSecurityLevel() const override { return 128; }
  bool publicFunctionsSupported(const PublicFunctions&) const override
  {
    return true;
  }
};

// Runs during static initialisation, so the backend is known before any test starts. The registry
// keeps the object as the prototype that lookups clone, and the flag exists to give the call a
// place to run.
const bool registeredTest = HeContext::internalRegisterContext(new TestContext());
const bool registeredOther =
    HeContext::internalRegisterContext(new OtherContext());

HeConfigRequirement smallRequirement(int numSlots = 256)
{
  // In order: slots, multiplication depth, fractional precision, integer precision and security
  // level. The default of 256 slots lies inside the 64 to 65536 that TestContext accepts.
  return HeConfigRequirement(numSlots, 4, 30, 10, 128);
}

std::shared_ptr<TestContext> initializedContext(
    const HeConfigRequirement& req = smallRequirement())
{
  // Built with the default traits: no bootstrapping, seed-only keys allowed. Tests that need other
  // traits construct the context themselves.
  auto he = std::make_shared<TestContext>();
  he->init(req);
  return he;
}

std::string bytesOf(const std::string& s, size_t from, size_t count)
{
  // A record shorter than from + count gives a shorter string, so the comparison fails; one
  // shorter than from makes substr throw.
  return s.substr(from, count);
}

size_t headerSize(const std::string& className)
{
  // Two four-byte fields, the class name as a string (four length bytes, the characters, a closing
  // zero), then one more four-byte field. For "HeContext" that is 4 + 4 + 4 + 9 + 1 + 4 = 26.
  return 4 + 4 + 4 + className.size() + 1 + 4;
}

std::string tempPath(const std::string& name)
{
  // The process id keeps test processes that run at the same time from sharing a file.
  return ::testing::TempDir() + "/kestrova_context_test_" +
         std::to_string(::getpid()) + "_" + name;
}

// ---------------------------------------------------------------------------
// Registry and creation

TEST(HeContextRegistryTest, KeysLookupAndClones)
{
  // Using the flags here also checks that registration at start-up succeeded; the rest of the test
  // depends on it.
  ASSERT_TRUE(registeredTest);
  ASSERT_TRUE(registeredOther);
  TestContext probe;
  EXPECT_EQ(probe.getContextFileHeaderCode(), "TestLib_TestScheme");
  EXPECT_TRUE(HeContext::isRegisteredHeContext("TestLib_TestScheme"));
  // A library name alone is no match: the lookup wants the whole key, library and scheme joined by
  // an underscore.
  EXPECT_FALSE(HeContext::isRegisteredHeContext("TestLib"));
  EXPECT_FALSE(HeContext::isRegisteredHeContext("OpenFHE_BGV"));

  auto a = HeContext::getRegisteredHeContext("TestLib_TestScheme");
  auto b = HeContext::getRegisteredHeContext("TestLib_TestScheme");
  ASSERT_NE(a, nullptr);
  // Each lookup makes its own clone, so initialising one context cannot affect another or the
  // prototype.
  EXPECT_NE(a.get(), b.get());
  EXPECT_FALSE(a->isInitialized());
  EXPECT_FALSE(b->isInitialized());
  EXPECT_NE(dynamic_cast<TestContext*>(a.get()), nullptr);

  EXPECT_EQ(messageOf<std::runtime_error>(
                [] { HeContext::getRegisteredHeContext("Nope_None"); }),
            "No registered HE context under the name Nope_None");
}

TEST(HeContextRegistryTest, DuplicateRegistrationKeepsTheFirstPrototype)
{
  // Remembers the address, not the content, so the check below can tell the original prototype
  // from an equal replacement.
  const HeContext* first =
      HeContext::getRegisteredHeContextMap().at("TestLib_TestScheme").get();
  EXPECT_EQ(messageOf<std::runtime_error>(
                [] { HeContext::internalRegisterContext(new TestContext()); }),
            "Duplicate context TestLib_TestScheme");
  EXPECT_EQ(HeContext::getRegisteredHeContextMap().at("TestLib_TestScheme").get(),
            first);
}

TEST(HeContextRegistryTest, CreateByNameAndByList)
{
  // Combines the lookup with init, so the result is ready to use, unlike one from
  // getRegisteredHeContext.
  auto he = HeContext::create("TestLib_TestScheme", smallRequirement());
  EXPECT_TRUE(he->isInitialized());
  EXPECT_EQ(he->getHeConfigRequirement().numSlots, 256);

  EXPECT_EQ(messageOf<std::runtime_error>([] {
              HeContext::create("Missing_Backend", smallRequirement());
            }),
            "No registered HE context under the name Missing_Backend");
  // A failure inside init propagates unchanged.
  EXPECT_EQ(messageOf<std::invalid_argument>([] {
              HeContext::create("TestLib_TestScheme", smallRequirement(8));
            }),
            "infeasible requirement");

  // The first registered name in list order wins: Nope_1 is skipped, OtherLib_OtherLib is taken
  // and the third name is not considered. No requirement is passed, so the result is still
  // uninitialised.
  auto listed =
      HeContext::create(std::vector<std::string>{"Nope_1", "OtherLib_OtherLib",
                                                 "TestLib_TestScheme"});
  EXPECT_FALSE(listed->isInitialized());
  EXPECT_EQ(listed->getContextFileHeaderCode(), "OtherLib_OtherLib");

  // An empty list and a list of unknown names end in the same error. It is an invalid_argument,
  // whereas one unknown name passed to create as a string gives a runtime_error.
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{}, std::vector<std::string>{"A_B", "SEAL"}}) {
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { HeContext::create(names); }),
              "No suitable HE context found");
  }
}

TEST(HeContextRegistryTest, CloneNotImplementedInTheBase)
{
  BareContext bare;
  // The base throws here, so a context class without its own clone still compiles but cannot serve
  // as a registry prototype.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { bare.clone(); }),
            "clone not implemented for this context");
}

// ---------------------------------------------------------------------------
// Base state, devices, chain indexes

TEST(HeContextTest, FreshContextDefaults)
{
  TestContext he;
  EXPECT_FALSE(he.isInitialized());
  EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_CPU, 0));
  EXPECT_FALSE(he.getHybridDeviceUtilization());
  EXPECT_EQ(he.getDefaultScale(), 1.0);
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_CPU), 1);
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_GPU), 0);
  EXPECT_FALSE(he.wasAbortFlagRaised());
  // Operations that need an initialised context report this message, as saving does further below.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.validateInit(); }),
            "HE context has not been initialized yet");
  // The abort flag does not depend on init: it can be raised on a fresh context.
  he.raiseAbortFlag();
  EXPECT_TRUE(he.wasAbortFlagRaised());
}

TEST(HeContextTest, InitStoresTheRequirementAndRefusesASecondInit)
{
  HeConfigRequirement req = smallRequirement();
  req.defaultDevice = Device(DEVICE_CPU, 0);
  // Allowed because the default device is a CPU; SetDefaultDevice shows the refusal for a GPU.
  req.hybridDeviceUtilization = true;
  auto he = initializedContext(req);
  EXPECT_TRUE(he->isInitialized());
  EXPECT_NO_THROW(he->validateInit());
  EXPECT_EQ(he->getHeConfigRequirement(), req);
  EXPECT_TRUE(he->getHybridDeviceUtilization());
  EXPECT_GE(he->getContextId(), 0);
  // The same requirement is refused too: an initialised context is not set up again, since its id
  // and keys may already be in use.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he->init(req); }),
            "HE context has already been initialized");
}

TEST(HeContextTest, ContextIdsOfContextsInitialisedTogetherDiffer)
{
  // Many contexts initialised within the same second get distinct ids, so
  // objects of one key set never load silently into another.
  std::set<int> ids;
  // Each context is destroyed before the next is made, so distinct ids cannot rest on comparing
  // contexts that are still alive.
  for (int i = 0; i < 200; ++i) {
    auto he = initializedContext();
    EXPECT_GE(he->getContextId(), 0);
    ids.insert(he->getContextId());
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST(HeContextTest, MultiPartyContextIdIsXorOfKeyOwners)
{
  struct Case
  {
    std::vector<int32_t> owners;
    int expected;
  };
  // 1 ^ 2 ^ 4 is 7, no owners give 0, and in 5 ^ 5 ^ 9 the equal ids cancel and leave 9. Parties
  // that list the same owners thus arrive at the same id without talking to each other.
  for (const Case& c : {Case{{1, 2, 4}, 7}, Case{{}, 0}, Case{{5, 5, 9}, 9}}) {
    HeConfigRequirement req = smallRequirement();
    req.multiPartyConfig = MultiPartyConfig();
    req.multiPartyConfig->keyOwnersIds = c.owners;
    auto he = initializedContext(req);
    EXPECT_TRUE(he->isMultiParty());
    EXPECT_EQ(he->getContextId(), c.expected);
  }
}

TEST(HeContextTest, UnsupportedPublicFunctionsFailInitAndLeaveItUninitialised)
{
  // The slot count is fine here, so init passes its own check and the refusal comes from the test
  // of the public functions.
  TestContext he;
  he.supportPublicFunctions = false;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { he.init(smallRequirement()); }),
            "the given PublicFunctions object is not supported by this HeContext");
  EXPECT_FALSE(he.isInitialized());
}

TEST(HeContextTest, FailedBackendInitLeavesTheContextUninitialised)
{
  TestContext he;
  he.failKeyGeneration = true;
  // At this throw HeContext::init has already stored the requirement and the id, so the checks
  // below show that this state was taken back.
  EXPECT_THROW(he.init(smallRequirement()), std::runtime_error);
  EXPECT_FALSE(he.isInitialized());
  EXPECT_THROW(he.validateInit(), std::runtime_error);
  EXPECT_EQ(he.getContextId(), -1);
  // The context can be initialised once the cause is gone.
  he.failKeyGeneration = false;
  he.init(smallRequirement());
  EXPECT_TRUE(he.isInitialized());
}

TEST(HeContextTest, CustomRotationsBuildTheMapper)
{
  // 64 slots is the smallest count this backend accepts.
  HeConfigRequirement req = smallRequirement(8 * 8);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1, 8});
  auto he = initializedContext(req);
  std::vector<int> steps;
  EXPECT_TRUE(he->composeRotate(10, steps));
  // 10 is made as 8 + 1 + 1, with the largest step first.
  EXPECT_EQ(steps, (std::vector<int>{8, 1, 1}));
  // Only positive steps exist, so -1 is reached by going round: over 64 slots it equals 63, which
  // is seven steps of 8 and seven of 1.
  EXPECT_TRUE(he->canComposeRotate(-1));

  // With default rotations init does not build it.
  auto plain = initializedContext();
  // Without custom rotations the mapper is absent, and asking it is an error instead of an answer
  // of false.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { plain->canComposeRotate(1); }),
            "RotateDependencyMapper not initialized");
}

TEST(HeContextTest, SetDefaultDevice)
{
  TestContext he;
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { he.setDefaultDevice(DEVICE_GPU, 1, true); }),
            "Hybrid utilization of different device types is applicable only "
            "for DEVICE_CPU as the default device type");
  // The device is already changed when the hybrid request is refused; only the hybrid flag keeps
  // its old value. A caller that catches the error must not assume the former device.
  EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_GPU, 1));
  EXPECT_FALSE(he.getHybridDeviceUtilization());
  he.setDefaultDevice(DEVICE_GPU, 1, false);
  EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_GPU, 1));
  he.setDefaultDevice(DEVICE_CPU, 0, true);
  EXPECT_TRUE(he.getHybridDeviceUtilization());
  he.setDefaultScale(2.5);
  EXPECT_EQ(he.getDefaultScale(), 2.5);
}

TEST(HeContextTest, ValidateChainIndex)
{
  TestContext he; // top chain index 5
  // The second argument is the current chain index, and -1 means there is none to compare with.
  EXPECT_NO_THROW(he.validateChainIndex(3, -1));
  // Both limits are inclusive: 5 is the top index and also equal to the current one.
  EXPECT_NO_THROW(he.validateChainIndex(5, 5));
  EXPECT_NO_THROW(he.validateChainIndex(0, 3));
  // The nearest values on either side of the allowed range 0 to 5.
  for (int bad : {6, -1}) {
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { he.validateChainIndex(bad, -1); }),
              "Given chain index is out of range. Given chain index: " +
                  std::to_string(bad) + ", allowed range: [0, 5]");
  }
  // 4 is within the range, so this reaches the second check: a chain index may stay or go down,
  // but not rise above the current one.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { he.validateChainIndex(4, 3); }),
            "Given chain index is larger than the current chain index. Given "
            "chain index: 4, current chain index: 3");
}

TEST(HeContextTest, MaxAllowedValues)
{
  TestContext he; // values 10, 30, 20, 40, 5, 1
  EXPECT_EQ(he.getMaxAllowedValueByRange(2, 2), 20);
  // The higher index comes first and is left out unless it equals the lower one. (3, 1) covers
  // indexes 1 and 2, with values 30 and 20, and gives 30 although index 3 holds 40; (2, 2) covers
  // index 2 alone.
  EXPECT_EQ(he.getMaxAllowedValueByRange(3, 1), 30);
  // Covers indexes 0 to 3, so the 40 at index 3 now counts.
  EXPECT_EQ(he.getMaxAllowedValueByRange(4, 0), 40);
  EXPECT_EQ(he.getMaxAllowedValue(4), 5);
  // Swapped arguments are refused, not silently reordered.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { he.getMaxAllowedValueByRange(1, 3); }),
            "When getting max allowed values by range, the lower chain index "
            "must not be higher than the higher chain index");
  // Chain indexes outside the vector are an error, never a stray read.
  EXPECT_THROW(he.getMaxAllowedValue(6), std::out_of_range);
  // The lower index 2 is valid here, so the error must come from the upper part of the range.
  EXPECT_THROW(he.getMaxAllowedValueByRange(9, 2), std::out_of_range);
}

TEST(HeContextTest, AutomaticBootstrappingNeedsABootstrappableContext)
{
  auto he = initializedContext();
  EXPECT_FALSE(he->getBootstrappable());
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { he->setAutomaticBootstrapping(true); }),
            "This HeContext does not support bootstrapping.");
  // Switching it off asks nothing of the backend, so it is accepted without bootstrapping support.
  EXPECT_NO_THROW(he->setAutomaticBootstrapping(false));
}

TEST(HeContextTest, BaseDefaultsThrowTheirMessages)
{
  BareContext he;
  HeConfigRequirement req;
  // Pairs a call with the exact text it must throw. The lambdas hold references to he and req,
  // which outlive the loop. The cast to const in one entry selects the const overload of
  // getMultiPartyUtils.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { he.getBestFeasibleFractionalPartPrecision(req); },
       "getBestFeasibleFractionalPartPrecision is not implemented"},
      {[&] { he.getBestFeasibleMulDepth(req); },
       "getBestFeasibleMulDepth is not implemented"},
      {[&] { he.getBitwiseEvaluator(); },
       "This HeContext cannot provide BitwiseEvaluator"},
      {[&] { he.getMultiPartyUtils(); },
       "This HeContext cannot provide MultiPartyUtils"},
      {[&] { static_cast<const HeContext&>(he).getMultiPartyUtils(); },
       "This HeContext cannot provide MultiPartyUtils"},
      {[&] { he.createAbstractBootstrapEvaluator(BootstrapConfig()); },
       "This HE context does not support bootstrap"},
      {[&] { he.getModulusChain(); }, "getModulusChain() not implemented"},
      {[&] { he.setModulusChain(nullptr); }, "setModulusChain() not implemented"},
      {[&] { he.getEstimatedMeasures(); },
       "HeContext::getEstimatedMeasures is not implemented"},
      {[&] { he.getMaxAllowedValues(); },
       "HeContext::getMaxAllowedValues not implemented"},
      {[&] { he.getMaxAllowedBsValue(); },
       "HeContext::getMaxAllowedBsValue not implemented"},
      {[&] { he.getAccurateScale(0); },
       "getAccurateScale not implemented for this context"},
      {[&] { he.getMinChainIndexForBootstrapping(); },
       "getMinChainIndexForBootstrapping is not implemented"},
      {[&] { he.getChainIndexAfterBootstrapping(); },
       "getChainIndexAfterBootstrapping is not implemented"},
      {[&] { he.getBootstrapChainIndexes(req); },
       "getBootstrapChainIndexes given HeConfigRequirement is not implemented"},
      {[&] { he.getMinSupportedNumSlots(); },
       "getMinSupportedNumSlots is not implemented"},
      {[&] { he.getMaxSupportedNumSlots(); },
       "HeContext::getMaxSupportedNumSlots is not implemented"},
      {[&] { he.isRotationExist(1); },
       "HeContext::isRotationExist is not implemented"},
      {[&] { he.genRotKeysFromHierarchicalKeys(); },
       "genHierarchicalRotKeys is not implemented"},
      {[&] { he.getRotationStepsForBootstraping(); },
       "getRotationStepsForBootstraping is not implemented."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messageOf<std::runtime_error>(c.first), c.second);

  EXPECT_EQ(he.getSignature(), "Bare");
  EXPECT_FALSE(he.getAlwaysSyncMovingToGpu());
  // These device hooks do nothing by default, so shared code can call them on a backend without a
  // GPU.
  EXPECT_NO_THROW(he.cudaDeviceSynchronize());
  EXPECT_NO_THROW(he.setCudaDeviceId(3));
  EXPECT_NO_THROW(he.setAlwaysSyncMovingToGpu(true));
  // Messages and function evaluators come from the base itself and need neither a backend override
  // nor init.
  EXPECT_NE(he.createAbstractMessage(), nullptr);
  EXPECT_NE(he.getFunctionEvaluator(), nullptr);
}

// ---------------------------------------------------------------------------
// Printing

TEST(HeContextTest, PrintSignature)
{
  TestContext he;
  std::ostringstream fresh;
  he.printSignature(fresh);
  // The first line carries the library version, so this literal and those below and in DebugPrint
  // change together with it. An uninitialised context shows id -1 and no key state.
  EXPECT_EQ(fresh.str(),
            "kestrova 1.5.5.4\nTestLib TestScheme context. Context id=-1 (not "
            "initialized)\n");

  auto withKey = initializedContext();
  std::ostringstream os;
  withKey->printSignature(os);
  EXPECT_EQ(os.str(), "kestrova 1.5.5.4\nTestLib TestScheme context. Context id=" +
                          std::to_string(withKey->getContextId()) +
                          " (WITH SECRET KEY)\n");

  // Changed after init to show that the key state is asked for at each print and not remembered.
  withKey->secretKey = false;
  std::ostringstream noKey;
  withKey->printSignature(noKey);
  EXPECT_NE(noKey.str().find(" (NO SECRET KEY)\n"), std::string::npos);

  // A scheme name equal to the library name is printed once.
  OtherContext other;
  std::ostringstream once;
  other.printSignature(once);
  // Starting the search with a line break ties the name to the start of its line, so "OtherLib
  // OtherLib context" would not match.
  EXPECT_NE(once.str().find("\nOtherLib context. Context id=-1"), std::string::npos);
}

TEST(HeContextTest, DebugPrint)
{
  auto he = initializedContext();
  std::ostringstream none;
  he->debugPrint("title", VERBOSITY_NONE, none);
  // Nothing is written at this level, not even the title.
  EXPECT_EQ(none.str(), "");

  std::ostringstream low;
  he->debugPrint("My context", VERBOSITY_LOW, low);
  std::string text = low.str();
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("My context\nkestrova 1.5.5.4\nTestLib TestScheme", 0), 0u);
  EXPECT_NE(text.find("Number of slots: 256"), std::string::npos);
  EXPECT_NE(text.find("Default device: CPU0\n"), std::string::npos);
  EXPECT_EQ(text.find("Modulus chain"), std::string::npos);
  EXPECT_EQ(text.find("Min chain index for bootstrapping"), std::string::npos);

  // The modulus chain needs a detailed print and the backend's trait.
  std::ostringstream detailed;
  he->debugPrint("", VERBOSITY_DETAILED, detailed);
  // Detailed output alone is not enough while the trait is off.
  EXPECT_EQ(detailed.str().find("Modulus chain"), std::string::npos);
  he->reportModulusChain();
  std::ostringstream regular;
  he->debugPrint("", VERBOSITY_REGULAR, regular);
  // With the trait on, regular output still leaves the chain out; only both conditions together
  // print it.
  EXPECT_EQ(regular.str().find("Modulus chain"), std::string::npos);
  std::ostringstream withChain;
  he->debugPrint("", VERBOSITY_DETAILED, withChain);
  // Includes the device line so that the place of the chain, directly after it, is checked as
  // well. The bit count is the position of the highest set bit: 17 is binary 10001, hence 5.
  const std::string expectedChain =
      "Default device: CPU0\nModulus chain:\n [0]=17 (5 bits)\n [1]=1 (1 bits)\n"
      " [2]=1099511627791 (41 bits)\n";
  const std::string full = withChain.str();
  // Must stop the test here, because the subtraction below is unsigned and would wrap round for a
  // shorter text.
  ASSERT_GE(full.size(), expectedChain.size());
  EXPECT_EQ(full.substr(full.size() - expectedChain.size()), expectedChain);
}

// ---------------------------------------------------------------------------
// Bootstrapping set-up and derived requirements

TEST(HeContextBootstrapTest, InitBootstrapCompletesTheConfiguration)
{
  TestContext he(true);
  HeConfigRequirement req = smallRequirement();
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  he.init(req);
  // getActualConfigRequirement took the backend's chain indexes, and
  // initBootstrap replaced them with the context's own answers.
  const BootstrapConfig& bc = he.getBootstrapConfig();
  // The backend's getBootstrapChainIndexes gave 0 and 3; the 1 and 4 seen here come from the two
  // chain index getters.
  EXPECT_EQ(bc.minChainIndexForBootstrapping, 1);
  EXPECT_EQ(bc.targetChainIndex, 4);
  auto evaluator = he.getBootstrapEvaluator();
  ASSERT_NE(evaluator, nullptr);
  EXPECT_EQ(evaluator->getMinChainIndexForBootstrapping(), 1);
  EXPECT_TRUE(he.getAutomaticBootstrapping());

  std::ostringstream os;
  he.debugPrint("", VERBOSITY_LOW, os);
  // These lines appear for a bootstrappable context even at low verbosity; DebugPrint checks that
  // they are absent otherwise.
  EXPECT_NE(os.str().find("Min chain index for bootstrapping: 1\nChain index "
                          "after bootstrapping: 4\n"),
            std::string::npos);
}

// A pause of automatic bootstrapping holds for the thread that made it and
// for every item of the loops that thread starts, whichever thread runs the
// item, and for no other thread: the context's own flag never changes, and
// the helpers that ran paused items go back to seeing it.
TEST(HeContextBootstrapTest, APauseHoldsForItsThreadAndTheItemsOfItsLoopsOnly)
{
  TestContext he(true);
  HeConfigRequirement req = smallRequirement();
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  he.init(req);

  // The threads that ran a loop's items, and how many items saw automatic
  // bootstrapping on. With waitForASecond, each item after the first waits
  // for a second thread, so that a helper shows however loaded the machine
  // is (rlwe/tests/SecondThread.h).
  struct Seen
  {
    // A set, so its size is the number of distinct threads that took part, the caller included.
    std::set<std::thread::id> threads;
    int on = 0;
  };
  constexpr long ITEMS = 103;
  // Runs one loop and returns what its items saw. The calling thread decides whether the loop is
  // paused, since the lambda itself takes no pause.
  auto loop = [&](bool waitForASecond) {
    Seen seen;
    std::mutex mutex;
    rlwe::testsupport::SecondThread second(true);
    ParallelUtils::parallelFor(ITEMS, [&](long) {
      if (waitForASecond)
        second.arrive();
      // Gives each item some length, so that loops started side by side really overlap.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      // Read before the lock is taken, so the items query the flag concurrently and not one after
      // another.
      const bool on = he.getAutomaticBootstrapping();
      // Both fields of seen are shared by the threads running items, so they change only under
      // this lock.
      std::lock_guard<std::mutex> lock(mutex);
      seen.threads.insert(std::this_thread::get_id());
      seen.on += on ? 1 : 0;
    });
    return seen;
  };
  // With a single thread no second one can arrive, so neither the waiting nor the checks on the
  // thread count apply.
  const bool helpers = ParallelUtils::getThreadsHere() > 1;

  {
    // The pause takes no context: it belongs to the current thread and lasts until the end of the
    // enclosing block.
    const HeContext::AutomaticBootstrappingPause pause;
    EXPECT_FALSE(he.getAutomaticBootstrapping());
    // The stored requirement still says true, which shows that the pause masks the flag and does
    // not edit it.
    EXPECT_TRUE(he.getHeConfigRequirement().automaticBootstrapping);
    {
      const HeContext::AutomaticBootstrappingPause nested;
      EXPECT_FALSE(he.getAutomaticBootstrapping());
    }
    // The end of the inner pause must not lift the outer one, so pauses have to nest and not
    // merely switch a flag on and off.
    EXPECT_FALSE(he.getAutomaticBootstrapping());
    const Seen paused = loop(helpers);
    EXPECT_EQ(paused.on, 0);
    if (helpers) {
      // Without this the zero above could come from the calling thread alone and would say nothing
      // about the helpers.
      EXPECT_GT(paused.threads.size(), 1u);
    }
    // Another thread, and its loop, see the flag meanwhile.
    std::thread([&] {
      // This thread is started and joined inside the pause of its parent, so it proves that a
      // pause is not inherited by a thread made by hand, unlike by the items of a parallel loop.
      EXPECT_TRUE(he.getAutomaticBootstrapping());
      EXPECT_EQ(loop(false).on, ITEMS);
    }).join();
  }
  EXPECT_TRUE(he.getAutomaticBootstrapping());
  // Run after the pause has ended, to catch a helper that kept the paused state from the earlier
  // loop.
  const Seen after = loop(helpers);
  EXPECT_EQ(after.on, ITEMS);
  if (helpers) {
    EXPECT_GT(after.threads.size(), 1u);
  }

  // A paused and an unpaused loop at once, sharing the helpers.
  testsupport::runConcurrently(2, [&](int t) {
    // Repeated so that helpers move between the two loops. An item must follow the loop it belongs
    // to, whatever its helper ran before: 0 of 103 items see the flag on in one loop and 103 of
    // 103 in the other.
    for (int round = 0; round < 5; ++round) {
      if (t == 0) {
        const HeContext::AutomaticBootstrappingPause pause;
        EXPECT_EQ(loop(false).on, 0);
      } else {
        EXPECT_EQ(loop(false).on, ITEMS);
      }
    }
  });
}

TEST(HeContextBootstrapTest, NonBootstrappableContext)
{
  auto he = initializedContext();
  // Both accessors throw, so callers have no null evaluator or empty configuration to test for.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he->getBootstrapEvaluator(); }),
            "This HE context does not support bootstrap");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he->getBootstrapConfig(); }),
            "This HE context does not support bootstrap");
}

TEST(HeContextBootstrapTest, BootstrappableRequirementNeedsTheTrait)
{
  TestContext he(false);
  HeConfigRequirement req = smallRequirement();
  req.bootstrappable = true;
  std::string msg = messageOf<assert_error>([&] { he.init(req); });
  // The message quotes the asserted expression, so renaming anything inside that expression
  // changes the expected text here.
  EXPECT_NE(msg.find("Assertion failed: traits.supportsCKKSBootstrapping()"),
            std::string::npos);
  EXPECT_FALSE(he.isInitialized());

  TestContext automatic(false);
  HeConfigRequirement autoReq = smallRequirement();
  // Asks for automatic bootstrapping without marking the requirement bootstrappable, which trips a
  // different assertion from the one above.
  autoReq.automaticBootstrapping = true;
  msg = messageOf<assert_error>([&] { automatic.init(autoReq); });
  EXPECT_NE(msg.find("Assertion failed: !getAutomaticBootstrapping()"),
            std::string::npos);
  EXPECT_FALSE(automatic.isInitialized());
}

TEST(HeContextBootstrapTest, EvaluatorFacadeChecks)
{
  BareContext bare;
  // No implementation is handed in, so the facade asks the context to create one, and the base
  // default throws.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { BootstrapEvaluator be(bare, BootstrapConfig()); }),
            "This HE context does not support bootstrap");

  TestContext noTrait(false);
  // A ready implementation bypasses the factory, so the facade's own check of the trait is
  // reached. Its message joins the names with a hyphen, not with the underscore of the registry
  // key.
  auto impl = std::make_shared<FakeBootstrapEvaluator>(noTrait, BootstrapConfig());
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              BootstrapEvaluator be(noTrait, BootstrapConfig(), impl);
            }),
            "Expecting HeContext that supports CKKS Bootstrapping, and given "
            "TestLib-TestScheme");

  TestContext he(true);
  BootstrapConfig bad;
  // Of the mixed settings only this one is refused; the opposite mix, with coef2slotViaFFT alone,
  // is accepted below.
  bad.coef2slotViaFFT = false;
  bad.slot2coefViaFFT = true;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { BootstrapEvaluator be(he, bad); }),
            "!coef2slotViaFFT & slot2coefViaFFT not supported together");
  BootstrapConfig ok;
  ok.coef2slotViaFFT = true;
  ok.slot2coefViaFFT = false;
  BootstrapEvaluator be(he, ok);
  // The test sets no chain index in the configuration, yet the facade answers with the context's
  // own value, 1.
  EXPECT_EQ(be.getMinChainIndexForBootstrapping(),
            he.getMinChainIndexForBootstrapping());
  EXPECT_EQ(be.getImpl()->getConfig().slot2coefViaFFT, false);
}

TEST(HeContextBootstrapTest, MinFeasibleNumSlots)
{
  TestContext he;
  // -1 marks the slot count as not set; it is the value being searched for.
  HeConfigRequirement req(-1, 3, 30, 10, 128);
  struct Case
  {
    int minFeasible;
    int expected;
  };
  // The search tries powers of two from 4 upwards. A minimum of 1 gives 4, since nothing smaller
  // is tried; 5 gives 8; 65537 exceeds the upper limit in isConfigRequirementFeasible, so no
  // candidate fits and the result is -1.
  for (const Case& c : {Case{1, 4}, Case{4, 4}, Case{5, 8}, Case{64, 64},
                        Case{65536, 65536}, Case{65537, -1}}) {
    he.minFeasibleSlots = c.minFeasible;
    EXPECT_EQ(he.getMinFeasibleNumSlots(req), c.expected) << c.minFeasible;
  }
  const std::string expectedMsg =
      "getMinFeasibleNumSlots() expects all of the requirement's parameters "
      "aside from \"numSlots\" to be set.";
  // Unsets one field at a time, so each is shown to be required by itself.
  for (int field = 0; field < 3; ++field) {
    HeConfigRequirement partial = req;
    if (field == 0)
      partial.multiplicationDepth = -1;
    if (field == 1)
      partial.fractionalPartPrecision = -1;
    if (field == 2)
      partial.integerPartPrecision = -1;
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { he.getMinFeasibleNumSlots(partial); }),
              expectedMsg);
  }
}

TEST(HeContextBootstrapTest, GenericPackingRequirement)
{
  TestContext he; // min feasible 64 slots, max supported 1024, depth 7
  // The light form takes the smallest feasible slot count, here 64, with a fixed depth, and leaves
  // bootstrapping off.
  HeConfigRequirement light = he.getConfigRequirementForGenericPacking(true);
  EXPECT_EQ(light.securityLevel, 128);
  EXPECT_EQ(light.fractionalPartPrecision, 40);
  EXPECT_EQ(light.integerPartPrecision, 10);
  EXPECT_EQ(light.multiplicationDepth, 10);
  EXPECT_EQ(light.numSlots, 64);
  EXPECT_FALSE(light.bootstrappable);

  // The full form takes its size from getMaxSupportedNumSlots and its depth from
  // getBestFeasibleMulDepth.
  HeConfigRequirement full = he.getConfigRequirementForGenericPacking(false);
  EXPECT_EQ(full.numSlots, 1024);
  EXPECT_EQ(full.multiplicationDepth, 7);
  EXPECT_FALSE(full.bootstrappable);
  EXPECT_FALSE(full.automaticBootstrapping);

  TestContext bs(true);
  HeConfigRequirement bsFull = bs.getConfigRequirementForGenericPacking(false);
  // In the full form both flags follow the bootstrapping trait of the context.
  EXPECT_TRUE(bsFull.bootstrappable);
  EXPECT_TRUE(bsFull.automaticBootstrapping);

  TestContext infeasible;
  // Above the supported maximum of 1024, so the full form has no size the backend would accept.
  infeasible.minFeasibleSlots = 2048;
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { infeasible.getConfigRequirementForGenericPacking(false); }),
            "Internal error: no feasible HE context for generic packing for "
            "TestLib_TestScheme");

  TestContext packed;
  packed.initForGenericPacking(true);
  EXPECT_TRUE(packed.isInitialized());
  EXPECT_EQ(packed.getHeConfigRequirement().numSlots, 64);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { packed.initForGenericPacking(true); }),
            "HE context has already been initialized");
  // The refused second call must not reset a working context: only an init that began on an
  // uninitialised one may be undone.
  EXPECT_TRUE(packed.isInitialized());
}

// ---------------------------------------------------------------------------
// Persistence

TEST(HeContextPersistenceTest, SavedBytesAndRoundTrip)
{
  HeConfigRequirement req = smallRequirement();
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1, 2});
  auto he = initializedContext(req);
  // Sets a scale whose eight bytes are known, since they are compared literally below.
  he->setDefaultScale(1.0);
  std::ostringstream out;
  std::streamoff written = he->save(out);
  std::string bytes = out.str();
  // The returned count is the size of the whole record, header included.
  EXPECT_EQ(written, static_cast<std::streamoff>(bytes.size()));

  // Header for class "HeContext", then the backend key as a String, then the
  // default scale.
  size_t h = headerSize("HeContext");
  std::istringstream headerIn(bytes);
  SaveableHeader header(headerIn);
  EXPECT_EQ(header.getClassName(), "HeContext");
  EXPECT_EQ(header.getContextId(), he->getContextId());
  const std::string key = "TestLib_TestScheme";
  // The length field counts the closing zero: the key has 18 characters, so it holds 19, or 0x13,
  // lowest byte first. The explicit sizes are needed because the text contains zero bytes.
  std::string expectedKey = std::string("\x13\x00\x00\x00", 4) + key +
                            std::string(1, '\0');
  EXPECT_EQ(bytesOf(bytes, h, expectedKey.size()), expectedKey);
  // 1.0 as a little-endian double. It starts at 26 + 4 + 18 + 1 = 49.
  EXPECT_EQ(bytesOf(bytes, h + expectedKey.size(), 8),
            std::string("\x00\x00\x00\x00\x00\x00\xF0\x3F", 8));

  TestContext loaded;
  std::istringstream in(bytes);
  std::streamoff read = loaded.load(in);
  // Equal counts show that load consumed the record exactly, so further data could follow in the
  // same stream.
  EXPECT_EQ(read, written);
  EXPECT_TRUE(loaded.isInitialized());
  // The id is restored and not drawn anew; keys and objects saved from the original would
  // otherwise be refused.
  EXPECT_EQ(loaded.getContextId(), he->getContextId());
  EXPECT_EQ(loaded.getHeConfigRequirement(), he->getHeConfigRequirement());
  // Loading always builds the rotation mapper.
  std::vector<int> steps;
  // 3 is composed as 2 + 1 from the saved steps.
  EXPECT_TRUE(loaded.composeRotate(3, steps));

  std::istringstream again(bytes);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { loaded.load(again); }),
            "HE context has already been initialized");
}

TEST(HeContextPersistenceTest, SaveRequiresInitAndASubsetOfPublicFunctions)
{
  TestContext fresh;
  std::ostringstream out;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { fresh.save(out); }),
            "HE context has not been initialized yet");

  auto he = initializedContext(); // default public functions
  PublicFunctions more;
  more.setRotate(CUSTOM_ROTATIONS);
  // Step 3 was not among the functions he was initialised with, so no key for it can be promised
  // to the reader of the file.
  more.setRotationSteps({3});
  std::ostringstream notSubset;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { he->save(notSubset, more); }),
            "The PublicFunctions to be saved must be a subset of the "
            "PublicFunctions used to initialized this HeContext");
  // A refused save writes nothing, not even the header.
  EXPECT_EQ(notSubset.str().size(), 0u);
  EXPECT_EQ(out.str().size(), 0u);

  // Changed after init to show that save asks the backend again about the set it is given.
  he->supportPublicFunctions = false;
  std::ostringstream unsupported;
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { he->save(unsupported, PublicFunctions()); }),
            "the given PublicFunctions object is not supported by this HeContext");
  // Restored because he is saved twice more below.
  he->supportPublicFunctions = true;

  // A stream that cannot be written is an error, not a short record.
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he->save(broken); }),
            "Failed saving an object of class HeContext: the output stream "
            "could not be written.");

  // A subset is saved and loaded as such.
  PublicFunctions fewer;
  // Only takes something away from the default set, so it passes the subset check.
  fewer.setRelinearize(false);
  std::stringstream ss;
  he->save(ss, fewer);
  TestContext loaded;
  loaded.load(ss);
  // The loaded context reports the reduced set, not the one the original holds.
  EXPECT_EQ(loaded.getHeConfigRequirement().publicFunctions, fewer);
}

TEST(HeContextPersistenceTest, LoadingIntoAnotherBackendFails)
{
  auto other = std::make_shared<OtherContext>();
  other->init(smallRequirement());
  std::stringstream ss;
  other->save(ss);
  TestContext he;
  // OtherContext inherits the body format of TestContext, so the stored key is the only thing that
  // tells the two apart here.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.load(ss); }),
            "Context for TestLib_TestScheme trying to read a context for "
            "OtherLib_OtherLib");
  EXPECT_FALSE(he.isInitialized());
}

TEST(HeContextPersistenceTest, FailedLoadLeavesTheContextUninitialised)
{
  auto he = initializedContext();
  std::stringstream ss;
  he->save(ss);
  std::string bytes = ss.str();

  // The backend body fails after the base part succeeded.
  TestContext failing;
  failing.failBodyLoad = true;
  std::istringstream in(bytes);
  EXPECT_THROW(failing.load(in), std::runtime_error);
  EXPECT_FALSE(failing.isInitialized());
  // The base part had already supplied a valid id, so -1 shows that it was cleared again.
  EXPECT_EQ(failing.getContextId(), -1);

  // A truncated stream fails without marking the context initialised; the
  // same context then loads a complete stream.
  TestContext truncated;
  // The record ends with the four-byte marker, so dropping two bytes cuts through its middle: the
  // base part is complete and the body is not.
  std::istringstream shortIn(bytes.substr(0, bytes.size() - 2));
  EXPECT_THROW(truncated.load(shortIn), std::runtime_error);
  EXPECT_FALSE(truncated.isInitialized());
  std::istringstream full(bytes);
  // Uses the object that just failed, since a failed load must leave nothing that blocks the next
  // one.
  truncated.load(full);
  EXPECT_TRUE(truncated.isInitialized());
  EXPECT_EQ(truncated.getContextId(), he->getContextId());
}

TEST(HeContextPersistenceTest, LoadHeContextPicksTheBackend)
{
  auto other = std::make_shared<OtherContext>();
  other->init(smallRequirement());
  std::stringstream ss;
  other->save(ss);
  std::istringstream in(ss.str());
  // The caller names no backend: the key in the stream selects the registered prototype, whose
  // clone then loads the record.
  std::shared_ptr<HeContext> loaded = loadHeContext(in);
  EXPECT_NE(dynamic_cast<OtherContext*>(loaded.get()), nullptr);
  EXPECT_TRUE(loaded->isInitialized());
  EXPECT_EQ(loaded->getContextId(), other->getContextId());

  // A saved context after other data in the stream cannot be loaded this way.
  std::istringstream shifted(std::string(10, 'x') + ss.str());
  EXPECT_THROW(loadHeContext(shifted), std::runtime_error);

  // Not a context: the class-name check, expecting HeContext.
  std::ostringstream notContext;
  // A header with nothing behind it is enough, because the class name is checked before anything
  // further is read.
  SaveableHeader("CTile", 3).save(notContext);
  std::istringstream notContextIn(notContext.str());
  EXPECT_EQ(messageOf<std::runtime_error>([&] { loadHeContext(notContextIn); }),
            "loading failed due to a mismatching class name field. Expecting: "
            "HeContext. Received: CTile.");

  // An unregistered backend key.
  std::ostringstream unknown;
  SaveableHeader("HeContext", 3).save(unknown);
  // A valid header followed by only a key: the lookup fails before the rest of the record would be
  // needed.
  BinIoUtils::writeString(unknown, "Unknown_Backend");
  std::istringstream unknownIn(unknown.str());
  EXPECT_EQ(messageOf<std::runtime_error>([&] { loadHeContext(unknownIn); }),
            "No registered HE context under the name Unknown_Backend");

  // The file forms.
  std::string path = tempPath("context.bin");
  other->saveToFile(path);
  std::shared_ptr<HeContext> fromFile = loadHeContextFromFile(path);
  EXPECT_EQ(fromFile->getContextId(), other->getContextId());
  OtherContext direct;
  // The byte count equals that of the stream form, so the file holds the same record with nothing
  // added.
  EXPECT_EQ(direct.loadFromFile(path), static_cast<std::streamoff>(ss.str().size()));
  std::remove(path.c_str());
}

TEST(HeContextPersistenceTest, SecretKeyRoundTripAndMismatches)
{
  auto he = initializedContext();
  he->secretValue = 99;
  for (bool seedOnly : {false, true}) {
    std::stringstream ss;
    he->saveSecretKey(ss, seedOnly);
    // Cleared so that the 99 below can only have come from the stream.
    he->secretValue = 0;
    he->loadSecretKey(ss, seedOnly);
    EXPECT_EQ(he->secretValue, 99);
  }

  std::stringstream whole;
  he->saveSecretKey(whole, false);
  // The record notes which form it was saved in, and the two forms are not interchangeable.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he->loadSecretKey(whole, true); }),
            "expecting seedOnly=true, but the given stream has seedOnly=false");

  // A key of another context fails on the context id.
  auto another = initializedContext();
  std::stringstream key;
  he->saveSecretKey(key, false);
  // The seedOnly flag matches here, so the check of the context id is what fails, although both
  // contexts were built from equal requirements.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { another->loadSecretKey(key, false); }),
            "loading failed due to mismatching contexts. The input of class SECRETKEY belongs to "
                "the context with id " + std::to_string(he->getContextId()) +
                ", but the SECRETKEY in memory belongs to the context with id " +
                std::to_string(another->getContextId()) + ".");

  // A backend without seed support refuses seed-only keys.
  TestContext noSeeds(false, false);
  noSeeds.init(smallRequirement());
  std::stringstream seeds;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { noSeeds.saveSecretKey(seeds, true); }),
            "this HeContext does not support secret key I/O using seeds");

  // A loaded context accepts the key saved from the original.
  std::stringstream ctx;
  // Saving a context does not write secretValue, so the key has to travel in its own record.
  he->save(ctx);
  TestContext loaded;
  loaded.load(ctx);
  std::stringstream sk;
  he->saveSecretKey(sk, true);
  // Works because load restored the original id, which the key record is compared with.
  loaded.loadSecretKey(sk, true);
  EXPECT_EQ(loaded.secretValue, 99);
}

TEST(HeContextPersistenceTest, SecretKeyFilesAreReadableByTheOwnerOnly)
{
  auto he = initializedContext();
  std::string path = tempPath("secret.key");
  for (bool seedOnly : {false, true}) {
    // Removes any earlier file so that the first save really creates one, and its permissions are
    // those of a new file.
    std::remove(path.c_str());
    he->secretValue = 5;
    he->saveSecretKeyToFile(path, seedOnly);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. 0600 leaves reading and writing to the owner and nothing
    // to group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing file with wider permissions is tightened when it is
    // overwritten.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    he->secretValue = 6;
    he->saveSecretKeyToFile(path, seedOnly);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Cleared so that the 6 must come from the file, which also shows that the second save
    // replaced the 5.
    he->secretValue = 0;
    he->loadSecretKeyFromFile(path, seedOnly);
    EXPECT_EQ(he->secretValue, 6);
  }
  std::remove(path.c_str());
  EXPECT_THROW(he->loadSecretKeyFromFile(path, false), std::runtime_error);
}

// A save that is refused up front (seeds not supported, context not
// initialised) leaves a key file saved earlier intact.
TEST(HeContextPersistenceTest, RefusedSecretKeySaveKeepsTheExistingFile)
{
  TestContext noSeeds(false, false);
  noSeeds.init(smallRequirement());
  noSeeds.secretValue = 42;
  std::string path = tempPath("kept.key");
  // A whole key needs no seed support, so this save succeeds and provides the file to be
  // protected.
  noSeeds.saveSecretKeyToFile(path, false);
  std::ifstream before(path, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(before)),
                    std::istreambuf_iterator<char>());
  before.close();
  // Two empty strings would also compare equal below, so an empty file has to stop the test.
  ASSERT_FALSE(saved.empty());

  // The file forms keep the original message and append the class and the path, so tests of file
  // errors need this ending too.
  const std::string where = "\nWhile saving an object of class SECRETKEY to file " + path + ".";
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { noSeeds.saveSecretKeyToFile(path, true); }),
            "this HeContext does not support secret key I/O using seeds" + where);
  TestContext fresh;
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { fresh.saveSecretKeyToFile(path, false); }),
            "HE context has not been initialized yet" + where);

  std::ifstream after(path, std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(after)),
                   std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, saved);
  // Reading the key back shows that the kept file is still usable as well as unchanged.
  noSeeds.secretValue = 0;
  noSeeds.loadSecretKeyFromFile(path, false);
  EXPECT_EQ(noSeeds.secretValue, 42);
  std::remove(path.c_str());
}

// A save refused up front or failing half-way leaves no file and no partial
// record: a new file is not created, an existing one keeps its content, and
// no temporary file is left in the directory.
TEST(HeContextPersistenceTest, FailedSavesToFilesLeaveNothingBehind)
{
  // A directory of its own, so that any leftover can be detected at the end without knowing its
  // name.
  const std::string dir = tempPath("failed_saves");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string existing = dir + "/existing.bin";
  const std::string fresh = dir + "/fresh.bin";
  auto he = initializedContext();
  he->saveToFile(existing);
  std::ifstream before(existing, std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(before)),
                          std::istreambuf_iterator<char>());
  before.close();

  TestContext uninitialised;
  PublicFunctions more;
  more.setRotate(CUSTOM_ROTATIONS);
  more.setRotationSteps({3});
  struct Case
  {
    const char* name;
    std::function<void(const std::string&)> save;
    std::string error;
  };
  // The first two cases are refused before anything is written; the third fails after the base
  // part, when some output already exists.
  const Case cases[] = {
      {"not initialised", [&](const std::string& f) { uninitialised.saveToFile(f); },
       "HE context has not been initialized yet"},
      {"public functions not a subset", [&](const std::string& f) { he->saveToFile(f, more); },
       "The PublicFunctions to be saved must be a subset of the PublicFunctions used to "
       "initialized this HeContext"},
      {"body fails", [&](const std::string& f) {
         // Set only around this call, because he serves the other cases and both paths. The
         // handler clears it and rethrows, so the loop below still sees the original error.
         he->failBodySave = true;
         try {
           he->saveToFile(f);
         } catch (...) {
           he->failBodySave = false;
           throw;
         }
       },
       "body save failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tries each failure on a file that exists, which must keep its content, and on one that does
    // not, which must not appear.
    for (const std::string& f : {existing, fresh}) {
      try {
        c.save(f);
        // Reached only when the save returned normally, which none of the cases may do.
        ADD_FAILURE() << "saved";
      } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), c.error + "\nWhile saving an object of class HeContext to file " + f +
                                ".");
      }
    }
    std::ifstream after(existing, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)),
                          std::istreambuf_iterator<char>()),
              saved);
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link left at this path would be
    // found.
    EXPECT_NE(::lstat(fresh.c_str(), &st), 0);
  }
  // The directory holds the one file saved.
  std::remove(existing.c_str());
  // rmdir succeeds only on an empty directory, so a forgotten temporary file under any name makes
  // this fail.
  EXPECT_EQ(::rmdir(dir.c_str()), 0) << "left behind in " << dir;
}

// A secret key lands only at the path given: a hard link there is replaced,
// so the file's other name keeps its content.
TEST(HeContextPersistenceTest, SecretKeyIsNeverWrittenThroughAHardLink)
{
  auto he = initializedContext();
  he->secretValue = 31;
  const std::string other = tempPath("other.txt");
  const std::string path = tempPath("linked.key");
  std::remove(other.c_str());
  std::remove(path.c_str());
  {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is linked.
    std::ofstream(other) << "keep me";
  }
  // Both names now refer to one file, so writing in place at path would also change what other
  // shows.
  ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
  he->saveSecretKeyToFile(path);
  std::ifstream in(other);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>()),
            "keep me");
  struct stat st;
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  // A count of 1 shows that path no longer shares this file: the save put a new file there instead
  // of writing into the old one.
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  he->secretValue = 0;
  he->loadSecretKeyFromFile(path);
  EXPECT_EQ(he->secretValue, 31);
  std::remove(other.c_str());
  std::remove(path.c_str());
}

// The slot count of a saved context sizes the tables of the rotation mapper,
// so a corrupt or crafted count is refused before anything is allocated.
TEST(HeContextPersistenceTest, LoadRefusesAnUnboundedSlotCount)
{
  auto he = initializedContext();
  std::ostringstream out;
  he->save(out);
  const std::string bytes = out.str();
  // The saved requirement follows the header, the key, the scale, the device
  // and the hybrid flag.
  const size_t reqStart =
      headerSize("HeContext") + 4 + std::string("TestLib_TestScheme").size() +
      1 + 8 + 4 + 4 + 1;
  std::ostringstream reqOut;
  he->getHeConfigRequirement().save(reqOut);
  // Confirms the offset before any bytes are patched. If the layout changes, the test stops here
  // instead of corrupting some other field.
  ASSERT_EQ(bytes.substr(reqStart, reqOut.str().size()), reqOut.str());

  // The limit is 16777216, or 2^24. 1 << 30 lies far above it, and 0 and -1 lie just below the
  // minimum of 1.
  for (int slots : {1 << 30, 0, -1}) {
    HeConfigRequirement crafted = he->getHeConfigRequirement();
    crafted.numSlots = slots;
    std::ostringstream craftedOut;
    crafted.save(craftedOut);
    // Equal sizes mean the replacement shifts nothing behind it, so the slot count is the only
    // thing wrong with the record.
    ASSERT_EQ(craftedOut.str().size(), reqOut.str().size());
    std::string corrupt = bytes;
    corrupt.replace(reqStart, craftedOut.str().size(), craftedOut.str());
    TestContext target;
    std::istringstream in(corrupt);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { target.load(in); }),
              "The saved context holds an invalid number of slots: " +
                  std::to_string(slots) + " (expected 1 to 16777216)");
    EXPECT_FALSE(target.isInitialized());
  }

  // A device type outside the enumeration is corrupt data as well.
  const size_t deviceTypeAt = reqStart - 9;
  // DEVICE_CPU is stored as four zero bytes; the check confirms the offset before it is
  // overwritten.
  ASSERT_EQ(bytes.substr(deviceTypeAt, 4), std::string(4, '\0'));
  std::string badDevice = bytes;
  badDevice.replace(deviceTypeAt, 4, std::string("\x07\x00\x00\x00", 4));
  TestContext target;
  std::istringstream in(badDevice);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { target.load(in); }),
            "The saved context holds an unknown device type: 7");
  EXPECT_FALSE(target.isInitialized());
}

// ---------------------------------------------------------------------------
// Loading by class name with a context

// A small saveable object that belongs to a context.
class ContextNote : public Saveable
{
public:
  // A reference, not a shared pointer: the context must outlive every note made with it.
  const HeContext& he;
  int value = 0;

  explicit ContextNote(const HeContext& he) : he(he) {}
  // This id goes into the saved header and is compared on load with the id of the context the
  // caller passes.
  int getContextId() const override { return he.getContextId(); }
  // Must equal the name used in the registration below, since the loader finds the factory by the
  // name in the header.
  std::string getClassNameImpl() const override { return "TestContextNote"; }
  void saveImpl(std::ostream& out) const override
  {
    BinIoUtils::writeInt32(out, value);
  }
  void loadImpl(std::istream& in) override { value = BinIoUtils::readInt32(in); }
};

// A saveable object built without a context.
class PlainNote : public Saveable
{
public:
  // -1 stands for belonging to no context, the same value an uninitialised HeContext reports.
  int getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "TestPlainNote"; }
  void saveImpl(std::ostream&) const override {}
  void loadImpl(std::istream&) override {}
};

// Classes with and without a context are kept in separate registries. A factory of the first kind
// is given the context to build with; one of the second kind is not.
const bool registeredContextNote = Saveable::internalRegisterSaveable(
    "TestContextNote", Saveable::makeFactory<ContextNote>());
const bool registeredPlainNote = Saveable::internalRegisterSaveableNoContext(
    "TestPlainNote", Saveable::makeNoContextFactory<PlainNote>());

TEST(HeContextSaveableTest, LoadByClassNameChecksTheContext)
{
  ASSERT_TRUE(registeredContextNote);
  ASSERT_TRUE(registeredPlainNote);
  auto he = initializedContext();
  ContextNote note(*he);
  note.value = 31;
  std::stringstream saved;
  note.save(saved);
  const std::string bytes = saved.str();

  std::istringstream in(bytes);
  // The type check uses the template argument. The text is only for the error message, so it may
  // differ from the registered name TestContextNote.
  auto loaded = Saveable::loadAndVerifyClass<ContextNote>(*he, in, "ContextNote");
  EXPECT_EQ(loaded->value, 31);
  // The factory passed on the very context given to the call, not a clone.
  EXPECT_EQ(&loaded->he, he.get());

  std::istringstream wrongType(bytes);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              Saveable::loadAndVerifyClass<PlainNote>(*he, wrongType, "PlainNote");
            }),
            "Expected input to contain an object of type PlainNote. Instead "
            "found TestContextNote");

  // Another context (another key set) refuses it.
  auto other = initializedContext();
  std::istringstream foreign(bytes);
  // The two contexts have equal requirements and differ only in their ids, so the id alone makes
  // the difference.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { Saveable::load(*other, foreign); }),
            "loading failed due to mismatching contexts. The input of class TestContextNote belongs to "
                "the context with id " + std::to_string(he->getContextId()) +
                ", but the TestContextNote in memory belongs to the context with id " +
                std::to_string(other->getContextId()) + ".");

  // A context loaded from the saved original accepts it, also from a file.
  std::stringstream ctx;
  he->save(ctx);
  std::istringstream ctxIn(ctx.str());
  // Carries the id of he although it is a separate object, so a note saved under he is accepted.
  std::shared_ptr<HeContext> restored = loadHeContext(ctxIn);
  std::string path = tempPath("note.bin");
  note.saveToFile(path);
  auto fromFile =
      std::dynamic_pointer_cast<ContextNote>(Saveable::loadFromFile(*restored, path));
  ASSERT_NE(fromFile, nullptr);
  EXPECT_EQ(fromFile->value, 31);
  std::remove(path.c_str());

  // The context registry does not know context-free classes and vice versa.
  PlainNote plain;
  std::stringstream plainSaved;
  plain.save(plainSaved);
  std::istringstream plainIn(plainSaved.str());
  // The lookup fails by class name, before any context ids are compared.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { Saveable::load(*he, plainIn); }),
            "File contains unrecognized Saveable object TestPlainNote");
  std::istringstream plainIn2(plainSaved.str());
  EXPECT_NE(Saveable::loadWithoutContext(plainIn2), nullptr);
  std::istringstream noteIn(bytes);
  // The same restriction in the other direction: without a context there is nothing to build a
  // ContextNote with.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { Saveable::loadWithoutContext(noteIn); }),
            "File contains unrecognized Saveable object (no "
            "context)TestContextNote");
}

} // namespace
