#ifndef KESTROVA_ER_RECORDLINKAGECONFIG_H_
#define KESTROVA_ER_RECORDLINKAGECONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "hebase/utils/SaveableBasic.h"

// The elliptic-curve group is OpenSSL's; only a pointer is held here, so this
// header needs neither the OpenSSL headers nor libcrypto.
typedef struct ec_group_st EC_GROUP;

namespace kestrova {
namespace er {

/// The parameters both parties of a record-linkage run must share: the record
/// field names (the column order of both parties' CSV files), the field that
/// holds a person's first name (nickname replacement), the elliptic-curve
/// group of the commutative encryption (prime256v1), and the min-hash banding
/// with the coefficients derived from it.
///
/// Two parties reach equal configurations by calling the same setters with the
/// same values (the coefficients come from a generator with a fixed seed) or by
/// saving one configuration and loading it on the other side.
///
/// Binary form (no header): Int32 number of field names, each name (string),
/// the name field (string), numBands (Int32), sizeBands (Int32), Int32 number
/// of minHashA values and each value (Uint64), the same for minHashB. The
/// group and the verbosity are not saved.
///
/// Not thread-safe for writing; any number of threads may read a
/// configuration that nobody changes.
class RecordLinkageConfig : public SaveableBasic
{
public:
  /// Longest string accepted by load, counting its terminating NUL.
  static constexpr long MAX_STRING_LENGTH = 10240;
  /// Largest count (field names, coefficients) accepted by load.
  static constexpr int32_t MAX_COUNT = 100000;
  /// Most min-hash values per record, numBands * sizeBands: each costs one
  /// product per shingle of every record, and each band a point per record.
  static constexpr int64_t MAX_MIN_HASH_VALUES = 4096;

  /// Refuses a banding whose numBands * sizeBands (taken in 64 bits) is
  /// above MAX_MIN_HASH_VALUES, with std::invalid_argument naming where,
  /// both numbers and the limit.
  static void checkBanding(int32_t numBands, int32_t sizeBands, const std::string& where);

  /// No fields, -1 bands of -1 hashes, no coefficients, the group of the
  /// curve prime256v1. Throws std::runtime_error when OpenSSL cannot create
  /// the group.
  RecordLinkageConfig();
  /// Copies every field, the verbosity included; the group is duplicated.
  RecordLinkageConfig(const RecordLinkageConfig& src);
  /// As the copy constructor; on failure this configuration is unchanged.
  RecordLinkageConfig& operator=(const RecordLinkageConfig& src);
  ~RecordLinkageConfig() override;

  /// Exchanges the contents of the two configurations; never throws.
  void swap(RecordLinkageConfig& other) noexcept;

  /// Replaces the field names and sets the name field. An empty list throws
  /// std::runtime_error "fieldsNames is empty." and changes nothing. Otherwise
  /// the names are replaced first; a name field that is not among them then
  /// throws "titleOfNameField doesn't appear in fieldsNames." and the previous
  /// name field stays.
  void setRecordsFields(const std::vector<std::string>& fieldsNames,
                        const std::string& titleOfNameField = "");

  /// True when there are field names and both band numbers are positive.
  bool isFullyInitialized() const;

  /// Stores both numbers and regenerates the coefficients: numBands *
  /// sizeBands values each, none when the product is below 1. Equal
  /// products give equal coefficients; a larger product extends a smaller
  /// one's coefficients. A product above MAX_MIN_HASH_VALUES is refused
  /// (checkBanding) and nothing changes.
  void setNumBandsAndSizeBands(int32_t numBands, int32_t sizeBands);

  const std::vector<std::string>& getFieldsNames() const { return fieldsNames; }
  const std::string& getNameFieldName() const { return nameFieldName; }
  int32_t getNumBands() const { return numBands; }
  int32_t getSizeBands() const { return sizeBands; }
  Verbosity getVerbosity() const { return verbosity; }
  void setVerbosity(Verbosity v) { verbosity = v; }
  /// Multiplicative min-hash coefficients, each in [1, 2^61 - 1].
  const std::vector<uint64_t>& getMinHashA() const { return minHashA; }
  /// Additive min-hash coefficients, each in [0, 2^61 - 1].
  const std::vector<uint64_t>& getMinHashB() const { return minHashB; }
  /// The group of the commutative encryption (owned by this configuration).
  const EC_GROUP* getEcGroup() const { return ecGroup; }

  /// Writes the binary form; returns the number of bytes written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the binary form; returns the number of bytes read. The record is
  /// untrusted (it comes from the other party inside every package): strings
  /// are bounded by MAX_STRING_LENGTH, counts must lie in 0..MAX_COUNT, the
  /// banding must pass checkBanding, the two coefficient counts must be
  /// equal and either 0 or numBands * sizeBands. A refused record throws std::runtime_error (or the string
  /// reader's error) and leaves this configuration unchanged. The group and
  /// the verbosity keep their values.
  std::streamoff load(std::istream& in) override;

  /// Nothing at VERBOSITY_NONE; otherwise "RecordLinkageConfig <title>:" (the
  /// prefix alone when the title is empty), then the number of bands and of
  /// hashes per band, one line each.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  Verbosity verbosity = VERBOSITY_NONE;
  std::vector<std::string> fieldsNames;
  std::string nameFieldName;
  EC_GROUP* ecGroup = nullptr;
  int32_t numBands = -1;
  int32_t sizeBands = -1;
  std::vector<uint64_t> minHashA;
  std::vector<uint64_t> minHashB;

  friend bool operator==(const RecordLinkageConfig& a, const RecordLinkageConfig& b);
};

/// Equal when the field names (in order), the name fields, the groups, the
/// band numbers and both coefficient vectors are equal; the verbosity is
/// ignored. A failed group comparison throws std::runtime_error.
bool operator==(const RecordLinkageConfig& a, const RecordLinkageConfig& b);
bool operator!=(const RecordLinkageConfig& a, const RecordLinkageConfig& b);

} // namespace er
} // namespace kestrova

#endif // KESTROVA_ER_RECORDLINKAGECONFIG_H_
