// How nodes execute during a circuit run: the dataflow protocol of the node
// base and the operation of every node type.

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "circuit/Circuit.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "circuit/Runner.h"
#include "circuit/WorkerCommunicator.h"
#include "circuit/TensorRepository.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/Tile.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapEvaluator.h"

namespace kestrova {
namespace circuit {

// ----- Node base -----

void Node::prepareForCircuitRun(const Runner&)
{
  // A run starts from the edges as they stand now, so edits to inputs or consumers made after this
  // call would leave the slots and both counters out of step.
  state.exchange(PREPARED);
  inputs.assign(inputIds.size(), nullptr);
  outputs.assign(1, nullptr);
  // The count is per input position, not per distinct producer. A node that uses producer 5 twice
  // has ids {5, 5} and waits for 2, which matches the two consumer entries that updateConsumers
  // walks in node 5.
  numPendingInputs.store(static_cast<int32_t>(inputIds.size()));
  numRemainingConsumers.store(static_cast<int32_t>(consumers.size()));
}

void Node::clearAfterCircuitRun()
{
  // A kept node stays READY with its tile in place, and the pending count below relies on that for
  // the nodes it feeds.
  if (keepOutput)
    return;
  state.exchange(PREPARED);
  inputs.assign(inputIds.size(), nullptr);
  outputs.assign(1, nullptr);
  numRemainingConsumers.store(static_cast<int32_t>(consumers.size()));
  // An input that keeps its output and already holds it is ready for the next
  // run; one that keeps its output but never ran (a run cut short) is not.
  int32_t pending = 0;
  // The order in which nodes are cleared does not matter: a kept input is left untouched by its
  // own clear, and one that is not kept counts as pending whatever its state. With one kept READY
  // input and one ordinary input, pending becomes 1.
  for (const std::shared_ptr<Node>& in : inputNodes)
    if (!(in->keepOutput && in->state.load() == READY))
      ++pending;
  numPendingInputs.store(pending);
}

void Node::execute()
{
  bringInputs();
  timestamps.finishedFetchingPhase = Timestamps::now();
  executeOp();
  // The operation worked in place on operand 0, so that tile is the result. It has to be published
  // before setReady, because a consumer may fetch it at once.
  outputs.assign(1, inputs.at(0));
  inputs.at(0).reset();
  // Starts at 1 because bringExclusiveInputCopy has already reduced the producer of operand 0. The
  // others are reduced only after executeOp: a shared operand is the producer's own tile, and an
  // earlier decrement could let another consumer see a count of 1, take that tile and overwrite it
  // while it is still being read here. The reference is dropped first for the same reason.
  for (size_t i = 1; i < inputIds.size(); ++i) {
    inputs.at(i).reset();
    inputNodes.at(i)->reduceConsumer();
  }
  setReady();
}

void Node::bringInputs()
{
  // For x op x on one worker with no other consumers, x starts with a count of 2. Position 1
  // shares the tile and leaves the count alone, position 0 sees 2, copies and reduces it to 1, and
  // the loop in execute brings it to 0. The operand written is thus never the one read.
  for (size_t i = 1; i < inputNodes.size(); ++i)
    inputs.at(i) = bringInputShareOrCopy(i);
  inputs.at(0) = bringExclusiveInputCopy(0);
}

std::shared_ptr<Tile> Node::bringInputShareOrCopy(size_t position)
{
  const std::shared_ptr<Node>& in = inputNodes.at(position);
  // RETIRED fails this test as well, since a retired producer has already dropped its tile.
  if (in->state.load() != READY)
    throw std::runtime_error(
        "Node::bringInputShareOrCopy - input node is not ready.");
  // Both nodes need an assigned worker; value() throws std::bad_optional_access otherwise.
  const Device& mine = assignedWorker.value();
  const Device& theirs = in->assignedWorker.value();
  std::shared_ptr<Tile> src = in->getOutput();
  std::shared_ptr<Tile> res;
  // A last consumer may take the tile to its own device, unless the producer
  // keeps it: a kept output stays where its producer made it, for later runs
  // and for consumers of other workers that copy it meanwhile.
  if (theirs == mine ||
      (in->numRemainingConsumers.load() == 1 && !in->keepOutput))
    res = src;
  else if (src)
    res = src->cloneSharedPtr();
  always_assert(res != nullptr);
  // A shared tile may be copied by another worker's consumer right now:
  // only a tile that is not on this device yet is moved (written).
  if (res->getCurrentDevice() != mine)
    res->toDevice(mine.first, mine.second);
  // The producer is not reduced here. The caller does it once the operation no longer reads the
  // tile.
  return res;
}

std::shared_ptr<Tile> Node::bringExclusiveInputCopy(size_t position)
{
  const std::shared_ptr<Node>& in = inputNodes.at(position);
  if (in->state.load() != READY)
    throw std::runtime_error(
        "Node::bringExclusiveInputCopy - input node is not ready.");
  std::shared_ptr<Tile> src = in->getOutput();
  std::shared_ptr<Tile> res;
  // This node has not yet given up its own use, so a count of 1 means that nobody else still needs
  // the tile. The count only falls while the nodes execute, so a 1 seen here cannot be outdated by
  // a new consumer.
  if (in->numRemainingConsumers.load() == 1 && !in->keepOutput)
    res = src;
  else if (src)
    res = src->cloneSharedPtr();
  always_assert(res != nullptr);
  // A TO_WORKER node sends its operand from wherever it lies, so the tile is not moved and the
  // assigned worker is not consulted here.
  if (std::strcmp(getGateListName(), "TO_WORKER") != 0) {
    const Device& mine = assignedWorker.value();
    res->toDevice(mine.first, mine.second);
  }
  // Must follow the copy: once the count drops, the remaining consumer may take the producer's
  // tile and change it in place. If this was the last use, the producer clears its outputs, and
  // res keeps the tile alive.
  in->reduceConsumer();
  return res;
}

std::shared_ptr<Tile> Node::bringInputFromOutputsVector(size_t position)
{
  if (inputNodes.size() != 1)
    throw std::runtime_error(
        "Node::bringInputFromOutputsVector - the node has multiple input "
        "nodes.");
  const std::shared_ptr<Node>& in = inputNodes[0];
  if (in->state.load() != READY)
    throw std::runtime_error(
        "Node::bringInputFromOutputsVector - input node is not ready.");
  // getOutputs refuses a producer with fewer than two tiles, and at() throws std::out_of_range for
  // a position beyond them. The vector is a copy but the tiles are shared, so the device move
  // below acts on the producer's own tile.
  std::shared_ptr<Tile> res = in->getOutputs().at(position);
  always_assert(res != nullptr);
  const Device& mine = assignedWorker.value();
  res->toDevice(mine.first, mine.second);
  in->reduceConsumer();
  return res;
}

void Node::updateConsumers()
{
  // A consumer can start on another thread as soon as its last pending input is counted down, even
  // while this loop goes on. It may then retire this node, which clears the outputs but leaves the
  // consumer list alone.
  for (const std::shared_ptr<Node>& c : consumers.get())
    c->reduceInputs();
}

void Node::setReady()
{
  // READY must be stored before any consumer is notified. The other way round, a fast consumer
  // would find the node not ready, or its RETIRED would be overwritten by a late READY.
  state.exchange(READY);
  updateConsumers();
}

void Node::reduceConsumer()
{
  // fetch_sub returns the value before the decrement, so exactly one caller sees 1 and does the
  // release. With two consumers the calls return 2 and then 1, and only the second goes on.
  if (numRemainingConsumers.fetch_sub(1) != 1)
    return;
  // The state stays READY here, which is what marks the output as usable in the next run.
  if (keepOutput)
    return;
  outputs.clear();
  state.exchange(RETIRED);
  timestamps.retired = Timestamps::now();
}

// ----- Operation families -----

void UnaryNode::executeOp()
{
  always_assert(inputs.size() == 1);
  // The cast to a reference throws std::bad_cast when the operand is another kind of tile, for
  // example a plaintext wired into a ciphertext operation.
  executeUnaryOp(dynamic_cast<CTile&>(*inputs[0]));
}

void BinaryCtxtNode::executeOp()
{
  always_assert(inputs.size() == 2);
  // The second operand is const because it may be the producer's own tile, shared with other
  // consumers; only the first is exclusive to this node.
  executeBinaryOp(dynamic_cast<CTile&>(*inputs[0]),
                  dynamic_cast<const CTile&>(*inputs[1]));
}

void BinaryPtxtNode::executeOp()
{
  always_assert(inputs.size() == 2);
  executeBinaryOp(dynamic_cast<CTile&>(*inputs[0]),
                  dynamic_cast<const PTile&>(*inputs[1]));
}

// ----- Tile operations of the arithmetic types -----

#define KESTROVA_BINARY_CTXT_OP(Type, call)                                     \
  void Type::executeBinaryOp(CTile& tile, const CTile& other)                 \
  {                                                                           \
    tile.call(other);                                                         \
  }
#define KESTROVA_BINARY_PTXT_OP(Type, call)                                     \
  void Type::executeBinaryOp(CTile& tile, const PTile& other)                 \
  {                                                                           \
    tile.call(other);                                                         \
  }
#define KESTROVA_UNARY_OP(Type, call)                                           \
  void Type::executeUnaryOp(CTile& tile)                                      \
  {                                                                           \
    tile.call();                                                              \
  }
// The type of the node's parameter member decides how the call resolves, which is why the int,
// double and complex scalar nodes can all name the same tile method.
#define KESTROVA_PARAMETER_OP(Type, call)                                       \
  void Type::executeUnaryOp(CTile& tile)                                      \
  {                                                                           \
    tile.call(parameter);                                                     \
  }

// Each call has to leave its result in the tile it is invoked on, because execute publishes
// operand 0 and ignores everything else.
KESTROVA_BINARY_CTXT_OP(SubNode, sub)
KESTROVA_BINARY_CTXT_OP(SubRawNode, subRaw)
KESTROVA_BINARY_CTXT_OP(AddNode, add)
KESTROVA_BINARY_CTXT_OP(AddRawNode, addRaw)
KESTROVA_BINARY_CTXT_OP(MulNode, multiply)
KESTROVA_BINARY_CTXT_OP(MulRawNode, multiplyRaw)
KESTROVA_BINARY_PTXT_OP(SubPlainNode, subPlain)
KESTROVA_BINARY_PTXT_OP(SubPlainRawNode, subPlainRaw)
KESTROVA_BINARY_PTXT_OP(AddPlainNode, addPlain)
KESTROVA_BINARY_PTXT_OP(AddPlainRawNode, addPlainRaw)
KESTROVA_BINARY_PTXT_OP(MulPlainNode, multiplyPlain)
KESTROVA_BINARY_PTXT_OP(MulPlainRawNode, multiplyPlainRaw)
KESTROVA_UNARY_OP(SquareNode, square)
KESTROVA_UNARY_OP(SquareRawNode, squareRaw)
KESTROVA_UNARY_OP(RelinNode, relinearize)
KESTROVA_UNARY_OP(RescNode, rescale)
KESTROVA_UNARY_OP(RescRawNode, rescaleRaw)
KESTROVA_UNARY_OP(NegNode, negate)
KESTROVA_UNARY_OP(ConjNode, conjugate)
KESTROVA_UNARY_OP(ConjRawNode, conjugateRaw)
KESTROVA_UNARY_OP(MultiplyImaginaryUnitNode, multiplyImaginaryUnit)
KESTROVA_UNARY_OP(NullifyImaginaryPartNode, nullifyImaginaryPart)
KESTROVA_PARAMETER_OP(SetCINode, setChainIndex)
KESTROVA_PARAMETER_OP(RotateNode, rotate)
KESTROVA_PARAMETER_OP(AddScalarIntNode, addScalar)
KESTROVA_PARAMETER_OP(AddScalarDoubleNode, addScalar)
KESTROVA_PARAMETER_OP(AddScalarComplexNode, addScalar)
KESTROVA_PARAMETER_OP(MultiplyScalarIntNode, multiplyScalar)
KESTROVA_PARAMETER_OP(MultiplyScalarDoubleNode, multiplyScalar)
KESTROVA_PARAMETER_OP(MultiplyScalarComplexNode, multiplyScalar)

#undef KESTROVA_BINARY_CTXT_OP
#undef KESTROVA_BINARY_PTXT_OP
#undef KESTROVA_UNARY_OP
#undef KESTROVA_PARAMETER_OP

// The output is the operand unchanged.
void OutputNode::executeUnaryOp(CTile&) {}

// ----- Inputs -----

void InputCtxtNode::execute()
{
  // There is nothing to compute: the tile must already have been placed by initOutput.
  setReady();
}

void InputCtxtNode::initOutput(const std::shared_ptr<CTile>& tile)
{
  // Call this after prepareForCircuitRun or clearAfterCircuitRun, since both reset the output slot
  // to null, and before execute releases the consumers.
  outputs.assign(1, tile);
}

void InputPtxtNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  // Only the address is stored, so the context has to outlive the execution of this node.
  context = &runner.getHeContext();
}

void InputPtxtNode::execute()
{
  // The base execute cannot serve here, as it fetches operand 0 and this node has no inputs.
  executeOp();
  setReady();
}

void InputPtxtNode::executeOp()
{
  Encoder encoder(*context);
  auto p = std::make_shared<PTile>(*context);
  const Device& d = assignedWorker.value();
  // The device has to be set before any of the encode calls below, so that they run with the
  // worker's device as default.
  encoder.setDefaultDevice(d.first, d.second);
  switch (rawValues.getType()) {
  case 0:
    encoder.encode(*p, rawValues.getComplexValues(), rawValues.getChainIndex());
    break;
  case 1:
    encoder.encode(*p, rawValues.getDoubleValues(), rawValues.getChainIndex());
    break;
  case 2:
    encoder.encode(*p, rawValues.unpack8dup64(), rawValues.getChainIndex());
    break;
  default:
    // The exception leaves before the output is assigned and before setReady, so no consumer is
    // released with an empty tile.
    throw std::runtime_error("Bad raw values type");
  }
  outputs.assign(1, p);
}

void ExtractMTileNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  context = &runner.getHeContext();
  // A non-owning pointer: the circuit must keep its repository while the node runs. A circuit
  // without one yields null here, which executeOp rejects.
  repository = runner.getCircuit().getTensorRepository().get();
}

void ExtractMTileNode::execute()
{
  executeOp();
  setReady();
}

namespace {

// The complex values of tile tileFlatIndex of tensor tensorId: a real tensor's
// values widened with imaginary part 0, in their order.
std::vector<std::complex<double>> tileAsComplex(
    const TensorRepository& repository,
    int tensorId,
    int tileFlatIndex)
{
  std::vector<std::complex<double>> values;
  if (repository.isComplex(tensorId)) {
    repository.extractTileValues(values, tensorId, tileFlatIndex);
    return values;
  }
  std::vector<double> real;
  repository.extractTileValues(real, tensorId, tileFlatIndex);
  values.assign(real.begin(), real.end());
  return values;
}

} // namespace

void ExtractMTileNode::executeOp()
{
  always_assert(context != nullptr && repository != nullptr);
  auto m = std::make_shared<MTile>(*context);
  m->set(tileAsComplex(*repository, tensorId, tileFlatIndex));
  outputs.assign(1, m);
}

std::vector<double> ExtractMTileNode::getRawValues(const Circuit& circuit) const
{
  // Asks for doubles without checking the tensor's kind; the caller chooses between this and the
  // complex variant, as getSignature does with isComplex.
  std::vector<double> values;
  circuit.getTensorRepository()->extractTileValues(values, tensorId,
                                                   tileFlatIndex);
  return values;
}

std::vector<std::complex<double>> ExtractMTileNode::getRawValuesComplex(
    const Circuit& circuit) const
{
  std::vector<std::complex<double>> values;
  circuit.getTensorRepository()->extractTileValues(values, tensorId,
                                                   tileFlatIndex);
  return values;
}

uint64_t ExtractMTileNode::getSignature(const Circuit& circuit,
                                        int chainIndex) const
{
  uint64_t h = circuit.getTensorRepository()->isComplex(tensorId)
                   ? LeveledRawValues::getSignature(getRawValuesComplex(circuit))
                   : LeveledRawValues::getSignature(getRawValues(circuit));
  // Mixing in the chain index separates equal tile values wanted at different levels: the same
  // tile at chain index 3 and at 5 feeds different data into the hash.
  LeveledRawValues::updateHash(h, static_cast<double>(chainIndex));
  return h;
}

// ----- Encoding -----

void EncodeNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  context = &runner.getHeContext();
}

void EncodeNode::execute()
{
  always_assert(getInputs().size() == 1);
  const std::shared_ptr<Node>& in = inputNodes[0];
  if (in->getState() != READY)
    throw std::runtime_error("EncodeNode::execute - input node not ready.");
  // Encoding only reads its operand, so the producer's tile is borrowed without a copy even when
  // other consumers remain.
  inputs.assign(1, in->getOutput());
  always_assert(getInputs().at(0)->getNumRemainingConsumers() > 0);
  // With other consumers left, the tile stays on its device, because they may be reading it at
  // this moment.
  if (in->getNumRemainingConsumers() == 1 && inputs[0]) {
    const Device& d = assignedWorker.value();
    inputs[0]->toDevice(d.first, d.second);
  }
  executeOp();
  inputs[0].reset();
  // Comes after executeOp, which still reads the borrowed tile, and after the local reference is
  // gone.
  in->reduceConsumer();
  setReady();
}

void EncodeNode::executeOp()
{
  always_assert(inputs.size() == 1);
  const MTile& m = dynamic_cast<const MTile&>(*inputs[0]);
  Encoder encoder(*context);
  const Device& d = assignedWorker.value();
  encoder.setDefaultDevice(d.first, d.second);
  auto p = std::make_shared<PTile>(*context);
  encoder.encode(*p, m, targetChainIndex);
  outputs.assign(1, p);
}

// ----- Selection and synchronisation -----

void SelectorNode::execute()
{
  // Picks one tile of a multi-output producer: after a BootstrapRealNode, index 0 or 1 selects the
  // first or second ciphertext. The call also reduces the producer.
  std::shared_ptr<Tile> t = bringInputFromOutputsVector(outputIndex);
  outputs.assign(1, t);
  setReady();
}

void BarrierNode::execute()
{
  inputs.clear();
  for (size_t i = 0; i < inputIds.size(); ++i) {
    const std::shared_ptr<Node>& in = inputNodes.at(i);
    if (in->getState() != READY)
      throw std::runtime_error("BarrierNode::execute - input node not ready.");
    // A barrier takes no tile, but it counts as a consumer, so its decrement may be the one that
    // releases an input's output. Its own output slot stays null; it passes on only the order of
    // execution.
    in->reduceConsumer();
  }
  setReady();
}

// ----- Bootstrapping -----

void BootstrapNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  context = &runner.getHeContext();
}

void BootstrapNode::executeUnaryOp(CTile& tile)
{
  if (config.has_value()) {
    BootstrapEvaluator evaluator(*context, *config);
    evaluator.bootstrap(tile);
  } else {
    // The empty optional leaves the choice of configuration to the tile.
    tile.bootstrap(std::optional<BootstrapConfig>());
  }
}

void BootstrapRealNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  context = &runner.getHeContext();
}

void BootstrapRealNode::execute()
{
  // The preparation made a single slot, but this node publishes two tiles, and both are changed in
  // place. If one producer feeds both positions and has no other consumers, its count is 2: the
  // first call copies and reduces it to 1, the second takes the original, so the two outputs are
  // distinct tiles.
  outputs.resize(2);
  outputs[0] = bringExclusiveInputCopy(0);
  outputs[1] = bringExclusiveInputCopy(1);
  executeOp();
  setReady();
}

void BootstrapRealNode::executeOp()
{
  CTile& c0 = dynamic_cast<CTile&>(*outputs.at(0));
  CTile& c1 = dynamic_cast<CTile&>(*outputs.at(1));
  BootstrapEvaluator evaluator(*context, config.value_or(BootstrapConfig()));
  evaluator.bootstrapReal(c0, c1);
}

// ----- Devices and workers -----

void ToDeviceNode::executeOp()
{
  // Overrides executeOp rather than the unary hook so that there is no cast to CTile, and tiles of
  // other kinds can be moved too.
  always_assert(inputs.size() == 1);
  inputs[0]->toDevice(parameter.first, parameter.second);
}

void ToDeviceNode::executeUnaryOp(CTile&)
{
  // Defined because the base declares it pure virtual; this type's executeOp does not go through
  // it.
  throw std::runtime_error("ToDeviceNode::executeUnaryOp not implemented");
}

void ToWorkerNode::prepareForCircuitRun(const Runner& r)
{
  Node::prepareForCircuitRun(r);
  runner = &r;
}

void ToWorkerNode::executeOp()
{
  always_assert(inputs.size() == 1);
  const WorkerCommunicator* comm =
      runner != nullptr ? runner->getWorkerCommunicator() : nullptr;
  if (comm == nullptr)
    throw std::runtime_error("Multi-process communication currently not supported");
  // The tile is sent under this node's own id. The receiving FromWorkerNode asks for its
  // sourceNodeId, so the two must be equal: node 42 is matched by a receiver whose sourceNodeId is
  // 42.
  comm->sendTile(*inputs[0], static_cast<int>(id), parameter);
  outputs.at(0) = inputs[0];
}

void ToWorkerNode::executeUnaryOp(CTile&)
{
  throw std::runtime_error("ToWorkerNode::executeUnaryOp not implemented");
}

void FromWorkerNode::prepareForCircuitRun(const Runner& r)
{
  Node::prepareForCircuitRun(r);
  context = &r.getHeContext();
  runner = &r;
}

void FromWorkerNode::execute()
{
  // Nothing is fetched from input nodes, so the phase ends at once and the wait inside recvTile
  // falls after this stamp.
  timestamps.finishedFetchingPhase = Timestamps::now();
  const WorkerCommunicator* comm =
      runner != nullptr ? runner->getWorkerCommunicator() : nullptr;
  if (comm == nullptr)
    throw std::runtime_error("Multi-process communication currently not supported");
  std::shared_ptr<Tile> tile;
  comm->recvTile(*context, tile, static_cast<int>(sourceNodeId));
  outputs.assign(1, tile);
  setReady();
}

void FromWorkerNode::executeOp()
{
  // Node requires an executeOp, but execute above does all the work for this type without calling
  // it.
  throw std::runtime_error("FromWorkerNode::executeOp not implemented");
}

} // namespace circuit
} // namespace kestrova
