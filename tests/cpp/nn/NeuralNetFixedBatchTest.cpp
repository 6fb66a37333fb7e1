// A network of a fixed batch size (an ONNX model whose input is declared [4, 16], read with
// "modelSpecifiedFixedBatchSize"): any number of samples is divided into batches of 4, the last one
// holding the remainder in the same tiles, and every sample gets its prediction back; a refused
// encryption appends nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelLoaders.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "environment/TestEnvironment.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "nn/NeuralNetHeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::nnhe;

namespace {

std::shared_ptr<NeuralNetPlain> fixedBatchNet()
{
  PlainModelHyperParams hp;
  hp.setModelSpecifiedFixedBatchSize(true);
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromFiles(hp, {testenv::fixturesDir() + "/ml/nn/fixed4.onnx"});
  return plain;
}

// The first n samples of the fixture input [10, 16], and of its numpy outputs [10, 3].
std::shared_ptr<DoubleTensor> firstSamples(const std::string& fixture, int n)
{
  return std::make_shared<DoubleTensor>(nntest::readNnFixture(fixture).getSlice(0, 0, n));
}

std::shared_ptr<SealCkksContext> smallSealContext()
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(1024, 6, 40, 20));
  return he;
}

struct Backend
{
  std::string name;
  std::shared_ptr<HeContext> he;
  TTShape layout; // features x units x batch; the batch dim has tiles of 2, half the batch size
  double eps;
};

std::vector<Backend> backends()
{
  return {{"mockup", mockup(128), TTShape({8, 8, 2}), 1e-6},
          {"SEAL_CKKS", smallSealContext(), TTShape({16, 32, 2}), 1e-3}};
}

std::shared_ptr<NeuralNet> fixedBatchModel(const Backend& b, const NeuralNetPlain& plain)
{
  auto model = std::make_shared<NeuralNet>(*b.he);
  model->encodeEncrypt(plain, profile(*b.he, b.layout, "regular_3D", 2));
  return model;
}

// The decrypted contents of every batch of data.
std::vector<std::vector<double>> contents(const EncryptedData& data)
{
  std::vector<std::vector<double>> res;
  TTEncoder enc(data.getHeContext());
  for (uint64_t b = 0; b < data.getNumBatches(); ++b)
    res.push_back(enc.decryptDecodeDouble(*data.getBatch(b).getItem(0)).getFlattened(false));
  return res;
}

} // namespace

TEST(NeuralNetFixedBatchTest, AnyNumberOfSamplesPredictsThePlainNetwork)
{
  const auto plain = fixedBatchNet();
  // Of 10 samples the last batch holds 2 (one tile fewer than a full batch), of 3 it holds 3 (the same tiles,
  // one slot unused), of 1 a single sample; 4 is exactly one batch.
  struct Case
  {
    int samples;
    uint64_t batches;
  };
  const std::vector<Case> cases = {{10, 3}, {5, 2}, {3, 1}, {1, 1}, {4, 1}};
  for (const Backend& b : backends()) {
    SCOPED_TRACE(b.name);
    const auto model = fixedBatchModel(b, *plain);
    ASSERT_TRUE(model->isInitialized());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.samples) + " samples");
      const auto x = firstSamples("fixed4_x", c.samples);
      // The plain network divides the samples the same way; both agree with numpy.
      const DoubleTensor expected = predictPlain(*plain, x);
      expectNear(expected, *firstSamples("fixed4_y", c.samples), 1e-6);
      ModelIoEncoder io(*model);
      EncryptedData in(*b.he);
      io.encodeEncrypt(in, {x});
      EXPECT_EQ(in.getNumBatches(), c.batches);
      EncryptedData out(*b.he);
      model->predict(out, in);
      expectNear(*io.decryptDecodeOutput(out), expected, b.eps);
    }
  }
}

TEST(NeuralNetFixedBatchTest, SavedAndLoadedNetworkKeepsItsBatchSize)
{
  const auto plain = fixedBatchNet();
  const Backend b = backends().front();
  std::stringstream bytes;
  fixedBatchModel(b, *plain)->save(bytes);
  const std::shared_ptr<HeModel> loaded = loadHeModel(*b.he, bytes);
  const auto x = firstSamples("fixed4_x", 10);
  expectNear(predictThrough(*loaded, x), predictPlain(*plain, x), b.eps);
}

TEST(NeuralNetFixedBatchTest, RefusedEncryptionAppendsNothing)
{
  const auto plain = fixedBatchNet();
  for (const Backend& b : backends()) {
    SCOPED_TRACE(b.name);
    const auto model = fixedBatchModel(b, *plain);
    ModelIoEncoder io(*model);
    EncryptedData data(*b.he);
    io.encodeEncrypt(data, {firstSamples("fixed4_x", 3)});
    const std::vector<std::vector<double>> before = contents(data);
    ASSERT_EQ(before.size(), 1u);

    const auto x = firstSamples("fixed4_x", 10);
    std::vector<std::pair<std::string, PlainModel::Inputs>> refused = {
        {"two inputs", {x, x}},
        {"15 features", {std::make_shared<DoubleTensor>(x->getSlice(1, 0, 15))}}};
    if (b.name == "SEAL_CKKS") {
      // The last of three batches cannot be encoded: the first two were encrypted already.
      auto huge = std::make_shared<DoubleTensor>(*x);
      huge->at(9, 0) = 1e30;
      refused.push_back({"a value too large in the last batch", {huge}});
    }
    for (const auto& [what, inputs] : refused) {
      SCOPED_TRACE(what);
      EXPECT_ANY_THROW(io.encodeEncrypt(data, inputs));
      EXPECT_EQ(contents(data), before);
    }
    const auto otherContext = mockup(128);
    EncryptedData other(*otherContext);
    EXPECT_ANY_THROW(io.encodeEncrypt(other, {x}));
    EXPECT_EQ(other.getNumBatches(), 0u);
  }
}

TEST(NeuralNetFixedBatchTest, BatchLargerThanTheFixedSizeIsRefused)
{
  const auto plain = fixedBatchNet();
  const Backend b = backends().front();
  const auto model = fixedBatchModel(b, *plain);
  // Six samples in the input's tiles: more than the model takes at once.
  TTShape shape = model->getInputsHeTensorMetadata().at(0).ttShape;
  shape.getDim(2).setOriginalSize(6, false);
  shape.getDim(1).setOriginalSize(1, false);
  shape.getDim(0).setOriginalSize(16, false);
  auto ct = std::make_shared<CTileTensor>(*b.he);
  TTEncoder(*b.he).encodeEncrypt(*ct, shape, DoubleTensor({16, 1, 6}),
                                 model->getInputsHeTensorMetadata().at(0).chainIndex);
  expectMessage([&] { model->predict({ct}); },
                "NeuralNet takes batches of at most 4 samples (its fixed batch size), an input holds 6 samples");
}
