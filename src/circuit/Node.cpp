/*
 * Implements the nodes of a circuit graph: their saved record, their links to inputs and
 * consumers, the state they pass through in a run, and their text reports. A node first knows its
 * inputs by id only; the edges are added afterwards and must stay parallel to those ids. During a
 * run, reduceInputs() counts down the pending inputs and marks the node RIPENED, and the
 * timestamps feed the profiling rows. Loading reads a complete Record before any of it is applied.
 * The base classes at the end add fixed input counts and, in GenericUnaryNode, one typed parameter
 * that is printed and saved after the common part.
 */
#include "circuit/Node.h"

#include <chrono>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "hebase/Tile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {
namespace circuit {

namespace {

// Most input ids a saved node may list.
constexpr int MAX_INPUT_IDS = 100000;

// The profiling text of one timestamp: "0" when it did not happen, else the
// microseconds since the run started (truncated towards zero).
std::string profilingTime(int64_t t)
{
  if (t == 0)
    return "0";
  return std::to_string((t - Node::Timestamps::startTime().load()) / 1000);
}

} // namespace

std::atomic<int64_t>& Node::Timestamps::startTime()
{
  // The origin is set to the current time on the first call, and the returned reference lets a
  // caller store a new one. Stamps taken before the origin come out negative in the profiling
  // text.
  static std::atomic<int64_t> origin{now()};
  return origin;
}

int64_t Node::Timestamps::now()
{
  // Nanoseconds since the epoch of the system clock. Reports divide by 1000 to get microseconds.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Node::Node() : Node(0) {}

// The execution index starts out equal to the id, narrowed to 32 bits, until copyMetadata() or a
// load replaces it.
Node::Node(uint64_t id) : id(id), executionIndex(static_cast<int32_t>(id))
{
  device = Device(static_cast<DeviceType>(2), 0);
}

// The copy takes the input ids but neither inputNodes nor consumers, which belong to the graph of
// the source. A copy that has inputs therefore fails validateEdgesInformation() until its edges
// are added again.
Node::Node(const Node& src)
    : Saveable(),
      id(src.id),
      executionIndex(src.executionIndex),
      keepOutput(src.keepOutput),
      chainIndex(src.chainIndex),
      device(src.device),
      inputIds(src.inputIds),
      assignedWorker(src.assignedWorker),
      expectedStart(src.expectedStart),
      expectedEnd(src.expectedEnd),
      groupNames(src.groupNames),
      eraIndex(src.eraIndex),
      timestamps(src.timestamps)
{
  validateNoRuntimeInformation();
}

// The new node starts without edges, as with a copy. The source loses its input ids to the move
// and its edges to clearEdges(), but keeps its id and its other plain fields.
Node::Node(Node&& src)
    : Saveable(),
      id(src.id),
      executionIndex(src.executionIndex),
      keepOutput(src.keepOutput),
      chainIndex(src.chainIndex),
      device(src.device),
      inputIds(std::move(src.inputIds)),
      assignedWorker(src.assignedWorker),
      expectedStart(src.expectedStart),
      expectedEnd(src.expectedEnd),
      groupNames(std::move(src.groupNames)),
      eraIndex(src.eraIndex),
      timestamps(src.timestamps)
{
  validateNoRuntimeInformation();
  src.clearEdges();
}

Node::~Node() = default;

// ----- Saving -----

void Node::saveImpl(std::ostream& out) const
{
  // The order and widths here are the file format, and readRecord() must mirror them exactly.
  // Subclasses append their own data after this part.
  BinIoUtils::writeUint64(out, id);
  // Widening through int64_t keeps the sign: an index of -1 is written as 64 one bits, and the
  // narrowing in readRecord() turns it back into -1.
  BinIoUtils::writeUint64(out, static_cast<uint64_t>(
                                   static_cast<int64_t>(executionIndex)));
  BinIoUtils::writeBool(out, keepOutput);
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeInt32(out, device.getType());
  BinIoUtils::writeInt32(out, device.getId());
  BinIoUtils::writeUint64Vector(
      out, std::vector<unsigned long>(inputIds.begin(), inputIds.end()));
  // A presence flag comes first, and the worker's type and id follow only when it is 1, so the
  // record's length varies with it.
  BinIoUtils::writeInt32(out, assignedWorker.has_value() ? 1 : 0);
  if (assignedWorker.has_value()) {
    BinIoUtils::writeInt32(out, assignedWorker->getType());
    BinIoUtils::writeInt32(out, assignedWorker->getId());
  }
  BinIoUtils::writeInt64(out, expectedStart);
  BinIoUtils::writeInt64(out, expectedEnd);
  BinIoUtils::writeInt64(out, eraIndex);
}

// Fills a separate Record instead of a node, so a failure halfway through the stream leaves no
// node partly overwritten.
Node::Record Node::readRecord(std::istream& in)
{
  Record r;
  r.id = BinIoUtils::readUint64(in);
  r.executionIndex = static_cast<int32_t>(BinIoUtils::readUint64(in));
  r.keepOutput = BinIoUtils::readBool(in);
  r.chainIndex = BinIoUtils::readInt32(in);
  DeviceType type = static_cast<DeviceType>(BinIoUtils::readInt32(in));
  int32_t devId = BinIoUtils::readInt32(in);
  r.device = Device(type, devId);
  std::vector<unsigned long> ids =
      BinIoUtils::readUint64Vector(in, MAX_INPUT_IDS);
  r.inputIds.assign(ids.begin(), ids.end());
  int present = BinIoUtils::readInt32(in);
  if (present == 1) {
    DeviceType wType = static_cast<DeviceType>(BinIoUtils::readInt32(in));
    int32_t wId = BinIoUtils::readInt32(in);
    r.assignedWorker = Device(wType, wId);
  } else if (present != 0) {
    // saveImpl() writes only 0 or 1 here. With another value it is unknown whether a worker
    // follows, so the remaining fields could not be located.
    throw std::runtime_error(
        "Node::loadImpl - bad assigned-worker flag " + std::to_string(present));
  }
  r.expectedStart = BinIoUtils::readInt64(in);
  r.expectedEnd = BinIoUtils::readInt64(in);
  r.eraIndex = static_cast<int32_t>(BinIoUtils::readInt64(in));
  return r;
}

// Replaces the saved fields only. Edges, group names, timestamps and run state are not in the
// record and stay as they were.
void Node::applyRecord(Record&& r)
{
  id = r.id;
  executionIndex = r.executionIndex;
  keepOutput = r.keepOutput;
  chainIndex = r.chainIndex;
  device = r.device;
  inputIds = std::move(r.inputIds);
  assignedWorker = r.assignedWorker;
  expectedStart = r.expectedStart;
  expectedEnd = r.expectedEnd;
  eraIndex = r.eraIndex;
}

void Node::loadImpl(std::istream& in)
{
  // The callback reads whatever follows the common record and returns the action that stores it. A
  // plain node has nothing more to read, so both are empty.
  loadRecordAnd(in, [](std::istream&) { return [] {}; });
}

// ----- Edges -----

void Node::addInputId(uint64_t inputId)
{
  // Ids may be added only while there are no edges: inputNodes[i] belongs to inputIds[i], and a
  // later id would have no node beside it.
  validateNoEdgesInformation();
  inputIds.push_back(inputId);
}

// Call this once per input, in the order of the input ids, as the match is not checked here. It
// sets one direction of the link only; the input learns of this node through its own
// addConsumer().
void Node::addInputNode(const std::shared_ptr<Node>& node)
{
  inputNodes.push_back(node);
}

void Node::addConsumer(const std::shared_ptr<Node>& node)
{
  consumers.add(node);
}

void Node::removeConsumer(uint64_t consumerId)
{
  consumers.removeFirst(consumerId);
}

// Redirects one use of oldInput, the first one found, and updates both consumer lists to match. A
// consumer with inputs {5, 5} whose input 5 is replaced by 9 becomes {9, 5}, so a second call is
// needed for the other use.
void Node::replaceInputs(const std::shared_ptr<Node>& consumer,
                         const std::shared_ptr<Node>& oldInput,
                         const std::shared_ptr<Node>& newInput)
{
  consumer->validateEdgesInformation();
  for (size_t i = 0; i < consumer->inputIds.size(); ++i) {
    if (consumer->inputIds[i] != oldInput->getId())
      continue;
    // Checked before anything is changed, because the id and the node at one position must
    // describe the same input.
    always_assert(consumer->inputNodes[i] == oldInput);
    consumer->inputIds[i] = newInput->getId();
    consumer->inputNodes[i] = newInput;
    oldInput->removeConsumer(consumer->getId());
    newInput->addConsumer(consumer);
    return;
  }
  throw std::runtime_error(
      "Node::replaceInputs - given oldInputId is not an input of this node.");
}

// The input ids survive, so the node still records what it depends on and the edges can be added
// again.
void Node::clearEdges()
{
  inputNodes.clear();
  consumers.clear();
}

// Takes over where and when the other node runs: execution index, groups, device and chain index.
// The assigned worker, the expected window and the era index are not copied.
void Node::copyMetadata(const std::shared_ptr<Node>& other)
{
  executionIndex = other->executionIndex;
  if (other.get() != this)
    groupNames = other->groupNames;
  device = other->device;
  chainIndex = other->chainIndex;
}

// A node without inputs passes, since it has no input edges to be missing. For the others only the
// number of nodes is compared with the number of ids, not whether each pair matches.
void Node::validateEdgesInformation() const
{
  if (inputIds.empty())
    return;
  if (inputNodes.empty()) {
    throw std::runtime_error(
        "This node has no edges information. Edges information is expected "
        "at this step.");
  }
  if (inputNodes.size() != inputIds.size())
    throw std::runtime_error("Inconsistent edge information");
}

void Node::validateNoEdgesInformation() const
{
  if (!inputNodes.empty() || !consumers.empty())
    throw std::runtime_error("Node::validateNoEdgesInformation failed");
}

// A node counts as untouched by a run while its state is PREPARED and it holds no inputs or
// outputs. These inputs are run data, separate from the inputNodes of the graph.
void Node::validateNoRuntimeInformation() const
{
  if (state.load() != PREPARED || !inputs.empty() || !outputs.empty())
    throw std::runtime_error("Node::validateNoRuntimeInformation failed");
}

// ----- Run state -----

namespace {

// The hook reduceInputs calls after a release; null unless a test set one.
// Constant-initialised: reading it costs one load, no guard.
std::atomic<Node::ReleaseHook>& releaseHook()
{
  static std::atomic<Node::ReleaseHook> hook{nullptr};
  return hook;
}

} // namespace

// The hook is global to all nodes, and storing null turns it off again.
void Node::setReleaseHookForTest(ReleaseHook hook)
{
  releaseHook().store(hook);
}

void Node::reduceInputs()
{
  // fetch_sub returns the count before the decrement, so exactly one caller sees 1 and goes on.
  // With two pending inputs, the two callers get 2 and 1, whichever order they come in.
  if (numPendingInputs.fetch_sub(1) != 1)
    return;
  // The decrement has released the node: its worker may run it to READY, and
  // its consumers may retire it, before this thread goes on. RIPENED is
  // therefore written only over PREPARED, never over a state advanced
  // meanwhile; the time is stamped first, so that a reader that sees
  // RIPENED sees it too (the statistics read it after the run's threads end).
  timestamps.ripened = Timestamps::now();
  // The call sits between the time stamp and the state change, so a test can advance the node in
  // just that gap and check that its state is not set back.
  if (ReleaseHook hook = releaseHook().load(std::memory_order_relaxed))
    hook(*this);
  int32_t expected = PREPARED;
  // When the exchange fails, another thread has already moved the node on and there is nothing
  // left to do, so the result is ignored.
  state.compare_exchange_strong(expected, RIPENED);
}

std::shared_ptr<Tile> Node::getOutput() const
{
  // Needs exactly one output, while getOutputs() needs at least two, so for a given node at most
  // one of the two accessors succeeds.
  if (outputs.size() != 1) {
    throw std::runtime_error(
        "Node::getOutput - node has more than a single output.");
  }
  return outputs[0];
}

std::vector<std::shared_ptr<Tile>> Node::getOutputs() const
{
  if (outputs.size() < 2) {
    throw std::runtime_error("Node::getOutputs - node has " +
                             std::to_string(outputs.size()) + " output.");
  }
  return outputs;
}

// ----- Reports -----

void Node::printGateListParameters(std::ostream& out) const
{
  for (uint64_t in : inputIds)
    out << " " << in;
}

void Node::writeGateListString(std::ostream& out) const
{
  // Gives a line such as "<name> (7) [CI=3] 4 5" for node 7 with inputs 4 and 5; a
  // GenericUnaryNode adds its parameter at the end.
  out << getGateListName() << " (" << id << ") [CI=" << chainIndex << "]";
  printGateListParameters(out);
}

int64_t Node::getExecutionTime() const
{
  // Converts nanoseconds to whole microseconds, dropping the rest: 2999 ns gives 2. The result
  // means something only once both stamps have been set.
  return (timestamps.finishedExecuting - timestamps.startedExecuting) / 1000;
}

std::string Node::getProfilingCsvHeader()
{
  // These nine columns must stay in step with the fields that getProfilingCsvData() writes.
  return "Node id,Gate Name,Ripened,Started Executing,Finished Fetching "
         "Phase,Finished Executing,Retired,Executing Worker,(optional) "
         "Expected Execution Window";
}

std::string Node::getProfilingCsvData() const
{
  std::ostringstream out;
  out << id << "," << getGateListName() << ","
      << profilingTime(timestamps.ripened) << ","
      << profilingTime(timestamps.startedExecuting) << ","
      << profilingTime(timestamps.finishedFetchingPhase) << ","
      << profilingTime(timestamps.finishedExecuting) << ","
      << profilingTime(timestamps.retired) << ",";
  // value() throws std::bad_optional_access for a node without an assigned worker, so a row can be
  // made only after a worker has been assigned.
  const Device& w = assignedWorker.value();
  out << (w.getType() == DEVICE_CPU ? "CPU" : "GPU") << w.getId() << ",";
  // A negative start means that no window was estimated, and the column holds a lone dash;
  // otherwise it reads like "120-450".
  if (expectedStart < 0)
    out << "-";
  else
    out << expectedStart << "-" << expectedEnd;
  return out.str();
}

void Node::debugPrint(const std::string& title,
                      Verbosity verbosity,
                      std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << "\t";
  out << getGateListName() << " (" << id << ")";
  printGateListParameters(out);
  if (verbosity < VERBOSITY_DETAILED) {
    out << std::endl;
    return;
  }
  out << " ";
  const std::pair<const char*, int64_t> stamps[] = {
      {"ripened", timestamps.ripened},
      {"startedExecuting", timestamps.startedExecuting},
      {"finishedFetchingPhase", timestamps.finishedFetchingPhase},
      {"finishedExecuting", timestamps.finishedExecuting},
      {"retired", timestamps.retired}};
  for (const auto& s : stamps) {
    // Leaves out stamps that are still 0. Those printed are microseconds since the clock's epoch,
    // not since the start of the run as in the profiling rows.
    if (s.second >= 1000)
      out << s.first << ":" << s.second / 1000 << " ";
  }
}

// ----- Family bases -----

UnaryNode::UnaryNode(uint64_t id, uint64_t inputId) : NonInputNode(id)
{
  addInputId(inputId);
}

BinaryCtxtNode::BinaryCtxtNode(uint64_t id, uint64_t first, uint64_t second)
    : NonInputNode(id)
{
  // The order of these calls fixes the operand order: first is input 0 and second is input 1.
  addInputId(first);
  addInputId(second);
}

BinaryPtxtNode::BinaryPtxtNode(uint64_t id, uint64_t ctxt, uint64_t ptxt)
    : NonInputNode(id)
{
  // The ciphertext is input 0 and the plaintext input 1, so code that reads the inputs by position
  // depends on this order.
  addInputId(ctxt);
  addInputId(ptxt);
}

// ----- Parameters of GenericUnaryNode -----

namespace {

// Writes a parameter in the gate list (a complex one is not printed).
void printParameter(std::ostream& out, int v) { out << " " << v; }
void printParameter(std::ostream& out, long v) { out << " " << v; }
void printParameter(std::ostream& out, double v) { out << " " << v; }
void printParameter(std::ostream&, const std::complex<double>&) {}
void printParameter(std::ostream& out, const Device& d)
{
  out << " " << (d.getType() == DEVICE_CPU ? "CPU" : "GPU") << d.getId();
}

// Each overload writes what the readParameter() of the same type reads back. There is no overload
// for long, because GenericUnaryNode<long> has its own saveImpl().
void writeParameter(std::ostream& out, int v) { BinIoUtils::writeInt32(out, v); }
void writeParameter(std::ostream& out, double v)
{
  BinIoUtils::writeDouble(out, v);
}
void writeParameter(std::ostream& out, const std::complex<double>& v)
{
  BinIoUtils::writeComplex(out, v);
}
void writeParameter(std::ostream& out, const Device& d)
{
  BinIoUtils::writeInt32(out, d.getType());
  BinIoUtils::writeInt32(out, d.getId());
}

void readParameter(std::istream& in, int& v) { v = BinIoUtils::readInt32(in); }
// The 64-bit integer parameter is held as an int32 on file, widened with its
// sign on reading.
void readParameter(std::istream& in, long& v) { v = BinIoUtils::readInt32(in); }
void readParameter(std::istream& in, double& v)
{
  v = BinIoUtils::readDouble(in);
}
void readParameter(std::istream& in, std::complex<double>& v)
{
  v = BinIoUtils::readComplex(in);
}
void readParameter(std::istream& in, Device& d)
{
  DeviceType type = static_cast<DeviceType>(BinIoUtils::readInt32(in));
  int32_t devId = BinIoUtils::readInt32(in);
  d = Device(type, devId);
}

} // namespace

template <typename T>
void GenericUnaryNode<T>::printGateListParameters(std::ostream& out) const
{
  Node::printGateListParameters(out);
  printParameter(out, parameter);
}

template <typename T>
void GenericUnaryNode<T>::saveImpl(std::ostream& out) const
{
  // The common record goes first, because loading reads it before the parameter.
  Node::saveImpl(out);
  writeParameter(out, parameter);
}

// The 64-bit integer parameter is saved as an int32: a value outside that
// range is refused before anything is written, instead of being truncated.
template <>
void GenericUnaryNode<long>::saveImpl(std::ostream& out) const
{
  // The limits themselves are accepted: 2147483647 is saved, 2147483648 is refused.
  if (parameter < std::numeric_limits<int32_t>::min() ||
      parameter > std::numeric_limits<int32_t>::max()) {
    throw std::out_of_range(
        "MultiplyScalarIntNode::saveImpl - the parameter " +
        std::to_string(parameter) + " of node " + std::to_string(id) +
        " does not fit the saved int32 form");
  }
  Node::saveImpl(out);
  BinIoUtils::writeInt32(out, static_cast<int>(parameter));
}

template <typename T>
void GenericUnaryNode<T>::loadImpl(std::istream& in)
{
  // The parameter is read into a local and stored only by the returned action, so a failed read
  // leaves the old value in place. The action captures p by value because the local is gone by the
  // time it runs.
  loadRecordAnd(in, [this](std::istream& s) {
    T p{};
    readParameter(s, p);
    return [this, p] { parameter = p; };
  });
}

// The member templates are defined in this source file, so every parameter type used elsewhere
// needs an instantiation here, along with its print, write and read overloads. The specialisation
// for long has to stand before its line.
template class GenericUnaryNode<int>;
template class GenericUnaryNode<long>;
template class GenericUnaryNode<double>;
template class GenericUnaryNode<std::complex<double>>;
template class GenericUnaryNode<Device>;

} // namespace circuit
} // namespace kestrova
