/*
 * Drives a tensor circuit one node at a time from an input layout set by hand. Tests add nodes,
 * call initPlain, then setInputLayout, and finish with initHe or runHe; output then reads a node's
 * cached result after runHe. The input node is skipped in the HE steps because its metadata and
 * cached output are supplied here.
 */
#include "support/LayoutTestCircuit.h"

#include <gtest/gtest.h>

#include "ai/TensorCircuitUtils.h"
#include "math/CTileTensor.h"

namespace kestrova {

namespace {

TensorCircuitConfig layoutConfig(bool fixedBatchSize, const std::string& mode)
{
  TensorCircuitConfig c;
  c.fixedBatchSize = fixedBatchSize;
  c.mode = mode;
  return c;
}

} // namespace

LayoutTestCircuit::LayoutTestCircuit(bool fixedBatchSize, const std::string& mode)
    : tc(layoutConfig(fixedBatchSize, mode))
{
  in = tc.addNode(INPUT_NODE, {});
  last = in;
}

std::shared_ptr<TcNode> LayoutTestCircuit::add(NodeType type)
{
  last = tc.addNode(type, {last});
  return last;
}

void LayoutTestCircuit::add(const std::shared_ptr<TcNode>& node)
{
  tc.addNode(node, {last});
  last = node;
}

void LayoutTestCircuit::add(const std::shared_ptr<TcNode>& node,
                            const std::vector<std::shared_ptr<const TcNode>>& inputs)
{
  tc.addNode(node, inputs);
  last = node;
}

void LayoutTestCircuit::initPlain(const PlainShape& shape)
{
  in->setInputShapes({shape});
  // The steps run in the circuit's node order, after the input shape they start from is set.
  for (TcNode& n : tc)
    n.stepValidateAndInitPlainInfo();
}

void LayoutTestCircuit::setInputLayout(const TensorDimensionMapping& mapping,
                                       const TTShape& ttShape,
                                       int chainIndex,
                                       double scale)
{
  HeTensorMetadata& md = in->getOutputMetadata();
  md.mapping = mapping;
  md.ttShape = ttShape;
  md.chainIndex = chainIndex;
  md.scaleFactor = scale;
  // Runs only once the input's scale and layout are in place.
  for (TcNode& n : tc)
    if (&n != in.get())
      n.initScaleHandlingMembers();
}

void LayoutTestCircuit::initHe()
{
  for (TcNode& n : tc)
    if (&n != in.get())
      n.stepInitHe();
}

std::shared_ptr<const CTileTensor> LayoutTestCircuit::runHe(const HeContext& he, const DoubleTensor& x)
{
  run.attach(tc, he);
  const HeTensorMetadata& md = in->getOutputMetadata();
  // Works on a copy, so the caller's x keeps its unscaled values; output passes the node's scale
  // factor when it extracts the result.
  DoubleTensor scaled(x);
  scaled.multiplyScalar(md.scaleFactor);
  // Old outputs are cleared before the new input is cached, since the reset would otherwise come
  // after it.
  tc.resetOutputCache(false);
  std::shared_ptr<CTileTensor> input =
      TensorCircuitUtils::packLogicalTensor(he, scaled, md.ttShape, md.mapping, md.chainIndex);
  in->setCachedOutput(input);
  for (TcNode& node : tc) {
    if (&node == in.get())
      continue;
    // Each node is initialised just before it runs, when the nodes ahead of it already have the
    // tile shape and chain index of their real outputs in their metadata.
    node.stepInitHe();
    node.forwardHeWrapper();
    node.getOutputMetadata().ttShape = node.getCachedOutput()->getShape();
    node.getOutputMetadata().chainIndex = node.getCachedOutput()->getChainIndex();
    node.validateOutputMetadata();
  }
  return input;
}

DoubleTensor LayoutTestCircuit::output(const TcNode& node) const
{
  const HeTensorMetadata& md = node.getOutputMetadata();
  return TensorCircuitUtils::extractLogicalTensor(*node.getCachedOutput(), md.mapping,
                                                  md.scaleFactor);
}

void expectTensorNear(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  // A shape mismatch ends this function, so the loop below does not index vectors of different
  // lengths. It does not end the calling test.
  ASSERT_EQ(got.getShape(), expected.getShape());
  const std::vector<double> g = got.getFlattened(false), e = expected.getFlattened(false);
  for (size_t i = 0; i < g.size(); ++i)
    EXPECT_NEAR(g[i], e[i], eps) << "at " << i;
}

} // namespace kestrova
