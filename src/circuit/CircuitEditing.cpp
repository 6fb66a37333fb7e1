// Editing a ready circuit, its labelled values, its parameters and its
// per-era run statistics.

#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <stdexcept>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/CtxtCache.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"
#include "math/TensorIterator.h"

namespace kestrova {
namespace circuit {

// ----- Editing -----

void Circuit::removeNode(const std::shared_ptr<Node>& node)
{
  // All four refusals come before the first change, so a removal that throws leaves the edges, the
  // groups and the node map as they were.
  if (!isCircuitReady())
    throw std::runtime_error("Can't remove a node before edges are built");
  if (isUnlabeledParameters(node))
    throw std::runtime_error(
        "Removing an unlabeled parameter leaks information");
  if (std::strcmp(node->getGateListName(), "OUTPUT") == 0)
    throw std::runtime_error("Cannot remove an output node");
  // Readers must be rewired before the node goes, or they would keep an input the circuit no
  // longer holds. The two delete methods below do this with Node::replaceInputs and only then call
  // removeNode.
  if (!node->getConsumers().empty())
    throw std::runtime_error("Can't remove a node with consumers");
  for (const std::shared_ptr<Node>& in : node->getInputs())
    in->removeConsumer(node->getId());
  for (const std::string& g : node->getGroupNames())
    groupToNodeIds[g].erase(node->getId());
  // This comes after the loop over getInputs, which still needs the input edges to tell each input
  // that it has lost a consumer.
  node->clearEdges();
  // The lock is taken for the map erase alone. The node object itself lives on while a caller
  // still holds a shared_ptr to it, as the optimizer passes do in their order lists.
  std::lock_guard<std::mutex> lock(nodesMutex);
  nodeById.erase(node->getId());
}

// Splices a node out of the graph: in a -> node -> b, b ends up reading a directly. Only the
// number of inputs is tested, not the gate, so the caller must know that the input can stand for
// the node's result.
void Circuit::deleteUnaryNodeAndReconnectInputToOutputs(
    const std::shared_ptr<Node>& node)
{
  if (node->getInputs().size() != 1)
    throw std::runtime_error("Expecting unary node");
  std::shared_ptr<Node> input = node->getInputs()[0];
  // The loop runs over a local list because each replaceInputs call takes a consumer away from the
  // node.
  std::vector<std::shared_ptr<Node>> consumers = node->getConsumers();
  for (const std::shared_ptr<Node>& c : consumers)
    Node::replaceInputs(c, node, input);
  removeNode(node);
}

// Bypasses a bootstrap with two inputs and two outputs, where each output is read through its own
// SelectorNode. Readers of output 0 are moved to inputs[0] and readers of output 1 to inputs[1],
// and then three nodes are removed: both selectors and the bootstrap.
void Circuit::deleteBootstrapRealNodeAndReconnectInputsToOutputs(
    const std::shared_ptr<Node>& node)
{
  if (std::strcmp(node->getGateListName(), "BOOTSTRAPREAL") != 0)
    throw std::runtime_error("Expecting BootstrapReal Node");
  std::vector<std::shared_ptr<Node>> inputs = node->getInputs();
  std::vector<std::shared_ptr<Node>> consumers = node->getConsumers();
  if (inputs.size() != 2 || consumers.size() != 2)
    throw std::runtime_error(
        "Expecting two inputs and two consumers for BOOTSTRAPREAL node");
  auto s0 = std::dynamic_pointer_cast<SelectorNode>(consumers[0]);
  auto s1 = std::dynamic_pointer_cast<SelectorNode>(consumers[1]);
  if (!s0 || !s1)
    throw std::runtime_error(
        "Expecting selector consumers for BOOTSTRAPREAL node");
  // The consumers may be listed in either order. After the swap s0 stands for output 0, which the
  // pairing with inputs[0] below relies on.
  if (s0->getOutputIndex() != 0)
    std::swap(s0, s1);
  std::shared_ptr<Node> first = s0;
  std::shared_ptr<Node> second = s1;
  std::vector<std::shared_ptr<Node>> readers0 = first->getConsumers();
  for (const std::shared_ptr<Node>& c : readers0)
    Node::replaceInputs(c, first, inputs[0]);
  std::vector<std::shared_ptr<Node>> readers1 = second->getConsumers();
  for (const std::shared_ptr<Node>& c : readers1)
    Node::replaceInputs(c, second, inputs[1]);
  // The selectors go first: they are consumers of the bootstrap node, and removeNode refuses a
  // node that still has consumers.
  removeNode(first);
  removeNode(second);
  removeNode(node);
}

// ----- Labelled values -----

void Circuit::setByLabelShare(const std::string& label,
                              const std::shared_ptr<CTile>& tile)
{
  std::shared_ptr<Node> node = getNodeById(getNodeIdByLabel(label));
  // The cast is to a reference, so a label of any other node type throws std::bad_cast. The shared
  // pointer is passed on without copying the tile.
  dynamic_cast<InputCtxtNode&>(*node).initOutput(tile);
}

// Loads a private copy of the tile on the worker device assigned to the input node, so the
// caller's tile is neither moved nor shared. An input without an assigned worker throws
// std::bad_optional_access.
void Circuit::setByLabelCopy(const std::string& label,
                             const CTile& tile,
                             const std::optional<Device>& device)
{
  auto copy = std::make_shared<CTile>(tile);
  std::shared_ptr<Node> node = getNodeById(getNodeIdByLabel(label));
  const Device& worker = node->getAssignedWorker().value();
  // With a device given, an input assigned to another device is skipped without an error. A caller
  // can thus pass the same data once per device and load only that device's inputs each time.
  if (device.has_value() && *device != worker)
    return;
  copy->toDevice(worker.first, worker.second);
  setByLabelShare(label, copy);
}

// The result is null when the node holds no output or one that is not a CTile, so callers must
// test it, as getCTileTensorByLabel does.
std::shared_ptr<CTile> Circuit::getCTileByLabel(const std::string& label) const
{
  std::shared_ptr<Node> node = getNodeById(getNodeIdByLabel(label));
  if (std::strcmp(node->getGateListName(), "OUTPUT") != 0)
    throw std::runtime_error("Can get OUTPUT node only");
  return std::dynamic_pointer_cast<CTile>(node->getOutput());
}

namespace {

std::string inputShapeText(const TTShape& shape)
{
  std::ostringstream out;
  shape.debugPrint("", VERBOSITY_REGULAR, out);
  return out.str();
}

std::string inputTileCountText(int n)
{
  return std::to_string(n) + (n == 1 ? " tile" : " tiles");
}

// Why a tensor of shape given cannot stand for one of shape recorded in a
// recorded computation, or "" when it can: the tiles must be laid out alike,
// and the recording's zeros and original sizes bound what is given.
std::string inputLayoutMismatch(const TTShape& given, const TTShape& recorded)
{
  if (given.getNumDims() != recorded.getNumDims())
    return std::to_string(given.getNumDims()) + " dims instead of " +
           std::to_string(recorded.getNumDims());
  if (given.isDiagonalized() != recorded.isDiagonalized())
    return recorded.isDiagonalized() ? "it is not diagonalized" : "it is diagonalized";
  // The first difference found is the one reported, so dimensions are checked in order and, within
  // each, the tile layout before the original size.
  for (int i = 0; i < given.getNumDims(); ++i) {
    const TTDim& g = given.getDim(i);
    const TTDim& r = recorded.getDim(i);
    const std::string dim = "dim " + std::to_string(i) + ": ";
    if (g.getTileSize() != r.getTileSize())
      return dim + "tile size " + std::to_string(g.getTileSize()) + " instead of " +
             std::to_string(r.getTileSize());
    if (g.getExternalSize() != r.getExternalSize())
      return dim + inputTileCountText(g.getExternalSize()) + " instead of " +
             std::to_string(r.getExternalSize());
    if (g.getNumDuplicated() != r.getNumDuplicated() || g.isInterleaved() != r.isInterleaved() ||
        g.getIsComplexPacked() != r.getIsComplexPacked() || g.isDiagonalized() != r.isDiagonalized())
      return dim + "another packing (duplication, interleaving, complex packing or diagonalization)";
    // A smaller original size is accepted and a larger one is not: against a recorded 10, a given
    // 8 passes and a given 12 is refused. A recorded dimension that is incomplete sets no bound.
    if (!r.isIncomplete() && (g.isIncomplete() || g.getOriginalSize() > r.getOriginalSize()))
      return dim + "original size " + std::to_string(g.getOriginalSize()) +
             ", more than the recorded " + std::to_string(r.getOriginalSize());
    // The flag for unknown values matters only if the dimension has unused slots at all, hence the
    // count test. Known zeros may stand in for recorded unknown values, but not the reverse.
    if (g.getAreUnusedSlotsUnknown() && g.getNumUnusedSlots() > 0 && !r.getAreUnusedSlotsUnknown())
      return dim + "unknown values in its unused slots, where the recording had zeros";
  }
  return "";
}

} // namespace

// Checks a whole tensor against the input tiles behind a label and throws std::invalid_argument
// with a readable reason. The number of tiles is always compared, the layout only if a shape was
// recorded for the label.
void Circuit::validateTensorInput(const std::string& label,
                                  const CTileTensor& tensor) const
{
  const std::string what = "The tile tensor given for the circuit input labelled '" + label + "'";
  if (!tensor.getIsPacked())
    throw std::invalid_argument(what + " is empty: it holds no tiles");
  // The label's input tiles, numbered from 1 without a gap.
  int needed = 0;
  // Probes successive tile labels until one is missing, so the count ends at the first gap. With
  // labels for indices 0, 1 and 2, needed becomes 3.
  while (labelToNodeId.count(getTileTensorTileLabel(label, needed)) > 0)
    ++needed;
  if (needed == 0)
    throw std::invalid_argument("Unknown label " + getTileTensorTileLabel(label, 0) + ": " + what +
                                " fits no input of the circuit");
  for (int i = 0; i < needed; ++i) {
    const std::string tileLabel = getTileTensorTileLabel(label, i);
    std::shared_ptr<Node> node = getNodeById(getNodeIdByLabel(tileLabel));
    if (dynamic_cast<const InputCtxtNode*>(node.get()) == nullptr)
      throw std::invalid_argument(what + " fits no input: " + tileLabel + " labels a node of gate " +
                                  node->getGateListName() + ", not an input ciphertext");
  }
  const TTShape& shape = tensor.getShape();
  std::string recorded;
  std::string mismatch;
  {
    // The shape text and the mismatch are copied into local strings under the lock, so the
    // messages below can be built after it is released.
    std::lock_guard<std::mutex> lock(nodesMutex);
    auto it = tensorShapeByLabel.find(label);
    if (it != tensorShapeByLabel.end()) {
      recorded = " " + inputShapeText(it->second);
      mismatch = inputLayoutMismatch(shape, it->second);
    }
  }
  // A wrong tile count is reported ahead of a layout mismatch, even though the mismatch has
  // already been worked out.
  const int given = shape.getNumUsedTiles();
  if (given != needed)
    throw std::invalid_argument(what + " has " + inputTileCountText(given) + " (shape " + inputShapeText(shape) +
                                "), but the label needs " + inputTileCountText(needed) +
                                (recorded.empty() ? "" : " (shape" + recorded + ")"));
  if (!mismatch.empty())
    throw std::invalid_argument(what + " has the shape " + inputShapeText(shape) +
                                ", but the label needs the layout of" + recorded + ": " +
                                mismatch);
}

// Validation covers the whole tensor before the first tile is set, so a tensor that does not fit
// changes no input. Each tile then goes through the single-tile overload, which applies the device
// filter.
void Circuit::setByLabelCopy(const std::string& label,
                             const CTileTensor& tensor,
                             const std::optional<Device>& device)
{
  validateTensorInput(label, tensor);
  TensorIterator it = tensor.getExternalIterator();
  // The body runs once before next is asked, which is valid because validation has ensured at
  // least one tile.
  do {
    const int i = it.getPos();
    setByLabelCopy(getTileTensorTileLabel(label, i),
                   tensor.getTileByFlatIndex(i), device);
  } while (it.next());
}

// Gathers the output tiles into a local tensor and moves it into target only at the end, so a
// missing tile or a foreign context leaves target unchanged.
void Circuit::getCTileTensorByLabel(const std::string& label,
                                    CTileTensor& target) const
{
  CTileTensor res(target.getHeContext(), getTensorMetadataShape(label));
  TensorIterator it = res.getExternalIterator();
  do {
    const int i = it.getPos();
    const std::string tileLabel = getTileTensorTileLabel(label, i);
    std::shared_ptr<CTile> tile = getCTileByLabel(tileLabel);
    if (!tile)
      throw std::runtime_error("Circuit::getCTileTensorByLabel - no computed "
                               "ciphertext under the label " + tileLabel);
    // The outputs are of the context the run computed with: a target of
    // another context is refused, as an operand of another context is.
    target.getHeContext().validateSameContext(tile->getHeContext());
    // This copies the tile, so the output node keeps its own ciphertext and can be read again.
    res.getTileByFlatIndexImpl(i) = *tile;
  } while (it.next());
  res.internalSetPacked();
  target = std::move(res);
}

// ----- Parameters -----

namespace {

// Brings each storage type to one complex format for the cache. Real values get an imaginary part
// of 0, so 2.5 becomes (2.5, 0).
std::vector<std::complex<double>> complexValuesOf(const LeveledRawValues& v)
{
  if (v.getType() == 0)
    return v.getComplexValues();
  std::vector<double> reals =
      v.getType() == 1 ? v.getDoubleValues() : v.unpack8dup64();
  return std::vector<std::complex<double>>(reals.begin(), reals.end());
}

} // namespace

// Writes each unlabeled input to the cache under its node id, together with its chain index.
void Circuit::saveUnlabeledInputs(CtxtCache* cache, bool clear)
{
  KestrovaTimer timer("Circuit::saveUnlabeledInputs");
  if (cache == nullptr)
    throw std::invalid_argument(
        "Circuit::saveUnlabeledInputs - given cache is nullptr.");
  for (const auto& e : unlabeledInputs)
    cache->setById(e.first, complexValuesOf(e.second), e.second.getChainIndex());
  // Clearing waits until every value has been handed over, so an exception from the cache leaves
  // the map complete.
  if (clear)
    unlabeledInputs.clear();
}

// Walks the same map that saveUnlabeledInputs can clear, so after such a clear this call changes
// nothing. An id that is no longer in the circuit throws std::out_of_range.
void Circuit::reuseParams(bool keep)
{
  for (const auto& e : unlabeledInputs)
    nodeById.at(e.first)->setKeepOutput(keep);
}

// ----- Statistics -----

void Circuit::outputTimeStatsPerEra(std::ostream& out) const
{
  std::map<int32_t, std::vector<uint64_t>> byEra;
  // An era index of -1 marks a node outside any era; such nodes are left out of both the counts
  // and the times.
  for (const std::shared_ptr<Node>& n : getNodes())
    if (n->getEraIndex() != -1)
      byEra[n->getEraIndex()].push_back(n->getId());
  for (const auto& group : byEra) {
    const EraInfo& era = *eras.at(group.first);
    std::map<std::string, int64_t> counts;
    std::map<std::string, int64_t> times;
    for (uint64_t id : group.second) {
      std::shared_ptr<Node> n = getNodeById(id);
      counts[n->getGateListName()] += 1;
      times[n->getGateListName()] += n->getExecutionTime();
    }
    // The total adds up the execution times of the nodes, which is not the elapsed time if nodes
    // ran in parallel. Two nodes taking 3 and 4 give 7.
    int64_t total = 0;
    for (const auto& t : times)
      total += t.second;
    out << "Era \"" << era.getName() << "\" of type: " << era.getType() << ", "
        << KestrovaTimer::getDurationAsString(total, true) << std::endl;
    for (const auto& c : counts) {
      out << "\t" << c.second << " \"" << c.first << "\" nodes,"
          << KestrovaTimer::getDurationAsString(times[c.first], true)
          << std::endl;
    }
  }
}

} // namespace circuit
} // namespace kestrova
