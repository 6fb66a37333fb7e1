#ifndef KESTROVA_MATH_LEVELEDCTILEREDUCER_H_
#define KESTROVA_MATH_LEVELEDCTILEREDUCER_H_

#include <vector>

#include "math/CTileReducer.h"

namespace kestrova {

/// Reduces as a balanced binary tree, like a binary counter: slot 0 is the
/// result tile and slot i > 0 the pending tile i - 1; a slot at level L holds
/// the reduction of 2^L pushed tiles, and two trailing slots of equal level
/// are merged at once. Eight products therefore form
/// ((x1x2)(x3x4))((x5x6)(x7x8)) without a flush; flush merges what is left
/// from the last slot backwards. Holds at most one pending tile per level.
class LeveledCTileReducer : public CTileReducer
{
public:
  using CTileReducer::CTileReducer;
  ~LeveledCTileReducer() override;

  void push(const CTile& tile) override;

  /// mergeLevels(true): afterwards the result holds everything (a reducer
  /// that never received a tile leaves it untouched).
  void flush() override;

  /// The result for slot 0, pending tile slot - 1 otherwise (range-checked,
  /// std::out_of_range).
  CTile& getCTileAt(int slot);

  /// Merges trailing slots while there are at least two and (force, or the
  /// last two levels are equal).
  void mergeLevels(bool force);

  /// The level of every slot, slot 0 first.
  const std::vector<int>& getLevels() const { return levels; }

private:
  std::vector<CTile> pending;
  std::vector<int> levels;
};

} // namespace kestrova

#endif // KESTROVA_MATH_LEVELEDCTILEREDUCER_H_
