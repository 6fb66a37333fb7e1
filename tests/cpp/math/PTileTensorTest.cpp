/*
 * Exercises PTileTensor, a grid of encoded plaintext tiles that can instead carry raw values for
 * lazy encoding. The fixture builds tensors whose slot values spell out the tile number, so the
 * tests can rotate, slice, copy or load one, decode a slot and see which tile it came from. The
 * expected numbers rely on flat indexes in which the first dimension runs fastest. Records pass
 * through string streams, and where a load is refused the tests mostly also look at whether the
 * target still has its earlier tiles.
 */
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"
#include "support/ShapeFixtures.h"
#include "../hebase/mockup/MockupTestUtils.h"

using namespace kestrova;

namespace {

// GoogleTest builds a fresh fixture object for each test, so no context or encoder state passes
// between tests. Tiles have 8 slots here, which is why the tile sizes of a shape given to packed()
// must multiply to 8, as 2 x 4 does.
class PTileTensorTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(8, 4);
  // Must stay declared after he: members are initialised in declaration order, and this one
  // dereferences he.
  Encoder enc{*he};

  // A packed tensor whose tile k holds 100k + s in slot s.
  PTileTensor packed(const TTShape& shape, int chainIndex = -1)
  {
    // Filled in flat order, so position k of the vector becomes flat index k of the tensor.
    std::vector<PTile> tiles;
    for (int k = 0; k < shape.getNumUsedTiles(); ++k) {
      std::vector<double> vals;
      for (int s = 0; s < 8; ++s)
        vals.push_back(100.0 * k + s);
      PTile p(*he);
      enc.encode(p, vals, chainIndex);
      tiles.push_back(p);
    }
    return PTileTensor::internalCreateFromPTileVector(*he, shape, tiles);
  }

  std::vector<double> slots(const PTile& p) { return enc.decodeDouble(p); }
  // Tells which tile of packed() this is: slot 0 of tile k holds 100k, so 300 means tile 3.
  double firstSlot(const PTile& p) { return slots(p)[0]; }

};

// Dimension 0: 4 elements in tiles of 2; dimension 1: 8 elements in tiles
// of 4. External sizes (2, 2).
TTShape shape22() { return completeShape({4, 8}, {2, 4}); }

// Its sizes equal the original sizes of shape22(), which a lazy record needs in order to load
// again. Element i holds 0.5 * i, so all 32 values differ.
DoubleTensor rawTensor()
{
  DoubleTensor t({4, 8});
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 0.5 * i;
  return t;
}

} // namespace

TEST_F(PTileTensorTest, ConstructionAndTileAccess)
{
  PTileTensor empty(*he);
  EXPECT_FALSE(empty.getIsPacked());
  EXPECT_FALSE(empty.isEncrypted());
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { empty.getTileByFlatIndex(0); }),
            "Accessing tensor by an illegal flat index 0");
  // The grid needs at least two dimensions; a shape with one is turned away at construction,
  // before any tile exists.
  EXPECT_THROW(PTileTensor(*he, completeShape({8}, {8})), std::length_error);

  PTileTensor t = packed(shape22());
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { t.getTileByFlatIndex(-3); }),
            "Accessing tensor by an illegal flat index -3");
  // With strides 1 and 2, tile {1, 1} has flat index 1 * 1 + 1 * 2 = 3, hence the value 300.
  EXPECT_EQ(firstSlot(t.getTileAt({1, 1})), 300);
  EXPECT_EQ(t.getImplTensorStrides(), (std::vector<uint64_t>{1, 2}));

  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              PTileTensor::internalCreateFromPTileVector(
                  *he, shape22(), {PTile(*he), PTile(*he), PTile(*he)});
            }),
            "Number of tiles in the given shape doesn't match the vector "
            "size. The given shape has 4 tiles. While the given vector is of "
            "size 3.");
  // This shape has tile sizes but was given no original sizes, so the number of tiles it needs is
  // not settled.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              PTileTensor::internalCreateFromPTileVector(*he, TTShape({2, 4}),
                                                         {PTile(*he)});
            }),
            "Object must have a complete shape");
}

TEST_F(PTileTensorTest, ChainIndexesOfTilesAndOfLazyTensors)
{
  PTileTensor t = packed(shape22(), 3);
  EXPECT_EQ(t.getChainIndex(), 3);
  // The get forms return a changed copy; t itself must still report 3 two lines below.
  EXPECT_EQ(t.getReduceChainIndex().getChainIndex(), 2);
  EXPECT_EQ(t.getSetChainIndex(1).getChainIndex(), 1);
  EXPECT_EQ(t.getChainIndex(), 3);
  t.setChainIndex(2);
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(t.getTileByFlatIndex(k).getChainIndex(), 2);
  // Passing a tensor instead of a number takes over that tensor's chain index, here 1.
  PTileTensor other = packed(shape22(), 1);
  t.setChainIndex(other);
  EXPECT_EQ(t.getChainIndex(), 1);

  // No tile exists in this tensor, so the index it reports is the one stored for later encoding,
  // and reducing it just lowers that stored number from 5 to 4.
  PTileTensor lazy(*he, shape22());
  lazy.setLazyMode(LAZY_ENCODING);
  lazy.setChainIndex(5);
  EXPECT_EQ(lazy.getChainIndex(), 5);
  lazy.reduceChainIndex();
  EXPECT_EQ(lazy.getChainIndex(), 4);
  // With neither tiles nor a lazy mode set there is no index to report, and asking is an error
  // rather than a default value.
  EXPECT_THROW(PTileTensor(*he).getChainIndex(), std::runtime_error);
}

TEST_F(PTileTensorTest, RotatingTilesAlongADimension)
{
  PTileTensor t = packed(shape22());
  // A multiple of the tile size changes nothing, along either dimension.
  for (int n : {0, 2, -2, 4})
    EXPECT_EQ(slots(t.getRotateTilesAlongDim(0, n).getTileByFlatIndex(1)),
              slots(t.getTileByFlatIndex(1)));
  // Shifting a tile of 8 slots by 4 would swap its halves, so an unchanged tile shows that a
  // multiple of the tile size is recognised and not simply turned into a slot rotation.
  for (int n : {0, 4, -8})
    EXPECT_EQ(slots(t.getRotateTilesAlongDim(1, n).getTileByFlatIndex(1)),
              slots(t.getTileByFlatIndex(1)));
  // Along the last dimension one step rotates every tile by one slot; along
  // dimension 0 by n times the offset 4 (not reduced by the tile size).
  const std::vector<double> before = slots(t.getTileByFlatIndex(2));
  // Tile 2 starts as 200 to 207. After one step slot 3 holds 204, which came from the next row,
  // and slot 7 holds 200: the whole tile turns, not each row by itself.
  const std::vector<double> byOne = slots(t.getRotateTilesAlongDim(1, 1)
                                              .getTileByFlatIndex(2));
  const std::vector<double> byThree = slots(t.getRotateTilesAlongDim(0, 3)
                                                .getTileByFlatIndex(2));
  for (int s = 0; s < 8; ++s) {
    EXPECT_EQ(byOne[s], before[(s + 1) % 8]);
    // Three steps of 4 slots make 12, which is 4 modulo 8, so slot 0 receives 204.
    EXPECT_EQ(byThree[s], before[(s + 12) % 8]);
  }
  EXPECT_THROW(t.rotateTilesAlongDim(2, 1), std::invalid_argument);
}

TEST_F(PTileTensorTest, SlicingKeepsTheCoveringTiles)
{
  PTileTensor t = packed(shape22());
  // Dimension -1 counts from the end and must select the same dimension as 1.
  for (int dim : {1, -1}) {
    // Start 4 with tile size 4 is tile column 1. Columns 4 to 6 fit in it, so the slice keeps
    // tiles {0, 1} and {1, 1}, whose flat indexes in t are 2 and 3.
    PTileTensor s = t.getSlice(dim, 4, 3);
    EXPECT_TRUE(s.getIsPacked());
    EXPECT_EQ(s.getShape().getDim(1).getOriginalSize(), 3);
    // The tiles are kept as they are, so the fourth slot along this dimension still holds the old
    // column 7 and cannot be assumed to be zero.
    EXPECT_TRUE(s.getShape().getDim(1).getAreUnusedSlotsUnknown());
    ASSERT_EQ(s.getNumUsedTiles(), 2);
    EXPECT_EQ(firstSlot(s.getTileByFlatIndex(0)), 200);
    EXPECT_EQ(firstSlot(s.getTileByFlatIndex(1)), 300);
  }
  // Rows 2 and 3 fill a tile of size 2 exactly, leaving no stale slots to flag. The tiles kept are
  // {1, 0} and {1, 1}, flat indexes 1 and 3.
  PTileTensor rows = t.getSlice(0, 2, 2);
  EXPECT_FALSE(rows.getShape().getDim(0).getAreUnusedSlotsUnknown());
  EXPECT_EQ(firstSlot(rows.getTileByFlatIndex(0)), 100);
  EXPECT_EQ(firstSlot(rows.getTileByFlatIndex(1)), 300);

  struct Bad
  {
    int dim, start, depth;
    std::string message;
  };
  // Start 8 is one past the last column, and 4 + 5 = 9 runs past the size of 8. The last entry is
  // within range but begins inside a tile, and whole tiles cannot be cut there.
  for (const Bad& b : std::vector<Bad>{
           {2, 0, 1, "Invalid dim"},
           {-3, 0, 1, "Invalid dim"},
           {1, 8, 1, "Invalid startIndex"},
           {1, -1, 1, "Invalid startIndex"},
           {1, 4, 5, "Invalid sliceDepth"},
           {1, 4, -1, "Invalid sliceDepth"},
           {1, 2, 2, "StartIndex must be a multiple of dim tile size"}})
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { t.getSlice(b.dim, b.start, b.depth); }),
              b.message)
        << b.dim << " " << b.start << " " << b.depth;

  // Start 2 is a multiple of the tile size, so the check on multiples would let it through.
  // Interleaving places neighbouring elements in different tiles, so a range with a nonzero start
  // does not match a run of tiles.
  TTShape inter = completeShape({6, 2}, {2, 4});
  inter.getDim(0).setInterleaved(true);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { packed(inter).getSlice(0, 2, 2); }),
            "StartIndex must be a 0 for interleaved dim");
}

TEST_F(PTileTensorTest, RawDataOfOneKindAtATime)
{
  PTileTensor t(*he, shape22());
  t.setRawData(rawTensor());
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { t.setRawDataComplex(ComplexTensor({2, 2})); }),
            "Can not set complex raw data when non-complex raw data is set");
  // The raw data was set without an id, and -1 is what such a tensor reports.
  EXPECT_EQ(t.getRawDataId(), -1);
  // Clearing is what makes room for the other kind; without it the complex values below would be
  // refused too.
  t.clearRawData();
  EXPECT_EQ(t.getRawData(), nullptr);
  t.setRawDataComplex(ComplexTensor({2, 2}));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { t.setRawData(rawTensor()); }),
            "Can not set non-complex raw data when complex raw data is set");
  // The refused call must not leave its real values behind next to the complex ones.
  EXPECT_EQ(t.getRawData(), nullptr);
}

TEST_F(PTileTensorTest, CopiesCarryAllRawDataAndTiles)
{
  PTileTensor src = packed(shape22());
  TTShape complexShape = completeShape({2, 8}, {2, 4});
  ComplexTensor c({2, 8});
  c.at(3) = std::complex<double>(1, 2);
  src.setRawDataComplex(c);
  src.setRawDataComplexShape(complexShape);
  src.setRawDataIsComplex(true);

  PTileTensor copy(src);
  ASSERT_NE(copy.getRawDataComplex(), nullptr);
  EXPECT_EQ(copy.getRawDataComplex()->at(3), std::complex<double>(1, 2));
  EXPECT_EQ(copy.getRawDataComplexShape(), complexShape);
  EXPECT_TRUE(copy.getRawDataIsComplex());
  // Rotating the copy's tile by one would put 1 in slot 0 of src if the two shared tiles; src must
  // still show 0.
  copy.getTileByFlatIndexImpl(0).rotate(1);
  EXPECT_EQ(firstSlot(src.getTileByFlatIndex(0)), 0);

  PTileTensor assigned(*he);
  // Real values are put in first so that the assignment has something to drop: keeping them beside
  // the complex ones would break the rule of one kind at a time.
  assigned.setRawData(rawTensor());
  assigned = src;
  EXPECT_EQ(assigned.getRawData(), nullptr);
  ASSERT_NE(assigned.getRawDataComplex(), nullptr);
  EXPECT_TRUE(assigned.getRawDataIsComplex());
  EXPECT_EQ(firstSlot(assigned.getTileByFlatIndex(3)), 300);
  // Different addresses mean the assigned tensor holds its own complex values and does not point
  // at those of src.
  EXPECT_NE(assigned.getRawDataComplex(), src.getRawDataComplex());
}

TEST_F(PTileTensorTest, PackedAndLazyRecordsRoundTrip)
{
  PTileTensor src = packed(shape22(), 2);
  std::stringstream saved;
  src.save(saved);
  PTileTensor loaded(*he);
  loaded.load(saved);
  EXPECT_TRUE(loaded.getIsPacked());
  EXPECT_EQ(loaded.getShape(), src.getShape());
  EXPECT_EQ(loaded.getChainIndex(), 2);
  EXPECT_EQ(firstSlot(loaded.getTileAt({0, 1})), 200);

  // Lazily encoded, real and complex.
  PTileTensor lazy(*he, shape22());
  lazy.setLazyMode(LAZY_ENCODING);
  lazy.setLazyChainIndex(3);
  lazy.setRawData(rawTensor());
  std::stringstream lazySaved;
  lazy.save(lazySaved);
  PTileTensor lazyLoaded(*he);
  lazyLoaded.load(lazySaved);
  EXPECT_FALSE(lazyLoaded.getIsPacked());
  EXPECT_EQ(lazyLoaded.getLazyMode(), LAZY_ENCODING);
  EXPECT_EQ(lazyLoaded.getChainIndex(), 3);
  ASSERT_NE(lazyLoaded.getRawData(), nullptr);
  EXPECT_EQ(lazyLoaded.getRawData()->getFlattened(true),
            rawTensor().getFlattened(true));
  EXPECT_FALSE(lazyLoaded.getRawDataIsComplex());
  EXPECT_EQ(lazyLoaded.getRawDataId(), -1);
  EXPECT_NE(lazyLoaded.getTileMapping(), nullptr);
  // Index 3 is the last of the four tiles; it can be asked for even though the record held raw
  // values instead of tiles.
  EXPECT_NO_THROW(lazyLoaded.getTileByFlatIndex(3));

  // Complex values belong to a complex-packed shape; the packed shape has
  // the same tiles.
  TTShape complexPacked;
  complexPacked.addDim(TTDim(4, 2, 1, false, false, true));
  complexPacked.addDim(TTDim(8, 4));
  PTileTensor lazyComplex(*he, complexPacked);
  lazyComplex.setLazyMode(LAZY_ENCODING);
  // Two complex rows go with a dimension of original size 4, so dimension 0 of the values is half
  // that of the shape they are packed into.
  ComplexTensor c({2, 8});
  c.at(5) = std::complex<double>(-1, 4);
  lazyComplex.setRawDataComplex(c);
  lazyComplex.setRawDataComplexShape(completeShape({2, 8}, {2, 4}));
  lazyComplex.setRawDataIsComplex(true);
  std::stringstream complexSaved;
  lazyComplex.save(complexSaved);
  // The target starts with tiles of its own, so this load has to replace earlier contents and not
  // just fill an empty tensor.
  PTileTensor complexLoaded = packed(shape22());
  complexLoaded.load(complexSaved);
  EXPECT_TRUE(complexLoaded.getRawDataIsComplex());
  EXPECT_EQ(complexLoaded.getRawData(), nullptr);
  ASSERT_NE(complexLoaded.getRawDataComplex(), nullptr);
  EXPECT_EQ(complexLoaded.getRawDataComplex()->at(5),
            std::complex<double>(-1, 4));
  EXPECT_EQ(complexLoaded.getRawDataComplexShape(),
            completeShape({2, 8}, {2, 4}));

  // Raw values that do not match the shape's sizes or tiles are refused,
  // the target kept.
  PTileTensor mismatched(*he, shape22());
  mismatched.setLazyMode(LAZY_ENCODING);
  mismatched.setRawDataComplex(c);
  mismatched.setRawDataComplexShape(completeShape({2, 8}, {2, 4}));
  mismatched.setRawDataIsComplex(true);
  // The setters accept 9 columns for a dimension of 8, and save writes them; the mismatch is
  // caught when the record is loaded.
  PTileTensor wrongSizes(*he, shape22());
  wrongSizes.setLazyMode(LAZY_ENCODING);
  wrongSizes.setRawData(DoubleTensor(std::vector<int>{4, 9}));
  for (PTileTensor* t : {&mismatched, &wrongSizes}) {
    std::stringstream record;
    t->save(record);
    PTileTensor target = packed(shape22(), 2);
    try {
      target.load(record);
      // FAIL() returns from the test at once, so the checks on the target below run after a
      // refusal.
      FAIL() << "a mismatched raw tensor was loaded";
    } catch (const std::runtime_error& e) {
      // Searching backwards from position 0 can match nowhere but at the start, which makes this a
      // prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("Failed loading a tile tensor: ",
                                            0),
                0u)
          << e.what();
    }
    EXPECT_TRUE(target.getIsPacked());
    EXPECT_EQ(target.getShape(), shape22());
    EXPECT_EQ(firstSlot(target.getTileAt({0, 1})), 200);
  }

  PTileTensor noRaw(*he, shape22());
  noRaw.setLazyMode(LAZY_ENCODING);
  std::stringstream bad;
  // A lazy tensor without raw values has nothing to write that could later be encoded.
  EXPECT_THROW(noRaw.save(bad), assert_error);
}

TEST_F(PTileTensorTest, DamagedOrOversizedRecordsLeaveTheTargetUnchanged)
{
  PTileTensor src = packed(shape22());
  std::stringstream saved;
  src.save(saved);
  const std::string bytes = saved.str();
  // The lost 10 bytes are at the end, so the load fails after reading the earlier part. Nothing
  // read by then may have reached the target.
  std::stringstream cut(bytes.substr(0, bytes.size() - 10));
  PTileTensor target = packed(completeShape({2, 4}, {2, 4}));
  EXPECT_ANY_THROW(target.load(cut));
  EXPECT_EQ(target.getNumUsedTiles(), 1);
  EXPECT_EQ(firstSlot(target.getTileByFlatIndex(0)), 0);

  // An unpacked record whose shape implies more empty tiles than the bound.
  std::stringstream huge;
  // The record is written by hand, piece by piece in the order load reads it, so that no tensor of
  // this size has to be built.
  PTileTensor(*he).saveHeader(huge);
  // 4096 / 2 = 2048 tiles by 4096 / 4 = 1024 tiles gives 2097152, twice the bound of 1048576. The
  // record itself stays tiny, so its length gives no hint of the memory the shape asks for.
  completeShape({2048 * 2, 1024 * 4}, {2, 4}).save(huge);
  BinIoUtils::writeBool(huge, false);
  BinIoUtils::writeInt32(huge, 0);
  BinIoUtils::writeInt32(huge, -1);
  BinIoUtils::writeString(huge, "");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { target.load(huge); }),
            "Failed loading a tile tensor: its shape [4096/2, 4096/4] has "
            "more than 1048576 tiles (2097152 in its first 2 dimensions)");
  EXPECT_EQ(target.getNumUsedTiles(), 1);

  // A one-dimensional shape has no grid.
  std::stringstream oneDim;
  PTileTensor(*he).saveHeader(oneDim);
  completeShape({8}, {8}).save(oneDim);
  BinIoUtils::writeBool(oneDim, false);
  BinIoUtils::writeInt32(oneDim, 0);
  BinIoUtils::writeInt32(oneDim, -1);
  BinIoUtils::writeString(oneDim, "");
  // Loading raises the same type of error as constructing a tensor with such a shape.
  EXPECT_THROW(target.load(oneDim), std::length_error);
}
