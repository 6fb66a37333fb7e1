// AVX-512 (F, DQ) kernels of the negacyclic NTT for primes below 2^50 on CPUs without IFMA: the double
// precision method of the AVX2 kernels on eight lanes. A product x * w mod q is x * w - floor(x * w / q) * q,
// with the product split exactly as hi + lo by an FMA; the remainder is an integer below 2^53 and so exact.

#include "rlwe/NTT.h"
#include "rlwe/NTTKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kestrova::rlwe::detail {

#if defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,fma")
#endif

namespace {

// Broadcast copies of the modulus data that the butterflies and stages below take by reference.
// The doubles q and 2q are exact for primes of this size, while invq is rounded, so a quotient
// formed from it is only an estimate.
struct Consts
{
  __m512d q, q2, invq, zero;
};

Consts consts(std::uint64_t qv)
{
  const double d = static_cast<double>(qv);
  return {_mm512_set1_pd(d), _mm512_set1_pd(2 * d), _mm512_set1_pd(1.0 / d), _mm512_setzero_pd()};
}

// Takes m off only in lanes where v >= m, so a v in [0, 2m) ends in [0, m). A larger v needs
// several calls with falling m.
inline __m512d condSub(__m512d v, __m512d m)
{
  return _mm512_mask_sub_pd(v, _mm512_cmp_pd_mask(v, m, _CMP_GE_OQ), v, m);
}

/// x * w mod q in [0, 2q) for x < 4q, w < q (wq = w / q).
inline __m512d mulMod(__m512d x, __m512d w, __m512d wq, const Consts& c)
{
  __m512d hi = _mm512_mul_pd(x, w);
  // The fused operation rounds once, so lo is exactly the part of x * w that rounding took from
  // hi.
  __m512d lo = _mm512_fmsub_pd(x, w, hi);
  // Both wq and this product are rounded, so near an integer the floor can miss the true quotient
  // by one.
  __m512d qe = _mm512_roundscale_pd(_mm512_mul_pd(x, wq), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  // The large parts must cancel before lo is added, since hi + lo would just round back to hi.
  __m512d r = _mm512_add_pd(_mm512_fnmadd_pd(qe, c.q, hi), lo);
  // Repairs an estimate that was too high. With q = 17, x = 50, w = 5 the product is 250 and the
  // quotient 14, leaving 12; an estimate of 15 leaves -5, and adding 17 gives 12 again.
  r = _mm512_mask_add_pd(r, _mm512_cmp_pd_mask(r, c.zero, _CMP_LT_OQ), r, c.q);
  return _mm512_mask_sub_pd(r, _mm512_cmp_pd_mask(r, c.q2, _CMP_GE_OQ), r, c.q);
}

// Forward butterfly, X + W * Y and X - W * Y, for inputs in [0, 4q). Reducing X to [0, 2q) and
// adding 2q to the difference keep both outputs in [0, 4q), ready for the next stage without a
// full reduction.
inline void ct(__m512d& X, __m512d& Y, __m512d W, __m512d Wq, const Consts& c)
{
  X = condSub(X, c.q2);
  __m512d T = mulMod(Y, W, Wq, c);
  Y = _mm512_add_pd(_mm512_sub_pd(X, T), c.q2);
  X = _mm512_add_pd(X, T);
}

// Inverse butterfly, X + Y and (X - Y) * W, for inputs in [0, 2q), and both outputs return to that
// range. The difference is offset by 2q, which puts it in (0, 4q), the range mulMod accepts.
inline void gs(__m512d& X, __m512d& Y, __m512d W, __m512d Wq, const Consts& c)
{
  __m512d s = condSub(_mm512_add_pd(X, Y), c.q2);
  __m512d d = _mm512_add_pd(_mm512_sub_pd(X, Y), c.q2);
  Y = mulMod(d, W, Wq, c);
  X = s;
}

// The conversion is exact only for words up to 2^53, which values below 4q meet when q < 2^50.
inline __m512d loadWords(const std::uint64_t* p)
{
  return _mm512_cvtepu64_pd(_mm512_loadu_si512(p));
}

/// Stages with butterfly distance t >= 8: `groups` blocks of 2t words, block i with root w[groups + i].
template <bool Forward>
inline void largeStage(double* d, std::size_t groups, std::size_t t, const std::uint64_t* w, const Consts& c)
{
  for (std::size_t i = 0; i < groups; ++i) {
    const __m512d W = _mm512_set1_pd(static_cast<double>(w[groups + i]));
    const __m512d Wq = _mm512_mul_pd(W, c.invq);
    // With t = 8 and groups = 2, block 1 starts at word 16, pairs words 16..23 with 24..31 and
    // uses w[3].
    double* x = d + 2 * i * t;
    double* y = x + t;
    for (std::size_t j = 0; j < t; j += 8) {
      __m512d X = _mm512_loadu_pd(x + j);
      __m512d Y = _mm512_loadu_pd(y + j);
      if (Forward)
        ct(X, Y, W, Wq, c);
      else
        gs(X, Y, W, Wq, c);
      _mm512_storeu_pd(x + j, X);
      _mm512_storeu_pd(y + j, Y);
    }
  }
}

/// Stages with butterfly distance t < 8 on pairs of vectors (16 words).
template <bool Forward>
inline void smallStage(double* a, std::size_t n, std::size_t t, const std::uint64_t* w, const Consts& c)
{
  // idxX and idxY gather the upper and lower butterfly inputs from two vectors, where indices 8 to
  // 15 pick from the second. backA and backB undo that after the butterfly, and wIdx repeats each
  // root for the t lanes that share it.
  __m512i idxX, idxY, backA, backB, wIdx;
  if (t == 4) {
    idxX = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
    idxY = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    // For t = 4 the gathering swaps the middle halves of the pair, so the same permutation also
    // reverses it.
    backA = idxX;
    backB = idxY;
    wIdx = _mm512_setr_epi64(0, 0, 0, 0, 1, 1, 1, 1);
  } else if (t == 2) {
    idxX = _mm512_setr_epi64(0, 1, 4, 5, 8, 9, 12, 13);
    idxY = _mm512_setr_epi64(2, 3, 6, 7, 10, 11, 14, 15);
    backA = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    backB = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    wIdx = _mm512_setr_epi64(0, 0, 1, 1, 2, 2, 3, 3);
  } else {
    idxX = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    idxY = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    backA = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
    backB = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    wIdx = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  }
  // This is the number of blocks in the stage, and so the index of its first root, as groups is in
  // largeStage.
  const std::size_t base = n / (2 * t);
  for (std::size_t k = 0; k < n; k += 16) {
    __m512d A = _mm512_loadu_pd(a + k);
    __m512d B = _mm512_loadu_pd(a + k + 8);
    __m512d X = _mm512_permutex2var_pd(A, idxX, B);
    __m512d Y = _mm512_permutex2var_pd(A, idxY, B);
    // For n = 32, t = 2 and k = 16 this is 8 + 4 = 12, so the four blocks of this pair use w[12]
    // to w[15].
    const std::size_t wi = base + k / (2 * t);
    // Only the first 16 / (2t) roots are used; mask the load so that it stays inside the table.
    const __mmask8 m = static_cast<__mmask8>((1u << (16 / (2 * t))) - 1);
    __m512d W = _mm512_permutexvar_pd(wIdx, _mm512_cvtepu64_pd(_mm512_maskz_loadu_epi64(m, w + wi)));
    __m512d Wq = _mm512_mul_pd(W, c.invq);
    if (Forward)
      ct(X, Y, W, Wq, c);
    else
      gs(X, Y, W, Wq, c);
    _mm512_storeu_pd(a + k, _mm512_permutex2var_pd(X, backA, Y));
    _mm512_storeu_pd(a + k + 8, _mm512_permutex2var_pd(X, backB, Y));
  }
}

void load(const std::uint64_t* in, double* out, std::size_t n)
{
  for (std::size_t i = 0; i < n; i += 8)
    _mm512_storeu_pd(out + i, loadWords(in + i));
}

} // namespace

// Works in d, which must hold n doubles, and writes a only at the end. Inputs must lie below 4q,
// and n must be a multiple of 16 because the small stages take 16 words at a time.
void nttForwardAvx512Fma(std::uint64_t* a, double* d, const NTTTables& tables)
{
  const std::size_t n = tables.n();
  const Consts c = consts(tables.modulus().value());
  const std::uint64_t* w = tables.root_operands().data();
  load(a, d, n);
  std::size_t t = n;
  // The block count m doubles as the distance t halves. For n = 32, t = 16 and 8 go to largeStage,
  // then 4, 2 and 1 to smallStage.
  for (std::size_t m = 1; m < n; m <<= 1) {
    t >>= 1;
    if (t >= 8) {
      largeStage<true>(d, m, t, w, c);
    } else {
      smallStage<true>(d, n, t, w, c);
    }
  }
  for (std::size_t i = 0; i < n; i += 8) {
    // Stage outputs reach almost 4q, so 2q comes off first and then q. In the other order a value
    // of 2.5q would stop at 1.5q.
    __m512d v = condSub(condSub(_mm512_loadu_pd(d + i), c.q2), c.q);
    _mm512_storeu_si512(a + i, _mm512_cvtpd_epu64(v));
  }
}

// Runs the stages in reverse, from distance 1 upwards, with d as scratch for n doubles. Inputs
// must lie below 2q, as gs requires; outputs are fully reduced.
void nttInverseAvx512Fma(std::uint64_t* a, double* d, const NTTTables& tables)
{
  const std::size_t n = tables.n();
  const Consts c = consts(tables.modulus().value());
  const std::uint64_t* w = tables.inv_root_operands().data();
  load(a, d, n);
  std::size_t t = 1;
  // Stops before the last stage, leaving t = n / 2 for the loop below. For n = 32 the distances
  // here are 1, 2, 4 and 8, and t ends at 16.
  for (std::size_t m = n; m > 2; m >>= 1) {
    const std::size_t h = m >> 1;
    if (t < 8) {
      smallStage<false>(d, n, t, w, c);
    } else {
      largeStage<false>(d, h, t, w, c);
    }
    t <<= 1;
  }
  const __m512d invN = _mm512_set1_pd(static_cast<double>(tables.inv_n().operand));
  const __m512d invNq = _mm512_mul_pd(invN, c.invq);
  const __m512d invNW = _mm512_set1_pd(static_cast<double>(tables.inv_n_last_root().operand));
  const __m512d invNWq = _mm512_mul_pd(invNW, c.invq);
  // The last stage has a single block, so its scaling by inv_n is merged into the butterfly: the
  // sum takes one constant and the difference another, which saves a separate pass.
  for (std::size_t j = 0; j < t; j += 8) {
    __m512d U = _mm512_loadu_pd(d + j);
    __m512d V = _mm512_loadu_pd(d + t + j);
    // U + V stays below 4q, so mulMod can take it unreduced; one subtraction of q then brings the
    // product from [0, 2q) to [0, q).
    __m512d s = condSub(mulMod(_mm512_add_pd(U, V), invN, invNq, c), c.q);
    __m512d df = condSub(mulMod(_mm512_add_pd(_mm512_sub_pd(U, V), c.q2), invNW, invNWq, c), c.q);
    _mm512_storeu_si512(a + j, _mm512_cvtpd_epu64(s));
    _mm512_storeu_si512(a + t + j, _mm512_cvtpd_epu64(df));
  }
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

// Without x86-64 the scalar transform works in place, and the scratch pointer is never read.
void nttForwardAvx512Fma(std::uint64_t* values, double*, const NTTTables& tables)
{
  ntt_negacyclic_harvey_scalar(values, tables);
}

void nttInverseAvx512Fma(std::uint64_t* values, double*, const NTTTables& tables)
{
  inverse_ntt_negacyclic_harvey_scalar(values, tables);
}

#endif

} // namespace kestrova::rlwe::detail
