// Runs over several processes: forking worker processes, the System V
// queues that connect them (pings and barriers), the exchange file names,
// and multi-process runs of a two-GPU schedule, which end with an error,
// promptly, leaving no process and no queue behind.

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "circuit/CtxtCacheMem.h"
#include "circuit/MultiGpuUtils.h"
#include "circuit/PingPongScheduler.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "circuit/WorkerCommunicator.h"
#include "hebase/CTile.h"
#include "hebase/FileUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/DirUtils.h"
#include "RunTestUtils.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

bool queueGone(int q)
{
  struct msqid_ds ds;
  return msgctl(q, IPC_STAT, &ds) != 0 && (errno == EINVAL || errno == EIDRM);
}

// Owned by this user, with read and write for the owner only.
bool queueIsPrivate(int q)
{
  struct msqid_ds ds;
  return msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_perm.uid == geteuid() &&
         (ds.msg_perm.mode & 0777) == 0600;
}

bool hasNoChildProcess()
{
  int status;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Raises a flag after a time, so that no wait of a test is unbounded.
class Watchdog
{
public:
  Watchdog(std::atomic<bool>& flag, std::chrono::milliseconds after)
      : thread([this, &flag, after] {
          auto end = std::chrono::steady_clock::now() + after;
          while (!done.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (!done.load())
            flag.store(true);
        })
  {
  }
  ~Watchdog()
  {
    done.store(true);
    thread.join();
  }

private:
  std::atomic<bool> done{false};
  std::thread thread;
};

// Points the output directory at a fresh directory for one test.
class OutputDirGuard
{
public:
  OutputDirGuard() : dir(FileUtils::createUniqueTempDir())
  {
    const char* old = std::getenv("KESTROVA_OUTPUT_DIR");
    if (old != nullptr)
      saved = old;
    setenv("KESTROVA_OUTPUT_DIR", dir.c_str(), 1);
  }
  ~OutputDirGuard()
  {
    if (saved.empty())
      unsetenv("KESTROVA_OUTPUT_DIR");
    else
      setenv("KESTROVA_OUTPUT_DIR", saved.c_str(), 1);
    FileUtils::removeDir(dir);
  }
  std::string dir;

private:
  std::string saved;
};

std::string readAll(const std::string& path)
{
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

template <class F>
std::string errorOf(F f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

} // namespace

TEST(WorkerProcessTest, NamesIdsAndRefusedTransfers)
{
  OutputDirGuard out;
  const std::string d = getOutputDir();
  EXPECT_EQ(MultiGpuUtils::getContextFileName(7), d + "/tmp_context_7.bin");
  EXPECT_EQ(MultiGpuUtils::getConstantsFileName(7), d + "/tmp_constants_7.bin");
  EXPECT_EQ(MultiGpuUtils::getInputFileName(7), d + "/tmp_input_7.bin");
  EXPECT_EQ(MultiGpuUtils::getSecretKeyFileName(7), d + "/tmp_secret_key_7.bin");
  EXPECT_EQ(MultiGpuUtils::getContextFileName(-3), d + "/tmp_context_-3.bin");

  EXPECT_EQ(WorkerCommunicator::getWorkerId(Device(DEVICE_GPU, 2)), 3);
  EXPECT_EQ(WorkerCommunicator::getWorkerId(Device(DEVICE_GPU, 0)), 1);
  EXPECT_EQ(WorkerCommunicator::getWorkerId(Device(DEVICE_CPU, 0)), 0);
  EXPECT_NE(errorOf([] { WorkerCommunicator::getWorkerId(Device(DEVICE_CPU, 1)); })
                .find("dti.getId() == 0"),
            std::string::npos);
  EXPECT_NE(errorOf([] { WorkerCommunicator c(1001, 7, {}); })
                .find("numWorkers <= maxNumWorkers"),
            std::string::npos);

  std::vector<int32_t> queues;
  {
    WorkerCommunicator comm(3, 7, {{"x", 5}});
    EXPECT_EQ(comm.getKeyFile(), d + "/queue_comm_7.tmp");
    EXPECT_EQ(readAll(comm.getKeyFile()), "7");
    EXPECT_EQ(comm.getSharedMemoryKey(2), "/shm_comm_7_2");
    EXPECT_NE(comm.getMessageQueueKey(0), -1);
    EXPECT_NE(comm.getMessageQueueKey(0), comm.getMessageQueueKey(1));
    EXPECT_EQ(comm.getEstimatedMeasures().at("x"), 5);
    queues = comm.getMessageQueues();
    ASSERT_EQ(queues.size(), 3u);
    for (int q : queues)
      EXPECT_TRUE(queueIsPrivate(q));

    comm.finishInitForProcess(Device(DEVICE_GPU, 0));
    EXPECT_EQ(comm.getWorkerIdOfProcess(), 1);
    MockupContext he;
    he.init(HeConfigRequirement::insecure(8, 2, 40, 20));
    CTile tile(he);
    std::shared_ptr<Tile> received;
    const std::string refused = "Multi-process communication currently not supported";
    EXPECT_EQ(errorOf([&] { comm.sendTile(tile, 3, 0); }), refused);
    EXPECT_EQ(errorOf([&] { comm.sendTile(tile, 5, Device(DEVICE_GPU, 1)); }), refused);
    EXPECT_EQ(errorOf([&] { comm.sendTileToAllOthers(tile); }), refused);
    EXPECT_EQ(errorOf([&] { comm.recvTile(he, received, 3); }), refused);
    EXPECT_EQ(errorOf([&] { comm.recvTileFromAllOthers(he, received); }), refused);
    EXPECT_THROW(comm.sendPing(3), std::out_of_range);
  }
  for (int q : queues)
    EXPECT_TRUE(queueGone(q)) << q;
}

TEST(WorkerProcessTest, ThreeProcessesPassElevenBarriers)
{
  OutputDirGuard out;
  std::atomic<bool> stop{false};
  Watchdog watchdog(stop, std::chrono::seconds(60));
  std::vector<int32_t> queues;
  {
    WorkerCommunicator comm(3, 11, {});
    comm.setStopFlag(&stop);
    queues = comm.getMessageQueues();
    std::exception_ptr errors[2];
    std::vector<std::thread> forks;
    for (int g = 0; g < 2; ++g) {
      forks.emplace_back([&, g] {
        try {
          if (MultiGpuUtils::forkAndWaitForChild(&stop)) {
            int status = 0;
            try {
              comm.finishInitForProcess(Device(DEVICE_GPU, g));
              for (int b = 0; b < 11; ++b) {
                comm.sendPingToAllOthers();
                comm.waitForOthersToPing();
              }
            } catch (...) {
              status = 1;
            }
            _exit(status);
          }
        } catch (...) {
          errors[g] = std::current_exception();
        }
      });
    }
    std::string mainError;
    try {
      comm.finishInitForProcess(Device(DEVICE_CPU, 0));
      for (int q : queues)
        EXPECT_TRUE(queueIsPrivate(q));
      for (int b = 0; b < 11; ++b) {
        comm.sendPingToAllOthers();
        comm.waitForOthersToPing();
      }
    } catch (const std::exception& e) {
      mainError = e.what();
      stop.store(true);
    }
    for (std::thread& t : forks)
      t.join();
    EXPECT_EQ(mainError, "");
    for (int g = 0; g < 2; ++g)
      EXPECT_EQ(errors[g] ? errorOf([&] { std::rethrow_exception(errors[g]); })
                          : "",
                "")
          << "GPU " << g;
    EXPECT_FALSE(stop.load());
    // Every ping was taken.
    for (int q : queues) {
      struct msqid_ds ds;
      ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
      EXPECT_EQ(ds.msg_qnum, 0u);
    }
  }
  for (int q : queues)
    EXPECT_TRUE(queueGone(q)) << q;
  EXPECT_TRUE(hasNoChildProcess());
}

TEST(WorkerProcessTest, ChildOutcomes)
{
  struct Case
  {
    const char* name;
    std::function<void()> child;
    bool stopSoon;
    const char* expected;
  };
  const Case cases[] = {
      {"status 0", [] { _exit(0); }, false, "no error"},
      {"status 3", [] { _exit(3); }, false, "Error in child process"},
      {"killed by a signal", [] { raise(SIGKILL); _exit(0); }, false,
       "Error in child process"},
      {"still running when the run stops",
       [] {
         std::this_thread::sleep_for(std::chrono::seconds(60));
         _exit(0);
       },
       true, "Error in child process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::thread raiser([&] {
      if (c.stopSoon) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.store(true);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string got = errorOf([&] {
      if (MultiGpuUtils::forkAndWaitForChild(&stop))
        c.child();
    });
    raiser.join();
    EXPECT_EQ(got, c.expected);
    // Bounded: the sleeping child was killed, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(hasNoChildProcess());
  }
  // Without a stop flag the wait blocks until the child ends.
  EXPECT_EQ(errorOf([] {
              if (MultiGpuUtils::forkAndWaitForChild())
                _exit(2);
            }),
            "Error in child process");
}

TEST(WorkerProcessTest, WaitsGiveUpOnStopBadMessagesAndRemovedQueues)
{
  OutputDirGuard out;
  std::atomic<bool> stop{false};
  WorkerCommunicator comm(2, 12, {});
  comm.setStopFlag(&stop);
  comm.finishInitForProcess(Device(DEVICE_CPU, 0));
  const int q0 = comm.getMessageQueues().at(0);

  {
    Watchdog w(stop, std::chrono::milliseconds(30));
    EXPECT_EQ(errorOf([&] { comm.waitForOthersToPing(); }),
              "Failed to receive message");
  }
  stop.store(false);
  // A peer that never pings: the wait limit ends the wait.
  comm.setWaitLimit(std::chrono::milliseconds(20));
  EXPECT_EQ(errorOf([&] { comm.waitForOthersToPing(); }),
            "Failed to receive message");
  comm.setWaitLimit(std::chrono::seconds(30));

  // A message of worker 1 (type 2) whose payload is not 4 bytes.
  struct
  {
    long type;
    char payload[8];
  } msg{2, {}};
  for (size_t size : {size_t(2), size_t(8)}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(msgsnd(q0, &msg, size, 0), 0);
    EXPECT_EQ(errorOf([&] { comm.waitForOthersToPing(); }),
              "Failed to receive message");
    msgrcv(q0, &msg, sizeof(msg.payload), 0, IPC_NOWAIT); // drop what is left
  }
  // A well-formed ping passes.
  ASSERT_EQ(msgsnd(q0, &msg, 4, 0), 0);
  EXPECT_EQ(errorOf([&] { comm.waitForOthersToPing(); }), "no error");

  // The queues are gone: both directions give up at once.
  msgctl(q0, IPC_RMID, nullptr);
  EXPECT_EQ(errorOf([&] { comm.waitForOthersToPing(); }),
            "Failed to receive message");
  msgctl(comm.getMessageQueues().at(1), IPC_RMID, nullptr);
  EXPECT_EQ(errorOf([&] { comm.sendPing(1); }), "Failed to send message");
  EXPECT_FALSE(stop.load());
}

TEST(WorkerProcessTest, KeyFileIsOwnerOnlyNeverFollowsALinkAndIsRemoved)
{
  OutputDirGuard out;
  const std::string keyFile = getOutputDir() + "/queue_comm_21.tmp";
  {
    const mode_t oldMask = umask(0);
    WorkerCommunicator comm(2, 21, {});
    umask(oldMask);
    ASSERT_EQ(comm.getKeyFile(), keyFile);
    EXPECT_EQ(readAll(keyFile), "21");
    struct stat st;
    ASSERT_EQ(lstat(keyFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(FileUtils::pathTaken(keyFile));

  // A link planted at the name is refused: its target is left unchanged, no
  // queue is made and the link stays.
  const std::string target = out.dir + "/precious";
  {
    std::ofstream(target) << "keep me";
  }
  ASSERT_EQ(symlink(target.c_str(), keyFile.c_str()), 0);
  const std::string err = errorOf([] { WorkerCommunicator comm(2, 21, {}); });
  EXPECT_EQ(err, "Failed to open file " + keyFile +
                     ": it is a symbolic link, which is not followed");
  EXPECT_EQ(readAll(target), "keep me");
  struct stat st;
  ASSERT_EQ(lstat(keyFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  unlink(keyFile.c_str());

  // A file left by an earlier run is replaced, and the file of another
  // communicator of the same id written later is not removed.
  {
    std::ofstream(keyFile) << "stale";
  }
  {
    WorkerCommunicator first(1, 21, {});
    EXPECT_EQ(readAll(keyFile), "21");
    {
      WorkerCommunicator second(1, 21, {});
    }
    EXPECT_FALSE(FileUtils::pathTaken(keyFile));
  }
  {
    auto first = std::make_unique<WorkerCommunicator>(1, 21, std::map<std::string, long>{});
    WorkerCommunicator second(1, 21, {});
    first.reset();
    EXPECT_EQ(readAll(keyFile), "21");
  }
  EXPECT_FALSE(FileUtils::pathTaken(keyFile));
}

// Every message a wait meets is taken from the queue: a peer's ping that is
// awaited later is kept for its wait, a peer's message of another size fails
// the wait it meets, and a message of a type no peer sends is dropped.
TEST(WorkerProcessTest, WaitsLeaveNoMessageInTheQueue)
{
  OutputDirGuard out;
  WorkerCommunicator comm(3, 13, {});
  comm.setWaitLimit(std::chrono::milliseconds(50));
  comm.finishInitForProcess(Device(DEVICE_CPU, 0));
  const int q0 = comm.getMessageQueues().at(0);
  auto put = [q0](long type, size_t size) {
    struct
    {
      long type;
      char payload[16];
    } msg{type, {}};
    ASSERT_EQ(msgsnd(q0, &msg, size, 0), 0);
  };
  auto queued = [q0] {
    struct msqid_ds ds;
    EXPECT_EQ(msgctl(q0, IPC_STAT, &ds), 0);
    return static_cast<int>(ds.msg_qnum);
  };

  struct Case
  {
    const char* name;
    std::vector<std::pair<long, size_t>> messages;
    std::vector<std::string> waits;
  };
  const std::string failed = "Failed to receive message";
  const Case cases[] = {
      {"pings of both peers", {{3, 4}, {2, 4}}, {"no error"}},
      {"pings of two barriers, out of order",
       {{3, 4}, {3, 4}, {2, 4}, {2, 4}},
       {"no error", "no error"}},
      {"too long a ping of the awaited peer",
       {{2, 8}, {2, 4}, {3, 4}},
       {failed, "no error"}},
      {"too short a ping of the awaited peer",
       {{2, 2}, {2, 4}, {3, 4}},
       {failed, "no error"}},
      {"too long a ping of another peer", {{3, 5}, {2, 4}, {3, 4}}, {failed, "no error"}},
      {"types of no peer: own, too large",
       {{1, 4}, {4, 4}, {1000, 16}, {2, 4}, {3, 4}},
       {"no error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& m : c.messages)
      put(m.first, m.second);
    for (const std::string& expected : c.waits)
      EXPECT_EQ(errorOf([&] { comm.waitForOthersToPing(); }), expected);
    EXPECT_EQ(queued(), 0);
    // Nothing is left over for the next wait: it waits for new pings.
    EXPECT_EQ(errorOf([&] { comm.waitForOthersToPing(); }), failed);
  }
}

namespace {

// A mockup context that may claim GPU support; its clones report to a hook
// (the worker's switch to its own context calls clone).
class HookedContext : public MockupContext
{
public:
  explicit HookedContext(bool gpu) : gpu(gpu)
  {
    if (gpu)
      traits.supportsGpu(true);
  }
  std::shared_ptr<HeContext> clone() const override
  {
    if (onClone)
      onClone();
    return std::make_shared<HookedContext>(gpu);
  }
  static std::function<void()> onClone;

private:
  bool gpu;
};

std::function<void()> HookedContext::onClone;

// x labelled "x", 24 scalar operations, labelled "out".
Circuit chainCircuit(const HeContext& he)
{
  CircuitContext rec;
  rec.imitate(he);
  CTile x = encryptLabelled(rec, 0.5, "x");
  for (int i = 0; i < 24; ++i)
    x.addScalar(0.125 * (i + 1));
  rec.labelCtxt(x, "out");
  rec.flush();
  return rec.circuit;
}

} // namespace

TEST(WorkerProcessTest, MultiProcessRunsEndWithAnErrorAndLeaveNothingBehind)
{
  struct Case
  {
    const char* name;
    bool gpu;
    std::vector<std::string> errors;
    // Whether the CPU worker surely gets to its context switch (where the
    // test looks at the queues): only when no worker process can fail
    // before it.
    bool cpuWorkerSwitches;
  };
  const Case cases[] = {
      // The worker processes fail at once: no backend here supports a GPU.
      // The first to fail may stop the run before the CPU worker has its
      // pings.
      {"worker processes fail first", false, {"Error in child process"}, false},
      // Every process reaches its first warm-up exchange and fails there.
      {"every process reaches the warm-up",
       true,
       {"Multi-process communication currently not supported",
        "Error in child process"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputDirGuard out;
    MockupContext he;
    he.init(HeConfigRequirement::insecure(8, 2, 40, 20));
    Schedule s;
    PingPongScheduler scheduler;
    testing::internal::CaptureStdout();
    scheduler.compute(s, chainCircuit(he),
                      {WorkerMetadata(DEVICE_GPU, 0, 1000000000),
                       WorkerMetadata(DEVICE_GPU, 1, 1000000000),
                       WorkerMetadata(DEVICE_CPU, 0, 1000000000)});
    testing::internal::GetCapturedStdout();
    Runner runner(he, s);

    // Without the real context the run is refused before any process.
    EXPECT_NE(errorOf([&] { runner.run(); }).find("nonMockupContext != nullptr"),
              std::string::npos);

    he.saveToFile(MultiGpuUtils::getContextFileName(he.getContextId()));
    CtxtCacheMem(he).saveToFile(
        MultiGpuUtils::getConstantsFileName(he.getContextId()));
    runner.setNonMockupContext(std::make_shared<HookedContext>(c.gpu));

    const pid_t self = getpid();
    std::vector<int32_t> queues;
    bool privateQueues = true;
    HookedContext::onClone = [&] {
      // Only in this process, on the CPU worker's thread, during the run.
      if (getpid() != self || runner.getWorkerCommunicator() == nullptr)
        return;
      queues = runner.getWorkerCommunicator()->getMessageQueues();
      for (int q : queues)
        privateQueues = privateQueues && queueIsPrivate(q);
    };
    const auto start = std::chrono::steady_clock::now();
    const std::string error = errorOf([&] { runner.run(); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    HookedContext::onClone = nullptr;

    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end())
        << error;
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    EXPECT_TRUE(hasNoChildProcess());
    if (c.cpuWorkerSwitches || !queues.empty()) {
      ASSERT_EQ(queues.size(), 3u);
    }
    EXPECT_TRUE(privateQueues);
    for (int q : queues)
      EXPECT_TRUE(queueGone(q)) << q;
    EXPECT_EQ(runner.getWorkerCommunicator(), nullptr);
    EXPECT_EQ(&runner.getHeContext(), &he);
  }
}
