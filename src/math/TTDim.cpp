/*
 * Describes one dimension of a tile tensor: how many values it has, how they are spread over
 * tiles, and what the remaining slots hold. Slot counts and external sizes are derived from the
 * original size, tile size, duplication and complex packing, while an interleaved dim stores its
 * external size because it may exceed the minimum. Most setters change a copy and adopt it once
 * validateValues accepts it, so the checks there define which combinations may exist.
 * Compatibility tests and adjustments then decide how two dims combine in an operation, and save
 * and load carry the same fields in a fixed order.
 */
#include "math/TTDim.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// x & (x - 1) clears the lowest set bit, which leaves 0 just when a single bit was set: 8 & 7 is
// 0, but 12 & 11 is 8. The test on x > 0 keeps 0 out.
bool isPowerOf2(int x) { return x > 0 && (x & (x - 1)) == 0; }

// Computed in 64 bits: sizes read from saved data may be close to INT_MAX.
int ceilDiv(int a, int b)
{
  return static_cast<int>((static_cast<long long>(a) + b - 1) / b);
}

// ceilDiv(a, b) * b, refused when it does not fit an int.
int roundUpToMultiple(int a, int b)
{
  // The quotient fits an int but the product may not: a = 2147483647 with b = 2 rounds up to
  // 2147483648 and is refused. A small case is a = 10, b = 4, which gives 3 * 4 = 12.
  const long long r = static_cast<long long>(ceilDiv(a, b)) * b;
  if (r > std::numeric_limits<int>::max())
    throw std::invalid_argument("Dimension size " + std::to_string(a) +
                                " is too large");
  return static_cast<int>(r);
}

// Applies change to a copy of dim and takes the copy once it passes
// validateValues: a refused change leaves dim as it was.
template <class F>
TTDim& changeChecked(TTDim& dim, F&& change)
{
  // The change may pass through a state that breaks the rules, since validation looks at the
  // finished copy alone. An exception from change itself also leaves dim untouched.
  TTDim next(dim);
  change(next);
  next.validateValues();
  dim = next;
  return dim;
}

} // namespace

TTDim::TTDim(int originalSize,
             int tileSize,
             int numDuplicated,
             bool areUnusedSlotsUnknown,
             bool interleaved,
             bool isComplexPacked)
    : originalSize(originalSize), externalSize(-1), tileSize(tileSize),
      numDuplicated(numDuplicated),
      areUnusedSlotsUnknown(areUnusedSlotsUnknown), interleaved(interleaved),
      isComplexPacked(isComplexPacked)
{
  // The external size divides by the tile size; a bad tile size is refused
  // by the validation below.
  if (tileSize >= 1)
    externalSize = getMinimalExternalSize();
  // Runs last because it reads the external size, which for an interleaved dim is the stored value
  // set just above.
  validateValues();
}

// Tells whether getMinimalExternalSize can be called without failing on the complex-packed layout.
// An incomplete dim counts as defined, because that method answers -1 for it before counting
// slots.
bool TTDim::originalSizeSlotsDefined() const
{
  return !isComplexPacked || isIncomplete() ||
         (originalSize == 1 ? numDuplicated > 1 : originalSize % 2 == 0);
}

TTDim::~TTDim() = default;

// Compares slots, not values: a complex-packed dim with tile size 8 is full at 16 duplicated
// values. A dim of size 1 with tile size 1 and no duplication also counts as fully duplicated.
bool TTDim::isFullyDuplicated() const
{
  return originalSize == 1 && getNumDuplicatedSlots() == tileSize;
}

int TTDim::getNumDuplicatedSlots() const
{
  if (!isComplexPacked)
    return numDuplicated;
  if (numDuplicated > 1) {
    always_assert(numDuplicated % 2 == 0);
    // Complex packing puts two values in a slot, one in each part, so 16 duplicated values take 8
    // slots.
    return numDuplicated / 2;
  }
  always_assert(originalSize < 0 || originalSize % 2 == 0);
  return 1;
}

// Counts the slots that hold original values. Without complex packing this is the original size;
// with it, the count depends on how the last tile is filled, so it isn't simply half the size.
int TTDim::getOriginalSizeSlots() const
{
  if (!isComplexPacked)
    return originalSize;
  if (originalSize == 1) {
    // One value duplicated over a complex-packed dim is still a single original slot. Without
    // duplication a lone value would fill half a slot, a layout that is refused.
    if (numDuplicated > 1)
      return 1;
    throw std::runtime_error("Dimension " + toString(VERBOSITY_REGULAR) +
                             " is complex packed with original size 1 and num "
                             "duplications " +
                             std::to_string(numDuplicated));
  }
  if (originalSize == -1)
    throw std::runtime_error(
        "Can't compute original size slots for incomplete dims");
  // A full tile takes 2 * tileSize values, and the remainder r takes one slot per value until the
  // tile is full. With tile size 8, 20 values leave r = 4 and use 8 + 4 = 12 slots; 28 values
  // leave r = 12 and use 8 + 8 = 16.
  always_assert(originalSize % 2 == 0);
  // 2 * tileSize in 64 bits: a loaded tile size may be as large as 2^30.
  const int r = static_cast<int>(originalSize % (2LL * tileSize));
  return (originalSize - r) / 2 + std::min(r, tileSize);
}

// The fewest tiles that hold the original slots: 10 slots in tiles of 8 need 2. An incomplete dim
// gives -1, the mark for an unset external size.
int TTDim::getMinimalExternalSize() const
{
  if (isIncomplete())
    return -1;
  return ceilDiv(getOriginalSizeSlots(), tileSize);
}

// Three sources are possible: a diagonalized dim with index 0 is padded to its block size, an
// interleaved dim returns its stored value, and the rest use the minimum. A diagonalized dim with
// index 1 takes no padding here.
int TTDim::getExternalSize() const
{
  if (diagonalized && diagonalizedDimIndex == 0) {
    if (isIncomplete())
      return -1;
    if (diagonalizedBlockSize < 1)
      throw std::invalid_argument(
          "Diagonalized dim must have a positive diagonalized block size. "
          "Current block size=" +
          std::to_string(diagonalizedBlockSize));
    int n = originalSize;
    if (isComplexPacked) {
      if (tileSize != 1)
        throw std::runtime_error(
            "Complex packing with diagonalized dim and tile size>1 not yet "
            "supported");
      if (n % 2 != 0)
        throw std::runtime_error("Complex packing with diagonalized dim and "
                                 "odd original size  not yet supported");
      n /= 2;
    }
    // Size 10 with block size 8 is padded to 16, which makes 4 tiles of size 4, where the plain
    // minimum would be 3. The assertion follows from validateValues, which demands that the block
    // size is a multiple of the tile size.
    int os = roundUpToMultiple(n, diagonalizedBlockSize);
    always_assert(os % tileSize == 0);
    return os / tileSize;
  }
  if (interleaved)
    return externalSize;
  return getMinimalExternalSize();
}

int TTDim::getNumUsedSlots() const
{
  if (isIncomplete())
    return -1;
  // Duplication is valid just for original size 1, so the larger count is the right one in both
  // cases: 4 copies of one value use 4 slots, and 10 plain values use 10.
  return std::max(getNumDuplicatedSlots(), getOriginalSizeSlots());
}

int TTDim::getNumUnusedSlots() const
{
  if (isIncomplete())
    return -1;
  // The product is formed in 64 bits. For 10 values in tiles of 8 the result is 16 - 10 = 6; an
  // interleaved dim stretched to 3 tiles has 24 - 10 = 14.
  return static_cast<int>(static_cast<long long>(tileSize) * getExternalSize() -
                          getNumUsedSlots());
}

int TTDim::getMaxUsedSlotsInTile() const
{
  if (tileSize == 1)
    return 1;
  if (numDuplicated > 1)
    return numDuplicated;
  const int ext = getExternalSize();
  if (ext == 1)
    return originalSize;
  // Interleaving deals the values out over the tiles in turn, so none needs to be full: 10 values
  // over 3 tiles put 4 in the fullest. Basic tiling with more than one tile fills the first one
  // completely.
  if (interleaved)
    return ceilDiv(originalSize, ext);
  return tileSize;
}

// Keeps the layout and drops the size, so the result can describe a tensor whose size isn't known
// yet. An interleaved external size is carried over when it differs from the minimum: 10 values in
// tiles of 8 keep 3, while 2 becomes -1 because it can be derived again later.
TTDim TTDim::getAsIncompleteTileSizeAndInterleaved() const
{
  TTDim res(-1, tileSize);
  if (interleaved) {
    res.interleaved = true;
    res.externalSize =
        externalSize != getMinimalExternalSize() ? externalSize : -1;
  }
  return res;
}

// The stored external size of an interleaved dim is not recomputed. Size 10 over 2 tiles of 8
// can't go to tile size 4, as that needs 3 tiles and validateValues refuses it.
TTDim& TTDim::setTileSize(int ts)
{
  return changeChecked(*this, [ts](TTDim& d) { d.tileSize = ts; });
}

TTDim& TTDim::setNumDuplicated(int n)
{
  return changeChecked(*this, [n](TTDim& d) { d.numDuplicated = n; });
}

TTDim& TTDim::setAreUnusedSlotsUnknown(bool areUnknown)
{
  return changeChecked(
      *this, [areUnknown](TTDim& d) { d.areUnusedSlotsUnknown = areUnknown; });
}

TTDim& TTDim::setIsComplexPacked(bool val)
{
  return changeChecked(*this, [val](TTDim& d) { d.isComplexPacked = val; });
}

// Does nothing when no slot is free or the dim is incomplete (the count is then -1), because
// validateValues would refuse the flag in these cases.
TTDim& TTDim::setUnusedSlotsUnknown()
{
  if (getNumUnusedSlots() >= 1)
    setAreUnusedSlotsUnknown(true);
  return *this;
}

// A dim with original size above 1 is refused by validateValues unless the tile size is 1.
TTDim& TTDim::setFullyDuplicated() { return setNumDuplicated(tileSize); }

// Duplication and the unknown flag are reset along with the size, since an incomplete dim must
// have neither. Tile size, interleaving and the stored external size stay.
void TTDim::setIncomplete()
{
  originalSize = -1;
  numDuplicated = 1;
  areUnusedSlotsUnknown = false;
}

TTDim& TTDim::setOriginalSize(int newSize, bool keepInterleavedExternalSize)
{
  return changeChecked(*this, [&](TTDim& d) {
    d.originalSize = newSize;
    // The kept external size is capped at the new size, so that no tile is left without a value: 3
    // tiles become 2 when the size drops to 2. Growing beyond what the kept tiles hold is refused.
    // A new size of -1 also turns the external size into -1.
    if (keepInterleavedExternalSize && d.interleaved && d.externalSize != -1)
      d.externalSize = std::min(d.externalSize, newSize);
    else
      d.externalSize = d.getMinimalExternalSize();
  });
}

TTDim& TTDim::setInterleaved(bool val, int externalSizeDivisor)
{
  return changeChecked(*this, [&](TTDim& d) {
    d.interleaved = val;
    // Any earlier external size is discarded and the minimum is the new start. The divisor then
    // rounds it up: size 10 with tile size 4 needs 3 tiles, and a divisor of 2 makes it 4. An
    // incomplete dim stays at -1.
    d.externalSize = d.getMinimalExternalSize();
    if (d.interleaved && externalSizeDivisor > 1 && d.externalSize > 0)
      d.externalSize = roundUpToMultiple(d.externalSize, externalSizeDivisor);
  });
}

TTDim& TTDim::setInterleavedExternalSize(int newSize)
{
  always_assert(interleaved);
  // The dim as it is before the change is the one named.
  const int minimal = getMinimalExternalSize();
  if (newSize < minimal)
    throw std::invalid_argument("Trying to set to dim [" +
                                toString(VERBOSITY_REGULAR) +
                                "] an external size " + std::to_string(newSize) +
                                " smaller than the minimum " +
                                std::to_string(minimal));
  // validateValues checks the rest.
  return changeChecked(*this, [newSize](TTDim& d) { d.externalSize = newSize; });
}

// The three fields change together because validation ties them: a diagonalized dim needs a
// positive block size and an index of 0 or 1, while turning it off requires -1 for both.
void TTDim::setDiagonalized(bool val, int blockSize, int dimIndex)
{
  changeChecked(*this, [&](TTDim& d) {
    d.diagonalized = val;
    d.diagonalizedBlockSize = blockSize;
    d.diagonalizedDimIndex = dimIndex;
  });
}

// Fills a dim of size 1, or an incomplete one, which becomes size 1, with dup copies of its value;
// -1 asks for the whole tile. For tile size 8 that means 8 values, or 16 when complex packed.
TTDim& TTDim::duplicate(int dup)
{
  if (dup != -1 && dup < 1)
    throw std::invalid_argument("Illegaul value to duplicate: " +
                                std::to_string(dup));
  if (numDuplicated > 1)
    throw std::invalid_argument("Dimension already duplicated");
  if (originalSize > 1)
    throw std::invalid_argument(
        "Dimension has size larger than 1 and cannot be duplicated");
  if (dup == -1) {
    // Twice the tile size for a complex-packed dim: in 64 bits, a tile size
    // may be as large as 2^30.
    const long long all = (isComplexPacked ? 2LL : 1LL) * tileSize;
    if (all > std::numeric_limits<int>::max())
      throw std::invalid_argument(
          "Number of duplicated values " + std::to_string(all) +
          " exceeds the limit " +
          std::to_string(std::numeric_limits<int>::max()) + " (" +
          toString(VERBOSITY_REGULAR) + ")");
    dup = static_cast<int>(all);
  }
  return changeChecked(*this, [dup](TTDim& d) {
    d.originalSize = 1;
    // One value fits in one tile, and validateValues refuses duplication over more than one.
    if (d.interleaved)
      d.externalSize = 1;
    d.numDuplicated = dup;
  });
}

// A newInterleavedExternalSize of 0 or less keeps the stored external size, so an interleaved dim
// can shrink without its tiles being rearranged. An incomplete dim can't be given a positive size
// here, because that counts as an increase over -1.
TTDim& TTDim::reduceOriginalSize(int newOriginalSize,
                                 int newInterleavedExternalSize)
{
  if (diagonalized)
    throw std::invalid_argument(
        "Can't reduce original size on a diagonalized dim");
  if (newOriginalSize > originalSize)
    throw std::runtime_error(
        "reduceOriginalSize: cannot increase original size. In dim " +
        toString(VERBOSITY_REGULAR) +
        ", newOriginalSize=" + std::to_string(newOriginalSize));
  return changeChecked(*this, [&](TTDim& d) {
    d.originalSize = newOriginalSize;
    if (newInterleavedExternalSize > 0)
      d.externalSize = newInterleavedExternalSize;
  });
}

// Gives the same tiles another size without touching their content, so the number of tiles must
// not change. The new dim is neither duplicated nor complex packed.
void TTDim::reinterpretOriginalSize(int newOriginalSize)
{
  if (isIncomplete())
    throw std::runtime_error("Cannot reinterpret an incomplete dimension");
  if (newOriginalSize < 1)
    throw std::runtime_error("New original size must be positive");
  if (diagonalized)
    throw std::runtime_error("Cannot reinterpret a diagonalized dimension");
  // Returning early keeps the duplication and complex packing that the rebuilt dim below would
  // lose.
  if (newOriginalSize == originalSize)
    return;
  TTDim res(newOriginalSize, tileSize, 1, false, interleaved, false);
  if (res.getExternalSize() != getExternalSize())
    throw std::runtime_error(
        "Cannot reinterpret a dimension into a different external size");
  // Slots that held values and now lie outside the size count as unknown. Going from 10 to 9 with
  // tile size 8 leaves an old value in an unused slot, so the flag is set; going to 12 sets it
  // only if it was set before; at 16 no slot is unused.
  if (res.getNumUnusedSlots() > 0 &&
      (areUnusedSlotsUnknown || newOriginalSize < getNumUsedSlots()))
    res.areUnusedSlotsUnknown = true;
  res.validateValues();
  *this = res;
}

// Turns this dim into the description of the result of combining it with other. The counts of
// unused slots are taken first, since the later assignments change what they are derived from.
void TTDim::applyCompatibilityAdjustments(const TTDim& other, ActionType at)
{
  if (diagonalized || other.diagonalized)
    throw std::runtime_error(
        "Internal: can't apply compatibility adjustments on diagonalized dims");
  const int unused1 = getNumUnusedSlots();
  const int unused2 = other.getNumUnusedSlots();
  bool unknown;
  if (unused1 == unused2) {
    // In a product, a zero on either side clears the slot, so garbage remains only where both
    // sides have it. In a sum, garbage on one side is enough.
    if (at == MULTIPLICATIVE_ACTION_TYPE)
      unknown = areUnusedSlotsUnknown && other.areUnusedSlotsUnknown;
    else
      unknown = areUnusedSlotsUnknown || other.areUnusedSlotsUnknown;
  } else if (at != MULTIPLICATIVE_ACTION_TYPE) {
    // A sum of dims with different fill leaves values outside the original size: 5 values plus a
    // fully duplicated dim of 8 puts the duplicated value in the last 3 slots.
    unknown = true;
  } else {
    // The side with more unused slots decides. If its unused slots are zero they clear whatever
    // the other side holds there, as when 5 values in a tile of 8 are multiplied by a fully
    // duplicated dim.
    unknown = unused1 > unused2 ? areUnusedSlotsUnknown
                                : other.areUnusedSlotsUnknown;
  }
  // Must precede the assignments below, because they change the size and duplication this test
  // reads. A fully duplicated dim has the same value in all slots, so it can take on the other
  // side's tiling.
  if (isFullyDuplicated()) {
    interleaved = other.interleaved;
    externalSize = other.externalSize;
  }
  // A size-1 dim broadcasts to the larger size and loses its duplication unless both sides have
  // it: 5 with 1 duplicated 8 times gives size 5 and duplication 1.
  originalSize = std::max(originalSize, other.originalSize);
  numDuplicated = std::min(numDuplicated, other.numDuplicated);
  areUnusedSlotsUnknown = unknown;
  isComplexPacked = isComplexPacked || other.isComplexPacked;
  // Done after the size and packing are final, as both enter the minimum.
  if (!interleaved)
    externalSize = getMinimalExternalSize();
  validateValues();
}

bool TTDim::isCompatible(const TTDim& other, ActionType at) const
{
  if (tileSize != other.tileSize)
    return false;
  if (isIncomplete() || other.isIncomplete() || diagonalized ||
      other.diagonalized)
    return false;
  // A fully duplicated dim fits any tiling and size of the other side, so these comparisons apply
  // when neither is one. A partly duplicated dim is treated like an ordinary dim of size 1.
  if (!isFullyDuplicated() && !other.isFullyDuplicated()) {
    if (interleaved != other.interleaved)
      return false;
    if (interleaved && externalSize != other.externalSize)
      return false;
    if (originalSize != other.originalSize)
      return false;
  }
  return TTComplexPackUtils::isCompatible(*this, other, at);
}

// Compares where the original values sit. Duplication, unknown slots and complex packing are left
// out, and a differing interleaved external size can be tolerated on request.
bool TTDim::isEqualOnOriginalSlots(const TTDim& other,
                                   bool enforceInterleavedExternalSize) const
{
  if (isIncomplete() || other.isIncomplete())
    return false;
  if (originalSize != other.originalSize || tileSize != other.tileSize)
    return false;
  if (interleaved != other.interleaved)
    return false;
  if (interleaved && other.interleaved && enforceInterleavedExternalSize &&
      externalSize != other.externalSize)
    return false;
  if (diagonalized || other.diagonalized)
    return false;
  return true;
}

// Accepts a single copy or a full tile of them; a partial count such as 4 in a tile of 8 is turned
// down. Unknown slots are a matter for the caller, through allowUnknown.
bool TTDim::canBecomeFullyDuplicated(bool allowUnknown) const
{
  return !isIncomplete() && originalSize == 1 &&
         (numDuplicated == 1 || numDuplicated == tileSize) && !diagonalized &&
         (!areUnusedSlotsUnknown || allowUnknown);
}

// Uses the derived external size, so the value stored in a plain dim has no influence on equality.
bool TTDim::operator==(const TTDim& o) const
{
  return originalSize == o.originalSize && tileSize == o.tileSize &&
         numDuplicated == o.numDuplicated &&
         areUnusedSlotsUnknown == o.areUnusedSlotsUnknown &&
         interleaved == o.interleaved && isComplexPacked == o.isComplexPacked &&
         getExternalSize() == o.getExternalSize() &&
         diagonalized == o.diagonalized &&
         diagonalizedDimIndex == o.diagonalizedDimIndex;
}

// The order matters: the simple ranges come first, because the later tests divide by the tile size
// and count slots on the assumption that these hold.
void TTDim::validateValues() const
{
  // Each refusal keeps its fixed text first and then names the values.
  auto fail = [](const std::string& m, const std::string& detail) {
    throw std::invalid_argument(m + " (" + detail + ")");
  };
  const std::string os = "original size " + std::to_string(originalSize);
  const std::string ts = "tile size " + std::to_string(tileSize);
  const std::string nd = "duplicated " + std::to_string(numDuplicated);
  if (originalSize == -1 && (numDuplicated > 1 || areUnusedSlotsUnknown))
    fail("Incomplete shape must not have duplicated or unknown values",
         nd + ", unknown " + (areUnusedSlotsUnknown ? "true" : "false"));
  if (originalSize < 1 && originalSize != -1)
    fail("Original size must be a positive number (or -1 to mark an "
         "incomplete dimension)",
         os);
  if (tileSize < 1)
    fail("Tile size must be a positive number", ts);
  if (!isPowerOf2(tileSize))
    fail("Tile size must be a power of 2", ts);
  if (numDuplicated < 1)
    fail("Number of duplicated values must be a positive number", nd);
  // Before the slot counts, which assume a valid complex-packed layout.
  TTComplexPackUtils::validateDimValues(*this);
  // Before the external size, which a diagonalized dim derives from the
  // block size.
  if (diagonalized) {
    if (diagonalizedBlockSize < 1)
      throw std::invalid_argument(
          "Diagonalized dim must have a positive diagonalized block size. "
          "Current block size=" +
          std::to_string(diagonalizedBlockSize));
    if (diagonalizedBlockSize % tileSize != 0)
      throw std::invalid_argument(
          "Diagonalized block size must divide tile size. Current block "
          "size=" +
          std::to_string(diagonalizedBlockSize) +
          ", tile size=" + std::to_string(tileSize));
  }
  // Counted in slots, so a complex-packed dim may have twice as many duplicated values as the tile
  // has slots.
  if (getNumDuplicatedSlots() > tileSize)
    fail("Number of duplicated values must not exceed the size of the tile",
         nd + ", " + ts);
  if (originalSize > 1 && numDuplicated > 1)
    fail("Cannot have duplicated values when original size is greater than 1",
         nd + ", " + os);
  // The interleaved external size is stored, not derived: it must hold the
  // original size, and the slots of the dim must fit an int, as
  // setInterleavedExternalSize demands.
  if (interleaved && !diagonalized && !isIncomplete()) {
    const int minimal = getMinimalExternalSize();
    if (externalSize < minimal)
      throw std::invalid_argument(
          "Trying to set to dim [" + std::to_string(originalSize) + "~" +
          std::to_string(externalSize) + "/" + std::to_string(tileSize) +
          "] an external size " + std::to_string(externalSize) +
          " smaller than the minimum " + std::to_string(minimal));
  }
  // This also covers an incomplete dim whose external size is set. Tile size 4096 with 1048576
  // tiles would make 2^32 slots, too many for an int.
  if (interleaved && externalSize != -1 &&
      (externalSize < 1 ||
       static_cast<long long>(externalSize) * tileSize >
           std::numeric_limits<int>::max()))
    fail("Interleaved external size must be positive and its slots must fit "
         "an int",
         "external size " + std::to_string(externalSize) + ", " + ts +
             ", limit " + std::to_string(std::numeric_limits<int>::max()) +
             " slots");
  // The original size is 1 at this point, so this catches a dim that was given more tiles than its
  // value needs, such as an interleaved one set to 3 tiles.
  if (getExternalSize() > 1 && numDuplicated > 1)
    fail("Cannot have duplicated values when external size is greater than 1",
         nd + ", external size " + std::to_string(getExternalSize()));
  if (areUnusedSlotsUnknown) {
    // Size 16 with tile size 8 fills its tiles exactly, so nothing could be unknown. An
    // interleaved dim passes, since its external size may leave free slots even then: 3 tiles hold
    // 24.
    if (getOriginalSizeSlots() % tileSize == 0 && !interleaved)
      fail("Cannot have unknown values: dimension sizes leave no unused slots",
           os + ", " + ts);
    else if (getNumDuplicatedSlots() == tileSize)
      fail("Cannot have unknown values: dimension duplicated values leave no "
           "unused slots ",
           nd + ", " + ts);
  }
  if (diagonalized) {
    if (interleaved || numDuplicated > 1)
      fail("Diagonalized dim can't be interleaved, complex packed, or "
           "duplicated",
           std::string("interleaved ") + (interleaved ? "true" : "false") +
               ", " + nd);
    if (diagonalizedDimIndex != 0 && diagonalizedDimIndex != 1)
      throw std::invalid_argument(
          "Diagonalized-dim-index must be 0 or 1. Current diagonalized dim "
          "index=" +
          std::to_string(diagonalizedDimIndex));
  } else {
    // Leftover diagonal settings are refused, so a dim that isn't diagonalized has a single
    // representation.
    if (diagonalizedBlockSize != -1)
      throw std::invalid_argument(
          "A non-diagonalized dim must have an unset diagonalized block "
          "size. Current block size=" +
          std::to_string(diagonalizedBlockSize));
    if (diagonalizedDimIndex != -1)
      throw std::invalid_argument(
          "A non-diagonalized dim must have an unset diagonalized dim index. "
          "Current diagonalized dim index=" +
          std::to_string(diagonalizedDimIndex));
  }
}

void TTDim::allowPacking(const std::vector<TTDimTilingMethod>& tilingMethods,
                         const std::vector<TTDimFlag>& flags,
                         const std::string& operationName) const
{
  allowPackingImpl(tilingMethods, flags, operationName, nullptr, -1);
}

void TTDim::allowPackingImpl(const std::vector<TTDimTilingMethod>& tilingMethods,
                             const std::vector<TTDimFlag>& flags,
                             const std::string& operationName,
                             const TTShape* shape,
                             int dim) const
{
  // Indexed by the values of the enums; at() throws for a value beyond these sizes instead of
  // writing outside the vector.
  std::vector<bool> methods(2, false);
  std::vector<bool> allowed(5, false);
  for (TTDimTilingMethod m : tilingMethods)
    methods.at(static_cast<int>(m)) = true;
  for (TTDimFlag f : flags)
    allowed.at(static_cast<int>(f)) = true;
  if (interleaved && !methods[INTERLEAVED_TILING])
    reportPackingError("interleaved tiling", operationName, shape, dim);
  if (!interleaved && !methods[BASIC_TILING])
    reportPackingError("basic tiling", operationName, shape, dim);
  if (diagonalized && !allowed[DIAGONALIZED_DIM])
    reportPackingError("diagonalized dimension", operationName, shape, dim);
  // The two kinds of duplication need separate flags: permission for custom duplication doesn't
  // cover a fully duplicated dim. A dim with tile size 1 and one value needs neither, as the count
  // of 1 skips this block.
  if (numDuplicated > 1) {
    if (isFullyDuplicated()) {
      if (!allowed[FULLY_DUPLICATED_DIM])
        reportPackingError("fully duplicated dimension", operationName, shape,
                           dim);
    } else if (!allowed[CUSTOM_DUPLICATED_DIM]) {
      reportPackingError("custom duplicated dimension", operationName, shape,
                         dim);
    }
  }
  if (isComplexPacked && !allowed[COMPLEX_PACKED_DIM])
    reportPackingError("complex packed dimension", operationName, shape, dim);
  if (areUnusedSlotsUnknown && !allowed[UNKNOWN_UNUSED_SLOTS_DIM])
    reportPackingError("a dimension with unknown values in unused slots",
                       operationName, shape, dim);
}

void TTDim::reportPackingError(const std::string& what,
                               const std::string& operationName,
                               const TTShape* shape,
                               int dim)
{
  std::string message =
      "Operation " + operationName + " is not applicable to " + what;
  // With a shape the message goes through its reportError, which gets the dim's index too; without
  // one it is thrown as it is.
  if (shape != nullptr)
    shape->reportError(message, dim);
  throw std::invalid_argument(message);
}

void TTDim::debugPrint(const std::string& title,
                       Verbosity verbosity,
                       std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "TTDim", title);
    out << std::endl;
  }
  if (numDuplicated < 2) {
    out << originalSize;
  } else {
    out << "*";
    if (!isFullyDuplicated())
      out << numDuplicated;
  }
  if (areUnusedSlotsUnknown)
    out << "?";
  if (interleaved) {
    out << "~";
    // A dim is printed in its own refusals too, among them the refusal to
    // count the slots of its original size: without a minimal external size,
    // an external size is printed when one is set.
    if (originalSizeSlotsDefined() ? externalSize != getMinimalExternalSize()
                                   : externalSize != -1)
      out << externalSize;
  }
  if (isComplexPacked)
    out << "(c)";
  if (tileSize != 1)
    out << "/" << tileSize;
}

// The record has a variable length that load must follow field by field. A plain dim takes 16
// bytes, an interleaved one 20 and a diagonalized one 24.
std::streamoff TTDim::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, originalSize);
  BinIoUtils::writeInt32(out, tileSize);
  BinIoUtils::writeInt32(out, numDuplicated);
  BinIoUtils::writeBool(out, areUnusedSlotsUnknown);
  BinIoUtils::writeBool(out, isComplexPacked);
  BinIoUtils::writeBool(out, interleaved);
  // Three 4-byte integers and three 1-byte flags.
  std::streamoff n = 15;
  if (interleaved) {
    // Written for interleaved dims alone, because other dims derive it from the fields above.
    BinIoUtils::writeInt32(out, externalSize);
    n += 4;
  }
  BinIoUtils::writeBool(out, diagonalized);
  n += 1;
  if (diagonalized) {
    BinIoUtils::writeInt32(out, diagonalizedBlockSize);
    BinIoUtils::writeInt32(out, diagonalizedDimIndex);
    n += 8;
  }
  return n;
}

std::streamoff TTDim::load(std::istream& in)
{
  // Read into a copy and validate it, so that a corrupt record leaves this
  // dim unchanged.
  TTDim res(*this);
  res.originalSize = BinIoUtils::readInt32(in);
  res.tileSize = BinIoUtils::readInt32(in);
  res.numDuplicated = BinIoUtils::readInt32(in);
  res.areUnusedSlotsUnknown = BinIoUtils::readBool(in);
  res.isComplexPacked = BinIoUtils::readBool(in);
  res.interleaved = BinIoUtils::readBool(in);
  std::streamoff n = 15;
  if (res.interleaved) {
    res.externalSize = BinIoUtils::readInt32(in);
    n += 4;
  }
  res.diagonalized = BinIoUtils::readBool(in);
  n += 1;
  if (res.diagonalized) {
    res.diagonalizedBlockSize = BinIoUtils::readInt32(in);
    res.diagonalizedDimIndex = BinIoUtils::readInt32(in);
    n += 8;
  } else {
    // res began as a copy of this dim, so older diagonal settings have to be cleared or
    // validateValues would refuse them.
    res.diagonalizedBlockSize = -1;
    res.diagonalizedDimIndex = -1;
  }
  // Checked before the values are used, so a short stream is reported as such and not as a bad
  // size.
  if (!in)
    throw std::runtime_error("TTDim::load: unexpected end of stream");
  // The checks of the constructor and the setters; the derived external
  // size of a plain dim is set only once they hold (it divides by the tile
  // size).
  res.externalSize = res.interleaved ? res.externalSize : -1;
  res.validateValues();
  if (!res.interleaved)
    res.externalSize = res.getMinimalExternalSize();
  *this = res;
  return n;
}

} // namespace kestrova
