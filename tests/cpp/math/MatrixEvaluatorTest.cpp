// Encrypted matrix products and transpositions on the mockup: the diagonal
// masks, the two transforms, the mask caches, block products against
// products computed here, chain indexes and refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/RunStats.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MatrixEvaluator.h"
#include "math/TTShape.h"
#include "support/MockupTileTensorFixture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

using Block = std::vector<std::vector<double>>;
using Diags = std::vector<MatrixEvaluator::Diagonal>;

// Row-major product of two dense matrices given as nested vectors.
Block matmul(const Block& a, const Block& b)
{
  // Takes b's row count as the shared dimension, so b must not be empty and each row of a needs at
  // least b.size() entries. The zero fill matters because the loops only add.
  Block c(a.size(), std::vector<double>(b[0].size(), 0.0));
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b[0].size(); ++j)
      for (size_t k = 0; k < b.size(); ++k)
        c[i][j] += a[i][k] * b[k][j];
  return c;
}

// Deterministic values in [-2, 2) that differ from entry to entry.
Block pseudoRandom(int rows, int cols, unsigned seed)
{
  Block m(rows, std::vector<double>(cols));
  unsigned s = seed;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      // Unsigned arithmetic wraps on overflow, which is well defined, so one seed gives the same
      // matrix on each run. The shift drops the low bits, which repeat quickly in a generator of
      // this kind. The remainder 0 to 3999 becomes -2.0 to 1.999.
      s = s * 1103515245u + 12345u;
      m[i][j] = ((s >> 8) % 4000) / 1000.0 - 2.0;
    }
  return m;
}

// batch[b] is the b-th matrix; a DoubleTensor [rows, cols, batches].
DoubleTensor toTensor(const std::vector<Block>& batch)
{
  // The sizes come from the first matrix alone, so the batch must not be empty and its matrices
  // must share one size.
  const int rows = batch[0].size();
  const int cols = batch[0][0].size();
  DoubleTensor t(std::vector<int>{rows, cols, static_cast<int>(batch.size())});
  for (size_t b = 0; b < batch.size(); ++b)
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j)
        t.at(i, j, static_cast<int>(b)) = batch[b][i][j];
  return t;
}

// Compares the mask exactly, without a tolerance, since the expected masks hold only 0 and 1. The
// index is compared as stored, so -1 and 3 count as different even where both name the same cyclic
// rotation of 4 slots.
void expectDiag(const MatrixEvaluator::Diagonal& diag,
                int index,
                const std::vector<double>& values,
                const std::string& what)
{
  EXPECT_EQ(diag.index, index) << what;
  EXPECT_EQ(diag.values, values) << what << " index " << index;
}

// Adds contexts with full rotation keys and conversions between nested vectors and block tiles.
// The helpers work on the fixture's current context, so a tile has to be made after the context it
// is meant for.
class MatrixEvaluatorTest : public MockupTileTensorFixture
{
protected:
  // A context with a rotation key for every offset, so that every rotation
  // counts once.
  void useContextAllRotations(int slots, int depth)
  {
    HeConfigRequirement req = mockuptest::mockupRequirement(slots, depth);
    std::vector<int> steps;
    // Offset 0 needs no key. With 16 slots the steps are 1 to 15, and a rotation by -2 is the same
    // cyclic move as one by 14.
    for (int r = 1; r < slots; ++r)
      steps.push_back(r);
    // The rotation settings have to be in the requirement before init receives it.
    req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
    req.publicFunctions.setRotationSteps(steps);
    auto ctx = std::make_shared<MockupContext>();
    ctx->init(req);
    he = ctx;
    // The encoder is built from *he, so it is made anew once he points to the new context.
    encoder = std::make_unique<TTEncoder>(*he);
  }

  // A block tile of d x d blocks for y batch positions: element (i, j) of
  // batch position b in slot (i*d + j)*y + b.
  CTile blockTile(const std::vector<Block>& batch, int chainIndex = -1)
  {
    // The batch position varies fastest: with d = 2 and y = 2, element (1, 0) of batch 1 goes to
    // slot (1*2 + 0)*2 + 1 = 5. The context needs at least d*d*y slots.
    const int d = batch[0].size();
    const int y = batch.size();
    std::vector<double> slots(d * d * y, 0.0);
    for (int b = 0; b < y; ++b)
      for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j)
          slots[(i * d + j) * y + b] = batch[b][i][j];
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, slots, chainIndex);
    return c;
  }

  // Reads slots in the layout blockTile writes. Slots from d*d*y onward are not looked at, so a
  // test that cares about them must compare them itself.
  void expectBlock(const CTile& c,
                   const std::vector<Block>& expected,
                   const std::string& what)
  {
    const std::vector<double> slots = Encoder(*he).decryptDecodeDouble(c);
    const int d = expected[0].size();
    const int y = expected.size();
    for (int b = 0; b < y; ++b)
      for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j)
          EXPECT_NEAR(slots[(i * d + j) * y + b], expected[b][i][j], 1e-6)
              << what << " batch " << b << " (" << i << ", " << j << ")";
  }

  // The tensor is [rows, cols, batches], so tileSizes must list three sizes in that order, as {d,
  // d, y}. Matrices larger than d are split over several tiles.
  CTileTensor encryptMatrices(const std::vector<Block>& batch,
                              const std::vector<int>& tileSizes)
  {
    const DoubleTensor t = toTensor(batch);
    return encrypt(completeShape(t.getShape(), tileSizes), t);
  }
};

const Block kA = {{1, 2}, {3, 4}};
const Block kB = {{5, 6}, {7, 8}};

TEST_F(MatrixEvaluatorTest, MasksOfBlocksOfTwoAndThree)
{
  useContext(4, 4);
  MatrixEvaluator me(*he, 2);
  const Diags sigma = me.getSigmaDiags();
  ASSERT_EQ(sigma.size(), 3u);
  // An index is the source slot minus the target slot, and the mask marks the targets. Sigma turns
  // row i left by i, so for d = 2 slot 3 takes slot 2 (index -1), slot 2 takes slot 3 (index 1),
  // and slots 0 and 1 stay.
  expectDiag(sigma[0], -1, {0, 0, 0, 1}, "sigma");
  expectDiag(sigma[1], 0, {1, 1, 0, 0}, "sigma");
  expectDiag(sigma[2], 1, {0, 0, 1, 0}, "sigma");
  const Diags tau = me.getTauDiags();
  ASSERT_EQ(tau.size(), 2u);
  expectDiag(tau[0], 0, {1, 0, 1, 0}, "tau");
  // Tau turns column j up by j. Slot 1 takes slot 3 (offset 2) and slot 3 takes slot 1 (offset
  // -2). In 4 slots these are the same rotation, so one diagonal serves both.
  expectDiag(tau[1], 2, {0, 1, 0, 1}, "tau");
  const Diags tr = me.getTransposeDiags();
  ASSERT_EQ(tr.size(), 3u);
  expectDiag(tr[0], -1, {0, 0, 1, 0}, "transpose");
  expectDiag(tr[1], 0, {1, 0, 0, 1}, "transpose");
  expectDiag(tr[2], 1, {0, 1, 0, 0}, "transpose");
  const std::vector<Diags> phi = me.buildPhiPowerDiags();
  ASSERT_EQ(phi.size(), 2u);
  // The zeroth power moves nothing, so its list stays empty and the list's position equals the
  // power k.
  EXPECT_TRUE(phi[0].empty());
  ASSERT_EQ(phi[1].size(), 2u);
  expectDiag(phi[1][0], 1, {1, 0, 1, 0}, "phi");
  // Phi turns each row left by one. Slots 1 and 3 wrap round to slots 0 and 2, an offset of -1
  // that is listed here as 3, unlike the wrapped offset of sigma, which keeps its sign.
  expectDiag(phi[1][1], 3, {0, 1, 0, 1}, "phi");

  useContext(16, 4);
  // The last argument decides whether the transpose diagonals are built; with false the list is
  // empty.
  MatrixEvaluator me3(*he, std::vector<int>{4, 4, 1}, false);
  EXPECT_TRUE(me3.getTransposeDiags().empty());
  useContext(16, 4);
  MatrixEvaluator d3(*he, std::vector<int>{3, 3, 1}, true);
  const Diags sigma3 = d3.getSigmaDiags();
  ASSERT_EQ(sigma3.size(), 5u);
  // The masks have d*d*y = 9 entries here although the context has 16 slots.
  std::vector<double> minus2(9, 0.0), plus2(9, 0.0);
  // In row 1, element (1, 2) at slot 5 takes (1, 0) at slot 3, offset -2. In row 2, element (2, 0)
  // at slot 6 takes (2, 2) at slot 8, offset 2.
  minus2[5] = 1;
  plus2[6] = 1;
  expectDiag(sigma3[0], -2, minus2, "sigma d=3");
  expectDiag(sigma3[4], 2, plus2, "sigma d=3");
  // Transposing moves element (i, j) by 2(j - i) slots for d = 3, so the offsets are -4, -2, 0, 2
  // and 4.
  EXPECT_EQ(d3.getTransposeDiags().size(), 5u);
  EXPECT_EQ(d3.getTauDiags().size(), 3u);
}

TEST_F(MatrixEvaluatorTest, DiagonalDebugPrint)
{
  MatrixEvaluator::Diagonal diag{-1, {0, 0.5, 1}};
  testing::internal::CaptureStdout();
  diag.debugPrint();
  // Each value is followed by a comma, the last one included.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "index=-1 : 0,0.5,1,\n");
}

TEST_F(MatrixEvaluatorTest, BothTransformsPermuteTheBlock)
{
  useContext(4, 6);
  MatrixEvaluator me(*he, 2);
  const CTile a = blockTile({kA});
  struct Case
  {
    std::string name;
    Diags diags;
    Block expected;
  };
  // With rows {1, 2} and {3, 4}, sigma turns the second row, tau turns the second column, and
  // phi^1 turns both rows.
  const std::vector<Case> cases = {
      {"sigma", me.getSigmaDiags(), {{1, 2}, {4, 3}}},
      {"tau", me.getTauDiags(), {{1, 4}, {3, 2}}},
      {"transpose", me.getTransposeDiags(), {{1, 3}, {2, 4}}},
      {"phi^1", me.buildPhiPowerDiags()[1], {{2, 1}, {4, 3}}},
  };
  for (const Case& c : cases) {
    CTile plain(*he);
    me.linearTransform(a, c.diags, plain);
    expectBlock(plain, {c.expected}, c.name + " plain");
    EXPECT_EQ(plain.getChainIndex(), a.getChainIndex() - 1) << c.name;
    CTile bsgs(*he);
    // The index and the cache start fresh for each case, because the cached masks belong to one
    // list of diagonals.
    int cacheChainIndex = -1;
    MatrixEvaluator::PtileCache cache;
    me.linearTransformBsgs(a, c.diags, cacheChainIndex, cache, bsgs);
    expectBlock(bsgs, {c.expected}, c.name + " bsgs");
    EXPECT_EQ(cache.size(), c.diags.size()) << c.name;
    EXPECT_EQ(cacheChainIndex, a.getChainIndex()) << c.name;
    // The output may be the input itself.
    CTile inPlace = a;
    me.linearTransform(inPlace, c.diags, inPlace);
    expectBlock(inPlace, {c.expected}, c.name + " plain in place");
    inPlace = a;
    // The input is back at a's chain index, so this call runs with the cache filled above and also
    // covers reuse of cached masks while the output overwrites the input.
    me.linearTransformBsgs(inPlace, c.diags, cacheChainIndex, cache, inPlace);
    expectBlock(inPlace, {c.expected}, c.name + " bsgs in place");
  }
  CTile aLower = a;
  // linearTransformPhi wants the same block twice, the second copy one chain index lower, which is
  // also the chain index of its result.
  aLower.reduceChainIndex();
  CTile phi(*he);
  me.linearTransformPhi(a, aLower, 1, phi);
  expectBlock(phi, {{{2, 1}, {4, 3}}}, "linearTransformPhi");
  EXPECT_EQ(phi.getChainIndex(), a.getChainIndex() - 1);
}

TEST_F(MatrixEvaluatorTest, TransformsOfLargerBlocksMatchThePermutations)
{
  // d = 4, y = 2: every family against the map it stands for.
  useContext(32, 6);
  const int d = 4;
  MatrixEvaluator me(*he, std::vector<int>{d, d, 2}, true);
  const Block a0 = pseudoRandom(d, d, 3), a1 = pseudoRandom(d, d, 4);
  const CTile a = blockTile({a0, a1});
  // Builds the expected blocks by pulling: f receives a target position and returns the source
  // position whose value belongs there. The same map is applied to both batch positions.
  auto mapped = [&](auto f) {
    std::vector<Block> res(2, Block(d, std::vector<double>(d)));
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < d; ++j) {
        auto [si, sj] = f(i, j);
        res[0][i][j] = a0[si][sj];
        res[1][i][j] = a1[si][sj];
      }
    return res;
  };
  const auto sigma = mapped([&](int i, int j) {
    return std::pair<int, int>{i, (i + j) % d};
  });
  const auto tau = mapped([&](int i, int j) {
    return std::pair<int, int>{(i + j) % d, j};
  });
  const auto tr = mapped([](int i, int j) { return std::pair<int, int>{j, i}; });
  int ci = -1;
  MatrixEvaluator::PtileCache cache;
  CTile out(*he);
  me.linearTransformBsgs(a, me.getSigmaDiags(), ci, cache, out);
  expectBlock(out, sigma, "sigma");
  // The input keeps its chain index across the three families, so ci cannot show that the
  // diagonals have changed. Clearing the cache keeps sigma's masks out of the tau transform.
  cache.clear();
  me.linearTransformBsgs(a, me.getTauDiags(), ci, cache, out);
  expectBlock(out, tau, "tau");
  cache.clear();
  me.linearTransformBsgs(a, me.getTransposeDiags(), ci, cache, out);
  expectBlock(out, tr, "transpose");
  CTile aLower = a;
  aLower.reduceChainIndex();
  // Powers start at 1, since phi^0 is the identity and has no diagonals.
  for (int k = 1; k < d; ++k) {
    me.linearTransformPhi(a, aLower, k, out);
    expectBlock(out,
                mapped([&](int i, int j) {
                  return std::pair<int, int>{i, (j + k) % d};
                }),
                "phi^" + std::to_string(k));
  }
}

TEST_F(MatrixEvaluatorTest, TileShapesAcceptedAndRefused)
{
  useContext(32, 4);
  EXPECT_NO_THROW(MatrixEvaluator(*he, std::vector<int>{4, 4, 2}, true));
  useContext(64, 4);
  EXPECT_NO_THROW(MatrixEvaluator(*he, std::vector<int>{8, 8, 1}, true));
  // The first shape has unequal block sides; the other two have square blocks but not exactly
  // three dimensions.
  const std::vector<std::vector<int>> refused = {
      {4, 2, 2}, {4, 4}, {4, 4, 2, 1}};
  const std::vector<std::string> texts = {"[4,2,2]", "[4,4]", "[4,4,2,1]"};
  for (size_t i = 0; i < refused.size(); ++i) {
    try {
      MatrixEvaluator me(*he, refused[i], true);
      ADD_FAILURE() << texts[i] << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "MatrixEvaluator currently supports tile shapes [x,x,y] "
                "only, received " +
                    texts[i]);
    }
    // The constructor throws while its timer section is open, so the section has to be closed
    // during unwinding. Otherwise later timings would be nested under it.
    EXPECT_EQ(KestrovaTimer::getCurrent(), &KestrovaTimer::getTop())
        << "MatrixEvaluator::init left open after " << texts[i];
  }
  EXPECT_TRUE(MatrixEvaluator::applicableTtShape(TTShape({2, 2, 8})));
  EXPECT_FALSE(MatrixEvaluator::applicableTtShape(TTShape({2, 4, 2})));
}

TEST_F(MatrixEvaluatorTest, BabyStepGiantStepCountsAndCaches)
{
  // Five evenly spaced diagonals (the middle of the d = 4 sigma list): 3
  // baby steps and 2 giant steps, the second using two baby rotations.
  useContextAllRotations(16, 6);
  MatrixEvaluator me(*he, 4);
  const Diags sigma = me.getSigmaDiags();
  // The full list for d = 4 runs from -3 to 3; dropping both ends leaves -2 to 2.
  const Diags five(sigma.begin() + 1, sigma.end() - 1);
  ASSERT_EQ(five.front().index, -2);
  ASSERT_EQ(five.back().index, 2);
  const CTile a = blockTile({pseudoRandom(4, 4, 7)});
  CTile reference(*he);
  // The trimmed list is no longer a permutation, so there is no simple expected block. The plain
  // transform supplies the reference, and it runs before counting starts so that its operations
  // stay out of the totals.
  me.linearTransform(a, five, reference);
  int ci = -1;
  MatrixEvaluator::PtileCache cache;
  he->startOperationCountTrack();
  CTile out(*he);
  me.linearTransformBsgs(a, five, ci, cache, out);
  // The baby steps are -2, -1 and 0. A giant step of 3 reaches the rest: 1 = -2 + 3 and 2 = -1 +
  // 3.
  const int bs = 3, gs = 2;
  // Baby rotations by -2 and -1 (0 costs nothing), one giant rotation.
  EXPECT_EQ(count(RunStats::ROTATE), 3);
  EXPECT_LE(count(RunStats::ROTATE), bs + gs - 1);
  // Rotations are shared between diagonals but masks are not: each of the five diagonals costs one
  // encoding and one plain multiplication.
  EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), 5);
  EXPECT_EQ(count(RunStats::ENCODE), 5);
  EXPECT_EQ(cache.size(), 5u);
  const std::vector<double> expected = Encoder(*he).decryptDecodeDouble(reference);
  const std::vector<double> actual = Encoder(*he).decryptDecodeDouble(out);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-9) << "slot " << i;

  // Same chain index: nothing new is encoded.
  he->startOperationCountTrack();
  me.linearTransformBsgs(a, five, ci, cache, out);
  EXPECT_EQ(count(RunStats::ENCODE), 0);

  // A lower chain index empties the cache and encodes again.
  CTile lower = a;
  lower.reduceChainIndex();
  he->startOperationCountTrack();
  me.linearTransformBsgs(lower, five, ci, cache, out);
  EXPECT_EQ(count(RunStats::ENCODE), 5);
  // The caller's index now names the lower level, and the size stays 5 rather than 10 because the
  // old masks were dropped.
  EXPECT_EQ(ci, a.getChainIndex() - 1);
  EXPECT_EQ(cache.size(), 5u);
}

TEST_F(MatrixEvaluatorTest, PhiCacheFollowsTheChainIndex)
{
  useContextAllRotations(16, 6);
  MatrixEvaluator me(*he, 4);
  const CTile a = blockTile({pseudoRandom(4, 4, 9)});
  CTile aLower = a;
  aLower.reduceChainIndex();
  CTile out(*he);
  he->startOperationCountTrack();
  me.linearTransformPhi(a, aLower, 1, out);
  me.linearTransformPhi(a, aLower, 2, out);
  // Each power has two diagonals and takes two rotations, yet only one mask is encoded and
  // multiplied per power.
  EXPECT_EQ(count(RunStats::ENCODE), 2);
  EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), 2);
  EXPECT_EQ(count(RunStats::ROTATE), 4);
  he->startOperationCountTrack();
  me.linearTransformPhi(a, aLower, 1, out);
  EXPECT_EQ(count(RunStats::ENCODE), 0);

  // b starts where aLower stood, so both operands are one level below those of the first calls.
  CTile b = aLower, bLower = aLower;
  bLower.reduceChainIndex();
  he->startOperationCountTrack();
  me.linearTransformPhi(b, bLower, 1, out);
  me.linearTransformPhi(b, bLower, 2, out);
  // Power 1 was cached at the higher chain index, but it is encoded again along with power 2, as
  // masks are tied to the level.
  EXPECT_EQ(count(RunStats::ENCODE), 2);
}

TEST_F(MatrixEvaluatorTest, BlockProductOfTwoByTwo)
{
  useContext(4, 8);
  MatrixEvaluator me(*he, 2);
  const CTileTensor m1 = encryptMatrices({kA}, {2, 2, 1});
  const CTileTensor m2 = encryptMatrices({kB}, {2, 2, 1});
  CTileTensor res(*he);
  me.mult(m1, m2, res);
  expectContent(res, toTensor({{{19, 22}, {43, 50}}}), "A x B");
  // One level goes to sigma and tau, one to the phi masks and one to the product of the tiles.
  EXPECT_EQ(res.getChainIndex(), m1.getChainIndex() - 3);
  EXPECT_EQ(me.getSigmaCacheChainIndex(), m1.getChainIndex());
  EXPECT_EQ(me.getTauCacheChainIndex(), m2.getChainIndex());
  EXPECT_EQ(me.getSigmaPtileCache().size(), 3u);
  EXPECT_EQ(me.getTauPtileCache().size(), 2u);

  // The tile form with sigma(A) and tau(B) given directly.
  CTile out(*he);
  // This overload expects its operands already transformed: {1, 2}, {4, 3} is sigma(A) and {5, 8},
  // {7, 6} is tau(B). The first slot then sums 1*5 + 2*7 = 19.
  me.mult(blockTile({{{1, 2}, {4, 3}}}), blockTile({{{5, 8}, {7, 6}}}), out);
  expectBlock(out, {{{19, 22}, {43, 50}}}, "multOneTile");

  // Two products in one tile (y = 2).
  useContext(8, 8);
  MatrixEvaluator me2(*he, std::vector<int>{2, 2, 2}, true);
  const Block c = {{-1, 0.5}, {2, 3}}, e = {{0.25, 1}, {-2, 4}};
  const CTileTensor p1 = encryptMatrices({kA, c}, {2, 2, 2});
  const CTileTensor p2 = encryptMatrices({kB, e}, {2, 2, 2});
  // An output of the new context: one of the old would be refused.
  CTileTensor res2(*he);
  me2.mult(p1, p2, res2);
  expectContent(res2, toTensor({matmul(kA, kB), matmul(c, e)}), "y = 2");
}

TEST_F(MatrixEvaluatorTest, BlockGridsAndBatches)
{
  useContext(16, 8);
  MatrixEvaluator me(*he, 4);
  CTileTensor res(*he);
  {
    // 2 x 3 blocks times 3 x 1 blocks, with a partly filled last block.
    const Block a = pseudoRandom(8, 11, 1), b = pseudoRandom(11, 3, 2);
    me.mult(encryptMatrices({a}, {4, 4, 1}), encryptMatrices({b}, {4, 4, 1}),
            res);
    EXPECT_EQ(res.getShape().getExternalSizes(), (std::vector<int>{2, 1, 1}));
    expectContent(res, toTensor({matmul(a, b)}), "2x3 by 3x1 blocks");
  }
  {
    // Random 8 x 8 matrices in 4 x 4 blocks.
    const Block a = pseudoRandom(8, 8, 11), b = pseudoRandom(8, 8, 12);
    me.mult(encryptMatrices({a}, {4, 4, 1}), encryptMatrices({b}, {4, 4, 1}),
            res);
    expectContent(res, toTensor({matmul(a, b)}), "8x8");
  }
  {
    // One batch tile of m1 broadcast over the two of m2.
    const Block a = pseudoRandom(4, 4, 21);
    const Block b0 = pseudoRandom(4, 4, 22), b1 = pseudoRandom(4, 4, 23);
    me.mult(encryptMatrices({a}, {4, 4, 1}),
            encryptMatrices({b0, b1}, {4, 4, 1}), res);
    // With y = 1 each batch position has a tile of its own, and the result takes its batch size
    // from the second operand.
    EXPECT_EQ(res.getShape().getDim(2).getOriginalSize(), 2);
    expectContent(res, toTensor({matmul(a, b0), matmul(a, b1)}), "broadcast");

    // Two batch tiles against three: refused before any work.
    const CTileTensor two = encryptMatrices({b0, b1}, {4, 4, 1});
    const CTileTensor three = encryptMatrices({a, b0, b1}, {4, 4, 1});
    he->startOperationCountTrack();
    try {
      me.mult(two, three, res);
      ADD_FAILURE() << "2 batch tiles against 3 accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "MatrixEvaluator::mult: the first operand must have 1 "
                   "batch tile or as many as the second");
    }
    // No mask was multiplied, so the refusal comes before the transforms start.
    EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), 0);
    // Two against one is refused as well (the first is not broadcast).
    EXPECT_THROW(me.mult(two, encryptMatrices({a}, {4, 4, 1}), res),
                 std::invalid_argument);
  }
}

TEST_F(MatrixEvaluatorTest, Transposition)
{
  useContext(16, 6);
  MatrixEvaluator me(*he, 4);
  const Block a = pseudoRandom(8, 12, 5), a2 = pseudoRandom(8, 12, 6);
  const CTileTensor m = encryptMatrices({a, a2}, {4, 4, 1});
  CTileTensor res(*he);
  me.transpose(m, res);
  // t is already constructed when t2 copies it, since declarators are initialised from left to
  // right.
  Block t(12, std::vector<double>(8)), t2 = t;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 12; ++j) {
      t[j][i] = a[i][j];
      t2[j][i] = a2[i][j];
    }
  // The block grid is transposed along with the contents of each block: 2 x 3 blocks become 3 x 2,
  // for each of the two batch tiles.
  EXPECT_EQ(res.getShape().getExternalSizes(), (std::vector<int>{3, 2, 2}));
  expectContent(res, toTensor({t, t2}), "transpose of 2 x 3 blocks");
  EXPECT_EQ(res.getChainIndex(), m.getChainIndex() - 1);

  // Without the transpose diagonals the block transposition is refused.
  MatrixEvaluator noTranspose(*he, std::vector<int>{4, 4, 1}, false);
  // The message is expected to quote the failed condition, so renaming the variables in that
  // condition would break this check and those in OperandShapeChecks.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { noTranspose.transpose(m, res); }),
                        "transposeDiags.size() != 0"));
  EXPECT_EQ(KestrovaTimer::getCurrent(), &KestrovaTimer::getTop());
}

TEST_F(MatrixEvaluatorTest, OperandShapeChecks)
{
  useContext(16, 6);
  MatrixEvaluator me(*he, 4);
  const Block a = pseudoRandom(4, 4, 1);
  const CTileTensor m = encryptMatrices({a}, {4, 4, 1});
  DoubleTensor flat(std::vector<int>{4, 4});
  // Tile sizes [4, 4] differ from the evaluator's [4, 4, 1], although both describe the same 16
  // slots.
  const CTileTensor twoDims = encrypt(completeShape({4, 4}, {4, 4}), flat);
  CTileTensor res(*he);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { me.mult(twoDims, m, res); }),
                        "shape1.getTileSizes() == tileShape"));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { me.mult(m, twoDims, res); }),
                        "shape2.getTileSizes() == tileShape"));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { me.transpose(twoDims, res); }),
                        "shape.getNumDims() == 3"));
  // A matrix of 3 rows still fits one 4 x 4 tile, so the block counts agree and only the original
  // sizes, 4 columns against 3 rows, reveal the mismatch.
  const CTileTensor wide = encryptMatrices({pseudoRandom(3, 4, 2)}, {4, 4, 1});
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { me.mult(m, wide, res); }),
                        "shape1.getDim(1) == shape2.getDim(0)"));
  EXPECT_EQ(KestrovaTimer::getCurrent(), &KestrovaTimer::getTop());

  // Dimensions that differ only in their unknown-unused-slots flag match.
  const CTileTensor small = encryptMatrices({pseudoRandom(3, 3, 4)}, {4, 4, 1});
  CTileTensor unknown = small;
  TTShape s = unknown.getShape();
  // Dimension 0 of the second operand is the one compared with dimension 1 of the first, so the
  // flag is set exactly where the check looks.
  s.getDim(0).setAreUnusedSlotsUnknown(true);
  unknown.internalChangeMetadata(s);
  EXPECT_NO_THROW(me.validateMatrices(small, unknown));
}

TEST_F(MatrixEvaluatorTest, BlocksOfOne)
{
  // d = 1: the product is the plain tile product and the transposition a
  // copy.
  useContext(4, 6);
  MatrixEvaluator me(*he, std::vector<int>{1, 1, 4}, true);
  const Block a = pseudoRandom(2, 3, 31), b = pseudoRandom(3, 2, 32);
  const CTileTensor m1 = encryptMatrices({a}, {1, 1, 4});
  const CTileTensor m2 = encryptMatrices({b}, {1, 1, 4});
  CTileTensor res(*he);
  me.mult(m1, m2, res);
  expectContent(res, toTensor({matmul(a, b)}), "d = 1 product");
  // Blocks of one element need no sigma, tau or phi masks, so only the tile product costs a level,
  // against three for larger blocks.
  EXPECT_EQ(res.getChainIndex(), m1.getChainIndex() - 1);
  me.transpose(m1, res);
  Block t(3, std::vector<double>(2));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      t[j][i] = a[i][j];
  expectContent(res, toTensor({t}), "d = 1 transpose");
  // Only whole tiles change places, so no mask is applied and no level is spent.
  EXPECT_EQ(res.getChainIndex(), m1.getChainIndex());
}

} // namespace
