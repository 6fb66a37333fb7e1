#ifndef KESTROVA_MATH_LINEARREGRESSIONESTIMATOR_H_
#define KESTROVA_MATH_LINEARREGRESSIONESTIMATOR_H_

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/EnumRange.h"
#include "hebase/utils/SaveableBasic.h"
#include "math/CTileTensor.h"

namespace kestrova {

class HeContext;
class DoubleTensor;

/// Declared distribution of the explanatory variable of a linear regression;
/// it bounds the input range of the encrypted inverse of the simple fit.
enum LRDistribution : int32_t
{
  LR_UNKNOWN_DISTRIBUTION = 0,
  LR_UNIFORM_DISTRIBUTION = 1,
  LR_NORMAL_DISTRIBUTION = 2
};

/// Every LRDistribution: what the distribution setter of the
/// hyper-parameters (and so their binary reader) accepts.
inline constexpr EnumRange<LRDistribution> LR_DISTRIBUTION_RANGE(
    "LRDistribution", LR_UNKNOWN_DISTRIBUTION, LR_NORMAL_DISTRIBUTION);

/// Fits a linear regression on encrypted training data and leaves the
/// coefficients encrypted.
///
/// The simple fit (one explanatory variable x) takes tensors of
/// (x, y) rows added with addInput: two dimensions, samples along dimension
/// 0 and the pair along dimension 1 (original size 2, tile size 1). Its one
/// division is an encrypted positive inverse whose input range follows from
/// the declared distribution of x (distributionX, minX, maxX, meanX, stdX).
///
/// The multiple fit takes xTrain (samples x d) and yTrain (samples x 1),
/// each with tile sizes [slot count, 1], solves the normal equations in
/// covariance form with LinearEquationsSolver and puts the intercept and the
/// d weights into phi (each fit replaces what an earlier one left there).
///
/// The saved record holds the seven settings only (44 bytes). The owning
/// model writes the settings directly. Used by one thread at a time; the
/// context and the added inputs must outlive the estimator.
class LinearRegressionEstimator : public SaveableBasic
{
public:
  explicit LinearRegressionEstimator(const HeContext& he);
  ~LinearRegressionEstimator() override;

  /// Nothing at VERBOSITY_NONE; otherwise the title, phi0 and phi1.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  std::streamoff save(std::ostream& out) const override;
  /// Reads the whole record before changing anything.
  std::streamoff load(std::istream& in) override;

  /// Writes text and a line end to standard output when verbosity is at
  /// least level.
  void printByVerbosity(const std::string& text, Verbosity level) const;

  void setInverseApproximationPrecision(int precision);

  /// Two dimensions, dimension 0 of tile size he.slotCount().
  void validateInputShape(const CTileTensor& t) const;
  /// The (xTrain, yTrain) pair of the multiple fit.
  void validateInputs(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;

  /// Encodes and encrypts exactly two plaintext tensors (xTrain, yTrain)
  /// with tile sizes [slot count, 1] at the top of the chain; out is
  /// replaced by them only when both succeeded.
  void encodeEncrypt(
      std::vector<std::shared_ptr<const CTileTensor>>& out,
      const std::vector<std::shared_ptr<const DoubleTensor>>& in) const;

  /// Encodes and encrypts in into out (on out's context) with tile sizes
  /// [slot count, 1] at the top of the chain.
  static void packDoubleTensor(CTileTensor& out, const DoubleTensor& in);

  /// Appends a training tensor of the simple fit ((x, y) along dimension 1).
  void addInput(const std::shared_ptr<const CTileTensor>& t);

  /// phi1 (slope) and phi0 (intercept) from the added inputs.
  void fitSimpleLinearRegression();

  /// phi = intercept, then one weight per explanatory variable.
  void fitMultipleLinearRegression(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs);

  /// The decrypted first element of every tensor of phi, in order.
  std::vector<double> decryptDecodePhi() const;

  /// The input range [lower, upper] of the inverse of the simple fit for n
  /// samples under the declared distribution of x.
  std::pair<double, double> getInverseRange(int n) const;

  /// n rows (x, x*phi1 + phi0 + e): x uniform in [minX, maxX), e standard
  /// normal.
  static DoubleTensor getSimulatedInputsUniformSimpleLR(double phi0,
                                                        double phi1,
                                                        double minX,
                                                        double maxX,
                                                        int numSamples,
                                                        int seed);
  /// n rows (x, x*phi1 + phi0 + e): x normal (meanX, stdX), e standard
  /// normal.
  static DoubleTensor getSimulatedInputsNormalSimpleLR(double phi0,
                                                       double phi1,
                                                       double meanX,
                                                       double stdX,
                                                       int numSamples,
                                                       int seed);
  /// x [n, d] of normal (meanX, stdX) values and y [n, 1] = phi[0] +
  /// sum phi[k] x[k-1] + e, e normal (0, noiseStd); d = phi.size() - 1.
  static void getSimulatedInputsNormalMultipleLR(DoubleTensor& x,
                                                 DoubleTensor& y,
                                                 const std::vector<double>& phi,
                                                 double meanX,
                                                 double stdX,
                                                 int numSamples,
                                                 double noiseStd,
                                                 int seed);

  const CTileTensor& getPhi0() const { return phi0; }
  const CTileTensor& getPhi1() const { return phi1; }
  const std::vector<CTileTensor>& getPhi() const { return phi; }
  int getInverseApproximationPrecision() const
  {
    return inverseApproximationPrecision;
  }

  Verbosity verbosity = VERBOSITY_NONE;
  LRDistribution distributionX = LR_UNIFORM_DISTRIBUTION;
  double minX = 0.0;
  double maxX = 1.0;
  double meanX = 0.0;
  double stdX = 1.0;

private:
  const HeContext& he;
  std::vector<std::shared_ptr<const CTileTensor>> inputs;
  CTileTensor phi0;
  CTileTensor phi1;
  std::vector<CTileTensor> phi;
  int32_t inverseApproximationPrecision = 5;
};

} // namespace kestrova

#endif // KESTROVA_MATH_LINEARREGRESSIONESTIMATOR_H_
