// The tile-tensor function evaluator on the mockup backend: each per-tile
// operation equals FunctionEvaluator on every tile, the tensor-level
// operations equal their clear forms.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/PlainPolyApprox.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"
#include "TTFunctionEvaluatorTestUtils.h"

namespace kestrova {
namespace {

using fetest::TTFunctionEvaluatorTest;

TEST_F(TTFunctionEvaluatorTest, PerTileOperationsEqualTheTileEvaluator)
{
  // Coefficients start with the free one, so this is 0.5x - x^2 + 0.25x^3 + 0.1x^4.
  const std::vector<double> p = {0, 0.5, -1, 0.25, 0.1};
  expectPerTile([&](CTileTensor& t) { tfe.polyEvalInPlace(t, p, EFFICIENT_POWERS); },
                [&](CTile& t) { fe.polyEvalInPlace(t, p, EFFICIENT_POWERS); }, "poly");
  expectPerTile([&](CTileTensor& t) { tfe.powInPlace(t, 5); },
                [&](CTile& t) { fe.powInPlace(t, 5); }, "pow");
  expectPerTile([&](CTileTensor& t) { tfe.signInPlace(t, 2, 1); },
                [&](CTile& t) { fe.signInPlace(t, 2, 1); }, "sign");
  // The components are applied from left to right, and the tile version spells this out. The last
  // argument must take effect once, on the final component only: signGiant gets false and signBaby
  // gets true.
  expectPerTile([&](CTileTensor& t) { tfe.signByGiantBabyCompositionInPlace(t, "g1_f3", true); },
                [&](CTile& t) {
                  fe.signGiant(t, 1, false);
                  fe.signBaby(t, 3, true);
                },
                "g1_f3");
  expectPerTile([&](CTileTensor& t) { tfe.sigmoid9InPlace(t); },
                [&](CTile& t) { fe.sigmoid9InPlace(t); }, "sigmoid9", 1e-12);
  expectPerTile([&](CTileTensor& t) { tfe.sigmoidInPlace(t, SIGMOID_DEGREE_7_POLYNOMIAL); },
                [&](CTile& t) { fe.sigmoid7InPlace(t); }, "sigmoid7", 1e-12);
  // relu scales by 1 / max(|minVal|, |maxVal|).
  expectPerTile([&](CTileTensor& t) { tfe.relu(t, -10, 4); },
                [&](CTile& t) { fe.reluBySign15(t, 10); }, "relu", 1e-12);
  // The tile version is given no composition string, so what it uses by itself has to agree with
  // the string passed on the tensor side.
  expectPerTile([&](CTileTensor& t) { tfe.geluBySigmoid(t, 2, "g3_g1_f3"); },
                [&](CTile& t) { fe.geluBySigmoid(t, 2); }, "gelu", 1e-12);
  // Square root on inputs in [0, 1].
  for (int i = 0; i < N; ++i)
    vals.at(i, 0) = std::fabs(vals.at(i, 0));
  // The fixture's src still holds the signed values, so it must be encrypted again from the
  // changed ones. This block comes last because the operations above are meant to see both signs.
  src = encryptVals(vals);
  expectPerTile([&](CTileTensor& t) { tfe.sqrt(t, 4); }, [&](CTile& t) { fe.sqrt(t, 4); },
                "sqrt");
}

TEST_F(TTFunctionEvaluatorTest, OneAndFourThreadsAgreeAndTileErrorsReachTheCaller)
{
  const int saved = omp_get_max_threads();
  std::vector<std::vector<double>> results;
  for (int threads : {1, 4}) {
    // The setting applies to the parallel regions that follow, here those inside the evaluator and
    // in the decoding. It belongs to the calling thread and not to the fixture, hence the saved
    // value that is put back after the loop.
    omp_set_num_threads(threads);
    CTileTensor t = src;
    tfe.signInPlace(t, 3, 2, 1, true);
    results.push_back(flat(t));
    // A bad index fails on every tile; the error reaches the caller.
    CTileTensor u = src;
    EXPECT_THROW(tfe.signByGiantBabyCompositionInPlace(u, "g2", false), std::runtime_error);
  }
  omp_set_num_threads(saved);
  // Exact equality is fair because each thread count performs the same arithmetic on the same
  // tiles, and only the distribution of the tiles differs.
  EXPECT_EQ(results[0], results[1]);
}

TEST_F(TTFunctionEvaluatorTest, PolynomialFreeCoefficientAndSigmoid3)
{
  struct Case
  {
    std::vector<double> coefs;
    double added;
  };
  for (const Case& c : {Case{{2.5, 1}, 2.5}, Case{{1e-11, 1}, 0}}) {
    CTileTensor t = src;
    tfe.polyEvalInPlace(t, c.coefs);
    // All TILES * SLOTS slots are looked at, not just the N used ones. A free coefficient of 2.5
    // must reach the used slots and leave the unused ones at 0, which simply adding it to whole
    // tiles would not do.
    const std::vector<double> got = flat(t);
    for (int i = 0; i < TILES * SLOTS; ++i)
      EXPECT_NEAR(got[i], i < N ? vals.at(i, 0) + c.added : 0, 1e-9) << i;
  }
  // An empty list of plain coefficients is an std::out_of_range, while the overload for encrypted
  // coefficients reports std::invalid_argument.
  EXPECT_THROW(tfe.polyEvalInPlace(src, std::vector<double>{}), std::out_of_range);

  CTileTensor s = src;
  const int ci = s.getChainIndex();
  tfe.sigmoid3InPlace(s);
  // Two levels is the whole price of this cubic, including the scaling of the input, so an
  // evaluation order that uses a third one fails here.
  EXPECT_EQ(ci - s.getChainIndex(), 2);
  const std::vector<double> got = flat(s);
  for (int i = 0; i < N; ++i) {
    // The input is scaled by 1/8 before the cubic. A value of 0.8 gives x = 0.1 and so 0.5 +
    // 0.120096 - 0.00081562, about 0.61928.
    const double x = vals.at(i, 0) * 0.125;
    EXPECT_NEAR(got[i], 0.5 + 1.20096 * x - 0.81562 * x * x * x, 1e-9);
  }
  try {
    // A type with no branch of its own must end in an assertion, whose text contains the failed
    // condition.
    tfe.sigmoidInPlace(s, static_cast<SigmoidType>(5));
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("false"), std::string::npos);
  }
}

TEST_F(TTFunctionEvaluatorTest, EncryptedCoefficientsAndUnpackedInputs)
{
  CTile c0 = encrypt(std::vector<double>(SLOTS, 0.5));
  CTile c1 = encrypt(std::vector<double>(SLOTS, -2));
  CTileTensor t = src;
  // With the last argument true the polynomial gets a leading term with coefficient 1 beyond the
  // given list: c0 and c1 alone give 0.5 - 2x, and the expected values add x^2. For x = 0.5 that
  // is 0.5 - 1 + 0.25 = -0.25.
  tfe.polyEvalInPlace(t, std::vector<CTile>{c0, c1}, true);
  const std::vector<double> got = flat(t);
  for (int i = 0; i < N; ++i) {
    const double x = vals.at(i, 0);
    EXPECT_NEAR(got[i], 0.5 - 2 * x + x * x, 1e-9);
  }
  EXPECT_THROW(tfe.polyEvalInPlace(t, std::vector<CTile>{}), std::invalid_argument);

  CTileTensor unpacked(*he);
  const std::vector<std::function<void(CTileTensor&)>> ops = {
      [&](CTileTensor& x) { tfe.polyEvalInPlace(x, {1.0, 2.0}); },
      [&](CTileTensor& x) { tfe.powInPlace(x, 2); },
      [&](CTileTensor& x) { tfe.sqrt(x, 2); },
      [&](CTileTensor& x) { tfe.signInPlace(x, 1, 1); },
      [&](CTileTensor& x) { tfe.sigmoid3InPlace(x); },
      [&](CTileTensor& x) { tfe.inversePositive(x, 0.5, 1.5, 3); }};
  // One unpacked tensor serves all the operations, since each of them must refuse it with the same
  // text before doing any work.
  for (const auto& op : ops) {
    try {
      op(unpacked);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "This tile tensor has not been packed");
    }
  }
}

TEST_F(TTFunctionEvaluatorTest, CompositionStrings)
{
  struct Case
  {
    std::string text;
    std::vector<std::tuple<std::string, int, int>> comps;
  };
  // Index 1 has depth 2 and index 3 has depth 3. In "g3x" the text after the index is ignored, and
  // an empty string is a valid composition without components.
  const Case cases[] = {{"g3_g3_f3", {{"g", 3, 3}, {"g", 3, 3}, {"f", 3, 3}}},
                        {"g1_f3", {{"g", 1, 2}, {"f", 3, 3}}},
                        {"g3x", {{"g", 3, 3}}},
                        {"", {}}};
  for (const Case& c : cases) {
    const auto got = TTFunctionEvaluator::getCompositionList(c.text);
    ASSERT_EQ(got.size(), c.comps.size()) << c.text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, std::get<0>(c.comps[i]));
      EXPECT_EQ(got[i].index, std::get<1>(c.comps[i]));
      EXPECT_EQ(got[i].depth, std::get<2>(c.comps[i]));
    }
  }
  // The message quotes the component that failed. Two underscores in a row, a leading one and a
  // trailing one each produce an empty component, and "g" fails because a name needs an index
  // after it.
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {"g3__f3", ""}, {"_g3", ""}, {"g", "g"}, {"g3_", ""}}) {
    try {
      TTFunctionEvaluator::getCompositionList(bad.first);
      FAIL() << bad.first;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "getCompositionList() failed: invalid component \"" + bad.second + "\"");
    }
  }
  try {
    CTileTensor t = src;
    // The message names the letter, not a malformed component, so "h3" passes the parser and is
    // refused only when a polynomial is picked for it.
    tfe.signByGiantBabyCompositionInPlace(t, "h3", false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "signByGiantBabyCompositionInPlace() failed: The given composition "
                           "string contains an unknown sign polynomial h");
  }
  // An empty composition changes nothing.
  CTileTensor t = src;
  tfe.signByGiantBabyCompositionInPlace(t, "", true);
  EXPECT_EQ(flat(t), flat(src));
  // compare of equal inputs is 0.5 on the used slots.
  const std::vector<double> eq = flat(tfe.compare(src, src, 2, 1, 2));
  for (int i = 0; i < N; ++i)
    EXPECT_NEAR(eq[i], 0.5, 1e-12);
}

TEST_F(TTFunctionEvaluatorTest, ProductChains)
{
  // Four tensors at chain index 5: (t0 t1)(t2 t3), two levels, not three.
  std::vector<CTileTensor> ts;
  for (int k = 0; k < 4; ++k) {
    CTileTensor t(*he);
    DoubleTensor v = vals;
    for (int i = 0; i < N; ++i)
      v.at(i, 0) += 0.1 * k;
    // The last argument puts all four tensors at chain index 5, so each has a partner at its own
    // level and the expected 3 is 5 less two levels.
    ttenc.encodeEncrypt(t, TTShape(std::vector<int>{SLOTS, 1}), v, 5);
    ts.push_back(t);
  }
  CTileTensor out(*he);
  tfe.multiplyMany(out, ts);
  EXPECT_EQ(out.getChainIndex(), 3);
  const std::vector<double> got = flat(out);
  for (int i = 0; i < N; ++i) {
    const double x = vals.at(i, 0);
    EXPECT_NEAR(got[i], x * (x + 0.1) * (x + 0.2) * (x + 0.3), 1e-9);
  }
  // One tensor: a copy.
  tfe.multiplyMany(out, {ts[2]});
  EXPECT_EQ(flat(out), flat(ts[2]));
  try {
    tfe.multiplyMany(out, {});
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("!cIToCTileTensor.empty()"), std::string::npos);
  }
  // Without automatic bootstrapping a plain product.
  CTileTensor a = ts[0];
  tfe.multiplyAndBootstrapIfNeeded(a, ts[1], 1);
  // One multiplication costs one level, from 5 to 4, and nothing raises the chain index again.
  EXPECT_EQ(a.getChainIndex(), 4);
}

// multiplyMany pairs equal chain indexes as soon as they meet (a binary
// counter), then multiplies what is left from the highest chain index down.
// The chain index of the product tells the order apart from a left-to-right
// chain; the values are checked against the product on doubles.
TEST_F(TTFunctionEvaluatorTest, ProductChainOrderByChainIndex)
{
  // The chain index the order of the Part gives, simulated on integers.
  auto expectedChainIndex = [](const std::vector<int>& cis) {
    // The keys are the chain indexes in descending order, so begin() is the highest; the mapped
    // zeros are not used.
    std::multimap<int, int, std::greater<int>> m;
    for (int k : cis) {
      m.emplace(k, 0);
      // Two factors at the same level are replaced by one a level lower, which may meet another
      // there, like a carry in binary addition. For {5, 4, 5} the second 5 pairs with the first to
      // give 4, that meets the waiting 4, and 3 remains.
      while (m.count(k) > 1) {
        m.erase(m.find(k));
        m.erase(m.find(k));
        m.emplace(--k, 0);
      }
    }
    // The remaining keys are all different. A product of unequal levels lands one below the lower
    // of them, so for {6, 2, 6, 6, 6} the four sixes carry down to 4, and 4 with 2 gives 1.
    while (m.size() > 1) {
      const int a = m.begin()->first;
      m.erase(m.begin());
      const int b = m.begin()->first;
      m.erase(m.begin());
      m.emplace(std::min(a, b) - 1, 0);
    }
    return m.begin()->first;
  };
  // The cases cover a pair split by another level, carries over several levels, a factor far below
  // the others, an odd factor left over and a single tensor. For {5, 4, 5} a left-to-right chain
  // would end at 2 instead of 3.
  const std::vector<std::vector<int>> cases = {
      {5, 4, 5}, {5, 5, 4}, {3, 5, 5, 4, 4}, {6, 2, 6, 6, 6}, {4, 4, 4}, {7}};
  for (const std::vector<int>& cis : cases) {
    std::vector<CTileTensor> ts;
    std::vector<double> expected(N, 1.0);
    for (std::size_t k = 0; k < cis.size(); ++k) {
      DoubleTensor v = vals;
      for (int i = 0; i < N; ++i) {
        // Each factor gets its own offset, so leaving one out or using one twice would change the
        // product.
        v.at(i, 0) = 0.5 + 0.1 * k + 0.2 * vals.at(i, 0);
        expected[i] *= v.at(i, 0);
      }
      CTileTensor t(*he);
      ttenc.encodeEncrypt(t, TTShape(std::vector<int>{SLOTS, 1}), v, cis[k]);
      ts.push_back(t);
    }
    CTileTensor out(*he);
    tfe.multiplyMany(out, ts);
    std::string what;
    for (int k : cis)
      what += std::to_string(k) + " ";
    EXPECT_EQ(out.getChainIndex(), expectedChainIndex(cis)) << what;
    const std::vector<double> got = flat(out);
    for (int i = 0; i < N; ++i)
      EXPECT_NEAR(got[i], expected[i], 1e-9) << what << i;
  }
}

// powerNorm against the same steps on doubles (power, sum over the
// dimension plus epsilon, the inverse iterations of inversePositive, the
// product) and against v^p / (sum v^p + epsilon) itself.
TEST_F(TTFunctionEvaluatorTest, PowerNormAgainstItsStepsOnDoubles)
{
  // The sum along dim of a rows x cols tensor, seen by every element.
  auto clear = [](const DoubleTensor& v, int dim, int power, int iterations, double eps,
                  double maxDen, bool exact) {
    // Powers are taken for the whole tensor first, since each element's sum needs the powers of
    // its entire row or column.
    const std::vector<int> s = v.getShape();
    DoubleTensor p = v, res = v;
    for (int i = 0; i < v.size(); ++i)
      p.at(i) = std::pow(v.at(i), power);
    for (int r = 0; r < s[0]; ++r)
      for (int c = 0; c < s[1]; ++c) {
        double sum = 0;
        for (int k = 0; k < s[dim]; ++k)
          sum += dim == 0 ? p.at(k, c) : p.at(r, k);
        const double d = sum + eps;
        double inv = 1 / d;
        // The exact form stays at 1 / d. The other form repeats the iterations, so the two results
        // separate an error in the steps from the error of the approximation.
        if (!exact) {
          // The denominator lies between eps and maxDen + eps, and the scale is 2 divided by the
          // sum of these bounds. With eps 0.001 and maxDen 8 it is 2 / 8.002, about 0.24994, which
          // keeps e strictly between -1 and 1 over that range; outside it the iteration may
          // diverge.
          const double sc = 2 / (eps + maxDen + eps);
          double e = 1 - sc * d, t = e;
          inv = e + 1;
          // The start value e + 1 counts as the first iteration, so one less is left for the loop.
          for (int k = 0; k < iterations - 1; ++k) {
            t = t * t;
            inv = inv * (t + 1);
          }
          // The loop approached 1 / (sc * d), and multiplying by sc turns that into 1 / d.
          inv *= sc;
        }
        res.at(r, c) = p.at(r, c) * inv;
      }
    return res;
  };
  struct Case
  {
    std::string what;
    std::vector<int> sizes, tiles;
    int dim, power;
    // This has to bound the sum along dim. In the case with 20 columns the values are at most
    // 0.95, so their sum is at most 19, below the 24 given there.
    double maxDen;
    bool unknownsFirst; // unused slots of src unknown on entry
  };
  // The number of tiles follows from the sizes: 20 columns in tiles of 8 take three tiles and 6
  // rows in tiles of 4 take two. There the sum must also cross tile borders, while the other rows
  // sum within a tile.
  const std::vector<Case> cases = {
      {"dim 1 inside a tile", {4, 6}, {4, 8}, 1, 1, 8, false},
      {"dim 0 inside a tile", {3, 8}, {4, 8}, 0, 2, 4, false},
      {"dim 1 over three tiles", {4, 20}, {4, 8}, 1, 1, 24, false},
      {"dim 0 over two tiles, power 3", {6, 5}, {4, 8}, 0, 3, 8, false},
      {"power 4, unknown unused slots on entry", {4, 6}, {4, 8}, 1, 4, 8, true},
  };
  const double eps = 1e-3;
  // Twenty iterations leave a relative error of e^(2^20). Even for a denominator of just 0.001
  // with maxDen 8, e is about 0.99975 and this power vanishes, which is what allows the tight
  // comparison with the exact quotient.
  const int iterations = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DoubleTensor v(c.sizes);
    for (int i = 0; i < v.size(); ++i)
      v.at(i) = 0.05 + 0.9 * std::fabs(std::sin(0.7 * i + 0.2));
    CTileTensor t(*he);
    ttenc.encodeEncrypt(t, TTShape(c.tiles), v);
    // Sizes 4 x 6 in tiles of 4 x 8 leave two unused columns. If their 0.25 were not cleared, each
    // sum would grow by 2 * 0.25^4, about 0.0078, far more than the tolerances below allow.
    if (c.unknownsFirst) {
      // Adds 0.25 to every slot, unused ones included, which become unknown.
      t.addScalar(0.25, false);
      for (int i = 0; i < v.size(); ++i)
        v.at(i) += 0.25;
    }
    tfe.powerNorm(t, c.dim, c.power, iterations, eps, c.maxDen);
    const DoubleTensor got = ttenc.decryptDecodeDouble(t);
    ASSERT_EQ(got.getShape(), c.sizes);
    const DoubleTensor steps = clear(v, c.dim, c.power, iterations, eps, c.maxDen, false);
    const DoubleTensor exact = clear(v, c.dim, c.power, iterations, eps, c.maxDen, true);
    for (int i = 0; i < v.size(); ++i) {
      // The comparison with the steps is the tight one, as both sides run the same iterations. The
      // exact quotient gets more room because the approximation itself enters there.
      EXPECT_NEAR(got.at(i), steps.at(i), 1e-9) << i;
      EXPECT_NEAR(got.at(i), exact.at(i), 1e-6) << i;
    }
    // The plaintext twin (powers of two only).
    if ((c.power & (c.power - 1)) == 0) {
      // The twin works in place, so it gets a copy. The bit test lets powers 1, 2 and 4 through
      // and skips 3, since 3 & 2 is not 0.
      DoubleTensor twin = v;
      PlainPolyApprox::powerNorm(twin, c.dim, c.power, iterations, eps, c.maxDen);
      for (int i = 0; i < v.size(); ++i)
        EXPECT_NEAR(got.at(i), twin.at(i), 1e-9) << i;
    }
  }

  // {1, 3}: about {0.25, 0.75}.
  DoubleTensor v(std::vector<int>{1, 2});
  v.at(0) = 1;
  v.at(1) = 3;
  CTileTensor t(*he);
  ttenc.encodeEncrypt(t, TTShape(std::vector<int>{4, 8}), v);
  tfe.powerNorm(t, 1, 1, 20, 1e-3, 8);
  const DoubleTensor got = ttenc.decryptDecodeDouble(t);
  // The denominator is 4.001, so the exact quotients are about 0.24994 and 0.74981, within the
  // tolerance of 0.25 and 0.75.
  EXPECT_NEAR(got.at(0), 0.25, 1e-3);
  EXPECT_NEAR(got.at(1), 0.75, 1e-3);

  // Power 0: every element 1 / (n + epsilon), n the used length of dim
  // (the unused slots of the tile do not count).
  DoubleTensor w(std::vector<int>{4, 6});
  for (int i = 0; i < w.size(); ++i)
    w.at(i) = 0.1 * (i + 1);
  ttenc.encodeEncrypt(t, TTShape(std::vector<int>{4, 8}), w);
  tfe.powerNorm(t, 1, 0, 20, 1e-3, 8);
  const DoubleTensor ones = ttenc.decryptDecodeDouble(t);
  // With 6 used columns the value is about 0.16664. Counting all 8 columns of the tile would give
  // about 0.12498, so the two cannot be confused.
  for (int i = 0; i < w.size(); ++i)
    EXPECT_NEAR(ones.at(i), 1 / (6 + 1e-3), 1e-6) << i;
}

TEST_F(TTFunctionEvaluatorTest, PowerNormRefusalsLeaveTheInputUnchanged)
{
  DoubleTensor v(std::vector<int>{4, 6});
  for (int i = 0; i < v.size(); ++i)
    v.at(i) = 0.1 * (i + 1);
  CTileTensor t(*he);
  ttenc.encodeEncrypt(t, TTShape(std::vector<int>{4, 8}), v);
  // Kept to show below that a refusal costs no level, which equal values alone would not reveal.
  const int ci = t.getChainIndex();
  struct Bad
  {
    std::string what;
    std::function<void(CTileTensor&)> op;
    std::string text; // empty: any std::exception
  };
  // A NaN compares false with everything, so a plain test for epsilon <= 0 would let it through;
  // its row demands the same refusal as 0 and negative values. The negative bound arrives in the
  // message as -2 + 0.001 = -1.999.
  const std::vector<Bad> bad = {
      {"epsilon 0", [&](CTileTensor& x) { tfe.powerNorm(x, 1, 1, 10, 0, 8); },
       "expecting small positive epsilon and got 0.000000"},
      {"negative epsilon", [&](CTileTensor& x) { tfe.powerNorm(x, 1, 1, 10, -0.5, 8); },
       "expecting small positive epsilon and got -0.500000"},
      {"NaN epsilon", [&](CTileTensor& x) { tfe.powerNorm(x, 1, 1, 10, std::nan(""), 8); },
       "expecting small positive epsilon and got nan"},
      {"no such dimension", [&](CTileTensor& x) { tfe.powerNorm(x, 2, 1, 10, 1e-3, 8); }, ""},
      {"negative power", [&](CTileTensor& x) { tfe.powerNorm(x, 1, -1, 10, 1e-3, 8); },
       "degree must be >= 0"},
      // The denominator's upper bound maxDenominator + epsilon is negative.
      {"negative bound", [&](CTileTensor& x) { tfe.powerNorm(x, 1, 1, 10, 1e-3, -2); },
       "inverse failed: \"upperBound\" must be strictly positive, while the given "
       "\"upperBound\" is -1.999000."},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    CTileTensor x = t;
    try {
      b.op(x);
      // A non-fatal failure instead of FAIL, so the checks for an unchanged tensor and the
      // remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      if (!b.text.empty()) {
        EXPECT_EQ(e.what(), b.text);
      }
    }
    // These checks come after the try block, so they hold for every row. Powers, sums and products
    // would change the tensor in steps, so the late refusals, such as that of the bound, must not
    // leave a half-finished result in x.
    EXPECT_EQ(x.getChainIndex(), ci);
    const DoubleTensor after = ttenc.decryptDecodeDouble(x);
    for (int i = 0; i < v.size(); ++i)
      EXPECT_EQ(after.at(i), v.at(i)) << i;
  }
  // The epsilon check comes first and names an std::invalid_argument.
  CTileTensor x = t;
  EXPECT_THROW(tfe.powerNorm(x, 1, 1, 10, 0, 8), std::invalid_argument);
}

} // namespace
} // namespace kestrova
