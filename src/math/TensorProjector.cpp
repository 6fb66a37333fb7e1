/*
 * Finds, for an element of a broadcast result, the matching elements of both operands. The
 * constructor checks the shapes and precomputes the operand steps; project then splits a flat
 * position into per-dim indexes and sums them with those steps, changing no state.
 */
#include "math/TensorProjector.h"

#include <stdexcept>

namespace kestrova {

namespace {

std::vector<int> firstDimFastestSteps(const std::vector<int>& shape)
{
  std::vector<int> steps(shape.size(), 1);
  for (std::size_t i = 1; i < shape.size(); ++i)
    steps[i] = steps[i - 1] * shape[i - 1];
  return steps;
}

} // namespace

TensorProjector::TensorProjector(const std::vector<int>& srcShape,
                                 const std::vector<int>& projShape1,
                                 const std::vector<int>& projShape2)
    : srcShape(srcShape), projShape1(projShape1), projShape2(projShape2)
{
  if (srcShape.size() != projShape1.size() ||
      srcShape.size() != projShape2.size())
    throw std::invalid_argument("Internal error: mismatching sizes");
  for (std::size_t i = 0; i < srcShape.size(); ++i) {
    // Each operand dim must be 1 or equal to the source dim, so that every source index below the
    // source size is usable or can be dropped.
    if ((projShape1[i] != 1 && projShape1[i] != srcShape[i]) ||
        (projShape2[i] != 1 && projShape2[i] != srcShape[i]))
      throw std::invalid_argument(
          "Internal error: projected tensors are incompatible with src tensor");
  }
  projSteps1 = firstDimFastestSteps(projShape1);
  projSteps2 = firstDimFastestSteps(projShape2);
}

void TensorProjector::project(int srcPos, int& pos1, int& pos2) const
{
  pos1 = 0;
  pos2 = 0;
  int rest = srcPos;
  // Once rest is 0 the remaining indexes are 0 and add nothing. For source {2, 3} with operands
  // {2, 1} and {1, 3}, position 5 splits into indexes 1 and 2, giving pos1 = 1 and pos2 = 2.
  for (std::size_t i = 0; i < srcShape.size() && rest != 0; ++i) {
    int digit = rest % srcShape[i];
    rest = rest / srcShape[i];
    if (digit == 0)
      continue;
    if (projShape1[i] != 1)
      pos1 += digit * projSteps1[i];
    if (projShape2[i] != 1)
      pos2 += digit * projSteps2[i];
  }
}

} // namespace kestrova
