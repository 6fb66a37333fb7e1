#ifndef KESTROVA_CIRCUIT_WORKERMETADATA_H_
#define KESTROVA_CIRCUIT_WORKERMETADATA_H_

#include <cstdint>
#include <iosfwd>

#include "hebase/Device.h"
#include "hebase/utils/SaveableBasic.h"

namespace kestrova {
namespace circuit {

/// One worker of a schedule: its device (type and id; CPU workers are
/// numbered like GPU workers) and the memory limit handed to it. Saved as a
/// 16-byte record: int32 type, int32 id, int64 limit.
class WorkerMetadata : public SaveableBasic
{
public:
  DeviceType deviceType = DEVICE_CPU;
  int32_t deviceId = 0;
  int64_t memoryLimit = 0;

  WorkerMetadata() = default;
  WorkerMetadata(DeviceType deviceType, int deviceId, int64_t memoryLimit)
      : deviceType(deviceType), deviceId(deviceId), memoryLimit(memoryLimit)
  {
  }

  /// The worker's device.
  Device getDevice() const { return Device(deviceType, deviceId); }

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  bool operator==(const WorkerMetadata& o) const
  {
    return deviceType == o.deviceType && deviceId == o.deviceId &&
           memoryLimit == o.memoryLimit;
  }
  bool operator!=(const WorkerMetadata& o) const { return !(*this == o); }
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_WORKERMETADATA_H_
