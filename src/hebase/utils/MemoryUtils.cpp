/*
 * Gets memory figures by scanning the text of /proc files for a label and converting the number
 * after it. Both getters go through readProcField, which turns a file that cannot be opened into
 * -1, while printMemoryStatus opens the status file itself for its last figure and throws instead.
 */
#include "hebase/utils/MemoryUtils.h"

#include <fstream>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace kestrova {

int MemoryUtils::extractMemInfoField(std::istream& in, const std::string& field)
{
  std::string word;
  while (in >> word) {
    if (word != field) {
      // Dropping the rest of the line means only the first word of a line is ever compared with
      // field.
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      continue;
    }
    unsigned long long kb = 0;
    if (!(in >> kb))
      return -1;
    // The shift divides by 1024 and truncates, so 2047 gives 1.
    const unsigned long long mb = kb >> 10;
    // Clamped before the cast, since the quotient can exceed what an int holds.
    if (mb > static_cast<unsigned long long>(std::numeric_limits<int>::max()))
      return std::numeric_limits<int>::max();
    return static_cast<int>(mb);
  }
  return -1;
}

namespace {

int readProcField(const char* file, const char* field)
{
  std::ifstream in(file);
  if (!in.is_open())
    return -1;
  return MemoryUtils::extractMemInfoField(in, field);
}

} // namespace

int MemoryUtils::getAvailableMemory()
{
  return readProcField("/proc/meminfo", "MemAvailable:");
}

int MemoryUtils::getUsedRam()
{
  return readProcField("/proc/self/status", "VmRSS:");
}

void MemoryUtils::printMemoryStatus(const std::string& title, std::ostream& out)
{
  out << "MEMORY";
  if (!title.empty())
    out << " " << title;
  out << ": ";
  out << "Used (RSS)=" << getUsedRam() << " MB,";
  out << " Free=" << getAvailableMemory() << " MB,";
  std::ifstream status("/proc/self/status");
  if (!status.is_open())
    throw std::invalid_argument("can't open /proc/self/status");
  out << " Total used (virtual)=" << extractMemInfoField(status, "VmSize:") << " MB." << std::endl;
}

} // namespace kestrova
