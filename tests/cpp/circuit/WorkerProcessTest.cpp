// Runs over several processes: forking worker processes, the System V
// queues that connect them (pings and barriers), the exchange file names,
// and multi-process runs of a two-GPU schedule, which end with an error,
// promptly, leaving no process and no queue behind.

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "circuit/CtxtCacheDisk.h"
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
#include "CircuitTestUtils.h"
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

// Raises a flag (or calls a function) after a time, so that no wait of a
// test is unbounded.
class Watchdog
{
public:
  Watchdog(std::atomic<bool>& flag, std::chrono::milliseconds after)
      : Watchdog([&flag] { flag.store(true); }, after)
  {
  }
  Watchdog(std::function<void()> fire, std::chrono::milliseconds after)
      : thread([this, fire, after] {
          auto end = std::chrono::steady_clock::now() + after;
          while (!done.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (!done.load())
            fire();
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
    FileUtils::removeUniqueTempDir(dir);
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
            MultiGpuUtils::runChildPart([&] {
              comm.finishInitForProcess(Device(DEVICE_GPU, g));
              for (int b = 0; b < 11; ++b) {
                comm.sendPingToAllOthers();
                comm.waitForOthersToPing();
              }
            });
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

// A child is done only when it reports its part done: any other end is an
// error that names it and says how it ended.
TEST(WorkerProcessTest, ChildOutcomes)
{
  struct Case
  {
    const char* name;
    std::function<void()> child;
    bool stopSoon;
    std::string expected;
  };
  const std::string error = "Error in child process: the test child ";
  const Case cases[] = {
      {"part done", [] { MultiGpuUtils::runChildPart([] {}); }, false, "no error"},
      {"part failed",
       [] { MultiGpuUtils::runChildPart([] { throw std::invalid_argument("bad part"); }); },
       false, error + "failed: bad part"},
      {"status 0 before the part was done", [] { _exit(0); }, false,
       error + "ended with status 0 before its part was done"},
      {"status 0 inside the part",
       [] { MultiGpuUtils::runChildPart([] { _exit(0); }); }, false,
       error + "ended with status 0 before its part was done"},
      {"status 3", [] { _exit(3); }, false,
       error + "ended with status 3 before its part was done"},
      {"killed by a signal", [] { raise(SIGKILL); _exit(0); }, false,
       error + "was killed by signal 9 before its part was done"},
      // A child that never ends by itself: the wait returns only if the child was killed.
      {"still running when the run stops",
       [] {
         MultiGpuUtils::runChildPart([] {
           for (;;)
             pause();
         });
       },
       true, error + "was stopped with the run"},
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
    const std::string got = errorOf([&] {
      if (MultiGpuUtils::forkAndWaitForChild(&stop, "the test child"))
        c.child();
    });
    raiser.join();
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(hasNoChildProcess());
  }
  // Without a stop flag the wait blocks until the child ends.
  EXPECT_EQ(errorOf([] {
              if (MultiGpuUtils::forkAndWaitForChild())
                _exit(2);
            }),
            "Error in child process: the child process ended with status 2 before its "
            "part was done");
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

// A worker process that fails, or ends before its part is done whatever its
// exit status, ends the run at once with an error that names it; the run
// leaves no process, queue or file behind.
TEST(WorkerProcessTest, MultiProcessRunsEndWithAnErrorAndLeaveNothingBehind)
{
  struct Case
  {
    const char* name;
    bool gpu;
    // Each error the run may end with, as it begins.
    std::vector<std::string> errors;
    // Whether the CPU worker surely gets to its context switch (where the
    // test looks at the queues): only when no worker process can fail
    // before it.
    bool cpuWorkerSwitches;
    // Run by the process of worker GPU0 when it switches to its context,
    // after its first ping.
    std::function<void()> inWorkerGpu0;
  };
  const std::string gpu0 = "Error in child process: the process of worker GPU0 ";
  const Case cases[] = {
      // The worker processes fail at once: no backend here supports a GPU.
      // The first to fail may stop the run before the CPU worker has its
      // pings.
      {"worker processes fail first",
       false,
       {"Error in child process: the process of worker GPU",
        "Error in child process: the process of worker GPU"},
       false,
       nullptr},
      // Every process reaches its first warm-up exchange and fails there.
      {"every process reaches the warm-up",
       true,
       {"Multi-process communication currently not supported",
        "Error in child process: the process of worker GPU"},
       true,
       nullptr},
      // A worker process that ends early: the others would wait for it at
      // their first barrier. Its end may stop the run before the CPU worker
      // has its pings.
      {"worker GPU0 exits with status 0 after its first ping",
       true,
       {gpu0 + "ended with status 0 before its part was done"},
       false,
       [] { _exit(0); }},
      {"worker GPU0 exits with status 3 after its first ping",
       true,
       {gpu0 + "ended with status 3 before its part was done"},
       false,
       [] { _exit(3); }},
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
      if (getpid() != self) {
        // A worker process (its copy of the communicator knows which).
        if (c.inWorkerGpu0 &&
            runner.getWorkerCommunicator()->getWorkerIdOfProcess() ==
                WorkerCommunicator::getWorkerId(Device(DEVICE_GPU, 0)))
          c.inWorkerGpu0();
        return;
      }
      // This process: on the CPU worker's thread, during the run.
      if (runner.getWorkerCommunicator() == nullptr)
        return;
      queues = runner.getWorkerCommunicator()->getMessageQueues();
      for (int q : queues)
        privateQueues = privateQueues && queueIsPrivate(q);
    };
    std::string error;
    {
      // Bounds a run that would wait for the worker that is gone.
      Watchdog watchdog([&] { runner.stop(); }, std::chrono::seconds(20));
      error = errorOf([&] { runner.run(); });
    }
    HookedContext::onClone = nullptr;

    EXPECT_TRUE(std::any_of(c.errors.begin(), c.errors.end(),
                            [&](const std::string& e) { return error.rfind(e, 0) == 0; }))
        << error;
    EXPECT_TRUE(hasNoChildProcess());
    if (c.cpuWorkerSwitches || !queues.empty()) {
      ASSERT_EQ(queues.size(), 3u);
    }
    EXPECT_TRUE(privateQueues);
    for (int q : queues)
      EXPECT_TRUE(queueGone(q)) << q;
    EXPECT_EQ(runner.getWorkerCommunicator(), nullptr);
    EXPECT_EQ(&runner.getHeContext(), &he);
    // Only the files the test wrote are left.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(out.dir))
      files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    const std::string id = std::to_string(he.getContextId());
    EXPECT_EQ(files, (std::vector<std::string>{"tmp_constants_" + id + ".bin",
                                               "tmp_context_" + id + ".bin"}));
  }
}

// At a process limit that lets no thread or process start, every step of a
// run or of the disk cache that starts one says which could not start, and
// nothing of it is left behind. The steps run in a child process of the
// test, which takes the user nobody first when it runs as root (the limit
// does not bind root).
TEST(WorkerProcessTest, AVeryLowProcessLimitNamesTheStepThatCouldNotStart)
{
  OutputDirGuard out;
  // The child writes the communicator's key file here as nobody.
  ASSERT_EQ(chmod(out.dir.c_str(), 0777), 0);
  MockupContext he;
  he.init(HeConfigRequirement::insecure(8, 2, 40, 20));
  Runner single(he, chainCircuit(he));
  single.setByLabelCopy("x", [&] {
    CTile x(he);
    Encoder(he).encodeEncrypt(x, std::vector<double>{0.5});
    return x;
  }());
  Schedule s;
  testing::internal::CaptureStdout();
  PingPongScheduler().compute(s, chainCircuit(he),
                              {WorkerMetadata(DEVICE_GPU, 0, 1000000000),
                               WorkerMetadata(DEVICE_GPU, 1, 1000000000),
                               WorkerMetadata(DEVICE_CPU, 0, 1000000000)});
  testing::internal::GetCapturedStdout();
  Runner multi(he, s);
  multi.setNonMockupContext(std::make_shared<HookedContext>(true));
  CtxtCacheDisk cache(he, out.dir + "/cache");
  auto tile = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*tile, std::vector<double>{0.5});

  const std::string reason = "Resource temporarily unavailable";
  const std::map<std::string, std::string> expected = {
      {"run", "Could not start the thread of worker CPU0 of a circuit run: " + reason},
      {"multi-process run",
       "Could not start the thread of worker GPU0 of a circuit run: " + reason},
      {"fork", "Failed to fork: could not start the test child: " + reason},
      {"disk cache write",
       "Could not start the writer thread of a disk cache for id 4: " + reason},
      {"disk cache id ready", "false"},
  };

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    std::string lines;
    auto put = [&](const std::string& step, const std::string& what) {
      lines += step + "\t" + what + "\n";
    };
    const rlimit one{1, 1};
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                           setuid(65534) != 0)) {
      put("skip", "cannot take the user nobody");
    } else if (access(out.dir.c_str(), W_OK | X_OK) != 0) {
      put("skip", "the user nobody cannot write to " + out.dir);
    } else if (setrlimit(RLIMIT_NPROC, &one) != 0) {
      put("skip", "cannot set the process limit");
    } else {
      put("run", errorOf([&] { single.run(); }));
      put("multi-process run", errorOf([&] { multi.run(); }));
      put("fork", errorOf([] {
            if (MultiGpuUtils::forkAndWaitForChild(nullptr, "the test child"))
              _exit(0);
          }));
      put("disk cache write", errorOf([&] { cache.setByIdShare(4, tile); }));
      put("disk cache id ready", cache.hasIdReady(4) ? "true" : "false");
    }
    const ssize_t n = write(report[1], lines.data(), lines.size());
    _exit(n == static_cast<ssize_t>(lines.size()) ? 0 : 1);
  }
  close(report[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(report[0], buf, sizeof(buf))) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  std::map<std::string, std::string> got;
  for (const std::string& line : linesOf(text)) {
    const size_t tab = line.find('\t');
    got[line.substr(0, tab)] = line.substr(tab + 1);
  }
  if (got.count("skip"))
    GTEST_SKIP() << got["skip"];
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(hasNoChildProcess());
  // The multi-process run removed its communicator's key file; the cache
  // wrote nothing.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out.dir))
    files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"cache"});
}
