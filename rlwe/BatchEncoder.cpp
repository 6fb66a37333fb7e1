/*
 * Estimates BGV noise in log2 form to pick prime sizes, packs integer vectors into plaintexts
 * modulo t, and adjusts ciphertexts and switching keys for that t. The encoder's constructor
 * builds the NTT tables modulo t and a slot permutation; encode writes through that permutation
 * before an inverse transform, and decode reads through it after a forward one. The free functions
 * at the end work in place on NTT-form data, one row of n words per prime, and look up the primes
 * through the context.
 */
#include "rlwe/BatchEncoder.h"

#include "rlwe/Modulus.h"
#include "rlwe/RnsTool.h"
#include "rlwe/Sampler.h"
#include "rlwe/UIntArith.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

namespace kestrova::rlwe {

bool bgvSupportsPacking(std::uint64_t t, std::uint64_t ringDim)
{
  // Rejecting 0 and small t first keeps the modulo below from dividing by zero and t - 1 from
  // wrapping.
  if (ringDim == 0 || t < 3 || t >= (std::uint64_t(1) << 50))
    return false;
  // The cheap congruence test runs before the primality test. For ringDim 4 and t = 17, 16 % 8 is
  // 0 and 17 is prime, so packing works.
  return (t - 1) % (2 * ringDim) == 0 && isPrime(t);
}

double bgvFreshNoiseLog2(std::uint64_t ringDim, std::uint64_t t)
{
  const double N = static_cast<double>(ringDim);
  const double tt = static_cast<double>(t);
  return std::log2(tt / 2 + 6 * tt * std::sqrt((1 + 2 * N / 3) / 12));
}

double bgvRoundingNoiseLog2(std::uint64_t ringDim, std::uint64_t t, std::size_t size)
{
  // t (d0 + d1 s + d2 s^2 + ...), each d_j uniform in (-1/2, 1/2]: a coefficient of s^j sums about
  // N^(j-1) / j! products of j distinct coefficients of s (variance (2/3)^j each), each j! times, so it has a
  // variance of about j! (2N/3)^j / N, and d_j s^j one of j! (2N/3)^j / 12.
  const double N = static_cast<double>(ringDim);
  // term holds j! (2N/3)^j and is updated incrementally. For size 2 the sum is (1 + 2N/3) / 12,
  // the same variance the fresh and key-switch estimates use.
  double variance = 0, term = 1;
  for (std::size_t j = 0; j < size; ++j) {
    variance += term / 12;
    term *= static_cast<double>(j + 1) * 2 * N / 3;
  }
  return std::log2(6 * static_cast<double>(t) * std::sqrt(variance));
}

double bgvKeySwitchNoiseLog2(std::uint64_t ringDim, std::uint64_t t, std::uint32_t digits)
{
  const double N = static_cast<double>(ringDim);
  const double sigma = kNoiseStandardDeviation;
  // The margin divides a variance, so the exponent is doubled: 4 extra bits give 2^8 here.
  const double margin = std::ldexp(1.0, 2 * bgvSpecialMarginBits);
  const double variance =
      (1 + 2 * N / 3) / 12 + static_cast<double>(std::max<std::uint32_t>(digits, 1)) * N * sigma * sigma / (12 * margin);
  return std::log2(6 * static_cast<double>(t) * std::sqrt(variance));
}

double bgvNoiseSum(double a, double b)
{
  const double hi = std::max(a, b), lo = std::min(a, b);
  // Factoring out the larger term keeps the exponent at or below zero, so exp2 cannot overflow.
  // Equal inputs of 10 give 11.
  return hi + std::log2(1 + std::exp2(lo - hi));
}

double bgvNoiseTogether(double a, double b)
{
  const double hi = std::max(a, b), lo = std::min(a, b);
  // The same factoring on squares: equal inputs gain half a bit, not the whole bit of bgvNoiseSum.
  return hi + 0.5 * std::log2(1 + std::exp2(2 * (lo - hi)));
}

BgvPrimeSizes bgvPrimeSizes(std::uint64_t ringDim, std::uint64_t t, std::uint32_t digits)
{
  const double sigma = 3.19;
  const double N = static_cast<double>(ringDim);
  const double tt = static_cast<double>(t);
  const double fresh = tt * (0.5 + 6 * sigma * std::sqrt(4 * N / 3));
  const double modSwitch = tt * (1 + 6 * std::sqrt(N / 18));
  const double keySwitch = tt * 6 * sigma * std::sqrt(static_cast<double>(std::max<std::uint32_t>(digits, 1)) * N / 12) /
                           std::ldexp(1.0, bgvSpecialMarginBits);
  const double B = 2 * std::max(fresh, modSwitch + keySwitch);
  BgvPrimeSizes s;
  // The inner sum of a row at chain index 0, in the noise model.
  double sum = std::max(bgvFreshNoiseLog2(ringDim, t), bgvRoundingNoiseLog2(ringDim, t, 2));
  const double rotation = bgvKeySwitchNoiseLog2(ringDim, t, digits);
  // Each pass models one rotate-and-add step. The rotation noise joins as independent, but the sum
  // and its rotated copy are correlated, hence the full extra bit. For ringDim 8, r takes 1 and 2,
  // which is log2(8/2) = 2 steps.
  for (std::uint64_t r = 1; r < ringDim / 2; r *= 2)
    sum = 1 + bgvNoiseTogether(sum, rotation);
  s.firstBits = std::max(static_cast<std::uint32_t>(std::ceil(sum)) + 6,
                         static_cast<std::uint32_t>(std::ceil(std::log2(B))) + 3);
  // The ring product costs 2 sqrt(N) on top of B: for N = 16384 that is 256, so 8 bits more than B
  // needs, before the 3 spare bits.
  s.scalingBits = static_cast<std::uint32_t>(std::ceil(std::log2(2 * std::sqrt(N) * B))) + 3;
  return s;
}

BatchEncoder::BatchEncoder(const Context& context, std::uint64_t t)
  : context_(context), t_(t), n_(context.poly_modulus_degree())
{
  if (!bgvSupportsPacking(t, n_))
    throw std::invalid_argument("The plaintext modulus " + std::to_string(t) +
                                " does not support packing for ring dimension " + std::to_string(n_));
  int logN = 0;
  while ((std::size_t(1) << logN) < n_)
    ++logN;
  const Modulus mt(t);
  tables_ = std::make_unique<NTTTables>(logN, mt);
  // The NTT of X lists the roots in the transform's order: a root's position is where it appears.
  std::vector<std::uint64_t> x(n_, 0);
  // The polynomial X evaluates to the root itself at each point, so the transformed vector is the
  // list of roots. The index modulo n_ stays in range when n_ is 1.
  x[1 % n_] = n_ > 1 ? 1 : 0;
  ntt_negacyclic_harvey(x.data(), *tables_);
  std::unordered_map<std::uint64_t, std::uint32_t> position;
  for (std::size_t i = 0; i < n_; ++i)
    position[x[i]] = static_cast<std::uint32_t>(i);
  // Any primitive 2N-th root can serve as the base, so the one at position 0 is taken; the
  // exponents below are relative to it.
  const std::uint64_t rho = x[0];
  const std::uint64_t m = 2 * static_cast<std::uint64_t>(n_);
  const std::size_t half = n_ / 2;
  slotToIndex_.resize(n_);
  // e runs through the powers of 5 modulo 2N, and m - e through their negatives. For n_ = 8 these
  // are 1, 5, 9, 13 and 15, 11, 7, 3: every odd exponent once, so slotToIndex_ is a permutation.
  std::uint64_t e = 1;
  for (std::size_t j = 0; j < half; ++j) {
    slotToIndex_[j] = position.at(mt.pow(rho, e));
    slotToIndex_[half + j] = position.at(mt.pow(rho, m - e));
    e = (e * 5) % m;
  }
}

void BatchEncoder::encode(const std::vector<std::int64_t>& values, const parms_id_type& parmsId,
                          Plaintext& destination) const
{
  if (values.size() > n_)
    throw std::invalid_argument("The number of values " + std::to_string(values.size()) + " is above the slot count " +
                                std::to_string(n_));
  auto cd = context_.get_data_context_data(parmsId);
  if (!cd)
    throw std::invalid_argument("parms_id is not valid for encryption parameters");
  const std::int64_t t = static_cast<std::int64_t>(t_);
  std::vector<std::uint64_t> slots(n_, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The remainder keeps the sign of the dividend, so negatives need the shift by t: with t = 17,
    // -3 stays -3 and becomes 14.
    std::int64_t r = values[i] % t;
    if (r < 0)
      r += t;
    slots[slotToIndex_[i]] = static_cast<std::uint64_t>(r);
  }
  inverse_ntt_negacyclic_harvey(slots.data(), *tables_);
  const std::size_t ell = cd->coeff_modulus_size();
  Plaintext out;
  out.resize(ell * n_);
  for (std::size_t j = 0; j < ell; ++j) {
    const Modulus& q = cd->coeff_modulus()[j];
    std::uint64_t* row = out.data() + j * n_;
    for (std::size_t k = 0; k < n_; ++k) {
      const std::uint64_t c = slots[k];
      // Every row must represent the same small signed integer. With t = 17, c = 15 stands for -2
      // and is stored as q - 2 under each prime.
      row[k] = c > t_ / 2 ? negMod(q.reduce(t_ - c), q.value()) : q.reduce(c);
    }
    ntt_negacyclic_harvey(row, cd->small_ntt_tables()[j]);
  }
  out.parms_id() = parmsId;
  out.scale() = 1.0;
  destination = std::move(out);
}

std::vector<std::int64_t> BatchEncoder::decode(const std::uint64_t* coeffs, std::uint64_t q) const
{
  const Modulus mt(t_);
  std::vector<std::uint64_t> v(n_);
  for (std::size_t k = 0; k < n_; ++k) {
    const std::uint64_t c = coeffs[k];
    // Centring must come before the reduction modulo t, since q is not a multiple of t. With q =
    // 97 and t = 17, c = 95 means -2 and gives 15; reducing 95 directly would give 10.
    v[k] = c > q / 2 ? negMod(mt.reduce(q - c), t_) : mt.reduce(c);
  }
  ntt_negacyclic_harvey(v.data(), *tables_);
  std::vector<std::int64_t> out(n_);
  for (std::size_t s = 0; s < n_; ++s) {
    const std::uint64_t r = v[slotToIndex_[s]];
    out[s] = r > t_ / 2 ? static_cast<std::int64_t>(r) - static_cast<std::int64_t>(t_) : static_cast<std::int64_t>(r);
  }
  return out;
}

void bgvModSwitchToNextInplace(const Context& context, Ciphertext& encrypted, std::uint64_t t)
{
  auto cd = context.get_data_context_data(encrypted.parms_id());
  if (!cd)
    throw std::invalid_argument("encrypted is not valid for encryption parameters");
  const ContextData* next = cd->next_context_data();
  if (!next)
    throw std::invalid_argument("end of modulus switching chain reached");
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t last = cd->coeff_modulus_size() - 1;
  const Modulus& ql = cd->coeff_modulus()[last];
  // t must be invertible modulo the last prime. Example with last prime 17 and t = 3: for c = 10,
  // y = 10 * 6 mod 17 = 9, centred to -8, so delta = -24. Then c - delta = 34 divides exactly by
  // 17, and 34 is still 10 modulo 3.
  const std::uint64_t qlv = ql.value();
  // Every product by a fixed word takes its Shoup quotient (one high and one low multiply).
  const MulModOperand tInv(ql.inverse(ql.reduce(t)), qlv);
  std::vector<std::uint64_t> y(n), delta(n);
  for (std::size_t k = 0; k < encrypted.size(); ++k) {
    std::uint64_t* poly = encrypted.data(k);
    // The inverse transform works in place, so it runs on a copy. Centring needs coefficients, not
    // NTT values.
    std::copy(poly + last * n, poly + (last + 1) * n, y.begin());
    inverse_ntt_negacyclic_harvey(y.data(), cd->small_ntt_tables()[last]);
    for (std::size_t i = 0; i < n; ++i)
      y[i] = mulShoup(y[i], tInv, qlv); // [c t^-1]_q in [0, q), centred below
    for (std::size_t j = 0; j < last; ++j) {
      const Modulus& q = cd->coeff_modulus()[j];
      const std::uint64_t qv = q.value();
      const std::uint64_t r1 = q.ratio1();
      const MulModOperand tq(barrett64(t, r1, qv), qv);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t r =
            y[i] > qlv / 2 ? negMod(barrett64(qlv - y[i], r1, qv), qv) : barrett64(y[i], r1, qv);
        delta[i] = mulShoup(r, tq, qv);
      }
      // The rows being corrected are in NTT form, so delta must be transformed under this prime
      // before the subtraction.
      ntt_negacyclic_harvey(delta.data(), cd->small_ntt_tables()[j]);
      const MulModOperand& inv = cd->inv_last_coeff_mod()[j];
      std::uint64_t* row = poly + j * n;
      for (std::size_t i = 0; i < n; ++i)
        row[i] = mulShoup(subMod(row[i], delta[i], qv), inv, qv);
    }
  }
  // Dropping the level comes last: the loops above still read the last row and use the old level's
  // layout.
  encrypted.drop_to_level(context, next->parms_id());
}

void bgvScaleSwitchKeys(const Context& context, KSwitchKeys& keys, std::uint64_t t)
{
  // Switching keys also carry rows for the special primes, so the key-level context is used, not a
  // data level. The scaling is in place, so a second call would multiply by t again.
  auto kd = context.key_context_data();
  const std::size_t n = kd->poly_modulus_degree();
  for (auto& group : keys.data()) {
    for (auto& key : group) {
      Ciphertext& c = key.data();
      for (std::size_t j = 0; j < kd->coeff_modulus_size(); ++j) {
        const Modulus& q = kd->coeff_modulus()[j];
        const std::uint64_t w = q.reduce(t);
        for (std::size_t k = 0; k < c.size(); ++k)
          detail::mulScalarRow(c.data(k) + j * n, n, w, q.value());
      }
    }
  }
}

void bgvMultiplyByInteger(const Context& context, Ciphertext& encrypted, std::uint64_t v)
{
  auto cd = context.get_data_context_data(encrypted.parms_id());
  if (!cd)
    throw std::invalid_argument("encrypted is not valid for encryption parameters");
  const std::size_t n = cd->poly_modulus_degree();
  for (std::size_t j = 0; j < cd->coeff_modulus_size(); ++j) {
    const Modulus& q = cd->coeff_modulus()[j];
    // A constant has the same value at every NTT point, so scaling each word suffices and no
    // transform is needed. The noise is multiplied by v along with the message.
    const std::uint64_t w = q.reduce(v);
    for (std::size_t k = 0; k < encrypted.size(); ++k)
      detail::mulScalarRow(encrypted.data(k) + j * n, n, w, q.value());
  }
}

} // namespace kestrova::rlwe
