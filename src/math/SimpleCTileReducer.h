#ifndef KESTROVA_MATH_SIMPLECTILEREDUCER_H_
#define KESTROVA_MATH_SIMPLECTILEREDUCER_H_

#include "math/CTileReducer.h"

namespace kestrova {

/// Applies the operation at once on every push: the result is always
/// complete and flush does nothing. A reducer that never received a tile
/// leaves the result untouched.
class SimpleCTileReducer : public CTileReducer
{
public:
  using CTileReducer::CTileReducer;

  /// The first tile is copied into the result; later ones are combined into
  /// it.
  void push(const CTile& tile) override;
};

} // namespace kestrova

#endif // KESTROVA_MATH_SIMPLECTILEREDUCER_H_
