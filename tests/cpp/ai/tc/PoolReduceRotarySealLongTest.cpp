// Average pooling, the mean reduction and both rotary roads under real
// encryption (SEAL CKKS, insecure parameters of 4096 slots, no
// bootstrapping): the decrypted HE output against the numpy references.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/RotaryEncodingNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/LayoutTestCircuit.h"
#include "support/TcFixtures.h"

namespace kestrova {
namespace {

// The function-local static builds the context on the first call and every later call returns the
// same one, so the costly setup is paid once per process. The tests get it as const and share it,
// and the tile sizes in each of their layouts must multiply to its 4096 slots.
const SealCkksContext& poolReduceRotarySeal()
{
  static const std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement::insecure(4096, 4, 30, 10));
    return c;
  }();
  return *he;
}

TEST(PoolReduceRotarySealLongTest, AveragePoolingOfInterleavedImages)
{
  LayoutTestCircuit lc;
  auto pool = std::make_shared<AveragePoolingNode>();
  pool->filterRows = pool->filterCols = 2;
  pool->strideRows = pool->strideCols = 2;
  pool->paddingMode = Sliding2DNode::PADDING_VALID;
  lc.add(pool);
  lc.initPlain(PlainShape({-1, 2, 4, 4}, 0));
  // (channels, rows, columns, free, batch), every dim interleaved.
  TTShape layout;
  // The second number is the tile size: 2 * 2 * 2 * 256 * 2 = 4096. Rows and columns of 4 in tiles
  // of 2 make 2 * 2 = 4 tiles, so pooling has to work across tile borders.
  layout.addDim(TTDim(2, 2));
  layout.addDim(TTDim(4, 2));
  layout.addDim(TTDim(4, 2));
  layout.addDim(TTDim(1, 256));
  layout.addDim(TTDim(2, 2));
  layout.setAllInterleaved();
  // Each entry names the original dim held by that packed dim; the free dim holds none.
  lc.setInputLayout(TensorDimensionMapping({1, 2, 3, std::nullopt, 0}), layout, 3, 1.0);
  lc.runHe(poolReduceRotarySeal(), readTcFixture("pool_xb"));
  // CKKS is approximate, hence a far wider tolerance than on the mockup.
  expectTensorNear(lc.output(*pool), readTcFixture("pool_xb_k2s2"), 1e-3);
}

TEST(PoolReduceRotarySealLongTest, MeanOverTheLastAxis)
{
  LayoutTestCircuit lc;
  auto mean = std::make_shared<ReduceMeanNode>();
  mean->axis = 2;
  lc.add(mean);
  lc.initPlain(PlainShape({-1, 4, 6}, 0));
  // The tile has 128 * 4 * 8 = 4096 slots; the axis of 6 leaves two of its 8 slots unused.
  TTShape layout({128, 4, 8});
  layout.setOriginalSizes({2, 4, 6});
  lc.setInputLayout(TensorDimensionMapping::createTrivial(3), layout, 3, 1.0);
  lc.runHe(poolReduceRotarySeal(), readTcFixture("reduce_x"));
  expectTensorNear(lc.output(*mean), readTcFixture("reduce_mean_axis2"), 1e-3);
}

TEST(PoolReduceRotarySealLongTest, RotaryEncodingByBothRoads)
{
  // A hidden size of 16 fits into a tile of 16 but needs four tiles of 4, which selects the road.
  for (int hiddenTile : {16, 4}) {
    SCOPED_TRACE(hiddenTile);
    LayoutTestCircuit lc(true);
    auto rotary = std::make_shared<RotaryEncodingNode>();
    rotary->sequenceDim = 0;
    rotary->headsDim = 1;
    rotary->hiddenDim = 2;
    rotary->size1 = rotary->size2 = 4;
    rotary->embeddingMatrixBase = 10000;
    lc.add(rotary);
    lc.initPlain(PlainShape({5, 2, 16}, 0));
    // The first dim takes up the rest: 4096 / 32 = 128 or 4096 / 8 = 512.
    TTShape layout({4096 / (2 * hiddenTile), 2, hiddenTile});
    layout.setOriginalSizes({5, 2, 16});
    lc.setInputLayout(TensorDimensionMapping::createTrivial(3), layout, 3, 1.0);
    lc.runHe(poolReduceRotarySeal(), readTcFixture("rotary_x"));
    EXPECT_EQ(rotary->fitsOneTile, hiddenTile == 16);
    // The input enters at chain index 3, so both roads may use one level.
    EXPECT_EQ(rotary->getCachedOutput()->getChainIndex(), 2);
    expectTensorNear(lc.output(*rotary), readTcFixture("rotary_y"), 1e-3);
  }
}

} // namespace
} // namespace kestrova
