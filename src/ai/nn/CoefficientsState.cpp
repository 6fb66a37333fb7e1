/*
 * Folds scalar arithmetic on one named tensor into a sparse polynomial, held as a map from power
 * to coefficient. A state starts from getDefault, getConstant or getPow, and the static operations
 * build new states from it without touching their operands. Binary operations settle the result's
 * source through getBinaryOpSource before merging any term, so an illegal mix throws early.
 * getCoeffs turns the map into a dense vector.
 */
#include "ai/nn/CoefficientsState.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "math/MathUtils.h"

namespace kestrova {

CoefficientsState CoefficientsState::getDefault(const std::string& source)
{
  return getPow(source, 1);
}

CoefficientsState CoefficientsState::getConstant(const std::string& source,
                                                 double value)
{
  CoefficientsState cs;
  cs.source = source;
  cs.powerToCoef[0] = value;
  return cs;
}

CoefficientsState CoefficientsState::getPow(const std::string& source, int n)
{
  CoefficientsState cs;
  cs.source = source;
  cs.powerToCoef[n] = 1.0;
  return cs;
}

bool CoefficientsState::isEmpty() const
{
  return powerToCoef.empty();
}

bool CoefficientsState::isMonomial() const
{
  return powerToCoef.size() == 1;
}

bool CoefficientsState::isConstant() const
{
  return isMonomial() && powerToCoef.begin()->first == 0;
}

bool CoefficientsState::isDefault() const
{
  // The comparison with 1.0 is exact, so a coefficient that rounding moved slightly off 1 makes
  // the state non-default.
  return isMonomial() && powerToCoef.begin()->first == 1 &&
         powerToCoef.begin()->second == 1.0;
}

const std::string& CoefficientsState::getSource() const
{
  return source;
}

double CoefficientsState::readConstant() const
{
  always_assert(isConstant());
  return powerToCoef.begin()->second;
}

std::vector<double> CoefficientsState::getCoeffs() const
{
  if (powerToCoef.empty())
    return {};
  // The map is ordered, so its first key is the lowest power, and checking it alone rules out a
  // negative index below.
  if (powerToCoef.begin()->first < 0)
    throw std::runtime_error("CoefficientsState of " + source +
                             " has the negative power " +
                             std::to_string(powerToCoef.begin()->first) +
                             ", which a coefficient vector cannot hold");
  // The highest power sets the length: {0: 1, 3: 2} becomes [1, 0, 0, 2]. Widening before adding 1
  // keeps the largest int power from overflowing.
  std::vector<double> res(
      static_cast<size_t>(powerToCoef.rbegin()->first) + 1, 0.0);
  for (const auto& [power, coef] : powerToCoef)
    res[static_cast<size_t>(power)] = coef;
  return res;
}

void CoefficientsState::addOrAssign(int power, double value)
{
  // A missing term is created at 0.0, so one addition serves both insertion and accumulation.
  powerToCoef[power] += value;
}

CoefficientsState CoefficientsState::negate(const CoefficientsState& cs)
{
  CoefficientsState res = cs;
  for (auto& term : res.powerToCoef)
    term.second = -term.second;
  return res;
}

CoefficientsState CoefficientsState::divide(const CoefficientsState& cs,
                                            double val)
{
  always_assert(!MathUtils::isEqual(val, 0));
  CoefficientsState res = cs;
  for (auto& term : res.powerToCoef)
    term.second /= val;
  return res;
}

CoefficientsState CoefficientsState::pow(const CoefficientsState& cs, int n)
{
  always_assert(cs.isMonomial());
  const auto& [power, coef] = *cs.powerToCoef.begin();
  // Powers come from model files: the product is checked before it is used.
  int64_t newPower = static_cast<int64_t>(power) * n;
  // Two int factors cannot overflow 64 bits, so this test sees the true product.
  if (newPower > std::numeric_limits<int>::max() ||
      newPower < std::numeric_limits<int>::min())
    throw std::runtime_error("CoefficientsState of " + cs.source +
                             ": power " + std::to_string(power) + " times " +
                             std::to_string(n) + " exceeds the int range");
  CoefficientsState res;
  res.source = cs.source;
  // The term (2, 3.0) with n = 2 gives (4, 9.0); n = 0 gives the constant 1.
  res.powerToCoef[static_cast<int>(newPower)] = std::pow(coef, n);
  return res;
}

CoefficientsState CoefficientsState::inverse(const CoefficientsState& cs)
{
  double value = cs.readConstant();
  if (MathUtils::isEqual(value, 0))
    throw std::runtime_error("Cannot apply inverse on a scalar with zero value");
  return getConstant(cs.source, 1.0 / value);
}

CoefficientsState CoefficientsState::add(const CoefficientsState& a,
                                         const CoefficientsState& b)
{
  CoefficientsState res = a;
  res.source = getBinaryOpSource(a, b);
  for (const auto& [power, coef] : b.powerToCoef)
    res.addOrAssign(power, coef);
  return res;
}

CoefficientsState CoefficientsState::sub(const CoefficientsState& a,
                                         const CoefficientsState& b)
{
  CoefficientsState res = a;
  res.source = getBinaryOpSource(a, b);
  // Subtracting 2s from 2s + 3 leaves {0: 3, 1: 0}; with two terms present, isConstant is false
  // although the value no longer depends on s.
  for (const auto& [power, coef] : b.powerToCoef)
    res.addOrAssign(power, -coef);
  return res;
}

CoefficientsState CoefficientsState::multiply(const CoefficientsState& a,
                                              const CoefficientsState& b)
{
  CoefficientsState res;
  res.source = getBinaryOpSource(a, b);
  // Products that land on the same power add up: (s + 1)(s - 1) gives 1 at power 2, -1 + 1 = 0 at
  // power 1 and -1 at power 0.
  for (const auto& [powerA, coefA] : a.powerToCoef)
    for (const auto& [powerB, coefB] : b.powerToCoef)
      res.addOrAssign(powerA + powerB, coefA * coefB);
  return res;
}

std::string CoefficientsState::getBinaryOpSource(const CoefficientsState& a,
                                                 const CoefficientsState& b)
{
  if (a.source == b.source)
    return a.source;
  // Testing b first is what yields a's source when both are constants. An empty state does not
  // count as constant, so its source must match or the other operand must be constant.
  if (b.isConstant())
    return a.source;
  if (a.isConstant())
    return b.source;
  throw std::runtime_error("Cannot perform binary operation between outputs " +
                           a.source + " and " + b.source);
}

bool CoefficientsState::areDifferentBranches(const CoefficientsState& a,
                                             const CoefficientsState& b)
{
  // Negates the three accepting cases of getBinaryOpSource, so the two must change together.
  return a.source != b.source && !a.isConstant() && !b.isConstant();
}

} // namespace kestrova
