/*
 * Builds a small circuit around one node and runs circuits under HE on a layout the caller picks.
 * The constructor links the nodes and initialises the input, validate() then handles the rest, and
 * runOnLayout drives every node by hand in the circuit's iteration order. Each node's metadata and
 * cached output carry the results from step to step.
 */
#include "support/ConvFcTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ai/TensorCircuitUtils.h"
#include "math/CTileTensor.h"

namespace kestrova {

NodeUnderTest::NodeUnderTest(const std::shared_ptr<TcNode>& n,
                             const std::vector<int>& inputShape,
                             const TensorCircuitConfig& config,
                             const std::shared_ptr<TcNode>& p)
    : tc(config), producer(p), node(n)
{
  in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<TcNode> prev = in;
  if (producer) {
    tc.addNode(producer, {in});
    prev = producer;
  }
  tc.addNode(node, {prev});
  in->setInputShapes({PlainShape(inputShape, 0)});
  // Only the input is initialised here; the checks of the other nodes wait for validate().
  in->stepValidateAndInitPlainInfo();
}

void NodeUnderTest::validate()
{
  // The producer goes first because the node takes its output as input.
  if (producer)
    producer->stepValidateAndInitPlainInfo();
  node->stepValidateAndInitPlainInfo();
}

DoubleTensor runOnLayout(TcTestRun& run,
                         TensorCircuit& tc,
                         const HeContext& he,
                         const DoubleTensor& input,
                         const TensorDimensionMapping& mapping,
                         const TTShape& shape,
                         int chainIndex,
                         double inputScale,
                         double outputScale)
{
  run.attach(tc, he);
  TcNode& in = tc.getNode(tc.getInputNodeIndex());
  HeTensorMetadata& md = in.getOutputMetadata();
  md.mapping = mapping;
  md.ttShape = shape;
  md.chainIndex = chainIndex;
  md.scaleFactor = inputScale;
  // The values are multiplied before packing to match md.scaleFactor: 0.5 at inputScale 4 is
  // packed as 2.
  DoubleTensor scaled(input);
  scaled.multiplyScalar(inputScale);
  for (TcNode& node : tc)
    node.initScaleHandlingMembers();
  tc.resetOutputCache(false);
  // Set after the cache reset, this takes the place of the input node's forward pass, which the
  // loop below skips.
  in.setCachedOutput(TensorCircuitUtils::packLogicalTensor(he, scaled, shape, mapping, chainIndex));
  TcNode* last = &in;
  for (TcNode& node : tc) {
    if (&node == &in)
      continue;
    // A node whose output scale depends on its input keeps the scale of its first input, so
    // outputScale doesn't reach it.
    node.setOutputScaleFactor(node.isOutputScaleIndependentOfInputScale() ? outputScale
                                                                          : node.getInputScaleFactor(0));
    node.stepInitHe();
    node.forwardHeWrapper();
    // Takes shape and chain index from the actual result, so the metadata describes what the
    // forward pass produced.
    node.getOutputMetadata().ttShape = node.getCachedOutput()->getShape();
    node.getOutputMetadata().chainIndex = node.getCachedOutput()->getChainIndex();
    last = &node;
  }
  const HeTensorMetadata& out = last->getOutputMetadata();
  return TensorCircuitUtils::extractLogicalTensor(*last->getCachedOutput(), out.mapping, out.scaleFactor);
}

double maxAbsDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  EXPECT_EQ(a.getShape(), b.getShape());
  // EXPECT_EQ doesn't stop the function, so this return prevents indexing past the shorter tensor,
  // and infinity exceeds any finite tolerance of the caller.
  if (a.getShape() != b.getShape())
    return INFINITY;
  const std::vector<double> av = a.getFlattened(false), bv = b.getFlattened(false);
  double m = 0;
  for (size_t i = 0; i < av.size(); ++i)
    m = std::max(m, std::fabs(av[i] - bv[i]));
  return m;
}

} // namespace kestrova
