// Encrypted models through the test model ToyHe: client encoding into
// batches, prediction against the plain twin, preparation of the inputs,
// the check of the context against the profile, initialisation errors and
// the accounting of training.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/PublicFunctions.h"
#include "ai/HeModelAbort.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "support/SmallSealContext.h"
#include "support/ToyHe.h"
#include "support/TextMatchers.h"
#include "support/ToyHeSetup.h"

using namespace kestrova;

namespace {

// The plain twin's prediction for the samples.
std::shared_ptr<DoubleTensor> expected(const WeightedSquarePlain& plain,
                                       const std::shared_ptr<DoubleTensor>& x)
{
  // The toy model has one output, so index 0 holds the whole prediction, one result for every
  // sample in x.
  return plain.predict({x}).at(0);
}

// Encrypts x on the model's context at the given chain index, in the
// model's input layout.
std::shared_ptr<const CTileTensor> encryptAt(const HeModel& model,
                                             const DoubleTensor& x,
                                             int chainIndex)
{
  // The model must already be initialised, because the input layout below comes from its metadata.
  // Tests that are not about levels pass -1 as the chain index.
  auto t = std::make_shared<CTileTensor>(model.getHeContext());
  // Taking the shape from the model's own metadata rather than from a fixed layout keeps these
  // inputs valid for any slot count the profile was built with.
  TTEncoder(model.getHeContext())
      .encodeEncrypt(*t, model.getInputsHeTensorMetadata().at(0).ttShape, x,
                     chainIndex);
  return t;
}

} // namespace

// Ten samples at system batch size 4 travel as batches of 4, 4 and 2 and
// come back as the plain model's result, on the mockup and on SEAL.
TEST(HeModelTest, PredictsThePlainResultOverBatches)
{
  // The tolerance goes with the backend: the mockup is held to 1e-9, while CKKS arithmetic on SEAL
  // is approximate and gets 1e-3.
  struct Case
  {
    std::string name;
    std::shared_ptr<HeContext> he;
    double eps;
  };
  const std::vector<Case> cases = {{"mockup", toyhe::mockup(), 1e-9},
                                   {"SEAL_CKKS", makeSmallSealContext(), 1e-3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag goes into the profile and also selects the call, since encode and encodeEncrypt
    // each refuse a profile made for the other.
    for (bool encrypted : {true, false}) {
      SCOPED_TRACE(encrypted ? "encrypted weights" : "encoded weights");
      auto plain = toyhe::plain();
      ToyHe model(*c.he);
      const HeProfile p = toyhe::profile(*c.he, encrypted);
      if (encrypted)
        model.encodeEncrypt(*plain, p);
      else
        model.encode(*plain, p);
      EXPECT_TRUE(model.isInitialized());

      ModelIoEncoder io(model);
      // Ten samples do not divide by the batch size of 4, which forces a short last batch: 4 + 4 +
      // 2 = 10.
      auto x = toyhe::samples(10);
      EncryptedData in(*c.he);
      io.encodeEncrypt(in, {x});
      // A wrong count must stop the test here, because the loop below indexes batches 0 to 2
      // directly.
      ASSERT_EQ(in.getNumBatches(), 3u);
      const std::vector<int> sizes = {4, 4, 2};
      // The original size is the number of real samples in the batch, so the last batch must
      // report 2 although its tile has room for 4.
      for (size_t b = 0; b < 3; ++b)
        EXPECT_EQ(in.getBatch(b).getItem(0)->getShape().getDim(0).getOriginalSize(),
                  sizes[b]);

      EncryptedData out(*c.he);
      model.predict(out, in);
      ASSERT_EQ(out.getNumBatches(), 3u);
      // The last batch was computed over all 4 slots and is returned as 2.
      EXPECT_EQ(out.getBatch(2).getItem(0)->getShape().getDim(0).getOriginalSize(),
                2);
      // Decoding joins the three batches again: the result is one tensor per model output, here a
      // single one, compared with the plain prediction for all ten samples at once.
      const auto y = io.decryptDecodeOutputs(out);
      ASSERT_EQ(y.size(), 1u);
      EXPECT_LT(toyhe::maxDiff(*y[0], *expected(*plain, x)), c.eps);
      // The single-output form must agree with the first entry of the list form.
      EXPECT_LT(toyhe::maxDiff(*io.decryptDecodeOutput(out), *expected(*plain, x)),
                c.eps);
    }
  }
}

// With inputs expected at chain index 2 under a context of depth 3: an input
// at 3 reaches the model lowered to 2 while the caller's tensor stays at 3,
// one at 2 passes as it is, one at 1 is refused.
TEST(HeModelTest, AlignsInputChainIndexes)
{
  auto he = toyhe::mockup(512, 3);
  auto plain = toyhe::plain();
  ToyHe model(*he);
  // The edited profile asks for inputs one level below the top of this context, which leaves room
  // for an input that is too high (3), one that fits (2) and one that is too low (1).
  model.encodeEncrypt(
      *plain, toyhe::edited(toyhe::profile(*he), {{"base_chain_index", "2"}}));
  // If the edit did not reach the metadata, the cases below would test nothing, so this stops the
  // test.
  ASSERT_EQ(model.getInputsHeTensorMetadata().at(0).chainIndex, 2);
  ModelIoEncoder io(model);
  auto x = toyhe::samples(4);

  for (int ci : {3, 2}) {
    SCOPED_TRACE(ci);
    auto in = encryptAt(model, *x, ci);
    // The model appends the chain index of the inputs it receives. Clearing the record first
    // ensures that back() belongs to this prediction and not to the previous round.
    model.predictInputChainIndexes.clear();
    auto out = model.predict({in});
    EXPECT_EQ(model.predictInputChainIndexes.back(), 2);
    // For the input at 3 this shows that the lowering was done on a copy; the caller may still use
    // the tensor at its old level.
    EXPECT_EQ(in->getChainIndex(), ci);
    // The decoder is given a batch, so the bare output tensor is wrapped in one before it is
    // decoded.
    EncryptedBatch b(*he);
    b.addItem(out.at(0));
    EXPECT_LT(toyhe::maxDiff(*io.decryptDecodeOutputs(b)[0], *expected(*plain, x)),
              1e-9);
  }
  // A chain index can be lowered by dropping levels but not raised without bootstrapping, which
  // this context does not offer, so an input at 1 cannot be brought to 2.
  auto in = encryptAt(model, *x, 1);
  EXPECT_EQ(errorOf([&] { model.predict({in}); }),
            "ToyHe was provided with an input at chain index 1, below the "
            "minimum chain-index expected by the model 2");
}

// On a bootstrappable context inputs are expected at the minimum chain index
// for bootstrapping; one between it and the index after bootstrapping is
// bootstrapped as a copy, a higher one lowered, a lower one refused.
TEST(HeModelTest, BootstrapsInputsBetweenTheMinimumAndTheTarget)
{
  auto he = std::make_shared<MockupContext>();
  // The depth of 8 leaves levels above the bootstrapping target of 6, so that an input can also
  // arrive too high and need lowering.
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 8, 30, 10);
  req.bootstrappable = true;
  // The config object has to be assigned before its fields are set through the arrow below, and
  // all of it has to be in place before init.
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->targetChainIndex = 6;
  req.bootstrapConfig->minChainIndexForBootstrapping = 2;
  he->init(req);
  // The expected values in the cases below are worked out from these two numbers, so a context
  // that reports others stops the test.
  ASSERT_EQ(he->getMinChainIndexForBootstrapping(), 2);
  ASSERT_EQ(he->getChainIndexAfterBootstrapping(), 6);

  auto plain = toyhe::plain();
  ToyHe model(*he);
  model.encodeEncrypt(*plain, toyhe::profile(*he));
  // The expected input level is the bootstrapping minimum, 2, and not the level the model computes
  // at, 6.
  ASSERT_EQ(model.getInputsHeTensorMetadata().at(0).chainIndex, 2);
  auto x = toyhe::samples(4);

  struct Case
  {
    int chainIndex;
    int reachesModelAt;
  };
  // At 2, the minimum itself, the input is bootstrapped up to 6. At 4 it is already above the
  // minimum but below the target, so it is bootstrapped to 6 as well. At 8 no bootstrapping is
  // needed and it is lowered to 6.
  for (const Case& c : std::vector<Case>{{2, 6}, {4, 6}, {8, 6}}) {
    SCOPED_TRACE(c.chainIndex);
    auto in = encryptAt(model, *x, c.chainIndex);
    model.predictInputChainIndexes.clear();
    auto out = model.predict({in});
    EXPECT_EQ(model.predictInputChainIndexes.back(), c.reachesModelAt);
    // Both the bootstrapped and the lowered inputs are copies, so the caller's tensor keeps its
    // own index in each case.
    EXPECT_EQ(in->getChainIndex(), c.chainIndex);
    ModelIoEncoder io(model);
    EncryptedBatch b(*he);
    b.addItem(out[0]);
    EXPECT_LT(toyhe::maxDiff(*io.decryptDecodeOutputs(b)[0], *expected(*plain, x)),
              1e-9);
  }
  // One level below the minimum is too low even for bootstrapping, so the input is refused with
  // the same text as on a context without bootstrapping.
  auto in = encryptAt(model, *x, 1);
  EXPECT_EQ(errorOf([&] { model.predict({in}); }),
            "ToyHe was provided with an input at chain index 1, below the "
            "minimum chain-index expected by the model 2");
}

namespace {

const std::string CONTEXT_MISMATCH_TAIL =
    ". Be sure to provide HE context that was either initialized using the HE "
    "profile, or that was already initialized before calling \"compile\" with "
    "its HE config requirement provided as an explicit HE config requirement "
    "in the HE run requirements.";

// Builds the complete message around the one detail that differs between cases. The tests compare
// it for equality, so a change of wording in the model has to be repeated here and in the tail.
std::string contextMismatch(const std::string& detail)
{
  return "When building ToyHe model, received HE context that does not match "
         "the HE profile: " +
         detail + CONTEXT_MISMATCH_TAIL;
}

// A profile of the test model for req (layout of req's slots).
HeProfile profileFor(const HeConfigRequirement& req,
                     const std::string& contextName,
                     bool encrypted = true)
{
  // The layout follows the slot count of req and not that of the context, so a requirement with an
  // edited slot count still gives a profile that is consistent in itself. The mismatch is then
  // left for the model to find.
  return HeProfile::createForTest(req, toyhe::layout(req.numSlots),
                                  ToyHe::MODE_NAME, 0, encrypted, false, NONE,
                                  contextName);
}

// Gives a mockup of depth 8 that bootstraps from minCi up to target. Both values become part of
// its requirement, which is what a profile is compared with.
std::shared_ptr<MockupContext> bootstrappableMockup(int minCi, int target)
{
  auto he = std::make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 8, 30, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->targetChainIndex = target;
  req.bootstrapConfig->minChainIndexForBootstrapping = minCi;
  he->init(req);
  return he;
}

} // namespace

// Each mismatch between the bound context and the profile, first one wins;
// the text names the model and ends with the advice.
TEST(HeModelTest, ContextMismatchesInTheirOrder)
{
  // This context has top chain index 2 and security level 0, the given values in the messages
  // below.
  auto seal = makeSmallSealContext();
  // Cases on SEAL pass this code as the context name so that the name check succeeds and the field
  // under test is reached.
  const std::string code = seal->getContextFileHeaderCode();
  auto big = toyhe::mockup(1024, 2);
  // Its bootstrapping target is 6. The bootstrap config case asks for 5, so both sides are
  // bootstrappable and just the config differs.
  auto bs = bootstrappableMockup(2, 6);

  // The context pointer does not own anything: the shared pointers above keep the contexts alive
  // until the test ends.
  struct Case
  {
    std::string name;
    const HeContext* he;
    std::function<void(HeConfigRequirement&)> edit;
    std::string contextName;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"context name", seal.get(), [](HeConfigRequirement&) {}, "OTHER",
       "expecting OTHER, given " + code},
      {"top chain index", seal.get(),
       [](HeConfigRequirement& r) { r.multiplicationDepth = 3; }, code,
       "expecting top chain index of 3, given 2"},
      {"slots before security", big.get(),
       [](HeConfigRequirement& r) {
         r.numSlots = 512;
         r.securityLevel = 128;
       },
       "", "expecting 512 slots, given 1024"},
      {"security level", seal.get(),
       [](HeConfigRequirement& r) { r.securityLevel = 128; }, code,
       "expecting security level of 128, given 0"},
      {"bootstrappable", seal.get(),
       [](HeConfigRequirement& r) {
         // Turning the flag on comes with a config, whose target of 2 lies within the depth of
         // this context. The flag is what the model reports, not the config.
         r.bootstrappable = true;
         r.bootstrapConfig = BootstrapConfig();
         r.bootstrapConfig->targetChainIndex = 2;
       },
       code, "bootstrappable flag mismatch"},
      {"automatic bootstrapping", seal.get(),
       [](HeConfigRequirement& r) { r.automaticBootstrapping = true; }, code,
       "automatic bootstrapping flag mismatch"},
      {"bootstrap config", bs.get(),
       [](HeConfigRequirement& r) { r.bootstrapConfig->targetChainIndex = 5; },
       "", "bootstrap config mismatch"},
      {"public functions", seal.get(),
       [](HeConfigRequirement& r) { r.publicFunctions.setRotate(DEFAULT_ROTATIONS); },
       code, "public functions mismatch"},
  };
  auto plain = toyhe::plain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The edit works on a copy of the context's own requirement. Fields that the case leaves alone
    // therefore match, and the same context can serve several cases.
    HeConfigRequirement req = c.he->getHeConfigRequirement();
    c.edit(req);
    ToyHe model(*c.he);
    EXPECT_EQ(errorOf([&] {
                model.encodeEncrypt(*plain, profileFor(req, c.contextName));
              }),
              contextMismatch(c.detail));
    // The refusal must come before the model takes on any state that would make it count as
    // initialised.
    EXPECT_FALSE(model.isInitialized());
  }
}

// Simulated contexts (mockup, data-less, recording) pass with another context
// name and security level.
TEST(HeModelTest, SimulatedContextsIgnoreNameAndSecurity)
{
  // The three contexts share one configuration: the data-less one is initialised from the mockup's
  // requirement and the recording one imitates the mockup.
  auto m = toyhe::mockup();
  auto empty = std::make_shared<EmptyContext>();
  empty->init(m->getHeConfigRequirement());
  auto rec = std::make_shared<CircuitContext>();
  rec->imitate(*m);
  auto plain = toyhe::plain();
  for (const HeContext* he :
       std::vector<const HeContext*>{m.get(), empty.get(), rec.get()}) {
    SCOPED_TRACE(he->getLibraryName());
    // Apart from the security level, the requirement is the context's own, so slots, depth and the
    // other compared fields still match. On SEAL the same two differences, name and security
    // level, are refused.
    HeConfigRequirement req = he->getHeConfigRequirement();
    req.securityLevel = 128;
    ToyHe model(*he);
    EXPECT_NO_THROW(model.encodeEncrypt(*plain, profileFor(req, "OTHER")));
    EXPECT_TRUE(model.isInitialized());
  }
}

// A profile optimised for another device only warns, and prediction goes on.
TEST(HeModelTest, DeviceMismatchOnlyWarns)
{
  auto he = toyhe::mockup();
  auto plain = toyhe::plain();
  ToyHe model(*he);
  // The edited value makes the profile one for a GPU, as the warning below shows, while the mockup
  // runs on the CPU.
  model.encodeEncrypt(*plain, toyhe::edited(toyhe::profile(*he),
                                            {{"optimized_device", "1"}}));
  auto in = encryptAt(model, *toyhe::samples(2), -1);
  // Capturing starts after the model is built and the input encrypted, so the comparison covers
  // the output of predict alone. Being exact, it also fails if the warning is printed twice.
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(model.predict({in}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: this ToyHe model was optimized to run with a device type "
            "(GPU) and utilization policy (hybrid: false) different than the "
            "device type (CPU) and utilization policy (hybrid: false) currently "
            "used, which may result with non-optimized performance. Consider "
            "running with the device type and utilization policy this model was "
            "optimized for, or build a new model that is optimized for the "
            "currently-used device type and utilization policy, by specifying "
            "the desired optimized device and utilization policy in the HE run "
            "requirements.\n");
}

// Refused initialisations leave the model uninitialised (a later predict is
// refused, a later correct initialisation works); a successful one refuses a
// second.
TEST(HeModelTest, InitialisationErrors)
{
  auto he = toyhe::mockup();
  const std::string notInit =
      "ToyHe has not been initialized yet. Initialization is done by calling "
      "encode or encodeEncrypt methods.";
  struct Case
  {
    std::string name;
    // The failing call is kept as a function of the model, so that each case runs on a new model
    // which the loop can then go on using.
    std::function<void(ToyHe&)> init;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"encode with an encrypted profile",
       [&](ToyHe& m) { m.encode(*toyhe::plain(), toyhe::profile(*he, true)); },
       "ToyHe::encode was called with a profile that indicates an encrypted "
       "model. Either call \"encodeEncrypt\", or set non-encrypted model when "
       "defining the HE run requirements."},
      {"encodeEncrypt with a plain profile",
       [&](ToyHe& m) {
         m.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he, false));
       },
       "ToyHe::encodeEncrypt was called with a profile that indicates a "
       "non-encrypted model. Either call \"encode\", or set encrypted model "
       "when defining the HE run requirements."},
      {"fit mode with encoded weights",
       [&](ToyHe& m) { m.encode(*toyhe::plain(true), toyhe::profile(*he, false)); },
       "Trainable mode is supported only if the model is in encrypted mode. Set "
       "encrypted model when defining the HE run requirements."},
      {"unknown mode",
       [&](ToyHe& m) {
         // The name is replaced in an otherwise valid profile, so the lookup of the mode is the
         // step that fails.
         m.encodeEncrypt(*toyhe::plain(),
                         toyhe::edited(toyhe::profile(*he), {{"mode_name", "nope"}}));
       },
       "ToyHe encountered an unknown mode nope in the HE profile"},
  };
  auto x = toyhe::samples(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToyHe model(*he);
    EXPECT_EQ(errorOf([&] { c.init(model); }), c.message);
    EXPECT_FALSE(model.isInitialized());
    // The profile must be unavailable too: a failed attempt may not leave behind the profile it
    // was given.
    EXPECT_EQ(errorOf([&] { model.getProfile(); }), notInit);
    // The same object is initialised again on purpose. Anything left over from the failed attempt
    // would make this call fail.
    model.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he));
    EXPECT_EQ(errorOf([&] {
                model.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he));
              }),
              "ToyHe has already been initialized");
    // The refused second initialisation must not damage the first one, so the model still has to
    // predict.
    EXPECT_NO_THROW(model.predict({encryptAt(model, *x, -1)}));
  }
}

// The accounting of training: data of 3 batches of 4 samples, against the
// sequence of calls the model receives.
TEST(HeModelTest, FitBatchAccounting)
{
  // The toy model logs each training hook it receives as one of these texts, and the order of the
  // log is what the cases compare.
  const std::string f = "fitImpl:4";
  const std::string end = "fitBatchEnd";
  const std::string done = "fitEnd";
  const std::string notMultiple =
      "HeModel::fit - expecting the fit batch size to be a multiple of the "
      "system batch size.";
  struct Case
  {
    std::optional<int> fitBatchSize;
    int epochs;
    int batches;
    std::vector<std::string> calls;
    std::string error;
  };
  // Each step adds 4 samples to a count, and fitBatchEnd comes when the count reaches the fit
  // batch size. With 6, the count goes 4, 8 and passes 6, so the error comes after two steps and
  // not before training. With 12, three steps make 12, which is exactly one epoch. With 8 over two
  // epochs, the third step leaves 4 and the first step of the next epoch completes 8, giving three
  // ends for six steps. With zero epochs only fitEnd is called.
  const std::vector<Case> cases = {
      {6, 1, 3, {f, f}, notMultiple},
      {12, 2, 3, {f, f, f, end, f, f, f, end, done}, ""},
      // The count carries over into the next epoch.
      {8, 2, 3, {f, f, end, f, f, end, f, f, end, done}, ""},
      // A remainder after the last epoch gets one more batch end.
      {8, 1, 3, {f, f, end, f, end, done}, ""},
      // Without a fit batch size (one batch: the plain model allows no
      // more), every batch ends and nothing more at the end.
      {std::nullopt, 3, 1, {f, end, f, end, f, end, done}, ""},
      {std::nullopt, 0, 1, {done}, ""},
      {4, 0, 3, {done}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fit batch size " +
                 (c.fitBatchSize ? std::to_string(*c.fitBatchSize) : "none") +
                 ", epochs " + std::to_string(c.epochs));
    auto he = toyhe::mockup();
    // The number of iterations given to the plain model equals the number of batches built below,
    // since fit refuses data where the two differ.
    auto plain = toyhe::plain(true, c.fitBatchSize, c.epochs, c.batches);
    ToyHe model(*he);
    model.encodeEncrypt(*plain, toyhe::profile(*he));
    EncryptedData data(*he);
    for (int b = 0; b < c.batches; ++b) {
      // A training batch holds two items, both encrypted in the model's input layout.
      EncryptedBatch batch(*he);
      batch.addItem(encryptAt(model, *toyhe::samples(4), -1));
      batch.addItem(encryptAt(model, *toyhe::samples(4), -1));
      data.addBatch(batch);
    }
    EXPECT_EQ(errorOf([&] { model.fit(data, nullptr); }), c.error);
    // The log is compared for the failing case as well, which fixes how many steps ran before the
    // error.
    EXPECT_EQ(model.calls, c.calls);
  }
}

// The number of batches must equal "numberOfIterations"; an abort raised on
// the context stops training after the step.
TEST(HeModelTest, FitIterationsAndAbort)
{
  auto he = toyhe::mockup();
  // Two iterations per epoch are configured, while the data below has three batches.
  auto plain = toyhe::plain(true, 4, 1, 2);
  ToyHe model(*he);
  model.encodeEncrypt(*plain, toyhe::profile(*he));
  EncryptedData data(*he);
  for (int b = 0; b < 3; ++b) {
    EncryptedBatch batch(*he);
    batch.addItem(encryptAt(model, *toyhe::samples(4), -1));
    batch.addItem(encryptAt(model, *toyhe::samples(4), -1));
    data.addBatch(batch);
  }
  EXPECT_EQ(errorOf([&] { model.fit(data, nullptr); }),
            "ToyHe::fit was called with inputs divided into 3 batches, while the "
            "number of iterations defined in the model hyperparameters per epoch "
            "is 2. Please provide a different number of elements or set a "
            "different number of iterations or fit batch size in the model "
            "hyperparameters");
  // The count is checked before the first step, so no weights were updated from data that is then
  // refused.
  EXPECT_TRUE(model.calls.empty());

  auto he2 = toyhe::mockup();
  ToyHe aborting(*he2);
  // Three iterations now match the three batches, so the abort is the one thing that can stop this
  // run.
  aborting.encodeEncrypt(*toyhe::plain(true, 4, 1, 3),
                         toyhe::profile(*he2));
  EncryptedData data2(*he2);
  for (int b = 0; b < 3; ++b) {
    EncryptedBatch batch(*he2);
    batch.addItem(encryptAt(aborting, *toyhe::samples(4), -1));
    batch.addItem(encryptAt(aborting, *toyhe::samples(4), -1));
    data2.addBatch(batch);
  }
  // The flag is up before fit starts, yet one step still runs, because it is looked at after a
  // step.
  he2->raiseAbortFlag();
  EXPECT_THROW(aborting.fit(data2, nullptr), HeModelAbort);
  // With a fit batch size of 4, each step would complete a fit batch. The missing fitBatchEnd
  // shows that the abort takes effect between the step and the end of its batch.
  EXPECT_EQ(aborting.calls, std::vector<std::string>{"fitImpl:4"});
}

// Inputs, data and outputs of another context than the model's are refused
// before the model reads them: a training step would otherwise learn from
// them, and a prediction would mix them with the model's weights.
TEST(HeModelTest, InputsAndDataOfAnotherContextAreRefusedBeforeTheModelReadsThem)
{
  // Both contexts are built with the same settings, so nothing but their identity tells their
  // tensors apart. A check that compared configurations would let these calls through.
  auto he = toyhe::mockup();
  auto other = toyhe::mockup();
  ToyHe trainee(*he), model(*he), twin(*other);
  // One epoch of one iteration matches the single pair passed to fit, so the context is the one
  // thing wrong with these calls.
  trainee.encodeEncrypt(*toyhe::plain(true, 4, 1, 1), toyhe::profile(*he));
  model.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he));
  twin.encodeEncrypt(*toyhe::plain(), toyhe::profile(*other));
  auto encrypted = [](const HeModel& m) { return encryptAt(m, *toyhe::samples(4), -1); };
  const HeModel::CInputs pair = {encrypted(trainee), encrypted(trainee)};
  const HeModel::CInputs theirs = {encrypted(twin), encrypted(twin)};
  // The first input is the model's own and the second is not, so checking just the first would
  // miss it.
  const HeModel::CInputs mixed = {pair[0], theirs[1]};
  // There is a destination on each context, which lets the calls below get either the source or
  // the destination wrong while the other one is right.
  EncryptedData data(*he), otherData(*other), out(*he), otherOut(*other);
  EncryptedBatch batch(*he), otherBatch(*other), batchOut(*he), otherBatchOut(*other);
  batch.addItem(encrypted(model));
  otherBatch.addItem(theirs[0]);
  data.addBatch(batch);
  otherData.addBatch(otherBatch);
  // Training needs batches of two items, so the one-item batches made for predict cannot be used
  // for the fit case.
  EncryptedData otherPairs(*other);
  EncryptedBatch otherPair(*other);
  otherPair.addItems(theirs);
  otherPairs.addBatch(otherPair);
  ModelIoEncoder io(model);

  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"fit of inputs of another context", [&] { trainee.fit(theirs, nullptr); }},
      {"fit of inputs of two contexts", [&] { trainee.fit(mixed, nullptr); }},
      {"fit of data of another context", [&] { trainee.fit(otherPairs, nullptr); }},
      {"predict of inputs of another context", [&] { model.predict(HeModel::CInputs{theirs[0]}); }},
      {"predict of a batch of another context", [&] { model.predict(batchOut, otherBatch); }},
      {"predict into a batch of another context", [&] { model.predict(otherBatchOut, batch); }},
      {"predict of data of another context", [&] { model.predict(out, otherData); }},
      {"predict into data of another context", [&] { model.predict(otherOut, data); }},
      {"adjustGenericPackingInputs of inputs of another context",
       [&] { io.adjustGenericPackingInputs(out, {theirs[0]}); }},
      {"adjustGenericPackingInputs into data of another context",
       [&] { io.adjustGenericPackingInputs(otherOut, {batch.getItem(0)}); }},
      {"alignGenericPackingInputsCi of inputs of another context",
       [&] { io.alignGenericPackingInputsCi({theirs[0]}); }}};
  // The calls share the same models and destinations. The checks after each call hold for the
  // whole list because no call may leave a trace, so the first one that does is named by its
  // trace.
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(HasSubstr(errorOf(call), "Objects of different HE contexts cannot be combined"));
    EXPECT_TRUE(trainee.calls.empty());
    // This model never predicts successfully in the test, so an entry would mean that it had read
    // an input before the refusal.
    EXPECT_TRUE(model.predictInputChainIndexes.empty());
    // Counts cannot be negative, so a sum of zero means that both destinations are still empty.
    EXPECT_EQ(out.getNumBatches() + otherOut.getNumBatches(), 0u);
    EXPECT_EQ(batchOut.getNumItems() + otherBatchOut.getNumItems(), 0u);
  }
}
