/*
 * Checks how run requirements for homomorphic encryption are collected, combined and judged. Tests
 * fill an object through its setters, then look at the effective values from the getters, at the
 * printed state, or at what validate throws. Setters refuse bad single arguments at once, while
 * conflicts between settings wait for validate. An explicit requirement is passed through the
 * first context option, so changing the options computes it anew. Two stub contexts stand in for
 * real backends where a test needs a chosen slot range, a recognisable result or a failure.
 */
#include "ai/HeRunRequirements.h"

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

using Options = std::vector<std::shared_ptr<const HeContext>>;

// An option whose slot range, GPU measures and actual requirement the test
// controls: the actual requirement raises the fractional precision by 5, so
// that a test can tell it from the given one.
class ControlledOption : public MockupContext
{
public:
  // The slot range matters to validate, which stops with an error on a plain MockupContext because
  // that class does not implement the minimum.
  ControlledOption(int minSlots, int maxSlots, bool gpuMeasures)
      : minSlots(minSlots), maxSlots(maxSlots)
  {
    // The flag goes into the traits inherited from the base class, where the GPU check of validate
    // can find it without another override.
    traits.hasGpuMeasures(gpuMeasures);
  }
  int getMinSupportedNumSlots() const override { return minSlots; }
  int getMaxSupportedNumSlots() const override { return maxSlots; }
  HeConfigRequirement getActualConfigRequirement(
      const HeConfigRequirement& req) const override
  {
    // Works on a copy because the given requirement is const and must stay as it was: the tests
    // later expect a recomputation to start from the given values.
    HeConfigRequirement res = req;
    res.fractionalPartPrecision += 5;
    return res;
  }
  bool isConfigRequirementFeasible(const HeConfigRequirement&) const override
  {
    // Accepts whatever it is asked about, so feasibility is not what decides a test that uses this
    // option.
    return true;
  }
  // 64 slots for the light packing context, 32 otherwise.
  HeConfigRequirement getConfigRequirementForGenericPacking(
      bool light) const override
  {
    // The slot count shows which of the two contexts was asked for. The 20 is the fractional
    // precision before getActualConfigRequirement adds 5, so a caller that goes through both
    // methods ends up with 25.
    return HeConfigRequirement::insecure(light ? 64 : 32, 3, 20, 10);
  }

private:
  int minSlots;
  int maxSlots;
};

// An option whose actual requirement cannot be computed.
class FailingOption : public MockupContext
{
public:
  // Throws from the step that both setHeContextOptions and setExplicitHeConfigRequirement depend
  // on, so one stub can make either setter fail. The message is distinctive enough for a test to
  // know that the error came from here.
  HeConfigRequirement getActualConfigRequirement(
      const HeConfigRequirement&) const override
  {
    throw std::runtime_error("no actual requirement");
  }
};

std::shared_ptr<const HeContext> seal()
{
  return HeContext::getRegisteredHeContext("SEAL_CKKS");
}

// Requirements whose single option is SEAL (slots 512 to 16384).
HeRunRequirements sealOnly()
{
  // Starts from the defaults, which hold three options, and replaces them. With three, validate
  // would complain about the number of options instead of the setting under test.
  HeRunRequirements r;
  r.setHeContextOptions({seal()});
  return r;
}

// A requirement SEAL can meet at 8192 slots.
HeConfigRequirement feasibleSealReq(int numSlots = 8192)
{
  // The last three arguments are the fractional precision, the integer precision and the security
  // level, as ExplicitRequirementDrivesTheEffectiveValues reads them back. Tests that need a
  // mismatch in slots pass another count, such as 4096.
  return HeConfigRequirement(numSlots, 2, 30, 10, 128);
}

// The whole printed state: what a failing setter must leave as it was.
std::string state(const HeRunRequirements& r)
{
  // Three values are read through getters and appended, so a comparison of two states covers them
  // whatever debugPrint chooses to write. The getters give effective values: with an explicit
  // requirement, the fixed slots shown here are those of that requirement.
  std::ostringstream out;
  r.debugPrint(out);
  out << "spec=" << r.hasSystemSpec() << " fixed=" << r.getFixedNumSlots()
      << " target=" << r.getOptimizationTarget();
  return out.str();
}

TEST(HeRunRequirementsTest, DefaultOptionsAreTheRegisteredBackendsInOrder)
{
  // The order of the options is part of the contract, since the first one computes the actual form
  // of an explicit requirement. The vector comparison below therefore fails on a reordering as
  // well as on a changed set.
  const HeRunRequirements r;
  std::vector<std::string> names;
  for (const auto& option : r.getHeContextOptions()) {
    names.push_back(option->getContextFileHeaderCode());
    EXPECT_FALSE(option->isInitialized());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"SEAL_CKKS", "Lattigo_CKKS", "OpenFHE_CKKS"}));
  // Fresh clones, not the registered prototypes.
  EXPECT_NE(r.getHeContextOptions()[0].get(),
            HeContext::getRegisteredHeContextMap().at("SEAL_CKKS").get());
}

TEST(HeRunRequirementsTest, Defaults)
{
  const HeRunRequirements r;
  EXPECT_EQ(r.getSecurityLevel(), 128);
  EXPECT_EQ(r.getIntegerPartPrecision(), 10);
  EXPECT_EQ(r.getFractionalPartPrecision(), 36);
  // -1 means that no slot count was fixed. hasFixedNumSlots is checked beside it so that the
  // marker and the query cannot drift apart.
  EXPECT_EQ(r.getFixedNumSlots(), -1);
  EXPECT_FALSE(r.hasFixedNumSlots());
  EXPECT_FALSE(r.userProvidedBatchSize());
  EXPECT_EQ(r.getOptimizationTarget(), SERVER_SIDE_CPU_PER_SAMPLE);
  EXPECT_EQ(r.getMaxModelMemory(), HeRunRequirements::NO_LIMIT);
  // Written out as 2^63 - 1 rather than through NO_LIMIT, so this line also pins the number
  // itself, and with it a 64-bit range for time limits.
  EXPECT_EQ(r.getMaxInferenceCpuTime(), 9223372036854775807L);
  EXPECT_FALSE(r.getExplicitHeConfigRequirement().has_value());
  // Reading the packing configuration before it is enabled is an error and not a default value, so
  // callers have to ask getUseGenericPackingInputs first.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { r.getGenericPackingConfig(); }),
            "Using generically-packed inputs is not enabled");
}

TEST(HeRunRequirementsTest, EffectiveBatchSize)
{
  struct Case
  {
    const char* name;
    std::function<void(HeRunRequirements&)> setup;
    int expected;
  };
  // The effective size is the request rounded down to a power of two and capped by the slot count,
  // if one is known. Without a request it is 1, and in the mode without a fixed batch size it is
  // -1.
  const std::vector<Case> cases = {
      {"no request", [](HeRunRequirements&) {}, 1},
      {"20 rounds down", [](HeRunRequirements& r) { r.optimizeForBatchSize(20); },
       16},
      {"power of two kept", [](HeRunRequirements& r) { r.optimizeForBatchSize(64); },
       64},
      {"1", [](HeRunRequirements& r) { r.optimizeForBatchSize(1); }, 1},
      {"lowered to fixed slots",
       [](HeRunRequirements& r) {
         // 20 alone gives 16, but 8 slots cannot hold 16 samples, so the result drops to 8.
         r.optimizeForBatchSize(20);
         r.setFixedNumSlots(8);
       },
       8},
      {"fixed slots above the request",
       [](HeRunRequirements& r) {
         // The slot count is a cap and not a target: 20 still gives 16, although 32 slots would
         // have room for more.
         r.optimizeForBatchSize(20);
         r.setFixedNumSlots(32);
       },
       16},
      {"lowered to the explicit requirement's slots",
       [](HeRunRequirements& r) {
         // 20000 alone would round down to 16384. The explicit requirement brings 8192 slots, and
         // that smaller number wins just as a fixed slot count would.
         r.optimizeForBatchSize(20000);
         r.setExplicitHeConfigRequirement(feasibleSealReq(8192));
       },
       8192},
      {"no fixed batch size", [](HeRunRequirements& r) { r.setNoFixedBatchSize(); },
       -1},
  };
  for (const Case& c : cases) {
    // A fresh object per case keeps one request from leaking into the next, which matters because
    // the two batch size modes exclude each other.
    HeRunRequirements r;
    c.setup(r);
    EXPECT_EQ(r.getEffectiveBatchSize(), c.expected) << c.name;
  }
}

TEST(HeRunRequirementsTest, NonPositiveBatchSizeIsRefusedWhereItIsRead)
{
  // Zero and a negative number are both tried, since neither can be rounded down to a power of
  // two.
  for (int size : {0, -20}) {
    HeRunRequirements r = sealOnly();
    // The setter takes the value without complaint and records that the user gave one. The error
    // comes up later, in getEffectiveBatchSize and in validate, so code that reads the effective
    // size must expect it.
    r.optimizeForBatchSize(size);
    EXPECT_TRUE(r.userProvidedBatchSize());
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { r.getEffectiveBatchSize(); }),
              "Batch size must be positive")
        << size;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { r.validate(false, {}); }),
              "Batch size must be positive")
        << size;
  }
}

TEST(HeRunRequirementsTest, SettersRefuseTheirArgumentAndChangeNothing)
{
  // The setup builds a state that is allowed, and act is the one call that must throw. They are
  // kept apart so that the snapshot can be taken between them.
  struct Case
  {
    const char* name;
    std::function<void(HeRunRequirements&)> setup;
    std::function<void(HeRunRequirements&)> act;
    std::string message;
  };
  using R = HeRunRequirements;
  const std::string limit = "Limit value must be positive";
  // The two batch size modes appear in both orders, because whichever is set first has to block
  // the other. For slots, 48 is positive but no power of two (32 + 16), while -4 covers the sign.
  // The limits are tried mostly with 0, the largest integer that is not positive.
  const std::vector<Case> cases = {
      {"fixed slots 48", [](R&) {}, [](R& r) { r.setFixedNumSlots(48); },
       "Number of fixed slots must be a power of 2, 48 given"},
      {"fixed slots -4", [](R&) {}, [](R& r) { r.setFixedNumSlots(-4); },
       "Number of fixed slots must be a power of 2, -4 given"},
      {"security 127", [](R&) {}, [](R& r) { r.setSecurityLevel(127); },
       "Setting security level to below 128 is not allowed. If you intend to "
       "run a non-secure example for fast experiments use the method "
       "setNotSecure() or set_not_secure() in python."},
      {"batch size after no-fixed mode", [](R& r) { r.setNoFixedBatchSize(); },
       [](R& r) { r.optimizeForBatchSize(4); },
       "Cannot optimize for a specific batch size, \"no fixed batch size\" "
       "mode was set"},
      {"no-fixed mode after batch size", [](R& r) { r.optimizeForBatchSize(4); },
       [](R& r) { r.setNoFixedBatchSize(); },
       "Cannot set \"no fixed batch size\" mode, optimization for an explicit "
       "batch size was already set"},
      {"client speedup 0", [](R&) {}, [](R& r) { r.setSystemSpec(0, 1, 1, 1); },
       "Parallelization speedup must be positive"},
      {"server speedup -1", [](R&) {}, [](R& r) { r.setSystemSpec(1, -1, 1, 1); },
       "Parallelization speedup must be positive"},
      {"client upload 0", [](R&) {}, [](R& r) { r.setSystemSpec(1, 1, 0, 1); },
       "Upload speed must be positive"},
      {"server upload -5", [](R&) {}, [](R& r) { r.setSystemSpec(1, 1, 1, -5); },
       "Upload speed must be positive"},
      {"empty option list", [](R&) {}, [](R& r) { r.setHeContextOptions({}); },
       "No HE context options were given when setting HE context options. "
       "Please include at least one HeContext object in the list of context "
       "options when calling \"setHeContextOptions\"."},
      {"model memory 0", [](R&) {}, [](R& r) { r.setMaxModelMemory(0); }, limit},
      {"input memory -1", [](R&) {}, [](R& r) { r.setMaxInputMemory(-1); }, limit},
      {"output memory 0", [](R&) {}, [](R& r) { r.setMaxOutputMemory(0); }, limit},
      {"context memory 0", [](R&) {}, [](R& r) { r.setMaxContextMemory(0); }, limit},
      {"batch memory 0", [](R&) {}, [](R& r) { r.setMaxBatchMemory(0); }, limit},
      {"client inference memory 0", [](R&) {},
       [](R& r) { r.setMaxClientInferenceMemory(0); }, limit},
      {"inference memory 0", [](R&) {}, [](R& r) { r.setMaxInferenceMemory(0); },
       limit},
      {"predict cpu 0", [](R&) {}, [](R& r) { r.setMaxPredictCpuTime(0); }, limit},
      {"fit cpu 0", [](R&) {}, [](R& r) { r.setMaxFitCpuTime(0); }, limit},
      {"init model cpu 0", [](R&) {}, [](R& r) { r.setMaxInitModelCpuTime(0); },
       limit},
      {"encrypt input cpu 0", [](R&) {},
       [](R& r) { r.setMaxEncryptInputCpuTime(0); }, limit},
      {"decrypt output cpu 0", [](R&) {},
       [](R& r) { r.setMaxDecryptOutputCpuTime(0); }, limit},
      {"client inference cpu 0", [](R&) {},
       [](R& r) { r.setMaxClientInferenceCpuTime(0); }, limit},
      {"inference cpu -7", [](R&) {}, [](R& r) { r.setMaxInferenceCpuTime(-7); },
       limit},
  };
  for (const Case& c : cases) {
    HeRunRequirements r;
    c.setup(r);
    // Taken after the setup, so that what the setup stored also has to survive the refused call,
    // for example the mode without a fixed batch size.
    const std::string before = state(r);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.act(r); }), c.message)
        << c.name;
    // This holds only if a setter checks its arguments before it writes. In setSystemSpec the bad
    // figure may come last, as in the case with -5, so storing the earlier ones first could leave
    // half a specification behind.
    EXPECT_EQ(state(r), before) << c.name;
  }
}

TEST(HeRunRequirementsTest, AcceptedSettersStoreTheirValues)
{
  HeRunRequirements r;
  r.setFixedNumSlots(4096);
  // 1 is the smallest limit accepted, right next to the 0 that the refusal cases use.
  r.setMaxModelMemory(1);
  // Five billion does not fit in 32 bits (the unsigned maximum is 4294967295), so a narrower field
  // or parameter on the way would change the number read back.
  r.setMaxInferenceCpuTime(5000000000L);
  // The order is client speedup, server speedup, client upload speed, server upload speed. Four
  // different values are used so that swapped arguments show up, and 2.5 would lose its fraction
  // in an integer field.
  r.setSystemSpec(2.5, 4, 100, 200);
  // After the switch and the strategy come the thread count, the memory limit, the number of GPU
  // workers and the GPU memory limit. The distinct numbers again reveal a swap.
  r.setCircuitOptimization(true, "heft", 3, 1000, 1, 2000);
  EXPECT_EQ(r.getFixedNumSlots(), 4096);
  EXPECT_EQ(r.getMaxModelMemory(), 1);
  EXPECT_EQ(r.getMaxInferenceCpuTime(), 5000000000L);
  EXPECT_TRUE(r.hasSystemSpec());
  EXPECT_EQ(r.getClientParallelizationSpeedup(), 2.5);
  EXPECT_EQ(r.getServerParallelizationSpeedup(), 4);
  EXPECT_EQ(r.getClientUploadSpeed(), 100);
  EXPECT_EQ(r.getServerUploadSpeed(), 200);
  EXPECT_EQ(r.getCircuitSchedulingStrategy(), "heft");
  EXPECT_EQ(r.getCircuitNumThreads(), 3);
  EXPECT_EQ(r.getCircuitMemoryLimit(), 1000);
  EXPECT_EQ(r.getCircuitGpuWorkers(), 1);
  EXPECT_EQ(r.getCircuitGpuMemoryLimit(), 2000);
}

TEST(HeRunRequirementsTest, SetNotSecureWarnsAndGivesSecurityZero)
{
  HeRunRequirements r;
  // Has to exist before setNotSecure runs, or the warning would already have gone to the real
  // error stream.
  CerrCapture cerr;
  r.setNotSecure();
  EXPECT_EQ(cerr.str(), "Warning: security will be off in this run.\n");
  // Zero lies below the 128 that setSecurityLevel demands, so setNotSecure is a separate way in
  // that does not pass through that check.
  EXPECT_EQ(r.getSecurityLevel(), 0);
}

TEST(HeRunRequirementsTest, LazyLoadingWithoutDirectoryKeepsTheMode)
{
  HeRunRequirements r;
  r.setLazyMode(LAZY_LOADING, "first");
  // Moves the mode away from LAZY_LOADING but keeps the stored directory. Without this step the
  // mode read after the refused call would say nothing about what that call did.
  r.setLazyMode(NONE);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { r.setLazyMode(LAZY_LOADING, ""); }),
            "Lazy loading of the model weights requires specifying a directory "
            "in disk to write the objects in.");
  // The mode was NONE before the refused call and reads LAZY_LOADING after it, while the directory
  // is still the earlier one. This differs from the setters in the table above, which leave their
  // state as it was, and the exception is a runtime_error here.
  EXPECT_EQ(r.getLazyMode(), LAZY_LOADING);
  EXPECT_EQ(r.getLazyLoadDir(), "first");
  // Other modes ignore the directory.
  r.setLazyMode(LAZY_ENCODING, "second");
  EXPECT_EQ(r.getLazyMode(), LAZY_ENCODING);
  EXPECT_EQ(r.getLazyLoadDir(), "first");
}

TEST(HeRunRequirementsTest, ExplicitRequirementDrivesTheEffectiveValues)
{
  HeRunRequirements r;
  // This level and the slot count below differ from those in the explicit requirement (192 against
  // 128, 1024 against 8192), so the getters show which source wins.
  r.setSecurityLevel(192);
  r.setFixedNumSlots(1024);
  // Before any user option the first default option (SEAL) computes the
  // actual requirement, which is the given one.
  const HeConfigRequirement given(8192, 2, 30, 12, 128);
  r.setExplicitHeConfigRequirement(given);
  // With an explicit requirement present, the getters answer from it and not from the values set
  // one by one. Those are still remembered, and validate reports them as conflicts.
  EXPECT_EQ(r.getSecurityLevel(), 128);
  EXPECT_EQ(r.getIntegerPartPrecision(), 12);
  EXPECT_EQ(r.getFractionalPartPrecision(), 30);
  EXPECT_EQ(r.getFixedNumSlots(), 8192);
  EXPECT_EQ(*r.getExplicitHeConfigRequirement(), given);

  // New options: recomputed from the new first option.
  r.setHeContextOptions({std::make_shared<ControlledOption>(512, 16384, false)});
  // 35 is the given 30 plus the 5 that ControlledOption adds, which proves that the new first
  // option did the computing.
  EXPECT_EQ(r.getFractionalPartPrecision(), 35);
  EXPECT_EQ(r.getExplicitHeConfigRequirement()->fractionalPartPrecision, 35);

  // Back to SEAL: from the given requirement again, not from the actual one.
  r.setHeContextOptions({seal()});
  // Had the stored result been the starting point, the 35 from the previous option would have come
  // through. The given requirement must therefore be kept beside the actual one.
  EXPECT_EQ(r.getFractionalPartPrecision(), 30);
}

TEST(HeRunRequirementsTest, OptionsThatCannotComputeTheRequirementChangeNothing)
{
  HeRunRequirements r;
  r.setExplicitHeConfigRequirement(feasibleSealReq());
  const std::string before = state(r);
  // The new option list has to be tried on the explicit requirement before it is stored. If the
  // list were replaced first, the exception would leave the failing option in place with a
  // requirement computed by another one.
  EXPECT_EQ(errorOf([&] { r.setHeContextOptions({std::make_shared<FailingOption>()}); }),
            "no actual requirement");
  EXPECT_EQ(state(r), before);
  EXPECT_EQ(r.getHeContextOptions().size(), 3u);

  // The other order: the failing option is accepted here, because there is no explicit requirement
  // to compute yet. The error then comes from setting the requirement, which must not stay behind
  // half set.
  HeRunRequirements s;
  s.setHeContextOptions({std::make_shared<FailingOption>()});
  EXPECT_EQ(errorOf([&] { s.setExplicitHeConfigRequirement(feasibleSealReq()); }),
            "no actual requirement");
  EXPECT_FALSE(s.getExplicitHeConfigRequirement().has_value());
  // 36 is the default, so the getter has not picked up the 30 of the refused requirement.
  EXPECT_EQ(s.getFractionalPartPrecision(), 36);
}

TEST(HeRunRequirementsTest, IncompleteExplicitRequirementIsRefused)
{
  HeRunRequirements r;
  // A default-constructed requirement counts as incomplete. It is refused with assert_error, not
  // with the invalid_argument that the other setters use for bad arguments.
  HeConfigRequirement incomplete;
  EXPECT_THROW(r.setExplicitHeConfigRequirement(incomplete), assert_error);
  EXPECT_FALSE(r.getExplicitHeConfigRequirement().has_value());
}

TEST(HeRunRequirementsTest, GenericPackingSetsTheExplicitRequirement)
{
  HeRunRequirements r;
  // One call stores both the requirement and the packing configuration and switches generic
  // packing on, so the getter that throws by default now has something to return.
  r.setExplicitHeConfigRequirementForGenericPacking(
      feasibleSealReq(), GenericPackingConfig(BATCH_PACKING, 1));
  EXPECT_TRUE(r.getUseGenericPackingInputs());
  EXPECT_EQ(r.getGenericPackingConfig().option, BATCH_PACKING);
  EXPECT_EQ(r.getGenericPackingConfig().batchDim, 1);
  EXPECT_EQ(r.getFixedNumSlots(), 8192);

  // Simple generic packing takes the first option's packing requirement (of
  // the light context here), and again after the options change.
  HeRunRequirements s;
  // Called while the default options are still in place, so a requirement first comes from the
  // first of those. The change of options below must ask the new first option again instead of
  // keeping that result.
  s.setSimpleGenericPacking(true, GenericPackingConfig(SEPARATE_ELEMENTS));
  EXPECT_TRUE(s.getUseGenericPackingInputs());
  EXPECT_EQ(s.getGenericPackingConfig().option, SEPARATE_ELEMENTS);
  s.setHeContextOptions({std::make_shared<ControlledOption>(16, 1024, false)});
  ASSERT_TRUE(s.getExplicitHeConfigRequirement().has_value());
  // 64 and not 32 shows that the light flag was remembered across the change of options.
  EXPECT_EQ(s.getFixedNumSlots(), 64);
  EXPECT_EQ(s.getSecurityLevel(), 0);
  // 20 from the packing requirement plus 5 from getActualConfigRequirement: the packing
  // requirement takes the same path as one that the user gives directly.
  EXPECT_EQ(s.getFractionalPartPrecision(), 25);
  EXPECT_EQ(s.getGenericPackingConfig().option, SEPARATE_ELEMENTS);
}

// validate: one case per check, in the order of the checks; each case sets up
// the one conflict it names.
TEST(HeRunRequirementsTest, ValidateChecksInOrder)
{
  // The number that opens a name is the position of the check in validate. The last two fields
  // before the message are the arguments of validate: fit mode and the batch size fixed by the
  // plain model, where empty means that there is none.
  struct Case
  {
    const char* name;
    std::function<void(HeRunRequirements&)> setup;
    bool fitMode;
    std::optional<int> modelFixedBatchSize;
    std::string message;
  };
  using R = HeRunRequirements;
  // Captures the function by value because the returned lambda outlives this call and runs later
  // from the table. SEAL is set before the rest, so an explicit requirement in a case is computed
  // with SEAL alone.
  auto sealSetup = [](std::function<void(R&)> more) {
    return [more](R& r) {
      r.setHeContextOptions({seal()});
      more(r);
    };
  };
  // The expected text is built with the same toString as the message, so a change in how shapes
  // are printed does not break these cases. The slot count of a layout is the product of its
  // sizes: 16 * 16 = 256 is below SEAL's 512, 8 * 1024 = 8192 is in range, and 32 * 1024 = 32768
  // is above 16384.
  const std::string layout16x16 = TTShape({16, 16}).toString(VERBOSITY_REGULAR);
  const std::string layout8192 = TTShape({8, 1024}).toString(VERBOSITY_REGULAR);
  const std::string layout32768 = TTShape({32, 1024}).toString(VERBOSITY_REGULAR);
  const std::string explicitConflict = " when setting an explicit HE config "
                                       "requirement.";
  // Some cases also break a later check, noted beside the line that does it. They pin the order,
  // since the message of the earlier check must win. Reordering the checks in validate therefore
  // fails here even if each check still works.
  const std::vector<Case> cases = {
      {"2: the default options", [](R&) {}, false, {},
       "HE run requirements currently support indicating exactly one HE context "
       "option, while 3 options given. Please provide exactly one HE context "
       "option."},
      {"3: mockup has no slot range",
       [](R& r) {
         // The error about the minimum comes from the context itself and passes through validate
         // unchanged.
         r.setHeContextOptions({std::make_shared<MockupContext>()});
         r.setOptimizationTarget(CLIENT_SIDE_CPU_PER_SAMPLE); // check 4 in fit mode
       },
       true, {}, "getMinSupportedNumSlots is not implemented"},
      {"4: fit mode target",
       sealSetup([](R& r) { r.setOptimizationTarget(CLIENT_SIDE_CPU_PER_SAMPLE); }),
       true, {},
       "In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization target "
       "supported"},
      {"4: fit mode inference memory",
       sealSetup([](R& r) { r.setMaxInferenceMemory(10); }), true, {},
       "In fit mode, cannot set limitations related to inference, or to batch "
       "memory"},
      {"4: fit mode client inference cpu",
       sealSetup([](R& r) { r.setMaxClientInferenceCpuTime(10); }), true, {},
       "In fit mode, cannot set limitations related to inference, or to batch "
       "memory"},
      {"4: fit mode batch memory", sealSetup([](R& r) { r.setMaxBatchMemory(10); }),
       true, {},
       "In fit mode, cannot set limitations related to inference, or to batch "
       "memory"},
      {"6: latency without system figures",
       sealSetup([](R& r) {
         r.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE);
         // 256 is below SEAL's minimum of 512, so this would be reported if the missing system
         // figures were not noticed first.
         r.setFixedNumSlots(256); // check 8
       }),
       false, {},
       "Must specify system specifications when optimization target is "
       "END_TO_END_LATENCY_PER_SAMPLE"},
      {"7: system figures in fit mode",
       sealSetup([](R& r) { r.setSystemSpec(1, 1, 1, 1); }), true, {},
       "Specifying system specifications is only supported when optimization "
       "target is END_TO_END_LATENCY_PER_SAMPLE"},
      {"7: system figures with the client target",
       sealSetup([](R& r) {
         // The client target is allowed outside fit mode, so what remains to complain about is the
         // system figures beside a target other than latency.
         r.setOptimizationTarget(CLIENT_SIDE_CPU_PER_SAMPLE);
         r.setSystemSpec(1, 1, 1, 1);
       }),
       false, {},
       "Specifying system specifications is only supported when optimization "
       "target is END_TO_END_LATENCY_PER_SAMPLE"},
      {"8: too few fixed slots", sealSetup([](R& r) { r.setFixedNumSlots(256); }),
       false, {},
       "Cannot fix 256 slots, minimal number of slots supported is 512"},
      {"8: too many fixed slots", sealSetup([](R& r) { r.setFixedNumSlots(32768); }),
       false, {},
       "Cannot fix 32768 slots, maximal number of slots supported is 16384"},
      {"9: batch size above the slots",
       sealSetup([](R& r) { r.optimizeForBatchSize(40000); }), false, {},
       "Cannot set batch size to be more than the maximal number of supported "
       "slots, which is 16384"},
      {"10: hybrid devices with circuit optimization",
       sealSetup([](R& r) {
         r.setCircuitOptimization(true);
         r.setOptimizedDevice(DEVICE_CPU, true);
       }),
       false, {},
       "Hybrid devices utilization policy is currently not supported for a "
       "model with circuit optimization"},
      {"11: infeasible explicit requirement",
       sealSetup([](R& r) {
         // Precisions of 50 and 20 replace the feasible 30 and 10. The setter takes them, because
         // feasibility is judged in validate and not when the requirement is set.
         r.setExplicitHeConfigRequirement(HeConfigRequirement(8192, 2, 50, 20, 128));
         r.optimizeForBatchSize(4); // check 12
       }),
       false, 8,
       "HE run requirements include an explicit HE config requirement which is "
       "not feasible with the HE context option: SEAL_CKKS"},
      {"11: security level beside an explicit requirement",
       sealSetup([](R& r) {
         r.setExplicitHeConfigRequirement(feasibleSealReq());
         // Set after the explicit requirement, while the fixed slots case further down sets its
         // value before. The conflict has to be found in either order, so validate must look at
         // what the user set and not at the effective getters.
         r.setSecurityLevel(192);
       }),
       false, {},
       "HE run requirements cannot include requirement for security level" +
           explicitConflict},
      {"11: integer precision beside an explicit requirement",
       sealSetup([](R& r) {
         r.setExplicitHeConfigRequirement(feasibleSealReq());
         r.setIntegerPartPrecision(5);
       }),
       false, {},
       "HE run requirements cannot include requirement for integer part "
       "precision" +
           explicitConflict},
      {"11: fractional precision beside an explicit requirement",
       sealSetup([](R& r) {
         r.setExplicitHeConfigRequirement(feasibleSealReq());
         r.setFractionalPartPrecision(20);
       }),
       false, {},
       "HE run requirements cannot include requirement for fractional part "
       "precision" +
           explicitConflict},
      {"11: fixed slots beside an explicit requirement",
       sealSetup([](R& r) {
         r.setFixedNumSlots(1024);
         r.setExplicitHeConfigRequirement(feasibleSealReq());
       }),
       false, {},
       "HE run requirements cannot include requirement for fixed number of "
       "slots" +
           explicitConflict},
      {"12: batch size beside the model's",
       sealSetup([](R& r) { r.optimizeForBatchSize(4); }), false, 8,
       "HE run requirements cannot include requirement to optimize for a "
       "specific batch size when the plain model defines a fixed batch size "
       "(fit batch size or model-specified fixed batch size) in its "
       "parameters."},
      {"12: no fixed batch size beside the model's",
       sealSetup([](R& r) { r.setNoFixedBatchSize(); }), true, 8,
       "HE run requirements cannot include requirement to optimize for "
       "non-fixed batch size when the plain model defines a fixed batch size "
       "(fit batch size or model-specified fixed batch size) in its "
       "parameters."},
      {"13: GPU without GPU measures",
       sealSetup([](R& r) {
         r.setOptimizedDevice(DEVICE_GPU);
         // 256 slots are too few for SEAL as well, so the message shows that the GPU check comes
         // before the layout check.
         r.setFixedTileLayout(TTShape({16, 16})); // check 14
       }),
       false, {},
       "HE run requirements cannot include requirement to optimize for GPU as "
       "GPU measures are not present for the HE context option: SEAL_CKKS"},
      {"14: layout below the slots",
       sealSetup([](R& r) { r.setFixedTileLayout(TTShape({16, 16})); }), false, {},
       "Cannot fix tile layout to " + layout16x16 +
           ", minimal number of slots supported is 512"},
      {"14: layout above the slots",
       sealSetup([](R& r) { r.setFixedTileLayout(TTShape({32, 1024})); }), false,
       {},
       "Cannot fix tile layout to " + layout32768 +
           ", maximal number of slots supported is 16384"},
      {"14: layout with a batch size",
       sealSetup([](R& r) {
         // 8192 slots lie within SEAL's range, which lets the layout pass the two range checks and
         // leaves the batch size as the conflict.
         r.setFixedTileLayout(TTShape({8, 1024}));
         r.optimizeForBatchSize(8);
       }),
       false, {},
       "When using a fixed tile layout, cannot set a requirement to optimize for "
       "a given batch size"},
      {"14: layout with no fixed batch size",
       sealSetup([](R& r) {
         r.setFixedTileLayout(TTShape({8, 1024}));
         r.setNoFixedBatchSize();
       }),
       false, {},
       "When using a fixed tile layout, cannot set a requirement for non-fixed "
       "batch size"},
      {"14: layout of 8192 slots with 4096 fixed slots",
       sealSetup([](R& r) {
         r.setFixedTileLayout(TTShape({8, 1024}));
         // 4096 is a valid slot count for SEAL by itself. The fault lies in the layout needing
         // exactly 8192.
         r.setFixedNumSlots(4096);
       }),
       false, {},
       "Cannot fix tile layout to " + layout8192 +
           " while setting a fixed number of slots of 4096"},
      {"14: layout with an explicit requirement of other slots",
       sealSetup([](R& r) {
         r.setFixedTileLayout(TTShape({8, 1024}));
         r.setExplicitHeConfigRequirement(feasibleSealReq(4096));
       }),
       false, {},
       "Cannot fix tile layout to " + layout8192 +
           " while setting a requirement for explicit HE config requirement "
           "with 4096 slots"},
  };
  for (const Case& c : cases) {
    HeRunRequirements r;
    c.setup(r);
    std::string message;
    try {
      r.validate(c.fitMode, c.modelFixedBatchSize);
      // Does not end the test, so the remaining cases still run. The message stays empty then, and
      // the comparison below fails too.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::invalid_argument& e) {
      // Two handlers are needed because invalid_argument derives from logic_error, not from
      // runtime_error.
      message = e.what();
    } catch (const std::runtime_error& e) { // the option's own errors (check 3)
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(HeRunRequirementsTest, ValidateAcceptsConsistentRequirements)
{
  struct Case
  {
    const char* name;
    std::function<void(HeRunRequirements&)> setup;
    bool fitMode;
    std::optional<int> modelFixedBatchSize;
  };
  using R = HeRunRequirements;
  const std::vector<Case> cases = {
      {"SEAL alone", [](R& r) { r.setHeContextOptions({seal()}); }, false, {}},
      {"fit mode with the model's batch size",
       [](R& r) {
         r.setHeContextOptions({seal()});
         // A limit on fitting is fine in fit mode, unlike the inference and batch limits refused
         // above. The model's batch size of 16 is no conflict either, as the requirements ask for
         // none.
         r.setMaxFitCpuTime(100);
       },
       true, 16},
      {"latency with system figures",
       [](R& r) {
         r.setHeContextOptions({seal()});
         r.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE);
         r.setSystemSpec(1, 1, 1, 1);
       },
       false, {}},
      {"layout matching the explicit requirement",
       [](R& r) {
         r.setHeContextOptions({seal()});
         r.setFixedTileLayout(TTShape({8, 1024}));
         r.setExplicitHeConfigRequirement(feasibleSealReq(8192));
       },
       false, {}},
      {"GPU with GPU measures",
       [](R& r) {
         r.setHeContextOptions({std::make_shared<ControlledOption>(16, 64, true)});
         r.setOptimizedDevice(DEVICE_GPU);
         // 64 is also the maximum of this option, so the upper end of the range counts as
         // supported.
         r.setFixedNumSlots(64);
         // 100 exceeds the 64 slots, yet it passes because the effective size is what counts: 100
         // rounds down to 64. In the refused case above, 40000 rounds down to 32768, which is
         // still more than 16384.
         r.optimizeForBatchSize(100);
       },
       false, {}},
  };
  for (const Case& c : cases) {
    HeRunRequirements r;
    c.setup(r);
    EXPECT_NO_THROW(r.validate(c.fitMode, c.modelFixedBatchSize)) << c.name;
  }
}

TEST(HeRunRequirementsTest, DebugPrintWritesTheEffectiveValues)
{
  HeRunRequirements r;
  r.setHeContextOptions({seal()});
  r.optimizeForBatchSize(20);
  // These two limits are the ones that get a line in the output. Limits left at their default are
  // not printed.
  r.setMaxOutputMemory(1000);
  r.setMaxInferenceCpuTime(7);
  std::ostringstream out;
  r.debugPrint(out);
  // Compares the whole text, so the order of the lines and the space after the last option name
  // count too.
  EXPECT_EQ(out.str(),
            "*** Effective HE run requirements: ***\n"
            "Optimization target: server-side CPU consumption per sample\n"
            "Batch size: 16\n"
            "Model encrypted: true\n"
            "Lazy mode: none\n"
            "Use AES inputs: false\n"
            "Use generically-packed inputs: false\n"
            "Device to optimize: CPU\n"
            "Hybrid device utilization: false\n"
            "HE context options: SEAL_CKKS \n"
            "Security level: 128\n"
            "Integer part precision: 10\n"
            "Fractional part precision: 36\n"
            "Maximal output memory (bytes): 1000\n"
            "Maximal inference CPU time (encrypt input + predict + decrypt "
            "output, micro-seconds): 7\n"
            "Run exhaustive search: false\n"
            "Run parallel search: true\n");
}

TEST(HeRunRequirementsTest, DebugPrintOfOtherSettings)
{
  HeRunRequirements r;
  // Validate would refuse this mix, with three options and no system figures for the latency
  // target. Printing does not depend on a valid state, so it can be used to inspect one that is
  // refused.
  r.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE);
  r.setNoFixedBatchSize();
  r.setLazyMode(LAZY_LOADING, "weights");
  r.setOptimizedDevice(DEVICE_GPU, false);
  r.setExhaustiveSearch(true);
  const HeConfigRequirement req = feasibleSealReq();
  // SEAL is the first default option and returns the requirement as given, so req itself can
  // supply the expected text below.
  r.setExplicitHeConfigRequirement(req);
  std::ostringstream out;
  r.debugPrint(out);
  // The explicit requirement takes the place of the separate lines for security level and
  // precisions, and lazy loading adds a line for its directory.
  EXPECT_EQ(out.str(),
            "*** Effective HE run requirements: ***\n"
            "Optimization target: end-to-end latency per sample\n"
            "Batch size: not fixed\n"
            "Model encrypted: true\n"
            "Lazy mode: lazy loading\n"
            "Lazy load dir: weights\n"
            "Use AES inputs: false\n"
            "Use generically-packed inputs: false\n"
            "Device to optimize: GPU\n"
            "Hybrid device utilization: false\n"
            "HE context options: SEAL_CKKS Lattigo_CKKS OpenFHE_CKKS \n"
            "Explicit HE config requirement:\n" +
                req.toString(VERBOSITY_REGULAR) + "\n"
            "Run exhaustive search: true\n"
            "Run parallel search: true\n");
}

} // namespace
} // namespace kestrova
