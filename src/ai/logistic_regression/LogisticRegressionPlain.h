#ifndef KESTROVA_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSIONPLAIN_H_
#define KESTROVA_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSIONPLAIN_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/PlainModel.h"
#include "ai/logistic_regression/LRActivationType.h"
#include "math/DoubleTensor.h"

namespace kestrova {

class H5Parser;

/// Binary logistic regression in the clear and, with the activation
/// NO_ACTIVATION ("none"), linear regression: one output per sample, the
/// activation of the sample's dot product with the weights plus the bias.
///
/// The weights are a tensor [numFeatures, 1, 1] and the bias a tensor
/// [1, 1, 1]. They come from hyper-parameters alone (random weights with
/// "initRandomWeights", zero weights with "trainable"; both need
/// "numberOfFeatures"), from one weights file or stream (".json": the
/// scikit-learn attributes "coef_" and "intercept_"; ".h5": the datasets
/// "weights" [1, n] and "bias" [1, 1]), or from a tensor (initFromTensor).
/// A non-negative "numberOfFeatures" must agree with a weights file.
///
/// Activations on the score z: sigmoid polynomials of degree 3, 7 and 9
/// (FunctionEvaluator's factors and coefficients), the sign (-1, 0 or 1),
/// or none. A "logisticRegressionActivation" text outside the table reads
/// as none, without an error.
///
/// Training (fitImpl) is mini-batch gradient descent on the mean squared
/// error of the activated prediction, the activation's derivative left out:
/// "fitBatchSize" samples per batch (all when absent), "numberOfIterations"
/// batches per epoch, step "learningRate".
///
/// The linear-regression settings ("linearRegressionDistributionX", its
/// minimum, maximum, mean and standard deviation, and
/// "inverseApproximationPrecision") are carried to the encrypted model
/// LogisticRegression, whose estimator path uses them.
///
/// A refused initialisation leaves the model's fields as they were. Not
/// synchronised: prediction only reads the model and may run concurrently;
/// initialisation and training need exclusive access.
class LogisticRegressionPlain : public PlainModel
{
public:
  LogisticRegressionPlain();
  ~LogisticRegressionPlain() override;

  std::string getClassName() const override { return "LogisticRegressionPlain"; }

  /// A new, uninitialised LogisticRegression on he.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;

  /// Initialises from the weights w [n, 1, 1] and the bias b. An
  /// uninitialised model first stores hp and reads its settings; an
  /// initialised one keeps them and replaces the weights, the bias and
  /// numFeatures only. Another shape of w throws std::invalid_argument
  /// "Weights should have dimensions of (n, 1, 1)".
  void initFromTensor(const PlainModelHyperParams& hp, const DoubleTensor& w, double b);

  /// Replaces the weights [numFeatures, 1, 1] and the bias by random values
  /// (RandUtils::initRandom: 0 with probability sparseRate, otherwise
  /// uniform in [min, max)), the weights first.
  void initRandomWeights(double min, double max, double sparseRate);
  /// Replaces the weights and the bias by zeros.
  void initZeroWeights();

  /// The activation of x [batch, numFeatures] times the weights plus the
  /// bias, [batch, 1].
  std::shared_ptr<DoubleTensor> computePrediction(
      const std::shared_ptr<const DoubleTensor>& x) const;

  /// Predict mode: one shape [-1, numFeatures]; fit mode: that and the
  /// labels [-1, 1]; batch dimension 0.
  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;

  /// Whether the encrypted model fits a linear regression by the estimator:
  /// activation none, fit mode and "useLinearRegressionEstimator".
  bool isLinearRegressionFitByEstimator() const;

  /// The bias gradient and the weight gradient [numFeatures, 1] of one
  /// batch: (2 / b) times the sum of the residuals, and (2 / b) times the
  /// transposed samples times the residuals (predicted - labels).
  std::pair<double, DoubleTensor> gradient(const DoubleTensor& x,
                                           const DoubleTensor& predicted,
                                           const DoubleTensor& labels) const;

  /// Nothing at VERBOSITY_NONE; otherwise the title, the base block, the
  /// line "numFeatures=<n> activation=<int> numIterations=<i> numEpochs=<e>
  /// learningRate=<r>", then "Weights:" and "Bias: " with the tensors.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  LRActivationType getActivation() const { return activation; }
  /// Copies of the weights and the bias.
  DoubleTensor getWeights() const { return weights; }
  DoubleTensor getBias() const { return bias; }
  int getNumFeatures() const { return numFeatures; }
  LRDistribution getDistributionX() const { return distributionX; }
  double getMinX() const { return minX; }
  double getMaxX() const { return maxX; }
  double getMeanX() const { return meanX; }
  double getStdX() const { return stdX; }
  int getInverseApproximationPrecision() const { return inverseApproximationPrecision; }

protected:
  void doInit(const PlainModelHyperParams& hp,
              const InputStreams& streams,
              const std::vector<std::string>& files) override;
  void doInitFromFiles(const PlainModelHyperParams& hp,
                       const std::vector<std::string>& files) override;
  Outputs predictImpl(const Inputs& inputs) const override;
  void fitImpl(const Inputs& inputs) override;

private:
  // What an initialisation builds before it replaces the model's fields.
  struct State;

  State currentState() const;
  void commit(State&& s);

  // The model's own settings read from hp into s.
  static void initCommonInternal(State& s, const PlainModelHyperParams& hp);
  // Sets s.numFeatures from a loaded count, refusing a contradiction.
  static void updateNumFeatures(State& s, int n, const std::string& source);
  static void readJsonStream(State& s, std::istream& in);
  static void readJsonFile(State& s, const std::string& path);
  static void readHdf5(State& s, const H5Parser& parser);
  static void setFromTensor(State& s, const DoubleTensor& w, double b);
  static void drawRandomWeights(State& s, double min, double max, double sparseRate);
  static void setZeroWeights(State& s);

  DoubleTensor weights;
  DoubleTensor bias;
  int numFeatures = -1;
  LRActivationType activation = NO_ACTIVATION;
  // LR_UNIFORM_DISTRIBUTION (math/LinearRegressionEstimator.h).
  LRDistribution distributionX = static_cast<LRDistribution>(1);
  double minX = 0.0;
  double maxX = 1.0;
  double meanX = 0.0;
  double stdX = 1.0;
  int inverseApproximationPrecision = 5;
};

} // namespace kestrova

#endif // KESTROVA_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSIONPLAIN_H_
