/*
 * Builds, for one tile tensor shape, a table that says which original element sits in each slot of
 * each tile, and fills tiles from that table. The constructor walks the slot iterator once and
 * stores a flat index or -1 per slot. Both fillTile overloads then pick the list of one tile and
 * copy the values through a shared template, which differs only in the element type and the tensor
 * class.
 */
#include "math/TTTileMapping.h"

#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTIterator.h"

namespace kestrova {

namespace {

// out = the values of vals at the sources (zero where the source is unused).
template <typename T, typename Tensor>
void fillFromSources(std::vector<T>& out,
                     const Tensor& vals,
                     const std::vector<int32_t>& sources)
{
  // Sizing and zeroing first drops whatever out held before, and lets the loop below skip the
  // negative entries, which stand for unused slots.
  out.assign(sources.size(), T(0));
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (sources[i] >= 0)
      out[i] = vals.at(sources[i]);
}

} // namespace

TTTileMapping::TTTileMapping(const TTShape& s) : shape(s)
{
  // The iterator starts on a valid slot, hence the do-while loops: the body runs before the first
  // advance. nextInTile runs through one tile until it returns false, then nextTile moves on.
  TTIterator it(shape);
  slotSources.resize(shape.getNumUsedTiles());
  const int numSlots = shape.getNumSlotsInTile();
  do {
    std::vector<int32_t>& tile = slotSources.at(it.getExternalPos());
    // Allocated at exactly its size.
    std::vector<int32_t>(numSlots, -1).swap(tile);
    do {
      if (it.isUsed())
        tile[it.getInternalPos()] = it.getOriginalPos();
    } while (it.nextInTile());
  } while (it.nextTile());
}

void TTTileMapping::fillTile(std::vector<double>& out,
                             const DoubleTensor& vals,
                             int tileIndex) const
{
  fillFromSources(out, vals, slotSources.at(tileIndex));
}

void TTTileMapping::fillTile(std::vector<std::complex<double>>& out,
                             const ComplexTensor& vals,
                             int tileIndex) const
{
  fillFromSources(out, vals, slotSources.at(tileIndex));
}

std::int64_t TTTileMapping::getMemoryUsage() const
{
  // The first factor is widened to 64 bits so that the whole product is computed in 64 bits. For
  // 16 tiles of 8192 slots it gives 16 * 8192 * 4 = 524288 bytes.
  return static_cast<std::int64_t>(shape.getNumUsedTiles()) *
         shape.getNumSlotsInTile() * static_cast<std::int64_t>(sizeof(int32_t));
}

} // namespace kestrova
