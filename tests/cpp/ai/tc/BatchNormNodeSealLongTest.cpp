// The batch-normalisation node under real encryption (SEAL CKKS, insecure
// parameters of 4096 slots): the HE pass equals the plain pass.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "support/ToyHe.h"
#include "support/ToyHeSetup.h"

namespace kestrova {
namespace {

// Compares the encrypted forward pass of a batch-normalisation node with its plain pass on the
// same 24 values. The node first gets its shapes, then its four weights, and the input's output
// metadata is filled by hand before the scales and HE weights are initialised from it. The input
// is then packed with that same layout, mapping and chain index, so ciphertext and weights line
// up. Decrypted values may differ by up to 1e-3, since CKKS arithmetic is approximate.
DoubleTensor tensorOf(const std::vector<int>& shape, const std::vector<double>& vals)
{
  DoubleTensor t(shape);
  t.init(vals, false);
  return t;
}

TEST(BatchNormNodeSealLongTest, HePassEqualsPlainPass)
{
  auto he = std::make_shared<SealCkksContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(4096, 3, 30, 10);
  // The config requests neither rotations nor conjugation, so a forward pass that came to need
  // either would no longer fit this setup.
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  he->init(req);

  // The test model (on the mockup) only provides the profile.
  auto modelHe = mockuptest::makeMockup(32, 4);
  ToyHe model(*modelHe);
  model.encodeEncrypt(*toyhe::plain(), toyhe::profile(*modelHe));
  NeuralNetConfig options;
  TensorCircuitConfig config;
  config.isEncryptedMode = false;
  TensorCircuit tc(config);
  auto in = tc.addNode(INPUT_NODE, {});
  auto bn = std::make_shared<BatchNormNode>();
  tc.addNode(bn, {in});
  tc.setNeuralNet(&model);
  tc.setNeuralNetConfig(&options);
  tc.setHeContext(*he);
  in->setInputShapes({PlainShape({2, 3, 2, 2}, 0)});
  in->stepValidateAndInitPlainInfo();
  bn->stepValidateAndInitPlainInfo();
  // The weight slots are 0 mean, 1 variance, 2 scale and 3 bias, one value per channel. For
  // channel 0 the multiplier is about 1.5 / sqrt(0.25) = 3 and the addend about 0 - 0.5 * 3 =
  // -1.5.
  bn->setPlainWeight(0, tensorOf({3}, {0.5, -1, 2}));
  bn->setPlainWeight(1, tensorOf({3}, {0.25, 4, 1.5}));
  bn->setPlainWeight(2, tensorOf({3}, {1.5, -0.5, 2}));
  bn->setPlainWeight(3, tensorOf({3}, {0, 1, -3}));

  const TensorDimensionMapping mapping = TensorDimensionMapping::createTrivial(4);
  HeTensorMetadata& md = in->getOutputMetadata();
  md.mapping = mapping;
  // The tile sizes multiply to 2 * 4 * 2 * 256 = 4096, the slot count requested above. The three
  // channels sit in a tile dimension of four, so the original sizes must be recorded to tell data
  // from padding.
  md.ttShape = TTShape({2, 4, 2, 256});
  md.ttShape.setOriginalSizes({2, 3, 2, 2});
  md.chainIndex = 3;
  md.scaleFactor = 1.0;
  in->initScaleHandlingMembers();
  bn->initScaleHandlingMembers();
  bn->stepInitHe();

  std::vector<double> xv(24);
  for (int i = 0; i < 24; ++i)
    xv[i] = std::sin(0.9 * i);
  const DoubleTensor x = tensorOf({2, 3, 2, 2}, xv);
  auto enc = TensorCircuitUtils::packLogicalTensor(*he, x, md.ttShape, mapping, 3);
  auto out = bn->forwardHe({enc});
  // The input enters at index 3 and the folded multiplication costs one level, which leaves 2.
  EXPECT_EQ(out->getChainIndex(), 2);
  const std::vector<double> got =
      TensorCircuitUtils::extractLogicalTensor(*out, mapping, 1.0).getFlattened(false);
  const std::vector<double> expected = bn->tcComputeForwardPlain({x}).getFlattened(false);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-3) << "at " << i;
}

} // namespace
} // namespace kestrova
