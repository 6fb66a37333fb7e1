// Shared set-up of the maximum, argmax and sorting tests: a deep mockup
// context, a tile-tensor encoder, sign parameters chosen by SignOptimizer for
// the gap between the values, and clear references computed here.

#ifndef KESTROVA_TESTS_MATH_ARGMAXTESTUTILS_H_
#define KESTROVA_TESTS_MATH_ARGMAXTESTUTILS_H_

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/MinMaxEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "../hebase/mockup/MockupTestUtils.h"

namespace kestrova {
namespace argmaxtest {

/// A two- or three-dimensional tensor of the given sizes, element k in
/// row-major order equal to f(k).
inline DoubleTensor filled(const std::vector<int>& sizes, const std::function<double(int)>& f)
{
  DoubleTensor t(sizes);
  t.init(sizes, 0.0);
  std::vector<double> vals;
  int total = 1;
  for (int s : sizes)
    total *= s;
  for (int k = 0; k < total; ++k)
    vals.push_back(f(k));
  t.init(sizes, vals, false);
  return t;
}

/// A shape of the given tile sizes and original sizes.
inline TTShape shapeOf(const std::vector<int>& tileSizes, const std::vector<int>& origSizes)
{
  TTShape s(tileSizes);
  s.setOriginalSizes(origSizes);
  return s;
}

class ArgmaxFixture : public ::testing::Test
{
protected:
  static constexpr int DEPTH = 400;

  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(16, DEPTH);
  std::unique_ptr<TTEncoder> encoder = std::make_unique<TTEncoder>(*he);
  std::unique_ptr<FunctionEvaluator> fe = std::make_unique<FunctionEvaluator>(*he);
  std::unique_ptr<MinMaxEvaluator> mm;
  int savedThreads = 1;

  /// Whether the tests use the min-max evaluator (building it fills the
  /// sign-accuracy table, the slowest part of a test).
  virtual bool usesMinMax() const { return true; }

  void SetUp() override
  {
    savedThreads = omp_get_max_threads();
    omp_set_num_threads(2);
    if (usesMinMax()) {
      mm = std::make_unique<MinMaxEvaluator>(*he, *fe);
      useGap(7);
    }
  }

  void TearDown() override { omp_set_num_threads(savedThreads); }

  void useContext(int slots, int depth = DEPTH)
  {
    mm.reset();
    fe.reset();
    encoder.reset();
    he = mockuptest::makeMockup(slots, depth);
    encoder = std::make_unique<TTEncoder>(*he);
    fe = std::make_unique<FunctionEvaluator>(*he);
    if (usesMinMax()) {
      mm = std::make_unique<MinMaxEvaluator>(*he, *fe);
      useGap(7);
    }
  }

  /// Sign parameters that resolve differences of 2^-logGap of the input
  /// bound within 1e-3.
  void useGap(int logGap)
  {
    int g = -1, f = -1;
    mm->getSignOptimizer().optimizeGRepFRepForSign(g, f, logGap, 1e-3);
    ASSERT_GE(g, 0);
    mm->setSignParameters(g, f);
  }

  CTileTensor encrypt(const TTShape& shape, const DoubleTensor& vals)
  {
    CTileTensor res(*he);
    encoder->encodeEncrypt(res, shape, vals);
    return res;
  }

  DoubleTensor decrypt(const CTileTensor& c) { return encoder->decryptDecodeDouble(c); }

  void expectNear(const DoubleTensor& actual,
                  const DoubleTensor& expected,
                  double tol,
                  const std::string& what)
  {
    ASSERT_EQ(actual.getShape(), expected.getShape()) << what;
    for (int i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(actual.at(i), expected.at(i), tol) << what << " at flat " << i;
  }
};

} // namespace argmaxtest
} // namespace kestrova

#endif // KESTROVA_TESTS_MATH_ARGMAXTESTUTILS_H_
