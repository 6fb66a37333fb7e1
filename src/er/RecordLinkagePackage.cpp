/*
 * Turns a map from encrypted points to sets of record indices, together with a rule, into a byte
 * stream and back. Saving checks the whole map first and writes afterwards; loading fills a
 * separate map and rule and puts them in place once everything has been accepted. Both directions
 * share the same checks on counts and indices and must keep the same order: entry count, entries,
 * rule. Errors gain their context on the way out, as each level catches and rethrows with its own
 * prefix.
 */
#include "er/RecordLinkagePackage.h"

#include <cstdint>
#include <exception>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {
namespace er {

namespace {

const std::string LOAD = "RecordLinkagePackage::load - ";

// A count of the stream, refused (naming what it counts) unless it lies in
// 0 .. RecordLinkagePackage::MAX_COUNT.
// A count (of entries or of the indices of one entry), refused (naming what
// it counts) unless it lies in 0 .. RecordLinkagePackage::MAX_COUNT: the
// check of load, and of save on what the package holds.
int64_t checkedCount(int64_t count, const std::string& what)
{
  // Both ends are accepted: 0 passes, and so does MAX_COUNT itself (268435456), while 268435457 is
  // refused. The parameter is 64 bits wide so that a container's size is tested before it is
  // narrowed to the 32 bits of the stream.
  if (count < 0 || count > RecordLinkagePackage::MAX_COUNT)
    throw std::runtime_error(what + " " + std::to_string(count) + " is outside 0 to " +
                             std::to_string(RecordLinkagePackage::MAX_COUNT));
  return count;
}

int32_t readBoundedCount(std::istream& in, const std::string& what)
{
  // The cast loses nothing, since a count that passes is at most 2^28.
  return static_cast<int32_t>(checkedCount(BinIoUtils::readInt32(in), what));
}

// A record index, refused unless it lies in 0 .. MAX_RECORDS - 1.
void checkRecordIndex(int index)
{
  // The upper end is exclusive here, unlike for counts: the largest index accepted is 268435455.
  if (index < 0 || index >= RecordLinkagePackage::MAX_RECORDS)
    throw std::runtime_error("record index " + std::to_string(index) + " is outside 0 to " +
                             std::to_string(RecordLinkagePackage::MAX_RECORDS - 1) +
                             ", the records a party may hold");
}

} // namespace

RecordLinkagePackage::RecordLinkagePackage(const RecordLinkageRule& r) : rule(r) {}

RecordLinkagePackage::~RecordLinkagePackage() = default;

std::streamoff RecordLinkagePackage::save(std::ostream& out) const
{
  TimerSectionGuard timer("RecordLinkagePackage::save");
  // The map can be changed through getPointToRecords: what load would refuse
  // is refused before anything is written.
  try {
    checkedCount(static_cast<int64_t>(pointToRecords.size()), "the entry count");
    int64_t e = 0;
    for (const auto& entry : pointToRecords) {
      // The inner handler adds the entry's position and the outer one the method name, so a bad
      // index in the third of five entries is reported as entry 2 of 5.
      try {
        checkedCount(static_cast<int64_t>(entry.second.size()), "the index count");
        for (int index : entry.second)
          checkRecordIndex(index);
      } catch (const std::exception& ex) {
        throw std::runtime_error("entry " + std::to_string(e) + " of " +
                                 std::to_string(pointToRecords.size()) + ": " + ex.what());
      }
      ++e;
    }
  } catch (const std::exception& ex) {
    throw std::runtime_error("RecordLinkagePackage::save - " + std::string(ex.what()));
  }
  // Starts with the 4 bytes of the entry count. An entry with 3 indices then adds the size of its
  // point plus 4 + 4 * 3 = 16.
  std::streamoff written = 4;
  BinIoUtils::writeInt32(out, static_cast<int32_t>(pointToRecords.size()));
  for (const auto& entry : pointToRecords) {
    written += entry.first.save(out);
    BinIoUtils::writeInt32(out, static_cast<int32_t>(entry.second.size()));
    for (int index : entry.second)
      BinIoUtils::writeInt32(out, index);
    written += 4 + 4 * static_cast<std::streamoff>(entry.second.size());
  }
  written += rule.save(out);
  return written;
}

std::streamoff RecordLinkagePackage::load(std::istream& in)
{
  TimerSectionGuard timer("RecordLinkagePackage::load");
  int32_t numEntries;
  try {
    numEntries = readBoundedCount(in, "the entry count");
  } catch (const std::exception& ex) {
    throw std::runtime_error(LOAD + ex.what());
  }
  std::streamoff read = 4;
  // Entries collect in a local map, so an exception halfway leaves pointToRecords as it was.
  PointToRecords loaded;
  for (int32_t e = 0; e < numEntries; ++e) {
    try {
      SerializedPoint point;
      read += point.load(in);
      const int32_t numIndices = readBoundedCount(in, "the index count");
      std::set<int> indices;
      for (int32_t k = 0; k < numIndices; ++k) {
        const int32_t index = BinIoUtils::readInt32(in);
        checkRecordIndex(index);
        indices.insert(index);
      }
      // Counts numIndices and not indices.size(), because a repeated index collapses in the set
      // but still took its 4 bytes: 5, 5, 7 stores two indices and adds 4 + 12 = 16.
      read += 4 + 4 * static_cast<std::streamoff>(numIndices);
      loaded[point] = std::move(indices);
    } catch (const std::exception& ex) {
      throw std::runtime_error(LOAD + "entry " + std::to_string(e) + " of " +
                               std::to_string(numEntries) + ": " + ex.what());
    }
  }
  // A copy is loaded because the class has no default constructor and a refused stream must not
  // touch the member.
  RecordLinkageRule loadedRule(rule);
  try {
    read += loadedRule.load(in);
  } catch (const std::exception& ex) {
    throw std::runtime_error(LOAD + "the rule: " + ex.what());
  }
  rule = loadedRule;
  pointToRecords.swap(loaded);
  return read;
}

void RecordLinkagePackage::debugPrint(const std::string& title,
                                      Verbosity verbosity,
                                      std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  rule.debugPrint("Current Rule", verbosity, out);
  out << "Point-to-Records map [size= " << pointToRecords.size() << "]:" << std::endl;
  if (verbosity < VERBOSITY_REGULAR)
    return;
  for (const auto& entry : pointToRecords) {
    entry.first.debugPrint("\t{Point", verbosity, out);
    out << "\tRecords: ";
    bool first = true;
    for (int index : entry.second) {
      if (!first)
        out << ", ";
      out << index;
      first = false;
    }
    out << "}" << std::endl;
  }
  out << std::endl;
}

bool operator==(const RecordLinkagePackage& a, const RecordLinkagePackage& b)
{
  return a.pointToRecords == b.pointToRecords && a.rule == b.rule;
}

bool operator!=(const RecordLinkagePackage& a, const RecordLinkagePackage& b)
{
  return !(a == b);
}

} // namespace er
} // namespace kestrova
