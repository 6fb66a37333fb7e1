// Shared set-up of the convolution and dense node tests: an input node
// feeding the node under test (optionally through a producer node the test
// gives, such as a flatten node), the plain information initialised, and an
// HE run on a tile layout the test gives directly (mapping and tile shape),
// the way the packing step would have chosen it.

#ifndef KESTROVA_TESTS_SUPPORT_CONVFCTESTSUPPORT_H_
#define KESTROVA_TESTS_SUPPORT_CONVFCTESTSUPPORT_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/TcTestRun.h"

namespace kestrova {

/// input -> [producer ->] node, with the circuit configuration given.
struct NodeUnderTest
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> in;
  std::shared_ptr<TcNode> producer;
  std::shared_ptr<TcNode> node;

  NodeUnderTest(const std::shared_ptr<TcNode>& node,
                const std::vector<int>& inputShape,
                const TensorCircuitConfig& config,
                const std::shared_ptr<TcNode>& producer = nullptr);

  /// Runs the plain validation of every node.
  void validate();
};

/// Runs tc under HE on he (linked to run's test model and options): the
/// input node gets mapping, shape (complete), chainIndex and inputScale;
/// the input is packed with them; every other node gets its input scales,
/// then (in order) outputScale as its output scale, stepInitHe and its
/// forward pass. Returns the last node's decrypted logical output.
DoubleTensor runOnLayout(TcTestRun& run,
                         TensorCircuit& tc,
                         const HeContext& he,
                         const DoubleTensor& input,
                         const TensorDimensionMapping& mapping,
                         const TTShape& shape,
                         int chainIndex,
                         double inputScale,
                         double outputScale);

/// Largest absolute difference of two tensors of one shape (fails the
/// test when the shapes differ).
double maxAbsDiff(const DoubleTensor& a, const DoubleTensor& b);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_CONVFCTESTSUPPORT_H_
