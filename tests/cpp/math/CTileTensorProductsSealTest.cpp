// Matrix products of a diagonalized matrix under real CKKS encryption
// (SEAL_CKKS, 512 slots, insecure parameters for speed), against products of
// dense tensors computed here. An encrypted matrix leaves unrelinearized
// products, which the simulated backends accept anywhere but a real
// ciphertext must shed before any rotation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/ScopedInternalFlag.h"
#include "support/ShapeFixtures.h"

using namespace kestrova;

namespace {

constexpr int SLOTS = 512;

// A matrix of rows x cols with values in [-0.5, 0.5), and a trailing
// dimension of size 1.
DoubleTensor matrixWithTrailing(int rows, int cols, int seed)
{
  DoubleTensor t(std::vector<int>{rows, cols, 1});
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      t.at(i, j, 0) = ((seed + 37 * i + 101 * j) % 97) / 97.0 - 0.5;
  return t;
}

TEST(CTileTensorProductsSealTest, DiagonalizedMatrixTimesVector)
{
  auto he = HeContext::create("SEAL_CKKS",
                              HeConfigRequirement::insecure(SLOTS, 2, 40, 10));
  const TTEncoder encoder(*he);
  // t0 * t1 * r = 512 slots; t1 >= 4 has giant steps past the first.
  struct Case
  {
    int t0, t1, r, n0, n1;
  };
  for (const Case& c : std::vector<Case>{{4, 8, 16, 64, 24},
                                         {2, 16, 16, 32, 40},
                                         {8, 4, 16, 64, 20},
                                         {4, 2, 64, 16, 9}}) {
    const std::string what = "[(d)" + std::to_string(c.n0) + "/" +
                             std::to_string(c.t0) + ", " +
                             std::to_string(c.n1) + "/" +
                             std::to_string(c.t1) + ", 1/" +
                             std::to_string(c.r) + "]";
    const DoubleTensor a = matrixWithTrailing(c.n0, c.n1, 3);
    const DoubleTensor x = matrixWithTrailing(c.n0, 1, 11);
    TTShape ms = completeShape({c.n0, c.n1, 1}, {c.t0, c.t1, c.r});
    ms.setDiagonalized(true);
    const TTShape vs = completeShape({c.n0, 1}, {c.t0 * c.t1, c.r});

    // The oracle: x^T (1 x n0) times A (n0 x n1), by the dense product.
    DoubleTensor xt(std::vector<int>{1, c.n0});
    for (int i = 0; i < c.n0; ++i)
      xt.at(0, i) = x.at(i, 0, 0);
    DoubleTensor a2(std::vector<int>{c.n0, c.n1});
    for (int i = 0; i < c.n0; ++i)
      for (int j = 0; j < c.n1; ++j)
        a2.at(i, j) = a.at(i, j, 0);
    DoubleTensor expected;
    xt.getMatrixMultiply(a2, expected);

    PTileTensor pa(*he);
    encoder.encode(pa, ms, a);
    CTileTensor ca(*he);
    encoder.encrypt(ca, pa);
    CTileTensor cx(*he);
    DoubleTensor x2(std::vector<int>{c.n0, 1});
    for (int i = 0; i < c.n0; ++i)
      x2.at(i, 0) = x.at(i, 0, 0);
    encoder.encodeEncrypt(cx, vs, x2);

    for (bool gpuLoop : {false, true}) {
      ScopedInternalFlag flag("useGpuOptimizedDiagonalizedMatVecMul", gpuLoop);
      for (bool encrypted : {true, false}) {
        const std::string w = what + (gpuLoop ? ", second loop" : "") +
                              (encrypted ? ", encrypted" : ", plaintext") +
                              " matrix";
        CTileTensor res(*he);
        ASSERT_NO_THROW(res = encrypted ? cx.getMatrixMultiplication(ca, 0)
                                        : cx.getMatrixMultiplication(pa, 0))
            << w;
        // One multiplication level, as for the plaintext matrix.
        EXPECT_EQ(res.getChainIndex(), cx.getChainIndex() - 1) << w;
        const DoubleTensor got = encoder.decryptDecodeDouble(res);
        ASSERT_EQ(got.getShape(), (std::vector<int>{1, c.n1, 1})) << w;
        double worst = 0;
        for (int j = 0; j < c.n1; ++j)
          worst = std::max(worst, std::fabs(got.at(0, j, 0) - expected.at(0, j)));
        EXPECT_LE(worst, 1e-4) << w;
      }
    }
  }
}

} // namespace
