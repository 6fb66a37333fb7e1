#ifndef KESTROVA_AI_IMPL_RECORDIO_H_
#define KESTROVA_AI_IMPL_RECORDIO_H_

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/utils/BinIoUtils.h"

namespace kestrova {
namespace recordio {

/// Reads a count (at most max) and that many records (each with T::load) into
/// a new list; the caller's lists are not touched. A count above max throws
/// the bounded count reader's std::runtime_error ("BinIoUtils::readSizeTChecked()
/// failed: the loaded value (<count>) is larger than the specified maximum
/// (<max>).") followed by " (<where>: the number of <what>)", before any
/// record is read. Records are allocated as they are read, so a stream that
/// claims many and holds few costs little.
template <class T>
std::vector<T> readRecords(std::istream& in, size_t max, const std::string& where,
                           const std::string& what)
{
  uint64_t count = 0;
  try {
    count = BinIoUtils::readSizeTChecked(in, max);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " (" + where + ": the number of " + what + ")");
  }
  std::vector<T> res;
  for (uint64_t i = 0; i < count; ++i) {
    T r;
    r.load(in);
    res.push_back(std::move(r));
  }
  return res;
}

/// Writes the count of list and then each record (T::save); the form
/// readRecords reads.
template <class T>
void writeRecords(std::ostream& out, const std::vector<T>& list)
{
  BinIoUtils::writeUint64(out, list.size());
  for (const T& r : list)
    r.save(out);
}

} // namespace recordio
} // namespace kestrova

#endif // KESTROVA_AI_IMPL_RECORDIO_H_
