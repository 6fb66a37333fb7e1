#ifndef KESTROVA_HEBASE_UTILS_PSEUDORANDOMGENERATOR_H_
#define KESTROVA_HEBASE_UTILS_PSEUDORANDOMGENERATOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrova {

/// A byte generator that yields the same stream from the same seed, or, when
/// built without a seed, a stream seeded from the system's randomness.
///
/// Built on the engine's Blake2xb generator (rlwe::Blake2xbPRNG): the seed is
/// 8 uint64 words (512 bits) that key BLAKE2Xb. Copies share one generator and
/// so draw from one stream. One generator and its copies may be used from
/// several threads: every generate call takes the generator's lock, so calls
/// are serialised (which thread receives which part of the stream depends on
/// their order).
class PseudoRandomGenerator
{
public:
  /// Seed words fill the 8-word seed from its start; missing words are 0.
  /// More than 8 words: std::invalid_argument
  /// "seed must be at most 8 elements long".
  explicit PseudoRandomGenerator(const std::vector<std::uint64_t>& seed);

  /// A generator seeded with 8 words from the system's random bytes.
  PseudoRandomGenerator();

  /// Writes length pseudo-random bytes to out.
  void generate(std::uint8_t* out, std::size_t length);

  /// The next 8 bytes of the stream as one uint64 (little-endian).
  std::uint64_t generate();

private:
  struct LockedGenerator;
  std::shared_ptr<LockedGenerator> generator;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_PSEUDORANDOMGENERATOR_H_
