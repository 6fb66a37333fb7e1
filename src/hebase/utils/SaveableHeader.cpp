/*
 * Writes and checks the fields that precede the body of a saved object. A header built from a
 * class name and context id takes the current packed version, and save emits the four fields in
 * the order load expects. Loading goes through a scratch header and verifyMagicNumberAndVersion,
 * which hands a mismatch to a report method that prints and throws. Class name and context id are
 * read but not compared here; code that knows the expected values does that and calls the matching
 * report method.
 */
#include "hebase/utils/SaveableHeader.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

#include "hebase/KestrovaVersion.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

SaveableHeader::SaveableHeader(const std::string& className, int contextId)
    : magicNumber(MAGIC_NUMBER),
      version(KestrovaVersion::getCurrentVersion().getPacked()),
      className(className),
      contextId(contextId)
{
}

// The default member values are in place before load runs; if load throws, no object comes into
// being.
SaveableHeader::SaveableHeader(std::istream& in)
{
  load(in);
}

// The field order is the format: load reads the same sequence, so a change here needs the same
// change there.
void SaveableHeader::save(std::ostream& out) const
{
  BinIoUtils::writeUint32(out, magicNumber);
  BinIoUtils::writeUint32(out, version);
  BinIoUtils::writeString(out, className);
  BinIoUtils::writeInt32(out, contextId);
}

void SaveableHeader::load(std::istream& in)
{
  // Read into a scratch header so that a failure leaves this one unchanged.
  SaveableHeader h;
  h.magicNumber = BinIoUtils::readUint32(in);
  h.version = BinIoUtils::readUint32(in);
  // The first eight bytes are tested before anything else is read.
  h.verifyMagicNumberAndVersion();
  // The limit comes from the scratch header's default, 100, so the input cannot influence how long
  // a name is accepted.
  h.className = BinIoUtils::readString(in, h.classNameReadLimit);
  h.contextId = BinIoUtils::readInt32(in);
  *this = h;
}

KestrovaVersion SaveableHeader::getKestrovaVersion() const
{
  return KestrovaVersion(version);
}

bool SaveableHeader::isVersionSupported() const
{
  // Equality, not ordering: an input from a newer library is refused just like one from an older
  // library.
  return getKestrovaVersion() == KestrovaVersion::getCurrentVersion();
}

// The magic number goes first because the version field of a foreign file is meaningless and would
// give a misleading message.
void SaveableHeader::verifyMagicNumberAndVersion() const
{
  if (magicNumber != MAGIC_NUMBER)
    reportMagicNumberError();
  if (!isVersionSupported())
    reportVersionError();
}

namespace {

// Lowercase digits without prefix or zero padding: 0x4B535452 gives "4b535452", and 0x1F gives
// "1f".
std::string toHex(uint32_t value)
{
  std::ostringstream s;
  s << std::hex << value;
  return s.str();
}

} // namespace

void SaveableHeader::reportMagicNumberError() const
{
  const std::string msg = "Input file is corrupt, or not an Kestrova file.";
  std::cerr << msg << std::endl;
  std::cerr << "First 4 bytes are " << toHex(magicNumber) << "." << std::endl;
  std::cerr << "Kestrova files start with " << toHex(MAGIC_NUMBER) << "."
            << std::endl;
  throw std::runtime_error(msg + " Its first 4 bytes are " + toHex(magicNumber) +
                           ", where a saved object starts with " +
                           toHex(MAGIC_NUMBER) + ".");
}

void SaveableHeader::reportVersionError() const
{
  const std::string msg =
      "Failed loading object from file: unsupported version.";
  std::cerr << msg << std::endl;
  std::cerr << "Input file version: " << getKestrovaVersion() << "."
            << std::endl;
  std::cerr << "Current version: " << KestrovaVersion::getCurrentVersion()
            << "." << std::endl;
  // Built in a stream because KestrovaVersion is printed through its output operator.
  std::ostringstream detail;
  detail << msg << " The input was saved by " << getKestrovaVersion()
         << "; this library, " << KestrovaVersion::getCurrentVersion()
         << ", loads only its own version.";
  throw std::runtime_error(detail.str());
}

void SaveableHeader::reportClassNameError(const std::string& expectedName) const
{
  std::cerr << "Loading failed due to a mismatching class name field. "
               "Expecting: "
            << expectedName << ". Received: " << className << ".";
  throw std::runtime_error(
      "loading failed due to a mismatching class name field. Expecting: " +
      expectedName + ". Received: " + className + ".");
}

void SaveableHeader::reportContextIdError(int contextIdInMemory,
                                          const std::string& objectClass) const
{
  std::cerr << "Loading failed due to mismatching contexts." << std::endl;
  std::cerr << "The input file belongs to context with id " << contextId << ","
            << std::endl;
  std::cerr << "while the context in memory has id " << contextIdInMemory << "."
            << std::endl;
  const std::string object =
      objectClass.empty() ? "the object in memory" : "the " + objectClass + " in memory";
  // A negative id gets its own wording: with id -1 and no class name the text reads "the object in
  // memory belongs to no context (its saved objects have context id -1)".
  const std::string inMemory =
      contextIdInMemory < 0
          ? object + " belongs to no context (its saved objects have context id " +
                std::to_string(contextIdInMemory) + ")"
          : object + " belongs to the context with id " +
                std::to_string(contextIdInMemory);
  throw std::runtime_error(
      "loading failed due to mismatching contexts. The input of class " + className +
      " belongs to the context with id " + std::to_string(contextId) + ", but " +
      inMemory + ".");
}

} // namespace kestrova
