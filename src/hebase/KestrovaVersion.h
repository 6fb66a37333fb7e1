#ifndef KESTROVA_HEBASE_KESTROVAVERSION_H_
#define KESTROVA_HEBASE_KESTROVAVERSION_H_

#include <cstdint>
#include <string>

#include "hebase/utils/Printable.h"

namespace kestrova {

/// A library version of four parts (major, minor, patch, build), each 0..255,
/// printed joined by dots. Saved objects carry the packed form
/// major<<24 | minor<<16 | patch<<8 | build of the version that wrote them.
class KestrovaVersion : public Printable
{
public:
  /// Parts of the current library version.
  static constexpr int CURRENT_MAJOR = 1;
  static constexpr int CURRENT_MINOR = 5;
  static constexpr int CURRENT_PATCH = 5;
  static constexpr int CURRENT_BUILD = 4;
  /// Packed form of the current library version (0x01050504).
  static constexpr uint32_t CURRENT_PACKED =
      (static_cast<uint32_t>(CURRENT_MAJOR) << 24) |
      (static_cast<uint32_t>(CURRENT_MINOR) << 16) |
      (static_cast<uint32_t>(CURRENT_PATCH) << 8) | static_cast<uint32_t>(CURRENT_BUILD);

  /// Each argument keeps its low 8 bits only.
  KestrovaVersion(int major, int minor, int patch, int build);

  /// The inverse of the packed form.
  explicit KestrovaVersion(unsigned int packed);

  ~KestrovaVersion() override;

  /// The current library version, 1.5.5.4.
  static const KestrovaVersion& getCurrentVersion();

  uint8_t getMajor() const
  {
    return major;
  }
  uint8_t getMinor() const
  {
    return minor;
  }
  uint8_t getPatch() const
  {
    return patch;
  }
  uint8_t getBuild() const
  {
    return build;
  }

  /// The packed 32-bit form.
  uint32_t getPacked() const;

  /// The four parts in decimal joined by ".", for example 1.5.5.4.
  std::string getVersionStr() const;

  /// Nothing at VERBOSITY_NONE; otherwise "title:" and a line break when the
  /// title is not empty, then "kestrova <version>" without a line break.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  bool operator==(const KestrovaVersion& other) const;
  bool operator!=(const KestrovaVersion& other) const;
  /// Lexicographic over major, minor, patch, build.
  bool operator<(const KestrovaVersion& other) const;
  bool operator<=(const KestrovaVersion& other) const;
  bool operator>(const KestrovaVersion& other) const;
  bool operator>=(const KestrovaVersion& other) const;

private:
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
  uint8_t build;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_KESTROVAVERSION_H_
