#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/InternalFlags.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"
#include "support/ClearTestContext.h"
#include "support/ShapeFixtures.h"
#include "../hebase/mockup/MockupTestUtils.h"

using namespace kestrova;

namespace {

// A dense tensor of the given sizes whose element at flat storage index i is
// i + 1 (so that no element is 0, the value of an unused slot).
DoubleTensor numbered(const std::vector<int>& sizes)
{
  DoubleTensor t(sizes);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = i + 1;
  return t;
}

// One layout of the table: a shape for 8-slot tiles and the sizes of the
// tensor it holds.
struct Layout
{
  std::string name;
  std::function<TTShape()> shape;
  std::vector<int> sizes;
};

TTShape interleavedWithExtraTiles()
{
  TTShape s = completeShape({5, 3}, {2, 4});
  s.getDim(0).setInterleaved(true);
  s.getDim(0).setInterleavedExternalSize(4);
  return s;
}

TTShape duplicated(int dups)
{
  TTShape s = completeShape({1, 3}, {4, 2});
  s.getDim(0).setNumDuplicated(dups);
  return s;
}

TTShape complexPacked(int orig)
{
  TTShape s = completeShape({orig, 2}, {4, 2});
  s.getDim(0).setIsComplexPacked(true);
  return s;
}

TTShape diagonalized()
{
  TTShape s = completeShape({8, 4}, {2, 4});
  s.setDiagonalized(true);
  return s;
}

std::vector<Layout> layouts()
{
  return {
      {"basic [5/4, 3/2]", [] { return completeShape({5, 3}, {4, 2}); },
       {5, 3}},
      {"interleaved with an extra tile",
       [] { return interleavedWithExtraTiles(); }, {5, 3}},
      {"fully duplicated", [] { return duplicated(4); }, {1, 3}},
      {"custom duplicated", [] { return duplicated(2); },
       {1, 3}},
      {"complex packed, one tile", [] { return complexPacked(8); }, {8, 2}},
      {"complex packed, two tiles", [] { return complexPacked(10); }, {10, 2}},
      {"diagonalized [(d)8/2, 4/4]", [] { return diagonalized(); }, {8, 4}},
      {"three dimensions", [] { return completeShape({3, 2, 5}, {2, 2, 2}); },
       {3, 2, 5}},
      {"incomplete, completed from the tensor", [] { return TTShape({4, 2}); },
       {6, 3}},
      {"a trailing dimension of size 1", [] {
         return completeShape({8, 1}, {8, 1});
       },
       {8, 1}},
  };
}

class TTEncoderTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(8, 4);

  void TearDown() override
  {
    kestrovaInternalFlags().setBool("useTTTileMappingRepository", true);
  }

};

// The slot contents that the placement rule gives, computed here from the
// rule itself: tile k has tile index t_i along dim i (column-major over the
// external sizes), slot s has in-tile index j_i (row-major over the tile
// sizes); the logical index is t_i * tileSize + j_i, or t_i + j_i *
// externalSize for an interleaved dim; it is bounded by the number of
// duplicates when above 1, else by the original size; a size-1 dim reads
// element 0.
std::vector<double> expectedTile(const TTShape& shape,
                                 const DoubleTensor& vals,
                                 int k)
{
  const int n = shape.getNumDims();
  std::vector<int> t(n);
  int rest = k;
  for (int i = 0; i < n; ++i) {
    t[i] = rest % shape.getDim(i).getExternalSize();
    rest /= shape.getDim(i).getExternalSize();
  }
  std::vector<double> res;
  for (int s = 0; s < shape.getNumSlotsInTile(); ++s) {
    std::vector<int> j(n);
    int r = s;
    for (int i = n - 1; i >= 0; --i) {
      j[i] = r % shape.getDim(i).getTileSize();
      r /= shape.getDim(i).getTileSize();
    }
    int flat = 0;
    int stride = 1;
    bool used = true;
    for (int i = 0; i < n; ++i) {
      const TTDim& d = shape.getDim(i);
      const int logical = d.isInterleaved()
                              ? t[i] + j[i] * d.getExternalSize()
                              : t[i] * d.getTileSize() + j[i];
      const int bound = d.getNumDuplicated() > 1 ? d.getNumDuplicated()
                                                 : d.getOriginalSize();
      used = used && logical < bound;
      flat += (d.getOriginalSize() > 1 ? logical : 0) * stride;
      stride *= d.getOriginalSize();
    }
    res.push_back(used ? vals.at(flat) : 0.0);
  }
  return res;
}

} // namespace

TEST_F(TTEncoderTest, EncryptedTensorsDecodeExactlyForEveryLayout)
{
  const TTEncoder encoder(*he);
  for (bool useMapping : {true, false}) {
    kestrovaInternalFlags().setBool("useTTTileMappingRepository", useMapping);
    for (const Layout& layout : layouts()) {
      SCOPED_TRACE(layout.name + (useMapping ? " (mapping)" : " (iterator)"));
      const DoubleTensor vals = numbered(layout.sizes);
      CTileTensor c(*he);
      encoder.encodeEncrypt(c, layout.shape(), vals);
      EXPECT_TRUE(c.getIsPacked());
      EXPECT_EQ(c.getShape().getOriginalSizes(false), layout.sizes);
      const DoubleTensor back = encoder.decryptDecodeDouble(c);
      ASSERT_EQ(back.getShape(), layout.sizes);
      EXPECT_EQ(back.getFlattened(true), vals.getFlattened(true));
    }
  }
}

TEST_F(TTEncoderTest, SlotsHoldWhatThePlacementRuleSays)
{
  const TTEncoder encoder(*he);
  for (const Layout& layout : layouts()) {
    const TTShape shape = layout.shape();
    if (shape.isDiagonalized() || shape.getNumComplexPackedDims() > 0)
      continue;
    SCOPED_TRACE(layout.name);
    const DoubleTensor vals = numbered(layout.sizes);
    PTileTensor p(*he);
    encoder.encode(p, shape, vals);
    const TTShape& full = p.getShape();
    for (int k = 0; k < full.getNumUsedTiles(); ++k)
      EXPECT_EQ(encoder.getEncoder().decodeDouble(p.getTileByFlatIndex(k)),
                expectedTile(full, vals, k))
          << "tile " << k;
  }
}

TEST_F(TTEncoderTest, WorkedExampleFiveByThree)
{
  // Element (i0, i1) is at flat index i0 + 5 * i1 and holds that index + 1.
  auto e = [](int i0, int i1) { return 1.0 + i0 + 5 * i1; };
  const std::vector<std::vector<double>> expected = {
      {e(0, 0), e(0, 1), e(1, 0), e(1, 1), e(2, 0), e(2, 1), e(3, 0), e(3, 1)},
      {e(4, 0), e(4, 1), 0, 0, 0, 0, 0, 0},
      {e(0, 2), 0, e(1, 2), 0, e(2, 2), 0, e(3, 2), 0},
      {e(4, 2), 0, 0, 0, 0, 0, 0, 0}};
  const TTEncoder encoder(*he);
  PTileTensor p(*he);
  encoder.encode(p, TTShape({4, 2}), numbered({5, 3}), 2);
  ASSERT_EQ(p.getNumUsedTiles(), 4);
  EXPECT_EQ(p.getChainIndex(), 2);
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(encoder.getEncoder().decodeDouble(p.getTileByFlatIndex(k)),
              expected[k])
        << "tile " << k;
}

TEST_F(TTEncoderTest, EncodingRefusesWhatDoesNotFit)
{
  const TTEncoder encoder(*he);
  PTileTensor p(*he);
  const DoubleTensor vals = numbered({5, 3});
  struct Case
  {
    std::string name;
    TTShape shape;
    std::string message;
  };
  TTShape unknown = completeShape({5, 3}, {4, 2});
  unknown.getDim(0).setAreUnusedSlotsUnknown(true);
  TTShape twoComplex = completeShape({4, 2}, {4, 2});
  twoComplex.getDim(0).setIsComplexPacked(true);
  twoComplex.getDim(1).setIsComplexPacked(true);
  const std::vector<Case> cases = {
      {"no dimension", TTShape(),
       "Tile Tensor shape must be populated with at least one dimension"},
      {"too few slots", TTShape({2, 2}),
       "Tile Tensor shape defines tiles with incompatible number of slots (4 "
       "slots, while 8 were expected)"},
      {"too many slots", TTShape({4, 4}),
       "Tile Tensor shape defines tiles with incompatible number of slots (16 "
       "slots, while 8 were expected)"},
      {"unknown unused slots", unknown,
       "Tile Tensor shape defines unknown unused slots"},
      {"order", TTShape({2, 2, 2}),
       "Values are of mismatched shape: received 2 dimensions, expecting 3 "
       "dimensions"},
      {"mismatching dimension", completeShape({5, 4}, {4, 2}),
       "Attempting to encode a tensor with shape [5,3] to a mismatching tile "
       "tensor shape. Dimension 1 has size 3, mismatching tile tensor shape "
       "dimension."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { encoder.encode(p, c.shape, vals); }),
              c.message);
    EXPECT_FALSE(p.getIsPacked());
  }
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              encoder.encode(p, twoComplex, numbered({4, 2}));
            }),
            "Cannot encode with more than one complex packed dim");

  ClearTestOptions realOnly;
  realOnly.complexNumbers = false;
  auto real = ClearTestContext::create(realOnly);
  const TTEncoder realEncoder(*real);
  PTileTensor rp(*real);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              realEncoder.encode(rp, complexPacked(8), numbered({8, 2}));
            }),
            "Cannot perform complex packing: complex numbers not supported by "
            "HE context");

  // A one-dimensional grid is refused by the extents.
  EXPECT_THROW(encoder.encode(p, TTShape({8}), numbered({8})),
               std::length_error);
}

TEST_F(TTEncoderTest, IllegalChainIndexLeavesTheParallelLoop)
{
  const TTEncoder encoder(*he);
  CTileTensor c(*he);
  EXPECT_THROW(encoder.encodeEncrypt(c, TTShape({4, 2}), numbered({8, 6}), 99),
               std::invalid_argument);
  EXPECT_FALSE(c.getIsPacked());
}

TEST_F(TTEncoderTest, ScalarsUnpackedSourcesAndChecks)
{
  const TTEncoder encoder(*he);
  CTileTensor c(*he);
  encoder.encodeEncrypt(c, TTShape({4, 2}), 2.5);
  EXPECT_EQ(c.getShape().getOriginalSizes(false), (std::vector<int>{1, 1}));
  EXPECT_EQ(encoder.decryptDecodeDouble(c).getFlattened(true),
            std::vector<double>{2.5});

  PTileTensor unpacked(*he);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { encoder.decodeDouble(unpacked); }),
            "Tile Tensor has not been encoded yet");
  CTileTensor target(*he);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { encoder.encrypt(target, unpacked); }),
            "This tile tensor has not been packed");
  PTileTensor plain(*he);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { encoder.decrypt(plain, target); }),
            "This tile tensor has not been packed");

  const DoubleTensor vals = numbered({5, 3});
  encoder.encodeEncrypt(c, TTShape({4, 2}), vals);
  EXPECT_EQ(encoder.assertEquals(c, "same", vals), 0.0);
  DoubleTensor off = vals;
  off.at(7) += 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { encoder.assertEquals(c, "off", off, 0.5); }),
            "Assert Equals Failed");
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_EQ(report.rfind("Error in checking diff:\noff, at slot 7, ", 0), 0u)
      << report;
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { encoder.assertEquals(c, "shape", numbered({3, 5})); }),
            "Mismatching original shapes: tile tensor=" +
                c.getShape().toString(VERBOSITY_REGULAR) +
                " expected: [3,5]");
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { encoder.assertEquals(c, "big", numbered({5, 4})); }),
            "Size of expected values vector is bigger than size of cipher");
}

TEST_F(TTEncoderTest, GenericPackingRoundTrips)
{
  auto big = mockuptest::makeMockup(16, 4);
  const TTEncoder encoder(*big);
  const DoubleTensor vals = numbered({5, 3});
  CTileTensor c(*big);
  encoder.encodeEncryptGenericPacking(c, vals);
  EXPECT_EQ(encoder.decryptDecodeDouble(c).getFlattened(true),
            vals.getFlattened(true));
}
