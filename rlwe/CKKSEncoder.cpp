/*
 * Turns slot values into the residue rows of a plaintext and back. Encoding places each value at
 * its DFT index, runs an inverse FFT over N/2 points, removes the zeta^k twist, scales, rounds,
 * reduces by each prime and applies the NTT. Decoding walks the same path backwards: inverse NTT,
 * CRT to centred doubles, twist, forward FFT, reordering. Constants skip the FFT, since their
 * polynomial has at most two non-zero coefficients. The constructor fills the tables that both
 * directions read, and the other methods are const and leave them unchanged.
 */
#include "rlwe/CKKSEncoder.h"

#include "rlwe/NTT.h"
#include "rlwe/NTTKernels.h"
#include "rlwe/Scratch.h"

#include <cmath>
#include <stdexcept>

namespace kestrova::rlwe {

namespace {

using cd_t = std::complex<double>;

// The product written out by its formula, without the recovery of infinities from NaN results that
// operator* of std::complex may carry.
inline cd_t cmul(cd_t a, cd_t b)
{
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Multi-word helpers, little-endian words of fixed length.
bool geq(const std::uint64_t* a, const std::uint64_t* b, std::size_t w)
{
  // Runs from the most significant word down: the first word that differs decides, whatever the
  // lower ones hold.
  for (std::size_t i = w; i-- > 0;) {
    if (a[i] != b[i])
      return a[i] > b[i];
  }
  return true;
}

// Needs a >= b: the borrow out of the last word is dropped, so a smaller a would wrap modulo 2^(64
// w).
void subInPlace(std::uint64_t* a, const std::uint64_t* b, std::size_t w)
{
  unsigned borrow = 0;
  for (std::size_t i = 0; i < w; ++i) {
    std::uint64_t bi = b[i];
    std::uint64_t d = a[i] - bi - borrow;
    // Taken from a[i] before it is overwritten. Equal words borrow again only when a borrow comes
    // in: 5 - 5 - 1 wraps to all ones.
    borrow = (a[i] < bi || (a[i] == bi && borrow)) ? 1 : 0;
    a[i] = d;
  }
}


} // namespace

CKKSEncoder::CKKSEncoder(const Context& context) : context_(context)
{
  n_ = context.poly_modulus_degree();
  slots_ = n_ / 2;
  logSlots_ = 0;
  // Ends at the base-2 logarithm of the slot count, the width of the bit reversal below: 8 slots
  // give 3.
  while ((std::size_t(1) << logSlots_) < slots_)
    ++logSlots_;
  const std::uint64_t m = 2 * static_cast<std::uint64_t>(n_);
  slotIndex_.resize(slots_);
  std::uint64_t g = 1;
  for (std::size_t j = 0; j < slots_; ++j) {
    // Powers of 5 are 1 mod 4, so the division is exact, and the first N/2 of them mod 2N are
    // distinct, so this is a permutation. With N = 16, g runs 1, 5, 25, 29, 17, 21, 9, 13 and the
    // indices are 0, 1, 6, 7, 4, 5, 2, 3. It works because zeta^((4t+1)k) = zeta^k * exp(2 pi i t
    // k / (N/2)): a twist followed by a DFT of N/2 points.
    slotIndex_[j] = static_cast<std::uint32_t>((g - 1) / 4);
    g = (g * 5) % m;
  }
  const long double pi = 3.141592653589793238462643383279502884L;
  bitrev_.resize(slots_);
  for (std::size_t i = 0; i < slots_; ++i)
    bitrev_[i] = reverseBits(static_cast<std::uint32_t>(i), logSlots_);
  // Stage with butterfly span len uses exp(2 pi i j / len) for j < len / 2, stored from offset len/2 - 1.
  stageRoots_.resize(slots_ > 1 ? slots_ - 1 : 0);
  // The stages lie end to end: len 2 takes entry 0, len 4 entries 1 and 2, len 8 entries 3 to 6,
  // which adds up to slots - 1. Each angle is computed directly in long double, so rounding errors
  // do not build up along a row.
  for (std::size_t len = 2; len <= slots_; len <<= 1) {
    for (std::size_t j = 0; j < len / 2; ++j) {
      long double a = 2 * pi * static_cast<long double>(j) / static_cast<long double>(len);
      stageRoots_[len / 2 - 1 + j] = cd_t(static_cast<double>(std::cos(a)), static_cast<double>(std::sin(a)));
    }
  }
  zetaPowers_.resize(slots_);
  for (std::size_t k = 0; k < slots_; ++k) {
    long double a = pi * static_cast<long double>(k) / static_cast<long double>(n_);
    zetaPowers_[k] = cd_t(static_cast<double>(std::cos(a)), static_cast<double>(std::sin(a)));
  }
}

// In-place radix-2 transform: bit reversal first, then butterflies of doubling span. The forward
// direction uses exp(+2 pi i / n) and no factor; the inverse conjugates the roots and divides by
// n, so that one undoes the other.
void CKKSEncoder::fft(std::vector<cd_t>& a, bool inverse) const
{
  const std::size_t n = slots_;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t r = bitrev_[i];
    // Each pair is swapped once, at its smaller index; swapping at both would put the elements
    // back.
    if (i < r)
      std::swap(a[i], a[r]);
  }
  double* d = reinterpret_cast<double*>(a.data()); // interleaved re, im
  const double sign = inverse ? -1.0 : 1.0;
  const bool vec = detail::useAvx512();
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len >> 1;
    const cd_t* w = stageRoots_.data() + half - 1;
    // The kernel takes stages whose half span is a multiple of 4, so spans 2 and 4 run through the
    // scalar loop even when the vector unit is used.
    if (vec && half % 4 == 0) {
      detail::fftStageAvx512(d, n, half, reinterpret_cast<const double*>(w), inverse);
      continue;
    }
    for (std::size_t i = 0; i < n; i += len) {
      double* u = d + 2 * i;
      double* v = d + 2 * (i + half);
      for (std::size_t j = 0; j < half; ++j) {
        // Conjugating the root is all that differs between the directions inside a butterfly,
        // hence the sign on the imaginary part alone.
        const double wr = w[j].real(), wi = sign * w[j].imag();
        const double vr = v[2 * j] * wr - v[2 * j + 1] * wi;
        const double vi = v[2 * j] * wi + v[2 * j + 1] * wr;
        // u is read into locals before the writes, because both outputs need its old value.
        const double ur = u[2 * j], ui = u[2 * j + 1];
        u[2 * j] = ur + vr;
        u[2 * j + 1] = ui + vi;
        v[2 * j] = ur - vr;
        v[2 * j + 1] = ui - vi;
      }
    }
  }
  if (inverse) {
    const double s = 1.0 / static_cast<double>(n);
    for (std::size_t i = 0; i < 2 * n; ++i)
      d[i] *= s;
  }
}

bool CKKSEncoder::scale_fits(double scale, int modulusBitCount)
{
  // The finite and positive tests come first because log2 of 0 or of an infinity has no int value.
  // floor(log2) + 1 is the bit count: a scale of 2^40 has 41 bits and needs a modulus of 42 or
  // more.
  return std::isfinite(scale) && scale > 0 && static_cast<int>(std::floor(std::log2(scale))) + 1 < modulusBitCount;
}

// The identifier is checked before the scale, whose bound depends on the level found. The returned
// shared pointer keeps the level's data alive while the caller works with it.
std::shared_ptr<const ContextData> CKKSEncoder::levelFor(const parms_id_type& parmsId, double scale) const
{
  auto cd = context_.get_data_context_data(parmsId);
  if (!cd)
    throw std::invalid_argument("parms_id is not valid for encryption parameters");
  if (!scale_fits(scale, cd->total_coeff_modulus_bit_count()))
    throw std::invalid_argument("scale out of bounds");
  return cd;
}

// Works in two passes: the first rounds and checks every coefficient and splits it into sign and
// magnitude, the second reduces the magnitudes prime by prime. The last step takes each row to NTT
// form.
void CKKSEncoder::writeCoefficients(const std::vector<double>& coeffs, const ContextData& cd, double scale,
                                    Plaintext& destination, const char* tooLarge) const
{
  const std::size_t L = cd.coeff_modulus_size();
  const auto& mods = cd.coeff_modulus();
  const int maxBits = cd.total_coeff_modulus_bit_count();
  // Magnitudes below 2^63 go through one word; wider ones (beyond 64 bits) are exact multiples of a power of
  // two, mantissa * 2^shift, reduced per prime. The words come from the thread's scratch buffers (not
  // zeroed: every one is written).
  detail::Scratch magBuf(n_), negBuf(n_);
  std::uint64_t* mag = magBuf.data();
  std::uint64_t* negative = negBuf.data(); // all ones where the coefficient is negative
  std::vector<std::uint8_t> wide;
  std::uint64_t magBits = 0;
  for (std::size_t k = 0; k < n_; ++k) {
    double c = std::nearbyint(coeffs[k]);
    // Catches the infinity that a finite value times a large scale can overflow to.
    if (!std::isfinite(c))
      throw std::invalid_argument(tooLarge);
    double a = std::fabs(c);
    negative[k] = c < 0 ? ~std::uint64_t(0) : 0;
    // The limit lies just under 2^63 (about 9.223e18), so the cast to a word is exact.
    if (a < 9.2e18) {
      mag[k] = static_cast<std::uint64_t>(a);
      magBits |= mag[k];
      // Q has maxBits bits, so it is at least 2^(maxBits-1); a magnitude with fewer bits is
      // therefore below Q.
      if (bitCount(mag[k]) >= maxBits)
        throw std::invalid_argument(tooLarge);
    } else {
      int e = 0;
      // frexp gives a = f * 2^e with f in [0.5, 1), so e is the bit length of a and takes the same
      // test as the one-word case.
      std::frexp(a, &e);
      if (e >= maxBits)
        throw std::invalid_argument(tooLarge);
      if (wide.empty())
        wide.assign(n_, 0);
      wide[k] = 1;
      // The common pass below then writes a harmless 0 here, which the pass over wide coefficients
      // replaces.
      mag[k] = 0;
    }
  }
  // Checked all values: now the destination can be overwritten (its storage is reused).
  destination.resize(L * n_);
  std::uint64_t* data = destination.data();
  // The vector kernel is used only for whole groups of 8 coefficients with magnitudes below 2^62;
  // one-word magnitudes can reach past that, so their combined bits are tested.
  const bool vec = n_ % 8 == 0 && magBits >> 62 == 0 && detail::useAvx512();
  for (std::size_t j = 0; j < L; ++j) {
    const Modulus& q = mods[j];
    const std::uint64_t qv = q.value(), r1 = q.ratio1();
    std::uint64_t* row = data + j * n_;
    if (vec) {
      detail::reduceSignedRowAvx512(mag, negative, n_, qv, row);
    } else {
      for (std::size_t k = 0; k < n_; ++k) {
        std::uint64_t r = barrett64(mag[k], r1, qv);
        // A negative value becomes q - r, for example -5 mod 17 is 12. A zero residue stays 0,
        // since q itself would be outside [0, q).
        row[k] = (negative[k] && r != 0) ? qv - r : r;
      }
    }
    if (!wide.empty()) {
      for (std::size_t k = 0; k < n_; ++k) {
        if (!wide[k])
          continue;
        int e = 0;
        // Repeats the rounding of the first pass to get the same integer. The scaled fraction fr *
        // 2^53 is a whole number and e is at least 63 here, so the exponent e - 53 cannot be
        // negative. For 2^70, frexp gives 0.5 and e = 71, so mant = 2^52 and the factor is 2^18.
        double fr = std::frexp(std::fabs(std::nearbyint(coeffs[k])), &e);
        std::uint64_t mant = static_cast<std::uint64_t>(std::ldexp(fr, 53));
        std::uint64_t r = q.mul(q.reduce(mant), q.pow(2, static_cast<std::uint64_t>(e - 53)));
        row[k] = (negative[k] && r != 0) ? qv - r : r;
      }
    }
  }
  const NTTTables* tables = cd.small_ntt_tables();
  for (std::size_t j = 0; j < L; ++j)
    ntt_negacyclic_harvey(data + j * n_, tables[j]);
  destination.parms_id() = cd.parms_id();
  destination.scale() = scale;
}

// Finds the real polynomial whose values at the chosen roots are the slots, by inverting the
// twisted DFT set up in the constructor.
void CKKSEncoder::encodeInternal(const cd_t* values, std::size_t count, const parms_id_type& parmsId, double scale,
                                 Plaintext& destination) const
{
  auto cd = levelFor(parmsId, scale);
  if (count > slots_)
    throw std::invalid_argument("values_size is too large");
  std::vector<cd_t> z(slots_, cd_t(0, 0));
  for (std::size_t j = 0; j < count; ++j) {
    // Checked before the transform, which would spread one NaN or infinity over all the
    // coefficients.
    if (!std::isfinite(values[j].real()) || !std::isfinite(values[j].imag()))
      throw std::invalid_argument("encoded values are too large");
    z[slotIndex_[j]] = values[j];
  }
  fft(z, true);
  std::vector<double> coeffs(n_);
  for (std::size_t k = 0; k < slots_; ++k) {
    // At these roots X^(N/2) = i, so coefficients k and k + N/2 act together as the complex number
    // c_k + i c_(k+N/2). Undoing the twist yields that number: its real part goes to the lower
    // half, its imaginary part to the upper.
    cd_t w = cmul(z[k], std::conj(zetaPowers_[k]));
    coeffs[k] = w.real() * scale;
    coeffs[k + slots_] = w.imag() * scale;
  }
  writeCoefficients(coeffs, *cd, scale, destination);
}

void CKKSEncoder::encode(const std::vector<cd_t>& values, const parms_id_type& parmsId, double scale,
                         Plaintext& destination) const
{
  encodeInternal(values.data(), values.size(), parmsId, scale, destination);
}

void CKKSEncoder::encode(const std::vector<double>& values, const parms_id_type& parmsId, double scale,
                         Plaintext& destination) const
{
  std::vector<cd_t> v(values.begin(), values.end());
  encodeInternal(v.data(), v.size(), parmsId, scale, destination);
}

void CKKSEncoder::encode(cd_t value, const parms_id_type& parmsId, double scale, Plaintext& destination) const
{
  auto cd = levelFor(parmsId, scale);
  if (!std::isfinite(value.real()) || !std::isfinite(value.imag()))
    throw std::invalid_argument("encoded value is too large");
  // A real constant that fits in a word is the constant polynomial, whose NTT is the constant in every
  // position: no transform (the constants of a series are encoded at every term).
  const double whole = std::nearbyint(value.real() * scale);
  // A scaled product that overflowed to infinity fails this test and is rejected later by
  // writeCoefficients.
  if (std::nearbyint(value.imag() * scale) == 0 && std::fabs(whole) < 9.2e18) {
    const std::uint64_t mag = static_cast<std::uint64_t>(std::fabs(whole));
    // A constant with too many bits is not refused here: it falls through to writeCoefficients,
    // which makes the same test and throws.
    if (bitCount(mag) < cd->total_coeff_modulus_bit_count()) {
      const std::size_t L = cd->coeff_modulus_size();
      destination.release();
      destination.resize(L * n_);
      for (std::size_t j = 0; j < L; ++j) {
        const Modulus& q = cd->coeff_modulus()[j];
        const std::uint64_t r = q.reduce(mag);
        std::fill(destination.data() + j * n_, destination.data() + (j + 1) * n_,
                  whole < 0 && r != 0 ? q.value() - r : r);
      }
      destination.parms_id() = cd->parms_id();
      destination.scale() = scale;
      return;
    }
  }
  // a + b X^(N/2) takes the value a + b i at every slot (X^(N/2) = i at zeta^(5^j)).
  std::vector<double> coeffs(n_, 0.0);
  coeffs[0] = value.real() * scale;
  if (n_ >= 2)
    coeffs[slots_] += value.imag() * scale;
  writeCoefficients(coeffs, *cd, scale, destination, "encoded value is too large");
}

void CKKSEncoder::encode(double value, const parms_id_type& parmsId, double scale, Plaintext& destination) const
{
  encode(cd_t(value, 0.0), parmsId, scale, destination);
}

void CKKSEncoder::encode(std::int64_t value, const parms_id_type& parmsId, Plaintext& destination) const
{
  auto cd = context_.get_data_context_data(parmsId);
  if (!cd)
    throw std::invalid_argument("parms_id is not valid for encryption parameters");
  // Negating value + 1 instead of value keeps the smallest integer in range: -2^63 becomes 2^63 -
  // 1, and the 1 is added back in unsigned arithmetic.
  const std::uint64_t a = value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  if (bitCount(a) >= cd->total_coeff_modulus_bit_count())
    throw std::invalid_argument("encoded value is too large");
  const std::size_t L = cd->coeff_modulus_size();
  destination.release();
  destination.resize(L * n_);
  for (std::size_t j = 0; j < L; ++j) {
    const Modulus& q = cd->coeff_modulus()[j];
    std::uint64_t r = q.reduce(a);
    if (value < 0 && r != 0)
      r = q.value() - r;
    // The NTT of a constant is the constant in every position.
    std::fill(destination.data() + j * n_, destination.data() + (j + 1) * n_, r);
  }
  destination.parms_id() = parmsId;
  destination.scale() = 1.0;
}

// Undoes the NTT, then rebuilds each coefficient from its residues in multi-word integers.
// Conversion to double comes last, after centring.
std::vector<double> CKKSEncoder::decode_coefficients(const Plaintext& plain) const
{
  if (!plain.is_ntt_form())
    throw std::invalid_argument("plain is not in NTT form");
  auto cd = context_.get_data_context_data(plain.parms_id());
  if (!cd)
    throw std::invalid_argument("plain is not valid for encryption parameters");
  const std::size_t L = cd->coeff_modulus_size();
  if (plain.coeff_count() != L * n_)
    throw std::invalid_argument("plain is not valid for encryption parameters");
  // The rows in coefficient form, in the thread's scratch (a fresh array of this size at every call would
  // come and go from the system, with its page faults).
  detail::Scratch rowsBuf(L * n_);
  std::uint64_t* rows = rowsBuf.data();
  // The inverse NTT works in place, so it runs on a copy and leaves the plaintext unchanged.
  std::copy(plain.data(), plain.data() + L * n_, rows);
  const NTTTables* tables = cd->small_ntt_tables();
  for (std::size_t j = 0; j < L; ++j)
    inverse_ntt_negacyclic_harvey(rows + j * n_, tables[j]);
  std::vector<double> out(n_);
  const auto& mods = cd->coeff_modulus();
  // With a single prime the residue is already the value mod Q and needs only centring: for q =
  // 17, 8 stays 8 and 9 becomes -8.
  if (L == 1) {
    const std::uint64_t q = mods[0].value();
    for (std::size_t i = 0; i < n_; ++i) {
      std::uint64_t a = rows[i];
      out[i] = a > q / 2 ? -static_cast<double>(q - a) : static_cast<double>(a);
    }
    return out;
  }
  // Exact CRT: x = sum_j y_j * (Q/q_j) mod Q with y_j = [a_j * (Q/q_j)^-1]_{q_j}, then the centred lift.
  // The quotient k = floor(sum_j y_j / q_j) is estimated in double (off by at most one) and corrected.
  const std::size_t W = L + 1;
  std::vector<std::uint64_t> Q(W, 0), halfQ(W, 0), diff(W), acc(W);
  std::copy(cd->total_coeff_modulus().begin(), cd->total_coeff_modulus().end(), Q.begin());
  for (std::size_t i = 0; i < W; ++i)
    halfQ[i] = (Q[i] >> 1) | (i + 1 < W ? (Q[i + 1] << 63) : 0);
  const auto& punct = cd->punctured_products();
  const auto& invPunct = cd->inv_punctured_products();
  std::vector<double> invQ(L);
  for (std::size_t j = 0; j < L; ++j)
    invQ[j] = 1.0 / static_cast<double>(mods[j].value());
  // The top non-zero word may hold only a few significant bits, so the words below it are added to
  // fill the double's 53-bit mantissa. For the words {0, 3}, top is 2 and the result is 3 * 2^64.
  auto toDouble = [W](const std::uint64_t* a) {
    std::size_t top = W;
    while (top > 0 && a[top - 1] == 0)
      --top;
    if (top == 0)
      return 0.0;
    double r = static_cast<double>(a[top - 1]);
    if (top >= 2)
      r += std::ldexp(static_cast<double>(a[top - 2]), -64);
    if (top >= 3)
      r += std::ldexp(static_cast<double>(a[top - 3]), -128);
    return std::ldexp(r, static_cast<int>(64 * (top - 1)));
  };
  // Word w of every coefficient's sum in the row words[w] (n words each), so that the loops over the
  // coefficients carry no dependency from one coefficient to the next.
  detail::Scratch wordsBuf(W * n_);
  std::uint64_t* words = wordsBuf.data();
  // The accumulation below reads these words before writing them, so they must start at zero.
  std::fill(words, words + W * n_, std::uint64_t(0));
  std::vector<std::uint64_t> carries(n_), ys(n_);
  std::vector<double> vs(n_, 0.0);
  for (std::size_t j = 0; j < L; ++j) {
    const std::uint64_t qj = mods[j].value();
    const MulModOperand inv = invPunct[j];
    const double iq = invQ[j];
    const std::uint64_t* row = rows + j * n_;
    for (std::size_t i = 0; i < n_; ++i) {
      ys[i] = mulShoup(row[i], inv, qj);
      // Sums y_j / q_j, which equals x / Q plus the number of times the CRT sum exceeds Q.
      vs[i] += static_cast<double>(ys[i]) * iq;
    }
    std::fill(carries.begin(), carries.end(), 0);
    const std::uint64_t* p = punct[j].data();
    for (std::size_t w = 0; w < L; ++w) {
      std::uint64_t* a = words + w * n_;
      const std::uint64_t pw = p[w];
      for (std::size_t i = 0; i < n_; ++i) {
        // Cannot overflow: (2^64 - 1)^2 + 2 (2^64 - 1) is exactly 2^128 - 1.
        u128 t = static_cast<u128>(pw) * ys[i] + a[i] + carries[i];
        a[i] = static_cast<std::uint64_t>(t);
        carries[i] = static_cast<std::uint64_t>(t >> 64);
      }
    }
    std::uint64_t* top = words + L * n_;
    for (std::size_t i = 0; i < n_; ++i)
      top[i] += carries[i];
  }
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t w = 0; w < W; ++w)
      acc[w] = words[w * n_ + i];
    const double v = vs[i];
    // acc -= k Q (k a small non-negative integer), as W-word two's complement.
    const std::uint64_t k = static_cast<std::uint64_t>(v);
    if (k > 0) {
      u128 carry = 0;
      unsigned borrow = 0;
      for (std::size_t w = 0; w < W; ++w) {
        u128 t = static_cast<u128>(Q[w]) * k + carry;
        std::uint64_t sub = static_cast<std::uint64_t>(t);
        carry = t >> 64;
        std::uint64_t a = acc[w];
        std::uint64_t d = a - sub - borrow;
        borrow = (a < sub || (a == sub && borrow)) ? 1 : 0;
        acc[w] = d;
      }
    }
    // Set when rounding pushed the estimate over an integer and one Q too many was subtracted. The
    // opposite error leaves acc at Q or above and is handled by the other branch.
    if (acc[W - 1] >> 63) {
      // negative by less than Q: add Q
      unsigned c = 0;
      for (std::size_t w = 0; w < W; ++w) {
        u128 t = static_cast<u128>(acc[w]) + Q[w] + c;
        acc[w] = static_cast<std::uint64_t>(t);
        c = static_cast<unsigned>(t >> 64);
      }
    } else if (geq(acc.data(), Q.data(), W)) {
      subInPlace(acc.data(), Q.data(), W);
    }
    // Strictly above floor(Q/2) stands for a negative value. Q - acc is formed in integers before
    // the conversion, so a small value such as -5 comes out exactly instead of being lost in the
    // difference of two huge doubles.
    if (geq(acc.data(), halfQ.data(), W) && !std::equal(acc.begin(), acc.end(), halfQ.begin())) {
      std::copy(Q.begin(), Q.end(), diff.begin());
      subInPlace(diff.data(), acc.data(), W);
      out[i] = -toDouble(diff.data());
    } else {
      out[i] = toDouble(acc.data());
    }
  }
  return out;
}

void CKKSEncoder::decode(const Plaintext& plain, std::vector<cd_t>& destination) const
{
  decode_from_coefficients(decode_coefficients(plain), plain.scale(), destination);
}

void CKKSEncoder::decode_from_coefficients(const std::vector<double>& coeffs, double scale,
                                           std::vector<cd_t>& destination) const
{
  // The loop below reads both halves of the coefficients, up to index N - 1.
  if (coeffs.size() != n_)
    throw std::invalid_argument("the coefficient count is not the ring degree");
  const double inv = 1.0 / scale;
  std::vector<cd_t> v(slots_);
  // Reverses the split made in encodeInternal: the two halves form one complex number again, and
  // the twist by zeta^k goes back on before the forward FFT.
  for (std::size_t k = 0; k < slots_; ++k)
    v[k] = cmul(cd_t(coeffs[k] * inv, coeffs[k + slots_] * inv), zetaPowers_[k]);
  fft(v, false);
  destination.resize(slots_);
  // Reads through the same index table that encoding writes through, so slot j returns to position
  // j.
  for (std::size_t j = 0; j < slots_; ++j)
    destination[j] = v[slotIndex_[j]];
}

void CKKSEncoder::decode(const Plaintext& plain, std::vector<double>& destination) const
{
  std::vector<cd_t> c;
  decode(plain, c);
  destination.resize(c.size());
  // The imaginary parts are dropped without a check, whatever their size.
  for (std::size_t j = 0; j < c.size(); ++j)
    destination[j] = c[j].real();
}

} // namespace kestrova::rlwe
