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

namespace {

std::shared_ptr<MockupContext> kmeansMockup()
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(64, 2, 30, 10));
  return he;
}

// A profile of the layout in mode "DEFAULT"; the batch dimension is 2, or the last one of a layout of
// fewer dimensions.
HeProfile kmeansProfile(const HeContext& he, const TTShape& layout, bool encrypted = true)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), layout, "DEFAULT",
                                  std::min(2, layout.getNumDims() - 1), encrypted, false, NONE,
                                  he.getContextFileHeaderCode());
}

std::shared_ptr<KMeansPlain> sklearnPlain()
{
  auto plain = std::make_shared<KMeansPlain>();
  plain->setCentroids(kmeansfixtures::centroids());
  return plain;
}

// The model of scikit-learn's centroids on he, encrypted or only encoded.
std::shared_ptr<KMeans> sklearnModel(const HeContext& he, const TTShape& layout, bool encrypted = true)
{
  auto model = std::make_shared<KMeans>(he);
  if (encrypted)
    model->encodeEncrypt(*sklearnPlain(), kmeansProfile(he, layout, true));
  else
    model->encode(*sklearnPlain(), kmeansProfile(he, layout, false));
  return model;
}

// Encrypts x through the model's encoder, predicts and decodes the indices.
std::shared_ptr<const DoubleTensor> predictIndices(const HeModel& model,
                                                   const std::shared_ptr<DoubleTensor>& x)
{
  ModelIoEncoder io(model);
  EncryptedData in(model.getHeContext());
  io.encodeEncrypt(in, {x});
  EncryptedData out(model.getHeContext());
  model.predict(out, in);
  return io.decryptDecodeOutput(out);
}

void expectIndices(const DoubleTensor& got, const DoubleTensor& expected)
{
  ASSERT_EQ(got.getShape(), (std::vector<int>{1, expected.getDimSize(1)}));
  for (int i = 0; i < expected.getDimSize(1); ++i)
    EXPECT_EQ(got.at(0, i), expected.at(0, i)) << "sample " << i;
}

std::string savedModel(const HeModel& model)
{
  std::ostringstream out;
  model.save(out);
  return out.str();
}

} // namespace

TEST(KMeansTest, EncryptedIndicesEqualThePlainModelAndScikitLearn)
{
  const auto he = kmeansMockup();
  const auto x = kmeansfixtures::samples();
  const auto plain = sklearnPlain();
  const DoubleTensor expected = *plain->predict({x}).at(0);
  const DoubleTensor sklearn = kmeansfixtures::labels();
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(expected.at(0, i), sklearn.at(i, 0));
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted centroids" : "encoded centroids");
    const auto model = sklearnModel(*he, TTShape({4, 4, 4}), encrypted);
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
  ASSERT_EQ(in.getNumBatches(), 13u);  // 50 samples in batches of the tile size 4
  const auto& input = in.getBatch(0).getItem(0);
  const auto out = model->predictImpl({input});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->getChainIndex(), input->getChainIndex() - 1);
  const DoubleTensor d = TTEncoder(*he).decryptDecodeDouble(*out[0]);
  ASSERT_EQ(d.getShape(), (std::vector<int>{1, 3, 4}));
  for (int b = 0; b < 4; ++b)
    for (int k = 0; k < 3; ++k) {
      const double dx = x->at(b, 0) - c.at(k, 0);
      const double dy = x->at(b, 1) - c.at(k, 1);
      EXPECT_NEAR(d.at(0, k, b), dx * dx + dy * dy, 1e-6);
    }
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { model->predictImpl({input, input}); }),
                       "Assertion failed: inputs.size() == 1"));
}

TEST(KMeansTest, TileLayoutRefusals)
{
  const auto he = kmeansMockup();
  TTShape complete({4, 4, 4});
  complete.setOriginalSizes({2, 3, 4});
  struct Case
  {
    TTShape layout;
    std::string message;
  };
  const std::vector<Case> cases = {
      {TTShape({8, 8}), "A 3-dimensional shape is expected, while the received shape has 2 dimensions."},
      {TTShape({2, 2, 4, 4}), "A 3-dimensional shape is expected, while the received shape has 4 dimensions."},
      {complete, "Tile layout is expected to be incomplete"},
  };
  for (const Case& c : cases) {
    KMeans model(*he);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { model.validateTileLayout(c.layout); }), c.message);
    const HeProfile profile = kmeansProfile(*he, c.layout);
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
  EXPECT_EQ(twin->getNumCenters(), -1);
  EXPECT_EQ(twin->getNumberOfFeatures(), -1);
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
  auto d = std::make_shared<DoubleTensor>(std::vector<int>{1, 3, 2});
  const std::vector<double> first = {2, 1, 1};   // a tie between 1 and 2
  const std::vector<double> second = {0, 5, 0};  // a tie between 0 and 2
  for (int k = 0; k < 3; ++k) {
    d->at(0, k, 0) = first[k];
    d->at(0, k, 1) = second[k];
  }
  const auto out = impl->postprocess({d});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0]->getShape(), (std::vector<int>{1, 2}));
  EXPECT_EQ(out[0]->at(0, 0), 1);
  EXPECT_EQ(out[0]->at(0, 1), 0);
  EXPECT_EQ(d->at(0, 0, 0), 2);  // the decoded output is not changed
}

TEST(KMeansTest, SavedAndLoadedModelPredictsTheSame)
{
  const auto he = kmeansMockup();
  const auto x = kmeansfixtures::samples();
  for (bool encrypted : {true, false}) {
    const auto model = sklearnModel(*he, TTShape({4, 4, 4}), encrypted);
    const std::string bytes = savedModel(*model);
    std::istringstream in(bytes);
    const auto loaded = std::dynamic_pointer_cast<KMeans>(loadHeModel(*he, in));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getNumberOfFeatures(), 2);
    EXPECT_EQ(loaded->getNumCenters(), 3);
    EXPECT_EQ(std::dynamic_pointer_cast<const CTileTensor>(loaded->getCentroids()) != nullptr, encrypted);
    expectIndices(*predictIndices(*loaded, x), *predictIndices(*model, x));
    EXPECT_EQ(savedModel(*loaded), bytes);
  }
}

TEST(KMeansTest, SavedEncoderLoadsAsTheKMeansEncoder)
{
  const auto he = kmeansMockup();
  const auto model = sklearnModel(*he, TTShape({4, 4, 4}));
  const auto x = kmeansfixtures::samples();
  const ModelIoEncoder io(*model);
  std::stringstream saved;
  io.save(saved);
  const auto loaded = loadIoEncoder(*he, saved);
  ASSERT_NE(std::dynamic_pointer_cast<const KMeansIoEncoderImpl>(loaded->getImpl()), nullptr);
  EncryptedData in(*he);
  loaded->encodeEncrypt(in, {x});
  EncryptedData out(*he);
  model->predict(out, in);
  expectIndices(*loaded->decryptDecodeOutput(out), *sklearnPlain()->predict({x}).at(0));

  std::stringstream implBytes;
  model->createIoEncoderImpl()->save(implBytes);
  EXPECT_NE(std::dynamic_pointer_cast<KMeansIoEncoderImpl>(Saveable::load(*he, implBytes)), nullptr);
}

TEST(KMeansTest, RefusedLoadsLeaveTheModelUnchanged)
{
  const auto he = kmeansMockup();
  const auto model = sklearnModel(*he, TTShape({4, 4, 4}));
  const std::string bytes = savedModel(*model);
  std::ostringstream centroidBytes;
  model->getCentroids()->save(centroidBytes);
  const size_t countsAt = bytes.size() - centroidBytes.str().size() - 8;
  const std::string base = bytes.substr(0, countsAt);

  // The saved centroids are a tile of another class.
  CTile tile(*he);
  Encoder(*he).encodeEncrypt(tile, std::vector<double>{1, 2});
  std::ostringstream tileBytes;
  tile.save(tileBytes);
  const std::string counts = bytes.substr(countsAt, 8);
  struct Case
  {
    std::string bytes;
    std::string message;  // empty: any refusal
  };
  const std::vector<Case> cases = {
      {base + counts + tileBytes.str(),
       "Expected input to contain an object of type TileTensor. Instead found CTile"},
      {base + rawBytes<int32_t>(3) + rawBytes<int32_t>(3) + centroidBytes.str(),
       "KMeans::loadImpl - the saved centroids do not hold 3 features of 3 centroids in 3 dimensions"},
      {base + rawBytes<int32_t>(-1) + rawBytes<int32_t>(3) + centroidBytes.str(),
       "KMeans::loadImpl - the saved number of features (-1) is outside the supported range [0, 16777216]"},
      {bytes.substr(0, bytes.size() - 10), ""},
      {bytes.substr(0, countsAt + 4), ""},
  };
  for (const Case& c : cases) {
    KMeans target(*he);
    std::istringstream in(c.bytes);
    const std::string message = errorOf([&] { target.load(in); });
    if (c.message.empty())
      EXPECT_FALSE(message.empty());
    else
      EXPECT_EQ(message, c.message);
    EXPECT_FALSE(target.isInitialized());
    EXPECT_EQ(target.getCentroids(), nullptr);
    EXPECT_EQ(target.getNumCenters(), -1);
    // The refused target still loads a good model.
    std::istringstream good(bytes);
    target.load(good);
    EXPECT_EQ(target.getNumCenters(), 3);
  }
  // An initialised model refuses any load and keeps predicting.
  std::istringstream again(bytes);
  EXPECT_FALSE(errorOf([&] { model->load(again); }).empty());
  expectIndices(*predictIndices(*model, kmeansfixtures::samples()),
                *sklearnPlain()->predict({kmeansfixtures::samples()}).at(0));
}

TEST(KMeansTest, SealCkksIndicesEqualThePlainModel)
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(4096, 2, 40, 20));
  const auto x = kmeansfixtures::samples();
  const auto model = sklearnModel(*he, TTShape({2, 4, 512}));
  expectIndices(*predictIndices(*model, x), *sklearnPlain()->predict({x}).at(0));
}
