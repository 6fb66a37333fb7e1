/*
 * Walks the slots of a tile tensor shape and keeps, for the current slot, its logical index per
 * dimension, whether it holds a real element and where that element lies in the original tensor.
 * The external iterator selects the tile and the internal one the slot; the internal one reports
 * index changes to set(), which leads to updateLogicalCurrent(), where validity, the counters and
 * the original position change together. Every move to another tile goes through
 * resetDataForNewTile(), which restarts at the tile's first slot.
 */
#include "math/TTIterator.h"

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assertions.h"
#include "math/TTShape.h"
#include "math/impl/TTDiagUtils.h"

namespace kestrova {

namespace {

// The tile sizes of a shape that can be iterated (a complete one).
std::vector<int> completeTileSizes(const TTShape& shape)
{
  // The check sits here so that it runs inside the constructor's initializer list, before the tile
  // sizes reach the internal iterator.
  always_assert(!shape.isIncomplete());
  return shape.getTileSizes();
}

void writeList(std::ostream& out, const std::vector<int>& v)
{
  out << "[";
  for (std::size_t i = 0; i < v.size(); ++i)
    out << (i > 0 ? ", " : "") << v[i];
  out << "]";
}

} // namespace

// The shape is kept as a pointer, not copied, so s must outlive the iterator and its copies.
TTIterator::TTIterator(const TTShape& s)
    : internal(completeTileSizes(s), false),
      external(s.getExternalSizes(), true),
      logicalAtTileStart(s.getNumDims(), 0), logicalCurrent(s.getNumDims(), 0),
      logicalValid(s.getNumDims(), true), diagonalized(s.isDiagonalized()),
      original(s.getOriginalSizes(false), true), shape(&s)
{
  const int n = s.getNumDims();
  for (int d = 0; d < n; ++d) {
    const TTDim& dim = s.getDim(d);
    // A duplicated dim counts its copies as real: original size 1 duplicated 8 times makes indexes
    // 0 to 7 valid, where the original size alone would leave only index 0.
    logicalSizes.push_back(dim.getNumDuplicated() > 1 ? dim.getNumDuplicated()
                                                      : dim.getOriginalSize());
    tileSizes.push_back(dim.getTileSize());
    externalSizes.push_back(dim.getExternalSize());
    interleaved.push_back(dim.isInterleaved());
    complexPacked.push_back(dim.getIsComplexPacked());
    unknownUnused.push_back(dim.getAreUnusedSlotsUnknown());
    hasOriginalIndex.push_back(dim.getOriginalSize() > 1);
  }
  const int c = s.getComplexPackedDim();
  // A complex packed slot k stands for logical index 2k, so its partner element 2k + 1 lies one
  // step further along this dim in the original tensor.
  if (c >= 0)
    complexPackedImaginaryOffset = original.getDimStep(c);
  if (diagonalized)
    diag = std::make_shared<const TTDiagUtils>(s);
  // The per-dim vectors and diag must be filled by now, because set() and the reset below read
  // them.
  internal.setTarget(*this);
  resetDataForNewTile();
}

// Copies share the diag helper, which is const. A field added to the class must be added both here
// and in operator=.
TTIterator::TTIterator(const TTIterator& other)
    : TensorIteratorTarget(other), internal(other.internal),
      external(other.external), logicalSizes(other.logicalSizes),
      logicalAtTileStart(other.logicalAtTileStart),
      logicalCurrent(other.logicalCurrent), logicalValid(other.logicalValid),
      numInvalidDims(other.numInvalidDims),
      numUnknownDims(other.numUnknownDims),
      complexPackedImaginaryOffset(other.complexPackedImaginaryOffset),
      diagonalized(other.diagonalized), original(other.original),
      shape(other.shape), diag(other.diag), tileSizes(other.tileSizes),
      externalSizes(other.externalSizes), interleaved(other.interleaved),
      complexPacked(other.complexPacked), unknownUnused(other.unknownUnused),
      hasOriginalIndex(other.hasOriginalIndex)
{
  // The copied internal iterator still reports to other.
  internal.setTarget(*this);
}

TTIterator& TTIterator::operator=(const TTIterator& other)
{
  if (this == &other)
    return *this;
  internal = other.internal;
  external = other.external;
  logicalSizes = other.logicalSizes;
  logicalAtTileStart = other.logicalAtTileStart;
  logicalCurrent = other.logicalCurrent;
  logicalValid = other.logicalValid;
  numInvalidDims = other.numInvalidDims;
  numUnknownDims = other.numUnknownDims;
  complexPackedImaginaryOffset = other.complexPackedImaginaryOffset;
  diagonalized = other.diagonalized;
  original = other.original;
  shape = other.shape;
  diag = other.diag;
  tileSizes = other.tileSizes;
  externalSizes = other.externalSizes;
  interleaved = other.interleaved;
  complexPacked = other.complexPacked;
  unknownUnused = other.unknownUnused;
  hasOriginalIndex = other.hasOriginalIndex;
  // The assignment of internal brought along the target of other; without this line, stepping this
  // iterator would update the state of other.
  internal.setTarget(*this);
  return *this;
}

TTIterator::~TTIterator() = default;

// With external size 3 and tile size 4, tile 1 of an interleaved dim holds the logical indexes 1,
// 4, 7, 10, and that of a plain dim holds 4 to 7. The result is not yet doubled for complex
// packing.
int TTIterator::logicalOf(int dim, int inTileIndex) const
{
  const int k = external.getIndex(dim);
  if (interleaved[dim])
    return k + inTileIndex * externalSizes[dim];
  return k * tileSizes[dim] + inTileIndex;
}

int TTIterator::logicalAtTileStartOf(int dim) const
{
  return logicalOf(dim, 0);
}

void TTIterator::updateLogicalCurrent(int dim, int logical, bool force)
{
  // Doubling happens only here, so callers pass undoubled indexes. With original size 5, slot 2
  // becomes logical 4 and is valid, while slot 3 becomes 6 and is not.
  if (complexPacked[dim])
    logical *= 2;
  if (!force && logical == logicalCurrent[dim])
    return;
  logicalCurrent[dim] = logical;
  const bool valid = logical < logicalSizes[dim];
  // The counters move only when validity flips, which keeps numInvalidDims equal to the number of
  // false entries in logicalValid and numUnknownDims to those whose unused slots are unknown.
  if (valid != logicalValid[dim]) {
    logicalValid[dim] = valid;
    const int delta = valid ? -1 : 1;
    numInvalidDims += delta;
    if (unknownUnused[dim])
      numUnknownDims += delta;
  }
  // Dims of original size 1 (duplicated ones too) stay at index 0, so every
  // copy of a duplicated value reads the same element.
  if (valid && hasOriginalIndex[dim])
    original.set(dim, logical);
}

// In a diagonalized shape the logical indexes of dims 0 and 1 each come from one joint computation
// on both tile indexes and both in-tile indexes, so a step in either dim refreshes the two
// together.
void TTIterator::updateDiagonalDims(int j0, int j1, bool force)
{
  const std::pair<int, int> l = diag->computeLogicalInTile(
      external.getIndex(0), external.getIndex(1), j0, j1);
  updateLogicalCurrent(0, l.first, force);
  updateLogicalCurrent(1, l.second, force);
}

void TTIterator::set(int dim, int index)
{
  // The index argument is not used on this path: both in-tile indexes are read back from internal,
  // which must therefore have stored the new one before it calls set().
  if (diagonalized && dim < 2)
    updateDiagonalDims(internal.getIndex(0), internal.getIndex(1), false);
  else
    updateLogicalCurrent(dim, logicalOf(dim, index));
}

void TTIterator::resetDataForNewTile()
{
  internal.reset();
  // The counters and logicalValid are cleared together and after internal.reset(), so no update
  // made during that reset can leave them out of step.
  numInvalidDims = 0;
  numUnknownDims = 0;
  logicalValid.assign(logicalValid.size(), true);
  const int n = static_cast<int>(logicalCurrent.size());
  for (int d = 0; d < n; ++d)
    logicalAtTileStart[d] = logicalAtTileStartOf(d);
  if (diagonalized) {
    const std::pair<int, int> l = diag->computeLogicalInTile(
        external.getIndex(0), external.getIndex(1), 0, 0);
    logicalAtTileStart[0] = l.first;
    logicalAtTileStart[1] = l.second;
  }
  // Forced, because a dim whose logical index did not change would otherwise return early and keep
  // the valid flag just assigned, even when the index is out of range.
  for (int d = 0; d < n; ++d)
    updateLogicalCurrent(d, logicalAtTileStart[d], true);
}

bool TTIterator::nextInTile() { return internal.next(); }

// Call it from a used slot: only the dims it advances are checked, and the slower ones are taken
// to be valid already. Returns false when the tile has no further used slot.
bool TTIterator::nextUsedInTile()
{
  if (diagonalized) {
    // Diagonal logical indexes need not grow with the in-tile index, so no run can be cut short
    // and each slot is tested.
    while (nextInTile())
      if (isUsed())
        return true;
    return false;
  }
  // The logical index of a dim grows with its in-tile index, so the first
  // invalid index of a dim ends its used run in this tile: reset the dim and
  // carry into the slower one.
  for (int i = internal.getNumDims() - 1; i >= 0; --i) {
    if (!internal.nextDim(i))
      continue;
    if (logicalValid[i])
      return true;
    // With original size 5 and external size 3, interleaved tile 2 holds logical 2 and then 5: 5
    // is invalid, so the dim returns to 2 and the next slower dim advances. The assertion fails if
    // even the dim's first slot in this tile is unused.
    internal.set(i, 0);
    always_assert(logicalValid[i]);
  }
  return false;
}

bool TTIterator::nextTile()
{
  const bool res = external.next();
  // Done even when there is no next tile, so that the slot state matches wherever external now
  // stands.
  resetDataForNewTile();
  return res;
}

void TTIterator::setTile(int tileIndex)
{
  // Checked before external moves, so a rejected index leaves the iterator where it was.
  if (tileIndex < 0 || tileIndex >= external.getTotalSize())
    throw std::out_of_range("TTIterator::setTile: tile index " +
                            std::to_string(tileIndex) + " is not below " +
                            std::to_string(external.getTotalSize()));
  external.setPos(tileIndex);
  resetDataForNewTile();
}

void TTIterator::setExternalIndex(int dim, int index)
{
  if (dim < 0 || dim >= external.getNumDims())
    throw std::out_of_range("TTIterator::setExternalIndex: dim " +
                            std::to_string(dim) + " does not exist");
  if (index < 0 || index >= external.getShape()[dim])
    throw std::out_of_range("TTIterator::setExternalIndex: index " +
                            std::to_string(index) + " of dim " +
                            std::to_string(dim) + " is not below " +
                            std::to_string(external.getShape()[dim]));
  // The other external indexes stay, but the position inside the tile is lost: the walk restarts
  // at the first slot.
  external.set(dim, index);
  resetDataForNewTile();
}

void TTIterator::debugPrint(std::ostream& out) const
{
  out << "Tile tensor iterator: Shape=" << shape->toString(VERBOSITY_REGULAR)
      << std::endl;
  out << "    Internal: " << internal << std::endl;
  out << "    External: " << external << std::endl;
  out << "    Original: " << original << std::endl;
  out << "    logical at tile start:";
  writeList(out, logicalAtTileStart);
  out << std::endl;
  out << "    logical current: ";
  writeList(out, logicalCurrent);
  out << std::endl;
  out << "    logical valid:";
  for (bool v : logicalValid)
    out << " " << (v ? "T" : "F");
  out << std::endl;
  out << "    invalid/unknowns: " << numInvalidDims << " / " << numUnknownDims
      << std::endl;
}

// Recounts the invalid and unknown dims from logicalValid to verify the running counters, then
// gathers all mismatches with the expected values, so that one failure prints the full state and
// reports them together.
void TTIterator::assertEquals(int internalPos,
                              int externalPos,
                              int originalPos,
                              bool used,
                              bool unknown) const
{
  int inv = 0;
  int unk = 0;
  for (std::size_t d = 0; d < logicalValid.size(); ++d)
    if (!logicalValid[d]) {
      ++inv;
      if (unknownUnused[d])
        ++unk;
    }
  always_assert_msg(numInvalidDims == inv, "Internal: num invalid");
  always_assert_msg(numUnknownDims == unk, "Internal: num unknowns");

  std::ostringstream lines;
  if (getInternalPos() != internalPos)
    lines << "Expecting internal pos=" << internalPos << "\n";
  if (getExternalPos() != externalPos)
    lines << "Expecting external pos=" << externalPos << "\n";
  if (isUsed() != used)
    lines << "Expecting used=" << (used ? 1 : 0) << "\n";
  if (isUnknown() != unknown)
    lines << "Expecting unknown=" << (unknown ? 1 : 0) << "\n";
  // Compared for used slots only: on an invalid index updateLogicalCurrent() leaves original at
  // its last valid position, which says nothing about the current slot.
  if (used && getOriginalPos() != originalPos)
    lines << "Expecting original pos=" << originalPos << "\n";
  const std::string text = lines.str();
  if (text.empty())
    return;
  debugPrint(std::cout);
  std::cout << std::endl;
  std::cout << "ERROR: " << text << std::endl;
  throw std::runtime_error("TTIterator assertion failed: " + text);
}

std::ostream& operator<<(std::ostream& out, const TTIterator& it)
{
  it.debugPrint(out);
  return out;
}

} // namespace kestrova
