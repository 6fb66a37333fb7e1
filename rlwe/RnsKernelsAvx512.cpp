// AVX-512 IFMA kernels of the row-wise products, for primes below 2^50. Called only after the run-time
// check of detail::useIfmaFor. A general product a * b mod q uses a double-precision quotient estimate
// (off by at most one) and exact 52-bit low halves for the remainder. The 64-bit-lane kernels (AVX-512
// F/DQ) take primes up to 61 bits; their IFMA versions (detail::useIfmaWide) form the 128-bit products and
// Montgomery reductions from 52-bit multiply-adds.

#include "rlwe/NTTKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// GCC 12 reports the undefined vectors inside its own AVX-512 intrinsic headers as "may be used
// uninitialized"; the warning is about the headers, not this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define KESTROVA_IFMA __attribute__((target("avx512f,avx512ifma,avx512dq,avx512vl,avx512bw")))

namespace kestrova::rlwe::detail {

#if defined(__x86_64__)

namespace {

struct ModConsts
{
  __m512i q;
  __m512d invq;
};

KESTROVA_IFMA inline ModConsts modConsts(std::uint64_t q)
{
  return {_mm512_set1_epi64(static_cast<long long>(q)), _mm512_set1_pd(1.0 / static_cast<double>(q))};
}

/// a * b mod q in [0, q), for a, b < q < 2^50.
KESTROVA_IFMA inline __m512i mulMod(__m512i a, __m512i b, const ModConsts& c)
{
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi64((1LL << 52) - 1);
  __m512d p = _mm512_mul_pd(_mm512_cvtepu64_pd(a), _mm512_cvtepu64_pd(b));
  __m512i qest = _mm512_cvttpd_epu64(_mm512_mul_pd(p, c.invq));
  __m512i lo = _mm512_madd52lo_epu64(zero, a, b);
  __m512i t = _mm512_madd52lo_epu64(zero, qest, c.q);
  __m512i r = _mm512_and_si512(_mm512_sub_epi64(lo, t), mask); // in [0, 2q) or 2^52 - [1, q]
  __mmask8 neg = _mm512_cmpge_epu64_mask(r, _mm512_set1_epi64(1LL << 51));
  r = _mm512_mask_and_epi64(r, neg, _mm512_add_epi64(r, c.q), mask);
  return _mm512_min_epu64(r, _mm512_sub_epi64(r, c.q));
}

KESTROVA_IFMA inline __m512i addMod(__m512i a, __m512i b, __m512i q)
{
  __m512i s = _mm512_add_epi64(a, b);
  return _mm512_min_epu64(s, _mm512_sub_epi64(s, q));
}

#define KESTROVA_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw")))

/// x mod q for any 64-bit x and q in [2^24, 2^61): a double quotient estimate (off by at most one, since
/// x / q < 2^40 and the estimate's relative error is below 2^-51) and an exact 64-bit correction.
KESTROVA_AVX512 inline __m512i reduce64(__m512i x, __m512i q, __m512d invq)
{
  __m512i qest = _mm512_cvttpd_epu64(_mm512_mul_pd(_mm512_cvtepu64_pd(x), invq));
  __m512i r = _mm512_sub_epi64(x, _mm512_mullo_epi64(qest, q)); // in [-q, 2q) as a signed value
  __mmask8 neg = _mm512_cmplt_epi64_mask(r, _mm512_setzero_si512());
  r = _mm512_mask_add_epi64(r, neg, r, q);
  return _mm512_min_epu64(r, _mm512_sub_epi64(r, q));
}

/// The high 64 bits of the 128-bit products, from four 32 x 32-bit products.
KESTROVA_AVX512 inline __m512i mulHi64(__m512i a, __m512i b)
{
  const __m512i lomask = _mm512_set1_epi64(0xffffffffLL);
  __m512i ah = _mm512_srli_epi64(a, 32), bh = _mm512_srli_epi64(b, 32);
  __m512i ll = _mm512_mul_epu32(a, b);
  __m512i lh = _mm512_mul_epu32(a, bh);
  __m512i hl = _mm512_mul_epu32(ah, b);
  __m512i hh = _mm512_mul_epu32(ah, bh);
  __m512i mid = _mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, lomask));
  mid = _mm512_add_epi64(mid, _mm512_and_si512(hl, lomask));
  __m512i hi = _mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32));
  hi = _mm512_add_epi64(hi, _mm512_srli_epi64(hl, 32));
  return _mm512_add_epi64(hi, _mm512_srli_epi64(mid, 32));
}

/// x * w mod q in [0, 4q) for x < 2^64, w < q < 2^61, wq = floor(w 2^64 / q): the Shoup quotient estimate
/// from three 32 x 32-bit products (its dropped low product and carries make it short by at most 2).
KESTROVA_AVX512 inline __m512i mulShoupLazy64(__m512i x, __m512i w, __m512i wq, __m512i q)
{
  __m512i xh = _mm512_srli_epi64(x, 32), wqh = _mm512_srli_epi64(wq, 32);
  __m512i e = _mm512_add_epi64(_mm512_mul_epu32(xh, wqh), _mm512_srli_epi64(_mm512_mul_epu32(x, wqh), 32));
  e = _mm512_add_epi64(e, _mm512_srli_epi64(_mm512_mul_epu32(xh, wq), 32));
  return _mm512_sub_epi64(_mm512_mullo_epi64(x, w), _mm512_mullo_epi64(e, q));
}

/// x * w mod q in [0, q) for x < 2^64, w < q < 2^61, with wq = floor(w 2^64 / q) (Shoup).
KESTROVA_AVX512 inline __m512i mulShoup64(__m512i x, __m512i w, __m512i wq, __m512i q)
{
  __m512i t = mulShoupLazy64(x, w, wq, q);
  t = _mm512_min_epu64(t, _mm512_sub_epi64(t, _mm512_add_epi64(q, q)));
  return _mm512_min_epu64(t, _mm512_sub_epi64(t, q));
}

/// The 128-bit products a * b as (hi, lo), from four 32 x 32-bit products.
KESTROVA_AVX512 inline void mulWide(__m512i a, __m512i b, __m512i& hi, __m512i& lo)
{
  const __m512i lomask = _mm512_set1_epi64(0xffffffffLL);
  __m512i ah = _mm512_srli_epi64(a, 32), bh = _mm512_srli_epi64(b, 32);
  __m512i ll = _mm512_mul_epu32(a, b);
  __m512i lh = _mm512_mul_epu32(a, bh);
  __m512i hl = _mm512_mul_epu32(ah, b);
  __m512i hh = _mm512_mul_epu32(ah, bh);
  __m512i mid = _mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, lomask));
  mid = _mm512_add_epi64(mid, _mm512_and_si512(hl, lomask));
  hi = _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                        _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
  lo = _mm512_or_si512(_mm512_slli_epi64(mid, 32), _mm512_and_si512(ll, lomask));
}

/// Montgomery arithmetic modulo an odd q < 2^61 with R = 2^64: operands turned into b R mod q by a Shoup
/// product, and products of two residues (sums of two, at most) reduced by redc to [0, q).
struct Mont
{
  __m512i q, qinv, r, rq;
};

KESTROVA_AVX512 inline Mont montConsts(std::uint64_t q)
{
  std::uint64_t inv = q; // q^-1 mod 2^64 by Newton's iteration (each step doubles the correct low bits)
  for (int i = 0; i < 5; ++i)
    inv *= 2 - q * inv;
  const std::uint64_t r = static_cast<std::uint64_t>((static_cast<unsigned __int128>(1) << 64) % q);
  const std::uint64_t rq = static_cast<std::uint64_t>((static_cast<unsigned __int128>(r) << 64) / q);
  return {_mm512_set1_epi64(static_cast<long long>(q)), _mm512_set1_epi64(static_cast<long long>(inv)),
          _mm512_set1_epi64(static_cast<long long>(r)), _mm512_set1_epi64(static_cast<long long>(rq))};
}

/// (hi 2^64 + lo) / 2^64 mod q in [0, q), for hi 2^64 + lo < q 2^64: with m = lo q^-1 mod 2^64, m q has the
/// same low word, so the quotient is hi - hi64(m q), in (-q, q).
KESTROVA_AVX512 inline __m512i redc(__m512i hi, __m512i lo, const Mont& c)
{
  __m512i t = mulHi64(_mm512_mullo_epi64(lo, c.qinv), c.q);
  __mmask8 neg = _mm512_cmplt_epu64_mask(hi, t);
  __m512i r = _mm512_sub_epi64(hi, t);
  return _mm512_mask_add_epi64(r, neg, r, c.q);
}

KESTROVA_AVX512 inline void add128(__m512i& hi, __m512i& lo, __m512i h2, __m512i l2)
{
  __m512i l = _mm512_add_epi64(lo, l2);
  __mmask8 carry = _mm512_cmplt_epu64_mask(l, l2);
  hi = _mm512_mask_add_epi64(_mm512_add_epi64(hi, h2), carry, _mm512_add_epi64(hi, h2), _mm512_set1_epi64(1));
  lo = l;
}

// Adds the 128-bit products (ph, pl) to the 8 sums held as low words at lo and high words at hi.
KESTROVA_AVX512 inline void addToRows128(std::uint64_t* lo, std::uint64_t* hi, __m512i ph, __m512i pl)
{
  __m512i h = _mm512_loadu_si512(hi), l = _mm512_loadu_si512(lo);
  add128(h, l, ph, pl);
  _mm512_storeu_si512(lo, l);
  _mm512_storeu_si512(hi, h);
}

} // namespace

KESTROVA_AVX512 void mulAddShoupRowAvx512(const std::uint64_t* x, const std::uint64_t* w, const std::uint64_t* wq,
                                          std::size_t n, std::uint64_t q, std::uint64_t* r)
{
  mulAddShoupRowAvx512(x, w, wq, n, q, r, r);
}

KESTROVA_AVX512 void mulAddShoupRowAvx512(const std::uint64_t* x, const std::uint64_t* w, const std::uint64_t* wq,
                                          std::size_t n, std::uint64_t q, const std::uint64_t* a, std::uint64_t* r)
{
  const __m512i Q = _mm512_set1_epi64(static_cast<long long>(q));
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i X = _mm512_loadu_si512(x + i);
    __m512i W = _mm512_loadu_si512(w + i);
    __m512i qhat = mulHi64(X, _mm512_loadu_si512(wq + i));
    __m512i t = _mm512_sub_epi64(_mm512_mullo_epi64(X, W), _mm512_mullo_epi64(qhat, Q)); // [0, 2q)
    t = _mm512_min_epu64(t, _mm512_sub_epi64(t, Q));
    __m512i s = _mm512_add_epi64(_mm512_loadu_si512(a + i), t);
    _mm512_storeu_si512(r + i, _mm512_min_epu64(s, _mm512_sub_epi64(s, Q)));
  }
}

KESTROVA_AVX512 void convertRowAvx512(const std::uint64_t* y, std::size_t count, std::size_t n,
                                      const std::uint64_t* w, const std::uint64_t* wq, const std::uint64_t* v,
                                      const std::uint64_t* table, std::uint64_t q, std::uint64_t* out)
{
  const __m512i Q = _mm512_set1_epi64(static_cast<long long>(q));
  const bool small = count + 1 <= 8; // v[i] <= count: the table fits one register
  const __m512i T = small ? _mm512_loadu_si512(table) : _mm512_setzero_si512();
  for (std::size_t i = 0; i < n; i += 8) {
    const __m512i vi = _mm512_loadu_si512(v + i);
    __m512i acc = small ? _mm512_permutexvar_epi64(vi, T) : _mm512_i64gather_epi64(vi, table, 8);
    for (std::size_t j = 0; j < count; ++j) {
      __m512i t = mulShoup64(_mm512_loadu_si512(y + j * n + i), _mm512_set1_epi64(static_cast<long long>(w[j])),
                             _mm512_set1_epi64(static_cast<long long>(wq[j])), Q);
      acc = _mm512_add_epi64(acc, t);
      acc = _mm512_min_epu64(acc, _mm512_sub_epi64(acc, Q));
    }
    _mm512_storeu_si512(out + i, acc);
  }
}

namespace {
KESTROVA_IFMA void macRow64IfmaProducts(const std::uint64_t* src, const std::uint64_t* k0, const std::uint64_t* k1,
                                        std::size_t n, std::uint64_t* lo0, std::uint64_t* hi0, std::uint64_t* lo1,
                                        std::uint64_t* hi1);
} // namespace

KESTROVA_AVX512 void macRow64Avx512(const std::uint64_t* src, const std::uint64_t* k0, const std::uint64_t* k1,
                                    std::size_t n, std::uint64_t* lo0, std::uint64_t* hi0, std::uint64_t* lo1,
                                    std::uint64_t* hi1)
{
  if (useIfmaWide()) {
    macRow64IfmaProducts(src, k0, k1, n, lo0, hi0, lo1, hi1);
    return;
  }
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i s = _mm512_loadu_si512(src + i);
    for (int k = 0; k < 2; ++k) {
      const std::uint64_t* key = k == 0 ? k0 : k1;
      std::uint64_t* lo = k == 0 ? lo0 : lo1;
      std::uint64_t* hi = k == 0 ? hi0 : hi1;
      __m512i a = _mm512_loadu_si512(key + i);
      addToRows128(lo + i, hi + i, mulHi64(s, a), _mm512_mullo_epi64(s, a));
    }
  }
}

KESTROVA_AVX512 void gaussianRowsAvx512(const std::uint64_t* words, std::size_t n, const std::uint64_t* thresholds,
                                        int thresholdCount, const std::uint64_t* moduli, std::size_t count,
                                        std::uint64_t* rows, std::size_t stride)
{
  const __m512i one = _mm512_set1_epi64(1);
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i w = _mm512_loadu_si512(words + i);
    __m512i u = _mm512_srli_epi64(w, 1);
    __m512i k = _mm512_setzero_si512();
    for (int t = 0; t < thresholdCount; ++t) {
      __mmask8 ge = _mm512_cmpge_epu64_mask(u, _mm512_set1_epi64(static_cast<long long>(thresholds[t])));
      k = _mm512_mask_add_epi64(k, ge, k, one);
    }
    __mmask8 neg = _mm512_test_epi64_mask(w, one) & _mm512_test_epi64_mask(k, k);
    for (std::size_t j = 0; j < count; ++j) {
      __m512i q = _mm512_set1_epi64(static_cast<long long>(moduli[j]));
      __m512i v = _mm512_mask_sub_epi64(k, neg, q, k);
      _mm512_storeu_si512(rows + j * stride + i, v);
    }
  }
}

KESTROVA_AVX512 void reduceRowAvx512(const std::uint64_t* x, std::size_t n, std::uint64_t q, std::uint64_t* r)
{
  const __m512i Q = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512d invq = _mm512_set1_pd(1.0 / static_cast<double>(q));
  for (std::size_t i = 0; i < n; i += 8)
    _mm512_storeu_si512(r + i, reduce64(_mm512_loadu_si512(x + i), Q, invq));
}

KESTROVA_AVX512 void reduceSignedRowAvx512(const std::uint64_t* x, const std::uint64_t* negative, std::size_t n,
                                           std::uint64_t q, std::uint64_t* r)
{
  const __m512i Q = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512d invq = _mm512_set1_pd(1.0 / static_cast<double>(q));
  const __m512i zero = _mm512_setzero_si512();
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i red = reduce64(_mm512_loadu_si512(x + i), Q, invq);
    __mmask8 flip = _mm512_cmpneq_epu64_mask(_mm512_loadu_si512(negative + i), zero) &
                    _mm512_cmpneq_epu64_mask(red, zero);
    _mm512_storeu_si512(r + i, _mm512_mask_sub_epi64(red, flip, Q, red));
  }
}

KESTROVA_AVX512 void centreLiftRowAvx512(const std::uint64_t* d, std::size_t n, std::uint64_t qj, std::uint64_t qr,
                                         std::uint64_t* r)
{
  const __m512i Q = _mm512_set1_epi64(static_cast<long long>(qr));
  const __m512d invq = _mm512_set1_pd(1.0 / static_cast<double>(qr));
  const __m512i half = _mm512_set1_epi64(static_cast<long long>(qj >> 1));
  const std::uint64_t qjMod = qj % qr;
  const __m512i adj = _mm512_set1_epi64(static_cast<long long>(qr - qjMod)); // -qj mod qr (qjMod != 0)
  const bool small = qj < qr;
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i x = _mm512_loadu_si512(d + i);
    __m512i red = small ? x : reduce64(x, Q, invq);
    __mmask8 upper = _mm512_cmpgt_epu64_mask(x, half);
    __m512i v = _mm512_mask_add_epi64(red, upper, red, adj);
    _mm512_storeu_si512(r + i, _mm512_min_epu64(v, _mm512_sub_epi64(v, Q)));
  }
}

namespace {
/// The constants of WordsMod::reduce for one prime q < 2^61.
struct WordsMod
{
  __m512i q, q2, q4, c, cq;
  __m512d invq;

  KESTROVA_AVX512 explicit WordsMod(std::uint64_t qv)
  {
    const std::uint64_t cv = static_cast<std::uint64_t>((static_cast<unsigned __int128>(1) << 64) % qv);
    q = _mm512_set1_epi64(static_cast<long long>(qv));
    q2 = _mm512_set1_epi64(static_cast<long long>(2 * qv));
    q4 = _mm512_set1_epi64(static_cast<long long>(4 * qv));
    c = _mm512_set1_epi64(static_cast<long long>(cv));
    cq = _mm512_set1_epi64(static_cast<long long>((static_cast<unsigned __int128>(cv) << 64) / qv));
    invq = _mm512_set1_pd(1.0 / static_cast<double>(qv));
  }

  /// (hi 2^64 + lo) mod q in [0, q): hi 2^64 mod q in [0, 4q) (the Shoup product takes any 64-bit word), plus
  /// lo mod q, below 5q < 2^64.
  KESTROVA_AVX512 inline __m512i reduce(__m512i hi, __m512i lo) const
  {
    __m512i s = _mm512_add_epi64(mulShoupLazy64(hi, c, cq, q), reduce64(lo, q, invq));
    s = _mm512_min_epu64(s, _mm512_sub_epi64(s, q4));
    s = _mm512_min_epu64(s, _mm512_sub_epi64(s, q2));
    return _mm512_min_epu64(s, _mm512_sub_epi64(s, q));
  }
};

KESTROVA_IFMA void macCombineRows64Ifma(const std::uint64_t* const* src, const std::uint64_t* const* k0,
                                        const std::uint64_t* const* k1, std::size_t count, std::size_t n,
                                        std::uint64_t q, std::uint64_t* out0, std::uint64_t* out1);
} // namespace

KESTROVA_AVX512 void combineRow64Avx512(const std::uint64_t* lo, const std::uint64_t* hi, std::size_t n, std::uint64_t q,
                                        std::uint64_t* out)
{
  const WordsMod m(q);
  for (std::size_t i = 0; i < n; i += 8)
    _mm512_storeu_si512(out + i, m.reduce(_mm512_loadu_si512(hi + i), _mm512_loadu_si512(lo + i)));
}

KESTROVA_AVX512 void macCombineRows64Avx512(const std::uint64_t* const* src, const std::uint64_t* const* k0,
                                            const std::uint64_t* const* k1, std::size_t count, std::size_t n,
                                            std::uint64_t q, std::uint64_t* out0, std::uint64_t* out1)
{
  if (useIfmaWide()) {
    macCombineRows64Ifma(src, k0, k1, count, n, q, out0, out1);
    return;
  }
  const WordsMod m(q);
  const __m512i one = _mm512_set1_epi64(1);
  for (std::size_t i = 0; i < n; i += 8) {
    // The two sums as (hi, lo) words in registers over the terms, then reduced once.
    __m512i lo[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    __m512i hi[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    for (std::size_t j = 0; j < count; ++j) {
      const __m512i s = _mm512_loadu_si512(src[j] + i);
      for (int k = 0; k < 2; ++k) {
        const __m512i a = _mm512_loadu_si512((k == 0 ? k0[j] : k1[j]) + i);
        const __m512i pl = _mm512_mullo_epi64(s, a);
        lo[k] = _mm512_add_epi64(lo[k], pl);
        hi[k] = _mm512_add_epi64(hi[k], mulHi64(s, a));
        hi[k] = _mm512_mask_add_epi64(hi[k], _mm512_cmplt_epu64_mask(lo[k], pl), hi[k], one);
      }
    }
    _mm512_storeu_si512(out0 + i, m.reduce(hi[0], lo[0]));
    _mm512_storeu_si512(out1 + i, m.reduce(hi[1], lo[1]));
  }
}

KESTROVA_AVX512 void subMulRowAvx512(std::uint64_t* row, const std::uint64_t* tmp, std::size_t n, std::uint64_t q,
                                     std::uint64_t w, std::uint64_t wq64, const std::uint64_t* base, std::uint64_t* out)
{
  const __m512i Q = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i W = _mm512_set1_epi64(static_cast<long long>(w));
  const __m512i Wq = _mm512_set1_epi64(static_cast<long long>(wq64));
  if (!out)
    out = row;
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i x = _mm512_sub_epi64(_mm512_add_epi64(_mm512_loadu_si512(row + i), Q), _mm512_loadu_si512(tmp + i));
    __m512i r = mulShoup64(x, W, Wq, Q);
    if (base) {
      r = _mm512_add_epi64(r, _mm512_loadu_si512(base + i));
      r = _mm512_min_epu64(r, _mm512_sub_epi64(r, Q));
    }
    _mm512_storeu_si512(out + i, r);
  }
}

KESTROVA_AVX512 void mulRow64Avx512(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q,
                                    std::uint64_t* r)
{
  const Mont c = montConsts(q);
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i hi, lo;
    mulWide(_mm512_loadu_si512(a + i), mulShoup64(_mm512_loadu_si512(b + i), c.r, c.rq, c.q), hi, lo);
    _mm512_storeu_si512(r + i, redc(hi, lo, c));
  }
}

KESTROVA_AVX512 void mulAddRow64Avx512(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q,
                                       std::uint64_t* r)
{
  const Mont c = montConsts(q);
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i hi, lo;
    mulWide(_mm512_loadu_si512(a + i), mulShoup64(_mm512_loadu_si512(b + i), c.r, c.rq, c.q), hi, lo);
    __m512i s = _mm512_add_epi64(_mm512_loadu_si512(r + i), redc(hi, lo, c));
    _mm512_storeu_si512(r + i, _mm512_min_epu64(s, _mm512_sub_epi64(s, c.q)));
  }
}

KESTROVA_AVX512 void tensorRow64Avx512(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0,
                                       const std::uint64_t* b1, std::size_t n, std::uint64_t q, std::uint64_t* r0,
                                       std::uint64_t* r1, std::uint64_t* r2)
{
  const Mont c = montConsts(q);
  for (std::size_t i = 0; i < n; i += 8) {
    const __m512i x0 = _mm512_loadu_si512(a0 + i), x1 = _mm512_loadu_si512(a1 + i);
    const __m512i y0 = mulShoup64(_mm512_loadu_si512(b0 + i), c.r, c.rq, c.q);
    const __m512i y1 = mulShoup64(_mm512_loadu_si512(b1 + i), c.r, c.rq, c.q);
    __m512i hi, lo, h2, l2;
    mulWide(x0, y0, hi, lo);
    _mm512_storeu_si512(r0 + i, redc(hi, lo, c));
    mulWide(x1, y1, hi, lo);
    _mm512_storeu_si512(r2 + i, redc(hi, lo, c));
    // x0 y1 + x1 y0 < 2 q^2 < q 2^64: one reduction of the sum.
    mulWide(x0, y1, hi, lo);
    mulWide(x1, y0, h2, l2);
    add128(hi, lo, h2, l2);
    _mm512_storeu_si512(r1 + i, redc(hi, lo, c));
  }
}

namespace {

/// Montgomery arithmetic as in Mont, with the products formed by 52-bit multiply-adds (IFMA) instead of
/// 32 x 32-bit products: operands below 2^63 split as x = x0 + 2^52 x1 (IFMA reads only the low 52 bits of
/// x, so x0 needs no mask), and 128-bit values held as three 52-bit-aligned limbs.
struct MontIfma
{
  __m512i q, q1, qinv, r, rq;
};

KESTROVA_IFMA inline MontIfma montIfmaConsts(std::uint64_t q)
{
  const Mont c = montConsts(q);
  return {c.q, _mm512_set1_epi64(static_cast<long long>(q >> 52)), c.qinv, c.r, c.rq};
}

/// Adds x * y (x = x0 + 2^52 x1, y = y0 + 2^52 y1, x1 and y1 below 2^12) to the limbs: l0 += lo52(x0 y0),
/// l1 += hi52(x0 y0) + lo52(x0 y1) + lo52(x1 y0), l2 += hi52(x0 y1) + hi52(x1 y0) + x1 y1.
KESTROVA_IFMA inline void macLimbs(__m512i x, __m512i x1, __m512i y, __m512i y1, __m512i& l0, __m512i& l1,
                                   __m512i& l2)
{
  l0 = _mm512_madd52lo_epu64(l0, x, y);
  l1 = _mm512_madd52hi_epu64(l1, x, y);
  l1 = _mm512_madd52lo_epu64(l1, x, y1);
  l1 = _mm512_madd52lo_epu64(l1, x1, y);
  l2 = _mm512_madd52hi_epu64(l2, x, y1);
  l2 = _mm512_madd52hi_epu64(l2, x1, y);
  l2 = _mm512_madd52lo_epu64(l2, x1, y1);
}

/// The limbs l0 + 2^52 l1 + 2^104 l2 (l0 < 2^52, value below 2^128) as (hi, lo) words: l0 has no bit at
/// 52 or above, so the low word takes no carry.
KESTROVA_IFMA inline void limbsToWords(__m512i l0, __m512i l1, __m512i l2, __m512i& hi, __m512i& lo)
{
  lo = _mm512_add_epi64(l0, _mm512_slli_epi64(l1, 52));
  hi = _mm512_add_epi64(_mm512_srli_epi64(l1, 12), _mm512_slli_epi64(l2, 40));
}

/// (hi 2^64 + lo) / 2^64 mod q in [0, q) for hi 2^64 + lo < q 2^64, as redc, with hi64(m q) from six
/// multiply-adds: the low limb of m q stays below 2^52 and carries nothing into the high word.
KESTROVA_IFMA inline __m512i redcIfma(__m512i hi, __m512i lo, const MontIfma& c)
{
  const __m512i zero = _mm512_setzero_si512();
  __m512i m = _mm512_mullo_epi64(lo, c.qinv);
  __m512i m1 = _mm512_srli_epi64(m, 52);
  __m512i l1 = _mm512_madd52hi_epu64(zero, m, c.q);
  l1 = _mm512_madd52lo_epu64(l1, m, c.q1);
  l1 = _mm512_madd52lo_epu64(l1, m1, c.q);
  __m512i l2 = _mm512_madd52hi_epu64(zero, m, c.q1);
  l2 = _mm512_madd52hi_epu64(l2, m1, c.q);
  l2 = _mm512_madd52lo_epu64(l2, m1, c.q1);
  __m512i t = _mm512_add_epi64(_mm512_srli_epi64(l1, 12), _mm512_slli_epi64(l2, 40));
  __mmask8 neg = _mm512_cmplt_epu64_mask(hi, t);
  __m512i r = _mm512_sub_epi64(hi, t);
  return _mm512_mask_add_epi64(r, neg, r, c.q);
}

/// x y / 2^64 mod q in [0, q) for x < q and y < 4q (q < 2^61, so x y < q 2^64).
KESTROVA_IFMA inline __m512i montMulIfma(__m512i x, __m512i y, const MontIfma& c)
{
  const __m512i zero = _mm512_setzero_si512();
  __m512i l0 = zero, l1 = zero, l2 = zero, hi, lo;
  macLimbs(x, _mm512_srli_epi64(x, 52), y, _mm512_srli_epi64(y, 52), l0, l1, l2);
  limbsToWords(l0, l1, l2, hi, lo);
  return redcIfma(hi, lo, c);
}

/// Barrett reduction of 128-bit values held as 52-bit-aligned limbs, for primes q in (2^52, 2^61): the
/// quotient estimate e = floor(A mu / 2^104), A = floor(x / 2^52) (below 2^70, as the limbs l1 + 2^52 l2) and
/// mu = floor(2^156 / q) = mu0 + 2^52 mu1 (mu1 below 2^52 as q > 2^52), from four multiply-adds; no operand
/// needs a Montgomery form, so a product costs no conversion.
struct BarrettIfma
{
  __m512i q, q2, q4, mu0, mu1;
};

inline bool barrettIfmaTakes(std::uint64_t q)
{
  return q > (std::uint64_t(1) << 52);
}

KESTROVA_IFMA inline BarrettIfma barrettIfmaConsts(std::uint64_t q)
{
  // 2^156 / q = 2^56 (a q + rem) / q with a = floor(2^100 / q) and rem below q < 2^61.
  const unsigned __int128 p100 = static_cast<unsigned __int128>(1) << 100;
  const unsigned __int128 a = p100 / q, rem = p100 % q;
  const unsigned __int128 mu = (a << 56) + (rem << 56) / q;
  const std::uint64_t mask = (std::uint64_t(1) << 52) - 1;
  return {_mm512_set1_epi64(static_cast<long long>(q)), _mm512_set1_epi64(static_cast<long long>(2 * q)),
          _mm512_set1_epi64(static_cast<long long>(4 * q)),
          _mm512_set1_epi64(static_cast<long long>(static_cast<std::uint64_t>(mu) & mask)),
          _mm512_set1_epi64(static_cast<long long>(static_cast<std::uint64_t>(mu >> 52)))};
}

/// x mod q in [0, q) for x = l0 + 2^52 l1 + 2^104 l2 below 2q^2 (l0 below 2^53, l1 below 2^63, l2 below
/// 2^52). With l1 split at 52 bits into A's limbs, e lies within 4 of A 2^52 / q from below (three dropped
/// fractions and mu's truncation), so x - e q lies in [0, 4q + l0) within [0, 6q), below 2^64.
KESTROVA_IFMA inline __m512i barrettLimbs(__m512i l0, __m512i l1, __m512i l2, const BarrettIfma& c)
{
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi64((1LL << 52) - 1);
  const __m512i xlo = _mm512_add_epi64(l0, _mm512_slli_epi64(l1, 52)); // x mod 2^64
  const __m512i a1 = _mm512_add_epi64(l2, _mm512_srli_epi64(l1, 52));
  const __m512i a0 = _mm512_and_si512(l1, mask);
  // e = a1 mu1 (below 2^71: its low word from both halves) + hi52(a0 mu1) + hi52(a1 mu0).
  __m512i e = _mm512_slli_epi64(_mm512_madd52hi_epu64(zero, a1, c.mu1), 52);
  e = _mm512_madd52lo_epu64(e, a1, c.mu1);
  e = _mm512_madd52hi_epu64(e, a0, c.mu1);
  e = _mm512_madd52hi_epu64(e, a1, c.mu0);
  __m512i r = _mm512_sub_epi64(xlo, _mm512_mullo_epi64(e, c.q));
  r = _mm512_min_epu64(r, _mm512_sub_epi64(r, c.q4));
  r = _mm512_min_epu64(r, _mm512_sub_epi64(r, c.q2));
  return _mm512_min_epu64(r, _mm512_sub_epi64(r, c.q));
}

/// x y mod q in [0, q) for x, y < q, q in (2^52, 2^61).
KESTROVA_IFMA inline __m512i mulBarrettIfma(__m512i x, __m512i y, const BarrettIfma& c)
{
  const __m512i zero = _mm512_setzero_si512();
  __m512i l0 = zero, l1 = zero, l2 = zero;
  macLimbs(x, _mm512_srli_epi64(x, 52), y, _mm512_srli_epi64(y, 52), l0, l1, l2);
  return barrettLimbs(l0, l1, l2, c);
}

} // namespace

KESTROVA_IFMA void mulRow64Ifma(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q,
                                std::uint64_t* r)
{
  if (barrettIfmaTakes(q)) {
    const BarrettIfma c = barrettIfmaConsts(q);
    for (std::size_t i = 0; i < n; i += 8)
      _mm512_storeu_si512(r + i, mulBarrettIfma(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i), c));
    return;
  }
  const MontIfma c = montIfmaConsts(q);
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i y = mulShoupLazy64(_mm512_loadu_si512(b + i), c.r, c.rq, c.q); // b 2^64 mod q, in [0, 4q)
    _mm512_storeu_si512(r + i, montMulIfma(_mm512_loadu_si512(a + i), y, c));
  }
}

KESTROVA_IFMA void mulAddRow64Ifma(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q,
                                   std::uint64_t* r)
{
  if (barrettIfmaTakes(q)) {
    const BarrettIfma c = barrettIfmaConsts(q);
    for (std::size_t i = 0; i < n; i += 8) {
      __m512i p = mulBarrettIfma(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i), c);
      __m512i s = _mm512_add_epi64(_mm512_loadu_si512(r + i), p);
      _mm512_storeu_si512(r + i, _mm512_min_epu64(s, _mm512_sub_epi64(s, c.q)));
    }
    return;
  }
  const MontIfma c = montIfmaConsts(q);
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i y = mulShoupLazy64(_mm512_loadu_si512(b + i), c.r, c.rq, c.q);
    __m512i s = _mm512_add_epi64(_mm512_loadu_si512(r + i), montMulIfma(_mm512_loadu_si512(a + i), y, c));
    _mm512_storeu_si512(r + i, _mm512_min_epu64(s, _mm512_sub_epi64(s, c.q)));
  }
}

KESTROVA_IFMA void tensorRow64Ifma(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0,
                                   const std::uint64_t* b1, std::size_t n, std::uint64_t q, std::uint64_t* r0,
                                   std::uint64_t* r1, std::uint64_t* r2)
{
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi64((1LL << 52) - 1);
  if (barrettIfmaTakes(q)) {
    const BarrettIfma c = barrettIfmaConsts(q);
    for (std::size_t i = 0; i < n; i += 8) {
      const __m512i x0 = _mm512_loadu_si512(a0 + i), x1 = _mm512_loadu_si512(a1 + i);
      const __m512i y0 = _mm512_loadu_si512(b0 + i), y1 = _mm512_loadu_si512(b1 + i);
      const __m512i x0h = _mm512_srli_epi64(x0, 52), x1h = _mm512_srli_epi64(x1, 52);
      const __m512i y0h = _mm512_srli_epi64(y0, 52), y1h = _mm512_srli_epi64(y1, 52);
      __m512i l0 = zero, l1 = zero, l2 = zero;
      macLimbs(x0, x0h, y0, y0h, l0, l1, l2);
      _mm512_storeu_si512(r0 + i, barrettLimbs(l0, l1, l2, c));
      l0 = l1 = l2 = zero;
      macLimbs(x1, x1h, y1, y1h, l0, l1, l2);
      _mm512_storeu_si512(r2 + i, barrettLimbs(l0, l1, l2, c));
      // x0 y1 + x1 y0 < 2 q^2 in the same limbs (l0 below 2^53).
      l0 = l1 = l2 = zero;
      macLimbs(x0, x0h, y1, y1h, l0, l1, l2);
      macLimbs(x1, x1h, y0, y0h, l0, l1, l2);
      _mm512_storeu_si512(r1 + i, barrettLimbs(l0, l1, l2, c));
    }
    return;
  }
  const MontIfma c = montIfmaConsts(q);
  for (std::size_t i = 0; i < n; i += 8) {
    const __m512i x0 = _mm512_loadu_si512(a0 + i), x1 = _mm512_loadu_si512(a1 + i);
    // b 2^64 mod q in [0, 4q): the products stay below 4 q^2, their sum below 8 q^2 < q 2^64.
    const __m512i y0 = mulShoupLazy64(_mm512_loadu_si512(b0 + i), c.r, c.rq, c.q);
    const __m512i y1 = mulShoupLazy64(_mm512_loadu_si512(b1 + i), c.r, c.rq, c.q);
    const __m512i x0h = _mm512_srli_epi64(x0, 52), x1h = _mm512_srli_epi64(x1, 52);
    const __m512i y0h = _mm512_srli_epi64(y0, 52), y1h = _mm512_srli_epi64(y1, 52);
    __m512i l0 = zero, l1 = zero, l2 = zero, hi, lo;
    macLimbs(x0, x0h, y0, y0h, l0, l1, l2);
    limbsToWords(l0, l1, l2, hi, lo);
    _mm512_storeu_si512(r0 + i, redcIfma(hi, lo, c));
    l0 = l1 = l2 = zero;
    macLimbs(x1, x1h, y1, y1h, l0, l1, l2);
    limbsToWords(l0, l1, l2, hi, lo);
    _mm512_storeu_si512(r2 + i, redcIfma(hi, lo, c));
    // x0 y1 + x1 y0 accumulated in the same limbs; the low limb (below 2^53) carries into the middle one.
    l0 = l1 = l2 = zero;
    macLimbs(x0, x0h, y1, y1h, l0, l1, l2);
    macLimbs(x1, x1h, y0, y0h, l0, l1, l2);
    l1 = _mm512_add_epi64(l1, _mm512_srli_epi64(l0, 52));
    limbsToWords(_mm512_and_si512(l0, mask), l1, l2, hi, lo);
    _mm512_storeu_si512(r1 + i, redcIfma(hi, lo, c));
  }
}

namespace {
/// macRow64Avx512 with the products formed by 52-bit multiply-adds: the same 128-bit sums for any words
/// below 2^61.
KESTROVA_IFMA void macRow64IfmaProducts(const std::uint64_t* src, const std::uint64_t* k0, const std::uint64_t* k1,
                                        std::size_t n, std::uint64_t* lo0, std::uint64_t* hi0, std::uint64_t* lo1,
                                        std::uint64_t* hi1)
{
  const __m512i zero = _mm512_setzero_si512();
  for (std::size_t i = 0; i < n; i += 8) {
    const __m512i s = _mm512_loadu_si512(src + i);
    const __m512i sh = _mm512_srli_epi64(s, 52);
    for (int k = 0; k < 2; ++k) {
      const std::uint64_t* key = k == 0 ? k0 : k1;
      std::uint64_t* lo = k == 0 ? lo0 : lo1;
      std::uint64_t* hi = k == 0 ? hi0 : hi1;
      const __m512i a = _mm512_loadu_si512(key + i);
      __m512i l0 = zero, l1 = zero, l2 = zero, ph, pl;
      macLimbs(s, sh, a, _mm512_srli_epi64(a, 52), l0, l1, l2);
      limbsToWords(l0, l1, l2, ph, pl);
      addToRows128(lo + i, hi + i, ph, pl);
    }
  }
}
} // namespace

namespace {
/// macCombineRows64Avx512 with the products from 52-bit multiply-adds: each sum kept as three 52-bit-aligned
/// limbs in registers over the terms (the limbs take up to 2^12 terms without overflow), made into (hi, lo)
/// words once and reduced.
KESTROVA_IFMA void macCombineRows64Ifma(const std::uint64_t* const* src, const std::uint64_t* const* k0,
                                        const std::uint64_t* const* k1, std::size_t count, std::size_t n,
                                        std::uint64_t q, std::uint64_t* out0, std::uint64_t* out1)
{
  const WordsMod m(q);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi64(1);
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i l0[2] = {zero, zero}, l1[2] = {zero, zero}, l2[2] = {zero, zero};
    for (std::size_t j = 0; j < count; ++j) {
      const __m512i s = _mm512_loadu_si512(src[j] + i);
      const __m512i sh = _mm512_srli_epi64(s, 52);
      for (int k = 0; k < 2; ++k) {
        const __m512i a = _mm512_loadu_si512((k == 0 ? k0[j] : k1[j]) + i);
        macLimbs(s, sh, a, _mm512_srli_epi64(a, 52), l0[k], l1[k], l2[k]);
      }
    }
    std::uint64_t* out[2] = {out0, out1};
    for (int k = 0; k < 2; ++k) {
      // l0 + 2^52 l1 + 2^104 l2 with l0 of up to 64 bits: the low word's carry goes into the high word.
      const __m512i lo = _mm512_add_epi64(l0[k], _mm512_slli_epi64(l1[k], 52));
      __m512i hi = _mm512_add_epi64(_mm512_srli_epi64(l1[k], 12), _mm512_slli_epi64(l2[k], 40));
      hi = _mm512_mask_add_epi64(hi, _mm512_cmplt_epu64_mask(lo, l0[k]), hi, one);
      _mm512_storeu_si512(out[k] + i, m.reduce(hi, lo));
    }
  }
}
} // namespace

KESTROVA_IFMA void combineRowIfma(const std::uint64_t* lo, const std::uint64_t* hi, std::size_t n, std::uint64_t q,
                                  std::uint64_t* out)
{
  const ModConsts c = modConsts(q);
  const __m512i c52 = _mm512_set1_epi64(static_cast<long long>((std::uint64_t(1) << 52) % q));
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i h = reduce64(_mm512_loadu_si512(hi + i), c.q, c.invq);
    __m512i l = reduce64(_mm512_loadu_si512(lo + i), c.q, c.invq);
    _mm512_storeu_si512(out + i, addMod(mulMod(h, c52, c), l, c.q));
  }
}

KESTROVA_AVX512 void liftSubRowAvx512(const std::uint64_t* last, std::size_t n, std::uint64_t p, std::uint64_t q,
                                      std::uint64_t sub, std::uint64_t* out)
{
  const __m512i Q = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512d invq = _mm512_set1_pd(1.0 / static_cast<double>(q));
  const __m512i negSub = _mm512_set1_epi64(static_cast<long long>(q - sub));
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i x = _mm512_loadu_si512(last + i);
    __m512i r = p < q ? x : reduce64(x, Q, invq);
    __m512i v = _mm512_add_epi64(r, negSub);
    _mm512_storeu_si512(out + i, _mm512_min_epu64(v, _mm512_sub_epi64(v, Q)));
  }
}

KESTROVA_IFMA void subMulRowIfma(std::uint64_t* row, const std::uint64_t* tmp, std::size_t n, std::uint64_t q,
                                 std::uint64_t w, std::uint64_t wq52, const std::uint64_t* base, std::uint64_t* out)
{
  if (!out)
    out = row;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi64((1LL << 52) - 1);
  const __m512i Q = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i W = _mm512_set1_epi64(static_cast<long long>(w));
  const __m512i Wq = _mm512_set1_epi64(static_cast<long long>(wq52));
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i x = _mm512_sub_epi64(_mm512_add_epi64(_mm512_loadu_si512(row + i), Q), _mm512_loadu_si512(tmp + i));
    __m512i qhat = _mm512_madd52hi_epu64(zero, x, Wq);
    __m512i r = _mm512_and_si512(
      _mm512_sub_epi64(_mm512_madd52lo_epu64(zero, x, W), _mm512_madd52lo_epu64(zero, qhat, Q)), mask);
    r = _mm512_min_epu64(r, _mm512_sub_epi64(r, Q));
    if (base) {
      r = _mm512_add_epi64(r, _mm512_loadu_si512(base + i));
      r = _mm512_min_epu64(r, _mm512_sub_epi64(r, Q));
    }
    _mm512_storeu_si512(out + i, r);
  }
}

KESTROVA_IFMA void mulRowIfma(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q,
                              std::uint64_t* r)
{
  const ModConsts c = modConsts(q);
  for (std::size_t i = 0; i < n; i += 8)
    _mm512_storeu_si512(r + i, mulMod(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i), c));
}

KESTROVA_IFMA void mulAddRowIfma(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q,
                                 std::uint64_t* r)
{
  const ModConsts c = modConsts(q);
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i p = mulMod(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i), c);
    _mm512_storeu_si512(r + i, addMod(_mm512_loadu_si512(r + i), p, c.q));
  }
}

KESTROVA_IFMA void tensorRowIfma(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0,
                                 const std::uint64_t* b1, std::size_t n, std::uint64_t q, std::uint64_t* r0,
                                 std::uint64_t* r1, std::uint64_t* r2)
{
  const ModConsts c = modConsts(q);
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i x0 = _mm512_loadu_si512(a0 + i), x1 = _mm512_loadu_si512(a1 + i);
    __m512i y0 = _mm512_loadu_si512(b0 + i), y1 = _mm512_loadu_si512(b1 + i);
    _mm512_storeu_si512(r0 + i, mulMod(x0, y0, c));
    _mm512_storeu_si512(r1 + i, addMod(mulMod(x0, y1, c), mulMod(x1, y0, c), c.q));
    _mm512_storeu_si512(r2 + i, mulMod(x1, y1, c));
  }
}

KESTROVA_IFMA void macRowIfma(const std::uint64_t* src, const std::uint64_t* k0, const std::uint64_t* k1, std::size_t n,
                              std::uint64_t* lo0, std::uint64_t* hi0, std::uint64_t* lo1, std::uint64_t* hi1)
{
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i s = _mm512_loadu_si512(src + i);
    __m512i a = _mm512_loadu_si512(k0 + i);
    __m512i b = _mm512_loadu_si512(k1 + i);
    _mm512_storeu_si512(lo0 + i, _mm512_madd52lo_epu64(_mm512_loadu_si512(lo0 + i), s, a));
    _mm512_storeu_si512(hi0 + i, _mm512_madd52hi_epu64(_mm512_loadu_si512(hi0 + i), s, a));
    _mm512_storeu_si512(lo1 + i, _mm512_madd52lo_epu64(_mm512_loadu_si512(lo1 + i), s, b));
    _mm512_storeu_si512(hi1 + i, _mm512_madd52hi_epu64(_mm512_loadu_si512(hi1 + i), s, b));
  }
}

KESTROVA_IFMA void macCombineRowsIfma(const std::uint64_t* const* src, const std::uint64_t* const* k0,
                                      const std::uint64_t* const* k1, std::size_t count, std::size_t n, std::uint64_t q,
                                      std::uint64_t* out0, std::uint64_t* out1)
{
  const ModConsts c = modConsts(q);
  const __m512i c52 = _mm512_set1_epi64(static_cast<long long>((std::uint64_t(1) << 52) % q));
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i lo0 = _mm512_setzero_si512(), hi0 = lo0, lo1 = lo0, hi1 = lo0;
    for (std::size_t j = 0; j < count; ++j) {
      const __m512i s = _mm512_loadu_si512(src[j] + i);
      const __m512i a = _mm512_loadu_si512(k0[j] + i);
      const __m512i b = _mm512_loadu_si512(k1[j] + i);
      lo0 = _mm512_madd52lo_epu64(lo0, s, a);
      hi0 = _mm512_madd52hi_epu64(hi0, s, a);
      lo1 = _mm512_madd52lo_epu64(lo1, s, b);
      hi1 = _mm512_madd52hi_epu64(hi1, s, b);
    }
    _mm512_storeu_si512(out0 + i, addMod(mulMod(reduce64(hi0, c.q, c.invq), c52, c), reduce64(lo0, c.q, c.invq), c.q));
    _mm512_storeu_si512(out1 + i, addMod(mulMod(reduce64(hi1, c.q, c.invq), c52, c), reduce64(lo1, c.q, c.invq), c.q));
  }
}

#else

void convertRowAvx512(const std::uint64_t*, std::size_t, std::size_t, const std::uint64_t*, const std::uint64_t*,
                      const std::uint64_t*, const std::uint64_t*, std::uint64_t, std::uint64_t*)
{
}
void reduceRowAvx512(const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t*) {}
void reduceSignedRowAvx512(const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t*) {}
void mulAddShoupRowAvx512(const std::uint64_t*, const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t,
                          std::uint64_t*)
{
}
void mulAddShoupRowAvx512(const std::uint64_t*, const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t,
                          const std::uint64_t*, std::uint64_t*)
{
}
void gaussianRowsAvx512(const std::uint64_t*, std::size_t, const std::uint64_t*, int, const std::uint64_t*,
                        std::size_t, std::uint64_t*, std::size_t)
{
}
void macRow64Avx512(const std::uint64_t*, const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t*,
                    std::uint64_t*, std::uint64_t*, std::uint64_t*)
{
}
void liftSubRowAvx512(const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t*) {}
void combineRow64Avx512(const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t*) {}
void macCombineRows64Avx512(const std::uint64_t* const*, const std::uint64_t* const*, const std::uint64_t* const*,
                            std::size_t, std::size_t, std::uint64_t, std::uint64_t*, std::uint64_t*)
{
}
void mulRow64Avx512(const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t*) {}
void mulAddRow64Avx512(const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t*) {}
void tensorRow64Avx512(const std::uint64_t*, const std::uint64_t*, const std::uint64_t*, const std::uint64_t*,
                       std::size_t, std::uint64_t, std::uint64_t*, std::uint64_t*, std::uint64_t*)
{
}
void subMulRowAvx512(std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t, std::uint64_t,
                     const std::uint64_t*, std::uint64_t*)
{
}
void subMulRowIfma(std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t, std::uint64_t,
                   const std::uint64_t*, std::uint64_t*)
{
}
void centreLiftRowAvx512(const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t, std::uint64_t*) {}
void combineRowIfma(const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t*) {}
void macCombineRowsIfma(const std::uint64_t* const*, const std::uint64_t* const*, const std::uint64_t* const*,
                        std::size_t, std::size_t, std::uint64_t, std::uint64_t*, std::uint64_t*)
{
}
void mulRowIfma(const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t*) {}
void mulAddRowIfma(const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t*) {}
void tensorRowIfma(const std::uint64_t*, const std::uint64_t*, const std::uint64_t*, const std::uint64_t*, std::size_t,
                   std::uint64_t, std::uint64_t*, std::uint64_t*, std::uint64_t*)
{
}
void macRowIfma(const std::uint64_t*, const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t*,
                std::uint64_t*, std::uint64_t*, std::uint64_t*)
{
}
void mulRow64Ifma(const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t*) {}
void mulAddRow64Ifma(const std::uint64_t*, const std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t*) {}
void tensorRow64Ifma(const std::uint64_t*, const std::uint64_t*, const std::uint64_t*, const std::uint64_t*,
                     std::size_t, std::uint64_t, std::uint64_t*, std::uint64_t*, std::uint64_t*)
{
}

#endif

} // namespace kestrova::rlwe::detail
