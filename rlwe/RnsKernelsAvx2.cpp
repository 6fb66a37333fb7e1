// AVX2 + FMA kernels of the row-wise products for primes below 2^50 (CPUs without AVX-512). Residues are
// handled as doubles (exact integers below 2^52); a product a * b mod q is a * b - round(a * b / q) * q
// with an FMA-exact split of the product, a signed value brought into [0, q) by one conditional addition.

#include "rlwe/NTTKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrova::rlwe::detail {

#if defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace {

inline __m256d toDouble(__m256i x)
{
  const __m256i magicI = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d magicD = _mm256_set1_pd(4503599627370496.0);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(x, magicI)), magicD);
}

inline __m256i toWords(__m256d d)
{
  const __m256i magicI = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d magicD = _mm256_set1_pd(4503599627370496.0);
  return _mm256_xor_si256(_mm256_castpd_si256(_mm256_add_pd(d, magicD)), magicI);
}

inline __m256d load(const std::uint64_t* p)
{
  return toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

inline void store(std::uint64_t* p, __m256d v)
{
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), toWords(v));
}

struct Consts
{
  __m256d q, invq, zero;
  explicit Consts(std::uint64_t qv)
  {
    const double d = static_cast<double>(qv);
    q = _mm256_set1_pd(d);
    invq = _mm256_set1_pd(1.0 / d);
    zero = _mm256_setzero_pd();
  }
};

/// a * b mod q as a signed representative in (-q, q), for a b < 2 q^2 (q < 2^50): the quotient is rounded to
/// the nearest integer (adding and subtracting 1.5 * 2^52); its estimate from hi is off by less than 1/2.
inline __m256d mulModSigned(__m256d a, __m256d b, const Consts& c)
{
  const __m256d magic = _mm256_set1_pd(6755399441055744.0);
  __m256d hi = _mm256_mul_pd(a, b);
  __m256d lo = _mm256_fmsub_pd(a, b, hi);
  __m256d qe = _mm256_sub_pd(_mm256_fmadd_pd(hi, c.invq, magic), magic);
  return _mm256_add_pd(_mm256_fnmadd_pd(qe, c.q, hi), lo);
}

/// The representative in [0, q) of r, |r| < q.
inline __m256d lift(__m256d r, const Consts& c)
{
  return _mm256_add_pd(r, _mm256_and_pd(_mm256_cmp_pd(r, c.zero, _CMP_LT_OQ), c.q));
}

/// The representative in [0, q) of r, |r| < 2^51.
inline __m256d normalise(__m256d r, const Consts& c)
{
  const __m256d magic = _mm256_set1_pd(6755399441055744.0);
  __m256d qe = _mm256_sub_pd(_mm256_fmadd_pd(r, c.invq, magic), magic);
  return lift(_mm256_fnmadd_pd(qe, c.q, r), c);
}

inline __m256d mulMod(__m256d a, __m256d b, const Consts& c)
{
  return lift(mulModSigned(a, b, c), c);
}

} // namespace

void mulRowAvx2(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q, std::uint64_t* r)
{
  const Consts c(q);
  for (std::size_t i = 0; i < n; i += 4)
    store(r + i, mulMod(load(a + i), load(b + i), c));
}

void mulAddRowAvx2(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q, std::uint64_t* r)
{
  const Consts c(q);
  for (std::size_t i = 0; i < n; i += 4)
    store(r + i, normalise(_mm256_add_pd(load(r + i), mulModSigned(load(a + i), load(b + i), c)), c));
}

void tensorRowAvx2(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0, const std::uint64_t* b1,
                   std::size_t n, std::uint64_t q, std::uint64_t* r0, std::uint64_t* r1, std::uint64_t* r2)
{
  const Consts c(q);
  for (std::size_t i = 0; i < n; i += 4) {
    __m256d x0 = load(a0 + i), x1 = load(a1 + i), y0 = load(b0 + i), y1 = load(b1 + i);
    store(r0 + i, mulMod(x0, y0, c));
    store(r1 + i, normalise(_mm256_add_pd(mulModSigned(x0, y1, c), mulModSigned(x1, y0, c)), c));
    store(r2 + i, mulMod(x1, y1, c));
  }
}

void subMulRowAvx2(std::uint64_t* row, const std::uint64_t* tmp, std::size_t n, std::uint64_t q, std::uint64_t w,
                   const std::uint64_t* base, std::uint64_t* out)
{
  const Consts c(q);
  const __m256d W = _mm256_set1_pd(static_cast<double>(w));
  if (!out)
    out = row;
  for (std::size_t i = 0; i < n; i += 4) {
    __m256d x = _mm256_sub_pd(_mm256_add_pd(load(row + i), c.q), load(tmp + i)); // (0, 2q)
    __m256d r = mulMod(x, W, c);
    if (base) {
      r = _mm256_add_pd(r, load(base + i));
      r = _mm256_sub_pd(r, _mm256_and_pd(_mm256_cmp_pd(r, c.q, _CMP_GE_OQ), c.q));
    }
    store(out + i, r);
  }
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

void mulRowAvx2(const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t*) {}
void mulAddRowAvx2(const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t*) {}
void tensorRowAvx2(const std::uint64_t*, const std::uint64_t*, const std::uint64_t*, const std::uint64_t*, std::size_t,
                   std::uint64_t, std::uint64_t*, std::uint64_t*, std::uint64_t*)
{
}
void subMulRowAvx2(std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t, const std::uint64_t*,
                   std::uint64_t*)
{
}

#endif

} // namespace kestrova::rlwe::detail
