#ifndef KESTROVA_TESTS_NN_NEURALNETHEFIXTURES_H_
#define KESTROVA_TESTS_NN_NEURALNETHEFIXTURES_H_

// What the encrypted-network tests share: the test networks of NnTestNetworks.h, mockup contexts and
// profiles, and a round trip of samples through a model's encoder.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "support/NnTestNetworks.h"

namespace kestrova::nnhe {

inline std::shared_ptr<DoubleTensor> input(const std::string& net, bool channelsLast = false)
{
  return std::make_shared<DoubleTensor>(nntest::sampleInput(net, channelsLast));
}

inline PlainModelHyperParams randomWeights()
{
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  return hp;
}

inline std::shared_ptr<NeuralNetPlain> denseNet(const PlainModelHyperParams& hp = randomWeights())
{
  return nntest::makePlainNetwork("dense", hp);
}

/// The test network net (see NnTestNetworks.h) with its fixture weights, built afresh from its
/// architecture (as the profile search sees it).
inline std::shared_ptr<NeuralNetPlain> searchableNet(const std::string& net,
                                                     const PlainModelHyperParams& hp = randomWeights())
{
  const auto twin = nntest::makePlainNetwork(net, hp);
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromArch(hp, twin->getTensorCircuit());
  plain->getTensorCircuit().copyPlainWeights(twin->getTensorCircuit());
  return plain;
}

/// A mockup context of the given slots.
inline std::shared_ptr<MockupContext> mockup(int slots, int depth = 40)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 20));
  return he;
}

inline HeProfile profile(const HeContext& he,
                         const TTShape& layout,
                         const std::string& mode,
                         int batchDim,
                         LazyMode lazy = NONE,
                         bool encrypted = true)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), layout, mode, batchDim, encrypted, false,
                                  lazy, he.getContextFileHeaderCode());
}

/// The dense network's model on he: "regular_3D", layout 8 x 8 x 2.
inline std::shared_ptr<NeuralNet> denseModel(const HeContext& he,
                                             const NeuralNetPlain& plain,
                                             LazyMode lazy = NONE,
                                             bool encrypted = true)
{
  auto model = std::make_shared<NeuralNet>(he);
  const HeProfile p = profile(he, TTShape({8, 8, 2}), "regular_3D", 2, lazy, encrypted);
  if (encrypted)
    model->encodeEncrypt(plain, p);
  else
    model->encode(plain, p);
  return model;
}

/// Encrypts x through the model's encoder, predicts and decodes.
inline DoubleTensor predictThrough(const HeModel& model, const std::shared_ptr<DoubleTensor>& x)
{
  ModelIoEncoder io(model);
  EncryptedData in(model.getHeContext());
  io.encodeEncrypt(in, {x});
  EncryptedData out(model.getHeContext());
  model.predict(out, in);
  return *io.decryptDecodeOutput(out);
}

inline DoubleTensor predictPlain(const NeuralNetPlain& plain, const std::shared_ptr<DoubleTensor>& x)
{
  return *plain.predict({x}).at(0);
}

/// Expects got to have expected's shape and every element within eps of it.
inline void expectNear(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  for (int i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(got.at(i), expected.at(i), eps) << "element " << i;
}

/// A SEAL CKKS context of 1024 slots (the smallest ring) and depth 6, insecure: real encryption errors.
inline std::shared_ptr<HeContext> smallSealContext()
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(1024, 6, 40, 20));
  return he;
}

} // namespace kestrova::nnhe

#endif // KESTROVA_TESTS_NN_NEURALNETHEFIXTURES_H_
