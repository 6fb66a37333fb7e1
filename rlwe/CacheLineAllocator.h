#ifndef KESTROVA_RLWE_CACHELINEALLOCATOR_H
#define KESTROVA_RLWE_CACHELINEALLOCATOR_H

// The allocator of the engine's word arrays (polynomials, scratch buffers): every array starts on a
// 64-byte boundary, so the 8-word rows of the vector kernels never straddle two cache lines.

#include <cstddef>
#include <cstdint>
#include <new>

namespace kestrova::rlwe {

/// Allocates on 64-byte boundaries: a plain allocation 72 bytes longer, with the start of the plain block
/// kept in the word before the aligned one. (Plain allocations keep the C library's handling of large
/// blocks, which aligned ones lose: freeing and taking again a large aligned block faults its pages in
/// anew on every operation.)
template <class T>
class CacheLineAllocator
{
public:
  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept
  {
  }
  T* allocate(std::size_t n)
  {
    if (n > (static_cast<std::size_t>(-1) - kExtra) / sizeof(T))
      throw std::bad_array_new_length();
    char* raw = static_cast<char*>(::operator new(n * sizeof(T) + kExtra));
    const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + 63) & ~std::uintptr_t(63);
    char* aligned = raw + (at - reinterpret_cast<std::uintptr_t>(raw));
    reinterpret_cast<void**>(aligned)[-1] = raw;
    return reinterpret_cast<T*>(aligned);
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(reinterpret_cast<void**>(p)[-1]); }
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

private:
  static constexpr std::size_t kExtra = 64 + sizeof(void*);
};

} // namespace kestrova::rlwe

#endif
