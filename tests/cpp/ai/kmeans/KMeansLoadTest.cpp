// Saving and loading the encrypted k-means model and its IO encoder: what loads predicts the same, and
// what is refused leaves the model as it was.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelLoaders.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansFixtures.h"
#include "ai/kmeans/KMeansIoEncoderImpl.h"
#include "ai/kmeans/KMeansModelSetup.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::kmeansfixtures;

// Each test builds a model of the fixture centroids on a mockup context, writes it to a string and
// reads it back on that same context. The first compares the predictions and the saved bytes of
// the original and the loaded model, the second puts a loaded encoder in place of the model's own,
// and the third splices or cuts the saved bytes so that loading fails at different points.
// Predicted indices are compared sample by sample.
TEST(KMeansLoadTest, SavedAndLoadedModelPredictsTheSame)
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
    // Centroids of an encrypted model are held as a CTileTensor, so the cast succeeds exactly when
    // encryption was asked for; a load must keep that form.
    EXPECT_EQ(std::dynamic_pointer_cast<const CTileTensor>(loaded->getCentroids()) != nullptr, encrypted);
    expectIndices(*predictIndices(*loaded, x), *predictIndices(*model, x));
    // Saving the loaded model again must give identical bytes, which also covers state that
    // predictions would not reveal.
    EXPECT_EQ(savedModel(*loaded), bytes);
  }
}

TEST(KMeansLoadTest, SavedEncoderLoadsAsTheKMeansEncoder)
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
  // The loaded encoder handles both ends, encrypting the samples and decoding the result, while
  // the original model predicts in between.
  expectIndices(*loaded->decryptDecodeOutput(out), *sklearnPlain()->predict({x}).at(0));

  std::stringstream implBytes;
  model->createIoEncoderImpl()->save(implBytes);
  EXPECT_NE(std::dynamic_pointer_cast<KMeansIoEncoderImpl>(Saveable::load(*he, implBytes)), nullptr);
}

TEST(KMeansLoadTest, RefusedLoadsLeaveTheModelUnchanged)
{
  const auto he = kmeansMockup();
  const auto model = sklearnModel(*he, TTShape({4, 4, 4}));
  const std::string bytes = savedModel(*model);
  std::ostringstream centroidBytes;
  model->getCentroids()->save(centroidBytes);
  // The saved model ends with two 4-byte counts, features then centroids, followed by the centroid
  // tensor. With 1000 bytes in all and 700 of centroids, the counts start at 292.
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
  // The first three cases keep the base and alter what follows it; the last two cut the stream
  // inside the centroids and between the two counts.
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
    // Counts read before the failure must not stay behind: -1 is still reported.
    EXPECT_EQ(target.getNumCenters(), -1);
    // The refused target still loads a good model.
    std::istringstream good(bytes);
    target.load(good);
    EXPECT_EQ(target.getNumCenters(), 3);
  }
  // An initialised model refuses any load and keeps predicting.
  std::istringstream again(bytes);
  // These bytes are good, so the refusal comes from the model's being initialised already.
  EXPECT_FALSE(errorOf([&] { model->load(again); }).empty());
  expectIndices(*predictIndices(*model, kmeansfixtures::samples()),
                *sklearnPlain()->predict({kmeansfixtures::samples()}).at(0));
}

