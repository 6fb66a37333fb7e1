/*
 * Merges pushed tiles level by level and writes the result tile only in flush. The operand order
 * differs between reduceLevel and flush, so the operation must give the same result in any order
 * and grouping.
 */
#include "math/CIBasedReducer.h"

#include <iterator>

#include "hebase/CTile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"

namespace kestrova {

CIBasedReducer::~CIBasedReducer() = default;

void CIBasedReducer::push(const CTile& tile)
{
  validateOwnContext(result.getHeContext(), tile);
  ++count;
  const int ci = tile.getChainIndex();
  cIToCTile.emplace(ci, tile);
  // If the operation lowers the chain index by one, four tiles at 5 go: {5}, {4}, {5, 4}, then 5
  // and 5 merge to 4, which meets the stored 4 and leaves {3}.
  mergeLevels(ci);
}

void CIBasedReducer::mergeLevels(int chainIndex)
{
  int ci = chainIndex;
  while ((ci = reduceLevel(ci)) != -1) {
  }
}

int CIBasedReducer::reduceLevel(int chainIndex)
{
  auto it = cIToCTile.find(chainIndex);
  always_assert(it != cIToCTile.end());
  // find may land on any entry of that key; the first one is wanted.
  it = cIToCTile.lower_bound(chainIndex);
  auto next = std::next(it);
  if (next == cIToCTile.end() || next->first != chainIndex)
    return -1;
  CTile merged = next->second;
  runReduce(merged, it->second);
  const int mergedCi = merged.getChainIndex();
  cIToCTile.erase(it, std::next(next));
  cIToCTile.emplace(mergedCi, std::move(merged));
  return mergedCi;
}

void CIBasedReducer::flush()
{
  if (cIToCTile.empty())
    return;
  while (cIToCTile.size() > 1) {
    auto first = cIToCTile.begin();
    auto second = std::next(first);
    CTile merged = first->second;
    runReduce(merged, second->second);
    const int mergedCi = merged.getChainIndex();
    cIToCTile.erase(first, std::next(second));
    cIToCTile.emplace(mergedCi, std::move(merged));
  }
  result = cIToCTile.begin()->second;
  // Emptied for further pushes; count keeps running.
  cIToCTile.clear();
}

} // namespace kestrova
