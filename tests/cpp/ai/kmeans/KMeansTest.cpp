// The encrypted k-means model and its IO encoder: predictions through the model encoder against the plain
// model and scikit-learn, the cost of a prediction, the refusals of tile layouts and of training, saving and
// loading (the model and its encoder), and the same indices on SEAL CKKS.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelLoaders.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansFixtures.h"
#include "ai/kmeans/KMeansModelSetup.h"
#include "ai/kmeans/KMeansIoEncoderImpl.h"
#include "ai/kmeans/KMeansPlain.h"
#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::kmeansfixtures;

TEST(KMeansTest, EncryptedIndicesEqualThePlainModelAndScikitLearn)
{
  const auto he = kmeansMockup();
  const auto x = kmeansfixtures::samples();
  const auto plain = sklearnPlain();
  const DoubleTensor expected = *plain->predict({x}).at(0);
  const DoubleTensor sklearn = kmeansfixtures::labels();
  // Shows first that the plain model agrees with scikit-learn, so that the single comparison in
  // the loop below covers both.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(expected.at(0, i), sklearn.at(i, 0));
  // The centroids can be kept encrypted or merely encoded, and the samples must get the same
  // indices either way.
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted centroids" : "encoded centroids");
    const auto model = sklearnModel(*he, TTShape({4, 4, 4}), encrypted);
    // The cast succeeds only for a tensor of ciphertexts, which proves that the flag reached the
    // stored centroids and that both variants are really run.
    EXPECT_EQ(std::dynamic_pointer_cast<const CTileTensor>(model->getCentroids()) != nullptr, encrypted);
    expectIndices(*predictIndices(*model, x), expected);
  }
}

TEST(KMeansTest, PredictionIsSquaredDistancesAtOneChainIndexLower)
{
  const auto he = kmeansMockup();
  const auto model = sklearnModel(*he, TTShape({4, 4, 4}));
  const auto x = kmeansfixtures::samples();
  const DoubleTensor c = kmeansfixtures::centroids();
  ModelIoEncoder io(*model);
  EncryptedData in(*he);
  io.encodeEncrypt(in, {x});
  // 50 / 4 rounded up: twelve full batches and a last one with the remaining 2 samples. The test
  // goes on with the first, which is full.
  ASSERT_EQ(in.getNumBatches(), 13u);  // 50 samples in batches of the tile size 4
  const auto& input = in.getBatch(0).getItem(0);
  // Skips the decoding side of the encoder, which would turn distances into indices, so that the
  // distances themselves can be looked at.
  const auto out = model->predictImpl({input});
  ASSERT_EQ(out.size(), 1u);
  // Squaring the differences is the one multiplication whose cost shows: one chain index, whatever
  // the number of centroids.
  EXPECT_EQ(out[0]->getChainIndex(), input->getChainIndex() - 1);
  const DoubleTensor d = TTEncoder(*he).decryptDecodeDouble(*out[0]);
  // The feature dimension has been summed down to 1; the 3 centroids and the 4 samples of the
  // batch remain, which is the order of the indices in at(0, k, b).
  ASSERT_EQ(d.getShape(), (std::vector<int>{1, 3, 4}));
  for (int b = 0; b < 4; ++b)
    for (int k = 0; k < 3; ++k) {
      // The expected value is computed in the clear from the same sample and centroid. No root is
      // taken, as the order of the squares is the order of the distances.
      const double dx = x->at(b, 0) - c.at(k, 0);
      const double dy = x->at(b, 1) - c.at(k, 1);
      EXPECT_NEAR(d.at(0, k, b), dx * dx + dy * dy, 1e-6);
    }
  // The number of inputs is checked even though both tensors given are valid ones.
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { model->predictImpl({input, input}); }),
                       "Assertion failed: inputs.size() == 1"));
}

TEST(KMeansTest, TileLayoutRefusals)
{
  const auto he = kmeansMockup();
  TTShape complete({4, 4, 4});
  // With original sizes the shape describes one particular tensor, 2 features by 3 centroids by 4
  // samples, while a layout must give the tile sizes alone.
  complete.setOriginalSizes({2, 3, 4});
  struct Case
  {
    TTShape layout;
    std::string message;
  };
  // 8 * 8 and 2 * 2 * 4 * 4 both make 64 slots, like the accepted 4 * 4 * 4, so the number of
  // dimensions is the only reason for refusal.
  const std::vector<Case> cases = {
      {TTShape({8, 8}), "A 3-dimensional shape is expected, while the received shape has 2 dimensions."},
      {TTShape({2, 2, 4, 4}), "A 3-dimensional shape is expected, while the received shape has 4 dimensions."},
      {complete, "Tile layout is expected to be incomplete"},
  };
  for (const Case& c : cases) {
    KMeans model(*he);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { model.validateTileLayout(c.layout); }), c.message);
    const HeProfile profile = kmeansProfile(*he, c.layout);
    // The same message must come out of the whole encoding, which shows that encodeEncrypt checks
    // the layout and does so before the model counts as initialised.
    EXPECT_EQ(errorOf([&] { model.encodeEncrypt(*sklearnPlain(), profile); }), c.message);
    EXPECT_FALSE(model.isInitialized());
  }
}

TEST(KMeansTest, ModesPlainTwinAndUsedTiles)
{
  const auto he = kmeansMockup();
  const auto model = sklearnModel(*he, TTShape({4, 4, 4}));
  const auto modes = model->getModelModes(*sklearnPlain());
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].name, "DEFAULT");
  EXPECT_EQ(modes[0].tileDims, 3);
  EXPECT_EQ(modes[0].inputsBatchDim, 2);
  EXPECT_EQ(modes[0].outputsBatchDim, 2);
  EXPECT_TRUE(modes[0].degenerateDims.empty());
  const auto twin = std::dynamic_pointer_cast<KMeansPlain>(model->getPlainModel());
  ASSERT_NE(twin, nullptr);
  // The twin is an empty plain model of the matching class: it carries neither the centroids nor
  // their counts.
  EXPECT_EQ(twin->getNumCenters(), -1);
  EXPECT_EQ(twin->getNumberOfFeatures(), -1);
  // Maps a chain index to the number of tiles held there. Two features by three centroids fit into
  // one 4 by 4 by 4 tile, so there is a single entry with the count 1.
  const std::map<int, int> tiles = model->getUsedTiles();
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles.begin()->first, model->getCentroids()->getChainIndex());
  EXPECT_EQ(tiles.begin()->second, 1);
  EXPECT_EQ(model->getNumCenters(), 3);
  EXPECT_EQ(model->getNumberOfFeatures(), 2);
}

TEST(KMeansTest, FitIsNotSupported)
{
  const auto he = kmeansMockup();
  const auto model = sklearnModel(*he, TTShape({4, 4, 4}));
  ModelIoEncoder io(*model);
  EncryptedData in(*he);
  io.encodeEncrypt(in, {kmeansfixtures::samples()});
  // The input is a properly encrypted batch, so the refusal is about training as such and not
  // about the data.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { model->fitImpl({in.getBatch(0).getItem(0)}, nullptr); }),
            "Fit is not supported for KMeans model");
}

TEST(KMeansTest, PostprocessTakesTheLowestIndexAmongEqualDistances)
{
  const auto he = kmeansMockup();
  const auto model = sklearnModel(*he, TTShape({4, 4, 4}));
  const auto impl = model->createIoEncoderImpl();
  ASSERT_NE(std::dynamic_pointer_cast<KMeansIoEncoderImpl>(impl), nullptr);
  // Laid out like a decoded prediction: [1, centroids, samples], here three centroids and two
  // samples.
  auto d = std::make_shared<DoubleTensor>(std::vector<int>{1, 3, 2});
  const std::vector<double> first = {2, 1, 1};   // a tie between 1 and 2
  const std::vector<double> second = {0, 5, 0};  // a tie between 0 and 2
  for (int k = 0; k < 3; ++k) {
    d->at(0, k, 0) = first[k];
    d->at(0, k, 1) = second[k];
  }
  // The decoded distances are handed in directly, since exact ties are needed and encryption could
  // disturb them. Distances 2, 1, 1 must give index 1, and 0, 5, 0 index 0.
  const auto out = impl->postprocess({d});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0]->getShape(), (std::vector<int>{1, 2}));
  EXPECT_EQ(out[0]->at(0, 0), 1);
  EXPECT_EQ(out[0]->at(0, 1), 0);
  EXPECT_EQ(d->at(0, 0, 0), 2);  // the decoded output is not changed
}

TEST(KMeansTest, SealCkksIndicesEqualThePlainModel)
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(4096, 2, 40, 20));
  const auto x = kmeansfixtures::samples();
  // The tile holds 2 * 4 * 512 = 4096 slots. With 512 places along the batch dimension, the 50
  // samples fit into one batch.
  const auto model = sklearnModel(*he, TTShape({2, 4, 512}));
  // CKKS results are approximate, so the indices are compared and not the distances: a small error
  // matters only if it changes which centroid is nearest.
  expectIndices(*predictIndices(*model, x), *sklearnPlain()->predict({x}).at(0));
}
