#ifndef KESTROVA_CIRCUIT_NODECONSUMERS_H_
#define KESTROVA_CIRCUIT_NODECONSUMERS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrova {
namespace circuit {

class Node;

/// The consumers of one circuit node: one entry per use of the node's
/// output, in the order in which they were added. The order is kept through
/// every removal, since the topological order of a circuit, and through it
/// the passes and schedulers, follow it.
///
/// Adding an entry and removing the first entry of a consumer id each cost
/// O(1) amortised, however long the list: a long list indexes its entries by
/// consumer id, and a removal there leaves a hole, which is closed (keeping
/// the order) once the holes outnumber the entries, or when the entries are
/// read. A short list is edited in place. So a node that feeds many
/// consumers can lose them one by one (an optimizer rewiring its consumers,
/// a node removed after another) in time proportional to their number.
///
/// Not synchronised: one thread edits a list at a time, and since reading the
/// entries closes the holes that removals left, the entries of a list that
/// was edited are read by one thread too. A list that nothing removed from
/// since its holes were last closed (every list that edge building made) is
/// only read, and may be read from many threads.
class NodeConsumers
{
public:
  NodeConsumers();
  ~NodeConsumers();

  // Edges are never copied with a node: a copy starts without consumers.
  NodeConsumers(const NodeConsumers&) = delete;
  NodeConsumers& operator=(const NodeConsumers&) = delete;

  /// Appends an entry.
  void add(const std::shared_ptr<Node>& consumer);

  /// Removes the first entry whose node has the id; nothing when none has.
  void removeFirst(uint64_t consumerId);

  /// Removes every entry.
  void clear();

  /// The number of entries.
  size_t size() const { return entries.size() - holes; }
  bool empty() const { return size() == 0; }

  /// The entries in order, with no holes.
  const std::vector<std::shared_ptr<Node>>& get() const;

private:
  struct Index;

  /// Closes the holes, keeping the order, and re-indexes what is left.
  void closeHoles() const;

  /// Indexes every entry by its consumer's id.
  void buildIndex() const;

  /// The entries; an empty pointer is a hole left by a removal (only in an
  /// indexed list).
  mutable std::vector<std::shared_ptr<Node>> entries;
  mutable size_t holes = 0;

  /// Positions of the entries by consumer id, for a long list; null while
  /// the list is short.
  mutable std::unique_ptr<Index> index;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_NODECONSUMERS_H_
