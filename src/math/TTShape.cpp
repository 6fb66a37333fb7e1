/*
 * Describes how a tensor is laid out over tiles: an ordered list of dimensions plus a flag that
 * marks the first two as diagonalized together. Most setters pass their edit to changeChecked,
 * which applies it to a copy, validates the copy and then takes it over, so a refused edit leaves
 * the dimensions as they were. Queries compute products and flags from the dimensions on demand,
 * with overflow checked in checkedCount. Errors go through reportError, which prints the shape and
 * throws. Saving and loading use the same validation, so a record that could not be loaded is not
 * written.
 */
#include "math/TTShape.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {
// Saved shapes never have more dims than this; larger counts are corrupt.
constexpr int MAX_SAVED_DIMS = 100000;
} // namespace

TTShape::TTShape() = default;

// The edit runs on a full copy, so an exception from the edit or from validate leaves this shape
// as it was. An edit may therefore pass through states that are not valid, as long as its end
// state is.
template <class F>
void TTShape::changeChecked(F&& change)
{
  TTShape next(*this);
  change(next);
  next.validate();
  diagonalized = next.diagonalized;
  // Into the dims' current places when their number is kept, so that
  // references to them (getDim) stay valid.
  if (next.dims.size() == dims.size())
    std::copy(next.dims.begin(), next.dims.end(), dims.begin());
  else
    dims = std::move(next.dims);
}

// Multiplies in 64 bits and reports the dimension at which the product leaves the int range. When
// sizes is just the tail of the shape, firstDim shifts the reported index: entry 1 of a tail that
// starts at dimension 2 is reported as dimension 3.
int TTShape::checkedCount(const std::vector<int>& sizes,
                          const std::string& what,
                          const std::string& unit,
                          int firstDim) const
{
  // Incomplete dims give -1: the sign changes, the magnitude that is checked
  // does not.
  constexpr std::int64_t limit = std::numeric_limits<int>::max();
  std::int64_t n = 1;
  const int at = MathUtils::checkedProduct(sizes, limit, n);
  if (at >= 0)
    reportError("The number of " + what + " exceeds the limit " +
                    std::to_string(limit) + " at dimension " +
                    std::to_string(firstDim + at) + " (" + std::to_string(n) +
                    " " + unit + ")",
                firstDim + at);
  return static_cast<int>(n);
}

TTShape::TTShape(std::initializer_list<int> tileSizes)
    : TTShape(std::vector<int>(tileSizes))
{
}

// Each dimension starts with original size -1, that is, incomplete, until setOriginalSizes or a
// similar step fills it in.
TTShape::TTShape(const std::vector<int>& tileSizes)
{
  for (int t : tileSizes)
    addDim(TTDim(-1, t));
}

TTShape::~TTShape() = default;

// Changes made through this reference bypass changeChecked. They are validated at the next checked
// edit or at save, so an error may show up later than the edit that caused it.
TTDim& TTShape::getDim(int i)
{
  validateDimExists(i);
  return dims[i];
}

const TTDim& TTShape::getDim(int i) const
{
  validateDimExists(i);
  return dims[i];
}

std::vector<int> TTShape::getTileSizes() const
{
  std::vector<int> res;
  for (const TTDim& d : dims)
    res.push_back(d.getTileSize());
  return res;
}

std::vector<int> TTShape::getExternalSizes() const
{
  std::vector<int> res;
  for (const TTDim& d : dims)
    res.push_back(d.getExternalSize());
  return res;
}

// With duplications, a dimension counts as the larger of its original size and its copies: size 1
// duplicated 8 times gives 8, without duplications it gives 1.
std::vector<int> TTShape::getOriginalSizes(bool includeDuplications) const
{
  std::vector<int> res;
  for (const TTDim& d : dims)
    res.push_back(includeDuplications
                      ? std::max(d.getOriginalSize(), d.getNumDuplicated())
                      : d.getOriginalSize());
  return res;
}

int TTShape::getNumUsedTiles() const
{
  return checkedCount(getExternalSizes(), "tiles", "tiles");
}

int TTShape::getNumSlotsInTile() const
{
  return checkedCount(getTileSizes(), "slots in a tile", "slots");
}

int TTShape::getNumOriginalSlots() const
{
  // A size of -1 would give a product that is no count at all.
  always_assert(!isIncomplete());
  return checkedCount(getOriginalSizes(), "original slots", "original slots");
}

// Gives the number of slots that one step along dim spans, which is the product of the tile sizes
// after it. For tile sizes [2, 4, 8], dimension 0 gives 32, dimension 1 gives 8, dimension 2 gives
// 1 and -1 gives the whole tile, 64.
int TTShape::getRotateOffsetOfDim(int dim) const
{
  // -1 names the position before the first dim (the whole tile).
  if (dim < -1)
    reportError("Dimension " + std::to_string(dim) +
                    " does not exist for this shape",
                -1);
  const std::vector<int> tileSizes = getTileSizes();
  // Clamped to the end of the list, so the last dimension and positions past it give an empty
  // product, 1.
  const int first = std::min(dim + 1, getNumDims());
  return checkedCount(
      std::vector<int>(tileSizes.begin() + first, tileSizes.end()),
      "slots in a tile", "slots", first);
}

bool TTShape::isIncomplete() const
{
  for (const TTDim& d : dims)
    if (d.isIncomplete())
      return true;
  return false;
}

// A shape without dimensions gives true here and false from isIncomplete.
bool TTShape::areAllDimsIncomplete() const
{
  for (const TTDim& d : dims)
    if (!d.isIncomplete())
      return false;
  return true;
}

int TTShape::getNumIncompleteDims() const
{
  int n = 0;
  for (const TTDim& d : dims)
    if (d.isIncomplete())
      ++n;
  return n;
}

bool TTShape::containsUnknownUnusedSlots() const
{
  for (const TTDim& d : dims)
    if (d.getAreUnusedSlotsUnknown())
      return true;
  return false;
}

bool TTShape::includesDuplicatedSlots() const
{
  for (const TTDim& d : dims)
    if (d.getNumDuplicated() > 1)
      return true;
  return false;
}

int TTShape::getNumComplexPackedDims() const
{
  int n = 0;
  for (const TTDim& d : dims)
    if (d.getIsComplexPacked())
      ++n;
  return n;
}

// Gives the first complex-packed dimension, or -1 if there is none.
int TTShape::getComplexPackedDim() const
{
  for (int i = 0; i < getNumDims(); ++i)
    if (dims[i].getIsComplexPacked())
      return i;
  return -1;
}

bool TTShape::isDegenerateTileDim(int dim) const
{
  return dims.at(dim).getTileSize() == 1;
}

// A slot rotation runs through the whole tile, so elements leaving one end of dim enter the next
// index of the dimension before it. That does no harm if earlier dimensions have tile size 1 or
// are fully duplicated, as the neighbour then holds the same values. With tile sizes [1, 8, 4],
// dimension 1 is rotatable, but dimension 2 is so only if dimension 1 is fully duplicated.
bool TTShape::isRotatable(int dim) const
{
  validateDimExists(dim);
  if (dims[dim].getTileSize() == 1)
    return false;
  for (int i = 0; i < dim; ++i)
    if (dims[i].getTileSize() > 1 && !dims[i].isFullyDuplicated())
      return false;
  return true;
}

// True when only the last dimension may have a tile size above 1: [1, 1, 16] passes, [1, 4, 16]
// does not. A negative expectedNumDims skips the check of the order.
bool TTShape::isBatchPacking(int expectedNumDims) const
{
  if (expectedNumDims >= 0 && expectedNumDims != getNumDims())
    return false;
  if (getNumDims() <= 1)
    return true;
  for (int i = 0; i + 1 < getNumDims(); ++i)
    if (dims[i].getTileSize() != 1)
      return false;
  return true;
}

std::string TTShape::tileLayoutToString() const
{
  std::string s = "( ";
  for (int i = 0; i < getNumDims(); ++i) {
    if (i > 0)
      s += " x ";
    s += std::to_string(dims[i].getTileSize());
  }
  return s + " )";
}

// Checks the rules that span several dimensions: the products fit an int, and the diagonalized
// flag agrees with the marks on the dimensions. The first three calls are made just for the error
// they raise; their results are dropped.
void TTShape::validate() const
{
  // Tiles, slots and original slots are counted in int: their products must
  // fit one (the known ones, while the shape is incomplete).
  getNumSlotsInTile();
  getNumUsedTiles();
  checkedCount(getOriginalSizes(), "original slots", "original slots");
  // Only setDiagonalized marks dims diagonalized: dims 0 and 1 together,
  // with the block of their tile sizes.
  for (int i = diagonalized ? 2 : 0; i < getNumDims(); ++i)
    if (dims[i].isDiagonalized())
      reportError("Dimension " + std::to_string(i) +
                      " is diagonalized, but only the first two dimensions "
                      "of a diagonalized shape may be",
                  i);
  if (!diagonalized)
    return;
  // Also ensures that a diagonalized shape has at least two dimensions, so the direct accesses
  // below stay in range.
  for (int i = 0; i < 2; ++i) {
    validateDimExists(i);
    if (dims[i].isInterleaved())
      reportError("Diagonal shapes must not have interleaved flags in their "
                  "first two dimensions",
                  -1);
  }
  for (int i = 0; i < 2; ++i)
    if (dims[i].getNumDuplicated() > 1)
      reportError(
          "Diagonal shaped must not have duplications in the first two "
          "dimensions",
          -1);
  const long long block =
      static_cast<long long>(dims[0].getTileSize()) * dims[1].getTileSize();
  // Both dimensions must carry the same block size, the product of their tile sizes, and their own
  // position as index. Tile sizes 4 and 8 need block size 32 on both, with index 0 and 1.
  for (int i = 0; i < 2; ++i)
    if (!dims[i].isDiagonalized() || dims[i].getDiagonalizedDimIndex() != i ||
        dims[i].getDiagonalizedBlockSize() != block)
      reportError("Dimension " + std::to_string(i) +
                      " of a diagonalized shape must be diagonalized with "
                      "index " +
                      std::to_string(i) + " and block size " +
                      std::to_string(block) + " (it has " +
                      (dims[i].isDiagonalized() ? "index " +
                           std::to_string(dims[i].getDiagonalizedDimIndex()) +
                           " and block size " +
                           std::to_string(dims[i].getDiagonalizedBlockSize())
                                                : std::string("none")) +
                      ")",
                  i);
}

// Reports with dimension -1 on purpose. Passing the bad index on would make printError validate it
// again and recurse without end.
void TTShape::validateDimExists(int dim) const
{
  if (dim < 0 || dim >= getNumDims())
    reportError("Dimension " + std::to_string(dim) +
                    " does not exist for this shape",
                -1);
}

void TTShape::printError(const std::string& message, int dim) const
{
  std::cerr << "TT shape error:" << std::endl;
  std::cerr << message << std::endl;
  std::cerr << "In this shape: " << toString(VERBOSITY_REGULAR) << std::endl;
  if (dim >= 0) {
    std::cerr << "In dimension " << dim << ": " << std::flush;
    // For an index out of range this throws its own error in place of the caller's message, which
    // has been printed by then.
    validateDimExists(dim);
    std::cerr << dims[dim].toString(VERBOSITY_REGULAR) << std::endl;
  }
}

// Does not return. Callers rely on this and carry on after the call as if the checked condition
// held.
void TTShape::reportError(const std::string& message, int dim) const
{
  printError(message, dim);
  throw std::invalid_argument(message);
}

void TTShape::reportError(const std::string& message,
                          const TTShape& expectedShape) const
{
  printError(message, -1);
  std::cerr << "Expected shape: " << expectedShape.toString(VERBOSITY_REGULAR)
            << std::endl;
  throw std::invalid_argument(message);
}

void TTShape::reportError(const std::string& message,
                          int dim,
                          const TTDim& expectedDim) const
{
  printError(message, dim);
  std::cerr << "Expected dim: " << expectedDim.toString(VERBOSITY_REGULAR)
            << std::endl;
  throw std::invalid_argument(message);
}

// A pos that is negative or not below the number of dimensions appends, unlike insertDimAt, which
// refuses such an index except for the end itself.
void TTShape::addDim(const TTDim& dim, int pos)
{
  if (dim.isDiagonalized())
    reportError("Can't add a diagonalized dim. To specify diagonalization, "
                "first add ordinary dims, then use TTShape::setDiagonalized().",
                -1);
  // An insertion here would push one of the two diagonalized dimensions out of its place.
  if (diagonalized && (pos == 0 || pos == 1))
    reportError("Can't add dimensions in the first or second positions of a "
                "diagonalized shape.",
                -1);
  changeChecked([&](TTShape& s) {
    if (pos >= 0 && pos < s.getNumDims())
      s.dims.insert(s.dims.begin() + pos, dim);
    else
      s.dims.push_back(dim);
  });
}

// Has no check of its own for diagonalization. Inserting before or between the two diagonalized
// dimensions moves one of them to position 2, which validate refuses.
void TTShape::insertDimAt(const TTDim& dim, int index)
{
  if (index < 0 || index > getNumDims())
    reportError("Dimension " + std::to_string(index) +
                    " does not exist for this shape",
                -1);
  changeChecked(
      [&](TTShape& s) { s.dims.insert(s.dims.begin() + index, dim); });
}

void TTShape::removeDim(int dim)
{
  if (dim < 0 || dim >= getNumDims())
    throw std::runtime_error("Given dim doesn't exists");
  // The two diagonalized dimensions describe one block together, so neither can go alone.
  if (diagonalized && dim < 2)
    reportError("Cannot remove any of the first two dims of a diagonalized "
                "shape",
                -1);
  // At least two dimensions must remain after the removal.
  if (getNumDims() < 3)
    throw std::runtime_error("Number of dims is less than 3");
  changeChecked([dim](TTShape& s) { s.dims.erase(s.dims.begin() + dim); });
}

// Entry i of order names the old dimension that goes to position i: tile sizes [4, 8, 2] with
// order {2, 0, 1} become [2, 4, 8].
void TTShape::reorderDims(const std::vector<int>& order)
{
  if (diagonalized)
    reportError("Cannot reorder a diagonalized shape", -1);
  if (static_cast<int>(order.size()) != getNumDims())
    reportError("reorderDims: the order has " + std::to_string(order.size()) +
                    " entries instead of " + std::to_string(getNumDims()),
                -1);
  // With the length already checked, the range check and the check for repeats together prove that
  // order is a permutation, so no dimension is lost.
  std::vector<bool> seen(dims.size(), false);
  for (int d : order) {
    if (d < 0 || d >= getNumDims())
      reportError("reorderDims: dim " + std::to_string(d) +
                      " in the order does not exist",
                  -1);
    if (seen[d])
      reportError("reorderDims: dim " + std::to_string(d) +
                      " appears more than once in the order",
                  -1);
    seen[d] = true;
  }
  changeChecked([&](TTShape& s) {
    // Reads from this shape while writing to the copy, so no source is overwritten before it is
    // used.
    for (std::size_t i = 0; i < order.size(); ++i)
      s.dims[i] = dims[order[i]];
  });
}

// Replaces one dimension by two whose tile sizes multiply to the old one, without moving a slot.
// Tile size 16 with original size 3, split into 4 and 4, becomes size 1 in tile 4 followed by size
// 3 in tile 4.
void TTShape::splitDimTile(int dim, int tileSize1, int tileSize2)
{
  allowDimPacking(dim, {BASIC_TILING}, {}, "splitDimTile");
  TTDim& d = dims[dim];
  if (static_cast<long long>(tileSize1) * tileSize2 != d.getTileSize())
    throw std::runtime_error(
        "Tile sizes do not match when splitting dimension");
  // The elements must all lie in the first run of tileSize2 slots, because the first new dimension
  // gets original size 1. Size 5 split into 4 and 4 would need a second index there.
  if (tileSize2 < d.getOriginalSize())
    throw std::runtime_error("Original size is too big to be splitted");
  TTDim second = d;
  second.setTileSize(tileSize2);
  TTDim first = d;
  first.setTileSize(tileSize1);
  first.setOriginalSize(1);
  changeChecked([&](TTShape& s) {
    s.dims[dim] = first;
    s.dims.insert(s.dims.begin() + dim + 1, second);
  });
}

void TTShape::setOriginalSizes(std::initializer_list<int> orgSizes,
                               bool keepInterleavedExternalSizes)
{
  setOriginalSizes(std::vector<int>(orgSizes), keepInterleavedExternalSizes);
}

// Takes one size for each dimension, in order. The sizes are set together and validated once, so a
// shape that would exceed the limits halfway through is judged by its end state.
void TTShape::setOriginalSizes(const std::vector<int>& orgSizes,
                               bool keepInterleavedExternalSizes)
{
  always_assert(orgSizes.size() == dims.size());
  changeChecked([&](TTShape& s) {
    for (std::size_t i = 0; i < s.dims.size(); ++i)
      s.dims[i].setOriginalSize(orgSizes[i], keepInterleavedExternalSizes);
  });
}

// Passes the shape and the index along so that a refusal by the dimension can report where it
// happened.
void TTShape::allowDimPacking(
    int dim,
    const std::vector<TTDimTilingMethod>& tilingMethods,
    const std::vector<TTDimFlag>& flags,
    const std::string& operationName) const
{
  validateDimExists(dim);
  dims[dim].allowPackingImpl(tilingMethods, flags, operationName, this, dim);
}

void TTShape::setDiagonalized(bool val)
{
  // The flag keeps the new value even when the layout is refused.
  diagonalized = val;
  // The copy made here already carries the new flag, so validate tests flag and dimensions
  // together.
  changeChecked([val](TTShape& s) {
    if (val) {
      if (s.getNumDims() < 2)
        s.reportError("To turn on diagonlization at least two dimensions must "
                      "be present",
                      -1);
      // The block is the product of the first two tile sizes, the same value that validate
      // compares with; for tile sizes 4 and 8 it is 32.
      const int block =
          s.checkedCount({s.dims[0].getTileSize(), s.dims[1].getTileSize()},
                         "slots in a tile", "slots");
      s.dims[0].setDiagonalized(true, block, 0);
      s.dims[1].setDiagonalized(true, block, 1);
    } else {
      // Turning the flag off must also work for shapes with fewer than two dimensions, hence the
      // second bound.
      for (int i = 0; i < 2 && i < s.getNumDims(); ++i)
        s.dims[i].setDiagonalized(false, -1, -1);
    }
  });
}

// Dimensions that are interleaved already are skipped, so their settings, such as the external
// size, are not reset.
void TTShape::setAllInterleaved()
{
  changeChecked([](TTShape& s) {
    for (TTDim& d : s.dims)
      if (!d.isInterleaved())
        d.setInterleaved(true, 1);
  });
}

void TTShape::setAllUnusedSlotsUnknown()
{
  changeChecked([](TTShape& s) {
    for (TTDim& d : s.dims)
      d.setUnusedSlotsUnknown();
  });
}

// Changes just the description and touches no slot. The caller must know that the unused slots
// really have known content, or use it on a shape that describes a result yet to be computed.
void TTShape::clearUnknowns()
{
  changeChecked([](TTShape& s) {
    for (TTDim& d : s.dims)
      d.setAreUnusedSlotsUnknown(false);
  });
}

// Likewise a change of the description alone: copies in the slots stay there but are no longer
// declared.
void TTShape::removeDuplications()
{
  changeChecked([](TTShape& s) {
    for (TTDim& d : s.dims)
      d.setNumDuplicated(1);
  });
}

// Dimensions are compared pairwise by position, under the rules of the given action. Diagonalized
// shapes are never compatible, not even with an equal one.
bool TTShape::isCompatible(const TTShape& other, ActionType at) const
{
  if (getNumDims() != other.getNumDims())
    return false;
  if (diagonalized || other.diagonalized)
    return false;
  for (int i = 0; i < getNumDims(); ++i)
    if (!dims[i].isCompatible(other.dims[i], at))
      return false;
  return true;
}

// Gives the same verdict as isCompatible, but looks for the reason: a different order first, then
// the first mismatching dimension, then the flags. It prints both shapes and throws with that
// reason.
void TTShape::assertCompatible(const TTShape& other,
                               ActionType at,
                               const std::string& title) const
{
  std::string error;
  if (getNumDims() != other.getNumDims()) {
    error = "Mismatching order: " + std::to_string(getNumDims()) + " vs " +
            std::to_string(other.getNumDims());
  } else {
    for (int i = 0; i < getNumDims() && error.empty(); ++i)
      if (!dims[i].isCompatible(other.dims[i], at))
        error = "Dimension " + std::to_string(i) + " mismatches: " +
                dims[i].toString(VERBOSITY_REGULAR) + " vs. " +
                other.dims[i].toString(VERBOSITY_REGULAR);
    // Every dim pair matches, yet a diagonalized flag is set (a shape loaded
    // with the flag but without diagonalized dims): still refused.
    if (error.empty() && (diagonalized || other.diagonalized))
      error = "Diagonalized shapes are never compatible";
  }
  if (error.empty())
    return;
  std::cerr << "Mismatching tile tensor shapes: " << std::endl;
  std::cerr << "First: " << toString(VERBOSITY_REGULAR) << std::endl;
  std::cerr << "Second: " << other.toString(VERBOSITY_REGULAR) << std::endl;
  if (!title.empty())
    std::cerr << title << std::endl;
  std::cerr << error << std::endl;
  throw std::invalid_argument(error);
}

// Merges the other shape's dimensions into this one, position by position. If the other shape has
// fewer dimensions, at() throws while just the copy has been changed.
void TTShape::applyCompatibilityAdjustments(const TTShape& other,
                                            ActionType at)
{
  changeChecked([&](TTShape& s) {
    for (std::size_t i = 0; i < s.dims.size(); ++i)
      s.dims[i].applyCompatibilityAdjustments(other.dims.at(i), at);
  });
}

TTShape TTShape::getWithDuplicatedDim(int dim) const
{
  return getWithDuplicatedDims(std::vector<int>{dim});
}

TTShape TTShape::getWithDuplicatedDims(
    std::initializer_list<int> dimsToDuplicate) const
{
  return getWithDuplicatedDims(std::vector<int>(dimsToDuplicate));
}

// Works on a copy and returns it; this shape stays as it is. A bad index gives std::out_of_range
// at both ends, here for negative ones and from at() for those too large.
TTShape TTShape::getWithDuplicatedDims(
    const std::vector<int>& dimsToDuplicate) const
{
  TTShape res(*this);
  for (int d : dimsToDuplicate) {
    if (d < 0)
      throw std::out_of_range("Dimension " + std::to_string(d) +
                              " does not exist for this shape");
    res.dims.at(d).duplicate(-1);
  }
  return res;
}

// Takes the dimensions from first up to but not including last: 1 and 3 give dimensions 1 and 2.
TTShape TTShape::getSubShape(int first, int last) const
{
  if (first >= last)
    reportError("Can't return an empty sub shape", -1);
  if (first < 0)
    reportError("Sub shape start " + std::to_string(first) +
                    " is below 0",
                -1);
  if (last > getNumDims())
    reportError("Sub shape end " + std::to_string(last) +
                    " is past the number of dims " +
                    std::to_string(getNumDims()),
                -1);
  // The diagonalized pair is kept whole or left out whole. A range starting at 0 must reach at
  // least 2, and one starting at 2 or later does not touch the pair.
  if (diagonalized && (first == 1 || (first == 0 && last == 1)))
    reportError("Cannot return a subshape of a diagonalized shape with just "
                "one of the two diagonalized dimensions. first=" +
                    std::to_string(first) + " last=" + std::to_string(last),
                -1);
  TTShape res;
  for (int i = first; i < last; ++i) {
    TTDim d = dims[i];
    // The marks are taken off while copying and set again by setDiagonalized below, which
    // recomputes the block and validates the new shape.
    if (d.isDiagonalized())
      d.setDiagonalized(false, -1, -1);
    res.dims.push_back(d);
  }
  if (diagonalized && first == 0)
    res.setDiagonalized(true);
  return res;
}

// Keeps the tile layout and drops the sizes, which makes it fit both as a template for a new shape
// and for comparing two layouts, as TTRemapOps does. The shape's own diagonalized flag is not
// carried over.
TTShape TTShape::getIncompleteTileSizesAndInterleaved() const
{
  TTShape res;
  for (const TTDim& d : dims)
    res.dims.push_back(d.getAsIncompleteTileSizeAndInterleaved());
  return res;
}

void TTShape::assertOriginalSizes(const std::vector<int>& orgSizes) const
{
  if (orgSizes.size() != dims.size())
    reportError("expected shape with " + std::to_string(orgSizes.size()) +
                    " dims",
                -1);
  // An expected size of 0 accepts anything: {0, 5} checks just dimension 1.
  for (std::size_t i = 0; i < dims.size(); ++i)
    if (orgSizes[i] != 0 && orgSizes[i] != dims[i].getOriginalSize())
      reportError("expected shape with original size of " +
                      std::to_string(orgSizes[i]),
                  static_cast<int>(i));
}

bool TTShape::operator==(const TTShape& other) const
{
  return diagonalized == other.diagonalized && dims == other.dims;
}

void TTShape::debugPrint(const std::string& title,
                         Verbosity verbosity,
                         std::ostream& out) const
{
  if (!title.empty())
    out << title << " ";
  out << "[";
  if (diagonalized)
    out << " (d)";
  for (int i = 0; i < getNumDims(); ++i) {
    if (i > 0)
      out << ", ";
    out << dims[i].toString(verbosity);
  }
  out << "]";
}

// Shared by save and load, so both apply the same limits; where names the caller in the message.
void TTShape::validateSaved(const char* where) const
{
  if (getNumDims() > MAX_SAVED_DIMS)
    throw std::runtime_error(std::string(where) + ": number of dims " + std::to_string(getNumDims()) +
                             " exceeds the maximum " + std::to_string(MAX_SAVED_DIMS));
  validate();
}

std::streamoff TTShape::save(std::ostream& out) const
{
  // Its dims may have changed through getDim since the last check: what
  // load would refuse is not written.
  validateSaved("TTShape::save");
  // The record is the number of dimensions, the diagonalized flag and then the dimensions in
  // order. load must read them in the same order.
  BinIoUtils::writeInt32(out, getNumDims());
  BinIoUtils::writeBool(out, diagonalized);
  // Four bytes for the count and one for the flag; each dimension adds what its own save reports.
  std::streamoff n = 5;
  for (const TTDim& d : dims)
    n += d.save(out);
  return n;
}

std::streamoff TTShape::load(std::istream& in)
{
  const int count = BinIoUtils::readInt32(in);
  // The count is checked before the loop, so a corrupt one fails at once rather than after reading
  // a long run of dimensions.
  if (count < 0)
    throw std::length_error("TTShape::load: negative number of dims " +
                            std::to_string(count));
  if (count > MAX_SAVED_DIMS)
    throw std::runtime_error("TTShape::load: number of dims " +
                             std::to_string(count) + " exceeds the maximum " +
                             std::to_string(MAX_SAVED_DIMS));
  const bool diag = BinIoUtils::readBool(in);
  std::streamoff n = 5;
  // Read into a new shape and validate it as the setters do, so that a
  // corrupt record leaves this shape unchanged.
  TTShape res;
  // Set directly instead of through setDiagonalized, as no dimension has been read yet. The
  // dimensions bring their own marks, and validateSaved checks that they agree with the flag.
  res.diagonalized = diag;
  for (int i = 0; i < count; ++i) {
    // The sizes 1 and 1 are placeholders that load replaces.
    TTDim d(1, 1);
    n += d.load(in);
    res.dims.push_back(d);
  }
  res.validateSaved("TTShape::load");
  *this = std::move(res);
  return n;
}

} // namespace kestrova
