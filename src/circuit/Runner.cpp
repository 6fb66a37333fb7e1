#include "circuit/Runner.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "circuit/Circuit.h"
#include "circuit/CtxtCache.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "circuit/SingleThreadRecordedScheduler.h"
#include "circuit/Worker.h"
#include "circuit/WorkerCommunicator.h"
#include "hebase/CTile.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/DirUtils.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {
namespace circuit {

namespace {

// The temporary directory when the library was loaded, which the default
// statistics path names.
const std::string& loadTimeTempDir()
{
  static const std::string dir = getBaseTempDir();
  return dir;
}

// Whether two paths name the same directory as written (no file-system
// lookup: "./a", "a" and "a/" are the same).
bool sameDirectory(const std::string& a, const std::string& b)
{
  auto normal = [](const std::string& p) {
    std::filesystem::path n = std::filesystem::path(p).lexically_normal();
    return n.has_filename() ? n : n.parent_path();
  };
  return normal(a) == normal(b);
}

} // namespace

std::optional<int32_t> Runner::profilingTime;
std::string Runner::timeStatsFile = loadTimeTempDir() + "/circuit_time_stats.out";

namespace {

constexpr int64_t NANOS_PER_SECOND = 1000000000;

// The memory limit of the one worker of a runner built from a circuit.
constexpr int64_t DEFAULT_MEMORY_LIMIT = 1000000000;

} // namespace

Runner::Runner(const HeContext& he, const Schedule& s)
    : heContext(&he), schedule(s)
{
  KestrovaTimer timer("Runner::Runner(schedule)");
  init();
}

Runner::Runner(const HeContext& he, const Circuit& circuit) : heContext(&he)
{
  KestrovaTimer timer("Runner::Runner(circuit)");
  SingleThreadRecordedScheduler scheduler;
  scheduler.compute(schedule, circuit,
                    {WorkerMetadata(DEVICE_CPU, 0, DEFAULT_MEMORY_LIMIT)});
  init();
}

Runner::~Runner() = default;

void Runner::init()
{
  KestrovaTimer timer("Runner::init");
  // Nothing is written here: the temporary directory is made only when the
  // statistics go into it (runAssignments).
  always_assert(schedule.circuit.isCircuitReady());
  for (const std::shared_ptr<Node>& node : schedule.circuit.getNodes())
    node->prepareForCircuitRun(*this);
  nodeAssignments =
      schedule.convertAssignmentsToPNode(schedule.workerAssignments);
  preRunNodeAssignments =
      schedule.convertAssignmentsToPNode(schedule.preRunAssignments);
  // The pre-run executes once; every run reads what its nodes produced, so
  // they keep their outputs whoever filled the schedule.
  for (const auto& list : preRunNodeAssignments)
    for (const std::shared_ptr<Node>& node : list)
      node->setKeepOutput(true);
  verifyListsComplete();
}

namespace {

// Refuses lists that can never finish: every node must be able to run once
// the nodes of `done` are ready, following its inputs and the order of its
// own list (a worker never overtakes). `what` names the lists.
void verifyListsCanFinish(const std::vector<std::vector<std::shared_ptr<Node>>>& lists,
                          const std::set<uint64_t>& done,
                          const std::string& what)
{
  std::unordered_map<uint64_t, int> pending;
  std::unordered_map<uint64_t, std::vector<uint64_t>> waiters;
  std::vector<uint64_t> ready;
  for (const auto& list : lists) {
    for (size_t i = 0; i < list.size(); ++i) {
      const Node& node = *list[i];
      int count = i > 0 ? 1 : 0;
      if (i > 0)
        waiters[list[i - 1]->getId()].push_back(node.getId());
      for (uint64_t in : node.getInputIds()) {
        if (done.count(in))
          continue;
        ++count;
        waiters[in].push_back(node.getId());
      }
      pending[node.getId()] = count;
      if (count == 0)
        ready.push_back(node.getId());
    }
  }
  size_t finished = 0;
  while (!ready.empty()) {
    uint64_t id = ready.back();
    ready.pop_back();
    ++finished;
    auto it = waiters.find(id);
    if (it == waiters.end())
      continue;
    for (uint64_t w : it->second)
      if (--pending[w] == 0)
        ready.push_back(w);
  }
  if (finished == pending.size())
    return;
  for (const auto& list : lists)
    for (const std::shared_ptr<Node>& node : list)
      if (pending[node->getId()] > 0)
        throw std::runtime_error(
            "Runner::init - node " + std::to_string(node->getId()) + " (" +
            node->getGateListName() + ") of the " + what +
            " lists can never run: it waits, through its inputs and the order "
            "of the lists, for itself or for a node the " + what +
            " does not execute.");
}

} // namespace

void Runner::verifyListsComplete() const
{
  std::set<uint64_t> listed;
  for (const auto* lists : {&nodeAssignments, &preRunNodeAssignments})
    for (const auto& list : *lists)
      for (const std::shared_ptr<Node>& node : list)
        listed.insert(node->getId());
  for (const auto* lists : {&nodeAssignments, &preRunNodeAssignments})
    for (const auto& list : *lists)
      for (const std::shared_ptr<Node>& node : list)
        for (uint64_t in : node->getInputIds())
          if (!listed.count(in))
            throw std::runtime_error(
                "Runner::init - node " + std::to_string(node->getId()) + " (" +
                node->getGateListName() + ") reads node " + std::to_string(in) +
                ", which no run or pre-run list of the schedule holds.");
  // The pre-run runs first, on its own; the run then finds its nodes ready.
  verifyListsCanFinish(preRunNodeAssignments, {}, "pre-run");
  std::set<uint64_t> preRun;
  for (const auto& list : preRunNodeAssignments)
    for (const std::shared_ptr<Node>& node : list)
      preRun.insert(node->getId());
  verifyListsCanFinish(nodeAssignments, preRun, "run");
}

// ----- Values -----

void Runner::fillUnlabeledData(const CtxtCache& cache)
{
  KestrovaTimer timer("Runner::fillUnlabeledData");
  CtxtCache& c = const_cast<CtxtCache&>(cache);
  for (uint64_t id : cache.getCtxtIdsInMemory()) {
    std::shared_ptr<CTile> tile;
    c.getCtxtById(tile, id);
    std::shared_ptr<Node> node = schedule.circuit.getNodeById(id);
    dynamic_cast<InputCtxtNode&>(*node).initOutput(tile);
    // The cache's ciphertext serves every run: consumers copy it, never take
    // it over.
    node->setKeepOutput(true);
  }
}

std::shared_ptr<CTile> Runner::getCTileByLabel(const std::string& label) const
{
  return schedule.circuit.getCTileByLabel(label);
}

void Runner::getCTileTensorByLabel(const std::string& label,
                                   CTileTensor& target) const
{
  schedule.circuit.getCTileTensorByLabel(label, target);
}

void Runner::setByLabelCopy(const std::string& label, const CTile& tile)
{
  schedule.circuit.setByLabelCopy(label, tile, std::nullopt);
}

void Runner::setByLabelCopy(const std::string& label,
                            const CTileTensor& tensor,
                            const std::optional<Device>& device)
{
  schedule.circuit.setByLabelCopy(label, tensor, device);
}

void Runner::clearAfterRun()
{
  for (const std::shared_ptr<Node>& node : schedule.circuit.getNodes())
    node->clearAfterCircuitRun();
}

// ----- Running -----

void Runner::preRun()
{
  if (verbosity > 0)
    std::cout << "Starting circuit pre-run" << std::endl;
  if (!hasPreRun())
    return;
  always_assert(nonMockupContext == nullptr);
  runAssignments(preRunNodeAssignments);
  preRunDone = true;
}

bool Runner::hasPreRun() const
{
  for (const auto& list : preRunNodeAssignments)
    if (!list.empty())
      return true;
  return false;
}

void Runner::run()
{
  KestrovaTimer timer("Runner::run");
  if (verbosity > 0)
    std::cout << "Starting circuit run" << std::endl;
  // Without it, the nodes that read pre-run results would wait for ever.
  if (!preRunDone && hasPreRun())
    throw std::runtime_error(
        "Runner::run - the schedule has pre-run nodes: call preRun() before "
        "the first run.");
  runAssignments(nodeAssignments);
}

void Runner::reportWorkerError(std::exception_ptr error)
{
  bool expected = false;
  if (errorKept.compare_exchange_strong(expected, true))
    firstError = error;
  stop();
}

void Runner::rethrowWorkerError() const
{
  if (errorKept.load() && firstError)
    std::rethrow_exception(firstError);
}

void Runner::switchHeContext(const HeContext& he)
{
  heContext = &he;
  for (const std::shared_ptr<Node>& node : schedule.circuit.getNodes())
    node->prepareForCircuitRun(*this);
}

void Runner::runAssignments(
    const std::vector<std::vector<std::shared_ptr<Node>>>& lists)
{
  // No tile operation bootstraps on its own during a run; the flag comes
  // back on every way out.
  HeContext& ctx = const_cast<HeContext&>(*heContext);
  const bool automaticBs = ctx.getAutomaticBootstrapping();
  if (automaticBs)
    ctx.setAutomaticBootstrapping(false);
  std::exception_ptr error;
  std::vector<std::thread> threads;
  std::unique_ptr<ParallelUtils::ThreadSlots> slots;
  bool multiProcess = false;
  try {
    numNodesToRun = 0;
    for (const auto& list : lists)
      numNodesToRun += list.size();
    numComputedNodes.exchange(0);
    numExecutingWorkers.exchange(0);
    numIdleWorkers.exchange(0);
    Node::Timestamps::startTime().store(Node::Timestamps::now());
    if (verbosity > 0) {
      std::cout << "#Nodes on workers: ";
      PrintUtils::printArray(std::cout, schedule.getNumberOfAssignedNodes());
      std::cout << std::endl;
    }
    stopFlag.exchange(false);
    errorKept.store(false);
    firstError = nullptr;
    runStartTime = Node::Timestamps::now();
    workers.resize(lists.size());
    size_t gpuWorkers = 0;
    for (size_t i = 0; i < lists.size(); ++i)
      if (schedule.workerMetadata.at(i).deviceType == DEVICE_GPU)
        ++gpuWorkers;
    multiProcess = gpuWorkers > 1;
    if (multiProcess) {
      always_assert(workers.size() == (gpuWorkers + 1));
      always_assert(nonMockupContext != nullptr);
      workerCommunicator = std::make_unique<WorkerCommunicator>(
          static_cast<int>(lists.size()), heContext->getContextId(),
          heContext->getEstimatedMeasures());
      workerCommunicator->setStopFlag(&stopFlag);
    } else {
      always_assert(nonMockupContext == nullptr);
    }
    // The CPU workers hold their threads against the library's budget for
    // the run: the loops inside them share what is left, so that workers
    // times threads stay within it.
    slots = std::make_unique<ParallelUtils::ThreadSlots>(lists.size() - gpuWorkers);
    workersLendThreads = slots->getTaken() == static_cast<int>(lists.size() - gpuWorkers);
    for (size_t n = 0; n < lists.size(); ++n) {
      workers[n] = std::make_shared<Worker>(
          this, schedule.workerMetadata.at(n), lists[n], multiProcess);
      std::shared_ptr<Worker> w = workers[n];
      threads.push_back(ParallelUtils::startThread(
          "the thread of worker " + w->getDevice().toString() + " of a circuit run",
          [this, w] {
            try {
              w->start();
            } catch (...) {
              reportWorkerError(std::current_exception());
            }
          }));
    }
    threads.push_back(ParallelUtils::startThread("the time-limit thread of a circuit run",
                                                 [this] { runTimeLimitThread(); }));
    threads.push_back(ParallelUtils::startThread("the progress thread of a circuit run",
                                                 [this] { runProgressThread(); }));
  } catch (...) {
    error = std::current_exception();
    stop();
  }
  for (std::thread& t : threads)
    t.join();
  if (!error && errorKept.load())
    error = firstError;
  if (multiProcess) {
    // Every worker process has ended: the queues go, and the runner computes
    // with its own context again (the CPU worker's clone dies with it).
    workerCommunicator.reset();
    if (heContext != &ctx) {
      try {
        switchHeContext(ctx);
      } catch (...) {
        if (!error)
          error = std::current_exception();
      }
    }
  }
  if (!error) {
    try {
      if (verbosity > 0) {
        std::cout << "Completed execution of " << numNodesToRun << " outputs."
                  << std::endl;
        outputTimeStatsPerOpType(std::cout);
      }
      if (profilingTime.has_value()) {
        if (!timeStatsFile.empty()) {
          // Never through a link at the path (FileUtils::writeFileSafely).
          auto write = [&] {
            FileUtils::writeFileSafely(timeStatsFile,
                                       [&](std::ostream& out) { outputTimeStats(out); });
          };
          // A file directly in the temporary directory gets the directory
          // made for it when missing; any other needs its directory.
          const std::string dir = FileUtils::extractDirectory(timeStatsFile);
          if (sameDirectory(dir, getBaseTempDir()) || sameDirectory(dir, loadTimeTempDir()))
            writeIntoTempDir(dir, write);
          else
            write();
        } else {
          outputTimeStats(std::cout);
        }
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  try {
    if (ctx.getAutomaticBootstrapping() != automaticBs)
      ctx.setAutomaticBootstrapping(automaticBs);
  } catch (...) {
    if (!error)
      error = std::current_exception();
  }
  if (error)
    std::rethrow_exception(error);
}

void Runner::runTimeLimitThread()
{
  for (;;) {
    // Ten 1 ms steps, so that the end of a run is seen at once.
    for (int i = 0; i < 10; ++i) {
      if (stopFlag.load())
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!stopFlag.load() && profilingTime.has_value()) {
      int64_t elapsed = (Node::Timestamps::now() - runStartTime) / NANOS_PER_SECOND;
      if (elapsed > *profilingTime)
        stopFlag.exchange(true);
    }
  }
}

void Runner::runProgressThread()
{
  int64_t lastPrint = 0;
  bool printed = false;
  for (;;) {
    if (stopFlag.load())
      return;
    if (verbosity > 0) {
      int64_t now = Node::Timestamps::now();
      if (!printed || now - lastPrint >= NANOS_PER_SECOND) {
        printProgress();
        lastPrint = now;
        printed = true;
      }
    }
    if (numComputedNodes.load() == numNodesToRun) {
      stopFlag.exchange(true);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Runner::printProgress() const
{
  const uint64_t computed = numComputedNodes.load();
  std::cout << "Computed " << computed << " / " << numNodesToRun
            << " nodes. Workers: " << numExecutingWorkers.load()
            << " executing " << numIdleWorkers.load() << " idle." << std::endl;
  const int64_t e = (Node::Timestamps::now() - runStartTime) / 1000;
  std::cout << "Elapsed time " << KestrovaTimer::getDurationAsString(e, true)
            << std::endl;
  if (computed > 10) {
    double estimate = std::floor(static_cast<double>(e) / computed *
                                     static_cast<double>(numNodesToRun) +
                                 0.5);
    std::cout << "Estimated total "
              << KestrovaTimer::getDurationAsString(
                     static_cast<int64_t>(estimate), true)
              << std::endl;
  }
}

// ----- Statistics -----

void Runner::outputTimeStats(std::ostream& out) const
{
  out << Node::getProfilingCsvHeader() << std::endl;
  for (const std::shared_ptr<Node>& node : schedule.circuit.getNodes())
    out << node->getProfilingCsvData() << std::endl;
}

void Runner::outputTimeStatsPerOpType(std::ostream& out) const
{
  std::map<std::string, uint64_t> totals;
  for (const std::shared_ptr<Node>& node : schedule.circuit.getNodes()) {
    const Node::Timestamps& t = node->getTimestamps();
    totals[node->getGateListName()] +=
        static_cast<uint64_t>((t.finishedExecuting - t.startedExecuting) / 1000);
  }
  out << "Time statistics per operation type:" << std::endl;
  for (const auto& e : totals)
    out << e.first << " " << e.second << std::endl;
}

} // namespace circuit
} // namespace kestrova
