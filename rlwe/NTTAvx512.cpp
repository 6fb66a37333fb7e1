// AVX-512 kernels of the negacyclic NTT. The functions carry their own target attribute, so the rest of the
// engine stays portable; they are called only after a run-time CPU check. For primes below 2^50 (IFMA), lanes
// hold values below 4q < 2^52, and multiplications by twiddles use the 52-bit Shoup form: qhat = hi52(x * w'),
// r = lo52(x * w) - lo52(qhat * q), with w' = floor(w * 2^52 / q). Wider primes (up to 2^61) use 64-bit lanes
// and 64-bit Shoup products x * w - e * q, the quotient estimate e from 32-bit products (AVX-512 F/DQ) or, at
// the IFMA level, from 52-bit multiply-adds on 104-bit twiddle quotients. The 64-bit transforms can also make
// a lift of their input words (a centred lift or an added constant) in their first pass.

#include "rlwe/NTT.h"
#include "rlwe/NTTKernels.h"

#include <array>
#include <vector>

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

bool cpuHasIfma()
{
#if defined(__x86_64__)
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

bool cpuHasAvx512()
{
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  }();
  return has;
#else
  return false;
#endif
}

#if defined(__x86_64__)

namespace {

#define KESTROVA_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw")))

/// x * w mod q in [0, 2q) for x < 2^52: lo52(x w) - lo52(qhat q) modulo 2^52, the subtraction done by the
/// third multiply-add with 2^52 - q in place of q.
KESTROVA_IFMA inline __m512i mulShoup52(__m512i x, __m512i w, __m512i wq, __m512i q)
{
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi64((1LL << 52) - 1);
  const __m512i negq = _mm512_sub_epi64(_mm512_set1_epi64(1LL << 52), q);
  __m512i qhat = _mm512_madd52hi_epu64(zero, x, wq);
  __m512i lo = _mm512_madd52lo_epu64(zero, x, w);
  return _mm512_and_si512(_mm512_madd52lo_epu64(lo, qhat, negq), mask);
}

/// Twiddle quotients of one word each (the tables hold one quotient per twiddle).
struct OneWordQuotients
{
  using Q = __m512i;
  using QPtr = const std::uint64_t*;
  KESTROVA_AVX512 static inline Q set1(QPtr p, std::size_t i) { return _mm512_set1_epi64(static_cast<long long>(p[i])); }
  KESTROVA_AVX512 static inline Q broadcast2(QPtr p, std::size_t i)
  {
    return _mm512_broadcast_i64x2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  }
  KESTROVA_AVX512 static inline Q broadcast4(QPtr p, std::size_t i)
  {
    return _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  }
  KESTROVA_AVX512 static inline Q load8(QPtr p, std::size_t i) { return _mm512_loadu_si512(p + i); }
};

/// Quotients floor(w 2^104 / q) held as their high and low 52 bits, in two tables.
struct TwoLimbQuotients
{
  struct Q
  {
    __m512i hi, lo;
  };
  struct QPtr
  {
    const std::uint64_t* hi;
    const std::uint64_t* lo;
  };
  KESTROVA_AVX512 static inline Q set1(QPtr p, std::size_t i)
  {
    return {OneWordQuotients::set1(p.hi, i), OneWordQuotients::set1(p.lo, i)};
  }
  KESTROVA_AVX512 static inline Q broadcast2(QPtr p, std::size_t i)
  {
    return {OneWordQuotients::broadcast2(p.hi, i), OneWordQuotients::broadcast2(p.lo, i)};
  }
  KESTROVA_AVX512 static inline Q broadcast4(QPtr p, std::size_t i)
  {
    return {OneWordQuotients::broadcast4(p.hi, i), OneWordQuotients::broadcast4(p.lo, i)};
  }
  KESTROVA_AVX512 static inline Q load8(QPtr p, std::size_t i)
  {
    return {OneWordQuotients::load8(p.hi, i), OneWordQuotients::load8(p.lo, i)};
  }
};

/// 64-bit Shoup product x * w mod q in [0, 4q) for x < 2^64 and q < 2^61: x * w - e * q modulo 2^64, with the
/// quotient estimate e = hi64(x * w') less 0, 1 or 2 (the low 32 x 32-bit product and the carries of the
/// middle ones are left out, one multiplication fewer); with the exact quotient the difference would lie
/// in [0, 2q). The transforms take the range as it is (values up to 8q < 2^64) rather than reduce it here.
struct Mul64 : OneWordQuotients
{
  static constexpr std::uint64_t kBound = 4;
  static constexpr int kColumns = 1;
  KESTROVA_AVX512 static inline __m512i mul(__m512i x, __m512i w, __m512i wq, __m512i q)
  {
    __m512i xh = _mm512_srli_epi64(x, 32), wqh = _mm512_srli_epi64(wq, 32);
    __m512i e = _mm512_add_epi64(_mm512_mul_epu32(xh, wqh), _mm512_srli_epi64(_mm512_mul_epu32(x, wqh), 32));
    e = _mm512_add_epi64(e, _mm512_srli_epi64(_mm512_mul_epu32(xh, wq), 32));
    return _mm512_sub_epi64(_mm512_mullo_epi64(x, w), _mm512_mullo_epi64(e, q));
  }
};

/// 64-bit Shoup product x * w mod q in [0, 4q) for x < 2^64 and q < 2^61, as Mul64, with the quotient
/// estimate from 52-bit multiply-adds: for x = x0 + 2^52 x1 and floor(w 2^104 / q) = 2^52 a + b,
/// e = x1 a + hi52(x1 b) + hi52(x0 a) (x1 a below 2^64, from its two halves) lies within 3 of x w / q
/// from below (two dropped fractions, the dropped x0 b / 2^104 and the quotient's truncation, each below 1),
/// so x w - e q lies in [0, 4q): six vector operations for the quotient against eight.
struct Mul64Ifma : TwoLimbQuotients
{
  static constexpr std::uint64_t kBound = 4;
  static constexpr int kColumns = 2;
  KESTROVA_IFMA static inline __m512i mul(__m512i x, __m512i w, const Q& wq, __m512i q)
  {
    // Two chains, so that the quotient is not four multiply-adds deep.
    const __m512i zero = _mm512_setzero_si512();
    const __m512i x1 = _mm512_srli_epi64(x, 52);
    const __m512i top = _mm512_slli_epi64(_mm512_madd52hi_epu64(zero, x1, wq.hi), 52);
    __m512i e = _mm512_madd52hi_epu64(zero, x, wq.hi);
    e = _mm512_madd52lo_epu64(e, x1, wq.hi);
    e = _mm512_add_epi64(_mm512_madd52hi_epu64(e, x1, wq.lo), top);
    return _mm512_sub_epi64(_mm512_mullo_epi64(x, w), _mm512_mullo_epi64(e, q));
  }
};

} // namespace

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
#endif
namespace k64 {
using Mul = Mul64;
#include "rlwe/NTTAvx512Kernels.inc"
} // namespace k64
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,avx512ifma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx512ifma")
#endif
namespace k64i {
using Mul = Mul64Ifma;
#include "rlwe/NTTAvx512Kernels.inc"
} // namespace k64i
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,avx512ifma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx512ifma")
#endif
namespace k52 {
struct Mul : OneWordQuotients
{
  static constexpr std::uint64_t kBound = 2;
  static constexpr int kColumns = 1;
  static inline __m512i mul(__m512i x, __m512i w, __m512i wq, __m512i q) { return mulShoup52(x, w, wq, q); }
};
#include "rlwe/NTTAvx512Kernels.inc"
} // namespace k52
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

KESTROVA_IFMA void nttForwardIfma(std::uint64_t* a, const NTTTables& t)
{
  k52::forwardKernel(a, t, t.root_operands().data(), t.root_quotients52().data());
}

KESTROVA_IFMA void nttInverseIfma(std::uint64_t* a, const NTTTables& t)
{
  k52::inverseKernel(a, t, t.inv_root_operands().data(), t.inv_root_quotients52().data(),
                     _mm512_set1_epi64(static_cast<long long>(t.inv_n_quotient52())),
                     _mm512_set1_epi64(static_cast<long long>(t.inv_n_last_root_quotient52())));
}

namespace {
KESTROVA_IFMA inline TwoLimbQuotients::QPtr limbTables(const std::vector<std::uint64_t>& quotients, std::size_t n)
{
  return {quotients.data(), quotients.data() + n};
}

KESTROVA_IFMA inline TwoLimbQuotients::Q limbQuotient(const std::array<std::uint64_t, 2>& quotient)
{
  return {_mm512_set1_epi64(static_cast<long long>(quotient[0])), _mm512_set1_epi64(static_cast<long long>(quotient[1]))};
}
} // namespace

KESTROVA_IFMA void nttForwardIfma64(std::uint64_t* a, const NTTTables& t)
{
  k64i::forwardKernel(a, t, t.root_operands().data(), limbTables(t.root_quotients104(), t.n()));
}

KESTROVA_IFMA static void nttForwardLiftedIfma64(std::uint64_t* a, const NTTTables& t, const std::uint64_t* src,
                                                 std::uint64_t half, std::uint64_t below, std::uint64_t above)
{
  const k64i::Lift lift{src, _mm512_set1_epi64(static_cast<long long>(half)),
                        _mm512_set1_epi64(static_cast<long long>(below)),
                        _mm512_set1_epi64(static_cast<long long>(above))};
  k64i::forwardKernel<true>(a, t, t.root_operands().data(), limbTables(t.root_quotients104(), t.n()), &lift);
}

KESTROVA_AVX512 static void nttForwardLiftedAvx512Only(std::uint64_t* a, const NTTTables& t, const std::uint64_t* src,
                                                       std::uint64_t half, std::uint64_t below, std::uint64_t above)
{
  const k64::Lift lift{src, _mm512_set1_epi64(static_cast<long long>(half)),
                       _mm512_set1_epi64(static_cast<long long>(below)),
                       _mm512_set1_epi64(static_cast<long long>(above))};
  k64::forwardKernel<true>(a, t, t.root_operands().data(), t.root_quotients64().data(), &lift);
}

void nttForwardLiftedAvx512(std::uint64_t* values, const NTTTables& tables, const std::uint64_t* src,
                            std::uint64_t half, std::uint64_t below, std::uint64_t above)
{
  if (useIfmaWide() && !tables.root_quotients104().empty()) // primes of more than 50 bits
    nttForwardLiftedIfma64(values, tables, src, half, below, above);
  else
    nttForwardLiftedAvx512Only(values, tables, src, half, below, above);
}

KESTROVA_IFMA void nttInverseIfma64(std::uint64_t* a, const NTTTables& t)
{
  k64i::inverseKernel(a, t, t.inv_root_operands().data(), limbTables(t.inv_root_quotients104(), t.n()),
                      limbQuotient(t.inv_n_quotient104()), limbQuotient(t.inv_n_last_root_quotient104()));
}

KESTROVA_AVX512 void nttForwardAvx512(std::uint64_t* a, const NTTTables& t)
{
  k64::forwardKernel(a, t, t.root_operands().data(), t.root_quotients64().data());
}

KESTROVA_AVX512 void nttInverseAvx512(std::uint64_t* a, const NTTTables& t)
{
  k64::inverseKernel(a, t, t.inv_root_operands().data(), t.inv_root_quotients64().data(),
                     _mm512_set1_epi64(static_cast<long long>(t.inv_n().quotient)),
                     _mm512_set1_epi64(static_cast<long long>(t.inv_n_last_root().quotient)));
}

#else

void nttForwardIfma(std::uint64_t* values, const NTTTables& tables)
{
  ntt_negacyclic_harvey_scalar(values, tables);
}

void nttForwardAvx512(std::uint64_t* values, const NTTTables& tables)
{
  ntt_negacyclic_harvey_scalar(values, tables);
}

void nttInverseAvx512(std::uint64_t* values, const NTTTables& tables)
{
  inverse_ntt_negacyclic_harvey_scalar(values, tables);
}

void nttInverseIfma(std::uint64_t* values, const NTTTables& tables)
{
  inverse_ntt_negacyclic_harvey_scalar(values, tables);
}

void nttForwardIfma64(std::uint64_t* values, const NTTTables& tables)
{
  ntt_negacyclic_harvey_scalar(values, tables);
}

void nttInverseIfma64(std::uint64_t* values, const NTTTables& tables)
{
  inverse_ntt_negacyclic_harvey_scalar(values, tables);
}

void nttForwardLiftedAvx512(std::uint64_t* values, const NTTTables& tables, const std::uint64_t* src,
                            std::uint64_t half, std::uint64_t below, std::uint64_t above)
{
  const std::uint64_t q = tables.modulus().value();
  for (std::size_t i = 0; i < tables.n(); ++i)
    values[i] = static_cast<std::uint64_t>((static_cast<unsigned __int128>(src[i]) + (src[i] > half ? above : below)) % q);
  ntt_negacyclic_harvey_scalar(values, tables);
}

#endif

} // namespace kestrova::rlwe::detail
