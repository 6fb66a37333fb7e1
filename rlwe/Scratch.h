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
#include <vector>

namespace kestrova::rlwe::detail {

class Scratch
{
public:
  explicit Scratch(std::size_t words) : block_(take(words)) {}
  ~Scratch() { giveBack(block_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::uint64_t* data() { return block_.data; }

private:
  struct Block
  {
    std::uint64_t* data = nullptr;
    std::size_t words = 0;
  };
  static constexpr std::size_t kMaxRetainedWords = std::size_t(32) << 20; // 256 MiB
  static constexpr std::size_t kMaxRetainedBlocks = 16;

  struct Pool
  {
    std::vector<Block> free;
    std::size_t retainedWords = 0;
    ~Pool()
    {
      for (const Block& b : free)
        release(b);
    }
  };
  static Pool& pool()
  {
    thread_local Pool p;
    return p;
  }
  static void release(const Block& b) noexcept { CacheLineAllocator<std::uint64_t>().deallocate(b.data, b.words); }
  // The smallest kept block that holds words, else a new one of exactly words. Nothing is zeroed, and a block
  // too small for a call stays kept for the calls that fit it (growing it would copy its words and fault in
  // fresh pages while the caller waits).
  static Block take(std::size_t words)
  {
    Pool& p = pool();
    std::size_t best = p.free.size();
    for (std::size_t i = 0; i < p.free.size(); ++i)
      if (p.free[i].words >= words && (best == p.free.size() || p.free[i].words < p.free[best].words))
        best = i;
    if (best == p.free.size())
      return {CacheLineAllocator<std::uint64_t>().allocate(words == 0 ? 1 : words), words == 0 ? 1 : words};
    const Block b = p.free[best];
    p.free.erase(p.free.begin() + static_cast<std::ptrdiff_t>(best));
    p.retainedWords -= b.words;
    return b;
  }
  // Keeps the block; over the bounds the smallest kept blocks go first (a large block is the costly one to
  // fault in again).
  static void giveBack(const Block& b) noexcept
  {
    Pool& p = pool();
    if (b.words > kMaxRetainedWords) {
      release(b);
      return;
    }
    try {
      p.free.push_back(b);
    } catch (...) {
      release(b);
      return;
    }
    p.retainedWords += b.words;
    while (p.retainedWords > kMaxRetainedWords || p.free.size() > kMaxRetainedBlocks) {
      std::size_t smallest = 0;
      for (std::size_t i = 1; i < p.free.size(); ++i)
        if (p.free[i].words < p.free[smallest].words)
          smallest = i;
      release(p.free[smallest]);
      p.retainedWords -= p.free[smallest].words;
      p.free.erase(p.free.begin() + static_cast<std::ptrdiff_t>(smallest));
    }
  }

  Block block_;
};

} // namespace kestrova::rlwe::detail

#endif
