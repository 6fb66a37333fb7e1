// Estimation of the ARIMA coefficients under HE by the method of moments,
// and the series operations that the forecast shares with it.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include "ai/arima/Arima.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"
#include "math/CTileTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/LinearEquationsSolver.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// The coefficients of the cubic that maps the lag-1 autocorrelation of the
// residuals to theta1.
constexpr double ARIMA_THETA_CUBIC = 3.6117925383151372;
constexpr double ARIMA_THETA_LINEAR = 0.7326498668393175;

// src = 1 / src for src in [lowerBound, upperBound] (not checked).
void arimaInverse(const HeContext& he, CTile& src, double lowerBound, double upperBound)
{
  FunctionEvaluator(he, VERBOSITY_NONE)
      .inversePositive(src, lowerBound, upperBound, Arima::INVERSE_ITERATIONS);
}

// A shape of the given tile and original sizes, the unused slots of dimension
// unknownDim marked unknown.
TTShape arimaSystemShape(const std::vector<int>& tileSizes,
                         const std::vector<int>& originalSizes,
                         int unknownDim)
{
  TTShape shape(tileSizes);
  shape.setOriginalSizes(originalSizes, false);
  // The gamma tiles hold their value in slot 0 only; the other slots contain shifted window sums,
  // not zeros, and must not be taken for zeros by the solver.
  shape.getDim(unknownDim).setUnusedSlotsUnknown();
  return shape;
}

} // namespace

PTile Arima::encodeMask(const std::vector<int>& mask) const
{
  PTile res(getHeContext());
  Encoder(getHeContext()).encode(res, mask, getBaseChainIndex());
  return res;
}

void Arima::spreadSlotZero(CTile& tile) const
{
  // Slots 1 and up have to be cleared first, since the sum runs over all slots. With four slots,
  // [5, 7, 1, 2] becomes [5, 0, 0, 0] and then [5, 5, 5, 5]; unmasked, every slot would get 15.
  std::vector<int> first(1, 1);
  tile.multiplyPlain(encodeMask(first));
  tile.innerSum(1, getHeContext().slotCount(), false);
}

void Arima::fitImpl(const CInputs& inputs,
                    const std::shared_ptr<TrainingSetMetadata>& /*metadata*/)
{
  verbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
  always_assert(inputs.size() == 1);
  const TTShape& shape = inputs[0]->getShape();
  verifyInput(shape);
  const CTile series = inputs[0]->getTileByFlatIndex(0);
  computeCoefs(series, shape.getDim(0).getOriginalSize());
}

void Arima::computeCoefs(const CTile& series, int n)
{
  validateOwnContext(getHeContext(), series);
  // A failure half-way leaves the coefficients of before.
  const auto oldMu = mu;
  const auto oldPhi = phi;
  const auto oldTheta1 = theta1;
  const auto oldVarw = varw;
  try {
    if (isVerbose())
      std::cout << "Running Arima::computeCoefs" << std::endl;
    // Marks the slots with a valid residual. The first p lack a full AR history and the last d are
    // lost to differencing: n = 6, p = 2, d = 1 gives 0 0 1 1 1 0. It is built from the length
    // before n is reduced.
    std::vector<int> nullifySlotsPlain(n, 1);
    {
      const size_t p = static_cast<size_t>(this->p);
      always_assert(nullifySlotsPlain.size() >= p);
    }
    for (int i = 0; i < p; ++i)
      nullifySlotsPlain[i] = 0;
    if (d > 0)
      for (int i = n - d; i < n; ++i)
        nullifySlotsPlain[i] = 0;
    const PTile nullify = encodeMask(nullifySlotsPlain);

    CTile x = series;
    if (d > 0) {
      differentiateSeries(x, d, n);
      n -= d;
    }
    CTile mean = x;
    computeMeanInPlace(mean, n, n);
    mean.debugPrint("MEAN", verbosity, std::cout);
    const std::shared_ptr<std::vector<CTile>> prefixesPtr = calcSeriesPrefixes(x, n);
    always_assert(prefixesPtr != nullptr);
    CTile var(getHeContext());
    computeVar(var, x, mean, n, n);
    std::vector<CTile> cov;
    computeCovars(cov, x, *prefixesPtr, n);
    // The order of the steps from here is fixed: mu needs phi, theta1 needs phi and mu for the
    // residuals, and varw needs phi and theta1.
    computePhis(cov, var, INVERSE_LOWER_BOUND, INVERSE_UPPER_BOUND);
    // The estimates hold their value in slot 0 only; the residuals of
    // computeTheta multiply by phi and add mu slot by slot, so every slot must
    // hold the estimate.
    for (auto& tile : phi)
      spreadSlotZero(*tile);
    computeMu(mean);
    spreadSlotZero(*mu);
    computeTheta(x, *prefixesPtr, nullify, n, INVERSE_LOWER_BOUND, INVERSE_UPPER_BOUND);
    spreadSlotZero(*theta1);
    computeVarw(cov, var, INVERSE_LOWER_BOUND, INVERSE_UPPER_BOUND);
    spreadSlotZero(*varw);
  } catch (...) {
    mu = oldMu;
    phi = oldPhi;
    theta1 = oldTheta1;
    varw = oldVarw;
    throw;
  }
}

void Arima::computeMeanInPlace(CTile& tile, int w, int numAveragedVals) const
{
  always_assert(numAveragedVals > 0);
  // The window is rounded up to a power of two, so the slots between w and that power must be
  // zero. For w = 6 and the values 1 to 6, slot 0 gets (21 + 0 + 0) / 6 = 3.5. Later slots sum a
  // shifted window, so the callers rely on slot 0.
  tile.innerSum(1, w, false);
  tile.multiplyScalar(1.0 / numAveragedVals);
}

void Arima::differentiateSeries(CTile& series, int count, int n) const
{
  // Slots from n - count on take a value across the end of the series (or of
  // the tile): cleared.
  const int slots = getHeContext().slotCount();
  std::vector<int> mask(slots, 1);
  // Each pass spoils one more slot at the end: [3, 5, 4, 8] followed by zeros gives 2, -1, 4, -8,
  // where the last value is 0 - 8 and no real difference. One mask after the loop removes them all
  // for a single plaintext multiplication.
  for (int j = std::max(0, std::min(n, slots) - count); j < slots; ++j)
    mask[j] = 0;
  const PTile maskPlain = encodeMask(mask);
  for (int i = 0; i < count; ++i) {
    const CTile copy = series;
    series.rotate(1);
    series.sub(copy);
  }
  series.multiplyPlain(maskPlain);
}

std::shared_ptr<std::vector<CTile>> Arima::calcSeriesPrefixes(const CTile& series, int n) const
{
  validateOwnContext(getHeContext(), series);
  auto prefixesPtr = std::make_shared<std::vector<CTile>>();
  std::vector<CTile>& prefixes = *prefixesPtr;
  CTile current = series;
  for (int i = 0; i <= p; ++i) {
    current.rotate(-1);
    prefixes.push_back(current);
  }
  std::vector<int> nullifySlotsPlain(std::max(n, 0), 1);
  {
    const size_t p = static_cast<size_t>(this->p);
    always_assert(nullifySlotsPlain.size() > p && prefixes.size() > p);
  }
  for (int i = 0; i <= p; ++i) {
    // The zeros grow by one slot with each lag. For [a, b, c, d] and p = 1, entry 0 is [0, a, b,
    // c] and entry 1 is [0, 0, a, b]. The mask's length n also removes the values that the
    // rotation pushed past the end of the series.
    nullifySlotsPlain[i] = 0;
    prefixes[i].multiplyPlain(encodeMask(nullifySlotsPlain));
  }
  return prefixesPtr;
}

std::shared_ptr<std::vector<CTile>> Arima::calcSeriesSuffixes(const CTile& series, int n) const
{
  validateOwnContext(getHeContext(), series);
  auto suffixesPtr = std::make_shared<std::vector<CTile>>();
  std::vector<CTile>& suffixes = *suffixesPtr;
  CTile current = series;
  for (int i = 0; i <= p; ++i) {
    current.rotate(1);
    suffixes.push_back(current);
  }
  std::vector<int> nullifySlotsPlain(std::max(n, 0), 1);
  {
    const size_t p = static_cast<size_t>(this->p);
    always_assert(nullifySlotsPlain.size() > p && suffixes.size() > p);
  }
  for (int i = 0; i <= p; ++i) {
    // Here the zeros grow from the end. They matter when the series fills the tile: with four
    // slots, [1, 2, 3, 4] rotates to [2, 3, 4, 1], and the 1 that wrapped round must go.
    nullifySlotsPlain[n - 1 - i] = 0;
    suffixes[i].multiplyPlain(encodeMask(nullifySlotsPlain));
  }
  return suffixesPtr;
}

void Arima::computeVar(CTile& var,
                       const CTile& series,
                       const CTile& mean,
                       int w,
                       int numAveragedVals) const
{
  validateOwnContext(getHeContext(), var, series, mean);
  // Mean of the squares less the square of the mean: 1, 2, 3 give 14 / 3 - 4 = 0.67. mean must be
  // averaged over the same values and count.
  var = series;
  var.square();
  computeMeanInPlace(var, w, numAveragedVals);
  CTile meanSquared = mean;
  meanSquared.square();
  var.sub(meanSquared);
  var.debugPrint("VAR", verbosity, std::cout);
}

void Arima::computeCovars(std::vector<CTile>& cov,
                          const CTile& series,
                          const std::vector<CTile>& prefixes,
                          int n) const
{
  // cov is filled again as a whole.
  validateOwnContext(getHeContext(), series, prefixes);
  const std::shared_ptr<std::vector<CTile>> suffixesPtr = calcSeriesSuffixes(series, n);
  always_assert(suffixesPtr != nullptr);
  std::vector<CTile>& meanOfSuffix = *suffixesPtr;
  {
    const size_t p = static_cast<size_t>(this->p);
    always_assert(meanOfSuffix.size() > p);
  }
  for (int i = 0; i <= p; ++i)
    computeMeanInPlace(meanOfSuffix[i], n - 1 - i, n - 1 - i);
  {
    const size_t p = static_cast<size_t>(this->p);
    always_assert(prefixes.size() > p);
  }
  std::vector<CTile> meanOfPrefix;
  for (int i = 0; i <= p; ++i) {
    meanOfPrefix.push_back(prefixes[i]);
    // The window stays n although only n - 1 - i values are averaged, because entry i starts at
    // slot i + 1. For n = 5 and i = 1 the values are in slots 2 to 4, and a window of 3, rounded
    // up to 4, would miss slot 4.
    computeMeanInPlace(meanOfPrefix.back(), n, n - 1 - i);
  }
  cov.clear();
  for (int i = 0; i <= p; ++i) {
    // cov[i] is the autocovariance at lag i + 1, with separate means for the later and the earlier
    // values of the pairs. For 1, 2, 4, 3 at lag 1 it is (2 + 8 + 12) / 3 - 3 * (7 / 3) = 0.33.
    CTile c = prefixes[i];
    c.multiply(series);
    computeMeanInPlace(c, n, n - 1 - i);
    CTile means = meanOfSuffix[i];
    means.multiply(meanOfPrefix[i]);
    c.sub(means);
    cov.push_back(std::move(c));
  }
  if (isVerbose() && getHeContext().hasSecretKey())
    for (int i = 0; i <= p; ++i)
      std::cout << "COV" << i + 1 << "=" << cov[i] << std::endl;
}

void Arima::computePhis(const std::vector<CTile>& cov,
                        const CTile& var,
                        double lowerBound,
                        double upperBound)
{
  validateOwnContext(getHeContext(), cov, var);
  const HeContext& he = getHeContext();
  // gamma(0) is the variance, gamma(k) the autocovariance at lag k.
  auto gamma = [&](int k) -> const CTile& { return k == 0 ? var : cov.at(k - 1); };
  phi.clear();
  if (p == 1) {
    // The ratio is gamma(2) / gamma(1), not gamma(1) / gamma(0), because the moving-average term
    // adds to gamma(1) but not to the relation between lags 1 and 2. With gamma(1) = 0.8 and
    // gamma(2) = 0.4, phi is 0.5.
    CTile inverse = gamma(1);
    arimaInverse(he, inverse, lowerBound, upperBound);
    auto res = std::make_shared<CTile>(gamma(2));
    res->multiply(inverse);
    phi.push_back(res);
  } else {
    // The extended Yule-Walker equations of the lags 2 ... p + 1: equation k,
    // unknown c, A[k][c] = gamma(|k + 1 - c|) and b[k] = gamma(k + 2); tiles
    // in column-major order.
    const int slots = he.slotCount();
    std::vector<CTile> aTiles;
    // For p = 2 the tiles are gamma(1), gamma(2), gamma(0), gamma(1), so the equations read
    // gamma(1) * phi1 + gamma(0) * phi2 = gamma(2) and gamma(2) * phi1 + gamma(1) * phi2 =
    // gamma(3).
    for (int c = 0; c < p; ++c)
      for (int k = 0; k < p; ++k)
        aTiles.push_back(gamma(std::abs(k + 1 - c)));
    std::vector<CTile> bTiles;
    for (int k = 0; k < p; ++k)
      bTiles.push_back(gamma(k + 2));
    const CTileTensor a = CTileTensor::internalCreateFromCTileVector(
        he, arimaSystemShape({1, 1, slots}, {p, p, 1}, 2), aTiles);
    const CTileTensor b = CTileTensor::internalCreateFromCTileVector(
        he, arimaSystemShape({1, slots}, {p, 1}, 1), bTiles);
    LinearEquationsSolver solver(he, a, b);
    CTileTensor x(he);
    solver.solve(x);
    for (int c = 0; c < p; ++c)
      phi.push_back(std::make_shared<CTile>(x.getTileByFlatIndex(c)));
  }
  if (isVerbose() && he.hasSecretKey())
    for (int c = 0; c < p; ++c)
      std::cout << "phi" << c + 1 << " = " << *phi[c] << std::endl;
}

void Arima::computeMu(const CTile& mean)
{
  validateOwnContext(getHeContext(), mean);
  // mu is the intercept (1 - sum of phi) * mean, not the mean itself: with phi = 0.5 and 0.2 and a
  // mean of 10 it is 3.
  auto res = std::make_shared<CTile>(*phi.at(0));
  for (int i = 1; i < p; ++i)
    res->add(*phi.at(i));
  res->negate();
  res->addScalar(1.0);
  res->multiply(mean);
  mu = res;
  mu->debugPrint("mu", verbosity, std::cout);
}

void Arima::predictSeriesByAr(CTile& result, const std::vector<CTile>& prefixes) const
{
  validateOwnContext(getHeContext(), result, prefixes);
  const bool encrypted = getIsEncryptedMode();
  if (encrypted)
    validateCoeffs(false);
  else
    validatePlainCoeffs(false);
  {
    const size_t p = static_cast<size_t>(this->p);
    always_assert(prefixes.size() >= p);
  }
  for (int i = 0; i < p; ++i) {
    CTile term = prefixes[i];
    if (encrypted)
      term.multiply(*phi[i]);
    else
      term.multiplyPlain(*phiPlain[i]);
    if (i == 0)
      result = std::move(term);
    else
      result.add(term);
  }
  if (encrypted)
    result.add(*mu);
  else
    result.addPlain(*muPlain);
}

void Arima::computeTheta(const CTile& series,
                         const std::vector<CTile>& prefixes,
                         const PTile& nullifySlotsPlain,
                         int n,
                         double lowerBound,
                         double upperBound)
{
  validateOwnContext(getHeContext(), series, prefixes, nullifySlotsPlain);
  const HeContext& he = getHeContext();
  CTile ar(he);
  predictSeriesByAr(ar, prefixes);
  CTile r = series;
  r.sub(ar);
  // ar holds mu even in slots without series values, so without the mask the window sums would
  // take in -mu from slots past n and false residuals from the first p.
  r.multiplyPlain(nullifySlotsPlain);
  CTile meanY = r;
  computeMeanInPlace(meanY, n, n - p);
  CTile varY(he);
  computeVar(varY, r, meanY, n, n - p);
  CTile invVarY = varY;
  arimaInverse(he, invVarY, lowerBound, upperBound);
  CTile covY = r;
  covY.rotate(1);
  covY.multiply(r);
  // The neighbouring pairs start in slots p to n - 2, one fewer than the n - p residuals.
  computeMeanInPlace(covY, n, n - p - 1);
  CTile meanSquared = meanY;
  meanSquared.square();
  covY.sub(meanSquared);
  CTile corY = covY;
  corY.multiply(invVarY);
  meanY.debugPrint("meanY", verbosity, std::cout);
  varY.debugPrint("VARY", verbosity, std::cout);
  covY.debugPrint("COVY", verbosity, std::cout);
  corY.debugPrint("CORY", verbosity, std::cout);
  auto res = std::make_shared<CTile>(corY);
  // Evaluated as (cubic * c^2 + linear) * c, with c the autocorrelation: c = 0.3 gives about
  // 0.0975 + 0.2198 = 0.317.
  res->square();
  res->multiplyScalar(ARIMA_THETA_CUBIC);
  res->addScalar(ARIMA_THETA_LINEAR);
  res->multiply(corY);
  theta1 = res;
  theta1->debugPrint("theta1", verbosity, std::cout);
}

void Arima::computeVarw(const std::vector<CTile>& cov,
                        const CTile& var,
                        double lowerBound,
                        double upperBound)
{
  validateOwnContext(getHeContext(), cov, var);
  // At lag 1 the model gives gamma(1) = phi1 * gamma(0) + phi2 * gamma(1) + ... + theta1 * varw,
  // so subtracting the AR terms leaves theta1 * varw.
  auto res = std::make_shared<CTile>(cov.at(0));
  CTile term = *phi.at(0);
  term.multiply(var);
  res->sub(term);
  {
    const size_t p = static_cast<size_t>(this->p);
    always_assert(cov.size() >= p - 1);
  }
  for (int i = 1; i < p; ++i) {
    term = *phi.at(i);
    term.multiply(cov.at(i - 1));
    res->sub(term);
  }
  // Divided by theta1 as theta1 / theta1^2, so that the inverse sees a
  // positive value.
  res->multiply(*theta1);
  // With 0.3 left over and theta1 = 0.4, the result is 0.3 * 0.4 / 0.16 = 0.75. A theta1 between
  // -0.1 and 0.1 has a square below 0.01, outside the range of the inverse.
  CTile inverse = *theta1;
  inverse.square();
  arimaInverse(getHeContext(), inverse, lowerBound, upperBound);
  res->multiply(inverse);
  varw = res;
  varw->debugPrint("varw", verbosity, std::cout);
}

} // namespace kestrova
