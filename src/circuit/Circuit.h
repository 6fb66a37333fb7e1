#ifndef KESTROVA_CIRCUIT_CIRCUIT_H_
#define KESTROVA_CIRCUIT_CIRCUIT_H_

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "circuit/LeveledRawValues.h"
#include "circuit/Types.h"
#include "hebase/Device.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/Saveable.h"
#include "math/TTShape.h"

namespace kestrova {

class CircuitCiphertext;
class CTile;
class CTileTensor;
class TensorRepository;

namespace circuit {

class CtxtCache;
class Node;

/// The recorded computation graph.
///
/// While a computation runs on the circuit-recording context, every
/// single-tile operation becomes a node added here, possibly from many
/// threads at once: a node goes into one of 100 building buckets (id mod
/// 100), each under its own lock. Encrypted inputs recorded without a label
/// keep their values as unlabeled inputs (the constants the circuit carries);
/// labels name the inputs to feed at run time and the OUTPUT nodes that
/// expose results. When recording ends the recorder finishes the circuit
/// (uniteNodeMaps, populateNodesToGroups, populateGroupsToNodes, buildEdges)
/// and it is ready: edges link every node to its inputs and consumers.
///
/// Node ids come from one atomic counter starting at 1. Groups name blocks
/// of nodes; eras record which computation step (for example which tensor
/// node) recorded a node. The tensor repository and the eras are shared by
/// pointer between a circuit and its copies; nodes are cloned.
///
/// Threads: recording-mode addNode, addInputNode, the label and shape
/// setters and the lookups may run concurrently. Group operations, labelling,
/// finishing, ready-mode addNode, the topological order, saving and loading
/// run on one thread.
class Circuit : public Saveable
{
public:
  static constexpr int NUM_BUCKETS = 100;

  /// Empty, next id 1, one era "prehistoric", a new empty repository.
  Circuit();
  /// A ready copy: nodes cloned, repository and eras shared.
  Circuit(const Circuit& c);
  /// Takes over a ready circuit; the source's edges are cleared.
  Circuit(Circuit&& c);
  Circuit& operator=(const Circuit& c);
  Circuit& operator=(Circuit&& c);
  /// Clears the edges (which break the reference cycles between nodes).
  ~Circuit() override;

  // ----- Identity -----

  /// The next node id (fetch-and-add 1 on the counter).
  uint64_t getNewNodeId();
  bool isCircuitReady() const { return circuitReady.load(); }
  const HeConfigRequirement& getHeConfigRequirement() const
  {
    return heConfigRequirement;
  }
  void setHeConfigRequirement(const HeConfigRequirement& req)
  {
    heConfigRequirement = req;
  }
  const std::shared_ptr<TensorRepository>& getTensorRepository() const
  {
    return tensorRepository;
  }
  /// The eras in the order they were started; appending starts an era.
  std::vector<std::shared_ptr<EraInfo>>& getEras() { return eras; }
  const std::vector<std::shared_ptr<EraInfo>>& getEras() const { return eras; }

  // ----- Recording -----

  /// Adds a node and returns it. While recording: refused when the node
  /// already has group names; the node gets the names of the open groups and
  /// the index of the last era, and goes into its bucket (an id already
  /// there keeps its first node). When ready: the node goes into the node
  /// map (an id already there keeps its node), is linked to its inputs and
  /// entered into the sets of its groups.
  std::shared_ptr<Node> addNode(const std::shared_ptr<Node>& node);

  /// Adds a READ node for a recorded ciphertext (its id, chain index and
  /// device) and keeps the ciphertext's values as an unlabeled input.
  std::shared_ptr<Node> addInputNode(const CircuitCiphertext& c);

  /// Refused ("Inserting unlabeled ciphertext twice. Id = <id>") when the id
  /// has values already.
  void setUnlabeledInput(uint64_t id,
                         const std::vector<std::complex<double>>& values,
                         int chainIndex);
  void unsetUnlabeledInput(uint64_t id);

  /// Names a recorded value: an input node keeps the label itself (and stops
  /// being an unlabeled input); any other node gets a new OUTPUT node, which
  /// the label names. A label keeps its first node.
  void setLabelCtxt(const std::string& label, uint64_t nodeId);

  /// Stores the tile-tensor shape of a label (the first shape is kept).
  void setTensorMetadata(const std::string& label, const TTShape& shape);

  /// label + "-tensor-" + (tileIndex + 1).
  static std::string getTileTensorTileLabel(const std::string& label,
                                            int tileIndex);

  // ----- Groups -----

  /// Opens a group. A unique group is named name + " #" + a process-wide
  /// counter (from 1). Refused when an open group has that name or begins
  /// with name + " #".
  void startGroup(const std::string& name, bool unique);
  /// Closes the first open group named name or beginning with name + " #".
  void endGroup(const std::string& name);
  void populateNodesToGroups();
  void populateGroupsToNodes();
  const std::set<std::string>& getOpenGroups() const { return openGroups; }
  const std::map<std::string, std::set<uint64_t>>& getGroups() const
  {
    return groupToNodeIds;
  }

  // ----- Finishing -----

  /// Moves the bucket nodes into the node map.
  void uniteNodeMaps();
  /// Links every node to its inputs and consumers; the circuit is ready.
  /// On failure no edges are left and the circuit is not ready.
  void buildEdges() const;
  void clearEdges() const;

  // ----- Queries -----

  std::shared_ptr<Node> getNodeById(uint64_t id) const;
  bool hasNodeWithOutputId(uint64_t id) const;
  int getNumNodes() const;
  /// The finished nodes in id order (bucket nodes excluded).
  std::vector<std::shared_ptr<Node>> getNodes() const;
  uint64_t getNodeIdByLabel(const std::string& label) const;
  const std::map<std::string, uint64_t>& getLabels() const
  {
    return labelToNodeId;
  }
  TTShape getTensorMetadataShape(const std::string& label) const;
  const std::map<std::string, TTShape>& getTensorShapes() const
  {
    return tensorShapeByLabel;
  }
  bool isUnlabeledParameters(const std::shared_ptr<Node>& node) const;
  const std::map<uint64_t, LeveledRawValues>& getUnlabeledInputs() const
  {
    return unlabeledInputs;
  }
  /// The complex values of the SET node with the id.
  std::vector<std::complex<double>> getRawValues(uint64_t id) const;

  /// Every node after all of its inputs; among nodes that are ready at the
  /// same time the smallest execution index first, ties in arrival order.
  /// Leaves every node's pending-input counter at 0.
  std::vector<std::shared_ptr<Node>> getNodesInTopologicalOrder() const;

  // ----- Editing (ready circuit, one thread) -----

  /// Removes a node without consumers: refused, in this order, before edges
  /// are built, for an unlabeled input, for an OUTPUT node and for a node
  /// with consumers. The node leaves its inputs' consumers, its groups and
  /// the node map; labels are not touched.
  void removeNode(const std::shared_ptr<Node>& node);

  /// Reconnects every consumer of a node with exactly one input to that
  /// input, then removes the node.
  void deleteUnaryNodeAndReconnectInputToOutputs(
      const std::shared_ptr<Node>& node);

  /// Removes a BOOTSTRAPREAL node and its two SELECTOR consumers; the readers
  /// of the index-0 selector read the node's first input, those of the
  /// index-1 selector its second.
  void deleteBootstrapRealNodeAndReconnectInputsToOutputs(
      const std::shared_ptr<Node>& node);

  // ----- Labelled values (before and after a run) -----

  /// The labelled READ node outputs that very tile in the next run.
  void setByLabelShare(const std::string& label,
                       const std::shared_ptr<CTile>& tile);

  /// Sets a copy, moved to the labelled node's worker device. With a device
  /// that is not the worker's, nothing is set. The node must have an
  /// assigned worker.
  void setByLabelCopy(const std::string& label,
                      const CTile& tile,
                      const std::optional<Device>& device = std::nullopt);

  /// The tile form for every tile of the tensor, in flat order, under the
  /// tile labels getTileTensorTileLabel(label, i), once the tensor has
  /// passed validateTensorInput: a tensor that does not fit sets nothing.
  void setByLabelCopy(const std::string& label,
                      const CTileTensor& tensor,
                      const std::optional<Device>& device = std::nullopt);

  /// Refuses (std::invalid_argument, saying what was given and what the
  /// label needs) a tile tensor that does not fit the input labelled label:
  /// a label without tiles ("Unknown label <label>-tensor-1: ..."), or whose
  /// tiles (getTileTensorTileLabel(label, 0) onwards) are not input
  /// ciphertext nodes; an empty tensor; one whose tile count differs from
  /// the number of the label's tiles; and, when the recording kept the
  /// label's shape, one laid out otherwise (dims, tile sizes, tiles per dim,
  /// duplication, interleaving, complex packing, diagonalization), with an
  /// original size above the recorded one, or with unknown unused slots
  /// where the recording had zeros. Fewer elements in the same tiles (a
  /// smaller batch) fit.
  void validateTensorInput(const std::string& label, const CTileTensor& tensor) const;

  /// The output of the labelled OUTPUT node ("Can get OUTPUT node only"
  /// otherwise); empty when there is none or it is not a ciphertext.
  std::shared_ptr<CTile> getCTileByLabel(const std::string& label) const;

  /// Replaces target by a packed tensor of the shape kept under the label,
  /// on target's own context, whose tile i is the output of the tile label
  /// of i. A tile label without a computed ciphertext output (a run cut
  /// short) fails with std::runtime_error naming it, and a target of another
  /// context than the outputs' with HeContext::validateSameContext's
  /// std::invalid_argument; target is then left as it was.
  void getCTileTensorByLabel(const std::string& label,
                             CTileTensor& target) const;

  // ----- Parameters -----

  /// Hands every unlabeled input (id order) to the cache's setById; with
  /// clear, forgets them afterwards.
  void saveUnlabeledInputs(CtxtCache* cache, bool clear);

  /// Sets the keep-output flag of every unlabeled input's node.
  void reuseParams(bool keep);

  /// Per era (ascending index) an era line with the total time, then per
  /// gate name the node count and time.
  void outputTimeStatsPerEra(std::ostream& out) const;

  // ----- Saving and text dumps -----

  int getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "Circuit"; }
  /// Refuses, before the header is written, a circuit whose nodes are still
  /// in the building buckets or whose eras, labels or groups load would
  /// refuse.
  void validateSave() const override;
  void saveImpl(std::ostream& out) const override;
  /// Reads a saved circuit and replaces this circuit's content by it, ready;
  /// the next id follows the largest node id. Counts are bounded, node ids
  /// must lie in 1 .. 2^31-2, and on any failure this circuit is left as it
  /// was.
  void loadImpl(std::istream& in) override;

  /// PARAM, LABEL, META_SHAPE, node and GROUP lines. Requires a ready
  /// circuit. With abbreviate, at most three PARAM lines and a "..." line.
  void writeGateList(std::ostream& out, bool abbreviate) const;

  /// Node counts: all nodes, SET nodes by the form of their values, and
  /// EXTRACT_MTILE nodes.
  void printStats(std::ostream& out) const;

private:
  using NodeMap = std::map<uint64_t, std::shared_ptr<Node>>;

  /// The bucket of an id (the id taken as a 32-bit signed int, mod 100).
  static int bucketOf(uint64_t id);
  /// Copies everything but the nodes, the open groups and the counter.
  void copyMembersFrom(const Circuit& c);
  /// Takes over everything but the open groups from c.
  void moveMembersFrom(Circuit& c);
  /// Refuses a circuit whose nodes are still in the building buckets.
  void checkFlushed() const;
  /// Refuses eras, labels and groups that load would refuse; nodesMutex held.
  void checkSaveableLocked() const;
  /// Replaces the nodes by clones of c's.
  void cloneNodesFrom(const Circuit& c);

  std::atomic<int32_t> nextNodeId{1};
  std::array<NodeMap, NUM_BUCKETS> nodeByIdWhenBuilding;
  mutable std::array<std::mutex, NUM_BUCKETS> buildingMutexes;
  NodeMap nodeById;
  std::map<uint64_t, LeveledRawValues> unlabeledInputs;
  std::map<std::string, uint64_t> labelToNodeId;
  std::map<std::string, TTShape> tensorShapeByLabel;
  mutable std::mutex nodesMutex;
  mutable std::atomic<bool> circuitReady{false};
  std::set<std::string> openGroups;
  std::map<std::string, std::set<uint64_t>> groupToNodeIds;
  HeConfigRequirement heConfigRequirement;
  std::shared_ptr<TensorRepository> tensorRepository;
  std::vector<std::shared_ptr<EraInfo>> eras;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_CIRCUIT_H_
