#ifndef KESTROVA_MATH_TTTILEMAPPINGREPOSITORY_H_
#define KESTROVA_MATH_TTTILEMAPPINGREPOSITORY_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hebase/utils/Printable.h"

namespace kestrova {

class TTShape;
class TTTileMapping;

/// The process-wide cache of tile mappings, one per shape (keyed by the
/// shape's printed form), so that all tensors of one shape share one mapping.
/// Thread-safe: one mutex guards the entries and their counters; a missing
/// mapping is built under the lock, so concurrent requests for a new shape
/// build it once.
class TTTileMappingRepository : public Printable
{
public:
  /// The one repository of the process, created on first use.
  static TTTileMappingRepository& get();

  TTTileMappingRepository(const TTTileMappingRepository&) = delete;
  TTTileMappingRepository& operator=(const TTTileMappingRepository&) = delete;
  ~TTTileMappingRepository() override;

  /// The mapping of a complete shape, built on its first request.
  std::shared_ptr<const TTTileMapping> getTileMapping(const TTShape& shape);

  /// How many times mappings have been handed out, over all entries.
  int getNumTileTensors() const;

  /// The number of shapes with a mapping.
  int getNumEntries() const;

  /// Drops every entry; mappings still held elsewhere stay valid.
  void clear();

  /// The sharing report: tensors served, unique shapes and memory saved.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  TTTileMappingRepository();

  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<TTTileMapping>> entries;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTTILEMAPPINGREPOSITORY_H_
