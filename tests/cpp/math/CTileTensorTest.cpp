/*
 * Checks the encrypted tile tensor as a container: how it is built, indexed, copied, moved, saved
 * and loaded, and how its tiles change chain index, are re-encrypted or are bootstrapped. The main
 * fixture encrypts recognisable numbers into each tile on a cleartext context, so a test can tell
 * from one slot which tile it is looking at, and can read from the context's log which backend
 * calls took place. That fixture changes the process-wide OpenMP thread count and restores it
 * afterwards. Separate suites count pseudo file operations on an empty context, run the per-tile
 * loops on the mockup, and put moved-from tensors through their uses on two backends. Refused
 * operations are checked for their error and often for leaving the target unchanged.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <climits>
#include <complex>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"
#include "support/ClearTestCiphertext.h"
#include "support/ClearTestContext.h"
#include "support/ScratchDir.h"
#include "support/ShapeFixtures.h"
#include "support/SmallSealContext.h"

using namespace kestrova;

namespace {

// The cleartext test context logs every backend call into one vector, so the
// per-tile loops of these tests run on one thread.
class CTileTensorTest : public ::testing::Test
{
protected:
  // Declared before enc, so on destruction the encoder goes first and its context second.
  std::shared_ptr<ClearTestContext> he;
  std::unique_ptr<Encoder> enc;
  int savedThreads = 1;

  // Installs the default options; tests that need others call use() again before creating tensors.
  void SetUp() override
  {
    savedThreads = omp_get_max_threads();
    omp_set_num_threads(1);
    use(ClearTestOptions());
  }

  // The OpenMP setting outlives the fixture object, so without this later tests in the same
  // process would also run on one thread.
  void TearDown() override { omp_set_num_threads(savedThreads); }

  void use(const ClearTestOptions& opts)
  {
    // The old encoder was built on the old context, so it is released before that context is
    // replaced.
    enc.reset();
    he = ClearTestContext::create(opts);
    enc = std::make_unique<Encoder>(*he);
  }

  // A packed tensor of the shape whose tile k holds 100k, 100k + 1, ... at
  // the chain index of chainIndexes[k] (or the top).
  CTileTensor packed(const TTShape& shape,
                     const std::vector<int>& chainIndexes = {})
  {
    // The shape must be complete, since its tile count drives the loop. Slot s of tile k holds
    // 100k + s, so with the default eight slots tile 2 holds 200 to 207 and no two tiles share a
    // value.
    std::vector<CTile> tiles;
    for (int k = 0; k < shape.getNumUsedTiles(); ++k) {
      std::vector<double> vals;
      for (int s = 0; s < he->slotCount(); ++s)
        vals.push_back(100.0 * k + s);
      CTile t(*he);
      // A list shorter than the tile count is allowed: the remaining tiles pass -1, which encodes
      // at the top.
      const int ci = k < static_cast<int>(chainIndexes.size())
                         ? chainIndexes[k]
                         : -1;
      enc->encodeEncrypt(t, vals, ci);
      tiles.push_back(t);
    }
    return CTileTensor::internalCreateFromCTileVector(*he, shape, tiles);
  }

  // For an untouched tile from packed() this returns 100 times its flat index, which is how the
  // tests identify tiles.
  double firstSlot(const CTile& t) { return enc->decryptDecodeDouble(t)[0]; }

  // Asks each tile separately, in flat order, so it also works for tensors whose tiles are at
  // different chain indexes.
  std::vector<int> chainIndexesOf(const CTileTensor& t)
  {
    std::vector<int> res;
    for (int i = 0; i < t.getNumUsedTiles(); ++i)
      res.push_back(t.getTileByFlatIndex(i).getChainIndex());
    return res;
  }

};

// External sizes (2, 3): original sizes 8 and 6 with tile sizes 4 and 2.
TTShape shape23() { return completeShape({8, 6}, {4, 2}); }

} // namespace

// Compares a tensor made from a context alone with one that also has a shape. Tensor-wide queries
// fail on the packed flag, while access to one tile fails on the index because the grid is empty.
TEST_F(CTileTensorTest, FreshTensorsAreUnpackedAndRefuseTileAccess)
{
  CTileTensor empty(*he);
  EXPECT_FALSE(empty.getIsPacked());
  EXPECT_EQ(empty.getEstimatedMemoryUsageBytes(), -1);
  const std::string notPacked = "This tile tensor has not been packed";
  EXPECT_EQ(messageOf<std::runtime_error>([&] { empty.getChainIndex(); }),
            notPacked);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { empty.getCurrentDevice(); }),
            notPacked);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { empty.reinterpretOriginalSize(0, 1); }),
            notPacked);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { empty.getTileByFlatIndex(0); }),
            "Accessing tensor by an illegal flat index 0");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { empty.getTileAt({}); }),
            "Accessing tensor by an illegal flat index 0");

  // The shape alone determines the tile count, 2 * 3 = 6, before any tile has been encrypted.
  CTileTensor shaped(*he, shape23());
  EXPECT_FALSE(shaped.getIsPacked());
  EXPECT_EQ(shaped.getNumUsedTiles(), 6);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { shaped.getScale(); }),
            notPacked);
  // The packed flag may be set once; setting it on a tensor that is already packed is an assertion
  // failure.
  shaped.internalSetPacked();
  EXPECT_THROW(shaped.internalSetPacked(), assert_error);
}

// A one-dimensional shape fails in the same way as a shape without dimensions, although it is
// complete. A shape lacking original sizes is refused earlier with its own message.
TEST_F(CTileTensorTest, GridsNeedCompleteShapesOfTwoOrMoreDimensions)
{
  const std::string extents = "Error in basic_extents::basic_extents() : "
                              "shape tuple is not a valid permutation: has "
                              "zero elements.";
  EXPECT_EQ(messageOf<std::length_error>(
                [&] { CTileTensor(*he, completeShape({8}, {8})); }),
            extents);
  EXPECT_EQ(messageOf<std::length_error>([&] { CTileTensor(*he, TTShape()); }),
            extents);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor(*he, TTShape({4, 2})); }),
            "Object must have a complete shape");
}

TEST_F(CTileTensorTest, GridsRefuseShapesWhoseTileCountNoIntHolds)
{
  // Dims changed in place (getDim) pass their own checks only; the number of
  // tiles, 2^26 * 2^26 here, is counted where the grid is built and refused
  // there, never wrapped nor allocated.
  TTShape shape({32, 32});
  // INT_MAX over a tile size of 32, rounded up, is 2^26 = 67108864 tiles. That count fits an int,
  // so the refusal names dimension 1, where the product reaches 2^52.
  shape.getDim(0).setOriginalSize(INT_MAX);
  shape.getDim(1).setOriginalSize(INT_MAX);
  CerrCapture report;
  // Ciphertext and plaintext tensors must both refuse the shape with the same text.
  for (const auto& build : std::vector<std::function<void()>>{
           [&] { CTileTensor(*he, shape); },
           [&] { PTileTensor(*he, shape); }})
    EXPECT_EQ(messageOf<std::invalid_argument>(build),
              "The number of tiles exceeds the limit 2147483647 at dimension "
              "1 (4503599627370496 tiles)");
}

// With external sizes (2, 3) the first index varies fastest: flat = i + 2j, so (1, 2) becomes 1 +
// 4 = 5. The first slot then confirms that getTileAt reaches the same tile.
TEST_F(CTileTensorTest, TileIndexesMapToFlatIndexesColumnMajor)
{
  CTileTensor t = packed(shape23());
  struct Case
  {
    std::vector<int> inds;
    int flat;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 0}, 0}, {{1, 0}, 1}, {{0, 1}, 2}, {{1, 2}, 5}}) {
    EXPECT_EQ(t.tileIndsToFlatInd(c.inds), c.flat);
    EXPECT_EQ(firstSlot(t.getTileAt(c.inds)), 100.0 * c.flat);
  }

  struct Bad
  {
    std::vector<int> inds;
    std::string message;
  };
  // Indexes equal to the external size are refused, as are negative ones. A single index is too
  // few here because the second dimension has three tiles and leaving it out would be ambiguous.
  for (const Bad& b : std::vector<Bad>{
           {{2, 0}, "Accessing a tensor with illegal tile index 2"},
           {{-1, 0}, "Accessing a tensor with illegal tile index -1"},
           {{0, 3}, "Accessing a tensor with illegal tile index 3"},
           {{0, 0, 0}, "Accessing a tensor with too many indices: 3"},
           {{1},
            "Accessing a tensor with 1 indices, but the tensor has "
            "additional non-trivial dimensions"}})
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { t.tileIndsToFlatInd(b.inds); }),
              b.message);

  // Trailing dimensions of external size 1 may be omitted.
  CTileTensor column = packed(completeShape({12, 2}, {4, 2}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(column.tileIndsToFlatInd({i}), i);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { column.tileIndsToFlatInd({3}); }),
            "Accessing order 1 tensor with illegal tile index 3");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { t.getTileByFlatIndex(-3); }),
            "Accessing tensor by an illegal flat index -3");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { t.getTileByFlatIndex(6); }),
            "Accessing tensor by an illegal flat index 6");
}

// The count comes from the shape: 8 over 4 times 2 over 2 makes two tiles, and three are offered.
// An incomplete shape has no count to compare with and is refused for that reason.
TEST_F(CTileTensorTest, BuildingFromTilesChecksCountAndCompleteness)
{
  CTile tile(*he);
  enc->encodeEncrypt(tile, std::vector<double>{1, 2, 3});
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              CTileTensor::internalCreateFromCTileVector(
                  *he, completeShape({8, 2}, {4, 2}), {tile, tile, tile});
            }),
            "Number of tiles in the given shape doesn't match the vector "
            "size. The given shape has 2 tiles. While the given vector is of "
            "size 3.");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              CTileTensor::internalCreateFromCTileVector(*he, TTShape({4, 2}),
                                                         {tile});
            }),
            "Object must have a complete shape");
}

TEST_F(CTileTensorTest, SingleTileShapesAreCheckedAndCompleted)
{
  CTile tile(*he);
  enc->encodeEncrypt(tile, std::vector<double>{7, 8});
  // The shape has tile sizes but no original sizes. It is completed by treating the tile as full,
  // so dimension 1 gets original size 8.
  CTileTensor one =
      CTileTensor::createSingleTile(*he, TTShape({1, 8}), tile);
  EXPECT_TRUE(one.getIsPacked());
  EXPECT_EQ(one.getShape().getDim(1).getOriginalSize(), 8);
  EXPECT_EQ(firstSlot(one.getTileByFlatIndex(0)), 7);

  // Size 3 in a tile of 8 leaves five unused slots that this shape declares as known. Nothing
  // establishes that for a tile handed in from outside, so the call is refused until the dimension
  // is marked unknown.
  TTShape known = completeShape({1, 3}, {1, 8});
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor::createSingleTile(*he, known, tile); }),
            "Unused slots must be unknown");
  known.getDim(1).setAreUnusedSlotsUnknown(true);
  EXPECT_NO_THROW(CTileTensor::createSingleTile(*he, known, tile));
  // Size 10 over a tile size of 8 needs two tiles, which contradicts a tensor of a single tile.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              CTileTensor::createSingleTile(*he, completeShape({1, 10}, {1, 8}),
                                            tile);
            }),
            "The original size of the given shape must not be greater than "
            "its tile size");
  TTShape dup = completeShape({1, 1}, {1, 8});
  dup.getDim(1).setNumDuplicated(4);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor::createSingleTile(*he, dup, tile); }),
            "A shape without any duplicated slots is expected");
}

TEST_F(CTileTensorTest, ChangingMetadataKeepsTilesInFlatOrder)
{
  // Four tiles in a column are viewed as a 2 by 2 grid. Flat order stays, so flat index 3, which
  // was position (3, 0), is now (1, 1) and still holds 300.
  CTileTensor t = packed(completeShape({16, 2}, {4, 2}));
  t.internalChangeMetadata(completeShape({8, 4}, {4, 2}));
  EXPECT_EQ(firstSlot(t.getTileAt({1, 0})), 100);
  EXPECT_EQ(firstSlot(t.getTileAt({1, 1})), 300);
  // shape23 has six tiles and this tensor four; new metadata may rearrange the grid but not change
  // its tile count.
  EXPECT_THROW(t.internalChangeMetadata(shape23()), assert_error);
}

TEST_F(CTileTensorTest, CopiesAreDeepAndMovesTakeTheGrid)
{
  CTileTensor src = packed(shape23());
  CTileTensor copy(src);
  // Changes one tile of the copy. If the two tensors shared ciphertexts, the source would read 401
  // as well.
  copy.getTileByFlatIndexImpl(4).addScalar(1);
  EXPECT_EQ(firstSlot(src.getTileByFlatIndex(4)), 400);
  EXPECT_EQ(firstSlot(copy.getTileByFlatIndex(4)), 401);

  CTileTensor assigned(*he);
  assigned = src;
  assigned.getTileByFlatIndexImpl(0).negate();
  EXPECT_EQ(firstSlot(src.getTileByFlatIndex(1)), 100);
  // Slot 0 of tile 0 holds zero, which negation does not alter, so slot 1 is read to notice a
  // change leaking into the source.
  EXPECT_EQ(enc->decryptDecodeDouble(src.getTileByFlatIndex(0))[1], 1);

  auto clone = src.cloneSharedPtr();
  EXPECT_TRUE(clone->isEncrypted());
  EXPECT_EQ(clone->getShape(), src.getShape());

  // Reading 401, the value changed in the copy, shows that the grid itself was handed over. The
  // source of the move keeps its shape but has no tile 0 left.
  CTileTensor moved(std::move(copy));
  EXPECT_EQ(firstSlot(moved.getTileByFlatIndex(4)), 401);
  EXPECT_EQ(copy.getShape(), src.getShape());
  EXPECT_THROW(copy.getTileByFlatIndex(0), std::invalid_argument);
}

// Reads the stream back field by field, which pins the order of the record as well as its content.
// Changing that order in save would make existing records unreadable.
TEST_F(CTileTensorTest, SavedRecordHoldsBaseFieldsThenTilesInFlatOrder)
{
  CTileTensor src = packed(shape23(), {3, 3, 3, 3, 3, 3});
  std::stringstream saved;
  src.save(saved);

  // Header, then shape, packed byte, lazy mode, lazy chain index and file
  // name, then six complete tile records.
  SaveableHeader header(saved);
  EXPECT_EQ(header.getClassName(), "CTileTensor");
  TTShape shape;
  shape.load(saved);
  EXPECT_EQ(shape, src.getShape());
  EXPECT_TRUE(BinIoUtils::readBool(saved));
  EXPECT_EQ(BinIoUtils::readInt32(saved), 0);
  EXPECT_EQ(BinIoUtils::readInt32(saved), -1);
  EXPECT_EQ(BinIoUtils::readString(saved, 10240), "");
  for (int k = 0; k < 6; ++k) {
    CTile tile(*he);
    tile.load(saved);
    EXPECT_EQ(firstSlot(tile), 100.0 * k);
  }
  // Nothing may follow the last tile, so that a further object could be read from the same stream.
  EXPECT_EQ(saved.peek(), std::char_traits<char>::eof());

  // The first stream has been consumed by the field-by-field reading, so the round trip through
  // load needs a second save.
  std::stringstream again;
  src.save(again);
  CTileTensor loaded(*he);
  loaded.load(again);
  EXPECT_TRUE(loaded.getIsPacked());
  EXPECT_EQ(loaded.getShape(), src.getShape());
  EXPECT_EQ(loaded.getChainIndex(), 3);
  EXPECT_EQ(firstSlot(loaded.getTileAt({1, 2})), 500);
}

TEST_F(CTileTensorTest, UnpackedAndLazyRecordsRoundTripTheirFields)
{
  CTileTensor src(*he, shape23());
  src.setLazyMode(LAZY_LOADING);
  src.setLazyChainIndex(4);
  // One character below the limit, the longest name that still loads.
  src.setLazyLoadFile(std::string(10239, 'f'));
  std::stringstream saved;
  src.save(saved);

  // Loading into a packed tensor shows that load replaces the old state entirely: afterwards it is
  // unpacked and its former tiles are gone.
  CTileTensor loaded = packed(shape23());
  loaded.load(saved);
  EXPECT_FALSE(loaded.getIsPacked());
  EXPECT_TRUE(loaded.isSleeping());
  EXPECT_EQ(loaded.getShape(), src.getShape());
  EXPECT_EQ(loaded.getLazyMode(), LAZY_LOADING);
  // For a sleeping tensor this answers from the recorded lazy chain index, where an ordinary
  // unpacked tensor would throw.
  EXPECT_EQ(loaded.getChainIndex(), 4);
  EXPECT_EQ(loaded.getLazyLoadFile(), src.getLazyLoadFile());
  EXPECT_THROW(loaded.getTileByFlatIndex(0), std::invalid_argument);

  // One character more saves but does not load; the target is unchanged.
  src.setLazyLoadFile(std::string(10240, 'f'));
  std::stringstream tooLong;
  src.save(tooLong);
  // A fresh packed target, so that the failed load can be seen to have kept its tiles and its
  // packed flag.
  CTileTensor target = packed(shape23());
  EXPECT_THROW(target.load(tooLong), std::runtime_error);
  EXPECT_TRUE(target.getIsPacked());
  EXPECT_EQ(firstSlot(target.getTileByFlatIndex(5)), 500);
}

// The typed loader returns a CTileTensor directly. The generic one picks the class from the header
// and returns a base pointer, hence the cast. A record of another class is refused by name.
TEST_F(CTileTensorTest, LoadersFindTheClassAndRefuseOtherRecords)
{
  CTileTensor src = packed(shape23());
  std::stringstream saved;
  src.save(saved);
  auto loaded = loadCTileTensor(*he, saved);
  EXPECT_EQ(firstSlot(loaded->getTileByFlatIndex(3)), 300);

  std::stringstream generic;
  src.save(generic);
  auto any = Saveable::load(*he, generic);
  ASSERT_NE(std::dynamic_pointer_cast<CTileTensor>(any), nullptr);

  PTileTensor plain(*he);
  std::stringstream plainSaved;
  plain.save(plainSaved);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { loadCTileTensor(*he, plainSaved); }),
            "Expected input to contain an object of type CTileTensor. "
            "Instead found PTileTensor");
}

TEST_F(CTileTensorTest, DamagedRecordsFailAndLeaveTheTargetUnchanged)
{
  CTileTensor src = packed(shape23());
  std::stringstream saved;
  src.save(saved);
  const std::string bytes = saved.str();

  // Cut inside the fourth tile.
  std::stringstream cut(bytes.substr(0, bytes.size() * 3 / 5));
  // The target has one tile where the record claims six, so tiles taken over before the failure
  // would show in its count.
  CTileTensor target = packed(completeShape({4, 2}, {4, 2}));
  EXPECT_ANY_THROW(target.load(cut));
  EXPECT_EQ(target.getNumUsedTiles(), 1);
  EXPECT_EQ(firstSlot(target.getTileByFlatIndex(0)), 0);

  // A lazy mode outside 0 to 2.
  std::stringstream header;
  // Writes just the header, so that the fields after it can be made up by hand in the order that
  // save uses.
  CTileTensor(*he).saveHeader(header);
  std::stringstream badMode;
  badMode << header.str();
  TTShape().save(badMode);
  BinIoUtils::writeBool(badMode, false);
  BinIoUtils::writeInt32(badMode, 3);
  BinIoUtils::writeInt32(badMode, -1);
  BinIoUtils::writeString(badMode, "");
  CTileTensor other(*he);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { other.load(badMode); }),
            "Failed loading a tile tensor: invalid lazy mode 3 (valid modes: "
            "0 to 2)");

  // A shape that claims a million tiles over a short stream.
  std::stringstream huge;
  huge << header.str();
  // 1024 by 1024 tiles, over a million, are claimed while the stream continues with the record of
  // one small unpacked tensor. Loading must fail when no tile can be read, and must not mark the
  // target as packed.
  completeShape({1024 * 4, 1024 * 2}, {4, 2}).save(huge);
  BinIoUtils::writeBool(huge, true);
  BinIoUtils::writeInt32(huge, 0);
  BinIoUtils::writeInt32(huge, -1);
  BinIoUtils::writeString(huge, "");
  CTileTensor(*he, completeShape({4, 2}, {4, 2})).save(huge);
  EXPECT_ANY_THROW(other.load(huge));
  EXPECT_FALSE(other.getIsPacked());
}

namespace {

// The bytes of one saved dim, written field by field so that a test can
// state values no setter accepts.
struct DimRecord
{
  // The original size and the tile size have no defaults, so each case states them; the other
  // fields default to a plain dimension.
  int orig, tile, dup = 1;
  bool interleaved = false;
  int external = -1;
  bool diagonalized = false;

  void write(std::ostream& out) const
  {
    BinIoUtils::writeInt32(out, orig);
    BinIoUtils::writeInt32(out, tile);
    BinIoUtils::writeInt32(out, dup);
    BinIoUtils::writeBool(out, false);
    BinIoUtils::writeBool(out, false);
    BinIoUtils::writeBool(out, interleaved);
    // The external size is present only after a true interleaved flag. Writing it always would
    // shift the bytes of all following fields.
    if (interleaved)
      BinIoUtils::writeInt32(out, external);
    BinIoUtils::writeBool(out, diagonalized);
    if (diagonalized) {
      BinIoUtils::writeInt32(out, tile * tile);
      BinIoUtils::writeInt32(out, 0);
    }
  }
};

} // namespace

TEST_F(CTileTensorTest, LoadedShapesPassTheSetterChecksAndFitTheirTiles)
{
  // Packed records of two tiles whose shapes claim more than two tiles of
  // eight slots hold, or what no setter builds.
  struct Case
  {
    std::string name;
    bool diagonalized;
    std::vector<DimRecord> dims;
    std::string message;
  };
  // The claims are wrong in a way that can be computed from the sizes: 1035 elements in tiles of 8
  // need at least 130 tiles, not 2, and a 16-slot tile does not fit a context with 8 slots.
  const std::vector<Case> cases = {
      {"interleaved size beyond its tiles",
       false,
       {{1035, 8, 1, true, 2}, {1, 1}},
       "Trying to set to dim [1035~2/8] an external size 2 smaller than the "
       "minimum 130"},
      {"interleaved size of 0", false, {{1, 8, 1, true, 0}, {2, 1}},
       "Trying to set to dim [1~0/8] an external size 0 smaller than the "
       "minimum 1"},
      {"tile size not a power of 2", false, {{3, 3}, {2, 1}},
       "Tile size must be a power of 2 (tile size 3)"},
      {"more slots than the context", false, {{16, 16}, {2, 1}},
       "Failed loading a tile tensor: its shape [16/16, 2] has 16 slots in "
       "a tile, more than the 8 slots of the context"},
      {"diagonalized flag without diagonalized dims", true,
       {{4, 4}, {4, 2}},
       "Dimension 0 of a diagonalized shape must be diagonalized with index 0 "
       "and block size 8 (it has none)"},
  };
  std::stringstream header;
  CTileTensor(*he).saveHeader(header);
  // Supplies two well-formed tiles, so that a failure to load can be traced to the shape and not
  // to the ciphertexts.
  CTileTensor two = packed(completeShape({4, 4}, {4, 2}));
  for (const Case& c : cases) {
    std::stringstream record;
    record << header.str();
    // Writes a shape record by hand: the number of dimensions, the diagonalized flag, then the
    // dimensions.
    BinIoUtils::writeInt32(record, static_cast<int>(c.dims.size()));
    BinIoUtils::writeBool(record, c.diagonalized);
    for (const DimRecord& d : c.dims)
      d.write(record);
    BinIoUtils::writeBool(record, true);
    BinIoUtils::writeInt32(record, 0);
    BinIoUtils::writeInt32(record, -1);
    BinIoUtils::writeString(record, "");
    for (int k = 0; k < 2; ++k)
      two.getTileByFlatIndex(k).save(record);
    CTileTensor target = packed(shape23());
    CerrCapture quiet;
    // A plain try block, because the test fixes the text of the error and accepts any class
    // derived from std::exception.
    try {
      target.load(record);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    // The target must keep its old shape and tiles whichever check refuses the record.
    EXPECT_EQ(target.getShape(), shape23()) << c.name;
    EXPECT_EQ(firstSlot(target.getTileAt({1, 2})), 500) << c.name;
  }
}

// The get forms return a changed copy and leave the tensor alone; the others work in place.
// Passing a tensor to setChainIndex takes over that tensor's chain index.
TEST_F(CTileTensorTest, ChainIndexesAreSetReducedAndAligned)
{
  CTileTensor t = packed(shape23(), {5, 5, 5, 5, 5, 5});
  CTileTensor lowered = t.getSetChainIndex(4);
  EXPECT_EQ(t.getChainIndex(), 5);
  EXPECT_EQ(chainIndexesOf(lowered), std::vector<int>(6, 4));
  EXPECT_EQ(chainIndexesOf(t.getReduceChainIndex()), std::vector<int>(6, 4));
  t.setChainIndex(lowered);
  EXPECT_EQ(chainIndexesOf(t), std::vector<int>(6, 4));
  t.reduceChainIndex();
  EXPECT_EQ(chainIndexesOf(t), std::vector<int>(6, 3));

  // Alignment goes to the lowest index present, here 2, since tiles can be lowered without
  // encrypting them again but not raised.
  CTileTensor mixed = packed(completeShape({12, 2}, {4, 2}), {3, 2, 3});
  mixed.internalAlignChainIndexes();
  EXPECT_EQ(chainIndexesOf(mixed), std::vector<int>(3, 2));
  // With an empty log, a second alignment must produce no backend call at all, because the tiles
  // already agree.
  he->clearLog();
  mixed.internalAlignChainIndexes();
  EXPECT_EQ(he->count("ct.setChainIndex"), 0);

  // A failure inside the per-tile loop reaches the caller.
  EXPECT_ANY_THROW(mixed.setChainIndex(7));

  // A sleeping lazy tensor only records the chain index.
  CTileTensor sleeping(*he, shape23());
  sleeping.setLazyMode(LAZY_LOADING);
  sleeping.setChainIndex(3);
  EXPECT_EQ(sleeping.getChainIndex(), 3);
  EXPECT_THROW(sleeping.reduceChainIndex(), std::runtime_error);
}

TEST_F(CTileTensorTest, AdjustingReEncryptsOnlyToGoUp)
{
  ClearTestOptions opts;
  // A top above 5 leaves room in both directions, so the two tensors below reach 5 from under it
  // and from over it.
  opts.topChainIndex = 9;
  use(opts);
  CTileTensor low = packed(shape23(), {2, 2, 2, 2, 2, 2});
  // Going from 2 to 5 requires decrypting and encrypting again. The first slot shows that the
  // values survive.
  low.adjustChainIndex(5);
  EXPECT_EQ(chainIndexesOf(low), std::vector<int>(6, 5));
  EXPECT_EQ(firstSlot(low.getTileByFlatIndex(5)), 500);

  CTileTensor high = packed(shape23(), {7, 7, 7, 7, 7, 7});
  // Cleared after packing, whose own encryptions would otherwise be counted. Going down from 7 to
  // 5 must then log none.
  he->clearLog();
  high.adjustChainIndex(5);
  EXPECT_EQ(chainIndexesOf(high), std::vector<int>(6, 5));
  EXPECT_EQ(he->count("enc.encrypt"), 0);

  CTileTensor re = packed(shape23(), {1, 1, 1, 1, 1, 1});
  // Without a requested index, re-encryption goes to the top, which is 9 under these options.
  re.reEncrypt();
  EXPECT_EQ(chainIndexesOf(re), std::vector<int>(6, 9));
  re.fakeBootstrap();
  EXPECT_EQ(firstSlot(re.getTileByFlatIndex(2)), 200);
}

// Re-encryption passes through decoded values, so the shape decides what is kept. A complex-packed
// dimension keeps both parts, while a real shape keeps the real part only: slot 3 goes from 3 +
// 13i to 3.
TEST_F(CTileTensorTest, ReEncryptionKeepsImaginaryPartsOfComplexPackedShapes)
{
  TTShape shape = completeShape({8, 2}, {4, 2});
  shape.getDim(0).setIsComplexPacked(true);
  std::vector<std::complex<double>> vals;
  for (int s = 0; s < 8; ++s)
    vals.emplace_back(s, 10 + s);
  CTile tile(*he);
  enc->encodeEncrypt(tile, vals, 1);
  CTileTensor t = CTileTensor::internalCreateFromCTileVector(
      *he, shape, {tile});
  t.reEncrypt();
  EXPECT_EQ(enc->decryptDecodeComplex(t.getTileByFlatIndex(0)), vals);

  CTileTensor real = CTileTensor::internalCreateFromCTileVector(
      *he, completeShape({4, 2}, {4, 2}), {tile});
  real.reEncrypt();
  EXPECT_EQ(enc->decryptDecodeComplex(real.getTileByFlatIndex(0))[3],
            std::complex<double>(3, 0));
}

namespace {

// Records which tiles (by their first slot) go through which bootstrap
// operation; safe for concurrent calls.
class RecordingBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  RecordingBootstrapEvaluator(const HeContext& he,
                              const BootstrapConfig& config,
                              std::string name)
      : AbstractBootstrapEvaluator(he, config), name(std::move(name))
  {
  }

  // Notes the call and leaves the tile as it is, so one tensor can be bootstrapped repeatedly with
  // the same expected values.
  void bootstrap(CTile& c, std::optional<BootstrapConfig>) const override
  {
    note(name + " single " + std::to_string(firstValue(c)));
  }

  void bootstrapReal(CTile& c1, CTile& c2) const override
  {
    note(name + " real " + std::to_string(firstValue(c1)) + "," +
         std::to_string(firstValue(c2)));
  }

  // Mutable because the overridden operations are const. The tests read it directly, after
  // bootstrapping has returned.
  mutable std::vector<std::string> calls;

private:
  // Reads the value from the cleartext ciphertext without decrypting, which would add entries to
  // the context's log. The cast throws for any other ciphertext class.
  static int firstValue(const CTile& c)
  {
    return static_cast<int>(
        dynamic_cast<const ClearTestCiphertext&>(c.getImpl()).values()[0].real());
  }

  void note(const std::string& s) const
  {
    // Guards the vector against per-tile loops that call in from several threads.
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(s);
  }

  std::string name;
  mutable std::mutex mutex;
};

} // namespace

TEST_F(CTileTensorTest, BootstrappingPairsTilesWhenTheBackendCan)
{
  ClearTestOptions opts;
  opts.bootstrappable = true;
  use(opts);
  // An odd number of tiles: four of them form the pairs (0, 1) and (2, 3), and tile 4 has no
  // partner and goes alone.
  CTileTensor five = packed(completeShape({20, 2}, {4, 2}));
  auto impl = std::make_shared<RecordingBootstrapEvaluator>(
      *he, BootstrapConfig(), "given");
  const BootstrapEvaluator given(*he, BootstrapConfig(), impl);

  // The trait is set on a live context, so the same tensor and evaluator show both behaviours.
  he->setTrait("supportsBootstrapRealOptimization", true);
  five.bootstrap(&given);
  EXPECT_EQ(impl->calls, (std::vector<std::string>{
                             "given real 0,100", "given real 200,300",
                             "given single 400"}));

  impl->calls.clear();
  CTileTensor one = packed(completeShape({4, 2}, {4, 2}));
  // A single tile goes through the single operation even though the backend supports pairs.
  one.bootstrap(&given);
  EXPECT_EQ(impl->calls, std::vector<std::string>{"given single 0"});

  impl->calls.clear();
  he->setTrait("supportsBootstrapRealOptimization", false);
  five.bootstrap(&given);
  // Checks the number of calls and their kind but not their order.
  EXPECT_EQ(impl->calls.size(), 5u);
  for (const std::string& call : impl->calls)
    EXPECT_EQ(call.rfind("given single ", 0), 0u) << call;

  // Without an evaluator the context's bootstraps every tile.
  he->clearLog();
  five.bootstrap();
  EXPECT_EQ(he->count("bootstrap"), 5);
}

// At index 3 the minimum of 2 is not yet reached, at 2 bootstrapping is due, and at 1 it should
// already have happened, which is an assertion failure.
TEST_F(CTileTensorTest, AutomaticBootstrappingHappensExactlyAtTheMinimum)
{
  ClearTestOptions opts;
  opts.bootstrappable = true;
  opts.automaticBootstrapping = true;
  opts.minChainIndexForBootstrapping = 2;
  opts.chainIndexAfterBootstrapping = 4;
  use(opts);
  CTileTensor above = packed(shape23(), {3, 3, 3, 3, 3, 3});
  EXPECT_FALSE(above.shouldBootstrap());
  CTileTensor at = packed(shape23(), {2, 2, 2, 2, 2, 2});
  EXPECT_TRUE(at.shouldBootstrap());

  // The operand is what needs bootstrapping and it must not be changed, so the result is a
  // bootstrapped copy at index 4.
  std::shared_ptr<CTileTensor> copy = above.handleAutomaticBs(at);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getChainIndex(), 4);
  EXPECT_EQ(at.getChainIndex(), 2);
  EXPECT_EQ(above.getChainIndex(), 3);
  // With the roles swapped, the tensor itself is at the minimum and is bootstrapped in place. The
  // operand needs nothing, so no copy is returned.
  EXPECT_EQ(at.handleAutomaticBs(above), nullptr);
  EXPECT_EQ(at.getChainIndex(), 4);

  CTileTensor below = packed(shape23(), {1, 1, 1, 1, 1, 1});
  EXPECT_THROW(
      {
        testing::internal::CaptureStdout();
        try {
          // The text printed ahead of the assertion is compared inside the catch, where capturing
          // ends, and the exception is then passed on for the outer check to see.
          below.shouldBootstrap();
        } catch (...) {
          EXPECT_EQ(testing::internal::GetCapturedStdout(), "...\n");
          throw;
        }
      },
      assert_error);

  // With the automatic mode off, even an index under the minimum is no error and no bootstrapping
  // is asked for.
  ClearTestOptions off = opts;
  off.automaticBootstrapping = false;
  use(off);
  EXPECT_FALSE(packed(shape23(), {1, 1, 1, 1, 1, 1}).shouldBootstrap());
}

TEST_F(CTileTensorTest, SummaryLineAndMemoryEstimate)
{
  CTileTensor t = packed(shape23());
  // A negative estimate means that the size of a tile is not known. The tensor then reports -1,
  // not six times the negative number.
  const int64_t perTile = t.getTileByFlatIndex(0).getEstimatedMemoryUsageBytes();
  EXPECT_EQ(t.getEstimatedMemoryUsageBytes(),
            perTile < 0 ? -1 : perTile * 6);
  std::ostringstream out;
  t.printInfo("x", out);
  const std::string line = out.str();
  EXPECT_EQ(line.rfind("x: [C] ", 0), 0u) << line;
  EXPECT_NE(line.find(" tiles=6 ci=5 utilization=100% memory="),
            std::string::npos)
      << line;
  EXPECT_EQ(line.substr(line.size() - 10), " dev=CPU0\n") << line;
  // printInfo leaves its precision of 2 on the caller's stream, so later numbers written there are
  // affected.
  EXPECT_EQ(out.precision(), 2);

  CTileTensor sleeping(*he, shape23());
  sleeping.setLazyMode(LAZY_LOADING);
  sleeping.setLazyChainIndex(2);
  std::ostringstream sleepOut;
  // An empty title drops the "x: " part. A sleeping tensor prints its recorded chain index and, at
  // the end of the line, that it is not packed.
  sleeping.printInfo("", sleepOut);
  EXPECT_EQ(sleepOut.str().rfind("[C] [sleep] ", 0), 0u);
  EXPECT_NE(sleepOut.str().find(" ci=2 "), std::string::npos);
  EXPECT_EQ(sleepOut.str().substr(sleepOut.str().size() - 16),
            " GB[not packed]\n");

  std::ostringstream none;
  // The static form accepts a null tensor and prints that in place of the details; an empty title
  // leaves the line starting with a space.
  TileTensor::printTtInfo(nullptr, "t", none);
  TileTensor::printTtInfo(nullptr, "", none);
  EXPECT_EQ(none.str(), "t:  not initialized\n not initialized\n");
}

// The pseudo operations touch no file: they switch the packed state and count one operation per
// tile. The order matters, since saving needs a lazy mode and a packed tensor, and loading undoes
// the save.
TEST(CTileTensorEmptyContextTest, PseudoSaveAndLoadCountTheTiles)
{
  EmptyContext he;
  he.init(HeConfigRequirement::insecure(8, 4, 20, 10));
  // Tracking starts before the pseudo operations, whose counts are read at the end.
  he.startOperationCountTrack();
  const Encoder enc(he);
  std::vector<CTile> tiles(3, CTile(he));
  for (CTile& t : tiles)
    enc.encodeEncrypt(t, std::vector<double>{}, 2);
  CTileTensor t = CTileTensor::internalCreateFromCTileVector(
      he, completeShape({12, 2}, {4, 2}), tiles);
  EXPECT_THROW(t.fakeSaveToFile(), assert_error);
  t.setLazyMode(LAZY_LOADING);
  t.setLazyChainIndex(2);
  t.fakeSaveToFile();
  EXPECT_FALSE(t.getIsPacked());
  // One save for each of the three tiles, booked at chain index 2, the index of the tiles and also
  // the recorded lazy one.
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::C_SAVE, 2), 3);
  EXPECT_THROW(t.fakeSaveToFile(), assert_error);
  t.fakeLoadFromFile();
  EXPECT_TRUE(t.getIsPacked());
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::C_LOAD, 2), 3);
}

// Uses no fixture, so the thread count is not held to one. Tile k is filled with the value k, and
// an operation that mixed up tiles between threads would show in the final loop.
TEST(CTileTensorThreadsTest, PerTileLoopsAndCopiesOnTheMockup)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(8, 6, 20, 10));
  const Encoder enc(*he);
  std::vector<CTile> tiles;
  for (int k = 0; k < 24; ++k) {
    CTile t(*he);
    enc.encodeEncrypt(t, std::vector<double>(8, k), -1);
    tiles.push_back(t);
  }
  CTileTensor t = CTileTensor::internalCreateFromCTileVector(
      *he, completeShape({24, 8}, {1, 8}), tiles);
  EXPECT_TRUE(t.shouldParallelize());
  // The steps run on a copy: down to 3, up to the top by re-encryption, then one down, which gives
  // top - 1. The original must still be at the top afterwards.
  CTileTensor copy = t.getSetChainIndex(3);
  copy.reEncrypt();
  copy.reduceChainIndex();
  for (int k = 0; k < 24; ++k) {
    EXPECT_EQ(copy.getTileByFlatIndex(k).getChainIndex(),
              he->getTopChainIndex() - 1);
    EXPECT_EQ(enc.decryptDecodeDouble(copy.getTileByFlatIndex(k))[7], k);
  }
  EXPECT_EQ(t.getChainIndex(), he->getTopChainIndex());
  // With one tile there is nothing to divide among threads, so the answer changes to false.
  CTileTensor single = CTileTensor::internalCreateFromCTileVector(
      *he, completeShape({1, 8}, {1, 8}), {tiles[0]});
  EXPECT_FALSE(single.shouldParallelize());
}

TEST_F(CTileTensorTest, FilesAndTheRegisteredLoaders)
{
  // The files go into a scratch directory of their own, removed as the last step of the test.
  const std::filesystem::path dir = uniqueScratch("ctiletensor");
  std::filesystem::create_directories(dir);
  const std::string cipherFile = (dir / "c.bin").string();
  const std::string plainFile = (dir / "p.bin").string();
  CTileTensor src = packed(shape23());
  src.saveToFile(cipherFile);
  EXPECT_EQ(firstSlot(loadCTileTensorFromFile(*he, cipherFile)
                          ->getTileByFlatIndex(5)),
            500);

  // An unpacked plaintext tensor is enough here, because the shape and the lazy chain index show
  // whether its fields came back.
  PTileTensor plain(*he, shape23());
  plain.setLazyChainIndex(2);
  plain.saveToFile(plainFile);
  auto any = Saveable::loadFromFile(*he, plainFile);
  auto loaded = std::dynamic_pointer_cast<PTileTensor>(any);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getShape(), shape23());
  EXPECT_EQ(loaded->getLazyChainIndex(), 2);
  // Loading from a file adds a second line to the error with the class found and the path.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { loadCTileTensorFromFile(*he, plainFile); }),
            "Expected input to contain an object of type CTileTensor. "
            "Instead found PTileTensor\nWhile loading an object of class PTileTensor from file " +
                plainFile + ".");
  std::filesystem::remove_all(dir);
}

TEST_F(CTileTensorTest, ShapeChangesWithoutTileChanges)
{
  CTileTensor t = packed(shape23());
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { t.reinterpretOriginalSize(2, 3); }),
            "Given dim 2 doesn't exists");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { t.setDimUnknown(-1); }),
            "Dimension -1 does not exist for this shape");
  // Size 5 with a tile size of 2 still needs three tiles, as size 6 did, so the tiles can stay
  // while the meaning of the last slot changes.
  t.reinterpretOriginalSize(1, 5);
  EXPECT_EQ(t.getShape().getDim(1).getOriginalSize(), 5);
  t.setDimUnknown(1);
  EXPECT_TRUE(t.getShape().getDim(1).getAreUnusedSlotsUnknown());
  EXPECT_EQ(firstSlot(t.getTileByFlatIndex(5)), 500);
}

// ----- Moved-from tensors, on the backends a user meets -----
//
// A move leaves the source as a tensor built from its context and shape: not
// packed and without tiles or lazy state. Every use that needs tiles is
// refused as for any unpacked tensor; saving writes an unpacked record; the
// encoder, loading and assignment refill it.

namespace {

struct TensorBackend
{
  const char* name;
  // Called once for each test object, so tests do not share a context.
  std::function<std::shared_ptr<HeContext>()> make;
};

class MovedFromCTileTensorTest : public ::testing::TestWithParam<TensorBackend>
{
protected:
  // Members are initialised in declaration order: the encoder and the shape below both read this
  // context.
  std::shared_ptr<HeContext> he = GetParam().make();
  TTEncoder enc{*he};
  // Two tiles of two rows each.
  TTShape shape = TTShape({2, he->slotCount() / 2});
  DoubleTensor vals = values(1);

  // Fills 4 by 3 elements with consecutive numbers from first. Four rows in tiles of two rows give
  // the two tiles used throughout.
  static DoubleTensor values(double first)
  {
    DoubleTensor t({4, 3});
    for (int i = 0; i < t.size(); ++i)
      t.at(i) = first + i;
    return t;
  }

  CTileTensor encrypt(const DoubleTensor& v)
  {
    CTileTensor c(*he);
    enc.encodeEncrypt(c, shape, v);
    return c;
  }

  void expectValues(const CTileTensor& c, const DoubleTensor& v)
  {
    const DoubleTensor got = enc.decryptDecodeDouble(c);
    ASSERT_EQ(got.size(), v.size());
    // A tolerance is needed because CKKS decrypts to approximate values; an exact comparison could
    // fail on that backend.
    for (int i = 0; i < v.size(); ++i)
      EXPECT_NEAR(got.at(i), v.at(i), 1e-3) << i;
  }
};

} // namespace

TEST_P(MovedFromCTileTensorTest, EveryUseOfItsTilesIsRefused)
{
  // As this tensor, an unpacked tensor is refused by validatePacked
  // (std::runtime_error); as the operand of x, by the operand check
  // (std::invalid_argument).
  const std::string notPacked = "This tile tensor has not been packed";
  const std::string operandNotPacked = "Other has not been encoded yet";
  struct Use
  {
    const char* name;
    std::function<void(CTileTensor& a, CTileTensor& x)> run;
    // A reference to one of the two strings above, which therefore have to outlive the list.
    const std::string& message;
  };
  const std::vector<Use> uses = {
      {"getChainIndex", [](CTileTensor& a, CTileTensor&) { a.getChainIndex(); }, notPacked},
      {"getScale", [](CTileTensor& a, CTileTensor&) { a.getScale(); }, notPacked},
      {"getSize", [](CTileTensor& a, CTileTensor&) { a.getSize(); }, notPacked},
      {"getCurrentDevice", [](CTileTensor& a, CTileTensor&) { a.getCurrentDevice(); }, notPacked},
      {"debugPrint",
       [](CTileTensor& a, CTileTensor&) {
         std::stringstream out;
         a.debugPrint("a", VERBOSITY_DETAILED, out);
       },
       notPacked},
      {"negate", [](CTileTensor& a, CTileTensor&) { a.negate(); }, notPacked},
      {"multiplyScalar", [](CTileTensor& a, CTileTensor&) { a.multiplyScalar(2); }, notPacked},
      {"rescale", [](CTileTensor& a, CTileTensor&) { a.rescale(); }, notPacked},
      {"reduceChainIndex", [](CTileTensor& a, CTileTensor&) { a.reduceChainIndex(); }, notPacked},
      {"sumOverDim", [](CTileTensor& a, CTileTensor&) { a.sumOverDim(0); }, notPacked},
      {"a.add(x)", [](CTileTensor& a, CTileTensor& x) { a.add(x); }, notPacked},
      {"a.multiply(x)", [](CTileTensor& a, CTileTensor& x) { a.multiply(x); }, notPacked},
      {"decryptDecodeDouble",
       [this](CTileTensor& a, CTileTensor&) { enc.decryptDecodeDouble(a); },
       notPacked},
      {"x.add(a)", [](CTileTensor& a, CTileTensor& x) { x.add(a); }, operandNotPacked},
      {"x.multiply(a)", [](CTileTensor& a, CTileTensor& x) { x.multiply(a); }, operandNotPacked},
      {"x.getSub(a)", [](CTileTensor& a, CTileTensor& x) { x.getSub(a); }, operandNotPacked},
  };
  for (const Use& use : uses) {
    SCOPED_TRACE(use.name);
    // Each use gets new tensors, so no operation can influence the next. The operand x and the new
    // owner of the tiles must both decrypt unchanged after the refusal.
    CTileTensor a = encrypt(vals);
    CTileTensor taken(std::move(a));
    CTileTensor x = encrypt(vals);
    EXPECT_EQ(errorOf([&] { use.run(a, x); }), use.message);
    EXPECT_FALSE(a.getIsPacked());
    expectValues(x, vals);
    expectValues(taken, vals);
  }
  CTileTensor a = encrypt(vals);
  CTileTensor taken(std::move(a));
  CerrCapture quiet;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.getTileByFlatIndex(0); }),
            "Accessing tensor by an illegal flat index 0");
}

TEST_P(MovedFromCTileTensorTest, KeepsContextAndShapeAndRefills)
{
  CTileTensor a = encrypt(vals);
  // Gives the source lazy state that differs from the defaults, so the checks after the move can
  // tell that it was passed on and then reset.
  a.setLazyMode(LAZY_LOADING);
  a.setLazyChainIndex(1);
  a.setLazyLoadFile("moved.bin");
  CTileTensor taken(std::move(a));
  EXPECT_TRUE(taken.getIsPacked());
  EXPECT_EQ(taken.getLazyMode(), LAZY_LOADING);
  EXPECT_FALSE(a.getIsPacked());
  EXPECT_FALSE(a.isSleeping());
  EXPECT_EQ(a.getLazyMode(), NONE);
  EXPECT_EQ(a.getLazyChainIndex(), -1);
  EXPECT_EQ(a.getLazyLoadFile(), "");
  EXPECT_EQ(a.getContextId(), he->getContextId());
  EXPECT_EQ(a.getShape(), taken.getShape());
  EXPECT_EQ(a.getEstimatedMemoryUsageBytes(), -1);

  // It saves as an unpacked tensor and copies as one.
  std::stringstream unpacked;
  a.save(unpacked);
  std::shared_ptr<CTileTensor> back = loadCTileTensor(*he, unpacked);
  EXPECT_FALSE(back->getIsPacked());
  EXPECT_EQ(back->getShape(), a.getShape());
  CTileTensor copy(a);
  EXPECT_FALSE(copy.getIsPacked());

  // The same by move assignment, self-move-assignment aside.
  CTileTensor b = encrypt(vals);
  // The reference makes the next line a move of b onto itself, which must keep the tiles and not
  // empty them.
  CTileTensor& self = b;
  b = std::move(self);
  expectValues(b, vals);
  CTileTensor target(*he);
  target = std::move(b);
  expectValues(target, vals);
  EXPECT_FALSE(b.getIsPacked());

  // Starts at 100 where vals starts at 1, so a refill that kept old values would be noticed.
  const DoubleTensor other = values(100);
  std::stringstream saved;
  encrypt(other).save(saved);
  using Refill = std::function<void(CTileTensor& a)>;
  const std::vector<std::pair<const char*, Refill>> refills = {
      {"encodeEncrypt", [&](CTileTensor& t) { enc.encodeEncrypt(t, shape, other); }},
      {"load",
       [&](CTileTensor& t) {
         // Clears any error state and goes back to the first byte, so that load finds the whole
         // record.
         saved.clear();
         saved.seekg(0);
         t.load(saved);
       }},
      {"copy assignment", [&](CTileTensor& t) { t = encrypt(other); }},
      {"move assignment",
       [&](CTileTensor& t) {
         CTileTensor full = encrypt(other);
         t = std::move(full);
       }},
  };
  // Each way of refilling starts from a newly moved-from tensor. Adding the tensor that took the
  // old tiles then shows that the refilled one works in arithmetic: the first element becomes 100
  // + 1 = 101.
  for (const auto& [name, refill] : refills) {
    SCOPED_TRACE(name);
    CTileTensor c = encrypt(vals);
    CTileTensor held(std::move(c));
    refill(c);
    EXPECT_TRUE(c.getIsPacked());
    expectValues(c, other);
    c.add(held);
    DoubleTensor sum = other;
    for (int i = 0; i < sum.size(); ++i)
      sum.at(i) += vals.at(i);
    expectValues(c, sum);
  }
}

// Runs both tests once per backend and uses the backend's name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(
    Backends,
    MovedFromCTileTensorTest,
    ::testing::Values(TensorBackend{"Mockup", [] { return mockuptest::makeMockup(16, 2); }},
                      TensorBackend{"SEAL_CKKS",
                                    [] { return std::shared_ptr<HeContext>(makeSmallSealContext()); }}),
    [](const ::testing::TestParamInfo<TensorBackend>& info) { return std::string(info.param.name); });
