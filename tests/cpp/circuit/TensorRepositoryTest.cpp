// Tests of the tensor repository of recorded circuits: ids, the first tensor
// of an id kept, lookups, the saved record and its bounds, and concurrent
// adds.

#include <gtest/gtest.h>

#include <complex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "circuit/TensorRepository.h"
#include "hebase/InternalFlags.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "math/TTTileMapping.h"
#include "math/TTTileMappingRepository.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Builds a 2 x 3 tensor of six consecutive values, so realTensor(10) holds 10 to 15. Tensors built
// from different first values can then be told apart by content.
DoubleTensor realTensor(double first)
{
  DoubleTensor t({2, 3});
  std::vector<double> vals(6);
  for (int i = 0; i < 6; ++i)
    vals[i] = first + i;
  t.init(vals, true);
  return t;
}

// A complete shape: tiles of the given sizes holding a tensor of the given
// sizes.
TTShape packed(const std::vector<int>& tileSizes, const std::vector<int>& sizes)
{
  TTShape s(tileSizes);
  s.setOriginalSizes(sizes);
  return s;
}

// Sets the mapping flag for one test and restores it afterwards.
class MappingFlag
{
public:
  // The initializer reads the old value before the body overwrites it. Because the destructor
  // restores it, the flag is also put back when a failed ASSERT or an exception leaves the test
  // early.
  explicit MappingFlag(bool on)
      : saved(kestrovaInternalFlags().useTTTileMappingRepository())
  {
    kestrovaInternalFlags().setBool("useTTTileMappingRepository", on);
  }
  ~MappingFlag()
  {
    kestrovaInternalFlags().setBool("useTTTileMappingRepository", saved);
  }

private:
  bool saved;
};

// Saves into memory, so that tests can compare whole records byte by byte or cut them short.
std::string saved(const TensorRepository& r)
{
  std::ostringstream out;
  r.save(out);
  return out.str();
}

TEST(TensorRepositoryTest, NewRepositorySavesItsCounterAndNoEntry)
{
  TensorRepository r;
  std::ostringstream expected;
  BinIoUtils::writeInt32(expected, 1);
  BinIoUtils::writeSizeT(expected, 0);
  // A 4-byte counter, which starts at 1, and an 8-byte entry count.
  EXPECT_EQ(12u, expected.str().size());
  EXPECT_EQ(expected.str(), saved(r));
  EXPECT_EQ("Tensor 7 does not exist in repository",
            errorOf([&] { r.getEntry(7); }));
  r.remove(7); // nothing to remove
  EXPECT_EQ(0u, r.size());
}

TEST(TensorRepositoryTest, AnIdKeepsItsFirstTensor)
{
  TensorRepository r;
  EXPECT_EQ(1, r.takeNextTensorId());
  EXPECT_EQ(2, r.takeNextTensorId());
  r.add(2, realTensor(1), packed({2, 4}, {2, 3}));
  // Neither this add nor the next raises an error or changes the entry. The checks below cover all
  // its parts: the values are still those of the first tensor, the shape still has two dimensions
  // rather than one, and no complex tensor has been put beside the real one.
  r.add(2, realTensor(50), packed({8}, {6}));
  r.add(2, ComplexTensor({3}), packed({8}, {3}));
  EXPECT_EQ(1u, r.size());
  EXPECT_EQ(realTensor(1).getFlattened(true),
            r.getEntry(2).doubleTensor.getFlattened(true));
  EXPECT_EQ(2, r.getEntry(2).shape.getNumDims());
  EXPECT_EQ(0, r.getEntry(2).complexTensor.size());
  r.remove(2);
  EXPECT_FALSE(r.contains(2));
}

TEST(TensorRepositoryTest, SavedRepositoryLoadsBackInIdOrder)
{
  TensorRepository r;
  // Moves the counter from 1 to 10, so that a load which left it at its initial value would be
  // noticed.
  for (int i = 0; i < 9; ++i)
    r.takeNextTensorId();
  ComplexTensor c({2});
  c.at(0) = std::complex<double>(1, 2);
  c.at(1) = std::complex<double>(-3, 0.5);
  // Id 9 goes in before id 4, so the order {4, 9} after loading comes from the ids and not from
  // the order of adding.
  r.add(9, c, packed({2}, {2}));
  r.add(4, realTensor(10), packed({2, 4}, {2, 3}));
  std::string bytes = saved(r);

  TensorRepository back;
  std::istringstream in(bytes);
  // load returns the number of bytes it consumed, here the whole record.
  EXPECT_EQ(static_cast<std::streamoff>(bytes.size()), back.load(in));
  EXPECT_EQ((std::vector<int>{4, 9}), back.getIds());
  EXPECT_EQ(10, back.getNextTensorId());
  EXPECT_EQ(realTensor(10).getFlattened(true),
            back.getEntry(4).doubleTensor.getFlattened(true));
  EXPECT_EQ(std::complex<double>(-3, 0.5), back.getEntry(9).complexTensor.at(1));
  EXPECT_EQ(bytes, saved(back));

  // A truncated record leaves the target as it was.
  TensorRepository target;
  // add does not advance the counter, which is why it is still expected to be 1 next to an entry
  // with id 1.
  target.add(1, realTensor(0), packed({4, 2}, {2, 3}));
  // Tries every proper prefix, from the empty stream to one byte short. The same target serves
  // them all, so a partial change made by any failed load would show up.
  for (size_t len = 0; len < bytes.size(); ++len) {
    std::istringstream cut(bytes.substr(0, len));
    EXPECT_THROW(target.load(cut), std::exception) << len;
    EXPECT_EQ(std::vector<int>{1}, target.getIds());
    EXPECT_EQ(1, target.getNextTensorId());
  }
}

TEST(TensorRepositoryTest, EntriesShareTheMappingsOfTheirShapes)
{
  TTShape shape = packed({2, 4}, {2, 3});
  // Comparing shared pointers compares addresses: the entries must hold this very mapping object,
  // not an equal copy.
  std::shared_ptr<const TTTileMapping> expected =
      TTTileMappingRepository::get().getTileMapping(shape);
  // Outlives the block so that a record saved with the flag on can be loaded with it off.
  std::string bytes;
  {
    MappingFlag on(true);
    TensorRepository r;
    r.add(1, realTensor(0), shape);
    r.add(2, ComplexTensor({2, 3}), shape);
    EXPECT_EQ(expected, r.getEntry(1).tileMapping);
    EXPECT_EQ(expected, r.getEntry(2).tileMapping);
    bytes = saved(r);
    TensorRepository back;
    std::istringstream in(bytes);
    back.load(in);
    EXPECT_EQ(expected, back.getEntry(1).tileMapping);
    // A shape without original sizes has no mapping: refused, nothing kept.
    EXPECT_THROW(r.add(5, realTensor(0), TTShape({4})), std::exception);
    EXPECT_FALSE(r.contains(5));
  }
  MappingFlag off(false);
  TensorRepository r;
  r.add(1, realTensor(0), shape);
  EXPECT_EQ(nullptr, r.getEntry(1).tileMapping);
  std::istringstream in(bytes);
  r.load(in);
  // Id 2 can only have come from the record, so the flag at load time decides whether an entry
  // gets a mapping.
  EXPECT_EQ(nullptr, r.getEntry(2).tileMapping);
  // Without mappings, a shape need not be complete.
  r.add(3, realTensor(0), TTShape({4}));
  EXPECT_TRUE(r.contains(3));
}

TEST(TensorRepositoryTest, MalformedRecordsAreRefused)
{
  // Writes a one-entry record by hand in the order load reads it: counter, entry count, id, real
  // tensor, complex tensor, shape. This allows pairs of tensors that add, which takes a single
  // tensor, cannot be given.
  auto record = [](const DoubleTensor& d, const ComplexTensor& c) {
    std::ostringstream out;
    BinIoUtils::writeInt32(out, 2);
    BinIoUtils::writeSizeT(out, 1);
    BinIoUtils::writeInt32(out, 1);
    d.save(out);
    c.save(out);
    TTShape({4}).save(out);
    return out.str();
  };
  ComplexTensor c({2});
  // An entry must hold exactly one non-empty tensor. The first record fills both and the second
  // fills neither, and each trips its own assertion.
  for (const auto& k :
       {std::make_pair(record(realTensor(1), c), "complexTensor.size() == 0"),
        std::make_pair(record(DoubleTensor(), ComplexTensor()),
                       "complexTensor.size() > 0")}) {
    TensorRepository r;
    std::istringstream in(k.first);
    EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { r.load(in); }),
                          std::string("Assertion failed: ") + k.second));
    EXPECT_EQ(0u, r.size());
  }
  std::ostringstream many;
  BinIoUtils::writeInt32(many, 1);
  // One above the maximum. The stream ends right after this count, so getting the limit message
  // means the count is checked before any entry is read.
  BinIoUtils::writeSizeT(many, 100001);
  TensorRepository r;
  std::istringstream in(many.str());
  EXPECT_TRUE(HasSubstr(errorOf([&] { r.load(in); }),
                        "is larger than the specified maximum (100000)"));
}

TEST(TensorRepositoryTest, ConcurrentAddsAndIdsLoseNothing)
{
  TensorRepository r;
  // Sized before the threads start, and each thread appends only to its own inner vector, so the
  // test needs no lock of its own.
  std::vector<std::vector<int>> ids(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&r, &ids, t] {
      for (int i = 0; i < 50; ++i) {
        int id = r.takeNextTensorId();
        ids[t].push_back(id);
        r.add(id, realTensor(id), packed({2, 4}, {2, 3}));
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  std::set<int> all;
  for (const auto& v : ids)
    all.insert(v.begin(), v.end());
  // 4 threads times 50 ids. The set drops duplicates, so 200 means no id was handed out twice, and
  // the counter ends at 1 + 200.
  EXPECT_EQ(200u, all.size());
  EXPECT_EQ(200u, r.size());
  EXPECT_EQ(201, r.getNextTensorId());
}

} // namespace

// Runs the same extractions with the mapping flag off and then on, checks each run by itself, and
// finally requires both to give identical tiles.
TEST(TensorRepositoryTest, TilesExtractAlikeWithAndWithoutMappings)
{
  // [3/2, 5/4]: a 2 x 2 grid of 8-slot tiles, with unused slots in the last
  // row and column of tiles.
  TTShape shape = packed({2, 4}, {3, 5});
  DoubleTensor real;
  real.init(std::vector<int>{3, 5}, 0.0);
  ComplexTensor complex({3, 5});
  for (int i = 0; i < real.size(); ++i) {
    // No element is zero, so one that went missing would change the sum checked below.
    real.at(i) = 1.5 * i + 1;
    complex.at(i) = std::complex<double>(i + 1, -i);
  }
  // Indexed by the flag: 0 holds the tiles extracted without mappings, 1 those with them.
  std::vector<std::vector<double>> realTiles[2];
  std::vector<std::vector<std::complex<double>>> complexTiles[2];
  for (bool on : {false, true}) {
    MappingFlag flag(on);
    TensorRepository r;
    r.add(1, real, shape);
    r.add(2, complex, shape);
    for (int t = 0; t < 4; ++t) {
      std::vector<double> v{42.0}; // overwritten, not appended to
      r.extractTileValues(v, 1, t);
      ASSERT_EQ(v.size(), 8u);
      realTiles[on].push_back(v);
      std::vector<std::complex<double>> c;
      r.extractTileValues(c, 2, t);
      complexTiles[on].push_back(c);
    }
    // Every element appears exactly once, unused slots hold zero.
    double sum = 0;
    // The four tiles have 32 slots for 15 elements, so 17 are unused; both sums should come to
    // 172.5.
    for (const auto& tile : realTiles[on])
      for (double x : tile)
        sum += x;
    double expectedSum = 0;
    for (int i = 0; i < real.size(); ++i)
      expectedSum += real.at(i);
    EXPECT_DOUBLE_EQ(sum, expectedSum);
    expectMessage(
        [&] {
          std::vector<double> v;
          r.extractTileValues(v, 7, 0);
        },
        "Tensor 7 does not exist in repository");
    std::vector<double> v;
    // Id 2 holds a complex tensor, so asking for real values is refused.
    EXPECT_THROW(r.extractTileValues(v, 2, 0), assert_error);
    // Tile indices run from 0 to 3, so 4 is the first one out of range.
    EXPECT_THROW(r.extractTileValues(v, 1, 4), std::invalid_argument);
  }
  EXPECT_EQ(realTiles[0], realTiles[1]);
  EXPECT_EQ(complexTiles[0], complexTiles[1]);
}
