#ifndef KESTROVA_MATH_IMPL_TTDIAGUTILS_H_
#define KESTROVA_MATH_IMPL_TTDIAGUTILS_H_

#include <utility>
#include <vector>

#include "hebase/utils/Printable.h"
#include "math/TTShape.h"

namespace kestrova {

class CTile;
class CTileTensor;
class TensorIterator;
class TileTensor;

/// The block geometry of one diagonalized shape.
///
/// Dims 0 and 1 (tile sizes t0, t1) are cut into blocks of B0 = t0*t1 by
/// B1 = t1 elements. Each block is stored as T = t1 diagonal tiles: tile h of
/// block row b sits at external index b*T + h of dim 0 and holds the extended
/// diagonal d_h(q) = element (q + h, q mod t1) of the block, moved nb*g slots
/// towards higher slots (nb = ceil(sqrt(t1)) baby steps, g = h / nb the giant
/// step), so that rotating the tile by nb*g restores d_h.
///
/// Immutable after construction, so copies of one iterator may share it
/// between threads.
class TTDiagUtils : public Printable
{
public:
  /// Validates the diagonalized shape and derives the geometry.
  explicit TTDiagUtils(const TTShape& shape);
  ~TTDiagUtils() override;

  /// The diagonal-layout check of a diagonalized shape (the same check as
  /// TTShape::validate); a shape whose flag is off is refused too.
  static void validateShape(const TTShape& shape);

  /// The (dim 0, dim 1) indexes of the matrix element held at the tile of
  /// external indexes (externalIndex0, externalIndex1), at in-tile indexes
  /// (inTileIndex0, inTileIndex1).
  std::pair<int, int> computeLogicalInTile(int externalIndex0,
                                           int externalIndex1,
                                           int inTileIndex0,
                                           int inTileIndex1) const;

  const TTShape& getShape() const { return shape; }
  int getTileSize(int i) const { return tileSizes[i]; }
  int getBlockSize(int i) const { return blockSizes[i]; }
  int getTilesInBlock() const { return tilesInBlock; }
  int getNumBabySteps() const { return numBabySteps; }

  // ----- Matrix-vector products of a diagonalized matrix -----
  //
  // The vector has one dimension less than the matrix: its dimension 0 has
  // the matrix's original size 0 and tile size t0*t1, its dimensions 1..end
  // match the matrix's dimensions 2..end. Baby steps: nb - 1 rotations per
  // vector tile; giant steps: at most ceil(t1 / nb) - 1 rotations per result
  // tile; raw products summed before one relinearization and one rescale per
  // result tile (an encrypted matrix's sums of a giant step past the first
  // are relinearized before their rotation, since an unrelinearized
  // ciphertext cannot be rotated); then log2(t0) rotations per result tile to
  // add up the row groups. The matrix (ciphertext or plaintext) must have the shape this
  // object was built from.

  /// res = the product of vector with matrix (replaces res). The internal
  /// flag useGpuOptimizedDiagonalizedMatVecMul selects the second main loop.
  void computeMatrixVectorMultiplication(CTileTensor& res,
                                         const TileTensor& matrix,
                                         const CTileTensor& vector) const;
  /// The second main loop: all baby steps of a block row first, then one
  /// temporary tensor per matrix tile position and giant step. res already
  /// carries the result shape.
  void computeMatrixVectorMultiplicationGpuOptimized(
      CTileTensor& res,
      const TileTensor& matrix,
      const CTileTensor& vector) const;
  /// One giant step of the second loop for one matrix tile position (an
  /// iterator over the matrix's external sizes): adds to partial the raw
  /// products of the rotated vector tiles with the diagonals of the step.
  void computeMatVecBabySteps(
      int giantStep,
      int rowBlock,
      const TensorIterator& matrixPos,
      const TileTensor& matrix,
      const CTileTensor& vector,
      const std::vector<std::vector<CTile>>& rotatedVectorTiles,
      CTileTensor& partial) const;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  TTShape shape;
  int tileSizes[2];
  int blockSizes[2];
  int tilesInBlock;
  int numBabySteps;
};

} // namespace kestrova

#endif // KESTROVA_MATH_IMPL_TTDIAGUTILS_H_
