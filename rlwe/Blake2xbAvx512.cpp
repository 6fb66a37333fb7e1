// AVX-512 F kernel of the BLAKE2Xb output nodes (Blake2xbLanes.inc): eight nodes at once, word i of node k in
// lane k of the i-th of sixteen 512-bit registers, through the rounds of the portable compression
// (Blake2bRounds.inc), with the rotations of AVX-512 F.

#include "rlwe/NTTKernels.h"

#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// GCC 12 reports the undefined vectors inside its own AVX-512 intrinsic headers as "may be used
// uninitialized"; the warning is about the headers, not this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kestrova::rlwe::detail {

#if defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

namespace {
namespace avx512 {

using W = __m512i;

inline W add(W a, W b)
{
  return _mm512_add_epi64(a, b);
}

inline W xorWords(W a, W b)
{
  return _mm512_xor_si512(a, b);
}

template <int N>
inline W rotr(W x)
{
  return _mm512_ror_epi64(x, N);
}

constexpr int kLanes = 8;

inline W set1(std::uint64_t x)
{
  return _mm512_set1_epi64(static_cast<long long>(x));
}

inline W zero()
{
  return _mm512_setzero_si512();
}

inline W laneIndices()
{
  return _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
}

/// Writes node k (lane k of the eight result words r) as 64 bytes at out + 64 k: an 8 x 8 transpose. Pairs of
/// words are interleaved first (the even lanes, then the odd ones), then 128-bit blocks are gathered twice.
inline void storeNodes(const W (&r)[8], std::uint8_t* out)
{
  for (int odd = 0; odd < 2; ++odd) {
    // e[p]: words 2p and 2p + 1 of lanes odd, odd + 2, odd + 4, odd + 6, one lane per 128-bit block.
    W e[4];
    for (int p = 0; p < 4; ++p)
      e[p] = odd ? _mm512_unpackhi_epi64(r[2 * p], r[2 * p + 1]) : _mm512_unpacklo_epi64(r[2 * p], r[2 * p + 1]);
    // Blocks 0 and 2 (lanes odd, odd + 4), then blocks 1 and 3 (lanes odd + 2, odd + 6).
    const W c[2] = {_mm512_shuffle_i64x2(e[0], e[1], 0x88), _mm512_shuffle_i64x2(e[0], e[1], 0xDD)};
    const W d[2] = {_mm512_shuffle_i64x2(e[2], e[3], 0x88), _mm512_shuffle_i64x2(e[2], e[3], 0xDD)};
    for (int b = 0; b < 2; ++b) {
      const int lane = odd + 2 * b;
      _mm512_storeu_si512(out + 64 * lane, _mm512_shuffle_i64x2(c[b], d[b], 0x88));
      _mm512_storeu_si512(out + 64 * (lane + 4), _mm512_shuffle_i64x2(c[b], d[b], 0xDD));
    }
  }
}

#include "rlwe/Blake2bRounds.inc"
#include "rlwe/Blake2xbLanes.inc"

} // namespace avx512
} // namespace

void blake2xbNodesAvx512(const std::uint64_t* h, const std::uint8_t* root, std::uint32_t first, std::uint64_t groups,
                         std::uint8_t* out)
{
  avx512::xofNodes(h, root, first, groups, out);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

void blake2xbNodesAvx512(const std::uint64_t*, const std::uint8_t*, std::uint32_t, std::uint64_t, std::uint8_t*) {}

#endif

} // namespace kestrova::rlwe::detail
