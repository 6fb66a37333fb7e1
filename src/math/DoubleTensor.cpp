/*
 * Fills, reshapes, permutes, serializes and compares a dense array of doubles, with arithmetic
 * done in place. Everything rests on one store in first-dim-fastest order, so two tensors of equal
 * shape can be walked together by a single flat index; the binary element-wise operations check
 * the shapes first for that reason. Operations that move elements build a second store and move it
 * in at the end, because the old one is still being read. Row-major input and output go through
 * the flatten and set calls of the store. Transposing goes through the general dim reordering,
 * which copies elements only when their storage order really changes.
 */
#include "math/DoubleTensor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/MathUtils.h"
#include "math/TensorIterator.h"
#include "math/TensorUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

namespace {

// Upper limit that load hands to the reader of the dimension list; save does not check against it.
constexpr int MAX_SAVED_DIMS = 100000;

} // namespace

DoubleTensor::DoubleTensor() : impl(std::vector<int>{0}) {}

DoubleTensor::DoubleTensor(const std::vector<int>& shape) : impl(shape) {}

DoubleTensor::DoubleTensor(std::initializer_list<int> shape)
    : impl(std::vector<int>(shape))
{
}

DoubleTensor::~DoubleTensor() = default;

// The tensor must already have its final shape: the number of values has to equal size(), and
// storageOrder only tells how the flat list is laid out.
void DoubleTensor::init(const std::vector<double>& vals, bool storageOrder)
{
  if (!(size() == static_cast<int>(vals.size())))
    always_assert_fail("size() == vals.size()", __FILE__, __LINE__, __func__);
  impl.setFlattened(vals, storageOrder);
}

void DoubleTensor::init(const std::vector<int>& shape,
                        const std::vector<double>& vals,
                        bool storageOrder)
{
  // Storage order is requested because the old values are about to be overwritten. The row-major
  // path would collect them and put them back through init, which insists that their count fits
  // the new shape.
  reshape(shape, true, true);
  init(vals, storageOrder);
}

void DoubleTensor::init(const std::vector<int>& shape, double value)
{
  reshape(shape, true, true);
  impl.setVal(value);
}

// Fills an existing order-2 tensor without reshaping it. The outer vector holds the rows, so
// matrix[r][c] lands at (r, c), and each inner vector must have exactly getDimSize(1) entries.
void DoubleTensor::init(const std::vector<std::vector<double>>& matrix)
{
  always_assert(order() == 2);
  if (!(getDimSize(0) == static_cast<int>(matrix.size())))
    always_assert_fail("getDimSize(0) == matrix.size()", __FILE__, __LINE__, __func__);
  for (std::size_t row = 0; row < matrix.size(); ++row) {
    if (!(getDimSize(1) == static_cast<int>(matrix.at(row).size())))
      always_assert_fail("getDimSize(1) == matrix.at(row).size()", __FILE__, __LINE__, __func__);
    for (std::size_t col = 0; col < matrix[row].size(); ++col)
      at(static_cast<int>(row), static_cast<int>(col)) = matrix[row][col];
  }
}

std::string DoubleTensor::getShapeAsString() const
{
  return TensorUtils::shapeToString(getShape(), -1);
}

// Reports the first difference only. Orders are compared before sizes, so the loop never asks
// other for a dimension it lacks. With ignoreDim = 1, [2, 3] and [2, 4] pass; with -1, which
// matches no dimension, they throw with "Dimension 1 size mismatch".
void DoubleTensor::assertSameShape(const DoubleTensor& other,
                                   const std::string& title,
                                   int ignoreDim) const
{
  std::string detail;
  if (order() != other.order()) {
    detail = "Orders mismatch: " + std::to_string(order()) + " vs " +
             std::to_string(other.order());
  } else {
    for (int d = 0; d < order(); ++d) {
      if (d == ignoreDim)
        continue;
      if (getDimSize(d) != other.getDimSize(d)) {
        detail = "Dimension " + std::to_string(d) + " size mismatch";
        break;
      }
    }
  }
  if (detail.empty())
    return;
  std::string msg = title;
  if (!title.empty())
    msg += ": ";
  msg += "Tensors shape mismatch: " + getShapeAsString() + " vs " +
         other.getShapeAsString() + ": " + detail;
  throw std::invalid_argument(msg);
}

void DoubleTensor::assertShapeEquals(const std::vector<int>& shape) const
{
  TensorUtils::assertShapeEquals(shape, getShape(), -1);
}

// Maps a negative dimension to one counted from the end: -1 with order 4 gives 3. The result is
// not range-checked, so -5 with order 4 gives -1.
int DoubleTensor::computeDim(int dim, int order)
{
  always_assert(order >= 0);
  return dim < 0 ? dim + order : dim;
}

std::vector<double> DoubleTensor::getFlattened(bool storageOrder) const
{
  return impl.getFlattened(storageOrder);
}

void DoubleTensor::reshape(const std::vector<int>& shape,
                           bool allowSizeChange,
                           bool storageOrder)
{
  if (storageOrder)
    impl.reshape(shape, allowSizeChange);
  else
    reshapeLastOrder(shape, allowSizeChange);
}

void DoubleTensor::reshape(std::initializer_list<int> shape,
                           bool allowSizeChange,
                           bool storageOrder)
{
  reshape(std::vector<int>(shape), allowSizeChange, storageOrder);
}

// Keeps the row-major sequence of the elements, which is why they are read out before the shape
// changes. Rows (1 2 3), (4 5 6) reshaped to [3, 2] become (1 2), (3 4), (5 6); a storage-order
// reshape keeps the sequence 1 4 2 5 3 6 and gives (1 5), (4 3), (2 6).
void DoubleTensor::reshapeLastOrder(const std::vector<int>& shape,
                                    bool allowSizeChange)
{
  std::vector<double> vals = getFlattened(false);
  impl.reshape(shape, allowSizeChange);
  init(vals, false);
}

// Collapses to two dims, split before axis. [2, 3, 4] becomes [2, 12] for axis 1, [1, 24] for axis
// 0 and [24, 1] for axis 3, since an empty product stays 1.
void DoubleTensor::flatten(int axis, bool storageOrder)
{
  always_assert(axis <= order());
  always_assert(axis >= 0);
  std::vector<int> shape = getShape();
  int a = 1, b = 1;
  for (int i = 0; i < axis; ++i)
    a *= shape[i];
  for (int i = axis; i < order(); ++i)
    b *= shape[i];
  reshape(std::vector<int>{a, b}, false, storageOrder);
}

// ord[i] names the old dim that becomes new dim i. Shape [2, 3, 4] with ord {2, 0, 1} becomes [4,
// 2, 3]; the old strides are 1, 2, 6, so the source strides in the new order are 6, 1, 2.
void DoubleTensor::reorderDims(const std::vector<int>& ord)
{
  std::vector<int> oldShape = getShape();
  if (ord.size() != oldShape.size())
    throw std::out_of_range("reorderDims: expecting one entry per dim");
  std::vector<bool> seen(oldShape.size(), false);
  std::vector<int> newShape(ord.size());
  for (std::size_t i = 0; i < ord.size(); ++i) {
    // The checked at() must come first: it rejects an entry outside the shape, negative ones
    // included, before the same entry indexes seen without a check.
    newShape[i] = oldShape.at(ord[i]);
    if (seen[ord[i]])
      throw std::out_of_range("reorderDims: the order is not a permutation");
    seen[ord[i]] = true;
  }
  // The dims of size above 1 in their new order, each with its stride in the
  // current store. Dims of size 1 move no element.
  std::vector<int> oldStrides(oldShape.size(), 1);
  for (std::size_t d = 1; d < oldShape.size(); ++d)
    oldStrides[d] = oldStrides[d - 1] * oldShape[d - 1];
  std::vector<int64_t> sizes;
  std::vector<int64_t> sourceStrides;
  bool inOrder = true;
  for (std::size_t i = 0; i < ord.size(); ++i) {
    if (newShape[i] == 1)
      continue;
    // Among dims larger than 1, strides grow with the old dim number, so a drop means two of them
    // swapped places. [1, 5, 1, 7] with ord {1, 0, 3, 2} yields strides 5 after 1 and counts as in
    // order.
    if (!sourceStrides.empty() && oldStrides[ord[i]] < sourceStrides.back())
      inOrder = false;
    sizes.push_back(newShape[i]);
    sourceStrides.push_back(oldStrides[ord[i]]);
  }
  if (inOrder || size() == 0) {
    // The elements keep their storage order: a change of shape only.
    impl.reshape(newShape, false);
    return;
  }
  // Skipping the zero fill is allowed because permuteElements writes each target element once. The
  // store must be separate, as writing in place would overwrite elements not yet read.
  TensorImpl<double> res(newShape, UninitializedStore());
  permuteElements(impl.data(), res.data(), sizes, sourceStrides);
  impl = std::move(res);
}

void DoubleTensor::permuteElements(const double* source,
                                   double* target,
                                   const std::vector<int64_t>& sizes,
                                   const std::vector<int64_t>& sourceStrides)
{
  // target is written in its storage order; sizes[k] and sourceStrides[k]
  // describe its dim k. The dim read contiguously (source stride 1, "unit")
  // and the dim written contiguously (dim 0) are walked in tiles of
  // rowsPerTile positions of dim 0 by unitsPerTile positions of unit: each
  // position of dim 0 reads one short contiguous run, and the tile writes
  // unitsPerTile contiguous runs, so that the lines read and written stay in
  // cache (square tiles of a power-of-2 stride would share one cache set).
  // The other dims are walked one index at a time.
  constexpr int64_t rowsPerTile = 128;
  constexpr int64_t unitsPerTile = 4;
  const std::size_t dims = sizes.size();
  std::vector<int64_t> targetStrides(dims, 1);
  for (std::size_t k = 1; k < dims; ++k)
    targetStrides[k] = targetStrides[k - 1] * sizes[k - 1];
  std::size_t unit = 0;
  while (unit < dims && sourceStrides[unit] != 1)
    ++unit;
  // Holds for calls from reorderDims: the lowest-numbered old dim larger than 1 has only dims of
  // size 1 before it, so its stride is 1.
  always_assert(unit < dims);
  std::vector<int64_t> index(dims, 0);
  int64_t sourceOffset = 0;
  int64_t targetOffset = 0;
  const int64_t n0 = sizes[0];
  const int64_t s0 = sourceStrides[0];
  for (;;) {
    // Dim 0 is contiguous on both sides here, so plain runs of n0 elements are copied and no
    // tiling is needed.
    if (unit == 0) {
      for (int64_t i = 0; i < n0; ++i)
        target[targetOffset + i] = source[sourceOffset + i];
    } else {
      const int64_t nu = sizes[unit];
      const int64_t tu = targetStrides[unit];
      for (int64_t b0 = 0; b0 < n0; b0 += rowsPerTile) {
        const int64_t e0 = std::min(n0, b0 + rowsPerTile);
        for (int64_t bu = 0; bu < nu; bu += unitsPerTile) {
          const int64_t m = std::min(unitsPerTile, nu - bu);
          // One step along unit moves the source by 1 and the target by tu. For sizes {4, 2, 3}
          // with source strides {6, 1, 2}, unit is 1 and tu is 4, so element (i0, iu) goes from i0
          // * 6 + iu to iu * 4 + i0.
          double* out = target + targetOffset + bu * tu;
          const double* in = source + sourceOffset + bu;
          if (m == unitsPerTile) {
            // A full tile: a fixed count the compiler unrolls.
            for (int64_t i0 = b0; i0 < e0; ++i0)
              for (int64_t iu = 0; iu < unitsPerTile; ++iu)
                out[iu * tu + i0] = in[i0 * s0 + iu];
            continue;
          }
          // The last, narrower tile: with nu = 10 the widths are 4, 4 and 2.
          for (int64_t i0 = b0; i0 < e0; ++i0)
            for (int64_t iu = 0; iu < m; ++iu)
              out[iu * tu + i0] = in[i0 * s0 + iu];
        }
      }
    }
    // The next index of the dims other than 0 and unit.
    std::size_t k = 1;
    for (; k < dims; ++k) {
      if (k == unit)
        continue;
      // Works like an odometer, with offsets kept in step with index. In the {4, 2, 3} example,
      // dim 2 advances the source by 2 and the target by 8 per pass.
      sourceOffset += sourceStrides[k];
      targetOffset += targetStrides[k];
      if (++index[k] < sizes[k])
        break;
      // The offsets have moved sizes[k] times by now, so this takes them back to index 0 before
      // the carry into the next dim.
      sourceOffset -= sourceStrides[k] * sizes[k];
      targetOffset -= targetStrides[k] * sizes[k];
      index[k] = 0;
    }
    // Each remaining dim has wrapped around, or there was none besides 0 and unit, in which case a
    // single pass covers everything.
    if (k == dims)
      return;
  }
}

void DoubleTensor::transpose(int dim1, int dim2)
{
  always_assert(order() >= 2);
  std::vector<int> perm(order());
  for (int i = 0; i < order(); ++i)
    perm[i] = i;
  // Dims outside the order, negative ones included, throw here; computeDim is not applied. Equal
  // dims leave the identity, which reorderDims treats as a change of shape only.
  std::swap(perm.at(dim1), perm.at(dim2));
  reorderDims(perm);
}

void DoubleTensor::reshapeByIterators(TensorIterator& it, TensorIterator& src)
{
  TensorImpl<double> res(it.getShape());
  // The loop handles the current position before advancing, so an empty target has to be kept out
  // of it.
  if (res.size() > 0 && it.getTotalSize() > 0) {
    do {
      res.at(it.getPos()) = src.isValid() ? impl.at(src.getPos()) : 0.0;
    } while (it.next());
  }
  impl = std::move(res);
}

// Writes the shape, then the elements in storage order, which load relies on. The returned byte
// count is computed from the shape: [2, 3] gives 4 + 8 + 48 = 60.
std::streamoff DoubleTensor::save(std::ostream& out) const
{
  std::vector<int> shape = getShape();
  BinIoUtils::writeDimIntVector(out, shape);
  const double* d = impl.data();
  for (int i = 0; i < size(); ++i)
    BinIoUtils::writeDouble(out, d[i]);
  return 4 + 4 * static_cast<std::streamoff>(shape.size()) +
         8 * static_cast<std::streamoff>(size());
}

std::streamoff DoubleTensor::load(std::istream& in)
{
  // A zero size is accepted only in a one-dimensional shape, so the [0] of a default-constructed
  // tensor can be read back.
  std::vector<int> shape = BinIoUtils::readDimIntVector(in, MAX_SAVED_DIMS);
  // Refuse sizes that no tensor can have before allocating anything.
  for (int s : shape)
    if (s < 0 || (shape.size() >= 2 && s == 0))
      throw std::runtime_error("DoubleTensor::load: illegal dimension size " +
                               std::to_string(s) + " in shape " +
                               TensorUtils::shapeToString(shape, -2));
  std::int64_t count = 1;
  // A result of zero or more means the product was refused. The ceiling is the int maximum because
  // size() is an int; on success count holds the number of elements to read.
  if (MathUtils::checkedProduct(shape, std::numeric_limits<int>::max(),
                                count) >= 0)
    throw std::runtime_error(
        "DoubleTensor::load: the saved shape has too many elements");
  // Read into a separate store so that a failed load leaves this tensor
  // unchanged; grow with the data actually read.
  std::vector<double> vals;
  for (long i = 0; i < count; ++i) {
    double v = BinIoUtils::readDouble(in);
    if (!in)
      throw std::runtime_error("DoubleTensor::load: unexpected end of stream");
    vals.push_back(v);
  }
  TensorImpl<double> res(shape);
  double* d = res.data();
  for (long i = 0; i < count; ++i)
    d[i] = vals[i];
  impl = std::move(res);
  return 4 + 4 * static_cast<std::streamoff>(shape.size()) +
         8 * static_cast<std::streamoff>(count);
}

// ---------------------------------------------------------------------------
// Element-wise operations, reductions and error measures

void DoubleTensor::elementAdd(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  double* d = impl.data();
  const double* o = other.impl.data();
  for (int i = 0; i < size(); ++i)
    d[i] += o[i];
}

void DoubleTensor::elementSub(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  double* d = impl.data();
  const double* o = other.impl.data();
  for (int i = 0; i < size(); ++i)
    d[i] -= o[i];
}

void DoubleTensor::elementMultiply(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  double* d = impl.data();
  const double* o = other.impl.data();
  for (int i = 0; i < size(); ++i)
    d[i] *= o[i];
}

void DoubleTensor::elementInverse()
{
  double* d = impl.data();
  for (int i = 0; i < size(); ++i) {
    // The tolerance refuses values very close to zero as well as zero itself. Elements before the
    // refused one have already been inverted when this throws.
    if (MathUtils::isEqual(d[i], 0, 1e-10))
      throw std::runtime_error(
          "Cannot apply element-wise inverse on a tensor with zero values");
    d[i] = 1 / d[i];
  }
}

void DoubleTensor::addScalar(double val)
{
  double* d = impl.data();
  for (int i = 0; i < size(); ++i)
    d[i] += val;
}

void DoubleTensor::subtractScalar(double val)
{
  double* d = impl.data();
  for (int i = 0; i < size(); ++i)
    d[i] -= val;
}

void DoubleTensor::multiplyScalar(double val)
{
  if (val == 1)
    return;
  double* d = impl.data();
  for (int i = 0; i < size(); ++i)
    d[i] *= val;
}

// Coefficients come lowest degree first: {1, 2, 3} at x = 2 gives 1 + 4 + 12 = 17. This tensor
// serves as x in each round, so it is replaced only after the loop. An empty list yields zeros.
void DoubleTensor::elementPolyEval(const std::vector<double>& coefs)
{
  std::vector<int> shape = getShape();
  DoubleTensor result(shape);
  DoubleTensor power(shape);
  power.impl.setVal(1.0);
  for (double c : coefs) {
    DoubleTensor term(shape);
    term.impl.setVal(c);
    term.elementMultiply(power);
    result.elementAdd(term);
    power.elementMultiply(*this);
  }
  impl = std::move(result.impl);
}

void DoubleTensor::sign()
{
  double* d = impl.data();
  for (int i = 0; i < size(); ++i)
    d[i] = d[i] == 0 ? 0.0 : (d[i] > 0 ? 1.0 : -1.0);
}

// Truncates toward zero, so -2.7 becomes -2. Values must fit in an int for the inner cast to be
// defined.
void DoubleTensor::castToInt()
{
  double* d = impl.data();
  for (int i = 0; i < size(); ++i)
    d[i] = static_cast<double>(static_cast<int>(d[i]));
}

void DoubleTensor::castToBool()
{
  double* d = impl.data();
  for (int i = 0; i < size(); ++i)
    d[i] = d[i] != 0 ? 1.0 : 0.0;
}

// Adds entry i of an [n, 1] vector to all m elements (i, 0, j) of this [n, 1, m] tensor.
void DoubleTensor::addVector(const DoubleTensor& vector)
{
  always_assert(vector.order() == 2);
  always_assert(vector.getDimSize(1) == 1);
  always_assert(order() == 3);
  always_assert(getDimSize(0) == vector.getDimSize(0));
  always_assert(getDimSize(1) == 1);
  for (int i = 0; i < getDimSize(0); ++i)
    for (int j = 0; j < getDimSize(2); ++j)
      at(i, 0, j) += vector.at(i, 0);
}

double DoubleTensor::sumOfElements() const
{
  double sum = 0.0;
  const double* d = impl.data();
  for (int i = 0; i < size(); ++i)
    sum += d[i];
  return sum;
}

int DoubleTensor::argmax() const
{
  double best = std::numeric_limits<double>::lowest();
  int res = -1;
  const double* d = impl.data();
  for (int i = 0; i < size(); ++i) {
    // With >= the last of equal maxima wins: {3, 7, 7} gives 2. It also lets an element equal to
    // the starting value be chosen; an empty tensor returns -1.
    if (d[i] >= best) {
      best = d[i];
      res = i;
    }
  }
  return res;
}

double DoubleTensor::maxAbs() const
{
  double res = 0;
  const double* d = impl.data();
  for (int i = 0; i < size(); ++i)
    res = std::max(res, std::fabs(d[i]));
  return res;
}

// Elements are paired by flat index and shapes are not compared here, so the caller must pass
// tensors of the same shape.
void DoubleTensor::calculateError(const DoubleTensor& other,
                                  double& mse,
                                  double& maxAbsError,
                                  int& maxAbsErrorIndex,
                                  double& maxRelError,
                                  int& maxRelErrorIndex) const
{
  constexpr double maxDouble = std::numeric_limits<double>::max();
  auto nonFinite = [](double x) {
    return std::fabs(x) > std::numeric_limits<double>::max() || std::isnan(x);
  };
  mse = 0;
  // Starting below zero lets the first element set both indexes even when its error is exactly 0.
  maxAbsError = -1;
  maxRelError = -1;
  for (int i = 0; i < size(); ++i) {
    const double a = at(i);
    const double b = other.at(i);
    // An infinity or NaN against a finite reference ends the scan at once, with both maxima set to
    // the largest double and both indexes to this element.
    if (nonFinite(a) && !nonFinite(b)) {
      maxAbsError = maxRelError = maxDouble;
      maxAbsErrorIndex = maxRelErrorIndex = i;
      return;
    }
    const double diff = a - b;
    mse += diff * diff;
    const double rel = MathUtils::getRelativeError(a, b);
    if (std::fabs(diff) > maxAbsError) {
      maxAbsError = std::fabs(diff);
      maxAbsErrorIndex = i;
    }
    if (rel > maxRelError) {
      maxRelError = rel;
      maxRelErrorIndex = i;
    }
  }
  mse /= size();
}

double DoubleTensor::testMse(const DoubleTensor& other,
                             const std::string& title,
                             double maxAllowed) const
{
  assertSameShape(other, "", -1);
  double mse = 0;
  const double* d = impl.data();
  const double* o = other.impl.data();
  for (int i = 0; i < size(); ++i)
    mse += (d[i] - o[i]) * (d[i] - o[i]);
  mse /= size();
  if (!title.empty())
    std::cout << title << " MSE: " << mse << std::endl;
  // A negative maxAllowed turns the limit off, and an MSE equal to the limit passes. Values {1, 2}
  // against {1, 4} give 4 / 2 = 2.
  if (maxAllowed >= 0 && mse > maxAllowed) {
    // std::to_string writes a double in the "%f" form, at any magnitude.
    throw std::runtime_error(title + " MSE too large: " + std::to_string(mse) +
                             ", max-allowed: " + std::to_string(maxAllowed));
  }
  return mse;
}

double DoubleTensor::assertEquals(const DoubleTensor& other,
                                  const std::string& title,
                                  double eps,
                                  bool relative) const
{
  assertSameShape(other, title, -1);
  double sum = 0;
  for (int i = 0; i < size(); ++i) {
    const double a = at(i);
    const double b = other.at(i);
    const double d = a - b;
    bool fail = false;
    // A negative eps disables the check, leaving only the mean squared difference as the result.
    if (eps >= 0) {
      // NaN needs its own test because fabs(d) > eps is false for it and the mismatch would pass.
      // Two equal infinities also fail here, as their difference is NaN.
      if (std::isnan(std::fabs(d)))
        fail = true;
      else if (relative)
        fail = !MathUtils::isEqual(a, b, eps);
      else
        fail = std::fabs(d) > eps;
    }
    if (fail) {
      CoutFormatGuard format;
      std::cout.precision(8);
      std::cout << "Error in checking diff:" << std::endl;
      std::cout << title << ", at index " << i << ", this value: " << a
                << ", other value: " << b << ", diff: " << std::fabs(d)
                << ", epsilon: " << eps << std::endl;
      throw std::runtime_error("Assert Equals Failed");
    }
    sum += d * d;
  }
  return sum / size();
}

std::ostream& operator<<(std::ostream& out, const DoubleTensor& t)
{
  t.debugPrint("", VERBOSITY_REGULAR, out);
  return out;
}

} // namespace kestrova
