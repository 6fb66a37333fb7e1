/*
 * Runs one worker's list of circuit nodes, either on the calling thread or, in a multi-process
 * run, with each GPU worker in a forked process. Control enters at start, which picks the path;
 * all paths end in execute, the loop that waits for a node's inputs and runs it. Multi-process
 * workers first initialise the communicator, exchange start-up pings and replace the runner's
 * context with a loaded one, in that order. Counters, stop flag, errors and context live in the
 * shared Runner, so threads of one process see each other's progress and failures through it.
 */
#include "circuit/Worker.h"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "circuit/CtxtCacheMem.h"
#include "circuit/MultiGpuUtils.h"
#include "circuit/Node.h"
#include "circuit/Runner.h"
#include "circuit/WorkerCommunicator.h"
#include "circuit/WorkerMetadata.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/CTileTensor.h"
#include "rlwe/Threads.h"

namespace kestrova {
namespace circuit {

namespace {

// Warm-up passes, each followed by a barrier.
constexpr int NUM_WARMUPS = 10;
// The value encrypted into every slot of a warm-up tile.
constexpr double WARMUP_VALUE = 3.14;

// Turns a missing communicator into a clear error instead of a null dereference; the returned
// reference stays owned elsewhere.
WorkerCommunicator& communicatorOf(const Runner& runner)
{
  WorkerCommunicator* c = runner.getWorkerCommunicator();
  if (c == nullptr)
    throw std::runtime_error(
        "Worker - the run has no worker communicator (not a multi-process run)");
  return *c;
}

} // namespace

// The node list is held by reference, so the caller's vector must outlive the worker.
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
  if (!multiProcess) {
    execute(nodes);
    return;
  }
  if (device.getType() == DEVICE_CPU) {
    runCpuWorker();
    return;
  }
  // True in the forked child, false in the parent once the child is done, so only the parent
  // reaches the count below.
  if (MultiGpuUtils::forkAndWaitForChild(&runner->getStopFlag(),
                                         "the process of worker " + device.toString())) {
    // The worker process: nothing of the parent's state is unwound here.
    MultiGpuUtils::runChildPart([this] { runGpuWorker(); });
  }
  // The child reported its part done; the parent sees no progress of it, so
  // its nodes count at once.
  runner->getNumComputedNodes() += nodes.size();
}

void Worker::execute(const std::vector<std::shared_ptr<Node>>& list)
{
  KestrovaTimer timer("worker::execute");
  // The loop reads list[0] before any bounds check, so an empty list has to leave here.
  if (list.empty())
    return;
  // The run's tiles are bootstrapped only by its bootstrap nodes. Only this
  // thread (and the loops it starts) stops bootstrapping automatically: the
  // context, which other threads may be computing with, is not changed.
  const HeContext::AutomaticBootstrappingPause noAutomaticBootstrapping;
  // A CPU worker waiting for inputs lends its thread to the other workers'
  // loops, and takes it back before it computes (or leaves).
  struct Lent
  {
    bool lent = false;
    void set(bool waiting)
    {
      if (waiting != lent) {
        if (waiting)
          rlwe::detail::BudgetSlots::lend();
        else
          rlwe::detail::BudgetSlots::reclaim();
        lent = waiting;
      }
    }
    // Reclaims the lent thread on every exit, including a raised stop flag or an exception from a
    // node.
    ~Lent() { set(false); }
  } lent;
  const bool lends = device.getType() == DEVICE_CPU && runner->getWorkersLendThreads();
  size_t i = 0;
  // The flag is read once per pass, so a node already executing finishes before the worker stops.
  while (!runner->isStopped()) {
    const std::shared_ptr<Node>& node = list[i];
    if (node->getState() == Node::READY) {
      // Kept from an earlier run (or the pre-run): its consumers were
      // notified then.
      ++runner->getNumComputedNodes();
    } else if (node->getNumPendingInputs() != 0) {
      if (lends)
        lent.set(true);
      ++runner->getNumIdleWorkers();
      std::this_thread::sleep_for(std::chrono::microseconds(INPUT_WAIT_MICROS));
      --runner->getNumIdleWorkers();
      // The index stays put: a waiting node holds back all later nodes of this list, even those
      // whose inputs are ready.
      continue;
    } else {
      lent.set(false);
      ++runner->getNumExecutingWorkers();
      node->markStartedExecuting();
      try {
        node->execute();
      } catch (...) {
        // A failed node leaves the executing count but is neither marked finished nor counted as
        // computed.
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

// ----- Runs over several processes -----

void Worker::barrier() const
{
  // Sending comes first because workers that all waited first would block each other. With 3
  // workers, each sends 2 pings and takes 2.
  const WorkerCommunicator& comm = communicatorOf(*runner);
  comm.sendPingToAllOthers();
  comm.waitForOthersToPing();
}

void Worker::runCpuWorker()
{
  const Device& dti = device;
  always_assert(dti.getId() == 0);
  WorkerCommunicator& comm = communicatorOf(*runner);
  // Must precede any ping: it sets the sender id and creates the early-ping counters that the wait
  // reads.
  comm.finishInitForProcess(device);
  // Pairs with the single ping each GPU worker sends to CPU 0 right after its own initialisation.
  comm.waitForOthersToPing();
  switchToNonMockupContext();
  for (const std::shared_ptr<Node>& node : nodes) {
    const std::string type = node->getGateListName();
    always_assert(type == "OUTPUT" || type == "FROM_WORKER");
  }
  execute(nodes);
  printDuration();
}

void Worker::runGpuWorker()
{
  WorkerCommunicator& comm = communicatorOf(*runner);
  comm.finishInitForProcess(device);
  comm.sendPing(Device(DEVICE_CPU, 0));
  switchToNonMockupContext();
  // Three lists on three threads, so a node waiting for a transfer does not hold up computation.
  // Order is kept within a list only; across lists, the pending-input counts decide.
  std::vector<std::shared_ptr<Node>> others, toWorker, fromWorker;
  for (const std::shared_ptr<Node>& node : nodes) {
    const std::string type = node->getGateListName();
    always_assert(type != "OUTPUT");
    if (type == "TO_WORKER")
      toWorker.push_back(node);
    else if (type == "FROM_WORKER")
      fromWorker.push_back(node);
    else
      others.push_back(node);
  }
  // The first error stops the other two parts; all are joined, then it is
  // rethrown.
  std::vector<std::thread> threads;
  try {
    for (const auto* part : {&others, &toWorker, &fromWorker})
      threads.push_back(ParallelUtils::startThread(
          "a thread of the process of worker " + device.toString(), [this, part] {
            try {
              execute(*part);
            } catch (...) {
              runner->reportWorkerError(std::current_exception());
            }
          }));
  } catch (...) {
    runner->reportWorkerError(std::current_exception());
  }
  // Also reached when starting a thread failed: those already started must be joined, since
  // destroying a joinable thread terminates the process.
  for (std::thread& t : threads)
    t.join();
  runner->rethrowWorkerError();
  printDuration();
}

void Worker::switchToNonMockupContext()
{
  always_assert(runner->getNonMockupContext() != nullptr);
  // The device settings go onto a clone, leaving the runner's non-mockup context unchanged.
  nonMockupContext = runner->getNonMockupContext()->clone();
  if (device.getType() == DEVICE_GPU) {
    always_assert(nonMockupContext->getTraits().supportsGpu());
    nonMockupContext->setCudaDeviceId(device.getId());
    nonMockupContext->setAlwaysSyncMovingToGpu(true);
  } else {
    nonMockupContext->setCudaDeviceId(std::nullopt);
  }
  // Read before switchHeContext replaces the runner's context, because the context, constants and
  // input files are all named by the earlier context's id.
  const int id = runner->getHeContext().getContextId();
  nonMockupContext->loadFromFile(MultiGpuUtils::getContextFileName(id));
  {
    CtxtCacheMem cache(*nonMockupContext);
    cache.loadFromFile(MultiGpuUtils::getConstantsFileName(id));
    // The runner changes context before taking the constants, which were loaded for the new one;
    // the cache is released at the end of this block.
    runner->switchHeContext(*nonMockupContext);
    runner->fillFromCache(cache);
  }
  barrier();
  // With the barrier above, each process passes 1 + 10 = 11 barriers; a process with a different
  // count would leave its peers waiting.
  for (int i = 0; i < NUM_WARMUPS; ++i) {
    warmup();
    barrier();
  }
  runner->getHeContext().cudaDeviceSynchronize();
  // The clock starts after pending device work has drained, so warm-up is excluded, while loading
  // the input below is included.
  workStartTime = Node::Timestamps::now();
  CTileTensor input(*nonMockupContext);
  input.loadFromFile(MultiGpuUtils::getInputFileName(id));
  runner->setInputs("input", input, device);
}

void Worker::warmup() const
{
  // This is the loaded context only after switchHeContext, so warmup must not run earlier.
  const HeContext& he = runner->getHeContext();
  const WorkerCommunicator& comm = communicatorOf(*runner);
  Encoder encoder(he);
  CTile c(he);
  encoder.encodeEncrypt(
      c, std::vector<double>(static_cast<size_t>(he.slotCount()), WARMUP_VALUE),
      -1);
  // Synchronising after each step makes one device operation complete before the next begins.
  he.cudaDeviceSynchronize();
  c.toDevice(device.getType(), device.getId());
  he.cudaDeviceSynchronize();
  c.toDevice(DEVICE_CPU, 0);
  he.cudaDeviceSynchronize();
  comm.sendTileToAllOthers(c);
  std::shared_ptr<Tile> received;
  comm.recvTileFromAllOthers(he, received);
  he.cudaDeviceSynchronize();
  // Stays null when there is no other worker, as the receive loop then has nobody to visit.
  if (received) {
    received->toDevice(device.getType(), device.getId());
    he.cudaDeviceSynchronize();
    received->toDevice(DEVICE_CPU, 0);
    he.cudaDeviceSynchronize();
  }
}

void Worker::printDuration() const
{
  // Waits for outstanding device work so that it counts towards the printed time.
  runner->getHeContext().cudaDeviceSynchronize();
  std::cout << "Worker " << (device.getType() != DEVICE_CPU ? "GPU" : "CPU")
            << device.getId() << " duration (ms): "
            << (Node::Timestamps::now() - workStartTime) / 1000000 << std::endl;
}

} // namespace circuit
} // namespace kestrova
