#include "math/PatersonStockmeyerHe.h"

#include <cmath>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {

const double PS_EPS = 1e-10;

} // namespace

PatersonStockmeyerHe::PatersonStockmeyerHe(const HeContext& he)
    : he(he), encoder(he), evaluator(he, VERBOSITY_NONE)
{
}

PatersonStockmeyerHe::~PatersonStockmeyerHe()
{
  giantProducts.clear();
  giantSteps.clear();
  babySteps.clear();
}

CTile PatersonStockmeyerHe::sp(const CTile& src, const std::vector<double>& coefs)
{
  // A product not relinearized is relinearized first, in a copy: the leaves
  // and the lowest giant step keep the input as it is (times whole numbers,
  // plus constants), and a sum with a product at a lower chain index would
  // bring it down with its third polynomial, or refuse it.
  CTile x = src;
  x.relinearize();
  if (coefs.size() <= 2)
    return evalLinearPoly(x, coefs);
  const int n = static_cast<int>(coefs.size()) - 1;
  const int m = sp0(x, n, coefs.back());
  return sp1(x, coefs, m);
}

int PatersonStockmeyerHe::sp0(const CTile& src, int n, double topCoef)
{
  const int half = n / 2;
  k = static_cast<int>(std::round(std::sqrt(static_cast<double>(half))));
  int m = static_cast<int>(std::ceil(
      std::log2(static_cast<long double>(n) / k + 1.0L)));
  if (k < std::floor(std::sqrt(static_cast<double>(half))) ||
      k > std::ceil(std::sqrt(static_cast<double>(half))))
    throw std::runtime_error("was expecting that floor(sqrt(n/2)) <= k <= "
                             "ceil(sqrt(n/2))");
  if (static_cast<long long>(k) * ((1LL << m) - 1) < n)
    throw std::runtime_error("was expecting that k(2^m - 1) >= n");
  // At exactly k(2^m - 1) the top coefficient c is raised by one at every
  // recursion level, giving divisors c + 1 + j (j = 0 .. m - 1); one more
  // giant step pads the polynomial instead of dividing by zero, or by a
  // divisor so small (below 1e-4) that it would swamp the result with the
  // rounding and encryption noise it amplifies.
  const double nearest = std::round(topCoef);
  if (static_cast<long long>(k) * ((1LL << m) - 1) == n &&
      std::fabs(topCoef - nearest) < 1e-4 && nearest <= -1 && nearest >= -m)
    ++m;

  babySteps.clear();
  babySteps.push_back(CTile(he));
  babySteps.push_back(src);
  int u = 1;
  for (int i = 2; i <= k; ++i) {
    CTile t = babySteps[u];
    t.multiply(babySteps[i - u]);
    babySteps.push_back(std::move(t));
    if (MathUtils::isPowerOf2(i))
      u *= 2;
  }

  giantSteps.clear();
  giantProducts.clear();
  giantSteps.push_back(babySteps[k]);
  giantProducts.push_back(CTile(he));
  CTile r = babySteps[k];
  CTile t = babySteps[k];
  for (int j = 1; j <= m; ++j) {
    giantProducts.push_back(t);
    if (j < m) {
      r.square();
      giantSteps.push_back(r);
      t.multiply(r);
    }
  }
  return m;
}

CTile PatersonStockmeyerHe::sp1(const CTile& src,
                                const std::vector<double>& coefs,
                                int m) const
{
  const int n = static_cast<int>(coefs.size()) - 1;
  if (n <= 1)
    return evalLinearPoly(src, coefs);
  const int N = k * ((1 << m) - 1);
  if (n > N)
    throw std::runtime_error("was expecting that k(2^m - 1) >= n");

  // P = coefs + x^N, of degree exactly N.
  std::vector<double> P = coefs;
  if (n < N) {
    P.resize(N, 0.0);
    P.push_back(1.0);
  } else {
    P[N] += 1.0;
  }

  const int h = k * (1 << (m - 1));
  std::vector<double> low(P.begin(), P.begin() + h);
  std::vector<double> high(P.begin() + h, P.end());

  // r = low - x^(h - k), divided by high: r = q high + remainder.
  std::vector<double> rem = low;
  rem[h - k] -= 1.0;
  std::vector<double> q(rem.size() + 1 - high.size(), 0.0);
  while (rem.size() >= high.size()) {
    const double t = rem.back() / high.back();
    const std::size_t shift = rem.size() - high.size();
    q[shift] = t;
    for (std::size_t j = 0; j < high.size(); ++j)
      rem[shift + j] -= t * high[j];
    rem.pop_back();
  }
  std::vector<double> s = rem;
  s.push_back(1.0);

  CTile T1 = sp1(src, high, m - 1);
  CTile T2 = sp1(src, s, m - 1);

  // P = (x^h + q) high + s, and P - x^N is the input.
  CTile E = giantSteps[m - 1];
  E.addScalar(q[0]);
  for (std::size_t i = 1; i < q.size(); ++i) {
    if (std::fabs(q[i]) < PS_EPS)
      continue;
    CTile b = babySteps[i];
    b.multiplyScalar(q[i]);
    E.add(b);
  }
  E.multiply(T1);
  E.add(T2);
  E.sub(giantProducts[m]);
  return E;
}

CTile PatersonStockmeyerHe::evalLinearPoly(const CTile& src,
                                           const std::vector<double>& coefs) const
{
  if (isZeroPolynomial(coefs))
    throw std::runtime_error(
        "Can't evaluate a zero polynomial (all coefficients are smaller than " +
        MathUtils::toString(PS_EPS, 10) +
        ") to a CTile: the result will be a clear-text zero");
  if (coefs.size() == 2 && std::fabs(coefs[1]) > PS_EPS) {
    CTile res = src;
    res.multiplyScalar(coefs[1]);
    res.addScalar(coefs[0]);
    return res;
  }
  CTile res(he);
  encoder.encodeEncrypt(res, std::vector<double>(he.slotCount(), coefs[0]),
                        src.getChainIndex());
  return res;
}

bool PatersonStockmeyerHe::isZeroPolynomial(const std::vector<double>& coefs)
{
  for (double c : coefs)
    if (!(std::fabs(c) <= PS_EPS))
      return false;
  return true;
}

CTile PatersonStockmeyerHe::horner(const CTile& src, const std::vector<double>& coefs)
{
  CTile res(he);
  encoder.encodeEncrypt(res, std::vector<double>(he.slotCount(), 0.0),
                        src.getChainIndex());
  for (auto it = coefs.rbegin(); it != coefs.rend(); ++it) {
    res.multiply(src);
    res.addScalar(*it);
  }
  return res;
}

double PatersonStockmeyerHe::psAssertEquals(const CTile& a,
                                            const CTile& b,
                                            const std::string& title) const
{
  const std::vector<double> vals = encoder.decryptDecodeDouble(a);
  return encoder.assertEquals(b, title, vals, 1e-6, false);
}

} // namespace kestrova
