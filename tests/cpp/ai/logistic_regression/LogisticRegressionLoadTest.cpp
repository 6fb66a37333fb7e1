// Saving and loading the encrypted logistic regression: round trips in predict mode, fit mode and on the
// estimator path (before and after fitEnd), the refusal to save gathered batches that are not fitted yet,
// and loads of cut or altered records, which leave the model as it was.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/ModelLoaders.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/logistic_regression/LrFixtures.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::lrfixtures;

namespace {

// The concrete type comes from the record itself, so the cast returns null when the bytes hold
// another kind of object. EXPECT_NE records that failure but does not stop the caller, which is
// why the tests repeat the check with ASSERT_NE before they use the pointer.
std::shared_ptr<LogisticRegression> loadBack(const HeContext& he, const std::string& bytes)
{
  std::istringstream in(bytes);
  auto loaded = std::dynamic_pointer_cast<LogisticRegression>(Saveable::load(he, in));
  EXPECT_NE(loaded, nullptr);
  return loaded;
}

// A one-feature linear model that trains through the estimator, in batches of 4 with two
// iterations. The eight samples of lineData fill exactly those two batches, so the two helpers
// have to change together.
std::shared_ptr<LogisticRegression> estimatorModel(const HeContext& he)
{
  LogisticRegressionPlain plain;
  plain.init(trainable(1, 4, 2, 1, true), {}, {});
  auto model = std::make_shared<LogisticRegression>(he);
  model->encodeEncrypt(plain, profile(he, TTShape({4, 1}), "FITMODE", 0));
  return model;
}

// Eight noiseless points on y = 1 + 2x, with x running from 0 to 0.7. They are encrypted against
// the given model, so they suit models with the same layout and context.
std::shared_ptr<EncryptedData> lineData(const HeModel& model)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{8, 1});
  auto y = std::make_shared<DoubleTensor>(std::vector<int>{8, 1});
  for (int i = 0; i < 8; ++i) {
    x->at(i, 0) = 0.1 * i;
    y->at(i, 0) = 1 + 2 * x->at(i, 0);
  }
  return encryptTrainingSet(model, x, y);
}

// The offset of the model's own body: the saved bytes of a model minus those of its own fields.
size_t ownBodyOffset(const std::string& bytes, size_t ownSize)
{
  // This holds only while the own fields are the last thing in the record. ownSize must not exceed
  // the record's length, or the unsigned subtraction wraps around.
  return bytes.size() - ownSize;
}

} // namespace

// Compares the loaded model with the original in three ways: its getters, its bytes when saved
// again, and its predictions. The byte comparison also covers saved fields that have no getter
// here.
TEST(LogisticRegressionLoadTest, PredictModelLoadsBackAndPredictsTheSame)
{
  const auto he = mockup(32);
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "encoded");
    const auto model = predictModel(*he, *sklearnPlain(SIGMOID_POLY_9), encrypted);
    const std::string bytes = saved(*model);
    const auto loaded = loadBack(*he, bytes);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getActivation(), SIGMOID_POLY_9);
    EXPECT_EQ(loaded->getNumFeatures(), 3);
    EXPECT_EQ(loaded->getUsedTiles(), model->getUsedTiles());
    EXPECT_EQ(saved(*loaded), bytes);
    const auto x = samples();
    const DoubleTensor a = *predictThrough(*model, x);
    const DoubleTensor b = *predictThrough(*loaded, x);
    // The comparison is exact, without a tolerance, because both models run the same operations on
    // the same stored values.
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(a.at(i, 0), b.at(i, 0));
  }
}

// Checks that a model saved before training keeps what training needs, by training the original
// and the copy side by side.
TEST(LogisticRegressionLoadTest, FitModelLoadsBackAndTrainsOn)
{
  const auto he = mockup(16, 60);
  LogisticRegressionPlain plain;
  plain.init(trainable(3, 4, 2, 1, false), {}, {});
  LogisticRegression model(*he);
  // The tile shape 4 x 1 x 4 has 16 entries, the same number that is given to mockup above.
  // Changing one calls for changing the other.
  model.encodeEncrypt(plain, profile(*he, TTShape({4, 1, 4}), "FITMODE", 0));
  auto x = std::make_shared<DoubleTensor>(matrix("gd_samples.csv"));
  auto y = std::make_shared<DoubleTensor>(matrix("gd_labels.csv"));
  const auto data = encryptTrainingSet(model, x, y);
  // The copy has to be taken before either fit call, so that both models start from the same
  // weights.
  const auto loaded = loadBack(*he, saved(model));
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->isFitMode());
  EXPECT_EQ(loaded->getDataDimension(), 2);
  model.fit(*data, nullptr);
  loaded->fit(*data, nullptr);
  // Equal bytes after training mean equal weights, bias and settings. A learning rate or batch
  // size lost in the round trip would make the two results drift apart.
  EXPECT_EQ(saved(*loaded), saved(model));
}

// Walks one model through three states: fresh, holding gathered batches, and fitted. Saving works
// in the first and last and is refused in between, so the order of the steps matters.
TEST(LogisticRegressionLoadTest, EstimatorPathBeforeAndAfterFitEnd)
{
  const auto he = mockup(4, 60);
  const auto model = estimatorModel(*he);
  // Before any batch: no tile tensors are saved, and the loaded model holds empty ones.
  const std::string fresh = saved(*model);
  const auto loadedFresh = loadBack(*he, fresh);
  ASSERT_NE(loadedFresh, nullptr);
  EXPECT_TRUE(loadedFresh->isLinearRegressionFitByEstimator());
  EXPECT_FALSE(loadedFresh->isWeightsAndBiasPacked());
  EXPECT_TRUE(loadedFresh->getUsedTiles().empty());
  EXPECT_EQ(saved(*loadedFresh), fresh);

  // Gathered batches live only in the estimator: saving them unfitted is refused.
  const auto data = lineData(*model);
  // Feeding the batches one by one, without fitEnd, leaves the model in the middle state that the
  // next check needs.
  for (uint64_t b = 0; b < data->getNumBatches(); ++b)
    model->fit(data->getBatch(b).getItems(), nullptr);
  std::ostringstream out;
  EXPECT_EQ(errorOf([&] { model->save(out); }),
            "LogisticRegression: the linear-regression estimator holds inputs that are not fitted yet; call "
            "fitEnd before saving");

  // Solving for the coefficients turns the gathered sums into a packed weights-and-bias tensor.
  // From here on the state can be written out again, which the same save call refused a moment
  // ago.
  model->fitEnd();
  const std::string fitted = saved(*model);
  const auto loadedFitted = loadBack(*he, fitted);
  ASSERT_NE(loadedFitted, nullptr);
  EXPECT_TRUE(loadedFitted->isWeightsAndBiasPacked());
  EXPECT_EQ(loadedFitted->getUsedTiles(), model->getUsedTiles());
  EXPECT_EQ(saved(*loadedFitted), fitted);
}

// Loads every tried prefix of a valid record into a fresh model and expects an exception with no
// trace left behind. A load that assigned members while still reading would fail the checks after
// the throw.
TEST(LogisticRegressionLoadTest, CutRecordsLeaveTheModelAsItWas)
{
  // The record uses the SIGN activation in predict mode, so it carries weights and a bias that a
  // late cut can slice through.
  const auto he = mockup(32);
  const std::string bytes = saved(*predictModel(*he, *sklearnPlain(SIGN)));
  // Every cut inside the body (a stride keeps the test fast; the last bytes are all tried).
  for (size_t cut = 0; cut < bytes.size(); cut += (cut + 200 < bytes.size() ? 37 : 1)) {
    LogisticRegression target(*he);
    std::istringstream in(bytes.substr(0, cut));
    // The base class std::exception is enough here, because the point at which the data runs out
    // decides which error is raised.
    EXPECT_THROW(target.load(in), std::exception) << cut;
    EXPECT_FALSE(target.isInitialized()) << cut;
    EXPECT_EQ(target.getWeights(), nullptr) << cut;
    EXPECT_EQ(target.getNumFeatures(), 0) << cut;
  }
}

// Changes one part of a valid record at a time and expects the load to name that part. The edits
// work on raw byte positions, so they depend on the field order written out below.
TEST(LogisticRegressionLoadTest, AlteredFieldsAreRefused)
{
  const auto he = mockup(32);
  const auto model = predictModel(*he, *sklearnPlain(SIGN));
  const std::string bytes = saved(*model);
  // The own fields follow the base record: numFeatures, negateSigmoid, dataDimension, batchDimension,
  // activation, the tile layout, the presence flag, the weights and the bias.
  std::ostringstream tail;
  BinIoUtils::writeInt32(tail, 3);
  BinIoUtils::writeBool(tail, false);
  BinIoUtils::writeInt32(tail, 0);
  BinIoUtils::writeInt32(tail, 2);
  BinIoUtils::writeInt32(tail, SIGN);
  model->getTileLayout().save(tail);
  BinIoUtils::writeBool(tail, true);
  model->getWeights()->save(tail);
  model->getBias()->save(tail);
  // Guards the offsets used below: if a field is added, removed or reordered in the saved body,
  // the test stops here instead of patching the wrong bytes.
  ASSERT_EQ(bytes.substr(bytes.size() - tail.str().size()), tail.str());
  const size_t own = ownBodyOffset(bytes, tail.str().size());
  // Offsets count from numFeatures: 0 for numFeatures, 4 for the one-byte flag, 5 for
  // dataDimension, 9 for batchDimension and 13 for activation. Replacing four bytes with four
  // keeps the record's length, so the later fields stay in place.
  auto withInt = [&](size_t offset, int32_t v) {
    std::string b = bytes;
    std::ostringstream o;
    BinIoUtils::writeInt32(o, v);
    b.replace(own + offset, 4, o.str());
    return b;
  };
  // The scalar fields and the layout are written unchanged, so the record parses normally and only
  // the shape check on the first tensor can object.
  auto swapped = [&]() {
    // The bias in place of the weights.
    std::ostringstream o;
    BinIoUtils::writeBool(o, true);
    model->getBias()->save(o);
    model->getBias()->save(o);
    std::string b = bytes.substr(0, bytes.size() - tail.str().size());
    std::ostringstream head;
    BinIoUtils::writeInt32(head, 3);
    BinIoUtils::writeBool(head, false);
    BinIoUtils::writeInt32(head, 0);
    BinIoUtils::writeInt32(head, 2);
    BinIoUtils::writeInt32(head, SIGN);
    model->getTileLayout().save(head);
    return b + head.str() + o.str();
  };
  struct Case
  {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // Each value is wrong for a different reason: out of range, at odds with the predict mode, or at
  // odds with the tensors that follow. With four features, for instance, the number itself is
  // legal but the saved weights still have size 3.
  const std::vector<Case> cases = {
      {"negative features", withInt(0, -1),
       "LogisticRegression::loadImpl - the saved number of features (-1) is outside the supported range [0, "
       "16777216]"},
      {"activation 9", withInt(13, 9),
       "LogisticRegression::loadImpl - the saved activation (9) is outside the supported range [0, 4]"},
      {"fit-mode dimensions", withInt(5, 2),
       "LogisticRegression::loadImpl - the saved data and batch dimensions (2, 2) do not match the model's "
       "mode, which uses (0, 2)"},
      {"four features", withInt(0, 4),
       "LogisticRegression::loadImpl - the saved weights does not have the tile layout's tile sizes and "
       "original size 4 in dimension 0"},
      {"the bias as weights", swapped(),
       "LogisticRegression::loadImpl - the saved weights does not have the tile layout's tile sizes and "
       "original size 3 in dimension 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new target per case keeps one refused load from influencing the next.
    LogisticRegression target(*he);
    std::istringstream in(c.bytes);
    EXPECT_EQ(errorOf([&] { target.load(in); }), c.message);
    EXPECT_FALSE(target.isInitialized());
    EXPECT_EQ(target.getWeights(), nullptr);
  }
}

// Puts a well-formed object of the wrong class where a tensor is expected, so the failure comes
// from the type check and not from unreadable data.
TEST(LogisticRegressionLoadTest, OnlyTileTensorsStandForWeights)
{
  const auto he = mockup(32);
  const auto model = predictModel(*he, *sklearnPlain());
  const std::string bytes = saved(*model);
  std::ostringstream weightsAndBias;
  model->getWeights()->save(weightsAndBias);
  model->getBias()->save(weightsAndBias);
  // Weights and bias close the record, so cutting off their combined length leaves a head that
  // ends exactly where the weights begin.
  const std::string head = bytes.substr(0, bytes.size() - weightsAndBias.str().size());
  // A whole model where the weights belong.
  LogisticRegression target(*he);
  std::istringstream in(head + bytes + bytes);
  EXPECT_EQ(errorOf([&] { target.load(in); }),
            "Expected input to contain an object of type TileTensor. Instead found LogisticRegression");
  EXPECT_FALSE(target.isInitialized());
}

TEST(LogisticRegressionLoadTest, NegatedLinearTermFromASavedModel)
{
  // Only a saved body sets negateSigmoid: the prediction is then the activation of -(w.x + b).
  const auto he = mockup(32);
  const auto plain = sklearnPlain(SIGMOID_POLY_3);
  std::string bytes = saved(*predictModel(*he, *plain));
  std::ostringstream tail;
  predictModel(*he, *plain)->getTileLayout().save(tail);
  // negateSigmoid is the byte after numFeatures; the own fields start 13 + 4 bytes before the layout.
  std::ostringstream weightsAndBias;
  // The unmodified record is loaded first to obtain tensors whose saved size can be measured.
  const auto model = loadBack(*he, bytes);
  model->getWeights()->save(weightsAndBias);
  model->getBias()->save(weightsAndBias);
  // Counting back from the end: the two tensors, 1 byte for the presence flag, the layout, then 17
  // bytes for four 4-byte integers and one bool (4 + 1 + 4 + 4 + 4).
  const size_t own = bytes.size() - weightsAndBias.str().size() - 1 - tail.str().size() - 17;
  // Confirms that the computed position holds a false flag before it is overwritten; a wrong
  // offset would most likely show up here.
  ASSERT_EQ(bytes[own + 4], '\0');
  bytes[own + 4] = '\1';
  const auto negated = loadBack(*he, bytes);
  ASSERT_NE(negated, nullptr);
  EXPECT_TRUE(negated->getNegateSigmoid());
  const auto x = samples();
  const DoubleTensor decision = matrix("decision.csv");
  const DoubleTensor got = *predictThrough(*negated, x);
  for (int i = 0; i < 20; ++i) {
    // The score is scaled by 1/8 and its sign flipped before the cubic is applied. A score of 4
    // gives t = -0.5 and a result of 0.5 - 0.60048 + 0.1019525 = 0.0014725, where the model
    // without the flag would give 0.9985275.
    const double t = -0.125 * decision.at(i, 0);
    EXPECT_NEAR(got.at(i, 0), 0.5 + 1.20096 * t - 0.81562 * t * t * t, 1e-9) << i;
  }
  // Saving again must keep the flag, or a second round trip would silently undo the negation.
  EXPECT_EQ(saved(*negated), bytes);
}

// Patches single integers in the estimator's settings and expects each bad value to be reported by
// name.
TEST(LogisticRegressionLoadTest, EstimatorSettingsAreChecked)
{
  const auto he = mockup(4, 60);
  const std::string bytes = saved(*estimatorModel(*he));
  // The estimator's record (verbosity, distribution, four doubles, precision) precedes the presence byte.
  const size_t record = bytes.size() - 1 - 44;
  auto withInt = [&](size_t offset, int32_t v) {
    std::string b = bytes;
    std::ostringstream o;
    BinIoUtils::writeInt32(o, v);
    b.replace(record + offset, 4, o.str());
    return b;
  };
  const std::string prefix = "LogisticRegression::loadImpl - the saved linear-regression estimator has ";
  struct Case
  {
    std::string bytes;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {withInt(0, 7), prefix + "an unknown verbosity (7)"},
           {withInt(4, 3), prefix + "an unknown distribution (3)"},
           {withInt(40, 1 << 30),
            prefix + "an inverse approximation precision (1073741824) outside the supported range [0, 100]"}}) {
    LogisticRegression target(*he);
    std::istringstream in(c.bytes);
    EXPECT_EQ(errorOf([&] { target.load(in); }), c.message);
    EXPECT_FALSE(target.isInitialized());
  }
  // A precision of 9 lies within the range, so the same patching must still load. This shows that
  // the refusals above come from the values and not from the act of editing the record.
  ASSERT_NE(loadBack(*he, withInt(40, 9)), nullptr);
}
