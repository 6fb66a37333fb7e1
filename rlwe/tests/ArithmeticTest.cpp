// Word arithmetic, prime selection, the negacyclic NTT and the Galois permutations.

#include "rlwe/Context.h"
#include "rlwe/GaloisTool.h"
#include "rlwe/Modulus.h"
#include "rlwe/NTT.h"
#include "rlwe/NTTKernels.h"
#include "rlwe/RandomGenerator.h"
#include "rlwe/RnsTool.h"
#include "rlwe/Sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>

using namespace kestrova::rlwe;

namespace {

std::vector<std::uint64_t> values(const std::vector<Modulus>& m)
{
  std::vector<std::uint64_t> r;
  for (const auto& x : m)
    r.push_back(x.value());
  return r;
}

std::vector<std::uint64_t> schoolbook(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
                                      const Modulus& q)
{
  const std::size_t n = a.size();
  std::vector<std::uint64_t> r(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      std::uint64_t p = q.mul(a[i], b[j]);
      std::size_t k = i + j;
      if (k < n)
        r[k] = (r[k] + p) % q.value();
      else
        r[k - n] = (r[k - n] + q.value() - p) % q.value();
    }
  }
  return r;
}

} // namespace

TEST(ArithmeticTest, ModulusOperations)
{
  std::mt19937_64 rng(7);
  for (std::uint64_t q : {3ULL, 65537ULL, 1099511480321ULL, 1152921504606748673ULL, (1ULL << 61) - 1}) {
    Modulus m(q);
    for (int t = 0; t < 2000; ++t) {
      std::uint64_t a = rng() % q, b = rng() % q, x = rng();
      unsigned __int128 wide = (static_cast<unsigned __int128>(rng()) << 64) | rng();
      EXPECT_EQ(m.mul(a, b), static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) % q));
      EXPECT_EQ(m.reduce(x), x % q);
      EXPECT_EQ(m.reduce128(wide), static_cast<std::uint64_t>(wide % q));
      MulModOperand w(a, q);
      EXPECT_EQ(mulShoup(x, w, q), static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * a) % q));
      if (a != 0 && m.is_prime()) {
        EXPECT_EQ(m.mul(a, m.inverse(a)), 1u);
      }
    }
  }
  EXPECT_THROW(Modulus(1ULL << 62), std::invalid_argument);
  EXPECT_TRUE(isPrime(1152921504606748673ULL));
  EXPECT_FALSE(isPrime(1152921504606748673ULL * 0 + 3215031751ULL)); // strong pseudoprime to bases 2, 3, 5, 7
  EXPECT_FALSE(isPrime(1));
  EXPECT_TRUE(isPrime(2));
}

// The Miller-Rabin test with the same twelve bases, on 128-bit remainders: what isPrime must agree with.
bool isPrimeByRemainders(std::uint64_t n)
{
  if (n < 2)
    return false;
  const std::uint64_t bases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  for (std::uint64_t p : bases)
    if (n % p == 0)
      return n == p;
  auto mulMod = [n](std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b % n);
  };
  std::uint64_t d = n - 1;
  int s = 0;
  for (; (d & 1) == 0; d >>= 1)
    ++s;
  for (std::uint64_t a : bases) {
    std::uint64_t x = 1, b = a, e = d;
    for (; e > 0; e >>= 1, b = mulMod(b, b))
      if (e & 1)
        x = mulMod(x, b);
    bool composite = x != 1 && x != n - 1;
    for (int r = 1; r < s && composite; ++r) {
      x = mulMod(x, x);
      composite = x != n - 1;
    }
    if (composite)
      return false;
  }
  return true;
}

// isPrime against the remainder form over every small number, random numbers of every size, the top of the
// 64-bit range, candidates of the NTT primes' form, and composites made to fool weaker tests.
TEST(ArithmeticTest, IsPrimeAgreesWithTheRemainderFormEverywhere)
{
  std::vector<std::uint64_t> cases;
  for (std::uint64_t n = 0; n < 100000; ++n)
    cases.push_back(n);
  std::mt19937_64 rng(20261218);
  for (int i = 0; i < 200000; ++i)
    cases.push_back(rng() >> (i % 64));
  for (std::uint64_t k = 0; k < 20000; ++k)
    cases.push_back(~std::uint64_t(0) - k);
  for (std::uint64_t k = 0; k < 20000; ++k)
    cases.push_back((std::uint64_t(1) << 60) - k * 16384 + 1);
  const std::uint64_t p32a = 4294967291ULL, p32b = 4294967279ULL;
  for (std::uint64_t c : {std::uint64_t(561), std::uint64_t(41041), std::uint64_t(825265),
                          std::uint64_t(321197185), std::uint64_t(3215031751ULL), std::uint64_t(2152302898747ULL),
                          std::uint64_t(3474749660383ULL), std::uint64_t(341550071728321ULL),
                          std::uint64_t(3825123056546413051ULL), p32a * p32b, p32a * p32a})
    cases.push_back(c);
  int differing = 0;
  for (std::uint64_t n : cases)
    if (isPrime(n) != isPrimeByRemainders(n) && ++differing <= 5)
      ADD_FAILURE() << n;
  EXPECT_EQ(differing, 0);
  // Known answers: primes 2^64 - 59, 2^63 - 25, 2^61 - 1; composites among the fooling numbers.
  EXPECT_TRUE(isPrime(18446744073709551557ULL));
  EXPECT_TRUE(isPrime(9223372036854775783ULL));
  EXPECT_TRUE(isPrime((std::uint64_t(1) << 61) - 1));
  EXPECT_FALSE(isPrime(~std::uint64_t(0)));
  EXPECT_FALSE(isPrime(3825123056546413051ULL));
  EXPECT_FALSE(isPrime(p32a * p32b));
}

TEST(ArithmeticTest, CoeffModulusKnownAnswers)
{
  EXPECT_EQ(values(CoeffModulus::Create(8192, {60, 40, 40, 60})),
            (std::vector<std::uint64_t>{1152921504606748673ULL, 1099510890497ULL, 1099511480321ULL,
                                        1152921504606830593ULL}));
  EXPECT_EQ(values(CoeffModulus::Create(4096, {40, 20, 40})),
            (std::vector<std::uint64_t>{1099511390209ULL, 1032193ULL, 1099511480321ULL}));
  EXPECT_EQ(values(CoeffModulus::Create(16384, {50, 30, 30, 30, 50})),
            (std::vector<std::uint64_t>{1125899903991809ULL, 1073184769ULL, 1073479681ULL, 1073643521ULL,
                                        1125899904679937ULL}));
  EXPECT_EQ(values(CoeffModulus::Create(2048, {27})), (std::vector<std::uint64_t>{134176769ULL}));

  auto expectMessage = [](auto fn, const char* text) {
    try {
      fn();
      ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  expectMessage([] { CoeffModulus::Create(1000, {30}); }, "poly_modulus_degree is invalid");
  expectMessage([] { CoeffModulus::Create(262144, {30}); }, "poly_modulus_degree is invalid");
  expectMessage([] { CoeffModulus::Create(1024, {61}); }, "bit_sizes is invalid");
  EXPECT_TRUE(CoeffModulus::Create(1024, {}).empty()); // as SEAL: no sizes, no primes
  expectMessage([] { CoeffModulus::Create(1024, std::vector<int>(65, 30)); }, "bit_sizes is invalid");
  expectMessage([] { CoeffModulus::Create(1024, {12, 12, 12, 12}); }, "failed to find enough qualifying primes");
  EXPECT_THROW(CoeffModulus::Create(1024, {12, 12, 12, 12}), std::logic_error);

  EXPECT_EQ(CoeffModulus::MaxBitCount(8192), 218);
  EXPECT_EQ(CoeffModulus::MaxBitCount(32768, sec_level_type::tc256), 476);
  EXPECT_EQ(CoeffModulus::MaxBitCount(65536), 0);
  EXPECT_EQ(CoeffModulus::MaxBitCount(65536, sec_level_type::none), 2147483647);
}

TEST(ArithmeticTest, NttProductEqualsSchoolbook)
{
  std::mt19937_64 rng(11);
  struct Case
  {
    std::size_t n;
    int bits;
  };
  for (Case c : {Case{2, 10}, Case{4, 17}, Case{8, 30}, Case{16, 40}, Case{64, 49}, Case{128, 50}, Case{256, 60},
                 Case{512, 30}, Case{1024, 45}}) {
    int logN = 0;
    while ((std::size_t(1) << logN) < c.n)
      ++logN;
    Modulus q = CoeffModulus::Create(c.n, {c.bits})[0];
    NTTTables t(logN, q);
    std::vector<std::uint64_t> a(c.n), b(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      a[i] = rng() % q.value();
      b[i] = rng() % q.value();
    }
    // Extremes matter for the lazy reductions.
    a[0] = q.value() - 1;
    b[c.n - 1] = q.value() - 1;
    auto expected = schoolbook(a, b, q);
    auto fa = a, fb = b;
    ntt_negacyclic_harvey(fa.data(), t);
    ntt_negacyclic_harvey(fb.data(), t);
    std::vector<std::uint64_t> prod(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      EXPECT_LT(fa[i], q.value());
      prod[i] = q.mul(fa[i], fb[i]);
    }
    inverse_ntt_negacyclic_harvey(prod.data(), t);
    EXPECT_EQ(prod, expected) << "n=" << c.n << " bits=" << c.bits;
    auto back = fa;
    inverse_ntt_negacyclic_harvey(back.data(), t);
    EXPECT_EQ(back, a);
    // Index i holds the value at psi^(2 bitrev(i) + 1).
    for (std::size_t i = 0; i < std::min<std::size_t>(c.n, 8); ++i) {
      std::uint64_t x = q.pow(t.root(), 2 * reverseBits(static_cast<std::uint32_t>(i), logN) + 1);
      std::uint64_t v = 0;
      for (std::size_t k = c.n; k-- > 0;)
        v = (q.mul(v, x) + a[k]) % q.value();
      EXPECT_EQ(fa[i], v);
    }
  }
}

TEST(ArithmeticTest, VectorAndScalarNttKernelsAgree)
{
  // Random words, and the largest residues everywhere or every other word (the values the lazy vector
  // transforms let grow furthest), for every ring size from 8 to 32768 (every split of the stages into
  // passes of up to three); the vector kernels also work on buffers that are not 64-byte aligned. Primes on
  // both sides of the IFMA transforms' 50 bits, and of 61 bits, where the 64-bit-lane transforms' values (up
  // to 8q) come closest to 2^64; (2^45 - 31) 2^16 + 1 is a 61-bit prime that takes every ring size here.
  std::mt19937_64 rng(5);
  for (int bits : {20, 36, 49, 50, 51, 52, 55, 59, 60, 61}) {
    for (int logN = 3; logN <= 15; ++logN) {
      std::size_t n = std::size_t(1) << logN;
      Modulus q = bits == 61 ? Modulus(0x1fffffffffe10001) : CoeffModulus::Create(n, {bits})[0];
      NTTTables t(logN, q);
      for (int pattern = 0; pattern < 3; ++pattern) {
        std::vector<std::uint64_t> a(n);
        for (std::size_t i = 0; i < n; ++i)
          a[i] = pattern == 0 ? rng() % q.value() : pattern == 1 || i % 2 == 0 ? q.value() - 1 : 0;
        for (int level : {3, 2, 1}) {
          set_kernel_level(level);
          auto s = a, v = a;
          ntt_negacyclic_harvey_scalar(s.data(), t);
          ntt_negacyclic_harvey(v.data(), t);
          ASSERT_EQ(s, v) << "forward, bits=" << bits << " logN=" << logN << " kernel " << ntt_kernel_name();
          inverse_ntt_negacyclic_harvey_scalar(s.data(), t);
          inverse_ntt_negacyclic_harvey(v.data(), t);
          ASSERT_EQ(s, v) << "inverse, bits=" << bits << " logN=" << logN;
          ASSERT_EQ(s, a);
          // The inverse on the pattern itself.
          inverse_ntt_negacyclic_harvey_scalar(s.data(), t);
          inverse_ntt_negacyclic_harvey(v.data(), t);
          ASSERT_EQ(s, v) << "inverse of the pattern, bits=" << bits << " logN=" << logN;
          // The same words one and three words past a 64-byte boundary.
          for (std::size_t offset : {1, 3}) {
            std::vector<std::uint64_t> buf(n + 16);
            std::uint64_t* u = buf.data();
            while (reinterpret_cast<std::uintptr_t>(u) % 64 != 0)
              ++u;
            u += offset;
            std::copy(a.begin(), a.end(), u);
            std::vector<std::uint64_t> f = a;
            ntt_negacyclic_harvey_scalar(f.data(), t);
            ntt_negacyclic_harvey(u, t);
            ASSERT_TRUE(std::equal(f.begin(), f.end(), u)) << "unaligned forward, logN=" << logN;
            inverse_ntt_negacyclic_harvey(u, t);
            ASSERT_TRUE(std::equal(a.begin(), a.end(), u)) << "unaligned inverse, logN=" << logN;
          }
        }
        set_kernel_level(3);
      }
    }
  }
}

TEST(ArithmeticTest, VectorKeySwitchSumsAndDivisionMatchAReference)
{
  // The AVX2 key-switching row (centred lift, transform and lazily reduced sums) and the division by the
  // last prime against the same steps done with Modulus arithmetic: on random digits, on the largest ones
  // (every digit at the centring edge, every key word q - 1), and on constant digits with keys that make
  // every product 0.45 q (sums that outgrow exact doubles unless reduced); 50-bit rows need reducing, and a
  // 60-bit digit and last prime take the wide lift.
  if (!detail::cpuHasAvx2Fma())
    GTEST_SKIP() << "no AVX2 + FMA";
  const int logN = 10;
  const std::size_t n = std::size_t(1) << logN, digits = 24;
  std::mt19937_64 rng(7);
  for (int rowBits : {50, 41}) {
    Modulus q = CoeffModulus::Create(n, {rowBits})[0];
    NTTTables t(logN, q);
    auto qs = CoeffModulus::Create(n, {50, 49, 45, 30, 50, 60, 48, 40, 50, 36, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50});
    // Odd products of two sizes: sums beyond 2^53 would round.
    const std::uint64_t target0 = q.value() / 100 * 45 | 1, target1 = q.value() / 100 * 41 | 1;
    for (int pattern = 0; pattern < 3; ++pattern) {
      std::vector<std::vector<std::uint64_t>> d(digits, std::vector<std::uint64_t>(n)), k0 = d, k1 = d;
      for (std::size_t j = 0; j < digits; ++j) {
        const std::uint64_t qj = qs[j].value();
        const std::uint64_t c = 1000 + j;
        for (std::size_t i = 0; i < n; ++i) {
          if (pattern == 2) {
            d[j][i] = i == 0 ? c : 0;
            k0[j][i] = q.mul(target0, q.inverse(c));
            k1[j][i] = q.mul(target1, q.inverse(c));
            continue;
          }
          d[j][i] = pattern == 0 ? rng() % qj : (i % 2 == 0 ? qj / 2 : qj / 2 + 1);
          k0[j][i] = pattern == 0 ? rng() % q.value() : q.value() - 1;
          k1[j][i] = pattern == 0 ? rng() % q.value() : q.value() - 1 - (i % 3);
        }
      }
      std::vector<std::uint64_t> want0(n, 0), want1(n, 0);
      for (std::size_t j = 0; j < digits; ++j) {
        const std::uint64_t qj = qs[j].value();
        std::vector<std::uint64_t> lifted(n);
        for (std::size_t i = 0; i < n; ++i)
          lifted[i] = d[j][i] > qj / 2 ? subMod(q.reduce(d[j][i]), q.reduce(qj), q.value()) : q.reduce(d[j][i]);
        ntt_negacyclic_harvey_scalar(lifted.data(), t);
        for (std::size_t i = 0; i < n; ++i) {
          want0[i] = addMod(want0[i], q.mul(lifted[i], k0[j][i]), q.value());
          want1[i] = addMod(want1[i], q.mul(lifted[i], k1[j][i]), q.value());
        }
      }
      std::vector<double> acc(2 * n), work(n);
      detail::KeySwitchRowAvx2 row(t, acc.data(), work.data());
      for (std::size_t j = 0; j < digits; ++j)
        row.addDigit(d[j].data(), qs[j].value(), k0[j].data(), k1[j].data());
      std::vector<std::uint64_t> got0(n), got1(n);
      row.finish(got0.data(), got1.data());
      EXPECT_EQ(got0, want0) << "row bits " << rowBits << " pattern " << pattern;
      EXPECT_EQ(got1, want1) << "row bits " << rowBits << " pattern " << pattern;

      // Division by a last prime p: row = (row - NTT(t - floor(p/2))) p^-1 for t in [0, p).
      const Modulus& p = qs[pattern == 0 ? 3 : pattern == 1 ? 5 : 4]; // 30, 60 and 50 bits
      const std::uint64_t half = p.value() / 2, inv = q.inverse(q.reduce(p.value()));
      std::vector<std::uint64_t> last(n), lift(n), r = got0, want(n);
      for (std::size_t i = 0; i < n; ++i) {
        last[i] = pattern == 0 ? rng() % p.value() : (i % 2 == 0 ? 0 : p.value() - 1);
        lift[i] = subMod(q.reduce(last[i]), q.reduce(half), q.value());
      }
      ntt_negacyclic_harvey_scalar(lift.data(), t);
      for (std::size_t i = 0; i < n; ++i)
        want[i] = q.mul(subMod(r[i], lift[i], q.value()), inv);
      detail::divideRoundRowAvx2(r.data(), last.data(), half, t, inv, work.data());
      EXPECT_EQ(r, want) << "division, row bits " << rowBits << " pattern " << pattern;
    }
  }
}

TEST(ArithmeticTest, WideRowKernelsMatchExactArithmetic)
{
  // The 64-bit-lane row kernels (the vector path of primes the IFMA and AVX2 kernels do not take) against
  // 128-bit remainders, on random words, on q - 1 everywhere (the largest products and sums), and on
  // alternating 0 and q - 1; accumulators of up to 2^128 - 1 for the recombination. The products come in two
  // versions (32 x 32-bit products, and 52-bit multiply-adds with IFMA); 2^61 - 1 is the widest prime the
  // kernels take, and the IFMA products also run on rows one word past a 64-byte boundary.
  if (!detail::cpuHasAvx512())
    GTEST_SKIP() << "no AVX-512";
  const std::size_t n = 64;
  std::mt19937_64 rng(11);
  for (int bits : {30, 49, 50, 51, 52, 53, 55, 59, 60, 61}) {
    const std::uint64_t qv =
      bits == 61 ? (std::uint64_t(1) << 61) - 1 : CoeffModulus::Create(1024, {bits})[0].value();
    auto mulq = [qv](std::uint64_t a, std::uint64_t b) {
      return static_cast<std::uint64_t>(static_cast<u128>(a) * b % qv);
    };
    for (int pattern = 0; pattern < 3; ++pattern) {
      SCOPED_TRACE("bits " + std::to_string(bits) + " pattern " + std::to_string(pattern));
      auto word = [&](std::size_t i) {
        return pattern == 0 ? rng() % qv : pattern == 1 || i % 2 == 0 ? qv - 1 : 0;
      };
      std::vector<std::uint64_t> a0(n), a1(n), b0(n), b1(n), acc(n);
      for (std::size_t i = 0; i < n; ++i) {
        a0[i] = word(i);
        a1[i] = word(i + 1);
        b0[i] = word(i);
        b1[i] = word(i + 1);
        acc[i] = word(i);
      }
      for (int ifma = 0; ifma < (detail::cpuHasIfma() ? 2 : 1); ++ifma) {
        SCOPED_TRACE(ifma ? "IFMA products" : "32-bit products");
        // Outputs and the accumulator one word past a 64-byte boundary with IFMA (the inputs stay aligned).
        std::vector<std::uint64_t> buf(5 * n + 16);
        std::uint64_t* base = buf.data();
        while (reinterpret_cast<std::uintptr_t>(base) % 64 != 0)
          ++base;
        base += ifma;
        std::uint64_t *r0 = base, *r1 = r0 + n, *r2 = r1 + n, *m = r2 + n, *ma = m + n;
        std::copy(acc.begin(), acc.end(), ma);
        if (ifma) {
          detail::tensorRow64Ifma(a0.data(), a1.data(), b0.data(), b1.data(), n, qv, r0, r1, r2);
          detail::mulRow64Ifma(a0.data(), b1.data(), n, qv, m);
          detail::mulAddRow64Ifma(a1.data(), b0.data(), n, qv, ma);
        } else {
          detail::tensorRow64Avx512(a0.data(), a1.data(), b0.data(), b1.data(), n, qv, r0, r1, r2);
          detail::mulRow64Avx512(a0.data(), b1.data(), n, qv, m);
          detail::mulAddRow64Avx512(a1.data(), b0.data(), n, qv, ma);
        }
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_EQ(r0[i], mulq(a0[i], b0[i])) << i;
          ASSERT_EQ(r1[i], addMod(mulq(a0[i], b1[i]), mulq(a1[i], b0[i]), qv)) << i;
          ASSERT_EQ(r2[i], mulq(a1[i], b1[i])) << i;
          ASSERT_EQ(m[i], mulq(a0[i], b1[i])) << i;
          ASSERT_EQ(ma[i], addMod(acc[i], mulq(a1[i], b0[i]), qv)) << i;
        }
      }
      // (hi 2^64 + lo) mod q, and (row - tmp) w mod q.
      std::vector<std::uint64_t> lo(n), hi(n), out(n), row = a0;
      for (std::size_t i = 0; i < n; ++i) {
        lo[i] = pattern == 0 ? rng() : ~std::uint64_t(0) - (pattern == 2 ? i % 2 : 0);
        hi[i] = pattern == 0 ? rng() : ~std::uint64_t(0) - (pattern == 2 ? i % 3 : 0);
      }
      detail::combineRow64Avx512(lo.data(), hi.data(), n, qv, out.data());
      const std::uint64_t w = pattern == 1 ? qv - 1 : rng() % qv;
      const MulModOperand W(w, qv);
      detail::subMulRowAvx512(row.data(), b1.data(), n, qv, W.operand, W.quotient);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(out[i], static_cast<std::uint64_t>(((static_cast<u128>(hi[i]) << 64) | lo[i]) % qv)) << i;
        ASSERT_EQ(row[i], mulq(subMod(a0[i], b1[i], qv), w)) << i;
      }
    }
  }
}

TEST(ArithmeticTest, WideKeySwitchSumsMatchExactArithmetic)
{
  // The key-switching sums of primes of 2^50 and above (exact 128-bit words, at the AVX-512 level and with the
  // IFMA products, on top of accumulators near 2^128): random words and all q - 1 (the largest products), for
  // primes up to the widest the kernels take.
  if (!detail::cpuHasAvx512())
    GTEST_SKIP() << "no AVX-512";
  std::mt19937_64 rng(13);
  for (int bits : {51, 53, 59, 60, 61}) {
    for (int logN : {3, 4, 10, 13}) {
      const std::size_t n = std::size_t(1) << logN;
      const Modulus q = bits == 61 ? Modulus(0x1fffffffffe10001) : CoeffModulus::Create(n, {bits})[0];
      const std::uint64_t qv = q.value();
      for (int pattern = 0; pattern < 3; ++pattern) {
        SCOPED_TRACE("bits " + std::to_string(bits) + " logN " + std::to_string(logN) + " pattern " +
                     std::to_string(pattern));
        auto word = [&](std::uint64_t bound) { return pattern == 0 ? rng() % bound : bound - 1; };
        // 128-bit sums of src * k0 and src * k1.
        std::vector<std::uint64_t> src(n), k0(n), k1(n), acc(4 * n);
        for (std::size_t i = 0; i < n; ++i) {
          src[i] = word(qv);
          k0[i] = word(qv);
          k1[i] = word(qv);
        }
        for (std::size_t i = 0; i < 4 * n; ++i)
          acc[i] = pattern == 2 ? ~std::uint64_t(0) - (i % 3) : rng();
        for (std::size_t i = 0; i < n; ++i) // high words leave room for one product each
          acc[n + i] >>= 4, acc[3 * n + i] >>= 4;
        for (int level : {2, 3}) {
          set_kernel_level(level);
          std::vector<std::uint64_t> got = acc;
          detail::macRow64Avx512(src.data(), k0.data(), k1.data(), n, got.data(), got.data() + n, got.data() + 2 * n,
                                 got.data() + 3 * n);
          for (std::size_t i = 0; i < n; ++i) {
            for (int k = 0; k < 2; ++k) {
              const u128 before = (static_cast<u128>(acc[(2 * k + 1) * n + i]) << 64) | acc[2 * k * n + i];
              const u128 want = before + static_cast<u128>(src[i]) * (k == 0 ? k0[i] : k1[i]);
              ASSERT_EQ(got[2 * k * n + i], static_cast<std::uint64_t>(want)) << "level " << level << " i " << i;
              ASSERT_EQ(got[(2 * k + 1) * n + i], static_cast<std::uint64_t>(want >> 64)) << "level " << level;
            }
          }
        }
        set_kernel_level(3);
      }
    }
  }
}

TEST(ArithmeticTest, WideLiftedTransformsAndRowSumsMatchExactArithmetic)
{
  // The 64-bit-lane key-switching pieces, at the AVX-512 level and with the IFMA products: the forward
  // transform whose first pass lifts its words (a centred lift and an added constant, up to the largest
  // lifted word 8q - 1 it takes, out of place and in place), and the sums over several digits kept in
  // registers and reduced once (all words q - 1 gives the largest sums), for primes below 2^50 also from the
  // 52-bit halves of the products.
  if (!detail::cpuHasAvx512())
    GTEST_SKIP() << "no AVX-512";
  std::mt19937_64 rng(17);
  for (int bits : {30, 49, 51, 59, 60, 61}) {
    for (int logN : {4, 5, 7, 10, 13}) {
      const std::size_t n = std::size_t(1) << logN;
      const Modulus q = bits == 61 ? Modulus(0x1fffffffffe10001) : CoeffModulus::Create(n, {bits})[0];
      const std::uint64_t qv = q.value();
      const NTTTables tables(logN, q);
      for (int pattern = 0; pattern < 2; ++pattern) {
        SCOPED_TRACE("bits " + std::to_string(bits) + " logN " + std::to_string(logN) + " pattern " +
                     std::to_string(pattern));
        auto word = [&](std::uint64_t bound) { return pattern == 0 && rng() % 4 != 0 ? rng() % bound : bound - 1; };
        struct LiftCase
        {
          const char* name;
          std::uint64_t srcBound, half, below, above;
        };
        // Words of a digit below 7q lifted by up to q above its half; a last prime's words below 7q + 1 with
        // q - 1 added to each.
        const LiftCase cases[] = {{"centred", 7 * qv, (7 * qv) >> 1, 0, word(qv) + 1},
                                  {"constant", 7 * qv + 1, ~std::uint64_t(0), qv - 1, 0}};
        for (const LiftCase& c : cases) {
          std::vector<std::uint64_t> src(n), want(n);
          for (std::size_t i = 0; i < n; ++i) {
            src[i] = i % 5 == 0 ? c.srcBound - 1 - (i % 2) : word(c.srcBound);
            if (c.half < c.srcBound && i % 5 >= 3) // the words either side of the lift's edge
              src[i] = c.half + (i % 5 - 3);
            want[i] = static_cast<std::uint64_t>((static_cast<u128>(src[i]) + (src[i] > c.half ? c.above : c.below)) %
                                                 qv);
          }
          ntt_negacyclic_harvey_scalar(want.data(), tables);
          for (int level : {2, 3}) {
            set_kernel_level(level);
            std::vector<std::uint64_t> got(n, ~std::uint64_t(0)), inPlace = src;
            detail::nttForwardLiftedAvx512(got.data(), tables, src.data(), c.half, c.below, c.above);
            EXPECT_EQ(got, want) << c.name << " level " << level;
            detail::nttForwardLiftedAvx512(inPlace.data(), tables, inPlace.data(), c.half, c.below, c.above);
            EXPECT_EQ(inPlace, want) << c.name << " in place, level " << level;
          }
        }
        for (std::size_t count : {1, 3, 8}) {
          std::vector<std::vector<std::uint64_t>> rows(3 * count, std::vector<std::uint64_t>(n));
          std::vector<const std::uint64_t*> src(count), k0(count), k1(count);
          for (std::size_t j = 0; j < count; ++j) {
            for (auto* r : {&rows[3 * j], &rows[3 * j + 1], &rows[3 * j + 2]})
              for (auto& v : *r)
                v = word(qv);
            src[j] = rows[3 * j].data();
            k0[j] = rows[3 * j + 1].data();
            k1[j] = rows[3 * j + 2].data();
          }
          std::vector<std::uint64_t> want0(n), want1(n);
          for (std::size_t i = 0; i < n; ++i) {
            u128 s0 = 0, s1 = 0;
            for (std::size_t j = 0; j < count; ++j) {
              s0 += static_cast<u128>(src[j][i]) * k0[j][i];
              s1 += static_cast<u128>(src[j][i]) * k1[j][i];
            }
            want0[i] = static_cast<std::uint64_t>(s0 % qv);
            want1[i] = static_cast<std::uint64_t>(s1 % qv);
          }
          for (int level : {2, 3}) {
            set_kernel_level(level);
            std::vector<std::uint64_t> out0(n), out1(n);
            detail::macCombineRows64Avx512(src.data(), k0.data(), k1.data(), count, n, qv, out0.data(), out1.data());
            EXPECT_EQ(out0, want0) << count << " terms, level " << level;
            EXPECT_EQ(out1, want1) << count << " terms, level " << level;
          }
          if (qv < (std::uint64_t(1) << 50) && detail::cpuHasIfma()) {
            std::vector<std::uint64_t> out0(n), out1(n);
            detail::macCombineRowsIfma(src.data(), k0.data(), k1.data(), count, n, qv, out0.data(), out1.data());
            EXPECT_EQ(out0, want0) << count << " terms, 52-bit halves";
            EXPECT_EQ(out1, want1) << count << " terms, 52-bit halves";
          }
        }
        set_kernel_level(3);
      }
    }
  }
}

TEST(ArithmeticTest, DivisionByTheLastPrimeWritesElsewhereAndAddsABase)
{
  // The division by the last prime writing its quotient to other rows, with and without a base added (a key
  // switch's result added to its ciphertext, a rescale into another ciphertext), and in place with the base
  // being the output: word for word the in-place division followed by a modular sum, at every kernel level,
  // on rows of 30 to 60 bits (each kernel's primes) with a last prime of 40 or 60 bits, on random words and on
  // q - 1 everywhere (the largest sums).
  std::mt19937_64 rng(23);
  const std::size_t n = 1024;
  for (int lastBits : {40, 60}) {
    const std::vector<Modulus> qs = CoeffModulus::Create(n, {30, 40, 50, 60, lastBits});
    std::vector<NTTTables> tables;
    for (const Modulus& q : qs)
      tables.emplace_back(10, q);
    const std::size_t count = qs.size() - 1;
    std::vector<MulModOperand> inv;
    for (std::size_t j = 0; j < count; ++j)
      inv.emplace_back(qs[j].inverse(qs[j].reduce(qs[count].value())), qs[j].value());
    for (int pattern = 0; pattern < 2; ++pattern) {
      std::vector<std::uint64_t> rows((count + 1) * n), base(count * n);
      for (std::size_t j = 0; j <= count; ++j)
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t q = qs[j].value();
          rows[j * n + i] = pattern == 0 ? rng() % q : q - 1;
          if (j < count)
            base[j * n + i] = pattern == 0 ? rng() % q : q - 1;
        }
      for (int level = 0; level <= 3; ++level) {
        SCOPED_TRACE("last prime " + std::to_string(lastBits) + " bits, pattern " + std::to_string(pattern) +
                     ", level " + std::to_string(level));
        set_kernel_level(level);
        std::vector<std::uint64_t> plain = rows;
        detail::divideRoundByLastNtt(plain.data(), count, n, tables.data(), plain.data() + count * n, tables[count],
                                     inv.data());
        std::vector<std::uint64_t> sum(count * n);
        for (std::size_t j = 0; j < count; ++j)
          for (std::size_t i = 0; i < n; ++i)
            sum[j * n + i] = addMod(plain[j * n + i], base[j * n + i], qs[j].value());

        std::vector<std::uint64_t> src = rows, out(count * n, ~std::uint64_t(0));
        detail::divideRoundByLastNtt(src.data(), count, n, tables.data(), src.data() + count * n, tables[count],
                                     inv.data(), nullptr, out.data());
        EXPECT_EQ(out, std::vector<std::uint64_t>(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(count * n)));
        EXPECT_TRUE(std::equal(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(count * n), rows.begin()))
          << "the source rows are left as they were";
        src = rows;
        detail::divideRoundByLastNtt(src.data(), count, n, tables.data(), src.data() + count * n, tables[count],
                                     inv.data(), base.data(), out.data());
        EXPECT_EQ(out, sum);
        src = rows;
        std::vector<std::uint64_t> into = base;
        detail::divideRoundByLastNtt(src.data(), count, n, tables.data(), src.data() + count * n, tables[count],
                                     inv.data(), into.data(), into.data());
        EXPECT_EQ(into, sum) << "the base as the output";
      }
      set_kernel_level(3);
    }
  }
}

TEST(ArithmeticTest, GaloisPermutationMatchesCoefficientAutomorphism)
{
  std::mt19937_64 rng(3);
  const int logN = 6;
  const std::size_t n = 64;
  Modulus q = CoeffModulus::Create(n, {40})[0];
  NTTTables t(logN, q);
  std::vector<std::uint64_t> a(n);
  for (auto& v : a)
    v = rng() % q.value();
  for (std::uint32_t g : GaloisTool::get_elts_all(n)) {
    std::vector<std::uint64_t> coeff(n), viaNtt(n);
    GaloisTool::apply_galois_coeff(a.data(), g, n, q, coeff.data());
    ntt_negacyclic_harvey(coeff.data(), t);
    auto fa = a;
    ntt_negacyclic_harvey(fa.data(), t);
    GaloisTool::apply_galois_ntt(fa.data(), GaloisTool::ntt_permutation(g, logN), n, viaNtt.data());
    EXPECT_EQ(viaNtt, coeff) << "g=" << g;
  }
}

TEST(ArithmeticTest, GaloisElementsAndStepDecomposition)
{
  const std::size_t n = 64; // 32 slots
  EXPECT_EQ(GaloisTool::get_elt_from_step(0, n), 127u);
  EXPECT_EQ(GaloisTool::get_elt_from_step(1, n), 5u);
  EXPECT_EQ(GaloisTool::get_elt_from_step(2, n), 25u);
  EXPECT_EQ(GaloisTool::get_elt_from_step(-1, n), GaloisTool::get_elt_from_step(31, n));
  EXPECT_THROW(GaloisTool::get_elt_from_step(32, n), std::invalid_argument);
  EXPECT_THROW(GaloisTool::get_elt_from_step(-32, n), std::invalid_argument);
  auto all = GaloisTool::get_elts_all(n);
  EXPECT_EQ(all.size(), 1u + 2u * 5u); // conjugation and +-1, 2, 4, 8, 16
  for (int k = 1; k < 32; ++k) {
    auto terms = GaloisTool::decompose_step(k, n);
    long sum = 0;
    for (int t : terms) {
      EXPECT_TRUE(std::abs(t) < 32 && (std::abs(t) & (std::abs(t) - 1)) == 0);
      sum += t;
    }
    EXPECT_EQ(((sum % 32) + 32) % 32, k);
  }
  EXPECT_EQ(GaloisTool::decompose_step(31, n), (std::vector<int>{-1}));
}

TEST(ArithmeticTest, SamplersAreInRangeAndDeterministic)
{
  auto mods = CoeffModulus::Create(1024, {30, 40});
  prng_seed_type seed = {1, 2, 3, 4, 5, 6, 7, 8};
  Blake2xbPRNG p1(seed), p2(seed);
  std::vector<std::uint64_t> a(2048), b(2048);
  sampleUniformPoly(p1, mods, 2, 1024, a.data());
  sampleUniformPoly(p2, mods, 2, 1024, b.data());
  EXPECT_EQ(a, b);
  for (std::size_t i = 0; i < 1024; ++i) {
    EXPECT_LT(a[i], mods[0].value());
    EXPECT_LT(a[1024 + i], mods[1].value());
  }
  sampleTernaryPoly(p1, mods, 2, 1024, a.data());
  int counts[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 1024; ++i) {
    std::uint64_t v = a[i], q = mods[0].value();
    ASSERT_TRUE(v == 0 || v == 1 || v == q - 1);
    std::int64_t s = v == q - 1 ? -1 : static_cast<std::int64_t>(v);
    EXPECT_EQ(a[1024 + i], s < 0 ? mods[1].value() - 1 : static_cast<std::uint64_t>(s)); // same integer in every row
    counts[s + 1]++;
  }
  for (int c : counts)
    EXPECT_GT(c, 250);
  double sum = 0, sq = 0;
  const int draws = 20000;
  for (int i = 0; i < draws; ++i) {
    auto x = sampleGaussian(p1);
    EXPECT_LE(std::abs(x), 19);
    sum += static_cast<double>(x);
    sq += static_cast<double>(x * x);
  }
  EXPECT_NEAR(sum / draws, 0.0, 0.15);
  EXPECT_NEAR(std::sqrt(sq / draws), 3.2, 0.15);

  // The vector and portable Gaussian paths draw the same polynomial from the same stream.
  std::vector<std::uint64_t> g1(2048), g2(2048);
  Blake2xbPRNG s1(seed), s2(seed);
  sampleGaussianPoly(s1, mods, 2, 1024, g1.data());
  ntt_force_scalar(true);
  sampleGaussianPoly(s2, mods, 2, 1024, g2.data());
  ntt_force_scalar(false);
  EXPECT_EQ(g1, g2);
  double gsq = 0;
  for (std::size_t i = 0; i < 1024; ++i) {
    std::int64_t v = g1[i] > mods[0].value() / 2 ? static_cast<std::int64_t>(g1[i]) - static_cast<std::int64_t>(mods[0].value())
                                                 : static_cast<std::int64_t>(g1[i]);
    ASSERT_LE(std::abs(v), 19);
    EXPECT_EQ(g1[1024 + i], v < 0 ? mods[1].value() - static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v));
    gsq += static_cast<double>(v * v);
  }
  EXPECT_NEAR(std::sqrt(gsq / 1024), 3.2, 0.3);
}

TEST(ArithmeticTest, ContextChainAndValidation)
{
  EncryptionParameters parms(scheme_type::ckks);
  parms.set_poly_modulus_degree(8192);
  parms.set_coeff_modulus(CoeffModulus::Create(8192, {60, 40, 40, 60}));
  Context ctx(parms);
  EXPECT_EQ(ctx.key_context_data()->chain_index(), 3u);
  EXPECT_EQ(ctx.first_context_data()->chain_index(), 2u);
  EXPECT_EQ(ctx.last_context_data()->chain_index(), 0u);
  EXPECT_EQ(ctx.first_context_data()->coeff_modulus_size(), 3u);
  EXPECT_EQ(ctx.last_context_data()->coeff_modulus_size(), 1u);
  EXPECT_EQ(ctx.key_context_data()->next_context_data(), ctx.first_context_data().get());
  EXPECT_EQ(ctx.key_parms_id(), parms.parms_id());
  // Ids are a fixed function of the parameters.
  Context again(parms);
  EXPECT_EQ(again.last_parms_id(), ctx.last_parms_id());
  EXPECT_NE(ctx.first_parms_id(), ctx.last_parms_id());

  // Level data handed out keeps its context's tables alive.
  std::shared_ptr<const ContextData> kept = Context(parms).first_context_data();
  EXPECT_EQ(kept->small_ntt_tables()[2].n(), 8192u);
  EXPECT_EQ(kept->next_context_data()->next_context_data()->chain_index(), 0u);

  EncryptionParameters big(scheme_type::ckks);
  big.set_poly_modulus_degree(8192);
  big.set_coeff_modulus(CoeffModulus::Create(8192, {60, 40, 40, 40, 60}));
  EXPECT_THROW(Context(big, true, sec_level_type::tc128), std::invalid_argument);
  EXPECT_NO_THROW(Context(big, true, sec_level_type::none));

  EncryptionParameters bad(scheme_type::ckks);
  bad.set_poly_modulus_degree(1024);
  bad.set_coeff_modulus({Modulus(1099511480321ULL)}); // = 1 mod 16384 but check 2N = 2048 too: fine
  EXPECT_NO_THROW(Context(bad, true, sec_level_type::none));
  bad.set_coeff_modulus({Modulus(1099511480321ULL), Modulus(1099511480321ULL)});
  EXPECT_THROW(Context(bad, true, sec_level_type::none), std::invalid_argument);
  bad.set_coeff_modulus({Modulus(1000003)});
  EXPECT_THROW(Context(bad, true, sec_level_type::none), std::invalid_argument);
  EXPECT_THROW(bad.set_poly_modulus_degree(1000), std::invalid_argument);
}
