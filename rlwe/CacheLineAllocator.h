#ifndef KESTROVA_RLWE_CACHELINEALLOCATOR_H
#define KESTROVA_RLWE_CACHELINEALLOCATOR_H

// The allocator of the engine's word arrays (polynomials, scratch buffers): every array starts on a
// 64-byte boundary, so the 8-word rows of the vector kernels never straddle two cache lines. Large blocks
// freed by one operation are kept (up to a bound) for the next one of the same size: giving them back to
// the system and faulting them in again costs page faults, and in a process with several threads every
// unmapping interrupts the cores the other threads run on.

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace kestrova::rlwe {

namespace detail {

/// The process-wide cache of freed large blocks, by size (blocks of at least kMinBytes; at most maxBytes()
/// held in all; a block that does not fit makes room by freeing blocks of other sizes). A request takes
/// the smallest block of at least its size and at most an eighth more (a ciphertext one level down fits in
/// the block of one at the level above). Thread-safe.
class BlockCache
{
public:
  static constexpr std::size_t kMinBytes = std::size_t(256) << 10;
  /// The bound: a sixth of the machine's memory, within 1 to 4 GiB (the rotations of one step of a
  /// bootstrap at 2^16 hold dozens of ciphertexts of 30 MiB and more, freed and made again at every step).
  static std::size_t maxBytes() noexcept;
  /// Sets the bound (0: the default), freeing what it no longer holds; returns the previous bound. For tests.
  static std::size_t setMaxBytes(std::size_t bytes) noexcept;
  /// A cached block of bytes to bytes + bytes / 8 (its size written to got), or null.
  static void* take(std::size_t bytes, std::size_t& got) noexcept;
  /// Keeps the block (from ::operator new, of exactly bytes) or frees it when the cache is full.
  static void give(void* block, std::size_t bytes) noexcept;
  /// Gives every held block back to the system.
  static void releaseAll() noexcept;
  /// The bytes held now.
  static std::size_t heldBytes() noexcept;
};

} // namespace detail

/// Allocates on 64-byte boundaries: a plain allocation 80 bytes longer, with the start of the plain block
/// kept in the word before the aligned one and the plain block's size in the word before that. (Plain allocations keep the C library's handling of large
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
    std::size_t bytes = n * sizeof(T) + kExtra;
    void* cached = bytes >= detail::BlockCache::kMinBytes ? detail::BlockCache::take(bytes, bytes) : nullptr;
    char* raw = static_cast<char*>(cached ? cached : ::operator new(bytes));
    const std::uintptr_t at =
      (reinterpret_cast<std::uintptr_t>(raw) + 2 * sizeof(void*) + 63) & ~std::uintptr_t(63);
    char* aligned = raw + (at - reinterpret_cast<std::uintptr_t>(raw));
    reinterpret_cast<void**>(aligned)[-1] = raw;
    reinterpret_cast<std::size_t*>(aligned)[-2] = bytes;
    return reinterpret_cast<T*>(aligned);
  }
  void deallocate(T* p, std::size_t) noexcept
  {
    void* raw = reinterpret_cast<void**>(p)[-1];
    const std::size_t bytes = reinterpret_cast<std::size_t*>(p)[-2];
    if (bytes >= detail::BlockCache::kMinBytes)
      detail::BlockCache::give(raw, bytes);
    else
      ::operator delete(raw);
  }
  /// An element made without a value is left uninitialised (a vector's resize without a value is for words
  /// written next); with a value or by copy, as usual.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value)
  {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args)
  {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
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
  static constexpr std::size_t kExtra = 64 + 2 * sizeof(void*);
};

} // namespace kestrova::rlwe

#endif
