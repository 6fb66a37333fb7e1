#ifndef KESTROVA_AI_DECISION_TREE_DTREECACHE_H_
#define KESTROVA_AI_DECISION_TREE_DTREECACHE_H_

#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

class CTile;
class DTreeNodeEvaluator;
class HeContext;
class Tile;

/// One shared node of the cache: its code, its encoded threshold, and the
/// comparison result of the current prediction (null until computed), which
/// the entry's own mutex guards.
struct DTreeCacheEntry
{
  std::string entryCode;
  std::shared_ptr<Tile> threshold;
  std::shared_ptr<CTile> result;
  std::shared_ptr<std::mutex> mutex;

  DTreeCacheEntry(const std::string& entryCode, const std::shared_ptr<Tile>& threshold);
};

/// The thresholds and comparison results of the coded nodes that the trees
/// of one model share: each threshold is stored once, and each comparison
/// is computed once per prediction, by the first node that asks for it.
///
/// Saved record (no header): the entry count (uint64, at most MAX_ENTRIES),
/// then per entry in code order its code (a string of at most
/// MAX_CODE_LENGTH characters) and its threshold as a saved tile. Results
/// are not saved. A refused load leaves the cache unchanged.
///
/// calcComparisonResult may run from many threads at once; the set of
/// entries must not change meanwhile (addEntry, clearResults, load and save
/// run alone).
class DTreeCache : public SaveableBasic
{
public:
  static constexpr size_t MAX_ENTRIES = 100000;
  static constexpr long MAX_CODE_LENGTH = 10240;

  DTreeCache(const HeContext& he, const std::shared_ptr<DTreeNodeEvaluator>& evaluator);
  ~DTreeCache() override;

  /// Adds an entry unless the code is present (then the first threshold stays).
  void addEntry(const std::string& code, const std::shared_ptr<Tile>& threshold);
  bool hasEntry(const std::string& code) const;
  size_t getNumEntries() const { return entries.size(); }
  const std::map<std::string, DTreeCacheEntry>& getEntries() const { return entries; }

  /// The entry's comparison of x with its threshold, computed by the first
  /// call since the results were cleared (calculated is then true).
  /// An unknown code: std::invalid_argument "Internal error: entryCode <code>
  /// does not exist".
  std::shared_ptr<CTile> calcComparisonResult(const std::string& entryCode,
                                              const CTile& x,
                                              bool& calculated);

  /// Drops every entry's result.
  void clearResults();

  /// A cache of the same entries (their thresholds shared, never changed)
  /// and evaluator, holding no result: the cache of one prediction that
  /// shares no result with another.
  std::shared_ptr<DTreeCache> copyWithoutResults() const;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  /// "DTreeCache. <title> <n> entries", without a line end.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  const HeContext& he;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  std::map<std::string, DTreeCacheEntry> entries;
};

} // namespace kestrova

#endif // KESTROVA_AI_DECISION_TREE_DTREECACHE_H_
