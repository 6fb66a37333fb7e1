/*
 * Tests the hyperparameter sets through their text, binary and accessor forms. A
 * PlainModelHyperParams owns a second set, fitHyperParams, and the two travel together: a stream
 * load takes the training line before the model line, and the model's binary record embeds the
 * training set's bytes. Small helpers turn a set into a string, which the tests then compare, cut
 * short or patch at fixed byte offsets before loading it again. Many refusal cases load into a set
 * that already holds other values, so that a partial update would show. Binary round trips, size
 * limits and truncation come first, followed by file and stream loading, and then the getters,
 * setters and help text.
 */
#include "ai/PlainModelHyperParams.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/FitHyperParams.h"
#include "math/LinearRegressionEstimator.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// Byte offsets in the binary form of a default set (an empty modelSubclass):
// three booleans, three doubles, the 33-byte training set, numberOfFeatures
// and the 5-byte empty string come before the activation.
constexpr size_t ACTIVATION_OFFSET = 3 + 24 + 33 + 4 + 5;
// The activation sits at 3 + 24 + 33 + 4 + 5 = 69, so the distribution is at 79. These offsets fit
// only a record with an empty modelSubclass and no batch size: a stored batch size makes the
// training set 37 bytes instead of 33 and moves everything behind it by 4.
constexpr size_t DISTRIBUTION_OFFSET = ACTIVATION_OFFSET + 4 + 1 + 4 + 1;
// 79 + 4 + 32 + 24 + 8 = 147. A field added, removed or resized earlier in the record shifts this,
// and the tests would then patch the wrong bytes.
constexpr size_t PHI_COUNT_OFFSET = DISTRIBUTION_OFFSET + 4 + 32 + 24 + 8;
// 147 + 4 + 16 + 4 + 8 + 12 = 191. This also relies on phi being empty, so that no element bytes
// stand between its 4-byte count and the fields that follow.
constexpr size_t RANGES_COUNT_OFFSET = PHI_COUNT_OFFSET + 4 + 16 + 4 + 8 + 12;

// Returns the whole record, embedded training set included, as a byte string. It can contain zero
// bytes, so callers use its size and offsets and never treat it as C text.
std::string savedBin(const PlainModelHyperParams& p)
{
  std::ostringstream out;
  p.saveBin(out);
  return out.str();
}

std::string savedBin(const FitHyperParams& p)
{
  std::ostringstream out;
  p.saveBin(out);
  return out.str();
}

// Takes the base class, so one helper serves both the model set and the training set.
std::string savedLine(const JsonBasedParameters& p)
{
  std::ostringstream out;
  p.save(out);
  return out.str();
}

// Overwrites bytes in place and never grows the string, so offset + sizeof(T) must lie within it.
// Copying with memcpy matters because fields are packed: offset 69, for instance, is not a
// multiple of 4, and writing through an int32_t pointer there would be undefined behaviour.
// Callers name T explicitly, since T decides how many bytes are replaced.
template <typename T>
void putRaw(std::string& bytes, size_t offset, T value)
{
  std::memcpy(&bytes[offset], &value, sizeof(T));
}

// Builds expected bytes in the byte order of the machine running the test. The type is spelled out
// at the call because it fixes the width: raw<int32_t>(1) gives 4 bytes and raw<double>(1.0) gives
// 8.
template <typename T>
std::string raw(T value)
{
  std::string s(sizeof(T), '\0');
  std::memcpy(&s[0], &value, sizeof(T));
  return s;
}

// Exposes the exact bit pattern, because a NaN compares unequal even to itself and == could not
// show that it came back unchanged.
uint64_t bitsOf(double d)
{
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Inverse of bitsOf, used to make a NaN whose low bits differ from the usual quiet NaN.
double fromBits(uint64_t b)
{
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// A set whose training keys come from fitLine and model keys from modelLine
// (each one line of JSON, or empty).
PlainModelHyperParams loadedFrom(const std::string& fitLine,
                                 const std::string& modelLine)
{
  PlainModelHyperParams p;
  // An empty fitLine still produces its own line break, so modelLine stays second. Without it the
  // model keys would be read as training keys and refused.
  std::istringstream in(fitLine + "\n" + modelLine + "\n");
  p.load(in);
  return p;
}

// Every carried key set to a value other than its default.
PlainModelHyperParams nonDefaultSet()
{
  // Keys that the binary form leaves out, such as debugMode and numberOfCachedNodes, must stay at
  // their defaults here. loadBin does not restore them, so setting one would make the whole-set
  // comparison after a round trip fail. The values for mu, theta1 and varw are ordinary numbers
  // for a similar reason: NaN is unequal to itself, and the text form would turn it into null.
  PlainModelHyperParams p;
  p.setVerbose(true);
  p.setTrainable(true);
  p.setInitRandomWeights(true);
  p.setMinRandValue(-1.25);
  p.setMaxRandValue(2.5);
  p.setSparseRate(0.75);
  p.fitHyperParams.setNumberOfIterations(7);
  p.fitHyperParams.setNumberOfEpochs(4);
  p.fitHyperParams.setLearningRate(0.03);
  p.fitHyperParams.setFitBatchSize(32);
  p.setNumberOfFeatures(17);
  p.setModelSubclass("resnet-ish");
  p.setLogisticRegressionActivation(SIGN);
  p.setNegateSigmoidInput(true);
  p.setNumberOfClasses(5);
  p.setUseLinearRegressionEstimator(false);
  p.setLinearRegressionDistributionX(LR_NORMAL_DISTRIBUTION);
  p.setLinearRegressionMinX(-3.0);
  p.setLinearRegressionMaxX(3.5);
  p.setLinearRegressionMeanX(0.25);
  p.setLinearRegressionStdX(2.0);
  p.setInverseApproximationPrecision(9);
  p.setP(3);
  p.setD(2);
  p.setQ(4);
  p.setNumValuesUsedForPrediction(11);
  p.setNumSamples(100);
  p.setMu(0.125);
  p.setPhi({0.5, -1.0, 1e-300});
  p.setTheta1(-0.5);
  p.setVarw(4.0);
  p.setNumCenters(6);
  p.setFeaturesScaleTarget(250.0);
  p.setFeaturesBinSize(8);
  p.setGRep(5);
  p.setFRep(2);
  p.setFeatureRanges({{0.0, 1.0}, {-2.0, 5.0}});
  p.setModelSpecifiedFixedBatchSize(true);
  p.setPlainPolyActivationCoeffsInEncryptedNn(true);
  p.setPlainBatchNormInEncryptedNn(true);
  p.setInt("generationCount", 12);
  p.setAmlDelta(0.9);
  p.setAmlIterations(3);
  p.setNumAccounts(1000);
  return p;
}

TEST(FitHyperParamsTest, DefaultSetHoldsNineKeysAndWrites33Bytes)
{
  FitHyperParams f;
  // The scheme knows ten keys while a fresh set stores nine. The tenth is fitBatchSize, which has
  // no entry until it is given a value.
  EXPECT_EQ(f.getScheme().size(), 10u);
  EXPECT_EQ(f.getStoredKeys(),
            (std::vector<std::string>{"inverseBitResolution", "learningRate",
                                      "maxTreeDepth", "numberOfEpochs",
                                      "numberOfIterations", "xgboostLambda",
                                      "xgboostMinChildWeight",
                                      "xgboostMinSplitLoss",
                                      "xgboostTensorsT2"}));
  EXPECT_FALSE(f.fitBatchSize().has_value());
  // int32 1, int32 1, double 0.1, int32 -1, byte 0, int32 8, double 1.0.
  const std::string expected = raw<int32_t>(1) + raw<int32_t>(1) +
                               raw<double>(0.1) + raw<int32_t>(-1) +
                               std::string(1, '\0') + raw<int32_t>(8) +
                               raw<double>(1.0);
  // Comparing the complete string pins field order and widths as well as values: 4 + 4 + 8 + 4 + 1
  // + 4 + 8 = 33 bytes. The single zero byte marks the absent batch size.
  EXPECT_EQ(savedBin(f), expected);
}

TEST(FitHyperParamsTest, BatchSizeIsOptionalInJsonAndBinary)
{
  FitHyperParams f;
  f.setFitBatchSize(32);
  EXPECT_EQ(f.fitBatchSize(), 32);
  EXPECT_TRUE(HasSubstr(savedLine(f), "\"fitBatchSize\":32"));
  const std::string bin = savedBin(f);
  // The 33 bytes of the default record plus a 4-byte batch size. The marker byte is present in
  // both cases, so only the value itself adds length.
  EXPECT_EQ(bin.size(), 37u);

  FitHyperParams loaded;
  std::istringstream in(bin);
  loaded.loadBin(in);
  EXPECT_EQ(loaded.fitBatchSize(), 32);

  // An absent batch size in the record leaves the receiver's as it was.
  FitHyperParams receiver;
  // The receiver needs a value of its own here. With an empty receiver, keeping the old value and
  // clearing it would look the same.
  receiver.setFitBatchSize(64);
  std::istringstream none(savedBin(FitHyperParams()));
  receiver.loadBin(none);
  EXPECT_EQ(receiver.fitBatchSize(), 64);

  // No value removes the key; doing it twice is harmless.
  f.setFitBatchSize(std::nullopt);
  EXPECT_FALSE(f.fitBatchSize().has_value());
  EXPECT_FALSE(f.hasValue("fitBatchSize"));
  EXPECT_FALSE(HasSubstr(savedLine(f), "fitBatchSize"));
  f.setFitBatchSize(std::nullopt);
  EXPECT_EQ(f.getStoredKeys().size(), 9u);
}

TEST(FitHyperParamsTest, KeysWithoutFieldComeBackWithReceiverValues)
{
  FitHyperParams f;
  // These three keys are given non-default values that the record does not carry. The loaded set
  // therefore shows its own defaults, 1.0, 0.0 and 24, rather than 5.0, 0.3 and 30.
  f.setDouble("xgboostMinChildWeight", 5.0);
  f.setDouble("xgboostMinSplitLoss", 0.3);
  f.setInt("inverseBitResolution", 30);
  // Written by the JSON library's conversions: an integer learning rate as a
  // double, a floating epoch count truncated.
  f.setInt("learningRate", 1);
  f.setDouble("numberOfEpochs", 2.9);
  FitHyperParams loaded;
  std::istringstream in(savedBin(f));
  loaded.loadBin(in);
  EXPECT_EQ(loaded.xgboostMinChildWeight(), 1.0);
  EXPECT_EQ(loaded.xgboostMinSplitLoss(), 0.0);
  EXPECT_EQ(loaded.inverseBitResolution(), 24);
  EXPECT_EQ(loaded.learningRate(), 1.0);
  EXPECT_EQ(loaded.numberOfEpochs(), 2);
}

TEST(PlainModelHyperParamsTest, DefaultSetHolds44KeysAndWrites222Bytes)
{
  PlainModelHyperParams p;
  EXPECT_EQ(p.getScheme().size(), 44u);
  std::vector<std::string> schemeKeys;
  for (const auto& entry : p.getScheme().getEntries())
    schemeKeys.push_back(entry.first);
  // Comparing with the scheme's key list shows that every model key has a default entry, unlike
  // the training set, where fitBatchSize starts out missing.
  EXPECT_EQ(p.getStoredKeys(), schemeKeys);
  EXPECT_EQ(p.fitHyperParams.getStoredKeys().size(), 9u);

  EXPECT_EQ(savedBin(p).size(), 222u);
  p.fitHyperParams.setFitBatchSize(32);
  // The embedded training set grows from 33 to 37 bytes, so the model record grows by the same 4,
  // from 222 to 226.
  EXPECT_EQ(savedBin(p).size(), 226u);
}

TEST(PlainModelHyperParamsTest, DefaultsReadBackThroughTheAccessors)
{
  PlainModelHyperParams p;
  EXPECT_FALSE(p.debugMode());
  EXPECT_EQ(p.minRandValue(), -0.5);
  EXPECT_EQ(p.numberOfFeatures(), -1);
  EXPECT_EQ(p.modelSubclass(), "");
  // The accessor yields the enumerator while the set stores a name, so both forms are checked. The
  // same goes for the distribution below.
  EXPECT_EQ(p.logisticRegressionActivation(), SIGMOID_POLY_9);
  EXPECT_EQ(p.getString("logisticRegressionActivation"),
            "sigmoid_poly_9_approximation");
  EXPECT_EQ(p.linearRegressionDistributionX(), LR_UNIFORM_DISTRIBUTION);
  EXPECT_EQ(p.getString("linearRegressionDistributionX"), "uniform");
  EXPECT_TRUE(p.useLinearRegressionEstimator());
  EXPECT_TRUE(std::isnan(p.mu()));
  EXPECT_TRUE(std::isnan(p.theta1()));
  EXPECT_TRUE(std::isnan(p.varw()));
  EXPECT_TRUE(p.phi().empty());
  EXPECT_TRUE(p.featureRanges().empty());
  EXPECT_EQ(p.featuresScaleTarget(), 500.0);
  EXPECT_EQ(p.numberOfCachedNodes(), 10);
  EXPECT_EQ(p.getInt("generationCount"), 0);
  EXPECT_EQ(p.amlDelta(), 0.5);
  EXPECT_EQ(p.fitHyperParams.learningRate(), 0.1);
  // JSON has no NaN: the text form writes null.
  EXPECT_TRUE(HasSubstr(savedLine(p), "\"mu\":null"));
  EXPECT_TRUE(HasSubstr(savedLine(p), "\"varw\":null"));
}

TEST(PlainModelHyperParamsTest, BinaryFormCarriesEveryFieldBack)
{
  const PlainModelHyperParams original = nonDefaultSet();
  PlainModelHyperParams loaded;
  std::istringstream in(savedBin(original));
  loaded.loadBin(in);
  EXPECT_TRUE(loaded == original) << savedLine(loaded) << savedLine(original);
  // The training set is compared through its own member so that a mismatch there is reported
  // separately from the model's keys.
  EXPECT_TRUE(loaded.fitHyperParams == original.fitHyperParams);
  // Reaching the end shows that loadBin consumed exactly the bytes saveBin wrote. Leftover bytes
  // would corrupt the reading of anything stored after the record in the same stream.
  EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
  EXPECT_EQ(loaded.logisticRegressionActivation(), SIGN);
  EXPECT_EQ(loaded.linearRegressionDistributionX(), LR_NORMAL_DISTRIBUTION);
  EXPECT_EQ(loaded.phi(), (std::vector<double>{0.5, -1.0, 1e-300}));
  EXPECT_EQ(loaded.featureRanges(),
            (std::vector<std::pair<double, double>>{{0.0, 1.0}, {-2.0, 5.0}}));
}

TEST(PlainModelHyperParamsTest, NanSurvivesBitForBit)
{
  PlainModelHyperParams p;
  // The low bits 0x123 set this NaN apart from the default one. Had loading replaced it with a
  // fresh quiet NaN, isnan would still hold but the bit comparison below would fail.
  const double payloadNan = fromBits(0x7ff8000000000123ull);
  p.setTheta1(payloadNan);
  PlainModelHyperParams loaded;
  // Starts from a real number, so the NaN found afterwards must have come from the record and not
  // from the receiver's own default.
  loaded.setMu(1.0);
  std::istringstream in(savedBin(p));
  loaded.loadBin(in);
  EXPECT_EQ(bitsOf(loaded.mu()),
            bitsOf(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(bitsOf(loaded.theta1()), 0x7ff8000000000123ull);
  EXPECT_TRUE(std::isnan(loaded.varw()));
}

TEST(PlainModelHyperParamsTest, KeysWithoutFieldKeepReceiverValues)
{
  PlainModelHyperParams p;
  // None of these four keys has a place in the binary record. The loaded set keeps its defaults,
  // for example 10 cached nodes instead of the 20 set here.
  p.setBool("debugMode", true);
  p.setNumberOfCachedNodes(20);
  p.setStoreThresholds(true);
  p.setRoundBeforeStoringThresholds(true);
  PlainModelHyperParams loaded;
  std::istringstream in(savedBin(p));
  loaded.loadBin(in);
  EXPECT_FALSE(loaded.debugMode());
  EXPECT_EQ(loaded.numberOfCachedNodes(), 10);
  EXPECT_FALSE(loaded.storeThresholds());
  EXPECT_FALSE(loaded.roundBeforeStoringThresholds());
}

TEST(PlainModelHyperParamsTest, EnumeratedKeysTravelAsNumbers)
{
  PlainModelHyperParams p;
  // The name relu reads as enumerator 4, the value the accessor also gives for a number or null
  // stored under this key. The record holds that number and not the text.
  p.setString("logisticRegressionActivation", "relu");
  std::string bin = savedBin(p);
  int32_t activation;
  std::memcpy(&activation, &bin[ACTIVATION_OFFSET], 4);
  EXPECT_EQ(activation, 4);

  // A number outside an enumeration is refused, as its setter refuses it,
  // and the set keeps what it held.
  PlainModelHyperParams loaded;
  loaded.setLogisticRegressionActivation(SIGN);
  // The first element spells out the pair type so that the second can be written as plain braces.
  // In the second round the activation in the record is still 4, which is accepted, and only the
  // distribution 5 is refused. The receiver must nevertheless keep SIGN, which shows that fields
  // read before the failure are not applied.
  for (const auto& [offset, value] : {std::pair<size_t, int32_t>{ACTIVATION_OFFSET, 7},
                                      {DISTRIBUTION_OFFSET, 5}}) {
    std::string bad = bin;
    putRaw<int32_t>(bad, offset, value);
    std::istringstream in(bad);
    EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>([&] { loaded.loadBin(in); }),
                          std::to_string(value) + " is not a "));
    EXPECT_EQ(loaded.logisticRegressionActivation(), SIGN);
  }

  // Replaces both numbers with valid ones in the same record. Loading then stores the matching
  // names, since the set holds these keys as text: 1 becomes sigmoid_poly_7_approximation and 2
  // becomes normal.
  putRaw<int32_t>(bin, ACTIVATION_OFFSET, 1);
  putRaw<int32_t>(bin, DISTRIBUTION_OFFSET, 2);
  std::istringstream in2(bin);
  loaded.loadBin(in2);
  EXPECT_EQ(loaded.getString("logisticRegressionActivation"),
            "sigmoid_poly_7_approximation");
  EXPECT_EQ(loaded.getString("linearRegressionDistributionX"), "normal");
}

TEST(PlainModelHyperParamsTest, LoadBinRefusesOversizedRecordsAndKeepsTheSet)
{
  const std::string bin = savedBin(PlainModelHyperParams());
  // One patched count or length. The width selects how many bytes are replaced: the featureRanges
  // count takes 8 bytes, the others 4. Using the wrong width would leave part of the old number in
  // place or spill into the next field.
  struct Case
  {
    size_t offset;
    uint64_t value;
    int width;
    std::string message;
  };
  // The limits are tested one past the edge: 100001 for the two counts and 10241 for the string
  // length. The value -1 is stored as four bytes with all bits set and is reported as -1, so that
  // count is read as signed. The last offset, 64, is the length that precedes the modelSubclass
  // bytes.
  const std::vector<Case> cases{
      {PHI_COUNT_OFFSET, 100001, 4, "100001"},
      {PHI_COUNT_OFFSET, static_cast<uint32_t>(-1), 4, "-1"},
      {RANGES_COUNT_OFFSET, 100001, 8,
       "BinIoUtils::readSizeTChecked() failed: the loaded value (100001) is larger than the specified maximum "
       "(100000)."},
      {3 + 24 + 33 + 4, 10241, 4, "10241"},
  };
  for (const Case& c : cases) {
    std::string bad = bin;
    if (c.width == 4)
      putRaw<uint32_t>(bad, c.offset, static_cast<uint32_t>(c.value));
    else
      putRaw<uint64_t>(bad, c.offset, c.value);
    // A target that differs from the defaults in the record makes a partly applied load visible in
    // the comparison with the copy taken before it.
    PlainModelHyperParams target = nonDefaultSet();
    const PlainModelHyperParams before = target;
    std::istringstream in(bad);
    EXPECT_TRUE(HasSubstr(errorOf([&] { target.loadBin(in); }), c.message))
        << "offset " << c.offset;
    EXPECT_TRUE(target == before);
    EXPECT_TRUE(target.fitHyperParams == before.fitHyperParams);
  }
}

TEST(PlainModelHyperParamsTest, TruncatedRecordLeavesTheSetUnchanged)
{
  const std::string bin = savedBin(PlainModelHyperParams());
  // Tries each length from 0 to 221, so the cut falls on field borders as well as inside fields.
  // The full 222 bytes are left out because that record loads normally.
  for (size_t n = 0; n < bin.size(); ++n) {
    PlainModelHyperParams target = nonDefaultSet();
    const PlainModelHyperParams before = target;
    std::istringstream in(bin.substr(0, n));
    EXPECT_THROW(target.loadBin(in), std::runtime_error) << n << " bytes";
    // ASSERT ends the test at the first damaged set, which avoids reporting the same failure for
    // the many lengths that follow.
    ASSERT_TRUE(target == before) << n << " bytes";
    ASSERT_TRUE(target.fitHyperParams == before.fitHyperParams) << n;
  }
}

TEST(PlainModelHyperParamsTest, SaveBinWritesOnlyWhatLoadsBack)
{
  PlainModelHyperParams p;
  // 10239 characters is the longest name that can be saved. An empty string already takes 5 bytes,
  // 4 for the length and 1 more, so this one is stored with length 10240, the largest the loader
  // accepts; 10241 is refused there.
  p.setModelSubclass(std::string(10239, 'x'));
  PlainModelHyperParams loaded;
  std::istringstream in(savedBin(p));
  loaded.loadBin(in);
  EXPECT_EQ(loaded.modelSubclass(), std::string(10239, 'x'));

  // Each case spoils an otherwise default set in one way and names a part of the expected message.
  struct Case
  {
    std::function<void(PlainModelHyperParams&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases{
      {[](PlainModelHyperParams& s) {
         s.setModelSubclass(std::string(10240, 'x'));
       },
       "modelSubclass (characters) holds 10240, more than the 10239"},
      {[](PlainModelHyperParams& s) {
         s.setPhi(std::vector<double>(100001, 1.0));
       },
       "phi (elements) holds 100001, more than the 100000"},
      {[](PlainModelHyperParams& s) {
         s.setFeatureRanges(std::vector<std::pair<double, double>>(
             100001, {0.0, 1.0}));
       },
       "featureRanges (pairs) holds 100001, more than the 100000"},
      // A value of the wrong kind is refused before anything is written,
      // also when it belongs to a late field or to the training set.
      {[](PlainModelHyperParams& s) { s.setInt("verbose", 1); },
       "type must be boolean, but is number"},
      {[](PlainModelHyperParams& s) { s.setBool("amlDelta", true); },
       "type must be number, but is boolean"},
      {[](PlainModelHyperParams& s) {
         s.fitHyperParams.setBool("xgboostLambda", true);
       },
       "type must be number, but is boolean"},
  };
  for (const Case& c : cases) {
    PlainModelHyperParams s;
    c.spoil(s);
    std::ostringstream out;
    EXPECT_TRUE(HasSubstr(errorOf([&] { s.saveBin(out); }), c.message));
    // Nothing may reach the stream before the whole set has been checked. amlDelta shows this
    // best: it lies near the end of the record, so checking while writing would already have put
    // out the earlier fields.
    EXPECT_TRUE(out.str().empty()) << c.message;
  }

  // Kinds the JSON library converts are written converted.
  PlainModelHyperParams converted;
  // The setter stores 3.7 under an integer key without complaint. The conversion happens on
  // saving, where the fraction is cut off and 3 is written.
  converted.setDouble("numberOfFeatures", 3.7);
  PlainModelHyperParams back;
  std::istringstream in2(savedBin(converted));
  back.loadBin(in2);
  EXPECT_EQ(back.numberOfFeatures(), 3);
}

TEST(PlainModelHyperParamsTest, FileLoadFeedsBothSets)
{
  const auto dir = uniqueScratch("hyperparams");
  const std::string path = (dir / "params.json").string();
  {
    // The inner scope closes the stream, and so flushes the text to disk, before the set opens the
    // same path.
    std::ofstream f(path);
    f << "{\"learningRate\": 0.2, \"verbose\": true, \"mu\": null}";
  }
  PlainModelHyperParams p;
  // Loading by path gives the one JSON object to both sets and accepts keys foreign to either. The
  // stream overload tested next is stricter and refuses a key outside the scheme.
  p.load(path);
  EXPECT_EQ(p.fitHyperParams.learningRate(), 0.2);
  EXPECT_TRUE(p.verbose());
  // Each set keeps the other's key as an extra entry.
  EXPECT_TRUE(p.hasValue("learningRate"));
  EXPECT_TRUE(p.fitHyperParams.hasValue("verbose"));
  // A null read back from text fails a numeric read.
  EXPECT_TRUE(HasSubstr(errorOf([&] { p.mu(); }),
                        "type must be number, but is null"));
}

TEST(PlainModelHyperParamsTest, StreamLoadReadsTheTrainingLineFirst)
{
  PlainModelHyperParams p;
  // verbose belongs to the model set but stands on the training line, so it is refused there. The
  // second line would be valid by itself, yet trainable stays false because the load fails as a
  // whole.
  std::istringstream in("{\"verbose\": true}\n{\"trainable\": true}\n");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { p.load(in); }),
            "JsonBasedParameters::validateKeyInScheme - the given key "
            "(verbose) is not part of the scheme of this JsonBasedParameters "
            "object.");
  EXPECT_FALSE(p.verbose());
  EXPECT_FALSE(p.trainable());

  // A refused second line leaves the training set as it was.
  std::istringstream second("{\"learningRate\": 0.5}\n{\"learningRate\": 1}\n");
  EXPECT_THROW(p.load(second), std::invalid_argument);
  EXPECT_EQ(p.fitHyperParams.learningRate(), 0.1);
  EXPECT_FALSE(p.hasValue("learningRate"));

  const PlainModelHyperParams q = loadedFrom("", "{\"verbose\": true}");
  EXPECT_TRUE(q.verbose());
  EXPECT_TRUE(q.fitHyperParams == FitHyperParams());

  // What save writes, one line per set, loads back.
  const PlainModelHyperParams original = nonDefaultSet();
  std::ostringstream out;
  // The training set has to be written first, because load expects its line first. The reverse
  // order would present model keys to the training scheme and be refused.
  original.fitHyperParams.save(out);
  original.save(out);
  PlainModelHyperParams back;
  std::istringstream lines(out.str());
  back.load(lines);
  EXPECT_TRUE(back.fitHyperParams == original.fitHyperParams);
  EXPECT_EQ(back.phi(), original.phi());
  EXPECT_EQ(back.featureRanges(), original.featureRanges());
}

// What an accessor returns for a stored JSON value: the value as text, or
// "error: " and the message.
template <typename F>
std::string readOrError(F&& read)
{
  try {
    return read();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(HyperParamAccessorsTest, GettersFollowTheValueForms)
{
  using Read = std::function<std::string(const PlainModelHyperParams&)>;
  const Read epochs = [](const PlainModelHyperParams& p) {
    return std::to_string(p.fitHyperParams.numberOfEpochs());
  };
  const Read rate = [](const PlainModelHyperParams& p) {
    return std::to_string(p.fitHyperParams.learningRate());
  };
  // Keeps a missing batch size, shown as "empty", apart from a stored null, which makes the
  // accessor throw.
  const Read batch = [](const PlainModelHyperParams& p) {
    auto b = p.fitHyperParams.fitBatchSize();
    return b ? std::to_string(*b) : std::string("empty");
  };
  const Read features = [](const PlainModelHyperParams& p) {
    return std::to_string(p.numberOfFeatures());
  };
  const Read verbose = [](const PlainModelHyperParams& p) {
    return std::string(p.verbose() ? "true" : "false");
  };
  const Read subclass = [](const PlainModelHyperParams& p) {
    return p.modelSubclass();
  };
  const Read phi = [](const PlainModelHyperParams& p) {
    std::string s;
    for (double v : p.phi())
      s += std::to_string(v) + ";";
    return s;
  };
  const Read ranges = [](const PlainModelHyperParams& p) {
    std::string s;
    for (const auto& r : p.featureRanges())
      s += std::to_string(r.first) + "," + std::to_string(r.second) + ";";
    return s;
  };
  const Read activation = [](const PlainModelHyperParams& p) {
    return std::to_string(p.logisticRegressionActivation());
  };
  const Read distribution = [](const PlainModelHyperParams& p) {
    return std::to_string(p.linearRegressionDistributionX());
  };

  struct Case
  {
    std::string fitLine;
    std::string modelLine;
    Read read;
    std::string expected; // the value, or a part of the error
  };
  // The table fixes how lenient reading is. Integers are truncated toward zero, so -2.7 gives -2,
  // and 4294967297, which is 2^32 + 1, wraps to 1 in a 32-bit int. A boolean passes as an integer
  // but not as a double. A range uses its first two numbers and ignores a third, while one with a
  // single number fails at index 1. Unrecognised activation values give 4 and a non-text
  // distribution gives 0, without an error.
  const std::vector<Case> cases{
      {"{\"numberOfEpochs\": 2.7}", "", epochs, "2"},
      {"{\"numberOfEpochs\": -2.7}", "", epochs, "-2"},
      {"{\"numberOfEpochs\": true}", "", epochs, "1"},
      {"{\"numberOfEpochs\": \"3\"}", "", epochs,
       "error: [json.exception.type_error.302] type must be number, but is "
       "string"},
      {"{\"learningRate\": 1}", "", rate, "1.000000"},
      {"{\"learningRate\": true}", "", rate,
       "error: [json.exception.type_error.302] type must be number, but is "
       "boolean"},
      {"{\"learningRate\": null}", "", rate,
       "error: [json.exception.type_error.302] type must be number, but is "
       "null"},
      {"{\"fitBatchSize\": 16.9}", "", batch, "16"},
      {"{\"fitBatchSize\": null}", "", batch,
       "error: [json.exception.type_error.302] type must be number, but is "
       "null"},
      {"", "{\"numberOfFeatures\": 4294967297}", features, "1"},
      {"", "{\"verbose\": 1}", verbose,
       "error: [json.exception.type_error.302] type must be boolean, but is "
       "number"},
      {"", "{\"modelSubclass\": 5}", subclass,
       "error: [json.exception.type_error.302] type must be string, but is "
       "number"},
      {"", "{\"phi\": [0.5, -1, 2]}", phi, "0.500000;-1.000000;2.000000;"},
      {"", "{\"phi\": 0.5}", phi,
       "error: [json.exception.type_error.302] type must be array, but is "
       "number"},
      {"", "{\"featureRanges\": [[0, 1], [-2, 5.5, 9]]}", ranges,
       "0.000000,1.000000;-2.000000,5.500000;"},
      {"", "{\"featureRanges\": [[0, 1], [1]]}", ranges,
       "error: [json.exception.out_of_range.401] array index 1 is out of "
       "range"},
      {"", "{\"featureRanges\": [3]}", ranges,
       "error: [json.exception.type_error.302] type must be array, but is "
       "number"},
      {"", "{\"featureRanges\": [[true, 1]]}", ranges,
       "error: featureRanges[0][0] is not a finite number"},
      {"", "{\"logisticRegressionActivation\": \"sigmoid_poly_7_approximation\"}",
       activation, "1"},
      {"", "{\"logisticRegressionActivation\": \"sigmoid_poly_3_approximation\"}",
       activation, "0"},
      {"", "{\"logisticRegressionActivation\": \"sign\"}", activation, "3"},
      {"", "{\"logisticRegressionActivation\": \"relu\"}", activation, "4"},
      {"", "{\"logisticRegressionActivation\": 2}", activation, "4"},
      {"", "{\"logisticRegressionActivation\": null}", activation, "4"},
      {"", "{\"linearRegressionDistributionX\": \"normal\"}", distribution,
       "2"},
      {"", "{\"linearRegressionDistributionX\": 1}", distribution, "0"},
  };
  for (const Case& c : cases) {
    // Loading itself must accept these values, wrong kinds included. The type is checked only when
    // the accessor reads, and that is why the load stands outside readOrError.
    const PlainModelHyperParams p = loadedFrom(c.fitLine, c.modelLine);
    EXPECT_EQ(readOrError([&] { return c.read(p); }), c.expected)
        << c.fitLine << c.modelLine;
  }
}

TEST(HyperParamAccessorsTest, SettersStoreTheirJsonForm)
{
  PlainModelHyperParams p;
  // A setter replaces a value of any kind.
  p.setString("numberOfFeatures", "x");
  p.setNumberOfFeatures(-1);
  // The trailing comma is part of the match, so a longer number that merely begins with -1 would
  // not pass.
  EXPECT_TRUE(HasSubstr(savedLine(p), "\"numberOfFeatures\":-1,"));
  // The integer -1 becomes a double in the vector and is therefore written as -1.0.
  p.setPhi({0.5, -1});
  EXPECT_TRUE(HasSubstr(savedLine(p), "\"phi\":[0.5,-1.0]"));
  p.setPhi({});
  EXPECT_TRUE(HasSubstr(savedLine(p), "\"phi\":[]"));
  EXPECT_TRUE(p.phi().empty());
  p.setFeatureRanges({{0, 1}, {-2, 5}});
  EXPECT_TRUE(
      HasSubstr(savedLine(p), "\"featureRanges\":[[0.0,1.0],[-2.0,5.0]]"));
  p.setLogisticRegressionActivation(SIGMOID_POLY_3);
  EXPECT_EQ(p.getString("logisticRegressionActivation"),
            "sigmoid_poly_3_approximation");
  // A value outside the enumeration is refused and changes nothing.
  EXPECT_THROW(p.setLogisticRegressionActivation(static_cast<LRActivationType>(9)),
               std::invalid_argument);
  EXPECT_EQ(p.getString("logisticRegressionActivation"),
            "sigmoid_poly_3_approximation");
  p.setLinearRegressionDistributionX(LR_NORMAL_DISTRIBUTION);
  EXPECT_THROW(p.setLinearRegressionDistributionX(static_cast<LRDistribution>(-3)),
               std::invalid_argument);
  EXPECT_EQ(p.getString("linearRegressionDistributionX"), "normal");
  // Infinity is kept in memory as a double and read back unchanged; this does not go through the
  // text form.
  p.setMu(std::numeric_limits<double>::infinity());
  EXPECT_EQ(p.mu(), std::numeric_limits<double>::infinity());
  p.setModelSubclass("a\"b\n");
  EXPECT_EQ(p.modelSubclass(), "a\"b\n");
}

TEST(HyperParamAccessorsTest, HelpPrintsTheDescriptions)
{
  PlainModelHyperParams p;
  std::ostringstream out;
  p.help("mu", out);
  EXPECT_EQ(out.str(),
            "Parameter \"mu\" (double): The mu coefficient of the ARIMA model, "
            "which has the following formula: x_(t+1) = mu + "
            "sum(phi[i]*x[t-i]) + theta1*e[t] + e_[t+1].\n");
  std::ostringstream ranges;
  p.help("featureRanges", ranges);
  EXPECT_EQ(ranges.str(),
            "Parameter \"featureRanges\" (double): A vector specifying the "
            "minimum and maximum supported values for each feature\n");
  std::ostringstream fit;
  p.fitHyperParams.help("fitBatchSize", fit);
  EXPECT_EQ(fit.str(),
            "Parameter \"fitBatchSize\" (int): Size of the batches to be used "
            "when training using stochastic gradient descent. Value of nullopt "
            "indicates training batch size is not applicable or no division "
            "to batches shall be made.\n");
  std::ostringstream all;
  // An empty name prints the help of the whole scheme instead of a single parameter.
  p.help("", all);
  EXPECT_TRUE(HasSubstr(all.str(),
                        "Parameter \"linearRegressionDistributionX\" (int): "
                        "The distribution type of X values in linear "
                        "regression training.\n"));
  EXPECT_TRUE(HasSubstr(all.str(), "Parameter \"phi\" (vector<double>): "));
  // learningRate belongs to the training set's scheme, so the model set refuses it. Its help is
  // reached through fitHyperParams, as for fitBatchSize above.
  EXPECT_THROW(p.help("learningRate", all), std::invalid_argument);
}

} // namespace
} // namespace kestrova
