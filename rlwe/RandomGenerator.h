#ifndef KESTROVA_RLWE_RANDOMGENERATOR_H
#define KESTROVA_RLWE_RANDOMGENERATOR_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrova::rlwe {

/// A 512-bit seed: eight 64-bit words.
using prng_seed_type = std::array<std::uint64_t, 8>;

/// Fills out with bytes from the operating system's generator (getrandom).
/// Throws std::runtime_error when the system generator fails.
void randomBytes(std::uint8_t* out, std::size_t count);

/// A fresh seed from the operating system's generator.
prng_seed_type randomSeed();

/// Deterministic byte stream expanded from a seed with Blake2xb.
/// Equal seeds give equal streams. Not thread-safe: use one per thread.
///
/// Expansion: the stream is the concatenation of buffers B_0, B_1, ...
/// where B_c = BLAKE2Xb(key = the 8 seed words as 64 little-endian bytes,
/// input = c as 8 little-endian bytes, output length = 4096 bytes).
/// The stream therefore depends only on the seed, never on how it is read
/// (any split of generate/nextU64 calls yields the same bytes).
class Blake2xbPRNG
{
public:
  explicit Blake2xbPRNG(const prng_seed_type& seed);

  /// Writes the next count bytes of the stream to out.
  void generate(std::size_t count, std::uint8_t* out);

  /// The next 8 bytes of the stream as a little-endian 64-bit word.
  std::uint64_t nextU64();

  const prng_seed_type& seed() const { return seed_; }

private:
  void refill();

  prng_seed_type seed_;
  std::uint64_t counter_ = 0;      // index of the next Blake2xb call
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t pos_ = 4096;         // next unread byte in buffer_
};

} // namespace kestrova::rlwe

#endif
