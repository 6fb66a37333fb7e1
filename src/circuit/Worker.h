#ifndef KESTROVA_CIRCUIT_WORKER_H_
#define KESTROVA_CIRCUIT_WORKER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "hebase/Device.h"
#include "hebase/utils/Printable.h"

namespace kestrova {

class HeContext;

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
///
/// In a run over several GPUs (multiProcess) the CPU worker stays in the
/// runner's process and each GPU worker forks a process of its own; both
/// switch to a real context loaded from the exchange files, warm up in step
/// with the other processes and then execute. A worker process reports to
/// the runner's process whether it did its part, or its error
/// (MultiGpuUtils::runChildPart); a process that ends without having done
/// its part, whatever its exit status, ends the run at once with an error
/// that names it ("Error in child process: the process of worker GPU0 ...").
/// A thread or process that cannot start is an error that names it ("Could
/// not start the thread of worker CPU0 of a circuit run: ...").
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

  /// The body of the worker's thread.
  void start();

  /// Executes the list in order.
  void execute(const std::vector<std::shared_ptr<Node>>& list);

  /// The CPU worker's part of a run over several processes.
  void runCpuWorker();
  /// The body of a GPU worker process.
  void runGpuWorker();
  /// Moves the worker, and the runner in its process, onto a clone of the
  /// runner's non-mockup context loaded from the context file; loads the
  /// constants and the input; warms up ten times in step with the others.
  void switchToNonMockupContext();
  /// One pass of device moves and the tile exchange with every other worker.
  void warmup() const;
  /// "Worker CPU0 duration (ms): <ms since the preparation ended>".
  void printDuration() const;

  const Device& getDevice() const { return device; }

  /// How long a worker sleeps between two checks of a node's inputs, in
  /// microseconds: a node that waits for another worker's output starts up
  /// to this late after the output is ready.
  static constexpr int64_t INPUT_WAIT_MICROS = 1000;

private:
  /// All workers meet: a ping to every other worker, one from each.
  void barrier() const;

  Runner* runner;
  Device device;
  const std::vector<std::shared_ptr<Node>>& nodes;
  bool multiProcess;
  std::shared_ptr<HeContext> nonMockupContext;
  int64_t workStartTime = 0;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_WORKER_H_
