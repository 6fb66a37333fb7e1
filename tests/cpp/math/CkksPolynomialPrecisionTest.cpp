// A polynomial evaluation (the degree-7 sigmoid: products, products by
// constants and sums at several chain indexes) keeps, on every CKKS backend,
// at least the precision of a plain product of its depth: its operands meet
// at one scale. The oracle is the same evaluation on the mockup, in the clear.

#include <gtest/gtest.h>

#include "support/MaxDiff.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/FunctionEvaluator.h"

using namespace kestrova;

namespace {

struct Case
{
  const char* backend;
  int slots;
};

std::string caseName(const testing::TestParamInfo<Case>& info)
{
  const std::string backend = info.param.backend;
  return backend.substr(0, backend.find('_')) + "_" +
         std::to_string(info.param.slots);
}

class CkksPolynomialPrecisionTest : public testing::TestWithParam<Case>
{
};

// The degree-7 sigmoid on the values, on the context.
std::vector<double> sigmoidOn(const HeContext& he, const std::vector<double>& x)
{
  Encoder enc(he);
  CTile c(he), r(he);
  enc.encodeEncrypt(c, x);
  FunctionEvaluator(he).sigmoid(r, c, SIGMOID_DEGREE_7_POLYNOMIAL);
  return enc.decryptDecodeDouble(r);
}

TEST_P(CkksPolynomialPrecisionTest, SigmoidKeepsThePrecisionOfItsProducts)
{
  const int n = GetParam().slots;
  const HeConfigRequirement req = HeConfigRequirement::insecure(n, 6, 40, 10);
  std::shared_ptr<HeContext> he = HeContext::create(GetParam().backend, req);
  MockupContext clear;
  clear.init(req);
  std::vector<double> x(n), cube(n);
  for (int i = 0; i < n; ++i) {
    x[i] = 8.0 * i / n - 4.0;
    cube[i] = x[i] * x[i] * x[i];
  }
  // x^3: the two products of one road to the sigmoid's depth.
  Encoder enc(*he);
  CTile c(*he), xx(*he);
  enc.encodeEncrypt(c, x);
  enc.encodeEncrypt(xx, x);
  c.square();
  c.multiply(xx);
  const double products = -std::log2(maxDiff(enc.decryptDecodeDouble(c), cube));
  const double sigmoid =
      -std::log2(maxDiff(sigmoidOn(*he, x), sigmoidOn(clear, x)));
  EXPECT_GE(sigmoid, products - 1) << "products " << products;
}

INSTANTIATE_TEST_SUITE_P(Backends,
                         CkksPolynomialPrecisionTest,
                         testing::Values(Case{"SEAL_CKKS", 1024},
                                         Case{"OpenFHE_CKKS", 1024},
                                         Case{"Lattigo_CKKS", 1024},
                                         Case{"SEAL_CKKS", 4096},
                                         Case{"OpenFHE_CKKS", 4096},
                                         Case{"Lattigo_CKKS", 4096}),
                         caseName);

} // namespace
