/*
 * Holds the state that protocol messages share: routing fields, three optional encrypted payloads
 * and a context id, with their copying, binary form and debug text. Saving and loading walk the
 * same untagged sequence of fields, so any change to one must be mirrored in the other. Loading
 * collects everything in local variables and assigns the members only after the last check. The
 * payload helper templates serve the copy constructor, save and load, so a null payload is handled
 * the same way for each type.
 */
#include "hebase/impl/AbstractProtocolMessage.h"

#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "ai/EncryptedData.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"

namespace kestrova {

namespace {

// A copy of the payload in a new object, or null when there is none.
template <class T>
std::shared_ptr<const T> copyProtocolPayload(const std::shared_ptr<const T>& p)
{
  // The new object comes from T's own copy constructor, so how deep the copy goes is decided by
  // the payload type.
  return p ? std::make_shared<const T>(*p) : nullptr;
}

// Writes the present byte and, when present, the payload's saved record.
template <class T>
void saveProtocolPayload(std::ostream& out, const std::shared_ptr<const T>& p)
{
  BinIoUtils::writeBool(out, p != nullptr);
  if (p)
    p->save(out);
}

// Reads a present byte, which must be 0 or 1, and when 1 the payload's
// saved record into a new object of the context.
template <class T>
std::shared_ptr<const T> loadProtocolPayload(std::istream& in,
                                             const HeContext& he,
                                             const char* what)
{
  // Read as a raw byte rather than a bool, so that values other than 0 and 1 can still be told
  // apart and refused.
  char flag = 0;
  in.read(&flag, 1);
  if (in.gcount() != 1)
    throw std::runtime_error(
        std::string("ProtocolMessage: the stream ended before the ") + what +
        " present byte");
  // The cast to unsigned char makes the error show the stored byte: 0xFF is reported as 255, not
  // as -1 where char is signed.
  if (flag != 0 && flag != 1)
    throw std::runtime_error(std::string("ProtocolMessage: the ") + what +
                             " present byte is " +
                             std::to_string(static_cast<unsigned char>(flag)) +
                             ", expected 0 or 1");
  if (flag == 0)
    return nullptr;
  // Created non-const because load has to fill it; it becomes pointer-to-const on return.
  auto obj = std::make_shared<T>(he);
  obj->load(in);
  return obj;
}

} // namespace

// Only a reference to the context is kept, so the context must outlive the message.
AbstractProtocolMessage::AbstractProtocolMessage(const HeContext& he) : he(he)
{
}

AbstractProtocolMessage::AbstractProtocolMessage(
    const AbstractProtocolMessage& src)
    : Printable(src),
      he(src.he),
      protocolType(src.protocolType),
      sourceParticipantId(src.sourceParticipantId),
      destinationRole(src.destinationRole),
      toBeReceivedOnRound(src.toBeReceivedOnRound),
      encryptedData(copyProtocolPayload(src.encryptedData)),
      tileTensor(copyProtocolPayload(src.tileTensor)),
      tile(copyProtocolPayload(src.tile)),
      contextId(src.contextId)
{
}

AbstractProtocolMessage::~AbstractProtocolMessage() = default;

void AbstractProtocolMessage::setEncryptedData(
    const std::shared_ptr<const EncryptedData>& data)
{
  encryptedData = data;
}

void AbstractProtocolMessage::setCTileTensor(
    const std::shared_ptr<const CTileTensor>& tensor)
{
  tileTensor = tensor;
}

void AbstractProtocolMessage::setCTile(const std::shared_ptr<const CTile>& t)
{
  tile = t;
}

std::streamoff AbstractProtocolMessage::save(std::ostream& out) const
{
  // The size is a difference of stream positions, so the body may start anywhere in the stream,
  // which must support tellp. Without payloads it is 23 bytes: four int32 fields, three present
  // bytes and the context id.
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, protocolType);
  BinIoUtils::writeInt32(out, sourceParticipantId);
  BinIoUtils::writeInt32(out, destinationRole);
  BinIoUtils::writeInt32(out, toBeReceivedOnRound);
  saveProtocolPayload(out, encryptedData);
  saveProtocolPayload(out, tileTensor);
  saveProtocolPayload(out, tile);
  BinIoUtils::writeInt32(out, contextId);
  return out.tellp() - start;
}

std::streamoff AbstractProtocolMessage::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const int type = BinIoUtils::readInt32(in);
  // Checked while still a plain int, before the cast to the enumeration further down.
  if (!PROTOCOL_TYPE_RANGE.contains(type))
    throw std::runtime_error("ProtocolMessage: the protocol type " +
                             std::to_string(type) +
                             " is not a protocol type (0 INIT or 1 DECRYPT)");
  const int source = BinIoUtils::readInt32(in);
  const int role = BinIoUtils::readInt32(in);
  if (!MULTI_PARTY_ROLE_RANGE.contains(role))
    throw std::runtime_error("ProtocolMessage: the destination role " +
                             std::to_string(role) +
                             " is not a participant role (0 to 4)");
  const int round = BinIoUtils::readInt32(in);
  // A throw from here on leaves the members as they were, but the stream stays wherever reading
  // stopped.
  auto data = loadProtocolPayload<EncryptedData>(in, he, "encrypted data");
  auto tensor = loadProtocolPayload<CTileTensor>(in, he, "tile tensor");
  auto t = loadProtocolPayload<CTile>(in, he, "tile");
  const int id = BinIoUtils::readInt32(in);
  // Stream failure is sticky, so this one test also covers the earlier integer reads.
  if (in.fail())
    throw std::runtime_error(
        "ProtocolMessage: the input stream ended early or could not be read");
  // Only plain assignments and pointer moves follow, none of which throw, so the old contents are
  // replaced as a whole. A payload absent from the stream clears its slot.
  protocolType = static_cast<ProtocolType>(type);
  sourceParticipantId = source;
  destinationRole = static_cast<MultiPartyRole>(role);
  toBeReceivedOnRound = round;
  encryptedData = std::move(data);
  tileTensor = std::move(tensor);
  tile = std::move(t);
  contextId = id;
  return in.tellg() - start;
}

std::string AbstractProtocolMessage::getMetadataAsString(bool singleLine) const
{
  std::ostringstream s;
  const std::string role = protocolRoleToString(destinationRole);
  const std::string type = protocolTypeToString(protocolType);
  if (singleLine) {
    s << "source_id_" << sourceParticipantId << "_dest_role_" << role
      << "_protocol_type_" << type << "_for_round_" << toBeReceivedOnRound
      << "_";
  } else {
    // This form starts with a newline and ends without one; debugPrint adds the last. Neither form
    // mentions the payloads or the context id.
    s << "\nMessage metadata:\nSource ID: " << sourceParticipantId
      << "\nDestination role: " << role << "\nProtocol type: " << type
      << "\nTo be received on round #: " << toBeReceivedOnRound;
  }
  return s.str();
}

void AbstractProtocolMessage::debugPrint(const std::string& title,
                                         Verbosity verbosity,
                                         std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ProtocolMessage", title);
  out << getMetadataAsString(false) << std::endl;
}

} // namespace kestrova
