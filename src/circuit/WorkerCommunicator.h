#ifndef KESTROVA_CIRCUIT_WORKERCOMMUNICATOR_H_
#define KESTROVA_CIRCUIT_WORKERCOMMUNICATOR_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/Device.h"

namespace kestrova {

class HeContext;
class Tile;

namespace circuit {

/// Connects the processes of a run over several GPUs by System V message
/// queues: one queue per worker (worker id 0 is the CPU worker, GPU k is
/// k + 1). A message is a ping: type sender id + 1, 4 bytes of payload,
/// sent to the receiver's queue.
///
/// The constructor, in the runner's process before any worker process is
/// forked, creates every queue private (IPC_PRIVATE) and owner-only (0600);
/// forked workers inherit the queue ids, and finishInitForProcess checks
/// that each is this user's with mode 0600. Nothing is opened by key, so no
/// other user can join, read or pre-create a queue. The process that
/// created the queues removes them when the communicator is destroyed, on
/// every way out of a run; worker processes never destroy their copy.
///
/// No wait blocks on a dead peer: sends and receives poll (1 ms) and give up
/// with "Failed to send message" / "Failed to receive message" once the
/// stop flag is raised, the queue is gone, or one peer has kept the wait
/// going for longer than the wait limit (five minutes unless set; a peer
/// that hangs without dying ends the run then). A wait takes every message
/// from the queue in order: a ping of a peer that is awaited later (or of a
/// later barrier) is counted and used by the wait for it; a peer's message
/// that is not exactly 4 bytes fails the wait and is gone from the queue;
/// a message of a type that no peer sends is dropped.
///
/// The key file is written owner-only through a temporary file (a link at
/// its name is refused, never followed) and removed by the process that
/// wrote it when the communicator is destroyed.
///
/// Tiles are not carried between processes: every transfer is refused with
/// "Multi-process communication currently not supported".
///
/// After finishInitForProcess the operations are const and may be called
/// from several threads of one process.
class WorkerCommunicator
{
public:
  static constexpr int maxNumWorkers = 1000;

  /// Writes the key file (output directory + "/queue_comm_" + id + ".tmp",
  /// holding id; owner-only) and creates the queues.
  WorkerCommunicator(int numWorkers,
                     int id,
                     std::map<std::string, long> estimatedMeasures);
  /// In the process that made the queues: removes them and the key file.
  ~WorkerCommunicator();
  WorkerCommunicator(const WorkerCommunicator&) = delete;
  WorkerCommunicator& operator=(const WorkerCommunicator&) = delete;

  /// Waits give up once this flag is raised (not owned; may be null).
  void setStopFlag(const std::atomic<bool>* flag) { stopFlag = flag; }
  /// The longest wait for one peer's message (or for room in its queue).
  void setWaitLimit(std::chrono::milliseconds limit) { waitLimit = limit; }

  /// Makes the communicator usable in the calling process as the worker of
  /// the device; the process starts with no early pings counted.
  void finishInitForProcess(const Device& device);

  void sendPing(int workerId) const;
  void sendPing(const Device& device) const;
  void sendPingToAllOthers() const;
  /// Takes one ping of every other worker from this worker's queue.
  void waitForOthersToPing() const;

  void sendTile(const Tile& tile, int tag, int workerId) const;
  void sendTile(const Tile& tile, int tag, const Device& device) const;
  void recvTile(const HeContext& he, std::shared_ptr<Tile>& tile, int tag) const;
  /// To every other worker w with tag workerId * numWorkers + w.
  void sendTileToAllOthers(const Tile& tile) const;
  /// From every other worker w with tag w * numWorkers + workerId.
  void recvTileFromAllOthers(const HeContext& he,
                             std::shared_ptr<Tile>& tile) const;

  /// The ftok key of the key file and project id workerId + 1 (-1 when it
  /// cannot be made). Queues are not opened by key.
  int getMessageQueueKey(int workerId) const;
  /// sharedMemoryPrefix + "_" + workerId.
  std::string getSharedMemoryKey(int workerId) const;
  /// GPU k gives k + 1; CPU 0 gives 0 (another CPU id fails).
  static int getWorkerId(const Device& device);

  const std::vector<int32_t>& getMessageQueues() const { return messageQueues; }
  const std::string& getKeyFile() const { return keyFile; }
  int getNumWorkers() const { return numWorkers; }
  int getWorkerIdOfProcess() const { return workerId; }
  const std::map<std::string, long>& getEstimatedMeasures() const
  {
    return estimatedMeasures;
  }

private:
  void removeQueues();
  /// Removes the key file when it is still the one this object wrote.
  void removeKeyFile();
  bool stopRequested() const;

  std::vector<int32_t> messageQueues;
  std::string sharedMemoryPrefix;
  std::string keyFile;
  /// Identity of the key file written, so that only it is removed.
  dev_t keyFileDevice = 0;
  ino_t keyFileInode = 0;
  int32_t workerId = -1;
  int32_t numWorkers;
  std::map<std::string, long> estimatedMeasures;
  /// The process that created the queues.
  pid_t creator;
  const std::atomic<bool>* stopFlag = nullptr;
  std::chrono::milliseconds waitLimit{std::chrono::minutes(5)};
  /// Pings taken from this worker's queue before their wait, by sender
  /// (made by finishInitForProcess; no lock, so a fork never inherits one).
  std::unique_ptr<std::atomic<int>[]> earlyPings;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_WORKERCOMMUNICATOR_H_
