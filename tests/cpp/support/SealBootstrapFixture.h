#ifndef KESTROVA_TESTS_SUPPORT_SEALBOOTSTRAPFIXTURE_H_
#define KESTROVA_TESTS_SUPPORT_SEALBOOTSTRAPFIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace kestrova {

/// One insecure SEAL context per test program with 1024 slots, depth 20 and
/// 40/10 bits of precision (enough for the default bootstrap configuration),
/// without rotation or conjugation keys, and default bootstrap utilities on
/// it. The precision of standard output, which the utilities change, is
/// restored at the end.
class SealBootstrapFixture : public ::testing::Test
{
protected:
  static constexpr int SLOTS = 1024;
  inline static std::shared_ptr<SealCkksContext> he;
  inline static std::unique_ptr<SealBootstrapUtils> utils;
  inline static std::streamsize savedPrecision = 0;

  static void SetUpTestSuite()
  {
    savedPrecision = std::cout.precision();
    HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, 20, 40, 10);
    req.publicFunctions.setRotate(NO_ROTATIONS);
    req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
    he = std::make_shared<SealCkksContext>();
    he->init(req);
    utils = std::make_unique<SealBootstrapUtils>(*he, BootstrapConfig(), 0);
  }

  static void TearDownTestSuite()
  {
    utils.reset();
    he.reset();
    std::cout.precision(savedPrecision);
  }

  /// Encrypts the values at the chain index (-1: top).
  static CTile encrypt(const std::vector<double>& vals, int chainIndex = -1)
  {
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, vals, chainIndex);
    return c;
  }

  static std::vector<double> decrypt(const CTile& c)
  {
    return Encoder(*he).decryptDecodeDouble(c);
  }

  /// Largest slot error of c against f applied to the inputs.
  template <typename F>
  static double maxError(const CTile& c, const std::vector<double>& in, F f)
  {
    std::vector<double> out = decrypt(c);
    double worst = 0;
    for (size_t i = 0; i < in.size(); ++i)
      worst = std::max(worst, std::fabs(out[i] - f(in[i])));
    return worst;
  }
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_SEALBOOTSTRAPFIXTURE_H_
