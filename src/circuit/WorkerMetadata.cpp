/*
 * Writes and reads a fixed 16-byte worker record; save and load must keep the same order and
 * widths.
 */
#include "circuit/WorkerMetadata.h"

#include <istream>
#include <ostream>

#include "hebase/utils/BinIoUtils.h"

namespace kestrova {
namespace circuit {

std::streamoff WorkerMetadata::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, deviceType);
  BinIoUtils::writeInt32(out, deviceId);
  BinIoUtils::writeInt64(out, memoryLimit);
  return 16;
}

std::streamoff WorkerMetadata::load(std::istream& in)
{
  DeviceType t = static_cast<DeviceType>(BinIoUtils::readInt32(in));
  int32_t id = BinIoUtils::readInt32(in);
  int64_t limit = BinIoUtils::readInt64(in);
  // Assigned only after the three reads, so a read that throws changes no member.
  deviceType = t;
  deviceId = id;
  memoryLimit = limit;
  return 16;
}

} // namespace circuit
} // namespace kestrova
