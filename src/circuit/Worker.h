#ifndef KESTROVA_CIRCUIT_WORKER_H_
#define KESTROVA_CIRCUIT_WORKER_H_

#include <memory>
#include <vector>

#include "hebase/Device.h"
#include "hebase/utils/Printable.h"

namespace kestrova {
namespace circuit {

class Node;
class Runner;
class WorkerMetadata;

/// Executes one list of circuit nodes, strictly in order, on one thread of
/// a run: it waits (1 ms sleeps, counted as idle) until a node's pending
/// inputs reach 0 and executes it. A node that is already READY when its
/// turn comes (it kept its output from an earlier run or the pre-run) is
/// counted and not executed again. The worker ends when its list is done or
/// the runner's stop flag is raised.
class Worker : public Printable
{
public:
  Worker(Runner* runner,
         const WorkerMetadata& metadata,
         const std::vector<std::shared_ptr<Node>>& nodes,
         bool multiProcess);
  ~Worker() override;

  /// Writes nothing.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The body of the worker's thread; multi-process runs are refused.
  void start();

  /// Executes the list in order.
  void execute(const std::vector<std::shared_ptr<Node>>& list);

  const Device& getDevice() const { return device; }

private:
  Runner* runner;
  Device device;
  const std::vector<std::shared_ptr<Node>>& nodes;
  bool multiProcess;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_WORKER_H_
