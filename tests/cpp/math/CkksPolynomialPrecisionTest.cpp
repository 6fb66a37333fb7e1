// A polynomial evaluation (the degree-7 sigmoid: products, products by
// constants and sums at several chain indexes) keeps, on every CKKS backend,
// at least the precision of a plain product of its depth: its operands meet
// at one scale. The oracle is the same evaluation on the mockup, in the clear.
// A cubic of a product not relinearized computes as of the product
// relinearized.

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

// A cubic in depth two of a product not relinearized (3 polynomials, not yet
// rescaled) computes what it computes of the same product relinearized: the
// input is relinearized first (Lattigo_CKKS refused the square of it).
TEST_P(CkksPolynomialPrecisionTest, CubicOfAProductNotRelinearizedAsOfARelinearizedOne)
{
  const int n = GetParam().slots;
  std::shared_ptr<HeContext> he =
      HeContext::create(GetParam().backend, HeConfigRequirement::insecure(n, 6, 40, 10));
  Encoder enc(*he);
  std::vector<double> a(n), b(n);
  for (int i = 0; i < n; ++i) {
    a[i] = 2.0 * i / n - 1.0;
    b[i] = std::cos(i);
  }
  const std::vector<std::vector<double>> cubics = {
      {0.5, 1.0380859375, 0, -0.66357421875}, // the sign's giant step
      {0.25, -1, 0.5, 2}};                    // whole coefficients, taken without a rescale
  for (const std::vector<double>& c : cubics) {
    std::vector<double> want(n);
    for (int i = 0; i < n; ++i) {
      const double v = a[i] * b[i];
      want[i] = ((c[3] * v + c[2]) * v + c[1]) * v + c[0];
    }
    CTile raw(*he), other(*he);
    enc.encodeEncrypt(raw, a);
    enc.encodeEncrypt(other, b);
    raw.multiplyRaw(other);
    CTile relinearized = raw;
    relinearized.relinearize();
    FunctionEvaluator::deg3PolyEvalInPlace(raw, c);
    FunctionEvaluator::deg3PolyEvalInPlace(relinearized, c);
    const double rawBits = -std::log2(maxDiff(enc.decryptDecodeDouble(raw), want));
    const double relinearizedBits =
        -std::log2(maxDiff(enc.decryptDecodeDouble(relinearized), want));
    // The same product, relinearized once: the two agree to the bit (measured
    // over 200 runs), and keep 23.6 bits at least (at 4,096 slots; 25.7 at
    // 1,024).
    EXPECT_GE(rawBits, relinearizedBits - 1) << c[3];
    EXPECT_GE(rawBits, 22) << c[3];
    EXPECT_EQ(raw.getChainIndex(), relinearized.getChainIndex()) << c[3];
  }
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
