/*
 * Serves pseudo-random bytes and 64-bit words from one seeded stream. Both constructors put the
 * seed into a shared LockedGenerator, and both generate overloads lock its mutex before drawing,
 * so byte and word requests advance the same stream.
 */
#include "hebase/utils/PseudoRandomGenerator.h"

#include <mutex>
#include <stdexcept>

#include "rlwe/RandomGenerator.h"

namespace kestrova {

struct PseudoRandomGenerator::LockedGenerator
{
  explicit LockedGenerator(const rlwe::prng_seed_type& seed) : prng(seed) {}

  std::mutex mutex;
  rlwe::Blake2xbPRNG prng;
};

PseudoRandomGenerator::PseudoRandomGenerator(const std::vector<std::uint64_t>& seed)
{
  // Zeroed at the start, so seeds {5} and {5, 0} yield the same stream.
  rlwe::prng_seed_type s{};
  // Must come before the copy loop, which would otherwise write past the end of s.
  if (seed.size() > s.size())
    throw std::invalid_argument("seed must be at most 8 elements long");
  for (std::size_t i = 0; i < seed.size(); ++i)
    s[i] = seed[i];
  generator = std::make_shared<LockedGenerator>(s);
  s.fill(0);
}

PseudoRandomGenerator::PseudoRandomGenerator()
{
  rlwe::prng_seed_type s = rlwe::randomSeed();
  generator = std::make_shared<LockedGenerator>(s);
  s.fill(0);
}

void PseudoRandomGenerator::generate(std::uint8_t* out, std::size_t length)
{
  std::lock_guard<std::mutex> lock(generator->mutex);
  generator->prng.generate(length, out);
}

std::uint64_t PseudoRandomGenerator::generate()
{
  std::lock_guard<std::mutex> lock(generator->mutex);
  return generator->prng.nextU64();
}

} // namespace kestrova
