/*
 * Computes the ARIMA forecast in the clear and holds the hyper-parameters and coefficients it
 * needs. Initialisation fills the fields in one of two ways: a fit-mode template with orders and
 * sample count, or a full set of coefficients for prediction. Prediction differences the series if
 * d is 1, runs the error recursion over the whole of it with the help of predictByAr, and then
 * undoes the differencing. Predicting and asking for the input shape both require an initialised
 * model.
 */
#include "ai/arima/ArimaPlain.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "ai/arima/Arima.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

namespace kestrova {

ArimaPlain::ArimaPlain() = default;

ArimaPlain::~ArimaPlain() = default;

void ArimaPlain::validateParams() const
{
  always_assert(p > 0 && p <= 10);
  always_assert(d < 2);
  always_assert(d >= 0);
  always_assert(q == 1);
}

void ArimaPlain::doInit(const PlainModelHyperParams& hyperParams,
                        const InputStreams& streams,
                        const std::vector<std::string>& files)
{
  using std::isnan;
  always_assert(streams.empty());
  always_assert(files.empty());
  always_assert(hyperParams.numValuesUsedForPrediction() >= 0);
  // Read and checked on a copy: a refusal leaves the fields as they were.
  ArimaPlain next;
  next.p = hyperParams.p();
  next.d = hyperParams.d();
  next.q = hyperParams.q();
  next.validateParams();
  next.numValuesUsedForPrediction = hyperParams.numValuesUsedForPrediction();
  // A trainable model takes the orders and the sample count and returns early, so mu, phi, theta1
  // and varw keep the values they had.
  if (hyperParams.trainable()) {
    always_assert(hyperParams.numSamples() >= 0);
    p = next.p;
    d = next.d;
    q = next.q;
    numValuesUsedForPrediction = next.numValuesUsedForPrediction;
    numSamples = hyperParams.numSamples();
    return;
  }
  // NaN coefficients and a phi of the wrong length are refused before the first field is written.
  // varw is not checked, because NaN there means that it is unknown.
  always_assert(!isnan(hyperParams.mu()) && !isnan(hyperParams.theta1()));
  {
    const size_t p = static_cast<size_t>(next.p);
    always_assert(hyperParams.phi().size() == p);
    for (size_t i = 0; i < p; ++i)
      always_assert(!isnan(hyperParams.phi()[i]));
  }
  p = next.p;
  d = next.d;
  q = next.q;
  numValuesUsedForPrediction = next.numValuesUsedForPrediction;
  mu = hyperParams.mu();
  phi = hyperParams.phi();
  theta1 = hyperParams.theta1();
  varw = hyperParams.varw();
}

// The index may equal x.size(), which forecasts the value just after the series. With p = 2, mu =
// 1, phi = {0.5, 0.2}, x = {2, 4} and index 2 the result is 1 + 0.5 * 4 + 0.2 * 2 = 3.4.
double ArimaPlain::predictByAr(const std::vector<double>& x, size_t index) const
{
  {
    const size_t p = static_cast<size_t>(this->p);
    always_assert((index >= p) && (index <= x.size()));
  }
  double res = mu;
  for (size_t i = 0; i < static_cast<size_t>(p); ++i)
    res += phi.at(i) * x[index - 1 - i];
  return res;
}

// With d = 1, p = 1, mu = 0, phi = {0.5}, theta1 = 0.5 and x = {1, 3, 4, 8}, y is {2, 1, 4}. The
// errors are e = 1 - 1 = 0 at y[1] and 4 - 0.5 = 3.5 at y[2]. The forecast difference is 1.75 + 2
// = 3.75, and adding the last value 8 gives 11.75.
PlainModel::Outputs ArimaPlain::predictImpl(const Inputs& inputs) const
{
  validateInit();
  const std::vector<double> x = inputs.at(0)->getFlattened(true);
  std::vector<double> y;
  if (d != 0) {
    for (size_t i = 0; i + 1 < x.size(); ++i)
      y.push_back(x[i + 1] - x[i]);
  } else {
    y = x;
  }
  {
    const int n = static_cast<int>(y.size());
    // Differencing shortens the series by d values, so the minimum length drops by the same
    // amount.
    always_assert(n >= numValuesUsedForPrediction - d);
  }
  {
    // The error recursion starts at y[p].
    const size_t p = static_cast<size_t>(this->p);
    always_assert(y.size() > p);
  }
  const size_t m = y.size();
  // The first error has no predecessor, so it is taken without a theta1 term, as if the error
  // before it were 0.
  double e = y[p] - predictByAr(y, p);
  for (size_t t = p + 1; t < m; ++t)
    e = y[t] - (theta1 * e + predictByAr(y, t));
  double forecast = theta1 * e + predictByAr(y, m);
  if (d == 1)
    forecast += x.back();
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, 1});
  res->at(0) = forecast;
  return {res};
}

void ArimaPlain::validateInputs(const Inputs& inputs) const
{
  if (isFitMode()) {
    PlainModel::validateInputs(inputs);
    return;
  }
  ModelIoEncoder::validateNumInputs(static_cast<int>(inputs.size()), 1);
  if (!inputs[0])
    throw std::invalid_argument("ArimaPlain was given no tensor as input 0");
  const std::vector<int> shape = inputs[0]->getShape();
  ModelIoEncoderImpl::validateGivenInputShape(shape, {numValuesUsedForPrediction, 1}, 0);
  if (shape.empty() || shape[0] < numValuesUsedForPrediction)
    throw std::invalid_argument("Input has shape " + PrintUtils::toString(shape, false, false) +
                                ", but expecting at least " +
                                std::to_string(numValuesUsedForPrediction) +
                                " elements for prediction");
}

std::vector<PlainShape> ArimaPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  const int n = isFitMode() ? numSamples : numValuesUsedForPrediction;
  return {PlainShape({n, 1}, std::nullopt)};
}

std::shared_ptr<HeModel> ArimaPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<Arima>(he);
}

void ArimaPlain::debugPrint(const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ArimaPlain", title);
  out << std::endl;
  out << "mu     = " << mu << std::endl;
  for (size_t i = 0; i < phi.size(); ++i)
    out << "phi" << i + 1 << "   = " << phi[i] << std::endl;
  out << "theta1 = " << theta1 << std::endl;
  if (!std::isnan(varw))
    out << "varw   = " << varw << std::endl;
}

} // namespace kestrova
