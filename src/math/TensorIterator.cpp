/*
 * Steps through the index tuples of a shape like an odometer, keeping the flat position current by
 * adding and subtracting precomputed per-dim steps. The constructor derives these steps and the
 * list of dims that can move; clamping, and resetting after a clamp, rebuild that list. Index
 * changes are passed on to the attached target, so one driving iterator can move followers. The
 * permissive variant overrides set and turns an index outside the shape into a validity flag.
 */
#include "math/TensorIterator.h"

#include <ostream>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assertions.h"
#include "math/TensorUtils.h"

namespace kestrova {

namespace {

void writeIntVector(std::ostream& out, const std::vector<int>& v)
{
  out << "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0)
      out << ", ";
    out << v[i];
  }
  out << "]";
}

} // namespace

TensorIterator::TensorIterator(const std::vector<int>& shape,
                               bool firstDimFastest)
    : shape(shape), firstDimFastest(firstDimFastest),
      indexes(shape.size(), 0)
{
  calcDimSteps();
  calcScanDims();
}

TensorIterator::~TensorIterator() = default;

void TensorIterator::calcDimSteps()
{
  // The steps, offsets and positions are ints: a shape whose count no int
  // holds is refused before any of them is computed.
  TensorUtils::getElementCount(shape);
  const int n = static_cast<int>(shape.size());
  dimSteps.assign(n, 1);
  wrapOffsets.assign(n, 0);
  if (firstDimFastest) {
    for (int i = 1; i < n; ++i)
      dimSteps[i] = dimSteps[i - 1] * shape[i - 1];
  } else {
    for (int i = n - 2; i >= 0; --i)
      dimSteps[i] = dimSteps[i + 1] * shape[i + 1];
  }
  totalSize = 1;
  for (int i = 0; i < n; ++i) {
    // The distance from the last index of a dim back to index 0. For shape {2, 3, 4} with dim 0
    // fastest the steps are 1, 2, 6, the wrap offsets 1, 4, 18 and the total 24.
    wrapOffsets[i] = (shape[i] - 1) * dimSteps[i];
    totalSize *= shape[i];
  }
}

void TensorIterator::calcScanDims()
{
  scanDims.clear();
  const int n = static_cast<int>(shape.size());
  for (int k = 0; k < n; ++k) {
    int d = firstDimFastest ? k : n - 1 - k;
    // Dims of size 0 or 1 and clamped dims cannot move, so next() is spared testing them on each
    // step. The list runs from the fastest dim to the slowest, the order in which a carry travels.
    if (shape[d] >= 2 && !isClamped(d))
      scanDims.push_back(d);
  }
}

bool TensorIterator::nextDimImpl(int dim)
{
  if (indexes[dim] + 1 < shape[dim]) {
    ++indexes[dim];
    pos += dimSteps[dim];
    updateTarget(dim);
    return true;
  }
  indexes[dim] = 0;
  pos -= wrapOffsets[dim];
  updateTarget(dim);
  return false;
}

bool TensorIterator::next()
{
  always_assert(isValid());
  // A dim that wraps hands the carry to the next slower one: with shape {2, 3} and dim 0 fastest,
  // {1, 0} at position 1 becomes {0, 1} at position 2. With an empty list the result is false at
  // once.
  for (int d : scanDims)
    if (nextDimImpl(d))
      return true;
  return false;
}

bool TensorIterator::nextDim(int dim)
{
  // nextDimImpl does not look at the clamps, so they must be tested here.
  if (isClamped(dim) || shape[dim] <= 1)
    return false;
  return nextDimImpl(dim);
}

bool TensorIterator::nextFromDim(int dim)
{
  always_assert(isValid());
  const int n = static_cast<int>(shape.size());
  if (firstDimFastest) {
    for (int d = dim; d < n; ++d)
      if (nextDim(d))
        return true;
  } else {
    for (int d = dim; d >= 0; --d)
      if (nextDim(d))
        return true;
  }
  return false;
}

void TensorIterator::set(int dim, int index)
{
  // Comes before the clamp test, so a clamped dim still accepts the index it already has.
  if (indexes[dim] == index)
    return;
  if (isClamped(dim))
    throw std::runtime_error("Cannot set value to clamped dim " +
                             std::to_string(dim));
  pos += (index - indexes[dim]) * dimSteps[dim];
  indexes[dim] = index;
  updateTarget(dim);
}

void TensorIterator::setPos(int p)
{
  if (hasClampFlags())
    throw std::runtime_error(
        "Setting flat index to a clamped iterator not supported");
  // A dim of size 0 would make the modulo below divide by zero.
  if (totalSize <= 0)
    throw std::out_of_range("Setting flat index " + std::to_string(p) +
                            " to an iterator over an empty shape");
  pos = p;
  const int n = static_cast<int>(shape.size());
  // Peels off one digit per dim, fastest first. With shape {2, 3, 4} and dim 0 fastest, position
  // 17 gives 17 % 2 = 1, then 8 % 3 = 2, then 2 % 4 = 2, so {1, 2, 2}.
  for (int k = 0; k < n; ++k) {
    int d = firstDimFastest ? k : n - 1 - k;
    indexes[d] = p % shape[d];
    updateTarget(d);
    p = p / shape[d];
  }
}

void TensorIterator::clamp(int dim, int index)
{
  // The flags are created by the first clamp; an empty vector means that no dim is clamped.
  if (clampFlags.empty())
    clampFlags.assign(shape.size(), false);
  if (clampFlags.at(dim)) {
    if (indexes[dim] == index)
      return;
    throw std::invalid_argument(
        "Can't clamp dim " + std::to_string(dim) + " to " +
        std::to_string(index) +
        ", it is already clamped to a different value " +
        std::to_string(indexes[dim]));
  }
  set(dim, index);
  // Flagged only after the move, because set refuses to move a dim that is already clamped.
  clampFlags[dim] = true;
  calcScanDims();
}

void TensorIterator::reset()
{
  const bool hadClamps = !clampFlags.empty();
  // Must precede the loop, or set would throw for a dim clamped at a nonzero index. As set is
  // virtual, a permissive iterator updates its validity flags in the loop too.
  clampFlags.clear();
  for (int i = 0; i < static_cast<int>(shape.size()); ++i)
    set(i, 0);
  if (hadClamps)
    calcScanDims();
}

void TensorIterator::setTarget(TensorIteratorTarget& t)
{
  target = &t;
  for (int i = 0; i < static_cast<int>(indexes.size()); ++i)
    target->set(i, indexes[i]);
}

void TensorIterator::debugPrint(std::ostream& out) const
{
  out << "TensorIterator for ";
  writeIntVector(out, shape);
  out << "\n\tCurrent indices: ";
  writeIntVector(out, indexes);
  out << "\n\tPos: " << pos;
  if (!clampFlags.empty()) {
    out << "\n\tClamped:";
    for (bool b : clampFlags)
      out << " " << (b ? "true" : "false");
  }
}

std::ostream& operator<<(std::ostream& out, const TensorIterator& it)
{
  it.debugPrint(out);
  return out;
}

PermissiveTensorIterator::PermissiveTensorIterator(
    const std::vector<int>& shape, bool firstDimFastest)
    : TensorIterator(shape, firstDimFastest), validFlags(shape.size(), true)
{
}

void PermissiveTensorIterator::set(int dim, int index)
{
  if (isClamped(dim) && index != getIndexes().at(dim))
    throw std::runtime_error("Trying to change clamped dim " +
                             std::to_string(dim));
  if (index >= 0 && index < getShape().at(dim)) {
    // invalidCount changes only when a flag flips, so repeated indexes outside the shape count a
    // dim once. In a dim of size 3 at index 2, setting 3 marks it invalid and leaves the index at
    // 2; setting 1 then makes it valid again and moves it.
    if (!validFlags[dim]) {
      validFlags[dim] = true;
      --invalidCount;
    }
    TensorIterator::set(dim, index);
  } else if (validFlags[dim]) {
    validFlags[dim] = false;
    ++invalidCount;
  }
}

void PermissiveTensorIterator::debugPrint(std::ostream& out) const
{
  out << "[Permissive]";
  TensorIterator::debugPrint(out);
  if (!isValid())
    out << "\tINVALID\n";
}

} // namespace kestrova
