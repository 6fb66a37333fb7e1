/*
 * Makes the node types loadable by class name as the program starts, and gives the types that
 * carry extra state their save and load steps. Each saveImpl writes the base node record first and
 * then its own fields, and the matching loadImpl must read those fields in the same order. Loading
 * has two phases: a reader fills local values and returns a closure, and only that closure changes
 * the node, so a read that throws leaves these fields as they were.
 */
#include "circuit/NodeTypes.h"

#include <iostream>
#include <memory>
#include <utility>

#include "hebase/utils/BinIoUtils.h"

namespace kestrova {
namespace circuit {

namespace {

// Registers the loader of one node type under its class name, in the
// registry of objects loaded without an HE context.
template <class T>
bool registerNodeType()
{
  // CLASS_NAME is the lookup key, so changing one makes objects saved under the old name
  // unloadable.
  return Saveable::internalRegisterSaveableNoContext(
      T::CLASS_NAME, Saveable::makeNoContextFactory<T>());
}

// All 42 node types, in catalogue order, then the origin of the profiling
// times.
bool registerNodeTypes()
{
  // The && chain stops at the first registration that returns false, leaving the later types
  // unregistered. The closing true only lets each entry end in &&, so entries can be added or
  // moved freely.
  bool ok =
      registerNodeType<InputCtxtNode>() &&
      registerNodeType<InputPtxtNode>() &&
      registerNodeType<ExtractMTileNode>() &&
      registerNodeType<EncodeNode>() &&
      registerNodeType<BarrierNode>() &&
      registerNodeType<SubNode>() &&
      registerNodeType<SubRawNode>() &&
      registerNodeType<AddNode>() &&
      registerNodeType<AddRawNode>() &&
      registerNodeType<MulNode>() &&
      registerNodeType<MulRawNode>() &&
      registerNodeType<SubPlainNode>() &&
      registerNodeType<SubPlainRawNode>() &&
      registerNodeType<AddPlainNode>() &&
      registerNodeType<AddPlainRawNode>() &&
      registerNodeType<MulPlainNode>() &&
      registerNodeType<MulPlainRawNode>() &&
      registerNodeType<OutputNode>() &&
      registerNodeType<SquareNode>() &&
      registerNodeType<SquareRawNode>() &&
      registerNodeType<RelinNode>() &&
      registerNodeType<RescNode>() &&
      registerNodeType<RescRawNode>() &&
      registerNodeType<NegNode>() &&
      registerNodeType<ConjNode>() &&
      registerNodeType<ConjRawNode>() &&
      registerNodeType<BootstrapNode>() &&
      registerNodeType<ToDeviceNode>() &&
      registerNodeType<ToWorkerNode>() &&
      registerNodeType<FromWorkerNode>() &&
      registerNodeType<SetCINode>() &&
      registerNodeType<BootstrapRealNode>() &&
      registerNodeType<RotateNode>() &&
      registerNodeType<AddScalarIntNode>() &&
      registerNodeType<AddScalarDoubleNode>() &&
      registerNodeType<AddScalarComplexNode>() &&
      registerNodeType<MultiplyScalarIntNode>() &&
      registerNodeType<MultiplyScalarDoubleNode>() &&
      registerNodeType<MultiplyScalarComplexNode>() &&
      registerNodeType<MultiplyImaginaryUnitNode>() &&
      registerNodeType<NullifyImaginaryPartNode>() &&
      registerNodeType<SelectorNode>() &&
      true;
  // Stored whether or not the registrations succeeded.
  Node::Timestamps::startTime().store(Node::Timestamps::now());
  return ok;
}

// Nothing reads this constant; it exists so that its initialiser runs during static
// initialisation. The order relative to other source files' statics is not fixed, so no static
// elsewhere may count on the types being registered.
[[maybe_unused]] const bool nodeTypesRegistered = registerNodeTypes();

} // namespace

// ----- InputPtxtNode -----

InputPtxtNode::InputPtxtNode(uint64_t id, const LeveledRawValues& values)
    : NodeType(id), rawValues(values)
{
  rawValues.compress();
}

void InputPtxtNode::saveImpl(std::ostream& out) const
{
  Node::saveImpl(out);
  rawValues.save(out);
}

void InputPtxtNode::loadImpl(std::istream& in)
{
  loadRecordAnd(in, [this](std::istream& s) {
    // Held by shared_ptr so that copying the closure does not copy the values, and so that the
    // non-mutable lambda can still move from them. The move empties the object, so the closure is
    // good for one run.
    auto values = std::make_shared<LeveledRawValues>();
    values->load(s);
    return [this, values] { rawValues = std::move(*values); };
  });
}

// ----- ExtractMTileNode -----

void ExtractMTileNode::printGateListParameters(std::ostream& out) const
{
  Node::printGateListParameters(out);
  out << " Tensor ID: " << tensorId << ", Tile flat index: " << tileFlatIndex;
}

// Both fields are int32, so a swapped order on one side would go unnoticed: tensor 3, tile 5 would
// load as tensor 5, tile 3.
void ExtractMTileNode::saveImpl(std::ostream& out) const
{
  Node::saveImpl(out);
  BinIoUtils::writeInt32(out, tensorId);
  BinIoUtils::writeInt32(out, tileFlatIndex);
}

void ExtractMTileNode::loadImpl(std::istream& in)
{
  loadRecordAnd(in, [this](std::istream& s) {
    // Separate statements fix the read order, which two reads passed as arguments of one call
    // would not.
    int t = BinIoUtils::readInt32(s);
    int i = BinIoUtils::readInt32(s);
    return [this, t, i] {
      tensorId = t;
      tileFlatIndex = i;
    };
  });
}

// ----- EncodeNode -----

EncodeNode::EncodeNode(uint64_t id, uint64_t inputId, int chainIndex)
    : NodeType(id), targetChainIndex(chainIndex)
{
  addInputId(inputId);
}

void EncodeNode::saveImpl(std::ostream& out) const
{
  Node::saveImpl(out);
  BinIoUtils::writeInt32(out, targetChainIndex);
}

void EncodeNode::loadImpl(std::istream& in)
{
  loadRecordAnd(in, [this](std::istream& s) {
    int ci = BinIoUtils::readInt32(s);
    return [this, ci] { targetChainIndex = ci; };
  });
}

// ----- BootstrapRealNode -----

BootstrapRealNode::BootstrapRealNode(
    uint64_t id,
    uint64_t first,
    uint64_t second,
    const std::optional<BootstrapConfig>& config)
    : NodeType(id), BaseBootstrapNode(config)
{
  // Insertion order is operand order, so first must go in before second.
  addInputId(first);
  addInputId(second);
}

// ----- FromWorkerNode -----

void FromWorkerNode::saveImpl(std::ostream& out) const
{
  Node::saveImpl(out);
  // The node reports no inputs, so this id is its only saved link to the paired sender. The
  // context and runner pointers are not written.
  BinIoUtils::writeUint64(out, sourceNodeId);
}

void FromWorkerNode::loadImpl(std::istream& in)
{
  loadRecordAnd(in, [this](std::istream& s) {
    uint64_t source = BinIoUtils::readUint64(s);
    return [this, source] { sourceNodeId = source; };
  });
}

// ----- SelectorNode -----

void SelectorNode::saveImpl(std::ostream& out) const
{
  Node::saveImpl(out);
  // Without the index, a reloaded selector would keep the default 0, and both selectors of a
  // BootstrapRealNode would pass on the same output.
  BinIoUtils::writeInt32(out, outputIndex);
}

void SelectorNode::loadImpl(std::istream& in)
{
  loadRecordAnd(in, [this](std::istream& s) {
    int index = BinIoUtils::readInt32(s);
    return [this, index] { outputIndex = index; };
  });
}

} // namespace circuit
} // namespace kestrova
