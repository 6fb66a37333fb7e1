// Shared set-up of the convolution and dense node tests: an input node
// feeding the node under test (optionally through a stand-in node whose HE
// output layout the test chooses), the plain information initialised, and an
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

/// A node that hands its input on unchanged under HE and declares the plain
/// output shape and the HE output layout the test sets: it stands for a
/// producer (a flatten node that does not flatten, any earlier layer).
class StandInNode : public TcNode
{
public:
  StandInNode() = default;
  StandInNode(const StandInNode&) = default;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return FLATTEN_NODE; }
  std::string getTypeAsString() const override { return "Flatten"; }
  /// outputShape := declaredShape.
  void stepValidateAndInitPlainInfo() override;
  /// outputMetadata.mapping := declaredMapping.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  PlainShape declaredShape;
  TensorDimensionMapping declaredMapping;
};

/// input -> [stand-in ->] node, with the circuit configuration given.
struct NodeUnderTest
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> in;
  std::shared_ptr<StandInNode> standIn;
  std::shared_ptr<TcNode> node;

  NodeUnderTest(const std::shared_ptr<TcNode>& node,
                const std::vector<int>& inputShape,
                const TensorCircuitConfig& config,
                bool throughStandIn = false);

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
