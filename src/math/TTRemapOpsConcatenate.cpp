// Concatenation of two ciphertext tile tensors along one dimension: along a
// basic dimension the first operand's tiles are reused and the second's
// follow, shifted into the free slots of the first's last tile when it is
// partly empty; along an interleaved dimension both are permuted into the
// result layout and added.

#include "math/TTRemapOps.h"

#include <string>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "math/CTileTensor.h"
#include "math/TTIterator.h"
#include "math/TTShape.h"
#include "math/TensorIterator.h"
#include "math/impl/TTRemapPermute.h"

namespace kestrova {

namespace {

// The map that places the elements of an operand of shape x at offset
// `offset` along dim of the result shape res: every result position along
// the other dims, the operand's own positions along dim. Along a dim where
// the operand has one element and the result more (a fully duplicated dim
// facing a larger one), every result position reads that element.
CoordinatePermutation concatenatedMap(const TTShape& x,
                                const TTShape& res,
                                int dim,
                                int offset)
{
  const std::vector<int> own = x.getOriginalSizes(false);
  std::vector<int> sizes = res.getOriginalSizes(false);
  sizes[dim] = own[dim];
  CoordinatePermutation map;
  TensorIterator it(sizes, true);
  do {
    std::vector<int> key = it.getIndexes();
    std::vector<int> value = key;
    for (std::size_t d = 0; d < value.size(); ++d)
      if (own[d] == 1)
        value[d] = 0;
    key[dim] += offset;
    map.emplace(std::move(key), std::move(value));
  } while (it.next());
  return map;
}

} // namespace

void TTRemapOps::validateConcatenateShapes(const TTShape& a,
                                           const TTShape& b,
                                           int dim)
{
  if (a.getNumDims() != b.getNumDims())
    a.reportError(
        "Cannot concatenate, shapes have different number of dimensions", b);
  if (dim >= a.getNumDims())
    a.reportError("Cannot concatenate, dimension " + std::to_string(dim) +
                      " does not exist in shape",
                  -1);
  for (const TTShape* s : {&a, &b})
    if (s->isDiagonalized())
      s->reportError("Currently concat is not supported for diagonalized shapes",
                     -1);
  for (const TTShape* s : {&a, &b})
    if (s->getDim(dim).getNumDuplicated() > 1)
      s->reportError(
          "Cannot concatenate, concatenation dimension cannot be duplicated",
          dim);
  if (a.getDim(dim).getTileSize() != b.getDim(dim).getTileSize())
    a.reportError("Cannot concatenate, shapes do not have the same tile size",
                  dim, b.getDim(dim));
  // The tile walk pairs the operands' tiles position by position, so the
  // other dims must also agree in their number of tiles.
  for (int i = 0; i < a.getNumDims(); ++i) {
    if (i == dim)
      continue;
    const TTDim& da = a.getDim(i);
    const TTDim& db = b.getDim(i);
    if (!da.isCompatible(db, ADDITIVE_ACTION_TYPE) ||
        da.getExternalSize() != db.getExternalSize())
      a.reportError("Cannot concatenate, shapes are not compatible", i, db);
  }
}

TTShape TTRemapOps::getConcatenateResultShape(const TTShape& a,
                                              const TTShape& b,
                                              int dim,
                                              int newOriginalSize)
{
  validateConcatenateShapes(a, b, dim);
  TTShape res = a;
  const TTDim& da = a.getDim(dim);
  const TTDim& db = b.getDim(dim);
  const int t = da.getTileSize();
  const bool interleaved = da.isInterleaved() || db.isInterleaved();
  // B's unknown slots stay unknown only where the result leaves unused slots
  // (a full basic dimension has none to be unknown).
  const bool unknown = db.getAreUnusedSlotsUnknown() &&
                       (interleaved || newOriginalSize % t != 0);
  res.getDim(dim) = TTDim(newOriginalSize, t, 1, unknown, interleaved, false);
  for (int i = 0; i < res.getNumDims(); ++i)
    if (i != dim)
      res.getDim(i).applyCompatibilityAdjustments(b.getDim(i),
                                                  ADDITIVE_ACTION_TYPE);
  return res;
}

CTileTensor TTRemapOps::buildConcatenateResult(const CTileTensor& a,
                                               const CTileTensor& b,
                                               int dim,
                                               bool isLastTileFull,
                                               int newOriginalSize)
{
  const TTShape shape = getConcatenateResultShape(a.getShape(), b.getShape(),
                                                  dim, newOriginalSize);
  TensorIterator r(shape.getExternalSizes(), true);
  TensorIterator ia(a.getShape().getExternalSizes(), true);
  TensorIterator ib(b.getShape().getExternalSizes(), true);
  const int last = a.getShape().getDim(dim).getExternalSize() - 1;
  std::vector<CTile> tiles;
  tiles.reserve(r.size());
  do {
    const int k = r.getIndex(dim);
    if (k < last || (k == last && isLastTileFull)) {
      tiles.push_back(a.getTileByFlatIndex(ia.getPos()));
      ia.next();
    } else if (k > last) {
      tiles.push_back(b.getTileByFlatIndex(ib.getPos()));
      ib.next();
    } else {
      CTile sum = a.getTileByFlatIndex(ia.getPos());
      sum.add(b.getTileByFlatIndex(ib.getPos()));
      tiles.push_back(std::move(sum));
      ia.next();
      ib.next();
    }
  } while (r.next());
  CTileTensor res =
      CTileTensor::internalCreateFromCTileVector(a.getHeContext(), shape, tiles);
  res.internalAlignChainIndexes();
  return res;
}

CTileTensor TTRemapOps::getConcatenate(const CTileTensor& a,
                                       const CTileTensor& b,
                                       int dim)
{
  TimerSectionGuard timer("TTRemapOps::getConcatenate");
  a.validatePacked();
  b.validatePacked();
  a.getHeContext().validateSameContext(b.getHeContext());
  const TTShape& sa = a.getShape();
  const TTShape& sb = b.getShape();
  validateConcatenateShapes(sa, sb, dim);
  if (sa.getDim(dim).isInterleaved() || sb.getDim(dim).isInterleaved())
    return getConcatenateInterleaved(a, b, dim);

  const int na = sa.getDim(dim).getOriginalSize();
  const int nb = sb.getDim(dim).getOriginalSize();
  const int r = na % sa.getDim(dim).getTileSize();

  CTileTensor shiftedB(b.getHeContext());
  if (r != 0) {
    // B shifted by r along dim: its first tile along dim then fills exactly
    // the slots A's last tile leaves free.
    const std::vector<int> sizes = sb.getOriginalSizes(true);
    CoordinatePermutation map;
    TTIterator it(sb);
    do {
      do {
        const std::vector<int>& cords = it.getLogicalCurrent();
        bool inside = true;
        for (std::size_t d = 0; d < cords.size() && inside; ++d)
          inside = cords[d] >= 0 && cords[d] < sizes[d];
        if (inside) {
          std::vector<int> key = cords;
          key[dim] += r;
          map.emplace(std::move(key), cords);
        }
      } while (it.nextInTile());
    } while (it.nextTile());
    TTShape target = sb;
    target.clearUnknowns();
    target.getDim(dim).setOriginalSize(r + nb, false);
    shiftedB = applyCoordinateMap(b, map, target, 1.0);
  }
  if (sa.getDim(dim).getAreUnusedSlotsUnknown())
    return buildConcatenateResult(a.getClearUnknowns(), r != 0 ? shiftedB : b,
                                  dim, r == 0, na + nb);
  return buildConcatenateResult(a, r != 0 ? shiftedB : b, dim, r == 0,
                                na + nb);
}

CTileTensor TTRemapOps::getConcatenateInterleaved(const CTileTensor& a,
                                                  const CTileTensor& b,
                                                  int dim)
{
  TimerSectionGuard timer("TTRemapOps::getConcatenateInterleaved");
  const TTShape& sa = a.getShape();
  const TTShape& sb = b.getShape();
  const int na = sa.getDim(dim).getOriginalSize();
  TTShape shape = getConcatenateResultShape(
      sa, sb, dim, na + sb.getDim(dim).getOriginalSize());
  shape.clearUnknowns();
  CTileTensor res =
      applyCoordinateMap(a, concatenatedMap(sa, shape, dim, 0), shape, 1.0);
  res.add(applyCoordinateMap(b, concatenatedMap(sb, shape, dim, na), shape,
                             1.0));
  return res;
}

} // namespace kestrova
