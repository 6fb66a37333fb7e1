/*
 * Holds one CKKS plaintext as an engine object and lets it be copied, stored, moved between chain
 * indexes and printed. The level and the scale live in that engine object; the chain index is
 * looked up from its parameter id on each call, so nothing here can fall out of step with it.
 * Moving to another chain index either drops primes or decodes and encodes afresh. Printing undoes
 * the number-theoretic transform and joins the residues of each coefficient into one signed
 * integer. Its word arrays hold one row of n words a prime, with coefficient i modulo prime j at j
 * * n + i.
 */
#include "hebase/seal/SealCkksPlaintext.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

#include "hebase/HeUtils.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "rlwe/CKKSEncoder.h"
#include "rlwe/Context.h"
#include "rlwe/Evaluator.h"
#include "rlwe/NTT.h"
#include "rlwe/Plaintext.h"

namespace kestrova {

using boost::multiprecision::cpp_int;

// Starts with an empty engine plaintext. Until something is encoded or loaded into it,
// getChainIndex throws std::invalid_argument, and so do the methods that rely on it.
SealCkksPlaintext::SealCkksPlaintext(const SealCkksContext& he)
    : AbstractPlaintext(he), heContext(he),
      plain(std::make_unique<rlwe::Plaintext>())
{
}

// Copies the engine plaintext itself, so the copy and its source can change independently; both
// refer to the same context. doClone depends on this.
SealCkksPlaintext::SealCkksPlaintext(const SealCkksPlaintext& src)
    : AbstractPlaintext(src.heContext), heContext(src.heContext),
      plain(std::make_unique<rlwe::Plaintext>(*src.plain))
{
}

SealCkksPlaintext::~SealCkksPlaintext() = default;

std::shared_ptr<AbstractPlaintext> SealCkksPlaintext::doClone() const
{
  return std::make_shared<SealCkksPlaintext>(*this);
}

std::streamoff SealCkksPlaintext::save(std::ostream& stream) const
{
  return plain->save(stream, rlwe::compr_mode_type::zstd);
}

std::streamoff SealCkksPlaintext::load(std::istream& stream)
{
  // Read into a fresh plaintext: a refused one leaves this one unchanged.
  rlwe::Plaintext loaded;
  std::streamoff bytes = loaded.load(heContext.getSealContext(), stream);
  // The chain index goes into the message only for a plaintext in NTT form: looking up an id that
  // is not a data level throws, and that error would hide the one about the scale.
  if (!HeUtils::isEncodableScale(loaded.scale()))
    HeUtils::refuseUnencodableScale(
        loaded.scale(),
        loaded.is_ntt_form()
            ? "Cannot load a plaintext at chain index " +
                  std::to_string(
                      heContext.getChainIndexOfParmsId(loaded.parms_id())) +
                  " with scale"
            : std::string("Cannot load a plaintext with scale"));
  *plain = std::move(loaded);
  return bytes;
}

int SealCkksPlaintext::getChainIndex() const
{
  return heContext.getChainIndexOfParmsId(plain->parms_id());
}

void SealCkksPlaintext::setScale(double scale)
{
  if (!HeUtils::isEncodableScale(scale))
    HeUtils::refuseUnencodableScale(scale,
                                    "Cannot set the scale of a plaintext to");
  // Changes only the declared scale and leaves the coefficients alone, so the decoded values
  // change with it: doubling the scale halves them.
  plain->scale() = scale;
}

double SealCkksPlaintext::getScale() const
{
  return plain->scale();
}

int SealCkksPlaintext::slotCount() const
{
  return heContext.slotCount();
}

bool SealCkksPlaintext::isAllZeroes() const
{
  return plain->is_zero();
}

int64_t SealCkksPlaintext::getEstimatedMemoryUsageBytes() const
{
  // Chain index c keeps c + 1 primes, and each slot counts as two 8-byte words a prime. With 4096
  // slots at chain index 2 this gives 4096 * 3 * 16 = 196608 bytes.
  int32_t bytes = slotCount() * (getChainIndex() + 1) * 16;
  return bytes;
}

bool SealCkksPlaintext::followsAccurateScaling() const
{
  // May be asked only in accurate mode, so callers test the mode first, as setChainIndex does.
  always_assert(heContext.getUseAccurateScaling());
  return heContext.isAccurateScale(getScale(), getChainIndex());
}

void SealCkksPlaintext::setChainIndex(int chainIndex)
{
  if (chainIndex < 0)
    throw std::runtime_error(
        "cannot set the chain index below zero, and asked to set to " +
        std::to_string(chainIndex));
  // Throws for an empty plaintext, so only one that holds something can be moved.
  int cur = getChainIndex();
  if (chainIndex == cur)
    return;
  // Dropping primes cannot raise the chain index, and it keeps the scale, which in accurate mode
  // belongs to the old chain index only. Both cases need a fresh encoding. The mode has to stand
  // left of followsAccurateScaling, which asserts it.
  bool reencode = chainIndex > cur || (heContext.getUseAccurateScaling() &&
                                       followsAccurateScaling());
  if (reencode) {
    std::shared_ptr<AbstractEncoder> encoder = heContext.getEncoder();
    // Decoded as complex numbers, since decodeDouble would have no place for the imaginary parts.
    std::vector<std::complex<double>> values = encoder->decodeComplex(*this);
    // Encoded into a fresh plaintext, so that a failure (a chain index above
    // the top) leaves this plaintext as it was.
    SealCkksPlaintext fresh(heContext);
    // The new scale is the encoder's for the target chain index, not the one this plaintext had.
    // Encoding also checks that the values fit there, so a move to a lower chain index can be
    // refused.
    encoder->encode(fresh, values, chainIndex);
    *plain = std::move(*fresh.plain);
  } else {
    // Going down with a scale that need not follow the chain index: primes are dropped without the
    // rounding of a decode and encode, and a scale set by hand survives.
    heContext.getEvaluator().mod_switch_to_inplace(
        *plain, heContext.getParmsId(chainIndex));
  }
}

// ---------------------------------------------------------------------------
// Printing

void SealCkksPlaintext::debugPrint(const std::string& title,
                                   Verbosity verbosity,
                                   std::ostream& out) const
{
  // The short form leaves before anything is decoded, so only the detailed levels pay for decoding
  // and the inverse transforms.
  if (verbosity < VERBOSITY_DETAILED) {
    AbstractPlaintext::debugPrint(title, verbosity, out);
    return;
  }
  std::vector<std::complex<double>> values =
      heContext.getEncoder()->decodeComplex(*this);
  double maxAbs = 0;
  for (const std::complex<double>& v : values)
    maxAbs = std::max(maxAbs, std::abs(v));
  PrintUtils::printLargeTitle(out, "SEAL-CKKS Plaintext", title);
  out << "chain index        : " << getChainIndex() << std::endl;
  out << "max value          : " << maxAbs << std::endl;
  // The bits that the largest scaled value takes up: a maximum of 8 at scale 2^40 gives 43. Set
  // against the bit count of the modulus, it shows how much room is left.
  out << "bit usage          : " << std::log2(maxAbs * getScale())
      << std::endl;
  out << "scale              : " << getScale() << "=2^"
      << std::log2(getScale()) << std::endl;
  out << "slots              : " << values.size() << std::endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "is_ntt_form : " << (plain->is_ntt_form() ? 1 : 0) << std::endl;
    out << "coeff_count        : " << plain->coeff_count() << std::endl;
    out << "data_.size         : " << plain->coeff_count() << std::endl;
  }
  PrintUtils::printComplexArray(out, values);
  out << std::endl;
  debugPrintPlaintext(heContext.getCkksEncoder(), heContext, *plain, title,
                      verbosity, out);
  printLongCoefs(getPrintOptions().numPrintedElements, out);
  PrintUtils::printSeparator(out);
}

// Returns the coefficients modulo each prime, before the transform, one row of n words a prime. It
// works on a copy, so the plaintext stays in NTT form. The words are taken to be in that form;
// this is not tested.
std::vector<uint64_t> SealCkksPlaintext::coefficientWords(
    const SealCkksContext& context,
    const rlwe::Plaintext& plain)
{
  std::shared_ptr<const rlwe::ContextData> cd =
      context.getSealContext().get_context_data(plain.parms_id());
  if (!cd)
    throw std::invalid_argument(
        "the plaintext is empty or belongs to another context");
  size_t n = cd->poly_modulus_degree();
  size_t l = cd->coeff_modulus_size();
  // The loops below index n * l words, so a buffer of any other length must be turned away before
  // the copy.
  if (plain.coeff_count() != n * l)
    throw std::invalid_argument("the plaintext does not match its level");
  std::vector<uint64_t> words(plain.data(), plain.data() + n * l);
  for (size_t j = 0; j < l; ++j) {
    uint64_t* row = words.data() + j * n;
    rlwe::inverse_ntt_negacyclic_harvey(row, cd->small_ntt_tables()[j]);
    uint64_t q = cd->coeff_modulus()[j].value();
    for (size_t i = 0; i < n; ++i) {
      // One subtraction is enough to bring a word below 2q into the range 0 to q - 1, which the
      // centring and remaindering of the callers expect.
      if (row[i] >= q)
        row[i] -= q;
    }
  }
  return words;
}

void SealCkksPlaintext::debugPrintPlaintext(const rlwe::CKKSEncoder& encoder,
                                            const SealCkksContext& context,
                                            rlwe::Plaintext plain,
                                            const std::string& title,
                                            Verbosity verbosity,
                                            std::ostream& out) const
{
  (void)encoder;
  (void)title;
  if (verbosity < VERBOSITY_DETAILED)
    return;
  context.debugPrint("", verbosity, out);
  std::shared_ptr<const rlwe::ContextData> cd =
      context.getSealContext().get_context_data(plain.parms_id());
  // Has to come before cd is used: coefficientWords throws when the id has no level in this
  // context, which is the very case in which cd is null.
  std::vector<uint64_t> coefs = coefficientWords(context, plain);
  size_t n = cd->poly_modulus_degree();
  size_t l = cd->coeff_modulus_size();
  const std::vector<rlwe::Modulus>& q = cd->coeff_modulus();

  uint64_t q0 = q[0].value();
  uint64_t maxCoef = 0;
  // The sum of n magnitudes of up to q0 / 2 each can outgrow 64 bits.
  unsigned __int128 sum = 0;
  for (size_t i = 0; i < n; ++i) {
    int64_t w = static_cast<int64_t>(coefs[i]);
    // Residues above q0 / 2 stand for negative numbers. With q0 = 101 the residue 100 becomes -1
    // and counts with magnitude 1. Only the first prime is looked at, so the figures are the true
    // coefficients only while these stay within q0 / 2.
    if (coefs[i] > q0 / 2)
      w = static_cast<int64_t>(coefs[i] - q0) ;
    uint64_t a = static_cast<uint64_t>(w < 0 ? -w : w);
    maxCoef = std::max(maxCoef, a);
    sum += a;
  }
  int64_t mean = static_cast<int64_t>(sum / n);
  out << "max  coef                    : " << static_cast<int64_t>(maxCoef)
      << std::endl;
  out << "mean coef                    : " << mean << std::endl;

  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "coefs (post-NTT):" << std::endl;
    debugPrintArray(getLongArray(plain.data(), static_cast<int>(n * l)), n, l,
                    out);
  }
  out << "coefs (pre-NTT):" << std::endl;
  debugPrintArray(getLongArray(coefs.data(), static_cast<int>(n * l)), n, l,
                  out);

  if (verbosity >= VERBOSITY_EXTRA_DETAILED && l > 1) {
    out << "post remod coefs:" << std::endl;
    uint64_t q1 = q[1].value();
    // The inverse of q0 modulo q1, from which each coefficient is rebuilt as v = a0 + k * q0 out
    // of its first two residues. For q0 = 5, q1 = 7, a0 = 2 and a1 = 3, the inverse is 3, the
    // difference 1 and k = 3, so v = 17, which is 2 modulo 5 and 3 modulo 7.
    uint64_t inv = q[1].inverse(q0 % q1);
    int t = getPrintOptions().numPrintedElements;
    int64_t maxK = -1;
    for (size_t i = 0; i < n; ++i) {
      uint64_t a0 = coefs[i];
      uint64_t a1 = coefs[n + i];
      // Adding q1 before subtracting keeps the unsigned difference from wrapping below zero.
      uint64_t diff = (a1 + q1 - (a0 % q1)) % q1;
      uint64_t ku = q[1].mul(diff, inv);
      int64_t k = static_cast<int64_t>(ku);
      if (ku > q1 / 2)
        k = static_cast<int64_t>(ku) - static_cast<int64_t>(q1);
      int64_t v = static_cast<int64_t>(a0 + static_cast<uint64_t>(k) * q0);
      // Taken before the row may be skipped, so the maximum covers every coefficient and not just
      // the printed ones.
      maxK = std::max(maxK, k < 0 ? -k : k);
      if (skipPrintedRow(i, n, t, out))
        continue;
      int64_t c = static_cast<int64_t>(a0);
      if (a0 > q0 / 2)
        c = static_cast<int64_t>(a0 - q0);
      out << " <" << v << "=" << c << "+" << k << "q>" << std::endl;
      for (size_t j = 0; j < l; ++j) {
        int64_t qj = static_cast<int64_t>(q[j].value());
        // The remainder in C++ takes the sign of v, so qj is added to compare with a stored
        // residue: v = -3 and qj = 7 give -3, then 4.
        int64_t r = ((qj + v % qj) % qj);
        uint64_t word = coefs[j * n + i];
        if (static_cast<uint64_t>(r) != word) {
          out << std::endl;
          out << "ERROR:" << std::endl;
          out << r << " = " << v << " % " << qj << " => "
              << "[" << j << "]" << r << "/" << word << std::endl;
        }
      }
    }
    out << std::endl;
    out << "max abs(m)  :" << maxK << std::endl;
    out << std::string(66, '-') << std::endl;
  }
}

// Compares within each row only; the rows of different primes may hold different values.
bool SealCkksPlaintext::equalCoefs(const std::shared_ptr<uint64_t[]>& words,
                                   size_t n,
                                   size_t l)
{
  for (size_t j = 0; j < l; ++j) {
    for (size_t i = 1; i < n; ++i) {
      if (words[j * n + i] != words[j * n])
        return false;
    }
  }
  return true;
}

// True when only coefficient 0 can be nonzero, whatever its residues are.
bool SealCkksPlaintext::constCoefs(const std::shared_ptr<uint64_t[]>& words,
                                   size_t n,
                                   size_t l)
{
  for (size_t j = 0; j < l; ++j) {
    for (size_t i = 1; i < n; ++i) {
      if (words[j * n + i] != 0)
        return false;
    }
  }
  return true;
}

// Tells whether to leave out row i, keeping the first rows and the last one; -1 shows all. With
// shown = 3 and n = 8, rows 0 to 2 and 7 are printed and 3 to 6 are not. It writes the ":" itself
// on reaching row 3, so it must be called once for each row, in ascending order.
bool SealCkksPlaintext::skipPrintedRow(size_t i,
                                       size_t n,
                                       int shown,
                                       std::ostream& out)
{
  if (shown == -1)
    return false;
  if (static_cast<size_t>(shown) == i)
    out << ":" << std::endl;
  return i >= static_cast<size_t>(shown) && i < n - 1;
}

void SealCkksPlaintext::debugPrintArray(std::shared_ptr<uint64_t[]> words,
                                        size_t n,
                                        size_t l,
                                        std::ostream& out)
{
  // Both shortcuts catch a constant polynomial: after the transform all words of a row are equal,
  // and before it all but the first are zero.
  bool allEqual = equalCoefs(words, n, l);
  bool constant = constCoefs(words, n, l);
  int t = getPrintOptions().numPrintedElements;
  for (size_t i = 0; i < n; ++i) {
    if (skipPrintedRow(i, n, t, out))
      continue;
    if (allEqual)
      out << "  coef[0-" << (n - 1) << "]=";
    else
      out << "  coef[" << i << "]=";
    if (l < 2) {
      out << words[i];
    } else {
      size_t j = 0;
      bool first = true;
      while (j < l) {
        uint64_t v = words[j * n + i];
        size_t run = 1;
        // Counts how many primes in a row share the same residue, as small non-negative
        // coefficients do: 5, 5, 5, 2 is printed as 5*3, 2.
        while (j + run < l && words[(j + run) * n + i] == v)
          ++run;
        if (!first)
          out << ", ";
        first = false;
        out << v;
        if (run > 1)
          out << "*" << run;
        j += run;
      }
    }
    out << std::endl;
    // The line just written already speaks for all n rows.
    if (allEqual)
      return;
    if (constant) {
      out << "  coef[1-" << (n - 1) << "]=0" << std::endl;
      return;
    }
  }
}

std::shared_ptr<uint64_t[]> SealCkksPlaintext::getLongArray(
    const uint64_t* source,
    int count)
{
  std::shared_ptr<uint64_t[]> res(new uint64_t[count]);
  std::copy(source, source + count, res.get());
  if (count > 0 && res[0] != source[0])
    throw std::logic_error("problem casting array to long array");
  return res;
}

// Turns the layout round, from one row a prime to one row a coefficient, because crt takes the
// residues of a single coefficient together.
std::vector<std::vector<uint64_t>> SealCkksPlaintext::getCoefsCRT(
    const SealCkksContext& context,
    const rlwe::Plaintext& plain)
{
  std::vector<uint64_t> coefs = coefficientWords(context, plain);
  std::shared_ptr<const rlwe::ContextData> cd =
      context.getSealContext().get_context_data(plain.parms_id());
  size_t n = cd->poly_modulus_degree();
  size_t l = cd->coeff_modulus_size();
  std::vector<std::vector<uint64_t>> res(n, std::vector<uint64_t>(l));
  for (size_t j = 0; j < l; ++j) {
    for (size_t i = 0; i < n; ++i)
      res[i][j] = coefs[j * n + i];
  }
  return res;
}

// Extended Euclid: finds g, the greatest common divisor, with a * x + b * y = g. For a = 3 and b =
// 7 it gives x = -2 and y = 1, as -6 + 7 = 1. The coefficients may be negative.
void SealCkksPlaintext::gcd_extended(const cpp_int& a,
                                     const cpp_int& b,
                                     cpp_int& g,
                                     cpp_int& x,
                                     cpp_int& y)
{
  if (a == 0) {
    g = b;
    x = 0;
    y = 1;
    return;
  }
  cpp_int x1, y1;
  gcd_extended(b % a, a, g, x1, y1);
  // The inner call gave (b % a) * x1 + a * y1 = g. Writing b % a as b - (b / a) * a and collecting
  // the terms in a and in b gives these two values.
  x = y1 - (b / a) * x1;
  y = x1;
}

// Joins the residues of one coefficient into the signed integer nearest zero that has them all.
// Residues 3 and 4 for moduli 5 and 7 sum to -42 + 60 = 18, which lies above 35 / 2 and becomes
// -17. Neither vector is changed.
cpp_int SealCkksPlaintext::crt(std::vector<uint64_t>& residues,
                               std::vector<uint64_t>& moduli)
{
  size_t k = residues.size();
  // More moduli than residues are fine: only the first k are used, so a plaintext at a lower chain
  // index can be given the whole chain.
  if (moduli.size() < k)
    throw std::invalid_argument("crt: fewer moduli than residues");
  cpp_int m = 1;
  for (size_t j = 0; j < k; ++j)
    m *= moduli[j];
  cpp_int s = 0;
  for (size_t j = 0; j < k; ++j) {
    cpp_int mj = m / moduli[j];
    cpp_int g, xj, yj;
    // The moduli must be coprime in pairs, as distinct primes are. Then g is 1 and xj is the
    // inverse of mj modulo moduli[j], so the term added below has the right residue there and is
    // zero modulo the others.
    gcd_extended(mj, cpp_int(moduli[j]), g, xj, yj);
    s += cpp_int(residues[j]) * mj * xj;
  }
  s = s % m;
  // The remainder is negative when the sum is, since xj can be; it has to lie in 0 to m - 1 before
  // it is centred.
  if (s < 0)
    s += m;
  if (s > m / 2)
    s -= m;
  return s;
}

void SealCkksPlaintext::printLongCoefs(int count, std::ostream& out) const
{
  std::shared_ptr<std::vector<uint64_t>> moduli = heContext.getModulusChain();
  std::vector<std::vector<uint64_t>> coefs = getCoefsCRT(heContext, *plain);
  out << "coefsCRT:" << std::endl;
  int n = static_cast<int>(coefs.size());
  int c = n;
  // A negative count prints all coefficients, in line with the -1 that skipPrintedRow understands.
  if (count >= 0)
    c = std::min(count, n);
  for (int i = 0; i < c; ++i)
    out << "  coefCRT[" << i << "]=" << crt(coefs[i], *moduli) << std::endl;
  // With a count of 4 and n = 4096, coefficients 0 to 3 are followed by the dots and coefficient
  // 4095.
  if (c < n - 1) {
    out << " ... " << std::endl;
    out << "  coefCRT[" << (n - 1) << "]=" << crt(coefs[n - 1], *moduli)
        << std::endl;
  }
}

} // namespace kestrova
