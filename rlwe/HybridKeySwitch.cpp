#include "rlwe/HybridKeySwitch.h"

#include "rlwe/NTTKernels.h"
#include "rlwe/RnsTool.h"
#include "rlwe/Scratch.h"

#include <cmath>
#include <stdexcept>

namespace kestrova::rlwe::detail {

CentredBaseConverter::CentredBaseConverter(const std::vector<Modulus>& from, const std::vector<Modulus>& to)
  : from_(from), to_(to)
{
  const std::size_t c = from.size();
  for (std::size_t i = 0; i < c; ++i) {
    const Modulus& q = from[i];
    std::uint64_t hat = 1;
    for (std::size_t k = 0; k < c; ++k) {
      if (k != i)
        hat = q.mul(hat, q.reduce(from[k].value()));
    }
    hatInv_.emplace_back(q.inverse(hat), q.value());
    invFrom_.push_back(1.0 / static_cast<double>(q.value()));
  }
  for (const Modulus& t : to) {
    std::uint64_t prod = 1;
    for (std::size_t i = 0; i < c; ++i) {
      std::uint64_t hat = 1;
      for (std::size_t k = 0; k < c; ++k) {
        if (k != i)
          hat = t.mul(hat, t.reduce(from[k].value()));
      }
      hatMod_.push_back(hat);
      hatShoup_.emplace_back(hat, t.value());
      prod = t.mul(prod, t.reduce(from[i].value()));
    }
    productMod_.push_back(prod);
  }
}

bool hybridIsClassic(const Context& context)
{
  if (context.special_prime_count() != 1)
    return false;
  for (const auto& d : context.digit_ranges()) {
    if (d.second - d.first != 1)
      return false;
  }
  return true;
}

void CentredBaseConverter::convert(const std::uint64_t* in, std::size_t n, std::uint64_t* out,
                                   std::uint64_t* scratch) const
{
  std::vector<std::uint64_t*> rows(to_.size());
  for (std::size_t t = 0; t < rows.size(); ++t)
    rows[t] = out + t * n;
  convert(in, n, rows.data(), scratch);
}

void CentredBaseConverter::convert(const std::uint64_t* in, std::size_t n, std::uint64_t* const* outRows,
                                   std::uint64_t* scratch) const
{
  const std::size_t c = from_.size();
  std::uint64_t* y = scratch;
  std::uint64_t* v = scratch + c * n;
  // y_i = x_i (D/q_i)^-1 mod q_i; x = sum y_i D/q_i - v D with v = round(sum y_i / q_i), which puts the
  // representative in (-D/2, D/2] (up to the rounding of the double sum at the boundary, where either
  // representative is small enough).
  Scratch fracBuf(n);
  double* frac = reinterpret_cast<double*>(fracBuf.data());
  std::fill(frac, frac + n, 0.0);
  for (std::size_t i = 0; i < c; ++i) {
    const std::uint64_t q = from_[i].value();
    const std::uint64_t* xi = in + i * n;
    std::uint64_t* yi = y + i * n;
    const double inv = invFrom_[i];
    const MulModOperand w = hatInv_[i];
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t t = mulShoup(xi[k], w, q);
      yi[k] = t;
      frac[k] += static_cast<double>(t) * inv;
    }
  }
  // The sums are not negative: rounding is the floor of the sum plus a half.
  for (std::size_t k = 0; k < n; ++k)
    v[k] = static_cast<std::uint64_t>(frac[k] + 0.5);
  std::vector<std::uint64_t> negD(c + 2);
  for (std::size_t t = 0; t < to_.size(); ++t) {
    const Modulus& mt = to_[t];
    const std::uint64_t qt = mt.value(), r0 = mt.ratio0(), r1 = mt.ratio1();
    // -v D mod t for every v the rounding can give (0 .. c).
    for (std::size_t k = 0; k < negD.size(); ++k)
      negD[k] = negMod(mt.mul(productMod_[t], k), qt);
    std::uint64_t* o = outRows[t];
    if (c + 1 <= 8 && n % 8 == 0 && qt >= (std::uint64_t(1) << 24) && useAvx512()) {
      std::uint64_t table[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      std::uint64_t w[8], wq[8];
      for (std::size_t k = 0; k <= c; ++k)
        table[k] = negD[k];
      for (std::size_t i = 0; i < c; ++i) {
        w[i] = hatShoup_[t * c + i].operand;
        wq[i] = hatShoup_[t * c + i].quotient;
      }
      convertRowAvx512(y, c, n, w, wq, v, table, qt, o);
      continue;
    }
    // Lazy Shoup products (each below 2 t) summed in 64 bits while they cannot overflow, then one
    // reduction; otherwise 128-bit sums.
    if ((2 * c + 1) <= (~std::uint64_t(0)) / qt) {
      const MulModOperand* hs = hatShoup_.data() + t * c;
      const std::uint64_t r1q = r1;
      for (std::size_t k = 0; k < n; ++k) {
        std::uint64_t sum = negD[v[k]];
        for (std::size_t i = 0; i < c; ++i) {
          // y_i may exceed t: x * w - floor(x w' / 2^64) t is still below 2 t for any 64-bit x.
          sum += mulShoupLazy(y[i * n + k], hs[i], qt);
        }
        o[k] = barrett64(sum, r1q, qt);
      }
      continue;
    }
    const std::uint64_t* hat = hatMod_.data() + t * c;
    for (std::size_t k = 0; k < n; ++k) {
      u128 acc = negD[v[k]];
      for (std::size_t i = 0; i < c; ++i)
        acc += static_cast<u128>(y[i * n + k]) * hat[i];
      o[k] = barrett128(acc, r0, r1, qt);
    }
  }
}

void hybridSwitchKeyInplace(const Context& context, Ciphertext& encrypted, const std::uint64_t* target,
                            const ContextData& cd, const std::vector<PublicKey>& key, std::uint64_t plainModulus)
{
  auto kd = context.key_context_data();
  const auto& digits = context.digit_ranges();
  if (key.size() != digits.size())
    throw std::invalid_argument("key switching key is not valid for encryption parameters");
  for (const PublicKey& k : key) {
    if (k.data().parms_id() != kd->parms_id() || k.data().size() != 2)
      throw std::invalid_argument("key switching key is not valid for encryption parameters");
  }
  const std::size_t n = cd.poly_modulus_degree();
  const std::size_t ell = cd.coeff_modulus_size();
  const std::size_t kAll = kd->coeff_modulus_size();
  const std::size_t K = context.special_prime_count();
  const std::size_t R = ell + K;
  const std::vector<NTTTables>& tables = context.ntt_tables();
  auto keyRow = [&](std::size_t r) { return r < ell ? r : kAll - K + (r - ell); };
  std::vector<Modulus> rowMods(R);
  for (std::size_t r = 0; r < R; ++r)
    rowMods[r] = kd->coeff_modulus()[keyRow(r)];

  // Digits in coefficient form (one inverse NTT per level prime).
  Scratch coeffBuf(ell * n), extBuf(R * n), accBuf(4 * R * n), convScratch((ell + 2) * n), outBuf(2 * R * n);
  std::uint64_t* coeffs = coeffBuf.data();
  std::copy(target, target + ell * n, coeffs);
  // BGV: the target times t^-1 (in NTT form, as the digit rows of the inner product read it).
  Scratch scaledBuf(plainModulus != 0 ? ell * n : 0);
  if (plainModulus != 0) {
    for (std::size_t j = 0; j < ell; ++j) {
      const Modulus& q = rowMods[j];
      const std::uint64_t w = q.inverse(q.reduce(plainModulus));
      mulScalarRow(coeffs + j * n, n, w, q.value());
    }
    std::copy(coeffs, coeffs + ell * n, scaledBuf.data());
    target = scaledBuf.data();
  }
  for (std::size_t j = 0; j < ell; ++j)
    inverse_ntt_negacyclic_harvey(coeffs + j * n, tables[j]);
  std::uint64_t* ext = extBuf.data();
  std::uint64_t* acc = accBuf.data(); // per row: lo0, hi0, lo1, hi1
  std::fill(acc, acc + 4 * R * n, 0);
  // The accumulation kernel of every row: 52-bit halves (IFMA) for primes below 2^50, 64-bit words with
  // AVX-512, else the portable 128-bit sums.
  enum Kernel
  {
    kScalar,
    kIfma,
    kAvx512
  };
  std::vector<Kernel> kernel(R, kScalar);
  for (std::size_t r = 0; r < R; ++r) {
    const std::uint64_t q = rowMods[r].value();
    if (n % 8 == 0 && q >= (std::uint64_t(1) << 24) && useIfmaFor(q))
      kernel[r] = kIfma;
    else if (n % 8 == 0 && q >= (std::uint64_t(1) << 24) && useAvx512())
      kernel[r] = kAvx512;
  }

  for (const auto& d : digits) {
    const std::size_t b = d.first;
    const std::size_t e = std::min(d.second, ell);
    if (b >= e)
      continue;
    const std::size_t digitIndex = static_cast<std::size_t>(&d - digits.data());
    // ModUp: the digit's own rows are the target's; the others come from the centred conversion.
    std::vector<Modulus> from(rowMods.begin() + static_cast<std::ptrdiff_t>(b),
                              rowMods.begin() + static_cast<std::ptrdiff_t>(e));
    std::vector<Modulus> to;
    std::vector<std::size_t> toRows;
    for (std::size_t r = 0; r < R; ++r) {
      if (r < b || r >= e) {
        to.push_back(rowMods[r]);
        toRows.push_back(r);
      }
    }
    CentredBaseConverter conv(from, to);
    std::vector<std::uint64_t*> outRows;
    for (std::size_t r : toRows)
      outRows.push_back(ext + r * n);
    conv.convert(coeffs + b * n, n, outRows.data(), convScratch.data());
    for (std::size_t r : toRows)
      ntt_negacyclic_harvey(ext + r * n, tables[keyRow(r)]);
    // Inner product with the digit's key pair, accumulated without reduction.
    const Ciphertext& kc = key[digitIndex].data();
    for (std::size_t r = 0; r < R; ++r) {
      const std::uint64_t* src = (r >= b && r < e) ? target + r * n : ext + r * n;
      const std::uint64_t* kb = kc.data(0) + keyRow(r) * n;
      const std::uint64_t* ka = kc.data(1) + keyRow(r) * n;
      std::uint64_t* lo0 = acc + 4 * r * n;
      std::uint64_t* hi0 = lo0 + n;
      std::uint64_t* lo1 = hi0 + n;
      std::uint64_t* hi1 = lo1 + n;
      if (kernel[r] == kIfma) {
        macRowIfma(src, kb, ka, n, lo0, hi0, lo1, hi1);
      } else if (kernel[r] == kAvx512) {
        macRow64Avx512(src, kb, ka, n, lo0, hi0, lo1, hi1);
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          u128 p0 = static_cast<u128>(src[i]) * kb[i];
          u128 p1 = static_cast<u128>(src[i]) * ka[i];
          std::uint64_t s0 = lo0[i] + static_cast<std::uint64_t>(p0);
          std::uint64_t s1 = lo1[i] + static_cast<std::uint64_t>(p1);
          hi0[i] += static_cast<std::uint64_t>(p0 >> 64) + (s0 < lo0[i] ? 1 : 0);
          hi1[i] += static_cast<std::uint64_t>(p1 >> 64) + (s1 < lo1[i] ? 1 : 0);
          lo0[i] = s0;
          lo1[i] = s1;
        }
      }
    }
  }
  // The sums reduced: out rows 0 .. R-1 of both polynomials.
  std::uint64_t* out0 = outBuf.data();
  std::uint64_t* out1 = out0 + R * n;
  for (std::size_t r = 0; r < R; ++r) {
    const Modulus& q = rowMods[r];
    const std::uint64_t qv = q.value(), r0 = q.ratio0(), r1 = q.ratio1();
    const std::uint64_t* lo0 = acc + 4 * r * n;
    const std::uint64_t* hi0 = lo0 + n;
    const std::uint64_t* lo1 = hi0 + n;
    const std::uint64_t* hi1 = lo1 + n;
    if (kernel[r] == kIfma) {
      combineRowIfma(lo0, hi0, n, qv, out0 + r * n);
      combineRowIfma(lo1, hi1, n, qv, out1 + r * n);
    } else if (kernel[r] == kAvx512) {
      combineRow64Avx512(lo0, hi0, n, qv, out0 + r * n);
      combineRow64Avx512(lo1, hi1, n, qv, out1 + r * n);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        out0[r * n + i] = barrett128((static_cast<u128>(hi0[i]) << 64) | lo0[i], r0, r1, qv);
        out1[r * n + i] = barrett128((static_cast<u128>(hi1[i]) << 64) | lo1[i], r0, r1, qv);
      }
    }
  }

  // ModDown of both polynomials: (x - [x]_P centred) / P, added to the ciphertext.
  std::vector<Modulus> pMods(rowMods.begin() + static_cast<std::ptrdiff_t>(ell), rowMods.end());
  std::vector<Modulus> qMods(rowMods.begin(), rowMods.begin() + static_cast<std::ptrdiff_t>(ell));
  CentredBaseConverter down(pMods, qMods);
  std::vector<MulModOperand> pInv;
  for (const Modulus& q : qMods) {
    std::uint64_t pm = 1;
    for (const Modulus& p : pMods)
      pm = q.mul(pm, q.reduce(p.value()));
    pInv.emplace_back(q.inverse(pm), q.value());
  }
  Scratch qBuf(ell * n), downScratch((K + 2) * n);
  for (std::size_t c = 0; c < 2; ++c) {
    std::uint64_t* rows = c == 0 ? out0 : out1;
    for (std::size_t k = 0; k < K; ++k) {
      inverse_ntt_negacyclic_harvey(rows + (ell + k) * n, tables[keyRow(ell + k)]);
      if (plainModulus != 0) {
        const Modulus& p = pMods[k];
        mulScalarRow(rows + (ell + k) * n, n, p.inverse(p.reduce(plainModulus)), p.value());
      }
    }
    down.convert(rows + ell * n, n, qBuf.data(), downScratch.data());
    for (std::size_t r = 0; r < ell; ++r) {
      const std::uint64_t qv = qMods[r].value();
      std::uint64_t* conv = qBuf.data() + r * n;
      if (plainModulus != 0)
        mulScalarRow(conv, n, qMods[r].reduce(plainModulus), qv);
      ntt_negacyclic_harvey(conv, tables[r]);
      std::uint64_t* row = rows + r * n;
      if (n % 8 == 0 && qv >= (std::uint64_t(1) << 24) && useAvx512()) {
        subMulRowAvx512(row, conv, n, qv, pInv[r].operand, pInv[r].quotient);
      } else {
        for (std::size_t i = 0; i < n; ++i)
          row[i] = mulShoup(subMod(row[i], conv[i], qv), pInv[r], qv);
      }
      addRow(encrypted.data(c) + r * n, row, n, qv);
    }
  }
}

} // namespace kestrova::rlwe::detail
