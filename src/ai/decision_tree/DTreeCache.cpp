/*
 * Stores encrypted comparisons by node code, so that nodes with the same code cost one evaluator
 * call per prediction. Entries come first, through addEntry or load; calcComparisonResult then
 * fills in their results on demand. A stored result is returned without looking at x, so
 * clearResults has to run before the next input, or the old answer comes back.
 */
#include "ai/decision_tree/DTreeCache.h"

#include <stdexcept>

#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Tile.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

DTreeCacheEntry::DTreeCacheEntry(const std::string& entryCode,
                                 const std::shared_ptr<Tile>& threshold)
    : entryCode(entryCode), threshold(threshold)
{
}

DTreeCache::DTreeCache(const HeContext& he,
                       const std::shared_ptr<DTreeNodeEvaluator>& evaluator)
    : he(he), evaluator(evaluator)
{
}

DTreeCache::~DTreeCache() = default;

void DTreeCache::addEntry(const std::string& code, const std::shared_ptr<Tile>& threshold)
{
  const auto [it, inserted] = entries.emplace(code, DTreeCacheEntry(code, threshold));
  // Held by pointer because a std::mutex can be neither copied nor moved, while the entry is moved
  // into the map. A repeated code keeps its first mutex, threshold and result.
  if (inserted)
    it->second.mutex = std::make_shared<std::mutex>();
}

bool DTreeCache::hasEntry(const std::string& code) const
{
  return entries.count(code) > 0;
}

std::shared_ptr<CTile> DTreeCache::calcComparisonResult(const std::string& entryCode,
                                                        const CTile& x,
                                                        bool& calculated)
{
  const auto it = entries.find(entryCode);
  if (it == entries.end())
    throw std::invalid_argument("Internal error: entryCode " + entryCode +
                                " does not exist");
  DTreeCacheEntry& entry = it->second;
  // Locks one entry only: a second thread asking for the same code waits, then gets the stored
  // result with calculated false, while other codes proceed in parallel. If compare throws, result
  // stays null and the next call tries again.
  std::lock_guard<std::mutex> lock(*entry.mutex);
  if (entry.result) {
    calculated = false;
  } else {
    if (!evaluator)
      throw std::runtime_error("DTreeCache has no node evaluator");
    entry.result = std::make_shared<CTile>(evaluator->compare(x, *entry.threshold));
    calculated = true;
  }
  return entry.result;
}

void DTreeCache::clearResults()
{
  for (auto& [code, entry] : entries)
    entry.result.reset();
}

std::shared_ptr<DTreeCache> DTreeCache::copyWithoutResults() const
{
  auto copy = std::make_shared<DTreeCache>(he, evaluator);
  // addEntry gives each copied entry its own mutex, so the two caches never wait on each other.
  for (const auto& [code, entry] : entries)
    copy->addEntry(code, entry.threshold);
  return copy;
}

std::streamoff DTreeCache::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  BinIoUtils::writeSizeT(out, entries.size());
  for (const auto& [code, entry] : entries) {
    BinIoUtils::writeString(out, code);
    entry.threshold->save(out);
  }
  return out.tellp() - start;
}

std::streamoff DTreeCache::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  const size_t n = BinIoUtils::readSizeTChecked(in, MAX_ENTRIES);
  DTreeCache loaded(he, evaluator);
  for (size_t i = 0; i < n; ++i) {
    const std::string code = BinIoUtils::readString(in, MAX_CODE_LENGTH + 1);
    const std::shared_ptr<Tile> tile = Saveable::loadAndVerifyClass<Tile>(he, in, "Tile");
    loaded.addEntry(code, tile);
  }
  // Reached only once every record has been read; replaces the old entries, results included,
  // rather than merging.
  entries = std::move(loaded.entries);
  return in.tellg() - start;
}

void DTreeCache::debugPrint(const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "DTreeCache. " << title << " " << entries.size() << " entries";
}

} // namespace kestrova
