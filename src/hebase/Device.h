#ifndef KESTROVA_HEBASE_DEVICE_H_
#define KESTROVA_HEBASE_DEVICE_H_

#include <cstdint>
#include <string>
#include <utility>

#include "hebase/utils/EnumRange.h"

namespace kestrova {

/// The kind of a device holding data: the CPU or a GPU.
enum DeviceType : int32_t
{
  DEVICE_CPU = 0,
  DEVICE_GPU = 1
};

/// Every DeviceType: what the readers of saved contexts and profiles accept,
/// and what the operations that move data or set a default device accept.
inline constexpr EnumRange<DeviceType> DEVICE_TYPE_RANGE("DeviceType",
                                                         DEVICE_CPU, DEVICE_GPU);

/// One device: its type (first) and its id (second). A plain value that
/// converts to and from a (type, id) pair and compares as a pair.
class Device : public std::pair<DeviceType, int32_t>
{
public:
  /// Devices of one type are numbered 0, 1, 2 ...: one per worker of a
  /// circuit run at most, and a run has at most this many workers.
  static constexpr int32_t MAX_DEVICES_OF_A_TYPE = 1000;

  /// deviceId when it names a device (0 to MAX_DEVICES_OF_A_TYPE - 1);
  /// otherwise std::invalid_argument "<where>: the device id <id> is out of
  /// range (expected 0 to 999)". Checked where a device id enters: the
  /// default devices of contexts and encoders, the moves of tiles, loads.
  static int32_t checkId(long long deviceId, const std::string& where);

  Device() : std::pair<DeviceType, int32_t>(DEVICE_CPU, 0)
  {
  }

  Device(DeviceType type, int32_t id) : std::pair<DeviceType, int32_t>(type, id)
  {
  }

  Device(const std::pair<DeviceType, int32_t>& p)
      : std::pair<DeviceType, int32_t>(p)
  {
  }

  DeviceType getType() const
  {
    return first;
  }

  int32_t getId() const
  {
    return second;
  }

  /// "CPU" for DEVICE_CPU and "GPU" for any other type, immediately followed
  /// by the id in decimal (for example CPU0, GPU1).
  std::string toString() const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_DEVICE_H_
