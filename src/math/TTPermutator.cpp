/*
 * Turns a permutation into groups of destination slots keyed by source tile and rotation offset,
 * then applies those groups to ciphertext tiles. Each public constructor validates its input,
 * fills rotationDetailsMap, and ends in finishConstruction, which may swap the source for a
 * bootstrapped copy and encrypts the zero tile. getPermutation reads that state without changing
 * it: it rotates a source tile once per group, masks the rotated copy for each destination tile,
 * sums the parts, and rescales the sums. The grouping has to exist before bootstrapping is
 * decided, because the decision depends on whether any mask will be needed.
 */
#include "math/TTPermutator.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/PermutationUtils.h"
#include "math/TTIterator.h"
#include "math/TensorIterator.h"

namespace kestrova {

namespace {

// The context of the first tile of a list; an empty list or a null first
// tile is refused.
const HeContext& contextOfFirstTile(
    const std::vector<std::shared_ptr<CTile>>& tiles)
{
  // Runs while the arguments of the delegated constructor are evaluated, since the heContext
  // reference must be bound before any constructor body can check the list. Later uses of
  // srcTiles.front() rely on this check.
  if (tiles.empty())
    throw std::out_of_range("TTPermutator - the list of source tiles is empty");
  if (!tiles.front())
    throw std::invalid_argument("TTPermutator - source tile 0 is null");
  return tiles.front()->getHeContext();
}

// "<what> <i> " + the slot, for the messages of the slot-list check.
std::string slotText(const char* what, std::size_t i, const FlatIndexDetails& d)
{
  // Example: what = "the source", i = 2, tile 0, slot 5 gives "the source of pair 2 (tile 0, slot
  // 5)".
  return std::string(what) + " of pair " + std::to_string(i) + " (tile " +
         std::to_string(d.tileIndex) + ", slot " +
         std::to_string(d.indexInTile) + ")";
}

} // namespace

// ----- Construction -----

TTPermutator::TTPermutator(const HeContext& he,
                           const CTileTensor* src,
                           const std::vector<std::shared_ptr<CTile>>& tiles,
                           const TTShape& dstShape,
                           double multiplier)
    : heContext(he),
      srcTensor(src),
      srcTiles(tiles),
      dstShape(dstShape),
      dstOrigSizes(dstShape.getOriginalSizes(true)),
      multiplier(multiplier),
      zeroTile(he),
      encoder(std::make_unique<Encoder>(he))
{
}

TTPermutator::TTPermutator(const CTileTensor& src,
                           const CoordinatePermutation& map,
                           const TTShape& dstShape,
                           double multiplier)
    : TTPermutator(src.getHeContext(), &src, {}, dstShape, multiplier)
{
  // The checks come first because the grouping below looks up coordinates and slots on the
  // assumption that shapes and map fit together.
  src.validatePacked();
  validateShapes();
  validatePermutation(map);
  // Must precede updateRotationDetailsMap, whose dstSlotOf calls read this table.
  dstFlatToDetails = mapFlatToDetails(dstShape);
  updateRotationDetailsMap(map);
  finishConstruction();
}

// The pairs name tiles and slots directly, so dstFlatToDetails stays empty here and dstSlotOf must
// not be used on this path. Duplicated destination dimensions get no special handling either:
// duplicateAfterwards stays false, and copies are filled only if the list names them.
TTPermutator::TTPermutator(const CTileTensor& src,
                           const SlotPermutation& slotList,
                           const TTShape& dstShape,
                           double multiplier)
    : TTPermutator(src.getHeContext(), &src, {}, dstShape, multiplier)
{
  src.validatePacked();
  validateShapes();
  validateSlotList(slotList);
  updateRotationDetailsMap(slotList);
  finishConstruction();
}

TTPermutator::TTPermutator(const std::vector<std::shared_ptr<CTile>>& tiles,
                           const CoordinateToSlotPermutation& map,
                           const TTShape& dstShape,
                           double multiplier)
    : TTPermutator(contextOfFirstTile(tiles), nullptr, tiles, dstShape,
                   multiplier)
{
  // The delegated constructor looked only at tile 0. The null check has to come before
  // getHeContext is called on the tile.
  for (std::size_t i = 0; i < srcTiles.size(); ++i) {
    if (!srcTiles[i])
      throw std::invalid_argument("TTPermutator - source tile " +
                                  std::to_string(i) + " is null");
    heContext.validateSameContext(srcTiles[i]->getHeContext());
  }
  validateShapes();
  validatePermutation(map);
  // Source slots arrive as raw indexes, so they are bounded here; destination slots go through
  // dstSlotOf instead, which uses a checked lookup.
  validateTileListSources(map);
  dstFlatToDetails = mapFlatToDetails(dstShape);
  updateRotationDetailsMap(map);
  finishConstruction();
}

// The groups must be complete by now, because bootstrapIfNeeded asks consumesChainIndex, which
// inspects them. The chain index for the zero tile is read only after bootstrapping, so that it
// matches the source actually used.
void TTPermutator::finishConstruction()
{
  bootstrapIfNeeded();
  initZeroes(getSourceChainIndex());
}

// Defined here, where Encoder is a complete type: the header only forward-declares it, and
// destroying the unique_ptr needs the full definition.
TTPermutator::~TTPermutator() = default;

// ----- Checks -----

void TTPermutator::validateShapes() const
{
  // A source given as a tile list has no shape, so this check applies to tile tensors only. The -1
  // stands where other reportError calls pass the dimension at fault.
  if (srcTensor != nullptr &&
      srcTensor->getShape().getNumComplexPackedDims() > 0)
    srcTensor->getShape().reportError(
        "The source TT of TTPermutator cannot be complex packed", -1);
  if (dstShape.isIncomplete())
    dstShape.reportError(
        "The destination shape of TTPermutator cannot be incomplete", -1);
  const int slots = heContext.slotCount();
  // Masks and rotations work on whole ciphertext tiles, so one tile of the shape must correspond
  // exactly to one ciphertext's slots.
  if (dstShape.getNumSlotsInTile() != slots)
    dstShape.reportError("The destination shape of TTPermutator must have " +
                             std::to_string(slots) + " slots",
                         -1);
  if (dstShape.containsUnknownUnusedSlots())
    dstShape.reportError("The destination shape of TTPermutator cannot "
                         "contain unknown unused slots",
                         -1);
  if (dstShape.getNumComplexPackedDims() > 0)
    dstShape.reportError(
        "The destination shape of TTPermutator cannot be complex packed", -1);
}

bool TTPermutator::hasPartiallyDuplicatedDims() const
{
  for (int d = 0; d < dstShape.getNumDims(); ++d) {
    const TTDim& dim = dstShape.getDim(d);
    if (dim.getNumDuplicated() > 1 && !dim.isFullyDuplicated())
      return true;
  }
  return false;
}

namespace {

// Whether some key has a coordinate above 0 in a duplicated dimension.
template <typename Map>
bool namesACopyAboveZero(const TTShape& shape, const Map& map)
{
  // Works for both map types because only the key, the destination coordinates, is read. An empty
  // map gives false, which validatePermutationImpl treats as a map that fills first copies only.
  for (const auto& entry : map)
    for (int d = 0; d < shape.getNumDims() &&
                    d < static_cast<int>(entry.first.size());
         ++d)
      if (shape.getDim(d).getNumDuplicated() > 1 && entry.first[d] > 0)
        return true;
  return false;
}

} // namespace

bool TTPermutator::hasMappingToDuplicatedSlots(
    const CoordinatePermutation& map) const
{
  return namesACopyAboveZero(dstShape, map);
}

bool TTPermutator::hasMappingToDuplicatedSlots(
    const CoordinateToSlotPermutation& map) const
{
  return namesACopyAboveZero(dstShape, map);
}

std::vector<int> TTPermutator::getOrigSrcElement(
    const std::vector<int>& value) const
{
  // Makes references to different copies of one source element compare equal. If dimension 1 is
  // duplicated, (2, 0) and (2, 3) both become (2, 0), so a map may fill destination copies from
  // different source copies.
  std::vector<int> res = value;
  const TTShape& srcShape = srcTensor->getShape();
  for (int d = 0; d < srcShape.getNumDims() && d < static_cast<int>(res.size());
       ++d)
    if (srcShape.getDim(d).getNumDuplicated() > 1)
      res[d] = 0;
  return res;
}

template <typename Map>
void TTPermutator::validatePermutationImpl(const Map& map)
{
  if (!dstShape.includesDuplicatedSlots())
    return;
  // One key with a coordinate above 0 in a duplicated dimension is enough to make the map
  // responsible for the copies. Without such a key, duplication is left to getPermutation, which
  // can only replicate over fully duplicated dimensions.
  if (!hasMappingToDuplicatedSlots(map)) {
    if (hasPartiallyDuplicatedDims())
      dstShape.reportError(
          "The destination shape of TTPermutator has partially duplicated "
          "dims. In such case, the permutation must define mappings that "
          "create the duplications",
          -1);
    duplicateAfterwards = true;
    return;
  }
  // The map fills the copies itself: along each duplicated dimension, the
  // copies of one element are all mapped, from one source element, or none.
  const std::vector<int> sizes = dstShape.getOriginalSizes(false);
  for (int d = 0; d < dstShape.getNumDims(); ++d) {
    const int copies = dstOrigSizes[d];
    if (dstShape.getDim(d).getNumDuplicated() == 1)
      continue;
    // Varies one dimension at a time from each starting position. With 4 copies along d = 1 and
    // the iterator at (2, 0), the keys (2, 0) to (2, 3) are looked up and their sources compared.
    TensorIterator it(sizes, true);
    do {
      std::vector<int> key = it.getIndexes();
      bool anyMapped = false;
      bool anyUnmapped = false;
      // The type follows the map: a coordinate list for element sources, a FlatIndexDetails for
      // slot sources. It stays empty until the first mapped copy, which then becomes the reference
      // for the others.
      std::optional<decltype(getOrigSrcElement(map.begin()->second))> first;
      for (int c = key[d]; c < copies; ++c) {
        key[d] = c;
        auto found = map.find(key);
        if (found == map.end()) {
          anyUnmapped = true;
        } else {
          anyMapped = true;
          auto source = getOrigSrcElement(found->second);
          if (!first)
            first = source;
          else if (source != *first)
            dstShape.reportError(
                "The destination shape of TTPermutator has a duplicated "
                "dimension in which, for slots that should contain the same "
                "value, the permutation defines mappings from two different "
                "slots in the original tensor of the source",
                d);
        }
        // Tested inside the loop, so a mix is reported at the first copy that reveals it,
        // whichever of the mapped and unmapped copies comes first.
        if (anyMapped && anyUnmapped)
          dstShape.reportError(
              "The destination shape of TTPermutator has a duplicated "
              "dimension in which, for slots that should contain the same "
              "value, the permutation defines mapping to one and not to "
              "another",
              d);
      }
    } while (it.next());
  }
}

void TTPermutator::validatePermutation(const CoordinatePermutation& map)
{
  validatePermutationImpl(map);
}

void TTPermutator::validatePermutation(const CoordinateToSlotPermutation& map)
{
  validatePermutationImpl(map);
}

void TTPermutator::validateSlotList(const SlotPermutation& slotList) const
{
  const int slots = heContext.slotCount();
  const long srcTilesCount = srcTensor->getNumUsedTiles();
  const long dstTilesCount = dstShape.getNumUsedTiles();
  auto fail = [](const std::string& m) {
    throw std::invalid_argument("TTPermutator - " + m);
  };
  // Two pairs with the same destination would have their values added together in that slot, so a
  // repeated destination is refused. Repeated sources are allowed: one slot may be copied to many
  // places.
  std::set<FlatIndexDetails> destinations;
  for (std::size_t i = 0; i < slotList.size(); ++i) {
    const FlatIndexDetails& dst = slotList[i].first;
    const FlatIndexDetails& src = slotList[i].second;
    // The range checks come before the insertion below, so an index out of range is reported as
    // such and not as a repeat.
    if (dst.tileIndex < 0 || dst.tileIndex >= dstTilesCount)
      fail(slotText("the destination", i, dst) +
           " names a tile outside the destination's " +
           std::to_string(dstTilesCount) + " tiles");
    if (src.tileIndex < 0 || src.tileIndex >= srcTilesCount)
      fail(slotText("the source", i, src) +
           " names a tile outside the source's " +
           std::to_string(srcTilesCount) + " tiles");
    if (dst.indexInTile < 0 || dst.indexInTile >= slots)
      fail(slotText("the destination", i, dst) +
           " names a slot outside the tile's " + std::to_string(slots) +
           " slots");
    if (src.indexInTile < 0 || src.indexInTile >= slots)
      fail(slotText("the source", i, src) +
           " names a slot outside the tile's " + std::to_string(slots) +
           " slots");
    if (!destinations.insert(dst).second)
      fail(slotText("the destination", i, dst) + " is named twice");
  }
  // With distinct destinations no destination tile can be fed both by a
  // group that fills it whole and by another group: the other group would
  // name one of its slots a second time.
}

void TTPermutator::validateTileListSources(
    const CoordinateToSlotPermutation& map) const
{
  const int slots = heContext.slotCount();
  for (const auto& entry : map) {
    const FlatIndexDetails& s = entry.second;
    // The negative test and the cast to int keep the comparison signed; against the unsigned
    // size() a negative index would turn into a huge value.
    if (s.tileIndex < 0 || s.tileIndex >= static_cast<int>(srcTiles.size()))
      throw std::out_of_range("TTPermutator - source tile " +
                              std::to_string(s.tileIndex) +
                              " is outside the list of " +
                              std::to_string(srcTiles.size()) + " tiles");
    if (s.indexInTile < 0 || s.indexInTile >= slots)
      throw std::out_of_range("TTPermutator - source slot " +
                              std::to_string(s.indexInTile) +
                              " is outside the tile's " +
                              std::to_string(slots) + " slots");
  }
}

// ----- Rotation groups -----

std::vector<FlatIndexDetails> TTPermutator::mapFlatToDetails(
    const TTShape& shape)
{
  // Works on a copy in which each duplicated dimension becomes an ordinary one whose original size
  // is its number of copies. The iterator then reports a separate original position for each copy,
  // which lets a map address copies individually.
  TTShape s = shape;
  for (int d = 0; d < s.getNumDims(); ++d) {
    TTDim& dim = s.getDim(d);
    const int copies = dim.getNumDuplicated();
    if (copies > 1) {
      dim.setNumDuplicated(1);
      dim.setOriginalSize(copies, false);
    }
  }
  std::vector<FlatIndexDetails> res(s.getNumOriginalSlots());
  TTIterator it(s);
  auto record = [&] {
    res.at(it.getOriginalPos()) =
        FlatIndexDetails(it.getExternalPos(), it.getInternalPos());
  };
  // In a do-while loop, continue jumps to the condition, so an unused tile still advances through
  // nextTile. A diagonalized tile is scanned even when slot 0 is unused, because nextUsedInTile
  // may start from any slot there.
  do {
    // Outside a diagonalized layout an unused slot 0 means an unused tile.
    if (it.isUsed())
      record();
    else if (!s.isDiagonalized())
      continue;
    while (it.nextUsedInTile())
      record();
  } while (it.nextTile());
  return res;
}

FlatIndexDetails TTPermutator::dstSlotOf(const std::vector<int>& key) const
{
  // The flattening order must match the original positions used to fill the table, with dimension
  // 0 fastest. With sizes [3, 4], key (2, 1) gives 2 + 1 * 3 = 5, so entry 5 holds the slot.
  return dstFlatToDetails.at(
      PermutationUtils::cordsToFlat(dstOrigSizes, key, true));
}

void TTPermutator::updateRotationDetailsMapForGivenSlot(int srcTile,
                                                        int srcSlot,
                                                        int dstTile,
                                                        int dstSlot)
{
  // The offset says how far the source slot must move down to reach the destination, wrapping
  // around the tile. With 8 slots, source 1 and destination 6 give -5, stored as 3: slot 1 moved
  // down by 3 wraps to slot 6. Normalizing lets moves with equivalent offsets share a group.
  int rotation = srcSlot - dstSlot;
  if (rotation < 0)
    rotation += heContext.slotCount();
  rotationDetailsMap[RotationDetails(srcTile, rotation)][dstTile].insert(
      dstSlot);
}

void TTPermutator::updateRotationDetailsMap(const CoordinatePermutation& map)
{
  const TTShape& srcShape = srcTensor->getShape();
  const std::vector<FlatIndexDetails> srcFlatToDetails =
      mapFlatToDetails(srcShape);
  const std::vector<int> srcSizes = srcShape.getOriginalSizes(true);
  for (const auto& entry : map) {
    // If the source has duplicated dimensions, the coordinates select a particular copy. Choosing
    // another copy of the same element leads to another slot and possibly another rotation group.
    const FlatIndexDetails src = srcFlatToDetails.at(
        PermutationUtils::cordsToFlat(srcSizes, entry.second, true));
    const FlatIndexDetails dst = dstSlotOf(entry.first);
    updateRotationDetailsMapForGivenSlot(src.tileIndex, src.indexInTile,
                                         dst.tileIndex, dst.indexInTile);
  }
}

void TTPermutator::updateRotationDetailsMap(const SlotPermutation& slotList)
{
  for (const auto& p : slotList)
    updateRotationDetailsMapForGivenSlot(p.second.tileIndex,
                                         p.second.indexInTile,
                                         p.first.tileIndex,
                                         p.first.indexInTile);
}

void TTPermutator::updateRotationDetailsMap(
    const CoordinateToSlotPermutation& map)
{
  for (const auto& entry : map) {
    const FlatIndexDetails dst = dstSlotOf(entry.first);
    updateRotationDetailsMapForGivenSlot(entry.second.tileIndex,
                                         entry.second.indexInTile,
                                         dst.tileIndex, dst.indexInTile);
  }
}

// ----- Bootstrapping and the zero tile -----

int TTPermutator::getSourceChainIndex() const
{
  // For a tile list the first tile speaks for the whole list, both in the bootstrapping decision
  // and for the level of the zero tile.
  return srcTensor != nullptr ? srcTensor->getChainIndex()
                              : srcTiles.front()->getChainIndex();
}

void TTPermutator::bootstrapIfNeeded()
{
  // Bootstrapping is costly, so it happens only when the source sits exactly at the minimum index
  // and a mask will be applied. A permutation made of whole-tile moves with multiplier 1 skips it.
  if (!heContext.getAutomaticBootstrapping() ||
      getSourceChainIndex() != heContext.getMinChainIndexForBootstrapping() ||
      !consumesChainIndex())
    return;
  if (srcTensor != nullptr) {
    auto copy = std::make_shared<CTileTensor>(*srcTensor);
    copy->bootstrap();
    bootstrappedSrc = std::move(copy);
    // Redirects later reads to the copy, which bootstrappedSrc keeps alive as long as the
    // permutator.
    srcTensor = bootstrappedSrc.get();
    return;
  }
  // srcTiles is the permutator's own vector, so replacing its pointers leaves the caller's list
  // and tiles as they were.
  for (std::shared_ptr<CTile>& tile : srcTiles) {
    auto copy = std::make_shared<CTile>(*tile);
    copy->bootstrap();
    tile = std::move(copy);
  }
}

void TTPermutator::initZeroes(int chainIndex)
{
  encoder->encodeEncrypt(
      zeroTile, std::vector<double>(heContext.slotCount(), 0.0), chainIndex);
}

// ----- Applying the permutation -----

bool TTPermutator::isMultiplierOne() const
{
  // consumesChainIndex and applyMask share this test, so the predicted cost and the actual masking
  // agree on what counts as 1.
  return MathUtils::isEqual(multiplier, 1, 1e-10);
}

bool TTPermutator::consumesChainIndex() const
{
  // With no groups nothing is masked and the result consists of zero tiles, so even a multiplier
  // other than 1 costs nothing.
  if (!isMultiplierOne() && !rotationDetailsMap.empty())
    return true;
  const std::size_t slots = heContext.slotCount();
  // Slot sets hold distinct indexes, so a set as large as the tile covers it completely. With 8
  // slots, a target of 7 needs a mask and a target of 8 does not.
  for (const auto& group : rotationDetailsMap)
    for (const auto& dst : group.second)
      if (dst.second.size() != slots)
        return true;
  return false;
}

const CTile& TTPermutator::getSourceTile(int srcTile) const
{
  if (srcTensor != nullptr)
    return srcTensor->getTileByFlatIndex(srcTile);
  return *srcTiles.at(srcTile);
}

bool TTPermutator::applyMask(CTile& res, const std::set<int>& indexes) const
{
  always_assert(!res.isEmpty());
  always_assert(indexes.size() > 0);
  always_assert(indexes.size() <= static_cast<std::size_t>(res.slotCount()));
  if (static_cast<int>(indexes.size()) == res.slotCount() && isMultiplierOne())
    return false;
  // Combining selection and scaling in one plaintext makes the multiplier cost no extra
  // multiplication. A full tile with a multiplier other than 1 also takes this path, with the
  // multiplier in each entry.
  std::vector<double> mask(res.slotCount(), 0.0);
  for (int i : indexes)
    mask.at(i) = multiplier;
  // Encoded at the tile's own chain index so the two can be multiplied. The product is left
  // unrescaled, so that several parts can be summed first and rescaled once in getPermutation.
  PTile plain(heContext);
  encoder->encode(plain, mask, res.getChainIndex());
  res.multiplyPlainRaw(plain);
  return true;
}

void TTPermutator::addIntermediateValues(CTile& res,
                                         const CTile& intermediate,
                                         bool isResUnrescaled,
                                         bool isIntermediateUnrescaled)
{
  validateOwnContext(intermediate.getHeContext(), res);
  // The first part to arrive is copied as it is, masked or not. A second part means that neither
  // fills the tile, so both must be unrescaled; adding a rescaled value to an unrescaled one would
  // mix different scales.
  if (res.isEmpty()) {
    always_assert(!isResUnrescaled);
    res = intermediate;
    return;
  }
  always_assert(isResUnrescaled);
  always_assert(isIntermediateUnrescaled);
  res.add(intermediate);
}

void TTPermutator::getPermutation(CTileTensor& res) const
{
  TimerSectionGuard timer("TTPermutator::getPermutation");
  heContext.validateSameContext(res.getHeContext());
  // The result is built apart from res and moved in at the end, so an exception during the work
  // leaves the caller's tensor with its old contents.
  CTileTensor out(heContext, dstShape);
  const int numTiles = out.getNumUsedTiles();
  std::vector<std::mutex> mutexes(numTiles);
  // Ints rather than vector<bool>: threads holding different tile mutexes write different entries
  // at once, and packed bits would share memory between them.
  std::vector<int> unrescaledTiles(numTiles, 0);

  using Group = std::pair<const RotationDetails, std::map<int, std::set<int>>>;
  // The parallel loop needs access by index, which a map lacks. The pointers stay valid because
  // rotationDetailsMap does not change during the call.
  std::vector<const Group*> groups;
  groups.reserve(rotationDetailsMap.size());
  for (const Group& g : rotationDetailsMap)
    groups.push_back(&g);

  ParallelUtils::parallelFor(
      static_cast<long>(groups.size()), [&](long gi) {
        const Group& group = *groups[gi];
        // A copy, because rotate works in place and the same source tile may serve other groups
        // running at the same time. The rotated tile is then only read by the inner loop.
        CTile rotated = getSourceTile(group.first.srcTileIndex);
        if (group.first.rotation != 0)
          rotated.rotate(group.first.rotation);
        std::vector<const std::pair<const int, std::set<int>>*> targets;
        targets.reserve(group.second.size());
        for (const auto& t : group.second)
          targets.push_back(&t);
        ParallelUtils::parallelFor(
            static_cast<long>(targets.size()), [&](long ti) {
              const int t = targets[ti]->first;
              CTile masked = rotated;
              // Masking happens before the lock is taken, so threads feeding the same destination
              // tile wait for each other only during the addition.
              const bool u = applyMask(masked, targets[ti]->second);
              std::lock_guard<std::mutex> lock(mutexes.at(t));
              addIntermediateValues(out.getTileByFlatIndexImpl(t), masked,
                                    unrescaledTiles[t] != 0, u);
              // Written under the same lock as the tile, so the flag and the tile's scale stay in
              // step for the next group that adds to it.
              unrescaledTiles[t] = u ? 1 : 0;
            });
      });
  out.internalSetPacked();

  // Runs after all the parts are in, since a tile may be rescaled only once its sum is complete.
  // Tiles that received nothing become encrypted zeros, and tiles moved whole without a mask keep
  // their scale.
  ParallelUtils::parallelFor(numTiles, [&](long i) {
    CTile& tile = out.getTileByFlatIndexImpl(static_cast<int>(i));
    always_assert(!(tile.isEmpty() && unrescaledTiles.at(i) == 1));
    if (tile.isEmpty())
      tile = zeroTile;
    else if (unrescaledTiles.at(i) == 1)
      tile.rescale();
  });
  // Rescaled tiles have used up a chain index while zero tiles and unmasked tiles have not, so the
  // tiles can differ at this point.
  out.internalAlignChainIndexes();

  if (duplicateAfterwards) {
    for (int n = 0; n < out.getShape().getNumDims(); ++n) {
      const TTDim& dim = out.getShape().getDim(n);
      if (dim.getNumDuplicated() == 1)
        continue;
      // validatePermutationImpl sets duplicateAfterwards only after ruling out partially
      // duplicated dimensions.
      always_assert(dim.isFullyDuplicated());
      // Only copy 0 holds values so far, although the shape already claims duplicates. The
      // metadata is first corrected to a single copy, which duplicateOverDim then replicates. The
      // shape is read again for each dimension, so duplications already done are kept.
      TTShape single = out.getShape();
      single.getDim(n).setNumDuplicated(1);
      out.internalChangeMetadata(single);
      out.duplicateOverDim(n);
    }
  }
  res = std::move(out);
}

} // namespace kestrova
