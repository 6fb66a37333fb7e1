#ifndef KESTROVA_HEBASE_UTILS_SAVEABLEHEADER_H_
#define KESTROVA_HEBASE_UTILS_SAVEABLEHEADER_H_

#include <cstdint>
#include <iosfwd>
#include <string>

namespace kestrova {

class KestrovaVersion;

/// The fixed header that starts every saved object: the magic number "KSTR",
/// the packed library version, the class name and the id of the HE context the
/// object belongs to. It lets a loader refuse foreign files, files of another
/// library version, objects of the wrong class and objects of another context.
class SaveableHeader
{
public:
  /// The magic number of every saved object, "KSTR" as a uint32; on the
  /// stream (little-endian) it is the bytes 52 54 53 4B.
  static constexpr uint32_t MAGIC_NUMBER = 0x4B535452;

  /// Longest class name accepted when reading, counting the terminating NUL:
  /// a class name has at most 99 characters.
  static constexpr int32_t CLASS_NAME_READ_LIMIT = 100;

  /// A header of the current library version for the given class and context.
  SaveableHeader(const std::string& className, int contextId);

  /// Reads a header from in (see load).
  explicit SaveableHeader(std::istream& in);

  /// Writes magic, version, class name and context id.
  void save(std::ostream& out) const;

  /// Reads magic and version, verifies them, then reads the class name
  /// (bounded) and the context id. On failure this header is left unchanged.
  void load(std::istream& in);

  /// The library version that wrote this header.
  KestrovaVersion getKestrovaVersion() const;

  /// True when the stored version equals the current version in all parts.
  bool isVersionSupported() const;

  /// Checks the magic number first, then the version; each failure is
  /// reported (error stream and exception) by its report operation.
  void verifyMagicNumberAndVersion() const;

  /// The report operations print their explanation to the error stream and
  /// throw std::runtime_error whose text starts with the fixed message and
  /// goes on with the values found and expected.
  [[noreturn]] void reportMagicNumberError() const;
  [[noreturn]] void reportVersionError() const;
  [[noreturn]] void reportClassNameError(const std::string& expectedName) const;
  /// className names the object in memory; a negative id in memory is an
  /// object that belongs to no context.
  [[noreturn]] void reportContextIdError(int contextIdInMemory,
                                         const std::string& className = "") const;

  uint32_t getMagicNumber() const { return magicNumber; }
  uint32_t getVersion() const { return version; }
  const std::string& getClassName() const { return className; }
  int getContextId() const { return contextId; }
  int getClassNameReadLimit() const { return classNameReadLimit; }

private:
  SaveableHeader() = default;

  uint32_t magicNumber = MAGIC_NUMBER;
  uint32_t version = 0;
  std::string className;
  int32_t contextId = -1;
  int32_t classNameReadLimit = CLASS_NAME_READ_LIMIT;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_SAVEABLEHEADER_H_
