/*
 * Runs a tensor circuit node by node and returns the output of its last node as a plain tensor.
 * The network attached to the circuit lives on a mockup context of its own, apart from the context
 * the circuit runs on.
 */
#include "support/TcTestRun.h"

#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "math/CTileTensor.h"
#include "math/TensorDimensionMapping.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "support/ToyHeSetup.h"

namespace kestrova {

TcTestRun::TcTestRun()
    : modelHe(mockuptest::makeMockup(32, 4)), model(std::make_unique<ToyHe>(*modelHe))
{
  model->encodeEncrypt(*toyhe::plain(), toyhe::profile(*modelHe));
}

TcTestRun::TcTestRun(const HeProfile& profile)
    : modelHe(mockuptest::makeMockup(32, 4)), model(std::make_unique<ToyHe>(*modelHe))
{
  model->encodeEncrypt(*toyhe::plain(), profile);
}

void TcTestRun::attach(TensorCircuit& tc, const HeContext& he)
{
  // The circuit is handed raw pointers, so this object must outlive the circuit's use of them.
  tc.setNeuralNet(model.get());
  tc.setNeuralNetConfig(&options);
  tc.setHeContext(he);
}

DoubleTensor TcTestRun::run(TensorCircuit& tc,
                            const HeContext& he,
                            const DoubleTensor& input,
                            const TTShape& tileLayout,
                            int chainIndex,
                            double scale)
{
  attach(tc, he);
  TcNode& in = tc.getNode(tc.getInputNodeIndex());
  HeTensorMetadata& md = in.getOutputMetadata();
  md.mapping = TensorDimensionMapping::createTrivial(in.getOutputShape().getOrder());
  md.ttShape = md.mapping.buildSimpleTtShape(in.getOutputShape(), tileLayout, false);
  md.chainIndex = chainIndex;
  md.scaleFactor = scale;
  // The values are scaled to agree with the scale factor recorded in the metadata: with scale 2,
  // an input of 3 is packed as 6.
  DoubleTensor scaled(input);
  scaled.multiplyScalar(scale);
  for (TcNode& node : tc)
    node.initScaleHandlingMembers();
  // The reset precedes storing the packed input, as the reverse order could discard it.
  tc.resetOutputCache(false);
  in.setCachedOutput(
      TensorCircuitUtils::packLogicalTensor(he, scaled, md.ttShape, md.mapping, chainIndex));
  // If the input is the only node, its own output is what gets extracted.
  TcNode* last = &in;
  for (TcNode& node : tc) {
    if (&node == &in)
      continue;
    if (beforeInitHe)
      beforeInitHe(node);
    node.stepInitHe();
    node.forwardHeWrapper();
    // The metadata takes over the shape and chain index the result really has; the mapping and
    // scale factor used for extraction are not touched here.
    node.getOutputMetadata().ttShape = node.getCachedOutput()->getShape();
    node.getOutputMetadata().chainIndex = node.getCachedOutput()->getChainIndex();
    last = &node;
  }
  const HeTensorMetadata& out = last->getOutputMetadata();
  return TensorCircuitUtils::extractLogicalTensor(*last->getCachedOutput(), out.mapping,
                                                  out.scaleFactor);
}

} // namespace kestrova
