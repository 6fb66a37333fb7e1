/*
 * Turns slot rotations and conjugation into odd exponents modulo 2n and applies the matching
 * automorphism to a single polynomial. For NTT form, ntt_permutation builds an index table that
 * apply_galois_ntt then reads, so one table serves many polynomials; coefficient form needs no
 * table but does need sign changes. Elements must be odd and n a power of two, because reductions
 * modulo 2n are done with a bit mask.
 */
#include "rlwe/GaloisTool.h"

#include "rlwe/NTT.h"

#include <algorithm>
#include <stdexcept>

namespace kestrova::rlwe {

std::uint32_t GaloisTool::get_elt_from_step(int step, std::size_t n)
{
  const std::uint64_t m = 2 * static_cast<std::uint64_t>(n);
  const std::int64_t slots = static_cast<std::int64_t>(n / 2);
  // Step 0 selects conjugation (2n - 1), not the identity.
  if (step == 0)
    return static_cast<std::uint32_t>(m - 1);
  std::int64_t k = step;
  if ((k < 0 ? -k : k) >= slots)
    throw std::invalid_argument("step count too large");
  // 5 has order n/2 modulo 2n, so a negative step wraps: for n = 8, step -1 becomes k = 3 and
  // gives 125 mod 16 = 13, the inverse of 5.
  if (k < 0)
    k = slots + k;
  std::uint64_t g = 1;
  for (std::int64_t i = 0; i < k; ++i)
    g = (g * 5) % m;
  return static_cast<std::uint32_t>(g);
}

std::vector<std::uint32_t> GaloisTool::get_elts_from_steps(const std::vector<int>& steps, std::size_t n)
{
  std::vector<std::uint32_t> r;
  r.reserve(steps.size());
  for (int s : steps)
    r.push_back(get_elt_from_step(s, n));
  return r;
}

std::vector<std::uint32_t> GaloisTool::get_elts_all(std::size_t n)
{
  const std::uint64_t m = 2 * static_cast<std::uint64_t>(n);
  std::vector<std::uint32_t> r = {static_cast<std::uint32_t>(m - 1)};
  // 5^(2^i) and its inverse 5^(-2^i) = 5^(n/2 - 2^i).
  std::uint64_t pos = 5 % m;
  for (std::size_t p = 1; p < n / 2; p <<= 1) {
    r.push_back(static_cast<std::uint32_t>(pos));
    r.push_back(get_elt_from_step(-static_cast<int>(p), n));
    pos = (pos * pos) % m;
  }
  return r;
}

bool GaloisTool::is_valid_elt(std::uint32_t elt, std::size_t n)
{
  return (elt & 1) == 1 && elt < 2 * n;
}

std::vector<std::uint32_t> GaloisTool::ntt_permutation(std::uint32_t elt, int logN)
{
  const std::size_t n = std::size_t(1) << logN;
  const std::uint64_t mask = 2 * n - 1;
  std::vector<std::uint32_t> perm(n);
  // Index i of the NTT form holds the value at psi^(2 * bitrev(i) + 1).
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t e = 2 * static_cast<std::uint64_t>(reverseBits(static_cast<std::uint32_t>(i), logN)) + 1;
    // An odd e times an odd elt stays odd, so (f - 1) / 2 is exact. For n = 8, elt = 5, i = 1: e =
    // 9, f = 13, perm[1] = 3.
    std::uint64_t f = (e * elt) & mask;
    perm[i] = reverseBits(static_cast<std::uint32_t>((f - 1) >> 1), logN);
  }
  return perm;
}

// in and out must not overlap, since entries are read in permuted order.
void GaloisTool::apply_galois_ntt(const std::uint64_t* in, const std::vector<std::uint32_t>& perm, std::size_t n,
                                  std::uint64_t* out)
{
  constexpr std::size_t kBlock = 64;
  for (std::size_t b = 0; b < n; b += kBlock) {
    if (b + 2 * kBlock < n)
      detail::prefetchPermutedBlock(in, perm[b + 2 * kBlock]);
    const std::size_t e = std::min(n, b + kBlock);
    for (std::size_t i = b; i < e; ++i)
      out[i] = in[perm[i]];
  }
}

void GaloisTool::apply_galois_coeff(const std::uint64_t* in, std::uint32_t elt, std::size_t n, const Modulus& q,
                                    std::uint64_t* out)
{
  const std::uint64_t mask = 2 * n - 1;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t idx = (static_cast<std::uint64_t>(i) * elt) & mask;
    // X^n = -1, so exponents from n upwards wrap with a negation; zero stays 0 because q itself is
    // not a reduced residue.
    if (idx < n)
      out[idx] = in[i];
    else
      out[idx - n] = in[i] == 0 ? 0 : q.value() - in[i];
  }
}

std::vector<int> GaloisTool::decompose_step(int step, std::size_t n)
{
  const long half = static_cast<long>(n / 2);
  std::vector<int> terms;
  long k = step;
  long bit = 1;
  while (k != 0) {
    if (k & 1) {
      // Non-adjacent form: digit +1 when k = 1 mod 4, -1 when k = 3 mod 4.
      long digit = ((k & 3) == 3) ? -1 : 1;
      k -= digit;
      long term = digit * bit;
      // Rotating by n/2 slots is the identity, so that term is dropped: for n = 16, step 7 = -1 +
      // 8 leaves only -1.
      if (term != half && term != -half)
        terms.push_back(static_cast<int>(term));
    }
    k >>= 1;
    bit <<= 1;
  }
  return terms;
}

} // namespace kestrova::rlwe
