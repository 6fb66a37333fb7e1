#ifndef KESTROVA_HEBASE_UTILS_MEMORYUTILS_H_
#define KESTROVA_HEBASE_UTILS_MEMORYUTILS_H_

#include <iosfwd>
#include <string>

namespace kestrova {

/// Process and machine memory figures from /proc, in megabytes (kilobytes of
/// the /proc files divided by 1024, truncating); -1 when not available.
class MemoryUtils
{
public:
  MemoryUtils() = delete;

  /// Scans in for the word field (with its colon, e.g. "VmRSS:") and returns
  /// the number after it in megabytes; -1 at end of input or on a read error.
  static int extractMemInfoField(std::istream& in, const std::string& field);

  /// "MemAvailable:" of /proc/meminfo in megabytes, or -1.
  static int getAvailableMemory();

  /// "VmRSS:" of /proc/self/status in megabytes, or -1.
  static int getUsedRam();

  /// One line: "MEMORY[ title]: Used (RSS)=.. MB, Free=.. MB, Total used
  /// (virtual)=.. MB." Throws std::invalid_argument
  /// "can't open /proc/self/status" when that file cannot be opened.
  static void printMemoryStatus(const std::string& title, std::ostream& out);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_MEMORYUTILS_H_
