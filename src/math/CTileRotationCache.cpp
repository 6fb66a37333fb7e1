#include "math/CTileRotationCache.h"

#include "math/MathUtils.h"

namespace kestrova {

CTileRotationCache::CTileRotationCache(const CTile& tile)
    : slots(tile.slotCount())
{
  cache.emplace(0, tile);
}

void CTileRotationCache::rotate(CTile& out, int r)
{
  r = MathUtils::mod(r, slots);
  const auto found = cache.find(r);
  if (found != cache.end()) {
    out = found->second;
    return;
  }
  const int p = step(r);
  rotate(out, r - p);
  out.rotate(p);
  cache.emplace(r, out);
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
  std::set<int> known{0};
  int count = 0;
  for (int r : amounts)
    countMissing(known, MathUtils::mod(r, slotCount), count);
  return count;
}

} // namespace kestrova
