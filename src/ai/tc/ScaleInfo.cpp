/*
 * Turns a function type, a multiplier and a power into scale arithmetic. One direction goes from
 * input scales to the output scale, the other from a wanted output scale back to an input scale. A
 * product cannot be undone from its output alone, so it has its own path that takes one known
 * input.
 */
#include "ai/tc/ScaleInfo.h"

#include <cmath>
#include <stdexcept>

#include "hebase/utils/Assertions.h"

namespace kestrova {

ScaleInfo::ScaleInfo()
    : functionTypeNames{{IDENTITY, "Identity"},
                        {MULT_SCALAR, "Mult Scalar"},
                        {INPUT_PRODUCT, "Input Product"},
                        {POW, "Pow"}}
{
}

const std::string& ScaleInfo::nameOf(FunctionType type) const
{
  return functionTypeNames.at(type);
}

double ScaleInfo::computeForward(const std::vector<double>& inScales) const
{
  if (functionType == INPUT_PRODUCT) {
    always_assert(inScales.size() == 2);
    return inScales[0] * inScales[1];
  }
  // Exact comparison without tolerance: scales that differ by one rounding step are refused.
  for (double s : inScales)
    if (s != inScales.at(0))
      throw std::runtime_error("input scale factor must be the same" + nameOf(functionType));
  const double s = inScales.at(0);
  switch (functionType) {
  case IDENTITY:
    return s;
  case MULT_SCALAR:
    return s * multiplier;
  default:
    // Scale 4 with power 2 and multiplier 3 gives 16 * 3 = 48.
    return std::pow(s, power) * multiplier;
  }
}

double ScaleInfo::computeBackward(double outScale) const
{
  switch (functionType) {
  case IDENTITY:
    return outScale;
  case MULT_SCALAR:
    return outScale / multiplier;
  case POW:
    // The multiplier comes off before the root, the reverse of the forward order: 48 / 3 = 16,
    // then 16^(1/2) = 4.
    return std::pow(outScale / multiplier, 1 / power);
  default:
    throw std::runtime_error(
        "Cannot calculate input scale factor for the required node function type:" +
        nameOf(functionType));
  }
}

double ScaleInfo::computeOtherInputForBinaryNode(double outScale,
                                                 double knownInputScale) const
{
  if (functionType == INPUT_PRODUCT)
    return outScale / knownInputScale;
  // Other types need equal inputs, so outScale plays no part.
  return knownInputScale;
}

} // namespace kestrova
