#ifndef KESTROVA_CIRCUIT_RUNNER_H_
#define KESTROVA_CIRCUIT_RUNNER_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "circuit/Schedule.h"
#include "hebase/Device.h"

namespace kestrova {

class HeContext;
class CTile;
class CTileTensor;

namespace circuit {

class Circuit;
class CtxtCache;
class Node;
class Worker;
class WorkerCommunicator;

/// Executes a scheduled circuit. The runner holds its own copy of the
/// schedule (and so of the circuit), turns the per-worker id lists into node
/// lists once, and runs them: one thread per worker walks its list in order
/// while a time-limit thread and a progress thread watch shared atomic
/// counters. Nodes pass tiles to each other by the lock-free dataflow
/// protocol of Node; within a run nothing takes a lock or waits on a
/// condition variable (the run itself holds the runner's lock, see Threads).
///
/// Use: construct; fillUnlabeledData with the constants' cache; preRun();
/// then per input setByLabelCopy, run(), getCTileByLabel, clearAfterRun(),
/// or the labelled run(), which does those four steps as one call.
///
/// Threads: a runner runs one run at a time. A run (run, preRun,
/// runAssignments) and every call that reads or changes what a run uses
/// (the inputs and outputs, the nodes' run state, the statistics) wait while
/// a run of another thread is under way; they never share a run. Calls that
/// several threads make on one runner use the labelled run(): each call then
/// runs on its own input and reads its own output, one after another. stop(),
/// isStopped, getStopFlag and the counters (getNumNodesToRun,
/// getNumComputedNodes, getNumExecutingWorkers, getNumIdleWorkers,
/// getWorkersLendThreads) may be called from any thread at any time, also
/// while a run starts, goes on or ends: they are atomics, read without the
/// lock, each on its own (a run sets them before its workers start).
///
/// Automatic bootstrapping: the tiles of a run are bootstrapped only by the
/// circuit's bootstrap nodes. The workers pause automatic bootstrapping for
/// their own threads (HeContext::AutomaticBootstrappingPause); the context
/// itself is never changed, so other threads computing with it (another
/// model, plain tile work) still bootstrap automatically when its flag is on.
///
/// Errors: the first error raised by a node on any worker stops the run;
/// every thread is joined and run (or preRun) rethrows that error.
///
/// A schedule with more than one GPU worker runs over several processes:
/// exactly one CPU worker stays in this process and every GPU worker forks a
/// process of its own, connected by a WorkerCommunicator that exists only
/// during the run (its queues are removed on every way out). Such a run
/// needs setNonMockupContext and the exchange files of MultiGpuUtils; tiles
/// are not carried between processes, so it ends with an error. A worker
/// process that fails, is killed or ends before its part is done (whatever
/// its exit status) stops the run at once with an error that names it, and
/// a stopped run kills the worker processes still running. A thread that
/// cannot start ends the run with an error that names it. After the run the runner computes
/// with the context it was built with again, its nodes prepared afresh
/// (fill the constants again before the next run).
class Runner
{
public:
  /// When present, a run is cut off once more than this many whole seconds
  /// have passed, and the per-node statistics are written after each run.
  static std::optional<int32_t> profilingTime;
  /// Where the per-node statistics go ("" means standard output). Defaults
  /// to the base temporary directory (when the library was loaded) +
  /// "/circuit_time_stats.out". A file directly in the temporary directory
  /// (that one, or KESTROVA_TEMP_DIR now) gets the directory created when it
  /// is written (writeIntoTempDir); any other file's directory must exist.
  /// Runners write nothing else: a run without profilingTime needs no
  /// writable directory.
  static std::string timeStatsFile;

  Runner(const HeContext& he, const Schedule& schedule);
  /// Schedules the circuit on one CPU worker (device 0).
  Runner(const HeContext& he, const Circuit& circuit);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  /// Gives every input node whose id the cache holds the cache's ciphertext
  /// (shared); those nodes keep their outputs from run to run.
  void fillUnlabeledData(const CtxtCache& cache);

  /// Runs the pre-run lists, if any is non-empty.
  void preRun();

  /// Runs the run lists. Refused before preRun() when the schedule has
  /// pre-run nodes. Both refuse, before the run starts, lists with an input
  /// node that holds no ciphertext (a labelled input not set since the last
  /// run, a constant not filled), naming the node and its label.
  void run();

  /// One whole run as one call: copies input into the nodes labelled
  /// inputLabel (on every device), runs, reads the tiles labelled outputLabel
  /// into output (a tensor of the run's context) and clears the run state for
  /// the next run, also when a step fails. A call from another thread waits
  /// until this one has ended. A stopped run has no outputs: the read fails.
  /// An input that does not fit the label (Circuit::validateTensorInput) or
  /// is of another context is refused (std::invalid_argument) before
  /// anything changes.
  void run(const std::string& inputLabel,
           const CTileTensor& input,
           const std::string& outputLabel,
           CTileTensor& output);

  /// Runs the given lists, one worker thread each.
  void runAssignments(const std::vector<std::vector<std::shared_ptr<Node>>>& lists);

  /// Resets every node (id order) for the next run; nodes that keep their
  /// outputs keep them.
  void clearAfterRun();

  std::shared_ptr<CTile> getCTileByLabel(const std::string& label) const;
  /// Fills target from the labelled output tiles of the last run.
  void getCTileTensorByLabel(const std::string& label,
                             CTileTensor& target) const;
  void setByLabelCopy(const std::string& label, const CTile& tile);
  /// Copies the tensor into its labelled input nodes; with a device given,
  /// only the inputs assigned to a worker on that device are set. Both forms
  /// refuse an input of another context, and this one a tensor that does not
  /// fit the label (Circuit::validateTensorInput), before anything is set.
  void setByLabelCopy(const std::string& label,
                      const CTileTensor& tensor,
                      const std::optional<Device>& device);

  // ----- Accessors -----

  const HeContext& getHeContext() const { return *heContext; }
  const Circuit& getCircuit() const { return schedule.circuit; }
  Circuit& getCircuit() { return schedule.circuit; }
  const Schedule& getSchedule() const { return schedule; }
  std::shared_ptr<HeContext> getNonMockupContext() const
  {
    return nonMockupContext;
  }
  void setNonMockupContext(const std::shared_ptr<HeContext>& he)
  {
    nonMockupContext = he;
  }
  /// The communicator of the multi-process run under way, else null.
  WorkerCommunicator* getWorkerCommunicator() const
  {
    return workerCommunicator.get();
  }
  int getVerbosity() const { return verbosity; }
  void setVerbosity(int v) { verbosity = v; }

  /// Whether the stop flag of the run is raised (a run ends once it is).
  bool isStopped() const { return stopFlag.load(); }
  const std::atomic<bool>& getStopFlag() const { return stopFlag; }
  /// Ends early every run that is in progress when stop() returns, from any
  /// thread: a run under way, and a run that has been called but has not
  /// started yet (it waits for another run to end, or is setting up) ends
  /// at its start. A stop while no run is in progress changes nothing: the
  /// next run is complete.
  void stop();
  uint64_t getNumNodesToRun() const { return numNodesToRun.load(); }
  std::atomic<uint64_t>& getNumComputedNodes() { return numComputedNodes; }

  /// Whether every CPU worker of the run holds a thread of the library's
  /// budget, which it lends to the others' loops while it waits for inputs.
  bool getWorkersLendThreads() const { return workersLendThreads.load(); }
  std::atomic<uint64_t>& getNumExecutingWorkers() { return numExecutingWorkers; }
  std::atomic<uint64_t>& getNumIdleWorkers() { return numIdleWorkers; }

  /// Keeps the first error of a worker thread and stops the run.
  void reportWorkerError(std::exception_ptr error);
  /// Rethrows the error kept by reportWorkerError, if any.
  void rethrowWorkerError() const;

  // ----- Statistics -----

  /// The profiling CSV header, then one row per node in id order.
  void outputTimeStats(std::ostream& out) const;
  /// "Time statistics per operation type:", then per gate name (byte
  /// order) the name and its total execution time in microseconds.
  void outputTimeStatsPerOpType(std::ostream& out) const;
  /// The per-era statistics of the circuit's last run
  /// (Circuit::outputTimeStatsPerEra).
  void outputTimeStatsPerEra(std::ostream& out) const;

  /// Called by run (either form), preRun and runAssignments on the calling
  /// thread once they have been called, before the run waits for another run
  /// of the runner to end and before it starts.
  using RunStartHook = void (*)(Runner& runner);

  /// For tests only: sets the hook (null, the default, calls nothing), so
  /// that a test can act in the window between the call of a run and its
  /// start.
  static void setRunStartHookForTest(RunStartHook hook);

private:
  // The workers of a run call the runner while the run holds useMutex.
  friend class Worker;

  /// Points the runner at another context and prepares every node (id
  /// order) again, so that nodes that keep the context take it. Only while
  /// no node of this process executes (by a worker of the run, or by the run
  /// once its threads have ended).
  void switchHeContext(const HeContext& he);
  // The unlocked forms of the public calls, for the run that holds useMutex
  // and its workers.
  void fillFromCache(const CtxtCache& cache);
  /// Refuses (std::invalid_argument naming the label) an input of another
  /// context than the runner's, before anything changes.
  void checkInputContext(const std::string& label, const HeContext& he) const;
  void setInputs(const std::string& label,
                 const CTileTensor& tensor,
                 const std::optional<Device>& device);
  void clearNodes();
  void writeTimeStats(std::ostream& out) const;
  void writeTimeStatsPerOpType(std::ostream& out) const;

  /// The stop requests seen when a run was called (then the hook); a stop()
  /// after this ends that run.
  uint64_t enterRun();
  /// run() once useMutex is held.
  void runLocked(uint64_t stopsAtCall);
  /// runAssignments once useMutex is held.
  void runLists(const std::vector<std::vector<std::shared_ptr<Node>>>& lists,
                uint64_t stopsAtCall);
  /// Raises the stop flag for the run under way only (its end, its time
  /// limit, an error); stop() is the callers' request.
  void raiseStopFlag() { stopFlag.store(true); }

  void init();
  /// Refuses lists that miss a node a listed node reads, and lists that can
  /// never finish (a node waiting, through its inputs and the order of the
  /// lists, for itself, or a pre-run node reading a run node).
  void verifyListsComplete() const;
  bool hasPreRun() const;
  void runTimeLimitThread();
  void runProgressThread();
  void printProgress() const;

  const HeContext* heContext;
  std::shared_ptr<HeContext> nonMockupContext;
  Schedule schedule;
  std::vector<std::vector<std::shared_ptr<Node>>> nodeAssignments;
  std::vector<std::vector<std::shared_ptr<Node>>> preRunNodeAssignments;
  std::vector<std::shared_ptr<Worker>> workers;
  std::unique_ptr<WorkerCommunicator> workerCommunicator;
  // Held by every run from its call to its end, and by every call that
  // reads or changes what a run uses: two runs never share the nodes, the
  // counters or the stop flag.
  mutable std::mutex useMutex;
  std::atomic<bool> stopFlag{false};
  // Every stop() counts here before it raises stopFlag: a run that finds the
  // count changed since its call when it resets stopFlag raises it again.
  std::atomic<uint64_t> stopRequests{0};
  int32_t verbosity = 0;
  std::atomic<uint64_t> numNodesToRun{0};
  std::atomic<uint64_t> numComputedNodes{0};
  std::atomic<bool> workersLendThreads{false};
  std::atomic<uint64_t> numExecutingWorkers{0};
  std::atomic<uint64_t> numIdleWorkers{0};
  int64_t runStartTime = 0;
  bool preRunDone = false;
  std::atomic<bool> errorKept{false};
  std::exception_ptr firstError;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_RUNNER_H_
