#ifndef KESTROVA_RLWE_SAMPLER_H
#define KESTROVA_RLWE_SAMPLER_H

// Samplers of the polynomials that keys and encryptions draw, built on the Blake2xb stream.
// Outputs are RNS rows: the same integer polynomial reduced modulo each of the given moduli.

#include "rlwe/Modulus.h"
#include "rlwe/RandomGenerator.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova::rlwe {

/// A value uniform in [0, q) by rejection sampling of 64-bit words.
std::uint64_t sampleUniformMod(Blake2xbPRNG& prng, std::uint64_t q);

/// Fills rows[j * n + i] with independent uniform values mod moduli[j] (uniform mod the product).
void sampleUniformPoly(Blake2xbPRNG& prng, const std::vector<Modulus>& moduli, std::size_t count, std::size_t n,
                       std::uint64_t* rows);

/// Uniform ternary coefficients in {-1, 0, 1}, written into count rows.
void sampleTernaryPoly(Blake2xbPRNG& prng, const std::vector<Modulus>& moduli, std::size_t count, std::size_t n,
                       std::uint64_t* rows);

/// A sparse ternary polynomial: exactly h coefficients are +-1, the others 0. Positions (a partial
/// Fisher-Yates shuffle) and signs come from the stream, so equal streams give equal polynomials.
/// std::invalid_argument "hamming weight is out of range" unless 0 < h <= n.
void sampleSparseTernaryPoly(Blake2xbPRNG& prng, const std::vector<Modulus>& moduli, std::size_t count,
                             std::size_t n, std::size_t h, std::uint64_t* rows);

/// Centred discrete Gaussian coefficients, standard deviation 3.2, resampled beyond 6 sigma.
void sampleGaussianPoly(Blake2xbPRNG& prng, const std::vector<Modulus>& moduli, std::size_t count, std::size_t n,
                        std::uint64_t* rows);

/// One centred discrete Gaussian integer (sigma 3.2, |x| <= 19).
std::int64_t sampleGaussian(Blake2xbPRNG& prng);

constexpr double kNoiseStandardDeviation = 3.2;
constexpr double kNoiseMaxDeviation = 6 * kNoiseStandardDeviation;

} // namespace kestrova::rlwe

#endif
