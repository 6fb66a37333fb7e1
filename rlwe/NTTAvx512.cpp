// AVX-512 IFMA kernels of the negacyclic NTT for primes below 2^50. The functions carry their own
// target attribute, so the rest of the engine stays portable; they are called only after a run-time
// CPU check. Lanes hold values below 4q < 2^52, and multiplications by twiddles use the 52-bit Shoup
// form: qhat = hi52(x * w'), r = lo52(x * w) - lo52(qhat * q), with w' = floor(w * 2^52 / q).

#include "rlwe/NTT.h"
#include "rlwe/NTTKernels.h"

#include <immintrin.h>

#define KESTROVA_IFMA __attribute__((target("avx512f,avx512ifma,avx512dq,avx512vl,avx512bw")))

namespace kestrova::rlwe::detail {

bool cpuHasIfma()
{
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  }();
  return has;
#else
  return false;
#endif
}

#if defined(__x86_64__)

namespace {

KESTROVA_IFMA inline __m512i mulShoup52(__m512i x, __m512i w, __m512i wq, __m512i q)
{
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi64((1LL << 52) - 1);
  __m512i qhat = _mm512_madd52hi_epu64(zero, x, wq);
  __m512i lo = _mm512_madd52lo_epu64(zero, x, w);
  __m512i sub = _mm512_madd52lo_epu64(zero, qhat, q);
  return _mm512_and_si512(_mm512_sub_epi64(lo, sub), mask);
}

/// v - m when v >= m, else v (values far below 2^63).
KESTROVA_IFMA inline __m512i condSub(__m512i v, __m512i m)
{
  return _mm512_min_epu64(v, _mm512_sub_epi64(v, m));
}

/// Cooley-Tukey butterfly with lazy ranges: X, Y in [0, 4q) -> X + WY, X - WY + 2q in [0, 4q).
KESTROVA_IFMA inline void ctButterfly(__m512i& X, __m512i& Y, __m512i W, __m512i Wq, __m512i q, __m512i q2)
{
  X = condSub(X, q2);
  __m512i T = mulShoup52(Y, W, Wq, q);
  Y = _mm512_add_epi64(_mm512_sub_epi64(X, T), q2);
  X = _mm512_add_epi64(X, T);
}

/// Gentleman-Sande butterfly: U, V in [0, 2q) -> U + V, (U - V + 2q) W, both in [0, 2q).
KESTROVA_IFMA inline void gsButterfly(__m512i& X, __m512i& Y, __m512i W, __m512i Wq, __m512i q, __m512i q2)
{
  __m512i s = condSub(_mm512_add_epi64(X, Y), q2);
  __m512i d = _mm512_add_epi64(_mm512_sub_epi64(X, Y), q2);
  Y = mulShoup52(d, W, Wq, q);
  X = s;
}

struct SmallStride
{
  __m512i idxX, idxY, backA, backB, wIdx;
};

KESTROVA_IFMA inline SmallStride smallStride(std::size_t t)
{
  SmallStride s;
  if (t == 4) {
    s.idxX = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
    s.idxY = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    s.backA = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
    s.backB = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    s.wIdx = _mm512_setr_epi64(0, 0, 0, 0, 1, 1, 1, 1);
  } else if (t == 2) {
    s.idxX = _mm512_setr_epi64(0, 1, 4, 5, 8, 9, 12, 13);
    s.idxY = _mm512_setr_epi64(2, 3, 6, 7, 10, 11, 14, 15);
    s.backA = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    s.backB = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    s.wIdx = _mm512_setr_epi64(0, 0, 1, 1, 2, 2, 3, 3);
  } else {
    s.idxX = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    s.idxY = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    s.backA = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
    s.backB = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    s.wIdx = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  }
  return s;
}

/// One stage with butterfly distance t < 8: each pair of vectors (16 words) holds 16 / (2t) groups.
template <bool Forward>
KESTROVA_IFMA inline void smallStage(std::uint64_t* a, std::size_t n, std::size_t t, const std::uint64_t* w,
                                     const std::uint64_t* wq, __m512i q, __m512i q2)
{
  const SmallStride s = smallStride(t);
  const std::size_t base = n / (2 * t);
  for (std::size_t k = 0; k < n; k += 16) {
    __m512i A = _mm512_loadu_si512(a + k);
    __m512i B = _mm512_loadu_si512(a + k + 8);
    __m512i X = _mm512_permutex2var_epi64(A, s.idxX, B);
    __m512i Y = _mm512_permutex2var_epi64(A, s.idxY, B);
    const std::size_t wi = base + k / (2 * t);
    __m512i W = _mm512_permutexvar_epi64(s.wIdx, _mm512_loadu_si512(w + wi));
    __m512i Wq = _mm512_permutexvar_epi64(s.wIdx, _mm512_loadu_si512(wq + wi));
    if (Forward)
      ctButterfly(X, Y, W, Wq, q, q2);
    else
      gsButterfly(X, Y, W, Wq, q, q2);
    _mm512_storeu_si512(a + k, _mm512_permutex2var_epi64(X, s.backA, Y));
    _mm512_storeu_si512(a + k + 8, _mm512_permutex2var_epi64(X, s.backB, Y));
  }
}

} // namespace

KESTROVA_IFMA void nttForwardIfma(std::uint64_t* a, const NTTTables& tables)
{
  const std::size_t n = tables.n();
  const std::uint64_t qv = tables.modulus().value();
  const __m512i q = _mm512_set1_epi64(static_cast<long long>(qv));
  const __m512i q2 = _mm512_set1_epi64(static_cast<long long>(2 * qv));
  const std::uint64_t* w = tables.root_powers52().data();
  const std::uint64_t* wq = tables.root_quotients52().data();
  std::size_t t = n;
  for (std::size_t m = 1; m < n; m <<= 1) {
    t >>= 1;
    if (t >= 8) {
      for (std::size_t i = 0; i < m; ++i) {
        const __m512i W = _mm512_set1_epi64(static_cast<long long>(w[m + i]));
        const __m512i Wq = _mm512_set1_epi64(static_cast<long long>(wq[m + i]));
        std::uint64_t* x = a + 2 * i * t;
        std::uint64_t* y = x + t;
        for (std::size_t j = 0; j < t; j += 8) {
          __m512i X = _mm512_loadu_si512(x + j);
          __m512i Y = _mm512_loadu_si512(y + j);
          ctButterfly(X, Y, W, Wq, q, q2);
          _mm512_storeu_si512(x + j, X);
          _mm512_storeu_si512(y + j, Y);
        }
      }
    } else {
      smallStage<true>(a, n, t, w, wq, q, q2);
    }
  }
  for (std::size_t i = 0; i < n; i += 8) {
    __m512i v = _mm512_loadu_si512(a + i);
    v = condSub(condSub(v, q2), q);
    _mm512_storeu_si512(a + i, v);
  }
}

KESTROVA_IFMA void nttInverseIfma(std::uint64_t* a, const NTTTables& tables)
{
  const std::size_t n = tables.n();
  const std::uint64_t qv = tables.modulus().value();
  const __m512i q = _mm512_set1_epi64(static_cast<long long>(qv));
  const __m512i q2 = _mm512_set1_epi64(static_cast<long long>(2 * qv));
  const std::uint64_t* w = tables.inv_root_powers52().data();
  const std::uint64_t* wq = tables.inv_root_quotients52().data();
  std::size_t t = 1;
  for (std::size_t m = n; m > 2; m >>= 1) {
    const std::size_t h = m >> 1;
    if (t < 8) {
      smallStage<false>(a, n, t, w, wq, q, q2);
    } else {
      for (std::size_t i = 0; i < h; ++i) {
        const __m512i W = _mm512_set1_epi64(static_cast<long long>(w[h + i]));
        const __m512i Wq = _mm512_set1_epi64(static_cast<long long>(wq[h + i]));
        std::uint64_t* x = a + 2 * i * t;
        std::uint64_t* y = x + t;
        for (std::size_t j = 0; j < t; j += 8) {
          __m512i X = _mm512_loadu_si512(x + j);
          __m512i Y = _mm512_loadu_si512(y + j);
          gsButterfly(X, Y, W, Wq, q, q2);
          _mm512_storeu_si512(x + j, X);
          _mm512_storeu_si512(y + j, Y);
        }
      }
    }
    t <<= 1;
  }
  // Last stage with N^-1 folded in; t = n / 2 >= 8.
  const __m512i invN = _mm512_set1_epi64(static_cast<long long>(tables.inv_n().operand));
  const __m512i invNq = _mm512_set1_epi64(static_cast<long long>(tables.inv_n_quotient52()));
  const __m512i invNW = _mm512_set1_epi64(static_cast<long long>(tables.inv_n_last_root().operand));
  const __m512i invNWq = _mm512_set1_epi64(static_cast<long long>(tables.inv_n_last_root_quotient52()));
  std::uint64_t* x = a;
  std::uint64_t* y = a + t;
  for (std::size_t j = 0; j < t; j += 8) {
    __m512i U = _mm512_loadu_si512(x + j);
    __m512i V = _mm512_loadu_si512(y + j);
    __m512i s = mulShoup52(_mm512_add_epi64(U, V), invN, invNq, q);
    __m512i d = mulShoup52(_mm512_add_epi64(_mm512_sub_epi64(U, V), q2), invNW, invNWq, q);
    _mm512_storeu_si512(x + j, condSub(s, q));
    _mm512_storeu_si512(y + j, condSub(d, q));
  }
}

#else

void nttForwardIfma(std::uint64_t* values, const NTTTables& tables)
{
  ntt_negacyclic_harvey_scalar(values, tables);
}

void nttInverseIfma(std::uint64_t* values, const NTTTables& tables)
{
  inverse_ntt_negacyclic_harvey_scalar(values, tables);
}

#endif

} // namespace kestrova::rlwe::detail
