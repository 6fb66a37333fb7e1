#ifndef KESTROVA_MATH_TTITERATOR_H_
#define KESTROVA_MATH_TTITERATOR_H_

#include <iosfwd>
#include <memory>
#include <vector>

#include "math/TensorIterator.h"
#include "math/TensorIteratorTarget.h"

namespace kestrova {

class TTShape;
class TTDiagUtils;

/// Walks the slots of a tile tensor of a complete shape, tile by tile and
/// slot by slot, and tells for the current slot which element of the
/// original tensor it holds, whether it is used and whether an unused slot
/// may hold an unknown value.
///
/// Slots inside a tile are visited row-major over the tile sizes (the last
/// dim fastest), tiles column-major over the external sizes (dim 0 fastest).
/// Along a plain dim element i lies in tile i / tileSize at in-tile index
/// i mod tileSize; along an interleaved one in tile i mod externalSize at
/// in-tile index i / externalSize. A complex-packed dim carries elements 2j
/// and 2j + 1 in its slot j; the two dims of a diagonalized shape follow
/// TTDiagUtils.
///
/// The shape is kept by reference: it must outlive the iterator and stay
/// unchanged. One iterator serves one thread at a time; parallel loops copy
/// one per task (copies share the read-only diagonal geometry).
///
/// Typical use: setTile(t), then nextInTile() over every slot, or, from a
/// used slot 0, nextUsedInTile() over the used ones.
class TTIterator : private TensorIteratorTarget
{
public:
  /// Stands at tile 0, slot 0. The shape must be complete.
  explicit TTIterator(const TTShape& shape);
  TTIterator(const TTIterator& other);
  TTIterator& operator=(const TTIterator& other);
  ~TTIterator() override;

  /// Advances one slot; false when the tile wrapped back to slot 0.
  bool nextInTile();
  /// Advances to the next used slot of the tile, skipping unused runs; false
  /// when none is left. Call it from a used slot (for a diagonalized shape
  /// any slot will do).
  bool nextUsedInTile();
  /// Advances to the next tile, at its slot 0; false when it wrapped back to
  /// tile 0.
  bool nextTile();
  /// Moves to slot 0 of the tile of flat index tileIndex.
  void setTile(int tileIndex);
  /// Sets the external index of one dim and moves to slot 0 of that tile.
  void setExternalIndex(int dim, int index);

  int getInternalPos() const { return internal.getPos(); }
  int getExternalPos() const { return external.getPos(); }
  /// Flat index of the current element in the original tensor (storage
  /// order); meaningful only when the slot is used.
  int getOriginalPos() const { return original.getPos(); }
  bool isUsed() const { return numInvalidDims == 0; }
  /// The slot is unused and may hold any value.
  bool isUnknown() const { return numUnknownDims > 0; }
  const std::vector<int>& getLogicalCurrent() const { return logicalCurrent; }
  /// Where the imaginary part of the current slot's complex value belongs:
  /// the next element along the complex-packed dim.
  int getOriginalComplexPackedImaginaryPos() const
  {
    return getOriginalPos() + complexPackedImaginaryOffset;
  }

  void debugPrint(std::ostream& out) const;

  /// Self-check of the iteration: throws std::runtime_error listing every
  /// value that differs from the given ones.
  void assertEquals(int internalPos,
                    int externalPos,
                    int originalPos,
                    bool used,
                    bool unknown) const;

private:
  void set(int dim, int index) override;
  int logicalAtTileStartOf(int dim) const;
  int logicalOf(int dim, int inTileIndex) const;
  void updateLogicalCurrent(int dim, int logical, bool force = false);
  void updateDiagonalDims(int j0, int j1, bool force);
  void resetDataForNewTile();

  TensorIterator internal;
  TensorIterator external;
  std::vector<int> logicalSizes;
  std::vector<int> logicalAtTileStart;
  std::vector<int> logicalCurrent;
  std::vector<bool> logicalValid;
  int numInvalidDims = 0;
  int numUnknownDims = 0;
  int complexPackedImaginaryOffset = 0;
  bool diagonalized = false;
  TensorIterator original;
  const TTShape* shape;
  std::shared_ptr<const TTDiagUtils> diag;

  // Per-dim layout, read from the shape once.
  std::vector<int> tileSizes;
  std::vector<int> externalSizes;
  std::vector<bool> interleaved;
  std::vector<bool> complexPacked;
  std::vector<bool> unknownUnused;
  std::vector<bool> hasOriginalIndex;
};

std::ostream& operator<<(std::ostream& out, const TTIterator& it);

} // namespace kestrova

#endif // KESTROVA_MATH_TTITERATOR_H_
