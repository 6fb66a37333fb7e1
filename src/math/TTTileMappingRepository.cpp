/*
 * Shares slot tables between tensors of equal shape. A request turns the shape into text, looks
 * that text up under the mutex, and either bumps the counter of the found mapping or builds and
 * stores a new one. The counting methods and the report read the same map and counters under the
 * same mutex.
 */
#include "math/TTTileMappingRepository.h"

#include <cstdint>
#include <ostream>

#include "math/TTShape.h"
#include "math/TTTileMapping.h"

namespace kestrova {

TTTileMappingRepository::TTTileMappingRepository() = default;

TTTileMappingRepository::~TTTileMappingRepository() = default;

TTTileMappingRepository& TTTileMappingRepository::get()
{
  // A function-local static is initialized once even when several threads make the first call
  // together.
  static TTTileMappingRepository repository;
  return repository;
}

std::shared_ptr<const TTTileMapping> TTTileMappingRepository::getTileMapping(
    const TTShape& shape)
{
  // The text is the whole identity of a shape here: two shapes that print the same at this
  // verbosity get the same mapping. Changing the printed form of a shape therefore changes what is
  // shared.
  const std::string key = shape.toString(VERBOSITY_REGULAR);
  std::lock_guard<std::mutex> lock(mutex);
  auto found = entries.find(key);
  if (found != entries.end()) {
    ++found->second->numTileTensors;
    return found->second;
  }
  // The counter of a new mapping starts at 1, which already accounts for this first request, so it
  // is not raised here. If the construction throws, no entry has been added.
  auto mapping = std::make_shared<TTTileMapping>(shape);
  entries.emplace(key, mapping);
  return mapping;
}

int TTTileMappingRepository::getNumTileTensors() const
{
  std::lock_guard<std::mutex> lock(mutex);
  int total = 0;
  for (const auto& e : entries)
    total += e.second->numTileTensors;
  return total;
}

int TTTileMappingRepository::getNumEntries() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<int>(entries.size());
}

// The counters go with the entries, so a later request for the same shape builds a new mapping and
// counts from 1 again.
void TTTileMappingRepository::clear()
{
  std::lock_guard<std::mutex> lock(mutex);
  entries.clear();
}

void TTTileMappingRepository::debugPrint(const std::string& title,
                                         Verbosity verbosity,
                                         std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << " ";
  int32_t total = 0;
  std::int64_t used = 0;
  std::int64_t unshared = 0;
  std::size_t numShapes = 0;
  {
    // The sums are taken in one pass under one lock, so they belong to the same state. Calling
    // getNumTileTensors here would lock the non-recursive mutex twice. The lock ends before
    // printing.
    std::lock_guard<std::mutex> lock(mutex);
    numShapes = entries.size();
    for (const auto& e : entries) {
      total += e.second->numTileTensors;
      used += e.second->getMemoryUsage();
      // This is the cost if each served tensor had its own table. One mapping of 4 MB handed out
      // twice gives used 4 MB, unshared 8 MB and a reduction of 50.
      unshared += e.second->getMemoryUsage() * e.second->numTileTensors;
    }
  }
  // An empty repository (nothing used, nothing saved) reports no reduction.
  const double reduction =
      unshared == 0 ? 0.0 : 100 - used * 100.0 / unshared;
  out << "Serving a total of " << total << " tensors." << std::endl;
  out << numShapes << " unique shapes." << std::endl;
  // The integer division rounds down, so less than 1048576 bytes prints as 0 MB.
  out << used / 1048576 << " MB used instead of " << unshared / 1048576
      << " MB ( " << reduction << " reduction)." << std::endl;
}

} // namespace kestrova
