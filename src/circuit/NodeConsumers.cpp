#include "circuit/NodeConsumers.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "circuit/Node.h"

namespace kestrova {
namespace circuit {

namespace {

// Lists up to this long are searched and edited in place (no index, no
// holes): a search of a few entries costs less than a hash lookup.
constexpr size_t SHORT_LIST = 16;

} // namespace

// The positions of a long list's entries, by consumer id; a consumer that
// uses the node several times has several.
struct NodeConsumers::Index
{
  std::unordered_multimap<uint64_t, size_t> positions;
};

NodeConsumers::NodeConsumers() = default;

NodeConsumers::~NodeConsumers() = default;

void NodeConsumers::add(const std::shared_ptr<Node>& consumer)
{
  entries.push_back(consumer);
  if (!index)
    return;
  try {
    index->positions.emplace(consumer->getId(), entries.size() - 1);
  } catch (...) {
    entries.pop_back(); // an entry is indexed or not added at all
    throw;
  }
}

void NodeConsumers::removeFirst(uint64_t consumerId)
{
  if (!index) {
    if (entries.size() <= SHORT_LIST) {
      auto it = std::find_if(entries.begin(), entries.end(),
                             [consumerId](const std::shared_ptr<Node>& c) {
                               return c->getId() == consumerId;
                             });
      if (it != entries.end())
        entries.erase(it);
      return;
    }
    buildIndex();
  }
  auto [from, to] = index->positions.equal_range(consumerId);
  if (from == to)
    return;
  auto first = from;
  for (auto it = std::next(from); it != to; ++it)
    if (it->second < first->second)
      first = it;
  entries[first->second].reset();
  index->positions.erase(first);
  ++holes;
  if (holes > size())
    closeHoles();
}

void NodeConsumers::clear()
{
  entries.clear();
  holes = 0;
  index.reset();
}

const std::vector<std::shared_ptr<Node>>& NodeConsumers::get() const
{
  if (holes > 0)
    closeHoles();
  return entries;
}

void NodeConsumers::closeHoles() const
{
  auto kept = std::remove(entries.begin(), entries.end(), nullptr);
  entries.erase(kept, entries.end());
  holes = 0;
  // The positions moved; the next removal from a long list indexes it again.
  index.reset();
}

void NodeConsumers::buildIndex() const
{
  auto built = std::make_unique<Index>();
  built->positions.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i])
      built->positions.emplace(entries[i]->getId(), i);
  index = std::move(built);
}

} // namespace circuit
} // namespace kestrova
