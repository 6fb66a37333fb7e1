/*
 * Holds the ids that place one participant in a multi-party protocol, and moves them to and from
 * binary streams and JSON. Roles are not stored: each role question compares ids when asked, so
 * changing a field changes the answer at once. Both readers fill a temporary record and assign it
 * as their last change, which is what keeps the old record intact on failure. The key-owner limit
 * is shared by save, load and fromJson, so that a saved record can be read back.
 */
#include "hebase/MultiPartyConfig.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

namespace kestrova {

std::string protocolRoleToString(MultiPartyRole role)
{
  // There is no default label, so compilers that warn about unhandled enumerators can point here
  // when a role is added. A value outside the enum, such as 7 cast to MultiPartyRole, leaves the
  // switch and gets the text after it.
  switch (role) {
  case MP_KEY_OWNER:
    return "KEY-OWNER";
  case MP_INITIATOR:
    return "INITIATOR";
  case MP_AGGREGATOR:
    return "AGGREGATOR";
  case MP_CIPHERTEXT_HOLDER:
    return "CIPHERTEXT-HOLDER";
  case MP_PLAINTEXT_AGGREGATOR:
    return "PLAINTEXT-AGGREGATOR";
  }
  return "INVALID-ROLE-TYPE";
}

std::string protocolTypeToString(ProtocolType type)
{
  switch (type) {
  case PROTOCOL_INIT:
    return "INIT";
  case PROTOCOL_DECRYPT:
    return "DECRYPT";
  }
  return "INVALID-PROTOCOL-TYPE";
}

MultiPartyConfig::~MultiPartyConfig() = default;

bool MultiPartyConfig::isKeyOwner() const
{
  return isIdKeyOwner(participantId);
}

bool MultiPartyConfig::isIdKeyOwner(int id) const
{
  // A linear search: duplicates do no harm, and an empty list makes no id a key owner.
  return std::find(keyOwnersIds.begin(), keyOwnersIds.end(), id) !=
         keyOwnersIds.end();
}

bool MultiPartyConfig::isInitiator() const
{
  // Roles may overlap: participant 1 with key owners {1,2}, initiator 1 and aggregator 1 holds all
  // three. A default record holds none of them, since its participantId is -1, the other two ids
  // are 0 and the list is empty.
  return participantId == initiatorId;
}

bool MultiPartyConfig::isAggregator() const
{
  return participantId == aggregatorId;
}

int MultiPartyConfig::numKeyOwners() const
{
  return static_cast<int>(keyOwnersIds.size());
}

void MultiPartyConfig::validate() const
{
  // Exactly 100000 owners pass; 100001 throw.
  if (keyOwnersIds.size() > static_cast<size_t>(MAX_KEY_OWNERS))
    throw std::invalid_argument("MultiPartyConfig: " + std::to_string(keyOwnersIds.size()) +
                                " key owners, more than the " + std::to_string(MAX_KEY_OWNERS) +
                                " that load accepts");
}

std::streamoff MultiPartyConfig::save(std::ostream& out) const
{
  // Must come before the first write, so that a refused record leaves no partial bytes on the
  // stream.
  validate();
  // The result is a difference of stream positions, so the stream must be able to report them.
  // Three key owners give 4 + (4 + 12) + 4 + 4 = 28 bytes.
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, participantId);
  BinIoUtils::writeInt32Vector(out, keyOwnersIds);
  // The aggregator id comes before the initiator id on the stream.
  BinIoUtils::writeInt32(out, aggregatorId);
  BinIoUtils::writeInt32(out, initiatorId);
  return out.tellp() - start;
}

std::streamoff MultiPartyConfig::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  MultiPartyConfig c;
  c.participantId = BinIoUtils::readInt32(in);
  // The limit keeps a damaged count from asking for more than 100000 ids.
  c.keyOwnersIds = BinIoUtils::readInt32Vector(in, MAX_KEY_OWNERS);
  c.aggregatorId = BinIoUtils::readInt32(in);
  c.initiatorId = BinIoUtils::readInt32(in);
  // One test after the last read is enough, because a stream's fail state stays set until it is
  // cleared and so still shows a short read of an earlier field.
  if (in.fail())
    throw std::runtime_error(
        "Failed loading MultiPartyConfig: the input stream ended early");
  *this = std::move(c);
  return in.tellg() - start;
}

void MultiPartyConfig::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  // The prefix is joined as it stands, so the caller supplies any separator: "mp_" gives
  // "mp_key_owners_ids". Members are found by name, so their order is free, unlike on the binary
  // stream.
  jw.setIntArray(prefix + "key_owners_ids", keyOwnersIds);
  jw.setInt(prefix + "participant_id", participantId);
  jw.setInt(prefix + "aggregator_id", aggregatorId);
  jw.setInt(prefix + "initiator_id", initiatorId);
}

void MultiPartyConfig::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  MultiPartyConfig c;
  // An empty list writes no member at all, so an absent key reads back as
  // the empty list.
  const std::string ownersKey = prefix + "key_owners_ids";
  if (jw.doesKeyExist(ownersKey))
    c.keyOwnersIds = jw.getIntArray(ownersKey);
  // toJson writes these three ids unconditionally, so they need no presence test like the list's.
  c.participantId = jw.getInt(prefix + "participant_id");
  c.aggregatorId = jw.getInt(prefix + "aggregator_id");
  c.initiatorId = jw.getInt(prefix + "initiator_id");
  // The array was read without a limit, so the count is checked here, before this record is
  // replaced.
  c.validate();
  *this = std::move(c);
}

void MultiPartyConfig::debugPrint(const std::string& title,
                                  Verbosity verbosity,
                                  std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << "\n";
  // Spells out the words without changing the caller's boolalpha flag on the stream.
  auto b = [](bool v) { return v ? "true" : "false"; };
  out << "Participant Id: " << participantId << "\n";
  out << "Is key-owner: " << b(isKeyOwner()) << "\n";
  out << "Is initiator: " << b(isInitiator()) << "\n";
  out << "Is aggregator: " << b(isAggregator()) << "\n";
  out << "Number of key-owners: " << numKeyOwners() << "\n";
  out << "Key-owners IDs: [";
  for (size_t i = 0; i < keyOwnersIds.size(); ++i)
    out << (i > 0 ? "," : "") << keyOwnersIds[i];
  out << "]\n";
  out << "Initiator ID: " << initiatorId << "\n";
  out << "Aggregator ID: " << aggregatorId << "\n";
}

bool operator==(const MultiPartyConfig& a, const MultiPartyConfig& b)
{
  // participantId counts too, so the records of two participants in the same group differ even
  // when their group ids agree.
  return a.keyOwnersIds == b.keyOwnersIds && a.initiatorId == b.initiatorId &&
         a.aggregatorId == b.aggregatorId && a.participantId == b.participantId;
}

bool operator!=(const MultiPartyConfig& a, const MultiPartyConfig& b)
{
  return !(a == b);
}

} // namespace kestrova
