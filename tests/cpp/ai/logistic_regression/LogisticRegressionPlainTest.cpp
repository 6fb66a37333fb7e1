// The plain logistic and linear regression: scikit-learn's weights from JSON and HDF5 against its
// decision function and numpy's sigmoid polynomials, the refusals of initialisation, random and zero
// weights, printing, and training against numpy's gradient descent.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/logistic_regression/LrFixtures.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "math/LinearRegressionEstimator.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::lrfixtures;

namespace {

// The shape is asserted first so that the loop never indexes outside a result of the wrong size.
// As the assertion sits in a helper, a mismatch leaves the helper only and the calling test goes
// on.
void expectColumn(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  ASSERT_EQ(got.getShape(), (std::vector<int>{expected.getDimSize(0), 1}));
  for (int i = 0; i < expected.getDimSize(0); ++i)
    EXPECT_NEAR(got.at(i, 0), expected.at(i, 0), eps) << "sample " << i;
}

// The first row sets the width, so the rows need equal lengths. An empty list throws at
// values.at(0).
std::shared_ptr<DoubleTensor> rows(const std::vector<std::vector<double>>& values)
{
  auto t = std::make_shared<DoubleTensor>(
      std::vector<int>{static_cast<int>(values.size()), static_cast<int>(values.at(0).size())});
  t->init(values);
  return t;
}

} // namespace

// Three weight files, each read by path and by stream, give six models that must agree with
// scikit-learn's own scores. NO_ACTIVATION leaves the linear score bare, so an error in the
// weights is not hidden by a polynomial.
TEST(LogisticRegressionPlainTest, ScikitLearnWeightsPredictTheDecisionFunction)
{
  const DoubleTensor decision = matrix("decision.csv");
  const auto x = samples();
  // Every form of the same weights: files, and streams named by their extension.
  std::vector<std::shared_ptr<LogisticRegressionPlain>> models;
  for (const std::string name : {"weights_nested.json", "weights_flat.json", "weights.h5"}) {
    auto byFile = std::make_shared<LogisticRegressionPlain>();
    byFile->initFromFiles(withActivation(NO_ACTIVATION), {path(name)});
    models.push_back(byFile);
    auto byStream = std::make_shared<LogisticRegressionPlain>();
    // A stream has no path to take an extension from, so its name is passed alongside and decides
    // between the JSON and the HDF5 reader.
    byStream->init(withActivation(NO_ACTIVATION), {stream(name)}, {name});
    models.push_back(byStream);
  }
  for (const auto& m : models) {
    EXPECT_EQ(m->getNumFeatures(), 3);
    // The model keeps its weights as (n, 1, 1), whichever form the file used; the refusal cases
    // below show that HDF5 weights are expected as (1, n).
    EXPECT_EQ(m->getWeights().getShape(), (std::vector<int>{3, 1, 1}));
    EXPECT_EQ(m->getBias().getShape(), (std::vector<int>{1, 1, 1}));
    expectColumn(*m->predict({x}).at(0), decision, 1e-12);
  }
}

// Checks each polynomial against values computed by numpy from the same scores, and SIGN against
// the sign of scikit-learn's decision function.
TEST(LogisticRegressionPlainTest, ActivationsAgainstNumpy)
{
  const auto x = samples();
  const DoubleTensor decision = matrix("decision.csv");
  struct Case
  {
    LRActivationType activation;
    std::string oracle;
  };
  for (const Case& c : std::vector<Case>{{SIGMOID_POLY_3, "sigmoid3.csv"},
                                         {SIGMOID_POLY_7, "sigmoid7.csv"},
                                         {SIGMOID_POLY_9, "sigmoid9.csv"}}) {
    SCOPED_TRACE(c.oracle);
    expectColumn(*sklearnPlain(c.activation)->predict({x}).at(0), matrix(c.oracle), 1e-12);
  }
  const DoubleTensor sign = *sklearnPlain(SIGN)->predict({x}).at(0);
  // The expected value treats every score that is not positive as -1, which presumes that no
  // sample scores exactly 0. The next test pins that case down: there SIGN returns 0.
  for (int i = 0; i < decision.getDimSize(0); ++i)
    EXPECT_EQ(sign.at(i, 0), decision.at(i, 0) > 0 ? 1.0 : -1.0);
}

// Covers the boundary between the two classes, then a linear prediction small enough to work out
// by hand.
TEST(LogisticRegressionPlainTest, ScoreOfZeroAndTheHandExample)
{
  const auto zeroScore = rows({{1, -2}, {0, 0}});
  for (LRActivationType a : {SIGMOID_POLY_3, SIGMOID_POLY_7, SIGMOID_POLY_9, SIGN, NO_ACTIVATION}) {
    SCOPED_TRACE(static_cast<int>(a));
    // Weights (2, 1) and bias 0: both samples score exactly 0.
    const DoubleTensor got = *plainOf({2, 1}, 0, a)->predict({zeroScore}).at(0);
    // At a score of 0 just the constant term of each sigmoid polynomial is left, which is 0.5.
    // SIGN and the bare score both give 0.
    const double expected = (a == SIGN || a == NO_ACTIVATION) ? 0.0 : 0.5;
    EXPECT_EQ(got.at(0, 0), expected);
    EXPECT_EQ(got.at(1, 0), expected);
  }
  // With weights (1, 2) and bias 0.5, the first sample gives 1 + 2 + 0.5 = 3.5 and the second 2 +
  // 0 + 0.5 = 2.5.
  const DoubleTensor got = *plainOf({1, 2}, 0.5)->predict({rows({{1, 1}, {2, 0}})}).at(0);
  ASSERT_EQ(got.getShape(), (std::vector<int>{2, 1}));
  EXPECT_EQ(got.at(0, 0), 3.5);
  EXPECT_EQ(got.at(1, 0), 2.5);
}

// Runs a table of bad inputs, each against a new model, and compares the full error text. After
// every refusal the model must look untouched, so a check that ran after part of the state had
// been stored would be noticed.
TEST(LogisticRegressionPlainTest, InitialisationRefusals)
{
  PlainModelHyperParams classes3;
  classes3.setNumberOfClasses(3);
  // This variant asks for random weights and gives a feature count, so the number of classes is
  // the one thing left to object to.
  PlainModelHyperParams classes3Random = classes3;
  classes3Random.setInitRandomWeights(true);
  classes3Random.setNumberOfFeatures(3);
  PlainModelHyperParams trainableNoFeatures;
  trainableNoFeatures.setTrainable(true);
  PlainModelHyperParams twoFeatures;
  twoFeatures.setNumberOfFeatures(2);
  PlainModelHyperParams randomNoFeatures;
  randomNoFeatures.setInitRandomWeights(true);
  // The feature count is added so that this case gets past the check for numberOfFeatures and
  // reaches the one about streams.
  PlainModelHyperParams randomWithStream = randomNoFeatures;
  randomWithStream.setNumberOfFeatures(3);
  const PlainModelHyperParams defaults;
  using Init = std::function<void(LogisticRegressionPlain&)>;
  struct Case
  {
    std::string name;
    // A callable, so that nothing is opened until the case runs: each stream is created inside the
    // call and is read from its start. The lambdas capture the settings above by reference, so
    // those must outlive the table.
    Init init;
    std::string message;
  };
  // The cases run from arguments that contradict each other, through unsupported or unreadable
  // sources, to documents that can be read but hold unusable content such as a wrong shape, a NaN
  // or a text among the numbers.
  const std::vector<Case> cases = {
      {"three classes", [&](auto& m) { m.init(classes3, {}, {}); },
       "LogisticRegressionPlain::init - unsupported number of classes. Only 2 classes supported."},
      {"three classes, random weights", [&](auto& m) { m.init(classes3Random, {}, {}); },
       "LogisticRegressionPlain::init - unsupported number of classes. Only 2 classes supported."},
      {"three classes, a stream",
       [&](auto& m) { m.init(classes3, {stream("weights_flat.json")}, {"w.json"}); },
       "LogisticRegressionPlain::init - unsupported number of classes. Only 2 classes supported."},
      {"two streams",
       [&](auto& m) {
         // Both streams hold valid weights, so it is their number that is refused and not what
         // they contain.
         m.init(defaults, {stream("weights_flat.json"), stream("weights_nested.json")}, {"a.json", "b.json"});
       },
       "LogisticRegressionPlain::init - at most one stream is expected. Recieved: 2"},
      {"a CSV stream", [&](auto& m) { m.init(defaults, {text("1,2\n")}, {"w.csv"}); },
       "Logistic regression initialization through stream is supported only from JSON or HDF5, .csv given"},
      {"an ONNX stream", [&](auto& m) { m.init(defaults, {text("x")}, {"m.onnx"}); },
       "Logistic regression initialization through stream is supported only from JSON or HDF5, .onnx given"},
      {"an ONNX file", [&](auto& m) { m.initFromFiles(defaults, {"m.onnx"}); },
       "LogisticRegressionPlain::initFromFiles: The provided file named m.onnx has a name with invalid file "
       "extension. Extension must either be .json or .h5"},
      {"a missing JSON file", [&](auto& m) { m.initFromFiles(defaults, {"/nonexistent/w.json"}); },
       "Failed to open file /nonexistent/w.json"},
      {"a missing HDF5 file", [&](auto& m) { m.initFromFiles(defaults, {"/nonexistent/w.h5"}); },
       "Failed to open file /nonexistent/w.h5"},
      {"two files", [&](auto& m) { m.initFromFiles(defaults, {path("weights.h5"), path("weights_flat.json")}); },
       "LogisticRegressionPlain::initFromFiles - at most one file is expected. Received: 2"},
      {"trainable without features", [&](auto& m) { m.init(trainableNoFeatures, {}, {}); },
       "LogisticRegressionPlain::init - numberOfFeatures must be specified if trainable=true and no initial "
       "weight file is given."},
      {"no weights at all", [&](auto& m) { m.init(defaults, {}, {}); },
       "LogisticRegressionPlain::init - no weights file specified in streams. This is only supported if "
       "trainable=true or initRandomWeights=true."},
      {"random without features", [&](auto& m) { m.init(randomNoFeatures, {}, {}); },
       "LogisticRegressionPlain::init - numberOfFeatures must be specified if initRandomWeights=true"},
      {"random with a stream", [&](auto& m) { m.init(randomWithStream, {stream("weights_flat.json")}, {"w.json"}); },
       "LogisticRegressionPlain::init - input streams not allowed when initRandomWeights=true"},
      {"three weights, two features", [&](auto& m) { m.initFromFiles(twoFeatures, {path("weights_flat.json")}); },
       "Value loaded from json file, 3 contradicts previous setting of 2"},
      {"three HDF5 weights, two features", [&](auto& m) { m.initFromFiles(twoFeatures, {path("weights.h5")}); },
       "Value loaded from hdf5 file, 3 contradicts previous setting of 2"},
      {"HDF5 weights [3, 1]", [&](auto& m) { m.initFromFiles(defaults, {path("weights_3x1.h5")}); },
       "Weights should have dimensions of (1, n)"},
      {"HDF5 bias [1, 2]", [&](auto& m) { m.init(defaults, {stream("bias_1x2.h5")}, {"b.h5"}); },
       "Bias should have dimensions of (1, 1)"},
      {"HDF5 weights holding NaN", [&](auto& m) { m.initFromFiles(defaults, {path("weights_nan.h5")}); },
       "LogisticRegressionPlain: \"weights\" holds a value that is not a finite number"},
      {"empty coef_", [&](auto& m) { m.init(defaults, {text(R"({"coef_": [], "intercept_": 1})")}, {"w.json"}); },
       "LogisticRegressionPlain: \"coef_\" holds no weights"},
      {"coef_ a number", [&](auto& m) { m.init(defaults, {text(R"({"coef_": 4, "intercept_": 1})")}, {"w.json"}); },
       "LogisticRegressionPlain: \"coef_\" holds no weights"},
      {"no intercept_", [&](auto& m) { m.init(defaults, {text(R"({"coef_": [1, 2]})")}, {"w.json"}); },
       "No subtree exists under the specified key: intercept_"},
      {"no coef_", [&](auto& m) { m.init(defaults, {text(R"({"intercept_": 1})")}, {"w.json"}); },
       "No subtree exists under the specified key: coef_"},
      {"a text among the weights",
       [&](auto& m) { m.init(defaults, {text(R"({"coef_": [1, "x", 2, 3], "intercept_": [0.5]})")}, {"w.json"}); },
       "coef_[1] is not a finite number"},
      {"a text intercept_",
       [&](auto& m) { m.init(defaults, {text(R"({"coef_": [1], "intercept_": "b"})")}, {"w.json"}); },
       "No double exists under the specified key: intercept_"},
      {"tensor of the wrong shape", [&](auto& m) { m.initFromTensor(defaults, DoubleTensor({5, 2, 1}), 0); },
       "Weights should have dimensions of (n, 1, 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogisticRegressionPlain model;
    EXPECT_EQ(errorOf([&] { c.init(model); }), c.message);
    // A refusal leaves the model as it was built.
    EXPECT_FALSE(model.isInitialized());
    // -1 marks a feature count that is not set yet. A count taken from the settings or the
    // document before the refusal would replace it.
    EXPECT_EQ(model.getNumFeatures(), -1);
    EXPECT_EQ(model.getActivation(), NO_ACTIVATION);
    EXPECT_EQ(model.getWeights().size(), 0);
  }
}

// Two spellings of the same weights must give the same model, whether the lists are nested or flat
// and whether the intercept is a list or a plain number.
TEST(LogisticRegressionPlainTest, JsonFormsAgree)
{
  // Only the first list of a nested "coef_" counts, and only the first number of "intercept_".
  for (const std::string doc : {R"({"coef_": [[1, 2, 3], [4, 5, 6]], "intercept_": [0.5, 9]})",
                                R"({"coef_": [1, 2, 3], "intercept_": 0.5})"}) {
    SCOPED_TRACE(doc);
    LogisticRegressionPlain model;
    model.init(PlainModelHyperParams(), {text(doc)}, {"w.json"});
    EXPECT_EQ(model.getWeights().getFlattened(true), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(model.getBias().at(0), 0.5);
  }
}

// Covers the three ways to start without a file: random weights, random weights thinned out by a
// sparse rate, and the zero weights of a trainable model.
TEST(LogisticRegressionPlainTest, RandomAndZeroWeights)
{
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  hp.setNumberOfFeatures(3);
  LogisticRegressionPlain random;
  random.init(hp, {}, {});
  ASSERT_EQ(random.getWeights().getShape(), (std::vector<int>{3, 1, 1}));
  ASSERT_EQ(random.getBias().getShape(), (std::vector<int>{1, 1, 1}));
  // The bias is checked together with the weights because it is drawn from the same half-open
  // range, from -0.5 up to but not including 0.5.
  std::vector<double> all = random.getWeights().getFlattened(true);
  all.push_back(random.getBias().at(0));
  for (double v : all) {
    EXPECT_GE(v, -0.5);
    EXPECT_LT(v, 0.5);
  }
  // A rate of 1 turns every drawn value into zero, the bias included, which makes the outcome of a
  // random start predictable.
  hp.setSparseRate(1.0);
  LogisticRegressionPlain sparse;
  sparse.init(hp, {}, {});
  EXPECT_EQ(sparse.getWeights().getFlattened(true), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(sparse.getBias().at(0), 0.0);

  // The rate is a fraction, so 2 lies outside 0 to 1. This is reported by an assertion, and only
  // the end of the message is compared, so whatever stands before the condition does not matter.
  hp.setSparseRate(2.0);
  LogisticRegressionPlain badRate;
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { badRate.init(hp, {}, {}); }),
                       "Assertion failed: sparseRate >= 0 && sparseRate <= 1"));

  LogisticRegressionPlain zero;
  // With trainable set, a feature count is enough and no weights have to be given. Starting from
  // zero also makes the training examples further down possible to compute by hand.
  zero.init(trainable(4, 1, 1, 1, false), {}, {});
  EXPECT_EQ(zero.getWeights().getShape(), (std::vector<int>{4, 1, 1}));
  EXPECT_EQ(zero.getWeights().maxAbs(), 0.0);
  EXPECT_EQ(zero.getBias().at(0), 0.0);
}

// Shows how settings reach the model, which input shapes it announces, and when linear regression
// is left to the estimator.
TEST(LogisticRegressionPlainTest, SettingsMetadataAndEstimatorQuery)
{
  PlainModelHyperParams hp;
  // Names that are not recognised do not throw: "tanh" ends up as NO_ACTIVATION and "poisson" as
  // LR_UNKNOWN_DISTRIBUTION. A mistyped activation therefore yields a linear model without an
  // error.
  hp.setString("logisticRegressionActivation", "tanh");
  hp.setString("linearRegressionDistributionX", "poisson");
  hp.setLinearRegressionMinX(-2);
  hp.setInverseApproximationPrecision(7);
  LogisticRegressionPlain model;
  model.initFromFiles(hp, {path("weights_flat.json")});
  EXPECT_EQ(model.getActivation(), NO_ACTIVATION);
  EXPECT_EQ(model.getDistributionX(), LR_UNKNOWN_DISTRIBUTION);
  EXPECT_EQ(model.getMinX(), -2);
  EXPECT_EQ(model.getInverseApproximationPrecision(), 7);
  const auto shapes = model.getInputsPlainTensorMetadata();
  ASSERT_EQ(shapes.size(), 1u);
  // The -1 leaves the number of samples open, and dimension 0 is the one that runs over the
  // samples. The 3 comes from the weights file, as the settings name no feature count.
  EXPECT_EQ(shapes[0].getShape(), (std::vector<int>{-1, 3}));
  EXPECT_EQ(shapes[0].getBatchDim(), 0);
  // This model has NO_ACTIVATION but is not trainable, so the activation alone does not select the
  // estimator.
  EXPECT_FALSE(model.isLinearRegressionFitByEstimator());

  for (LRActivationType a : {SIGMOID_POLY_3, SIGMOID_POLY_7, SIGMOID_POLY_9, SIGN, NO_ACTIVATION}) {
    // The estimator is requested for every activation here, yet it is used just with
    // NO_ACTIVATION, since it solves a linear problem. With the others the request has no effect
    // and raises no error.
    PlainModelHyperParams fit = trainable(3, 4, 1, 1, true);
    fit.setLogisticRegressionActivation(a);
    LogisticRegressionPlain trained;
    trained.init(fit, {}, {});
    EXPECT_EQ(trained.isLinearRegressionFitByEstimator(), a == NO_ACTIVATION) << a;
    const auto fitShapes = trained.getInputsPlainTensorMetadata();
    // A trainable model announces a second input, the labels, as one column with a row per sample.
    ASSERT_EQ(fitShapes.size(), 2u);
    EXPECT_EQ(fitShapes[1].getShape(), (std::vector<int>{-1, 1}));
    EXPECT_EQ(fitShapes[1].getBatchDim(), 0);
  }
}

// The weights are random, so the test checks the headings and the line of settings but not the
// printed numbers.
TEST(LogisticRegressionPlainTest, DebugPrint)
{
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  hp.setNumberOfFeatures(3);
  LogisticRegressionPlain model;
  model.init(hp, {}, {});
  std::ostringstream none;
  // At VERBOSITY_NONE nothing may be written, not even the title line.
  model.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream out;
  model.debugPrint("t", VERBOSITY_REGULAR, out);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(out.str().rfind("LogisticRegressionPlain t:\n", 0), 0u) << out.str();
  EXPECT_TRUE(HasSubstr(out.str(),
                        "\nnumFeatures=3 activation=2 numIterations=1 numEpochs=1 learningRate=0.1\nWeights:"));
  EXPECT_TRUE(HasSubstr(out.str(), "\nBias: "));
}

TEST(LogisticRegressionPlainTest, OneEpochOfTheHandExample)
{
  // Prediction (0, 0), residual (-1, -2), factor 2 / 2: gw = -5 and gb = -3.
  LogisticRegressionPlain model;
  // One feature, batches of 2, one iteration and one epoch, which makes exactly one update from
  // zero weights.
  model.init(trainable(1, 2, 1, 1, false), {}, {});
  // With a learning rate of 0.1 the step is 0 - 0.1 * (-5) = 0.5 for the weight and 0 - 0.1 * (-3)
  // = 0.3 for the bias. The samples and labels are both (1, 2).
  model.fit({rows({{1}, {2}}), rows({{1}, {2}})});
  EXPECT_DOUBLE_EQ(model.getWeights().at(0), 0.5);
  EXPECT_DOUBLE_EQ(model.getBias().at(0), 0.3);
}

// Extends the hand example to three features and several updates, where an error in the batch
// order or in the averaging would add up.
TEST(LogisticRegressionPlainTest, GradientDescentAgainstNumpy)
{
  LogisticRegressionPlain model;
  // Batches of 4, two iterations per epoch and three epochs give six updates in total. The numpy
  // result was computed for these settings, so changing them calls for a new gd_result.csv.
  model.init(trainable(3, 4, 2, 3, false), {}, {});
  auto x = std::make_shared<DoubleTensor>(matrix("gd_samples.csv"));
  auto y = std::make_shared<DoubleTensor>(matrix("gd_labels.csv"));
  model.fit({x, y});
  // The expected result is a single row: columns 0 to 2 hold the weights and column 3 holds the
  // bias.
  const DoubleTensor expected = matrix("gd_result.csv");
  for (int f = 0; f < 3; ++f)
    EXPECT_NEAR(model.getWeights().at(f), expected.at(0, f), 1e-12);
  EXPECT_NEAR(model.getBias().at(0), expected.at(0, 3), 1e-12);
}

// Refused training must leave the weights alone. The two refusals share one model, and its zero
// weights are checked after both.
TEST(LogisticRegressionPlainTest, TrainingRefusalsChangeNothing)
{
  auto ten = std::make_shared<DoubleTensor>(std::vector<int>{10, 2});
  auto tenLabels = std::make_shared<DoubleTensor>(std::vector<int>{10, 1});
  auto nineLabels = std::make_shared<DoubleTensor>(std::vector<int>{9, 1});
  // Samples and labels get nonzero values from 1 to 10, so a batch that was trained by mistake
  // would move the weights away from zero.
  for (int i = 0; i < 10; ++i)
    tenLabels->at(i, 0) = ten->at(i, 0) = 1.0 + i;

  LogisticRegressionPlain batches;
  // Ten samples in batches of 4 make 4 + 4 + 2, that is three batches, while the settings allow
  // two iterations. The short last batch counts as a full one here.
  batches.init(trainable(2, 4, 2, 1, false), {}, {});
  EXPECT_EQ(errorOf([&] { batches.fit({ten, tenLabels}); }),
            "LogisticRegressionPlain::fit was called with inputs divided into 3 batches, while the number of "
            "iterations defined in the model hyperparameters per epoch is 2. Please provide a different number of "
            "elements or set a different number of iterations or fit batch size in the model hyperparameters");
  EXPECT_EQ(errorOf([&] { batches.fit({ten, nineLabels}); }),
            "LogisticRegressionPlain::fit was called with 10 samples and9 labels. Please provide an equal number "
            "of samples and labels.");
  // Exact zeros show that the sizes are checked before the first update, not when the surplus
  // batch is reached.
  EXPECT_EQ(batches.getWeights().maxAbs(), 0.0);
  EXPECT_EQ(batches.getBias().at(0), 0.0);

  // Batches of 4, 4 and 2 with three iterations: three updates, the last with factor 2 / 2.
  LogisticRegressionPlain three;
  three.init(trainable(2, 4, 3, 1, false), {}, {});
  three.fit({ten, tenLabels});
  // The counterpart of the refusal above: with the same data and batch size but three iterations,
  // training goes ahead, short last batch included.
  EXPECT_NE(three.getWeights().maxAbs(), 0.0);

  LogisticRegressionPlain predictOnly;
  predictOnly.initFromFiles(PlainModelHyperParams(), {path("weights_flat.json")});
  // This model has weights but was not set up for training. Just the mention of the flag is
  // checked, so the rest of the wording may change.
  EXPECT_TRUE(HasSubstr(errorOf([&] { predictOnly.fit({ten, tenLabels}); }), "\"trainable\" flag"));
}

// The settings passed in name no model type, so the factory has to recognise logistic regression
// from the input it is given, once as a JSON stream and once as an HDF5 path.
TEST(LogisticRegressionPlainTest, FactoryFindsTheWeightsDocument)
{
  const auto model = PlainModel::create(PlainModelHyperParams(), {stream("weights_nested.json")},
                                        {"weights.json"});
  const auto lr = std::dynamic_pointer_cast<LogisticRegressionPlain>(model);
  // A null pointer here means that the factory built some other kind of model. Stopping at this
  // point keeps the next line from dereferencing it.
  ASSERT_NE(lr, nullptr);
  EXPECT_EQ(lr->getNumFeatures(), 3);
  EXPECT_EQ(PlainModel::create(PlainModelHyperParams(), {path("weights.h5")})->getClassName(),
            "LogisticRegressionPlain");
}
