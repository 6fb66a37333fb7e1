/*
 * Finds, for a given list of available rotation steps, a shortest way to reach each offset modulo
 * the slot count. init checks the list and fills two parallel tables by a search that starts at
 * offset 0; the queries only read them. composeRotate walks the table of last steps back to 0,
 * while getNumComposedRotations looks the length up directly. In both tables INT_MAX marks an
 * offset that cannot be reached.
 */
#include "hebase/RotateDependencyMapper.h"

#include <climits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/HeUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"

namespace kestrova {

void RotateDependencyMapper::validateRotations(int slots,
                                               const std::vector<int>& rotations)
{
  if (slots < 1)
    return;
  const long long count = static_cast<long long>(rotations.size());
  if (count > slots) {
    throw std::invalid_argument(
        "There are more rotation steps (" + std::to_string(count) +
        ") than slots (" + std::to_string(slots) + ")");
  }
  // count is at most slots here, so the 64-bit product cannot overflow. With 65536 slots the limit
  // of 2^28 allows 4096 steps.
  if (count * slots > MAX_TABLE_WORK) {
    throw std::invalid_argument(
        "Too many rotation steps for the slot count: " + std::to_string(count) +
        " steps with " + std::to_string(slots) +
        " slots exceed the limit of " + std::to_string(MAX_TABLE_WORK) +
        " for their product");
  }
  std::set<int> seen;
  for (int r : rotations) {
    // With 8 slots, -1 and 7 both reduce to 7, so the second of them is refused.
    if (!seen.insert(MathUtils::mod(r, slots)).second) {
      throw std::invalid_argument(
          "The rotation step " + std::to_string(r) +
          " repeats an earlier step (modulo the slot count " +
          std::to_string(slots) + ")");
    }
  }
}

void RotateDependencyMapper::init(int slots, const std::vector<int>& rotations)
{
  // Runs before any member changes, so a refused list leaves the tables of an earlier init in
  // place. A slot count below 1 passes through and is handled below.
  validateRotations(slots, rotations);
  availableRotations = rotations;
  slotCount = slots;
  if (slots < 1) {
    // Leave no stale tables behind a failed init.
    lastRotation.clear();
    numRotations.clear();
    initialized = false;
    throw std::invalid_argument("Slot count must be positive. Recieved: " +
                                std::to_string(slots));
  }
  lastRotation.assign(static_cast<std::size_t>(slots), INT_MAX);
  numRotations.assign(static_cast<std::size_t>(slots), INT_MAX);
  lastRotation[0] = 0;
  numRotations[0] = 0;
  // Breadth-first search over the offsets, the queue a plain array (each
  // offset enters it once) and the steps reduced once.
  std::vector<std::int32_t> reduced;
  reduced.reserve(availableRotations.size());
  for (int r : availableRotations)
    reduced.push_back(MathUtils::mod(r, slots));
  std::vector<std::int32_t> queue;
  queue.reserve(static_cast<std::size_t>(slots));
  queue.push_back(0);
  // Every offset is final once reached, so the search ends when all are.
  for (std::size_t head = 0; head < queue.size() && queue.size() < static_cast<std::size_t>(slots);
       ++head) {
    const std::int32_t c = queue[head];
    const std::int32_t next = numRotations[c] + 1;
    for (std::size_t i = 0; i < reduced.size(); ++i) {
      // c < slots and reduced[i] < slots, so the sum cannot overflow.
      std::int32_t n = c + reduced[i];
      if (n >= slots)
        n -= slots;
      // The queue yields offsets by increasing length, so the first visit is a shortest one and is
      // never overwritten. With 8 slots and steps {1, 2}, offset 3 is first reached from 1 by step
      // 2, giving last step 2 and length 2.
      if (lastRotation[n] == INT_MAX) {
        // Keeps the step as the caller gave it, so -1 is reported as -1 and not as 7.
        lastRotation[n] = availableRotations[i];
        numRotations[n] = next;
        queue.push_back(n);
      }
    }
  }
  initialized = true;
}

bool RotateDependencyMapper::composeRotate(int rotation, std::vector<int>& out) const
{
  if (!initialized)
    throw std::runtime_error("RotateDependencyMapper not initialized");
  int n = MathUtils::mod(rotation, slotCount);
  if (lastRotation[n] == INT_MAX)
    return false;
  // Each pass moves to an offset one step closer to 0, so the loop ends. With steps {1, 2}, offset
  // 3 appends 2 and then 1; offset 0 appends nothing and still succeeds.
  while (n != 0) {
    const int r = lastRotation[n];
    out.push_back(r);
    // Reducing r first keeps the subtraction within int for any step value.
    n = MathUtils::mod(n - MathUtils::mod(r, slotCount), slotCount);
  }
  return true;
}

bool RotateDependencyMapper::canComposeRotate(int rotation) const
{
  std::vector<int> scratch;
  return composeRotate(rotation, scratch);
}

int RotateDependencyMapper::getNumComposedRotations(int rotation) const
{
  const int n = MathUtils::mod(rotation, slotCount);
  if (!initialized || static_cast<std::size_t>(n) >= numRotations.size() ||
      numRotations[n] == INT_MAX)
    throw std::runtime_error(
        "Insufficient rotation keys: cannot compose a rotation of " + std::to_string(n) +
        " out of the supported rotations: " +
        PrintUtils::toString(availableRotations, false, true));
  return numRotations[n];
}

std::vector<int> RotateDependencyMapper::getUsedPowersOfTwoRotations(
    int slots, const std::vector<int>& rotations)
{
  RotateDependencyMapper rdp;
  rdp.init(slots, HeUtils::getPowerOf2Rotations(slots));
  std::set<int> used;
  for (int rot : rotations) {
    std::vector<int> usedPowers;
    // The call inside the assertion fills usedPowers, so it must be evaluated in every build; an
    // assertion that can be compiled out would leave the result empty.
    always_assert(rdp.composeRotate(rot, usedPowers));
    used.insert(usedPowers.begin(), usedPowers.end());
  }
  return std::vector<int>(used.begin(), used.end());
}

} // namespace kestrova
