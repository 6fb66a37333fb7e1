// The tile loops on the library's threads: products of small tiles stay on the calling thread, and the
// results are the same at any thread count.

#include <gtest/gtest.h>

#include <vector>

#include "hebase/utils/ParallelUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "support/MockupTileTensorFixture.h"

namespace kestrova {

namespace {

class TileLoopThreadsTest : public MockupTileTensorFixture
{
protected:
  void TearDown() override
  {
    ParallelUtils::setNumThreads(0);
    MockupTileTensorFixture::TearDown();
  }

  // Products of [32, 64] tensors in 4 tiles of 512 slots.
  std::vector<double> product()
  {
    const TTShape shape({8, 64});
    DoubleTensor a({32, 64}), b({32, 64});
    for (int i = 0; i < 32; ++i)
      for (int j = 0; j < 64; ++j) {
        a.at(i, j) = (i * 64 + j) % 7 - 3;
        b.at(i, j) = (i + 2 * j) % 5 - 2;
      }
    CTileTensor x = encrypt(shape, a);
    x.multiply(encrypt(shape, b));
    x.multiplyPlain(encode(shape, b));
    x.add(encrypt(shape, a));
    return encoder->decryptDecodeDouble(x).getFlattened(false);
  }
};

} // namespace

TEST_F(TileLoopThreadsTest, SmallProductsStartNoTeamNorThread)
{
  useContext(512, 6);
  omp_set_num_threads(8);
  // The first product measures the loops' cost; products of small tiles then stay on the caller.
  const std::vector<double> expected = product();
  const std::uint64_t teams = ParallelUtils::getTeamsStarted(), threads = ParallelUtils::getThreadsStarted();
  for (int run = 0; run < 20; ++run)
    ASSERT_EQ(product(), expected);
  EXPECT_EQ(ParallelUtils::getTeamsStarted(), teams);
  EXPECT_EQ(ParallelUtils::getThreadsStarted(), threads);
}

TEST_F(TileLoopThreadsTest, SameValuesAtEveryThreadCount)
{
  useContext(512, 6);
  omp_set_num_threads(8);
  ParallelUtils::setNumThreads(1);
  EXPECT_EQ(ParallelUtils::getNumThreads(), 1);
  const std::vector<double> one = product();
  for (int threads : {2, 3, 8}) {
    ParallelUtils::setNumThreads(threads);
    EXPECT_LE(ParallelUtils::getNumThreads(), threads);
    EXPECT_EQ(product(), one) << threads << " threads";
  }
  EXPECT_THROW(ParallelUtils::setNumThreads(-1), std::invalid_argument);
}

} // namespace kestrova
