// Shared fixture of the tile-tensor function-evaluator tests: a mockup
// tensor of four tiles (five unused slots in the last) and per-tile checks.

#ifndef KESTROVA_TESTS_MATH_TTFUNCTIONEVALUATORTESTUTILS_H_
#define KESTROVA_TESTS_MATH_TTFUNCTIONEVALUATORTESTUTILS_H_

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
#include "FunctionEvaluatorTestUtils.h"

namespace kestrova {
namespace fetest {

class TTFunctionEvaluatorTest : public MockupFixture
{
protected:
  static constexpr int TILES = 4;
  // The last tile holds five unused slots.
  static constexpr int N = TILES * SLOTS - 5;
  TTFunctionEvaluator tfe{*he};
  const FunctionEvaluator& fe = tfe.getFunctionEvaluator();
  TTEncoder ttenc{*he};
  DoubleTensor vals{std::vector<int>{N, 1}};
  CTileTensor src{*he};

  void SetUp() override
  {
    for (int i = 0; i < N; ++i)
      vals.at(i, 0) = 0.9 * std::sin(1.7 * i + 0.3);
    src = encryptVals(vals);
  }

  CTileTensor encryptVals(const DoubleTensor& v)
  {
    CTileTensor t(*he);
    ttenc.encodeEncrypt(t, TTShape(std::vector<int>{SLOTS, 1}), v);
    return t;
  }

  std::vector<double> flat(const CTileTensor& t)
  {
    std::vector<double> res;
    for (int i = 0; i < TILES; ++i) {
      const std::vector<double> v = values(t.getTileByFlatIndex(i));
      res.insert(res.end(), v.begin(), v.end());
    }
    return res;
  }

  /// The TT operation equals the tile operation on every tile, on the used
  /// slots, with the same chain index.
  void expectPerTile(const std::function<void(CTileTensor&)>& tt,
                     const std::function<void(CTile&)>& tile,
                     const std::string& what,
                     double tol = 0)
  {
    CTileTensor t = src;
    tt(t);
    ASSERT_EQ(t.getNumUsedTiles(), TILES);
    for (int i = 0; i < TILES; ++i) {
      CTile expected = src.getTileByFlatIndex(i);
      tile(expected);
      EXPECT_EQ(t.getTileByFlatIndex(i).getChainIndex(), expected.getChainIndex()) << what;
      const std::vector<double> got = values(t.getTileByFlatIndex(i)),
                                want = values(expected);
      for (int s = 0; s < SLOTS && i * SLOTS + s < N; ++s)
        EXPECT_NEAR(got[s], want[s], tol) << what << " tile " << i << " slot " << s;
    }
  }
};

} // namespace fetest
} // namespace kestrova

#endif // KESTROVA_TESTS_MATH_TTFUNCTIONEVALUATORTESTUTILS_H_
