#ifndef KESTROVA_RLWE_SCRATCH_H
#define KESTROVA_RLWE_SCRATCH_H

// Per-thread reusable word buffers for the temporaries of the engine's operations (internal).
// Large temporaries allocated and freed at every call cost page faults; a buffer taken from the calling
// thread's pool keeps its memory for the next call. Buffers are not zeroed on reuse.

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
  using Buffer = std::unique_ptr<std::vector<std::uint64_t>>;
  static std::vector<Buffer>& pool()
  {
    thread_local std::vector<Buffer> p;
    return p;
  }
  static Buffer take()
  {
    auto& p = pool();
    if (p.empty())
      return std::make_unique<std::vector<std::uint64_t>>();
    Buffer b = std::move(p.back());
    p.pop_back();
    return b;
  }
  static void giveBack(Buffer b)
  {
    auto& p = pool();
    if (p.size() < 16)
      p.push_back(std::move(b));
  }

  Buffer buf_;
};

} // namespace kestrova::rlwe::detail

#endif
