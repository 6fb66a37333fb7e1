// Unfolding of a token-generation circuit into several generation folds.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/MoveDeviceNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/steps/StepGenerationUnfolding.h"
#include "math/DoubleTensor.h"
#include "math/PlainShape.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// The step finds nodes by name: the slice of each fold has to match sliceNodePattern, so these
// strings are part of the test input and not mere labels.
const std::string maskName = "model/layer.0/attention/scale_mask_softmax/softmax_range_aware/Mul";
const std::string sliceName = "model/sequential.10/sequential.10.0/Gather";

/// input [1, 128, 8] -> x x^T -> causal mask -> (.) x -> reshape [1, 128, 2, 4]
/// -> reshape [1, 128, 8] -> the last position [1, 1, 8]: k = 8 nodes.
struct GenerationCircuit
{
  TensorCircuit tc{configOf()};
  std::shared_ptr<TcNode> in, mask, reshape1, slice;

  // The defaults give a circuit that can be unfolded. A different secondReshape tests a reshape
  // that loses the sequence dimension, and secondSlice adds a second node matching the slice
  // pattern.
  explicit GenerationCircuit(const std::vector<int>& secondReshape = {1, 128, 8},
                             bool secondSlice = false)
  {
    in = tc.addNode(INPUT_NODE, {});
    in->setName("input");
    auto tr = tc.addNode(TRANSPOSE_NODE, {in});
    tr->setName("transpose");
    // Swaps the last two dimensions, [1, 128, 8] to [1, 8, 128], so that the product with the
    // input is a [1, 128, 128] score matrix.
    std::dynamic_pointer_cast<TransposeNode>(tr)->perm = {0, 2, 1};
    auto scores = tc.addNode(MATMUL_BINARY_NODE, {in, tr});
    scores->setName("scores");
    mask = tc.addNode(MUL_UNARY_NODE, {scores});
    mask->setName(maskName);
    // The mask has one row and one column per sequence position, so it must grow with the sequence
    // in each later fold.
    mask->setPlainWeightShape(0, {1, 128, 128});
    mask->setPlainWeight(0, DoubleTensor({1, 128, 128}));
    auto mixed = tc.addNode(MATMUL_BINARY_NODE, {mask, in});
    mixed->setName("mixed");
    reshape1 = tc.addNode(RESHAPE_NODE, {mixed});
    reshape1->setName("split_heads");
    std::dynamic_pointer_cast<ReshapeNode>(reshape1)->newShape =
        PlainShape({1, 128, 2, 4}, std::nullopt);
    auto reshape2 = tc.addNode(RESHAPE_NODE, {reshape1});
    reshape2->setName("merge_heads");
    std::dynamic_pointer_cast<ReshapeNode>(reshape2)->newShape =
        PlainShape(secondReshape, std::nullopt);
    std::shared_ptr<TcNode> before = reshape2;
    // A merged shape such as [1, 1024] has no axis of length 128 left, so another reshape restores
    // [1, 128, 8] for the slice that follows.
    if (secondReshape != std::vector<int>{1, 128, 8}) {
      before = tc.addNode(RESHAPE_NODE, {reshape2});
      before->setName("restore");
      std::dynamic_pointer_cast<ReshapeNode>(before)->newShape =
          PlainShape({1, 128, 8}, std::nullopt);
    }
    if (secondSlice) {
      before = tc.addNode(SLICE_NODE, {reshape2});
      // Also matches the pattern, with 3 in place of 10, so the step counts two slices in one
      // fold.
      before->setName("model/sequential.3/sequential.3.0/Gather");
      setLastPosition(*before);
    }
    slice = tc.addNode(SLICE_NODE, {before});
    slice->setName(sliceName);
    setLastPosition(*slice);
    // The input shape has to be known before the loop below, where each node derives its output
    // shape from the nodes before it.
    in->setInputShapes({PlainShape({1, 128, 8}, std::nullopt)});
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
  }

  // Static because it runs in the initialiser of tc, before the other members exist.
  static TensorCircuitConfig configOf()
  {
    TensorCircuitConfig c;
    c.fixedBatchSize = true;
    return c;
  }

  static void setLastPosition(TcNode& node)
  {
    SliceNode& s = dynamic_cast<SliceNode&>(node);
    // Ends are exclusive, so [127, 128) on axis 1 is just the last of the 128 positions.
    s.axes = {1};
    s.starts = {127};
    s.ends = {128};
  }

  // Returns the first match in circuit order, or null if there is none, so callers check the
  // result before using it.
  const TcNode* byName(const std::string& name) const
  {
    for (const TcNode& n : tc)
      if (n.getName() == name)
        return &n;
    return nullptr;
  }

  std::vector<std::string> names() const
  {
    std::vector<std::string> res;
    for (int i = 0; i < tc.getNumNodes(); ++i)
      res.push_back(tc.getNode(i).getName());
    return res;
  }
};

} // namespace

TEST(StepGenerationUnfoldingTest, FourIterationsBuildFourFolds)
{
  GenerationCircuit g;
  const int k = g.tc.getNumNodes();
  ASSERT_EQ(k, 8);
  StepGenerationUnfolding step(g.tc);
  // Has to be set before apply, which reads it to decide how many folds to build.
  step.numIterations = 4;
  step.apply();
  // The 8 original nodes are fold 0. Each of the 3 further folds copies the 7 nodes other than the
  // input and adds one concat, giving 21 + 3. With 6 device moves and one output for each of the 4
  // folds, the total is 8 + 21 + 3 + 6 + 4 = 42.
  EXPECT_EQ(g.tc.getNumNodes(), k + 3 * (k - 1) + 3 + 6 + 4);
  EXPECT_EQ(g.tc.getNumNodes(CONCAT_NODE), 3);
  EXPECT_EQ(g.tc.getNumNodes(MOVE_DEVICE_NODE), 6);
  EXPECT_EQ(g.tc.getNumNodes(OUTPUT_NODE), 4);
  // The original nodes are reused as fold 0 and only get the prefix "0.".
  EXPECT_EQ(g.in->getName(), "0.input");
  const std::vector<std::string> expectedNames = {"1.concat_new_token", "3.concat_new_token", "0.output",
                                                  "2.output", "3.output", "2." + sliceName, "1.split_heads"};
  for (const std::string& name : expectedNames)
    EXPECT_NE(g.byName(name), nullptr) << name;

  // Fold 2 reads fold 1's sequence through CPU and back, and fold 1's token.
  const TcNode* concat2 = g.byName("2.concat_new_token");
  ASSERT_NE(concat2, nullptr);
  ASSERT_EQ(concat2->getInputNodes().size(), 2u);
  // Walks backwards from the concat: input 0 is the sequence, reached through the move to the
  // default device and before that the move to the CPU. Input 1 is the token that fold 1's slice
  // produced.
  const auto* toDefault = dynamic_cast<const MoveDeviceNode*>(concat2->getInputNodes()[0]);
  ASSERT_NE(toDefault, nullptr);
  EXPECT_TRUE(toDefault->useDefaultDevice);
  const auto* toCpu = dynamic_cast<const MoveDeviceNode*>(toDefault->getInputNodes().at(0));
  ASSERT_NE(toCpu, nullptr);
  EXPECT_FALSE(toCpu->useDefaultDevice);
  EXPECT_EQ(toCpu->deviceType, DEVICE_CPU);
  EXPECT_EQ(toCpu->getInputNodes().at(0), g.byName("1.concat_new_token"));
  EXPECT_EQ(concat2->getInputNodes()[1], g.byName("1." + sliceName));
  // Each fold appends one token along axis 1, so fold 2 has 128 + 2 = 130 positions.
  EXPECT_EQ(concat2->getOutputShape().getShape(), (std::vector<int>{1, 130, 8}));

  // Fold 3's slice picks position 130 and its mask is 131 x 131.
  const auto* slice3 = dynamic_cast<const SliceNode*>(g.byName("3." + sliceName));
  ASSERT_NE(slice3, nullptr);
  // Fold 3 works on 128 + 3 = 131 positions, so the last one is [130, 131). Keeping the original
  // [127, 128) would pick an older token.
  EXPECT_EQ(slice3->starts, std::vector<int>{130});
  EXPECT_EQ(slice3->ends, std::vector<int>{131});
  const TcNode* mask3 = g.byName("3." + maskName);
  ASSERT_NE(mask3, nullptr);
  const DoubleTensor& m = mask3->getPlainWeights().at(0);
  ASSERT_EQ(m.getShape(), (std::vector<int>{1, 131, 131}));
  EXPECT_EQ(mask3->getPlainWeightShapes().at(0), (std::vector<int>{1, 131, 131}));
  // Samples the first, a middle and the last positions. Row j may look at column i only up to
  // itself, so (1, 0) is 1 and (0, 1) is 0.
  for (int j : {0, 1, 77, 130})
    for (int i : {0, 1, 77, 130})
      EXPECT_EQ(m.at(0, j, i), i <= j ? 1.0 : 0.0) << j << "," << i;
  // The original keeps its own weight.
  EXPECT_EQ(g.mask->getPlainWeights().at(0).getShape(), (std::vector<int>{1, 128, 128}));

  const auto* reshape2 = dynamic_cast<const ReshapeNode*>(g.byName("2.split_heads"));
  ASSERT_NE(reshape2, nullptr);
  // Only the sequence dimension follows the longer input, from 128 to 130; the split into 2 x 4 is
  // kept. The original node must still say 128, so the copies may not share newShape with it.
  EXPECT_EQ(reshape2->newShape.getShape(), (std::vector<int>{1, 130, 2, 4}));
  EXPECT_EQ(dynamic_cast<const ReshapeNode&>(*g.reshape1).newShape.getShape(),
            (std::vector<int>{1, 128, 2, 4}));
}

TEST(StepGenerationUnfoldingTest, OneIterationOnlyRenamesAndAddsAnOutput)
{
  GenerationCircuit g;
  StepGenerationUnfolding step(g.tc);
  step.numIterations = 1;
  step.apply();
  // 8 nodes plus one output. No later fold exists, so there is nothing to append or to move
  // between devices.
  ASSERT_EQ(g.tc.getNumNodes(), 9);
  EXPECT_EQ(g.tc.getNumNodes(MOVE_DEVICE_NODE), 0);
  EXPECT_EQ(g.in->getName(), "0.input");
  EXPECT_EQ(g.slice->getName(), "0." + sliceName);
  const TcNode* output = g.byName("0.output");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->getInputNodes().at(0), g.slice.get());
}

TEST(StepGenerationUnfoldingTest, RefusedCircuitsAndCounts)
{
  {
    // Two matching slices make it unclear which one yields the new token, so the step refuses. The
    // message quotes a fixed example name, not the names it found.
    GenerationCircuit g({1, 128, 8}, true);
    StepGenerationUnfolding step(g.tc);
    step.numIterations = 2;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { step.apply(); }),
              "Each fold is expected to contain exactly one slice node that endswith name "
              "module/sequential.10/sequential.10.0/Gather, but 2 were found in the current "
              "fold.");
  }
  {
    // 128 * 8 = 1024 folds the sequence dimension into the features, so no output dimension could
    // be enlarged for a longer sequence.
    GenerationCircuit g({1, 1024});
    StepGenerationUnfolding step(g.tc);
    step.numIterations = 2;
    // Merging the sequence dim with the features cannot follow a longer sequence.
    const std::string what = errorOf([&] { step.apply(); });
    EXPECT_EQ(what.rfind("Unfolding failed: Invalid reshape node [1,128,2,4] -> [1,1024]", 0), 0u)
        << what;
  }
  for (int n : {0, -1}) {
    SCOPED_TRACE(n);
    GenerationCircuit g;
    // Snapshot of the names: a refused count must leave the circuit as it was, without the "0."
    // prefix and without added nodes.
    const std::vector<std::string> before = g.names();
    StepGenerationUnfolding step(g.tc);
    step.numIterations = n;
    // The two bad counts fail in different ways: 0 gets its own message, while -1 is reported as a
    // length_error.
    if (n == 0)
      EXPECT_EQ(messageOf<std::invalid_argument>([&] { step.apply(); }),
                "Generation unfolding needs at least one iteration, received 0");
    else
      EXPECT_THROW(step.apply(), std::length_error);
    EXPECT_EQ(g.names(), before);
    EXPECT_EQ(g.tc.getNumNodes(), 8);
  }
}

TEST(StepGenerationUnfoldingTest, DimensionKeptByAReshape)
{
  EXPECT_EQ(StepGenerationUnfolding::findDimAfterReshape({1, 128, 64}, {1, 128, 8, 8}, 1), 1);
  // Dropping the leading 1 moves the 128 from index 1 to index 0, so the result is a position in
  // the output shape, not the input position repeated.
  EXPECT_EQ(StepGenerationUnfolding::findDimAfterReshape({1, 128, 8}, {128, 2, 4}, 1), 0);
  EXPECT_EQ(StepGenerationUnfolding::findDimAfterReshape({2, 3}, {2, 3}, 1), 1);
  // No output dimension equals 128, so the dimension cannot be followed, and the message names
  // both shapes.
  EXPECT_EQ(errorOf([] { StepGenerationUnfolding::findDimAfterReshape({1, 128, 8}, {1, 1024}, 1); }),
            "Unfolding failed: Invalid reshape node [1,128,8] -> [1,1024]: dimension 1 of the "
            "input shape was expected to be kept unchanged, while it could not be mapped to any "
            "dimension in the output shape");
  EXPECT_TRUE(std::regex_search(std::string("a/sequential.10/sequential.10.0/Gather"),
                                StepGenerationUnfolding::sliceNodePattern));
  // The number after the second dot has to be 0.
  EXPECT_FALSE(std::regex_search(std::string("a/sequential.10/sequential.10.1/Gather"),
                                 StepGenerationUnfolding::sliceNodePattern));
  // The pattern is tied to the end of the name, so a trailing "/x" rules it out although the rest
  // would fit.
  EXPECT_FALSE(std::regex_search(std::string("sequential.1/sequential.1.0/Gather/x"),
                                 StepGenerationUnfolding::sliceNodePattern));
}
