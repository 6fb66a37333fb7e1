#ifndef KESTROVA_RLWE_SCRATCH_H
#define KESTROVA_RLWE_SCRATCH_H

// Per-thread reusable word buffers for the temporaries of the engine's operations (internal).
// Large temporaries allocated and freed at every call cost page faults and zeroing; a buffer taken from the
// calling thread's pool keeps its memory for the next call (up to 256 MiB per thread: a key switch of a
// ring of 2^16 with 40 primes takes about 200 MiB, and one that no longer fits is freed and zeroed again
// at every call). The rows that an operation splits over a team take buffers of a few rows each on the
// team's threads; only the calling thread holds an operation's large buffers. Buffers are not zeroed on
// reuse, and start on a 64-byte boundary (a vector row then never straddles two cache lines).

#include "rlwe/CacheLineAllocator.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrova::rlwe::detail {

class Scratch
{
public:
  explicit Scratch(std::size_t words) : buf_(take())
  {
    if (buf_->size() < words)
      buf_->resize(words);
  }
  ~Scratch() { giveBack(std::move(buf_)); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::uint64_t* data() { return buf_->data(); }

private:
  using Buffer = std::unique_ptr<std::vector<std::uint64_t, CacheLineAllocator<std::uint64_t>>>;
  static constexpr std::size_t kMaxRetainedWords = std::size_t(32) << 20; // 256 MiB

  struct Pool
  {
    std::vector<Buffer> free;
    std::size_t retainedWords = 0;
  };
  static Pool& pool()
  {
    thread_local Pool p;
    return p;
  }
  static Buffer take()
  {
    Pool& p = pool();
    if (p.free.empty())
      return std::make_unique<std::vector<std::uint64_t, CacheLineAllocator<std::uint64_t>>>();
    Buffer b = std::move(p.free.back());
    p.free.pop_back();
    p.retainedWords -= b->capacity();
    return b;
  }
  static void giveBack(Buffer b)
  {
    Pool& p = pool();
    if (p.free.size() < 16 && p.retainedWords + b->capacity() <= kMaxRetainedWords) {
      p.retainedWords += b->capacity();
      p.free.push_back(std::move(b));
    }
  }

  Buffer buf_;
};

} // namespace kestrova::rlwe::detail

#endif
