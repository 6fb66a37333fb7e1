#ifndef KESTROVA_TESTS_AI_KMEANS_KMEANSMODELSETUP_H_
#define KESTROVA_TESTS_AI_KMEANS_KMEANSMODELSETUP_H_

// What the tests of the encrypted k-means model share: a mockup context, profiles, the model of
// scikit-learn's centroids and a round trip of samples through the model's encoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansFixtures.h"
#include "ai/kmeans/KMeansPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/DoubleTensor.h"

namespace kestrova::kmeansfixtures {


inline std::shared_ptr<MockupContext> kmeansMockup()
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(64, 2, 30, 10));
  return he;
}

// A profile of the layout in mode "DEFAULT"; the batch dimension is 2, or the last one of a layout of
// fewer dimensions.
inline HeProfile kmeansProfile(const HeContext& he, const TTShape& layout, bool encrypted = true)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), layout, "DEFAULT",
                                  std::min(2, layout.getNumDims() - 1), encrypted, false, NONE,
                                  he.getContextFileHeaderCode());
}

inline std::shared_ptr<KMeansPlain> sklearnPlain()
{
  auto plain = std::make_shared<KMeansPlain>();
  plain->setCentroids(kmeansfixtures::centroids());
  return plain;
}

// The model of scikit-learn's centroids on he, encrypted or only encoded.
inline std::shared_ptr<KMeans> sklearnModel(const HeContext& he, const TTShape& layout, bool encrypted = true)
{
  auto model = std::make_shared<KMeans>(he);
  if (encrypted)
    model->encodeEncrypt(*sklearnPlain(), kmeansProfile(he, layout, true));
  else
    model->encode(*sklearnPlain(), kmeansProfile(he, layout, false));
  return model;
}

// Encrypts x through the model's encoder, predicts and decodes the indices.
inline std::shared_ptr<const DoubleTensor> predictIndices(const HeModel& model,
                                                   const std::shared_ptr<DoubleTensor>& x)
{
  ModelIoEncoder io(model);
  EncryptedData in(model.getHeContext());
  io.encodeEncrypt(in, {x});
  EncryptedData out(model.getHeContext());
  model.predict(out, in);
  return io.decryptDecodeOutput(out);
}

inline void expectIndices(const DoubleTensor& got, const DoubleTensor& expected)
{
  ASSERT_EQ(got.getShape(), (std::vector<int>{1, expected.getDimSize(1)}));
  for (int i = 0; i < expected.getDimSize(1); ++i)
    EXPECT_EQ(got.at(0, i), expected.at(0, i)) << "sample " << i;
}

inline std::string savedModel(const HeModel& model)
{
  std::ostringstream out;
  model.save(out);
  return out.str();
}


} // namespace kestrova::kmeansfixtures

#endif // KESTROVA_TESTS_AI_KMEANS_KMEANSMODELSETUP_H_
