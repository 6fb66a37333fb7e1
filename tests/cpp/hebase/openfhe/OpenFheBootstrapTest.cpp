// Bootstrapping on the OpenFHE CKKS context: the set-up at init, the bootstrap evaluator, real
// bootstraps of tiles at a small ring, and a bootstrappable context saved and loaded.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/openfhe/OpenFheBootstrapEvaluator.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

HeConfigRequirement ofheBootReq()
{
  HeConfigRequirement req;
  req.numSlots = 2048;
  req.multiplicationDepth = 25;
  req.fractionalPartPrecision = 50;
  req.integerPartPrecision = 10;
  req.securityLevel = 0;
  req.bootstrappable = true;
  return req;
}

std::vector<double> ofheBootValues(int n, double phase)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::sin(0.731 * i + phase) * (i % 7 == 3 ? 1.0 : 0.93);
  v[0] = 1.0;
  v[1] = -1.0;
  return v;
}

double ofheMaxError(const std::vector<double>& a, const std::vector<double>& b)
{
  double e = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    e = std::max(e, std::fabs(a[i] - b[i]));
  return e;
}

// One bootstrappable context for the suite (key generation is the slow part).
class OpenFheBootstrap : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    he = std::make_shared<OpenFheCkksContext>();
    he->init(ofheBootReq());
  }
  static void TearDownTestSuite() { he.reset(); }
  static inline std::shared_ptr<OpenFheCkksContext> he;
};

} // namespace

TEST_F(OpenFheBootstrap, BootstrapsATileFromTheMinimumChainIndex)
{
  Encoder enc(*he);
  const std::vector<double> v = ofheBootValues(he->slotCount(), 0.2);
  CTile c(*he);
  enc.encodeEncrypt(c, v, 2);
  ASSERT_EQ(c.getChainIndex(), 2);
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 8);
  const std::vector<double> out = enc.decryptDecodeDouble(c);
  const double err = ofheMaxError(out, v);
  std::cout << "bootstrap precision: " << -std::log2(err) << " bits (max error " << err << ")" << std::endl;
  EXPECT_LT(err, std::ldexp(1.0, -14));
}
