/*
 * Holds a dense tensor's elements and shape, and lets them be built, moved, reshaped, flattened
 * and printed. The order decides where the value lives: order 0 uses the scalar field, order 1
 * uses the element store alone, and order 2 or more adds extents and strides. The first dim varies
 * fastest in the store, so flat positions follow from the strides. Methods that change the order
 * must keep these fields in step, because getShape, setVal and print each branch on it. Printing
 * of order 2 and above goes through printGeneral.
 */
#include "math/TensorImpl.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <ostream>
#include <stdexcept>

#include <sys/mman.h>

#include "hebase/utils/PrintOptions.h"
#include "math/TensorIterator.h"
#include "math/TensorUtils.h"

namespace kestrova {

void* allocateLargeStore(std::size_t bytes)
{
  // Aligned to the large page size, and marked as wanting large pages where
  // the system offers them only on request (a hint: its failure is ignored).
  constexpr std::size_t largePage = std::size_t(2) << 20;
  void* p = nullptr;
  // posix_memalign reports failure through its return value, which is turned into the exception
  // that allocation code expects. The memory must be released with free, as freeLargeStore does.
  if (posix_memalign(&p, largePage, bytes) != 0)
    throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return p;
}

void freeLargeStore(void* p) noexcept { std::free(p); }

namespace {

std::string shapeText(const std::vector<int>& shape)
{
  return TensorUtils::shapeToString(shape, -1);
}

} // namespace

template <typename T>
TensorImpl<T>::TensorImpl(const std::vector<int>& shape)
    : order(static_cast<int>(shape.size()))
{
  // A vector may have length 0, unlike the dims of higher orders. Its length is kept only as the
  // element count, so extents is not filled here.
  if (order == 1) {
    if (shape[0] < 0)
      throw std::length_error("cannot create a vector of negative length");
    elements.assign(shape[0], T());
    strides = {1};
  } else if (order >= 2) {
    // Validates the sizes (refuses a size of 0) and their count before any
    // store is built.
    TensorUtils::toExtents(shape);
    const int count = TensorUtils::getElementCount(shape);
    extents = shape;
    computeStrides(extents, strides);
    elements.assign(count, T());
  }
}

// Same checks and layout as the constructor above, but the store is sized with resize and no fill
// value, so the element type and the store's allocator decide what the elements hold. Write every
// element before reading it.
template <typename T>
TensorImpl<T>::TensorImpl(const std::vector<int>& shape, UninitializedStore)
    : order(static_cast<int>(shape.size()))
{
  if (order == 1) {
    if (shape[0] < 0)
      throw std::length_error("cannot create a vector of negative length");
    elements.resize(shape[0]);
    strides = {1};
  } else if (order >= 2) {
    TensorUtils::toExtents(shape);
    const int count = TensorUtils::getElementCount(shape);
    extents = shape;
    computeStrides(extents, strides);
    elements.resize(count);
  }
}

template <typename T>
TensorImpl<T>::TensorImpl(TensorImpl&& src) noexcept
    : extents(std::move(src.extents)), strides(std::move(src.strides)),
      elements(std::move(src.elements)), scalar(src.scalar), order(src.order)
{
  src.makeEmpty();
}

template <typename T>
TensorImpl<T>& TensorImpl<T>::operator=(TensorImpl&& src) noexcept
{
  // Without this test, a self-move would reach makeEmpty and wipe the tensor's own contents.
  if (this != &src) {
    extents = std::move(src.extents);
    strides = std::move(src.strides);
    elements = std::move(src.elements);
    scalar = src.scalar;
    order = src.order;
    src.makeEmpty();
  }
  return *this;
}

template <typename T>
void TensorImpl<T>::makeEmpty()
{
  // A moved-from store is left as a consistent empty vector (shape [0]).
  extents.clear();
  elements.clear();
  strides = {1};
  scalar = T();
  order = 1;
}

// Each stride is the product of the extents before it. Extents {2,3,4} give strides {1,2,6}, so
// index (1,2,3) is at 1 + 4 + 18 = 23, the last of 24 elements.
template <typename T>
void TensorImpl<T>::computeStrides(const std::vector<int>& ext,
                                   std::vector<int>& res)
{
  res.assign(ext.size(), 1);
  for (std::size_t i = 1; i < ext.size(); ++i)
    res[i] = res[i - 1] * ext[i - 1];
}

template <typename T>
void TensorImpl<T>::failScalarIndex(int i) const
{
  always_assert_fail("i == 0", __FILE__, __LINE__, "at",
                     "(index " + std::to_string(i) +
                         ", a scalar tensor has 1 element)");
}

template <typename T>
void TensorImpl<T>::failFlatIndex(int i) const
{
  throw std::out_of_range("Tensor index " + std::to_string(i) +
                          " is out of range for a tensor of " +
                          std::to_string(size()) + " elements (shape " +
                          shapeText(getShape()) + ")");
}

template <typename T>
void TensorImpl<T>::failIndexTuple(const int* idx, int n) const
{
  std::string tuple = "(";
  for (int d = 0; d < n; ++d)
    tuple += (d > 0 ? "," : "") + std::to_string(idx[d]);
  throw std::out_of_range("Tensor index " + tuple +
                          ") is out of range for a tensor of shape " +
                          shapeText(getShape()) + " (" +
                          std::to_string(size()) + " elements)");
}

// Order 1 derives its shape from the element count, since extents is empty for vectors.
template <typename T>
std::vector<int> TensorImpl<T>::getShape() const
{
  if (order == 0)
    return {};
  if (order == 1)
    return {static_cast<int>(elements.size())};
  return extents;
}

template <typename T>
void TensorImpl<T>::setVal(const T& v)
{
  if (order == 0)
    scalar = v;
  else
    std::fill(elements.begin(), elements.end(), v);
}

// Elements keep their flat positions and only the shape over them changes: going from {2,3} to
// {3,2}, the element at (0,1), flat position 2, becomes (2,0). With allowSizeChange, surplus
// elements at the end are dropped and new ones are T().
template <typename T>
void TensorImpl<T>::reshape(const std::vector<int>& newShape,
                            bool allowSizeChange)
{
  const long newSize = TensorUtils::getElementCount(newShape);
  if (!allowSizeChange && newSize != size())
    throw std::runtime_error(
        "Trying to reshape a tensor of shape " + shapeText(getShape()) +
        " with " + std::to_string(size()) + " elements to a new shape " +
        shapeText(newShape) + " with " + std::to_string(newSize) + " elements");

  const int newOrder = static_cast<int>(newShape.size());
  // Validate the new shape before anything is replaced, so that a refused
  // reshape leaves the tensor unchanged.
  if (newOrder == 1 && newShape[0] < 0)
    throw std::length_error("cannot create a vector of negative length");
  if (newOrder >= 2)
    TensorUtils::toExtents(newShape);

  if (newOrder == 0) {
    if (order == 0)
      return;
    // The store can be empty here only when a size change was allowed; the scalar then becomes
    // T().
    scalar = elements.empty() ? T() : elements[0];
    elements.clear();
    extents.clear();
    strides.clear();
  } else {
    // The scalar's value moves into the store before the resize, so it survives as element 0 of
    // the new shape.
    if (order == 0) {
      elements.assign(1, scalar);
      scalar = T();
    }
    elements.resize(newSize, T());
    if (newOrder == 1) {
      extents.clear();
      strides = {1};
    } else {
      extents = newShape;
      computeStrides(extents, strides);
    }
  }
  order = newOrder;
}

template <typename T>
void TensorImpl<T>::print(std::ostream& out) const
{
  if (order == 0) {
    out << scalar;
    return;
  }
  if (order == 1) {
    const int n = static_cast<int>(elements.size());
    const int p = getPrintOptions().numPrintedElements;
    const int l = getPrintOptions().numPrintedLastElements;
    out << "[";
    const int head = std::max(0, std::min(p, n));
    for (int i = 0; i < head; ++i) {
      if (i > 0)
        out << ",";
      out << elements[i];
    }
    // The tail starts at n - l, or at p if the head already reached further, so no element is
    // printed twice. With p = 3 and l = 2, n = 10 prints elements 0 to 2, the dots, then 8 and 9;
    // n = 4 prints 0 to 2, then only 3, without dots.
    int t = n - l;
    int tailStart;
    if (p > t) {
      tailStart = std::max(p, 0);
    } else if (p == t) {
      tailStart = t;
    } else {
      out << " ... ";
      tailStart = std::max(t, 0);
    }
    for (int i = tailStart; i < n; ++i) {
      if (i > 0)
        out << " ";
      out << elements[i];
    }
    out << "]";
    return;
  }
  printGeneral(out);
}

namespace {

template <typename T>
void printElement(std::ostream& out, const T& v)
{
  out << v << " ";
}

// Overload resolution prefers this more specialized template for complex elements. It serves
// printGeneral only; orders 0 and 1 stream complex values directly, in the standard (re,im) form.
template <typename T>
void printElement(std::ostream& out, const std::complex<T>& v)
{
  out << v.real() << "+" << v.imag() << "i ";
}

// Writes dims 0..r of the block at p: matrices of dims 0 and 1 as
// "[ ... rows ]", higher dims as "cat(r+1,..." of the lower blocks.
template <typename T>
void printBlock(std::ostream& out,
                int r,
                const T* p,
                const std::vector<int>& strides,
                const std::vector<int>& extents)
{
  if (r < 2) {
    out << "[ ... " << std::endl;
    for (int row = 0; row < extents[0]; ++row, p += strides[0]) {
      const T* p1 = p;
      for (int col = 0; col < extents[1]; ++col, p1 += strides[1])
        printElement(out, *p1);
      if (row < extents[0] - 1)
        out << "; " << std::endl;
    }
    out << "]";
  } else {
    out << "cat(" << r + 1 << ",..." << std::endl;
    // Handles all blocks but the last, so the separator falls only between blocks; p then points
    // at the last one, printed after the loop. Extents {2,2,3} give "cat(3,..." around three 2 by
    // 2 matrices.
    for (int d = 0; d < extents[r] - 1; ++d, p += strides[r]) {
      printBlock(out, r - 1, p, strides, extents);
      out << ",..." << std::endl;
    }
    printBlock(out, r - 1, p, strides, extents);
  }
  if (r > 1)
    out << ")";
}

} // namespace

// Needs order 2 or more with no zero extent, since it reads extents[0], extents[1] and the first
// and last elements unconditionally.
template <typename T>
void TensorImpl<T>::printGeneral(std::ostream& out) const
{
  // The layout of the Boost uBLAS tensor stream output.
  bool allOne = true;
  for (int e : extents)
    allOne = allOne && e == 1;
  // Only dims 0 and 1 can make a vector: {1,5,1} prints as one row, while {1,1,5} goes through
  // printBlock. Columns are separated by ';' and rows by ','.
  bool rest1 = true;
  for (std::size_t i = 2; i < extents.size(); ++i)
    rest1 = rest1 && extents[i] == 1;
  const bool isVector =
      rest1 && ((extents[0] > 1 && extents[1] == 1) ||
                (extents[0] == 1 && extents[1] > 1));
  if (allOne) {
    out << '[';
    printElement(out, elements[0]);
    out << ']';
  } else if (isVector) {
    const char cat = extents[0] > extents[1] ? ';' : ',';
    out << '[';
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
      printElement(out, elements[i]);
      out << cat << ' ';
    }
    printElement(out, elements.back());
    out << ']';
  } else {
    printBlock(out, order - 1, elements.data(), strides, extents);
  }
}

// An empty vals leaves the tensor unchanged; otherwise vals must hold at least size() values. With
// storageOrder they are copied straight through, else they are read with the last dim fastest: for
// shape {2,3}, vals[1] belongs to (0,1) and lands at flat position 2.
template <typename T>
void TensorImpl<T>::setFlattened(const std::vector<T>& vals, bool storageOrder)
{
  if (vals.empty())
    return;
  if (storageOrder) {
    T* d = data();
    for (int i = 0; i < size(); ++i)
      d[i] = vals[i];
    return;
  }
  std::vector<int> shape = getShape();
  TensorIterator rowMajor(shape, false);
  TensorIterator storage(shape, true);
  // Only rowMajor is advanced in the loop; storage is its target and supplies the flat position of
  // the same index.
  rowMajor.setTarget(storage);
  do {
    at(storage.getPos()) = vals[rowMajor.getPos()];
  } while (rowMajor.next());
}

template <typename T>
std::vector<T> TensorImpl<T>::getFlattened(bool storageOrder) const
{
  std::vector<T> res(size());
  // The loop below runs its body before the first next(), so an empty tensor must leave here.
  if (res.empty())
    return res;
  if (storageOrder) {
    const T* d = data();
    for (int i = 0; i < size(); ++i)
      res[i] = d[i];
    return res;
  }
  std::vector<int> shape = getShape();
  TensorIterator storage(shape, true);
  TensorIterator rowMajor(shape, false);
  // The roles are swapped compared with setFlattened: the walk follows the store, and the linked
  // iterator gives the place in the result.
  storage.setTarget(rowMajor);
  do {
    res[rowMajor.getPos()] = at(storage.getPos());
  } while (storage.next());
  return res;
}

// The member templates are defined in this source file, so another element type used elsewhere
// needs its own instantiation here to link.
template class TensorImpl<double>;
template class TensorImpl<std::complex<double>>;

} // namespace kestrova
