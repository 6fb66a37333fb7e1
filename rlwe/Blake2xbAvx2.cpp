// AVX2 kernel of the BLAKE2Xb output nodes (Blake2xbLanes.inc): four nodes at once, word i of node k in lane k
// of the i-th of sixteen 256-bit registers, through the rounds of the portable compression (Blake2bRounds.inc).
// Rotations by 32, 24 and 16 bits are byte shuffles, by 63 a shift and an addition.

#include "rlwe/NTTKernels.h"

#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrova::rlwe::detail {

#if defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {
namespace avx2 {

using W = __m256i;

inline W add(W a, W b)
{
  return _mm256_add_epi64(a, b);
}

inline W xorWords(W a, W b)
{
  return _mm256_xor_si256(a, b);
}

template <int N>
inline W rotr(W x)
{
  static_assert(N == 32 || N == 24 || N == 16 || N == 63, "BLAKE2b rotates by 32, 24, 16 and 63 bits");
  if constexpr (N == 32) {
    return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
  } else if constexpr (N == 24) {
    const W bytes = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7, 0, 1, 2,
                                     11, 12, 13, 14, 15, 8, 9, 10);
    return _mm256_shuffle_epi8(x, bytes);
  } else if constexpr (N == 16) {
    const W bytes = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6, 7, 0, 1,
                                     10, 11, 12, 13, 14, 15, 8, 9);
    return _mm256_shuffle_epi8(x, bytes);
  } else {
    return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
  }
}

constexpr int kLanes = 4;

inline W set1(std::uint64_t x)
{
  return _mm256_set1_epi64x(static_cast<long long>(x));
}

inline W zero()
{
  return _mm256_setzero_si256();
}

inline W laneIndices()
{
  return _mm256_setr_epi64x(0, 1, 2, 3);
}

inline void store(std::uint8_t* p, W x)
{
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x);
}

/// Writes node k (lane k of the eight result words r) as 64 bytes at out + 64 k: two 4 x 4 transposes.
inline void storeNodes(const W (&r)[8], std::uint8_t* out)
{
  for (int half = 0; half < 2; ++half) {
    const W* q = r + 4 * half;
    const W t0 = _mm256_unpacklo_epi64(q[0], q[1]); // lanes 0 and 2 of words 0, 1
    const W t1 = _mm256_unpackhi_epi64(q[0], q[1]); // lanes 1 and 3
    const W t2 = _mm256_unpacklo_epi64(q[2], q[3]);
    const W t3 = _mm256_unpackhi_epi64(q[2], q[3]);
    store(out + 32 * half, _mm256_permute2x128_si256(t0, t2, 0x20));
    store(out + 64 + 32 * half, _mm256_permute2x128_si256(t1, t3, 0x20));
    store(out + 128 + 32 * half, _mm256_permute2x128_si256(t0, t2, 0x31));
    store(out + 192 + 32 * half, _mm256_permute2x128_si256(t1, t3, 0x31));
  }
}

#include "rlwe/Blake2bRounds.inc"
#include "rlwe/Blake2xbLanes.inc"

} // namespace avx2
} // namespace

void blake2xbNodesAvx2(const std::uint64_t* h, const std::uint8_t* root, std::uint32_t first, std::uint64_t groups,
                       std::uint8_t* out)
{
  avx2::xofNodes(h, root, first, groups, out);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

void blake2xbNodesAvx2(const std::uint64_t*, const std::uint8_t*, std::uint32_t, std::uint64_t, std::uint8_t*) {}

#endif

} // namespace kestrova::rlwe::detail
