#ifndef KESTROVA_AI_PLAINMODELHYPERPARAMS_H_
#define KESTROVA_AI_PLAINMODELHYPERPARAMS_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "ai/FitHyperParams.h"
#include "ai/logistic_regression/LRActivationType.h"
#include "hebase/JsonBasedParameters.h"
#include "hebase/JsonScheme.h"

namespace kestrova {

// Declared with its enumerators in math/LinearRegressionEstimator.h; named
// here without them to keep this header light.
enum LRDistribution : int32_t;

/// The parameter set that every plain model is initialised with and every
/// encrypted model keeps a copy of: the switches and constants of all model
/// families side by side (random weights, logistic and linear regression,
/// ARIMA, k-means, trees and XGBoost, neural networks, text generation, the
/// anti-money-laundering model). Each family reads the keys that concern it.
/// The training parameters are the nested set fitHyperParams.
///
/// 44 keys, all stored from construction on. Getters bear the key's name and
/// read without consulting the scheme; setters are "set" + the key with its
/// first letter in upper case and check the key against the scheme first.
/// The JSON library's type errors ("type must be number, but is boolean")
/// reach the caller unchanged; a getter whose key holds no value fails with
/// "JsonBasedParameters: no value is stored under the key (<key>)".
///
/// The two enumerated keys are stored as text: logisticRegressionActivation
/// as "none", "sign", "sigmoid_poly_3_approximation",
/// "sigmoid_poly_7_approximation" or "sigmoid_poly_9_approximation";
/// linearRegressionDistributionX as "unknown", "uniform" or "normal". A text
/// that matches none reads as the first ("none", "unknown"); a value outside
/// the enumeration is refused by the setter (std::invalid_argument), so
/// loadBin refuses it too.
///
/// The inherited save, parse, help, operator== and debugPrint act on this
/// set only, not on fitHyperParams. A value type; not synchronised.
class PlainModelHyperParams : public JsonBasedParameters
{
public:
  /// Most elements of phi and of featureRanges that loadBin accepts (and
  /// saveBin writes).
  static constexpr int MAX_VECTOR_SIZE = 100000;

  /// Longest modelSubclass that loadBin accepts and saveBin writes, counting
  /// the terminating zero byte of the binary string.
  static constexpr long MAX_MODEL_SUBCLASS_LENGTH = 10240;

  PlainModelHyperParams();

  const JsonScheme& getScheme() const override { return scheme_; }

  /// The training parameters.
  FitHyperParams fitHyperParams;

  /// Merges the JSON file into fitHyperParams and then into this set: each
  /// receives every key of the file (keys outside its scheme are kept as
  /// extra entries). On failure both sets are left unchanged.
  void load(const std::string& fileName);

  /// Reads two lines: the first into fitHyperParams, the second into this
  /// set (see JsonBasedParameters::load(std::istream&)); an empty line leaves
  /// its set unchanged. If the first line fails, the second is not read. On
  /// failure both sets are left unchanged.
  void load(std::istream& in);

  /// Writes the positional binary form (no key names, no version): the
  /// carried keys in their fixed order, with fitHyperParams's form in place.
  /// debugMode, numberOfCachedNodes, storeThresholds and
  /// roundBeforeStoringThresholds are not written. Refuses, before writing
  /// anything, a value of the wrong kind (the JSON library's type error), a
  /// modelSubclass of more than 10239 characters, and a phi or featureRanges
  /// of more than 100000 elements, so that every written form loads back.
  void saveBin(std::ostream& out) const;

  /// Reads the binary form into this set and fitHyperParams; keys without a
  /// field keep their values. On failure both are left unchanged.
  void loadBin(std::istream& in);

  bool debugMode() const;

  bool verbose() const;
  void setVerbose(bool value);
  bool trainable() const;
  void setTrainable(bool value);
  bool initRandomWeights() const;
  void setInitRandomWeights(bool value);
  bool negateSigmoidInput() const;
  void setNegateSigmoidInput(bool value);
  bool useLinearRegressionEstimator() const;
  void setUseLinearRegressionEstimator(bool value);
  bool storeThresholds() const;
  void setStoreThresholds(bool value);
  bool roundBeforeStoringThresholds() const;
  void setRoundBeforeStoringThresholds(bool value);
  bool modelSpecifiedFixedBatchSize() const;
  void setModelSpecifiedFixedBatchSize(bool value);
  bool plainPolyActivationCoeffsInEncryptedNn() const;
  void setPlainPolyActivationCoeffsInEncryptedNn(bool value);
  bool plainBatchNormInEncryptedNn() const;
  void setPlainBatchNormInEncryptedNn(bool value);

  int numberOfFeatures() const;
  void setNumberOfFeatures(int value);
  int numberOfClasses() const;
  void setNumberOfClasses(int value);
  int inverseApproximationPrecision() const;
  void setInverseApproximationPrecision(int value);
  int p() const;
  void setP(int value);
  int d() const;
  void setD(int value);
  int q() const;
  void setQ(int value);
  int numValuesUsedForPrediction() const;
  void setNumValuesUsedForPrediction(int value);
  int numSamples() const;
  void setNumSamples(int value);
  int numCenters() const;
  void setNumCenters(int value);
  int featuresBinSize() const;
  void setFeaturesBinSize(int value);
  int gRep() const;
  void setGRep(int value);
  int fRep() const;
  void setFRep(int value);
  int numberOfCachedNodes() const;
  void setNumberOfCachedNodes(int value);
  int amlIterations() const;
  void setAmlIterations(int value);
  int numAccounts() const;
  void setNumAccounts(int value);

  double minRandValue() const;
  void setMinRandValue(double value);
  double maxRandValue() const;
  void setMaxRandValue(double value);
  double sparseRate() const;
  void setSparseRate(double value);
  double linearRegressionMinX() const;
  void setLinearRegressionMinX(double value);
  double linearRegressionMaxX() const;
  void setLinearRegressionMaxX(double value);
  double linearRegressionMeanX() const;
  void setLinearRegressionMeanX(double value);
  double linearRegressionStdX() const;
  void setLinearRegressionStdX(double value);
  double mu() const;
  void setMu(double value);
  double theta1() const;
  void setTheta1(double value);
  double varw() const;
  void setVarw(double value);
  double featuresScaleTarget() const;
  void setFeaturesScaleTarget(double value);
  double amlDelta() const;
  void setAmlDelta(double value);

  std::string modelSubclass() const;
  void setModelSubclass(const std::string& value);

  LRActivationType logisticRegressionActivation() const;
  void setLogisticRegressionActivation(LRActivationType value);

  LRDistribution linearRegressionDistributionX() const;
  void setLinearRegressionDistributionX(LRDistribution value);

  std::vector<double> phi() const;
  void setPhi(const std::vector<double>& value);

  /// One [minimum, maximum] pair per feature.
  std::vector<std::pair<double, double>> featureRanges() const;
  void setFeatureRanges(const std::vector<std::pair<double, double>>& value);

private:
  // Reads the fields into this set; loadBin runs it on a copy.
  void readBinFields(std::istream& in);

  JsonScheme scheme_;
};

} // namespace kestrova

#endif // KESTROVA_AI_PLAINMODELHYPERPARAMS_H_
