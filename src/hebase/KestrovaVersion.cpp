/*
 * Implements a four-part version number that converts to and from one packed 32-bit value, prints
 * as dotted decimals and compares part by part. The constructors reduce their input to one byte
 * per part, and the other operations work on those four bytes. Equality and less-than are written
 * out; the remaining comparisons derive from them, so a change to either carries over.
 */
#include "hebase/KestrovaVersion.h"

#include <tuple>

#include "hebase/utils/PrintUtils.h"

namespace kestrova {

// Masking wraps out-of-range parts without an error: 256 becomes 0 and -1 becomes 255.
KestrovaVersion::KestrovaVersion(int major, int minor, int patch, int build)
    : major{static_cast<uint8_t>(major & 0xff)},
      minor{static_cast<uint8_t>(minor & 0xff)},
      patch{static_cast<uint8_t>(patch & 0xff)},
      build{static_cast<uint8_t>(build & 0xff)}
{
}

KestrovaVersion::KestrovaVersion(unsigned int packed)
    : major{static_cast<uint8_t>((packed >> 24) & 0xff)},
      minor{static_cast<uint8_t>((packed >> 16) & 0xff)},
      patch{static_cast<uint8_t>((packed >> 8) & 0xff)},
      build{static_cast<uint8_t>(packed & 0xff)}
{
}

KestrovaVersion::~KestrovaVersion() = default;

const KestrovaVersion& KestrovaVersion::getCurrentVersion()
{
  static const KestrovaVersion current(
      CURRENT_MAJOR, CURRENT_MINOR, CURRENT_PATCH, CURRENT_BUILD);
  return current;
}

uint32_t KestrovaVersion::getPacked() const
{
  // Widening comes first: a uint8_t would promote to int, and 128 or more shifted by 24 does not
  // fit a 32-bit int.
  return (static_cast<uint32_t>(major) << 24) | (static_cast<uint32_t>(minor) << 16) |
         (static_cast<uint32_t>(patch) << 8) | static_cast<uint32_t>(build);
}

std::string KestrovaVersion::getVersionStr() const
{
  return std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(patch) + "." + std::to_string(build);
}

void KestrovaVersion::debugPrint(const std::string& title,
                                 Verbosity verbosity,
                                 std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "", title);
    out << std::endl;
  }
  out << "kestrova " << getVersionStr();
}

bool KestrovaVersion::operator==(const KestrovaVersion& other) const
{
  return major == other.major && minor == other.minor && patch == other.patch &&
         build == other.build;
}

bool KestrovaVersion::operator!=(const KestrovaVersion& other) const
{
  return !(*this == other);
}

bool KestrovaVersion::operator<(const KestrovaVersion& other) const
{
  return std::tie(major, minor, patch, build) <
         std::tie(other.major, other.minor, other.patch, other.build);
}

bool KestrovaVersion::operator<=(const KestrovaVersion& other) const
{
  return *this == other || *this < other;
}

bool KestrovaVersion::operator>(const KestrovaVersion& other) const
{
  return !(*this <= other);
}

bool KestrovaVersion::operator>=(const KestrovaVersion& other) const
{
  return *this == other || *this > other;
}

} // namespace kestrova
