#ifndef KESTROVA_ER_RECORDLINKAGEPACKAGE_H_
#define KESTROVA_ER_RECORDLINKAGEPACKAGE_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <string>

#include "er/Encryptor.h"
#include "er/RecordLinkageRule.h"
#include "hebase/utils/SaveableBasic.h"

namespace kestrova {
namespace er {

/// The message the two parties of record linkage hand to each other: the
/// building party's record indices grouped by encrypted curve point, and the
/// rule of the iteration, so that the receiver can refuse a package built for
/// another rule. The package knows nothing of encryption; it holds points as
/// their text and compares them bytewise.
///
/// Binary form (no header): Int32 entry count N, then N entries in ascending
/// point order, each the 130 raw characters of the point, Int32 index count
/// K and K Int32 indices in ascending order; then the rule's binary form.
/// A package of N entries and K indices in all takes 4 + 134 N + 4 K bytes
/// plus the rule.
///
/// A package comes from the other party: load bounds every count and leaves
/// the package unchanged when it refuses a stream. Copies are deep. Not
/// thread-safe for writing.
class RecordLinkagePackage : public SaveableBasic
{
public:
  /// Largest entry count and largest index count of one entry accepted by
  /// load (2^28).
  static constexpr int32_t MAX_COUNT = 1 << 28;
  /// Most records a party may hold (Preprocessor::setLimits is capped by
  /// it), so every record index lies below it.
  static constexpr int32_t MAX_RECORDS = MAX_COUNT;

  using PointToRecords = std::map<SerializedPoint, std::set<int>>;

  /// An empty point map and a copy of rule.
  explicit RecordLinkagePackage(const RecordLinkageRule& rule);
  ~RecordLinkagePackage() override;

  /// Writes the binary form; returns the number of bytes written. A map that
  /// load would refuse (changed through getPointToRecords: a record index
  /// outside 0 to MAX_RECORDS - 1, a count above MAX_COUNT) is refused with
  /// load's text after "RecordLinkagePackage::save - entry <e> of <N>: ",
  /// before anything is written.
  std::streamoff save(std::ostream& out) const override;

  /// Replaces the map and the rule with those read from in; returns the
  /// number of bytes read. Entries are read one at a time, so memory never
  /// exceeds what the stream holds. A point named twice keeps the indices of
  /// its last occurrence; a repeated index counts once. Refused, with
  /// std::runtime_error naming the entry (or the rule) and this package
  /// unchanged: an entry count or an index count outside 0 to MAX_COUNT, a
  /// record index outside 0 to MAX_RECORDS - 1 (no party holds more
  /// records), a stream that ends early, a rule the rule's loader refuses.
  std::streamoff load(std::istream& in) override;

  /// The title and ":" on a line (when the title is not empty), the rule
  /// under the title "Current Rule", "Point-to-Records map [size= N]:"; from
  /// VERBOSITY_REGULAR on also every entry (its point and its indices) and
  /// one more line end.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  const PointToRecords& getPointToRecords() const { return pointToRecords; }
  PointToRecords& getPointToRecords() { return pointToRecords; }
  const RecordLinkageRule& getRule() const { return rule; }

private:
  PointToRecords pointToRecords;
  RecordLinkageRule rule;

  friend bool operator==(const RecordLinkagePackage& a, const RecordLinkagePackage& b);
};

/// Equal when the maps hold the same points with equal index sets and the
/// rules are equal.
bool operator==(const RecordLinkagePackage& a, const RecordLinkagePackage& b);
bool operator!=(const RecordLinkagePackage& a, const RecordLinkagePackage& b);

} // namespace er
} // namespace kestrova

#endif // KESTROVA_ER_RECORDLINKAGEPACKAGE_H_
