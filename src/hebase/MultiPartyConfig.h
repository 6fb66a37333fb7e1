#ifndef KESTROVA_HEBASE_MULTIPARTYCONFIG_H_
#define KESTROVA_HEBASE_MULTIPARTYCONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "hebase/utils/EnumRange.h"
#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

class JsonWrapper;

/// The roles a participant of a multi-party protocol may hold.
enum MultiPartyRole : int
{
  /// A participant whose own id is in the key-owner list.
  MP_KEY_OWNER = 0,
  /// The participant that starts the init protocol (also a key-owner).
  MP_INITIATOR = 1,
  /// The participant that collects the key-owners' contributions.
  MP_AGGREGATOR = 2,
  /// The participant that gave the ciphertext to a decrypt protocol.
  MP_CIPHERTEXT_HOLDER = 3,
  /// The participant that receives the decrypted result (a key-owner).
  MP_PLAINTEXT_AGGREGATOR = 4
};

/// Every MultiPartyRole: what the reader of a saved protocol message and the
/// message constructor accept as a destination role.
inline constexpr EnumRange<MultiPartyRole> MULTI_PARTY_ROLE_RANGE(
    "MultiPartyRole", MP_KEY_OWNER, MP_PLAINTEXT_AGGREGATOR);

/// The kinds of multi-party protocols.
enum ProtocolType : int
{
  PROTOCOL_INIT = 0,
  PROTOCOL_DECRYPT = 1
};

/// Every ProtocolType: what the reader of a saved protocol message and the
/// message constructor accept.
inline constexpr EnumRange<ProtocolType> PROTOCOL_TYPE_RANGE("ProtocolType",
                                                             PROTOCOL_INIT,
                                                             PROTOCOL_DECRYPT);

/// The printed name of a role: "KEY-OWNER", "INITIATOR", "AGGREGATOR",
/// "CIPHERTEXT-HOLDER" or "PLAINTEXT-AGGREGATOR"; "INVALID-ROLE-TYPE" for any
/// other value. The protocol classes print roles through it.
std::string protocolRoleToString(MultiPartyRole role);

/// The printed name of a protocol kind: "INIT" or "DECRYPT";
/// "INVALID-PROTOCOL-TYPE" for any other value.
std::string protocolTypeToString(ProtocolType type);

/// The participants record of a multi-party context: who this participant is,
/// which participants hold shares of the secret key, who starts the joint key
/// generation and who collects the partial results. Ids are chosen by the
/// application; nothing here checks their uniqueness or range.
///
/// Binary form (no header): participant id, key-owner ids (Int32 count, at
/// most 100000 on reading, then the ids), aggregator id, initiator id.
class MultiPartyConfig : public SaveableBasic
{
public:
  /// Maximum number of key-owner ids accepted when reading.
  static constexpr int MAX_KEY_OWNERS = 100000;

  /// Id of this participant.
  int32_t participantId = -1;
  /// Ids of the participants that hold a share of the secret key, in order.
  std::vector<int32_t> keyOwnersIds;
  /// Id of the participant that starts the init protocol.
  int32_t initiatorId = 0;
  /// Id of the participant that collects the key-owners' contributions.
  int32_t aggregatorId = 0;

  MultiPartyConfig() = default;
  MultiPartyConfig(const MultiPartyConfig&) = default;
  MultiPartyConfig& operator=(const MultiPartyConfig&) = default;
  ~MultiPartyConfig() override;

  /// True when participantId is in keyOwnersIds.
  bool isKeyOwner() const;
  /// True when id is in keyOwnersIds.
  bool isIdKeyOwner(int id) const;
  /// True when participantId equals initiatorId.
  bool isInitiator() const;
  /// True when participantId equals aggregatorId.
  bool isAggregator() const;
  /// Number of entries of keyOwnersIds, duplicates counted.
  int numKeyOwners() const;

  /// Refuses (std::invalid_argument) more than MAX_KEY_OWNERS key owners,
  /// which no load reads back.
  void validate() const;

  /// Writes the binary form (validate first); returns the number of bytes
  /// written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the binary form, replacing all four fields. On failure this record
  /// is left unchanged. Returns the number of bytes read.
  std::streamoff load(std::istream& in) override;

  /// Writes prefix + "key_owners_ids" (integer array), "participant_id",
  /// "aggregator_id" and "initiator_id".
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads the four keys written by toJson, replacing all fields (validated
  /// as above). On failure this record is left unchanged.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// Nothing at VERBOSITY_NONE; otherwise the title line (when not empty) and
  /// one line per property.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
};

/// Equal when the key-owner lists are equal in the same order and the
/// initiator, aggregator and participant ids are equal.
bool operator==(const MultiPartyConfig& a, const MultiPartyConfig& b);
bool operator!=(const MultiPartyConfig& a, const MultiPartyConfig& b);

} // namespace kestrova

#endif // KESTROVA_HEBASE_MULTIPARTYCONFIG_H_
