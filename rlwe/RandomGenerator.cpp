/*
 * Draws seeds from the operating system and expands them into a repeatable byte stream. The
 * generator hashes the seed with a running counter to fill a buffer, then hands that buffer out
 * piece by piece. Both generate and nextU64 advance the same position, so mixed calls continue one
 * stream.
 */
#include "rlwe/RandomGenerator.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/random.h>

#include "rlwe/Blake2xb.h"

namespace kestrova::rlwe {

void randomBytes(std::uint8_t* out, std::size_t count)
{
  if (count > 0 && out == nullptr)
    throw std::invalid_argument("randomBytes: output is null");
  std::size_t done = 0;
  while (done < count) {
    // getrandom may return fewer bytes than requested, so the loop asks for the rest; a call
    // interrupted by a signal is simply retried.
    const ssize_t got = ::getrandom(out + done, count - done, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error(std::string("system random generator failed: ") +
                               std::strerror(errno));
    }
    if (got == 0)
      throw std::runtime_error("system random generator returned no data");
    done += static_cast<std::size_t>(got);
  }
}

prng_seed_type randomSeed()
{
  std::uint8_t bytes[sizeof(std::uint64_t) * 8];
  randomBytes(bytes, sizeof(bytes));
  prng_seed_type seed{};
  for (std::size_t w = 0; w < seed.size(); ++w) {
    std::uint64_t v = 0;
    // Going from the highest byte down leaves byte 0 in the low bits: 01 02 followed by zeros
    // gives 0x0201.
    for (int b = 7; b >= 0; --b)
      v = (v << 8) | bytes[8 * w + static_cast<std::size_t>(b)];
    seed[w] = v;
  }
  secureWipe(bytes, sizeof(bytes));
  return seed;
}

Blake2xbPRNG::Blake2xbPRNG(const prng_seed_type& seed) : seed_(seed) {}

void Blake2xbPRNG::refill()
{
  // Key: the seed as 64 little-endian bytes. Input: the call counter as 8
  // little-endian bytes. Output: one buffer of BLAKE2Xb with the buffer size
  // as XOF length.
  std::uint8_t key[64];
  for (std::size_t w = 0; w < seed_.size(); ++w)
    for (std::size_t b = 0; b < 8; ++b)
      key[8 * w + b] = static_cast<std::uint8_t>(seed_[w] >> (8 * b));
  std::uint8_t input[8];
  for (std::size_t b = 0; b < 8; ++b)
    input[b] = static_cast<std::uint8_t>(counter_ >> (8 * b));
  Blake2xb::hash(buffer_.data(), buffer_.size(), input, sizeof(input), key, sizeof(key));
  secureWipe(key, sizeof(key));
  // Advancing the counter gives the next refill a different input, so the blocks do not repeat.
  ++counter_;
  pos_ = 0;
}

void Blake2xbPRNG::generate(std::size_t count, std::uint8_t* out)
{
  if (count > 0 && out == nullptr)
    throw std::invalid_argument("Blake2xbPRNG::generate: output is null");
  while (count > 0) {
    // The position starts at the buffer's end, so the first read refills. With 6 bytes left, a
    // request for 10 copies 6, refills, then copies 4.
    if (pos_ == buffer_.size())
      refill();
    std::size_t take = buffer_.size() - pos_;
    if (take > count)
      take = count;
    std::memcpy(out, buffer_.data() + pos_, take);
    pos_ += take;
    out += take;
    count -= take;
  }
}

std::uint64_t Blake2xbPRNG::nextU64()
{
  std::uint8_t b[8];
  generate(sizeof(b), b);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | b[i];
  return v;
}

} // namespace kestrova::rlwe
