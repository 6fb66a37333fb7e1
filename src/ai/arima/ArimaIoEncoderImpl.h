#ifndef KESTROVA_AI_ARIMA_ARIMAIOENCODERIMPL_H_
#define KESTROVA_AI_ARIMA_ARIMAIOENCODERIMPL_H_

#include <string>
#include <vector>

#include "ai/ModelIoEncoderImpl.h"

namespace kestrova {

/// The client-side encoder of Arima. In predict mode it takes one series
/// [n, 1] with n at least numValuesUsedForPrediction, encrypts its last
/// numValuesUsedForPrediction values into the model's input tile, and turns
/// the decoded output (one value per slot) into the forecast [1, 1], the
/// value of slot numValuesUsedForPrediction. In fit mode the series is
/// encrypted as given.
///
/// Saved under the class name "ArimaIoEncoderImpl": the body of the generic
/// encoder, then numValuesUsedForPrediction (int32). A refused load leaves
/// the encoder unchanged.
class ArimaIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// Empty, filled by loading.
  explicit ArimaIoEncoderImpl(const HeContext& he);
  /// From an initialised model.
  ArimaIoEncoderImpl(const HeModel& model, int numValuesUsedForPrediction);
  ~ArimaIoEncoderImpl() override;

  /// Predict mode: one new tensor, the last numValuesUsedForPrediction
  /// values along dimension 0; fit mode: the inputs as given.
  Inputs preprocess(const Inputs& inputs, bool skipScaling) const override;
  /// One [1, 1] tensor holding element numValuesUsedForPrediction of the one
  /// decoded output.
  Inputs postprocess(const Inputs& outputs) const override;
  /// Fit mode: the base check. Predict mode: one shape [n, 1] with n at
  /// least numValuesUsedForPrediction (std::invalid_argument "Input has shape
  /// <shape>, but expecting at least <n> elements for prediction").
  void validateInputShapes(const std::vector<std::vector<int>>& shapes) const override;

  int getNumValuesUsedForPrediction() const { return numValuesUsedForPrediction; }

  std::string getClassNameImpl() const override { return "ArimaIoEncoderImpl"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  int numValuesUsedForPrediction = 0;
};

} // namespace kestrova

#endif // KESTROVA_AI_ARIMA_ARIMAIOENCODERIMPL_H_
