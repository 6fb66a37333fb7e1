#include "circuit/WorkerCommunicator.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/DirUtils.h"

namespace kestrova {
namespace circuit {

namespace {

// Bytes of a ping's payload.
constexpr size_t PAYLOAD_SIZE = 4;
// Mode of every queue: read and write for its owner only.
constexpr int QUEUE_MODE = 0600;
constexpr std::chrono::milliseconds POLL_SLEEP(1);

struct PingMessage
{
  long mtype;
  char payload[PAYLOAD_SIZE];
};

// Room for one byte more than a ping: a longer message is taken whole
// (truncated by MSG_NOERROR) and known to be too long.
struct ReceivedMessage
{
  long mtype;
  char payload[PAYLOAD_SIZE + 1];
};

[[noreturn]] void multiProcessUnsupported()
{
  throw std::runtime_error("Multi-process communication currently not supported");
}

} // namespace

WorkerCommunicator::WorkerCommunicator(int numWorkers,
                                       int id,
                                       std::map<std::string, long> estimatedMeasures)
    : numWorkers(numWorkers),
      estimatedMeasures(std::move(estimatedMeasures)),
      creator(getpid())
{
  always_assert(numWorkers <= maxNumWorkers);
  if (numWorkers < 1)
    throw std::invalid_argument(
        "WorkerCommunicator - the number of workers must be positive");
  sharedMemoryPrefix = "/shm_comm_" + std::to_string(id);
  keyFile = getOutputDir(true) + "/queue_comm_" + std::to_string(id) + ".tmp";
  // Owner-only, through a temporary file renamed into place: a link planted
  // at the name is refused, never followed.
  FileUtils::SafeWriteOptions options;
  options.ownerOnly = true;
  FileUtils::writeFileSafely(
      keyFile, [id](std::ostream& out) { out << id; }, options);
  struct stat st;
  if (::lstat(keyFile.c_str(), &st) == 0) {
    keyFileDevice = st.st_dev;
    keyFileInode = st.st_ino;
  }
  try {
    for (int w = 0; w < numWorkers; ++w) {
      int q = msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | QUEUE_MODE);
      if (q < 0)
        throw std::runtime_error("Failed to open message queue");
      messageQueues.push_back(q);
    }
  } catch (...) {
    removeQueues();
    removeKeyFile();
    throw;
  }
}

WorkerCommunicator::~WorkerCommunicator()
{
  if (getpid() == creator) {
    removeQueues();
    removeKeyFile();
  }
}

void WorkerCommunicator::removeKeyFile()
{
  // Only the file this communicator wrote: another one's file of the same
  // name (written later) stays.
  struct stat st;
  if (keyFileInode != 0 && ::lstat(keyFile.c_str(), &st) == 0 &&
      st.st_dev == keyFileDevice && st.st_ino == keyFileInode)
    ::unlink(keyFile.c_str());
  keyFileInode = 0;
}

void WorkerCommunicator::removeQueues()
{
  for (int32_t q : messageQueues)
    msgctl(q, IPC_RMID, nullptr);
  messageQueues.clear();
}

bool WorkerCommunicator::stopRequested() const
{
  return stopFlag != nullptr && stopFlag->load();
}

namespace {

// Whether a wait that started at start has passed its limit.
bool pastLimit(std::chrono::steady_clock::time_point start,
               std::chrono::milliseconds limit)
{
  return std::chrono::steady_clock::now() - start > limit;
}

} // namespace

int WorkerCommunicator::getWorkerId(const Device& dti)
{
  if (dti.getType() == DEVICE_GPU)
    return dti.getId() + 1;
  always_assert(dti.getId() == 0);
  return 0;
}

int WorkerCommunicator::getMessageQueueKey(int w) const
{
  return static_cast<int>(ftok(keyFile.c_str(), w + 1));
}

std::string WorkerCommunicator::getSharedMemoryKey(int w) const
{
  return sharedMemoryPrefix + "_" + std::to_string(w);
}

void WorkerCommunicator::finishInitForProcess(const Device& device)
{
  const int id = getWorkerId(device);
  if (id < 0 || id >= numWorkers)
    throw std::out_of_range("WorkerCommunicator::finishInitForProcess - worker " +
                            std::to_string(id) + " is not one of the " +
                            std::to_string(numWorkers) + " workers");
  if (static_cast<int>(messageQueues.size()) != numWorkers)
    throw std::runtime_error("Failed to open message queue");
  for (int32_t q : messageQueues) {
    struct msqid_ds info;
    if (msgctl(q, IPC_STAT, &info) != 0 || info.msg_perm.uid != geteuid() ||
        info.msg_perm.cuid != geteuid() ||
        (info.msg_perm.mode & 0777) != QUEUE_MODE)
      throw std::runtime_error("Failed to open message queue");
  }
  // Counts of this process only: a forked worker starts with none.
  earlyPings = std::make_unique<std::atomic<int>[]>(numWorkers);
  for (int w = 0; w < numWorkers; ++w)
    earlyPings[w].store(0);
  workerId = id;
}

void WorkerCommunicator::sendPing(int w) const
{
  const int32_t q = messageQueues.at(w);
  PingMessage msg{static_cast<long>(workerId) + 1, {0, 0, 0, 0}};
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (msgsnd(q, &msg, PAYLOAD_SIZE, IPC_NOWAIT) == 0)
      return;
    if ((errno != EAGAIN && errno != EINTR) || stopRequested() ||
        pastLimit(start, waitLimit))
      throw std::runtime_error("Failed to send message");
    std::this_thread::sleep_for(POLL_SLEEP);
  }
}

void WorkerCommunicator::sendPing(const Device& device) const
{
  sendPing(getWorkerId(device));
}

void WorkerCommunicator::sendPingToAllOthers() const
{
  for (int w = 0; w < numWorkers; ++w)
    if (w != workerId)
      sendPing(w);
}

void WorkerCommunicator::waitForOthersToPing() const
{
  const int32_t q = messageQueues.at(workerId);
  // Takes one ping of peer w counted earlier, if there is one.
  auto takeEarlyPing = [this](int w) {
    int n = earlyPings[w].load();
    while (n > 0)
      if (earlyPings[w].compare_exchange_weak(n, n - 1))
        return true;
    return false;
  };
  for (int w = 0; w < numWorkers; ++w) {
    if (w == workerId || takeEarlyPing(w))
      continue;
    const long awaited = static_cast<long>(w) + 1;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      // Messages are taken in the order they came, whatever their type, so
      // that none is left behind in the queue.
      ReceivedMessage msg{};
      const ssize_t r = msgrcv(q, &msg, sizeof(msg.payload), 0,
                               IPC_NOWAIT | MSG_NOERROR);
      if (r >= 0) {
        const bool fromPeer = msg.mtype >= 1 && msg.mtype <= numWorkers &&
                              msg.mtype != static_cast<long>(workerId) + 1;
        if (fromPeer) {
          // A peer's message of another size breaks the protocol.
          if (r != static_cast<ssize_t>(PAYLOAD_SIZE))
            throw std::runtime_error("Failed to receive message");
          if (msg.mtype == awaited)
            break;
          // A ping of a later barrier, or of a peer awaited later.
          earlyPings[msg.mtype - 1].fetch_add(1);
        }
        // A message of no peer's type is dropped.
      } else if (errno != ENOMSG && errno != EINTR) {
        // The queue is gone or cannot be read.
        throw std::runtime_error("Failed to receive message");
      }
      if (stopRequested() || pastLimit(start, waitLimit))
        throw std::runtime_error("Failed to receive message");
      if (r < 0)
        std::this_thread::sleep_for(POLL_SLEEP);
    }
  }
}

void WorkerCommunicator::sendTile(const Tile&, int, int) const
{
  multiProcessUnsupported();
}

void WorkerCommunicator::sendTile(const Tile& tile, int tag, const Device& device) const
{
  sendTile(tile, tag, getWorkerId(device));
}

void WorkerCommunicator::recvTile(const HeContext&, std::shared_ptr<Tile>&, int) const
{
  multiProcessUnsupported();
}

void WorkerCommunicator::sendTileToAllOthers(const Tile& tile) const
{
  for (int w = 0; w < numWorkers; ++w)
    if (w != workerId)
      sendTile(tile, workerId * numWorkers + w, w);
}

void WorkerCommunicator::recvTileFromAllOthers(const HeContext& he,
                                               std::shared_ptr<Tile>& tile) const
{
  for (int w = 0; w < numWorkers; ++w) {
    if (w == workerId)
      continue;
    tile.reset();
    recvTile(he, tile, w * numWorkers + workerId);
  }
}

} // namespace circuit
} // namespace kestrova
