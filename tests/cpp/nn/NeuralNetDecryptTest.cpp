// Decrypting an encrypted (or encoded) network: the plain network it gives back is initialised, holds the
// weights of the network it came from in their plain shapes, predicts what that network predicts and what
// the encrypted one decrypts to, and can be encrypted again. Dense, convolution (interleaved and
// image-to-column), batch-normalisation and polynomial layers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ai/PlainModelHyperParams.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "nn/NeuralNetHeFixtures.h"

using namespace kestrova;
using namespace kestrova::nnhe;

namespace {

struct Case
{
  std::string name;
  std::string net;
  std::shared_ptr<HeContext> he;
  TTShape layout;
  std::string mode;
  int batchDim;
  bool encrypted;
  bool plainBatchNorm; // "plainBatchNormInEncryptedNn": the multipliers move into the neighbours' scales
  double eps;          // the encryption's error on the outputs
  LazyMode lazy = NONE;
};

std::vector<Case> cases()
{
  const auto small = mockup(128);
  const auto large = mockup(8192);
  const TTShape dense({8, 8, 2});
  const TTShape image({1, 32, 32, 8, 1});
  return {
      {"MLP, encrypted weights", "dense", small, dense, "regular_3D", 2, true, false, 1e-6},
      {"MLP, encoded weights", "dense", small, dense, "regular_3D", 2, false, false, 1e-6},
      {"MLP, weights encoded when used", "dense", small, dense, "regular_3D", 2, false, false, 1e-6, LAZY_ENCODING},
      {"CNN, weights encoded when used", "conv28", large, image, "regular_5D", 4, false, false, 1e-6, LAZY_ENCODING},
      {"MLP on SEAL_CKKS", "dense", smallSealContext(), TTShape({8, 8, 16}), "regular_3D", 2, true, false, 1e-3},
      {"MLP with batch normalisation", "densebn", small, dense, "regular_3D", 2, true, false, 1e-6},
      {"CNN, encrypted weights", "conv28", large, image, "regular_5D", 4, true, false, 1e-6},
      {"CNN, encoded weights", "conv28", large, image, "regular_5D", 4, false, false, 1e-6},
      {"CNN with batch normalisation", "conv28bn", large, image, "regular_5D", 4, true, false, 1e-6},
      {"CNN with plain batch normalisation", "conv28bn", large, image, "regular_5D", 4, true, true, 1e-6},
      {"image-to-column CNN", "im2col", large, TTShape({32, 64, 4}), NeuralNetModes::convImageToCol, 2, true,
       false, 1e-6},
  };
}

} // namespace

TEST(NeuralNetDecryptTest, DecryptedNetworkPredictsItsOrigin)
{
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    PlainModelHyperParams hp;
    hp.setPlainBatchNormInEncryptedNn(c.plainBatchNorm);
    const auto plain = nntest::makePlainNetwork(c.net, hp);
    NeuralNet model(*c.he);
    const HeProfile p = profile(*c.he, c.layout, c.mode, c.batchDim, c.lazy, c.encrypted);
    if (c.encrypted)
      model.encodeEncrypt(*plain, p);
    else
      model.encode(*plain, p);
    ASSERT_TRUE(model.isInitialized());

    const auto decrypted = std::dynamic_pointer_cast<NeuralNetPlain>(model.decryptDecode());
    ASSERT_NE(decrypted, nullptr);
    EXPECT_TRUE(decrypted->isInitialized());
    EXPECT_FALSE(decrypted->isFitMode());
    // Every weight has its plain shape again; all but those of the batch normalisations (which come back
    // as an equivalent set) have their values.
    const TensorCircuit& got = decrypted->getTensorCircuit();
    const TensorCircuit& original = plain->getTensorCircuit();
    ASSERT_EQ(got.getNumNodes(), original.getNumNodes());
    for (int i = 0; i < got.getNumNodes(); ++i) {
      const TcNode& g = got.getNode(i);
      const TcNode& o = original.getNode(i);
      SCOPED_TRACE(o.getTypeAndNameAsString());
      EXPECT_EQ(g.getPlainWeightShapes(), o.getPlainWeightShapes());
      ASSERT_EQ(g.getPlainWeights().size(), o.getPlainWeights().size());
      if (o.getType() == BATCH_NORM_NODE)
        continue;
      for (size_t w = 0; w < o.getPlainWeights().size(); ++w)
        expectNear(g.getPlainWeights()[w], o.getPlainWeights()[w], c.eps);
    }

    const auto x = input(c.net);
    const DoubleTensor expected = predictPlain(*plain, x);
    expectNear(predictPlain(*decrypted, x), expected, c.eps);
    expectNear(predictPlain(*decrypted, x), predictThrough(model, x), c.eps);

    // The decrypted network is a network like any other: encrypted again, it predicts the same.
    NeuralNet again(*c.he);
    if (c.encrypted)
      again.encodeEncrypt(*decrypted, p);
    else
      again.encode(*decrypted, p);
    expectNear(predictThrough(again, x), expected, 2 * c.eps);
  }
}
