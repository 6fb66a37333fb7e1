// The maximum over a tile-tensor dimension under real CKKS encryption
// (SEAL_CKKS, insecure, 1024 slots): four values per line, against the clear
// maximum and argmax.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/MinMaxEvaluator.h"
#include "math/PlainPolyApprox.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace kestrova {
namespace {

TEST(MaxOverDimSealLongTest, FourValuesPerLine)
{
  const int slots = 1024, lines = slots / 4;
  std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, 34, 40, 10));
  TTEncoder encoder(*he);
  FunctionEvaluator fe(*he);
  MinMaxEvaluator mm(*he, fe);
  mm.setSignParameters(3, 1);
  const std::vector<double> base = {5, 1, 7, 3};
  DoubleTensor vals(std::vector<int>{4, lines});
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < lines; ++c)
      vals.at(r, c) = base[(r + c) % 4];
  TTShape shape(std::vector<int>{4, lines});
  CTileTensor src(*he);
  encoder.encodeEncrypt(src, shape, vals);
  CTileTensor ind(*he);
  mm.maxOverDim(src, ind, 0, 8, 0);
  const DoubleTensor mx = encoder.decryptDecodeDouble(src);
  const DoubleTensor in = encoder.decryptDecodeDouble(ind);
  // The clear form of the same tournament (the approximated sign on
  // doubles), of the values divided by maxDiff.
  DoubleTensor plain = vals, plainMax;
  PlainPolyApprox::argmax(plain, plainMax, 0, 3, 1, 8);
  for (int c = 0; c < lines; ++c) {
    EXPECT_NEAR(mx.at(0, c), 8 * plainMax.at(0, c), 1e-2) << "line " << c;
    EXPECT_NEAR(mx.at(0, c), 7, 1e-2 * 8) << "line " << c;
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(in.at(r, c), base[(r + c) % 4] == 7 ? 1 : 0, 1e-2) << r << ", " << c;
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(in.at(r, c), plain.at(r, c), 1e-2) << r << ", " << c;
  }
}

} // namespace
} // namespace kestrova
