#include "circuit/Worker.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "circuit/Node.h"
#include "circuit/Runner.h"
#include "circuit/WorkerMetadata.h"
#include "hebase/KestrovaTimer.h"

namespace kestrova {
namespace circuit {

Worker::Worker(Runner* runner,
               const WorkerMetadata& metadata,
               const std::vector<std::shared_ptr<Node>>& nodes,
               bool multiProcess)
    : runner(runner),
      device(metadata.getDevice()),
      nodes(nodes),
      multiProcess(multiProcess)
{
}

Worker::~Worker() = default;

void Worker::debugPrint(const std::string&, Verbosity, std::ostream&) const {}

void Worker::start()
{
  if (multiProcess)
    throw std::runtime_error(
        "Worker::start - runs over several worker processes are not "
        "supported");
  execute(nodes);
}

void Worker::execute(const std::vector<std::shared_ptr<Node>>& list)
{
  KestrovaTimer timer("worker::execute");
  if (list.empty())
    return;
  size_t i = 0;
  while (!runner->isStopped()) {
    const std::shared_ptr<Node>& node = list[i];
    if (node->getState() == Node::READY) {
      // Kept from an earlier run (or the pre-run): its consumers were
      // notified then.
      ++runner->getNumComputedNodes();
    } else if (node->getNumPendingInputs() != 0) {
      ++runner->getNumIdleWorkers();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --runner->getNumIdleWorkers();
      continue;
    } else {
      ++runner->getNumExecutingWorkers();
      node->markStartedExecuting();
      try {
        node->execute();
      } catch (...) {
        --runner->getNumExecutingWorkers();
        throw;
      }
      node->markFinishedExecuting();
      --runner->getNumExecutingWorkers();
      ++runner->getNumComputedNodes();
    }
    if (++i == list.size())
      return;
  }
}

} // namespace circuit
} // namespace kestrova
