// A chain of tensor-circuit nodes fed by an input node whose HE layout the
// test sets by hand (any dimension mapping and tile shape, the real batch
// size in the tile shape's original sizes), for the layout-node tests: the
// plain information of every node, and an HE run node by node the way the
// network runs it (HE initialisation, forward step, recording of the output's
// tile shape and chain index, and the check of the output metadata that the
// packing step makes).

#ifndef KESTROVA_TESTS_SUPPORT_LAYOUTTESTCIRCUIT_H_
#define KESTROVA_TESTS_SUPPORT_LAYOUTTESTCIRCUIT_H_

#include <memory>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "math/DoubleTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/TcTestRun.h"

namespace kestrova {

class CTileTensor;
class HeContext;

class LayoutTestCircuit
{
public:
  explicit LayoutTestCircuit(bool fixedBatchSize = false, const std::string& mode = "");

  /// Appends a node fed by the last one (or by the listed nodes).
  std::shared_ptr<TcNode> add(NodeType type);
  void add(const std::shared_ptr<TcNode>& node);
  void add(const std::shared_ptr<TcNode>& node, const std::vector<std::shared_ptr<const TcNode>>& inputs);

  /// The input's plain shape, then every node's plain-information step.
  void initPlain(const PlainShape& shape);
  /// The input's HE layout: mapping, a tile shape whose original sizes are
  /// set, chain index and scale.
  void setInputLayout(const TensorDimensionMapping& mapping,
                      const TTShape& ttShape,
                      int chainIndex = 5,
                      double scale = 1.0);
  /// Every node's HE initialisation after the input's, without running them.
  void initHe();
  /// Attaches he, encrypts x (times the input scale) into the input layout
  /// and runs every node; returns the input tile tensor.
  std::shared_ptr<const CTileTensor> runHe(const HeContext& he, const DoubleTensor& x);
  /// The decrypted output of node under its output mapping and scale.
  DoubleTensor output(const TcNode& node) const;

  TensorCircuit tc;
  std::shared_ptr<TcNode> in;
  std::shared_ptr<TcNode> last;
  TcTestRun run;
};

/// Expects equal shapes and element-wise differences of at most eps.
void expectTensorNear(const DoubleTensor& got, const DoubleTensor& expected, double eps);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_LAYOUTTESTCIRCUIT_H_
