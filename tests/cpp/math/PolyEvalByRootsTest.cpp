// Polynomials in root form and with complex coefficients over given powers,
// the saved polynomials and their roots, and the balanced product of many
// tile tensors.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/RunStats.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/PolyRootsSaver.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/FunctionEvaluatorTestUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::fetest;
using cd = std::complex<double>;

namespace {

// coef * prod (x - r), evaluated directly in long double complex.
long double byRoots(const std::vector<cd>& roots, double coef, long double x)
{
  std::complex<long double> p = coef;
  for (const cd& r : roots)
    p *= std::complex<long double>(x) - std::complex<long double>(r.real(), r.imag());
  return p.real();
}

class PolyEvalByRootsTest : public MockupFixture
{
protected:
  FunctionEvaluator fe{*he};

  void expectRoots(const CTile& t, const std::vector<cd>& roots, double coef,
                   const std::string& what)
  {
    expectSlots(
        t, [&](double x) { return byRoots(roots, coef, x); },
        [&](double x) { return std::fabs(byRoots(roots, std::fabs(coef), std::fabs(x) + 2)); },
        1e-12, what);
  }
};

TEST_F(PolyEvalByRootsTest, BlocksOfRoots)
{
  struct Case
  {
    std::vector<cd> roots;
    double coef;
    int blockSize;
  };
  const std::vector<Case> cases = {
      {{-1, -2}, 1, 1},
      {{0.5}, 1, -1},
      {{0.5}, -2.5, -1},
      {{0.1, -0.3, 0.7, 0.2}, -3, 2},
      {{0.1, -0.3, 0.7, 0.2, -0.9}, 1.5, 2},
      {{0.1, -0.3, 0.7, 0.2, -0.9}, 1.5, 0},
      {{0.1, -0.3, 0.7, 0.2, -0.9}, 1.5, -5},
      {{{0.3, 0.2}, {0.3, -0.2}, {-0.5, 0.1}, {-0.5, -0.1}, 0.8}, 0.7, 3},
      {{{0.3, 0.2}, {0.3, -0.2}, -0.4, 0.9, -0.1, 0.6, 0.2}, -1, 7},
      {{0.5, -0.5, 0.25}, 1, 30}};
  for (const Case& k : cases) {
    const std::string what = ::testing::PrintToString(k.roots) + " coef " +
                             std::to_string(k.coef) + " block " + std::to_string(k.blockSize);
    CTile x = input();
    fe.polyEvalByRootsInPlace(x, k.roots, k.coef, k.blockSize);
    expectRoots(x, k.roots, k.coef, what);
    const CTile src = input();
    CTile res(*he);
    fe.polyEvalByRoots(res, src, k.roots, k.coef, k.blockSize);
    expectRoots(res, k.roots, k.coef, "copying " + what);
    EXPECT_EQ(values(src), xs);
  }

  // One root: a complex addition and a product by the coefficient, one
  // level for a fractional coefficient, none for 1.
  CTile one = input();
  fe.polyEvalByRootsInPlace(one, {0.25}, 1);
  EXPECT_EQ(one.getChainIndex(), TOP);

  // Four roots in blocks of two: the blocks meet at one chain index and are
  // multiplied once.
  he->startOperationCountTrack();
  CTile four = input();
  fe.polyEvalByRootsInPlace(four, {0.1, -0.3, 0.7, 0.2}, -3, 2);
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::MULTIPLY_RAW), 2)
      << "x^2 once and the product of the two blocks";

  CTile x = input();
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { fe.polyEvalByRootsInPlace(x, {1, 2, 3}, 1, 31); }),
            "polyEvalByRoots requires \"blockSize\" to be no more than 30. The "
            "given value is 31");
  EXPECT_EQ(values(x), xs);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { fe.polyEvalByRootsInPlace(x, {}, 1); }),
                        "Assertion failed: roots.size() > 0"));
}

TEST_F(PolyEvalByRootsTest, ComplexCoefficientsOverPowers)
{
  std::vector<CTile> store(4, CTile(*he));
  store[1] = input();
  store[2] = store[1];
  store[2].square();
  store[3] = store[2];
  store[3].multiply(store[1]);
  // (1 + i) x^3 + x^2 + 0 x + (2 - i): the real part of its value at real x.
  const std::vector<cd> coefs = {{2, -1}, 0, 1, {1, 1}};
  CTile res(*he);
  FunctionEvaluator::polyEvalInPlace(res, coefs, store);
  const std::vector<cd> got = enc->decryptDecodeComplex(res);
  for (int i = 0; i < SLOTS; ++i) {
    const cd x = xs[i];
    const cd expected = coefs[3] * x * x * x + x * x + coefs[0];
    EXPECT_NEAR(got[i].real(), expected.real(), 1e-12);
    EXPECT_NEAR(got[i].imag(), expected.imag(), 1e-12);
  }
  const std::vector<std::pair<std::vector<cd>, std::string>> bad = {
      {{1}, "coefs.size() > 1"},
      {{1, 0}, "(coefs.back().real() != 0) || (coefs.back().imag() != 0)"},
      {{1, 1, 1, 1, 1}, "powersStore.size() >= coefs.size()"}};
  for (const auto& [c, condition] : bad)
    EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                            FunctionEvaluator::polyEvalInPlace(res, c, store);
                          }),
                          "Assertion failed: " + condition));
  store[2] = CTile(*he);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                          FunctionEvaluator::polyEvalInPlace(res, {1, 1}, store);
                        }),
                        "Assertion failed: !powersStore[i].isEmpty()"));
}

TEST(PolyRootsSaverTest, SavedTable)
{
  ASSERT_EQ(FunctionEvaluator::savedPolynomials.size(), 5u);
  const std::vector<size_t> degrees = {2, 2, 27, 15, 29};
  for (size_t e = 0; e < degrees.size(); ++e) {
    const PolyRootsSaver& s = FunctionEvaluator::savedPolynomials[e];
    ASSERT_EQ(s.getRoots().size(), degrees[e]) << e;
    // Re-expanding the roots gives back the normalised coefficients.
    const std::vector<cd> back = FunctionEvaluator::expandPoly(s.getRoots());
    const std::vector<double>& coefs = s.getNormalizedCoefs();
    double largest = 0;
    for (double c : coefs)
      largest = std::max(largest, std::fabs(c));
    for (size_t i = 0; i < coefs.size(); ++i) {
      EXPECT_LE(std::abs(back[i] - coefs[i]), 1e-8 * std::max(1.0, std::fabs(coefs[i])))
          << "entry " << e << " coefficient " << i;
      EXPECT_LE(std::fabs(back[i].imag()), 1e-8 * largest) << e << " " << i;
    }
  }
  // Entry 2's coefficient of x, as listed, divided by its top one.
  EXPECT_NEAR(FunctionEvaluator::savedPolynomials[2].getNormalizedCoefs()[1],
              16.8285511926011 / -0.424938020467471, 1e-12);

  EXPECT_EQ(messageOf<std::invalid_argument>([] { PolyRootsSaver({1, 2}, {1, 2}); }),
            "Can not create PolyRootsSaver: The number of coefficients should be "
            "greater by one than the number of roots. 2 coefficients are given, "
            "while 2 roots are given.");
  const PolyRootsSaver s({2, 6, 4}, {-1, -0.5});
  EXPECT_TRUE(s.isEqual({1, 3, 2}, 1e-12));
  EXPECT_TRUE(s.isEqual({0.5, 1.5, 1.005}, 0.01));
  EXPECT_FALSE(s.isEqual({0.5, 1.6, 1}, 0.01));
  EXPECT_FALSE(s.isEqual({0.5, 1.5}, 0.01));

  // expandPoly: prod (x - r), ascending, at most 30 roots.
  const std::vector<cd> e = FunctionEvaluator::expandPoly({1, {0, 1}, {0, -1}});
  const std::vector<cd> expected = {-1, 1, -1, 1}; // (x - 1)(x^2 + 1)
  for (size_t i = 0; i < e.size(); ++i)
    EXPECT_LE(std::abs(e[i] - expected[i]), 1e-15) << i;
  EXPECT_EQ(FunctionEvaluator::expandPoly({}), std::vector<cd>{1});
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([] {
                          FunctionEvaluator::expandPoly(std::vector<cd>(31, 0.5));
                        }),
                        "Assertion failed: k <= 30"));
}

TEST_F(PolyEvalByRootsTest, SavedEntriesEvaluateTheirPolynomials)
{
  // A multiple of entries 2 to 4 is recognised by the numerically stable
  // method and evaluated through its roots; the value equals the listed
  // coefficients'.
  for (size_t e = 2; e < 5; ++e) {
    std::vector<double> coefs = FunctionEvaluator::savedPolynomials[e].getNormalizedCoefs();
    FunctionEvaluator::scalePolyRes(coefs, 0.01);
    CTile x = encrypt(spread(SLOTS, -0.9, 0.9));
    fe.polyEvalInPlace(x, coefs, NUMERICAL_STABILITY);
    const std::vector<double> got = values(x);
    const std::vector<double> in = spread(SLOTS, -0.9, 0.9);
    for (int i = 0; i < SLOTS; ++i)
      EXPECT_NEAR(got[i], horner(coefs, in[i]), 1e-9 * magnitude(coefs, in[i]))
          << "entry " << e << " at " << in[i];
  }
}

TEST_F(PolyEvalByRootsTest, MultiplyManyTileTensors)
{
  TTEncoder ttenc(*he);
  TTShape shape{4, 8};
  shape.setOriginalSizes({4, 16});
  std::vector<DoubleTensor> dense;
  std::vector<CTileTensor> ctts;
  for (int t = 0; t < 5; ++t) {
    DoubleTensor d({4, 16});
    for (int i = 0; i < d.size(); ++i)
      d.at(i) = 0.5 + 0.1 * t + 0.01 * i;
    CTileTensor c(*he);
    ttenc.encodeEncrypt(c, shape, d);
    dense.push_back(d);
    ctts.push_back(c);
  }
  // (t0 t1)(t2 t3) t4: three levels; three tensors: (t0 t1) t2, two levels.
  for (int n : {1, 2, 3, 4, 5}) {
    std::vector<CTileTensor> part(ctts.begin(), ctts.begin() + n);
    CTileTensor prod = FunctionEvaluator::multiplyMany(part);
    const int depth = static_cast<int>(std::ceil(std::log2(n)));
    EXPECT_EQ(prod.getChainIndex(), TOP - depth) << n;
    const DoubleTensor got = ttenc.decryptDecodeDouble(prod);
    for (int i = 0; i < got.size(); ++i) {
      double expected = 1;
      for (int t = 0; t < n; ++t)
        expected *= dense[t].at(i);
      EXPECT_NEAR(got.at(i), expected, 1e-12) << n << " " << i;
    }
  }
  // The left part is always the largest power of two below the count: with
  // t4 one level lower, the product still takes three levels below it only
  // if t4 joins last.
  std::vector<CTileTensor> lowered = ctts;
  lowered[4].reduceChainIndex();
  EXPECT_EQ(FunctionEvaluator::multiplyMany(lowered).getChainIndex(), TOP - 3);
  lowered[4].reduceChainIndex();
  lowered[4].reduceChainIndex();
  EXPECT_EQ(FunctionEvaluator::multiplyMany(lowered).getChainIndex(), TOP - 4);

  EXPECT_EQ(messageOf<std::invalid_argument>(
                [] { FunctionEvaluator::multiplyMany(std::vector<CTileTensor>{}); }),
            "Empty multiplicands vector");
  CTileTensor out(*he);
  EXPECT_THROW(FunctionEvaluator::multiplyMany(out, ctts, 2, 2), std::invalid_argument);
  EXPECT_THROW(FunctionEvaluator::multiplyMany(out, ctts, 0, 6), std::invalid_argument);
}

} // namespace
