#include "rlwe/HybridKeySwitch.h"

#include "rlwe/GaloisTool.h"
#include "rlwe/NTTKernels.h"
#include "rlwe/Parallel.h"
#include "rlwe/RnsTool.h"
#include "rlwe/Scratch.h"

#include <algorithm>
#include <cmath>
#include <memory>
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

void addSwitchRow(Ciphertext& encrypted, const SwitchBase& base, std::size_t c, std::size_t j, const std::uint64_t* row,
                  std::size_t n, std::uint64_t q)
{
  std::uint64_t* out = encrypted.data(c) + j * n;
  if (base.poly[c])
    addRow(base.poly[c] + j * n, row, n, q, out);
  else
    std::copy(row, row + n, out);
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
  if (n % 8 == 0 && qt >= (std::uint64_t(1) << 24) && useAvx512()) {
    std::uint64_t table[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::uint64_t w[8], wq[8];
    std::vector<std::uint64_t> wLarge(c + 1 > 8 ? 2 * c : 0);
    std::uint64_t* wp = c + 1 > 8 ? wLarge.data() : w;
    std::uint64_t* wqp = c + 1 > 8 ? wLarge.data() + c : wq;
    for (std::size_t k = 0; k <= c && k < 8; ++k)
      table[k] = negD[k];
    for (std::size_t i = 0; i < c; ++i) {
      wp[i] = hatShoup_[t * c + i].operand;
      wqp[i] = hatShoup_[t * c + i].quotient;
    }
    // More source primes than a register's table holds: the kernel reads the whole table (count + 2 entries).
    convertRowAvx512(y, c, n, wp, wqp, v, c + 1 > 8 ? negD : table, qt, o);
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

// The accumulation kernel of a row: 52-bit halves (IFMA) for primes below 2^50, 64-bit words with AVX-512, else
// the portable 128-bit sums.
enum class MacKernel
{
  kScalar,
  kIfma,
  kAvx512
};

// The rows of a hybrid key switch at one level (the level's primes, then the special primes) and what every
// step needs of them.
struct HybridRows
{
  HybridRows(const Context& context, const ContextData& cd)
    : n(cd.poly_modulus_degree()), ell(cd.coeff_modulus_size()), kAll(context.key_context_data()->coeff_modulus_size()),
      K(context.special_prime_count()), R(ell + K), tables(context.ntt_tables())
  {
    auto kd = context.key_context_data();
    rowMods.resize(R);
    kernel.assign(R, MacKernel::kScalar);
    for (std::size_t r = 0; r < R; ++r) {
      rowMods[r] = kd->coeff_modulus()[keyRow(r)];
      const std::uint64_t q = rowMods[r].value();
      if (n % 8 == 0 && q >= (std::uint64_t(1) << 24) && useIfmaFor(q))
        kernel[r] = MacKernel::kIfma;
      else if (n % 8 == 0 && q >= (std::uint64_t(1) << 24) && useAvx512())
        kernel[r] = MacKernel::kAvx512;
    }
  }
  std::size_t keyRow(std::size_t r) const { return r < ell ? r : kAll - K + (r - ell); }
  // The row of item i of a loop over the rows: the special rows first. Their primes are the largest (the slower
  // 64-bit kernels), and a loop whose costliest items come last leaves threads idle at its end.
  std::size_t rowOfItem(std::size_t i) const
  {
    return i < K ? ell + i : i - K;
  }

  std::size_t n, ell, kAll, K, R;
  const std::vector<NTTTables>& tables;
  std::vector<Modulus> rowMods;
  std::vector<MacKernel> kernel;
  // The coefficients of a conversion's preparation in chunks (of whole vectors), one per item of a row loop.
  std::size_t chunks() const { return n >= 1024 ? 16 : 1; }
};

namespace {

// Refuses a hybrid key of another digit count or level.
void checkHybridKey(const Context& context, const std::vector<PublicKey>& key)
{
  auto kd = context.key_context_data();
  if (key.size() != context.digit_ranges().size())
    throw std::invalid_argument("key switching key is not valid for encryption parameters");
  for (const PublicKey& k : key) {
    if (k.data().parms_id() != kd->parms_id() || k.data().size() != 2)
      throw std::invalid_argument("key switching key is not valid for encryption parameters");
  }
}

// The digits in coefficient form (one inverse NTT per level prime) into coeffs; BGV: the target times t^-1 (in
// NTT form, as the digit rows of the inner product read it) into scaled. Returns the target the digits' own
// rows read. Every loop over rows runs its rows on the threads its work pays for (rlwe/Parallel.h); each row's
// words are computed the same way on any number of threads.
const std::uint64_t* coefficientDigits(const HybridRows& h, const std::uint64_t* target, std::uint64_t plainModulus,
                                       std::uint64_t* coeffs, std::uint64_t* scaled)
{
  const std::size_t n = h.n;
  parallelRows(h.ell, [&](std::size_t j) {
    std::uint64_t* row = coeffs + j * n;
    std::copy(target + j * n, target + (j + 1) * n, row);
    if (plainModulus != 0) {
      const Modulus& q = h.rowMods[j];
      mulScalarRow(row, n, q.inverse(q.reduce(plainModulus)), q.value());
      std::copy(row, row + n, scaled + j * n);
    }
    inverse_ntt_negacyclic_harvey(row, h.tables[j]);
  });
  return plainModulus != 0 ? scaled : target;
}

// ModUp of every digit of the level, a row at a time: every digit's conversion prepared first, then for every
// row r each active digit's row (the target's own row for the digit's primes, else the centred conversion of the
// digit's coefficients into the row's prime, transformed, written to rowOut(d, r, spare) where spare is a row of
// the thread's scratch the caller may use), then rowDone(r, srcs, digits) with those rows and their digits.
template <class RowOut, class RowDone>
void modUpDigits(const Context& context, const HybridRows& h, const std::uint64_t* coeffs, const std::uint64_t* target,
                 RowOut&& rowOut, RowDone&& rowDone)
{
  const std::size_t n = h.n;
  const std::size_t chunks = h.chunks();
  struct Digit
  {
    std::size_t d, b, e;
    std::vector<std::size_t> toIndex; // row -> index among the conversion's targets
    std::unique_ptr<CentredBaseConverter> conv;
    std::size_t prepared; // offset of its prepared coefficients (e - b + 1 rows)
  };
  std::vector<Digit> digits;
  std::size_t preparedWords = 0;
  for (std::size_t d = 0; d < context.digit_ranges().size(); ++d) {
    const std::size_t b = context.digit_ranges()[d].first;
    const std::size_t e = std::min(context.digit_ranges()[d].second, h.ell);
    if (b >= e)
      continue;
    // The digit's own rows are the target's; the others come from the centred conversion.
    std::vector<Modulus> from(h.rowMods.begin() + static_cast<std::ptrdiff_t>(b),
                              h.rowMods.begin() + static_cast<std::ptrdiff_t>(e));
    std::vector<Modulus> to;
    std::vector<std::size_t> toIndex(h.R, 0);
    for (std::size_t r = 0; r < h.R; ++r) {
      if (r < b || r >= e) {
        toIndex[r] = to.size();
        to.push_back(h.rowMods[r]);
      }
    }
    digits.push_back({d, b, e, std::move(toIndex), std::make_unique<CentredBaseConverter>(from, to), preparedWords});
    preparedWords += (e - b + 1) * n;
  }
  Scratch preparedBuf(preparedWords);
  std::uint64_t* prepared = preparedBuf.data();
  parallelRows(digits.size() * chunks, [&](std::size_t item) {
    const Digit& g = digits[item / chunks];
    const std::size_t k = item % chunks;
    g.conv->prepare(coeffs + g.b * n, n, prepared + g.prepared, k * n / chunks, (k + 1) * n / chunks);
  });
  parallelRows(h.R, [&](std::size_t item) {
    const std::size_t r = h.rowOfItem(item);
    Scratch spareBuf(digits.size() * n);
    std::vector<const std::uint64_t*> srcs(digits.size());
    std::vector<std::size_t> ds(digits.size());
    for (std::size_t i = 0; i < digits.size(); ++i) {
      const Digit& g = digits[i];
      ds[i] = g.d;
      if (r >= g.b && r < g.e) {
        srcs[i] = target + r * n;
        continue;
      }
      std::uint64_t* out = rowOut(g.d, r, spareBuf.data() + i * n);
      g.conv->convertRow(g.toIndex[r], n, prepared + g.prepared, out);
      ntt_negacyclic_harvey(out, h.tables[h.keyRow(r)]);
      srcs[i] = out;
    }
    rowDone(r, srcs, ds);
  });
}

// acc (lo0, hi0, lo1, hi1 of len words each) += src * (kb, ka) over len words of row r, without reduction.
void macRow(const HybridRows& h, std::size_t r, const std::uint64_t* src, const std::uint64_t* kb,
            const std::uint64_t* ka, std::size_t len, std::uint64_t* acc)
{
  std::uint64_t* lo0 = acc;
  std::uint64_t* hi0 = lo0 + len;
  std::uint64_t* lo1 = hi0 + len;
  std::uint64_t* hi1 = lo1 + len;
  if (h.kernel[r] == MacKernel::kIfma) {
    macRowIfma(src, kb, ka, len, lo0, hi0, lo1, hi1);
  } else if (h.kernel[r] == MacKernel::kAvx512) {
    macRow64Avx512(src, kb, ka, len, lo0, hi0, lo1, hi1);
  } else {
    for (std::size_t i = 0; i < len; ++i) {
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

// The sums of macRow (len words) reduced into o0 and o1.
void combineRow(const HybridRows& h, std::size_t r, const std::uint64_t* acc, std::size_t len, std::uint64_t* o0,
                std::uint64_t* o1)
{
  const Modulus& q = h.rowMods[r];
  const std::uint64_t qv = q.value(), r0 = q.ratio0(), r1 = q.ratio1();
  const std::uint64_t* lo0 = acc;
  const std::uint64_t* hi0 = lo0 + len;
  const std::uint64_t* lo1 = hi0 + len;
  const std::uint64_t* hi1 = lo1 + len;
  if (h.kernel[r] == MacKernel::kIfma) {
    combineRowIfma(lo0, hi0, len, qv, o0);
    combineRowIfma(lo1, hi1, len, qv, o1);
  } else if (h.kernel[r] == MacKernel::kAvx512) {
    combineRow64Avx512(lo0, hi0, len, qv, o0);
    combineRow64Avx512(lo1, hi1, len, qv, o1);
  } else {
    for (std::size_t i = 0; i < len; ++i) {
      o0[i] = barrett128((static_cast<u128>(hi0[i]) << 64) | lo0[i], r0, r1, qv);
      o1[i] = barrett128((static_cast<u128>(hi1[i]) << 64) | lo1[i], r0, r1, qv);
    }
  }
}

// Row r of both sums of a switch: o0 = sum_i srcs[i] k0_i and o1 = sum_i srcs[i] k1_i modulo the row's prime,
// keys[i] the key of the digit whose row srcs[i] is; a special row then goes back to coefficient form (BGV: times
// t^-1) for ModDown. The sums over the digits stay in registers (the vector kernels) or, a chunk of coefficients at
// a time, in the thread's cache, and are reduced once: they never go out to memory and back once per digit.
void sumRow(const HybridRows& h, std::size_t r, const std::vector<const std::uint64_t*>& srcs,
            const std::vector<const PublicKey*>& keys, std::uint64_t plainModulus, std::uint64_t* o0,
            std::uint64_t* o1)
{
  const std::size_t n = h.n, kr = h.keyRow(r), count = srcs.size();
  const std::uint64_t qv = h.rowMods[r].value();
  std::vector<const std::uint64_t*> kb(count), ka(count);
  for (std::size_t i = 0; i < count; ++i) {
    kb[i] = keys[i]->data().data(0) + kr * n;
    ka[i] = keys[i]->data().data(1) + kr * n;
  }
  if (h.kernel[r] == MacKernel::kIfma && count < 1024) {
    macCombineRowsIfma(srcs.data(), kb.data(), ka.data(), count, n, qv, o0, o1);
  } else if (h.kernel[r] == MacKernel::kAvx512 && count < 4096 &&
             static_cast<u128>(count) <= ~u128(0) / (static_cast<u128>(qv) * qv)) {
    macCombineRows64Avx512(srcs.data(), kb.data(), ka.data(), count, n, qv, o0, o1);
  } else {
    const std::size_t chunk = std::min<std::size_t>(n, 1024);
    Scratch accBuf(4 * chunk);
    std::uint64_t* acc = accBuf.data();
    for (std::size_t off = 0; off < n; off += chunk) {
      const std::size_t len = std::min(chunk, n - off);
      std::fill(acc, acc + 4 * len, 0);
      for (std::size_t i = 0; i < count; ++i)
        macRow(h, r, srcs[i] + off, kb[i] + off, ka[i] + off, len, acc);
      combineRow(h, r, acc, len, o0 + off, o1 + off);
    }
  }
  if (r >= h.ell) {
    const Modulus& q = h.rowMods[r];
    for (std::uint64_t* row : {o0, o1}) {
      inverse_ntt_negacyclic_harvey(row, h.tables[kr]);
      if (plainModulus != 0)
        mulScalarRow(row, n, q.inverse(q.reduce(plainModulus)), q.value());
    }
  }
}

// ModDown of both sums (rows 0 .. R-1 of out0 and out1 from sumRow): (x - [x]_P centred) / P (BGV: t-corrected),
// written to polynomials 0 and 1 of encrypted as base + them.
void modDown(const HybridRows& h, Ciphertext& encrypted, const SwitchBase& base, std::uint64_t* out0,
             std::uint64_t* out1, std::uint64_t plainModulus)
{
  const std::size_t n = h.n, ell = h.ell, K = h.K;
  const std::size_t chunks = h.chunks();
  std::vector<Modulus> pMods(h.rowMods.begin() + static_cast<std::ptrdiff_t>(ell), h.rowMods.end());
  std::vector<Modulus> qMods(h.rowMods.begin(), h.rowMods.begin() + static_cast<std::ptrdiff_t>(ell));
  CentredBaseConverter down(pMods, qMods);
  std::vector<MulModOperand> pInv;
  for (const Modulus& q : qMods) {
    std::uint64_t pm = 1;
    for (const Modulus& p : pMods)
      pm = q.mul(pm, q.reduce(p.value()));
    pInv.emplace_back(q.inverse(pm), q.value());
  }
  // The conversions' inputs of both polynomials, and the converted rows of both.
  Scratch convBuf(2 * ell * n), downScratch(2 * (K + 2) * n);
  std::uint64_t* downIn[2] = {downScratch.data(), downScratch.data() + (K + 2) * n};
  parallelRows(2 * chunks, [&](std::size_t item) {
    const std::size_t c = item / chunks, k = item % chunks;
    down.prepare((c == 0 ? out0 : out1) + ell * n, n, downIn[c], k * n / chunks, (k + 1) * n / chunks);
  });
  parallelRows(2 * ell, [&](std::size_t item) {
    const std::size_t c = item / ell, r = item % ell;
    std::uint64_t* rows = c == 0 ? out0 : out1;
    const std::uint64_t qv = qMods[r].value();
    std::uint64_t* conv = convBuf.data() + item * n;
    down.convertRow(r, n, downIn[c], conv);
    if (plainModulus != 0)
      mulScalarRow(conv, n, qMods[r].reduce(plainModulus), qv);
    ntt_negacyclic_harvey(conv, h.tables[r]);
    std::uint64_t* row = rows + r * n;
    if (n % 8 == 0 && qv >= (std::uint64_t(1) << 24) && useAvx512()) {
      // (row - conv) p^-1 plus the base, written straight into the ciphertext.
      subMulRowAvx512(row, conv, n, qv, pInv[r].operand, pInv[r].quotient, base.poly[c] ? base.poly[c] + r * n : nullptr,
                      encrypted.data(c) + r * n);
    } else {
      for (std::size_t i = 0; i < n; ++i)
        row[i] = mulShoup(subMod(row[i], conv[i], qv), pInv[r], qv);
      addSwitchRow(encrypted, base, c, r, row, n, qv);
    }
  });
}

} // namespace

void hybridSwitchKeyInplace(const Context& context, Ciphertext& encrypted, const SwitchBase& base,
                            const std::uint64_t* target, const ContextData& cd, const std::vector<PublicKey>& key,
                            std::uint64_t plainModulus)
{
  checkHybridKey(context, key);
  const HybridRows h(context, cd);
  const std::size_t n = h.n, R = h.R;
  Scratch coeffBuf(h.ell * n), outBuf(2 * R * n);
  Scratch scaledBuf(plainModulus != 0 ? h.ell * n : 0);
  target = coefficientDigits(h, target, plainModulus, coeffBuf.data(), scaledBuf.data());
  std::uint64_t* out0 = outBuf.data();
  std::uint64_t* out1 = out0 + R * n;
  // Per row: every digit lifted into the row's prime and transformed, and their inner product with the digits'
  // key pairs.
  modUpDigits(
    context, h, coeffBuf.data(), target, [](std::size_t, std::size_t, std::uint64_t* spare) { return spare; },
    [&](std::size_t r, const std::vector<const std::uint64_t*>& srcs, const std::vector<std::size_t>& ds) {
      std::vector<const PublicKey*> keys(ds.size());
      for (std::size_t i = 0; i < ds.size(); ++i)
        keys[i] = &key[ds[i]];
      sumRow(h, r, srcs, keys, plainModulus, out0 + r * n, out1 + r * n);
    });
  modDown(h, encrypted, base, out0, out1, plainModulus);
}

HybridDecomposition::HybridDecomposition(const Context& context, const std::uint64_t* target, const ContextData& cd,
                                         std::uint64_t plainModulus)
  : context_(context), rows_(std::make_unique<HybridRows>(context, cd)), plainModulus_(plainModulus),
    ext_(context.digit_ranges().size() * rows_->R * rows_->n)
{
  const HybridRows& h = *rows_;
  const std::size_t n = h.n, R = h.R;
  Scratch coeffBuf(h.ell * n);
  Scratch scaledBuf(plainModulus != 0 ? h.ell * n : 0);
  target = coefficientDigits(h, target, plainModulus, coeffBuf.data(), scaledBuf.data());
  std::uint64_t* ext = ext_.data();
  for (const auto& d : context.digit_ranges())
    active_.push_back(d.first < std::min(d.second, h.ell));
  modUpDigits(
    context, h, coeffBuf.data(), target,
    [&](std::size_t d, std::size_t r, std::uint64_t*) { return ext + (d * R + r) * n; },
    [&](std::size_t r, const std::vector<const std::uint64_t*>& srcs, const std::vector<std::size_t>& ds) {
      for (std::size_t i = 0; i < ds.size(); ++i) {
        std::uint64_t* out = ext + (ds[i] * R + r) * n;
        if (srcs[i] != out)
          std::copy(srcs[i], srcs[i] + n, out);
      }
    });
}

HybridDecomposition::~HybridDecomposition() = default;

void HybridDecomposition::switchInto(Ciphertext& encrypted, const SwitchBase& base,
                                     const std::vector<std::uint32_t>* perm, const std::vector<PublicKey>& key)
{
  checkHybridKey(context_, key);
  const HybridRows& h = *rows_;
  const std::size_t n = h.n, R = h.R;
  Scratch outBuf(2 * R * n);
  std::uint64_t* out0 = outBuf.data();
  std::uint64_t* out1 = out0 + R * n;
  const std::uint64_t* ext = ext_.data();
  std::vector<const PublicKey*> keys;
  std::vector<std::size_t> ds;
  for (std::size_t d = 0; d < active_.size(); ++d) {
    if (active_[d]) {
      keys.push_back(&key[d]);
      ds.push_back(d);
    }
  }
  parallelRows(R, [&](std::size_t item) {
    const std::size_t r = h.rowOfItem(item);
    Scratch permutedBuf(perm ? ds.size() * n : 0);
    std::vector<const std::uint64_t*> srcs(ds.size());
    for (std::size_t i = 0; i < ds.size(); ++i) {
      srcs[i] = ext + (ds[i] * R + r) * n;
      if (perm) {
        std::uint64_t* permuted = permutedBuf.data() + i * n;
        GaloisTool::apply_galois_ntt(srcs[i], *perm, n, permuted);
        srcs[i] = permuted;
      }
    }
    sumRow(h, r, srcs, keys, plainModulus_, out0 + r * n, out1 + r * n);
  });
  modDown(h, encrypted, base, out0, out1, plainModulus_);
}

} // namespace kestrova::rlwe::detail
