// The saved form of a circuit and its text dumps (gate list, statistics).

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "circuit/Circuit.h"
#include "circuit/NodeTypes.h"
#include "circuit/TensorRepository.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {
namespace circuit {

namespace {

// Longest label, group name or era string, with its NUL.
constexpr long MAX_NAME_LENGTH = 10240;
// Most groups, and most node ids of one group, in a saved circuit.
constexpr size_t MAX_GROUPS = 10000;
constexpr size_t MAX_GROUP_SIZE = 1000000;
// Most eras in a saved circuit.
constexpr size_t MAX_ERAS = 1000000;
// Largest node id a saved circuit may hold, so that the next id handed out
// (the largest id + 1) still fits the 32-bit counter.
constexpr uint64_t MAX_NODE_ID = 2147483646ULL;

// Loader for saved circuits, registered while the library loads.
[[maybe_unused]] const bool circuitRegistered =
    Saveable::internalRegisterSaveableNoContext(
        "Circuit", Saveable::makeNoContextFactory<Circuit>());

// Reads one saved node object.
std::shared_ptr<Node> readNode(std::istream& in)
{
  std::shared_ptr<Saveable> obj = Saveable::loadWithoutContext(in);
  std::shared_ptr<Node> node = std::dynamic_pointer_cast<Node>(obj);
  if (!node) {
    throw std::runtime_error(
        "Expected input to contain an object of type Node. Instead found " +
        obj->getClassNameImpl());
  }
  if (node->getId() < 1 || node->getId() > MAX_NODE_ID) {
    throw std::runtime_error("Circuit::loadImpl - node id " +
                             std::to_string(node->getId()) +
                             " is outside the valid range [1, " +
                             std::to_string(MAX_NODE_ID) + "]");
  }
  return node;
}

} // namespace

void Circuit::validateSave() const
{
  checkFlushed();
  std::lock_guard<std::mutex> lock(nodesMutex);
  checkSaveableLocked();
}

void Circuit::checkFlushed() const
{
  for (int i = 0; i < NUM_BUCKETS; ++i) {
    std::lock_guard<std::mutex> lock(buildingMutexes[i]);
    if (!nodeByIdWhenBuilding[i].empty()) {
      throw std::runtime_error(
          "Circuit::saveImpl - can't save a circuit before calling "
          "CircuitContext::flush().");
    }
  }
}

void Circuit::checkSaveableLocked() const
{
  // The eras can be changed through getEras: what load would refuse is
  // refused before anything is written.
  if (eras.size() > MAX_ERAS)
    throw std::runtime_error("Circuit::saveImpl - " + std::to_string(eras.size()) +
                             " eras, more than the " + std::to_string(MAX_ERAS) + " that load accepts");
  for (const std::shared_ptr<EraInfo>& era : eras) {
    if (!era)
      throw std::runtime_error("Circuit::saveImpl - an era is null");
    era->validate();
  }
  // So can the labels and groups, which callers name.
  const std::string where = "Circuit::saveImpl";
  for (const auto& e : labelToNodeId)
    BinIoUtils::checkStringFits(e.first, MAX_NAME_LENGTH, where, "label");
  for (const auto& e : tensorShapeByLabel)
    BinIoUtils::checkStringFits(e.first, MAX_NAME_LENGTH, where, "label");
  if (groupToNodeIds.size() > MAX_GROUPS)
    throw std::runtime_error(where + " - " + std::to_string(groupToNodeIds.size()) + " groups, more than the " +
                             std::to_string(MAX_GROUPS) + " that load accepts");
  for (const auto& g : groupToNodeIds) {
    BinIoUtils::checkStringFits(g.first, MAX_NAME_LENGTH, where, "group name");
    if (g.second.size() > MAX_GROUP_SIZE)
      throw std::runtime_error(where + " - the group " + g.first + " of " + std::to_string(g.second.size()) +
                               " nodes, more than the " + std::to_string(MAX_GROUP_SIZE) + " that load accepts");
  }
}

void Circuit::saveImpl(std::ostream& out) const
{
  // Checked again, under the lock the writing holds: another thread may have
  // changed the circuit since validateSave.
  checkFlushed();
  std::lock_guard<std::mutex> lock(nodesMutex);
  checkSaveableLocked();
  BinIoUtils::writeSizeT(out, nodeById.size());
  for (const auto& e : nodeById)
    e.second->save(out);
  BinIoUtils::writeSizeT(out, unlabeledInputs.size());
  for (const auto& e : unlabeledInputs) {
    BinIoUtils::writeUint64(out, e.first);
    e.second.save(out);
  }
  BinIoUtils::writeSizeT(out, labelToNodeId.size());
  for (const auto& e : labelToNodeId) {
    BinIoUtils::writeString(out, e.first);
    BinIoUtils::writeUint64(out, e.second);
  }
  BinIoUtils::writeSizeT(out, tensorShapeByLabel.size());
  for (const auto& e : tensorShapeByLabel) {
    BinIoUtils::writeString(out, e.first);
    e.second.save(out);
  }
  heConfigRequirement.save(out);
  tensorRepository->save(out);
  BinIoUtils::writeSizeT(out, groupToNodeIds.size());
  for (const auto& g : groupToNodeIds) {
    BinIoUtils::writeString(out, g.first);
    BinIoUtils::writeUint64(out, g.second.size());
    for (uint64_t id : g.second)
      BinIoUtils::writeUint64(out, id);
  }
  BinIoUtils::writeSizeT(out, eras.size());
  for (const std::shared_ptr<EraInfo>& era : eras)
    era->save(out);
}

void Circuit::loadImpl(std::istream& in)
{
  // Everything is read into a fresh circuit, which replaces this one's
  // content only once the whole record was read and its edges were built.
  Circuit loaded;
  uint64_t largestId = 0;
  size_t n = BinIoUtils::readSizeT(in);
  for (size_t i = 0; i < n; ++i) {
    std::shared_ptr<Node> node = readNode(in);
    largestId = std::max(largestId, node->getId());
    loaded.nodeById[node->getId()] = node;
  }
  size_t u = BinIoUtils::readSizeT(in);
  for (size_t i = 0; i < u; ++i) {
    uint64_t id = BinIoUtils::readUint64(in);
    LeveledRawValues values;
    values.load(in);
    loaded.unlabeledInputs[id] = std::move(values);
  }
  size_t l = BinIoUtils::readSizeT(in);
  for (size_t i = 0; i < l; ++i) {
    std::string label = BinIoUtils::readString(in, MAX_NAME_LENGTH);
    loaded.labelToNodeId[label] = BinIoUtils::readUint64(in);
  }
  size_t s = BinIoUtils::readSizeT(in);
  for (size_t i = 0; i < s; ++i) {
    std::string label = BinIoUtils::readString(in, MAX_NAME_LENGTH);
    TTShape shape;
    shape.load(in);
    loaded.tensorShapeByLabel[label] = shape;
  }
  loaded.heConfigRequirement.load(in);
  loaded.tensorRepository = std::make_shared<TensorRepository>();
  loaded.tensorRepository->load(in);
  size_t g = BinIoUtils::readSizeTChecked(in, MAX_GROUPS);
  for (size_t i = 0; i < g; ++i) {
    std::string name = BinIoUtils::readString(in, MAX_NAME_LENGTH);
    size_t c = BinIoUtils::readSizeTChecked(in, MAX_GROUP_SIZE);
    std::set<uint64_t> ids;
    for (size_t j = 0; j < c; ++j)
      ids.insert(BinIoUtils::readUint64(in));
    loaded.groupToNodeIds.emplace(name, std::move(ids));
  }
  // Eras are read one by one: a huge count in a short record fails at the
  // first missing era instead of allocating for all of them.
  size_t e = BinIoUtils::readSizeTChecked(in, MAX_ERAS);
  loaded.eras.clear();
  for (size_t i = 0; i < e; ++i) {
    std::shared_ptr<EraInfo> era = std::make_shared<EraInfo>();
    era->load(in);
    loaded.eras.push_back(era);
  }
  loaded.buildEdges();
  loaded.nextNodeId.store(static_cast<int32_t>(largestId + 1));
  loaded.populateGroupsToNodes();
  *this = std::move(loaded);
}

void Circuit::writeGateList(std::ostream& out, bool abbreviate) const
{
  // Ordered first, so that a circuit that is not ready writes nothing.
  std::vector<std::shared_ptr<Node>> order = getNodesInTopologicalOrder();
  int written = 0;
  for (const auto& e : unlabeledInputs) {
    out << "PARAM " << e.first;
    e.second.print(out);
    out << std::endl;
    if (abbreviate && ++written == 3) {
      out << "..." << std::endl;
      break;
    }
  }
  for (const auto& e : labelToNodeId)
    out << "LABEL " << e.second << " " << e.first << std::endl;
  for (const auto& e : tensorShapeByLabel)
    out << "META_SHAPE " << e.first << " " << e.second << std::endl;
  for (const std::shared_ptr<Node>& node : order) {
    node->writeGateListString(out);
    out << std::endl;
  }
  for (const auto& grp : groupToNodeIds) {
    out << "GROUP \"" << grp.first << "\"";
    for (uint64_t id : grp.second)
      out << " " << id;
    out << std::endl;
  }
}

void Circuit::printStats(std::ostream& out) const
{
  std::vector<std::shared_ptr<Node>> nodes = getNodes();
  int complexInputs = 0;
  int realInputs = 0;
  int packedInputs = 0;
  int mtiles = 0;
  for (const std::shared_ptr<Node>& node : nodes) {
    const std::string name = node->getClassNameImpl();
    if (name == "InputPtxtNode") {
      int type =
          static_cast<const InputPtxtNode&>(*node).getRawValues().getType();
      if (type == 0)
        ++complexInputs;
      else if (type == 2)
        ++packedInputs;
      else
        ++realInputs;
    } else if (name == "ExtractMTileNode") {
      ++mtiles;
    }
  }
  out << "Circuit stats: " << std::endl;
  out << "Number of nodes         : " << nodes.size() << std::endl;
  out << "Input PTiles complex    : " << complexInputs << std::endl;
  out << "Input PTiles real       : " << realInputs << std::endl;
  out << "Input PTiles real 8dup64: " << packedInputs << std::endl;
  out << "Input MTiles            : " << mtiles << std::endl;
}

} // namespace circuit
} // namespace kestrova
