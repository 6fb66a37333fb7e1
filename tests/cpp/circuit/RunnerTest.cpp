// Running a recorded circuit end to end: a computation recorded on a context
// that imitates the real one is prepared as a model prepares it (constants
// into a memory cache, encrypted), scheduled over k CPU workers by each
// scheduler, and run three times in a row; every run must give the direct
// computation's values, and the cache's ciphertexts must stay intact. Also:
// errors inside a run, progress and statistics output, time limits and the
// automatic-bootstrapping flag.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <complex>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/DevicePreservingRecordedScheduler.h"
#include "circuit/Node.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "circuit/SingleThreadRecordedScheduler.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/DirUtils.h"
#include "circuit/CircuitTestUtils.h"
#include "circuit/RunTestUtils.h"
#include "support/ClearTestContext.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::circuit;
using cplx = std::complex<double>;

namespace {

enum class Backend
{
  MOCKUP,
  SEAL
};

enum class Strategy
{
  DEV_PRES,
  GPU_MEM,
  SINGLE_THREAD
};

struct OracleCase
{
  Backend backend;
  Strategy strategy;
  int k;
};

std::string caseName(const testing::TestParamInfo<OracleCase>& info)
{
  const OracleCase& c = info.param;
  std::string s = c.backend == Backend::MOCKUP ? "Mockup" : "Seal";
  s += c.strategy == Strategy::DEV_PRES
           ? "DevPres"
           : (c.strategy == Strategy::GPU_MEM ? "GpuMem" : "SingleThread");
  return s + "K" + std::to_string(c.k);
}

std::vector<OracleCase> oracleCases()
{
  std::vector<OracleCase> res;
  for (Backend b : {Backend::MOCKUP, Backend::SEAL})
    for (Strategy s :
         {Strategy::DEV_PRES, Strategy::GPU_MEM, Strategy::SINGLE_THREAD})
      for (int k : {1, 2, 4, 8})
        res.push_back({b, s, k});
  return res;
}

// One real context per backend for the whole program.
const HeContext& realContext(Backend b)
{
  static std::shared_ptr<HeContext> mockup;
  static std::shared_ptr<HeContext> seal;
  if (b == Backend::MOCKUP) {
    if (!mockup) {
      auto he = std::make_shared<MockupContext>();
      he->init(HeConfigRequirement::insecure(1024, 2, 40, 20));
      mockup = he;
    }
    return *mockup;
  }
  if (!seal) {
    auto he = std::make_shared<SealCkksContext>();
    he->init(HeConfigRequirement::insecure(4096, 2, 40, 20));
    seal = he;
  }
  return *seal;
}

class RunnerOracleTest : public testing::TestWithParam<OracleCase>
{
};

TEST_P(RunnerOracleTest, ThreeRunsGiveTheDirectValuesAndKeepTheCache)
{
  const OracleCase& c = GetParam();
  const HeContext& he = realContext(c.backend);
  const double tolerance = c.backend == Backend::MOCKUP ? 1e-6 : 1e-3;
  BranchComputation comp(he.slotCount(), c.k);

  // The direct computation.
  std::vector<cplx> expected = comp.direct(he);

  // The recording, prepared as a model prepares it.
  PreparedCircuit prepared(he, comp);
  const Circuit& circuit = prepared.circuit;
  CtxtCacheMem& cache = *prepared.cache;
  ASSERT_EQ(prepared.constants.size(), static_cast<size_t>(c.k));

  Schedule schedule;
  std::vector<WorkerMetadata> workers = cpuWorkers(c.k);
  if (c.strategy == Strategy::SINGLE_THREAD)
    SingleThreadRecordedScheduler().compute(schedule, circuit, workers);
  else
    DevicePreservingRecordedScheduler(c.strategy == Strategy::GPU_MEM)
        .compute(schedule, circuit, workers);
  if (c.strategy == Strategy::GPU_MEM) {
    // The complex plaintext input of every branch goes to the pre-run.
    size_t preRun = 0;
    for (const auto& l : schedule.preRunAssignments)
      preRun += l.size();
    EXPECT_EQ(preRun, static_cast<size_t>(c.k));
  }

  Runner runner(he, schedule);
  runner.fillUnlabeledData(cache);
  runner.preRun();
  CTile x = comp.encryptInput(he);
  Encoder enc(he);
  expectThreeRuns(runner, x, enc, expected, tolerance);
  // The cache's ciphertexts were shared into the input nodes, never changed.
  for (const auto& e : prepared.constants) {
    std::shared_ptr<CTile> t;
    cache.getCtxtById(t, e.first);
    expectNear(enc.decryptDecodeComplex(*t), e.second.getComplexValues(),
               tolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(Oracle,
                         RunnerOracleTest,
                         testing::ValuesIn(oracleCases()),
                         caseName);

// ----- Errors inside a run -----

TEST(RunnerTest, NodeErrorStopsTheRunAndReachesTheCaller)
{
  const HeContext& he = realContext(Backend::MOCKUP);
  // Three multiplications recorded on a context of depth 4 and run on one
  // of depth 2: the third runs below chain index 0 of the real context. A
  // branch on another worker waits for the failed one and must not hang.
  MockupContext deep;
  deep.init(HeConfigRequirement::insecure(1024, 4, 40, 20));
  CircuitContext rec;
  rec.imitate(deep);
  CTile x = encryptLabelled(rec, 1.5, "x");
  CTile y(x);
  y.toDevice(DEVICE_CPU, 1);
  CTile z(x);
  for (int i = 0; i < 3; ++i)
    z.multiply(x);
  z.toDevice(DEVICE_CPU, 1);
  y.add(z);
  rec.labelCtxt(y, "out");
  rec.flush();

  Schedule schedule;
  DevicePreservingRecordedScheduler(false).compute(
      schedule, rec.circuit,
      {WorkerMetadata(DEVICE_CPU, 0, 0), WorkerMetadata(DEVICE_CPU, 1, 0)});
  Runner runner(he, schedule);
  CTile real(he);
  Encoder(he).encodeEncrypt(real, std::vector<double>{1.5});
  // A run that hung in the waiting branch would never return (ctest's time limit ends it).
  for (int attempt = 0; attempt < 2; ++attempt) {
    runner.setByLabelCopy("x", real);
    EXPECT_ANY_THROW(runner.run());
    runner.clearAfterRun();
  }

  // The process goes on running other circuits.
  BranchComputation comp(he.slotCount(), 2);
  PreparedCircuit good(he, comp);
  Runner other(he, good.circuit);
  other.fillUnlabeledData(*good.cache);
  other.setByLabelCopy("x", comp.encryptInput(he));
  other.run();
  expectNear(Encoder(he).decryptDecodeComplex(*other.getCTileByLabel("out")),
             comp.direct(he), 1e-6);
}

// A runner's schedule whose lists miss a node that a listed node reads, or
// whose order can never finish, is refused with the node named, instead of
// hanging at run time.
TEST(RunnerTest, ListsThatCannotFinishAreRefused)
{
  const HeContext& he = realContext(Backend::MOCKUP);
  BranchComputation comp(he.slotCount(), 1);
  CircuitContext rec;
  rec.imitate(he);
  Circuit circuit = comp.record(rec);
  Schedule schedule;
  SingleThreadRecordedScheduler().compute(schedule, circuit,
                                          {WorkerMetadata(DEVICE_CPU, 0, 0)});
  uint64_t dropped = schedule.workerAssignments[0].front();
  schedule.workerAssignments[0].erase(schedule.workerAssignments[0].begin());
  std::string msg = messageOf<std::runtime_error>([&] { Runner r(he, schedule); });
  EXPECT_NE(msg.find("reads node " + std::to_string(dropped)), std::string::npos)
      << msg;

  // Lists whose order makes a node wait for itself.
  SingleThreadRecordedScheduler().compute(schedule, circuit,
                                          {WorkerMetadata(DEVICE_CPU, 0, 0)});
  std::reverse(schedule.workerAssignments[0].begin(),
               schedule.workerAssignments[0].end());
  msg = messageOf<std::runtime_error>([&] { Runner r(he, schedule); });
  EXPECT_NE(msg.find("can never run"), std::string::npos) << msg;

  // A schedule with pre-run nodes runs only after its pre-run.
  DevicePreservingRecordedScheduler(true).compute(schedule, circuit,
                                                  {WorkerMetadata(DEVICE_CPU, 0, 0)});
  Runner r(he, schedule);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { r.run(); }),
            "Runner::run - the schedule has pre-run nodes: call preRun() before "
            "the first run.");
}

// ----- Progress, statistics, time limits -----

// How soon a run ends after its last node is speed, measured by the runner's
// overhead benchmark (bench/CircuitRunner.cpp), never asserted here.
TEST(RunnerTest, RunPrintsItsProgressAndStatistics)
{
  const HeContext& he = realContext(Backend::MOCKUP);
  BranchComputation comp(he.slotCount(), 2);
  PreparedCircuit prepared(he, comp);
  const Circuit& circuit = prepared.circuit;
  Runner runner(he, circuit);
  runner.fillUnlabeledData(*prepared.cache);
  runner.setVerbosity(2);
  CTile x = comp.encryptInput(he);
  runner.setByLabelCopy("x", x);
  testing::internal::CaptureStdout();
  runner.run();
  std::string printed = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines = linesOf(printed);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Starting circuit run");
  EXPECT_EQ(lines[1].rfind("#Nodes on workers: [", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("Computed ", 0), 0u) << lines[2];
  EXPECT_NE(printed.find("Completed execution of " +
                         std::to_string(circuit.getNumNodes()) + " outputs."),
            std::string::npos);
  EXPECT_NE(printed.find("Time statistics per operation type:"),
            std::string::npos);
}

TEST(RunnerTest, ProfilingWritesTheStatisticsFile)
{
  ProfilingGuard guard;
  const HeContext& he = realContext(Backend::MOCKUP);
  BranchComputation comp(he.slotCount(), 2);
  PreparedCircuit prepared(he, comp);
  const Circuit& circuit = prepared.circuit;
  const std::string file = getBaseTempDir() + "/runner_test_stats.csv";
  std::remove(file.c_str());
  Runner::timeStatsFile = file;

  Runner::profilingTime.reset();
  Runner runner(he, circuit);
  runner.fillUnlabeledData(*prepared.cache);
  runner.setByLabelCopy("x", comp.encryptInput(he));
  runner.run();
  EXPECT_FALSE(std::ifstream(file).good());
  runner.clearAfterRun();

  Runner::profilingTime = 100;
  runner.setByLabelCopy("x", comp.encryptInput(he));
  runner.run();
  std::ifstream in(file);
  ASSERT_TRUE(in.good());
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, Node::getProfilingCsvHeader());
  int rows = 0;
  for (std::string line; std::getline(in, line);)
    ++rows;
  EXPECT_EQ(rows, circuit.getNumNodes());
  // A later runner keeps what earlier runs left in the temporary directory.
  Runner later(he, circuit);
  EXPECT_TRUE(std::ifstream(file).good());
}

// With no file name the statistics go to standard output; a file that cannot
// be opened fails the run after it finished, with its results in place.
TEST(RunnerTest, StatisticsToStandardOutputOrAnUnopenableFile)
{
  ProfilingGuard guard;
  const HeContext& he = realContext(Backend::MOCKUP);
  CircuitContext rec;
  rec.imitate(he);
  Runner runner(he, negationCircuit(rec));
  CTile x(he);
  Encoder(he).encodeEncrypt(x, std::vector<double>{2});
  Runner::profilingTime = 100;

  Runner::timeStatsFile = "";
  runner.setByLabelCopy("x", x);
  testing::internal::CaptureStdout();
  runner.run();
  std::vector<std::string> lines =
      linesOf(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 4u); // header, READ, NEG, OUTPUT
  EXPECT_EQ(lines[0], Node::getProfilingCsvHeader());
  EXPECT_TRUE(HasSubstr(lines[2], ",NEG,"));
  runner.clearAfterRun();

  const std::string missing = getBaseTempDir() + "/no_such_dir/stats.out";
  Runner::timeStatsFile = missing;
  runner.setByLabelCopy("x", x);
  EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { runner.run(); }),
                        "Failed to open file " + missing));
  std::shared_ptr<CTile> out = runner.getCTileByLabel("out");
  ASSERT_NE(out, nullptr);
  EXPECT_NEAR(Encoder(he).decryptDecodeDouble(*out)[0], -2, 1e-9);
}

// Nodes that a hand-filled schedule puts into the pre-run serve every run,
// whatever their keep-output flag (the second run used to wait for them for
// ever; the time limit here only bounds a regression).
TEST(RunnerTest, PreRunNodesOfAHandFilledScheduleServeEveryRun)
{
  ProfilingGuard guard;
  const HeContext& he = realContext(Backend::MOCKUP);
  CircuitContext rec;
  rec.imitate(he);
  CTile x(rec);
  Encoder(rec).encodeEncrypt(x, std::vector<double>{2});
  rec.labelCtxt(x, "x");
  PTile p(rec);
  Encoder(rec).encode(p, std::vector<std::complex<double>>{{3, 0}});
  x.multiplyPlain(p);
  rec.labelCtxt(x, "out");
  rec.flush();
  Schedule schedule;
  SingleThreadRecordedScheduler().compute(
      schedule, rec.circuit, {WorkerMetadata(DEVICE_CPU, 0, 1000)});
  std::vector<uint64_t>& list = schedule.workerAssignments[0];
  auto set = std::find_if(list.begin(), list.end(), [&](uint64_t id) {
    return std::string(schedule.circuit.getNodeById(id)->getGateListName()) ==
           "SET";
  });
  ASSERT_NE(set, list.end());
  EXPECT_FALSE(schedule.circuit.getNodeById(*set)->getKeepOutput());
  schedule.preRunAssignments[0].push_back(*set);
  list.erase(set);

  Runner runner(he, schedule);
  runner.preRun();
  Runner::profilingTime = 2;
  Runner::timeStatsFile = getBaseTempDir() + "/runner_test_prerun_stats.csv";
  CTile in(he);
  Encoder(he).encodeEncrypt(in, std::vector<double>{2});
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    runner.setByLabelCopy("x", in);
    runner.run();
    std::shared_ptr<CTile> out = runner.getCTileByLabel("out");
    ASSERT_NE(out, nullptr);
    EXPECT_NEAR(Encoder(he).decryptDecodeDouble(*out)[0], 6, 1e-9);
    runner.clearAfterRun();
  }
}

// x is read in place by an addition on its own worker while a transfer on
// another worker copies it, run after run (a sharing reader used to rewrite
// the tile's device under the copying one; the ThreadSanitizer build of the
// README reported it).
TEST(RunnerTest, AnOperandSharedOnOneWorkerAndCopiedOnAnother)
{
  const HeContext& he = realContext(Backend::MOCKUP);
  CircuitContext rec;
  rec.imitate(he);
  auto encrypt = [](const HeContext& h, double v) {
    CTile t(h);
    Encoder(h).encodeEncrypt(t, std::vector<double>{v});
    return t;
  };
  CTile x = encrypt(rec, 2);
  rec.labelCtxt(x, "x");
  CTile c = encrypt(rec, 3);
  rec.labelCtxt(c, "c");
  CTile a(c);
  a.add(x);
  a.add(x);
  rec.labelCtxt(a, "a");
  CTile b(x);
  b.toDevice(DEVICE_CPU, 1);
  b.negate();
  b.toDevice(DEVICE_CPU, 0);
  rec.labelCtxt(b, "b");
  rec.flush();
  Schedule schedule;
  DevicePreservingRecordedScheduler(false).compute(
      schedule, rec.circuit,
      {WorkerMetadata(DEVICE_CPU, 0, 1000),
       WorkerMetadata(DEVICE_CPU, 1, 1000)});
  ASSERT_GT(schedule.getNumberOfAssignedNodes().at(1), 0);
  Runner runner(he, schedule);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    runner.setByLabelCopy("x", encrypt(he, 2));
    runner.setByLabelCopy("c", encrypt(he, 3));
    runner.run();
    Encoder enc(he);
    EXPECT_NEAR(enc.decryptDecodeDouble(*runner.getCTileByLabel("a"))[0], 7,
                1e-9);
    EXPECT_NEAR(enc.decryptDecodeDouble(*runner.getCTileByLabel("b"))[0], -2,
                1e-9);
    runner.clearAfterRun();
  }
}

// A worker whose output releases a node of the other worker (its decrement
// brings the node's pending inputs to 0) may be descheduled before it marks
// the node RIPENED, while the other worker runs the node to READY and goes on
// to read it: the late mark must not undo READY. The hook holds every
// releasing thread in that window until the released node has run, for the
// nodes whose inputs all lie on another worker (so the node's own worker is
// free to run it). out = (rot(x^2, 1) + rot(x^2, 2)) + 3x with both branches
// on CPU 1: the transfer of x to CPU 1 and both transfers back are held, and
// the sum of the two branches reads the first transfer back after the hold
// of the second.
TEST(RunnerTest, ARunBetweenAReleaseAndItsRipeningIsNeverUndone)
{
  const HeContext& he = realContext(Backend::MOCKUP);
  CircuitContext rec;
  rec.imitate(he);
  const int n = he.slotCount();
  std::vector<double> values(n);
  for (int i = 0; i < n; ++i)
    values[i] = 0.01 * (i % 23) - 0.1;
  auto encrypt = [&](const HeContext& h) {
    CTile t(h);
    Encoder(h).encodeEncrypt(t, values);
    return t;
  };
  CTile x = encrypt(rec);
  rec.labelCtxt(x, "x");
  CTile sq(x);
  sq.toDevice(DEVICE_CPU, 1);
  sq.square();
  CTile r1(sq);
  r1.rotate(1);
  CTile r2(sq);
  r2.rotate(2);
  r1.toDevice(DEVICE_CPU, 0);
  r2.toDevice(DEVICE_CPU, 0);
  CTile out(r1);
  out.add(r2);
  CTile x3(x);
  x3.multiplyScalar(3);
  out.add(x3);
  rec.labelCtxt(out, "out");
  rec.flush();
  Schedule schedule;
  DevicePreservingRecordedScheduler(false).compute(schedule, rec.circuit, cpuWorkers(2));
  Runner runner(he, schedule);
  // The oracle: plain arithmetic on the input values.
  std::vector<double> expected(n);
  for (int i = 0; i < n; ++i)
    expected[i] = values[(i + 1) % n] * values[(i + 1) % n] +
                  values[(i + 2) % n] * values[(i + 2) % n] + 3 * values[i];

  std::atomic<int> held{0};
  ReleaseHookGuard hook([&held](Node& node) {
    const Device& mine = node.getAssignedWorker().value();
    for (const std::shared_ptr<Node>& in : node.getInputs())
      if (in->getAssignedWorker().value() == mine)
        return;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (node.getState() != Node::READY && node.getState() != Node::RETIRED) {
      if (std::chrono::steady_clock::now() > limit)
        return;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ++held;
  });
  const int runs = 10;
  Encoder enc(he);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    runner.setByLabelCopy("x", encrypt(he));
    ASSERT_NO_THROW(runner.run());
    std::vector<double> got = enc.decryptDecodeDouble(*runner.getCTileByLabel("out"));
    for (int i = 0; i < n; ++i)
      ASSERT_NEAR(got[i], expected[i], 1e-9) << "slot " << i;
    runner.clearAfterRun();
  }
  // The three transfers were held until they had run, in every run.
  EXPECT_EQ(held.load(), 3 * runs);
}

// A runner writes nothing but its statistics: constructing and running one
// needs no writable directory, and the temporary directory is created only
// when the statistics go into it (and is left nowhere when that fails).
TEST(RunnerTest, TheTemporaryDirectoryIsMadeOnlyForTheStatistics)
{
  ProfilingGuard guard;
  const HeContext& he = realContext(Backend::MOCKUP);
  BranchComputation comp(he.slotCount(), 1);
  PreparedCircuit prepared(he, comp);
  const std::string base = getBaseTempDir();
  const std::string fresh = base + "/runner_test_fresh";
  const std::string below = fresh + "/below";
  FileUtils::removeDir(fresh);
  ::setenv("KESTROVA_TEMP_DIR", below.c_str(), 1);
  struct RestoreTempDir
  {
    std::string base;
    ~RestoreTempDir() { ::setenv("KESTROVA_TEMP_DIR", base.c_str(), 1); }
  } restore{base};

  Schedule schedule;
  SingleThreadRecordedScheduler().compute(schedule, prepared.circuit,
                                          {WorkerMetadata(DEVICE_CPU, 0, 1000)});
  Runner fromSchedule(he, schedule);
  Runner runner(he, prepared.circuit);
  runner.fillUnlabeledData(*prepared.cache);
  Runner::profilingTime.reset();
  runner.setByLabelCopy("x", comp.encryptInput(he));
  runner.run();
  runner.clearAfterRun();
  EXPECT_FALSE(FileUtils::pathTaken(fresh));

  // A statistics file that cannot be written leaves no directory behind.
  Runner::profilingTime = 100;
  Runner::timeStatsFile = below + "/" + std::string(300, 'x');
  runner.setByLabelCopy("x", comp.encryptInput(he));
  EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { runner.run(); }),
                        "Failed to open file " + Runner::timeStatsFile));
  runner.clearAfterRun();
  EXPECT_FALSE(FileUtils::pathTaken(fresh));

  Runner::timeStatsFile = below + "/circuit_time_stats.out";
  runner.setByLabelCopy("x", comp.encryptInput(he));
  runner.run();
  EXPECT_TRUE(std::ifstream(Runner::timeStatsFile).good());
  FileUtils::removeDir(fresh);
}

TEST(RunnerTest, ANegativeTimeLimitCutsTheRunShort)
{
  ProfilingGuard guard;
  const HeContext& he = realContext(Backend::MOCKUP);
  // A chain long enough to outlast the first 10 ms check.
  CircuitContext rec;
  rec.imitate(he);
  const Circuit chain = negationCircuit(rec, 20000);
  Runner::timeStatsFile = "";
  Runner::profilingTime = -1;
  Runner runner(he, chain);
  CTile real(he);
  Encoder(he).encodeEncrypt(real, std::vector<double>{1});
  runner.setByLabelCopy("x", real);
  testing::internal::CaptureStdout();
  runner.run();
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind(Node::getProfilingCsvHeader(), 0), 0u);
  EXPECT_LT(runner.getNumComputedNodes().load(), runner.getNumNodesToRun());
  EXPECT_EQ(runner.getCTileByLabel("out"), nullptr);
}

// The run's workers see automatic bootstrapping off, so the product of two
// tiles at the minimum chain index is not bootstrapped; the context's flag
// is never changed.
TEST(RunnerTest, ARunDoesNotBootstrapAutomaticallyAndLeavesTheContextsFlag)
{
  const AutomaticBootstrappingSquare square;
  const std::shared_ptr<ClearTestContext>& he = square.he;
  Runner runner(*he, square.circuit);
  CTile real = square.input();
  he->log.clear();
  runner.setByLabelCopy("x", real);
  std::atomic<int> releases{0}, seenOn{0};
  {
    ReleaseHookGuard seen([&](Node&) {
      ++releases;
      if (he->getAutomaticBootstrapping())
        ++seenOn;
    });
    runner.run();
  }
  EXPECT_GT(releases.load(), 0);
  EXPECT_EQ(seenOn.load(), 0);
  EXPECT_EQ(std::count(he->log.begin(), he->log.end(), "bootstrap"), 0);
  EXPECT_TRUE(he->getAutomaticBootstrapping());
  EXPECT_NEAR(Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("out"))[1],
              9, 1e-6);
  runner.clearAfterRun();

  // A failed run (the input was not set) leaves it too.
  EXPECT_ANY_THROW(runner.run());
  EXPECT_TRUE(he->getAutomaticBootstrapping());
}

} // namespace
