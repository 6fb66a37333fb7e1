// The tile-tensor function evaluator on the mockup backend: each per-tile
// operation equals FunctionEvaluator on every tile, the tensor-level
// operations equal their clear forms.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"
#include "TTFunctionEvaluatorTestUtils.h"

namespace kestrova {
namespace {

using fetest::TTFunctionEvaluatorTest;

TEST_F(TTFunctionEvaluatorTest, PerTileOperationsEqualTheTileEvaluator)
{
  const std::vector<double> p = {0, 0.5, -1, 0.25, 0.1};
  expectPerTile([&](CTileTensor& t) { tfe.polyEvalInPlace(t, p, EFFICIENT_POWERS); },
                [&](CTile& t) { fe.polyEvalInPlace(t, p, EFFICIENT_POWERS); }, "poly");
  expectPerTile([&](CTileTensor& t) { tfe.powInPlace(t, 5); },
                [&](CTile& t) { fe.powInPlace(t, 5); }, "pow");
  expectPerTile([&](CTileTensor& t) { tfe.signInPlace(t, 2, 1); },
                [&](CTile& t) { fe.signInPlace(t, 2, 1); }, "sign");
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
  expectPerTile([&](CTileTensor& t) { tfe.geluBySigmoid(t, 2, "g3_g1_f3"); },
                [&](CTile& t) { fe.geluBySigmoid(t, 2); }, "gelu", 1e-12);
  // Square root on inputs in [0, 1].
  for (int i = 0; i < N; ++i)
    vals.at(i, 0) = std::fabs(vals.at(i, 0));
  src = encryptVals(vals);
  expectPerTile([&](CTileTensor& t) { tfe.sqrt(t, 4); }, [&](CTile& t) { fe.sqrt(t, 4); },
                "sqrt");
}

TEST_F(TTFunctionEvaluatorTest, OneAndFourThreadsAgreeAndTileErrorsReachTheCaller)
{
  const int saved = omp_get_max_threads();
  std::vector<std::vector<double>> results;
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    CTileTensor t = src;
    tfe.signInPlace(t, 3, 2, 1, true);
    results.push_back(flat(t));
    // A bad index fails on every tile; the error reaches the caller.
    CTileTensor u = src;
    EXPECT_THROW(tfe.signByGiantBabyCompositionInPlace(u, "g2", false), std::runtime_error);
  }
  omp_set_num_threads(saved);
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
    const std::vector<double> got = flat(t);
    for (int i = 0; i < TILES * SLOTS; ++i)
      EXPECT_NEAR(got[i], i < N ? vals.at(i, 0) + c.added : 0, 1e-9) << i;
  }
  EXPECT_THROW(tfe.polyEvalInPlace(src, std::vector<double>{}), std::out_of_range);

  CTileTensor s = src;
  const int ci = s.getChainIndex();
  tfe.sigmoid3InPlace(s);
  EXPECT_EQ(ci - s.getChainIndex(), 2);
  const std::vector<double> got = flat(s);
  for (int i = 0; i < N; ++i) {
    const double x = vals.at(i, 0) * 0.125;
    EXPECT_NEAR(got[i], 0.5 + 1.20096 * x - 0.81562 * x * x * x, 1e-9);
  }
  try {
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
  EXPECT_EQ(a.getChainIndex(), 4);
}

} // namespace
} // namespace kestrova
