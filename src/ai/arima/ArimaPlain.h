#ifndef KESTROVA_AI_ARIMA_ARIMAPLAIN_H_
#define KESTROVA_AI_ARIMA_ARIMAPLAIN_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ai/PlainModel.h"

namespace kestrova {

/// The ARIMA(p, d, 1) time-series model in the clear:
///   x_(t+1) = mu + sum(phi[i] * x[t-i]) + theta1 * e[t] + e[t+1],
/// e being the one-step prediction errors, on the series differenced d times
/// (d is 0 or 1). Made from hyper-parameters only, never from model files:
/// "p" (1 to 10), "d" (0 or 1), "q" (must be 1), "numValuesUsedForPrediction"
/// (at least 0, no default: it must be given), and either "trainable" with
/// "numSamples" (a fit-mode template for the encrypted model Arima, which
/// estimates the coefficients under HE) or the coefficients "mu", "phi" (p
/// entries), "theta1" and optionally "varw". Training in the clear is not
/// offered.
///
/// Prediction takes one series [n, 1] of at least numValuesUsedForPrediction
/// values, uses all of them, and returns the forecast of the next value as
/// [1, 1]; the working series (after differencing) needs more than p values.
///
/// Initialised once; prediction only reads the model and may run
/// concurrently.
class ArimaPlain : public PlainModel
{
public:
  /// Uninitialised: every number 0, phi empty.
  ArimaPlain();
  ~ArimaPlain() override;

  /// Asserts "p > 0 && p <= 10", "d < 2", "d >= 0" and "q == 1", in this
  /// order.
  void validateParams() const;

  /// mu + sum over i < p of phi[i] * x[index - 1 - i], the AR forecast of
  /// x[index]; asserts "(index >= p) && (index <= x.size())".
  double predictByAr(const std::vector<double>& x, size_t index) const;

  /// In fit mode the base check; otherwise one input of shape
  /// [n, 1] with n at least numValuesUsedForPrediction (std::invalid_argument
  /// "Input has shape <shape>, but expecting at least <n> elements for
  /// prediction").
  void validateInputs(const Inputs& inputs) const override;

  /// [numSamples, 1] in fit mode, [numValuesUsedForPrediction, 1] otherwise,
  /// without batch dimension.
  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  /// A new, uninitialised Arima on he.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "ArimaPlain"; }

  /// Nothing at VERBOSITY_NONE; otherwise the title line, then "mu     = ",
  /// one "phi<i>   = " line per coefficient, "theta1 = " and, when known,
  /// "varw   = ".
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int getP() const { return p; }
  int getD() const { return d; }
  int getQ() const { return q; }
  int getNumValuesUsedForPrediction() const { return numValuesUsedForPrediction; }
  int getNumSamples() const { return numSamples; }
  double getMu() const { return mu; }
  const std::vector<double>& getPhi() const { return phi; }
  double getTheta1() const { return theta1; }
  /// The error variance; NaN when unknown.
  double getErrorVariance() const { return varw; }

protected:
  void doInit(const PlainModelHyperParams& hyperParams,
              const InputStreams& streams,
              const std::vector<std::string>& files) override;
  Outputs predictImpl(const Inputs& inputs) const override;

private:
  int p = 0;
  int d = 0;
  int q = 0;
  int numValuesUsedForPrediction = 0;
  int numSamples = 0;
  double mu = 0;
  std::vector<double> phi;
  double theta1 = 0;
  double varw = 0;
};

} // namespace kestrova

#endif // KESTROVA_AI_ARIMA_ARIMAPLAIN_H_
