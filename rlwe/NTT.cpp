/*
 * Builds the twiddle tables of one prime and runs the forward and inverse transforms in place,
 * either with portable loops or with a vector kernel picked on each call. The tables are stored in
 * bit-reversed order, so each stage reads its twiddles sequentially and the inverse takes the
 * forward's output order as it is, without a permutation pass. One process-wide level, combined
 * with CPU checks, the prime's width and the transform size, decides which kernel runs.
 */
#include "rlwe/NTT.h"

#include "rlwe/NTTKernels.h"

#include <atomic>
#include <stdexcept>

namespace kestrova::rlwe {

// Moves the lowest bit of x into r logN times, so the first bit out ends up highest: with logN =
// 3, 3 (011) becomes 6 (110). Higher bits of x are dropped.
std::uint32_t reverseBits(std::uint32_t x, int logN)
{
  std::uint32_t r = 0;
  for (int i = 0; i < logN; ++i) {
    r = (r << 1) | (x & 1);
    x >>= 1;
  }
  return r;
}

NTTTables::NTTTables(int logN, const Modulus& modulus) : logN_(logN), n_(std::size_t(1) << logN), modulus_(modulus)
{
  const std::uint64_t q = modulus.value();
  const std::uint64_t twoN = 2 * static_cast<std::uint64_t>(n_);
  // Roots of order 2N exist modulo a prime only when 2N divides q - 1. Zero is tested first
  // because q - 1 would wrap.
  if (q == 0 || (q - 1) % twoN != 0 || !modulus.is_prime())
    throw std::invalid_argument("invalid modulus for the NTT");
  // Find a primitive 2N-th root of unity, then the smallest of them (all are odd powers of one).
  std::uint64_t psi = 0;
  for (std::uint64_t x = 2; x < q; ++x) {
    // By Fermat c^(2N) = 1, and c^N = -1 then proves the order is exactly 2N, N being a power of
    // two. For N = 4, q = 17, x = 2 gives c = 4 with 4^4 = 1, rejected; x = 3 gives 9 with 9^4 =
    // 16, accepted.
    std::uint64_t c = modulus.pow(x, (q - 1) / twoN);
    if (modulus.pow(c, n_) == q - 1) {
      psi = c;
      break;
    }
  }
  if (psi == 0)
    throw std::logic_error("no primitive root of unity found");
  // Stepping by psi^2 visits every odd power up to 2N - 1. In the same example these are 9, 15, 8,
  // 2, so the root kept is 2.
  std::uint64_t psi2 = modulus.mul(psi, psi);
  std::uint64_t cur = psi, best = psi;
  for (std::size_t k = 1; k < n_; ++k) {
    cur = modulus.mul(cur, psi2);
    if (cur < best)
      best = cur;
  }
  root_ = best;

  std::vector<std::uint64_t> pw(n_);
  pw[0] = 1;
  for (std::size_t i = 1; i < n_; ++i)
    pw[i] = modulus.mul(pw[i - 1], root_);
  std::uint64_t invRoot = modulus.inverse(root_);
  std::vector<std::uint64_t> ipw(n_);
  ipw[0] = 1;
  for (std::size_t i = 1; i < n_; ++i)
    ipw[i] = modulus.mul(ipw[i - 1], invRoot);
  auto q64 = [q](std::uint64_t w) { return static_cast<std::uint64_t>((static_cast<u128>(w) << 64) / q); };
  auto q52 = [q](std::uint64_t w) { return static_cast<std::uint64_t>((static_cast<u128>(w) << 52) / q); };
  // floor(w 2^104 / q) = 2^40 floor(w 2^64 / q) + floor(2^40 (w 2^64 mod q) / q), as 52-bit halves.
  auto q104 = [q](std::uint64_t w) {
    const u128 wide = static_cast<u128>(w) << 64;
    // Split in two because w * 2^104 would overflow 128 bits; since w < q the quotient stays below
    // 2^104 and each half fits 52 bits.
    const u128 quot = (wide / q << 40) + ((wide % q) << 40) / q;
    const std::uint64_t mask = (std::uint64_t(1) << 52) - 1;
    return std::array<std::uint64_t, 2>{static_cast<std::uint64_t>(quot >> 52), static_cast<std::uint64_t>(quot) & mask};
  };
  // Maps 12 to -5 for q = 17 and leaves 8 alone. The subtraction is done on integers before
  // negating, so it cannot wrap.
  auto centred = [q](std::uint64_t w) {
    return w > q / 2 ? -static_cast<double>(q - w) : static_cast<double>(w);
  };
  // The dispatch must agree with this split: a kernel run on a prime of the other width would find
  // its tables empty.
  const bool narrow = modulus.bit_count() <= 50;
  rootOp_.resize(n_);
  rootQ64_.resize(n_);
  invOp_.resize(n_);
  invQ64_.resize(n_);
  if (!narrow) {
    rootQ104_.resize(2 * n_);
    invQ104_.resize(2 * n_);
  }
  if (narrow) {
    rootQ52_.resize(n_);
    invQ52_.resize(n_);
    rootD_.resize(n_);
    rootDq_.resize(n_);
    invD_.resize(n_);
    invDq_.resize(n_);
  }
  for (std::size_t i = 0; i < n_; ++i) {
    const std::uint32_t r = reverseBits(static_cast<std::uint32_t>(i), logN);
    rootOp_[i] = pw[r];
    rootQ64_[i] = q64(rootOp_[i]);
    invOp_[i] = ipw[r];
    invQ64_[i] = q64(invOp_[i]);
    if (!narrow) {
      const auto f = q104(rootOp_[i]), b = q104(invOp_[i]);
      rootQ104_[i] = f[0];
      rootQ104_[n_ + i] = f[1];
      invQ104_[i] = b[0];
      invQ104_[n_ + i] = b[1];
    }
    if (narrow) {
      rootQ52_[i] = q52(rootOp_[i]);
      invQ52_[i] = q52(invOp_[i]);
      rootD_[i] = centred(rootOp_[i]);
      rootDq_[i] = rootD_[i] / static_cast<double>(q);
      invD_[i] = centred(invOp_[i]);
      invDq_[i] = invD_[i] / static_cast<double>(q);
    }
  }
  std::uint64_t invN = modulus.inverse(static_cast<std::uint64_t>(n_) % q);
  invN_ = MulModOperand(invN, q);
  // Entry 1 is the only twiddle of the last inverse stage; N = 1 has no such entry.
  std::uint64_t last = n_ > 1 ? invOp_[1] : 1;
  invNLastRoot_ = MulModOperand(modulus.mul(last, invN), q);
  if (!narrow) {
    invNQ104_ = q104(invN_.operand);
    invNLastQ104_ = q104(invNLastRoot_.operand);
  }
  if (narrow) {
    invNQ52_ = q52(invN_.operand);
    invNLastQ52_ = q52(invNLastRoot_.operand);
  }
}

namespace {
std::atomic<int> g_level{3};

bool useIfma(const NTTTables& t)
{
  return t.n() >= 16 && detail::useIfmaFor(t.modulus().value());
}
} // namespace

// The bound on q matches the primes that get 52-bit quotients.
bool detail::useIfmaFor(std::uint64_t q)
{
  return q < (std::uint64_t(1) << 50) && g_level.load(std::memory_order_relaxed) >= 3 && detail::cpuHasIfma();
}

void ntt_force_scalar(bool on)
{
  g_level.store(on ? 0 : 3);
}

void set_kernel_level(int level)
{
  g_level.store(level < 0 ? 0 : level > 3 ? 3 : level);
}

const char* ntt_kernel_name()
{
  // Read once, so all the tests below see the same level. Neither prime nor size is considered, so
  // a transform below 16 words still runs the scalar code.
  const int level = g_level.load();
  if (level >= 3 && detail::cpuHasIfma())
    return "avx512ifma";
  if (level >= 2 && detail::cpuHasAvx512())
    return "avx512";
  return level >= 1 && detail::cpuHasAvx2Fma() ? "avx2" : "scalar";
}

// Places no limit on q, so callers must deal with narrow primes first.
bool detail::useIfmaWide()
{
  return g_level.load(std::memory_order_relaxed) >= 3 && detail::cpuHasIfma();
}

bool detail::useAvx512()
{
  return g_level.load(std::memory_order_relaxed) >= 2 && detail::cpuHasAvx512();
}

bool detail::useAvx2()
{
  return g_level.load(std::memory_order_relaxed) >= 1 && detail::cpuHasAvx2Fma();
}

// Cooley-Tukey stages with lazy reduction: words stay below 4q between stages, which requires 4q
// to fit in 64 bits.
void ntt_negacyclic_harvey_scalar(std::uint64_t* a, const NTTTables& tables)
{
  const std::size_t n = tables.n();
  const std::uint64_t q = tables.modulus().value();
  const std::uint64_t twoQ = 2 * q;
  const std::uint64_t* w = tables.root_operands().data();
  const std::uint64_t* wq = tables.root_quotients64().data();
  std::size_t t = n;
  for (std::size_t m = 1; m < n; m <<= 1) {
    // For n = 8, (m, t) runs (1, 4), (2, 2), (4, 1); stage m uses twiddles m to 2m - 1.
    t >>= 1;
    for (std::size_t i = 0; i < m; ++i) {
      const MulModOperand W(w[m + i], wq[m + i], 0);
      std::uint64_t* x = a + 2 * i * t;
      std::uint64_t* y = x + t;
      for (std::size_t j = 0; j < t; ++j) {
        std::uint64_t X = x[j];
        // Brings X below 2q; with T also below 2q, both outputs stay below 4q. Adding twoQ keeps
        // the difference from going negative.
        X -= (X >= twoQ) ? twoQ : 0;
        std::uint64_t T = mulShoupLazy(y[j], W, q);
        x[j] = X + T;
        y[j] = X - T + twoQ;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t v = a[i];
    // Two conditional subtractions take [0, 4q) to [0, q): for q = 17, 60 becomes 26, then 9.
    v -= (v >= twoQ) ? twoQ : 0;
    v -= (v >= q) ? q : 0;
    a[i] = v;
  }
}

// Gentleman-Sande stages undo the forward ones in reverse order, with distances growing from 1 and
// words kept below 2q between stages.
void inverse_ntt_negacyclic_harvey_scalar(std::uint64_t* a, const NTTTables& tables)
{
  const std::size_t n = tables.n();
  const std::uint64_t q = tables.modulus().value();
  const std::uint64_t twoQ = 2 * q;
  const std::uint64_t* w = tables.inv_root_operands().data();
  const std::uint64_t* wq = tables.inv_root_quotients64().data();
  // A single word is its own transform, and the last stage would read a[1] past the end.
  if (n == 1)
    return;
  std::size_t t = 1;
  for (std::size_t m = n; m > 2; m >>= 1) {
    const std::size_t h = m >> 1;
    for (std::size_t i = 0; i < h; ++i) {
      const MulModOperand W(w[h + i], wq[h + i], 0);
      std::uint64_t* x = a + 2 * i * t;
      std::uint64_t* y = x + t;
      for (std::size_t j = 0; j < t; ++j) {
        std::uint64_t U = x[j];
        std::uint64_t V = y[j];
        std::uint64_t s = U + V;
        s -= (s >= twoQ) ? twoQ : 0;
        x[j] = s;
        y[j] = mulShoupLazy(U - V + twoQ, W, q);
      }
    }
    t <<= 1;
  }
  // Last stage with N^-1 folded in.
  const MulModOperand invN = tables.inv_n();
  const MulModOperand invNW = tables.inv_n_last_root();
  std::uint64_t* x = a;
  std::uint64_t* y = a + t;
  for (std::size_t j = 0; j < t; ++j) {
    std::uint64_t U = x[j];
    std::uint64_t V = y[j];
    // Sums and differences below 4q go straight into the lazy product, whose result below 2q needs
    // one subtraction. Each output takes the N^-1 factor exactly once, so no scaling pass follows.
    std::uint64_t s = mulShoupLazy(U + V, invN, q);
    std::uint64_t d = mulShoupLazy(U - V + twoQ, invNW, q);
    x[j] = s >= q ? s - q : s;
    y[j] = d >= q ? d - q : d;
  }
}

// The order of tests matters: with IFMA enabled, narrow primes are taken by the first branch, so
// the IFMA64 branch gets only wide primes, which have the 104-bit quotients.
void ntt_negacyclic_harvey(std::uint64_t* values, const NTTTables& tables)
{
  if (useIfma(tables))
    detail::nttForwardIfma(values, tables);
  else if (tables.n() >= 16 && tables.modulus().bit_count() <= 50 && detail::useAvx2())
    detail::nttForwardAvx2(values, tables); // also under AVX-512 without IFMA
  else if (tables.n() >= 16 && detail::useIfmaWide())
    detail::nttForwardIfma64(values, tables); // primes of 2^50 and above
  else if (tables.n() >= 16 && detail::useAvx512())
    detail::nttForwardAvx512(values, tables);
  else
    ntt_negacyclic_harvey_scalar(values, tables);
}

// Keeps the forward's order of tests, since the inverse tables are split by prime width in the
// same way.
void inverse_ntt_negacyclic_harvey(std::uint64_t* values, const NTTTables& tables)
{
  if (useIfma(tables))
    detail::nttInverseIfma(values, tables);
  else if (tables.n() >= 16 && tables.modulus().bit_count() <= 50 && detail::useAvx2())
    detail::nttInverseAvx2(values, tables); // also under AVX-512 without IFMA
  else if (tables.n() >= 16 && detail::useIfmaWide())
    detail::nttInverseIfma64(values, tables); // primes of 2^50 and above
  else if (tables.n() >= 16 && detail::useAvx512())
    detail::nttInverseAvx512(values, tables);
  else
    inverse_ntt_negacyclic_harvey_scalar(values, tables);
}

} // namespace kestrova::rlwe
