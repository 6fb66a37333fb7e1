/*
 * Combines pushed tiles in pairs, so that the depth of the reduction grows with the logarithm of
 * their number. Once a tile is pushed, levels has one entry more than pending, and both must
 * shrink together. Until flush has run, the result tile may cover only part of what was pushed.
 */
#include "math/LeveledCTileReducer.h"

#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"

namespace kestrova {

LeveledCTileReducer::~LeveledCTileReducer() = default;

void LeveledCTileReducer::push(const CTile& tile)
{
  validateOwnContext(result.getHeContext(), tile);
  if (count == 0) {
    always_assert(levels.size() == 0);
    result = tile;
    levels.push_back(0);
  } else if (levels.back() != 0) {
    pending.push_back(tile);
    levels.push_back(0);
  } else {
    runReduce(getCTileAt(static_cast<int>(levels.size()) - 1), tile);
    levels.back() = 1;
    mergeLevels(false);
  }
  ++count;
}

void LeveledCTileReducer::flush()
{
  mergeLevels(true);
}

CTile& LeveledCTileReducer::getCTileAt(int slot)
{
  if (slot == 0)
    return result;
  if (slot < 0 || slot > static_cast<int>(pending.size()))
    throw std::out_of_range("LeveledCTileReducer: no slot " +
                            std::to_string(slot));
  return pending[slot - 1];
}

// Without force, eight pushes leave these levels in turn: 0; 1; 1,0; 2; 2,0; 2,1; 2,1,0; 3. The
// eighth push merges twice after its own reduction.
void LeveledCTileReducer::mergeLevels(bool force)
{
  while (levels.size() >= 2 &&
         (force || levels[levels.size() - 1] == levels[levels.size() - 2])) {
    const int last = static_cast<int>(levels.size()) - 1;
    runReduce(getCTileAt(last - 1), getCTileAt(last));
    pending.pop_back();
    levels.pop_back();
    ++levels.back();
  }
}

} // namespace kestrova
