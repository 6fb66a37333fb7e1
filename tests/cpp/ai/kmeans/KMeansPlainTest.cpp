// The k-means model in the clear: centroids from a CSV file (scikit-learn's), from random values or from a
// matrix, the closest-centroid prediction against scikit-learn's, and the refusals of initialisation and
// prediction.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/kmeans/KMeansFixtures.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Exposes the model's own prediction step, which the framework's input check precedes.
class KMeansPlainProbe : public KMeansPlain
{
public:
  using KMeansPlain::predictImpl;
};

// The width comes from the first row, so an empty list throws at rows.at(0) before a tensor
// exists. {{0, 0}, {2, 0}} becomes a tensor of shape [2, 2].
DoubleTensor matrixOf(const std::vector<std::vector<double>>& rows)
{
  DoubleTensor m({static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size())});
  m.init(rows);
  return m;
}

// Goes round init and its hyper-parameters: setCentroids alone makes the model ready to predict.
// Each row is a centroid and each column a feature, so {{0, 0}, {2, 0}, {1, 1}} gives three
// centroids of two features.
std::shared_ptr<KMeansPlain> fromMatrix(const std::vector<std::vector<double>>& rows)
{
  const DoubleTensor m = matrixOf(rows);
  auto model = std::make_shared<KMeansPlain>();
  model->setCentroids(m);
  return model;
}

// One sample per row, in the shared pointer that the input list of predict takes.
std::shared_ptr<DoubleTensor> samplesOf(const std::vector<std::vector<double>>& rows)
{
  return std::make_shared<DoubleTensor>(matrixOf(rows));
}

// Reading uses a stream up, so each initialisation needs a stream of its own, even for the same
// text.
std::shared_ptr<std::istream> text(const std::string& s)
{
  return std::make_shared<std::istringstream>(s);
}

} // namespace

TEST(KMeansPlainTest, ScikitLearnCentroidsGiveScikitLearnLabels)
{
  KMeansPlain model;
  // The streams and the names are parallel lists. A stream has no name of its own, so the second
  // list is what tells the model its extension.
  model.init(PlainModelHyperParams(), {kmeansfixtures::stream("centroids.csv")}, {"centroids.csv"});
  EXPECT_EQ(model.getNumCenters(), 3);
  EXPECT_EQ(model.getNumberOfFeatures(), 2);
  // The model keeps features first and centroids second, the transpose of the CSV file with its
  // one centroid per row. The loop below therefore swaps the indices: at(f, c, 0) against at(c,
  // f).
  EXPECT_EQ(model.getCentroids().getShape(), (std::vector<int>{2, 3, 1}));
  const DoubleTensor csv = kmeansfixtures::centroids();
  // Exact equality is right here, as the values are only moved to another place and never computed
  // with.
  for (int c = 0; c < 3; ++c)
    for (int f = 0; f < 2; ++f)
      EXPECT_EQ(model.getCentroids().at(f, c, 0), csv.at(c, f));

  // Fifty samples give one row of fifty indices, [1, 50], while the label file has one label per
  // row; hence at(0, i) against at(i, 0).
  const auto out = model.predict({kmeansfixtures::samples()});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0]->getShape(), (std::vector<int>{1, 50}));
  const DoubleTensor labels = kmeansfixtures::labels();
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(out[0]->at(0, i), labels.at(i, 0)) << "sample " << i;
}

TEST(KMeansPlainTest, ClosestCentroidTakesTheLowestIndexOnTies)
{
  struct Case
  {
    std::vector<std::vector<double>> centroids;
    std::vector<double> sample;
    int expected;
  };
  // The coordinates are small and exact in binary, so the ties are true ties and not the outcome
  // of rounding. In the second case the squared distances are 2.25 and 0.25, giving index 1; in
  // the third 4, 0 and 0, where the first of the two zeros wins; in the last both are 4, giving
  // index 0.
  const std::vector<Case> cases = {
      {{{0, 0}, {2, 0}}, {1, 0}, 0},          // equally far from both
      {{{0, 0}, {2, 0}}, {1.5, 0}, 1},        // nearer the second
      {{{0, 0}, {2, 0}, {2, 0}}, {2, 0}, 1},  // on two equal centroids
      {{{5, 5}, {-1, 3}}, {-1, 3}, 1},        // on a centroid
      {{{1, 1}, {-1, -1}}, {-1, 1}, 0},       // equally far, on another axis
  };
  for (const Case& c : cases) {
    const auto model = fromMatrix(c.centroids);
    // A batch of a single sample, so the one index stands at (0, 0).
    const auto out = model->predict({samplesOf({c.sample})});
    EXPECT_EQ(out.at(0)->at(0, 0), c.expected);
  }
}

TEST(KMeansPlainTest, RandomCentroidsWithinTheDefaultBounds)
{
  PlainModelHyperParams hp;
  hp.setNumberOfFeatures(4);
  hp.setNumCenters(2);
  // With no stream to read from, this flag is required: the same sizes without it are refused in
  // InitializationRefusals.
  hp.setInitRandomWeights(true);
  KMeansPlain model;
  model.init(hp, {}, {});
  EXPECT_EQ(model.getCentroids().getShape(), (std::vector<int>{4, 2, 1}));
  EXPECT_EQ(model.getNumCenters(), 2);
  EXPECT_EQ(model.getNumberOfFeatures(), 4);
  bool allZero = true;
  // The flat index runs over all 4 * 2 * 1 = 8 values, whatever the order of the dimensions.
  for (int i = 0; i < model.getCentroids().size(); ++i) {
    EXPECT_GE(model.getCentroids().at(i), -0.5);
    EXPECT_LE(model.getCentroids().at(i), 0.5);
    allZero = allZero && model.getCentroids().at(i) == 0;
  }
  // A tensor left at zero would pass both bounds above, so at least one value must differ from 0
  // to show that the centroids were drawn.
  EXPECT_FALSE(allZero);
}

TEST(KMeansPlainTest, InitializationRefusals)
{
  // Holds both sizes but leaves initRandomWeights unset, so that this flag is the one thing for
  // which initialisation without a stream is refused.
  PlainModelHyperParams random;
  random.setNumberOfFeatures(4);
  random.setNumCenters(2);
  // The number of centroids has to come from the CSV rows. A number given beside a file is
  // refused, even where it might agree; -1 is the value for not given.
  PlainModelHyperParams csvWithCenters;
  csvWithCenters.setNumCenters(3);
  PlainModelHyperParams csvWithRandom;
  csvWithRandom.setInitRandomWeights(true);
  PlainModelHyperParams trainable;
  trainable.setTrainable(true);
  const std::string centroids = "1,2\n3,4\n";
  struct Case
  {
    PlainModelHyperParams hp;
    std::vector<std::shared_ptr<std::istream>> streams;
    std::vector<std::string> names;
    std::string message;  // exact, or the end of an assertion's message
    bool assertion;
  };
  // The stream cases each break one rule. Without a stream, the default parameters lack both the
  // feature count and the random flag, and the message names the count, so the count is checked
  // first. A name without an extension leaves an empty place in the message, hence its two spaces
  // in a row.
  const std::vector<Case> cases = {
      {PlainModelHyperParams(), {text(centroids)}, {"c.json"},
       "KMeans initialization: expecting CSV file/stream, .json given", false},
      {PlainModelHyperParams(), {text(centroids), text(centroids)}, {"c.csv", "d.csv"},
       "KMeans initialization takes no more than one file/stream, 2 were given", false},
      {PlainModelHyperParams(), {text(centroids)}, {"noextension"},
       "KMeans initialization: expecting CSV file/stream,  given", false},
      {random, {}, {}, "hyperParams.initRandomWeights()", true},
      {PlainModelHyperParams(), {}, {}, "hyperParams.numberOfFeatures() > 0", true},
      {csvWithCenters, {text(centroids)}, {"c.csv"}, "hyperParams.numCenters() == -1", true},
      {csvWithRandom, {text(centroids)}, {"c.csv"}, "!hyperParams.initRandomWeights()", true},
      {trainable, {text(centroids)}, {"c.csv"}, "!hyperParams.trainable()", true},
  };
  for (const Case& c : cases) {
    KMeansPlain model;
    // An assertion's message has more text in front of the condition, so only its end is compared;
    // the other refusals are compared whole.
    if (c.assertion)
      EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { model.init(c.hp, c.streams, c.names); }),
                           "Assertion failed: " + c.message))
          << c.message;
    else
      EXPECT_EQ(messageOf<std::runtime_error>([&] { model.init(c.hp, c.streams, c.names); }), c.message);
    // Whichever check refuses, the model must not count as initialised afterwards.
    EXPECT_FALSE(model.isInitialized());
  }
}

TEST(KMeansPlainTest, ExtensionComparisonIsExact)
{
  // A stream named in capitals reaches the model, which refuses it; a file so named is refused by the base
  // before it is opened.
  KMeansPlain fromStream;
  // The extension is compared with its case and quoted back as given, so .CSV is not taken for
  // .csv.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { fromStream.init(PlainModelHyperParams(), {text("1,2\n")}, {"c.CSV"}); }),
            "KMeans initialization: expecting CSV file/stream, .CSV given");
  EXPECT_FALSE(fromStream.isInitialized());
  KMeansPlain fromFile;
  EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>(
                            [&] { fromFile.initFromFiles(PlainModelHyperParams(), {"c.CSV"}); }),
                        "has a name with invalid file extension"));
  EXPECT_FALSE(fromFile.isInitialized());
}

TEST(KMeansPlainTest, FailedCsvLeavesTheModelToInitializeAgain)
{
  // The second row has one value where the first has two, so the failure comes after a good row
  // has already been met.
  KMeansPlain model;
  EXPECT_TRUE(HasSubstr(errorOf([&] {
                          model.init(PlainModelHyperParams(), {text("1,2\n3\n")}, {"c.csv"});
                        }),
                        "Illegal CSV file: all rows must have the same number of columns"));
  EXPECT_FALSE(model.isInitialized());
  // Still the value for not set: nothing of the readable first row may remain, or the second init
  // would start from a half-filled model.
  EXPECT_EQ(model.getNumCenters(), -1);
  // The same object is used again with a new stream, and its two rows give two centroids.
  model.init(PlainModelHyperParams(), {text("1,2\n3,4\n")}, {"c.csv"});
  EXPECT_EQ(model.getNumCenters(), 2);
}

TEST(KMeansPlainTest, InputShapeChecks)
{
  // predict runs the framework's shape check before the model's own, so the latter can only be
  // reached by calling predictImpl directly, which the probe makes public.
  const auto model = std::make_shared<KMeansPlainProbe>();
  model->setCentroids(matrixOf({{0, 0}, {2, 0}}));
  // Two dimensions, as required, but three features against the two of the centroids.
  const auto wrongWidth = std::make_shared<DoubleTensor>(std::vector<int>{5, 3});
  // The framework's shape check speaks first.
  EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { model->predict({wrongWidth}); }),
                        "Expecting shape "));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { model->predictImpl({wrongWidth}); }),
            "KMeansPlain expects inputs of shape [batch,2]Received tensor with shape " +
                wrongWidth->getShapeAsString());
  // The second dimension has the right width of 2, so the number of dimensions is the only thing
  // left to refuse.
  const auto threeDims = std::make_shared<DoubleTensor>(std::vector<int>{5, 2, 2});
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { model->predictImpl({threeDims}); }),
            "KMeansPlain expects a two dimension input tensor. Received tensor with shape " +
                threeDims->getShapeAsString());
  // -1 leaves the batch size open, and dimension 0 is the batch; the feature count 2 comes from
  // the centroids.
  EXPECT_EQ(model->getInputsPlainTensorMetadata().at(0).getShape(), (std::vector<int>{-1, 2}));
  EXPECT_EQ(model->getInputsPlainTensorMetadata().at(0).getBatchDim(), 0);
}

TEST(KMeansPlainTest, SetCentroidsOnceOnlyAndOfTwoDimensions)
{
  KMeansPlain fromCsv;
  fromCsv.init(PlainModelHyperParams(), {text("1,2\n")}, {"c.csv"});
  EXPECT_EQ(messageOf<std::runtime_error>([&] { fromCsv.setCentroids(matrixOf({{0, 0}})); }),
            "KMeansPlain has already been initialized");
  // Feature 1 of centroid 0 is still the 2 of the CSV text. Had the refused call stored its
  // matrix, this would be 0.
  EXPECT_EQ(fromCsv.getCentroids().at(1, 0, 0), 2);

  KMeansPlain fresh;
  // A tensor of one dimension cannot tell centroids from features. The check has to come before
  // the model is marked as initialised, as the next expectation shows.
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { fresh.setCentroids(DoubleTensor({3})); }),
                       "Assertion failed: c.order() == 2"));
  EXPECT_FALSE(fresh.isInitialized());
}

TEST(KMeansPlainTest, FactoryFindsKMeansForOneCentroidFile)
{
  // The hyper-parameters are the defaults and name no model, so the factory has only the streams
  // and their names to choose by.
  const auto model = PlainModel::create(PlainModelHyperParams(),
                                        {kmeansfixtures::stream("centroids.csv")}, {"centroids.csv"});
  const auto kmeans = std::dynamic_pointer_cast<KMeansPlain>(model);
  // The cast gives null for any other kind of model, which would make the next line crash; hence
  // ASSERT and not EXPECT.
  ASSERT_NE(kmeans, nullptr);
  EXPECT_EQ(kmeans->getNumCenters(), 3);
}

TEST(KMeansPlainTest, DebugPrint)
{
  const auto model = fromMatrix({{0, 0}, {2, 0}, {1, 1}});
  std::ostringstream none;
  // At this verbosity not even the title may be written, so the stream stays empty.
  model->debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream out;
  // Only fragments are compared, which leaves the rest of the printout free to change. The counts
  // follow from the matrix: three rows, two columns.
  model->debugPrint("t", VERBOSITY_REGULAR, out);
  EXPECT_TRUE(HasSubstr(out.str(), "KMeansPlain t:"));
  EXPECT_TRUE(HasSubstr(out.str(), "3 centroids with 2 features:\n"));
  EXPECT_TRUE(HasSubstr(out.str(), "Expecting input of shape [batch,2]\n"));
}
