// Moving the data of a dimension into a size-1 dimension (mockup): which
// re-layouts qualify, the values that arrive (swapping the two axes of the
// plain tensor, computed here), and the chain index it costs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"
#include "support/MockupTileTensorFixture.h"
#include "support/ShapeFixtures.h"

using namespace kestrova;

namespace {

// Distinct values, row-major over shape.
DoubleTensor counting(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 0.25 * i - 1.5;
  return t;
}

// x with axes a and b swapped (one of them of size 1).
DoubleTensor swapAxes(const DoubleTensor& x, int a, int b)
{
  std::vector<int> shape = x.getShape();
  std::swap(shape[a], shape[b]);
  DoubleTensor res(shape);
  std::vector<int> idx(shape.size(), 0);
  // Walks the result in row-major order, turns the flat position into indexes of the swapped
  // shape, swaps those back and folds them into a position in x. For x of [3, 4, 1] with axes 1
  // and 2 swapped, flat 5 of [3, 1, 4] gives idx {1, 0, 1}, from {1, 1, 0} and src (1 * 4 + 1) * 1
  // + 0 = 5.
  for (int flat = 0; flat < res.size(); ++flat) {
    int rem = flat;
    for (int d = static_cast<int>(shape.size()) - 1; d >= 0; --d) {
      idx[d] = rem % shape[d];
      rem /= shape[d];
    }
    std::vector<int> from = idx;
    std::swap(from[a], from[b]);
    int src = 0;
    // Uses x's own sizes, since from is already back in x's axis order; the swapped sizes would
    // give wrong strides.
    for (std::size_t d = 0; d < from.size(); ++d)
      src = src * x.getDimSize(static_cast<int>(d)) + from[d];
    res.at(flat) = x.at(src);
  }
  return res;
}

class TTRemapOpsMoveDimTest : public MockupTileTensorFixture
{
};

} // namespace

// Drives reorderFitsMoveDim through a table of shape, order and target. An order entry names the
// source dim that lands at that position, and -1 leaves the position to a remaining size-1 dim. A
// true answer with src and dst of -1 means that no data has to move.
TEST_F(TTRemapOpsMoveDimTest, ReorderFitsMoveDimChoosesTheMovingPair)
{
  const TTShape plain31 = completeShape({3, 1}, {4, 4});
  const TTShape unknown31 = shapeOf({TTDim(3, 4), TTDim(1, 4, 1, true)});
  const TTShape data34 = completeShape({3, 2}, {4, 4});
  const TTShape three = completeShape({3, 1, 2}, {4, 2, 2});
  const TTShape ones = completeShape({3, 1, 1}, {4, 2, 2});
  const TTShape fullDup = shapeOf({TTDim(3, 4), TTDim(1, 4, 4)});
  // Two copies in four slots, neither a lone element nor a full row of copies: this dst is refused
  // while fullDup's is accepted.
  const TTShape partDup = shapeOf({TTDim(3, 4), TTDim(1, 4, 2)});
  const TTShape dupSrc = shapeOf({TTDim(1, 4, 4), TTDim(1, 4)});
  TTShape interleavedOne = completeShape({3, 1, 1}, {4, 2, 2});
  interleavedOne.getDim(2).setInterleaved(true);
  TTShape interleavedData = completeShape({3, 5}, {4, 4});
  interleavedData.getDim(1).setInterleaved(true);
  TTShape interleavedData3 = interleavedData;
  // Size 5 at tile size 4 needs at least 2 tiles, so 3 is a valid larger choice. It differs from
  // interleavedData in this one property, which is enough for the pair to be refused.
  interleavedData3.getDim(1).setInterleavedExternalSize(3);

  struct Case
  {
    std::string what;
    TTShape shape;
    std::vector<int> order;
    // The first swap row passes plain31 as the target although the moved data would have shape [1,
    // 3], so it holds while original sizes are left out of the comparison; tile sizes and
    // interleaving do count.
    TTShape target;
    bool fits;
    int src, dst;
  };
  const std::vector<Case> cases = {
      {"[3,1] swap", plain31, {1, 0}, plain31, true, 0, 1},
      {"[3,1] swap, dst unknown", unknown31, {1, 0}, plain31, false, -1, -1},
      {"both dims hold data", data34, {1, 0}, data34, false, -1, -1},
      {"cycle of three", three, {1, 2, 0}, three, false, -1, -1},
      {"size-1 dim moves to dim 0 of [1,3]", completeShape({1, 3}, {4, 4}),
       {1, 0}, plain31, true, 1, 0},
      {"identity", plain31, {0, 1}, plain31, true, -1, -1},
      {"identity from -1 entries, size-1 interleaving differs", ones,
       {0, -1, -1}, interleavedOne, true, -1, -1},
      {"swap of two size-1 dims", ones, {0, 2, 1}, ones, true, 1, 2},
      {"-1 completes the swap", plain31, {-1, 0}, plain31, true, 0, 1},
      {"tile sizes differ", plain31, {1, 0}, completeShape({1, 3}, {2, 8}),
       false, -1, -1},
      {"staying data dim changes interleaving", interleavedData, {0, 1}, data34,
       false, -1, -1},
      {"staying interleaved dim, other external size", interleavedData, {0, 1},
       interleavedData3, false, -1, -1},
      {"staying interleaved dim, same external size", interleavedData3, {0, 1},
       interleavedData3, true, -1, -1},
      {"dst fully duplicated", fullDup, {1, 0}, plain31, true, 0, 1},
      {"dst partly duplicated", partDup, {1, 0}, plain31, false, -1, -1},
      {"src duplicated, dst plain: the other way round", dupSrc, {1, 0},
       plain31, true, 1, 0},
  };
  for (const Case& c : cases) {
    // Starting from 7, which no row expects, shows that both outputs are written, with -1 also on
    // a refusal.
    int src = 7;
    int dst = 7;
    EXPECT_EQ(TTRemapOps::reorderFitsMoveDim(c.shape, c.order, c.target, src,
                                             dst),
              c.fits)
        << c.what;
    EXPECT_EQ(src, c.src) << c.what;
    EXPECT_EQ(dst, c.dst) << c.what;
  }

  // Indexes outside the shape are refused, not read.
  EXPECT_THROW(TTRemapOps::isShapeValidForMoveDim(plain31, 0, 2),
               std::invalid_argument);
  EXPECT_THROW(TTRemapOps::isShapeValidForMoveDim(plain31, -1, 1),
               std::invalid_argument);
  int src = 0;
  int dst = 0;
  // An order of the wrong length is a caller error and throws, whereas a well-formed order that is
  // no move, such as the cycle of three, returns false.
  EXPECT_THROW(
      TTRemapOps::reorderFitsMoveDim(plain31, {1, 0, 2}, plain31, src, dst),
      std::invalid_argument);
}

TEST_F(TTRemapOpsMoveDimTest, MovedValuesAndChainIndex)
{
  // The context must be set before encrypt, and 32 is the product of the tile sizes in each row, 4
  // * 8 or 2 * 4 * 4.
  useContext(32, 6);
  struct Case
  {
    std::string what;
    std::vector<int> orig;
    std::vector<int> tiles;
    std::vector<int> order;
    double multiplier;
    int src, dst;
    bool interleavedDst;
  };
  const std::vector<Case> cases = {
      {"[3,1] into dim 1", {3, 1}, {4, 8}, {1, 0}, 1.0, 0, 1, false},
      {"[3,1] times 3", {3, 1}, {4, 8}, {1, 0}, 3.0, 0, 1, false},
      {"[1,5] into dim 0", {1, 5}, {4, 8}, {1, 0}, 1.0, 1, 0, false},
      {"src over 3 tiles, dst over 2", {10, 1}, {4, 8}, {1, 0}, 1.0, 0, 1,
       false},
      {"middle dim, third dim kept", {3, 4, 1}, {2, 4, 4}, {0, 2, 1}, -0.5,
       1, 2, false},
      {"into an interleaved dst", {10, 1}, {4, 8}, {1, 0}, 1.0, 0, 1, true},
  };
  for (const Case& c : cases) {
    const DoubleTensor x = counting(c.orig);
    const CTileTensor ctt = encrypt(completeShape(c.orig, c.tiles), x);
    // Sizes trade places but tile sizes stay with their position, so the tile count can change: 10
    // elements take 3 tiles along dim 0 at tile size 4, and 2 tiles along dim 1 at tile size 8.
    std::vector<int> targetOrig = c.orig;
    std::swap(targetOrig[c.src], targetOrig[c.dst]);
    TTShape target = completeShape(targetOrig, c.tiles);
    if (c.interleavedDst)
      target.getDim(c.dst).setInterleaved(true);

    int src = -1;
    int dst = -1;
    ASSERT_TRUE(TTRemapOps::reorderFitsMoveDim(ctt.getShape(), c.order,
                                               target, src, dst))
        << c.what;
    ASSERT_EQ(src, c.src) << c.what;
    ASSERT_EQ(dst, c.dst) << c.what;

    const int ci = ctt.getChainIndex();
    const CTileTensor res =
        TTRemapOps::getMoveDim(ctt, c.order, target, c.multiplier);
    DoubleTensor expected = swapAxes(x, c.src, c.dst);
    expected.multiplyScalar(c.multiplier);
    expectContent(res, expected, c.what);
    // One plaintext multiplication, the multiplier riding in the mask.
    EXPECT_EQ(res.getChainIndex(), ci - 1) << c.what;
    EXPECT_EQ(res.getShape().getDim(c.dst).isInterleaved(), c.interleavedDst)
        << c.what;
    EXPECT_EQ(res.getShape().getDim(c.dst).getOriginalSize(),
              c.orig[c.src])
        << c.what;
    EXPECT_EQ(res.getShape().getTileSizes(), c.tiles) << c.what;
    // The source is untouched.
    expectContent(ctt, x, c.what + " (source)");
  }
}

TEST_F(TTRemapOpsMoveDimTest, NothingMovesCostsNothingUnlessScaled)
{
  const DoubleTensor x = counting({3, 1, 1});
  const CTileTensor ctt = encrypt(completeShape({3, 1, 1}, {4, 2, 2}), x);
  TTShape target = completeShape({3, 1, 1}, {4, 2, 2});
  target.getDim(2).setInterleaved(true);
  const int ci = ctt.getChainIndex();

  // The two -1 entries fall to dims 1 and 2, so the order is the identity, and the target differs
  // just in the interleaving of a size-1 dim. The result takes the target's flag and keeps the
  // source's chain index.
  const CTileTensor same = TTRemapOps::getMoveDim(ctt, {0, -1, -1}, target, 1);
  expectContent(same, x, "multiplier 1");
  EXPECT_EQ(same.getChainIndex(), ci);
  EXPECT_TRUE(same.getShape().getDim(2).isInterleaved());

  // With no move there is no mask to carry the factor, so scaling takes a multiplication of its
  // own and one chain index.
  const CTileTensor doubled =
      TTRemapOps::getMoveDim(ctt, {0, -1, -1}, target, 2);
  DoubleTensor x2 = x;
  x2.multiplyScalar(2);
  expectContent(doubled, x2, "multiplier 2");
  EXPECT_EQ(doubled.getChainIndex(), ci - 1);
}

TEST_F(TTRemapOpsMoveDimTest, RefusesARelayoutThatIsNotAMove)
{
  const CTileTensor ctt =
      encrypt(completeShape({3, 2}, {4, 4}), counting({3, 2}));
  // Both dims hold data: an internal error, the source unchanged.
  EXPECT_THROW(TTRemapOps::getMoveDim(ctt, {1, 0},
                                      completeShape({2, 3}, {4, 4}), 1),
               assert_error);
  // Built from a context alone, it has nothing encoded in it; the identity order is valid, so its
  // state is what gets refused.
  CTileTensor unpacked(*he);
  EXPECT_THROW(TTRemapOps::getMoveDim(unpacked, {0, 1},
                                      completeShape({3, 2}, {4, 4}), 1),
               std::runtime_error);
}
