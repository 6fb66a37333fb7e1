// Estimation of the ARIMA coefficients under real encryption (SEAL CKKS, a
// chain of depth 60 that the estimation uses almost whole) against the same
// estimation on the mockup.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/ModelIoEncoder.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaFixtures.h"
#include "ai/arima/ArimaPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"

using namespace kestrova;
using namespace kestrova::arimafixtures;

namespace {

// The coefficients mu, phi, theta1 and varw fitted on the first n values of
// the fixture's series without differencing.
std::vector<double> fittedCoefficients(const HeContext& he, int p, int n)
{
  const auto full = series("estimate_series_d0.csv");
  const auto model = arimaModel(he, *plainModel(fitParams(n, 0, p)));
  ModelIoEncoder io(*model);
  EncryptedData data(he);
  io.encodeEncrypt(data, {std::make_shared<DoubleTensor>(full->getSlice(0, 0, n))});
  model->fit(data, nullptr);
  const auto plain = std::dynamic_pointer_cast<ArimaPlain>(model->decryptDecode());
  EXPECT_NE(plain, nullptr);
  if (!plain)
    return {};
  std::vector<double> res{plain->getMu()};
  for (double phi : plain->getPhi())
    res.push_back(phi);
  res.push_back(plain->getTheta1());
  res.push_back(plain->getErrorVariance());
  return res;
}

} // namespace

// Deep chains used to lose their lowest accurate scales (1.98e-08 at chain
// index 1 of a depth-60 chain), where the estimation failed to encode.
TEST(ArimaSealTest, EstimatesOnSealMatchTheMockup)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(128, 60, 40, 20);
  SealCkksContext seal;
  seal.init(req);
  MockupContext mockup;
  mockup.init(req);
  const std::vector<double> expected = fittedCoefficients(mockup, 2, 128);
  const std::vector<double> actual = fittedCoefficients(seal, 2, 128);
  ASSERT_EQ(expected.size(), 5u);
  ASSERT_EQ(actual.size(), expected.size());
  const char* names[] = {"mu", "phi1", "phi2", "theta1", "varw"};
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-3) << names[i];
}
