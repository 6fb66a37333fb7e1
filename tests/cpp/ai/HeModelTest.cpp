// Encrypted models through the test model ToyHe: client encoding into
// batches, prediction against the plain twin, preparation of the inputs,
// the check of the context against the profile, initialisation errors and
// the accounting of training.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "support/SmallSealContext.h"
#include "support/ToyHe.h"
#include "support/ToyHeSetup.h"

using namespace kestrova;

namespace {

std::shared_ptr<MockupContext> mockup(int slots = 512, int depth = 2)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 30, 10));
  return he;
}

std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The plain twin's prediction for the samples.
std::shared_ptr<DoubleTensor> expected(const WeightedSquarePlain& plain,
                                       const std::shared_ptr<DoubleTensor>& x)
{
  return plain.predict({x}).at(0);
}

double maxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  EXPECT_EQ(a.getShape(), b.getShape());
  double m = 0;
  for (int i = 0; i < a.size(); ++i)
    m = std::max(m, std::abs(a.at(i) - b.at(i)));
  return m;
}

// Encrypts x on the model's context at the given chain index, in the
// model's input layout.
std::shared_ptr<const CTileTensor> encryptAt(const HeModel& model,
                                             const DoubleTensor& x,
                                             int chainIndex)
{
  auto t = std::make_shared<CTileTensor>(model.getHeContext());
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
  struct Case
  {
    std::string name;
    std::shared_ptr<HeContext> he;
    double eps;
  };
  const std::vector<Case> cases = {{"mockup", mockup(), 1e-9},
                                   {"SEAL_CKKS", makeSmallSealContext(), 1e-3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
      auto x = toyhe::samples(10);
      EncryptedData in(*c.he);
      io.encodeEncrypt(in, {x});
      ASSERT_EQ(in.getNumBatches(), 3u);
      const std::vector<int> sizes = {4, 4, 2};
      for (size_t b = 0; b < 3; ++b)
        EXPECT_EQ(in.getBatch(b).getItem(0)->getShape().getDim(0).getOriginalSize(),
                  sizes[b]);

      EncryptedData out(*c.he);
      model.predict(out, in);
      ASSERT_EQ(out.getNumBatches(), 3u);
      // The last batch was computed over all 4 slots and is returned as 2.
      EXPECT_EQ(out.getBatch(2).getItem(0)->getShape().getDim(0).getOriginalSize(),
                2);
      const auto y = io.decryptDecodeOutputs(out);
      ASSERT_EQ(y.size(), 1u);
      EXPECT_LT(maxDiff(*y[0], *expected(*plain, x)), c.eps);
      EXPECT_LT(maxDiff(*io.decryptDecodeOutput(out), *expected(*plain, x)),
                c.eps);
    }
  }
}

// With inputs expected at chain index 2 under a context of depth 3: an input
// at 3 reaches the model lowered to 2 while the caller's tensor stays at 3,
// one at 2 passes as it is, one at 1 is refused.
TEST(HeModelTest, AlignsInputChainIndexes)
{
  auto he = mockup(512, 3);
  auto plain = toyhe::plain();
  ToyHe model(*he);
  model.encodeEncrypt(
      *plain, toyhe::edited(toyhe::profile(*he), {{"base_chain_index", "2"}}));
  ASSERT_EQ(model.getInputsHeTensorMetadata().at(0).chainIndex, 2);
  ModelIoEncoder io(model);
  auto x = toyhe::samples(4);

  for (int ci : {3, 2}) {
    SCOPED_TRACE(ci);
    auto in = encryptAt(model, *x, ci);
    model.predictInputChainIndexes.clear();
    auto out = model.predict({in});
    EXPECT_EQ(model.predictInputChainIndexes.back(), 2);
    EXPECT_EQ(in->getChainIndex(), ci);
    EncryptedBatch b(*he);
    b.addItem(out.at(0));
    EXPECT_LT(maxDiff(*io.decryptDecodeOutputs(b)[0], *expected(*plain, x)),
              1e-9);
  }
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
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 8, 30, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->targetChainIndex = 6;
  req.bootstrapConfig->minChainIndexForBootstrapping = 2;
  he->init(req);
  ASSERT_EQ(he->getMinChainIndexForBootstrapping(), 2);
  ASSERT_EQ(he->getChainIndexAfterBootstrapping(), 6);

  auto plain = toyhe::plain();
  ToyHe model(*he);
  model.encodeEncrypt(*plain, toyhe::profile(*he));
  ASSERT_EQ(model.getInputsHeTensorMetadata().at(0).chainIndex, 2);
  auto x = toyhe::samples(4);

  struct Case
  {
    int chainIndex;
    int reachesModelAt;
  };
  for (const Case& c : std::vector<Case>{{2, 6}, {4, 6}, {8, 6}}) {
    SCOPED_TRACE(c.chainIndex);
    auto in = encryptAt(model, *x, c.chainIndex);
    model.predictInputChainIndexes.clear();
    auto out = model.predict({in});
    EXPECT_EQ(model.predictInputChainIndexes.back(), c.reachesModelAt);
    EXPECT_EQ(in->getChainIndex(), c.chainIndex);
    ModelIoEncoder io(model);
    EncryptedBatch b(*he);
    b.addItem(out[0]);
    EXPECT_LT(maxDiff(*io.decryptDecodeOutputs(b)[0], *expected(*plain, x)),
              1e-9);
  }
  auto in = encryptAt(model, *x, 1);
  EXPECT_EQ(errorOf([&] { model.predict({in}); }),
            "ToyHe was provided with an input at chain index 1, below the "
            "minimum chain-index expected by the model 2");
}
