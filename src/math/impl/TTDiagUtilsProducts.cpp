// Matrix-vector products of a diagonalized matrix by baby and giant steps.

#include "math/impl/TTDiagUtils.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/InternalFlags.h"
#include "hebase/utils/OwnContext.h"
#include "math/CTileTensor.h"
#include "math/TensorIterator.h"
#include "math/TensorIteratorTarget.h"

namespace kestrova {

namespace {

const std::string kPrefix =
    "Attempting to perform matrix-vector multiplication using diagonal "
    "packing: ";

// The matrix tile at a flat index: a tile made for the call when the matrix
// is lazy and asleep or the internal flag lazyGpu is set (referenced
// directly for an awake encrypted matrix when alwaysDirectForCipher), else
// the grid's own tile.
const Tile& matrixTile(const TileTensor& matrix,
                       int index,
                       bool alwaysDirectForCipher,
                       std::shared_ptr<Tile>& owned)
{
  const bool asleep = matrix.getLazyMode() != NONE && !matrix.getIsPacked();
  const bool direct =
      alwaysDirectForCipher && matrix.isEncrypted() && !asleep;
  // The reference returned here points into owned, so the caller must keep owned alive for as long
  // as it uses the tile.
  if (asleep || (!direct && kestrovaInternalFlags().lazyGpu())) {
    owned = matrix.getTileByFlatIndexLazy(index, {});
    return *owned;
  }
  owned.reset();
  return matrix.getTileByFlatIndex(index);
}

// The offsets of the baby steps: 0, s, 2s, ... (count of them). Their
// rotations of one tile are made by one call, which backends that can share a
// decomposition between them do.
std::vector<int> babySteps(int count, int s)
{
  std::vector<int> steps(count);
  for (int j = 0; j < count; ++j)
    steps[j] = j * s;
  return steps;
}

// Rotates a sum of raw products of one giant step into place. The products
// of an encrypted matrix are unrelinearized and cannot be rotated: such a sum
// is relinearized first (no chain index is spent; the rescale stays with the
// whole result).
void rotateGiantStep(CTile& sum, int offset, bool encryptedMatrix)
{
  if (encryptedMatrix)
    sum.relinearize();
  sum.rotate(offset);
}

// target = t when target is empty, else target += t.
void accumulate(CTile& target, CTile&& t)
{
  // An empty target takes over t, so sums can start from fresh tiles without an encrypted zero.
  if (target.isEmpty())
    target = std::move(t);
  else
    target.add(t);
}

// The result shape of the product of vector with the diagonalized matrix.
TTShape resultShape(const TTShape& matrixShape, const TTShape& vectorShape)
{
  // Starts from the matrix's shape and takes over what the vector changes. Vector dimension n
  // corresponds to dimension n + 1 here, as the matrix has one dimension more. Packing in
  // dimension 0 is cleared because the product ends with a conjugate addition that leaves real
  // values.
  TTShape res(matrixShape);
  res.setDiagonalized(false);
  const int vectorComplex = vectorShape.getComplexPackedDim();
  if (vectorComplex == 0)
    res.getDim(0).setIsComplexPacked(false);
  else if (vectorComplex >= 1)
    res.getDim(vectorComplex + 1).setIsComplexPacked(true);
  // Dimension 0 is summed over, so the result spans a single tile along it, however many block
  // rows the matrix has.
  res.getDim(0).setOriginalSize(res.getDim(0).getTileSize(), false);
  for (int n = 1; n < vectorShape.getNumDims(); ++n)
    res.getDim(n + 1).applyCompatibilityAdjustments(
        vectorShape.getDim(n), MULTIPLICATIVE_ACTION_TYPE);
  return res;
}

} // namespace

// Sums the matrix over dimension 0 against the vector, writing diagonal h as nb*g + j. The vector
// rotated by j has element p + j at slot p, which is the row the moved diagonal holds there;
// rotating the sum by nb*g then brings each product to its column. With 16 diagonals and nb = 4, h
// = 13 is g = 3, j = 1, and 3 baby plus 3 giant rotations replace 15.
void TTDiagUtils::computeMatrixVectorMultiplication(
    CTileTensor& res,
    const TileTensor& matrix,
    const CTileTensor& vector) const
{
  validateOwnContext(vector.getHeContext(), res);
  vector.validatePacked();
  const TTShape& m = matrix.getShape();
  const TTShape& v = vector.getShape();
  // The geometry members were computed from the constructor's shape and would address wrong tiles
  // for another one.
  if (m != shape)
    throw std::runtime_error(
        "Internal error: TTDiagUtils should be initialized with the matrix's "
        "shape. It was initialized with shape " +
        shape.toString(VERBOSITY_REGULAR) + " and the matrix has shape " +
        m.toString(VERBOSITY_REGULAR));
  if (v.isDiagonalized())
    v.reportError(kPrefix + "Vector is expected to be not diagonalized", -1);
  if (v.getNumDims() != m.getNumDims() - 1)
    v.reportError(kPrefix +
                      "Vector's shape is expected to have one less "
                      "dimensions than the matrix. Expecting " +
                      std::to_string(m.getNumDims() - 1) + " dims.",
                  -1);
  // One vector tile must cover a whole extended diagonal, which has t0*t1 entries.
  if (v.getDim(0).getTileSize() != blockSizes[0])
    v.reportError(kPrefix +
                      "Tile size of vector's first dimension is expected to "
                      "be matrix tileSize[0]*tileSize[1], " +
                      std::to_string(blockSizes[0]),
                  0);
  if (v.getDim(0).getOriginalSize() != m.getDim(0).getOriginalSize())
    v.reportError(kPrefix +
                      "Original size vector's first dimension is expected to "
                      "match matrice's first dimension original size: " +
                      std::to_string(m.getDim(0).getOriginalSize()),
                  0);
  const int vc = v.getComplexPackedDim();
  const int mc = m.getComplexPackedDim();
  const bool complexOk = (vc == -1 && mc == -1) || (vc == 0 && mc == 0) ||
                         (vc >= 1 && mc == -1) || (vc == -1 && mc >= 1);
  if (!complexOk)
    v.reportError(kPrefix + "Mismatched complex packing in matrix " +
                      m.toString(VERBOSITY_REGULAR) +
                      " and vector. We allow to complex pack dimension 0 in "
                      "both, or any other dimension in one of them",
                  -1);
  m.getSubShape(2, m.getNumDims())
      .assertCompatible(
          v.getSubShape(1, v.getNumDims()), MULTIPLICATIVE_ACTION_TYPE,
          "Dimension 2..end of matrix vs. dimensions 1..end of vector");

  // res is replaced only after the checks have passed. Its new tiles are empty, which accumulate
  // relies on. The vector is still read below, so it must not be the same object as res.
  res = CTileTensor(vector.getHeContext(), resultShape(m, v));

  if (kestrovaInternalFlags().useGpuOptimizedDiagonalizedMatVecMul()) {
    computeMatrixVectorMultiplicationGpuOptimized(res, matrix, vector);
  } else {
    const int s0 = v.getRotateOffsetOfDim(0);
    const int nb = numBabySteps;
    const int numT = tilesInBlock;
    const std::vector<int> vecExt = v.getExternalSizes();
    const std::vector<int> resExt = res.getShape().getExternalSizes();
    const std::vector<int> matExt = m.getExternalSizes();
    std::vector<CTile> baby;
    for (int i = 0; i < vecExt[0]; ++i) {
      TensorIterator vit(vecExt, true);
      // Tile i of the vector along dimension 0 belongs to block row i of the matrix, so the
      // iteration is held to that row.
      vit.clamp(0, i);
      do {
        const CTile& vt = vector.getTileByFlatIndex(vit.getPos());
        // The rotations are made once per vector tile and reused for every matrix tile it meets.
        baby = vt.rotatedCopies(babySteps(nb, s0));

        TensorIterator mit(matExt, true);
        ProjectingTensorIteratorTarget projection(mit);
        TensorIterator rit(resExt, true);
        // Holds the result to the vector's position where both have several tiles. A dimension in
        // which the vector has a single tile stays free, so that tile is used for each position
        // along it.
        for (int l = 2; l < static_cast<int>(resExt.size()); ++l)
          if (vecExt[l - 1] > 1 && resExt[l] > 1)
            rit.clamp(l, vit.getIndex(l - 1));
        rit.setTarget(projection);
        do {
          const int mflat = mit.getPos();
          CTile& out = res.getTileByFlatIndexImpl(rit.getPos());
          for (int g = 0; g < nb; ++g) {
            CTile acc(vector.getHeContext());
            for (int j = 0; j < nb && nb * g + j < numT; ++j) {
              std::shared_ptr<Tile> owned;
              // mflat gives the position in the other dimensions, and the block row and diagonal
              // are added to it. This relies on neighbours along dimension 0 being adjacent in the
              // flat index.
              const Tile& mt =
                  matrixTile(matrix, i * numT + nb * g + j + mflat, false,
                             owned);
              // The product overwrites its left operand, and baby[j] is needed again for other
              // matrix tiles.
              CTile prod(baby[j]);
              prod.multiplyTileRaw(mt);
              accumulate(acc, std::move(prod));
            }
            // The last giant steps can lie past the last diagonal. With 5 diagonals and nb = 3, g
            // = 2 would begin at diagonal 6, so nothing was summed.
            if (acc.isEmpty())
              continue;
            if (g > 0)
              rotateGiantStep(acc, g * nb * s0, matrix.isEncrypted());
            // Block rows share the same result tiles, so this addition also sums along dimension 0
            // across blocks.
            accumulate(out, std::move(acc));
          }
        } while (rit.next());
      } while (vit.next());
    }
    res.internalSetPacked();
    // Must precede the sum inside the tiles, which rotates: the products of an encrypted matrix
    // are not relinearized until here. One rescale then covers the whole sum.
    res.relinearizeAndRescale();
    res.sumInTilesOverDim(0);
  }

  // With dimension 0 complex packed in both operands, adding the conjugate cancels the imaginary
  // parts and leaves twice the real part: 3+4i becomes 6.
  if (vc == 0) {
    CTileTensor conj(res);
    conj.conjugate();
    res.add(conj);
  }
}

void TTDiagUtils::computeMatrixVectorMultiplicationGpuOptimized(
    CTileTensor& res,
    const TileTensor& matrix,
    const CTileTensor& vector) const
{
  const TTShape& v = vector.getShape();
  const int s0 = v.getRotateOffsetOfDim(0);
  const int nb = numBabySteps;
  const std::vector<int> vecExt = v.getExternalSizes();
  const std::vector<int> matExt = matrix.getShape().getExternalSizes();
  const int perRow = v.getNumUsedTiles() / vecExt[0];
  // First index: the vector tile within the current block row; second index: the baby step. The
  // table is refilled for each block row, so only one row's rotations are held at a time.
  std::vector<std::vector<CTile>> rotated(
      perRow, std::vector<CTile>(nb, CTile(vector.getHeContext())));
  for (int i = 0; i < vecExt[0]; ++i) {
    TensorIterator vit(vecExt, true);
    vit.clamp(0, i);
    int h = 0;
    do {
      const CTile& vt = vector.getTileByFlatIndex(vit.getPos());
      rotated[h] = vt.rotatedCopies(babySteps(nb, s0));
      // h counts the tiles in iteration order, and computeMatVecBabySteps looks them up by the
      // flat position over the remaining dimensions, so both orders must agree.
      ++h;
    } while (vit.next());

    TensorIterator mit(matExt, true);
    // Dimension 0 is held at 0 because computeMatVecBabySteps adds the block row and the diagonal
    // itself.
    mit.clamp(0, 0);
    do {
      for (int g = 0; g < nb; ++g) {
        // A fresh tensor per giant step keeps its products apart until they have been rotated by
        // that step's own offset. Tiles that no product reached stay empty and are skipped below.
        CTileTensor partial(vector.getHeContext(), res.getShape());
        computeMatVecBabySteps(g, i, mit, matrix, vector, rotated, partial);
        for (int k = 0; k < partial.getShape().getNumUsedTiles(); ++k) {
          CTile& pt = partial.getTileByFlatIndexImpl(k);
          if (pt.isEmpty())
            continue;
          if (g > 0)
            rotateGiantStep(pt, g * nb * s0, matrix.isEncrypted());
          accumulate(res.getTileByFlatIndexImpl(k), std::move(pt));
        }
      }
    } while (mit.next());
  }
  res.internalSetPacked();
  res.relinearizeAndRescale();
  res.sumInTilesOverDim(0);
}

void TTDiagUtils::computeMatVecBabySteps(
    int giantStep,
    int rowBlock,
    const TensorIterator& matrixPos,
    const TileTensor& matrix,
    const CTileTensor& vector,
    const std::vector<std::vector<CTile>>& rotatedVectorTiles,
    CTileTensor& partial) const
{
  const int nb = numBabySteps;
  const std::vector<int> vecExt = vector.getShape().getExternalSizes();
  const std::vector<int> partExt = partial.getShape().getExternalSizes();
  const std::vector<int>& matExt = matrixPos.getShape();
  // Two leading ones give the rotated tiles as many dimensions as the result, so that the
  // projection lines them up. Vector sizes {3, 2, 4} become {1, 1, 2, 4}, whose 8 positions are
  // the tiles of one block row.
  std::vector<int> rotatedExt = {1, 1};
  for (std::size_t l = 1; l < vecExt.size(); ++l)
    rotatedExt.push_back(vecExt[l]);
  for (int j = 0; j < nb; ++j) {
    const int h = nb * giantStep + j;
    // The last giant step may be short: with 5 diagonals and nb = 3, g = 1 covers only diagonals 3
    // and 4.
    if (h >= tilesInBlock)
      break;
    std::shared_ptr<Tile> owned;
    const Tile& mt = matrixTile(
        matrix, rowBlock * tilesInBlock + h + matrixPos.getPos(), true, owned);
    TensorIterator wit(rotatedExt, true);
    ProjectingTensorIteratorTarget projection(wit);
    TensorIterator pit(partExt, true);
    // A dimension with several tiles in both is tied to the matrix position. Where the matrix has
    // one tile, the iterator runs over all tiles of partial, and the same matrix tile multiplies
    // each of them.
    for (std::size_t l = 0; l < partExt.size(); ++l)
      if (matExt[l] > 1 && partExt[l] > 1)
        pit.clamp(static_cast<int>(l), matrixPos.getIndex(static_cast<int>(l)));
    pit.setTarget(projection);
    do {
      // Works on a copy, since the rotated tile serves other matrix positions and giant steps as
      // well.
      CTile prod(rotatedVectorTiles[wit.getPos()][j]);
      prod.multiplyTileRaw(mt);
      accumulate(partial.getTileByFlatIndexImpl(pit.getPos()), std::move(prod));
    } while (pit.next());
  }
}

} // namespace kestrova
