/*
 * Checks the life of a PlainModel through a small model type that computes w * x * x + b. A model
 * is initialised once, by init() or initFromFiles(); until that succeeds, operations such as
 * predict() refuse, and a failed attempt leaves the model free for another. init() compares the
 * stream and file counts, then checks the training keys, then hands the files, ordered by
 * extension, to the model type. The trainable key selects fit mode, which fit() needs and
 * setPredictMode() ends. WeightedSquarePlain notes steps it reached in calls, which tells an early
 * refusal from a late one.
 */
#include "ai/PlainModel.h"

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"
#include "support/WeightedSquarePlain.h"

namespace kestrova {
namespace {

using Streams = PlainModel::InputStreams;
using Inputs = PlainModel::Inputs;

const std::string NOT_INIT = "WeightedSquarePlain has not been initialized yet";
const std::string ALREADY_INIT =
    "WeightedSquarePlain has already been initialized";

// w = [[1, 2, 3], [4, 5, 6]] and b = [[0.5, 0, -1], [2, 0.25, 0]] for the
// default 2 x 3 model, given through phi.
const std::vector<double> PHI{1, 2, 3, 4, 5, 6, 0.5, 0, -1, 2, 0.25, 0};
// Holds the values of PHI in the same order: the first two rows are the weights, the last two the
// bias.
const std::string CSV = "1,2,3\n4,5,6\n0.5,0,-1\n2,0.25,0\n";

PlainModelHyperParams predictParams()
{
  PlainModelHyperParams p;
  p.setPhi(PHI);
  return p;
}

PlainModelHyperParams fitParams()
{
  PlainModelHyperParams p = predictParams();
  p.setTrainable(true);
  return p;
}

std::shared_ptr<std::istream> streamOf(const std::string& text)
{
  return std::make_shared<std::istringstream>(text);
}

std::shared_ptr<const DoubleTensor> tensor(const std::vector<int>& shape,
                                           double value)
{
  auto t = std::make_shared<DoubleTensor>(shape);
  t->init(shape, value);
  return t;
}

std::string printed(const PlainModel& m, Verbosity v)
{
  std::ostringstream out;
  m.debugPrint("m", v, out);
  return out.str();
}

// A model type that does not train.
class NoFitPlain : public WeightedSquarePlain
{
public:
  NoFitPlain() : WeightedSquarePlain("NoFitPlain") {}

protected:
  // WeightedSquarePlain has training of its own, so the call goes straight to PlainModel to reach
  // the refusal of the base class.
  void fitImpl(const Inputs& inputs) override { PlainModel::fitImpl(inputs); }
};

TEST(PlainModelTest, EverythingButInitNeedsAnInitialisedModel)
{
  WeightedSquarePlain m;
  const Inputs x{tensor({1, 2, 3}, 1.0)};
  // One model goes through all these calls, so each must refuse without initialising it. The empty
  // calls list afterwards shows that fit() stopped before fitImpl().
  const std::vector<std::function<void()>> uses{
      [&] { m.getHyperParams(); },
      [&] { m.isFitMode(); },
      [&] { m.isVerbose(); },
      [&] { m.setVerbose(true); },
      [&] { m.setPredictMode(); },
      [&] { m.validateInputs(x); },
      [&] { m.getInputsBatchDim(); },
      [&] { m.validateBatchDim(); },
      [&] { m.getRequirementForFixedBatchSize(); },
      [&] { m.predict(x); },
      [&] { m.fit(x); },
      [&] { m.validateFitMode(); },
      [&] { m.validateInit(); },
  };
  for (const auto& use : uses)
    EXPECT_EQ(messageOf<std::runtime_error>(use), NOT_INIT);
  EXPECT_FALSE(m.isInitialized());
  EXPECT_TRUE(m.calls.empty());
}

TEST(PlainModelTest, PredictComputesWeightedSquarePlusBias)
{
  WeightedSquarePlain m;
  m.init(predictParams(), {}, {});
  EXPECT_TRUE(m.isInitialized());
  EXPECT_FALSE(m.isFitMode());
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 2, 3});
  for (int n = 0; n < 2; ++n)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c)
        x->at(n, r, c) = n == 0 ? 2.0 : -1.0;
  const auto y = m.predict({x});
  ASSERT_EQ(y.size(), 1u);
  EXPECT_EQ(y[0]->getShape(), (std::vector<int>{2, 2, 3}));
  // Sample 0: x = 2, so 4w + b; sample 1: x = -1, so w + b.
  EXPECT_EQ(y[0]->at(0, 0, 0), 4.5);
  // Weight 3 and bias -1 give 4 * 3 - 1 = 11; weight 5 and bias 0.25 give 4 * 5 + 0.25 = 20.25.
  EXPECT_EQ(y[0]->at(0, 0, 2), 11.0);
  EXPECT_EQ(y[0]->at(0, 1, 1), 20.25);
  // The square of -1 drops the sign: weight 4 and bias 2 give 4 + 2 = 6, weight 3 and bias -1 give
  // 3 - 1 = 2.
  EXPECT_EQ(y[0]->at(1, 1, 0), 6.0);
  EXPECT_EQ(y[0]->at(1, 0, 2), 2.0);
  // A trailing size of 1 is accepted.
  EXPECT_NO_THROW(m.predict({tensor({5, 2, 3, 1}, 0.0)}));
}

TEST(PlainModelTest, PredictValidatesInputsFirst)
{
  WeightedSquarePlain m;
  m.init(predictParams(), {}, {});
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              m.predict({tensor({1, 2, 3}, 0), tensor({1, 2, 3}, 0)});
            }),
            "The model requires 1 input(s), 2 input(s) given");
  // The -1 in the expected shape leaves the batch size open, so 4 is fine there; the refusal is
  // due to 3, 2 in place of 2, 3.
  EXPECT_TRUE(HasSubstr(
      messageOf<std::runtime_error>([&] { m.predict({tensor({4, 3, 2}, 0)}); }),
      "Expecting shape [-1,2,3] but found "));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m.predict({nullptr}); }),
            "WeightedSquarePlain was given no tensor as input 0");
  EXPECT_EQ(m.calls, (std::vector<std::string>{"doInit"}));
}

TEST(PlainModelTest, StreamAndFileCountsMustMatch)
{
  WeightedSquarePlain m;
  PlainModelHyperParams bad = predictParams();
  bad.fitHyperParams.setNumberOfEpochs(3); // would fail initCommon
  // Two things are wrong and the count is reported, so it is compared before the training keys are
  // looked at.
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              m.init(bad, {streamOf(""), streamOf("")}, {"a.csv"});
            }),
            "Plain model initialization: the same number of streams and "
            "files is expected, 2 streams and 1 files were given");
  EXPECT_FALSE(m.isInitialized());
  EXPECT_TRUE(m.calls.empty());
}

TEST(PlainModelTest, FilesAndStreamsReachDoInitOrderedByExtension)
{
  WeightedSquarePlain m;
  m.init(predictParams(), {streamOf("{}"), streamOf("")},
         {"model.json", "weights.h5"});
  // The .h5 file moves ahead of the .json file although it was given second.
  EXPECT_EQ(m.receivedFiles,
            (std::vector<std::string>{"weights.h5", "model.json"}));
  EXPECT_EQ(m.receivedStreams, 2);

  WeightedSquarePlain sorted;
  sorted.init(predictParams(), {streamOf(""), streamOf("{}")},
              {"weights.h5", "model.json"});
  EXPECT_EQ(sorted.receivedFiles,
            (std::vector<std::string>{"weights.h5", "model.json"}));

  // The streams move with their files: the model reads its weights from the
  // stream of the ".csv" file, given second.
  WeightedSquarePlain fromCsv;
  // No phi is set, so the weights can come from the CSV alone. Were the files reordered without
  // their streams, w.csv would be paired with the text "{}".
  fromCsv.init(PlainModelHyperParams(), {streamOf("{}"), streamOf(CSV)},
               {"arch.json", "w.csv"});
  EXPECT_EQ(fromCsv.receivedFiles,
            (std::vector<std::string>{"w.csv", "arch.json"}));
  EXPECT_EQ(fromCsv.getWeights().at(1, 2), 6.0);
  EXPECT_EQ(fromCsv.getBias().at(1, 0), 2.0);
}

TEST(PlainModelTest, TrainingKeysAreCheckedInOrder)
{
  struct Case
  {
    bool trainable;
    std::optional<int> fitBatchSize;
    int epochs;
    int iterations;
    std::string message; // empty: accepted
  };
  const std::string nonFit =
      ", while the \"trainable\" flag is set to \"false\" in the "
      "PlainModelHyperParams object)";
  const std::string batchMessage =
      "WeightedSquarePlain cannot be set with a fit batch size in non-fit "
      "mode (the \"fitBatchSize\" field it set to 32" + nonFit;
  const std::string epochsMessage =
      "WeightedSquarePlain cannot be set with a number of epochs (other than "
      "1) in non-fit mode (the \"numberOfEpochs\" field it set to 3" + nonFit;
  const std::string iterationsMessage =
      "WeightedSquarePlain cannot be set with a number of iterations (other "
      "than 1) in non-fit mode (the \"numberOfIterations\" field it set to 5" +
      nonFit;
  const std::string noBatchMessage =
      "WeightedSquarePlain cannot be set with a number of iterations (other "
      "than 1) if fit batch size is not set (the \"numberOfIterations\" field "
      "it set to 5, while the \"fitBatchSize\" is not set in the "
      "PlainModelHyperParams object)";
  // The first row breaks all three non-fit rules and reports the batch size; the third, without
  // one, reports the epochs; the fourth has just the iterations left. In fit mode more than one
  // iteration needs a batch size, as the fifth row shows, and 16 in the sixth makes the same 5
  // iterations acceptable. The last row has the values of 1 that predict mode allows.
  const std::vector<Case> cases{
      {false, 32, 3, 5, batchMessage},
      {false, 32, 1, 1, batchMessage},
      {false, std::nullopt, 3, 5, epochsMessage},
      {false, std::nullopt, 1, 5, iterationsMessage},
      {true, std::nullopt, 1, 5, noBatchMessage},
      {true, 16, 3, 5, ""},
      {false, std::nullopt, 1, 1, ""},
  };
  for (const Case& c : cases) {
    PlainModelHyperParams p = predictParams();
    p.setTrainable(c.trainable);
    p.fitHyperParams.setFitBatchSize(c.fitBatchSize);
    p.fitHyperParams.setNumberOfEpochs(c.epochs);
    p.fitHyperParams.setNumberOfIterations(c.iterations);
    WeightedSquarePlain m;
    EXPECT_EQ(errorOf([&] { m.init(p, {}, {}); }), c.message);
    EXPECT_EQ(m.isInitialized(), c.message.empty());
    // A refused model never reached its own step and may be initialised.
    if (!c.message.empty()) {
      EXPECT_TRUE(m.calls.empty());
      m.init(predictParams(), {}, {});
      EXPECT_TRUE(m.isInitialized());
    }
  }
}

TEST(PlainModelTest, InitialisationHappensOnce)
{
  WeightedSquarePlain m;
  m.init(predictParams(), {}, {});
  // The second attempt uses the same valid parameters, so the earlier success is all there is to
  // object to.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { m.init(predictParams(), {}, {}); }),
            ALREADY_INIT);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { m.initFromFiles(predictParams(), {}); }),
            ALREADY_INIT);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { m.validateNotInit(); }),
            ALREADY_INIT);
}

TEST(PlainModelTest, FailedModelStepLeavesTheModelUninitialised)
{
  WeightedSquarePlain m;
  // phi holds twelve fitting values as well, yet the file given is read and its shape decides.
  PlainModelHyperParams p = fitParams();
  // A CSV of the wrong shape fails inside the model type's step.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { m.init(p, {streamOf("1,2\n3,4\n")}, {"w.csv"}); }),
            "WeightedSquarePlain expects a CSV matrix of 4 rows and 3 "
            "columns, w.csv holds [2,2]");
  // The model may count as initialised only once the model type's step has succeeded; marked
  // earlier, predict() would run on weights that were never filled.
  EXPECT_FALSE(m.isInitialized());
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { m.predict({tensor({1, 2, 3}, 1.0)}); }),
            NOT_INIT);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              m.fit({tensor({1, 2, 3}, 1.0), tensor({1, 2, 3}, 1.0)});
            }),
            NOT_INIT);

  // A file that cannot be opened fails the same way.
  EXPECT_TRUE(HasSubstr(
      messageOf<std::runtime_error>(
          [&] { m.initFromFiles(p, {"/nonexistent/dir/w.csv"}); }),
      "Failed to open file /nonexistent/dir/w.csv"));
  EXPECT_FALSE(m.isInitialized());

  // The model can then be initialised once.
  m.init(p, {streamOf(CSV)}, {"w.csv"});
  EXPECT_TRUE(m.isFitMode());
  EXPECT_EQ(m.getWeights().at(0, 1), 2.0);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { m.init(p, {streamOf(CSV)}, {"w.csv"}); }),
            ALREADY_INIT);
}

TEST(PlainModelTest, FitRunsOneStepPerEpoch)
{
  WeightedSquarePlain m;
  PlainModelHyperParams p = fitParams();
  // Each epoch leads to one call of fitImpl() here, so 3 appears as three entries in calls.
  p.fitHyperParams.setNumberOfEpochs(3);
  p.fitHyperParams.setLearningRate(0.05);
  m.init(p, {}, {});
  // Fit mode needs the targets as a second input beside the samples.
  ASSERT_EQ(m.getInputsPlainTensorMetadata().size(), 2u);

  // Targets of the weights 1 and the bias 0 everywhere.
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{4, 2, 3});
  auto y = std::make_shared<DoubleTensor>(std::vector<int>{4, 2, 3});
  for (int n = 0; n < 4; ++n)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) {
        // The samples take the values -0.75, -0.25, 0.25 and 0.75, and y is their square, which
        // weight 1 and bias 0 reproduce exactly.
        x->at(n, r, c) = 0.5 * n - 0.75;
        y->at(n, r, c) = x->at(n, r, c) * x->at(n, r, c);
      }
  // Sum of squared errors over all elements. It switches the model to predict mode, since fit mode
  // asks for two inputs and predict() gets one here; fit() refuses after that, so loss() has to
  // come after the training.
  auto loss = [&] {
    m.setPredictMode();
    const auto pred = m.predict({x});
    double s = 0;
    for (int i = 0; i < pred[0]->size(); ++i) {
      const double e = pred[0]->at(i) - y->at(i);
      s += e * e;
    }
    return s;
  };
  // Has the same phi as m and is not fitted, which gives the loss before training without taking m
  // out of fit mode.
  WeightedSquarePlain reference;
  reference.init(predictParams(), {}, {});
  m.fit({x, y});
  EXPECT_EQ(m.calls, (std::vector<std::string>{"doInit", "fitImpl", "fitImpl",
                                               "fitImpl"}));
  const double after = loss();
  const double before = [&] {
    const auto pred = reference.predict({x});
    double s = 0;
    for (int i = 0; i < pred[0]->size(); ++i) {
      const double e = pred[0]->at(i) - y->at(i);
      s += e * e;
    }
    return s;
  }();
  EXPECT_LT(after, before);
}

TEST(PlainModelTest, FitRefusesPredictModeBeforeLookingAtInputs)
{
  WeightedSquarePlain m;
  m.init(predictParams(), {}, {});
  const std::string message =
      "WeightedSquarePlain cannot perform fit-related operations at it is in "
      "predict mode. To create a model in fit mode, set the \"trainable\" "
      "flag to \"true\" in the PlainModelHyperParams object.";
  // The empty list is wrong as input too, but the mode is what gets reported.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { m.fit({}); }), message);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { m.validateFitMode(); }),
            message);
  EXPECT_NO_THROW(m.validatePredictMode());
  EXPECT_EQ(m.calls, (std::vector<std::string>{"doInit"}));

  WeightedSquarePlain f;
  f.init(fitParams(), {}, {});
  EXPECT_EQ(messageOf<std::runtime_error>([&] { f.validatePredictMode(); }),
            "WeightedSquarePlain cannot perform predict-related operations at "
            "it is in fit mode. To create a model in predict mode, set the "
            "\"trainable\" flag to \"false\" in the PlainModelHyperParams "
            "object.");
  // This model is in fit mode, so the mode check passes and one tensor falls short of the two
  // required.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { f.fit({tensor({1, 2, 3}, 0)}); }),
            "The model requires 2 input(s), 1 input(s) given");
  // The switch changes the model's hyper-parameters themselves, so trainable() reads false
  // afterwards.
  f.setPredictMode();
  EXPECT_FALSE(f.isFitMode());
  EXPECT_FALSE(f.getHyperParams().trainable());
}

TEST(PlainModelTest, BaseFitAndCompareAreRefused)
{
  NoFitPlain m;
  m.init(fitParams(), {}, {});
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              m.fit({tensor({1, 2, 3}, 0), tensor({1, 2, 3}, 0)});
            }),
            "Fit is not supported for NoFitPlain model");
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { m.compareWeights(m, false, 1e-6); }),
            "PlainModel::compareWeights - not implemented");
}

TEST(PlainModelTest, BatchDimensionRules)
{
  struct Case
  {
    std::vector<PlainShape> shapes;
    bool trainable;
    std::optional<int> fitBatchSize;
    bool fixed;
    std::string message;            // empty: valid
    std::optional<int> requirement; // when valid
  };
  // The second argument is the position of the batch dimension; a size of -1 there means the size
  // is open, and nullopt means there is no batch dimension.
  const PlainShape dynamic({-1, 2, 3}, 0);
  const PlainShape sixteen({16, 2, 3}, 0);
  const PlainShape noBatch({2, 3}, std::nullopt);
  // A fixed batch size can be demanded only of a shape that states one: 16 gives the requirement
  // 16, while -1 is refused. Without the fixed flag there is no requirement. Declared shapes must
  // agree among themselves, so -1 next to 16 is an error even with neither key set. The last row
  // sets both keys on a model without a batch dimension, and the fixed size is reported before the
  // fit batch size.
  const std::vector<Case> cases{
      {{dynamic}, false, std::nullopt, false, "", std::nullopt},
      {{dynamic}, true, 8, false, "", std::nullopt},
      {{dynamic}, false, std::nullopt, true,
       "WeightedSquarePlain defines input shape of [-1,2,3] with dimension of "
       "size -1 marking a dynamic batch dimension, cannot set model-specified "
       "fixed batch size",
       std::nullopt},
      {{sixteen}, false, std::nullopt, true, "", 16},
      {{sixteen, sixteen}, false, std::nullopt, true, "", 16},
      {{dynamic, sixteen}, false, std::nullopt, false,
       "WeightedSquarePlain defines a dynamic batch dimension 0 but the input "
       "shape [16,2,3] specifies a specific size for this dimension. Should "
       "be -1",
       std::nullopt},
      {{noBatch}, false, std::nullopt, false, "", std::nullopt},
      {{noBatch}, true, 32, false,
       "WeightedSquarePlain cannot be set with a fit batch size, no batch "
       "dimension exists for the model",
       std::nullopt},
      {{noBatch}, true, 32, true,
       "WeightedSquarePlain cannot be set with a fixed batch size, no batch "
       "dimension exists for the model",
       std::nullopt},
  };
  for (const Case& c : cases) {
    PlainModelHyperParams p = predictParams();
    p.setTrainable(c.trainable);
    p.fitHyperParams.setFitBatchSize(c.fitBatchSize);
    p.setModelSpecifiedFixedBatchSize(c.fixed);
    WeightedSquarePlain m;
    m.declaredShapes = c.shapes;
    // init() takes all of these combinations; the batch rules come up when validateBatchDim() or
    // getRequirementForFixedBatchSize() is called, and both give the same message.
    m.init(p, {}, {});
    EXPECT_EQ(errorOf([&] { m.validateBatchDim(); }), c.message);
    if (c.message.empty())
      EXPECT_EQ(m.getRequirementForFixedBatchSize(), c.requirement);
    else
      EXPECT_EQ(errorOf([&] { m.getRequirementForFixedBatchSize(); }),
                c.message);
  }
}

TEST(PlainModelTest, InputsWithDifferentBatchDimensions)
{
  // The first input has its batch in dimension 0, the second in dimension 1, so there is no common
  // answer to return.
  WeightedSquarePlain m;
  m.declaredShapes = std::vector<PlainShape>{PlainShape({-1, 2, 3}, 0),
                                             PlainShape({2, -1, 3}, 1)};
  m.init(predictParams(), {}, {});
  EXPECT_TRUE(HasSubstr(
      messageOf<assert_error>([&] { m.getInputsBatchDim(); }),
      "Assertion failed: metadata.at(i).getBatchDim() == "
      "metadata.at(0).getBatchDim()"));
  // A model type that answers for the batch dimension itself.
  m.batchDimOverride = std::optional<int>(0);
  // The type now answers 0, which avoids the assertion, but the second input still says 1 and
  // validation refuses it.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { m.validateBatchDim(); }),
            "WeightedSquarePlain plainShape batch dimension is inconsistent");

  WeightedSquarePlain none;
  none.declaredShapes = std::vector<PlainShape>{};
  none.init(predictParams(), {}, {});
  // With no declared inputs there is no batch dimension to take and an exception results, while an
  // empty input list matches the zero inputs expected.
  EXPECT_THROW(none.getInputsBatchDim(), std::out_of_range);
  EXPECT_NO_THROW(none.validateInputs({}));
}

TEST(PlainModelTest, DebugPrint)
{
  WeightedSquarePlain m;
  EXPECT_EQ(printed(m, VERBOSITY_NONE), "");
  // An uninitialised model can still be printed; the mode and verbose lines are left out, and
  // isFitMode() and isVerbose() would throw at this point.
  EXPECT_EQ(printed(m, VERBOSITY_REGULAR),
            "Plain Model m:\tinitialized=false\n");
  PlainModelHyperParams p = fitParams();
  p.setVerbose(true);
  m.init(p, {}, {});
  EXPECT_EQ(printed(m, VERBOSITY_LOW),
            "Plain Model m:\tinitialized=true\n\tfitMode=true\n\tverbose=true\n");
  m.setVerbose(false);
  m.setPredictMode();
  EXPECT_EQ(printed(m, VERBOSITY_REGULAR),
            "Plain Model m:\tinitialized=true\n\tfitMode=false\n\tverbose=false\n");
  EXPECT_EQ(printed(m, VERBOSITY_NONE), "");
}

TEST(PlainModelTest, FilesAreOpenedByExtension)
{
  const auto dir = uniqueScratch("plainmodel");
  const std::string csv = (dir / "w.csv").string();
  const std::string json = (dir / "arch.json").string();
  const std::string odd = (dir / "notes.txt").string();
  for (const auto& [path, text] :
       std::vector<std::pair<std::string, std::string>>{
           {csv, CSV}, {json, "{}"}, {odd, "x"}}) {
    // f closes at the end of each pass, so the text is written out before a model opens the file.
    std::ofstream f(path);
    f << text;
  }

  WeightedSquarePlain m;
  // Without phi the values must come from disk: the third CSV row, 0.5,0,-1, is bias row 0 and
  // ends in the -1 checked below.
  m.initFromFiles(PlainModelHyperParams(), {json, csv});
  EXPECT_EQ(m.calls, (std::vector<std::string>{"doInitFromFiles", "doInit"}));
  EXPECT_EQ(m.receivedFiles, (std::vector<std::string>{csv, json}));
  EXPECT_EQ(m.getBias().at(0, 2), -1.0);

  // No files: doInit with two empty lists.
  WeightedSquarePlain empty;
  empty.initFromFiles(predictParams(), {});
  EXPECT_EQ(empty.calls,
            (std::vector<std::string>{"doInitFromFiles", "doInit"}));
  EXPECT_EQ(empty.receivedStreams, 0);
  EXPECT_TRUE(empty.receivedFiles.empty());

  // An unknown extension anywhere in the list is refused before doInit.
  for (const auto& files : std::vector<std::vector<std::string>>{
           {odd}, {csv, odd}, {odd, json}, {csv, "../relative/Model.JSON"}}) {
    WeightedSquarePlain direct;
    // Finds the name the message must quote: the first file if that is the .txt one, otherwise the
    // second. For the last list that is "../relative/Model.JSON", as the extension in capitals is
    // not recognised.
    const std::string bad = files[0] == odd ? odd : files[1];
    // Calls the step directly, with no initFromFiles() around it. The single entry in calls shows
    // that a bad second file stops it before doInit(), even when the first has a known extension.
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { direct.doInitFromFiles(predictParams(), files); }),
              "The provided file named " + bad +
                  " has a name with invalid file extension. Extension must "
                  "either be .onnx or .json or .csv or .h5");
    EXPECT_EQ(direct.calls, (std::vector<std::string>{"doInitFromFiles"}));
  }

  // Through initFromFiles a single file reaches the same check.
  WeightedSquarePlain single;
  EXPECT_TRUE(HasSubstr(
      messageOf<std::runtime_error>(
          [&] { single.initFromFiles(predictParams(), {odd}); }),
      "The provided file named " + odd + " has a name with invalid"));
  EXPECT_FALSE(single.isInitialized());
}

} // namespace
} // namespace kestrova
