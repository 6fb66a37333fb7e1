#ifndef KESTROVA_MATH_CTILEROTATIONCACHE_H_
#define KESTROVA_MATH_CTILEROTATIONCACHE_H_

#include <map>
#include <set>
#include <vector>

#include "hebase/CTile.h"

namespace kestrova {

/// The rotations of one ciphertext tile, memoised: every new amount costs
/// one rotation by a power of two on top of a cached smaller amount, so each
/// distinct amount costs one ciphertext rotation. Amounts are taken modulo
/// the slot count (-1 and slotCount - 1 are the same entry). A plain value
/// object, used by one thread at a time.
class CTileRotationCache
{
public:
  /// Stores tile under rotation 0.
  explicit CTileRotationCache(const CTile& tile);

  /// Writes tile rotated by r (slot i + r moves to slot i) into out.
  void rotate(CTile& out, int r);

  /// The number of ciphertext rotations that rotating one tile of slotCount
  /// slots by each of amounts, in order, costs through a fresh cache.
  static int countRotations(const std::vector<int>& amounts, int slotCount);

  /// The cached rotation by r (taken modulo the slot count);
  /// std::out_of_range when r was not cached.
  const CTile& get(int r) const;

  /// Caches, in every caches[i], the rotations by each of amounts[i] (sizes
  /// equal), each new amount built by the same single rotation rotate()
  /// would use, so the tiles equal those of rotate(). The rotations run in
  /// waves: an amount whose base amount is cached in one wave, the rotations
  /// of a wave in parallel (on one thread when parallel is false).
  static void rotateAll(std::vector<CTileRotationCache>& caches,
                        const std::vector<std::vector<int>>& amounts,
                        bool parallel);

  /// The number of cached amounts, 0 included.
  int size() const { return static_cast<int>(cache.size()); }

private:
  std::map<int, CTile> cache;

  /// The power of two that the amount r (in [1, slots)) is rotated by on top
  /// of the cached amount r - step(r).
  static int step(int r);
  static void countMissing(std::set<int>& known, int r, int& count);
  int slots;
};

} // namespace kestrova

#endif // KESTROVA_MATH_CTILEROTATIONCACHE_H_
