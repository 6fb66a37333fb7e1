#include "rlwe/Modulus.h"

#include "rlwe/UIntArith.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kestrova::rlwe {

int bitCount(std::uint64_t value)
{
  return value == 0 ? 0 : 64 - __builtin_clzll(value);
}

namespace {

/// Montgomery arithmetic modulo an odd n: a number a is held as a 2^64 mod n, so that a product needs two
/// multiplications and no division (the 128-bit remainder it replaces is a library call of many cycles).
/// Every value stays in [0, n), so values compare as the numbers they stand for.
class Montgomery
{
public:
  explicit Montgomery(std::uint64_t n) : n_(n)
  {
    // n^-1 mod 2^64 by Newton's iteration: n is its own inverse mod 8, and each step doubles the correct bits.
    std::uint64_t inv = n;
    for (int i = 0; i < 5; ++i)
      inv *= 2 - n * inv;
    inv_ = inv;
    one_ = static_cast<std::uint64_t>((static_cast<u128>(1) << 64) % n);
    r2_ = static_cast<std::uint64_t>((static_cast<u128>(one_) * one_) % n);
  }

  std::uint64_t one() const { return one_; }
  std::uint64_t minusOne() const { return n_ - one_; }
  std::uint64_t to(std::uint64_t a) const { return mul(a % n_, r2_); }

  std::uint64_t mul(std::uint64_t a, std::uint64_t b) const
  {
    // t - m n is a multiple of 2^64 (their low words are equal), so its high word is the quotient exactly;
    // t < n 2^64 keeps it in (-n, n).
    const u128 t = static_cast<u128>(a) * b;
    const auto lo = static_cast<std::uint64_t>(t), hi = static_cast<std::uint64_t>(t >> 64);
    const std::uint64_t m = lo * inv_;
    const auto mnHi = static_cast<std::uint64_t>((static_cast<u128>(m) * n_) >> 64);
    return hi >= mnHi ? hi - mnHi : hi - mnHi + n_;
  }

  std::uint64_t pow(std::uint64_t b, std::uint64_t e) const
  {
    std::uint64_t r = one_;
    while (e > 0) {
      if (e & 1)
        r = mul(r, b);
      b = mul(b, b);
      e >>= 1;
    }
    return r;
  }

private:
  std::uint64_t n_, inv_ = 0, one_ = 0, r2_ = 0;
};

} // namespace

bool isPrime(std::uint64_t n)
{
  if (n < 2)
    return false;
  static const std::uint64_t small[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  for (std::uint64_t p : small) {
    if (n % p == 0)
      return n == p;
  }
  std::uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  // n is odd and above every base here.
  const Montgomery mont(n);
  for (std::uint64_t a : small) {
    std::uint64_t x = mont.pow(mont.to(a), d);
    if (x == mont.one() || x == mont.minusOne())
      continue;
    bool composite = true;
    for (int r = 1; r < s; ++r) {
      x = mont.mul(x, x);
      if (x == mont.minusOne()) {
        composite = false;
        break;
      }
    }
    if (composite)
      return false;
  }
  return true;
}

Modulus::Modulus(std::uint64_t value)
{
  if (value == 1 || bitCount(value) > 61)
    throw std::invalid_argument("value can be at most 61-bit and cannot be 1");
  value_ = value;
  bitCount_ = bitCount(value);
  if (value != 0) {
    u128 ratio = ~static_cast<u128>(0) / value; // floor((2^128 - 1) / q) == floor(2^128 / q) for q not a power of 2
    if ((value & (value - 1)) == 0)
      ratio += 1; // exact division for powers of two
    ratio0_ = static_cast<std::uint64_t>(ratio);
    ratio1_ = static_cast<std::uint64_t>(ratio >> 64);
    isPrime_ = rlwe::isPrime(value);
  }
}

std::uint64_t Modulus::reduce(std::uint64_t x) const
{
  if (value_ == 0)
    throw std::logic_error("cannot reduce modulo a zero modulus");
  return barrett64(x, ratio1_, value_);
}

std::uint64_t Modulus::reduce128(unsigned __int128 x) const
{
  return barrett128(x, ratio0_, ratio1_, value_);
}

std::uint64_t Modulus::mul(std::uint64_t a, std::uint64_t b) const
{
  return barrett128(static_cast<u128>(a) * b, ratio0_, ratio1_, value_);
}

std::uint64_t Modulus::pow(std::uint64_t base, std::uint64_t exponent) const
{
  base = reduce(base); // refuses the zero modulus before anything divides by it
  std::uint64_t r = 1 % value_;
  while (exponent > 0) {
    if (exponent & 1)
      r = mul(r, base);
    base = mul(base, base);
    exponent >>= 1;
  }
  return r;
}

std::uint64_t Modulus::inverse(std::uint64_t a) const
{
  // Extended Euclid on signed 128-bit values.
  __int128 r0 = value_, r1 = reduce(a);
  __int128 t0 = 0, t1 = 1;
  while (r1 != 0) {
    __int128 q = r0 / r1;
    __int128 tmp = r0 - q * r1;
    r0 = r1;
    r1 = tmp;
    tmp = t0 - q * t1;
    t0 = t1;
    t1 = tmp;
  }
  if (r0 != 1)
    throw std::invalid_argument("value is not invertible");
  if (t0 < 0)
    t0 += value_;
  return static_cast<std::uint64_t>(t0);
}

namespace {

// The largest primes of b bits congruent to 1 mod 2n, largest first: as many as a set of parameters can use
// (fewer when there are fewer). Found once per ring degree and size for the process (at most 17 x 59 lists),
// so that asking whether parameters can be made costs a lookup.
std::vector<std::uint64_t> largestPrimes(std::size_t n, int b)
{
  static std::mutex mutex;
  static std::map<std::pair<std::size_t, int>, std::vector<std::uint64_t>> found;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = found.find({n, b});
  if (it != found.end())
    return it->second;
  std::vector<std::uint64_t> res;
  const std::uint64_t step = 2 * static_cast<std::uint64_t>(n);
  const std::uint64_t upper = std::uint64_t(1) << b;
  const std::uint64_t lower = std::uint64_t(1) << (b - 1);
  if (upper > step) {
    std::uint64_t v = upper - step + 1;
    while (v > lower && res.size() < CoeffModulus::MaxCount) {
      if (isPrime(v))
        res.push_back(v);
      if (v < step)
        break;
      v -= step;
    }
  }
  found.emplace(std::make_pair(n, b), res);
  return res;
}

} // namespace

std::vector<Modulus> CoeffModulus::Create(std::size_t n, const std::vector<int>& bitSizes)
{
  if (n < 2 || n > 131072 || (n & (n - 1)) != 0)
    throw std::invalid_argument("poly_modulus_degree is invalid");
  if (bitSizes.size() > MaxCount)
    throw std::invalid_argument("bit_sizes is invalid");
  if (bitSizes.empty())
    return {};
  for (int b : bitSizes) {
    if (b < 2 || b > 60)
      throw std::invalid_argument("bit_sizes is invalid");
  }
  std::map<int, std::size_t> counts;
  for (int b : bitSizes)
    counts[b]++;
  std::map<int, std::vector<std::uint64_t>> primes;
  for (const auto& [b, k] : counts) {
    std::vector<std::uint64_t> found = largestPrimes(n, b);
    if (found.size() < k)
      throw std::logic_error("failed to find enough qualifying primes");
    found.resize(k);
    std::sort(found.begin(), found.end());
    primes[b] = found;
  }
  std::vector<Modulus> result;
  std::map<int, std::size_t> used;
  for (int b : bitSizes)
    result.emplace_back(primes[b][used[b]++]);
  return result;
}

int CoeffModulus::MaxBitCount(std::size_t n, sec_level_type level)
{
  struct Row
  {
    std::size_t n;
    int b128, b192, b256;
  };
  static const Row table[] = {{1024, 27, 19, 14},     {2048, 54, 37, 29},     {4096, 109, 75, 58},
                              {8192, 218, 152, 118},  {16384, 438, 305, 237}, {32768, 881, 611, 476}};
  if (level == sec_level_type::none)
    return 2147483647;
  for (const Row& r : table) {
    if (r.n == n) {
      switch (level) {
      case sec_level_type::tc128:
        return r.b128;
      case sec_level_type::tc192:
        return r.b192;
      case sec_level_type::tc256:
        return r.b256;
      default:
        return 0;
      }
    }
  }
  return 0;
}

} // namespace kestrova::rlwe
