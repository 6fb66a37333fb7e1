#ifndef KESTROVA_CIRCUIT_NODETYPES_H_
#define KESTROVA_CIRCUIT_NODETYPES_H_

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <vector>

#include "circuit/LeveledRawValues.h"
#include "circuit/Node.h"
#include "hebase/Device.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova {

class HeContext;
class TensorRepository;

namespace circuit {

class Circuit;

// The 42 concrete node types. Each saves and loads under its class name
// (CLASS_NAME) and is recognised by its gate name (GATE_NAME). Operation
// types take (id, input ids in operand order[, parameter]); the creator then
// sets the chain index and the device.

/// A ciphertext input whose value is given at run time.
class InputCtxtNode : public NodeType<InputCtxtNode, Node>
{
public:
  static constexpr const char* CLASS_NAME = "InputCtxtNode";
  static constexpr const char* GATE_NAME = "READ";
  InputCtxtNode() = default;
  explicit InputCtxtNode(uint64_t id) : NodeType(id) {}
  NodeInputType getNodeInputType() const override { return NODE_INPUT_NONE; }
  /// Only marks the node ready: its output is the tile initOutput placed.
  void execute() override;
  void executeOp() override {}
  /// The tile the node outputs in the next run (after prepareForCircuitRun).
  void initOutput(const std::shared_ptr<CTile>& tile);
};

/// A plaintext input encoded at run time from its recorded values.
class InputPtxtNode : public NodeType<InputPtxtNode, Node>
{
public:
  static constexpr const char* CLASS_NAME = "InputPtxtNode";
  static constexpr const char* GATE_NAME = "SET";
  InputPtxtNode() = default;
  /// Keeps a compressed copy of the values.
  InputPtxtNode(uint64_t id, const LeveledRawValues& values);
  NodeInputType getNodeInputType() const override { return NODE_INPUT_NONE; }
  const LeveledRawValues& getRawValues() const { return rawValues; }
  /// Encodes the values at another chain index from now on.
  void setRawValuesChainIndex(int ci) { rawValues.setChainIndex(ci); }
  void prepareForCircuitRun(const Runner& runner) override;
  void execute() override;
  /// Encodes the values at their chain index on the worker's device.
  void executeOp() override;

  /// The node record, then the values as a complete saved object.
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  LeveledRawValues rawValues;
  const HeContext* context = nullptr;
};

/// A message tile: one tile of a tensor of the circuit's tensor repository.
class ExtractMTileNode : public NodeType<ExtractMTileNode, Node>
{
public:
  static constexpr const char* CLASS_NAME = "ExtractMTileNode";
  static constexpr const char* GATE_NAME = "EXTRACT_MTILE";
  ExtractMTileNode() = default;
  ExtractMTileNode(uint64_t id, int tensorId, int tileFlatIndex)
      : NodeType(id), tensorId(tensorId), tileFlatIndex(tileFlatIndex)
  {
  }
  NodeInputType getNodeInputType() const override { return NODE_INPUT_NONE; }
  int getTensorId() const { return tensorId; }
  int getTileFlatIndex() const { return tileFlatIndex; }
  /// The values of the node's tile, taken from the tensor repository of the
  /// given circuit: the real form for a tensor stored as real, the complex
  /// form for one stored as complex (the repository refuses the other form).
  std::vector<double> getRawValues(const Circuit& circuit) const;
  std::vector<std::complex<double>> getRawValuesComplex(
      const Circuit& circuit) const;
  /// Signature of the tile's values (real, or complex for a complex tensor)
  /// with the chain index folded in: equal tiles at equal chain indexes
  /// agree.
  uint64_t getSignature(const Circuit& circuit, int chainIndex) const;
  /// Takes the runner's context and the repository of its circuit.
  void prepareForCircuitRun(const Runner& runner) override;
  void execute() override;
  /// Extracts the tile from the repository into a new message tile (real
  /// values widened to complex ones with imaginary part 0).
  void executeOp() override;

  /// The input ids, then " Tensor ID: <id>, Tile flat index: <index>".
  void printGateListParameters(std::ostream& out) const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  const HeContext* context = nullptr;
  const TensorRepository* repository = nullptr;
  int tensorId = 0;
  int tileFlatIndex = 0;
};

/// Encodes its message-tile input into a plaintext at its chain index.
class EncodeNode : public NodeType<EncodeNode, NonInputNode>
{
public:
  static constexpr const char* CLASS_NAME = "EncodeNode";
  static constexpr const char* GATE_NAME = "ENCODE";
  EncodeNode() = default;
  EncodeNode(uint64_t id, uint64_t inputId, int chainIndex);
  NodeInputType getNodeInputType() const override { return NODE_INPUT_ONE; }
  int getTargetChainIndex() const { return targetChainIndex; }
  void setTargetChainIndex(int ci) { targetChainIndex = ci; }
  void prepareForCircuitRun(const Runner& runner) override;
  /// Shares its message-tile input (moving it to its device only as the
  /// tile's last consumer) and encodes it into a new plaintext.
  void execute() override;
  void executeOp() override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  const HeContext* context = nullptr;
  int targetChainIndex = 0;
};

/// Waits for its inputs; takes no tile and produces none.
class BarrierNode : public NodeType<BarrierNode, NonInputNode>
{
public:
  static constexpr const char* CLASS_NAME = "BarrierNode";
  static constexpr const char* GATE_NAME = "BARRIER";
  BarrierNode() = default;
  explicit BarrierNode(uint64_t id) : NodeType(id) {}
  NodeInputType getNodeInputType() const override { return NODE_INPUT_BARRIER; }
  /// Requires every input READY and reduces each; produces nothing.
  void execute() override;
  void executeOp() override {}
};

/// Subtracts the second ciphertext (CTile::sub).
class SubNode : public NodeType<SubNode, BinaryCtxtNode>
{
public:
  static constexpr const char* CLASS_NAME = "SubNode";
  static constexpr const char* GATE_NAME = "SUB";
  void executeBinaryOp(CTile& tile, const CTile& other) override;
  using NodeType::NodeType;
};

/// Subtracts the second ciphertext without automatic rescaling (CTile::subRaw).
class SubRawNode : public NodeType<SubRawNode, BinaryCtxtNode>
{
public:
  static constexpr const char* CLASS_NAME = "SubRawNode";
  static constexpr const char* GATE_NAME = "SUB_RAW";
  void executeBinaryOp(CTile& tile, const CTile& other) override;
  using NodeType::NodeType;
};

/// Adds the second ciphertext (CTile::add).
class AddNode : public NodeType<AddNode, BinaryCommutativeCtxtNode>
{
public:
  static constexpr const char* CLASS_NAME = "AddNode";
  static constexpr const char* GATE_NAME = "ADD";
  void executeBinaryOp(CTile& tile, const CTile& other) override;
  using NodeType::NodeType;
};

/// Adds the second ciphertext without automatic rescaling (CTile::addRaw).
class AddRawNode : public NodeType<AddRawNode, BinaryCommutativeCtxtNode>
{
public:
  static constexpr const char* CLASS_NAME = "AddRawNode";
  static constexpr const char* GATE_NAME = "ADD_RAW";
  void executeBinaryOp(CTile& tile, const CTile& other) override;
  using NodeType::NodeType;
};

/// Multiplies by the second ciphertext (CTile::multiply).
class MulNode : public NodeType<MulNode, BinaryCommutativeCtxtNode>
{
public:
  static constexpr const char* CLASS_NAME = "MulNode";
  static constexpr const char* GATE_NAME = "MUL";
  void executeBinaryOp(CTile& tile, const CTile& other) override;
  using NodeType::NodeType;
};

/// Multiplies by the second ciphertext without relinearising or rescaling (CTile::multiplyRaw).
class MulRawNode : public NodeType<MulRawNode, BinaryCommutativeCtxtNode>
{
public:
  static constexpr const char* CLASS_NAME = "MulRawNode";
  static constexpr const char* GATE_NAME = "MUL_RAW";
  void executeBinaryOp(CTile& tile, const CTile& other) override;
  using NodeType::NodeType;
};

/// Subtracts the plaintext (CTile::subPlain).
class SubPlainNode : public NodeType<SubPlainNode, BinaryPtxtNode>
{
public:
  static constexpr const char* CLASS_NAME = "SubPlainNode";
  static constexpr const char* GATE_NAME = "PSUB";
  void executeBinaryOp(CTile& tile, const PTile& other) override;
  using NodeType::NodeType;
};

/// Subtracts the plaintext, raw form (CTile::subPlainRaw).
class SubPlainRawNode : public NodeType<SubPlainRawNode, BinaryPtxtNode>
{
public:
  static constexpr const char* CLASS_NAME = "SubPlainRawNode";
  static constexpr const char* GATE_NAME = "PSUB_RAW";
  void executeBinaryOp(CTile& tile, const PTile& other) override;
  using NodeType::NodeType;
};

/// Adds the plaintext (CTile::addPlain).
class AddPlainNode : public NodeType<AddPlainNode, BinaryPtxtNode>
{
public:
  static constexpr const char* CLASS_NAME = "AddPlainNode";
  static constexpr const char* GATE_NAME = "PADD";
  void executeBinaryOp(CTile& tile, const PTile& other) override;
  using NodeType::NodeType;
};

/// Adds the plaintext, raw form (CTile::addPlainRaw).
class AddPlainRawNode : public NodeType<AddPlainRawNode, BinaryPtxtNode>
{
public:
  static constexpr const char* CLASS_NAME = "AddPlainRawNode";
  static constexpr const char* GATE_NAME = "PADD_RAW";
  void executeBinaryOp(CTile& tile, const PTile& other) override;
  using NodeType::NodeType;
};

/// Multiplies by the plaintext (CTile::multiplyPlain).
class MulPlainNode : public NodeType<MulPlainNode, BinaryPtxtNode>
{
public:
  static constexpr const char* CLASS_NAME = "MulPlainNode";
  static constexpr const char* GATE_NAME = "PMUL";
  void executeBinaryOp(CTile& tile, const PTile& other) override;
  using NodeType::NodeType;
};

/// Multiplies by the plaintext, raw form (CTile::multiplyPlainRaw).
class MulPlainRawNode : public NodeType<MulPlainRawNode, BinaryPtxtNode>
{
public:
  static constexpr const char* CLASS_NAME = "MulPlainRawNode";
  static constexpr const char* GATE_NAME = "PMUL_RAW";
  void executeBinaryOp(CTile& tile, const PTile& other) override;
  using NodeType::NodeType;
};

/// Exposes its operand unchanged as a labelled result.
class OutputNode : public NodeType<OutputNode, UnaryNode>
{
public:
  static constexpr const char* CLASS_NAME = "OutputNode";
  static constexpr const char* GATE_NAME = "OUTPUT";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Squares (CTile::square).
class SquareNode : public NodeType<SquareNode, UnaryNode>
{
public:
  static constexpr const char* CLASS_NAME = "SquareNode";
  static constexpr const char* GATE_NAME = "SQ";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Squares, raw form (CTile::squareRaw).
class SquareRawNode : public NodeType<SquareRawNode, UnaryNode>
{
public:
  static constexpr const char* CLASS_NAME = "SquareRawNode";
  static constexpr const char* GATE_NAME = "SQ_RAW";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Relinearises (CTile::relinearize).
class RelinNode : public NodeType<RelinNode, UnaryNode>
{
public:
  static constexpr const char* CLASS_NAME = "RelinNode";
  static constexpr const char* GATE_NAME = "RELIN";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Rescales (CTile::rescale).
class RescNode : public NodeType<RescNode, UnaryNode>
{
public:
  static constexpr const char* CLASS_NAME = "RescNode";
  static constexpr const char* GATE_NAME = "RESC";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Rescales, raw form (CTile::rescaleRaw).
class RescRawNode : public NodeType<RescRawNode, UnaryNode>
{
public:
  static constexpr const char* CLASS_NAME = "RescRawNode";
  static constexpr const char* GATE_NAME = "RESC_RAW";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Negates (CTile::negate).
class NegNode : public NodeType<NegNode, UnaryNode>
{
public:
  static constexpr const char* CLASS_NAME = "NegNode";
  static constexpr const char* GATE_NAME = "NEG";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Conjugates (CTile::conjugate).
class ConjNode : public NodeType<ConjNode, UnaryNode>
{
public:
  static constexpr const char* CLASS_NAME = "ConjNode";
  static constexpr const char* GATE_NAME = "CONJ";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Conjugates, raw form (CTile::conjugateRaw).
class ConjRawNode : public NodeType<ConjRawNode, UnaryNode>
{
public:
  static constexpr const char* CLASS_NAME = "ConjRawNode";
  static constexpr const char* GATE_NAME = "CONJ_RAW";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Moves the tile to the parameter's device.
class ToDeviceNode : public NodeType<ToDeviceNode, GenericUnaryNode<Device>>
{
public:
  static constexpr const char* CLASS_NAME = "ToDeviceNode";
  static constexpr const char* GATE_NAME = "TO_DEVICE";
  /// Moves (or sends) the operand; executeUnaryOp is never called.
  void executeOp() override;
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Sends the tile to the worker of the parameter's device.
class ToWorkerNode : public NodeType<ToWorkerNode, GenericUnaryNode<Device>>
{
public:
  static constexpr const char* CLASS_NAME = "ToWorkerNode";
  static constexpr const char* GATE_NAME = "TO_WORKER";
  /// Moves (or sends) the operand; executeUnaryOp is never called.
  void executeOp() override;
  void executeUnaryOp(CTile& tile) override;
  void prepareForCircuitRun(const Runner& runner) override;
  using NodeType::NodeType;

private:
  const Runner* runner = nullptr;
};

/// Lowers the chain index to the parameter (CTile::setChainIndex).
class SetCINode : public NodeType<SetCINode, GenericUnaryNode<int>>
{
public:
  static constexpr const char* CLASS_NAME = "SetCINode";
  static constexpr const char* GATE_NAME = "SET_CI";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Rotates by the parameter (CTile::rotate).
class RotateNode : public NodeType<RotateNode, GenericUnaryNode<int>>
{
public:
  static constexpr const char* CLASS_NAME = "RotateNode";
  static constexpr const char* GATE_NAME = "ROTATE";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Adds the int parameter to every slot.
class AddScalarIntNode : public NodeType<AddScalarIntNode, GenericUnaryNode<int>>
{
public:
  static constexpr const char* CLASS_NAME = "AddScalarIntNode";
  static constexpr const char* GATE_NAME = "ADD_SCALAR_INT";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Adds the double parameter to every slot.
class AddScalarDoubleNode : public NodeType<AddScalarDoubleNode, GenericUnaryNode<double>>
{
public:
  static constexpr const char* CLASS_NAME = "AddScalarDoubleNode";
  static constexpr const char* GATE_NAME = "ADD_SCALAR_DOUBLE";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Adds the complex parameter to every slot.
class AddScalarComplexNode : public NodeType<AddScalarComplexNode, GenericUnaryNode<std::complex<double>>>
{
public:
  static constexpr const char* CLASS_NAME = "AddScalarComplexNode";
  static constexpr const char* GATE_NAME = "ADD_SCALAR_COMPLEX";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Multiplies every slot by the 64-bit parameter (saved as an int32).
class MultiplyScalarIntNode : public NodeType<MultiplyScalarIntNode, GenericUnaryNode<long>>
{
public:
  static constexpr const char* CLASS_NAME = "MultiplyScalarIntNode";
  static constexpr const char* GATE_NAME = "MUL_SCALAR_INT";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Multiplies every slot by the double parameter.
class MultiplyScalarDoubleNode : public NodeType<MultiplyScalarDoubleNode, GenericUnaryNode<double>>
{
public:
  static constexpr const char* CLASS_NAME = "MultiplyScalarDoubleNode";
  static constexpr const char* GATE_NAME = "MUL_SCALAR_DOUBLE";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Multiplies every slot by the complex parameter.
class MultiplyScalarComplexNode : public NodeType<MultiplyScalarComplexNode, GenericUnaryNode<std::complex<double>>>
{
public:
  static constexpr const char* CLASS_NAME = "MultiplyScalarComplexNode";
  static constexpr const char* GATE_NAME = "MUL_SCALAR_COMPLEX";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Multiplies every slot by i (CTile::multiplyImaginaryUnit).
class MultiplyImaginaryUnitNode : public NodeType<MultiplyImaginaryUnitNode, UnaryNode>
{
public:
  static constexpr const char* CLASS_NAME = "MultiplyImaginaryUnitNode";
  static constexpr const char* GATE_NAME = "MUL_IMAGINARY_UNIT";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// Keeps the real part of every slot (CTile::nullifyImaginaryPart).
class NullifyImaginaryPartNode : public NodeType<NullifyImaginaryPartNode, UnaryNode>
{
public:
  static constexpr const char* CLASS_NAME = "NullifyImaginaryPartNode";
  static constexpr const char* GATE_NAME = "NULLIFY_IMAGINARY_PART";
  void executeUnaryOp(CTile& tile) override;
  using NodeType::NodeType;
};

/// The second base of the two bootstrap types: the run's context and an
/// optional configuration. Without a configuration the executing context's
/// own bootstrapping applies. The configuration is not saved.
class BaseBootstrapNode
{
public:
  const std::optional<BootstrapConfig>& getConfig() const { return config; }
  void setConfig(const std::optional<BootstrapConfig>& c) { config = c; }

protected:
  BaseBootstrapNode() = default;
  explicit BaseBootstrapNode(const std::optional<BootstrapConfig>& config)
      : config(config)
  {
  }

  const HeContext* context = nullptr;
  std::optional<BootstrapConfig> config;
};

/// Bootstraps its ciphertext.
class BootstrapNode : public NodeType<BootstrapNode, UnaryNode>,
                      public BaseBootstrapNode
{
public:
  static constexpr const char* CLASS_NAME = "BootstrapNode";
  static constexpr const char* GATE_NAME = "BOOTSTRAP";
  BootstrapNode() = default;
  BootstrapNode(uint64_t id,
                uint64_t inputId,
                const std::optional<BootstrapConfig>& config = std::nullopt)
      : NodeType(id, inputId), BaseBootstrapNode(config)
  {
  }
  void prepareForCircuitRun(const Runner& runner) override;
  void executeUnaryOp(CTile& tile) override;
};

/// Bootstraps two real ciphertexts together into two outputs, read by one
/// SelectorNode each.
class BootstrapRealNode : public NodeType<BootstrapRealNode, Node>,
                          public BaseBootstrapNode
{
public:
  static constexpr const char* CLASS_NAME = "BootstrapRealNode";
  static constexpr const char* GATE_NAME = "BOOTSTRAPREAL";
  BootstrapRealNode() = default;
  BootstrapRealNode(uint64_t id,
                    uint64_t first,
                    uint64_t second,
                    const std::optional<BootstrapConfig>& config = std::nullopt);
  NodeInputType getNodeInputType() const override
  {
    return NODE_INPUT_BOOTSTRAP_REAL;
  }
  void prepareForCircuitRun(const Runner& runner) override;
  /// Takes both operands exclusively as its two outputs and bootstraps them
  /// together.
  void execute() override;
  void executeOp() override;
};

/// Receives the tile sent by its paired ToWorkerNode (sourceNodeId).
class FromWorkerNode : public NodeType<FromWorkerNode, Node>
{
public:
  static constexpr const char* CLASS_NAME = "FromWorkerNode";
  static constexpr const char* GATE_NAME = "FROM_WORKER";
  FromWorkerNode() = default;
  FromWorkerNode(uint64_t id, uint64_t sourceNodeId)
      : NodeType(id), sourceNodeId(sourceNodeId)
  {
  }
  NodeInputType getNodeInputType() const override { return NODE_INPUT_NONE; }
  uint64_t getSourceNodeId() const { return sourceNodeId; }
  void setSourceNodeId(uint64_t v) { sourceNodeId = v; }
  void prepareForCircuitRun(const Runner& runner) override;
  /// Refused: tiles move between worker processes only in multi-process
  /// runs, which this library does not run yet.
  void execute() override;
  void executeOp() override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  const HeContext* context = nullptr;
  const Runner* runner = nullptr;
  uint64_t sourceNodeId = 0;
};

/// Passes on output outputIndex of its single multi-output input node.
class SelectorNode : public NodeType<SelectorNode, Node>
{
public:
  static constexpr const char* CLASS_NAME = "SelectorNode";
  static constexpr const char* GATE_NAME = "SELECTOR";
  SelectorNode() = default;
  SelectorNode(uint64_t id, int outputIndex)
      : NodeType(id), outputIndex(outputIndex)
  {
  }
  NodeInputType getNodeInputType() const override { return NODE_INPUT_ONE; }
  int getOutputIndex() const { return outputIndex; }
  /// Outputs output outputIndex of its single input node.
  void execute() override;
  void executeOp() override {}
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  int outputIndex = 0;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_NODETYPES_H_
