#ifndef KESTROVA_MATH_TTPERMUTATOR_H_
#define KESTROVA_MATH_TTPERMUTATOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "hebase/CTile.h"
#include "math/FlatIndexDetails.h"
#include "math/TTShape.h"

namespace kestrova {

class CTileTensor;
class Encoder;
class HeContext;

/// One rotation group of a slot permutation: a source tile and the offset
/// it is rotated by, in [0, slot count). Ordered source tile first.
struct RotationDetails
{
  int32_t srcTileIndex = 0;
  int32_t rotation = 0;

  RotationDetails(int32_t srcTileIndex, int32_t rotation)
      : srcTileIndex(srcTileIndex), rotation(rotation)
  {
  }

  bool operator<(const RotationDetails& other) const
  {
    return srcTileIndex != other.srcTileIndex
               ? srcTileIndex < other.srcTileIndex
               : rotation < other.rotation;
  }
};

/// Moves the slots of an encrypted source (a ciphertext tile tensor or a
/// list of ciphertext tiles) into arbitrary slots of a ciphertext tile
/// tensor of a destination shape, by rotations of whole source tiles,
/// plaintext masks and additions. The moves that take the same source tile
/// with the same rotation offset share one rotation (a rotation group); the
/// moves of a group that land in the same destination tile share one mask
/// that keeps their slots, multiplied by the multiplier. A destination tile
/// that one group fills whole with multiplier 1 is taken unmasked; every
/// other destination tile is rescaled once after its masked parts are
/// added. Destination slots that receive nothing hold zero.
///
/// All checks and the grouping happen in the constructor; getPermutation
/// can then be applied any number of times and does not change the
/// permutator. In the tile-tensor forms the permutator does not own the
/// source: it must stay alive and unchanged until the last getPermutation.
/// When automatic bootstrapping is on, the source sits at the minimum chain
/// index for bootstrapping and the permutation consumes a chain index, the
/// constructor bootstraps a copy of the source (the caller's source is
/// never changed).
///
/// Destination dimensions with duplicated slots: a map may fill every copy
/// itself (consistently: all copies of an element mapped from the same
/// source element, or none); otherwise, when every duplicated destination
/// dimension is fully duplicated, the map fills copy 0 and getPermutation
/// duplicates at the end.
class TTPermutator
{
public:
  /// From a tile tensor and a coordinate map (destination element
  /// coordinates -> source element coordinates, each counted over the
  /// original sizes with duplicates).
  TTPermutator(const CTileTensor& src,
               const CoordinatePermutation& map,
               const TTShape& dstShape,
               double multiplier = 1.0);

  /// From a tile tensor and a slot list of (destination slot, source slot)
  /// pairs. The list is checked before any tile work: destinations
  /// distinct, tile indexes inside the source and the destination, slot
  /// indexes in [0, slot count), and no destination tile fed both by a
  /// group that fills it whole with multiplier 1 and by another group
  /// (std::invalid_argument).
  TTPermutator(const CTileTensor& src,
               const SlotPermutation& slotList,
               const TTShape& dstShape,
               double multiplier = 1.0);

  /// From a list of source tiles (not empty, std::out_of_range; of one
  /// context) and a coordinate-to-slot map whose source slots index into
  /// the list. The tiles are shared, never changed.
  TTPermutator(const std::vector<std::shared_ptr<CTile>>& srcTiles,
               const CoordinateToSlotPermutation& map,
               const TTShape& dstShape,
               double multiplier = 1.0);

  TTPermutator(const TTPermutator&) = delete;
  TTPermutator& operator=(const TTPermutator&) = delete;
  ~TTPermutator();

  /// Replaces res (which must belong to the permutator's context) by the
  /// permuted tile tensor of the destination shape. The loops over rotation
  /// groups, over a group's destination tiles and over the result tiles run
  /// in parallel; each destination tile is written under its own mutex.
  void getPermutation(CTileTensor& res) const;

  /// Whether applying the permutation costs a chain index: some group does
  /// not fill its destination tile whole, or the multiplier is not 1.
  bool consumesChainIndex() const;

  /// Whether the result is duplicated over its duplicated dimensions at
  /// the end (the map filled only their first copy).
  bool getDuplicateAfterwards() const { return duplicateAfterwards; }

  /// The rotation groups: for each (source tile, rotation), the destination
  /// slots per destination tile.
  const std::map<RotationDetails, std::map<int, std::set<int>>>&
  getRotationDetailsMap() const
  {
    return rotationDetailsMap;
  }

  /// For every element of shape (flat index column-major over the original
  /// sizes with duplicates, each copy of a duplicated dimension counted as
  /// an element of its own), the one slot that holds it.
  static std::vector<FlatIndexDetails> mapFlatToDetails(const TTShape& shape);

private:
  /// Sets the members; the public constructors then check and build.
  TTPermutator(const HeContext& he,
               const CTileTensor* src,
               const std::vector<std::shared_ptr<CTile>>& tiles,
               const TTShape& dstShape,
               double multiplier);
  /// The last steps of every constructor: bootstrapping when needed, then
  /// the zero tile at the source's chain index.
  void finishConstruction();

  // Checks of the constructors.
  void validateShapes() const;
  bool hasPartiallyDuplicatedDims() const;
  bool hasMappingToDuplicatedSlots(const CoordinatePermutation& map) const;
  bool hasMappingToDuplicatedSlots(
      const CoordinateToSlotPermutation& map) const;
  void validatePermutation(const CoordinatePermutation& map);
  void validatePermutation(const CoordinateToSlotPermutation& map);
  /// The shared body of both forms of validatePermutation: sourceOf gives
  /// the source element of a mapped key, or nothing for an unmapped one.
  template <typename Map>
  void validatePermutationImpl(const Map& map);
  void validateSlotList(const SlotPermutation& slotList) const;
  void validateTileListSources(const CoordinateToSlotPermutation& map) const;

  /// A source coordinate list with the coordinate of every duplicated
  /// source dimension set to 0; a source slot as it is.
  std::vector<int> getOrigSrcElement(const std::vector<int>& value) const;
  FlatIndexDetails getOrigSrcElement(const FlatIndexDetails& value) const
  {
    return value;
  }

  // Building the rotation groups.
  void updateRotationDetailsMap(const CoordinatePermutation& map);
  void updateRotationDetailsMap(const SlotPermutation& slotList);
  void updateRotationDetailsMap(const CoordinateToSlotPermutation& map);
  void updateRotationDetailsMapForGivenSlot(int srcTile,
                                            int srcSlot,
                                            int dstTile,
                                            int dstSlot);
  /// The destination slot of destination element coordinates.
  FlatIndexDetails dstSlotOf(const std::vector<int>& key) const;

  void bootstrapIfNeeded();
  void initZeroes(int chainIndex);
  int getSourceChainIndex() const;

  // Steps of getPermutation.
  const CTile& getSourceTile(int srcTile) const;
  bool isMultiplierOne() const;
  /// Multiplies res by a mask holding the multiplier at indexes and zero
  /// elsewhere, without rescaling; returns whether it did (not for a full
  /// mask with multiplier 1).
  bool applyMask(CTile& res, const std::set<int>& indexes) const;
  static void addIntermediateValues(CTile& res,
                                    const CTile& intermediate,
                                    bool isResUnrescaled,
                                    bool isIntermediateUnrescaled);

  const HeContext& heContext;
  const CTileTensor* srcTensor = nullptr;
  std::shared_ptr<CTileTensor> bootstrappedSrc;
  std::vector<std::shared_ptr<CTile>> srcTiles;
  TTShape dstShape;
  std::vector<int> dstOrigSizes;
  std::vector<FlatIndexDetails> dstFlatToDetails;
  double multiplier;
  bool duplicateAfterwards = false;
  CTile zeroTile;
  std::map<RotationDetails, std::map<int, std::set<int>>> rotationDetailsMap;
  /// Encodes the zero tile and the masks (shared by the parallel loops).
  std::unique_ptr<Encoder> encoder;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTPERMUTATOR_H_
