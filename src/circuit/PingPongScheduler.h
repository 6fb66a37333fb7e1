#ifndef KESTROVA_CIRCUIT_PINGPONGSCHEDULER_H_
#define KESTROVA_CIRCUIT_PINGPONGSCHEDULER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "circuit/AbstractScheduler.h"
#include "hebase/Device.h"

namespace kestrova {
namespace circuit {

class Node;

/// The "ping_pong" scheduler, the one that places nodes on several GPUs.
/// With workers (GPU 0), (GPU 1), (CPU 0) it hands blocks of ten nodes (in
/// topological order) to the two GPUs in turn, starting with GPU 1, keeps
/// every OUTPUT node on the CPU worker, and wherever a node reads a value
/// made on another device it splices a transfer chain into the circuit and
/// the lists: TO_DEVICE (CPU), TO_WORKER on the producer's worker,
/// FROM_WORKER and (unless the consumer is an OUTPUT node) TO_DEVICE (its
/// GPU) on the consumer's worker. Transfer nodes take the ids after the
/// largest node id. A SELECTOR node at a block boundary keeps the block
/// going. With fewer than two GPU workers every node runs on worker 0.
///
/// Prints one line per placed node and per transfer on standard output.
class PingPongScheduler : public AbstractScheduler
{
public:
  PingPongScheduler() = default;

  bool supportsMultipleGpus() const override { return true; }
  void computeSchedule(Schedule& schedule) override;

  /// Device pair to worker index (the first worker of a pair wins).
  void initWorkersMapping(const Schedule& schedule);
  /// Every node on worker 0, in topological order.
  void computeSimpleSchedule(Schedule& schedule);
  /// Places a node on the worker of (type, id), splicing transfers for its
  /// inputs made elsewhere.
  void assignNode(Schedule& schedule,
                  const std::shared_ptr<Node>& node,
                  DeviceType type,
                  int deviceId,
                  uint64_t& maxId) const;
  /// Splices one transfer chain from producer to consumer.
  void addTransferNodes(Schedule& schedule,
                        const std::shared_ptr<Node>& producer,
                        const std::shared_ptr<Node>& consumer,
                        uint64_t& maxId) const;

  const std::map<std::pair<DeviceType, int>, int>& getWorkersMapping() const
  {
    return workersMapping;
  }

private:
  std::map<std::pair<DeviceType, int>, int> workersMapping;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_PINGPONGSCHEDULER_H_
