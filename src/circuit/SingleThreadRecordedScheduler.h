#ifndef KESTROVA_CIRCUIT_SINGLETHREADRECORDEDSCHEDULER_H_
#define KESTROVA_CIRCUIT_SINGLETHREADRECORDEDSCHEDULER_H_

#include "circuit/AbstractScheduler.h"

namespace kestrova {
namespace circuit {

/// Puts every node on worker 0, in the circuit's topological order.
class SingleThreadRecordedScheduler : public AbstractScheduler
{
public:
  SingleThreadRecordedScheduler() = default;
  void computeSchedule(Schedule& schedule) override;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_SINGLETHREADRECORDEDSCHEDULER_H_
