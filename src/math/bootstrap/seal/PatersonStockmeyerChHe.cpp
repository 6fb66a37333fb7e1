/*
 * Evaluates a Chebyshev series on a ciphertext by splitting it recursively into two shorter
 * series. sp0 picks the step sizes from the degree and fills babySteps, giantSteps and
 * correctionSteps; sp1 only reads them, so a precomputation has to come before eval(coefs). At
 * each level sp1 divides the coefficients with t_div, builds one factor from the baby steps with
 * sp1_eval, and recurses for the other factor and the addend until both are single constants. The
 * divisions work on plain coefficients and cost no ciphertext operation.
 */
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace kestrova {

void IMPORTANT_NOTE_ABOUT_PRECISION1()
{
}

namespace {

// Coefficients at most this large cost no multiplication.
constexpr long double NEGLIGIBLE = 1e-15L;

// The series of T_d: d zeros, then 1.
std::vector<long double> chebyshevMonomial(int d)
{
  std::vector<long double> res(static_cast<size_t>(d) + 1, 0.0L);
  res[d] = 1.0L;
  return res;
}

} // namespace

PatersonStockmeyerChHe::PatersonStockmeyerChHe(const HeContext& he,
                                               const SealBootstrapUtils& utils)
    : he(he), utils(utils)
{
}

PatersonStockmeyerChHe::~PatersonStockmeyerChHe() = default;

// ---------------------------------------------------------------------------
// Series arithmetic

std::pair<std::vector<long double>, std::vector<long double>>
PatersonStockmeyerChHe::t_div(const std::vector<long double>& a,
                              const std::vector<long double>& b)
{
  if (b.empty())
    throw std::invalid_argument(
        "PatersonStockmeyerChHe::t_div - the divisor has no coefficients");
  const long na = static_cast<long>(a.size());
  const long nb = static_cast<long>(b.size());
  // A divisor longer than the dividend plus one gives a negative size, which
  // the vector refuses.
  std::vector<long double> q(static_cast<size_t>(na - nb + 1), 0.0L);
  std::vector<long double> r = a;
  // T_j T_i = (T_(j+i) + T_|j-i|) / 2.
  for (long len = na; len >= nb; --len) {
    long double t = r[len - 1];
    long j = len - nb;
    // T_j T_i spreads f over two entries, so f is doubled unless both halves fall on the same one.
    // Dividing T_3 by T_2 starts with j = 1 and f = 2, which clears T_3 and leaves -T_1: quotient
    // 2 T_1, remainder -T_1.
    long double f = (j == 0 || nb == 1) ? t / b[nb - 1] : 2 * t / b[nb - 1];
    q[j] = f;
    for (long i = 0; i < nb; ++i) {
      long double half = f * b[i] / 2;
      r[j + i] -= half;
      r[std::labs(j - i)] -= half;
    }
    r.pop_back();
  }
  r.resize(static_cast<size_t>(nb - 1), 0.0L);
  return {q, r};
}

std::vector<long double> PatersonStockmeyerChHe::add_coef(
    const std::vector<long double>& a, int i, long double v)
{
  if (i < 0)
    throw std::invalid_argument(
        "PatersonStockmeyerChHe::add_coef - negative index " +
        std::to_string(i));
  std::vector<long double> res = a;
  if (static_cast<size_t>(i) < res.size()) {
    res[i] += v;
  } else {
    res.resize(static_cast<size_t>(i), 0.0L);
    res.push_back(v);
  }
  return res;
}

// ---------------------------------------------------------------------------
// Precomputation

void PatersonStockmeyerChHe::precompute(int count, const CTile& x)
{
  // The degree is one less than the coefficient count. m and numCoefs change only after sp0 has
  // returned, so a count below 1 leaves them as they were.
  int levels = sp0(count - 1, x);
  m = levels;
  numCoefs = count;
}

int PatersonStockmeyerChHe::sp0(int d, const CTile& x)
{
  if (d < 0)
    throw std::invalid_argument(
        "PatersonStockmeyerChHe - a series needs at least one coefficient");
  inputChainIndex = x.getChainIndex();
  inputScale = x.getScale();
  // k is near sqrt(d / 2), with d halved as an integer, and levels is the least count with k
  // (2^levels - 1) >= d, the limit sp1 checks. For d = 27, 13 gives k = 4, log2(7.75) rounds up to
  // 3, and 4 * 7 = 28 covers 27.
  k = d > 1 ? static_cast<int>(std::round(std::sqrt(static_cast<double>(d / 2))))
            : 1;
  int levels = static_cast<int>(
      std::ceil(std::log2(static_cast<long double>(d) / k + 1)));

  Encoder enc(he);
  CTile one(he);
  enc.encrypt(one, utils.encode(int32_t{1}, inputChainIndex, inputScale));
  calculateBs(x, k, one);
  calculateGs(levels, x, one, babySteps[k]);
  return levels;
}

void PatersonStockmeyerChHe::calculateBs(const CTile& x, int steps,
                                         const CTile& one)
{
  babySteps.clear();
  babySteps.push_back(one);
  babySteps.push_back(x);
  int c = 1;
  // c is the largest power of two below i, which keeps the depth of products at ceil(log2 i): T_7
  // = 2 T_4 T_3 - T_1. tc refers into babySteps, so it must not be used after push_back, which may
  // reallocate.
  for (int i = 2; i <= steps; ++i) {
    const CTile& tc = babySteps[c];
    CTile t(tc);
    // The 2 is encoded at scale 1.0, so the product keeps the ciphertext's scale.
    t.multiplyPlainRaw(utils.encode(int32_t{2}, tc.getChainIndex(), 1.0));
    t.multiply(babySteps[i - c]);
    if (i == 2 * c)
      t.subPlain(utils.encode(int32_t{1}, t.getChainIndex(), t.getScale()));
    else
      t.sub(babySteps[2 * c - i]);
    babySteps.push_back(t);
    if (i == 2 * c)
      c = i;
  }
}

void PatersonStockmeyerChHe::calculateGs(int levels, const CTile&,
                                         const CTile& one, const CTile&)
{
  giantSteps.clear();
  correctionSteps.clear();
  giantSteps.push_back(babySteps.at(k));
  correctionSteps.push_back(one);
  for (int i = 0; i < levels; ++i) {
    if (i == 0) {
      CTile c(giantSteps[0]);
      // Lowered by one because sp1 at level 1 subtracts this entry from T_k after a plaintext
      // product, not from T_k itself.
      c.setChainIndex(c.getChainIndex() - 1);
      correctionSteps.push_back(c);
    } else {
      // T_((2^(i+1) - 1) k) = 2 T_((2^i - 1) k) T_(2^i k) - T_k.
      CTile c(correctionSteps.back());
      c.multiplyPlainRaw(utils.encode(int32_t{2}, c.getChainIndex(), 1.0));
      c.multiply(giantSteps[i]);
      c.sub(giantSteps[0]);
      correctionSteps.push_back(c);
    }
    // T_(2^(i+1) k) = 2 T_(2^i k)^2 - 1.
    CTile g(giantSteps[i]);
    g.multiplyPlainRaw(utils.encode(int32_t{2}, g.getChainIndex(), 1.0));
    g.multiply(giantSteps[i]);
    g.subPlainRaw(utils.encode(int32_t{1}, g.getChainIndex(), g.getScale()));
    giantSteps.push_back(g);
  }
}

// ---------------------------------------------------------------------------
// Evaluation

CTile PatersonStockmeyerChHe::eval(const std::vector<long double>& coefs) const
{
  // k and m were chosen for the declared size, so another size is refused instead of being
  // evaluated on steps made for a different degree.
  if (static_cast<long>(coefs.size()) != numCoefs)
    throw std::runtime_error(
        "number of coefficients is different from the value declared in "
        "precompute method.");
  return sp1(coefs, m);
}

CTile PatersonStockmeyerChHe::eval(const std::vector<long double>& coefs,
                                   const CTile& x)
{
  int levels = sp0(static_cast<int>(coefs.size()) - 1, x);
  return sp1(coefs, levels);
}

CTile PatersonStockmeyerChHe::sp1(const std::vector<long double>& p,
                                  int levels) const
{
  if (p.size() == 1)
    throw std::runtime_error(
        "unexpected call to sp1 with a constant polynomial. Need to call "
        "sp1_deg0 instead in this case.");
  if (p.empty() || levels < 1 ||
      static_cast<size_t>(levels) >= giantSteps.size())
    throw std::invalid_argument(
        "PatersonStockmeyerChHe::sp1 - the series does not fit the "
        "precomputed steps");
  // With k = 4 and levels = 3, top is 28 and half is 16. q and s1 then have 13 entries each,
  // exactly the limit of level 2 (top 12), while c has 4 and needs only T_0 to T_3.
  const int top = k * ((1 << levels) - 1);
  const int half = k * (1 << (levels - 1));
  if (static_cast<int>(p.size()) > top + 1)
    throw std::invalid_argument(
        "PatersonStockmeyerChHe::sp1 - the series does not fit the "
        "precomputed steps");

  // p + T_top = q (T_half + c) + s + T_(half - k).
  std::vector<long double> p1 = add_coef(p, top, 1.0L);
  auto [q, r] = t_div(p1, chebyshevMonomial(half));
  std::vector<long double> r1 = add_coef(r, half - k, -1.0L);
  // q is the divisor here, so its last coefficient must not be zero; the added T_top ensures that
  // whenever p stops short of T_top.
  auto [c, s] = t_div(r1, q);
  std::vector<long double> s1 = add_coef(s, half - k, 1.0L);

  CTile acc(he);
  PTile constant(he);
  bool constantDone = true;
  sp1_eval(c, levels, acc, constant, constantDone);

  // u becomes T_half + c. If c holds no term above its constant, acc stays empty and the constant
  // is added to the giant step directly.
  CTile u(giantSteps[levels - 1]);
  if (!acc.isEmpty())
    u.add(acc);
  else if (!constantDone)
    u.addPlain(constant);

  // q and s1 have one entry each at this level, so plaintexts end the recursion. The second is
  // encoded after the product, from the chain index and scale u has by then.
  if (levels == 1) {
    u.multiplyPlain(sp1_deg0(q, u.getChainIndex(), u.getScale()));
    u.addPlain(sp1_deg0(s1, u.getChainIndex(), u.getScale()));
  } else {
    CTile a(he);
    CTile b(he);
    // Each level doubles the calls, and only the split at level 3 is handed to parallel tasks; the
    // levels above and below run in sequence. The tasks share the steps read-only and write
    // separate tiles.
    if (levels == 3) {
      // A lambda may not capture a structured binding before C++20 (clang refuses it).
      const auto& quotient = q;
      const std::function<void()> sections[] = {
          [&] { a = sp1(quotient, levels - 1); },
          [&] { b = sp1(s1, levels - 1); }};
      ParallelUtils::parallelTasks(std::size(sections), [&](long i) { sections[i](); });
    } else {
      a = sp1(q, levels - 1);
      b = sp1(s1, levels - 1);
    }
    u.multiply(a);
    u.add(b);
  }
  // Takes back the T_top that was added to p before the first division.
  u.sub(correctionSteps[levels]);
  return u;
}

PTile PatersonStockmeyerChHe::sp1_deg0(const std::vector<long double>& c,
                                       int chainIndex,
                                       double scale) const
{
  if (c.size() != 1)
    throw std::runtime_error(
        "sp1_deg0 can only be called with a polynomial of degree 0, and got "
        "degree = " +
        std::to_string(static_cast<long>(c.size()) - 1));
  return utils.encode(static_cast<double>(c[0]), chainIndex, scale);
}

void PatersonStockmeyerChHe::sp1_eval(const std::vector<long double>& c,
                                      int levels,
                                      CTile& acc,
                                      PTile& constant,
                                      bool& constantDone) const
{
  constantDone = true;
  if (c.size() > babySteps.size())
    throw std::invalid_argument(
        "PatersonStockmeyerChHe::sp1_eval - more coefficients than baby "
        "steps");
  for (size_t i = 0; i < c.size(); ++i) {
    if (std::fabs(c[i]) <= NEGLIGIBLE)
      continue;
    double ci = static_cast<double>(c[i]);
    if (i == 0) {
      // A plaintext needs a ciphertext to be added to, so the constant waits until the first
      // surviving term fills acc, or is left to the caller.
      if (acc.isEmpty()) {
        const CTile& g = giantSteps[levels - 1];
        constant = utils.encode(ci, g.getChainIndex(), g.getScale());
        constantDone = false;
      } else {
        acc.addPlain(utils.encode(ci, acc.getChainIndex(), acc.getScale()));
      }
      continue;
    }
    const CTile& ti = babySteps[i];
    CTile t(ti);
    t.multiplyPlain(utils.encode(ci, ti.getChainIndex(), ti.getScale()));
    if (acc.isEmpty()) {
      acc = t;
      if (!constantDone) {
        acc.addPlain(constant);
        constantDone = true;
      }
    } else {
      acc.add(t);
    }
  }
}

} // namespace kestrova
