#include "rlwe/Sampler.h"

#include <cmath>

namespace kestrova::rlwe {

std::uint64_t sampleUniformMod(Blake2xbPRNG& prng, std::uint64_t q)
{
  // Accept only words below the largest multiple of q that fits, so every residue is equally likely.
  const std::uint64_t limit = (~std::uint64_t(0) / q) * q;
  while (true) {
    std::uint64_t w = prng.nextU64();
    if (w < limit)
      return w % q;
  }
}

void sampleUniformPoly(Blake2xbPRNG& prng, const std::vector<Modulus>& moduli, std::size_t count, std::size_t n,
                       std::uint64_t* rows)
{
  for (std::size_t j = 0; j < count; ++j) {
    const Modulus& m = moduli[j];
    const std::uint64_t q = m.value();
    const std::uint64_t limit = (~std::uint64_t(0) / q) * q;
    std::uint64_t* row = rows + j * n;
    std::size_t i = 0;
    std::uint64_t buf[256];
    while (i < n) {
      std::size_t k = std::min<std::size_t>(256, n - i);
      prng.generate(k * 8, reinterpret_cast<std::uint8_t*>(buf));
      for (std::size_t t = 0; t < k && i < n; ++t) {
        if (buf[t] < limit)
          row[i++] = m.reduce(buf[t]);
      }
    }
  }
}

namespace {

void writeSigned(const std::vector<Modulus>& moduli, std::size_t count, std::size_t n, std::size_t i, std::int64_t v,
                 std::uint64_t* rows)
{
  for (std::size_t j = 0; j < count; ++j) {
    const std::uint64_t q = moduli[j].value();
    rows[j * n + i] = v >= 0 ? static_cast<std::uint64_t>(v) % q : q - (static_cast<std::uint64_t>(-v) % q);
    if (rows[j * n + i] == q)
      rows[j * n + i] = 0;
  }
}

double uniformUnit(Blake2xbPRNG& prng)
{
  // 53 random bits, in (0, 1].
  return (static_cast<double>(prng.nextU64() >> 11) + 1.0) * (1.0 / 9007199254740992.0);
}

} // namespace

void sampleTernaryPoly(Blake2xbPRNG& prng, const std::vector<Modulus>& moduli, std::size_t count, std::size_t n,
                       std::uint64_t* rows)
{
  std::uint8_t buf[512];
  std::size_t i = 0;
  while (i < n) {
    prng.generate(sizeof(buf), buf);
    for (std::size_t t = 0; t < sizeof(buf) && i < n; ++t) {
      if (buf[t] >= 255)
        continue; // 255 = 3 * 85: keep the three values equally likely
      std::int64_t v = static_cast<std::int64_t>(buf[t] % 3) - 1;
      writeSigned(moduli, count, n, i, v, rows);
      ++i;
    }
  }
}

std::int64_t sampleGaussian(Blake2xbPRNG& prng)
{
  while (true) {
    // Box-Muller: one normal deviate per draw, rounded to the nearest integer.
    double u1 = uniformUnit(prng);
    double u2 = uniformUnit(prng);
    double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.14159265358979323846 * u2);
    double x = std::nearbyint(z * kNoiseStandardDeviation);
    if (std::fabs(x) <= kNoiseMaxDeviation)
      return static_cast<std::int64_t>(x);
  }
}

void sampleGaussianPoly(Blake2xbPRNG& prng, const std::vector<Modulus>& moduli, std::size_t count, std::size_t n,
                        std::uint64_t* rows)
{
  for (std::size_t i = 0; i < n; ++i)
    writeSigned(moduli, count, n, i, sampleGaussian(prng), rows);
}

} // namespace kestrova::rlwe
