// AVX2 + FMA kernels of the negacyclic NTT for primes below 2^50, for CPUs without AVX-512. The transform
// runs in place: the words are turned into doubles (exact integers) by the first pass and back by the last.
//
// Values are signed representatives that may grow between reductions. A product x * w mod q is
// r = x * w - qe * q with qe = round(x * (w / q)): the product is split exactly as hi + lo with an FMA, the
// quotient is rounded to the nearest integer by adding and subtracting 1.5 * 2^52 (which needs
// |x w / q| < 2^51), and hi - qe * q and r are exact because they are integers below 2^53. The twiddles are
// centred (|w| <= q/2), so values up to 2^52 may be multiplied, and with |x| <= B, |r| <= q (1/2 + B 2^-53).
// A running bound decides, stage by stage, whether the values must be brought back near [-q/2, q/2] (three
// operations) before they could exceed 2^52; for primes well below 2^50 no stage needs it. Two stages
// share each pass over memory (the last three share one), and the result is the unique residue in
// [0, q), the same as the portable code's.

#include "rlwe/NTT.h"
#include "rlwe/GaloisTool.h"
#include "rlwe/NTTKernels.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#define KESTROVA_AVX2 __attribute__((target("avx2,fma")))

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

namespace {

constexpr double kLimit = 4503599627370496.0;       // 2^52: every value stays below this in magnitude
constexpr double kFactorLimit = 2251799813685248.0; // 2^51: values multiplied by an uncentred factor
constexpr double kTwoM52 = 1.0 / 4503599627370496.0;

struct Consts
{
  __m256d q, invq, magic;
  double qd, invqd;
};

KESTROVA_AVX2 inline Consts consts(std::uint64_t q)
{
  const double qd = static_cast<double>(q);
  return {_mm256_set1_pd(qd), _mm256_set1_pd(1.0 / qd), _mm256_set1_pd(6755399441055744.0), qd, 1.0 / qd};
}

/// Words below 2^52 to doubles and back, through the bit pattern of 2^52 + x.
KESTROVA_AVX2 inline __m256d toDouble(__m256i x)
{
  const __m256i magicI = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d magicD = _mm256_set1_pd(4503599627370496.0);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(x, magicI)), magicD);
}

KESTROVA_AVX2 inline __m256i toWords(__m256d d)
{
  const __m256i magicI = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d magicD = _mm256_set1_pd(4503599627370496.0);
  return _mm256_xor_si256(_mm256_castpd_si256(_mm256_add_pd(d, magicD)), magicI);
}

template <bool FromWords>
KESTROVA_AVX2 inline __m256d ld(const double* p)
{
  if (FromWords)
    return toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  return _mm256_loadu_pd(p);
}

KESTROVA_AVX2 inline void st(double* p, __m256d v)
{
  _mm256_storeu_pd(p, v);
}

/// round(x * f) for |x * f| < 2^51.
KESTROVA_AVX2 inline __m256d roundMul(__m256d x, __m256d f, const Consts& c)
{
  return _mm256_sub_pd(_mm256_fmadd_pd(x, f, c.magic), c.magic);
}

/// x * w mod q as a signed representative, |result| <= q (1/2 + |x w / q| 2^-52); wq = w / q, |x wq| < 2^51.
KESTROVA_AVX2 inline __m256d mulMod(__m256d x, __m256d w, __m256d wq, const Consts& c)
{
  __m256d hi = _mm256_mul_pd(x, w);
  __m256d lo = _mm256_fmsub_pd(x, w, hi);
  __m256d qe = roundMul(x, wq, c);
  return _mm256_add_pd(_mm256_fnmadd_pd(qe, c.q, hi), lo);
}

/// x mod q as a signed representative, |result| <= q (1/2 + |x| 2^-52).
KESTROVA_AVX2 inline __m256d reduce(__m256d x, const Consts& c)
{
  return _mm256_fnmadd_pd(roundMul(x, c.invq, c), c.q, x);
}

/// The representative in [0, q) of x, |x| <= 2^52.
KESTROVA_AVX2 inline __m256d normalise(__m256d x, const Consts& c)
{
  __m256d r = reduce(x, c);
  return _mm256_add_pd(r, _mm256_and_pd(_mm256_cmp_pd(r, _mm256_setzero_pd(), _CMP_LT_OQ), c.q));
}

struct Root
{
  __m256d w, wq;
};

/// The factor w (below q) centred into [-q/2, q/2].
KESTROVA_AVX2 inline Root root(std::uint64_t w, const Consts& c)
{
  double d = static_cast<double>(static_cast<long long>(w));
  d = d > 0.5 * c.qd ? d - c.qd : d;
  return {_mm256_set1_pd(d), _mm256_set1_pd(d * c.invqd)};
}

/// The twiddles of a transform as doubles, with their quotients w / q.
struct Roots
{
  const double* w;
  const double* wq;
};

KESTROVA_AVX2 inline Root rootAt(const Roots& r, std::size_t i)
{
  return {_mm256_broadcast_sd(r.w + i), _mm256_broadcast_sd(r.wq + i)};
}

/// Twiddles i, i, i + 1, i + 1.
KESTROVA_AVX2 inline Root rootPairs(const Roots& r, std::size_t i)
{
  return {_mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r.w + i)), 0x50),
          _mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r.wq + i)), 0x50)};
}

/// Twiddles i .. i + 3.
KESTROVA_AVX2 inline Root rootQuad(const Roots& r, std::size_t i)
{
  return {_mm256_loadu_pd(r.w + i), _mm256_loadu_pd(r.wq + i)};
}

/// Cooley-Tukey butterfly (X, Y) -> (X + Y w, X - Y w), X reduced first when R.
template <bool R>
KESTROVA_AVX2 inline void ct(__m256d& X, __m256d& Y, const Root& w, const Consts& c)
{
  if (R)
    X = reduce(X, c);
  __m256d T = mulMod(Y, w.w, w.wq, c);
  Y = _mm256_sub_pd(X, T);
  X = _mm256_add_pd(X, T);
}

/// Gentleman-Sande butterfly (X, Y) -> (X + Y, (X - Y) w), the sum reduced when R.
template <bool R>
KESTROVA_AVX2 inline void gs(__m256d& X, __m256d& Y, const Root& w, const Consts& c)
{
  __m256d s = _mm256_add_pd(X, Y);
  __m256d d = _mm256_sub_pd(X, Y);
  Y = mulMod(d, w.w, w.wq, c);
  X = R ? reduce(s, c) : s;
}

// Bounds on the magnitude of the values (see the top of the file); +1 covers the rounding of the bound.
/// |x w mod q| for |x| <= b and a centred factor w.
double productBound(double b, double q)
{
  return q * (0.5 + 0.5 * b * kTwoM52) + 1;
}
/// The same for an uncentred factor w < q (|x| <= 2^51).
double uncentredProductBound(double b, double q)
{
  return q * (0.5 + b * kTwoM52) + 1;
}
bool forwardNeedsReduction(double b, double q)
{
  return b + productBound(b, q) > kLimit;
}
double forwardStage(double b, bool r, double q)
{
  return r ? 2 * productBound(b, q) : b + productBound(b, q);
}
bool inverseNeedsReduction(double b)
{
  return 4 * b > kLimit;
}
double inverseStage(double b, bool r, double q)
{
  return r ? productBound(2 * b, q) : std::max(2 * b, productBound(2 * b, q));
}

// Loaders of the first pass: doubles, words, or words lifted from another prime (the signed value
// v - c, less m where it exceeds h).
struct LoadDoubles
{
  KESTROVA_AVX2 __m256d operator()(const double* p) const { return _mm256_loadu_pd(p); }
};

struct LoadWords
{
  KESTROVA_AVX2 __m256d operator()(const double* p) const
  {
    return toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
};

struct LoadLifted
{
  __m256d h, m, c;
  KESTROVA_AVX2 __m256d operator()(const double* p) const
  {
    __m256d v = _mm256_sub_pd(toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))), c);
    return _mm256_sub_pd(v, _mm256_and_pd(_mm256_cmp_pd(v, h, _CMP_GT_OQ), m));
  }
};

/// Loader of words below 2^62 (from a prime wider than q): with d = dh 2^32 + dl, the signed value
/// dh (2^32 mod q) + dl - c, less m where d exceeds h; |value| <= 1.5 q + 2^32 + 1 when c, m < q and one of
/// them is 0.
struct LoadWide
{
  Root c32;
  __m256d c, m;
  __m256i h;
  const Consts* k;
  KESTROVA_AVX2 __m256d operator()(const double* p) const
  {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256d dh = toDouble(_mm256_srli_epi64(w, 32));
    const __m256d dl = toDouble(_mm256_and_si256(w, _mm256_set1_epi64x(0xffffffffLL)));
    __m256d v = _mm256_sub_pd(_mm256_add_pd(mulMod(dh, c32.w, c32.wq, *k), dl), c);
    return _mm256_sub_pd(v, _mm256_and_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(w, h)), m));
  }
};

/// A LoadWide for the prime of c: subtracts sub always and m where a word exceeds h (all below 2^62).
KESTROVA_AVX2 inline LoadWide loadWide(const NTTTables& tables, const Consts& c, std::uint64_t sub, std::uint64_t m,
                                       std::uint64_t h)
{
  const Modulus& q = tables.modulus();
  return {root(q.reduce(std::uint64_t(1) << 32), c), _mm256_set1_pd(static_cast<double>(q.reduce(sub))),
          _mm256_set1_pd(static_cast<double>(q.reduce(m))), _mm256_set1_epi64x(static_cast<long long>(h)), &c};
}

double wideBound(double q)
{
  return 1.5 * q + 4294967296.0 + 2;
}

/// One forward stage of distance t >= 4 (m blocks of 2t words), from s to d.
template <bool R, class Load>
KESTROVA_AVX2 void forward2(const double* s, double* d, std::size_t m, std::size_t t, const Roots& w,
                            const Consts& c, const Load& load)
{
  for (std::size_t i = 0; i < m; ++i) {
    const Root W = rootAt(w, m + i);
    const std::size_t o = 2 * i * t;
    for (std::size_t j = o; j < o + t; j += 4) {
      __m256d X = load(s + j), Y = load(s + j + t);
      ct<R>(X, Y, W, c);
      st(d + j, X);
      st(d + j + t, Y);
    }
  }
}

/// Two forward stages, of distances t and t / 2 >= 4, in one pass from s to d.
template <bool R1, bool R2, class Load>
KESTROVA_AVX2 void forward4(const double* s, double* d, std::size_t m, std::size_t t, const Roots& w,
                            const Consts& c, const Load& load)
{
  const std::size_t h = t / 2;
  for (std::size_t i = 0; i < m; ++i) {
    const Root W1 = rootAt(w, m + i);
    const Root W2 = rootAt(w, 2 * m + 2 * i);
    const Root W3 = rootAt(w, 2 * m + 2 * i + 1);
    const std::size_t o = 2 * i * t;
    for (std::size_t j = o; j < o + h; j += 4) {
      __m256d A = load(s + j), B = load(s + j + h);
      __m256d C = load(s + j + t), D = load(s + j + t + h);
      ct<R1>(A, C, W1, c);
      ct<R1>(B, D, W1, c);
      ct<R2>(A, B, W2, c);
      ct<R2>(C, D, W3, c);
      st(d + j, A);
      st(d + j + h, B);
      st(d + j + t, C);
      st(d + j + t + h, D);
    }
  }
}

/// The last three forward stages (distances 4, 2, 1) on blocks of 8 words, from s; the results (signed, not
/// reduced) of block k go to sink(k, words k..k+3, words k+4..k+7).
template <bool R, class Load, class Sink>
KESTROVA_AVX2 void forwardLast(const double* s, std::size_t n, const Roots& w, const Consts& c,
                               const Load& load, Sink& sink)
{
  for (std::size_t k = 0; k < n; k += 8) {
    __m256d A = load(s + k), B = load(s + k + 4);
    ct<R>(A, B, rootAt(w, n / 8 + k / 8), c);
    // Distance 2: pairs (a0, a2), (a1, a3) with one root, (b0, b2), (b1, b3) with the next.
    __m256d X = _mm256_permute2f128_pd(A, B, 0x20); // a0 a1 b0 b1
    __m256d Y = _mm256_permute2f128_pd(A, B, 0x31); // a2 a3 b2 b3
    ct<R>(X, Y, rootPairs(w, n / 4 + k / 4), c);
    // Distance 1: pairs (a0, a1), (a2, a3), (b0, b1), (b2, b3) with four consecutive roots.
    __m256d U = _mm256_unpacklo_pd(X, Y); // a0 a2 b0 b2
    __m256d V = _mm256_unpackhi_pd(X, Y); // a1 a3 b1 b3
    ct<R>(U, V, rootQuad(w, n / 2 + k / 2), c);
    X = _mm256_unpacklo_pd(U, V); // a0 a1 b0 b1
    Y = _mm256_unpackhi_pd(U, V); // a2 a3 b2 b3
    sink(k, _mm256_permute2f128_pd(X, Y, 0x20), _mm256_permute2f128_pd(X, Y, 0x31));
  }
}

/// Sink of the plain transform: the words in [0, q).
struct StoreWords
{
  std::uint64_t* out;
  const Consts& c;
  KESTROVA_AVX2 void operator()(std::size_t k, __m256d A, __m256d B)
  {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), toWords(normalise(A, c)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k + 4), toWords(normalise(B, c)));
  }
};

/// acc += x * k for words k in [0, q) (uncentred), |x| <= 2^51; acc reduced first when R.
template <bool R>
KESTROVA_AVX2 inline void macInto(double* acc, __m256d x, const std::uint64_t* k, const Consts& c)
{
  const __m256d K = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(k)));
  __m256d a = _mm256_loadu_pd(acc);
  if (R)
    a = reduce(a, c);
  _mm256_storeu_pd(acc, _mm256_add_pd(a, mulMod(x, K, _mm256_mul_pd(K, c.invq), c)));
}

/// Sink of key switching: acc0 += X k0, acc1 += X k1.
template <bool R>
struct MacSink
{
  const std::uint64_t *k0, *k1;
  double *acc0, *acc1;
  const Consts& c;
  KESTROVA_AVX2 void operator()(std::size_t k, __m256d A, __m256d B)
  {
    macInto<R>(acc0 + k, A, k0 + k, c);
    macInto<R>(acc0 + k + 4, B, k0 + k + 4, c);
    macInto<R>(acc1 + k, A, k1 + k, c);
    macInto<R>(acc1 + k + 4, B, k1 + k + 4, c);
  }
};

/// Sink of the division by the last prime: out = (row - X) w [+ base], words in [0, q).
struct SubMulSink
{
  const std::uint64_t* row;
  std::uint64_t* out;
  const std::uint64_t* base;
  Root w;
  const Consts& c;
  KESTROVA_AVX2 void one(std::size_t k, __m256d x)
  {
    __m256d r = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k)));
    __m256d v = normalise(mulMod(_mm256_sub_pd(r, reduce(x, c)), w.w, w.wq, c), c);
    if (base) {
      v = _mm256_add_pd(v, toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + k))));
      v = _mm256_sub_pd(v, _mm256_and_pd(_mm256_cmp_pd(v, c.q, _CMP_GE_OQ), c.q));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), toWords(v));
  }
  KESTROVA_AVX2 void operator()(std::size_t k, __m256d A, __m256d B)
  {
    one(k, A);
    one(k + 4, B);
  }
};

template <class Load>
KESTROVA_AVX2 void forward4Any(const double* s, double* d, std::size_t m, std::size_t t, const Roots& w,
                               const Consts& c, const Load& load, bool r1, bool r2)
{
  if (r1 && r2)
    forward4<true, true>(s, d, m, t, w, c, load);
  else if (r1)
    forward4<true, false>(s, d, m, t, w, c, load);
  else if (r2)
    forward4<false, true>(s, d, m, t, w, c, load);
  else
    forward4<false, false>(s, d, m, t, w, c, load);
}

/// The forward transform of n >= 16 values read from in by the first pass's loader (|values| <= bound),
/// worked in d (may be in), whose last pass hands its results to sink.
template <class Load, class Sink>
KESTROVA_AVX2 void forwardRun(const double* in, double* d, const NTTTables& tables, const Consts& c,
                              const Load& first, double bound, Sink& sink)
{
  const std::size_t n = tables.n();
  const Roots w{tables.root_doubles().data(), tables.root_double_quotients().data()};
  const LoadDoubles plain;
  // Stages of distance t = n/2 .. 8 (logN - 3 of them), by pairs; an odd one first, alone.
  std::size_t t = n / 2, m = 1;
  bool fromIn = true;
  if ((tables.log_n() - 3) % 2 == 1) {
    const bool r = forwardNeedsReduction(bound, c.qd);
    bound = forwardStage(bound, r, c.qd);
    if (r)
      forward2<true>(in, d, m, t, w, c, first);
    else
      forward2<false>(in, d, m, t, w, c, first);
    fromIn = false;
    t >>= 1;
    m <<= 1;
  }
  for (; t >= 8; t >>= 2, m <<= 2) {
    const bool r1 = forwardNeedsReduction(bound, c.qd);
    bound = forwardStage(bound, r1, c.qd);
    const bool r2 = forwardNeedsReduction(bound, c.qd);
    bound = forwardStage(bound, r2, c.qd);
    if (fromIn)
      forward4Any(in, d, m, t, w, c, first, r1, r2);
    else
      forward4Any(d, d, m, t, w, c, plain, r1, r2);
    fromIn = false;
  }
  // The last three stages reduce at every stage if any of them needs it, or if the results would exceed
  // 2^51 (the sinks may multiply them by uncentred factors).
  bool r = false;
  for (int s = 0; s < 3; ++s) {
    r = r || forwardNeedsReduction(bound, c.qd);
    bound = forwardStage(bound, false, c.qd);
  }
  r = r || bound > kFactorLimit;
  if (fromIn) {
    if (r)
      forwardLast<true>(in, n, w, c, first, sink);
    else
      forwardLast<false>(in, n, w, c, first, sink);
  } else if (r) {
    forwardLast<true>(d, n, w, c, plain, sink);
  } else {
    forwardLast<false>(d, n, w, c, plain, sink);
  }
}

/// The first three inverse stages (distances 1, 2, 4) on blocks of 8 words.
template <bool R>
KESTROVA_AVX2 void inverseFirst(double* d, std::size_t n, const Roots& w, const Consts& c)
{
  for (std::size_t k = 0; k < n; k += 8) {
    __m256d A = ld<true>(d + k), B = ld<true>(d + k + 4);
    __m256d P = _mm256_permute2f128_pd(A, B, 0x20); // a0 a1 b0 b1
    __m256d Q = _mm256_permute2f128_pd(A, B, 0x31); // a2 a3 b2 b3
    __m256d U = _mm256_unpacklo_pd(P, Q);           // a0 a2 b0 b2
    __m256d V = _mm256_unpackhi_pd(P, Q);           // a1 a3 b1 b3
    gs<R>(U, V, rootQuad(w, n / 2 + k / 2), c);
    __m256d X = _mm256_unpacklo_pd(U, V); // a0 a1 b0 b1
    __m256d Y = _mm256_unpackhi_pd(U, V); // a2 a3 b2 b3
    gs<R>(X, Y, rootPairs(w, n / 4 + k / 4), c);
    A = _mm256_permute2f128_pd(X, Y, 0x20);
    B = _mm256_permute2f128_pd(X, Y, 0x31);
    gs<R>(A, B, rootAt(w, n / 8 + k / 8), c);
    st(d + k, A);
    st(d + k + 4, B);
  }
}

/// Two inverse stages, of distances t >= 4 and 2t, in one pass (blocks of 4t words).
template <bool R1, bool R2>
KESTROVA_AVX2 void inverse4(double* d, std::size_t n, std::size_t t, const Roots& w, const Consts& c)
{
  const std::size_t h = n / (2 * t);
  for (std::size_t i = 0; i < n / (4 * t); ++i) {
    const Root Wa = rootAt(w, h + 2 * i);
    const Root Wb = rootAt(w, h + 2 * i + 1);
    const Root Wc = rootAt(w, h / 2 + i);
    double* x = d + 4 * i * t;
    for (std::size_t j = 0; j < t; j += 4) {
      __m256d A = ld<false>(x + j), B = ld<false>(x + j + t);
      __m256d C = ld<false>(x + j + 2 * t), D = ld<false>(x + j + 3 * t);
      gs<R1>(A, B, Wa, c);
      gs<R1>(C, D, Wb, c);
      gs<R2>(A, C, Wc, c);
      gs<R2>(B, D, Wc, c);
      st(x + j, A);
      st(x + j + t, B);
      st(x + j + 2 * t, C);
      st(x + j + 3 * t, D);
    }
  }
}

/// The last inverse stage (distance n / 2, N^-1 folded in), after the stage of distance n / 4 when Two;
/// then the words in [0, q).
template <bool Two, bool R>
KESTROVA_AVX2 void inverseLast(double* d, std::size_t n, const Roots& w, const NTTTables& tables,
                               const Consts& c)
{
  const Root invN = root(tables.inv_n().operand, c);
  const Root invNW = root(tables.inv_n_last_root().operand, c);
  std::uint64_t* out = reinterpret_cast<std::uint64_t*>(d);
  const std::size_t half = n / 2;
  if (Two) {
    const std::size_t quarter = n / 4;
    const Root Wa = rootAt(w, 2), Wb = rootAt(w, 3);
    for (std::size_t j = 0; j < quarter; j += 4) {
      __m256d A = ld<false>(d + j), B = ld<false>(d + j + quarter);
      __m256d C = ld<false>(d + j + half), D = ld<false>(d + j + half + quarter);
      gs<R>(A, B, Wa, c);
      gs<R>(C, D, Wb, c);
      __m256d sA = normalise(mulMod(_mm256_add_pd(A, C), invN.w, invN.wq, c), c);
      __m256d dA = normalise(mulMod(_mm256_sub_pd(A, C), invNW.w, invNW.wq, c), c);
      __m256d sB = normalise(mulMod(_mm256_add_pd(B, D), invN.w, invN.wq, c), c);
      __m256d dB = normalise(mulMod(_mm256_sub_pd(B, D), invNW.w, invNW.wq, c), c);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), toWords(sA));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j + quarter), toWords(sB));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j + half), toWords(dA));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j + half + quarter), toWords(dB));
    }
    return;
  }
  for (std::size_t j = 0; j < half; j += 4) {
    __m256d X = ld<false>(d + j), Y = ld<false>(d + j + half);
    __m256d s = normalise(mulMod(_mm256_add_pd(X, Y), invN.w, invN.wq, c), c);
    __m256d df = normalise(mulMod(_mm256_sub_pd(X, Y), invNW.w, invNW.wq, c), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), toWords(s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j + half), toWords(df));
  }
}

} // namespace

KESTROVA_AVX2 void nttForwardAvx2(std::uint64_t* a, const NTTTables& tables)
{
  const Consts c = consts(tables.modulus().value());
  double* d = reinterpret_cast<double*>(a);
  StoreWords sink{a, c};
  forwardRun(d, d, tables, c, LoadWords(), c.qd, sink);
}

KESTROVA_AVX2 void nttInverseAvx2(std::uint64_t* a, const NTTTables& tables)
{
  const std::size_t n = tables.n();
  const Consts c = consts(tables.modulus().value());
  const Roots w{tables.inv_root_doubles().data(), tables.inv_root_double_quotients().data()};
  double* d = reinterpret_cast<double*>(a);
  double bound = c.qd;
  // Stages of distance 1, 2, 4 together; they reduce at every stage if any of them needs it.
  {
    bool r = false;
    double b = bound;
    for (int s = 0; s < 3; ++s) {
      r = r || inverseNeedsReduction(b);
      b = inverseStage(b, false, c.qd);
    }
    for (int s = 0; s < 3; ++s)
      bound = inverseStage(bound, r, c.qd);
    if (r)
      inverseFirst<true>(d, n, w, c);
    else
      inverseFirst<false>(d, n, w, c);
  }
  // Stages of distance 8 .. n/4 (logN - 4 of them) by pairs; an odd last one goes with the final stage.
  std::size_t t = 8;
  const int middle = tables.log_n() - 4;
  for (int s = 0; s + 1 < middle; s += 2, t <<= 2) {
    const bool r1 = inverseNeedsReduction(bound);
    bound = inverseStage(bound, r1, c.qd);
    const bool r2 = inverseNeedsReduction(bound);
    bound = inverseStage(bound, r2, c.qd);
    if (r1 && r2)
      inverse4<true, true>(d, n, t, w, c);
    else if (r1)
      inverse4<true, false>(d, n, t, w, c);
    else if (r2)
      inverse4<false, true>(d, n, t, w, c);
    else
      inverse4<false, false>(d, n, t, w, c);
  }
  if (middle % 2 == 1) {
    if (inverseNeedsReduction(bound))
      inverseLast<true, true>(d, n, w, tables, c);
    else
      inverseLast<true, false>(d, n, w, tables, c);
  } else {
    inverseLast<false, false>(d, n, w, tables, c);
  }
}

namespace {
/// Largest product magnitude added to a key-switching accumulator (factors |x| <= 2^51 and k < q).
double maxProduct(double q)
{
  return uncentredProductBound(kFactorLimit, q);
}
/// The sums are only added to and reduced (x - round(x / q) q, exact for |x| < 2^53), never multiplied:
/// they may grow to 2^52.
constexpr double kSumLimit = kLimit;
} // namespace

namespace {
/// Transforms the words at in (read by load, |values| <= bound) and adds their products with k0 and k1 to
/// acc0 and acc1, reducing the sums first when r.
template <class Load>
KESTROVA_AVX2 void transformAndAdd(const double* in, double* work, const NTTTables& tables, const Load& load,
                                   double bound, const std::uint64_t* k0, const std::uint64_t* k1, double* acc0,
                                   double* acc1, bool r, const Consts& c)
{
  if (r) {
    MacSink<true> sink{k0, k1, acc0, acc1, c};
    forwardRun(in, work, tables, c, load, bound, sink);
  } else {
    MacSink<false> sink{k0, k1, acc0, acc1, c};
    forwardRun(in, work, tables, c, load, bound, sink);
  }
}
} // namespace

KeySwitchRowAvx2::KeySwitchRowAvx2(const NTTTables& tables, double* acc, double* work)
  : tables_(tables), acc0_(acc), acc1_(acc + tables.n()), work_(work)
{
  std::fill(acc, acc + 2 * tables.n(), 0.0);
}

bool KeySwitchRowAvx2::nextAdd()
{
  const double q = static_cast<double>(tables_.modulus().value());
  const bool r = bound_ + maxProduct(q) > kSumLimit;
  bound_ = (r ? productBound(bound_, q) : bound_) + maxProduct(q);
  return r;
}

KESTROVA_AVX2 void KeySwitchRowAvx2::addDigit(const std::uint64_t* digit, std::uint64_t qj, const std::uint64_t* k0,
                                              const std::uint64_t* k1)
{
  const Consts c = consts(tables_.modulus().value());
  const double* in = reinterpret_cast<const double*>(digit);
  const bool r = nextAdd();
  if (qj >> 50 != 0) {
    transformAndAdd(in, work_, tables_, loadWide(tables_, c, 0, qj, qj >> 1), wideBound(c.qd), k0, k1, acc0_, acc1_, r,
                    c);
    return;
  }
  const double half = qj != 0 ? static_cast<double>(qj >> 1) : 0x1p60;
  const LoadLifted load{_mm256_set1_pd(half), _mm256_set1_pd(static_cast<double>(qj)), _mm256_setzero_pd()};
  transformAndAdd(in, work_, tables_, load, qj != 0 ? static_cast<double>(qj >> 1) + 1 : c.qd, k0, k1, acc0_, acc1_, r,
                  c);
}

KESTROVA_AVX2 void KeySwitchRowAvx2::addNtt(const std::uint64_t* src, const std::uint64_t* k0, const std::uint64_t* k1)
{
  const Consts c = consts(tables_.modulus().value());
  const std::size_t n = tables_.n();
  const bool r = nextAdd();
  for (std::size_t i = 0; i < n; i += 4) {
    const __m256d x = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
    if (r) {
      macInto<true>(acc0_ + i, x, k0 + i, c);
      macInto<true>(acc1_ + i, x, k1 + i, c);
    } else {
      macInto<false>(acc0_ + i, x, k0 + i, c);
      macInto<false>(acc1_ + i, x, k1 + i, c);
    }
  }
}

KESTROVA_AVX2 void KeySwitchRowAvx2::addNttPermuted(const std::uint64_t* src, const std::uint32_t* perm,
                                                    const std::uint64_t* k0, const std::uint64_t* k1)
{
  const Consts c = consts(tables_.modulus().value());
  const std::size_t n = tables_.n();
  const bool r = nextAdd();
  // A block of permuted words at a time, gathered by scalar loads into a buffer that stays in L1 (vector
  // gathers are slower on some CPUs); the source words of the block after next are fetched ahead.
  constexpr std::size_t kBlock = 64;
  alignas(64) std::uint64_t block[kBlock];
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t m = std::min(kBlock, n - b);
    if (b + 2 * kBlock < n)
      prefetchPermutedBlock(src, perm[b + 2 * kBlock]);
    for (std::size_t i = 0; i < m; ++i)
      block[i] = src[perm[b + i]];
    for (std::size_t i = 0; i < m; i += 4) {
      const __m256d x = toDouble(_mm256_load_si256(reinterpret_cast<const __m256i*>(block + i)));
      if (r) {
        macInto<true>(acc0_ + b + i, x, k0 + b + i, c);
        macInto<true>(acc1_ + b + i, x, k1 + b + i, c);
      } else {
        macInto<false>(acc0_ + b + i, x, k0 + b + i, c);
        macInto<false>(acc1_ + b + i, x, k1 + b + i, c);
      }
    }
  }
}

KESTROVA_AVX2 void KeySwitchRowAvx2::finish(std::uint64_t* out0, std::uint64_t* out1)
{
  const Consts c = consts(tables_.modulus().value());
  for (std::size_t i = 0; i < tables_.n(); i += 4) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out0 + i), toWords(normalise(_mm256_loadu_pd(acc0_ + i), c)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out1 + i), toWords(normalise(_mm256_loadu_pd(acc1_ + i), c)));
  }
}

KESTROVA_AVX2 void nttForwardDigitAvx2(std::uint64_t* out, const NTTTables& tables, const std::uint64_t* digit,
                                       std::uint64_t qj)
{
  const Consts c = consts(tables.modulus().value());
  const double* in = reinterpret_cast<const double*>(digit);
  double* d = reinterpret_cast<double*>(out);
  StoreWords sink{out, c};
  if (qj >> 50 != 0) {
    forwardRun(in, d, tables, c, loadWide(tables, c, 0, qj, qj >> 1), wideBound(c.qd), sink);
    return;
  }
  const double half = static_cast<double>(qj >> 1);
  const LoadLifted load{_mm256_set1_pd(half), _mm256_set1_pd(static_cast<double>(qj)), _mm256_setzero_pd()};
  forwardRun(in, d, tables, c, load, half + 1, sink);
}

KESTROVA_AVX2 void divideRoundRowAvx2(std::uint64_t* row, const std::uint64_t* t, std::uint64_t half,
                                      const NTTTables& tables, std::uint64_t invLast, double* work,
                                      const std::uint64_t* base, std::uint64_t* out)
{
  const Consts c = consts(tables.modulus().value());
  SubMulSink sink{row, out ? out : row, base, root(invLast, c), c};
  const double* in = reinterpret_cast<const double*>(t);
  if (half >> 49 != 0) {
    // A last prime of 50 bits or more: words up to 2^61.
    forwardRun(in, work, tables, c, loadWide(tables, c, half, 0, ~std::uint64_t(0) >> 1), wideBound(c.qd), sink);
    return;
  }
  const double h = static_cast<double>(half);
  const LoadLifted load{_mm256_set1_pd(0x1p60), _mm256_setzero_pd(), _mm256_set1_pd(h)};
  forwardRun(in, work, tables, c, load, h + 1, sink);
}

#else

void nttForwardAvx2(std::uint64_t* values, const NTTTables& tables)
{
  ntt_negacyclic_harvey_scalar(values, tables);
}

void nttInverseAvx2(std::uint64_t* values, const NTTTables& tables)
{
  inverse_ntt_negacyclic_harvey_scalar(values, tables);
}

KeySwitchRowAvx2::KeySwitchRowAvx2(const NTTTables& tables, double* acc, double* work)
  : tables_(tables), acc0_(acc), acc1_(acc + tables.n()), work_(work)
{
}
bool KeySwitchRowAvx2::nextAdd()
{
  return false;
}
void KeySwitchRowAvx2::addDigit(const std::uint64_t*, std::uint64_t, const std::uint64_t*, const std::uint64_t*) {}
void KeySwitchRowAvx2::addNtt(const std::uint64_t*, const std::uint64_t*, const std::uint64_t*) {}
void KeySwitchRowAvx2::addNttPermuted(const std::uint64_t*, const std::uint32_t*, const std::uint64_t*,
                                      const std::uint64_t*)
{
}
void KeySwitchRowAvx2::finish(std::uint64_t*, std::uint64_t*) {}
void divideRoundRowAvx2(std::uint64_t*, const std::uint64_t*, std::uint64_t, const NTTTables&, std::uint64_t, double*,
                        const std::uint64_t*, std::uint64_t*)
{
}
void nttForwardDigitAvx2(std::uint64_t*, const NTTTables&, const std::uint64_t*, std::uint64_t) {}

#endif

} // namespace kestrova::rlwe::detail
