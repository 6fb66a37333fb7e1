// Argmax over the slots of one ciphertext tile (tournament, threshold search,
// normalise-and-square) and one league round, on the mockup, against clear
// references computed here and the plaintext twins.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MinMaxEvaluator.h"
#include "math/PlainPolyApprox.h"
#include "math/SignOptimizer.h"
#include "math/TTShape.h"
#include "ArgmaxTestUtils.h"

namespace kestrova {
namespace {

using argmaxtest::ArgmaxFixture;
using argmaxtest::filled;
using argmaxtest::shapeOf;

// Runs the argmax routines of MinMaxEvaluator on encrypted mockup data and checks the decrypted
// indicators against values computed on plain doubles. Single-tile tests encrypt with tile, let
// the evaluator overwrite that tile and read it back with values. League tests build a tile tensor
// with league; leagueRound then turns that tensor into the maxima and writes the indicator to a
// second one. Chain indices read before and after a call measure the depth it used. N matches the
// 16 slots of the fixture's initial context.
constexpr int N = 16;

class ArgmaxTileTest : public ArgmaxFixture
{
protected:
  // Bound to the context that exists at construction and not rebuilt by useContext, so a test that
  // switches context has to use league, encrypt and decrypt instead of tile and values.
  Encoder enc{*he};

  CTile tile(const std::vector<double>& v)
  {
    CTile t(*he);
    enc.encodeEncrypt(t, v, -1);
    return t;
  }

  std::vector<double> values(const CTile& t) { return enc.decryptDecodeDouble(t); }

  /// A league of c candidates per league in W leagues, D opponents.
  CTileTensor league(int d, int c, int w, const std::vector<double>& v)
  {
    // Values are read in row-major order over (1, c, w), so candidate j of league k is v[j * w +
    // k]. A round needs d * c * w slots.
    TTShape shape = shapeOf({d, c, w}, {1, c, w});
    shape.getDim(0).setFullyDuplicated();
    return encrypt(shape, filled({1, c, w}, [&](int k) { return v[k]; }));
  }
};

TEST_F(ArgmaxTileTest, TournamentArgmaxAgainstThePlainTwin)
{
  std::vector<double> v(N);
  // 5 and 16 are coprime, so the values are a permutation of 0, 0.5, ..., 7.5 with the maximum at
  // i = 3. The smallest difference, 0.5, is 1/16 of the bound 8, well above the 2^-7 set by
  // useGap(7).
  for (int i = 0; i < N; ++i)
    v[i] = ((i * 5) % N) * 0.5;
  CTile t = tile(v);
  mm->tournamentArgmax(t, 8);
  const std::vector<double> got = values(t);
  DoubleTensor plain = filled({N, 1}, [&](int k) { return v[k]; });
  DoubleTensor maxOut;
  PlainPolyApprox::argmax(plain, maxOut, 0, mm->getGRep(), mm->getFRep(), 8);
  const int best = static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
  for (int i = 0; i < N; ++i) {
    EXPECT_NEAR(got[i], i == best ? 1 : 0, 1e-2) << i;
    // Tighter than the check against the exact indicator: the twin gets the same sign parameters,
    // so it shares the approximation error.
    EXPECT_NEAR(got[i], plain.at(i), 1e-6) << i;
  }
}

TEST_F(ArgmaxTileTest, TournamentArgmaxOfEqualValues)
{
  CTile t = tile(std::vector<double>(N, 0.25));
  // A full tie splits the indicator evenly, 1 / 16 = 0.0625 per slot, instead of picking a winner.
  mm->tournamentArgmax(t, 1);
  for (double x : values(t))
    EXPECT_NEAR(x, 1.0 / N, 1e-12);
}

TEST_F(ArgmaxTileTest, ApproxArgmaxWithoutIterationsTestsOneHalf)
{
  // Some value above 0.5: the threshold stays 0.5.
  std::vector<double> above = {0.75, 0.25, 0.625, 0.125};
  // Slots 0 and 2 (0.75 and 0.625) both pass, so without iterations the result is a threshold mask
  // that may hold several ones. The value closest to the threshold is still 0.125 away from it.
  above.resize(N, 0.0625);
  CTile a = tile(above);
  mm->approxArgmax(a, 0, 1);
  const std::vector<double> ga = values(a);
  for (int i = 0; i < N; ++i)
    EXPECT_NEAR(ga[i], above[i] > 0.5 ? 1 : 0, 1e-2) << i;
  // None above 0.5: the threshold drops to 0 and every positive value passes.
  std::vector<double> below = {0.375, 0.25};
  below.resize(N, 0.125);
  CTile b = tile(below);
  mm->approxArgmax(b, 0, 1);
  for (double x : values(b))
    EXPECT_NEAR(x, 1, 1e-2);
}

TEST_F(ArgmaxTileTest, ApproxArgmaxFindsTheMaximum)
{
  std::vector<double> v(N);
  // Distinct multiples of 3 / 16 below the bound 3; the maximum, 2.8125, is at i = 9 because 7 * 9
  // = 63 leaves 15 modulo 16.
  for (int i = 0; i < N; ++i)
    v[i] = ((i * 7) % N) * 3.0 / N;
  CTile t = tile(v);
  const int top = t.getChainIndex();
  mm->approxArgmax(t, 4, 3);
  const std::vector<double> got = values(t);
  const int best = static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
  for (int i = 0; i < N; ++i)
    EXPECT_NEAR(got[i], i == best ? 1 : 0, 1e-2) << i;
  // 2 (numIterations + 1) + 1 signs in sequence: far below one sign's depth
  // per evaluation would mean a skipped one.
  CTile one = tile(v);
  // Only the chain index of this probe matters, not its values; it is encrypted like t, so top is
  // its starting level too.
  fe->signInPlace(one, mm->getGRep(), mm->getFRep(), 1.0, false);
  const int signDepth = top - one.getChainIndex();
  // With 4 iterations the count is 2 * (4 + 1) + 1 = 11.
  EXPECT_GE(top - t.getChainIndex(), 11 * signDepth);
}

TEST_F(ArgmaxTileTest, ArgmaxNormalisesAndSquares)
{
  std::vector<double> v(N);
  // The range is -2 to 1.75. The rescale with bound 4 maps -2 to -2 / 64 + 1 / 32 = 0, so no entry
  // is negative and squaring keeps the order.
  for (int i = 0; i < N; ++i)
    v[i] = ((i * 3) % N) / 4.0 - 2;
  // No iteration: only the rescale.
  CTile t0 = tile(v);
  mm->argmax(t0, 5, 0, 4);
  const std::vector<double> g0 = values(t0);
  for (int i = 0; i < N; ++i)
    EXPECT_NEAR(g0[i], v[i] / (N * 4.0) + 0.5 / N, 1e-12);
  // Iterations against the same steps on doubles with the plaintext twin of
  // the inverse.
  CTile t = tile(v);
  mm->argmax(t, 8, 3, 4);
  std::vector<double> clear(N);
  for (int i = 0; i < N; ++i)
    clear[i] = v[i] / (N * 4.0) + 0.5 / N;
  for (int it = 0; it < 3; ++it) {
    double sum = 0;
    for (double x : clear)
      sum += x;
    // The first sum is -2 / 64 + 0.5 = 0.46875. Later sums are of squares of normalised entries,
    // so they stay positive and at most about 1.
    const double inv = PlainPolyApprox::inversePositiveWithoutScaling(sum, 8);
    for (double& x : clear)
      x = (x * inv) * (x * inv);
  }
  const std::vector<double> got = values(t);
  for (int i = 0; i < N; ++i)
    EXPECT_NEAR(got[i], clear[i], 1e-9) << i;
  const int best = static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
  // Only the position is checked, since three squarings are too few for a clean indicator: the two
  // largest entries start at ratio 15 / 14 and end at about (15 / 14)^8 = 1.74.
  EXPECT_EQ(std::max_element(got.begin(), got.begin() + N) - got.begin(), best);
}

TEST_F(ArgmaxTileTest, LeagueOfFourCandidates)
{
  CTileTensor src = league(4, 4, 1, {0.3, 0.9, 0.4, 0.1});
  const int top = src.getChainIndex();
  CTileTensor res(*he);
  int numCandidates = 4;
  // Four candidates by four duplicated copies fill the 16 slots, one per pair. The call updates
  // src and numCandidates, so top has to be read before it.
  mm->leagueRound(res, src, numCandidates, 0, 1, 2);
  EXPECT_EQ(numCandidates, 1);
  const DoubleTensor ind = decrypt(res);
  ASSERT_EQ(ind.getShape(), (std::vector<int>{1, 4, 1}));
  const std::vector<double> expected = {0, 1, 0, 0};
  for (int j = 0; j < 4; ++j)
    EXPECT_NEAR(ind.at(j), expected[j], 1e-2) << j;
  // The maximum at every position of the league: every slot of the tile.
  for (double x : enc.decryptDecodeDouble(src.getTileByFlatIndex(0)))
    EXPECT_NEAR(x, 0.9, 1e-2);
  // One comparison: at most one sign's depth plus the products.
  CTile probe(*he);
  enc.encodeEncrypt(probe, 0.5, -1);
  fe->signInPlace(probe, mm->getGRep(), mm->getFRep(), 1.0, true);
  const int signDepth = top - probe.getChainIndex();
  // Provided a sign is deeper than 6 levels, two signs in sequence would exceed this limit.
  EXPECT_LE(top - src.getChainIndex(), signDepth + 6);
}

TEST_F(ArgmaxTileTest, LeagueTieSharesTheIndicator)
{
  CTileTensor src = league(4, 4, 1, {0.5, 0.75, 0.75, 0.25});
  CTileTensor res(*he);
  int numCandidates = 4;
  mm->leagueRound(res, src, numCandidates, 0, 1, 2);
  const DoubleTensor ind = decrypt(res);
  // The indicator still sums to 1 with a tie at the top, so callers cannot rely on one entry being
  // near 1.
  const std::vector<double> expected = {0, 0.5, 0.5, 0};
  for (int j = 0; j < 4; ++j)
    EXPECT_NEAR(ind.at(j), expected[j], 1e-2) << j;
}

TEST_F(ArgmaxTileTest, SixteenLeaguesOfEight)
{
  // Has to precede any encryption, as it replaces the context, encoder and evaluators. The round
  // needs 8 * 8 * 16 = 1024 slots.
  useContext(1024);
  std::vector<double> v(128);
  for (int k = 0; k < 128; ++k)
    v[k] = ((k * 37) % 128) / 128.0;
  CTileTensor src = league(8, 8, 16, v);
  CTileTensor res(*he);
  int numCandidates = 128;
  mm->leagueRound(res, src, numCandidates, 0, 1, 2);
  EXPECT_EQ(numCandidates, 16);
  const TTShape& next = src.getShape();
  // The 16 winners become one league of 16, and the other 1024 / 16 = 64 slots per winner hold its
  // duplicates, ready for the next round.
  EXPECT_EQ(next.getTileSizes(), (std::vector<int>{64, 16, 1}));
  EXPECT_TRUE(next.getDim(0).isFullyDuplicated());
  EXPECT_EQ(next.getDim(1).getOriginalSize(), 16);
  // Survivor k sits at position k of the next league.
  const DoubleTensor maxima = decrypt(src);
  const DoubleTensor ind = decrypt(res);
  for (int k = 0; k < 16; ++k) {
    int best = 0;
    // League 0 holds 0, 80, 32, 112, 64, 16, 96, 48 over 128, so best is 3 and the maximum 0.875.
    // Members of a league differ by at least 16 / 128.
    for (int j = 1; j < 8; ++j)
      if (v[j * 16 + k] > v[best * 16 + k])
        best = j;
    EXPECT_NEAR(maxima.at(k), v[best * 16 + k], 1e-2) << "league " << k;
    for (int j = 0; j < 8; ++j)
      EXPECT_NEAR(ind.at(0, j, k), j == best ? 1 : 0, 1e-2) << "league " << k << " candidate " << j;
  }
}

TEST_F(ArgmaxTileTest, LeagueShapeChecks)
{
  const TTShape good = [] {
    TTShape s = shapeOf({2, 4, 2, 2}, {1, 1, 2, 2});
    s.getDim(1).setFullyDuplicated();
    return s;
  }();
  // Dimensions 1, 2, 3 in any order are continuous.
  EXPECT_NO_THROW(mm->validateLeague(good, 1, 2, 3));
  // (2, 4, 3): duplicated 2, league members 4, leagues 3.
  TTShape five = shapeOf({1, 1, 4, 2, 2}, {1, 1, 1, 2, 2});
  five.getDim(2).setFullyDuplicated();
  EXPECT_NO_THROW(mm->validateLeague(five, 2, 4, 3));
  try {
    // Dimension 4 does not exist in this four-dimensional shape, so the continuity check has to
    // come before any dimension is looked up.
    mm->validateLeague(good, 1, 2, 4);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid league shape: the three league dimensions must be continuous. The "
                 "received dimensions are: (1, 2, 4)");
  }
  struct Case
  {
    TTShape shape;
    std::string message;
  };
  // Each shape below breaks a single rule and meets the others, so the message does not depend on
  // the order of the checks.
  TTShape notDup = shapeOf({4, 4}, {4, 4});
  notDup.addDim(TTDim(1, 1));
  TTShape short3 = shapeOf({4, 4, 1}, {1, 3, 1});
  short3.getDim(0).setFullyDuplicated();
  for (const Case& c : {
           Case{notDup, "Invalid league shape: dimension 0 must be duplicated."},
           Case{short3,
                "Invalid league shape: the original size of the league non-duplicated dimension "
                "(dimension 1) must be equal to the tile size of this dimension."},
       }) {
    try {
      mm->validateLeague(c.shape, 0, 1, 2);
      // FAIL returns from the whole test, so the remaining cases are skipped too.
      FAIL() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Four leagues of four with four opponents need 64 slots.
  TTShape big = shapeOf({4, 4, 4}, {1, 4, 4});
  big.getDim(0).setFullyDuplicated();
  try {
    mm->validateLeague(big, 0, 1, 2);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid league shape: the values to perform a league on (dims 0, 1, 2) do not "
                 "fit in one CTile");
  }
  // The temporary pointer lives until the end of the full expression, which keeps the reference
  // valid during the call.
  EXPECT_THROW(mm->reshapeForNextLeague(*std::make_unique<CTileTensor>(*he), good, 1, 3, 2, 4),
               assert_error);
}

} // namespace
} // namespace kestrova
