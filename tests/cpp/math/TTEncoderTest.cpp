/*
 * Checks the tile tensor encoder on mockup contexts, where decoded values are compared for exact
 * equality. Tensors with known contents are encoded and encrypted, in one call or two, and decoded
 * again, while other tests read the slots of single tiles or compare the text of refusals. The
 * fixture offers a context of 8 slots and one of 32, and the tile sizes of a shape must multiply
 * to the slot count of the encoder's context. A flag read through kestrovaInternalFlags() selects
 * between two encoding paths and outlives a single test, so the fixture sets it back after each
 * one.
 */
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
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"
#include "support/ClearTestContext.h"
#include "support/EncodableLayouts.h"
#include "support/ShapeFixtures.h"
#include "../hebase/mockup/MockupTestUtils.h"

using namespace kestrova;

namespace {

DoubleTensor numbered(const std::vector<int>& sizes)
{
  return numberedTensor(sizes);
}

// The sizes are orig x 2 in tiles of 4 x 2, which fills the 8 slots of the small context.
// Dimension 0 is the packed one, and callers that build complex raw data by hand must use the same
// dimension and the same tile size 4.
TTShape complexPacked(int orig)
{
  TTShape s = completeShape({orig, 2}, {4, 2});
  s.getDim(0).setIsComplexPacked(true);
  return s;
}

// One case of the round-trip table: a shape and the sizes of the tensor it
// is given (the shape may still be incomplete).
struct Layout
{
  std::string name;
  TTShape shape;
  std::vector<int> sizes;
};

// The shared table of layouts for tiles of `slots` slots, and a shape whose
// dimensions are completed from the tensor.
std::vector<Layout> layouts(int slots)
{
  std::vector<Layout> res;
  for (const TileLayout& l : encodableLayouts(slots))
    res.push_back({l.name, l.shape, l.shape.getOriginalSizes(false)});
  // This shape has tile sizes only, 4 * 2 * 4 = 32 slots, and no original sizes, so the sizes of
  // the tensor must be given separately and cannot be read from the shape as in the loop above.
  res.push_back({"incomplete, completed from the tensor",
                 TTShape({4, 2, slots / 8}),
                 {6, 3, 1}});
  return res;
}

class TTEncoderTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(8, 4);
  std::shared_ptr<MockupContext> wide = mockuptest::makeMockup(32, 4);

  void TearDown() override
  {
    // The round-trip test ends with the flag at false. Resetting it here rather than in the test
    // body also covers a test that leaves early through a failed ASSERT, since TearDown still runs
    // then.
    kestrovaInternalFlags().setBool("useTTTileMappingRepository", true);
  }

};

} // namespace

TEST_F(TTEncoderTest, EncryptedTensorsDecodeExactlyForEveryLayout)
{
  const TTEncoder encoder(*wide);
  // The whole table runs once per path, and the trace names the path, so a failure in just one of
  // them can be told apart.
  for (bool useMapping : {true, false}) {
    kestrovaInternalFlags().setBool("useTTTileMappingRepository", useMapping);
    for (const Layout& layout : layouts(32)) {
      SCOPED_TRACE(layout.name + (useMapping ? " (mapping)" : " (iterator)"));
      const DoubleTensor vals = numbered(layout.sizes);
      CTileTensor c(*wide);
      encoder.encodeEncrypt(c, layout.shape, vals);
      EXPECT_TRUE(c.getIsPacked());
      // For the incomplete layout this shows that encoding filled in the original sizes 6, 3 and 1
      // from the tensor.
      EXPECT_EQ(c.getShape().getOriginalSizes(false), layout.sizes);
      const DoubleTensor back = encoder.decryptDecodeDouble(c);
      // The shape is compared first because the flattened lists below carry no sizes: 15 equal
      // values would match whether they came from a 5 x 3 or a 3 x 5 tensor.
      ASSERT_EQ(back.getShape(), layout.sizes);
      EXPECT_EQ(back.getFlattened(true), vals.getFlattened(true));
    }
  }
}

// Every slot of every tile holds what the placement rules, computed in the
// test support straight from the rules, say (complex-packed layouts pair
// their values in blocks and are checked by the round trip only).
TEST_F(TTEncoderTest, SlotsHoldWhatThePlacementRuleSays)
{
  const TTEncoder encoder(*wide);
  for (const TileLayout& layout : encodableLayouts(32)) {
    if (layout.shape.getNumComplexPackedDims() > 0)
      continue;
    SCOPED_TRACE(layout.name);
    const DoubleTensor vals = numbered(layout.shape.getOriginalSizes(false));
    PTileTensor p(*wide);
    encoder.encode(p, layout.shape, vals);
    for (int k = 0; k < layout.shape.getNumUsedTiles(); ++k) {
      std::vector<double> expected;
      // A used slot names the flat position of its element in vals. An unused slot has to hold
      // exactly 0, so leftovers in the padding fail the test as well as misplaced elements do.
      for (const SlotContent& slot : referenceTile(layout.shape, k))
        expected.push_back(slot.used ? vals.at(slot.originalPos) : 0.0);
      EXPECT_EQ(encoder.getEncoder().decodeDouble(p.getTileByFlatIndex(k)),
                expected)
          << "tile " << k;
    }
  }
}

TEST_F(TTEncoderTest, WorkedExampleFiveByThree)
{
  // Element (i0, i1) is at flat index i0 + 5 * i1 and holds that index + 1.
  auto e = [](int i0, int i1) { return 1.0 + i0 + 5 * i1; };
  // Tiles of 4 x 2 over a 5 x 3 tensor give 2 x 2 tiles. Inside a tile the last dimension runs
  // fastest, while the flat tile index runs fastest over the first dimension. Element (4, 1), for
  // example, lies in tile (1, 0), which is flat index 1, at slot 0 * 2 + 1 = 1, and holds 1 + 4 +
  // 5 = 10.
  const std::vector<std::vector<double>> expected = {
      {e(0, 0), e(0, 1), e(1, 0), e(1, 1), e(2, 0), e(2, 1), e(3, 0), e(3, 1)},
      {e(4, 0), e(4, 1), 0, 0, 0, 0, 0, 0},
      {e(0, 2), 0, e(1, 2), 0, e(2, 2), 0, e(3, 2), 0},
      {e(4, 2), 0, 0, 0, 0, 0, 0, 0}};
  const TTEncoder encoder(*he);
  PTileTensor p(*he);
  encoder.encode(p, TTShape({4, 2}), numbered({5, 3}), 2);
  ASSERT_EQ(p.getNumUsedTiles(), 4);
  // The last argument of encode above is the chain index asked for, and the tensor must report the
  // same one.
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
  // The sizes agree with vals and the slot count is right, so the mark on dimension 0 is the one
  // thing left to refuse.
  TTShape unknown = completeShape({5, 3}, {4, 2});
  unknown.getDim(0).setAreUnusedSlotsUnknown(true);
  TTShape twoComplex = completeShape({4, 2}, {4, 2});
  twoComplex.getDim(0).setIsComplexPacked(true);
  twoComplex.getDim(1).setIsComplexPacked(true);
  // Each row breaks one rule and keeps the others as far as possible, so that the intended check
  // answers. The shape 2 x 2 x 2, for example, has the right 8 slots, so it gets past the slot
  // count and fails on its three dimensions against the two of vals.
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
    // The target is shared by all rows, so a refusal must leave it unpacked for the next row too.
    EXPECT_FALSE(p.getIsPacked());
  }
  // This case stands outside the table because it needs values of 4 x 2. With the 5 x 3 values of
  // the table the sizes would mismatch as well, and the test could not rely on which check
  // answers.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              encoder.encode(p, twoComplex, numbered({4, 2}));
            }),
            "Cannot encode with more than one complex packed dim");

  // A context without complex numbers must refuse a shape that is otherwise well formed, with a
  // single complex packed dimension and values of matching sizes 8 x 2.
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
  // Sizes 8 x 6 in tiles of 4 x 2 make 2 * 3 = 6 tiles, so there are several tiles on which chain
  // index 99 can fail. An exception must not cross the border of an OpenMP parallel region, so an
  // error raised inside one has to be carried out and thrown again to reach this caller with its
  // type.
  EXPECT_THROW(encoder.encodeEncrypt(c, TTShape({4, 2}), numbered({8, 6}), 99),
               std::invalid_argument);
  EXPECT_FALSE(c.getIsPacked());
}

TEST_F(TTEncoderTest, ScalarsUnpackedSourcesAndChecks)
{
  const TTEncoder encoder(*he);
  CTileTensor c(*he);
  // A scalar becomes a tensor of sizes 1 x 1, so decoding gives back one element and not the 8
  // slots of the tile.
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
  // The refused encrypt above left target unpacked, which is why it can serve here as the unpacked
  // source of decrypt.
  PTileTensor plain(*he);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { encoder.decrypt(plain, target); }),
            "This tile tensor has not been packed");

  const DoubleTensor vals = numbered({5, 3});
  // The tensor still holds the scalar from above; encoding again replaces both its shape and its
  // contents.
  encoder.encodeEncrypt(c, TTShape({4, 2}), vals);
  EXPECT_EQ(encoder.assertEquals(c, "same", vals), 0.0);
  DoubleTensor off = vals;
  // Element 7 holds 8 and is now expected to be 9. The difference of 1 is above the 0.5 passed
  // below, so the check must fail.
  off.at(7) += 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { encoder.assertEquals(c, "off", off, 0.5); }),
            "Assert Equals Failed");
  const std::string report = testing::internal::GetCapturedStdout();
  // The exception carries only a short text, while the position goes to standard output. Searching
  // backwards from position 0 makes this a test for a prefix: the label and the slot are fixed,
  // the figures after them are free.
  EXPECT_EQ(report.rfind("Error in checking diff:\noff, at slot 7, ", 0), 0u)
      << report;
  // Sizes 3 x 5 hold 15 elements like the tensor itself, so the element count passes and the
  // comparison of shapes has to catch the swap.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { encoder.assertEquals(c, "shape", numbered({3, 5})); }),
            "Mismatching original shapes: tile tensor=" +
                c.getShape().toString(VERBOSITY_REGULAR) +
                " expected: [3,5]");
  // Twenty values exceed the 15 elements of the tensor, though not the 32 slots of its four tiles.
  // The shape differs too, so the text also shows that the count is checked before the shape.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { encoder.assertEquals(c, "big", numbered({5, 4})); }),
            "Size of expected values vector is bigger than size of cipher");
}

TEST_F(TTEncoderTest, LazilyEncodedTensorsDecodeTheirRawData)
{
  const TTEncoder encoder(*he);
  const DoubleTensor vals = numbered({5, 3});
  // Nothing is encoded here: the shape is given complete and the raw data is set by hand, so
  // decoding has to take its values from that data and not from tiles.
  PTileTensor lazy(*he, completeShape({5, 3}, {4, 2}));
  lazy.setLazyMode(LAZY_ENCODING);
  lazy.setRawData(vals);
  EXPECT_EQ(encoder.decodeDouble(lazy).getFlattened(true),
            vals.getFlattened(true));

  const DoubleTensor pairs = numbered({10, 2});
  PTileTensor complex(*he, complexPacked(10));
  complex.setLazyMode(LAZY_ENCODING);
  // Dimension 0 and tile size 4 repeat what complexPacked sets up; with other values the pairs
  // would be laid out differently from the shape.
  complex.setRawDataComplex(ComplexTensor::createPacked(pairs, 0, 4));
  complex.setRawDataIsComplex(true);
  EXPECT_EQ(encoder.decodeDouble(complex).getFlattened(true),
            pairs.getFlattened(true));
  // Only complex raw data was set, so once the flag claims real data there is nothing matching to
  // decode and an assertion must answer.
  complex.setRawDataIsComplex(false);
  EXPECT_THROW(encoder.decodeDouble(complex), assert_error);
}

TEST_F(TTEncoderTest, GenericPackingRoundTrips)
{
  auto big = mockuptest::makeMockup(16, 4);
  const TTEncoder encoder(*big);
  const DoubleTensor vals = numbered({5, 3});
  CTileTensor c(*big);
  // The caller passes no shape, so the layout is the encoder's choice and only the values that
  // come back are checked.
  encoder.encodeEncryptGenericPacking(c, vals);
  EXPECT_EQ(encoder.decryptDecodeDouble(c).getFlattened(true),
            vals.getFlattened(true));
}

// A result or an operand of another context, even one with equal parameters,
// is refused by every entry point before anything changes: a result keeps
// its own tiles and still decodes with its own context's encoder.
TEST_F(TTEncoderTest, TensorsOfAnotherContextAreRefusedUnchanged)
{
  const TTEncoder encoder(*he);
  const TTEncoder lazyEncoder(*he, LAZY_ENCODING);
  auto other = mockuptest::makeMockup(8, 4);
  const TTEncoder foreignEncoder(*other);
  const TTShape shape = completeShape({5, 3}, {4, 2});
  // The two tensors differ in size, 5 x 3 against 3 x 3, so a result that was overwritten by one
  // of the operations could not decode to kept.
  const DoubleTensor kept = numbered({5, 3});
  const DoubleTensor vals = numbered({3, 3});

  PTileTensor ownPlain(*he);
  encoder.encode(ownPlain, TTShape({4, 2}), vals);
  CTileTensor ownCipher(*he);
  encoder.encrypt(ownCipher, ownPlain);

  struct Case
  {
    std::string name;
    std::function<void(PTileTensor&, CTileTensor&)> run;
  };
  const std::vector<Case> intoForeignResults = {
      {"encode",
       [&](PTileTensor& p, CTileTensor&) {
         encoder.encode(p, TTShape({4, 2}), vals);
       }},
      {"encode a scalar",
       [&](PTileTensor& p, CTileTensor&) {
         encoder.encode(p, TTShape({4, 2}), 1.5);
       }},
      {"encode lazily",
       [&](PTileTensor& p, CTileTensor&) {
         lazyEncoder.encode(p, TTShape({4, 2}), vals);
       }},
      {"encrypt",
       [&](PTileTensor&, CTileTensor& c) { encoder.encrypt(c, ownPlain); }},
      {"encodeEncrypt",
       [&](PTileTensor&, CTileTensor& c) {
         encoder.encodeEncrypt(c, TTShape({4, 2}), vals);
       }},
      {"encodeEncrypt a scalar",
       [&](PTileTensor&, CTileTensor& c) {
         encoder.encodeEncrypt(c, TTShape({4, 2}), 1.5);
       }},
      {"encodeEncryptGenericPacking",
       [&](PTileTensor&, CTileTensor& c) {
         encoder.encodeEncryptGenericPacking(c, vals);
       }},
      {"decrypt",
       [&](PTileTensor& p, CTileTensor&) { encoder.decrypt(p, ownCipher); }},
  };
  for (const Case& c : intoForeignResults) {
    SCOPED_TRACE(c.name);
    // Both foreign results are built anew for each row, so damage done by one operation cannot
    // show up under the name of another.
    PTileTensor plain(*other);
    foreignEncoder.encode(plain, shape, kept);
    CTileTensor cipher(*other);
    foreignEncoder.encrypt(cipher, plain);
    const std::string what = messageOf<std::invalid_argument>(
        [&] { c.run(plain, cipher); });
    // The encoder's own context id comes first in the message. The id of the other context is
    // searched separately below, so the wording between them may change.
    EXPECT_EQ(what.rfind("Objects of different HE contexts cannot be "
                         "combined: one belongs to context id " +
                             std::to_string(he->getContextId()),
                         0),
              0u)
        << what;
    EXPECT_TRUE(HasSubstr(what, std::to_string(other->getContextId())));
    // Both results are decoded, although each operation writes to one of them at most, with the
    // encoder of their own context because the other one would refuse them.
    EXPECT_EQ(foreignEncoder.decodeDouble(plain).getFlattened(true),
              kept.getFlattened(true));
    EXPECT_EQ(foreignEncoder.decryptDecodeDouble(cipher).getFlattened(true),
              kept.getFlattened(true));
  }

  // Operands of another context, into results of the encoder's own.
  PTileTensor foreignPlain(*other);
  foreignEncoder.encode(foreignPlain, shape, kept);
  CTileTensor foreignCipher(*other);
  foreignEncoder.encrypt(foreignCipher, foreignPlain);
  // These results belong to the encoder's context and start out unpacked, so a refused operand
  // must leave them unpacked.
  CTileTensor cipher(*he);
  EXPECT_THROW(encoder.encrypt(cipher, foreignPlain), std::invalid_argument);
  EXPECT_FALSE(cipher.getIsPacked());
  PTileTensor plain(*he);
  EXPECT_THROW(encoder.decrypt(plain, foreignCipher), std::invalid_argument);
  EXPECT_FALSE(plain.getIsPacked());
  EXPECT_THROW(encoder.decodeDouble(foreignPlain), std::invalid_argument);
  EXPECT_THROW(encoder.decryptDecodeDouble(foreignCipher),
               std::invalid_argument);

  // One tile into a tile of another context, also through the recording
  // path's early return.
  PTile tile(*other);
  EXPECT_THROW(encoder.encodeOneTile(tile, shape, kept, -1, 0, {}, -1,
                                     nullptr),
               std::invalid_argument);
}
