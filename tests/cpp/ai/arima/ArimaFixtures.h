#ifndef KESTROVA_TESTS_AI_ARIMA_ARIMAFIXTURES_H_
#define KESTROVA_TESTS_AI_ARIMA_ARIMAFIXTURES_H_

// The statsmodels and numpy fixtures of the ARIMA tests (tests/fixtures/ml/arima/make_arima.py) and what the
// tests of the plain and the encrypted model share: hyper-parameters, mockup contexts, profiles, models and
// a forecast through the model's encoder.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaPlain.h"
#include "environment/TestEnvironment.h"
#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace kestrova::arimafixtures {

constexpr double MU = 0.2;
const std::vector<double> PHI = {0.5, -0.2};
constexpr double THETA1 = 0.3;

inline std::string path(const std::string& name)
{
  return testenv::fixturesDir() + "/ml/arima/" + name;
}

/// A series of the fixture as [n, 1].
inline std::shared_ptr<DoubleTensor> series(const std::string& name)
{
  return std::make_shared<DoubleTensor>(TextIoUtils::readMatrixFromCsvFile(path(name), false));
}

/// The last n values of a series [m, 1], as [n, 1].
inline std::shared_ptr<DoubleTensor> last(const DoubleTensor& s, int n)
{
  return std::make_shared<DoubleTensor>(s.getSlice(0, s.getDimSize(0) - n, n));
}

/// One line of numbers of the fixture.
inline std::vector<double> row(const std::string& name)
{
  return TextIoUtils::readMatrixFromCsvFile(path(name), false).getFlattened(true);
}

/// Predict-mode hyper-parameters of the fixture's coefficients.
inline PlainModelHyperParams predictParams(int numValues, int d = 0, int p = 2)
{
  PlainModelHyperParams hp;
  hp.setP(p);
  hp.setD(d);
  hp.setQ(1);
  hp.setNumValuesUsedForPrediction(numValues);
  hp.setMu(MU);
  hp.setPhi(p == 2 ? PHI : std::vector<double>(p, 0.1));
  hp.setTheta1(THETA1);
  return hp;
}

/// Fit-mode hyper-parameters.
inline PlainModelHyperParams fitParams(int numSamples, int d = 0, int p = 2, int numValues = 10)
{
  PlainModelHyperParams hp;
  hp.setP(p);
  hp.setD(d);
  hp.setQ(1);
  hp.setNumValuesUsedForPrediction(numValues);
  hp.setTrainable(true);
  hp.setNumSamples(numSamples);
  return hp;
}

inline std::shared_ptr<ArimaPlain> plainModel(const PlainModelHyperParams& hp)
{
  auto plain = std::make_shared<ArimaPlain>();
  plain->init(hp, {}, {});
  return plain;
}

inline std::shared_ptr<MockupContext> arimaMockup(int slots = 64, int depth = 40)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 20));
  return he;
}

inline HeProfile arimaProfile(const HeContext& he, bool encrypted = true)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({he.slotCount(), 1}), "Default", -1,
                                  encrypted, false, NONE, he.getContextFileHeaderCode());
}

inline std::shared_ptr<Arima> arimaModel(const HeContext& he, const ArimaPlain& plain, bool encrypted = true)
{
  auto model = std::make_shared<Arima>(he);
  if (encrypted)
    model->encodeEncrypt(plain, arimaProfile(he, true));
  else
    model->encode(plain, arimaProfile(he, false));
  return model;
}

/// The client's series through the model's encoder, the model's forecast and its decoding.
inline double encryptedForecast(const Arima& model, const std::shared_ptr<DoubleTensor>& s)
{
  ModelIoEncoder io(model);
  EncryptedData in(model.getHeContext());
  io.encodeEncrypt(in, {s});
  EncryptedData out(model.getHeContext());
  model.predict(out, in);
  const auto res = io.decryptDecodeOutput(out);
  EXPECT_EQ(res->getShape(), (std::vector<int>{1, 1}));
  return res->at(0);
}

/// The plain model's forecast of the series.
inline double plainForecast(const ArimaPlain& plain, const std::shared_ptr<DoubleTensor>& s)
{
  return plain.predict({s}).at(0)->at(0);
}

/// A series [n, 1] encrypted into the model's input layout of one tile.
inline std::shared_ptr<CTileTensor> encryptSeries(const HeContext& he, const DoubleTensor& s, int slots)
{
  TTShape shape({slots, 1});
  auto res = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*res, shape, s, -1);
  return res;
}

inline std::string savedBytesOf(const Saveable& s)
{
  std::ostringstream out;
  s.save(out);
  return out.str();
}

} // namespace kestrova::arimafixtures

#endif // KESTROVA_TESTS_AI_ARIMA_ARIMAFIXTURES_H_
