/*
 * Builds rotary position tables and a causal attention mask. For the tables, arange lists the even
 * indices and the positions, powerInverse turns the indices into frequencies, and outerProduct
 * combines both into angles, whose cosines and sines are then taken. Results are built locally and
 * moved into the caller's tensors last, so a refused size leaves those untouched.
 */
#include "ai/nn/EmbeddingMatrixGenerator.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace kestrova {

namespace {

void checkNonNegative(const char* field, int32_t value)
{
  if (value < 0)
    throw std::invalid_argument("EmbeddingMatrixGenerator: " +
                                std::string(field) + " must not be negative, " +
                                "received " + std::to_string(value));
}

} // namespace

EmbeddingMatrixGenerator::EmbeddingMatrixGenerator(int32_t sequenceLength,
                                                   int32_t base,
                                                   int32_t embeddingDim)
    : sequenceLength(sequenceLength), base(base), embeddingDim(embeddingDim)
{
}

std::vector<double> EmbeddingMatrixGenerator::arange(float start,
                                                     float stop,
                                                     float step)
{
  std::vector<double> res;
  // The negated comparison also sends a NaN bound to the empty result.
  if (!(stop > start))
    return res;
  // A step that does not advance would never reach stop.
  if (!(step > 0))
    throw std::invalid_argument(
        "EmbeddingMatrixGenerator::arange: step must be positive, received " +
        std::to_string(step));
  const double stopD = stop;
  const double stepD = step;
  // The stop value is excluded: 0 to 5 by 2 gives 0, 2, 4, hence ceil(D / 2) frequencies for an
  // odd D.
  for (double value = start; value < stopD; value += stepD)
    res.push_back(value);
  return res;
}

std::vector<double> EmbeddingMatrixGenerator::powerInverse(
    const std::vector<double>& x,
    double base,
    double divisor)
{
  std::vector<double> res;
  res.reserve(x.size());
  // With base 10000 and divisor 4, the inputs 0 and 2 give 1 and 0.01.
  for (double v : x)
    res.push_back(1.0 / std::pow(base, v / divisor));
  return res;
}

DoubleTensor EmbeddingMatrixGenerator::outerProduct(
    const std::vector<double>& a,
    const std::vector<double>& b)
{
  DoubleTensor res(
      std::vector<int>{static_cast<int>(a.size()), 1, static_cast<int>(b.size())});
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b.size(); ++j)
      res.at(static_cast<int>(i), 0, static_cast<int>(j)) = a[i] * b[j];
  return res;
}

void EmbeddingMatrixGenerator::generateWeights(DoubleTensor& cosOut,
                                               DoubleTensor& sinOut) const
{
  // Without this check a negative length would pass through arange silently as an empty range.
  checkNonNegative("sequenceLength", sequenceLength);
  checkNonNegative("embeddingDim", embeddingDim);
  const std::vector<double> evens =
      arange(0, static_cast<float>(embeddingDim), 2);
  const std::vector<double> invFreq = powerInverse(
      evens, base, static_cast<double>(static_cast<float>(embeddingDim)));
  const std::vector<double> positions =
      arange(0, static_cast<float>(sequenceLength), 1);
  DoubleTensor angles = outerProduct(positions, invFreq);
  // A separate source is needed because the next call changes angles itself. With D = 4 and base
  // 10000, position 3 ends up with 3, 0.03, 3, 0.03.
  const DoubleTensor copy = angles;
  angles.putSlice(2, angles.getShape()[2], copy);
  // Must be copied before the loop, which overwrites angles with cosines in place.
  DoubleTensor sines = angles;
  for (int i = 0; i < angles.size(); ++i) {
    angles.at(i) = std::cos(angles.at(i));
    sines.at(i) = std::sin(sines.at(i));
  }
  cosOut = std::move(angles);
  sinOut = std::move(sines);
}

void EmbeddingMatrixGenerator::generateMaskMatrix(DoubleTensor& out) const
{
  checkNonNegative("sequenceLength", sequenceLength);
  DoubleTensor mask(std::vector<int>{1, sequenceLength, sequenceLength});
  // Row j admits the positions up to and including j: with length 3, row 1 is 1, 1, 0.
  for (int j = 0; j < sequenceLength; ++j)
    for (int i = 0; i < sequenceLength; ++i)
      mask.at(0, j, i) = i <= j ? 1.0 : 0.0;
  out = std::move(mask);
}

} // namespace kestrova
