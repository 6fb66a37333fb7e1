// AVX2 + FMA kernels of the negacyclic NTT for primes below 2^50, for CPUs without AVX-512. Lanes hold
// the residues as doubles (exact integers below 2^52). A product x * w mod q is computed as
// x * w - floor(x * w / q) * q: the quotient estimate in double is off by at most two, the product is split
// exactly as hi + lo with an FMA, and the remainder (hi - qe * q) + lo is exact because it is an integer
// below 2^53; two conditional corrections bring it into [0, 2q).

#include "rlwe/NTT.h"
#include "rlwe/NTTKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrova::rlwe::detail {

bool cpuHasAvx2Fma()
{
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
#else
  return false;
#endif
}

#if defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace {

struct Consts
{
  __m256d q, q2, invq, zero;
};

/// Words below 2^52 to doubles and back, through the bit pattern of 2^52 + x.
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

/// x * w mod q in [0, 2q) for x < 4q, w < q (wq = w / q).
inline __m256d mulMod(__m256d x, __m256d w, __m256d wq, const Consts& c)
{
  __m256d hi = _mm256_mul_pd(x, w);
  __m256d lo = _mm256_fmsub_pd(x, w, hi); // x * w - hi, exact
  __m256d qe = _mm256_floor_pd(_mm256_mul_pd(x, wq));
  __m256d r = _mm256_add_pd(_mm256_fnmadd_pd(qe, c.q, hi), lo);
  r = _mm256_add_pd(r, _mm256_and_pd(_mm256_cmp_pd(r, c.zero, _CMP_LT_OQ), c.q));
  __m256d q2 = _mm256_add_pd(c.q, c.q);
  r = _mm256_sub_pd(r, _mm256_and_pd(_mm256_cmp_pd(r, q2, _CMP_GE_OQ), c.q));
  return r;
}

inline __m256d condSub(__m256d v, __m256d m)
{
  return _mm256_sub_pd(v, _mm256_and_pd(_mm256_cmp_pd(v, m, _CMP_GE_OQ), m));
}

inline void ct(__m256d& X, __m256d& Y, __m256d W, __m256d Wq, const Consts& c)
{
  X = condSub(X, c.q2);
  __m256d T = mulMod(Y, W, Wq, c);
  Y = _mm256_add_pd(_mm256_sub_pd(X, T), c.q2);
  X = _mm256_add_pd(X, T);
}

inline void gs(__m256d& X, __m256d& Y, __m256d W, __m256d Wq, const Consts& c)
{
  __m256d s = condSub(_mm256_add_pd(X, Y), c.q2);
  __m256d d = _mm256_add_pd(_mm256_sub_pd(X, Y), c.q2);
  Y = mulMod(d, W, Wq, c);
  X = s;
}

inline __m256d loadRoots(const std::uint64_t* w)
{
  return toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}

/// Stages with butterfly distance t >= 4: `groups` blocks of 2t words, block i with root w[groups + i].
template <bool Forward>
inline void largeStage(double* d, std::size_t groups, std::size_t t, const std::uint64_t* w, const Consts& c)
{
  for (std::size_t i = 0; i < groups; ++i) {
    const __m256d W = _mm256_set1_pd(static_cast<double>(w[groups + i]));
    const __m256d Wq = _mm256_mul_pd(W, c.invq);
    double* x = d + 2 * i * t;
    double* y = x + t;
    for (std::size_t j = 0; j < t; j += 4) {
      __m256d X = _mm256_loadu_pd(x + j);
      __m256d Y = _mm256_loadu_pd(y + j);
      if (Forward)
        ct(X, Y, W, Wq, c);
      else
        gs(X, Y, W, Wq, c);
      _mm256_storeu_pd(x + j, X);
      _mm256_storeu_pd(y + j, Y);
    }
  }
}

/// Stages with butterfly distance t < 4 on pairs of vectors (8 words).
template <bool Forward>
inline void smallStage(double* a, std::size_t n, std::size_t t, const std::uint64_t* w, const Consts& c)
{
  const std::size_t base = n / (2 * t);
  for (std::size_t k = 0; k < n; k += 8) {
    __m256d A = _mm256_loadu_pd(a + k);
    __m256d B = _mm256_loadu_pd(a + k + 4);
    __m256d X, Y, W;
    if (t == 2) {
      X = _mm256_permute2f128_pd(A, B, 0x20); // a0 a1 b0 b1
      Y = _mm256_permute2f128_pd(A, B, 0x31); // a2 a3 b2 b3
      const std::size_t g = base + k / 4;     // groups g (A) and g + 1 (B)
      W = _mm256_set_pd(static_cast<double>(w[g + 1]), static_cast<double>(w[g + 1]), static_cast<double>(w[g]),
                        static_cast<double>(w[g]));
    } else {
      X = _mm256_unpacklo_pd(A, B); // a0 b0 a2 b2
      Y = _mm256_unpackhi_pd(A, B); // a1 b1 a3 b3
      const std::size_t g = base + k / 2; // groups g, g+1 (A) and g+2, g+3 (B)
      W = _mm256_permute4x64_pd(loadRoots(w + g), 0xD8); // w0 w2 w1 w3
    }
    __m256d Wq = _mm256_mul_pd(W, c.invq);
    if (Forward)
      ct(X, Y, W, Wq, c);
    else
      gs(X, Y, W, Wq, c);
    if (t == 2) {
      _mm256_storeu_pd(a + k, _mm256_permute2f128_pd(X, Y, 0x20));
      _mm256_storeu_pd(a + k + 4, _mm256_permute2f128_pd(X, Y, 0x31));
    } else {
      _mm256_storeu_pd(a + k, _mm256_unpacklo_pd(X, Y));
      _mm256_storeu_pd(a + k + 4, _mm256_unpackhi_pd(X, Y));
    }
  }
}

Consts consts(std::uint64_t q)
{
  const double qd = static_cast<double>(q);
  return {_mm256_set1_pd(qd), _mm256_set1_pd(2 * qd), _mm256_set1_pd(1.0 / qd), _mm256_setzero_pd()};
}

void load(const std::uint64_t* in, double* out, std::size_t n)
{
  for (std::size_t i = 0; i < n; i += 4)
    _mm256_storeu_pd(out + i, toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i))));
}

} // namespace

void nttForwardAvx2(std::uint64_t* a, double* d, const NTTTables& tables)
{
  const std::size_t n = tables.n();
  const Consts c = consts(tables.modulus().value());
  const std::uint64_t* w = tables.root_operands().data();
  load(a, d, n);
  std::size_t t = n;
  for (std::size_t m = 1; m < n; m <<= 1) {
    t >>= 1;
    if (t >= 4) {
      largeStage<true>(d, m, t, w, c);
    } else {
      smallStage<true>(d, n, t, w, c);
    }
  }
  for (std::size_t i = 0; i < n; i += 4) {
    __m256d v = condSub(condSub(_mm256_loadu_pd(d + i), c.q2), c.q);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + i), toWords(v));
  }
}

void nttInverseAvx2(std::uint64_t* a, double* d, const NTTTables& tables)
{
  const std::size_t n = tables.n();
  const Consts c = consts(tables.modulus().value());
  const std::uint64_t* w = tables.inv_root_operands().data();
  load(a, d, n);
  std::size_t t = 1;
  for (std::size_t m = n; m > 2; m >>= 1) {
    const std::size_t h = m >> 1;
    if (t < 4) {
      smallStage<false>(d, n, t, w, c);
    } else {
      largeStage<false>(d, h, t, w, c);
    }
    t <<= 1;
  }
  const __m256d invN = _mm256_set1_pd(static_cast<double>(tables.inv_n().operand));
  const __m256d invNq = _mm256_mul_pd(invN, c.invq);
  const __m256d invNW = _mm256_set1_pd(static_cast<double>(tables.inv_n_last_root().operand));
  const __m256d invNWq = _mm256_mul_pd(invNW, c.invq);
  double* x = d;
  double* y = d + t;
  for (std::size_t j = 0; j < t; j += 4) {
    __m256d U = _mm256_loadu_pd(x + j);
    __m256d V = _mm256_loadu_pd(y + j);
    __m256d s = condSub(mulMod(_mm256_add_pd(U, V), invN, invNq, c), c.q);
    __m256d df = condSub(mulMod(_mm256_add_pd(_mm256_sub_pd(U, V), c.q2), invNW, invNWq, c), c.q);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + j), toWords(s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + t + j), toWords(df));
  }
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

void nttForwardAvx2(std::uint64_t* values, double*, const NTTTables& tables)
{
  ntt_negacyclic_harvey_scalar(values, tables);
}

void nttInverseAvx2(std::uint64_t* values, double*, const NTTTables& tables)
{
  inverse_ntt_negacyclic_harvey_scalar(values, tables);
}

#endif

} // namespace kestrova::rlwe::detail
