// Slices and per-dimension operations of DoubleTensor.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "math/TensorIterator.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {

// Fails the assertion "dim < order()" for a dim outside 0..order-1 (a negative
// dim has already been counted from the end).
void checkDimBelowOrder(int dim, int order, const char* func)
{
  if (dim < 0 || dim >= order)
    always_assert_fail("dim < order()", __FILE__, __LINE__, func);
}

// Fails the assertion "order() > dim" for a dim outside 0..order-1.
void checkOrderAboveDim(int dim, int order, const char* func)
{
  if (dim < 0 || dim >= order)
    always_assert_fail("order() > dim", __FILE__, __LINE__, func);
}

double sumReducer(const std::vector<double>& vals)
{
  double s = 0.0;
  for (double v : vals)
    s += v;
  return s;
}

// The strict comparison keeps the first of equal minima, so {3, 1, 1} gives 1. NaN and +infinity
// are never below the starting value, and a list holding nothing else gives -1.
double argMinReducer(const std::vector<double>& vals)
{
  double best = std::numeric_limits<double>::infinity();
  int idx = -1;
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (vals[i] < best) {
      best = vals[i];
      idx = static_cast<int>(i);
    }
  }
  return idx;
}

} // namespace

DoubleTensor DoubleTensor::getSlice(int dim,
                                    int startIndex,
                                    int sliceDepth) const
{
  dim = computeDim(dim, order());
  checkDimBelowOrder(dim, order(), __func__);
  always_assert(startIndex + sliceDepth <= getDimSize(dim));
  // Asking for the whole dimension returns a plain copy. This also covers a dimension of size 0,
  // whose empty range getMultiDimSlice would refuse.
  if (startIndex == 0 && sliceDepth == getDimSize(dim))
    return *this;
  return getMultiDimSlice({startIndex}, {startIndex + sliceDepth}, {dim});
}

// Cuts a box out of the tensor: ends are exclusive and axes not listed are kept whole. With shape
// {4, 5}, starts {1}, ends {3} and axes {0}, the result has shape {2, 5}.
DoubleTensor DoubleTensor::getMultiDimSlice(const std::vector<int>& starts,
                                            const std::vector<int>& ends,
                                            const std::vector<int>& axes) const
{
  always_assert(starts.size() == ends.size());
  always_assert(starts.size() == axes.size());
  always_assert(!starts.empty());
  if (!(starts.size() <= static_cast<std::size_t>(order())))
    always_assert_fail("starts.size() <= order()", __FILE__, __LINE__, __func__);
  std::vector<int> shape = getShape();
  std::vector<int> resShape = shape;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    int axis = axes[i];
    always_assert(axis >= 0);
    always_assert(axis < order());
    always_assert(starts.at(i) >= 0);
    always_assert(starts.at(i) < getDimSize(axis));
    always_assert(ends.at(i) <= getDimSize(axis));
    always_assert(starts.at(i) < ends.at(i));
    resShape[axis] = ends[i] - starts[i];
  }
  DoubleTensor res(resShape);
  TensorIterator resIt(resShape, true);
  TensorIterator srcIt(shape, true);
  // Advancing resIt moves srcIt to the same coordinates shifted by starts along the listed axes,
  // so one loop yields both positions of a copy.
  MultiDimOffsettingTensorIteratorTarget target(srcIt, axes, starts, false);
  resIt.setTarget(target);
  do {
    res.impl.at(resIt.getPos()) = impl.at(srcIt.getPos());
  } while (resIt.next());
  return res;
}

// Cuts the tensor along dim into consecutive pieces of sliceDepth, the last one taking what is
// left. A dimension of 10 with depth 4 gives n = 3 and pieces of 4, 4 and 10 - 2 * 4 = 2.
std::vector<std::shared_ptr<DoubleTensor>> DoubleTensor::getSlices(
    int dim, int sliceDepth) const
{
  dim = computeDim(dim, order());
  checkDimBelowOrder(dim, order(), __func__);
  always_assert(sliceDepth > 0);
  const int dimSize = getDimSize(dim);
  const int n = MathUtils::integerDivisionCeil(dimSize, sliceDepth);
  std::vector<std::shared_ptr<DoubleTensor>> res;
  if (n <= 1) {
    res.push_back(std::make_shared<DoubleTensor>(*this));
    return res;
  }
  std::vector<int> shape = getShape();
  std::vector<int> counters(n, 0);
  for (int k = 0; k < n; ++k) {
    std::vector<int> s = shape;
    s[dim] = (k < n - 1) ? sliceDepth : dimSize - (n - 1) * sliceDepth;
    res.push_back(std::make_shared<DoubleTensor>(s));
  }
  // The loop below reads an element before it asks for the next one, so a tensor without elements
  // has to leave here.
  if (size() == 0)
    return res;
  // One pass over the source fills all pieces. counters[k] is the next free position in piece k,
  // which works because the elements of a piece are met in the same order in which the piece
  // stores them.
  TensorIterator it(shape, true);
  do {
    int k = it.getIndexes()[dim] / sliceDepth;
    res[k]->impl.at(counters[k]++) = impl.at(it.getPos());
  } while (it.next());
  return res;
}

// Puts pieces together along dim, reversing getSlices. The pieces may differ in size along dim
// only, and a negative dim is resolved against the order of the first piece.
std::shared_ptr<DoubleTensor> DoubleTensor::joinSlices(
    const std::vector<std::shared_ptr<const DoubleTensor>>& slices, int dim)
{
  always_assert(!slices.empty());
  const DoubleTensor& first = *slices.at(0);
  dim = computeDim(dim, first.order());
  if (dim < 0 || dim >= first.order())
    always_assert_fail("dim < slices.at(0)->order()", __FILE__, __LINE__,
                       __func__);
  for (const auto& s : slices)
    first.assertSameShape(*s, "", dim);
  if (slices.size() == 1)
    return std::make_shared<DoubleTensor>(first);
  std::vector<int> cumEnds;
  int total = 0;
  for (const auto& s : slices) {
    total += s->getDimSize(dim);
    cumEnds.push_back(total);
  }
  std::vector<int> shape = first.getShape();
  shape[dim] = total;
  auto res = std::make_shared<DoubleTensor>(shape);
  if (res->size() == 0)
    return res;
  std::vector<int> counters(slices.size(), 0);
  TensorIterator it(shape, true);
  do {
    const int idx = it.getIndexes()[dim];
    // Finds the piece that owns this index from the running end positions. Depths 4, 4 and 2 give
    // ends 4, 8 and 10, so index 8 passes the first two and lands in piece 2. Because the test is
    // <=, a piece of depth 0 is passed over.
    std::size_t k = 0;
    while (cumEnds[k] <= idx)
      ++k;
    res->impl.at(it.getPos()) = slices[k]->impl.at(counters[k]++);
  } while (it.next());
  return res;
}

// Overwrites part of the tensor along dim, growing it when the slice reaches past the end. A start
// of -1 appends, and a start beyond the current size is refused since it would leave a gap. With
// size 5, start 4 and depth 3 the dimension becomes 7.
void DoubleTensor::putSlice(int dim, int startIndex, const DoubleTensor& slice)
{
  dim = computeDim(dim, order());
  checkDimBelowOrder(dim, order(), __func__);
  assertSameShape(slice, "", dim);
  if (startIndex == -1)
    startIndex = getDimSize(dim);
  always_assert(startIndex <= getDimSize(dim));
  // Any other negative start would misplace the slice's elements.
  always_assert(startIndex >= 0);
  const int depth = slice.getDimSize(dim);
  if (startIndex + depth > getDimSize(dim))
    resizeDim(dim, startIndex + depth);
  if (slice.size() == 0)
    return;
  // The iterator is built after the resize so that it walks the final shape.
  TensorIterator it(getShape(), true);
  int counter = 0;
  do {
    const int idx = it.getIndexes()[dim];
    if (idx >= startIndex && idx < startIndex + depth)
      impl.at(it.getPos()) = slice.impl.at(counter++);
  } while (it.next());
}

// Works by cutting out a slice of depth 1, filling it and writing it back, so the range checks are
// those of getSlice and putSlice.
void DoubleTensor::fillSlice(int dim, int index, double value)
{
  DoubleTensor s = getSlice(dim, index, 1);
  s.impl.setVal(value);
  putSlice(dim, index, s);
}

void DoubleTensor::removeSlice(int dim, int startIndex, int sliceDepth)
{
  dim = computeDim(dim, order());
  if (dim < 0 || dim >= order())
    throw std::invalid_argument("dim does not exist.");
  const int dimSize = getDimSize(dim);
  if (startIndex < 0 || sliceDepth < 0 || startIndex + sliceDepth > dimSize)
    throw std::invalid_argument("slice out of range");
  if (sliceDepth == 0)
    return;
  // Removing everything along dim does not keep the order: the tensor becomes one-dimensional with
  // shape {0}.
  if (startIndex == 0 && sliceDepth == dimSize) {
    impl = TensorImpl<double>(std::vector<int>{0});
    return;
  }
  std::vector<int> shape = getShape();
  std::vector<int> newShape = shape;
  newShape[dim] = dimSize - sliceDepth;
  TensorImpl<double> res(newShape);
  TensorIterator it(shape, true);
  // The elements that stay are packed one after another into the new storage, in the order in
  // which the iterator meets them.
  int counter = 0;
  do {
    const int idx = it.getIndexes()[dim];
    if (idx < startIndex || idx >= startIndex + sliceDepth)
      res.at(counter++) = impl.at(it.getPos());
  } while (it.next());
  impl = std::move(res);
}

// Grows or shrinks one dimension, keeping elements at their coordinates. Unlike getSlice, it does
// not count a negative dim from the end. When the dimension grows, newIt leads oldIt to
// coordinates the old shape does not have, hence the permissive iterator.
void DoubleTensor::resizeDim(int dim, int newSize)
{
  checkOrderAboveDim(dim, order(), __func__);
  if (getDimSize(dim) == newSize)
    return;
  std::vector<int> oldShape = getShape();
  std::vector<int> newShape = oldShape;
  newShape[dim] = newSize;
  TensorIterator newIt(newShape, true);
  PermissiveTensorIterator oldIt(oldShape, true);
  newIt.setTarget(oldIt);
  reshapeByIterators(newIt, oldIt);
}

// Inserts a dimension of size 1 and then resizes it: shape {2, 3} with dim 1 and dimSize 4 goes
// through {2, 1, 3} to {2, 4, 3}. A dim equal to order() appends at the end.
void DoubleTensor::addDim(int dim, int dimSize)
{
  always_assert(order() >= dim);
  always_assert(dim >= 0);
  const std::vector<int> oldShape = getShape();
  std::vector<int> shape = oldShape;
  shape.insert(shape.begin() + dim, 1);
  impl.reshape(shape, false);
  // A refused size (one whose elements no int counts) leaves the tensor as
  // it was: both reshapes move no element.
  try {
    resizeDim(dim, dimSize);
  } catch (...) {
    impl.reshape(oldShape, false);
    throw;
  }
}

void DoubleTensor::removeDim(int dim)
{
  if (dim >= order())
    throw std::invalid_argument(
        "DoubleTensor::removeDim - given dim is out of range.");
  // A negative dim passes the check above and is stopped by at(), which throws std::out_of_range.
  std::vector<int> shape = getShape();
  if (shape.at(dim) != 1)
    throw std::invalid_argument("DoubleTensor::removeDim - given dim is not "
                                "of size 1, this is not supported.");
  shape.erase(shape.begin() + dim);
  impl.reshape(shape, false);
}

// Only trailing dimensions of size 1 are added or dropped, so no element moves: {3, 1, 1} can
// become {3}, but {3, 2} cannot. The assertion fires before the reshape, leaving the tensor as it
// was.
void DoubleTensor::changeOrder(int numDims)
{
  always_assert(numDims > 0);
  if (numDims == order())
    return;
  std::vector<int> newShape = getShape();
  while (static_cast<int>(newShape.size()) < numDims)
    newShape.push_back(1);
  while (static_cast<int>(newShape.size()) > numDims) {
    always_assert(newShape.back() == 1);
    newShape.pop_back();
  }
  impl.reshape(newShape, false);
}

void DoubleTensor::duplicateOverDim(int dim)
{
  checkOrderAboveDim(dim, order(), __func__);
  const int dimSize = getDimSize(dim);
  if (dimSize == 1)
    return;
  const int stride = impl.getStrides()[dim];
  double* d = impl.data();
  for (int p = 0; p < size(); ++p) {
    // The index along dim is recovered from the flat position. With stride 1 and dimSize 3,
    // position 5 has index 2 and copies from position 3. Elements at index 0 are never written, so
    // the order of the loop does not matter.
    const int idx = (p / stride) % dimSize;
    if (idx > 0)
      d[p] = d[p - idx * stride];
  }
}

// Replaces each line of values along dim by one number, leaving dim in place with size 1. The
// reducer receives the values in index order, which argMinReducer relies on to return an index.
void DoubleTensor::reduceDim(int dim,
                             double (*reducer)(const std::vector<double>&))
{
  checkOrderAboveDim(dim, order(), __func__);
  std::vector<int> shape = getShape();
  std::vector<int> reducedShape = shape;
  const int n = shape[dim];
  reducedShape[dim] = 1;
  TensorImpl<double> res(reducedShape);
  if (res.size() > 0) {
    const int stride = impl.getStrides()[dim];
    TensorIterator redIt(reducedShape, true);
    TensorIterator fullIt(shape, true);
    redIt.setTarget(fullIt);
    std::vector<double> vals(n);
    do {
      // redIt has index 0 along dim, so fullIt stands on the first element of the line and the
      // others follow at multiples of the stride.
      const int base = fullIt.getPos();
      for (int k = 0; k < n; ++k)
        vals[k] = impl.at(base + k * stride);
      res.at(redIt.getPos()) = reducer(vals);
    } while (redIt.next());
  }
  impl = std::move(res);
}

void DoubleTensor::sumOverDim(int dim) { reduceDim(dim, sumReducer); }

void DoubleTensor::argMinOverDim(int dim) { reduceDim(dim, argMinReducer); }

void DoubleTensor::rotateAlongDim(int dim)
{
  checkDimBelowOrder(dim, order(), __func__);
  if (size() == 0)
    return;
  TensorIterator it(getShape(), true);
  int count = 0;
  while (count < size()) {
    // carry holds the value lifted from the previous position: each step drops it at the next
    // position and picks up what was there. The last value goes where the iterator stands once
    // nextFromDim reports the end. count tracks the visited elements and ends the outer loop.
    double carry = impl.at(it.getPos());
    ++count;
    while (it.nextFromDim(dim)) {
      std::swap(carry, impl.at(it.getPos()));
      ++count;
    }
    impl.at(it.getPos()) = carry;
    it.next();
  }
}

void DoubleTensor::multiplyScalarsDimWise(int dim, const std::vector<double>& vals)
{
  checkOrderAboveDim(dim, order(), __func__);
  if (!(vals.size() == static_cast<std::size_t>(getDimSize(dim))))
    always_assert_fail("vals.size() == getDimSize(dim)", __FILE__, __LINE__, __func__);
  const int dimSize = getDimSize(dim);
  const int stride = impl.getStrides()[dim];
  double* d = impl.data();
  // Element p is scaled by the entry for its index along dim. With stride 2 and dimSize 3,
  // position 7 gives 7 / 2 = 3, then 3 % 3 = 0, and uses vals[0].
  for (int p = 0; p < size(); ++p)
    d[p] *= vals[(p / stride) % dimSize];
}

// Keeps the positions of sizes above 1, so both 1 and 0 are left out: {1, 5, 0, 3} gives {1, 3}.
std::vector<int> DoubleTensor::getNonTrivialDims(const std::vector<int>& shape)
{
  std::vector<int> res;
  for (int i = 0; i < static_cast<int>(shape.size()); ++i)
    if (shape[i] > 1)
      res.push_back(i);
  return res;
}

std::vector<int> DoubleTensor::getNonTrivialDims() const
{
  return getNonTrivialDims(getShape());
}

} // namespace kestrova
