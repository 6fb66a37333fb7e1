/*
 * Builds and combines slot permutations as lists of (destination, source) pairs, and flattens
 * coordinates. Reversal swaps the two roles, while composition joins two lists on the slot they
 * share, through a hash map keyed by slotKey. The functions keep no state and return new values.
 */
#include "math/PermutationUtils.h"

#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "hebase/utils/Assertions.h"
#include "math/TensorIterator.h"

namespace kestrova {

namespace {

// One 64-bit key per slot, for lookups by slot.
uint64_t slotKey(const FlatIndexDetails& d)
{
  // The inner cast to uint32_t keeps a negative indexInTile from sign-extending over the tile
  // half. Tile 1, index 5 gives 2^32 + 5.
  return (static_cast<uint64_t>(static_cast<uint32_t>(d.tileIndex)) << 32) |
         static_cast<uint32_t>(d.indexInTile);
}

} // namespace

CoordinatePermutation PermutationUtils::getIdentityPermutation(
    const std::vector<int>& dims)
{
  CoordinatePermutation res;
  TensorIterator it(dims, true);
  // The body runs before the first next(), so the starting position is mapped too.
  do
    res.emplace(it.getIndexes(), it.getIndexes());
  while (it.next());
  return res;
}

SlotPermutation PermutationUtils::getReversedPermutation(
    const SlotPermutation& permutation)
{
  SlotPermutation res;
  res.reserve(permutation.size());
  for (const auto& p : permutation)
    res.emplace_back(p.second, p.first);
  return res;
}

SlotPermutation PermutationUtils::composePermutations(
    const SlotPermutation& first,
    const SlotPermutation& second)
{
  if (first.empty())
    return second;
  // The source of each destination of first; a later pair overwrites.
  std::unordered_map<uint64_t, FlatIndexDetails> sourceOf;
  sourceOf.reserve(first.size());
  for (const auto& p : first)
    sourceOf[slotKey(p.first)] = p.second;
  SlotPermutation res;
  res.reserve(second.size());
  for (const auto& p : second) {
    // With (B, A) in first and (C, B) in second, the lookup of B finds A and yields (C, A).
    auto it = sourceOf.find(slotKey(p.second));
    if (it != sourceOf.end())
      res.emplace_back(p.first, it->second);
  }
  return res;
}

int PermutationUtils::cordsToFlat(const std::vector<int>& dimSizes,
                                  const std::vector<int>& cords,
                                  bool columnMajor)
{
  if (columnMajor && cords.size() != dimSizes.size())
    throw std::out_of_range("cordsToFlat - " + std::to_string(cords.size()) +
                            " coordinates for " +
                            std::to_string(dimSizes.size()) + " dimensions");
  long long res = 0;
  long long step = 1;
  const int n = static_cast<int>(dimSizes.size());
  for (int i = 0; i < n; ++i) {
    // For sizes {2, 3} and cords {1, 0}, column-major gives 1 + 0 * 2 = 1 and row-major gives 0 +
    // 1 * 3 = 3.
    const int dim = columnMajor ? i : n - 1 - i;
    always_assert(cords.at(dim) < dimSizes.at(dim));
    always_assert(cords.at(dim) >= 0);
    res += cords.at(dim) * step;
    step *= dimSizes.at(dim);
  }
  return static_cast<int>(res);
}

} // namespace kestrova
