// One convolution and one dense layer under real encryption ("SEAL_CKKS",
// insecure parameters, 4096 slots): the decrypted outputs equal numpy's
// within 1e-3.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/ConvFcTestSupport.h"
#include "support/TcFixtures.h"
#include "support/TcTestRun.h"

namespace kestrova {
namespace {

// Pushes one convolution and one dense layer through encryption and compares the decrypted result
// with stored arrays. Each test wraps its node in a NodeUnderTest, validates it, sets the plain
// weights and then hands circuit, context, input and layout to runOnLayout. The context is built
// on the first call and shared, so the tile sizes of both layouts must multiply to its 4096 slots.
const SealCkksContext& convFcSealContext()
{
  static const std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement::insecure(4096, 4, 30, 10));
    return c;
  }();
  return *he;
}

TEST(ConvFcNodesSealLongTest, InterleavedConvolutionWithStride2)
{
  auto conv = std::make_shared<ConvolutionNode>();
  conv->filterRows = conv->filterCols = 2;
  conv->strideRows = conv->strideCols = 2;
  conv->numFilters = 2;
  conv->interleaved = true;
  NodeUnderTest t(conv, {2, 3, 4, 4}, TensorCircuitConfig());
  t.validate();
  conv->setPlainWeight(0, readTcFixture("conv_he_s2_w"));
  DoubleTensor b = readTcFixture("conv_he_s2_b");
  // Biases are kept as [1, filters], so the two values need a leading dim of 1.
  b.reshape({1, 2}, false, false);
  conv->setPlainWeight(1, b);
  // (channels, rows, columns, free, batch), every dim interleaved.
  const std::optional<int> none;
  const TensorDimensionMapping mapping({1, 2, 3, none, 0});
  TTShape shape({4, 2, 2, 2, 128});
  // Original sizes follow the packed order, not the image's: 3 channels, 4 rows, 4 columns, 1 for
  // the free dim, batch 2. Four rows in tiles of 2 span two tiles.
  shape.setOriginalSizes({3, 4, 4, 1, 2});
  shape.setAllInterleaved();
  TcTestRun run;
  const DoubleTensor got =
      runOnLayout(run, t.tc, convFcSealContext(), readTcFixture("conv_he_s2_x"), mapping, shape, 4, 1.0, 1.0);
  EXPECT_LT(maxAbsDiff(got, readTcFixture("conv_he_s2_y")), 1e-3);
}

TEST(ConvFcNodesSealLongTest, StandardDenseLayer)
{
  auto fc = std::make_shared<FcNode>();
  fc->units = 2;
  NodeUnderTest t(fc, {4, 3}, TensorCircuitConfig());
  t.validate();
  fc->setPlainWeight(0, readTcFixture("fc_w"));
  fc->setPlainWeight(1, readTcFixture("fc_b"));
  const std::optional<int> none;
  TTShape shape({4, 2, 512});
  // Three features, the free dim, then the batch of 4 in 512 slots: 4 * 2 * 512 = 4096.
  shape.setOriginalSizes({3, 1, 4});
  TcTestRun run;
  const DoubleTensor got = runOnLayout(run, t.tc, convFcSealContext(), readTcFixture("fc_x"),
                                       TensorDimensionMapping({1, none, 0}), shape, 4, 1.0, 1.0);
  EXPECT_LT(maxAbsDiff(got, readTcFixture("fc_y")), 1e-3);
}

} // namespace
} // namespace kestrova
