// Partial-sum indicator layers, the horizontal-to-vertical vector reshape and
// the Lagrange basis polynomial on the mockup, against clear references
// computed here.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"
#include "ArgmaxTestUtils.h"

namespace kestrova {
namespace {

using argmaxtest::ArgmaxFixture;
using argmaxtest::filled;
using argmaxtest::shapeOf;

// Checks the layers of partial sums: in layer len, row k has a 1 in the column whose number is the
// count of ones in x[k] to x[k + len - 1], and 0 in the other columns. The vector reshape and the
// Lagrange basis polynomial are tested on the same fixture, by decrypting and comparing with
// values worked out in the clear.
class PartialSumsLagrangeTest : public ArgmaxFixture
{
protected:
  bool usesMinMax() const override { return false; }

  /// A vector of n values interleaved over tiles of 16 slots.
  CTileTensor interleavedVector(const std::vector<double>& v)
  {
    // One column at tile size 1 leaves all 16 slots of a tile to dimension 0, the layout the layer
    // functions insist on.
    TTShape shape = shapeOf({16, 1}, {static_cast<int>(v.size()), 1});
    shape.getDim(0).setInterleaved(true);
    return encrypt(shape, filled({static_cast<int>(v.size()), 1}, [&](int k) { return v[k]; }));
  }

  /// Layer len of x at the windows that lie inside the vector.
  void expectLayer(const CTileTensor& layer, const std::vector<double>& x, int len)
  {
    const int n = static_cast<int>(x.size());
    // Slots that hold values are never claimed to be zero (the ones tile and
    // the 1 - x column fill the unused slots of dimension 0).
    EXPECT_NO_THROW(layer.assertIntegrity(1e-9)) << "layer " << len;
    const DoubleTensor got = decrypt(layer);
    ASSERT_EQ(got.getShape(), (std::vector<int>{n, n}));
    // Rows whose window would run past the end of x are skipped, as no count is defined for them
    // here. With n = 4 and len = 3, rows 0 and 1 are compared.
    for (int k = 0; k < n && k + len <= n; ++k) {
      // For x = {1, 0, 1, 1}, len 2 and row 2 the window is {1, 1}, so column 2 must be 1. With
      // len 0 the count stays 0 and the 1 is expected in column 0 of each row.
      int ones = 0;
      for (int i = k; i < k + len; ++i)
        ones += x[i] == 1;
      for (int j = 0; j < n; ++j)
        EXPECT_NEAR(got.at(k, j), j == ones ? 1 : 0, 1e-9)
            << "layer " << len << " element " << k << " column " << j;
    }
  }

  // Built while the fixture is constructed, so the inherited he has to be set by the base class
  // constructor already.
  TTFunctionEvaluator tfe{*he};
};

TEST_F(PartialSumsLagrangeTest, LayersOfFourIndicators)
{
  const std::vector<double> x = {1, 0, 1, 1};
  const CTileTensor ind = interleavedVector(x);
  CTileTensor zero(*he), one(*he), two(*he), three(*he);
  tfe.partialSumsIndicatorsGetLayerZero(zero, ind);
  expectLayer(zero, x, 0);
  tfe.partialSumsIndicatorsGetLayerOne(one, ind);
  EXPECT_NO_THROW(one.assertIntegrity(1e-9));
  const DoubleTensor l1 = decrypt(one);
  // A window of one element has count x[k], so column 1 is x itself and column 0 is 1 - x.
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(l1.at(k, 0), 1 - x[k], 1e-12);
    EXPECT_NEAR(l1.at(k, 1), x[k], 1e-12);
  }
  // Layer one costs no chain index, every later layer one.
  EXPECT_EQ(one.getChainIndex(), ind.getChainIndex());
  // Layer len is made from layer one and layer len - 1: a window grows by one element, and its
  // count either stays or goes up by one.
  tfe.partialSumsIndicatorsGetLayer(two, one, one, 2);
  expectLayer(two, x, 2);
  // The window at 0 is {1, 0}, count 1; the window at 2 is {1, 1}, count 2. Stating the columns
  // outright guards against a mistake in the reference of expectLayer.
  EXPECT_NEAR(decrypt(two).at(0, 1), 1, 1e-9);
  EXPECT_NEAR(decrypt(two).at(2, 2), 1, 1e-9);
  tfe.partialSumsIndicatorsGetLayer(three, one, two, 3);
  expectLayer(three, x, 3);
  // The window {1, 0, 1} holds two ones.
  EXPECT_NEAR(decrypt(three).at(0, 2), 1, 1e-9);
  // Two layers were built on top of layer one, each costing one chain index.
  EXPECT_EQ(three.getChainIndex(), ind.getChainIndex() - 2);
}

TEST_F(PartialSumsLagrangeTest, LayersOverTwoInterleavedTiles)
{
  // The seed is fixed and the generator's output is set by the C++ standard, so x is the same in
  // every run.
  std::mt19937 g(7);
  std::vector<double> x(20);
  for (double& v : x)
    v = g() % 2;
  const CTileTensor ind = interleavedVector(x);
  // Twenty elements need two tiles of 16 slots. Interleaving puts neighbours in different tiles,
  // so building a window has to combine slots across tiles, which the four-element test never
  // does.
  ASSERT_EQ(ind.getNumUsedTiles(), 2);
  CTileTensor one(*he);
  tfe.partialSumsIndicatorsGetLayerOne(one, ind);
  expectLayer(one, x, 1);
  CTileTensor prev = one;
  for (int len = 2; len <= 5; ++len) {
    CTileTensor next(*he);
    tfe.partialSumsIndicatorsGetLayer(next, one, prev, len);
    expectLayer(next, x, len);
    // The next turn extends this layer, so an error in one layer would also spread into the later
    // ones.
    prev = next;
  }
}

TEST_F(PartialSumsLagrangeTest, LayerInputChecks)
{
  struct Case
  {
    CTileTensor ind;
    std::string message;
  };
  TTShape plain = shapeOf({16, 1}, {4, 1});
  // Interleaved along dimension 0 like a valid input, so that the third dimension is what gets it
  // refused.
  TTShape three = shapeOf({4, 2, 2}, {4, 1, 1});
  three.getDim(0).setInterleaved(true);
  // Dimension 1 spreading the slots of dimension 0 (the layers would read
  // the wrong slots), or several tiles along dimension 1.
  TTShape spread = shapeOf({8, 2}, {6, 1});
  spread.getDim(0).setInterleaved(true);
  TTShape quarter = shapeOf({4, 4}, {6, 1});
  quarter.getDim(0).setInterleaved(true);
  // Tile size 1 with two columns means two tiles along dimension 1, the other half of the rule.
  TTShape columns = shapeOf({16, 1}, {6, 2});
  columns.getDim(0).setInterleaved(true);
  const std::string dim1 =
      "partialSumsIndicators: dimension 1 of src must have tile size 1 and one tile";
  // Besides the shapes, a vector of one entry is too short. The last tensor has a shape but no
  // tiles; its shape is not interleaved either, yet the message is about packing, so that check
  // comes first.
  std::vector<Case> cases = {
      {encrypt(spread, filled({6, 1}, [](int k) { return k % 2; })), dim1},
      {encrypt(quarter, filled({6, 1}, [](int k) { return k % 2; })), dim1},
      {encrypt(columns, filled({6, 2}, [](int k) { return k % 2; })), dim1},
      {interleavedVector({1}), "partialSumsIndicators: src must contain at least 2 entries"},
      {encrypt(plain, filled({4, 1}, [](int) { return 1; })),
       "partialSumsIndicators: src must be interleaved."},
      {encrypt(three, filled({4, 1, 1}, [](int) { return 1; })),
       "partialSumsIndicators: src must be of 2 dimension"},
      {CTileTensor(*he, plain), "This tile tensor has not been packed"},
  };
  for (const Case& c : cases) {
    // Layers zero and one read the indicators directly, so both must refuse each bad input with
    // the same message.
    for (bool layerOne : {false, true}) {
      CTileTensor res(*he);
      try {
        if (layerOne)
          tfe.partialSumsIndicatorsGetLayerOne(res, c.ind);
        else
          tfe.partialSumsIndicatorsGetLayerZero(res, c.ind);
        FAIL() << c.message;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      // The result was empty before the call and must not have received tiles from a refused one.
      EXPECT_FALSE(res.getIsPacked());
    }
  }
  // A layer whose counts do not fit the n columns is refused.
  const CTileTensor ind = interleavedVector({1, 0, 1, 1});
  CTileTensor one(*he), res(*he);
  tfe.partialSumsIndicatorsGetLayerOne(one, ind);
  // Windows of 4 can hold 0 to 4 ones, five counts for 4 columns, so the largest length for n = 4
  // is 3. Length 1 is refused as well, because this function starts from layer one and builds
  // length 2 upwards.
  EXPECT_THROW(tfe.partialSumsIndicatorsGetLayer(res, one, one, 4), std::invalid_argument);
  EXPECT_THROW(tfe.partialSumsIndicatorsGetLayer(res, one, one, 1), std::invalid_argument);
  // A previous layer with fewer columns fails inside the parallel loop; the
  // error reaches the caller and res is not replaced.
  CTileTensor shortLayer(*he);
  // Two indicators give a layer with two columns, too few to go with the four-column layer one.
  tfe.partialSumsIndicatorsGetLayerOne(shortLayer, interleavedVector({1, 0}));
  EXPECT_THROW(tfe.partialSumsIndicatorsGetLayer(res, one, shortLayer, 3), std::invalid_argument);
  EXPECT_FALSE(res.getIsPacked());
}

TEST_F(PartialSumsLagrangeTest, ReshapeVectorHorizontalToVertical)
{
  struct Case
  {
    int n;
    bool interleaved;
  };
  // Five elements fit in one tile, twenty need two, and the two-tile case runs both interleaved
  // and in sequence because an element's tile and slot differ between the layouts.
  for (const Case& c : {Case{5, true}, Case{20, true}, Case{20, false}}) {
    TTShape shape = shapeOf({16, 1}, {c.n, 1});
    shape.getDim(0).setInterleaved(c.interleaved);
    const CTileTensor src = encrypt(shape, filled({c.n, 1}, [](int k) { return k * 1.5 - 3; }));
    CTileTensor res(*he);
    tfe.reshapeVectorHorizontalToVertical(res, src);
    // The n x 1 vector becomes 1 x n with one tile per element, so tile i stands for element i.
    ASSERT_EQ(res.getNumUsedTiles(), c.n);
    EXPECT_EQ(res.getShape().getDim(0).isInterleaved(), c.interleaved);
    Encoder enc(*he);
    // Slot 0 of each tile is decoded directly first; the tensor decoded as a whole is compared
    // afterwards, so both the tiles and the shape describing them are covered.
    for (int i = 0; i < c.n; ++i)
      EXPECT_NEAR(enc.decryptDecodeDouble(res.getTileByFlatIndex(i))[0], i * 1.5 - 3, 1e-12)
          << "n " << c.n << " element " << i;
    const DoubleTensor got = decrypt(res);
    ASSERT_EQ(got.getShape(), (std::vector<int>{1, c.n}));
    EXPECT_NEAR(got.at(0, c.n - 1), (c.n - 1) * 1.5 - 3, 1e-12);
  }
  // Several columns: column 0 is read, from the tiles of dimension 0 only.
  for (bool interleaved : {true, false}) {
    TTShape shape = shapeOf({16, 1}, {20, 3});
    shape.getDim(0).setInterleaved(interleaved);
    // The flat index k runs along rows of three, so column 0 holds the row number while columns 1
    // and 2 are 100 and 200 higher. Reading the wrong column would be off by at least 100.
    const CTileTensor src = encrypt(shape, filled({20, 3}, [](int k) { return k / 3 + (k % 3) * 100; }));
    CTileTensor res(*he);
    tfe.reshapeVectorHorizontalToVertical(res, src);
    const DoubleTensor got = decrypt(res);
    ASSERT_EQ(got.getShape(), (std::vector<int>{1, 20}));
    for (int i = 0; i < 20; ++i)
      EXPECT_NEAR(got.at(0, i), i, 1e-12) << "interleaved " << interleaved << " element " << i;
  }
  struct Refusal
  {
    TTShape shape;
    std::string message;
  };
  // Dimension 1 with a tile size above 1 spreads the slots of dimension 0:
  // the elements would be read from the wrong slots.
  TTShape spread = shapeOf({8, 2}, {6, 1});
  TTShape spreadInterleaved = shapeOf({4, 4}, {6, 1});
  spreadInterleaved.getDim(0).setInterleaved(true);
  const std::string dim1 = "reshapeVector: dimension 1 of src must have tile size 1";
  for (const Refusal& r : {Refusal{shapeOf({4, 2, 2}, {4, 1, 1}),
                                   "reshapeVector: src must be of 2 dimension"},
                           Refusal{spread, dim1}, Refusal{spreadInterleaved, dim1}}) {
    const CTileTensor src = encrypt(r.shape, filled(r.shape.getOriginalSizes(), [](int) { return 1; }));
    CTileTensor res(*he);
    try {
      tfe.reshapeVectorHorizontalToVertical(res, src);
      FAIL() << r.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
    // A refused reshape must leave the empty result without tiles.
    EXPECT_FALSE(res.getIsPacked());
  }
}

TEST_F(PartialSumsLagrangeTest, LagrangeBasisEqualsTheClearPolynomial)
{
  // Sixteen sample points from -1 to 0.875 in steps of 1/8, one per slot of the single tile.
  const DoubleTensor xs = filled({8, 2}, [](int k) { return -1 + k / 8.0; });
  const CTileTensor src = encrypt(shapeOf({8, 2}, {8, 2}), xs);
  // A basis polynomial has points - 1 factors; these counts give 1, 2, 4 and 8 factors, the powers
  // of two that the function accepts.
  for (int points : {2, 3, 5, 9}) {
    std::vector<double> data;
    for (int i = 0; i < points; ++i)
      data.push_back(0.5 * i - 1);
    for (int index = 0; index < points; ++index) {
      CTileTensor res(*he);
      tfe.computeLagrangeBasis(res, src, data, index);
      const DoubleTensor got = decrypt(res);
      for (int k = 0; k < xs.size(); ++k) {
        // The factor for index itself is left out, since its denominator would be zero.
        double expected = 1;
        for (int i = 0; i < points; ++i)
          if (i != index)
            expected *= (xs.at(k) - data[i]) / (data[index] - data[i]);
        EXPECT_NEAR(got.at(k), expected, 1e-9) << points << " points, index " << index;
      }
      // A balanced product tree, then the scale.
      EXPECT_EQ(src.getChainIndex() - res.getChainIndex(),
                static_cast<int>(std::log2(points - 1)) + 1);
    }
  }
  // (0, 1, 2) at index 0: (x - 1)(x - 2) / 2.
  CTileTensor res(*he);
  // The point 0 itself contributes no factor, and the scale comes from (0 - 1) * (0 - 2) = 2.
  tfe.computeLagrangeBasis(res, src, {0.0, 1.0, 2.0}, 0);
  const DoubleTensor got = decrypt(res);
  for (int k = 0; k < xs.size(); ++k)
    EXPECT_NEAR(got.at(k), (xs.at(k) - 1) * (xs.at(k) - 2) / 2, 1e-9);
}

TEST_F(PartialSumsLagrangeTest, LagrangeBasisInputChecks)
{
  const CTileTensor src = encrypt(shapeOf({8, 2}, {8, 2}), filled({8, 2}, [](int k) { return k; }));
  CTileTensor res(*he);
  // One, four and zero points would mean 0, 3 and -1 factors, none of which is a power of two.
  for (const std::vector<double>& data :
       {std::vector<double>{1.0}, std::vector<double>{0, 1, 2, 3}, std::vector<double>{}}) {
    try {
      tfe.computeLagrangeBasis(res, src, data, 0);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "we don't support non powers of 2 right now");
    }
  }
  // The index is checked at both ends: 3 is one past the last point, and -1 must not wrap into a
  // large unsigned position.
  EXPECT_THROW(tfe.computeLagrangeBasis(res, src, {0, 1, 2}, 3), std::out_of_range);
  EXPECT_THROW(tfe.computeLagrangeBasis(res, src, {0, 1, 2}, -1), std::out_of_range);
  try {
    // The repeated points are not the one at index 0, so the denominator (0 - 1) * (0 - 1) would
    // not even be zero. Repeats are refused wherever they are.
    tfe.computeLagrangeBasis(res, src, {0, 1, 1}, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "computeLagrangeBasis requires distinct points");
  }
  EXPECT_FALSE(res.getIsPacked());
}

// Every construction refuses a result of another context (equal
// parameters) before it changes: the result keeps its own context, shape and
// tiles. An operand of another context is refused too.
TEST_F(PartialSumsLagrangeTest, ConstructionsRefuseTensorsOfAnotherContext)
{
  const std::vector<double> x = {1, 0, 1, 1};
  const CTileTensor ind = interleavedVector(x);
  CTileTensor one(*he);
  tfe.partialSumsIndicatorsGetLayerOne(one, ind);
  TTShape vertical = shapeOf({16, 1}, {5, 1});
  vertical.getDim(0).setInterleaved(true);
  const CTileTensor vec = encrypt(vertical, filled({5, 1}, [](int k) { return k; }));
  const CTileTensor src = encrypt(shapeOf({8, 2}, {8, 2}), filled({8, 2}, [](int k) { return k; }));

  // Same slot count and depth as the fixture's context, so nothing but the identity of the context
  // can tell the two apart.
  auto other = mockuptest::makeMockup(16, DEPTH);
  const TTEncoder foreignEncoder(*other);
  // Starts at 10, so the kept values differ from those of src, which start at 0; an overwritten
  // result would be noticed.
  const DoubleTensor kept = filled({8, 2}, [](int k) { return 10 + k; });
  CTileTensor foreignTensor(*other);
  foreignEncoder.encodeEncrypt(foreignTensor, shapeOf({8, 2}, {8, 2}), kept);
  // Ends with the id of the fixture's context, which is named first whether the stranger is the
  // result or the operand. The rest of the message is left open.
  const std::string refusal =
      "Objects of different HE contexts cannot be combined: one belongs to context id " +
      std::to_string(he->getContextId());

  // Pairs two ways of mixing contexts: own operands with a foreign result, and a foreign operand
  // with an own result.
  struct Case
  {
    std::string name;
    std::function<void(CTileTensor&)> intoResult;
    std::function<void(CTileTensor&)> ofForeignOperand;
  };
  // In the layer zero and layer one cases the foreign tensor is not interleaved and has tile size
  // 2 along dimension 1, which alone would raise std::runtime_error. Expecting
  // std::invalid_argument therefore fixes that the context is compared first.
  const std::vector<Case> cases = {
      {"layer zero", [&](CTileTensor& r) { tfe.partialSumsIndicatorsGetLayerZero(r, ind); },
       [&](CTileTensor& r) { tfe.partialSumsIndicatorsGetLayerZero(r, foreignTensor); }},
      {"layer one", [&](CTileTensor& r) { tfe.partialSumsIndicatorsGetLayerOne(r, ind); },
       [&](CTileTensor& r) { tfe.partialSumsIndicatorsGetLayerOne(r, foreignTensor); }},
      {"layer two", [&](CTileTensor& r) { tfe.partialSumsIndicatorsGetLayer(r, one, one, 2); },
       [&](CTileTensor& r) { tfe.partialSumsIndicatorsGetLayer(r, one, foreignTensor, 2); }},
      {"reshape", [&](CTileTensor& r) { tfe.reshapeVectorHorizontalToVertical(r, vec); },
       [&](CTileTensor& r) { tfe.reshapeVectorHorizontalToVertical(r, foreignTensor); }},
      {"Lagrange basis", [&](CTileTensor& r) { tfe.computeLagrangeBasis(r, src, {0.0, 1.0, 2.0}, 0); },
       [&](CTileTensor& r) { tfe.computeLagrangeBasis(r, foreignTensor, {0.0, 1.0, 2.0}, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied anew for each case, so that damage done by one construction cannot hide or cause a
    // failure in the next.
    CTileTensor res = foreignTensor;
    std::string what = messageOf<std::invalid_argument>([&] { c.intoResult(res); });
    EXPECT_EQ(what.rfind(refusal, 0), 0u) << what;
    // Comparing addresses shows that the result still refers to the other context itself, not to
    // one with equal parameters.
    EXPECT_EQ(&res.getHeContext(), other.get());
    // Decrypted with the encoder of the other context, since the tiles still belong there;
    // equality is exact because the values must not have been touched at all.
    EXPECT_EQ(foreignEncoder.decryptDecodeDouble(res).getFlattened(true), kept.getFlattened(true));

    CTileTensor own(*he);
    what = messageOf<std::invalid_argument>([&] { c.ofForeignOperand(own); });
    EXPECT_EQ(what.rfind(refusal, 0), 0u) << what;
    // With a foreign operand the result is an empty tensor of the right context, and it has to
    // stay empty.
    EXPECT_FALSE(own.getIsPacked());
  }
}

} // namespace
} // namespace kestrova
