// The classic models' inputs: k-means centroid files ("c.csv") read into a KMeansPlain, AML transaction
// files ("t.csv") read into an AmlPlain of 20 accounts, logistic-regression weights documents ("w.json")
// read into a LogisticRegressionPlain, and the saved encrypted models KMeans, Aml and LogisticRegression and
// the k-means IO encoder implementation, each through the context registry and into a fresh object, on a
// mockup context; then the saved encrypted ARIMA model (predict mode, encrypted or encoded, and fitted) and its
// encoder on a deeper mockup context of the same slot count. A refused load leaves its target as it was; one
// that loads must load back as saved.

#include "FuzzSupport.h"

#include "ai/EncryptedData.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelLoaders.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/aml/Aml.h"
#include "ai/aml/AmlPlain.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaIoEncoderImpl.h"
#include "ai/arima/ArimaPlain.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansIoEncoderImpl.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Saveable.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

#include <cmath>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <random>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::savedBytes;
using kestrova::fuzz::withContextId;

namespace {

const MockupContext& mockup()
{
  // Built on first call and kept until exit, so the models and targets made on it can refer to it
  // throughout the run. Its 64 slots bind the tile layouts used with it: 4 * 4 * 4 for k-means and
  // 8 * 8 * 1 for AML.
  static const std::shared_ptr<MockupContext> he = fuzz::initialisedMockup(64, 8, 30, 10);
  return *he;
}

const std::vector<std::string>& centroidFiles()
{
  // Besides seeding "kmeans-csv", the first file is what kmeansPlain() reads, so it has to stay
  // loadable or the encrypted k-means seeds go with it. The others vary the number syntax: an
  // exponent, a quoted field, a negative zero.
  static const std::vector<std::string> files = {"1,2\n3,4\n5,6\n", "0.5,-1.25,3e2\n", "\"1\",2\n-0,7\n"};
  return files;
}

const std::vector<std::string>& transactionFiles()
{
  // The first file also feeds amlModel() and must stay valid for 20 accounts; its last row uses
  // 19, the highest id, as both source and destination. The second has fractional ids, a negative
  // amount and the pair 1,3 twice.
  static const std::vector<std::string> files = {"0,1,10\n1,2,5\n2,0,3\n19,19,1\n", "2.9,0.5,-0.7\n1,3,4\n1,3,9\n"};
  return files;
}

std::shared_ptr<KMeansPlain> kmeansPlain()
{
  auto plain = std::make_shared<KMeansPlain>();
  // Streams and file names are parallel lists. The stream is made anew for each call because
  // reading consumes it.
  plain->init(PlainModelHyperParams(), {std::make_shared<std::istringstream>(centroidFiles().front())},
              {"c.csv"});
  return plain;
}

std::shared_ptr<KMeans> kmeansModel(bool encrypted)
{
  auto model = std::make_shared<KMeans>(mockup());
  // The flag goes into the profile and also picks encodeEncrypt or encode below, so that profile
  // and call agree.
  const HeProfile profile = HeProfile::createForTest(mockup().getHeConfigRequirement(), TTShape({4, 4, 4}),
                                                     "DEFAULT", 2, encrypted, false, NONE,
                                                     mockup().getContextFileHeaderCode());
  if (encrypted)
    model->encodeEncrypt(*kmeansPlain(), profile);
  else
    model->encode(*kmeansPlain(), profile);
  return model;
}

PlainModelHyperParams amlHyperParams()
{
  // Shared by amlModel() and the "aml-csv" case. The account count of 20 is repeated in the risks
  // tensor of amlModel() and in the range check of that case, so change all three together.
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumAccounts(20);
  hp.setAmlDelta(0.25);
  hp.setAmlIterations(2);
  hp.fitHyperParams.setFitBatchSize(1);
  return hp;
}

std::shared_ptr<Aml> amlModel(bool fitted)
{
  AmlPlain plain;
  plain.init(amlHyperParams(), {std::make_shared<std::istringstream>(transactionFiles().front())}, {"t.csv"});
  auto model = std::make_shared<Aml>(mockup());
  model->encodeEncrypt(plain, HeProfile::createForTest(mockup().getHeConfigRequirement(), TTShape({8, 8, 1}),
                                                       "Default", 2, true, false, NONE,
                                                       mockup().getContextFileHeaderCode()));
  // Fitting takes one risk per account in a {1, 20, 1} tensor: account a gets 0.05 * a, from 0 for
  // account 0 to 0.95 for account 19. Without this step the seed is the model as encrypted, before
  // any fit.
  if (fitted) {
    auto risks = std::make_shared<DoubleTensor>(std::vector<int>{1, 20, 1});
    for (int a = 0; a < 20; ++a)
      risks->at(0, a, 0) = 0.05 * a;
    EncryptedData data(mockup());
    ModelIoEncoder(*model).encodeEncrypt(data, {risks});
    model->fit(data, nullptr);
  }
  return model;
}

template <class T>
void loadsBackAsSaved(const char* what, const T& loaded, const HeContext& he = mockup())
{
  // The factory makes the object for the second load on the context passed in. The default suits
  // objects of mockup() alone; those of another context must pass theirs, as savedCase does.
  fuzz::loadsBackAsSaved<T>(what, loaded, [&] { return std::make_shared<T>(he); });
}

/// A saved object of class T: through the context registry (refusals fine there), then into a fresh T,
/// which a refusal must leave as it was (as state writes it) and a load must leave loading back as saved.
template <class T>
FuzzCase savedCase(const char* name,
                   std::function<std::vector<std::string>()> seeds,
                   std::function<void(const T&, std::ostream&)> state,
                   std::function<const HeContext&()> context = [] () -> const HeContext& { return mockup(); })
{
  // Name, state and context are captured by value because the returned case outlives this call.
  // The context is passed as a function, so it is built when a case first runs and not while the
  // list of cases is put together.
  return {name, seeds, [name, state, context](const std::string& body) {
            const HeContext& he = context();
            // The live context's id is put into the bytes once, before both loads, so the registry
            // and the fresh object read the same input.
            const std::string input = withContextId(body, he.getContextId());
            {
              // This load has its own stream, since reading would use up the one for the second
              // load, and its result is dropped. An exception not derived from std::exception
              // still escapes.
              std::istringstream in(input);
              try {
                Saveable::load(he, in);
              } catch (const std::exception&) {
                // Refused: the load below is the one the seed check counts.
              }
            }
            T target(he);
            keepsTargetOnRefusal(
                name, input, [&](std::ostream& o) { state(target, o); },
                [&](std::istream& in) {
                  // A refusal throws out of the load, so the round trip is tried just for objects
                  // that were accepted.
                  target.load(in);
                  loadsBackAsSaved<T>("a loaded object does not load back as saved", target, he);
                });
          }};
}

// The logistic regression's context: deep enough for the estimator's fit.
const MockupContext& lrMockup()
{
  // It has 16 slots, which both layouts in lrSeeds() fill: 4 * 1 * 4 and 16 * 1.
  static const std::shared_ptr<MockupContext> he = [] {
    auto c = std::make_shared<MockupContext>();
    c->init(HeConfigRequirement::insecure(16, 40, 30, 10));
    return c;
  }();
  return *he;
}

const std::vector<std::string>& lrWeightDocuments()
{
  // The first document also builds the predict-mode models of lrSeeds(), so it must stay loadable.
  // The second has a flat coefficient list and a scalar intercept; the third has rows of unequal
  // length, one with a string in it.
  static const std::vector<std::string> docs = {
      R"({"coef_": [[0.5, -1.25, 2]], "intercept_": [0.25]})", R"({"coef_": [1, 2, 3], "intercept_": -0.5})",
      R"({"coef_": [[1, "a"], [3]], "intercept_": [1e3, 2]})"};
  return docs;
}

PlainModelHyperParams lrTrainable(int features, bool estimator, int batchSize)
{
  // The feature count and batch size must agree with the tensors that lrSeeds() later feeds to
  // fit.
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumberOfFeatures(features);
  hp.setLogisticRegressionActivation(NO_ACTIVATION);
  hp.setUseLinearRegressionEstimator(estimator);
  hp.fitHyperParams.setFitBatchSize(batchSize);
  hp.fitHyperParams.setNumberOfIterations(1);
  return hp;
}

// Saved logistic regressions: predict mode (encrypted, encoded), fit mode after a step, and the estimator
// path before any batch and after fitEnd.
std::vector<std::string> lrSeeds()
{
  const MockupContext& he = lrMockup();
  // batchDim is an index into the layout. Dimension 2 of {4, 1, 4} holds 4 and dimension 0 of {16,
  // 1} holds 16, which are the batch sizes of the two fit-mode models below.
  auto profileOf = [&](const TTShape& layout, const std::string& mode, int batchDim, bool encrypted) {
    return HeProfile::createForTest(he.getHeConfigRequirement(), layout, mode, batchDim, encrypted, false, NONE,
                                    he.getContextFileHeaderCode());
  };
  std::vector<std::string> out;
  // Each call appends one seed, five in all: predict encrypted, predict encoded, the plain fit
  // after its step, then the estimator before and after its batch.
  auto save = [&](const LogisticRegression& m) { out.push_back(savedBytes([&](std::ostream& o) { m.save(o); })); };
  LogisticRegressionPlain predict;
  PlainModelHyperParams sign;
  sign.setLogisticRegressionActivation(SIGN);
  predict.init(sign, {std::make_shared<std::istringstream>(lrWeightDocuments().front())}, {"w.json"});
  for (bool encrypted : {true, false}) {
    LogisticRegression m(he);
    if (encrypted)
      m.encodeEncrypt(predict, profileOf(TTShape({4, 1, 4}), "DEFAULT", 2, true));
    else
      m.encode(predict, profileOf(TTShape({4, 1, 4}), "DEFAULT", 2, false));
    save(m);
  }
  for (bool estimator : {false, true}) {
    LogisticRegressionPlain plain;
    // No files are given: a trainable model starts from its hyperparameters alone.
    plain.init(lrTrainable(estimator ? 1 : 3, estimator, estimator ? 16 : 4), {}, {});
    LogisticRegression m(he);
    m.encodeEncrypt(plain, estimator ? profileOf(TTShape({16, 1}), "FITMODE", 0, true)
                                     : profileOf(TTShape({4, 1, 4}), "FITMODE", 0, true));
    // The estimator is saved here as well as after the fit, so the seeds hold its state both
    // without and with data.
    if (estimator)
      save(m);
    // These repeat the sizes given to lrTrainable above and have to change with them.
    const int n = estimator ? 16 : 4;
    const int features = estimator ? 1 : 3;
    auto x = std::make_shared<DoubleTensor>(std::vector<int>{n, features});
    auto y = std::make_shared<DoubleTensor>(std::vector<int>{n, 1});
    // The targets are exactly linear in the first feature, with slope 1 and intercept 0.5. For i =
    // 10 and f = 0, 10 % 9 is 1, so x is 0.05 and y is 0.55; x stays within 0 to 0.4 and y within
    // 0.5 to 0.9.
    for (int i = 0; i < n; ++i) {
      for (int f = 0; f < features; ++f)
        x->at(i, f) = 0.05 * ((i + f) % 9);
      y->at(i, 0) = 0.5 + x->at(i, 0);
    }
    EncryptedData data(he);
    ModelIoEncoder(m).encodeEncrypt(data, {x, y});
    m.fit(data, nullptr);
    save(m);
  }
  return out;
}

// A model's state for the refusal check: whether it is initialised (an uninitialised model cannot be
// saved, and a model loads once).
template <class T>
void modelState(const T& model, std::ostream& out)
{
  // A fresh target writes 0, so a refused load that left the model marked as initialised would
  // show up as a changed state.
  out << model.isInitialized();
}

// The ARIMA models' context: the estimation takes about 60 levels.
const HeContext& arimaMockup()
{
  static const std::shared_ptr<MockupContext> he = [] {
    auto c = std::make_shared<MockupContext>();
    c->init(HeConfigRequirement::insecure(64, 100, 40, 20));
    return c;
  }();
  return *he;
}

HeProfile arimaProfile(bool encrypted)
{
  // The 64 * 1 layout spans all slots of arimaMockup() in one dimension, so the 50-value series of
  // the fitted model fits into a single tile.
  return HeProfile::createForTest(arimaMockup().getHeConfigRequirement(), TTShape({64, 1}), "Default", -1,
                                  encrypted, false, NONE, arimaMockup().getContextFileHeaderCode());
}

// A predict-mode model (d = 1, with varw), encrypted or encoded.
std::shared_ptr<Arima> arimaPredictModel(bool encrypted)
{
  // phi needs one coefficient for each of the P autoregressive terms, here two.
  PlainModelHyperParams hp;
  hp.setP(2);
  hp.setD(1);
  hp.setNumValuesUsedForPrediction(12);
  hp.setMu(0.1);
  hp.setPhi({0.5, -0.2});
  hp.setTheta1(0.3);
  hp.setVarw(0.9);
  ArimaPlain plain;
  plain.init(hp, {}, {});
  auto model = std::make_shared<Arima>(arimaMockup());
  if (encrypted)
    model->encodeEncrypt(plain, arimaProfile(true));
  else
    model->encode(plain, arimaProfile(false));
  return model;
}

// A model of p = 1 fitted on 50 values of an AR(1) series.
std::shared_ptr<Arima> arimaFittedModel()
{
  PlainModelHyperParams hp;
  hp.setP(1);
  hp.setNumValuesUsedForPrediction(10);
  hp.setTrainable(true);
  // The sample count must match the length of the series built below.
  hp.setNumSamples(50);
  ArimaPlain plain;
  plain.init(hp, {}, {});
  auto model = std::make_shared<Arima>(arimaMockup());
  model->encodeEncrypt(plain, arimaProfile(true));
  // The fixed generator seed gives the same series on each run with a given standard library,
  // which keeps the saved seed comparable between runs.
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> noise(-1, 1);
  auto series = std::make_shared<DoubleTensor>(std::vector<int>{50, 1});
  double x = 0;
  // The value stored is also the one carried into the next step. With noise in [-1, 1) and factor
  // 0.6, the series cannot leave the range of 1 / (1 - 0.6) = 2.5 either side of zero.
  for (int i = 0; i < 50; ++i)
    series->at(i) = x = 0.6 * x + noise(gen);
  EncryptedData data(arimaMockup());
  ModelIoEncoder(*model).encodeEncrypt(data, {series});
  model->fit(data, nullptr);
  return model;
}

std::vector<FuzzCase> cases()
{
  // The entries hold functions, so listing them builds no context and no model; that work waits
  // until a case's seeds are asked for or its body runs.
  static const std::vector<FuzzCase> all = {
      {"kmeans-csv", [] { return centroidFiles(); },
       [](const std::string& body) {
         KMeansPlain target;
         keepsTargetOnRefusal(
             "k-means centroid file", body,
             [&](std::ostream& o) { o << target.isInitialized() << target.getNumCenters(); },
             [&](std::istream& in) {
               // init wants shared ownership of its stream, while this one is merely borrowed, so
               // its content is copied into a new one. Empty input sets the fail bit on copy, but
               // str() still returns the empty string.
               std::stringstream copy;
               copy << in.rdbuf();
               target.init(PlainModelHyperParams(),
                           {std::make_shared<std::istringstream>(copy.str())}, {"c.csv"});
               // The counts come from the model itself, so this catches a file that was accepted
               // with counts and tensor out of step.
               fuzz::require(target.getCentroids().getShape() ==
                                 std::vector<int>{target.getNumberOfFeatures(), target.getNumCenters(), 1},
                             "the centroids do not have the shape of their counts");
             });
       }},
      savedCase<KMeans>(
          "KMeans",
          [] {
            std::vector<std::string> out;
            for (bool encrypted : {true, false}) {
              const auto model = kmeansModel(encrypted);
              out.push_back(savedBytes([&](std::ostream& o) { model->save(o); }));
            }
            return out;
          },
          modelState<KMeans>),
      savedCase<KMeansIoEncoderImpl>(
          "KMeansIoEncoderImpl",
          [] {
            // The model is a temporary that is gone after this statement, so the encoder is saved
            // on its own. Its state for the refusal check is its full saved form, which an encoder
            // can write before any load, unlike the models.
            const auto impl = kmeansModel(true)->createIoEncoderImpl();
            return std::vector<std::string>{savedBytes([&](std::ostream& o) { impl->save(o); })};
          },
          [](const KMeansIoEncoderImpl& e, std::ostream& o) { e.save(o); }),
      {"aml-csv", [] { return transactionFiles(); },
       [](const std::string& body) {
         AmlPlain target;
         keepsTargetOnRefusal(
             "AML transactions file", body,
             [&](std::ostream& o) { o << target.isInitialized() << target.getTransactions().size(); },
             [&](std::istream& in) {
               std::stringstream copy;
               copy << in.rdbuf();
               target.init(amlHyperParams(), {std::make_shared<std::istringstream>(copy.str())}, {"t.csv"});
               // Accounts must lie in 0 to 19, the range set by amlHyperParams(), so the seed row
               // 19,19,1 is just inside it. A NaN amount fails too, because its comparison with 0
               // is false.
               for (const auto& [source, destinations] : target.getTransactions())
                 for (const auto& [destination, amount] : destinations)
                   fuzz::require(source >= 0 && source < 20 && destination >= 0 && destination < 20 &&
                                     amount >= 0,
                                 "an accepted transfer is out of range");
             });
       }},
      savedCase<Aml>(
          "Aml",
          [] {
            std::vector<std::string> out;
            for (bool fitted : {false, true}) {
              const auto model = amlModel(fitted);
              out.push_back(savedBytes([&](std::ostream& o) { model->save(o); }));
            }
            return out;
          },
          modelState<Aml>),
      savedCase<Arima>(
          "Arima",
          [] {
            std::vector<std::string> out;
            // The braced list builds all three models before the first one is saved.
            for (const auto& model : {arimaPredictModel(true), arimaPredictModel(false), arimaFittedModel()})
              out.push_back(savedBytes([&](std::ostream& o) { model->save(o); }));
            return out;
          },
          modelState<Arima>, arimaMockup),
      savedCase<ArimaIoEncoderImpl>(
          "ArimaIoEncoderImpl",
          [] {
            const auto impl = arimaPredictModel(true)->createIoEncoderImpl();
            return std::vector<std::string>{savedBytes([&](std::ostream& o) { impl->save(o); })};
          },
          [](const ArimaIoEncoderImpl& e, std::ostream& o) {
            // Two counts stand for the encoder's state here, in place of the saved bytes used for
            // the k-means encoder.
            o << e.getNumValuesUsedForPrediction() << e.getInputsPlainTensorMetadata().size();
          },
          arimaMockup),
      {"lr-json", [] { return lrWeightDocuments(); },
       [](const std::string& body) {
         LogisticRegressionPlain target;
         keepsTargetOnRefusal(
             "logistic-regression weights document", body,
             [&](std::ostream& o) { o << target.isInitialized() << target.getNumFeatures(); },
             [&](std::istream& in) {
               std::stringstream copy;
               copy << in.rdbuf();
               target.init(PlainModelHyperParams(), {std::make_shared<std::istringstream>(copy.str())},
                           {"w.json"});
               const DoubleTensor w = target.getWeights();
               // With three features, for example, the weights must be {3, 1, 1}; the bias is a
               // single value whatever the count.
               fuzz::require(target.getNumFeatures() >= 1 &&
                                 w.getShape() == std::vector<int>{target.getNumFeatures(), 1, 1} &&
                                 target.getBias().getShape() == std::vector<int>{1, 1, 1},
                             "the weights do not have the shape of their count");
               // A shape check cannot see a number such as 1e999, which is too large for a double
               // and could turn into infinity.
               for (double v : w.getFlattened(true))
                 fuzz::require(std::isfinite(v), "an accepted weight is not finite");
             });
       }},
      {"LogisticRegression", [] { return lrSeeds(); },
       [](const std::string& body) {
         // The steps are those of savedCase, on lrMockup() and with the round trip written out.
         const std::string input = withContextId(body, lrMockup().getContextId());
         {
           std::istringstream in(input);
           try {
             Saveable::load(lrMockup(), in);
           } catch (const std::exception&) {
             // Refused: the load below is the one the seed check counts.
           }
         }
         LogisticRegression target(lrMockup());
         keepsTargetOnRefusal(
             "LogisticRegression", input, [&](std::ostream& o) { o << target.isInitialized(); },
             [&](std::istream& in) {
               target.load(in);
               std::string first, second;
               try {
                 first = savedBytes([&](std::ostream& o) { target.save(o); });
                 // A second, fresh object is needed because target has already been loaded.
                 LogisticRegression again(lrMockup());
                 std::istringstream back(first);
                 again.load(back);
                 second = savedBytes([&](std::ostream& o) { again.save(o); });
               } catch (const std::exception&) {
                 // Without this catch, an exception from saving or reloading would leave the
                 // callback just as a refused load does, and the failed round trip would pass for
                 // a refusal.
                 fuzz::require(false, "a loaded logistic regression does not load back as saved");
               }
               // The comparison is byte for byte, so saving has to give the same bytes for the
               // same model, with nothing in them that varies from one save to the next.
               fuzz::require(first == second, "a loaded logistic regression does not load back as saved");
             });
       }},
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
