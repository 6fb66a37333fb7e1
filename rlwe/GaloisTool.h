#ifndef KESTROVA_RLWE_GALOISTOOL_H
#define KESTROVA_RLWE_GALOISTOOL_H

// Galois automorphisms X -> X^g of Z[X]/(X^N + 1) and the rotation steps they stand for.
// Slots are indexed by powers of 5 modulo 2N: rotating by step k (slot i receives slot i + k)
// is the element 5^k mod 2N; conjugation is 2N - 1.

#include "rlwe/Modulus.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova::rlwe {

class GaloisTool
{
public:
  /// The element of rotation step k for ring degree n: 0 < |k| < n/2 (a negative k counts as n/2 - |k|);
  /// step 0 gives the conjugation element 2n - 1. |k| >= n/2 throws std::invalid_argument "step count too large".
  static std::uint32_t get_elt_from_step(int step, std::size_t n);
  static std::vector<std::uint32_t> get_elts_from_steps(const std::vector<int>& steps, std::size_t n);
  /// The default set: 2n - 1 and 5^(+-2^i) for i = 0 .. log2(n) - 2.
  static std::vector<std::uint32_t> get_elts_all(std::size_t n);
  /// True for odd elements in (0, 2n).
  static bool is_valid_elt(std::uint32_t elt, std::size_t n);

  /// The permutation of NTT-form words that the automorphism induces: result[i] = source[perm[i]].
  static std::vector<std::uint32_t> ntt_permutation(std::uint32_t elt, int logN);
  static void apply_galois_ntt(const std::uint64_t* in, const std::vector<std::uint32_t>& perm, std::size_t n,
                               std::uint64_t* out);
  /// The automorphism on one coefficient-form row modulo q (in and out must differ).
  static void apply_galois_coeff(const std::uint64_t* in, std::uint32_t elt, std::size_t n, const Modulus& q,
                                 std::uint64_t* out);

  /// Decomposes a step 0 < k < n/2 into signed powers of two (non-adjacent form), leaving out a term of
  /// +-n/2, which is the identity on the slots. The terms sum to k modulo n/2.
  static std::vector<int> decompose_step(int step, std::size_t n);
};

namespace detail {

/// Prefetches the 64 source words of a permutation's outputs whose first source word is at (64 words from a
/// multiple of 64, so within src when its size is a multiple of 64 above at): an NTT-form Galois permutation
/// maps every aligned block of a power-of-two size to one aligned block, so 64 aligned outputs read one aligned
/// stretch of 64 source words. Only a hint: any permutation is read right.
inline void prefetchPermutedBlock(const std::uint64_t* src, std::uint32_t at)
{
  const std::uint64_t* first = src + (at & ~std::uint32_t(63));
  for (int k = 0; k < 64; k += 8)
    __builtin_prefetch(first + k);
}

} // namespace detail

} // namespace kestrova::rlwe

#endif
