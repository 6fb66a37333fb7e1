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
#include "math/CTileTensor.h"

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
  std::lock_guard<std::mutex> lock(useMutex);
  fillFromCache(cache);
}

void Runner::fillFromCache(const CtxtCache& cache)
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
  std::lock_guard<std::mutex> lock(useMutex);
  return schedule.circuit.getCTileByLabel(label);
}

void Runner::getCTileTensorByLabel(const std::string& label,
                                   CTileTensor& target) const
{
  std::lock_guard<std::mutex> lock(useMutex);
  schedule.circuit.getCTileTensorByLabel(label, target);
}

void Runner::setByLabelCopy(const std::string& label, const CTile& tile)
{
  std::lock_guard<std::mutex> lock(useMutex);
  checkInputContext(label, tile.getHeContext());
  schedule.circuit.setByLabelCopy(label, tile, std::nullopt);
}

void Runner::setByLabelCopy(const std::string& label,
                            const CTileTensor& tensor,
                            const std::optional<Device>& device)
{
  std::lock_guard<std::mutex> lock(useMutex);
  checkInputContext(label, tensor.getHeContext());
  setInputs(label, tensor, device);
}

void Runner::checkInputContext(const std::string& label, const HeContext& he) const
{
  try {
    heContext->validateSameContext(he);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("The input given for the circuit input labelled '" + label +
                                "' is not of the runner's context: " + e.what());
  }
}

void Runner::setInputs(const std::string& label,
                       const CTileTensor& tensor,
                       const std::optional<Device>& device)
{
  schedule.circuit.setByLabelCopy(label, tensor, device);
}

void Runner::clearAfterRun()
{
  std::lock_guard<std::mutex> lock(useMutex);
  clearNodes();
}

void Runner::clearNodes()
{
  for (const std::shared_ptr<Node>& node : schedule.circuit.getNodes())
    node->clearAfterCircuitRun();
}

// ----- Running -----

namespace {

// Refuses, before a run starts, lists with an input ciphertext node that
// holds no tile (a labelled input not set since the last run, or a constant
// the cache did not fill): the node that reads it could not compute. In a
// run over several processes only the lists of this process's (CPU) workers
// are checked: the worker processes take their inputs themselves.
void refuseEmptyInputs(const std::vector<std::vector<std::shared_ptr<Node>>>& lists,
                       const Schedule& schedule,
                       const std::string& where)
{
  const Circuit& circuit = schedule.circuit;
  size_t gpuLists = 0;
  for (size_t i = 0; i < lists.size() && i < schedule.workerMetadata.size(); ++i)
    if (schedule.workerMetadata[i].deviceType == DEVICE_GPU)
      ++gpuLists;
  for (size_t i = 0; i < lists.size(); ++i) {
    if (gpuLists > 1 && i < schedule.workerMetadata.size() &&
        schedule.workerMetadata[i].deviceType == DEVICE_GPU)
      continue;
    for (const std::shared_ptr<Node>& node : lists[i]) {
      if (dynamic_cast<const InputCtxtNode*>(node.get()) == nullptr || node->getOutput() != nullptr)
        continue;
      std::string name = "an unlabeled input (a constant: fill it with fillUnlabeledData)";
      for (const auto& [label, id] : circuit.getLabels())
        if (id == node->getId())
          name = "the input labelled '" + label + "' (set it with setByLabelCopy or the labelled run)";
      throw std::runtime_error(where + " - input node " + std::to_string(node->getId()) + ", " + name +
                               ", holds no ciphertext: every input must be set before each run");
    }
  }
}

// The hook a run calls once it has been called; null unless a test set one.
std::atomic<Runner::RunStartHook>& runStartHook()
{
  static std::atomic<Runner::RunStartHook> hook{nullptr};
  return hook;
}

} // namespace

void Runner::setRunStartHookForTest(RunStartHook hook)
{
  runStartHook().store(hook);
}

void Runner::stop()
{
  // Counted first: a run that resets the flag after this count still sees
  // it, and one that reset it before sees the flag raised below.
  stopRequests.fetch_add(1);
  stopFlag.store(true);
}

uint64_t Runner::enterRun()
{
  const uint64_t stops = stopRequests.load();
  if (RunStartHook hook = runStartHook().load(std::memory_order_relaxed))
    hook(*this);
  return stops;
}

void Runner::preRun()
{
  const uint64_t stops = enterRun();
  std::lock_guard<std::mutex> lock(useMutex);
  if (verbosity > 0)
    std::cout << "Starting circuit pre-run" << std::endl;
  if (!hasPreRun())
    return;
  always_assert(nonMockupContext == nullptr);
  refuseEmptyInputs(preRunNodeAssignments, schedule, "Runner::preRun");
  runLists(preRunNodeAssignments, stops);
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
  const uint64_t stops = enterRun();
  std::lock_guard<std::mutex> lock(useMutex);
  runLocked(stops);
}

void Runner::run(const std::string& inputLabel,
                 const CTileTensor& input,
                 const std::string& outputLabel,
                 CTileTensor& output)
{
  const uint64_t stops = enterRun();
  std::lock_guard<std::mutex> lock(useMutex);
  // An input that does not fit its label is refused before anything changes.
  checkInputContext(inputLabel, input.getHeContext());
  schedule.circuit.validateTensorInput(inputLabel, input);
  // The next run starts clean whichever step fails.
  try {
    setInputs(inputLabel, input, std::nullopt);
    runLocked(stops);
    schedule.circuit.getCTileTensorByLabel(outputLabel, output);
  } catch (...) {
    clearNodes();
    throw;
  }
  clearNodes();
}

void Runner::runLocked(uint64_t stopsAtCall)
{
  KestrovaTimer timer("Runner::run");
  if (verbosity > 0)
    std::cout << "Starting circuit run" << std::endl;
  // Without it, the nodes that read pre-run results would wait for ever.
  if (!preRunDone && hasPreRun())
    throw std::runtime_error(
        "Runner::run - the schedule has pre-run nodes: call preRun() before "
        "the first run.");
  refuseEmptyInputs(nodeAssignments, schedule, "Runner::run");
  runLists(nodeAssignments, stopsAtCall);
}

void Runner::runAssignments(
    const std::vector<std::vector<std::shared_ptr<Node>>>& lists)
{
  const uint64_t stops = enterRun();
  std::lock_guard<std::mutex> lock(useMutex);
  runLists(lists, stops);
}

void Runner::reportWorkerError(std::exception_ptr error)
{
  bool expected = false;
  if (errorKept.compare_exchange_strong(expected, true))
    firstError = error;
  raiseStopFlag();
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

void Runner::runLists(
    const std::vector<std::vector<std::shared_ptr<Node>>>& lists,
    uint64_t stopsAtCall)
{
  // No tile operation of the run bootstraps on its own: the workers pause
  // automatic bootstrapping for their own threads (Worker::execute), never
  // for the context, which other threads may be computing with.
  const HeContext& ctx = *heContext;
  std::exception_ptr error;
  std::vector<std::thread> threads;
  std::unique_ptr<ParallelUtils::ThreadSlots> slots;
  bool multiProcess = false;
  try {
    uint64_t nodesToRun = 0;
    for (const auto& list : lists)
      nodesToRun += list.size();
    numNodesToRun.store(nodesToRun);
    numComputedNodes.exchange(0);
    numExecutingWorkers.exchange(0);
    numIdleWorkers.exchange(0);
    Node::Timestamps::startTime().store(Node::Timestamps::now());
    if (verbosity > 0) {
      std::cout << "#Nodes on workers: ";
      PrintUtils::printArray(std::cout, schedule.getNumberOfAssignedNodes());
      std::cout << std::endl;
    }
    // The flag of an earlier run goes; a stop() since this run was called
    // stays (stop() counts before it raises the flag, so either the count
    // differs here or the flag is raised after this reset).
    stopFlag.store(false);
    if (stopRequests.load() != stopsAtCall)
      raiseStopFlag();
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
    workersLendThreads.store(slots->getTaken() == static_cast<int>(lists.size() - gpuWorkers));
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
    raiseStopFlag();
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
        std::cout << "Completed execution of " << numNodesToRun.load() << " outputs."
                  << std::endl;
        writeTimeStatsPerOpType(std::cout);
      }
      if (profilingTime.has_value()) {
        if (!timeStatsFile.empty()) {
          // Never through a link at the path (FileUtils::writeFileSafely).
          auto write = [&] {
            FileUtils::writeFileSafely(timeStatsFile,
                                       [&](std::ostream& out) { writeTimeStats(out); });
          };
          // A file directly in the temporary directory gets the directory
          // made for it when missing; any other needs its directory.
          const std::string dir = FileUtils::extractDirectory(timeStatsFile);
          if (sameDirectory(dir, getBaseTempDir()) || sameDirectory(dir, loadTimeTempDir()))
            writeIntoTempDir(dir, write);
          else
            write();
        } else {
          writeTimeStats(std::cout);
        }
      }
    } catch (...) {
      error = std::current_exception();
    }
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
        raiseStopFlag();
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
    if (numComputedNodes.load() == numNodesToRun.load()) {
      raiseStopFlag();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Runner::printProgress() const
{
  const uint64_t computed = numComputedNodes.load();
  std::cout << "Computed " << computed << " / " << numNodesToRun.load()
            << " nodes. Workers: " << numExecutingWorkers.load()
            << " executing " << numIdleWorkers.load() << " idle." << std::endl;
  const int64_t e = (Node::Timestamps::now() - runStartTime) / 1000;
  std::cout << "Elapsed time " << KestrovaTimer::getDurationAsString(e, true)
            << std::endl;
  if (computed > 10) {
    double estimate = std::floor(static_cast<double>(e) / computed *
                                     static_cast<double>(numNodesToRun.load()) +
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
  std::lock_guard<std::mutex> lock(useMutex);
  writeTimeStats(out);
}

void Runner::outputTimeStatsPerOpType(std::ostream& out) const
{
  std::lock_guard<std::mutex> lock(useMutex);
  writeTimeStatsPerOpType(out);
}

void Runner::outputTimeStatsPerEra(std::ostream& out) const
{
  std::lock_guard<std::mutex> lock(useMutex);
  schedule.circuit.outputTimeStatsPerEra(out);
}

void Runner::writeTimeStats(std::ostream& out) const
{
  out << Node::getProfilingCsvHeader() << std::endl;
  for (const std::shared_ptr<Node>& node : schedule.circuit.getNodes())
    out << node->getProfilingCsvData() << std::endl;
}

void Runner::writeTimeStatsPerOpType(std::ostream& out) const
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
