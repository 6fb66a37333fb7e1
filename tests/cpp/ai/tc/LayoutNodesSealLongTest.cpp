// The layout and scale nodes under real encryption (SEAL CKKS, insecure
// parameters of 4096 slots): one case per node kind, the HE pass equal to
// the plain pass.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/RepackNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/ScaleNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/SqueezeNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/nodes/UnsqueezeNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/LayoutTestCircuit.h"
#include "support/TcFixtures.h"

namespace kestrova {
namespace {

// The static local is initialised on the first call, so the tests here share one context and init
// runs once.
const SealCkksContext& layoutSeal()
{
  static const std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement::insecure(4096, 4, 30, 10));
    return c;
  }();
  return *he;
}

TTShape sealLayout(const std::vector<int>& tileSizes, const std::vector<int>& originalSizes)
{
  // The tile sizes given in this file multiply to the context's 4096 slots, for example 8 x 2 x
  // 256; the original sizes say how much of each dimension is data.
  TTShape s(tileSizes);
  s.setOriginalSizes(originalSizes);
  return s;
}

TensorDimensionMapping sealPackedToOrig(const std::vector<int>& list)
{
  // Position is the tile-tensor dimension and value the original one; a negative value marks a
  // dimension that holds none, so {0, 1, -1} leaves the third free.
  std::vector<std::optional<int>> l;
  for (int v : list)
    l.push_back(v < 0 ? std::nullopt : std::optional<int>(v));
  return TensorDimensionMapping(l);
}

/// One node after the input; the decrypted HE output against the plain pass.
struct SealCase
{
  std::string name;
  std::shared_ptr<TcNode> node;
  bool fixedBatchSize;
  PlainShape shape;
  TensorDimensionMapping mapping;
  TTShape layout;
  // Fixture name of the input; an empty string makes the test generate values instead.
  std::string input;
};

TEST(LayoutNodesSealLongTest, OneNodeOfEachKind)
{
  auto reshape = std::make_shared<ReshapeNode>();
  reshape->newShape = PlainShape({-1, 6}, 0);
  auto transpose = std::make_shared<TransposeNode>();
  transpose->perm = {0, 2, 1};
  auto flatten = std::make_shared<FlattenNode>();
  auto squeeze = std::make_shared<SqueezeNode>();
  auto unsqueeze = std::make_shared<UnsqueezeNode>();
  unsqueeze->axes = {1};
  auto remap = std::make_shared<RepackNode>();
  remap->method = RepackNode::REPACK_METHOD_REMAP;
  // Swaps the first two tile-tensor dimensions: the first now holds original dimension 1, of size
  // 5, and the second dimension 0, of size 3, hence the target's original sizes {5, 3, 4}.
  remap->targetMapping = sealPackedToOrig({1, 0, 2});
  remap->targetShape = sealLayout({32, 32, 4}, {5, 3, 4});
  const std::vector<SealCase> cases = {
      {"reshape", reshape, false, PlainShape({-1, 2, 3}, 0), sealPackedToOrig({0, 1, 2}),
       sealLayout({8, 2, 256}, {7, 2, 3}), "layout_reshape_x"},
      {"transpose", transpose, false, PlainShape({-1, 3, 5}, 0), sealPackedToOrig({0, 1, 2}),
       sealLayout({2, 4, 512}, {2, 3, 5}), "layout_transpose_x"},
      {"flatten", flatten, false, PlainShape({-1, 8, 4, 4}, 0), sealPackedToOrig({0, 1, 2, 3}),
       sealLayout({2, 8, 4, 64}, {2, 8, 4, 4}), "layout_flatten_x"},
      {"squeeze", squeeze, false, PlainShape({-1, 1, 5, 1}, 0), sealPackedToOrig({0, 1, 2, 3}),
       sealLayout({2, 1, 8, 256}, {2, 1, 5, 1}), "layout_squeeze_x"},
      {"unsqueeze", unsqueeze, false, PlainShape({-1, 5}, 0), sealPackedToOrig({0, 1, -1}),
       sealLayout({2, 8, 256}, {2, 5, 1}), "layout_unsqueeze_x"},
      {"remap", remap, true, PlainShape({3, 5, 4}, 0), sealPackedToOrig({0, 1, 2}),
       sealLayout({32, 32, 4}, {3, 5, 4}), ""}};
  for (const SealCase& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutTestCircuit lc(c.fixedBatchSize);
    lc.add(c.node);
    lc.initPlain(c.shape);
    lc.setInputLayout(c.mapping, c.layout, 3);
    DoubleTensor x;
    if (c.input.empty()) {
      x = DoubleTensor(c.layout.getOriginalSizes(false));
      std::vector<double> v(x.size());
      // The 3 x 5 x 4 input has 60 elements, so i % 97 is i and the values climb from -0.4 to 0.19
      // without a repeat; a misplaced element would show.
      for (size_t i = 0; i < v.size(); ++i)
        v[i] = 0.01 * static_cast<double>(i % 97) - 0.4;
      x.init(c.layout.getOriginalSizes(false), v, false);
    } else {
      x = readTcFixture(c.input);
    }
    lc.runHe(layoutSeal(), x);
    // Both sides come from the same node, so this shows that its two passes agree, within 1e-3
    // because CKKS results are approximate.
    expectTensorNear(lc.output(*c.node), c.node->tcComputeForwardPlain({x}), 1e-3);
  }
}

TEST(LayoutNodesSealLongTest, ConcatenationAndScale)
{
  // [2, 3] and [2, 5], slices of one [2, 8] input, joined again.
  LayoutTestCircuit lc;
  auto a = std::make_shared<SliceNode>();
  a->starts = {0};
  a->ends = {3};
  a->axes = {1};
  // The second slice starts where the first ends, so the two cover columns 0 to 7 once each and
  // the join must give back the input.
  auto b = std::make_shared<SliceNode>();
  b->starts = {3};
  b->ends = {8};
  b->axes = {1};
  auto concat = std::make_shared<ConcatNode>();
  concat->axis = 1;
  // The join's output mapping is set by hand, to the same trivial one the input layout gets below.
  concat->binaryOpInfo.outputMapping = TensorDimensionMapping::createTrivial(2);
  lc.add(a, {lc.in});
  lc.add(b, {lc.in});
  lc.add(concat, {a, b});
  auto scale = lc.add(SCALE_NODE);
  lc.initPlain(PlainShape({2, 8}, 0));
  lc.setInputLayout(TensorDimensionMapping::createTrivial(2), sealLayout({2, 2048}, {2, 8}), 3);
  scale->getOutputMetadata().scaleFactor = 0.5;
  const DoubleTensor y = readTcFixture("layout_concat_y");
  lc.runHe(layoutSeal(), y);
  expectTensorNear(lc.output(*concat), y, 1e-3);
  // The scale factor changes the stored values and is divided out on reading, so the logical
  // output is still y.
  expectTensorNear(lc.output(*scale), y, 1e-3);
  // The multiplication that changes the scale costs one level of the chain.
  EXPECT_EQ(scale->getOutputMetadata().chainIndex, concat->getOutputMetadata().chainIndex - 1);
}

} // namespace
} // namespace kestrova
