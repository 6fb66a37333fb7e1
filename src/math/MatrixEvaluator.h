#ifndef KESTROVA_MATH_MATRIXEVALUATOR_H_
#define KESTROVA_MATH_MATRIXEVALUATOR_H_

#include <map>
#include <memory>
#include <vector>

#include "math/TTShape.h"

namespace kestrova {

class HeContext;
class CTile;
class CTileTensor;
class PTile;

/// Products and transpositions of encrypted square matrices whose d x d
/// blocks each fill one ciphertext tile of tile shape [d, d, y].
///
/// Slot layout of a block tile: element (i, j) of batch position b sits in
/// slot (i*d + j)*y + b, so a rotation by r matrix slots is a tile rotation
/// by r*y slots (the tile fills the context's slots). Every permutation the
/// product and the transposition need is a sum of masked rotations
/// ("generalized diagonals"); the masks are encoded once per chain index and
/// kept in one cache per diagonal family.
///
/// Not thread-safe: the transforms fill the caches, so an evaluator serves
/// one thread at a time (callers build one per operation).
class MatrixEvaluator
{
public:
  /// One generalized diagonal: out[l] += values[l] * in[(l + index) mod d*d].
  struct Diagonal
  {
    /// The rotation in matrix slots (may be negative).
    int index = 0;
    /// The 0/1 mask, d*d entries in matrix-slot order.
    std::vector<double> values;

    /// "index=<index> : v0,v1,...," and a line end on standard output.
    void debugPrint() const;
  };

  /// Encoded masks by diagonal index, all at one chain index.
  using PtileCache = std::map<int, std::shared_ptr<PTile>>;

  /// For tiles of tile sizes tileShape, which must have the form [x, x, y]
  /// (std::invalid_argument "MatrixEvaluator currently supports tile shapes
  /// [x,x,y] only, received [...]" otherwise). The transpose diagonals are
  /// built only when withTranspose is set; without them transpose() is
  /// refused.
  MatrixEvaluator(const HeContext& he,
                  const std::vector<int>& tileShape,
                  bool withTranspose);

  /// Tile sizes [x, x, 1], with the transpose diagonals.
  MatrixEvaluator(const HeContext& he, int x);

  MatrixEvaluator(const MatrixEvaluator&) = delete;
  MatrixEvaluator& operator=(const MatrixEvaluator&) = delete;
  ~MatrixEvaluator();

  /// Exactly three dimensions, the first two of equal tile size.
  static bool applicableTtShape(const TTShape& shape);

  // ----- Matrix operations -----

  /// result = m1 x m2, block by block, for every batch position. m1's
  /// dimension 1 must equal m2's dimension 0, both tile shapes must be this
  /// evaluator's, and m1 must have one batch tile (broadcast) or as many as
  /// m2. The result has the dimensions [m1 dim 0, m2 dim 1, m2 dim 2] and
  /// lands three chain indexes below the inputs.
  void mult(const CTileTensor& m1,
            const CTileTensor& m2,
            CTileTensor& result);

  /// out = A x B for one pair of blocks given as sa = sigma(A) and
  /// tb = tau(B).
  void mult(const CTile& sa, const CTile& tb, CTile& out);

  /// result = the block-wise transposition of m (dimensions [m dim 1,
  /// m dim 0, m dim 2]); one chain index below m.
  void transpose(const CTileTensor& m, CTileTensor& result);

  /// out = the transposition of one block.
  void transpose(const CTile& in, CTile& out);

  /// The operand checks of mult (internal assertions).
  void validateMatrices(const CTileTensor& m1, const CTileTensor& m2) const;

  // ----- Diagonal families -----

  std::vector<Diagonal> buildSigmaDiags() const;
  std::vector<Diagonal> buildTauDiags() const;
  std::vector<Diagonal> buildTransposeDiags() const;
  /// d entries; entry k (1 <= k < d) holds the two diagonals of phi^k.
  std::vector<std::vector<Diagonal>> buildPhiPowerDiags() const;

  std::vector<Diagonal> getSigmaDiags() const { return sigmaDiags; }
  std::vector<Diagonal> getTauDiags() const { return tauDiags; }
  std::vector<Diagonal> getTransposeDiags() const { return transposeDiags; }

  PtileCache getSigmaPtileCache() const { return sigmaPtileCache; }
  PtileCache getTauPtileCache() const { return tauPtileCache; }
  PtileCache getTransposePtileCache() const { return transposePtileCache; }
  int getSigmaCacheChainIndex() const { return sigmaCacheChainIndex; }
  int getTauCacheChainIndex() const { return tauCacheChainIndex; }
  int getTransposeCacheChainIndex() const { return transposeCacheChainIndex; }

  int getMatrixSize() const { return matrixSize; }
  int getNumDuplicates() const { return numDuplicates; }
  const TTShape& getDiagShape() const { return diagShape; }

  // ----- Transforms -----

  /// The plain transform: one rotation and one mask per diagonal.
  void linearTransform(const CTile& in,
                       const std::vector<Diagonal>& diags,
                       CTile& out) const;

  /// The baby-step giant-step transform over evenly spaced diagonals:
  /// about 2*sqrt(n) rotations for n diagonals. cache and cacheChainIndex
  /// are the family's own and are updated in place.
  void linearTransformBsgs(const CTile& in,
                           const std::vector<Diagonal>& diags,
                           int& cacheChainIndex,
                           PtileCache& cache,
                           CTile& out) const;

  /// The mask of diagonal diagIndex rotated right by shift matrix slots,
  /// encoded at chainIndex, from the cache when it holds it at that chain
  /// index (the cache is emptied first when its chain index differs).
  std::shared_ptr<PTile> rotateDiagonal(int diagIndex,
                                        int shift,
                                        const std::vector<Diagonal>& diags,
                                        int chainIndex,
                                        int& cacheChainIndex,
                                        PtileCache& cache) const;

  /// out = phi^k(a), the cyclic shift of every row left by k columns
  /// (1 <= k < d); aLower holds a's values one chain index lower. One
  /// plaintext multiplication and two rotations.
  void linearTransformPhi(const CTile& a,
                          const CTile& aLower,
                          int k,
                          CTile& out);

private:
  /// The d*d mask values encoded in diagShape at chainIndex (tile 0).
  std::shared_ptr<PTile> encodeMask(const std::vector<double>& values,
                                    int chainIndex) const;

  void multOneTile(const CTile& sa, const CTile& tb, CTile& out);

  const HeContext& he;
  int matrixSize = 0;
  std::vector<int> tileShape;
  TTShape diagShape;
  int numDuplicates = 1;
  std::vector<std::vector<Diagonal>> phiPowerDiags;
  std::vector<Diagonal> sigmaDiags;
  std::vector<Diagonal> tauDiags;
  std::vector<Diagonal> transposeDiags;
  int sigmaCacheChainIndex = -1;
  int phiCacheChainIndex = -1;
  int transposeCacheChainIndex = -1;
  int tauCacheChainIndex = -1;
  PtileCache sigmaPtileCache;
  std::map<int, PtileCache> phiPtileCache;
  PtileCache transposePtileCache;
  PtileCache tauPtileCache;
};

} // namespace kestrova

#endif // KESTROVA_MATH_MATRIXEVALUATOR_H_
