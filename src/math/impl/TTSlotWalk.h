#ifndef KESTROVA_MATH_IMPL_TTSLOTWALK_H_
#define KESTROVA_MATH_IMPL_TTSLOTWALK_H_

#include <vector>

#include "math/TTIterator.h"
#include "math/TTShape.h"
#include "math/TTTileMapping.h"

namespace kestrova {

/// The slot walks that encoding and decoding of tile tensors share.
class TTSlotWalk
{
public:
  TTSlotWalk() = delete;

  /// Overwrites out with the slot values of tile k of vals (a DoubleTensor or
  /// ComplexTensor laid out by shape): through the mapping when there is
  /// one, otherwise by walking every slot of the tile; unused slots hold 0.
  template <typename T, typename Tensor>
  static void fillTile(std::vector<T>& out,
                       const Tensor& vals,
                       const TTShape& shape,
                       int k,
                       const TTTileMapping* mapping)
  {
    if (mapping != nullptr) {
      mapping->fillTile(out, vals, k);
      return;
    }
    out.assign(static_cast<std::size_t>(shape.getNumSlotsInTile()), T());
    TTIterator it(shape);
    it.setTile(k);
    do {
      if (it.isUsed())
        out[it.getInternalPos()] = vals.at(it.getOriginalPos());
    } while (it.nextInTile());
  }

  /// Calls f(iterator) at every used slot of tile k, in slot order. For a
  /// shape that is not diagonalized an unused slot 0 means the tile holds no
  /// used slot, and the tile is skipped.
  template <typename F>
  static void forEachUsedSlot(const TTShape& shape, int k, F&& f)
  {
    TTIterator it(shape);
    it.setTile(k);
    if (it.isUsed())
      f(it);
    else if (!shape.isDiagonalized())
      return;
    while (it.nextUsedInTile())
      f(it);
  }
};

} // namespace kestrova

#endif // KESTROVA_MATH_IMPL_TTSLOTWALK_H_
