#ifndef KESTROVA_RLWE_UINTARITH_H
#define KESTROVA_RLWE_UINTARITH_H

// Word-level modular arithmetic used throughout the engine. Every modulus is
// below 2^61 so that lazy values in [0, 4q) still fit in 64 bits.

#include <cstdint>

namespace kestrova::rlwe {

using u128 = unsigned __int128;

inline std::uint64_t mulHi(std::uint64_t a, std::uint64_t b)
{
  return static_cast<std::uint64_t>((static_cast<u128>(a) * b) >> 64);
}

inline std::uint64_t addMod(std::uint64_t a, std::uint64_t b, std::uint64_t q)
{
  std::uint64_t s = a + b;
  return s >= q ? s - q : s;
}

inline std::uint64_t subMod(std::uint64_t a, std::uint64_t b, std::uint64_t q)
{
  return a >= b ? a - b : a + q - b;
}

inline std::uint64_t negMod(std::uint64_t a, std::uint64_t q)
{
  return a == 0 ? 0 : q - a;
}

/// A multiplicand with its Shoup quotient floor(operand * 2^64 / q).
struct MulModOperand
{
  std::uint64_t operand = 0;
  std::uint64_t quotient = 0;

  MulModOperand() = default;
  /// From an operand and its precomputed quotient.
  MulModOperand(std::uint64_t w, std::uint64_t wq, int) : operand(w), quotient(wq) {}
  MulModOperand(std::uint64_t w, std::uint64_t q)
    : operand(w), quotient(static_cast<std::uint64_t>((static_cast<u128>(w) << 64) / q))
  {
  }
};

/// x * w mod q, result in [0, 2q); any 64-bit x.
inline std::uint64_t mulShoupLazy(std::uint64_t x, const MulModOperand& w, std::uint64_t q)
{
  return x * w.operand - mulHi(x, w.quotient) * q;
}

/// x * w mod q, result in [0, q).
inline std::uint64_t mulShoup(std::uint64_t x, const MulModOperand& w, std::uint64_t q)
{
  std::uint64_t r = mulShoupLazy(x, w, q);
  return r >= q ? r - q : r;
}

/// Reduces a 128-bit value x (x < 2^128) with the Barrett ratio floor(2^128 / q) = (r1, r0).
inline std::uint64_t barrett128(u128 x, std::uint64_t r0, std::uint64_t r1, std::uint64_t q)
{
  std::uint64_t x0 = static_cast<std::uint64_t>(x);
  std::uint64_t x1 = static_cast<std::uint64_t>(x >> 64);
  u128 t1 = static_cast<u128>(x0) * r1 + mulHi(x0, r0);
  u128 t2 = static_cast<u128>(x1) * r0 + static_cast<std::uint64_t>(t1);
  std::uint64_t est = x1 * r1 + static_cast<std::uint64_t>(t1 >> 64) + static_cast<std::uint64_t>(t2 >> 64);
  std::uint64_t r = x0 - est * q;
  return r >= q ? r - q : r;
}

/// Reduces a 64-bit value with floor(2^64 / q) (the high word r1 of the 128-bit ratio).
inline std::uint64_t barrett64(std::uint64_t x, std::uint64_t r1, std::uint64_t q)
{
  std::uint64_t est = mulHi(x, r1);
  std::uint64_t r = x - est * q;
  return r >= q ? r - q : r;
}

} // namespace kestrova::rlwe

#endif
