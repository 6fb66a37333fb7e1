// Power and power-basis polynomial operations of SealBootstrapUtils.

#include <cmath>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace kestrova {

namespace {

// Refuses a coefficient vector with fewer than minSize entries, naming the
// operation, before anything is computed.
void checkCoefCount(const std::vector<double>& coefs, size_t minSize,
                    const std::string& op)
{
  if (coefs.size() < minSize)
    throw std::invalid_argument(
        "SealBootstrapUtils::" + op + " - needs at least " +
        std::to_string(minSize) + " coefficient" + (minSize == 1 ? "" : "s") +
        ", but got " + std::to_string(coefs.size()));
}

const char* const ZERO_POLYNOMIAL = "Can't evaluate zero polynomial to Ctxt";

} // namespace

// Tells whether a coefficient is worth a term: one no larger than 1/scale would encode to about
// one unit or less, which is lost in rounding. With a scale of 2^40 the threshold is about
// 9.1e-13. The comparison is strict, so zero fails it, and so does NaN.
bool SealBootstrapUtils::isSignificant(double c) const
{
  return std::fabs(c) > 1.0 / he.getDefaultScale();
}

CTile SealBootstrapUtils::encryptConstant(double value) const
{
  Encoder enc(he);
  CTile res(he);
  enc.encodeEncrypt(res, value, -1);
  return res;
}

// ---------------------------------------------------------------------------
// Depth-first evaluation over the power tree

CTile SealBootstrapUtils::polyEval(const std::vector<double>& coefs,
                                   const CTile& x) const
{
  CTile res(x);
  polyEvalInPlace(coefs, res);
  return res;
}

// Needs two coefficients because the walk starts at exponent 0 and moves straight on to exponent
// 1. The flag first doubles as the result check: if it is still true after the walk, no
// coefficient was significant and result holds nothing to return.
void SealBootstrapUtils::polyEvalInPlace(const std::vector<double>& coefs,
                                         CTile& x) const
{
  checkCoefCount(coefs, 2, "polyEvalInPlace");
  bool first = true;
  // xk is squared and multiplied in place during the walk, so it must be a tile apart from both x
  // and the base xc.
  CTile xc(x);
  CTile xk(x);
  // The result is built apart from x, so that x is unchanged on failure.
  CTile result(he);
  polyEvalDFS(result, coefs, xc, 0, xk, first);
  if (first)
    throw std::runtime_error(ZERO_POLYNOMIAL);
  x = result;
}

// Walks the exponents as a binary tree in which k has the children 2k and 2k+1, so each exponent
// is visited once. On entry xk holds x^k, except at k = 0, where it already holds x. With 6
// coefficients the order is 0, 1, 2, 4, 5, 3. The content of xk is used up by the call.
void SealBootstrapUtils::polyEvalDFS(CTile& result,
                                     const std::vector<double>& coefs,
                                     CTile& x,
                                     int k,
                                     CTile& xk,
                                     bool& first) const
{
  const int m = static_cast<int>(coefs.size());
  if (k < 0 || k >= m)
    throw std::invalid_argument(
        "SealBootstrapUtils::polyEvalDFS - exponent " + std::to_string(k) +
        " outside the " + std::to_string(m) + " coefficients");
  double ck = coefs[k];
  if (isSignificant(ck)) {
    if (first) {
      // The first term starts the result from an encrypted constant, as there is nothing to add to
      // yet. Later terms use a cheaper plaintext product, with the coefficient encoded at the
      // chain index of the power it multiplies.
      result = encryptConstant(ck);
      if (k != 0)
        result.multiply(xk);
      first = false;
    } else {
      CTile t(xk);
      Encoder enc(he);
      PTile p(he);
      enc.encode(p, ck, t.getChainIndex());
      t.multiplyPlain(p);
      result.add(t);
    }
  }
  // Exponent 0 is its own double, so the general step below would never get past it. The walk goes
  // on to exponent 1 instead, with xk still equal to x.
  if (k == 0) {
    if (m > 1)
      polyEvalDFS(result, coefs, x, 1, xk, first);
    return;
  }
  // When 2k is out of range, 2k+1 is too, so the branch ends here before a squaring is spent.
  if (2 * k >= m)
    return;
  xk.square();
  {
    // The even child overwrites the power it is given, while x^(2k) is needed again below to make
    // x^(2k+1). Hence it works on copies.
    CTile xCopy(x);
    CTile xkCopy(xk);
    polyEvalDFS(result, coefs, xCopy, 2 * k, xkCopy, first);
  }
  if (2 * k + 1 < m) {
    // Nothing reads x or xk after the odd child, so it gets the caller's tiles and no copy is
    // made.
    xk.multiply(x);
    polyEvalDFS(result, coefs, x, 2 * k + 1, xk, first);
  }
}

// ---------------------------------------------------------------------------
// Sum of cached powers

void SealBootstrapUtils::polyEvalInPlace2(const std::vector<double>& coefs,
                                          CTile& x) const
{
  checkCoefCount(coefs, 1, "polyEvalInPlace2");
  const int m = static_cast<int>(coefs.size());
  CTile acc(he);
  CTile xc(x);
  // Entry d keeps x^d once it has been computed. The cache is shared by all terms, so a later
  // exponent reuses the powers built for earlier ones.
  std::vector<std::shared_ptr<CTile>> cache(static_cast<size_t>(m));
  bool first = true;
  for (int k = 0; k < m; ++k) {
    if (!isSignificant(coefs[k]))
      continue;
    if (!first) {
      CTile t(he);
      recursiveExp(t, xc, k, cache);
      t.multiplyScalar(coefs[k]);
      acc.add(t);
    } else if (k != 0) {
      // The first significant term is written straight into acc, which is still empty. Exponent 0
      // can only occur as the first term because k ascends, so the branch above never meets it.
      recursiveExp(acc, xc, k, cache);
      acc.multiplyScalar(coefs[k]);
    } else {
      acc = encryptConstant(coefs[0]);
    }
    first = false;
  }
  if (first)
    throw std::runtime_error(ZERO_POLYNOMIAL);
  x = acc;
}

// Computes x^d from the halves d/2 and (d+1)/2, which keeps the multiplication depth at ceil(log2
// d). For d = 7 it multiplies x^3 by x^4, and x^4 comes from x^2 twice, giving a depth of 3
// instead of 6.
void SealBootstrapUtils::recursiveExp(
    CTile& out,
    const CTile& x,
    int d,
    std::vector<std::shared_ptr<CTile>>& cache) const
{
  if (d < 0 || static_cast<size_t>(d) >= cache.size())
    throw std::invalid_argument(
        "SealBootstrapUtils::recursiveExp - power " + std::to_string(d) +
        " needs a cache of more than " + std::to_string(d) +
        " entries, but it has " + std::to_string(cache.size()));
  if (cache[d]) {
    out = *cache[d];
    return;
  }
  if (d == 0) {
    out = encryptConstant(1.0);
  } else if (d == 1) {
    out = x;
  } else {
    CTile low(he);
    CTile high(he);
    recursiveExp(low, x, d / 2, cache);
    // For an even d both halves are the same power, so this call is answered from the cache.
    recursiveExp(high, x, (d + 1) / 2, cache);
    low.multiply(high);
    out = low;
  }
  cache[d] = std::make_shared<CTile>(out);
}

// ---------------------------------------------------------------------------
// Horner forms and coefficient-first products

CTile SealBootstrapUtils::polyEvalHorner(std::vector<double>& coefs,
                                         const CTile& x) const
{
  // Starts from the highest coefficient and folds in the others: {1, 2, 3} gives 3, then 3x+2,
  // then (3x+2)x+1. No coefficient is skipped as insignificant, so a zero polynomial is evaluated
  // here and does not throw. The products are chained, so the depth grows with the degree.
  checkCoefCount(coefs, 1, "polyEvalHorner");
  const int m = static_cast<int>(coefs.size());
  CTile result = encryptConstant(coefs[m - 1]);
  for (int k = m - 2; k >= 0; --k) {
    result.multiply(x);
    result.add(encryptConstant(coefs[k]));
  }
  return result;
}

CTile SealBootstrapUtils::polyEvalCoefFirst(const std::vector<double>& coefs,
                                            const CTile& x) const
{
  checkCoefCount(coefs, 2, "polyEvalCoefFirst");
  const int m = static_cast<int>(coefs.size());
  Encoder enc(he);
  std::vector<PTile> plains;
  plains.reserve(static_cast<size_t>(m));
  for (int k = 0; k < m; ++k) {
    PTile p(he);
    enc.encode(p, std::complex<double>(coefs[k], 0), -1);
    plains.push_back(p);
  }

  // powers[k] must hold x^k, so the push order matters: the placeholder, then x, then one power
  // per loop round.
  std::vector<CTile> powers;
  powers.reserve(static_cast<size_t>(m));
  {
    // Entry 0 is a placeholder, never read.
    CTile zero(he);
    enc.encodeEncrypt(
        zero,
        std::vector<std::complex<double>>(static_cast<size_t>(numSlots), 0.0),
        -1);
    powers.push_back(zero);
  }
  powers.push_back(x);

  CTile result(he);
  // The constant term is encrypted whatever its size, so result is never empty when the terms are
  // added, even if the other coefficients are skipped.
  enc.encrypt(result, plains[0]);
  if (isSignificant(coefs[1])) {
    CTile t(x);
    t.multiplyPlain(plains[1]);
    result.add(t);
  }

  for (int k = 2; k < m; ++k) {
    int h = k / 2;
    CTile power(powers[h]);
    power.multiply(powers[h]);
    if (k % 2 == 1)
      power.multiply(x);
    // The power is stored even when its coefficient is skipped, because the entries for 2k and
    // 2k+1 are built from it and the index must stay equal to the exponent.
    powers.push_back(power);
    if (!isSignificant(coefs[k]))
      continue;
    // The coefficient goes into one factor before the ciphertext products. For k = 4 the term is
    // (c4*x^2)*x^2, and for k = 5 it is (c5*x)*x^2*x^2.
    CTile t(k % 2 == 0 ? powers[h] : x);
    t.multiplyPlain(plains[k]);
    t.multiply(powers[h]);
    if (k % 2 == 1)
      t.multiply(powers[h]);
    result.add(t);
  }
  return result;
}

// The same scheme as polyEvalHorner on plain numbers: {1, 2, 3} at x = 2 gives 3, then 8, then 17.
double SealBootstrapUtils::polyEvalPlainHorner(std::vector<double> coefs,
                                               double x)
{
  checkCoefCount(coefs, 1, "polyEvalPlainHorner");
  const int m = static_cast<int>(coefs.size());
  double a = coefs[m - 1];
  for (int k = m - 2; k >= 0; --k)
    a = a * x + coefs[k];
  return a;
}

// ---------------------------------------------------------------------------
// Powers and angle doubling

CTile SealBootstrapUtils::pow(const CTile& x, int d) const
{
  CTile res(x);
  powInPlace(res, d);
  return res;
}

// Square-and-multiply from the lowest bit up. For d = 13 (binary 1101) acc takes x, then x^5,
// while x is squared up to x^8; the final product is x^13. The top bit is left out of the loop
// because x itself stands for it at the end.
void SealBootstrapUtils::powInPlace(CTile& x, int d) const
{
  if (d < 0)
    throw std::runtime_error("d must be >= 0");
  if (d == 1)
    return;
  if (d == 0) {
    x = encryptConstant(1.0);
    return;
  }
  int highest = 0;
  while ((d >> (highest + 1)) != 0)
    ++highest;
  std::optional<CTile> acc;
  for (int bit = 0; bit < highest; ++bit) {
    if ((d >> bit) & 1) {
      if (!acc) {
        acc = x;
      } else {
        // acc stays where its last product left it while x moves on with each squaring, so acc is
        // brought to the chain index of x before they are multiplied.
        if (acc->getChainIndex() != x.getChainIndex())
          acc->setChainIndex(x.getChainIndex());
        acc->multiply(x);
      }
    }
    x.square();
  }
  // When d is a power of two no lower bit is set, acc stays empty and the squarings alone give the
  // result.
  if (acc) {
    if (acc->getChainIndex() != x.getChainIndex())
      acc->setChainIndex(x.getChainIndex());
    x.multiply(*acc);
  }
}

// Doubles the angle log2(n) times, so n = 8 takes three rounds and n = 1 leaves both tiles as they
// are.
void SealBootstrapUtils::multiplyAngleInPlace(CTile& cosT, CTile& sinT,
                                              int n) const
{
  const bool verbose = config.verbose > VERBOSITY_NONE;
  if (verbose) {
    std::cout << "Computing cos/sin of angle times " << n << std::endl;
    cosT.debugPrint("input cosA", config.verbose, std::cout);
    sinT.debugPrint("input sinA", config.verbose, std::cout);
  }
  if (n < 1)
    throw std::runtime_error("n must be >= 1");
  int rest = n;
  int f = 1;
  while (rest > 1) {
    // sin 2A = 2 sin A cos A; cos 2A = 2 cos^2 A - 1.
    sinT.multiply(cosT);
    // Adding a copy of the tile to itself doubles it without a multiplication.
    sinT.add(CTile(sinT));
    // The cosine may be overwritten only now, because the sine product above needed the cosine of
    // the undoubled angle.
    cosT.square();
    cosT.add(CTile(cosT));
    // The 1 is encoded at the chain index and scale cosT has after the squaring, so that the two
    // operands match.
    cosT.subPlain(encode(int32_t{1}, cosT.getChainIndex(), cosT.getScale()));
    f *= 2;
    sinT.debugPrint("sin(" + std::to_string(f) + "A)", config.verbose,
                    std::cout);
    cosT.debugPrint("cos(" + std::to_string(f) + "A)", config.verbose,
                    std::cout);
    // The doubling just done stands for a factor 2 of rest.
    if (rest % 2 != 0)
      throw std::runtime_error("n must be power of 2");
    rest /= 2;
    if (rest > 1 && rest % 2 != 0)
      throw std::runtime_error("n must be power of 2");
  }
  if (verbose) {
    std::cout << "Computed cos/sin of angle times " << n << std::endl;
    cosT.debugPrint("output cosA", config.verbose, std::cout);
    sinT.debugPrint("output sinA", config.verbose, std::cout);
  }
}

} // namespace kestrova
