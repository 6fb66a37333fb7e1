#ifndef KESTROVA_CIRCUIT_DEVICEPRESERVINGRECORDEDSCHEDULER_H_
#define KESTROVA_CIRCUIT_DEVICEPRESERVINGRECORDEDSCHEDULER_H_

#include "circuit/AbstractScheduler.h"

namespace kestrova {
namespace circuit {

/// Puts every node on the worker of the device it was recorded for (the
/// last worker of that device), in the circuit's topological order. In GPU
/// memory mode the plaintext inputs whose values are in the complex form go
/// to their worker's pre-run list instead, and keep their outputs, so that
/// they are encoded once, before the first run.
class DevicePreservingRecordedScheduler : public AbstractScheduler
{
public:
  explicit DevicePreservingRecordedScheduler(bool gpuMemMode)
      : gpuMemMode(gpuMemMode)
  {
  }
  void computeSchedule(Schedule& schedule) override;

private:
  const bool gpuMemMode;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_DEVICEPRESERVINGRECORDEDSCHEDULER_H_
