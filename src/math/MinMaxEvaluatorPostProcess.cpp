// Post-processing of approximate argmax indicators along a tile-tensor
// dimension into a clean one-hot result, with its prefix sums.

#include "math/MinMaxEvaluator.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"

namespace kestrova {

void MinMaxEvaluator::postProcessArgmaxIndicatorsValidateInput(const CTileTensor& indicators,
                                                               int dim,
                                                               double eps) const
{
  // The negated range test also refuses a NaN eps.
  if (!(eps > 0 && eps < 1))
    throw std::invalid_argument(
        "postProcessArgmaxIndicators failed: eps must be in the range (0, 1), but " +
        std::to_string(eps) + " is given.");
  const TTShape& shape = indicators.getShape();
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getExternalSize() > 1)
    shape.reportError("postProcessArgmaxIndicators requires the argmax dimension of the input "
                      "indicators to have an external size of 1",
                      dim);
}

// Turns approximate indicators into near zeros and ones, then keeps only the first one along dim,
// so a tie gives a single winner. For [0,1,0,1] the prefix sums less one are [-1,0,0,1]; one minus
// the square of their sign is [0,1,1,0], and the product with the indicators is [0,1,0,0].
void MinMaxEvaluator::postProcessArgmaxIndicators(CTileTensor& indicators, int dim, double eps) const
{
  validateOwnContext(he, indicators);
  KestrovaTimer timer("postProcessArgmaxIndicators");
  postProcessArgmaxIndicatorsValidateInput(indicators, dim, eps);
  const RestoreOnFailure<CTileTensor> keep(indicators);
  // k is the smallest whole number with 2^-k at most eps / 4: eps = 0.5 gives 3.
  const int k = static_cast<int>(std::ceil(-std::log2(eps * 0.25)));
  int g = -1, f = -1;
  signOptimizer.optimizeGRepFRepForSign(g, f, k, 1e-6);
  const TTFunctionEvaluator tfe(he);
  // The shift puts the threshold at eps / 2: with eps = 0.1, an indicator of 0.9 stays positive
  // and one of 0.02 turns negative before the sign is taken.
  indicators.addScalar(-0.5 * eps, false);
  tfe.signInPlace(indicators, g, f, 1 + eps, true);
  // Values left in unused slots would enter the prefix sums, so they are cleared before the copy
  // is taken.
  indicators.clearUnknowns();
  CTileTensor prefix = indicators;
  sumPrefixesOverDim(prefix, dim);
  prefix.addScalar(-1, false);
  // Prefix sums grow past one when several positions pass the threshold, hence a wider bound than
  // the 1 + eps above.
  tfe.signInPlace(prefix, g, f, 2.5 / eps, false);
  prefix.square();
  prefix.negate();
  prefix.addScalar(1, true);
  indicators.multiply(prefix);
  indicators.clearUnknowns();
}

// Builds prefix sums by doubling shifts, without a rotation per position. With a full tile of 4,
// [1,2,3,4] plus its shift by 1 is [1,3,5,7], and that plus its own shift by 2 is [1,3,6,10]. A
// size of 1 needs no round.
void MinMaxEvaluator::sumPrefixesOverDim(CTileTensor& t, int dim) const
{
  validateOwnContext(he, t);
  KestrovaTimer timer("sumPrefixesOverDim");
  const TTShape& shape = t.getShape();
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getExternalSize() > 1)
    shape.reportError("sumPrefixesOverDim() failed, the dimension to sum over must have an "
                      "external size of 1",
                      dim);
  const int a = shape.getDim(dim).getOriginalSize();
  const int tileSize = shape.getDim(dim).getTileSize();
  const RestoreOnFailure<CTileTensor> keep(t);
  // A shift that is not masked brings unused slots round into the first
  // positions: they must hold zero, not unknown values.
  if (a > 1 && a + 1 < tileSize && shape.containsUnknownUnusedSlots())
    t.clearUnknowns();
  for (int e = 1; e < a; e *= 2) {
    CTileTensor shifted = t;
    shifted.rotateTilesAlongDim(dim, -e);
    if (a + e >= tileSize)
      zeroFirstISlotsOverDim(shifted, e, dim);
    t.add(shifted);
  }
  // The shifts carried sums into the unused positions along dim.
  if (a > 1 && a < tileSize) {
    TTShape marked = t.getShape();
    marked.getDim(dim).setAreUnusedSlotsUnknown(true);
    t.internalChangeMetadata(marked);
  }
}

void MinMaxEvaluator::zeroFirstISlotsOverDim(CTileTensor& t, int i, int dim) const
{
  validateOwnContext(he, t);
  const int extSize = t.getShape().getDim(dim).getExternalSize();
  always_assert(extSize == 1);
  TTShape shape = t.getShape();
  shape.clearUnknowns();
  const std::vector<int> sizes = shape.getOriginalSizes(false);
  DoubleTensor mask(sizes);
  mask.init(sizes, 1.0);
  // The first dimension varies fastest in the flat order. With sizes [3,4], dim 1 and i = 2 the
  // stride is 3: p = 5 lies at position 1 and is zeroed, p = 6 lies at position 2 and stays.
  long stride = 1;
  for (int d = 0; d < dim; ++d)
    stride *= sizes[d];
  for (int p = 0; p < mask.size(); ++p)
    if ((p / stride) % sizes[dim] < i)
      mask.at(p) = 0.0;
  PTileTensor plain(he);
  TTEncoder(he, NONE).encode(plain, shape, mask, t.getChainIndex());
  t.multiplyPlain(plain);
}

} // namespace kestrova
