/*
 * Arithmetic on single rows of residues modulo one prime, plus a rounded division by the last
 * prime of a residue number system. The simple loops expect inputs already below the modulus and
 * bring results back below it with one conditional correction. Products pick a vector kernel by
 * row length, prime width and processor support, and fall back to a scalar loop. The division
 * takes the last row out of NTT form once, then lifts it to each remaining prime, transforms it,
 * subtracts it and multiplies by the inverse of the last prime.
 */
#include "rlwe/RnsTool.h"

#include "rlwe/NTTKernels.h"
#include "rlwe/Scratch.h"

#include <vector>

namespace kestrova::rlwe::detail {

void addRow(std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q)
{
  for (std::size_t i = 0; i < n; ++i) {
    // The sum must fit 64 bits, so q may not exceed 2^63. With both inputs below q it stays under
    // 2q, and one subtraction suffices: for q = 17, 9 + 12 = 21 becomes 4.
    std::uint64_t s = a[i] + b[i];
    a[i] = s >= q ? s - q : s;
  }
}

void addRow(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q, std::uint64_t* r)
{
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t s = a[i] + b[i];
    r[i] = s >= q ? s - q : s;
  }
}

void subRow(std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q)
{
  subRow(a, b, n, q, a);
}

void subRow(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q, std::uint64_t* r)
{
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned wraparound is intended: for q = 17, 3 - 5 wraps to 2^64 - 2, and adding q wraps
    // back to 15. Since r may be a, a[i] is last read before r[i] is written.
    std::uint64_t d = a[i] - b[i];
    r[i] = a[i] >= b[i] ? d : d + q;
  }
}

void negateRow(std::uint64_t* a, std::size_t n, std::uint64_t q)
{
  // Zero needs its own case, because q - 0 would store q, which is not a reduced residue.
  for (std::size_t i = 0; i < n; ++i)
    a[i] = a[i] == 0 ? 0 : q - a[i];
}

void mulRow(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, const Modulus& q, std::uint64_t* r)
{
  // The order sets the preference among kernels that would all qualify. Lengths that fit no vector
  // width reach the scalar Barrett loop, which takes any n.
  if (n % 8 == 0 && useIfmaFor(q.value())) {
    mulRowIfma(a, b, n, q.value(), r);
    return;
  }
  if (n % 4 == 0 && q.bit_count() <= 50 && useAvx2()) {
    mulRowAvx2(a, b, n, q.value(), r);
    return;
  }
  if (n % 8 == 0 && q.bit_count() <= 61 && useIfmaWide()) {
    mulRow64Ifma(a, b, n, q.value(), r);
    return;
  }
  if (n % 8 == 0 && q.bit_count() <= 61 && useAvx512()) {
    mulRow64Avx512(a, b, n, q.value(), r);
    return;
  }
  const std::uint64_t r0 = q.ratio0(), r1 = q.ratio1(), qv = q.value();
  for (std::size_t i = 0; i < n; ++i)
    r[i] = barrett128(static_cast<u128>(a[i]) * b[i], r0, r1, qv);
}

void mulAddRow(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, const Modulus& q, std::uint64_t* r)
{
  if (n % 8 == 0 && useIfmaFor(q.value())) {
    mulAddRowIfma(a, b, n, q.value(), r);
    return;
  }
  if (n % 4 == 0 && q.bit_count() <= 50 && useAvx2()) {
    mulAddRowAvx2(a, b, n, q.value(), r);
    return;
  }
  if (n % 8 == 0 && q.bit_count() <= 61 && useIfmaWide()) {
    mulAddRow64Ifma(a, b, n, q.value(), r);
    return;
  }
  if (n % 8 == 0 && q.bit_count() <= 61 && useAvx512()) {
    mulAddRow64Avx512(a, b, n, q.value(), r);
    return;
  }
  const std::uint64_t r0 = q.ratio0(), r1 = q.ratio1(), qv = q.value();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t p = barrett128(static_cast<u128>(a[i]) * b[i], r0, r1, qv);
    // r[i] must already be below q, since the sum gets only one conditional subtraction.
    std::uint64_t s = r[i] + p;
    r[i] = s >= qv ? s - qv : s;
  }
}

void mulScalarRow(std::uint64_t* a, std::size_t n, std::uint64_t w, std::uint64_t q)
{
  // The precomputation for w is done once and serves the whole row.
  MulModOperand W(w, q);
  for (std::size_t i = 0; i < n; ++i)
    a[i] = mulShoup(a[i], W, q);
}

void divideRoundByLastNtt(std::uint64_t* rows, std::size_t count, std::size_t n, const NTTTables* tables,
                          std::uint64_t* lastRow, const NTTTables& lastTables, const MulModOperand* invLast,
                          const std::uint64_t* base, std::uint64_t* out)
{
  if (!out)
    out = rows;
  const Modulus& p = lastTables.modulus();
  const std::uint64_t pv = p.value();
  const std::uint64_t half = pv >> 1;
  inverse_ntt_negacyclic_harvey(lastRow, lastTables);
  // t = x_p + floor(p/2) mod p; then round(x / p) = (x - (t - floor(p/2))) / p.
  for (std::size_t i = 0; i < n; ++i) {
    // Adding half first turns flooring into rounding. For p = 7 and x = 12, the residue 5 plus 3
    // wraps to t = 1, so t - 3 = -2 and (12 + 2) / 7 = 2.
    std::uint64_t s = lastRow[i] + half;
    lastRow[i] = s >= pv ? s - pv : s;
  }
  // One row of scratch serves all primes; it arrives with stale contents, so each pass must fill
  // it before reading.
  Scratch tmpBuf(n);
  std::uint64_t* tmp = tmpBuf.data();
  for (std::size_t j = 0; j < count; ++j) {
    const Modulus& q = tables[j].modulus();
    const std::uint64_t qv = q.value();
    const bool vec = n % 8 == 0 && qv >= (std::uint64_t(1) << 24) && useIfmaFor(qv);
    if (!vec && n >= 16 && q.bit_count() <= 50 && useAvx2()) {
      // AVX2 (also under AVX-512 without IFMA): the lift of t - floor(p/2), its transform and the product
      // in one pass.
      divideRoundRowAvx2(rows + j * n, lastRow, half, tables[j], invLast[j].operand, reinterpret_cast<double*>(tmp),
                         base ? base + j * n : nullptr, out + j * n);
      continue;
    }
    // Primes the IFMA kernels do not take (2^50 and wider, or kernel level 2) use the 64-bit lanes.
    const bool vec64 = !vec && n % 8 == 0 && qv >= (std::uint64_t(1) << 24) && useAvx512();
    // half can exceed a smaller q_i, so it is reduced before being subtracted.
    const std::uint64_t halfMod = q.reduce(half);
    // tmp = (t - floor(p/2)) mod q_i, in coefficient form, then NTT.
    const bool lifted = vec64 && n >= 16 && static_cast<u128>(pv) <= 7 * static_cast<u128>(qv);
    if (lifted) {
      // The 64-bit transform adds q_i - (floor(p/2) mod q_i) in its first pass: words below p + q_i <= 8 q_i.
      nttForwardLiftedAvx512(tmp, tables[j], lastRow, ~std::uint64_t(0), qv - halfMod, 0);
    } else if (vec || vec64) {
      liftSubRowAvx512(lastRow, n, pv, qv, halfMod, tmp);
    } else if (pv < qv) {
      for (std::size_t i = 0; i < n; ++i) {
        // Here t is below p and so below q_i, and needs no Barrett step. Adding q_i first avoids a
        // negative value: with q_i = 17, t = 1 and half 3 give 15, which is -2.
        std::uint64_t v = lastRow[i] + qv - halfMod;
        tmp[i] = v >= qv ? v - qv : v;
      }
    } else {
      const std::uint64_t r1 = q.ratio1();
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t v = barrett64(lastRow[i], r1, qv) + qv - halfMod;
        tmp[i] = v >= qv ? v - qv : v;
      }
    }
    // The lifted path has already transformed tmp; a second transform would corrupt it.
    if (!lifted)
      ntt_negacyclic_harvey(tmp, tables[j]);
    std::uint64_t* row = rows + j * n;
    std::uint64_t* to = out + j * n;
    const std::uint64_t* add = base ? base + j * n : nullptr;
    const MulModOperand inv = invLast[j];
    // to = (row - tmp) * p^-1 [+ add], computed lazily (the difference lies below 2q).
    if (vec) {
      // This kernel takes a quotient scaled by 2^52, unlike inv.quotient, which goes to the 64-bit
      // kernel; the shift needs 128 bits.
      const std::uint64_t wq52 = static_cast<std::uint64_t>((static_cast<u128>(inv.operand) << 52) / qv);
      subMulRowIfma(row, tmp, n, qv, inv.operand, wq52, add, to);
    } else if (vec64) {
      subMulRowAvx512(row, tmp, n, qv, inv.operand, inv.quotient, add, to);
    } else if (n % 4 == 0 && q.bit_count() <= 50 && useAvx2()) {
      subMulRowAvx2(row, tmp, n, qv, inv.operand, add, to);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        // Continuing the example modulo 17, 12 + 17 - 15 = 14, times 7^-1 = 5, gives 70, which
        // reduces to 2.
        const std::uint64_t r = mulShoup(row[i] + qv - tmp[i], inv, qv);
        if (add) {
          const std::uint64_t s = r + add[i];
          to[i] = s >= qv ? s - qv : s;
        } else {
          to[i] = r;
        }
      }
    }
  }
}

} // namespace kestrova::rlwe::detail
