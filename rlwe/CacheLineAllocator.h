#ifndef KESTROVA_RLWE_CACHELINEALLOCATOR_H
#define KESTROVA_RLWE_CACHELINEALLOCATOR_H

// The allocator of the engine's word arrays (polynomials, scratch buffers): every array starts on a
// 64-byte boundary, so the 8-word rows of the vector kernels never straddle two cache lines.

#include <cstddef>
#include <new>

namespace kestrova::rlwe {

/// Allocates on 64-byte boundaries.
template <class T>
class CacheLineAllocator
{
public:
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept
  {
  }
  T* allocate(std::size_t n)
  {
    if (n > static_cast<std::size_t>(-1) / sizeof(T))
      throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T), kAlign));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlign); }
  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const
  {
    return true;
  }
  template <class U>
  bool operator!=(const CacheLineAllocator<U>&) const
  {
    return false;
  }
};

} // namespace kestrova::rlwe

#endif
