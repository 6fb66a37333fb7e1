#ifndef KESTROVA_RLWE_MODULUS_H
#define KESTROVA_RLWE_MODULUS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova::rlwe {

/// Security levels of the homomorphic-encryption security standard; none means no bit budget.
enum class sec_level_type : int
{
  none = 0,
  tc128 = 128,
  tc192 = 192,
  tc256 = 256
};

/// A coefficient modulus of at most 61 bits, with its Barrett constants.
class Modulus
{
public:
  Modulus() = default;
  /// Throws std::invalid_argument "value can be at most 61-bit and cannot be 1" for wider values and for 1.
  /// The zero modulus (also the default) is allowed, but nothing can be reduced modulo it.
  explicit Modulus(std::uint64_t value);

  std::uint64_t value() const { return value_; }
  int bit_count() const { return bitCount_; }
  bool is_zero() const { return value_ == 0; }
  bool is_prime() const { return isPrime_; }

  /// floor(2^128 / value) as two words, low word first.
  std::uint64_t ratio0() const { return ratio0_; }
  std::uint64_t ratio1() const { return ratio1_; }

  /// x mod value for any 64-bit x; std::logic_error "cannot reduce modulo a zero modulus" for the zero modulus.
  std::uint64_t reduce(std::uint64_t x) const;
  /// x mod value for any 128-bit x.
  std::uint64_t reduce128(unsigned __int128 x) const;
  /// a * b mod value.
  std::uint64_t mul(std::uint64_t a, std::uint64_t b) const;
  std::uint64_t pow(std::uint64_t base, std::uint64_t exponent) const;
  /// The inverse of a modulo value; throws std::invalid_argument when it does not exist.
  std::uint64_t inverse(std::uint64_t a) const;

  bool operator==(const Modulus& o) const { return value_ == o.value_; }
  bool operator!=(const Modulus& o) const { return value_ != o.value_; }
  bool operator<(const Modulus& o) const { return value_ < o.value_; }

private:
  std::uint64_t value_ = 0;
  int bitCount_ = 0;
  bool isPrime_ = false;
  std::uint64_t ratio0_ = 0;
  std::uint64_t ratio1_ = 0;
};

/// Deterministic Miller-Rabin test, exact for every 64-bit value.
bool isPrime(std::uint64_t value);

/// The number of significant bits of value (0 for 0).
int bitCount(std::uint64_t value);

/// Chooses the coefficient moduli of a ring.
class CoeffModulus
{
public:
  /// The most coefficient primes of one set of parameters (and of a context, special primes included).
  static constexpr std::size_t MaxCount = 64;

  /// For each distinct size b used k times: the k largest primes below 2^b congruent to 1 mod 2N,
  /// given to the positions of size b in ascending order. No sizes give an empty list. The primes of a
  /// ring degree and size are searched for once per process, so that a second call with them is cheap.
  /// Errors: std::invalid_argument "poly_modulus_degree is invalid", "bit_sizes is invalid";
  /// std::logic_error "failed to find enough qualifying primes".
  static std::vector<Modulus> Create(std::size_t polyModulusDegree, const std::vector<int>& bitSizes);

  /// The largest total bit count of all coefficient primes allowed for ring degree N at a security
  /// level (ternary secret). Level none: 2147483647. An N outside the table: 0.
  static int MaxBitCount(std::size_t polyModulusDegree, sec_level_type level = sec_level_type::tc128);
};

} // namespace kestrova::rlwe

#endif
