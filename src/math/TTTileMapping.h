#ifndef KESTROVA_MATH_TTTILEMAPPING_H_
#define KESTROVA_MATH_TTTILEMAPPING_H_

#include <complex>
#include <cstdint>
#include <vector>

#include "math/TTShape.h"

namespace kestrova {

class DoubleTensor;
class ComplexTensor;
class TTTileMappingRepository;

/// For one complete shape, the source of every slot of every tile: the flat
/// storage index of the element of the original tensor that the slot holds,
/// or -1 for an unused slot. Built once by walking the slot iterator, then
/// used to fill tiles without walking it again.
///
/// Immutable after construction (only the repository counts the tensors it
/// serves, under its lock); fillTile may run concurrently.
class TTTileMapping
{
public:
  /// Builds the mapping of a complete shape.
  explicit TTTileMapping(const TTShape& shape);

  /// Overwrites out with the slot values of tile tileIndex taken from vals
  /// (0 in unused slots); std::out_of_range for a tile index outside the
  /// shape's tiles.
  void fillTile(std::vector<double>& out,
                const DoubleTensor& vals,
                int tileIndex) const;
  void fillTile(std::vector<std::complex<double>>& out,
                const ComplexTensor& vals,
                int tileIndex) const;

  /// Bytes of the slot lists.
  std::int64_t getMemoryUsage() const;

  const TTShape& getShape() const { return shape; }
  /// How many times the repository has handed out this mapping.
  int getNumTileTensors() const { return numTileTensors; }
  /// The sources of the slots of one tile, in slot order.
  const std::vector<int32_t>& getSlotSources(int tileIndex) const
  {
    return slotSources.at(tileIndex);
  }

private:
  friend class TTTileMappingRepository;

  int32_t numTileTensors = 1;
  TTShape shape;
  std::vector<std::vector<int32_t>> slotSources;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTTILEMAPPING_H_
