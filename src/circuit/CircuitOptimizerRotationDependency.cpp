/*
 * Turns sibling rotations of one node into chains of rotations. For each node, optimize collects
 * the rotations that read it, gets a base and a step per offset from createRotationDependencyMap,
 * and rewires those whose base is another rotation. The bases come from breadth-first searches
 * over the requested offsets, and the result is cached under a text signature of the offset set.
 * Steps and cached maps depend on the slot count, so optimize sets it before they are built.
 */
#include "circuit/CircuitOptimizerRotationDependency.h"

#include <bitset>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"
#include "math/MathUtils.h"

namespace kestrova {
namespace circuit {

void CircuitOptimizerRotationDependency::optimize(Circuit& circuit)
{
  KestrovaTimer timer("CircuitOptimizerRotationDependency::optimize");
  int slots = circuit.getHeConfigRequirement().numSlots;
  if (slots != slotCount) {
    // The steps and the maps hold residues of the old slot count.
    supportedOffsets.clear();
    dependencyMaps.clear();
  }
  slotCount = slots;
  always_assert(circuit.isCircuitReady());
  if (verbosity > VERBOSITY_REGULAR)
    std::cout << "Circuit optimization: Rotation dependencies" << std::endl;
  std::vector<std::shared_ptr<Node>> order =
      circuit.getNodesInTopologicalOrder();
  int changed = 0;
  for (const std::shared_ptr<Node>& p : order) {
    std::map<int, std::shared_ptr<Node>> rotations;
    for (const auto& c : p->getConsumers())
      if (auto* r = dynamic_cast<const RotateNode*>(c.get()))
        rotations[MathUtils::mod(r->getParameter(), slotCount)] = c;
    if (rotations.size() <= 2)
      continue;
    const DependencyMap& deps = createRotationDependencyMap(rotations);
    // Lets base 0 resolve to the input. A rotation with residue 0 is overwritten here and so left
    // alone.
    rotations[0] = p;
    for (const auto& [k, r] : rotations) {
      if (k == 0)
        continue;
      if (dynamic_cast<const RotateNode*>(r.get()) == nullptr)
        throw std::runtime_error("Expecting rotation node");
      const RotationInfo& info = deps.at(k);
      auto b = rotations.find(info.base);
      if (b == rotations.end())
        throw std::runtime_error("can't find dependent rotation by " +
                                 std::to_string(info.base));
      const std::shared_ptr<Node>& base = b->second;
      if (base == p)
        continue;
      if (verbosity > VERBOSITY_REGULAR)
        std::cout << "Changing rotation input: ROTATE (" << r->getId() << ")/"
                  << k << " = ROTATE (" << base->getId() << ")/" << info.base
                  << " << " << info.step << std::endl;
      ++changed;
      // With 8 slots and offsets 1, 2 and 3, the rotation by 3 now reads the rotation by 1 and
      // turns by 2 more. A base may itself be re-based, because its total offset stays the same.
      Node::replaceInputs(r, p, base);
      std::static_pointer_cast<RotateNode>(r)->setParameter(info.step);
    }
  }
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Circuit optimization: Rotation dependencies - added "
              << changed << " dependencies" << std::endl;
}

const CircuitOptimizerRotationDependency::DependencyMap&
CircuitOptimizerRotationDependency::createRotationDependencyMap(
    const std::map<int, std::shared_ptr<Node>>& rotations)
{
  std::string sig = getRotationSetSignature(rotations);
  if (verbosity > VERBOSITY_REGULAR)
    std::cout << "Computing rotation dependency for " << sig << std::endl;
  auto it = dependencyMaps.find(sig);
  if (it != dependencyMaps.end())
    return it->second;
  setSupportedOffsets();
  std::set<int> remaining;
  for (const auto& entry : rotations)
    remaining.insert(entry.first);
  DependencyMap result;
  result[0] = {0, 0};
  remaining.erase(0);
  searchForDependencyPathsStartingAt(0, remaining, result);
  // Offsets the search could not reach get a new starting point: the smallest is rotated straight
  // from the input. With 16 slots and offsets 3, 5 and 11, none is one step from 0, so 3 becomes
  // {0, 3}, and the search from it finds 5 as {3, 2} and 11 as {3, 8}.
  while (!remaining.empty()) {
    int k = *remaining.begin();
    result[k] = {0, k};
    remaining.erase(remaining.begin());
    if (!remaining.empty())
      searchForDependencyPathsStartingAt(k, remaining, result);
  }
  // References into a std::map survive later insertions, so the result stays valid until optimize
  // clears the cache.
  return dependencyMaps.emplace(sig, std::move(result)).first->second;
}

void CircuitOptimizerRotationDependency::searchForDependencyPathsStartingAt(
    int start, std::set<int>& remaining, DependencyMap& result) const
{
  std::set<int> frontier = {start};
  while (!frontier.empty()) {
    std::set<int> next;
    for (int f : frontier)
      for (int s : supportedOffsets) {
        int t = MathUtils::mod(f + s, slotCount);
        auto it = remaining.find(t);
        if (it == remaining.end())
          continue;
        // The first path to an offset wins, since the offset is erased at once. Ties go to the
        // smallest base, then the smallest step, and no offset can end up depending on itself.
        result[t] = {f, s};
        next.insert(t);
        remaining.erase(it);
      }
    frontier = std::move(next);
  }
}

void CircuitOptimizerRotationDependency::setSupportedOffsets()
{
  if (!supportedOffsets.empty())
    return;
  if (slotCount == 0)
    throw std::runtime_error(
        "Expecting slotCount field to be set by optimize()");
  // The 64-bit counter keeps the doubling from overflowing when the slot count is near the int
  // limit.
  for (int64_t b = 1; b < slotCount; b *= 2) {
    int v = static_cast<int>(b);
    if (!supportedOffsets.count(v) && !supportedOffsets.count(v - slotCount))
      supportedOffsets.insert(v);
    // With 8 slots the steps are -2, -1, 1, 2 and 4; -4 is skipped because it has the same residue
    // as 4.
    if (!supportedOffsets.count(-v) && !supportedOffsets.count(slotCount - v))
      supportedOffsets.insert(-v);
  }
}

// Relies on the map's ascending keys to find runs. Offset 0 is left out, which is harmless because
// a dependency map holds an entry for 0 in either case.
std::string CircuitOptimizerRotationDependency::getRotationSetSignature(
    const std::map<int, std::shared_ptr<Node>>& rotations) const
{
  std::vector<int> offsets;
  for (const auto& entry : rotations)
    if (entry.first != 0)
      offsets.push_back(entry.first);
  std::string s;
  for (size_t i = 0; i < offsets.size();) {
    size_t j = i;
    while (j + 1 < offsets.size() && offsets[j + 1] == offsets[j] + 1)
      ++j;
    if (!s.empty())
      s += ",";
    s += std::to_string(offsets[i]);
    if (j > i)
      s += "-" + std::to_string(offsets[j]);
    i = j + 1;
  }
  return s;
}

void CircuitOptimizerRotationDependency::printRotationDependencyMap() const
{
  std::cout << "Rotation dependency map:" << std::endl;
  for (const auto& [sig, deps] : dependencyMaps) {
    std::cout << "Rotation dependency map for " << sig << ":" << std::endl;
    for (const auto& [k, info] : deps) {
      // The binary form shows the low ten bits only, the decimal one the whole offset. An entry
      // for 3 with base 1 and step 2 ends in "( 1)<<2"; with base 0 the step is not printed.
      std::cout << std::bitset<10>(static_cast<unsigned>(k) & 0x3ff) << "("
                << std::setw(2) << k << ") = "
                << std::bitset<10>(static_cast<unsigned>(info.base) & 0x3ff)
                << "(" << std::setw(2) << info.base;
      if (info.base == 0)
        std::cout << ")";
      else if (info.step > 0)
        std::cout << ")<<" << info.step;
      else if (info.step < 0)
        std::cout << ")>>" << -info.step;
      else
        std::cout << ")";
      std::cout << std::endl;
    }
  }
}

} // namespace circuit
} // namespace kestrova
