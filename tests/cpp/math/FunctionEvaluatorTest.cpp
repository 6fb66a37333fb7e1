// Polynomial evaluation on ciphertext tiles by the four methods, against
// Horner's rule on the clear values of the mockup backend, with the depth
// read from the chain index after each call; the depth model; the
// bootstrap decisions; the chain-index simulation for encrypted
// coefficients.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/FunctionEvaluator.h"
#include "math/PatersonStockmeyerHe.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/FunctionEvaluatorTestUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::fetest;
using kestrova::mockuptest::countOf;

namespace {

const std::vector<EvalType> allTypes = {PATERSONSTOCKMAYER, EFFICIENT_POWERS,
                                        MIN_DEPTH, NUMERICAL_STABILITY};

std::string name(EvalType t)
{
  static const std::map<EvalType, std::string> names = {
      {PATERSONSTOCKMAYER, "PATERSONSTOCKMAYER"},
      {EFFICIENT_POWERS, "EFFICIENT_POWERS"},
      {MIN_DEPTH, "MIN_DEPTH"},
      {NUMERICAL_STABILITY, "NUMERICAL_STABILITY"}};
  return names.at(t);
}

const std::string zeroPolyMessage(const std::string& threshold)
{
  return "Can't evaluate a zero polynomial (all coefficients are smaller "
         "than " +
         threshold + ") to a CTile: the result will be a clear-text zero";
}

class FunctionEvaluatorTest : public MockupFixture
{
protected:
  FunctionEvaluator fe{*he};

  // Evaluates by the method in place and checks the value and the depth
  // against the model.
  void checkMethod(const std::vector<double>& coefs, EvalType type, const std::string& what)
  {
    CTile x = input();
    fe.polyEvalInPlace(x, coefs, type);
    expectPoly(x, coefs, what + " " + name(type));
    EXPECT_EQ(TOP - x.getChainIndex(), FunctionEvaluator::getPolyEvalMulDepth(coefs, type))
        << what << " " << name(type);
  }
};

TEST(FunctionEvaluatorDepthTest, Model)
{
  const std::vector<std::tuple<int, bool, int>> counts = {
      {4, false, 2}, {4, true, 3}, {1, false, 0}, {0, true, 0}, {5, false, 3}, {7, true, 3},
      {0, false, 0}, {-3, false, 0}};
  for (const auto& [n, normalized, depth] : counts)
    EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(n, normalized), depth)
        << n << " " << normalized;

  const std::vector<std::tuple<std::vector<double>, EvalType, int>> cases = {
      {{0, 0.5, 0, 0, 0.25}, MIN_DEPTH, 3},
      {{0, 0.5, 0, 0, 1}, MIN_DEPTH, 2},
      {{0, 0, 0, 1}, MIN_DEPTH, 2},
      {{0, 0, 0, 1}, EFFICIENT_POWERS, 2},
      {{0, 0, 0, 0.5, 1}, EFFICIENT_POWERS, 3},
      {{0, 0, 0, 0.5, 1}, MIN_DEPTH, 2},
      {{3}, MIN_DEPTH, 0},
      {{3, 1e-9}, EFFICIENT_POWERS, 0},
      {{0, 0.5}, MIN_DEPTH, 1},
      {{0, 2}, EFFICIENT_POWERS, 0},
      {{1, 1, 1}, EFFICIENT_POWERS, 1},
      {{1, 1, 0.5}, EFFICIENT_POWERS, 2},
      {{1, 0.5, 1}, EFFICIENT_POWERS, 1}};
  for (const auto& [coefs, type, depth] : cases)
    EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(coefs, type), depth)
        << name(type) << " " << ::testing::PrintToString(coefs);

  EXPECT_TRUE(HasSubstr(
      messageOf<assert_error>([] {
        FunctionEvaluator::getPolyEvalMulDepth({1, 2}, static_cast<EvalType>(7));
      }),
      "Assertion failed: type == PATERSONSTOCKMAYER"));
}

TEST_F(FunctionEvaluatorTest, RandomPolynomialsByAllMethods)
{
  std::mt19937 g(2024);
  for (int degree : {2, 3, 15, 27, 31, 63}) {
    const std::vector<double> coefs = randomPoly(degree, g);
    for (EvalType type : allTypes)
      checkMethod(coefs, type, "degree " + std::to_string(degree));
  }
}

TEST_F(FunctionEvaluatorTest, SpecialShapesByAllMethods)
{
  // Integral, sparse, even and odd polynomials, where the methods take their
  // other branches (integer scalars cost no level; powers of two; gcd > 1).
  const std::vector<std::vector<double>> polys = {
      {0, 0, 0, 0, 1},
      {0, 0, 0, 0, 0.5},
      {0, 0, 0, 2},
      {0.1, 0, 0, 0, 0, 0, -0.7},
      {1, 0, -2, 0, 3, 0, -0.25, 0, 0.125},
      {0, 1, 0, -0.5, 0, 0.25, 0, -0.125},
      {0, 1, -4},
      {0.5, 2, 0.3, -0.7},
      {-1, 0.25, 3, 0, 0, 1},
      {0.3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  for (const auto& coefs : polys)
    for (EvalType type : allTypes)
      checkMethod(coefs, type, ::testing::PrintToString(coefs));
}

TEST_F(FunctionEvaluatorTest, CopyingFormsLeaveTheInput)
{
  std::mt19937 g(7);
  const std::vector<double> coefs = randomPoly(9, g);
  for (EvalType type : allTypes) {
    const CTile x = input();
    CTile res(*he);
    fe.polyEval(res, x, coefs, type);
    expectPoly(res, coefs, "polyEval " + name(type));
    expectSlots(
        x, [](double v) { return v; }, [](double) { return 1; }, 0, "input kept");
    EXPECT_EQ(x.getChainIndex(), TOP);
  }

  // Paterson-Stockmeyer reads its input without changing it.
  CTile x = input();
  CTile res = fe.patersonStockmeyerPolyEval(x, coefs);
  expectPoly(res, coefs, "patersonStockmeyerPolyEval");
  expectSlots(
      x, [](double v) { return v; }, [](double) { return 1; }, 0, "PS input kept");

  // Composite evaluation: the first polynomial is applied first.
  const std::vector<double> p0 = {0.5, 0.25, 0, 0.125};
  const std::vector<double> p1 = {-0.1, 0, 0.75};
  CTile comp = input();
  fe.compositePolynomialEvaluationInPlace(comp, {p0, p1});
  expectSlots(
      comp, [&](double v) { return horner(p1, horner(p0, v)); },
      [](double) { return 1; }, 1e-12, "composite");
  CTile one(*he);
  fe.compositePolynomialEvaluation(one, x, {p0}, EFFICIENT_POWERS);
  expectPoly(one, p0, "composite of one");
  CTile none = input();
  fe.compositePolynomialEvaluationInPlace(none, {});
  expectSlots(
      none, [](double v) { return v; }, [](double) { return 1; }, 0, "no polynomial");
  EXPECT_EQ(none.getChainIndex(), TOP);
}

TEST_F(FunctionEvaluatorTest, ConstantsZeroPolynomialsAndTypes)
{
  // A constant is an encryption at the input's chain index.
  for (EvalType type : allTypes) {
    CTile x = input(30);
    fe.polyEvalInPlace(x, {5, 0}, type);
    EXPECT_EQ(x.getChainIndex(), 30) << name(type);
    expectSlots(
        x, [](double) { return 5; }, [](double) { return 1; }, 0, name(type));
  }

  const std::string eps8 = zeroPolyMessage("1e-08");
  EXPECT_EQ(messageOf<std::runtime_error>([] {
              FunctionEvaluator::polyEvalGetMaxExponent({1e-9, -1e-8, 0});
            }),
            eps8);
  EXPECT_EQ(messageOf<std::runtime_error>([] {
              FunctionEvaluator::getPolyEvalMulDepth(std::vector<double>{}, EFFICIENT_POWERS);
            }),
            eps8);
  for (EvalType type : {MIN_DEPTH, EFFICIENT_POWERS}) {
    CTile x = input();
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { fe.polyEvalInPlace(x, {1e-9, 0, -1e-8}, type); }),
              eps8)
        << name(type);
  }
  CTile x = input();
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { fe.polyEvalInPlace(x, {0, 0}, PATERSONSTOCKMAYER); }),
            zeroPolyMessage("1e-10"));

  // Three or more zero coefficients still go through the recursion.
  CTile zeros = input();
  fe.polyEvalInPlace(zeros, {0, 0, 0, 0}, PATERSONSTOCKMAYER);
  expectSlots(
      zeros, [](double) { return 0; }, [](double) { return 1; }, 1e-9, "PS zeros");

  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              fe.polyEvalInPlace(x, {1, 2}, static_cast<EvalType>(4));
            }),
            "Evaluation type not supported");
}

TEST_F(FunctionEvaluatorTest, PatersonStockmeyerDegreesAndPadding)
{
  PatersonStockmeyerHe ps(*he);
  const CTile x = input();
  // k = round(sqrt(n div 2)) and the least m with k(2^m - 1) >= n.
  const std::vector<std::tuple<int, int, int>> params = {
      {2, 1, 2}, {3, 1, 2}, {8, 2, 3}, {27, 4, 3}, {63, 6, 4}, {4, 1, 3}};
  for (const auto& [n, k, m] : params) {
    EXPECT_EQ(ps.sp0(x, n), m) << n;
    EXPECT_EQ(ps.getK(), k) << n;
  }

  // Exactly k(2^m - 1) with a top coefficient in [-m, -1] would divide by
  // zero; one more giant step pads the polynomial instead.
  const std::vector<std::vector<double>> exact = {
      {0.5, 0.25, 0.125, -1},
      {0.5, 0.25, 0.125, -2},
      {0.3, -0.2, 0.1, 0.7, -0.4, 0.2, 0.1, -0.3, 0.2, 0.1, 0.3, 0.2, -0.1,
       0.4, 0.1, 0.2, -0.3, 0.1, 0.2, 0.1, 0.3, -3},
      {0.5, 0.25, 0.125, -3},
      // A top coefficient within rounding of -1 or -2 divides by almost
      // zero (an error of 0.8 at -1 + 1e-12); it is padded as well.
      {0.3, 0.2, 0.1, -1 + 1e-12},
      {0.3, 0.2, 0.1, -2 - 1e-9}};
  for (const auto& coefs : exact)
    checkMethod(coefs, PATERSONSTOCKMAYER, ::testing::PrintToString(coefs));
  // Degree 3, top -1: the padding costs the same depth as degree 4..7.
  EXPECT_EQ(ps.sp0(x, 3, -1), 3);
  EXPECT_EQ(ps.sp0(x, 3, -3), 2);
  EXPECT_EQ(ps.sp0(x, 3, -1.5), 2);
  EXPECT_EQ(ps.sp0(x, 3, -0.99995), 3);
  EXPECT_EQ(ps.sp0(x, 3, -0.999), 2);

  // The offered Horner evaluation and the debug comparison.
  const std::vector<double> p = {0.5, -1, 0.25};
  CTile h = ps.horner(x, p);
  expectPoly(h, p, "horner");
  EXPECT_LE(ps.psAssertEquals(h, ps.sp(x, p), "sp against horner"), 1e-9);
}

TEST_F(FunctionEvaluatorTest, MonomialBuilders)
{
  he->startOperationCountTrack();
  // x^4 with coefficient 1: two squarings, no scalar product.
  CTile x = input();
  fe.polyEvalInPlace(x, {0, 0, 0, 0, 1}, MIN_DEPTH);
  EXPECT_EQ(countOf(*he, RunStats::SQUARE_RAW), 2);
  EXPECT_EQ(countOf(*he, RunStats::MULTIPLY_PLAIN_RAW), 0);
  EXPECT_EQ(countOf(*he, RunStats::MULTIPLY_RAW), 0);
  he->getRunStats()->resetAll();
  // 0.5 x^4: the scalar is applied to the cached x^4.
  x = input();
  fe.polyEvalInPlace(x, {0, 0, 0, 0, 0.5}, MIN_DEPTH);
  EXPECT_EQ(countOf(*he, RunStats::SQUARE_RAW), 2);
  EXPECT_EQ(countOf(*he, RunStats::MULTIPLY_PLAIN_RAW), 1);
  EXPECT_EQ(x.getChainIndex(), TOP - 3);
  he->getRunStats()->resetAll();

  // c x^6 = x^4 (c x^2) with x^2 from the cache: two squarings (x^2, x^4),
  // one scalar, one product; depth 3.
  std::vector<CTile> store(7, CTile(*he));
  store[1] = input();
  CTile m6 = fe.computeMonomial(6, store, 0.5);
  EXPECT_EQ(countOf(*he, RunStats::SQUARE_RAW), 2);
  EXPECT_EQ(countOf(*he, RunStats::MULTIPLY_RAW), 1);
  EXPECT_EQ(m6.getChainIndex(), TOP - 3);
  expectPoly(m6, {0, 0, 0, 0, 0, 0, 0.5}, "x^6");
  EXPECT_FALSE(store[4].isEmpty());
  EXPECT_TRUE(store[6].isEmpty()) << "only coefficient-1 powers are cached";
  // 2 x^3 = x^2 (2x).
  CTile m3 = fe.computeMonomial(3, store, 2);
  expectPoly(m3, {0, 0, 0, 2}, "2x^3");
  EXPECT_EQ(m3.getChainIndex(), TOP - 2);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { fe.computeMonomial(7, store, 1); }),
                        "Assertion failed: exp > 0 && exp < (int32_t)powersStore.size()"));
  std::vector<CTile> empty(3, CTile(*he));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { fe.computeMonomial(1, empty, 1); }),
                        "Assertion failed: !powersStore[1].isEmpty()"));
  he->getRunStats()->resetAll();

  // Efficient powers with x^5 and x^1 only: powers 2, 4 and 5 are built.
  std::vector<int> marks(6, 0);
  FunctionEvaluator::polyEvalPowerDeps(5, marks);
  EXPECT_EQ(marks, (std::vector<int>{0, 1, 1, 0, 1, 1}));
  x = input();
  fe.polyEvalInPlace(x, {0, 0.5, 0, 0, 0, 0.25}, EFFICIENT_POWERS);
  EXPECT_EQ(countOf(*he, RunStats::MULTIPLY_RAW), 3);
  expectPoly(x, {0, 0.5, 0, 0, 0, 0.25}, "x^5 and x");
}

TEST_F(FunctionEvaluatorTest, NumericalStabilityEdges)
{
  // 1e-70 x^2: the root 1e-35 is negligible, the result an encrypted 0 at
  // the input's chain index.
  CTile x = input(33);
  fe.polyEvalInPlace(x, {0, 0, 1e-70}, NUMERICAL_STABILITY);
  EXPECT_EQ(x.getChainIndex(), 33);
  expectSlots(
      x, [](double) { return 0; }, [](double) { return 1; }, 0, "1e-70 x^2");
  // 1e-40 x^2: the gcd 2 squares the input, then the degree-1 root 1e-40 is
  // refused.
  x = input();
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { fe.polyEvalInPlace(x, {0, 0, 1e-40}, NUMERICAL_STABILITY); }),
            "expRootOfCoef: 0.000000 smaller than epsilon: 0.000000");

  EXPECT_EQ(fe.findPolynomialDegreesGCD({1, 0, 2, 0, 4}), 2);
  EXPECT_EQ(fe.findPolynomialDegreesGCD({1, 0, 0, 3, 0, 0, 6}), 3);
  EXPECT_EQ(fe.findPolynomialDegreesGCD({1, 0, 2, 3}), 1);
  EXPECT_EQ(fe.findPolynomialDegreesGCD({4}), 1);
  EXPECT_EQ(fe.findPolynomialDegreesGCD({}), 1);

  // The monomial builder: c x^d as (|c|^(1/d) x)^d, sign restored.
  const CTile src = input();
  const std::vector<std::pair<double, int>> monomials = {
      {-4, 2}, {-8, 3}, {0.5, 4}, {3, 1}, {-0.25, 1}};
  for (const auto& [c, d] : monomials) {
    CTile res(*he);
    EXPECT_TRUE(fe.numericallyStableComputeMonomial(res, c, src, d, false, false, 0));
    std::vector<double> coefs(d + 1, 0);
    coefs[d] = c;
    expectPoly(res, coefs, "monomial");
  }
  // The last product left raw at the given chain index.
  CTile raw(*he);
  ASSERT_TRUE(fe.numericallyStableComputeMonomial(raw, 2, src, 2, true, true, 35));
  EXPECT_EQ(raw.getChainIndex(), 35);

  // A top coefficient whose root is free (1, or an integer like 64^(1/6))
  // leaves the top monomial one level above a lower monomial with a
  // fractional root of the same power depth; the sum must still form.
  std::mt19937 g(11);
  std::vector<double> monic15 = randomPoly(15, g), monic31 = randomPoly(31, g);
  monic15.back() = 1;
  monic31.back() = -1;
  const std::vector<std::vector<double>> freeTops = {
      {1, 0.5, 0.25, 0.1, 0.2, 0.3, -1},
      {1, 0.5, 0.25, 0.1, 0.2, 0.3, 64},
      {0.5, 0, 0.3, 0, 0.2, 0, 0.7, 0, 1},
      monic15,
      monic31};
  for (const auto& coefs : freeTops)
    checkMethod(coefs, NUMERICAL_STABILITY, "free top root, degree " +
                                                std::to_string(coefs.size() - 1));
}

TEST_F(FunctionEvaluatorTest, SavedPolynomialsGoByTheirRoots)
{
  PolyRootsSaver found;
  ASSERT_TRUE(FunctionEvaluator::findSavedPolynomial(found, {8, 12, 4}));
  ASSERT_EQ(found.getRoots().size(), 2u);
  EXPECT_EQ(found.getRoots()[0], std::complex<double>(-1, 0));
  EXPECT_EQ(found.getRoots()[1], std::complex<double>(-2, 0));
  EXPECT_EQ(found.getNormalizedCoefs(), (std::vector<double>{2, 3, 1}));
  EXPECT_FALSE(FunctionEvaluator::findSavedPolynomial(found, {8, 12, 5}));
  EXPECT_FALSE(FunctionEvaluator::findSavedPolynomial(found, {0, 0, 0}))
      << "a zero last coefficient never matches";

  he->startOperationCountTrack();
  CTile x = input();
  fe.polyEvalInPlace(x, {-8, 12, -4}, NUMERICAL_STABILITY);
  expectPoly(x, {-8, 12, -4}, "saved entry 1 times -4");
  // By roots: (x - 1)(x - 2) through the chain-index reducer, negated.
  EXPECT_EQ(countOf(*he, RunStats::MULTIPLY_RAW), 1);
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth({-8, 12, -4}, NUMERICAL_STABILITY),
            TOP - x.getChainIndex());
}

TEST_F(FunctionEvaluatorTest, CubicInDepthTwo)
{
  const std::vector<std::vector<double>> cubics = {
      {0.5, -1, 0.25, 2}, {0, 0, 0, -0.5}, {1, 0.3, 0, 0.7}, {0.2, 0, 0.1, 3}};
  for (const auto& coefs : cubics) {
    CTile x = input();
    FunctionEvaluator::deg3PolyEvalInPlace(x, coefs);
    expectPoly(x, coefs, "cubic " + ::testing::PrintToString(coefs));
    EXPECT_EQ(x.getChainIndex(), TOP - 2);
  }
  CTile x = input();
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { FunctionEvaluator::deg3PolyEvalInPlace(x, {1, 2, 3, 4, 5}); }),
            "Expecting polynomial of degree 3 or lower");
  for (const std::vector<double>& bad : {std::vector<double>{1, 2, 3, 0},
                                         std::vector<double>{1, 2, 3}}) {
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { FunctionEvaluator::deg3PolyEvalInPlace(x, bad); }),
              "Expecting non negligent coefficient for monom of degree 3");
  }
  EXPECT_EQ(x.getChainIndex(), TOP) << "refused before any change";
}

TEST_F(FunctionEvaluatorTest, ScalarChoiceAndCoefficientRewriting)
{
  CTile x = input();
  he->startOperationCountTrack();
  EXPECT_TRUE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(x, 1, false));
  EXPECT_EQ(mockuptest::totalCount(*he), 0) << "a factor 1 does nothing";
  EXPECT_TRUE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(x, 0, false));
  EXPECT_EQ(countOf(*he, RunStats::MULTIPLY_PLAIN_RAW), 1);
  EXPECT_EQ(x.getChainIndex(), TOP - 1);
  expectSlots(
      x, [](double) { return 0; }, [](double) { return 1; }, 0, "times 0");
  CTile y = input();
  EXPECT_FALSE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(y, 1e-9, true))
      << "a raw tiny product keeps its chain index";
  CTile z = input();
  EXPECT_TRUE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(z, 0.5, false));
  EXPECT_EQ(z.getChainIndex(), TOP - 1);

  std::vector<double> c = {1, 1, 1, 1};
  FunctionEvaluator::scalePolyInput(c, 2);
  EXPECT_EQ(c, (std::vector<double>{1, 2, 4, 8}));
  FunctionEvaluator::scalePolyRes(c, -0.5);
  EXPECT_EQ(c, (std::vector<double>{-0.5, -1, -2, -4}));
}

// ---------------------------------------------------------------------------
// Bootstrap decisions on a bootstrappable mockup context.

class FunctionEvaluatorBootstrapTest : public MockupFixture
{
protected:
  static constexpr int MIN_BS = 3;

  std::shared_ptr<MockupContext> bootstrappable(bool automatic)
  {
    HeConfigRequirement req = mockuptest::mockupRequirement(SLOTS, TOP, 30, true);
    req.automaticBootstrapping = automatic;
    req.bootstrapConfig->minChainIndexForBootstrapping = MIN_BS;
    req.bootstrapConfig->targetChainIndex = TOP;
    auto ctx = std::make_shared<MockupContext>();
    ctx->init(req);
    return ctx;
  }
};

TEST_F(FunctionEvaluatorBootstrapTest, NeedBootstrapTests)
{
  useContext(bootstrappable(false));
  {
    FunctionEvaluator fe(*he);
    CTile low = input(MIN_BS);
    EXPECT_FALSE(fe.polyEvalNeedBs(low, 8, true));
    EXPECT_FALSE(fe.polyEvalNeedBs(low, {1, 2, 3, 4, 5}, MIN_DEPTH));
  }
  useContext(bootstrappable(true));
  FunctionEvaluator fe(*he);
  // Below the minimum: the coefficient form answers false, the count form
  // true.
  CTile below = input(MIN_BS - 1);
  EXPECT_FALSE(fe.polyEvalNeedBs(below, {1, 2, 3}, MIN_DEPTH));
  EXPECT_TRUE(fe.polyEvalNeedBs(below, 2, false));
  // slack 2: depth 2 fits, depth 3 does not.
  CTile x = input(MIN_BS + 2);
  EXPECT_FALSE(fe.polyEvalNeedBs(x, 4, false));
  EXPECT_TRUE(fe.polyEvalNeedBs(x, 4, true));
  EXPECT_FALSE(fe.polyEvalNeedBs(x, {0, 0, 0, 1}, MIN_DEPTH));
  EXPECT_TRUE(fe.polyEvalNeedBs(x, {0, 0, 0, 0, 0.5}, MIN_DEPTH));
  // A slack above the number of coefficients answers false.
  CTile high = input(MIN_BS + 6);
  EXPECT_FALSE(fe.polyEvalNeedBs(high, {0, 0, 0, 0, 0.5}, MIN_DEPTH));
}

TEST_F(FunctionEvaluatorBootstrapTest, EvaluationBootstrapsExactlyWhenNeeded)
{
  useContext(bootstrappable(true));
  FunctionEvaluator fe(*he);
  he->startOperationCountTrack();
  std::mt19937 g(3);
  const std::vector<double> coefs = randomPoly(7, g);
  for (EvalType type : allTypes) {
    for (int ci = MIN_BS; ci <= MIN_BS + 7; ++ci) {
      he->getRunStats()->resetAll();
      CTile x = input(ci);
      const bool need = fe.polyEvalNeedBs(x, coefs, type);
      fe.polyEvalInPlace(x, coefs, type);
      const int bootstraps = countOf(*he, RunStats::BOOTSTRAP);
      EXPECT_EQ(bootstraps, need ? 1 : 0) << name(type) << " at " << ci;
      expectPoly(x, coefs, name(type) + " at " + std::to_string(ci));
      if (need) {
        EXPECT_EQ(x.getChainIndex(),
                  TOP - FunctionEvaluator::getPolyEvalMulDepth(coefs, type));
      }
    }
  }
}

TEST_F(FunctionEvaluatorBootstrapTest, BootstrapAhead)
{
  // Any bootstrappable context, automatic or not.
  useContext(bootstrappable(false));
  he->startOperationCountTrack();
  for (int ci = MIN_BS; ci <= MIN_BS + 4; ++ci) {
    he->getRunStats()->resetAll();
    CTile x = input(ci);
    FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(x, 2);
    const bool below = ci < MIN_BS + 2;
    EXPECT_EQ(countOf(*he, RunStats::BOOTSTRAP), below ? 1 : 0) << ci;
    EXPECT_EQ(x.getChainIndex(), below ? TOP : ci);
  }
  // Not bootstrappable: nothing happens.
  useContext(mockuptest::makeMockup(SLOTS, TOP));
  CTile x = input(0);
  FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(x, 5);
  EXPECT_EQ(x.getChainIndex(), 0);
}

// ---------------------------------------------------------------------------
// Encrypted coefficients.

TEST_F(FunctionEvaluatorTest, EncryptedCoefficients)
{
  const std::vector<double> c = {0.5, -0.25, 0.75, 0.125, -0.5};
  std::vector<CTile> coefs;
  for (double v : c)
    coefs.push_back(encrypt(std::vector<double>(SLOTS, v)));
  struct Case
  {
    int n;
    bool normalized;
    bool ignoreFree;
  };
  for (const Case& k : {Case{3, true, false}, Case{3, false, false}, Case{5, false, false},
                        Case{4, true, true}, Case{2, false, true}, Case{1, false, false},
                        Case{1, true, false}}) {
    std::vector<CTile> used(coefs.begin(), coefs.begin() + k.n);
    std::vector<double> expected(c.begin(), c.begin() + k.n);
    if (k.normalized)
      expected.push_back(1);
    if (k.ignoreFree)
      expected[0] = 0;
    const std::string what = "n " + std::to_string(k.n) + " normalized " +
                             std::to_string(k.normalized) + " ignoreFree " +
                             std::to_string(k.ignoreFree);
    CTile x = input();
    std::vector<int> cis;
    fe.polyEvalInPlace(x, used, cis, k.normalized, k.ignoreFree);
    expectPoly(x, expected, what);
    // The count model is exact but for a normalized power of two, where x^n
    // itself costs one level less than it allows for.
    const bool pow2 = k.normalized && (k.n & (k.n - 1)) == 0;
    EXPECT_EQ(TOP - x.getChainIndex(),
              FunctionEvaluator::getPolyEvalMulDepth(k.n, k.normalized) - (pow2 ? 1 : 0))
        << what;
    ASSERT_EQ(cis.size(), static_cast<size_t>(k.n)) << what;

    // The simulation gives the same chain indexes, and coefficients
    // encrypted there are met without lowering: the result is the same.
    if (k.n >= 2) {
      const std::vector<int> sim = FunctionEvaluator::polyEvalGetCoefsCI(
          TOP, k.n, k.normalized, k.ignoreFree, -1);
      for (int i = k.ignoreFree ? 1 : 0; i < k.n; ++i)
        EXPECT_EQ(sim[i], cis[i]) << what << " coefficient " << i;
      std::vector<CTile> placed;
      for (int i = 0; i < k.n; ++i)
        placed.push_back(encrypt(std::vector<double>(SLOTS, c[i]), sim[i]));
      CTile y = input();
      fe.polyEvalInPlace(y, placed, k.normalized, k.ignoreFree);
      expectPoly(y, expected, what + " at simulated chain indexes");
      EXPECT_EQ(y.getChainIndex(), x.getChainIndex());
    }
  }
  CTile x = input();
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                          fe.polyEvalInPlace(x, std::vector<CTile>{coefs[0]}, false, true);
                        }),
                        "Assertion failed: !ignoreFreeCoef"));
  EXPECT_THROW(fe.polyEvalInPlace(x, std::vector<CTile>{}), std::invalid_argument);
}

TEST(FunctionEvaluatorCoefsCITest, SimulationAndFloor)
{
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [] { FunctionEvaluator::polyEvalGetCoefsCI(5, 1, false, false, -1); }),
            "polyEvalGetCoefsCI() failed: \"numEncryptedCoefs\" should be at least "
            "2, but the received value is: 1");
  // Normalized 4 coefficients from chain index 5: x^4 lands at 3, where the
  // free coefficient meets it; coefficient 3 meets x (x^3 = x^2 (c3 x)) at
  // 5, coefficient 2 meets x^2 at 4, coefficient 1 meets x at 5.
  const std::vector<int> plain = FunctionEvaluator::polyEvalGetCoefsCI(5, 4, true, false, -1);
  EXPECT_EQ(plain, (std::vector<int>{3, 5, 4, 5}));
  const std::vector<int> raised = FunctionEvaluator::polyEvalGetCoefsCI(8, 8, true, false, -1);
  const std::vector<int> floored = FunctionEvaluator::polyEvalGetCoefsCI(8, 8, true, false, 5);
  for (size_t i = 0; i < raised.size(); ++i)
    EXPECT_EQ(floored[i], raised[i] <= 5 ? std::max(6, 7) : raised[i]) << i;
  // Input 5, floor 2: every entry at most 2 becomes 4.
  const std::vector<int> deep = FunctionEvaluator::polyEvalGetCoefsCI(5, 16, false, true, -1);
  const std::vector<int> deepFloored = FunctionEvaluator::polyEvalGetCoefsCI(5, 16, false, true, 2);
  bool anyBelow = false;
  for (size_t i = 0; i < deep.size(); ++i) {
    anyBelow = anyBelow || deep[i] <= 2;
    EXPECT_EQ(deepFloored[i], deep[i] <= 2 ? 4 : deep[i]) << i;
  }
  EXPECT_TRUE(anyBelow);
}

} // namespace
