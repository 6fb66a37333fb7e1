#ifndef KESTROVA_ER_RECORDLINKAGERULE_H_
#define KESTROVA_ER_RECORDLINKAGERULE_H_

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "er/RecordLinkageConfig.h"
#include "hebase/utils/EnumRange.h"
#include "hebase/utils/SaveableBasic.h"

namespace kestrova {
namespace er {

/// How one record field is compared in a record-linkage iteration. Unscoped
/// with int32_t values, so that callers (the Python layer among them) compare
/// the values with ints.
enum RecordLinkageRuleType : int32_t
{
  /// The field values must be equal (their concatenation is hashed).
  RL_RULE_EQUAL = 0,
  /// The field values are shingled and compared by min-hash bands.
  RL_RULE_SIMILAR = 1,
  /// The field takes no part.
  RL_RULE_NONE = 2
};

/// Every RecordLinkageRuleType: what RecordLinkageRule::setField accepts.
inline constexpr EnumRange<RecordLinkageRuleType> RECORD_LINKAGE_RULE_TYPE_RANGE(
    "RecordLinkageRuleType", RL_RULE_EQUAL, RL_RULE_NONE);

/// One group of similarity fields: their values are joined and shingled
/// together, with one shingle weight and one shingle size.
///
/// Binary form: weight (Int32), shinglesSize (Int32), Int32 number of field
/// names, each name (string) in ascending order.
struct FieldsConfig
{
  /// Largest count of names accepted by load.
  static constexpr int32_t MAX_FIELDS = 100000;

  /// Weight of the group's shingles, 1 to 9 (one decimal digit leads every
  /// shingle of the group).
  int32_t weight = 1;
  /// Number of characters per shingle (the shingling needs at least 2).
  int32_t shinglesSize = 2;
  /// Names of the group's fields, in ascending byte order.
  std::set<std::string> fields;

  /// Stores a weight of 1 to 9; any other throws std::runtime_error "weight
  /// must be between 1 and 9".
  void setWeight(int32_t w);

  /// Writes the binary form; returns the number of bytes written.
  std::streamoff save(std::ostream& out) const;

  /// Reads the binary form; returns the number of bytes read. A weight
  /// outside 1 to 9, a negative name count or one above MAX_FIELDS throws
  /// std::runtime_error and leaves this group unchanged, as does a failure of
  /// the string reader. The shingle size is stored as read.
  std::streamoff load(std::istream& in);
};

/// The rule of one record-linkage iteration: every field of the
/// configuration is compared for equality, for similarity within a group of
/// equal shingle weight and size, or not at all.
///
/// Invariants kept by setField (and checked by load): a field is in at most
/// one place (the equality set or one group), no group is empty, no two groups
/// share both weight and shingle size, and every named field is one of the
/// configuration's fields.
///
/// Binary form (no header): the configuration's binary form, Int32 number of
/// equality fields, each (string, ascending), Int32 number of groups, each
/// group's binary form (FieldsConfig) in order.
///
/// Not thread-safe for writing; the protocol steps read one rule from many
/// threads while nobody changes it.
class RecordLinkageRule : public SaveableBasic
{
public:
  /// Largest count of equality fields and of groups accepted by load.
  static constexpr int32_t MAX_COUNT = 100000;

  /// A rule for a copy of config; every field starts as RL_RULE_NONE.
  explicit RecordLinkageRule(const RecordLinkageConfig& config);
  RecordLinkageRule(const RecordLinkageRule& src) = default;
  RecordLinkageRule& operator=(const RecordLinkageRule& src) = default;
  ~RecordLinkageRule() override;

  /// The field's type. A name that is not one of the configuration's fields
  /// throws std::runtime_error "given field does not appear in the
  /// RecordLinkageConfig object given to the c'tor".
  RecordLinkageRuleType getFieldRuleType(const std::string& fieldName) const;

  /// The first group holding the field; std::runtime_error "Given field is not
  /// of rule type 'similar'" when there is none.
  const FieldsConfig& findFieldConfigOfField(const std::string& fieldName) const;

  /// The field's group weight for a similarity field, -1 for other types.
  int32_t getFieldShinglesWeight(const std::string& fieldName) const;
  /// The field's group shingle size for a similarity field, -1 for other types.
  int32_t getFieldShinglesSize(const std::string& fieldName) const;

  /// Gives the field the type; for RL_RULE_SIMILAR, moves it into the group of
  /// that weight and shingle size (made and appended when there is none).
  /// Weight and size are ignored for the other types. A group left empty is
  /// erased; the others keep their order. An unknown field, or a type
  /// outside RecordLinkageRuleType (std::invalid_argument), throws and
  /// changes nothing. A new group with a weight outside 1 to 9 throws
  /// "weight must be between 1 and 9" after the field has left its previous
  /// place, so it is then of type RL_RULE_NONE.
  void setField(const std::string& fieldName,
                RecordLinkageRuleType type,
                int32_t shinglesWeight,
                int32_t shinglesSize);

  const RecordLinkageConfig& getConfig() const { return config; }
  const std::set<std::string>& getEqualRuleFields() const { return equalRuleFields; }
  const std::vector<FieldsConfig>& getFieldsConfigs() const { return fieldsConfigs; }

  /// Writes the binary form; returns the number of bytes written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the binary form, the configuration included; returns the number
  /// of bytes read. The record is untrusted (it comes from the other party
  /// inside every package): counts are bounded by MAX_COUNT and may not be
  /// negative, weights lie in 1 to 9, and the invariants above must hold. A
  /// refused record throws std::runtime_error (or the string reader's error)
  /// and leaves this rule unchanged.
  std::streamoff load(std::istream& in) override;

  /// The title and ":" on a line when the title is not empty (at every
  /// verbosity); from VERBOSITY_REGULAR on, the equality fields and the
  /// groups.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  RecordLinkageConfig config;
  std::set<std::string> equalRuleFields;
  std::vector<FieldsConfig> fieldsConfigs;

  friend bool operator==(const RecordLinkageRule& a, const RecordLinkageRule& b);
};

/// Equal when the configurations and the equality fields are equal and every
/// group of a has a group of b with the same fields, weight and shingle size,
/// the numbers of groups being equal; the order of the groups does not matter.
bool operator==(const RecordLinkageRule& a, const RecordLinkageRule& b);
bool operator!=(const RecordLinkageRule& a, const RecordLinkageRule& b);

} // namespace er
} // namespace kestrova

#endif // KESTROVA_ER_RECORDLINKAGERULE_H_
