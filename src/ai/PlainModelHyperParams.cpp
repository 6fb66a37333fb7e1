/*
 * Keeps a model's settings as named values behind typed accessors and moves them in and out of
 * JSON and a fixed-order binary form. The constructor declares the scheme and then stores one
 * default per key. JSON and binary loads work on a copy, which replaces the object only after all
 * reading has succeeded. The nested fitHyperParams holds the training set: it takes part in both
 * JSON loads and has its own block inside the binary form. Enumerated settings are stored as text
 * and converted through two tables, but travel as numbers in the binary form. saveBin and
 * readBinFields must be changed together.
 */
#include "ai/PlainModelHyperParams.h"

#include <limits>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"
#include "math/LinearRegressionEstimator.h"

namespace kestrova {

namespace {

// Starts with a space because it is appended to phrases such as "The mu coefficient". Those
// phrases are wrapped in std::string first, since two character pointers cannot be added.
const char* const ARIMA_FORMULA =
    " of the ARIMA model, which has the following formula: x_(t+1) = mu + "
    "sum(phi[i]*x[t-i]) + theta1*e[t] + e_[t+1].";

// The scheme in declaration order (the order in which the constructor stores
// the defaults).
std::vector<JsonParameterMetadata> schemeEntries()
{
  // Each row gives key, type name and description. The key must match the text used by the
  // accessors exactly, and the constructor needs a matching default for a new row.
  return {
      {"debugMode", "bool", "Debug mode."},
      {"verbose", "bool", "Verbosity flag."},
      {"trainable", "bool",
       "Whether the PlainModel object should allow to call fit()."},
      {"initRandomWeights", "bool",
       "Initialize the PlainModel with random weights."},
      {"minRandValue", "double",
       "Minimum random value  in case where random weights are used."},
      {"maxRandValue", "double",
       "Maximum random value  in case where random weights are used."},
      {"sparseRate", "double",
       "Sparse rate  in case where random weights are used."},
      {"numberOfFeatures", "int",
       "Number of features in an input sample. Value of -1 indicates it will be determined by the model file."},
      {"modelSubclass", "string",
       "A named parameter allowing to specify some specific model type, e.g., a specific class of NN architecture."},
      {"logisticRegressionActivation", "string",
       "Activation used in logistic regression."},
      {"negateSigmoidInput", "bool",
       "Whether to negate the input to the Sigmoid activation function."},
      {"numberOfClasses", "int", "numberOfClasses."},
      {"useLinearRegressionEstimator", "bool",
       "Whether to use the linear regression estimator (that provides a closed solution, but is limited to a single feature) when performing linear regression fit, or use gradient descent algorithm."},
      {"linearRegressionDistributionX", "int",
       "The distribution type of X values in linear regression training."},
      {"linearRegressionMinX", "double",
       " The minimum of the values of X in linear regression training with uniform or unknown distribution."},
      {"linearRegressionMaxX", "double",
       "The maximum of the values of X in linear regression training with uniform or unknown distribution."},
      {"linearRegressionMeanX", "double",
       "The mean of the values of X in linear regression training with normal distribution."},
      {"linearRegressionStdX", "double",
       "The standard deviation of the values of X in linear regression training with normal distribution."},
      {"inverseApproximationPrecision", "int",
       "The approximation precision of the linear regression inverse operation."},
      {"p", "int", "The number of past time lags to depend on."},
      {"d", "int", "The number of differentiations"},
      {"q", "int", "The number of past errors to depend on."},
      {"numValuesUsedForPrediction", "int",
       "See ArimaPlain::numValuesUsedForPrediction."},
      {"numSamples", "int", "See ArimaPlain::numSamples."},
      {"mu", "double", std::string("The mu coefficient") + ARIMA_FORMULA},
      {"phi", "vector<double>",
       std::string("The phi coefficients") + ARIMA_FORMULA},
      {"theta1", "double", std::string("The theta1 coefficient") + ARIMA_FORMULA},
      {"varw", "double", std::string("The varw coefficient") + ARIMA_FORMULA},
      {"numCenters", "int", "The number of centers."},
      {"featuresScaleTarget", "double",
       "Controls the scale of the features and thresholds. The features and thresholds will be scaled so they will be in the range  [0, featuresScaleTarget]."},
      {"featuresBinSize", "int",
       "Controls the approximation of the features and thresholds.  The feature values will be approximated to the closest multiple of featuresBinSize. The thresholds will be approximated to the mid-point between the two closest multiples of featuresBinSize."},
      {"gRep", "int",
       "Controls the accuracy of the comparison approximation in XGBoost and DTree prediction. A higher grep increases the accuracy on the account of deeper and slower computation."},
      {"fRep", "int",
       "Controls the accuracy of the comparison approximation in XGBoost and DTree prediction. A higher frep increases the accuracy on the account of deeper and slower computation."},
      {"featureRanges", "double",
       "A vector specifying the minimum and maximum supported values for each feature"},
      {"numberOfCachedNodes", "int",
       "Number of nodes that are shared among trees and their results are cached as an optimization."},
      {"storeThresholds", "bool",
       "If true, XGBoost and DTree will store all thresholds of the model in the user side, in the plain. This has the advantage of making prediction faster and more accurate, on the account of storing additional, possibly sensitive, data in the user side, and requiring the user to do some additional pre-processing. Note that the additional data will be kept in the user side and it will not be exposed to the server at any time."},
      {"roundBeforeStoringThresholds", "bool",
       "In case storeThresholds is true, decides whether the thresholds should be scaled and rounded before they are stored. Turning this flag on makes close thresholds considered the same one, thus reducing runtime on the account of possibly reducing accuracy."},
      {"modelSpecifiedFixedBatchSize", "bool",
       "Indication to whether a model-specified fixed batch size is effective (default: false). With such fixed batch size, the batch size is fixed to the batch size specified in the plain NN model, and future runs of predict with the plain model and the HE model created from it, must provide exactly that much elements per batch. If this flag is turned off, the batch size is dynamic, meaning it can be changed and the HE model can be optimized for any batch size desired, but in this case the batch dimension must not be changed, manipulated or involved in operations by the NN in any way."},
      {"plainPolyActivationCoeffsInEncryptedNn", "bool",
       "An indication to whether the coefficients of a polynomial activation function of an encrypted NN should remain exposed in a plaintext form and not be encrypted. May often result in improved performance. Not relevant for non-encrypted NN."},
      {"plainBatchNormInEncryptedNn", "bool",
       "An indication to whether the batch normalization constants of an encrypted NN should remain exposed in a plaintext form and not be encrypted. May often result in improved performance. Not relevant for non-encrypted NN."},
      {"generationCount", "int", "How many tokens to generate."},
      {"amlDelta", "double",
       "The weight of the risk of the other banks in the evaluation of the risks of the next iteration."},
      {"amlIterations", "int", "The number of iterations in the AML model."},
      {"numAccounts", "int", "The combined number of accounts at all banks."},
  };
}

// Text table of an enumerated key, searched from the first row down; the
// first row is the fallback for a stored text that matches no row.
template <typename E>
using TextTable = std::vector<std::pair<E, const char*>>;

// The row order carries meaning: with NO_ACTIVATION first, a stored text that fits none of the
// five rows reads back as NO_ACTIVATION. The texts are what the setter stores, so changing one
// makes sets stored with the old text fall back to that first row.
const TextTable<LRActivationType>& activationTable()
{
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ guarantees that concurrent first calls build it once.
  static const TextTable<LRActivationType> table{
      {NO_ACTIVATION, "none"},
      {SIGN, "sign"},
      {SIGMOID_POLY_3, "sigmoid_poly_3_approximation"},
      {SIGMOID_POLY_7, "sigmoid_poly_7_approximation"},
      {SIGMOID_POLY_9, "sigmoid_poly_9_approximation"},
  };
  return table;
}

// Same scheme as activationTable, with LR_UNKNOWN_DISTRIBUTION as the fallback. The fallback
// differs from the constructor's default, which is uniform, so an unmatched text does not bring
// the default back.
const TextTable<LRDistribution>& distributionTable()
{
  static const TextTable<LRDistribution> table{
      {LR_UNKNOWN_DISTRIBUTION, "unknown"},
      {LR_UNIFORM_DISTRIBUTION, "uniform"},
      {LR_NORMAL_DISTRIBUTION, "normal"},
  };
  return table;
}

// The text of value in the table (which lists every enumerator); a value
// outside the enumeration is refused, with the setter's name, before
// anything is stored.
template <typename E>
const char* textOf(const TextTable<E>& table,
                   const EnumRange<E>& range,
                   E value,
                   const char* setter)
{
  // Must come before the search: without it, a number cast to the enumeration, as readBinFields
  // does, could miss every row and be stored quietly as the first row's text.
  range.check(value, setter);
  for (const auto& row : table)
    if (row.first == value)
      return row.second;
  // Reached only by a value that passes the range check but has no row. A new enumerator therefore
  // needs its own row, or it would be stored as the first one.
  return table.front().second;
}

// Starting value of mu, theta1 and varw. NaN compares unequal even to itself, so code that looks
// for this default needs std::isnan, not ==. It is a compile-time constant, so it is also ready
// for objects built during static initialisation.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Refuses, with the field's name, a length or count that loadBin would refuse.
void checkWritable(const std::string& field, size_t size, size_t maximum)
{
  // The maximum itself is accepted: with a maximum of 10, a size of 10 passes and 11 throws.
  if (size > maximum)
    throw std::invalid_argument(
        "PlainModelHyperParams::saveBin - " + field + " holds " +
        std::to_string(size) + ", more than the " + std::to_string(maximum) +
        " that can be saved and loaded back");
}

} // namespace

// The scheme is in place before the body stores the first default. The calls below cover every key
// of schemeEntries in the same order; the order of the stored keys depends on keeping both lists
// aligned.
PlainModelHyperParams::PlainModelHyperParams() : scheme_(schemeEntries())
{
  // Stored by its literal key, which must match the one debugMode() reads; generationCount further
  // down is handled in the same way.
  setBool("debugMode", false);
  setVerbose(false);
  setTrainable(false);
  setInitRandomWeights(false);
  setMinRandValue(-0.5);
  setMaxRandValue(0.5);
  setSparseRate(0.0);
  setNumberOfFeatures(-1);
  setModelSubclass("");
  // Goes through the table, so the stored value is the text "sigmoid_poly_9_approximation" and not
  // the enumerator's number.
  setLogisticRegressionActivation(SIGMOID_POLY_9);
  setNegateSigmoidInput(false);
  setNumberOfClasses(2);
  setUseLinearRegressionEstimator(true);
  // Stores "uniform". According to the scheme, the minimum and maximum below (0 and 1) belong to
  // this choice, while the mean and standard deviation (0 and 1) apply to the normal distribution.
  setLinearRegressionDistributionX(LR_UNIFORM_DISTRIBUTION);
  setLinearRegressionMinX(0.0);
  setLinearRegressionMaxX(1.0);
  setLinearRegressionMeanX(0.0);
  setLinearRegressionStdX(1.0);
  setInverseApproximationPrecision(5);
  setP(1);
  setD(0);
  setQ(1);
  setNumValuesUsedForPrediction(-1);
  setNumSamples(-1);
  // A real coefficient of 0 stays distinguishable from this starting value, which it would not be
  // if the default were 0.
  setMu(NaN);
  setPhi({});
  setTheta1(NaN);
  setVarw(NaN);
  setNumCenters(-1);
  setFeaturesScaleTarget(500.0);
  setFeaturesBinSize(4);
  setGRep(3);
  setFRep(1);
  setFeatureRanges({});
  setNumberOfCachedNodes(10);
  setStoreThresholds(false);
  setRoundBeforeStoringThresholds(false);
  setModelSpecifiedFixedBatchSize(false);
  setPlainPolyActivationCoeffsInEncryptedNn(false);
  setPlainBatchNormInEncryptedNn(false);
  setInt("generationCount", 0);
  setAmlDelta(0.5);
  setAmlIterations(1);
  setNumAccounts(0);
}

// Both loads go into a copy, so that a failure of the second leaves the
// training set unchanged too.
void PlainModelHyperParams::load(const std::string& fileName)
{
  // Starts from the current values rather than from fresh defaults, so whatever the loads do not
  // overwrite keeps its present setting.
  PlainModelHyperParams loaded(*this);
  loaded.fitHyperParams.JsonBasedParameters::load(fileName);
  // The base class is named explicitly because a plain loaded.load(fileName) would pick this same
  // method again and recurse without end. The same holds for the stream version below.
  loaded.JsonBasedParameters::load(fileName);
  *this = loaded;
}

void PlainModelHyperParams::load(std::istream& in)
{
  PlainModelHyperParams loaded(*this);
  loaded.fitHyperParams.JsonBasedParameters::load(in);
  loaded.JsonBasedParameters::load(in);
  *this = loaded;
}

// Writes the fields one after another with nothing here to label them, so a reader can tell them
// apart only by position. Any field added, removed or moved needs the same change at the same
// place in readBinFields, and data saved earlier will then no longer line up.
void PlainModelHyperParams::saveBin(std::ostream& out) const
{
  // Every value is read (and checked) before the first byte goes out, so a
  // refused set writes nothing.
  const std::string subclass = modelSubclass();
  // The limit is one below the bound that readBinFields passes to readString, so the longest text
  // accepted here has MAX_MODEL_SUBCLASS_LENGTH - 1 characters.
  checkWritable("modelSubclass (characters)", subclass.size(),
                MAX_MODEL_SUBCLASS_LENGTH - 1);
  // Fetched once and reused for the write below, so the vector whose size is checked is the very
  // one that goes out.
  const std::vector<double> phiValues = phi();
  checkWritable("phi (elements)", phiValues.size(), MAX_VECTOR_SIZE);
  const std::vector<std::pair<double, double>> ranges = featureRanges();
  // Counts pairs, not single numbers, to agree with the count that readBinFields checks; a full
  // set therefore holds twice MAX_VECTOR_SIZE doubles.
  checkWritable("featureRanges (pairs)", ranges.size(), MAX_VECTOR_SIZE);

  // Collects everything in memory first, so that an exception from a getter or from the nested
  // saveBin also leaves out untouched.
  std::ostringstream buf;
  BinIoUtils::writeBool(buf, verbose());
  BinIoUtils::writeBool(buf, trainable());
  BinIoUtils::writeBool(buf, initRandomWeights());
  BinIoUtils::writeDouble(buf, minRandValue());
  BinIoUtils::writeDouble(buf, maxRandValue());
  BinIoUtils::writeDouble(buf, sparseRate());
  // The training set writes its own block here, between sparseRate and numberOfFeatures. A change
  // to that block's layout shifts every field after it.
  fitHyperParams.saveBin(buf);
  BinIoUtils::writeInt32(buf, numberOfFeatures());
  BinIoUtils::writeString(buf, subclass);
  // The getter turns the stored text into an enumerator, and its number is written. Renumbering
  // the enumeration thus changes the meaning of saved binary data, while JSON depends on the
  // texts. A text that matches no row is saved as NO_ACTIVATION and comes back as "none".
  BinIoUtils::writeInt32(buf, logisticRegressionActivation());
  BinIoUtils::writeBool(buf, negateSigmoidInput());
  BinIoUtils::writeInt32(buf, numberOfClasses());
  BinIoUtils::writeBool(buf, useLinearRegressionEstimator());
  // Also written as a number, under the same rule: the enumerators of LRDistribution must keep
  // their values for saved data to stay readable.
  BinIoUtils::writeInt32(buf, linearRegressionDistributionX());
  BinIoUtils::writeDouble(buf, linearRegressionMinX());
  BinIoUtils::writeDouble(buf, linearRegressionMaxX());
  BinIoUtils::writeDouble(buf, linearRegressionMeanX());
  BinIoUtils::writeDouble(buf, linearRegressionStdX());
  BinIoUtils::writeInt32(buf, inverseApproximationPrecision());
  BinIoUtils::writeInt32(buf, p());
  BinIoUtils::writeInt32(buf, d());
  BinIoUtils::writeInt32(buf, q());
  BinIoUtils::writeInt32(buf, numValuesUsedForPrediction());
  BinIoUtils::writeInt32(buf, numSamples());
  BinIoUtils::writeDouble(buf, mu());
  BinIoUtils::writeDoubleVector(buf, phiValues);
  BinIoUtils::writeDouble(buf, theta1());
  BinIoUtils::writeDouble(buf, varw());
  BinIoUtils::writeInt32(buf, numCenters());
  BinIoUtils::writeDouble(buf, featuresScaleTarget());
  BinIoUtils::writeInt32(buf, featuresBinSize());
  BinIoUtils::writeInt32(buf, gRep());
  BinIoUtils::writeInt32(buf, fRep());
  // The count precedes the pairs because the reader needs it to know where they end. Ranges {0, 1}
  // and {2, 5} give the count 2 followed by 0, 1, 2, 5.
  BinIoUtils::writeUint64(buf, ranges.size());
  for (const auto& range : ranges) {
    BinIoUtils::writeDouble(buf, range.first);
    BinIoUtils::writeDouble(buf, range.second);
  }
  BinIoUtils::writeBool(buf, modelSpecifiedFixedBatchSize());
  BinIoUtils::writeBool(buf, plainPolyActivationCoeffsInEncryptedNn());
  BinIoUtils::writeBool(buf, plainBatchNormInEncryptedNn());
  BinIoUtils::writeInt32(buf, getInt("generationCount"));
  BinIoUtils::writeDouble(buf, amlDelta());
  BinIoUtils::writeInt32(buf, amlIterations());
  BinIoUtils::writeInt32(buf, numAccounts());
  const std::string bytes = buf.str();
  // The length is passed explicitly because binary fields can contain zero bytes, at which output
  // as a C string would stop.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A read that throws leaves this object as it was, but the stream is not rewound here. debugMode,
// numberOfCachedNodes, storeThresholds and roundBeforeStoringThresholds are not part of the binary
// form, so they keep the values this object had before the load.
void PlainModelHyperParams::loadBin(std::istream& in)
{
  PlainModelHyperParams loaded(*this);
  loaded.readBinFields(in);
  *this = loaded;
}

// Changes the object field by field, so a failure halfway leaves a mixture of old and new values;
// that is why loadBin runs it on a copy. Each read must have the type and position of its
// counterpart in saveBin, since one wrong width misreads everything that follows.
void PlainModelHyperParams::readBinFields(std::istream& in)
{
  setVerbose(BinIoUtils::readBool(in));
  setTrainable(BinIoUtils::readBool(in));
  setInitRandomWeights(BinIoUtils::readBool(in));
  setMinRandValue(BinIoUtils::readDouble(in));
  setMaxRandValue(BinIoUtils::readDouble(in));
  setSparseRate(BinIoUtils::readDouble(in));
  // Must consume exactly what fitHyperParams.saveBin wrote, or numberOfFeatures and all later
  // fields start at the wrong byte.
  fitHyperParams.loadBin(in);
  setNumberOfFeatures(BinIoUtils::readInt32(in));
  setModelSubclass(BinIoUtils::readString(in, MAX_MODEL_SUBCLASS_LENGTH));
  // The cast accepts any number; it is the setter's range check that refuses one outside the
  // enumeration and so makes the whole load fail. The distribution below relies on the same check.
  setLogisticRegressionActivation(
      static_cast<LRActivationType>(BinIoUtils::readInt32(in)));
  setNegateSigmoidInput(BinIoUtils::readBool(in));
  setNumberOfClasses(BinIoUtils::readInt32(in));
  setUseLinearRegressionEstimator(BinIoUtils::readBool(in));
  setLinearRegressionDistributionX(
      static_cast<LRDistribution>(BinIoUtils::readInt32(in)));
  setLinearRegressionMinX(BinIoUtils::readDouble(in));
  setLinearRegressionMaxX(BinIoUtils::readDouble(in));
  setLinearRegressionMeanX(BinIoUtils::readDouble(in));
  setLinearRegressionStdX(BinIoUtils::readDouble(in));
  setInverseApproximationPrecision(BinIoUtils::readInt32(in));
  setP(BinIoUtils::readInt32(in));
  setD(BinIoUtils::readInt32(in));
  setQ(BinIoUtils::readInt32(in));
  setNumValuesUsedForPrediction(BinIoUtils::readInt32(in));
  setNumSamples(BinIoUtils::readInt32(in));
  setMu(BinIoUtils::readDouble(in));
  // Uses the same bound that saveBin checks, so a vector that could be saved is not refused here
  // for its length.
  setPhi(BinIoUtils::readDoubleVector(in, MAX_VECTOR_SIZE));
  setTheta1(BinIoUtils::readDouble(in));
  setVarw(BinIoUtils::readDouble(in));
  setNumCenters(BinIoUtils::readInt32(in));
  setFeaturesScaleTarget(BinIoUtils::readDouble(in));
  setFeaturesBinSize(BinIoUtils::readInt32(in));
  setGRep(BinIoUtils::readInt32(in));
  setFRep(BinIoUtils::readInt32(in));
  // The count is bounded before reserve uses it, so a damaged count fails here instead of
  // requesting a huge block of memory.
  const unsigned long numRanges = BinIoUtils::readSizeTChecked(in, static_cast<size_t>(MAX_VECTOR_SIZE));
  std::vector<std::pair<double, double>> ranges;
  ranges.reserve(numRanges);
  for (unsigned long i = 0; i < numRanges; ++i) {
    // Read into two named values because C++ does not fix the order in which function arguments
    // are evaluated; with both reads inside emplace_back, minimum and maximum could be swapped.
    const double minimum = BinIoUtils::readDouble(in);
    const double maximum = BinIoUtils::readDouble(in);
    ranges.emplace_back(minimum, maximum);
  }
  setFeatureRanges(ranges);
  setModelSpecifiedFixedBatchSize(BinIoUtils::readBool(in));
  setPlainPolyActivationCoeffsInEncryptedNn(BinIoUtils::readBool(in));
  setPlainBatchNormInEncryptedNn(BinIoUtils::readBool(in));
  setInt("generationCount", BinIoUtils::readInt32(in));
  setAmlDelta(BinIoUtils::readDouble(in));
  setAmlIterations(BinIoUtils::readInt32(in));
  setNumAccounts(BinIoUtils::readInt32(in));
}

// Stands alone because the macro below would define a setter along with the getter.
bool PlainModelHyperParams::debugMode() const
{
  return getBool("debugMode");
}

// Getter and setter of a key whose value type has a typed accessor in
// JsonBasedParameters (Bool, Int, Double, String).
#define KESTROVA_HYPER_PARAM(Type, Kind, key, Setter)                          \
  Type PlainModelHyperParams::key() const { return get##Kind(#key); }          \
  void PlainModelHyperParams::Setter(Type value) { set##Kind(#key, value); }

// This line expands to verbose(), which returns getBool("verbose"), and setVerbose(value), which
// calls setBool("verbose", value). The method name itself becomes the key, so renaming a getter
// also renames its key: the scheme row must follow, and JSON written with the old name no longer
// matches. The generated setters add no range check and do not compare related values, such as
// minRandValue with maxRandValue.
KESTROVA_HYPER_PARAM(bool, Bool, verbose, setVerbose)
KESTROVA_HYPER_PARAM(bool, Bool, trainable, setTrainable)
KESTROVA_HYPER_PARAM(bool, Bool, initRandomWeights, setInitRandomWeights)
KESTROVA_HYPER_PARAM(bool, Bool, negateSigmoidInput, setNegateSigmoidInput)
KESTROVA_HYPER_PARAM(bool, Bool, useLinearRegressionEstimator,
                     setUseLinearRegressionEstimator)
KESTROVA_HYPER_PARAM(bool, Bool, storeThresholds, setStoreThresholds)
KESTROVA_HYPER_PARAM(bool, Bool, roundBeforeStoringThresholds,
                     setRoundBeforeStoringThresholds)
KESTROVA_HYPER_PARAM(bool, Bool, modelSpecifiedFixedBatchSize,
                     setModelSpecifiedFixedBatchSize)
KESTROVA_HYPER_PARAM(bool, Bool, plainPolyActivationCoeffsInEncryptedNn,
                     setPlainPolyActivationCoeffsInEncryptedNn)
KESTROVA_HYPER_PARAM(bool, Bool, plainBatchNormInEncryptedNn,
                     setPlainBatchNormInEncryptedNn)

KESTROVA_HYPER_PARAM(int, Int, numberOfFeatures, setNumberOfFeatures)
KESTROVA_HYPER_PARAM(int, Int, numberOfClasses, setNumberOfClasses)
KESTROVA_HYPER_PARAM(int, Int, inverseApproximationPrecision,
                     setInverseApproximationPrecision)
KESTROVA_HYPER_PARAM(int, Int, p, setP)
KESTROVA_HYPER_PARAM(int, Int, d, setD)
KESTROVA_HYPER_PARAM(int, Int, q, setQ)
KESTROVA_HYPER_PARAM(int, Int, numValuesUsedForPrediction,
                     setNumValuesUsedForPrediction)
KESTROVA_HYPER_PARAM(int, Int, numSamples, setNumSamples)
KESTROVA_HYPER_PARAM(int, Int, numCenters, setNumCenters)
KESTROVA_HYPER_PARAM(int, Int, featuresBinSize, setFeaturesBinSize)
KESTROVA_HYPER_PARAM(int, Int, gRep, setGRep)
KESTROVA_HYPER_PARAM(int, Int, fRep, setFRep)
KESTROVA_HYPER_PARAM(int, Int, numberOfCachedNodes, setNumberOfCachedNodes)
KESTROVA_HYPER_PARAM(int, Int, amlIterations, setAmlIterations)
KESTROVA_HYPER_PARAM(int, Int, numAccounts, setNumAccounts)

KESTROVA_HYPER_PARAM(double, Double, minRandValue, setMinRandValue)
KESTROVA_HYPER_PARAM(double, Double, maxRandValue, setMaxRandValue)
KESTROVA_HYPER_PARAM(double, Double, sparseRate, setSparseRate)
KESTROVA_HYPER_PARAM(double, Double, linearRegressionMinX,
                     setLinearRegressionMinX)
KESTROVA_HYPER_PARAM(double, Double, linearRegressionMaxX,
                     setLinearRegressionMaxX)
KESTROVA_HYPER_PARAM(double, Double, linearRegressionMeanX,
                     setLinearRegressionMeanX)
KESTROVA_HYPER_PARAM(double, Double, linearRegressionStdX,
                     setLinearRegressionStdX)
KESTROVA_HYPER_PARAM(double, Double, mu, setMu)
KESTROVA_HYPER_PARAM(double, Double, theta1, setTheta1)
KESTROVA_HYPER_PARAM(double, Double, varw, setVarw)
KESTROVA_HYPER_PARAM(double, Double, featuresScaleTarget,
                     setFeaturesScaleTarget)
KESTROVA_HYPER_PARAM(double, Double, amlDelta, setAmlDelta)

#undef KESTROVA_HYPER_PARAM

std::string PlainModelHyperParams::modelSubclass() const
{
  return getString("modelSubclass");
}

// Written out because the macro would take the string by value; setPhi and setFeatureRanges
// likewise take constant references.
void PlainModelHyperParams::setModelSubclass(const std::string& value)
{
  setString("modelSubclass", value);
}

// Compares the stored text with each row from the top and returns the first match. Storing SIGN
// writes "sign", which matches the second row and gives SIGN back; a text such as "relu" runs
// through all five rows and ends at NO_ACTIVATION without an error.
LRActivationType PlainModelHyperParams::logisticRegressionActivation() const
{
  const auto& table = activationTable();
  for (const auto& row : table)
    if (storedStringEquals("logisticRegressionActivation", row.second))
      return row.first;
  return table.front().first;
}

// An invalid value throws while the argument is still being computed, before setString runs, so
// the previous setting survives.
void PlainModelHyperParams::setLogisticRegressionActivation(
    LRActivationType value)
{
  setString("logisticRegressionActivation",
            textOf(activationTable(), LR_ACTIVATION_TYPE_RANGE, value,
                   "PlainModelHyperParams::setLogisticRegressionActivation"));
}

// Works like logisticRegressionActivation(): "normal" is found in the third row, and a text
// without a row yields LR_UNKNOWN_DISTRIBUTION instead of an exception.
LRDistribution PlainModelHyperParams::linearRegressionDistributionX() const
{
  const auto& table = distributionTable();
  for (const auto& row : table)
    if (storedStringEquals("linearRegressionDistributionX", row.second))
      return row.first;
  return table.front().first;
}

void PlainModelHyperParams::setLinearRegressionDistributionX(
    LRDistribution value)
{
  setString("linearRegressionDistributionX",
            textOf(distributionTable(), LR_DISTRIBUTION_RANGE, value,
                   "PlainModelHyperParams::setLinearRegressionDistributionX"));
}

// Returns a separate vector, so changing the result does not alter the stored coefficients; setPhi
// is needed for that.
std::vector<double> PlainModelHyperParams::phi() const
{
  return getDoubleArray("phi");
}

void PlainModelHyperParams::setPhi(const std::vector<double>& value)
{
  setDoubleArray("phi", value);
}

std::vector<std::pair<double, double>> PlainModelHyperParams::featureRanges()
    const
{
  return getDoublePairArray("featureRanges");
}

// Replaces the whole list at once. Each pair is minimum first, then maximum, the order used by the
// binary form; nothing here checks that the first is the smaller.
void PlainModelHyperParams::setFeatureRanges(
    const std::vector<std::pair<double, double>>& value)
{
  setDoublePairArray("featureRanges", value);
}

} // namespace kestrova
