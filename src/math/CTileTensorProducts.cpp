// Multiply-and-sum of ciphertext tile tensors (fused tile-wise products and
// tile sums), its copying and redirected twins, and the matrix product.

#include "math/CTileTensor.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/PTileTensor.h"
#include "math/TensorProjector.h"
#include "math/impl/TTDiagUtils.h"

namespace kestrova {

// Multiplies tile tensors and sums the products over dimensions in one pass, keeping only the
// summed tiles instead of a full grid of products. binaryOperationAndSum folds each group of tile
// products into one result tile and collapses the summed dimensions to a single tile. The multiply
// methods then relinearize where both sides are encrypted, rescale, and finish with rotations that
// sum inside the tiles, which need that collapse first. They change the tensor in place under a
// backup; the other forms copy or swap the operands and end up in them.
void CTileTensor::binaryOperationAndSum(const TileTensor& other,
                                        ActionType at,
                                        TileMethod method,
                                        const TileFunction& function,
                                        const std::vector<int>& sumDims)
{
  TimerSectionGuard timer("CTileTensor::binaryOperationAndSum");
  const bool lazyOperand = prepareBinaryOperation(other, at, method, function);
  const bool prune = kestrovaInternalFlags().pruneZeroPTiles() &&
                     at == MULTIPLICATIVE_ACTION_TYPE && !other.isEncrypted();

  const TTShape otherShape = other.getShape();
  TTShape resShape(shape);
  resShape.applyCompatibilityAdjustments(otherShape, at);
  TTShape summed(resShape);
  for (int dim : sumDims) {
    summed.validateDimExists(dim);
    TTDim& d = summed.getDim(dim);
    // Collapses the dimension to one tile. With basic tiling, 10 elements in tiles of 4 fill three
    // tiles; the size becomes 4, the slots used in a tile, and the three tiles share one place in
    // the result.
    d.setOriginalSize(d.getMaxUsedSlotsInTile(), false);
  }
  const std::vector<int> extR = resShape.getExternalSizes();
  // groups[k] lists the flat positions of the products that add up to result tile k.
  const std::vector<std::vector<int>> groups =
      buildTileGroups(extR, summed.getExternalSizes());
  const TensorProjector projector(extR, shape.getExternalSizes(),
                                  otherShape.getExternalSizes());
  // Results go to a separate grid because the old tiles are still read by other iterations; each
  // iteration writes only its own tile k.
  TileGrid<CTile> grid = emptyGridOf(summed);

  ParallelUtils::parallelFor(
      static_cast<long>(groups.size()), shouldParallelize(), [&](long k) {
        CTile& res = grid.at(static_cast<int>(k));
        for (int r : groups[k]) {
          int i1 = 0;
          int i2 = 0;
          projector.project(r, i1, i2);
          std::shared_ptr<Tile> owned;
          // owned keeps a lazily made tile alive for as long as the operand reference below is in
          // use.
          if (lazyOperand)
            owned = other.getTileByFlatIndexLazy(i2, {});
          const Tile& operand =
              owned ? *owned : other.getTileByFlatIndex(i2);
          // An all-zero plaintext tile adds nothing to the sum, so its product is skipped. The
          // cast holds because prune is set only when the other tensor is not encrypted.
          if (prune && static_cast<const PTile&>(operand).isAllZeroes())
            continue;
          // The product needs its own copy: when dimensions are broadcast, the same tile of this
          // tensor takes part in several products.
          CTile p(tiles.at(i1));
          if (method != nullptr)
            (p.*method)(operand);
          else
            function(p, operand);
          // An empty ciphertext cannot be added to, so the first product of a group is moved in
          // and the later ones are added.
          if (res.isEmpty())
            res = std::move(p);
          else
            res.add(p);
        }
        if (res.isEmpty()) {
          // Every product of the group was skipped as zero.
          res = tiles.at(0);
          // Tile 0 only lends a ciphertext to start from; multiplying by 0 wipes its values, so
          // any tile would do.
          res.multiplyScalarRaw(0.0);
        }
      });
  tiles = std::move(grid);
  shape = summed;
}

void CTileTensor::binaryOperationAndSum(const TileTensor& other,
                                        ActionType at,
                                        TileMethod method,
                                        const TileFunction& function,
                                        int sumDim)
{
  binaryOperationAndSum(other, at, method, function,
                        std::vector<int>{sumDim});
}

void CTileTensor::multiplyAndSum(const CTileTensor& other,
                                 const std::vector<int>& sumDims)
{
  TimerSectionGuard timer("CTileTensor::multiplyAndSum");
  // Products, one rescale, then rotations: a rescale refused at chain index
  // 0, or a rotation without its key, leaves this tensor as it was.
  const RestoreOnFailure<CTileTensor> keep(*this);
  // A non-null result replaces other as the operand below; null means other is used as it is.
  const std::shared_ptr<CTileTensor> bootstrapped = handleAutomaticBs(other);
  {
    TimerSectionGuard fused("CTileTensor::binaryOperation");
    binaryOperationAndSum(bootstrapped ? *bootstrapped : other,
                          MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw,
                          TileFunction(), sumDims);
  }
  // Relinearizing after the sum costs one key switch per result tile, not one per product: a group
  // of 8 products needs one instead of 8.
  relinearize();
  rescale();
  sumInTilesOverDim(sumDims);
}

void CTileTensor::multiplyAndSum(const CTileTensor& other, int sumDim)
{
  multiplyAndSum(other, std::vector<int>{sumDim});
}

void CTileTensor::multiplyPlainAndSum(const PTileTensor& other,
                                      const std::vector<int>& sumDims)
{
  TimerSectionGuard timer("CTileTensor::multiplyPlainAndSum");
  const RestoreOnFailure<CTileTensor> keep(*this);
  handleAutomaticBs();
  binaryOperationAndSum(other, MULTIPLICATIVE_ACTION_TYPE,
                        &CTile::multiplyTileRaw, TileFunction(), sumDims);
  // No relinearization here, since a product with a plaintext does not add a component to the
  // ciphertext.
  rescale();
  sumInTilesOverDim(sumDims);
}

void CTileTensor::multiplyPlainAndSum(const PTileTensor& other, int sumDim)
{
  multiplyPlainAndSum(other, std::vector<int>{sumDim});
}

CTileTensor CTileTensor::getMultiplyAndSum(const CTileTensor& other,
                                           int sumDim) const
{
  return getMultiplyAndSum(other, std::vector<int>{sumDim});
}

CTileTensor CTileTensor::getMultiplyAndSum(
    const CTileTensor& other,
    const std::vector<int>& sumDims) const
{
  CTileTensor res(*this);
  res.multiplyAndSum(other, sumDims);
  return res;
}

void CTileTensor::multiplyAndSumTo(CTileTensor& res, int sumDim) const
{
  // res is the left operand as well as the output, so it must already hold a tensor; this one is
  // only read.
  res.multiplyAndSum(*this, sumDim);
}

void CTileTensor::multiplyAndSumTo(CTileTensor& res,
                                   const std::vector<int>& sumDims) const
{
  res.multiplyAndSum(*this, sumDims);
}

CTileTensor CTileTensor::getMultiplyPlainAndSum(const PTileTensor& other,
                                                int dim) const
{
  CTileTensor res(*this);
  res.multiplyPlainAndSum(other, dim);
  return res;
}

CTileTensor CTileTensor::getMatrixMultiplication(const TileTensor& other,
                                                 int sumDim) const
{
  const TTShape& otherShape = other.getShape();
  // The call goes to other with this tensor as the argument, so a plaintext matrix ends up in the
  // plaintext overload and an encrypted one in the ciphertext overload.
  if (!otherShape.isDiagonalized())
    return other.getMultiplyAndSum(*this, sumDim);
  if (sumDim != 0)
    otherShape.reportError(
        "'other' has diagonalized shape: sumDim must be 0. Instead found " +
            std::to_string(sumDim),
        -1);
  const TTDiagUtils diag(otherShape);
  CTileTensor res(*he);
  diag.computeMatrixVectorMultiplication(res, other, *this);
  return res;
}

// ----- The plaintext side of the double dispatch -----

CTileTensor PTileTensor::getMultiplyAndSum(const CTileTensor& c,
                                           int sumDim) const
{
  // The roles swap: the ciphertext is the tensor that gets multiplied, and this plaintext becomes
  // its operand.
  return c.getMultiplyPlainAndSum(*this, sumDim);
}

CTileTensor PTileTensor::getMultiplyAndSum(
    const CTileTensor& c,
    const std::vector<int>& sumDims) const
{
  CTileTensor res(c);
  res.multiplyPlainAndSum(*this, sumDims);
  return res;
}

void PTileTensor::multiplyAndSumTo(CTileTensor& res, int sumDim) const
{
  res.multiplyPlainAndSum(*this, sumDim);
}

void PTileTensor::multiplyAndSumTo(CTileTensor& res,
                                   const std::vector<int>& sumDims) const
{
  res.multiplyPlainAndSum(*this, sumDims);
}

} // namespace kestrova
