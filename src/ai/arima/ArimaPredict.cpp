// The encrypted ARIMA forecast: the error recursion of ArimaPlain run
// slot-parallel over one ciphertext tile.

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/arima/Arima.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"

namespace kestrova {

HeModel::COutputs Arima::predictImpl(const CInputs& inputs) const
{
  always_assert(inputs.size() == 1);
  if (!isCoefsComputed())
    throw std::runtime_error("coefficients are not computed yet. can not predict.");
  verifyInput(inputs[0]->getShape());
  CTile result(getHeContext());
  predict(result, inputs[0]->getTileByFlatIndex(0));
  const int slots = getHeContext().slotCount();
  // Every slot is declared part of the output, because the forecast sits in slot
  // numValuesUsedForPrediction and not in slot 0. The client-side encoder reads that element after
  // decoding.
  TTShape shape({slots, 1});
  shape.setOriginalSizes({slots, 1}, false);
  return {std::make_shared<CTileTensor>(CTileTensor::createSingleTile(getHeContext(), shape, result))};
}

// The result must be a different tile from series when d > 0, since series is read again after
// result has been written. The forecast ends up in slot numValuesUsedForPrediction; the other
// slots hold intermediate values.
void Arima::predict(CTile& result, const CTile& series) const
{
  validateOwnContext(getHeContext(), result, series);
  if (!isCoefsComputed())
    throw std::runtime_error(
        "Arima::predict - the model is not initialized with weights or wasn't fit().");
  const bool encrypted = getIsEncryptedMode();
  if (encrypted) {
    validateCoeffs(true);
    if (isVerbose()) {
      std::cout << "Running Arima::predict using encrypted coefficients." << std::endl;
      if (getHeContext().hasSecretKey()) {
        mu->debugPrint("mu", VERBOSITY_REGULAR, std::cout);
        for (int i = 0; i < p; ++i)
          phi[i]->debugPrint("phi" + std::to_string(i + 1), VERBOSITY_REGULAR, std::cout);
        theta1->debugPrint("theta1", VERBOSITY_REGULAR, std::cout);
        if (varw)
          varw->debugPrint("varw", VERBOSITY_REGULAR, std::cout);
      }
    }
  } else {
    validatePlainCoeffs(true);
    if (isVerbose()) {
      std::cout << "Running Arima::predict using plain coefficients." << std::endl;
      muPlain->debugPrint("mu", VERBOSITY_REGULAR, std::cout);
      for (int i = 0; i < p; ++i)
        phiPlain[i]->debugPrint("phi" + std::to_string(i + 1), VERBOSITY_REGULAR, std::cout);
      theta1Plain->debugPrint("theta1", VERBOSITY_REGULAR, std::cout);
      if (varwPlain)
        varwPlain->debugPrint("varw", VERBOSITY_REGULAR, std::cout);
    }
  }

  // Works on a copy, because the undifferenced series is needed at the end to turn the forecast
  // difference back into a value.
  CTile x = series;
  int n = numValuesUsedForPrediction;
  if (d > 0) {
    differentiateSeries(x, d, n);
    n -= d;
  }
  CTile resid(getHeContext());
  // The window reaches slot n, whose prefixes hold the values the forecast
  // needs.
  const std::shared_ptr<std::vector<CTile>> prefixesPtr = calcSeriesPrefixes(x, n + 1);
  always_assert(prefixesPtr != nullptr);
  CTile ar(getHeContext());
  predictSeriesByAr(ar, *prefixesPtr);
  // Pass i: slot j = AR(j) + theta1 * (x[j - 1] - slot j - 1 of pass i - 1).
  for (int i = 0; i <= n - p; ++i) {
    result = ar;
    if (!resid.isEmpty()) {
      if (encrypted)
        resid.multiply(*theta1);
      else
        resid.multiplyPlain(*theta1Plain);
      result.add(resid);
    }
    // The last pass needs no new errors. The rotation by -1 moves each error one slot up, next to
    // the value it helps to forecast.
    if (i < n - p) {
      resid = x;
      resid.sub(result);
      resid.rotate(-1);
    }
  }
  // With 6 values and d = 1 the differences fill slots 0 to 4 and their forecast is in slot 5,
  // which is also the slot of the last value of series. The sum is therefore correct in slot 5,
  // and the rotation takes it to slot 6.
  if (d > 0) {
    // The forecast difference plus the last value, moved to slot
    // numValuesUsedForPrediction.
    result.add(series);
    result.rotate(-1);
  }
}

} // namespace kestrova
