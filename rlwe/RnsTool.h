#ifndef KESTROVA_RLWE_RNSTOOL_H
#define KESTROVA_RLWE_RNSTOOL_H

// Row-wise RNS polynomial kernels shared by the engine's operations (internal).

#include "rlwe/Modulus.h"
#include "rlwe/NTT.h"
#include "rlwe/UIntArith.h"

#include <cstddef>
#include <cstdint>

namespace kestrova::rlwe::detail {

/// a[i] = a[i] + b[i] mod q
void addRow(std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q);
/// r[i] = a[i] + b[i] mod q
void addRow(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q, std::uint64_t* r);
/// a[i] = a[i] - b[i] mod q
void subRow(std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q);
/// r[i] = a[i] - b[i] mod q
void subRow(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q, std::uint64_t* r);
/// a[i] = -a[i] mod q
void negateRow(std::uint64_t* a, std::size_t n, std::uint64_t q);
/// r[i] = a[i] * b[i] mod q (r may alias a or b)
void mulRow(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, const Modulus& q, std::uint64_t* r);
/// r[i] += a[i] * b[i] mod q
void mulAddRow(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, const Modulus& q, std::uint64_t* r);
/// a[i] = a[i] * w mod q
void mulScalarRow(std::uint64_t* a, std::size_t n, std::uint64_t w, std::uint64_t q);

/// Divides a polynomial by its last prime p with rounding, in NTT form. rows holds count rows (moduli
/// given by tables[0 .. count-1]); lastRow (destroyed) the row modulo p, with tables lastTables;
/// invLast[i] = p^-1 mod q_i. On return rows hold round(x / p) modulo each q_i, in NTT form. With out (count rows),
/// the quotient goes to out instead (rows unchanged; out may be rows), plus base's rows when base is given (count
/// rows of words below their primes; base may be out): a key switch adds its result to a ciphertext this way,
/// and a rescale writes into another ciphertext, without a pass of their own.
void divideRoundByLastNtt(std::uint64_t* rows, std::size_t count, std::size_t n, const NTTTables* tables,
                          std::uint64_t* lastRow, const NTTTables& lastTables, const MulModOperand* invLast,
                          const std::uint64_t* base = nullptr, std::uint64_t* out = nullptr);

} // namespace kestrova::rlwe::detail

#endif
