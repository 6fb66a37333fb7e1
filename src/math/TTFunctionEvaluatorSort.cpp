// Sorting the lines of a ciphertext tile tensor along one dimension with a
// sorting network: one comparison per stage, whatever its number of gates.

#include "math/TTFunctionEvaluator.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/MathUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/SortNetwork.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace kestrova {

void TTFunctionEvaluator::sortAlongDim(CTileTensor& res,
                                       const SortNetwork& sortNetwork,
                                       int dim,
                                       int gRep,
                                       int fRep,
                                       double maxPossibleAbsOfDiff) const
{
  validateOwnContext(he, res);
  const TTShape shape = res.getShape();
  shape.validateDimExists(dim);
  const TTDim& d = shape.getDim(dim);
  if (!d.isInterleaved() && d.getExternalSize() > 1)
    shape.reportError("sortAlongDim is only supported on an interleaved dimension or on a "
                      "dimension whose external size is 1",
                      dim);
  // Two gates on one position would add its value twice: such a stage does
  // not sort.
  const std::vector<SortNetworkStage>& stages = sortNetwork.getStages();
  for (std::size_t i = 0; i < stages.size(); ++i)
    if (stages[i].hasSharedPositions())
      throw std::invalid_argument("sortAlongDim: stage " + std::to_string(i) +
                                  " of the sort network has two gates on one position");
  // The values are divided by the bound so that every difference lies in
  // [-1, 1]: an infinite bound would zero them and the multiplication back
  // fill the tensor with NaN; zero, a negative bound or NaN would not sort.
  if (!(maxPossibleAbsOfDiff > 0 && std::isfinite(maxPossibleAbsOfDiff) &&
        std::isfinite(1 / maxPossibleAbsOfDiff)))
    throw std::invalid_argument(
        "sortAlongDim: maxPossibleAbsOfDiff must be a positive finite bound on the "
        "difference of two compared values, while the given value is " +
        MathUtils::toString(maxPossibleAbsOfDiff, 6));
  // Without a giant or a baby step the comparison is the bare difference.
  if (gRep < 0 || fRep < 0 || (gRep == 0 && fRep == 0))
    throw std::invalid_argument("sortAlongDim: gRep and fRep must not be negative, and at "
                                "least one of them positive; given gRep " +
                                std::to_string(gRep) + ", fRep " + std::to_string(fRep));
  const int n = d.getOriginalSize();
  std::vector<int> sizes(shape.getNumDims(), 1);
  sizes[dim] = n;
  TTShape maskShape(shape.getTileSizes());
  maskShape.setOriginalSizes(sizes);
  for (int k = 0; k < maskShape.getNumDims(); ++k) {
    if (k == dim)
      maskShape.getDim(k).setInterleaved(d.isInterleaved(), 1);
    else
      maskShape.getDim(k).setFullyDuplicated();
  }
  // A stage after stage, each consuming levels: a tensor whose levels run
  // out half-way stays as it was.
  const RestoreOnFailure<CTileTensor> keep(res);
  if (maxPossibleAbsOfDiff != 1.0)
    res.multiplyScalar(1 / maxPossibleAbsOfDiff);
  const TTEncoder encoder(he, NONE);
  for (const SortNetworkStage& stage : stages) {
    always_assert(stage.getDist() > 0);
    const int dist = stage.getDist();
    const CTileTensor r = res.getPseudoRotateAlongDim(dim, dist);
    const CTileTensor c = compare(res, r, gRep, fRep, 1.0);
    CTileTensor notC = c;
    notC.negate();
    notC.addScalar(1, false);
    CTileTensor mx = res.getMultiply(c);
    mx.add(r.getMultiply(notC));
    CTileTensor mn = res.getAdd(r);
    mn.sub(mx);
    mn.pseudoRotateAlongDim(dim, -dist);
    DoubleTensor notTouched = stage.getNotTouchedMask(n);
    DoubleTensor left = stage.getLeftEntriesMask(n);
    DoubleTensor right = stage.getRightEntriesMask(n);
    PTileTensor pNotTouched(he), pLeft(he), pRight(he);
    for (DoubleTensor* m : {&notTouched, &left, &right})
      m->reshape(sizes, false, true);
    encoder.encode(pNotTouched, maskShape, notTouched, -1);
    encoder.encode(pLeft, maskShape, left, -1);
    encoder.encode(pRight, maskShape, right, -1);
    CTileTensor u = res.getMultiplyPlain(pNotTouched);
    mx.multiplyPlain(pLeft);
    mn.multiplyPlain(pRight);
    mx.add(mn);
    mx.add(u);
    res = std::move(mx);
  }
  if (maxPossibleAbsOfDiff != 1.0)
    res.multiplyScalar(maxPossibleAbsOfDiff);
}

} // namespace kestrova
