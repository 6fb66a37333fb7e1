#ifndef KESTROVA_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSION_H_
#define KESTROVA_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/HeModel.h"
#include "ai/logistic_regression/LRActivationType.h"
#include "math/TTShape.h"

namespace kestrova {

class DoubleTensor;
class LinearRegressionEstimator;
class LogisticRegressionPlain;
class TileTensor;

/// The encrypted twin of LogisticRegressionPlain: the weights and the bias
/// as tile tensors (ciphertexts when the profile says the model is
/// encrypted, plaintexts otherwise), prediction on encrypted samples, and
/// training on encrypted samples and labels.
///
/// Three settings of the tile dimensions (n = numFeatures):
///   predict mode: features along dimension 0, samples along 2; samples
///     (batch, n) packed as (n, 1, batch); weights (n, 1, 1) duplicated over
///     dimension 2; the prediction (1, 1, batch).
///   fit mode: features along 2, samples along 0; samples packed as
///     (batch, 1, n) and labels as (batch, 1, 1); weights (1, 1, n)
///     duplicated over dimension 0. Each fitImpl call is one gradient step:
///     weights -= (2 lr / m) sum (p - y) x, bias -= (2 lr / m) sum (p - y).
///   linear-regression estimator (activation none, fit mode and
///     "useLinearRegressionEstimator"): one feature, 2-dimensional layout,
///     samples along 0; fitImpl gathers the (x, y) rows and fitEnd solves
///     the simple linear regression: the weight becomes the slope and the
///     bias the intercept. Weights and bias are empty until then.
/// The bias (1, 1, 1) is duplicated over both dimensions and encoded one
/// chain index below the weights.
///
/// Saved under the class name "LogisticRegression": the model base record,
/// numFeatures, negateSigmoid, dataDimension, batchDimension, activation,
/// the tile layout, the estimator's settings on the estimator path, a
/// presence byte and the weights and bias as complete saved tile tensors.
/// A model whose estimator holds inputs not fitted yet cannot be saved.
/// Loading checks every field against the model's mode (dimensions,
/// activation, layout, the tile sizes and original sizes of the weights and
/// bias, the estimator's settings); a refused load leaves the model as it was.
///
/// Not synchronised: prediction only reads the model; initialisation,
/// training, switching and loading need exclusive access.
class LogisticRegression : public HeModel
{
public:
  /// Most features a loaded model may name.
  static constexpr int32_t MAX_LOADED_FEATURES = 1 << 24;
  /// Largest inverse approximation precision of a loaded estimator.
  static constexpr int32_t MAX_LOADED_INVERSE_PRECISION = 100;

  /// An empty model bound to no context (activation none, no sigmoid negation, 0 features): it is initialised
  /// from model files or streams, which bind the context they create.
  LogisticRegression();
  explicit LogisticRegression(const HeContext& he);
  ~LogisticRegression() override;

  std::string getClassNameImpl() const override { return "LogisticRegression"; }

  /// From a LogisticRegressionPlain (std::bad_cast for another type) and
  /// the profile's tile layout (validateTileLayout); the profile must not
  /// be lazy. Weights other than (n, 1, 1) throw std::invalid_argument
  /// "Weights should have dimensions of (n, 1, 1)".
  void init(const PlainModel& plain,
            const HeProfile& profile,
            const PlainInputs& inputs) override;
  /// One mode: "DEFAULT" (3 tile dimensions, batch dimension 2 for inputs
  /// and outputs) in predict mode; "FITMODE" (3 tile dimensions, inputs
  /// batch dimension 0) in fit mode; "FITMODE" with 2 tile dimensions and
  /// dimension 1 degenerate on the estimator path.
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  /// Weights and bias tiles by chain index; empty on the estimator path
  /// before fitEnd.
  std::map<int, int> getUsedTiles() const override;
  /// The activation of the samples times the weights plus the bias.
  COutputs predictImpl(const CInputs& inputs) const override;
  /// One training step on (samples, labels).
  void fitImpl(const CInputs& inputs,
               const std::shared_ptr<TrainingSetMetadata>& metadata) override;
  /// On the estimator path, fits the gathered batches.
  void fitEnd() override;
  /// A new, uninitialised LogisticRegressionPlain.
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// The plain model of the decrypted weights and bias; a model whose
  /// weights are only encoded throws std::runtime_error.
  std::shared_ptr<PlainModel> decryptDecode() const override;
  /// One batch holding the weights and the bias (shared); fit mode only.
  EncryptedData getEncryptedInternals() const override;
  /// A LogisticRegressionPlain of the decoded weights and bias.
  std::shared_ptr<PlainModel> getPlainModelFromDecodedInternals(
      const PlainInputs& decoded) const override;
  /// Moves a model trained by gradient descent to predict mode; only on a
  /// bootstrappable context.
  void switchToPredictMode() override;

  /// The pair (derivedBias, derivedWeights) of one step on the samples x,
  /// their predictions and their labels.
  std::pair<CTileTensor, CTileTensor> gradient(const CTileTensor& x,
                                               const CTileTensor& predicted,
                                               const CTileTensor& actual,
                                               const double& learningRate) const;

  /// Throws std::invalid_argument unless the layout has 3 dimensions (2 on
  /// the estimator path) that are all incomplete.
  void validateTileLayout(const TTShape& shape) const;
  bool isLinearRegressionFitByEstimator() const;
  /// Whether the weights and bias hold encoded content (asserted equal).
  bool isWeightsAndBiasPacked() const;

  /// A value outside LRActivationType is refused (std::invalid_argument),
  /// as loading refuses it.
  void setActivation(LRActivationType a)
  {
    activation = LR_ACTIVATION_TYPE_RANGE.check(a, "LogisticRegression::setActivation");
  }
  LRActivationType getActivation() const { return activation; }
  bool getNegateSigmoid() const { return negateSigmoid; }
  int getNumFeatures() const { return numFeatures; }
  int getDataDimension() const { return dataDimension; }
  int getBatchDimension() const { return batchDimension; }
  const TTShape& getTileLayout() const { return tileLayout; }
  /// The weights and the bias (CTileTensor or PTileTensor); null before
  /// initialisation.
  std::shared_ptr<const TileTensor> getWeights() const { return weights; }
  std::shared_ptr<const TileTensor> getBias() const { return bias; }

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Refuses what saveImpl cannot write: a model not regularly initialised
  /// (one in circuit mode included), or one whose estimator holds inputs not
  /// fitted yet.
  void validateSave() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  // Asserts the weights, the bias and, on the estimator path, the estimator.
  void validateInitInternal() const;
  CTileTensor& encryptedWeights() const;
  CTileTensor& encryptedBias() const;
  // The tensor metadata of the current setting.
  void fillHeTensorMetadata();
  // The weights or the bias encoded in shape at chainIndex.
  std::shared_ptr<TileTensor> encodeTensor(const DoubleTensor& t,
                                           const TTShape& shape,
                                           int chainIndex) const;
  void trace(const CTileTensor& t, const std::string& title) const;

  int32_t numFeatures = 0;
  Verbosity verbosity = VERBOSITY_NONE;
  bool negateSigmoid = false;
  TTShape tileLayout;
  std::shared_ptr<TileTensor> weights;
  std::shared_ptr<TileTensor> bias;
  LRActivationType activation = NO_ACTIVATION;
  int32_t dataDimension = 0;
  int32_t batchDimension = 2;
  std::shared_ptr<LinearRegressionEstimator> linearRegressionEstimator;
  // Whether the estimator holds inputs that fitEnd has not fitted yet.
  bool estimatorInputsPending = false;
};

} // namespace kestrova

#endif // KESTROVA_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSION_H_
