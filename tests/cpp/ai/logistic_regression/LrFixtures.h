#ifndef KESTROVA_TESTS_AI_LOGISTIC_REGRESSION_LRFIXTURES_H_
#define KESTROVA_TESTS_AI_LOGISTIC_REGRESSION_LRFIXTURES_H_

// What the logistic-regression tests share: the scikit-learn and numpy fixtures
// (tests/fixtures/ml/classic/make_logistic_regression.py), hyper-parameter sets, mockup contexts and
// profiles, and a round trip of samples through a model's encoder.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "environment/TestEnvironment.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova::lrfixtures {

inline std::string path(const std::string& name)
{
  return testenv::fixturesDir() + "/ml/logistic_regression/" + name;
}

/// The file's bytes as a stream.
inline std::shared_ptr<std::istream> stream(const std::string& name)
{
  std::ifstream in(path(name), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return std::make_shared<std::istringstream>(bytes.str());
}

inline std::shared_ptr<std::istream> text(const std::string& s)
{
  return std::make_shared<std::istringstream>(s);
}

inline DoubleTensor matrix(const std::string& name)
{
  return TextIoUtils::readMatrixFromCsvFile(path(name), false);
}

inline std::shared_ptr<DoubleTensor> samples()
{
  return std::make_shared<DoubleTensor>(matrix("samples.csv"));
}

inline PlainModelHyperParams withActivation(LRActivationType a)
{
  PlainModelHyperParams hp;
  hp.setLogisticRegressionActivation(a);
  return hp;
}

/// The scikit-learn model from its nested JSON weights.
inline std::shared_ptr<LogisticRegressionPlain> sklearnPlain(LRActivationType a = NO_ACTIVATION)
{
  auto plain = std::make_shared<LogisticRegressionPlain>();
  plain->initFromFiles(withActivation(a), {path("weights_nested.json")});
  return plain;
}

/// A model of the given weights and bias.
inline std::shared_ptr<LogisticRegressionPlain> plainOf(const std::vector<double>& w,
                                                        double b,
                                                        LRActivationType a = NO_ACTIVATION)
{
  DoubleTensor t({static_cast<int>(w.size()), 1, 1});
  t.init(w, true);
  auto plain = std::make_shared<LogisticRegressionPlain>();
  plain->initFromTensor(withActivation(a), t, b);
  return plain;
}

/// Hyper-parameters of a trainable linear regression of n features trained by gradient descent in
/// iterations batches of batchSize samples.
inline PlainModelHyperParams trainable(int n, int batchSize, int iterations, int epochs, bool estimator)
{
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumberOfFeatures(n);
  hp.setLogisticRegressionActivation(NO_ACTIVATION);
  hp.setUseLinearRegressionEstimator(estimator);
  hp.fitHyperParams.setFitBatchSize(batchSize);
  hp.fitHyperParams.setNumberOfIterations(iterations);
  hp.fitHyperParams.setNumberOfEpochs(epochs);
  hp.fitHyperParams.setLearningRate(0.1);
  return hp;
}

/// A mockup context of the given slots (the layouts of the tests fill the tiles exactly).
inline std::shared_ptr<MockupContext> mockup(int slots, int depth = 40)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 20));
  return he;
}

inline std::shared_ptr<MockupContext> bootstrappableMockup(int slots)
{
  auto he = std::make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 40, 40, 20);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->targetChainIndex = 30;
  req.bootstrapConfig->minChainIndexForBootstrapping = 3;
  he->init(req);
  return he;
}

inline HeProfile profile(const HeContext& he,
                         const TTShape& layout,
                         const std::string& mode,
                         int batchDim,
                         bool encrypted = true)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), layout, mode, batchDim, encrypted, false,
                                  NONE, he.getContextFileHeaderCode());
}

/// The model of plain in predict mode, layout [4, 1, 8].
inline std::shared_ptr<LogisticRegression> predictModel(const HeContext& he,
                                                        const LogisticRegressionPlain& plain,
                                                        bool encrypted = true,
                                                        const TTShape& layout = TTShape({4, 1, 8}))
{
  auto model = std::make_shared<LogisticRegression>(he);
  if (encrypted)
    model->encodeEncrypt(plain, profile(he, layout, "DEFAULT", 2, true));
  else
    model->encode(plain, profile(he, layout, "DEFAULT", 2, false));
  return model;
}

/// Encrypts x through the model's encoder, predicts and decodes.
inline std::shared_ptr<const DoubleTensor> predictThrough(const HeModel& model,
                                                          const std::shared_ptr<DoubleTensor>& x)
{
  ModelIoEncoder io(model);
  EncryptedData in(model.getHeContext());
  io.encodeEncrypt(in, {x});
  EncryptedData out(model.getHeContext());
  model.predict(out, in);
  return io.decryptDecodeOutput(out);
}

/// Encrypts samples and labels of a model in fit mode through its encoder.
inline std::shared_ptr<EncryptedData> encryptTrainingSet(const HeModel& model,
                                                         const std::shared_ptr<DoubleTensor>& x,
                                                         const std::shared_ptr<DoubleTensor>& y)
{
  ModelIoEncoder io(model);
  auto data = std::make_shared<EncryptedData>(model.getHeContext());
  io.encodeEncrypt(*data, {x, y});
  return data;
}

inline std::string saved(const HeModel& model)
{
  std::ostringstream out;
  model.save(out);
  return out.str();
}

} // namespace kestrova::lrfixtures

#endif // KESTROVA_TESTS_AI_LOGISTIC_REGRESSION_LRFIXTURES_H_
