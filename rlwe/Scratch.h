#ifndef KESTROVA_RLWE_SCRATCH_H
#define KESTROVA_RLWE_SCRATCH_H

// Per-thread reusable word buffers for the temporaries of the engine's operations (internal).
// Large temporaries allocated and freed at every call cost page faults; a buffer taken from the calling
// thread's pool keeps its memory for the next call (up to 32 MiB per thread). Buffers are not zeroed on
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
  static constexpr std::size_t kMaxRetainedWords = std::size_t(4) << 20; // 32 MiB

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
