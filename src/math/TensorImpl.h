#ifndef KESTROVA_MATH_TENSORIMPL_H_
#define KESTROVA_MATH_TENSORIMPL_H_

#include <complex>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include "hebase/utils/Assertions.h"

namespace kestrova {

/// The element store of the dense tensors DoubleTensor and ComplexTensor.
///
/// Order 0 keeps a scalar, order 1 a vector, and order 2 or more one
/// contiguous element vector in first-dim-fastest (column-major) order: dim 0
/// has stride 1 and dim i the product of the sizes of dims 0..i-1. This order
/// is the "storage order"; a flat position is an index into it. Reshaping keeps
/// every element at its flat position.
///
/// The type is a value type. It holds no lock: distinct elements may be
/// written from several threads at once, a change of shape needs exclusive
/// access.
/// The size from which a store is allocated by allocateLargeStore.
constexpr std::size_t LARGE_STORE_BYTES = std::size_t(4) << 20;

/// Memory for a store of at least LARGE_STORE_BYTES, aligned so that the
/// system can back it with large pages where it offers them (far fewer page
/// faults when it is first written); released by freeLargeStore. Throws
/// std::bad_alloc when there is no memory.
void* allocateLargeStore(std::size_t bytes);
void freeLargeStore(void* p) noexcept;

/// The allocator of a store: like std::allocator, except that an element
/// made without a value is default-initialized (left unset for double), so
/// that a store about to be written in full is not zeroed first, and that a
/// large store comes from allocateLargeStore. Every store of a given size is
/// still filled with a value, except through the UninitializedStore
/// constructor.
template <typename T>
class StoreAllocator : public std::allocator<T>
{
public:
  template <typename U>
  struct rebind
  {
    using other = StoreAllocator<U>;
  };
  StoreAllocator() noexcept = default;
  template <typename U>
  StoreAllocator(const StoreAllocator<U>&) noexcept
  {
  }
  T* allocate(std::size_t n)
  {
    if (n >= LARGE_STORE_BYTES / sizeof(T) && n <= std::size_t(-1) / sizeof(T))
      return static_cast<T*>(allocateLargeStore(n * sizeof(T)));
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept
  {
    if (n >= LARGE_STORE_BYTES / sizeof(T) && n <= std::size_t(-1) / sizeof(T))
      freeLargeStore(p);
    else
      std::allocator<T>::deallocate(p, n);
  }
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value)
  {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args)
  {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// Selects the constructor of a store whose elements the caller writes.
struct UninitializedStore
{
};

template <typename T>
class TensorImpl
{
public:
  explicit TensorImpl(const std::vector<int>& shape);
  /// A store of the given shape whose elements are not set: the caller must
  /// write every element (through data()) before any is read.
  TensorImpl(const std::vector<int>& shape, UninitializedStore);

  TensorImpl(const TensorImpl&) = default;
  TensorImpl& operator=(const TensorImpl&) = default;
  TensorImpl(TensorImpl&& src) noexcept;
  TensorImpl& operator=(TensorImpl&& src) noexcept;
  ~TensorImpl() = default;

  int getOrder() const { return order; }

  int size() const
  {
    return order == 0 ? 1 : static_cast<int>(elements.size());
  }

  int getDimSize(int dim) const
  {
    if (order == 0)
      always_assert_fail("order > 0", __FILE__, __LINE__, __func__);
    if (order == 1) {
      if (dim != 0)
        always_assert_fail("dim == 0", __FILE__, __LINE__, __func__);
      return static_cast<int>(elements.size());
    }
    // Checked: a dim outside the shape is refused with std::out_of_range
    // instead of reading past the extents.
    return extents.at(dim);
  }

  std::vector<int> getShape() const;

  /// The strides of the dims (first-dim-fastest); empty for order 0, {1} for
  /// order 1.
  const std::vector<int>& getStrides() const { return strides; }

  /// The element at flat position i (storage order); a position outside the
  /// store is refused at every order, with std::out_of_range naming the
  /// position and the size (order 0: the assertion "i == 0").
  const T& at(int i) const
  {
    if (order == 0) {
      if (i != 0)
        failScalarIndex(i);
      return scalar;
    }
    if (i < 0 || static_cast<std::size_t>(i) >= elements.size())
      failFlatIndex(i);
    return elements[i];
  }

  T& at(int i)
  {
    return const_cast<T&>(static_cast<const TensorImpl&>(*this).at(i));
  }

  /// Element by a full index tuple (two or more indexes): one index per dim,
  /// each within its dim (trailing dims of size 1 may be left out, their
  /// index is 0), or std::out_of_range naming the tuple and the shape.
  template <typename... Is>
  const T& at(int i0, int i1, Is... is) const
  {
    if (order == 0 && i0 != 0)
      always_assert_fail("i == 0", __FILE__, __LINE__, __func__);
    if (order < 2)
      always_assert_fail("sizeof...(is) == 0", __FILE__, __LINE__, __func__);
    const int idx[] = {i0, i1, static_cast<int>(is)...};
    constexpr int n = static_cast<int>(sizeof(idx) / sizeof(idx[0]));
    if (n > order)
      failIndexTuple(idx, n);
    long pos = 0;
    for (int d = 0; d < n; ++d) {
      if (idx[d] < 0 || idx[d] >= extents[d])
        failIndexTuple(idx, n);
      pos += static_cast<long>(idx[d]) * strides[d];
    }
    for (int d = n; d < order; ++d)
      if (extents[d] != 1)
        failIndexTuple(idx, n);
    return elements[pos];
  }

  template <typename... Is>
  T& at(int i0, int i1, Is... is)
  {
    return const_cast<T&>(
        static_cast<const TensorImpl&>(*this).at(i0, i1, is...));
  }

  /// Direct access to the contiguous elements (orders 1 and above); order 0
  /// gives the scalar.
  const T* data() const { return order == 0 ? &scalar : elements.data(); }
  T* data() { return order == 0 ? &scalar : elements.data(); }

  /// Sets every element to v.
  void setVal(const T& v);

  /// Sets the elements from vals, which holds size() values in storage order,
  /// or in row-major (last-dim-fastest) order when storageOrder is false. The
  /// caller checks the count.
  void setFlattened(const std::vector<T>& vals, bool storageOrder);

  /// The elements in storage order, or in row-major order when storageOrder
  /// is false.
  std::vector<T> getFlattened(bool storageOrder) const;

  /// Changes the shape in place, keeping every element at its flat position.
  /// Without allowSizeChange the element count must stay the same.
  void reshape(const std::vector<int>& newShape, bool allowSizeChange);

  /// Writes the elements; order 1 is shortened by the print options, order 2
  /// or more is written in full in the layout of the Boost uBLAS tensor.
  void print(std::ostream& out) const;

private:
  // The refusals of at, out of line: the checked access stays small.
  [[noreturn]] void failScalarIndex(int i) const;
  [[noreturn]] void failFlatIndex(int i) const;
  [[noreturn]] void failIndexTuple(const int* idx, int n) const;

  void printGeneral(std::ostream& out) const;
  void makeEmpty();
  static void computeStrides(const std::vector<int>& ext,
                             std::vector<int>& strides);

  // Order 2 or more: the dim sizes. Empty otherwise.
  std::vector<int> extents;
  // Strides of the dims (first-dim-fastest).
  std::vector<int> strides;
  // Elements of an order-1 or higher tensor, in storage order.
  std::vector<T, StoreAllocator<T>> elements;
  // The value of an order-0 tensor.
  T scalar{};
  int order = 0;
};

template <typename T>
std::ostream& operator<<(std::ostream& out, const TensorImpl<T>& t)
{
  t.print(out);
  return out;
}

extern template class TensorImpl<double>;
extern template class TensorImpl<std::complex<double>>;

} // namespace kestrova

#endif // KESTROVA_MATH_TENSORIMPL_H_
