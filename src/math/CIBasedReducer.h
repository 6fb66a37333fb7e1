#ifndef KESTROVA_MATH_CIBASEDREDUCER_H_
#define KESTROVA_MATH_CIBASEDREDUCER_H_

#include <functional>
#include <map>

#include "math/CTileReducer.h"

namespace kestrova {

/// Reduces by chain index: tiles are kept by chain index (highest first), and
/// two tiles of equal chain index are combined as soon as they meet; the
/// combination is filed under its own chain index and may meet again. After
/// every push no two stored tiles share a chain index. flush combines the
/// rest from the highest chain index down. Keeps one tile per distinct chain
/// index.
class CIBasedReducer : public CTileReducer
{
public:
  using CTileReducer::CTileReducer;
  ~CIBasedReducer() override;

  void push(const CTile& tile) override;

  /// Combines all stored tiles into the result. A reducer that never
  /// received a tile leaves the result unchanged.
  void flush() override;

  /// Repeats reduceLevel from chainIndex until nothing merges.
  void mergeLevels(int chainIndex);

  /// Combines the first two tiles stored under chainIndex (there must be
  /// one: assertion "it != cIToCTile.end()") and returns the chain index of
  /// the combination, or -1 when there is no second tile there.
  int reduceLevel(int chainIndex);

  /// The chain indexes of the stored tiles, highest first.
  std::multimap<int, CTile, std::greater<int>> const& getStored() const
  {
    return cIToCTile;
  }

private:
  std::multimap<int, CTile, std::greater<int>> cIToCTile;
};

} // namespace kestrova

#endif // KESTROVA_MATH_CIBASEDREDUCER_H_
