#ifndef KESTROVA_CIRCUIT_NODE_H_
#define KESTROVA_CIRCUIT_NODE_H_

#include <atomic>
#include <complex>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "circuit/NodeConsumers.h"
#include "circuit/Types.h"
#include "hebase/Device.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

class Tile;
class CTile;
class PTile;

namespace circuit {

class Runner;

/// Abstract base of every node of a recorded circuit: one single-tile HE
/// operation, or an input, encoding, transfer or synchronisation step around
/// such operations.
///
/// A node holds
/// - identity and metadata, saved with the circuit: id, execution index,
///   chain index, recorded device, input ids, assigned worker, expected
///   execution window, era index, keep-output flag (and group names, which
///   the circuit saves itself);
/// - graph edges (input nodes and consumers), rebuilt from the input ids;
/// - run-time state (state, counters, operand and output tiles, timestamps).
///
/// Concrete types are recognised by their gate name (getGateListName), not
/// by their class. Nodes are saved and loaded without an HE context; every
/// concrete class registers a loader under its class name.
///
/// Editing a node is not synchronised: a node is edited by one thread at a
/// time. The state and the two counters are atomic.
class Node : public Saveable
{
public:
  /// Run states.
  enum State : int32_t
  {
    PREPARED = 1,
    RIPENED = 2,
    READY = 4,
    RETIRED = 5
  };

  /// Run timestamps in nanoseconds of the system clock since its epoch; 0
  /// means that the step has not happened. Written during a run by the
  /// node's worker (ripened by the thread that released the node, retired
  /// by the last consumer's); read them once the run has ended.
  struct Timestamps
  {
    int64_t ripened = 0;
    int64_t finishedFetchingPhase = 0;
    int64_t startedExecuting = 0;
    int64_t finishedExecuting = 0;
    int64_t retired = 0;

    /// Origin of the profiling times (same unit); set when the library is
    /// loaded and at the start of every run. A function-local static, so
    /// that an initialiser of another unit may set it while the library loads.
    static std::atomic<int64_t>& startTime();

    /// The system clock now, in nanoseconds since its epoch.
    static int64_t now();
  };

  Node(const Node& src);
  Node(Node&& src);
  Node& operator=(const Node&) = delete;
  Node& operator=(Node&&) = delete;
  ~Node() override;

  // ----- Saveable -----

  /// Nothing at VERBOSITY_NONE; otherwise the title and a tab (when not
  /// empty), the gate name, " (", the id, ")" and the gate-list parameters;
  /// below VERBOSITY_DETAILED a line end, at and above it the timestamps of
  /// at least 1000 ns (in microseconds) and no line end.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Nodes are saved without an HE context: -1.
  int getContextId() const override { return -1; }

  /// The node record (id, execution index, keep-output flag, chain index,
  /// device, input ids, assigned worker, expected window, era index).
  void saveImpl(std::ostream& out) const override;

  /// Reads the node record (at most 100000 input ids). Refused for a node
  /// that holds run-time information. Nothing changes when the read fails.
  void loadImpl(std::istream& in) override;

  // ----- Node interface -----

  /// One blank and the decimal id of every input, in operand order.
  virtual void printGateListParameters(std::ostream& out) const;

  /// The gate name: an upper-case C string with static storage.
  virtual const char* getGateListName() const = 0;

  /// True only for the commutative two-ciphertext types.
  virtual bool isCommutative() const { return false; }

  /// The kind of the node's inputs (see Types.h).
  virtual NodeInputType getNodeInputType() const = 0;

  /// A new node of the same type, made by its copy constructor: same id and
  /// metadata, no edges, no tiles, state PREPARED.
  virtual std::shared_ptr<Node> clone() const = 0;

  // ----- Run protocol -----
  //
  // A run executes the nodes as a dataflow graph without locks: a node's
  // worker executes it once its pending-input counter reads 0; the node
  // brings its operand tiles (sharing a read-only operand when it may,
  // copying only where it must), runs its operation in place on the first
  // operand, publishes that tile as its output, releases the operands and
  // notifies its consumers. A producer's output is released when its last
  // consumer has taken it, unless the producer keeps its output.

  /// Performs the node's operation on the brought operands.
  virtual void executeOp() = 0;

  /// Resets the run state for a runner's first run (state PREPARED, one
  /// empty operand slot per input id, one empty output slot, counters from
  /// the edges). Types that need the runner's context take it here.
  virtual void prepareForCircuitRun(const Runner& runner);

  /// Resets the run state for the next run; a node that keeps its output
  /// keeps everything. Pending inputs count only inputs that do not keep
  /// their outputs (those are ready from the previous run).
  virtual void clearAfterCircuitRun();

  /// Brings the operands, runs executeOp on the first one, publishes it as
  /// the output, releases the other operands and notifies the consumers.
  virtual void execute();

  /// Fills the operand slots: every further operand shared or copied, then
  /// the first one exclusively.
  void bringInputs();

  /// The read-only operand at the input position: the producer's own tile
  /// when both run on one worker or this is its last consumer, else a copy;
  /// moved to this node's worker device.
  std::shared_ptr<Tile> bringInputShareOrCopy(size_t position);

  /// The operand at the input position that this node alone may change: the
  /// producer's tile handed over when this is its last consumer and it does
  /// not keep its output, else a copy. Reduces the producer.
  std::shared_ptr<Tile> bringExclusiveInputCopy(size_t position);

  /// Output `position` of the single input node, shared; reduces it.
  std::shared_ptr<Tile> bringInputFromOutputsVector(size_t position);

  /// reduceInputs on every consumer entry.
  void updateConsumers();

  /// State READY, then updateConsumers.
  void setReady();

  /// One consumer has taken the output; the last one releases it (unless the
  /// node keeps its output) and retires the node.
  void reduceConsumer();

  /// Worker timestamps.
  void markStartedExecuting() { timestamps.startedExecuting = Timestamps::now(); }
  void markFinishedExecuting()
  {
    timestamps.finishedExecuting = Timestamps::now();
  }

  /// Sets the executing times directly (statistics tests and tools).
  void setExecutionTimes(int64_t started, int64_t finished)
  {
    timestamps.startedExecuting = started;
    timestamps.finishedExecuting = finished;
  }

  // ----- Metadata -----

  uint64_t getId() const { return id; }
  int32_t getExecutionIndex() const { return executionIndex; }
  void setExecutionIndex(int32_t v) { executionIndex = v; }
  bool getKeepOutput() const { return keepOutput; }
  void setKeepOutput(bool v) { keepOutput = v; }
  int32_t getChainIndex() const { return chainIndex; }
  void setChainIndex(int32_t v) { chainIndex = v; }
  const Device& getDevice() const { return device; }
  void setDevice(const Device& d) { device = d; }
  const std::vector<uint64_t>& getInputIds() const { return inputIds; }
  const std::optional<Device>& getAssignedWorker() const
  {
    return assignedWorker;
  }
  void setAssignedWorker(const Device& d) { assignedWorker = d; }
  void clearAssignedWorker() { assignedWorker.reset(); }
  int64_t getExpectedStart() const { return expectedStart; }
  int64_t getExpectedEnd() const { return expectedEnd; }
  void setExpectedWindow(int64_t start, int64_t end)
  {
    expectedStart = start;
    expectedEnd = end;
  }
  const std::vector<std::string>& getGroupNames() const { return groupNames; }
  std::vector<std::string>& getGroupNames() { return groupNames; }
  int32_t getEraIndex() const { return eraIndex; }
  void setEraIndex(int32_t v) { eraIndex = v; }

  // ----- Edges -----

  const std::vector<std::shared_ptr<Node>>& getInputs() const
  {
    return inputNodes;
  }
  /// One entry per use of the output, in the order they were added (see
  /// NodeConsumers: reading them after a removal is an edit of this node).
  const std::vector<std::shared_ptr<Node>>& getConsumers() const
  {
    return consumers.get();
  }

  /// Appends an input id; refused ("Node::validateNoEdgesInformation
  /// failed") once the node has edges.
  void addInputId(uint64_t inputId);

  /// Appends an input node (edge building; index-aligned with the ids).
  void addInputNode(const std::shared_ptr<Node>& node);

  /// Appends a consumer entry; O(1) amortised.
  void addConsumer(const std::shared_ptr<Node>& node);

  /// Removes the first consumer with the id, keeping the order of the
  /// others; nothing when none has it. O(1) amortised, however many
  /// consumers the node has.
  void removeConsumer(uint64_t consumerId);

  /// Rewires the first input position of consumer that names oldInput to
  /// newInput, and moves the consumer entry from oldInput (its first entry
  /// of consumer) to the end of newInput's; O(1) amortised beside the scan
  /// of consumer's input ids.
  static void replaceInputs(const std::shared_ptr<Node>& consumer,
                            const std::shared_ptr<Node>& oldInput,
                            const std::shared_ptr<Node>& newInput);

  /// Empties the input nodes and the consumers.
  void clearEdges();

  /// Copies the execution index, the group names (unless other is this
  /// node), the device and the chain index of other.
  void copyMetadata(const std::shared_ptr<Node>& other);

  /// A node without input ids passes; otherwise the input nodes must be
  /// present and as many as the ids.
  void validateEdgesInformation() const;
  void validateNoEdgesInformation() const;
  void validateNoRuntimeInformation() const;

  // ----- Run state -----

  int32_t getState() const { return state.load(); }
  const Timestamps& getTimestamps() const { return timestamps; }
  int32_t getNumPendingInputs() const { return numPendingInputs.load(); }
  void setNumPendingInputs(int32_t v) { numPendingInputs.store(v); }
  int32_t getNumRemainingConsumers() const
  {
    return numRemainingConsumers.load();
  }

  /// Decrements the pending inputs; the call that reaches zero stamps the
  /// ripened time and marks the node RIPENED unless its worker has already
  /// moved it on (the decrement to zero is what lets the worker run it, so
  /// READY or RETIRED may come first and are never undone).
  void reduceInputs();

  /// Called by reduceInputs on the node its decrement released, between the
  /// decrement and the state write.
  using ReleaseHook = void (*)(Node& released);

  /// For tests only: sets the hook (null, the default, calls nothing), so
  /// that a test can hold a releasing thread in that window while the
  /// node's worker runs the node.
  static void setReleaseHookForTest(ReleaseHook hook);

  /// The single output tile; refused unless there is exactly one.
  std::shared_ptr<Tile> getOutput() const;

  /// A copy of the output tiles; refused for fewer than two.
  std::vector<std::shared_ptr<Tile>> getOutputs() const;

  // ----- Reports -----

  /// Gate name, " (", id, ") [CI=", chain index, "]", then the gate-list
  /// parameters; no line end.
  void writeGateListString(std::ostream& out) const;

  /// Microseconds between the start and the end of the execution.
  int64_t getExecutionTime() const;

  static std::string getProfilingCsvHeader();

  /// One profiling row (no line end); requires an assigned worker.
  std::string getProfilingCsvData() const;

protected:
  /// A node with id 0, for the loaders.
  Node();
  explicit Node(uint64_t id);

  /// The fields of the node record.
  struct Record
  {
    uint64_t id = 0;
    int32_t executionIndex = 0;
    bool keepOutput = false;
    int32_t chainIndex = 0;
    Device device;
    std::vector<uint64_t> inputIds;
    std::optional<Device> assignedWorker;
    int64_t expectedStart = -1;
    int64_t expectedEnd = -1;
    int32_t eraIndex = -1;
  };

  /// Reads a node record without changing the node.
  static Record readRecord(std::istream& in);

  /// Stores a record read by readRecord.
  void applyRecord(Record&& r);

  /// Loads the node record and then a type's own fields: readFields reads
  /// them from the stream and returns the step that stores them. Refused for
  /// a node that holds run-time information; nothing changes unless both
  /// reads succeed.
  template <class ReadFields>
  void loadRecordAnd(std::istream& in, ReadFields readFields)
  {
    validateNoRuntimeInformation();
    Record r = readRecord(in);
    auto store = readFields(in);
    applyRecord(std::move(r));
    store();
  }

  uint64_t id;
  int32_t executionIndex;
  bool keepOutput = false;
  int32_t chainIndex = 0;
  Device device;
  std::vector<uint64_t> inputIds;
  std::optional<Device> assignedWorker;
  int64_t expectedStart = -1;
  int64_t expectedEnd = -1;
  std::vector<std::shared_ptr<Node>> inputNodes;
  NodeConsumers consumers;
  std::vector<std::string> groupNames;
  int32_t eraIndex = -1;
  std::atomic<int32_t> state{PREPARED};
  Timestamps timestamps;
  std::atomic<int32_t> numPendingInputs{0};
  std::atomic<int32_t> numRemainingConsumers{0};
  std::vector<std::shared_ptr<Tile>> inputs;
  std::vector<std::shared_ptr<Tile>> outputs;
};

/// Base of the nodes that have input nodes.
class NonInputNode : public Node
{
protected:
  using Node::Node;
};

/// One ciphertext operand.
class UnaryNode : public NonInputNode
{
public:
  NodeInputType getNodeInputType() const override { return NODE_INPUT_ONE; }

  /// Requires one operand, a CTile, and runs executeUnaryOp on it.
  void executeOp() override;

  /// The operation on the exclusive operand, in place.
  virtual void executeUnaryOp(CTile& tile) = 0;

  UnaryNode() = default;
  UnaryNode(uint64_t id, uint64_t inputId);
};

/// Two ciphertext operands.
class BinaryCtxtNode : public NonInputNode
{
public:
  NodeInputType getNodeInputType() const override
  {
    return NODE_INPUT_TWO_CTXT;
  }

  /// Requires two CTile operands and runs executeBinaryOp on them.
  void executeOp() override;

  /// The operation on the first operand, in place, with the second.
  virtual void executeBinaryOp(CTile& tile, const CTile& other) = 0;

  BinaryCtxtNode() = default;
  BinaryCtxtNode(uint64_t id, uint64_t first, uint64_t second);
};

/// Two commutative ciphertext operands.
class BinaryCommutativeCtxtNode : public BinaryCtxtNode
{
public:
  bool isCommutative() const override { return true; }

  using BinaryCtxtNode::BinaryCtxtNode;
};

/// A ciphertext and a plaintext operand.
class BinaryPtxtNode : public NonInputNode
{
public:
  NodeInputType getNodeInputType() const override
  {
    return NODE_INPUT_CTXT_PTXT;
  }

  /// Requires a CTile and a PTile operand and runs executeBinaryOp on them.
  void executeOp() override;

  /// The operation on the ciphertext, in place, with the plaintext.
  virtual void executeBinaryOp(CTile& tile, const PTile& other) = 0;

  BinaryPtxtNode() = default;
  BinaryPtxtNode(uint64_t id, uint64_t ctxt, uint64_t ptxt);
};

/// One ciphertext operand and one parameter value of type T: int, long,
/// double, std::complex<double> or Device. The parameter is saved after the
/// node record and printed in the gate list (a complex parameter is not
/// printed; a Device prints as CPU<id> or GPU<id>).
template <typename T>
class GenericUnaryNode : public UnaryNode
{
public:
  const T& getParameter() const { return parameter; }
  void setParameter(const T& p) { parameter = p; }

  void printGateListParameters(std::ostream& out) const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  GenericUnaryNode() = default;
  GenericUnaryNode(uint64_t id, uint64_t inputId, const T& parameter)
      : UnaryNode(id, inputId), parameter(parameter)
  {
  }

protected:
  T parameter{};
};

/// The 64-bit parameter is saved as an int32; a value outside that range is
/// refused with std::out_of_range.
template <>
void GenericUnaryNode<long>::saveImpl(std::ostream& out) const;

extern template class GenericUnaryNode<int>;
extern template class GenericUnaryNode<long>;
extern template class GenericUnaryNode<double>;
extern template class GenericUnaryNode<std::complex<double>>;
extern template class GenericUnaryNode<Device>;

/// Supplies the class name, the gate name and clone of a concrete node type
/// from Derived::CLASS_NAME and Derived::GATE_NAME.
template <class Derived, class Base>
class NodeType : public Base
{
public:
  std::string getClassNameImpl() const override { return Derived::CLASS_NAME; }
  const char* getGateListName() const override { return Derived::GATE_NAME; }
  std::shared_ptr<Node> clone() const override
  {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }

  using Base::Base;
  NodeType() = default;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_NODE_H_
