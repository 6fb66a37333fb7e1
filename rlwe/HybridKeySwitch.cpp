#include "rlwe/HybridKeySwitch.h"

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
      prod = t.mul(prod, t.reduce(from[i].value()));
    }
    productMod_.push_back(prod);
  }
}

void CentredBaseConverter::convert(const std::uint64_t* in, std::size_t n, std::uint64_t* out,
                                   std::uint64_t* scratch) const
{
  const std::size_t c = from_.size();
  std::uint64_t* y = scratch;
  std::uint64_t* v = scratch + c * n;
  // y_i = x_i (D/q_i)^-1 mod q_i; x = sum y_i D/q_i - v D with v = round(sum y_i / q_i), which puts the
  // representative in (-D/2, D/2] (up to the rounding of the double sum at the boundary, where either
  // representative is small enough).
  std::vector<double> frac(n, 0.0);
  for (std::size_t i = 0; i < c; ++i) {
    const std::uint64_t q = from_[i].value();
    const std::uint64_t* xi = in + i * n;
    std::uint64_t* yi = y + i * n;
    const double inv = invFrom_[i];
    for (std::size_t k = 0; k < n; ++k) {
      yi[k] = mulShoup(xi[k], hatInv_[i], q);
      frac[k] += static_cast<double>(yi[k]) * inv;
    }
  }
  for (std::size_t k = 0; k < n; ++k)
    v[k] = static_cast<std::uint64_t>(std::llround(frac[k]));
  for (std::size_t t = 0; t < to_.size(); ++t) {
    const Modulus& mt = to_[t];
    const std::uint64_t qt = mt.value();
    const std::uint64_t* hat = hatMod_.data() + t * c;
    const std::uint64_t dMod = productMod_[t];
    std::uint64_t* o = out + t * n;
    for (std::size_t k = 0; k < n; ++k) {
      u128 acc = 0;
      for (std::size_t i = 0; i < c; ++i)
        acc += static_cast<u128>(y[i * n + k]) * hat[i];
      std::uint64_t r = mt.reduce128(acc);
      std::uint64_t corr = mt.reduce128(static_cast<u128>(v[k]) * dMod);
      o[k] = subMod(r, corr, qt);
    }
  }
}

void hybridSwitchKeyInplace(const Context& context, Ciphertext& encrypted, const std::uint64_t* target,
                            const ContextData& cd, const std::vector<PublicKey>& key)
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
  Scratch coeffBuf(ell * n), extBuf(R * n), accBuf(4 * R * n), convScratch((ell + 1) * n);
  std::uint64_t* coeffs = coeffBuf.data();
  std::copy(target, target + ell * n, coeffs);
  for (std::size_t j = 0; j < ell; ++j)
    inverse_ntt_negacyclic_harvey(coeffs + j * n, tables[j]);
  std::uint64_t* ext = extBuf.data();
  std::uint64_t* acc = accBuf.data(); // per row: lo0, hi0, lo1, hi1
  std::fill(acc, acc + 4 * R * n, 0);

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
    Scratch converted(to.size() * n);
    conv.convert(coeffs + b * n, n, converted.data(), convScratch.data());
    for (std::size_t k = 0; k < toRows.size(); ++k) {
      std::uint64_t* row = ext + toRows[k] * n;
      std::copy(converted.data() + k * n, converted.data() + (k + 1) * n, row);
      ntt_negacyclic_harvey(row, tables[keyRow(toRows[k])]);
    }
    for (std::size_t r = b; r < e; ++r)
      std::copy(target + r * n, target + (r + 1) * n, ext + r * n);
    // Inner product with the digit's key pair, accumulated in 128 bits.
    const Ciphertext& kc = key[digitIndex].data();
    for (std::size_t r = 0; r < R; ++r) {
      const std::uint64_t* src = ext + r * n;
      const std::uint64_t* kb = kc.data(0) + keyRow(r) * n;
      const std::uint64_t* ka = kc.data(1) + keyRow(r) * n;
      std::uint64_t* lo0 = acc + 4 * r * n;
      std::uint64_t* hi0 = lo0 + n;
      std::uint64_t* lo1 = hi0 + n;
      std::uint64_t* hi1 = lo1 + n;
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

  // ModDown of both accumulated polynomials: (x - [x]_P centred) / P, added to the ciphertext.
  std::vector<Modulus> pMods(rowMods.begin() + static_cast<std::ptrdiff_t>(ell), rowMods.end());
  std::vector<Modulus> qMods(rowMods.begin(), rowMods.begin() + static_cast<std::ptrdiff_t>(ell));
  CentredBaseConverter down(pMods, qMods);
  Scratch pBuf(K * n), qBuf(ell * n), downScratch((K + 1) * n);
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t k = 0; k < K; ++k) {
      const std::size_t r = ell + k;
      const std::uint64_t* lo = acc + 4 * r * n + 2 * c * n;
      const std::uint64_t* hi = lo + n;
      std::uint64_t* row = pBuf.data() + k * n;
      for (std::size_t i = 0; i < n; ++i)
        row[i] = rowMods[r].reduce128((static_cast<u128>(hi[i]) << 64) | lo[i]);
      inverse_ntt_negacyclic_harvey(row, tables[keyRow(r)]);
    }
    down.convert(pBuf.data(), n, qBuf.data(), downScratch.data());
    for (std::size_t r = 0; r < ell; ++r) {
      const Modulus& q = rowMods[r];
      const std::uint64_t qv = q.value();
      std::uint64_t* conv = qBuf.data() + r * n;
      ntt_negacyclic_harvey(conv, tables[r]);
      const std::uint64_t* lo = acc + 4 * r * n + 2 * c * n;
      const std::uint64_t* hi = lo + n;
      std::uint64_t pInv = 1;
      for (const Modulus& p : pMods)
        pInv = q.mul(pInv, q.reduce(p.value()));
      MulModOperand inv(q.inverse(pInv), qv);
      std::uint64_t* out = encrypted.data(c) + r * n;
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t x = q.reduce128((static_cast<u128>(hi[i]) << 64) | lo[i]);
        std::uint64_t v = mulShoup(subMod(x, conv[i], qv), inv, qv);
        out[i] = addMod(out[i], v, qv);
      }
    }
  }
}

} // namespace kestrova::rlwe::detail
