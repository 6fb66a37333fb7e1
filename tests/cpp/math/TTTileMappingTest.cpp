/*
 * Checks that a tile mapping, which stores for each slot the position of its source element, fills
 * tiles exactly as a walk with the slot iterator does. A table of layouts is compared with that
 * walk and with a separate reference. The repository tests then show that equal shapes share one
 * mapping, that each request is counted, and that the counts drive the printed savings. They work
 * on one shared repository, so the fixture empties it around each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTIterator.h"
#include "math/TTTileMapping.h"
#include "math/TTTileMappingRepository.h"
#include "support/ShapeFixtures.h"
#include "support/TileLayouts.h"

using namespace kestrova;

namespace {

// A tensor of the shape's original sizes whose element i holds 1000 + i.
DoubleTensor numbered(const TTShape& shape)
{
  // Values start at 1000 so that no element equals 0, the value of an unused slot; a lost element
  // 0 would otherwise go unnoticed.
  DoubleTensor t(shape.getOriginalSizes());
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 1000 + i;
  return t;
}

// A tile filled by walking the slot iterator over every slot.
std::vector<double> tileByIterator(const TTShape& shape,
                                   const DoubleTensor& vals,
                                   int tile)
{
  // Slots the walk skips keep this 0, which is what fillTile must write for them.
  std::vector<double> res(shape.getNumSlotsInTile(), 0);
  TTIterator it(shape);
  it.setTile(tile);
  // setTile already stands on the first slot, so the body runs once before the first advance.
  do {
    if (it.isUsed())
      res[it.getInternalPos()] = vals.at(it.getOriginalPos());
  } while (it.nextInTile());
  return res;
}

class RepositoryTest : public testing::Test
{
protected:
  // Clearing before the test drops entries left by earlier users of the shared repository, and
  // clearing afterwards leaves none for later ones.
  void SetUp() override { repo.clear(); }
  void TearDown() override { repo.clear(); }
  std::string report() const
  {
    std::ostringstream out;
    repo.debugPrint("", VERBOSITY_REGULAR, out);
    return out.str();
  }
  TTTileMappingRepository& repo = TTTileMappingRepository::get();
};

} // namespace

TEST(TTTileMappingTest, LayoutTableAgreesWithIteratorAndReference)
{
  for (const TileLayout& layout : tileLayoutTable()) {
    SCOPED_TRACE(layout.name + " " + layout.shape.toString());
    const TTShape& shape = layout.shape;
    const TTTileMapping mapping(shape);
    const DoubleTensor vals = numbered(shape);
    ComplexTensor cvals(shape.getOriginalSizes());
    // The imaginary part is never 0, so even element 0, stored as (0, -1), differs from an empty
    // slot.
    for (int i = 0; i < cvals.size(); ++i)
      cvals.at(i) = {1.0 * i, -2.0 * i - 1};
    // One int32_t index per slot, unused slots included. The 4LL keeps the product in 64 bits.
    EXPECT_EQ(mapping.getMemoryUsage(),
              4LL * shape.getNumUsedTiles() * shape.getNumSlotsInTile());
    for (int t = 0; t < shape.getNumUsedTiles(); ++t) {
      std::vector<int32_t> expectedSources;
      for (const SlotContent& c : referenceTile(shape, t))
        expectedSources.push_back(c.originalPos);
      const std::vector<int32_t>& sources = mapping.getSlotSources(t);
      EXPECT_EQ(sources, expectedSources) << "tile " << t;
      // Spare capacity would be memory that the usage figure above leaves out.
      EXPECT_EQ(sources.capacity(), sources.size());

      // Wrong size and stale values on purpose: fillTile has to resize the vector and overwrite
      // what it held.
      std::vector<double> out(3, -7.0);
      mapping.fillTile(out, vals, t);
      EXPECT_EQ(out, tileByIterator(shape, vals, t)) << "tile " << t;

      std::vector<std::complex<double>> cout;
      mapping.fillTile(cout, cvals, t);
      // Stops here on a size mismatch, because the loop below indexes both vectors.
      ASSERT_EQ(cout.size(), sources.size());
      for (std::size_t s = 0; s < sources.size(); ++s)
        EXPECT_EQ(cout[s], sources[s] < 0 ? std::complex<double>(0)
                                          : cvals.at(sources[s]));
    }
  }
}

TEST(TTTileMappingTest, UnusedTilesAndBadIndexes)
{
  TTDim d(2, 2, 1, false, true);
  // Spreads two interleaved values over three tiles: tile 0 gets element 0, tile 1 gets element 1,
  // and tile 2 gets nothing, so its sources are both -1.
  d.setInterleavedExternalSize(3);
  const TTShape shape = shapeOf({d});
  const TTTileMapping mapping(shape);
  EXPECT_EQ(mapping.getSlotSources(2), (std::vector<int32_t>{-1, -1}));
  DoubleTensor vals({2});
  vals.at(0) = 5;
  vals.at(1) = 6;
  std::vector<double> out{9, 9, 9, 9};
  mapping.fillTile(out, vals, 2);
  EXPECT_EQ(out, (std::vector<double>{0, 0}));
  mapping.fillTile(out, vals, 1);
  EXPECT_EQ(out, (std::vector<double>{6, 0}));
  EXPECT_THROW(mapping.fillTile(out, vals, 3), std::out_of_range);
  EXPECT_THROW(mapping.fillTile(out, vals, -1), std::out_of_range);
  // A tensor too small for the shape is refused, not read past its end.
  DoubleTensor small({1});
  // Tile 1 takes its value from element 1, which a one-element tensor does not have.
  EXPECT_THROW(mapping.fillTile(out, small, 1), std::out_of_range);
}

TEST_F(RepositoryTest, SharesCountsAndClears)
{
  const TTShape shape = completeShape({10, 3}, {4, 2});
  auto first = repo.getTileMapping(shape);
  EXPECT_EQ(first->getNumTileTensors(), 1);
  // An equal shape built separately prints the same and shares the mapping.
  auto second = repo.getTileMapping(completeShape({10, 3}, {4, 2}));
  EXPECT_EQ(first.get(), second.get());
  // The count lives in the shared mapping, so the second request shows through the first pointer.
  EXPECT_EQ(first->getNumTileTensors(), 2);
  auto other = repo.getTileMapping(completeShape({10, 3}, {4, 4}));
  EXPECT_NE(other.get(), first.get());
  // Two requests for the first shape and one for the second, over two entries.
  EXPECT_EQ(repo.getNumTileTensors(), 3);
  EXPECT_EQ(repo.getNumEntries(), 2);

  repo.clear();
  EXPECT_EQ(repo.getNumTileTensors(), 0);
  auto rebuilt = repo.getTileMapping(shape);
  // The old mapping is still held by first, so its address cannot be reused and differing pointers
  // prove a rebuild.
  EXPECT_NE(rebuilt.get(), first.get());
  EXPECT_EQ(rebuilt->getNumTileTensors(), 1);
  // The mapping dropped by clear is still whole.
  EXPECT_EQ(first->getSlotSources(5), rebuilt->getSlotSources(5));
}

TEST_F(RepositoryTest, SharingReport)
{
  // With nothing served the reduction prints as 0 rather than the result of 0 / 0.
  EXPECT_EQ(report(), "Serving a total of 0 tensors.\n0 unique shapes.\n"
                      "0 MB used instead of 0 MB ( 0 reduction).\n");
  const TTShape shape = completeShape({10, 3}, {4, 2});
  for (int i = 0; i < 4; ++i)
    repo.getTileMapping(shape);
  // One stored mapping serves four requests, which saves 3/4. The 6 * 8 * 4 = 192 bytes print as 0
  // MB, so the percentage cannot come from the rounded figures.
  EXPECT_EQ(report(), "Serving a total of 4 tensors.\n1 unique shapes.\n"
                      "0 MB used instead of 0 MB ( 75 reduction).\n");
  std::ostringstream titled, none;
  repo.debugPrint("Mappings", VERBOSITY_REGULAR, titled);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(titled.str().rfind("Mappings Serving a total of 4 tensors.", 0), 0u);
  repo.debugPrint("Mappings", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  // 2^19 slots of 4 bytes: 2 MB, served three times.
  repo.clear();
  const TTShape big = completeShape({1 << 19}, {1 << 19});
  for (int i = 0; i < 3; ++i)
    repo.getTileMapping(big);
  // The reduction is 1 - 2/6, printed with the stream's default six digits.
  EXPECT_EQ(report(), "Serving a total of 3 tensors.\n1 unique shapes.\n"
                      "2 MB used instead of 6 MB ( 66.6667 reduction).\n");
}

TEST_F(RepositoryTest, ConcurrentRequestsBuildOnce)
{
  const TTShape shape = completeShape({300, 200}, {64, 64});
  constexpr int numThreads = 8;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::shared_ptr<const TTTileMapping>> got(numThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < numThreads; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      // Spins until all threads have arrived, so that the requests overlap and compete to build
      // the mapping.
      while (ready.load() < numThreads) {
      }
      got[i] = repo.getTileMapping(shape);
    });
  for (std::thread& t : threads)
    t.join();
  for (int i = 1; i < numThreads; ++i)
    EXPECT_EQ(got[i].get(), got[0].get());
  // A total below the number of threads would mean that a concurrent increment was lost.
  EXPECT_EQ(got[0]->getNumTileTensors(), numThreads);
  EXPECT_EQ(repo.getNumEntries(), 1);
  EXPECT_EQ(repo.getNumTileTensors(), numThreads);
}
