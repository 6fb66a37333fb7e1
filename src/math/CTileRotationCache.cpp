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
  const int p = static_cast<int>(
      MathUtils::roundDownToPowerOf2(static_cast<std::uint64_t>(r)));
  rotate(out, r - p);
  out.rotate(p);
  cache.emplace(r, out);
}

} // namespace kestrova
