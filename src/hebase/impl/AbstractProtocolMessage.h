#ifndef KESTROVA_HEBASE_IMPL_ABSTRACTPROTOCOLMESSAGE_H_
#define KESTROVA_HEBASE_IMPL_ABSTRACTPROTOCOLMESSAGE_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "hebase/MultiPartyConfig.h"
#include "hebase/utils/Printable.h"

namespace kestrova {

class HeContext;
class CTile;
class CTileTensor;
class EncryptedData;

/// The backend side of a message exchanged between the participants of a
/// multi-party protocol: the routing fields (protocol type, source
/// participant, destination role, the round in which the receiver consumes
/// it), up to three optional encrypted payloads and the context id that the
/// init protocol spreads. Each backend derives its own message class, which
/// may carry shares of its own after these fields.
///
/// Saved body (after the ProtocolMessage header): protocol type, source id,
/// destination role and round (int32 each), then for the encrypted data, the
/// tile tensor and the tile a present byte (0 or 1) followed, when 1, by the
/// complete saved record of the payload, then the context id (int32). A
/// backend class appends its own fields after calling the base save.
///
/// Payloads are shared, never changed after they are set. Not thread-safe
/// for concurrent modification.
class AbstractProtocolMessage : public Printable
{
public:
  /// A message of the context with no payload and context id 0.
  explicit AbstractProtocolMessage(const HeContext& he);

  /// Copies the routing fields and the context id; each present payload is
  /// copied into a new object (a copied EncryptedData shares its tile
  /// tensors with the source).
  AbstractProtocolMessage(const AbstractProtocolMessage& src);
  AbstractProtocolMessage& operator=(const AbstractProtocolMessage&) = delete;

  ~AbstractProtocolMessage() override;

  /// Nothing at VERBOSITY_NONE; otherwise the title line with the prefix
  /// "ProtocolMessage", the multi-line metadata and a newline.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// A deep copy of this message, of the same backend class.
  virtual std::shared_ptr<AbstractProtocolMessage> doClone() const = 0;

  /// Writes the body; returns the number of bytes written.
  virtual std::streamoff save(std::ostream& out) const;

  /// Reads the body written by save. A refused body leaves this message
  /// unchanged: the fields are read apart and installed together at the end.
  /// A protocol type or destination role outside its enumeration and a
  /// present byte other than 0 or 1 are refused. Returns the number of bytes
  /// read.
  virtual std::streamoff load(std::istream& in);

  const HeContext& getHeContext() const { return he; }

  void setProtocolType(ProtocolType type) { protocolType = type; }
  ProtocolType getProtocolType() const { return protocolType; }
  void setSourceParticipantId(int id) { sourceParticipantId = id; }
  int getSourceParticipantId() const { return sourceParticipantId; }
  void setDestinationRole(MultiPartyRole role) { destinationRole = role; }
  MultiPartyRole getDestinationRole() const { return destinationRole; }
  void setToBeReceivedOnRound(int round) { toBeReceivedOnRound = round; }
  int getToBeReceivedOnRound() const { return toBeReceivedOnRound; }
  void setContextId(int id) { contextId = id; }
  int getContextId() const { return contextId; }

  /// Stores the payload (shared, not copied); null clears the slot.
  void setEncryptedData(const std::shared_ptr<const EncryptedData>& data);
  void setCTileTensor(const std::shared_ptr<const CTileTensor>& tensor);
  void setCTile(const std::shared_ptr<const CTile>& tile);
  std::shared_ptr<const EncryptedData> getEncryptedData() const
  {
    return encryptedData;
  }
  std::shared_ptr<const CTileTensor> getCTileTensor() const
  {
    return tileTensor;
  }
  std::shared_ptr<const CTile> getCTile() const { return tile; }

  /// With singleLine: "source_id_<id>_dest_role_<role>_protocol_type_<type>
  /// _for_round_<round>_" (no blank); otherwise a newline, "Message
  /// metadata:" and one line per field.
  std::string getMetadataAsString(bool singleLine) const;

private:
  const HeContext& he;
  ProtocolType protocolType = PROTOCOL_INIT;
  int32_t sourceParticipantId = -1;
  MultiPartyRole destinationRole = MP_KEY_OWNER;
  int32_t toBeReceivedOnRound = 0;
  std::shared_ptr<const EncryptedData> encryptedData;
  std::shared_ptr<const CTileTensor> tileTensor;
  std::shared_ptr<const CTile> tile;
  int32_t contextId = 0;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_IMPL_ABSTRACTPROTOCOLMESSAGE_H_
