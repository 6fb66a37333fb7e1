#ifndef KESTROVA_AI_TC_STEPS_STEPPACKING_H_
#define KESTROVA_AI_TC_STEPS_STEPPACKING_H_

#include <memory>
#include <string>
#include <vector>

namespace kestrova {

class BinaryOpNode;
class ConcatNode;
class ElementwiseBroadcastingBinaryNode;
class FcNode;
class FlattenNode;
class MatMulBinaryNode;
class MatMulUnaryNode;
class PolyApproxNode;
class PolyNode;
class ReshapeNode;
class SimulatorUtils;
class TTShape;
class TcNode;
class TensorCircuit;
class TensorDimensionMapping;

/// Decides, node by node in topological order, how every tensor of a
/// circuit is laid out in tile tensors: a hook per configurable node type
/// sets the node's packing fields and inserts repack nodes where two layouts
/// do not fit together; each node is then run on a dry-run context so that
/// its output layout is known when its consumers are configured. Requires
/// TensorCircuit::FLAG_PLAIN_WEIGHTS and sets TensorCircuit::FLAG_PACKING.
///
/// The dry-run simulator exists only inside apply; hooks that insert nodes
/// need it and so run only from apply.
class StepPacking
{
public:
  explicit StepPacking(TensorCircuit& circuit);
  virtual ~StepPacking();

  StepPacking(const StepPacking&) = delete;
  StepPacking& operator=(const StepPacking&) = delete;

  /// Packs the whole circuit. A failing node raises "Neural network forward
  /// pass of <node> layer failed: <reason>" with the node's exception
  /// nested; an abort raised by the dry-run context raises the abort flag of
  /// the circuit's real context and throws HeModelAbort. The circuit's real
  /// context is back on every exit.
  void apply();

  std::string getMode() const;
  std::vector<TcNode*> getNodesInTopologicalOrder();

  /// Whether input i of node must be remapped to mapping and shape (a shape
  /// without original sizes prescribes tile sizes and interleaving only).
  bool shouldAddRemapToBinaryNodeInput(const BinaryOpNode& node,
                                       const TensorDimensionMapping& mapping,
                                       const TTShape& shape,
                                       int i) const;
  /// Inserts (and simulates) a "remap" repack node on input i when needed.
  void addRemapNodeToBinaryNodeInputIfNeeded(BinaryOpNode& node,
                                             const TensorDimensionMapping& mapping,
                                             const TTShape& shape,
                                             int i) const;

  virtual void configPolyNode(PolyNode& node);
  virtual void configFlattenNode(FlattenNode& node);
  virtual void configFcNode(FcNode& node);
  virtual void configConcatNode(ConcatNode& node);
  virtual void configMatMulBinaryNode(MatMulBinaryNode& node);
  virtual void configMatMulUnaryNode(MatMulUnaryNode& node);
  virtual void configElementwiseBroadcastingBinaryNode(
      ElementwiseBroadcastingBinaryNode& node);
  virtual void configReshapeNode(ReshapeNode& node);
  virtual void configPolyApproxNode(PolyApproxNode& node);

  /// The matrix-product method's BinaryOpInfo and output mapping.
  void matMulUnaryComputeWeightAndOutputMapping(MatMulUnaryNode& node);
  /// The weight's layout (and, for the diagonal method in the transformer
  /// modes, the further packing of the plain weight).
  void matMulUnaryNodeConfigWeightMetadata(MatMulUnaryNode& node);

protected:
  bool isTransformerMode() const;
  /// The simulator of the running apply; throws when no apply runs.
  SimulatorUtils& simulator() const;

  TensorCircuit& circuit;

private:
  void simulate(TcNode& node) const;

  SimulatorUtils* sim = nullptr;
};

/// The packing of custom text generation: an arg-max runs on a
/// two-dimensional view of its compressed input.
class StepCustomGenPacking : public StepPacking
{
public:
  explicit StepCustomGenPacking(TensorCircuit& circuit);
  ~StepCustomGenPacking() override;

  void configMatMulUnaryNode(MatMulUnaryNode& node) override;
  void configPolyApproxNode(PolyApproxNode& node) override;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_STEPS_STEPPACKING_H_
