// A block product and a transposition under real CKKS encryption
// (SEAL_CKKS, 4096 slots, insecure parameters for speed), against products
// computed here.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MatrixEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

using namespace kestrova;

namespace {

TEST(MatrixEvaluatorSealLongTest, BlockProductAndTransposition)
{
  // y = 4096 / 256 = 16, so one tile holds sixteen 16 by 16 matrices and fills the slots exactly.
  const int slots = 4096, d = 16, y = slots / (d * d);
  auto he = HeContext::create("SEAL_CKKS",
                              HeConfigRequirement::insecure(slots, 4, 40, 10));
  DoubleTensor a(std::vector<int>{d, d, y}), b(std::vector<int>{d, d, y});
  // Fixed formulas give repeatable entries in [-0.5, 0.5).
  for (int i = 0; i < a.size(); ++i) {
    a.at(i) = ((i * 7919) % 1000) / 1000.0 - 0.5;
    b.at(i) = ((i * 104729 + 17) % 1000) / 1000.0 - 0.5;
  }
  TTShape shape({d, d, y});
  TTEncoder enc(*he);
  CTileTensor ca(*he), cb(*he), res(*he);
  enc.encodeEncrypt(ca, shape, a);
  enc.encodeEncrypt(cb, shape, b);
  MatrixEvaluator me(*he, std::vector<int>{d, d, y}, true);

  me.mult(ca, cb, res);
  // The product uses up three levels of the modulus chain, so inputs need at least that many left.
  EXPECT_EQ(res.getChainIndex(), ca.getChainIndex() - 3);
  const DoubleTensor prod = enc.decryptDecodeDouble(res);
  double worst = 0;
  // Blocks are independent: k is the same in both factors and in the result.
  for (int k = 0; k < y; ++k)
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < d; ++j) {
        double s = 0;
        for (int t = 0; t < d; ++t)
          s += a.at(i, t, k) * b.at(t, j, k);
        worst = std::max(worst, std::fabs(prod.at(i, j, k) - s));
      }
  // CKKS arithmetic is approximate, so the largest error is bounded instead of testing equality.
  EXPECT_LE(worst, 1e-3);

  // mult left ca usable as input here. res is reused, which is why the product was decrypted
  // first.
  me.transpose(ca, res);
  const DoubleTensor tr = enc.decryptDecodeDouble(res);
  worst = 0;
  for (int k = 0; k < y; ++k)
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < d; ++j)
        worst = std::max(worst, std::fabs(tr.at(j, i, k) - a.at(i, j, k)));
  EXPECT_LE(worst, 1e-3);
}

} // namespace
