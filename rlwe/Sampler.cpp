#include "rlwe/Sampler.h"

#include <stdexcept>

#include "rlwe/NTTKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
    // Draw B little-endian bytes per candidate and accept those below the largest multiple of q under
    // 2^(8B). B is the smallest width that holds q, or one byte more when that costs fewer bytes per
    // accepted value (a prime just above a power of 256 would otherwise reject about half).
    auto bytesPerValue = [q](std::size_t b) {
      const long double range = std::ldexp(1.0L, static_cast<int>(8 * b));
      const long double accepted = std::floor(range / q) * q;
      return static_cast<long double>(b) * range / accepted;
    };
    std::size_t B = (static_cast<std::size_t>(m.bit_count()) + 7) / 8;
    if (B < 8 && bytesPerValue(B + 1) < bytesPerValue(B))
      ++B;
    const std::uint64_t limit =
      B == 8 ? (~std::uint64_t(0) / q) * q : ((std::uint64_t(1) << (8 * B)) / q) * q;
    std::uint64_t* row = rows + j * n;
    std::size_t i = 0;
    std::uint8_t buf[2048];
    while (i < n) {
      const std::size_t want = std::min<std::size_t>(sizeof(buf) / B, n - i + 8);
      prng.generate(want * B, buf);
      for (std::size_t t = 0; t < want && i < n; ++t) {
        std::uint64_t v = 0;
        std::memcpy(&v, buf + t * B, B);
        if (v < limit)
          row[i++] = m.reduce(v);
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

} // namespace

void sampleTernaryPoly(Blake2xbPRNG& prng, const std::vector<Modulus>& moduli, std::size_t count, std::size_t n,
                       std::uint64_t* rows)
{
  // A byte below 243 = 3^5 carries five independent uniform base-3 digits.
  std::uint8_t buf[512];
  std::size_t i = 0;
  while (i < n) {
    const std::size_t want = std::min(sizeof(buf), (n - i + 4) / 5 + 4);
    prng.generate(want, buf);
    for (std::size_t t = 0; t < want && i < n; ++t) {
      unsigned b = buf[t];
      if (b >= 243)
        continue;
      for (int d = 0; d < 5 && i < n; ++d) {
        std::int64_t v = static_cast<std::int64_t>(b % 3) - 1;
        b /= 3;
        for (std::size_t j = 0; j < count; ++j) {
          const std::uint64_t q = moduli[j].value();
          rows[j * n + i] = v >= 0 ? static_cast<std::uint64_t>(v) : q - 1;
        }
        ++i;
      }
    }
  }
}

void sampleSparseTernaryPoly(Blake2xbPRNG& prng, const std::vector<Modulus>& moduli, std::size_t count,
                             std::size_t n, std::size_t h, std::uint64_t* rows)
{
  if (h == 0 || h > n)
    throw std::invalid_argument("hamming weight is out of range");
  std::vector<std::uint32_t> positions(n);
  for (std::size_t i = 0; i < n; ++i)
    positions[i] = static_cast<std::uint32_t>(i);
  for (std::size_t j = 0; j < count; ++j)
    std::fill(rows + j * n, rows + (j + 1) * n, std::uint64_t{0});
  for (std::size_t k = 0; k < h; ++k) {
    // Uniform in [k, n) by rejection; the low bit of a second word is the sign.
    const std::size_t pick = k + static_cast<std::size_t>(sampleUniformMod(prng, n - k));
    std::swap(positions[k], positions[pick]);
    const bool negative = (prng.nextU64() & 1) != 0;
    const std::size_t i = positions[k];
    for (std::size_t j = 0; j < count; ++j)
      rows[j * n + i] = negative ? moduli[j].value() - 1 : 1;
  }
}

namespace {

/// Cumulative distribution of |x| for the discrete Gaussian of standard deviation 3.2 restricted to
/// |x| <= 19 (6 sigma): threshold[k] = floor(2^47 * P(|x| <= k)), k = 0 .. 18. A sample takes 48 random
/// bits: one for the sign and 47 for the magnitude.
struct GaussianTable
{
  std::uint64_t threshold[19];
  GaussianTable()
  {
    long double w[20], total = 0;
    for (int k = 0; k <= 19; ++k) {
      long double rho = std::exp(-static_cast<long double>(k * k) /
                                 (2.0L * kNoiseStandardDeviation * kNoiseStandardDeviation));
      w[k] = k == 0 ? rho : 2 * rho; // +k and -k
      total += w[k];
    }
    long double c = 0;
    for (int k = 0; k < 19; ++k) {
      c += w[k] / total;
      threshold[k] = static_cast<std::uint64_t>(c * 140737488355328.0L); // 2^47
    }
  }
};

const GaussianTable& gaussianTable()
{
  static const GaussianTable table;
  return table;
}

/// One sample from a 48-bit word: the low bit is the sign, the other 47 bits pick |x| by inversion.
inline std::int64_t gaussianFromWord(std::uint64_t w, const GaussianTable& t)
{
  const std::uint64_t u = w >> 1;
  std::int64_t k = 0;
  while (k < 19 && u >= t.threshold[k])
    ++k;
  return (w & 1) ? -k : k;
}

} // namespace

std::int64_t sampleGaussian(Blake2xbPRNG& prng)
{
  std::uint8_t b[6];
  prng.generate(6, b);
  std::uint64_t w = 0;
  std::memcpy(&w, b, 6);
  return gaussianFromWord(w, gaussianTable());
}

void sampleGaussianPoly(Blake2xbPRNG& prng, const std::vector<Modulus>& moduli, std::size_t count, std::size_t n,
                        std::uint64_t* rows)
{
  const GaussianTable& t = gaussianTable();
  bool wide = true; // every modulus above the largest magnitude 19
  for (std::size_t j = 0; j < count; ++j)
    wide = wide && moduli[j].value() > 19;
  std::uint64_t buf[256];
  const bool vec = wide && detail::useAvx512();
  std::uint64_t mods[64];
  for (std::size_t j = 0; j < count && j < 64; ++j)
    mods[j] = moduli[j].value();
  for (std::size_t i = 0; i < n; i += 256) {
    const std::size_t k = std::min<std::size_t>(256, n - i);
    // Six little-endian bytes per sample.
    std::uint8_t bytes[256 * 6];
    prng.generate(k * 6, bytes);
    for (std::size_t m = 0; m < k; ++m) {
      buf[m] = 0;
      std::memcpy(&buf[m], bytes + 6 * m, 6);
    }
    if (vec && k % 8 == 0 && count <= 64) {
      detail::gaussianRowsAvx512(buf, k, t.threshold, 19, mods, count, rows + i, n);
      continue;
    }
    for (std::size_t m = 0; m < k; ++m) {
      const std::int64_t v = gaussianFromWord(buf[m], t);
      if (!wide) {
        writeSigned(moduli, count, n, i + m, v, rows);
        continue;
      }
      for (std::size_t j = 0; j < count; ++j) {
        const std::uint64_t q = moduli[j].value();
        rows[j * n + i + m] = v >= 0 ? static_cast<std::uint64_t>(v) : q - static_cast<std::uint64_t>(-v);
      }
    }
  }
}

} // namespace kestrova::rlwe
