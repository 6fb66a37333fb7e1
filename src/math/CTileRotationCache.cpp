/*
 * Builds rotations of a tile from powers of two and keeps each intermediate amount for reuse. An
 * amount is reached by removing its highest power of two until a cached amount is met; rotation,
 * wave building and cost counting share this chain through step, so they must change together.
 */
#include "math/CTileRotationCache.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "hebase/utils/OwnContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/MathUtils.h"

namespace kestrova {

CTileRotationCache::CTileRotationCache(const CTile& tile)
    : slots(tile.slotCount())
{
  cache.emplace(0, tile);
}

void CTileRotationCache::rotate(CTile& out, int r)
{
  validateOwnContext(cache.at(0).getHeContext(), out);
  r = MathUtils::mod(r, slots);
  const auto found = cache.find(r);
  if (found != cache.end()) {
    out = found->second;
    return;
  }
  const int p = step(r);
  // The recursion ends at the latest at amount 0, which the constructor stored. For 13 in a fresh
  // cache it goes 13, 5, 1, 0 and then rotates by 1, 4 and 8, caching 1, 5 and 13.
  rotate(out, r - p);
  out.rotate(p);
  cache.emplace(r, out);
}

const CTile& CTileRotationCache::get(int r) const
{
  const auto found = cache.find(MathUtils::mod(r, slots));
  if (found == cache.end())
    throw std::out_of_range("CTileRotationCache: the rotation by " + std::to_string(r) +
                            " is not cached");
  return found->second;
}

void CTileRotationCache::rotateAll(std::vector<CTileRotationCache>& caches,
                                   const std::vector<std::vector<int>>& amounts,
                                   bool parallel)
{
  if (amounts.size() != caches.size())
    throw std::invalid_argument("CTileRotationCache::rotateAll: " + std::to_string(amounts.size()) +
                                " lists of amounts for " + std::to_string(caches.size()) +
                                " caches");
  // Every amount a cache lacks, with the chain of amounts rotate() would
  // build it from.
  std::vector<std::set<int>> missing(caches.size());
  // The inner loop stops at a cached amount or at one already listed, whose chain has been listed
  // with it.
  for (std::size_t i = 0; i < caches.size(); ++i)
    for (int a : amounts[i])
      for (int r = MathUtils::mod(a, caches[i].slots);
           caches[i].cache.count(r) == 0 && missing[i].insert(r).second;)
        r -= step(r);
  // The smallest missing amount of a cache has a cached base, so each pass makes progress. Amount
  // 13 alone takes three waves: 1, 5, 13.
  for (;;) {
    std::vector<std::pair<std::size_t, int>> wave;
    for (std::size_t i = 0; i < caches.size(); ++i)
      for (int r : missing[i])
        if (caches[i].cache.count(r - step(r)) != 0)
          wave.emplace_back(i, r);
    if (wave.empty())
      return;
    // The caches are only read while the wave runs.
    std::vector<std::optional<CTile>> made(wave.size());
    ParallelUtils::parallelFor(static_cast<long>(wave.size()), parallel && wave.size() > 1,
                               [&](long q) {
                                 const auto [i, r] = wave[q];
                                 made[q].emplace(caches[i].cache.at(r - step(r)));
                                 made[q]->rotate(step(r));
                               });
    // Insertion waits until the parallel loop is over, since a std::map must not be changed while
    // other threads look things up in it.
    for (std::size_t q = 0; q < wave.size(); ++q) {
      const auto [i, r] = wave[q];
      caches[i].cache.emplace(r, std::move(*made[q]));
      missing[i].erase(r);
    }
  }
}

int CTileRotationCache::step(int r)
{
  return static_cast<int>(
      MathUtils::roundDownToPowerOf2(static_cast<std::uint64_t>(r)));
}

void CTileRotationCache::countMissing(std::set<int>& known, int r, int& count)
{
  if (known.count(r) != 0)
    return;
  countMissing(known, r - step(r), count);
  known.insert(r);
  ++count;
}

int CTileRotationCache::countRotations(const std::vector<int>& amounts,
                                       int slotCount)
{
  // Simulates a fresh cache without ciphertexts. For amounts {3, 1}, 3 adds 1 and 3, and 1 is then
  // free: the count is 2.
  std::set<int> known{0};
  int count = 0;
  for (int r : amounts)
    countMissing(known, MathUtils::mod(r, slotCount), count);
  return count;
}

} // namespace kestrova
