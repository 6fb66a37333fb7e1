#include "rlwe/HybridKeySwitch.h"

#include "rlwe/NTTKernels.h"
#include "rlwe/Parallel.h"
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
  prepare(in, n, scratch);
  for (std::size_t t = 0; t < to_.size(); ++t)
    convertRow(t, n, scratch, outRows[t]);
}

void CentredBaseConverter::prepare(const std::uint64_t* in, std::size_t n, std::uint64_t* scratch) const
{
  prepare(in, n, scratch, 0, n);
}

void CentredBaseConverter::prepare(const std::uint64_t* in, std::size_t n, std::uint64_t* scratch,
                                   std::size_t begin, std::size_t end) const
{
  const std::size_t c = from_.size();
  std::uint64_t* y = scratch;
  std::uint64_t* v = scratch + c * n;
  // y_i = x_i (D/q_i)^-1 mod q_i; x = sum y_i D/q_i - v D with v = round(sum y_i / q_i), which puts the
  // representative in (-D/2, D/2] (up to the rounding of the double sum at the boundary, where either
  // representative is small enough).
  Scratch fracBuf(end - begin);
  double* frac = reinterpret_cast<double*>(fracBuf.data()) - begin;
  std::fill(frac + begin, frac + end, 0.0);
  for (std::size_t i = 0; i < c; ++i) {
    const std::uint64_t q = from_[i].value();
    const std::uint64_t* xi = in + i * n;
    std::uint64_t* yi = y + i * n;
    const double inv = invFrom_[i];
    const MulModOperand w = hatInv_[i];
    for (std::size_t k = begin; k < end; ++k) {
      const std::uint64_t t = mulShoup(xi[k], w, q);
      yi[k] = t;
      frac[k] += static_cast<double>(t) * inv;
    }
  }
  // The sums are not negative: rounding is the floor of the sum plus a half.
  for (std::size_t k = begin; k < end; ++k)
    v[k] = static_cast<std::uint64_t>(frac[k] + 0.5);
}

void CentredBaseConverter::convertRow(std::size_t t, std::size_t n, const std::uint64_t* scratch,
                                      std::uint64_t* o) const
{
  const std::size_t c = from_.size();
  const std::uint64_t* y = scratch;
  const std::uint64_t* v = scratch + c * n;
  const Modulus& mt = to_[t];
  const std::uint64_t qt = mt.value(), r0 = mt.ratio0(), r1 = mt.ratio1();
  // -v D mod t for every v the rounding can give (0 .. c).
  std::uint64_t negDSmall[10];
  std::vector<std::uint64_t> negDLarge(c + 2 > 10 ? c + 2 : 0);
  std::uint64_t* negD = c + 2 > 10 ? negDLarge.data() : negDSmall;
  for (std::size_t k = 0; k < c + 2; ++k)
    negD[k] = negMod(mt.mul(productMod_[t], k), qt);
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
    return;
  }
  if (n % 8 == 0 && qt >= (std::uint64_t(1) << 24) && useAvx512()) {
    // More source primes than the kernel's table of corrections holds: the vector sums with a table of
    // zeros (any v then reads 0), and the correction -v D added afterwards.
    std::vector<std::uint64_t> w(c), wq(c);
    const std::uint64_t zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < c; ++i) {
      w[i] = hatShoup_[t * c + i].operand;
      wq[i] = hatShoup_[t * c + i].quotient;
    }
    convertRowAvx512(y, c, n, w.data(), wq.data(), v, zeros, qt, o);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t sum = o[k] + negD[v[k]];
      o[k] = sum >= qt ? sum - qt : sum;
    }
    return;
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
    return;
  }
  const std::uint64_t* hat = hatMod_.data() + t * c;
  for (std::size_t k = 0; k < n; ++k) {
    u128 acc = negD[v[k]];
    for (std::size_t i = 0; i < c; ++i)
      acc += static_cast<u128>(y[i * n + k]) * hat[i];
    o[k] = barrett128(acc, r0, r1, qt);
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

  // Digits in coefficient form (one inverse NTT per level prime). Every loop over rows below runs its rows
  // on the threads its work pays for (rlwe/Parallel.h); each row's words are computed the same way on any
  // number of threads.
  Scratch coeffBuf(ell * n), extBuf(R * n), accBuf(4 * R * n), convScratch((ell + 2) * n), outBuf(2 * R * n);
  std::uint64_t* coeffs = coeffBuf.data();
  // BGV: the target times t^-1 (in NTT form, as the digit rows of the inner product read it).
  Scratch scaledBuf(plainModulus != 0 ? ell * n : 0);
  std::uint64_t* scaled = scaledBuf.data();
  parallelRows(ell, [&](std::size_t j) {
    std::uint64_t* row = coeffs + j * n;
    std::copy(target + j * n, target + (j + 1) * n, row);
    if (plainModulus != 0) {
      const Modulus& q = rowMods[j];
      mulScalarRow(row, n, q.inverse(q.reduce(plainModulus)), q.value());
      std::copy(row, row + n, scaled + j * n);
    }
    inverse_ntt_negacyclic_harvey(row, tables[j]);
  });
  if (plainModulus != 0)
    target = scaled;
  std::uint64_t* ext = extBuf.data();
  std::uint64_t* acc = accBuf.data(); // per row: lo0, hi0, lo1, hi1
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

  // The coefficients of a conversion's preparation in chunks (of whole vectors), one per item of a row loop.
  const std::size_t chunks = n >= 1024 ? 16 : 1;
  bool firstDigit = true;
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
    std::vector<std::size_t> toIndex(R, 0); // row -> index among the conversion's targets
    for (std::size_t r = 0; r < R; ++r) {
      if (r < b || r >= e) {
        toIndex[r] = to.size();
        to.push_back(rowMods[r]);
      }
    }
    CentredBaseConverter conv(from, to);
    parallelRows(chunks, [&](std::size_t k) {
      conv.prepare(coeffs + b * n, n, convScratch.data(), k * n / chunks, (k + 1) * n / chunks);
    });
    const Ciphertext& kc = key[digitIndex].data();
    const bool zero = firstDigit;
    firstDigit = false;
    // Per row: the digit lifted into the row's prime and transformed, and its inner product with the
    // digit's key pair, accumulated without reduction.
    parallelRows(R, [&](std::size_t r) {
      const bool own = r >= b && r < e;
      if (!own) {
        conv.convertRow(toIndex[r], n, convScratch.data(), ext + r * n);
        ntt_negacyclic_harvey(ext + r * n, tables[keyRow(r)]);
      }
      const std::uint64_t* src = own ? target + r * n : ext + r * n;
      const std::uint64_t* kb = kc.data(0) + keyRow(r) * n;
      const std::uint64_t* ka = kc.data(1) + keyRow(r) * n;
      std::uint64_t* lo0 = acc + 4 * r * n;
      std::uint64_t* hi0 = lo0 + n;
      std::uint64_t* lo1 = hi0 + n;
      std::uint64_t* hi1 = lo1 + n;
      if (zero)
        std::fill(lo0, lo0 + 4 * n, 0);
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
    });
  }
  if (firstDigit)
    std::fill(acc, acc + 4 * R * n, 0);
  // The sums reduced: out rows 0 .. R-1 of both polynomials; then the special rows of both back to
  // coefficient form (BGV: times t^-1) for ModDown.
  std::uint64_t* out0 = outBuf.data();
  std::uint64_t* out1 = out0 + R * n;
  parallelRows(R, [&](std::size_t r) {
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
    if (r >= ell) {
      for (std::uint64_t* rows : {out0, out1}) {
        inverse_ntt_negacyclic_harvey(rows + r * n, tables[keyRow(r)]);
        if (plainModulus != 0)
          mulScalarRow(rows + r * n, n, q.inverse(q.reduce(plainModulus)), qv);
      }
    }
  });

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
  // The conversions' inputs of both polynomials (the digit buffers are free by now), the converted rows
  // of polynomial 0 in qBuf and of polynomial 1 in ext.
  Scratch qBuf(ell * n), downScratch(2 * (K + 2) * n);
  std::uint64_t* downIn[2] = {downScratch.data(), downScratch.data() + (K + 2) * n};
  parallelRows(2 * chunks, [&](std::size_t item) {
    const std::size_t c = item / chunks, k = item % chunks;
    down.prepare((c == 0 ? out0 : out1) + ell * n, n, downIn[c], k * n / chunks, (k + 1) * n / chunks);
  });
  parallelRows(2 * ell, [&](std::size_t item) {
    const std::size_t c = item / ell, r = item % ell;
    std::uint64_t* rows = c == 0 ? out0 : out1;
    const std::uint64_t qv = qMods[r].value();
    std::uint64_t* conv = (c == 0 ? qBuf.data() : ext) + r * n;
    down.convertRow(r, n, downIn[c], conv);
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
  });
}

} // namespace kestrova::rlwe::detail
