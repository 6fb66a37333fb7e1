#ifndef KESTROVA_AI_ARIMA_ARIMA_H_
#define KESTROVA_AI_ARIMA_ARIMA_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "hebase/utils/Printable.h"

namespace kestrova {

class CTile;
class PTile;
class TTShape;

/// The encrypted ARIMA(p, d, 1) model, the twin of ArimaPlain. Its
/// coefficients mu, phi[0..p-1], theta1 and (optionally) varw are tiles:
/// encrypted, or only encoded when the profile says the weights are not
/// encrypted. The input is one series in a single ciphertext tile (tile sizes
/// [slot count, 1], value i in slot i, zeros after it).
///
/// Predict mode: init writes every coefficient into all slots of its tile;
/// the forecast runs the error recursion of ArimaPlain slot-parallel, one
/// multiplication per pass, numValuesUsedForPrediction - d - p + 1 passes,
/// and leaves the forecast in slot numValuesUsedForPrediction of the output
/// (tile sizes and original sizes [slot count, 1]), which must therefore be
/// below the slot count.
///
/// Fit mode: fitImpl estimates the coefficients from one encrypted series of
/// numSamples values by the method of moments, entirely under HE (window
/// means, autocovariances, the extended Yule-Walker equations solved by
/// Cramer's rule, the lag-1 autocorrelation of the AR residuals). Divisions
/// use the positive inverse approximation over [0.01, 2.5] with 10
/// iterations, which nothing checks under encryption: the series must be
/// scaled so that gamma(1) (for p = 1), the residual variance and theta1^2
/// lie in that range, and the linear solver's squared determinant in
/// [0.001, 10]; otherwise the estimates are silently wrong. The estimates end
/// in every slot of their tiles, so a fitted model forecasts as well.
///
/// Saved under the class name "Arima": the model base record, p, d, q
/// (int32), a presence byte of the coefficients and, when present, mu, phi,
/// theta1 as complete saved CTile (encrypted) or PTile objects, a presence
/// byte of varw and varw, then numSamples and numValuesUsedForPrediction
/// (int32). A refused load leaves the model unchanged.
///
/// Prediction is const and may run concurrently; init, fit and loading need
/// exclusive access.
class Arima : public HeModel
{
public:
  /// The bounds and iterations of the inverse approximations of the
  /// estimation.
  static constexpr double INVERSE_LOWER_BOUND = 0.01;
  static constexpr double INVERSE_UPPER_BOUND = 2.5;
  static constexpr int INVERSE_ITERATIONS = 10;

  /// An empty model bound to no context, with the defaults of a model made on one: it is initialised from
  /// model files or streams, which bind the context they create.
  Arima();
  explicit Arima(const HeContext& he);
  ~Arima() override;

  std::string getClassNameImpl() const override { return "Arima"; }

  /// From an ArimaPlain (std::bad_cast for another type); see the class
  /// comment.
  void init(const PlainModel& plainModel,
            const HeProfile& profile,
            const PlainInputs& inputs) override;
  /// One mode "Default": 2 tile dimensions, dimension 1 degenerate, the
  /// required slot count numSamples (fit mode) or numValuesUsedForPrediction.
  std::vector<ModelMode> getModelModes(const PlainModel& plainModel) const override;
  /// The coefficient tiles by chain index.
  std::map<int, int> getUsedTiles() const override;
  /// One output: the forecast in slot numValuesUsedForPrediction.
  COutputs predictImpl(const CInputs& inputs) const override;
  /// Estimates the coefficients from the batch's one series.
  void fitImpl(const CInputs& inputs,
               const std::shared_ptr<TrainingSetMetadata>& metadata) override;
  /// A new, uninitialised ArimaPlain.
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// A new ArimaIoEncoderImpl of this model; requires initialisation.
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  /// An initialised ArimaPlain in predict mode holding slot 0 of every
  /// decrypted coefficient; requires encrypted coefficients.
  std::shared_ptr<PlainModel> decryptDecode() const override;

  using HeModel::predict;
  /// result = the forecast tile of the series tile (see the class comment).
  void predict(CTile& result, const CTile& series) const;

  /// Tile sizes [slot count, 1], original sizes [numSamples or
  /// numValuesUsedForPrediction, 1].
  TTShape getInputShapeHelper() const;
  /// Checks the shape of an input series (two dimensions, its length, one
  /// tile); throws std::invalid_argument, and in fit mode warns on standard
  /// output about a series shorter than p + 30.
  void verifyInput(const TTShape& shape) const;

  void validateParams() const;
  bool isCoefsComputed() const;
  void validateCoeffs(bool validateTheta) const;
  void validatePlainCoeffs(bool validateTheta) const;

  int getP() const { return p; }
  int getD() const { return d; }
  int getQ() const { return q; }
  int getNumSamples() const { return numSamples; }
  int getNumValuesUsedForPrediction() const { return numValuesUsedForPrediction; }
  bool hasVarw() const { return varw != nullptr || varwPlain != nullptr; }

  // ----- The steps of the estimation and of the forecast -----

  /// Fills mu, phi, theta1 and varw from a series tile of n values.
  void computeCoefs(const CTile& series, int n);
  /// tile = window sums of w slots (the next power of two), divided by
  /// numAveragedVals (asserted positive).
  void computeMeanInPlace(CTile& tile, int w, int numAveragedVals) const;
  /// series = its differences taken count times, x[j + 1] - x[j], every slot
  /// from n - count on cleared (n the number of values the series holds).
  void differentiateSeries(CTile& series, int count, int n) const;
  /// p + 1 tiles, entry i holding x[j - i - 1] in slots i + 1 <= j < n.
  std::shared_ptr<std::vector<CTile>> calcSeriesPrefixes(const CTile& series, int n) const;
  /// p + 1 tiles, entry i holding x[j + i + 1] in slots j <= n - 2 - i.
  std::shared_ptr<std::vector<CTile>> calcSeriesSuffixes(const CTile& series, int n) const;
  void computeVar(CTile& var, const CTile& series, const CTile& mean, int w, int numAveragedVals) const;
  void computeCovars(std::vector<CTile>& cov,
                     const CTile& series,
                     const std::vector<CTile>& prefixes,
                     int n) const;
  void computePhis(const std::vector<CTile>& cov, const CTile& var, double lowerBound, double upperBound);
  void computeMu(const CTile& mean);
  /// result = mu + sum phi[i] * prefixes[i], the AR forecast of every slot.
  void predictSeriesByAr(CTile& result, const std::vector<CTile>& prefixes) const;
  void computeTheta(const CTile& series,
                    const std::vector<CTile>& prefixes,
                    const PTile& nullifySlotsPlain,
                    int n,
                    double lowerBound,
                    double upperBound);
  void computeVarw(const std::vector<CTile>& cov, const CTile& var, double lowerBound, double upperBound);

  /// Refuses a model not regularly initialised (one in circuit mode
  /// included): it has no coefficients to write.
  void validateSave() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  // The estimates held in slot 0 only, spread to every slot.
  void spreadSlotZero(CTile& tile) const;
  // A plaintext 0/1 mask of the given ints at the base chain index.
  PTile encodeMask(const std::vector<int>& mask) const;

  int p = 0;
  int d = 0;
  int q = 0;
  std::shared_ptr<CTile> mu;
  std::vector<std::shared_ptr<CTile>> phi;
  std::shared_ptr<CTile> theta1;
  std::shared_ptr<CTile> varw;
  std::shared_ptr<PTile> muPlain;
  std::vector<std::shared_ptr<PTile>> phiPlain;
  std::shared_ptr<PTile> theta1Plain;
  std::shared_ptr<PTile> varwPlain;
  int numSamples = 0;
  int numValuesUsedForPrediction = 0;
  Verbosity verbosity = VERBOSITY_REGULAR;
};

} // namespace kestrova

#endif // KESTROVA_AI_ARIMA_ARIMA_H_
