// TTRemapOps: complex packing of a dimension (compressing a dimension into
// the imaginary parts of its tiles and back, and concatenating two tile
// tensors through the imaginary parts and back).

#include "math/TTRemapOps.h"

#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Aliasing.h"
#include "hebase/utils/OwnContext.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"

namespace kestrova {

void TTRemapOps::compressDimensionByComplexPacking(CTileTensor& ctt,
                                                   int dim,
                                                   bool negateImaginary)
{
  TimerSectionGuard timer("compressDimensionByComplexPacking");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.validateDimExists(dim);
  const int packed = shape.getComplexPackedDim();
  if (packed != -1)
    shape.reportError("compressDimensionByComplexPacking() failed: The "
                      "tileTensor to be compressed is already complex packed "
                      "in dimension " +
                          std::to_string(packed),
                      packed);
  // Duplicated copies would all land in the real parts, where the packed
  // layout expects half of them in the imaginary parts; a diagonalized
  // layout does not pair whole tiles. Interleaving and odd sizes fail in
  // the dimension's own validation below.
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING},
                        {UNKNOWN_UNUSED_SLOTS_DIM},
                        "compressDimensionByComplexPacking");
  TTShape newShape = shape;
  newShape.getDim(dim).setIsComplexPacked(true);

  const int oldExt = shape.getDim(dim).getExternalSize();
  rebuildTiles(ctt, newShape, [&](std::vector<int> inds) {
    const int j = inds[dim];
    inds[dim] = 2 * j;
    const CTile& even = ctt.getTileByFlatIndex(ctt.tileIndsToFlatInd(inds));
    if (2 * j + 1 >= oldExt)
      return even;
    inds[dim] = 2 * j + 1;
    CTile odd = ctt.getTileByFlatIndex(ctt.tileIndsToFlatInd(inds));
    odd.multiplyImaginaryUnit();
    if (negateImaginary)
      odd.negate();
    odd.add(even);
    return odd;
  });
}

void TTRemapOps::uncompressComplexPackedDimension(CTileTensor& ctt,
                                                  int dim,
                                                  bool halve)
{
  TimerSectionGuard timer("uncompressComplexPackedDimension");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.validateDimExists(dim);
  if (!shape.getDim(dim).getIsComplexPacked())
    shape.reportError("uncompressComplexPackedDimension() failed: dimension " +
                          std::to_string(dim) + " is not complex packed",
                      dim);
  TTShape newShape = shape;
  newShape.getDim(dim).setIsComplexPacked(false);

  const int newExt = newShape.getDim(dim).getExternalSize();
  CTileTensor res(ctt.getHeContext(), newShape);
  for (const std::vector<int>& pos : tilePositions(shape.getExternalSizes())) {
    const CTile& packed = ctt.getTileByFlatIndex(ctt.tileIndsToFlatInd(pos));
    const int j = pos[dim];
    std::vector<int> inds = pos;
    CTile real = packed;
    if (2 * j + 1 < newExt) {
      // real = T + conj(T) = 2 Re(T); imag = i (conj(T) - T) = 2 Im(T).
      CTile imag = packed.getConjugate();
      real.add(imag);
      imag.sub(packed);
      imag.multiplyImaginaryUnit();
      if (halve)
        imag.multiplyScalar(0.5);
      inds[dim] = 2 * j + 1;
      res.getTileByFlatIndexImpl(res.tileIndsToFlatInd(inds)) =
          std::move(imag);
    } else {
      real.add(packed.getConjugate());
    }
    if (halve)
      real.multiplyScalar(0.5);
    inds[dim] = 2 * j;
    res.getTileByFlatIndexImpl(res.tileIndsToFlatInd(inds)) = std::move(real);
  }
  res.internalSetPacked();
  ctt = std::move(res);
}

void TTRemapOps::concatenateUsingComplexPacking(CTileTensor& ctt1,
                                                const CTileTensor& ctt2,
                                                int dim)
{
  ctt1.validatePacked();
  ctt2.validatePacked();
  ctt1.getHeContext().validateSameContext(ctt2.getHeContext());
  const TTShape shape1 = ctt1.getShape();
  const TTShape shape2 = ctt2.getShape();
  if (shape1 != shape2)
    shape1.reportError("concatenateUsingComplexPacking() failed: shape1 and "
                       "shape2 are not equal",
                       shape2);
  const int packed = shape1.getComplexPackedDim();
  if (packed != -1)
    shape1.reportError("compressDimensionByComplexPacking() failed: the given "
                       "CTileTensors are already complex packed",
                       packed);
  shape1.validateDimExists(dim);
  if (shape1.getDim(dim).getOriginalSize() != 1)
    shape1.reportError("compressDimensionByComplexPacking() failed: the "
                       "dimension to concatenate along must have an original "
                       "size of 1.",
                       dim);
  // With a larger tile the packed layout keeps element 1 in a real part of
  // another slot, not in the imaginary part of element 0's slot.
  if (shape1.getDim(dim).getTileSize() != 1)
    shape1.reportError("concatenateUsingComplexPacking() failed: the "
                       "dimension to concatenate along must have a tile size "
                       "of 1.",
                       dim);
  TTShape newShape = shape1;
  newShape.getDim(dim).setOriginalSize(2, false);
  newShape.getDim(dim).setIsComplexPacked(true);

  const CTileTensor imag = ctt2.getMultiplyImaginaryUnit();
  ctt1.add(imag);
  ctt1.internalChangeMetadata(newShape);
}

void TTRemapOps::deconcatenateUsingComplexPacking(CTileTensor& ctt1,
                                                  CTileTensor& ctt2,
                                                  int dim,
                                                  bool halve)
{
  // Both are outputs: the imaginary parts would overwrite the real ones.
  refuseAliasing(isSameObject(ctt1, ctt2),
                 "deconcatenateUsingComplexPacking() failed: ctt1 and ctt2 must be different "
                 "tile tensors");
  validateOwnContext(ctt1.getHeContext(), ctt2);
  ctt1.validatePacked();
  const TTShape& shape = ctt1.getShape();
  shape.validateDimExists(dim);
  const TTDim& d = shape.getDim(dim);
  if (!d.getIsComplexPacked())
    shape.reportError("deconcatenateUsingComplexPacking() failed: The given "
                      "dimension is not complex packed",
                      dim);
  if (d.getOriginalSize() != 2)
    shape.reportError("deconcatenateUsingComplexPacking() failed: The "
                      "dimension to deconcatenate must have an original size "
                      "of 2",
                      dim);
  // With a larger tile both elements sit in real parts of two slots.
  if (d.getTileSize() != 1)
    shape.reportError("deconcatenateUsingComplexPacking() failed: The "
                      "dimension to deconcatenate must have a tile size of 1",
                      dim);
  TTShape newShape = shape;
  newShape.getDim(dim).setIsComplexPacked(false);
  newShape.getDim(dim).setOriginalSize(1, false);

  // imag = i (conj - ctt1) = 2 Im; ctt1 + conj = 2 Re.
  const CTileTensor conj = ctt1.getConjugate();
  CTileTensor imag = conj;
  imag.sub(ctt1);
  imag.multiplyImaginaryUnit();
  ctt1.add(conj);
  ctt1.internalChangeMetadata(newShape);
  imag.internalChangeMetadata(newShape);
  if (halve) {
    ctt1.multiplyScalar(0.5);
    imag.multiplyScalar(0.5);
  }
  ctt2 = std::move(imag);
}

} // namespace kestrova
