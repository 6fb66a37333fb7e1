// One runner called from several threads: runs never share the nodes, the counters or the stop flag. Labelled
// runs from several threads at once each compute their own input (they run one after another); a run called
// while another is under way waits for it; and a stop() that returns while a run is in progress, from the
// moment the run was called, ends that run, while a stop before or after a run changes nothing. A run's
// workers do not bootstrap automatically, but no run changes its context: tile work on the context from other
// threads meanwhile bootstraps automatically, and runs of two runners on one context both skip it. The
// counters may be read by any thread while runs start, go on and end.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/DevicePreservingRecordedScheduler.h"
#include "circuit/Node.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "circuit/CircuitTestUtils.h"
#include "circuit/RunTestUtils.h"
#include "support/ClearTestContext.h"
#include "support/ConcurrentCalls.h"
#include "support/ShapeFixtures.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

// The constant every element is multiplied by.
constexpr double FACTOR = 0.7;

// How long a test holds one thread for another's step before it gives up
// (the step then fails the test; it never hangs it).
constexpr std::chrono::seconds HOLD_LIMIT(60);

const HeContext& mockupContext()
{
  static std::shared_ptr<MockupContext> he = [] {
    auto h = std::make_shared<MockupContext>();
    h->init(HeConfigRequirement::insecure(1024, 2, 40, 20));
    return h;
  }();
  return *he;
}

// Two tiles of the context's slots.
TTShape twoTiles(const HeContext& he)
{
  return completeShape({he.slotCount(), 2}, {he.slotCount() / 2, 2});
}

// Deterministic input values of one call, distinct for every (thread, round).
DoubleTensor inputValues(const HeContext& he, int thread, int round)
{
  DoubleTensor t;
  t.init(std::vector<int>{he.slotCount(), 2}, 0.0);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 0.01 * ((7 * i + 13 * thread + 5 * round) % 61) - 0.3;
  return t;
}

// The oracle: -(x^2 FACTOR + 1/4) element by element.
double expectedOf(double x)
{
  return -(x * x * FACTOR + 0.25);
}

// out = -(x^2 FACTOR + 1/4) over a tensor of two tiles, tile i computed on CPU
// worker i % workers; FACTOR is an encrypted constant of the memory cache, as
// a model holds its weights. Runs with the runner's labelled run.
struct SquaringCircuit
{
  const HeContext& he;
  std::unique_ptr<CtxtCacheMem> cache;
  std::unique_ptr<Runner> runner;

  SquaringCircuit(const HeContext& he, int workers) : he(he)
  {
    CircuitContext rec;
    rec.imitate(he);
    CTileTensor x(rec);
    TTEncoder(rec).encodeEncrypt(x, twoTiles(he), inputValues(he, 0, 0));
    rec.labelCtxt(x, "input");
    Encoder enc(rec);
    for (int i = 0; i < x.getShape().getNumUsedTiles(); ++i) {
      CTile& tile = x.getTileByFlatIndexImpl(i);
      tile.toDevice(DEVICE_CPU, i % workers);
      CTile factor(rec);
      enc.encodeEncrypt(factor, std::vector<double>(he.slotCount(), FACTOR));
      factor.toDevice(DEVICE_CPU, i % workers);
      tile.square();
      tile.multiply(factor);
      tile.addScalar(0.25);
      tile.negate();
      tile.toDevice(DEVICE_CPU, 0);
    }
    rec.labelCtxt(x, "output");
    rec.flush();
    Circuit circuit = rec.circuit;
    cache = std::make_unique<CtxtCacheMem>(he);
    circuit.saveUnlabeledInputs(cache.get(), true);
    circuit.reuseParams(true);
    cache->encrypt();
    Schedule schedule;
    DevicePreservingRecordedScheduler(false).compute(schedule, circuit, cpuWorkers(workers));
    runner = std::make_unique<Runner>(he, schedule);
    runner->fillUnlabeledData(*cache);
    runner->preRun();
  }

  // One labelled run of the call's input; fails the test unless the output is
  // the oracle's.
  void runAndCheck(int thread, int round, double tolerance)
  {
    const DoubleTensor values = inputValues(he, thread, round);
    TTEncoder enc(he);
    CTileTensor in(he);
    enc.encodeEncrypt(in, twoTiles(he), values);
    CTileTensor out(he);
    runner->run("input", in, "output", out);
    const DoubleTensor got = enc.decryptDecodeDouble(out);
    ASSERT_EQ(got.size(), values.size());
    for (int i = 0; i < values.size(); ++i)
      ASSERT_NEAR(got.at(i), expectedOf(values.at(i)), tolerance)
          << "thread " << thread << ", round " << round << ", element " << i;
  }
};

// A flag that one thread raises and another waits for, up to HOLD_LIMIT.
class Event
{
public:
  void set()
  {
    std::lock_guard<std::mutex> lock(mutex);
    raised = true;
    changed.notify_all();
  }
  bool wait()
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, HOLD_LIMIT, [this] { return raised; });
  }

private:
  std::mutex mutex;
  std::condition_variable changed;
  bool raised = false;
};

struct ThreadsCase
{
  std::string name;
  const HeContext& (*context)();
  int workers;
  double tolerance;
};

// Failures name the case.
void PrintTo(const ThreadsCase& c, std::ostream* os)
{
  *os << c.name;
}

class RunnerThreadsTest : public testing::TestWithParam<ThreadsCase>
{
};

std::vector<ThreadsCase> threadsCases()
{
  // SEAL at 2048 slots erred by at most 9.1e-9 on these values over 2250
  // runs; 1e-6 leaves a hundredfold room and still tells one call's input
  // from another's (their results differ by 1e-3 and more).
  return {{"MockupOneWorker", &mockupContext, 1, 1e-9},
          {"MockupTwoWorkers", &mockupContext, 2, 1e-9},
          {"SealTwoWorkers", &sealTestContext, 2, 1e-6}};
}

} // namespace

// Four threads, three labelled runs each, all at once on one runner: every
// run gives its own input's result, and none hangs.
TEST_P(RunnerThreadsTest, LabelledRunsFromSeveralThreadsEachGetTheirOwnResult)
{
  const ThreadsCase& c = GetParam();
  SquaringCircuit tc(c.context(), c.workers);
  testsupport::runConcurrently(4, [&](int t) {
    for (int round = 0; round < 3; ++round)
      tc.runAndCheck(t, round, c.tolerance);
  });
  // The runner goes on serving one caller.
  testsupport::runConcurrently(1, [&](int) { tc.runAndCheck(9, 0, c.tolerance); });
}

// A run called while another is under way waits for it: the first run is
// held inside its first node until the second has been called, and both
// then compute their own inputs.
TEST_P(RunnerThreadsTest, ARunCalledDuringAnotherWaitsForIt)
{
  const ThreadsCase& c = GetParam();
  SquaringCircuit tc(c.context(), c.workers);
  Event firstRunning, secondCalled;
  std::atomic<bool> holding{true};
  ReleaseHookGuard hold([&](Node&) {
    if (holding.exchange(false)) {
      firstRunning.set();
      EXPECT_TRUE(secondCalled.wait()) << "the second run was never called";
    }
  });
  std::atomic<int> calls{0};
  RunStartHookGuard called([&](Runner&) {
    if (++calls == 2)
      secondCalled.set();
  });
  testsupport::runConcurrently(2, [&](int t) {
    if (t == 1) {
      ASSERT_TRUE(firstRunning.wait()) << "the first run never started";
    }
    tc.runAndCheck(t, 0, c.tolerance);
  });
  EXPECT_EQ(calls.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Threads,
                         RunnerThreadsTest,
                         testing::ValuesIn(threadsCases()),
                         [](const testing::TestParamInfo<ThreadsCase>& info) {
                           return info.param.name;
                         });

namespace {

// A chain of negations long enough that a run which is not stopped computes
// many nodes after its start.
struct NegationChain
{
  const HeContext& he = mockupContext();
  Circuit circuit;

  NegationChain()
  {
    CircuitContext rec;
    rec.imitate(he);
    circuit = negationCircuit(rec, 2000);
  }

  CTile input() const
  {
    CTile x(he);
    Encoder(he).encodeEncrypt(x, std::vector<double>{1.5});
    return x;
  }
};

// Calls runner.stop() on a thread of its own and returns once it has
// returned: a stop from another thread at this moment.
void stopFromAnotherThread(Runner& runner)
{
  std::thread([&runner] { runner.stop(); }).join();
}

// Whether the last run of the runner computed every node.
bool ranToTheEnd(Runner& runner)
{
  const bool whole = runner.getNumComputedNodes().load() == runner.getNumNodesToRun();
  EXPECT_EQ(whole, runner.getCTileByLabel("out") != nullptr);
  return whole;
}

} // namespace

// When a stop lands decides what it ends: a stop that returns once the run
// has been called (before it has set up) ends that run; one before the run
// or after it leaves the next run whole.
TEST(RunnerStopTest, AStopEndsTheRunItLandsInAndNoOther)
{
  struct Case
  {
    std::string name;
    bool stopBeforeRun;
    bool stopWhenCalled;
    bool stopAfterRun;
    bool endsEarly;
  };
  const std::vector<Case> cases = {
      {"none", false, false, false, false},
      {"before the run", true, false, false, false},
      {"as the run is called", false, true, false, true},
      {"after the run", false, false, true, false},
  };
  NegationChain chain;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner(chain.he, chain.circuit);
    runner.setByLabelCopy("x", chain.input());
    if (c.stopBeforeRun)
      runner.stop();
    {
      RunStartHookGuard hook([&](Runner& r) {
        if (c.stopWhenCalled)
          stopFromAnotherThread(r);
      });
      runner.run();
    }
    EXPECT_EQ(ranToTheEnd(runner), !c.endsEarly);
    runner.clearAfterRun();
    if (c.stopAfterRun)
      runner.stop();
    // The next run is whole whatever came before.
    runner.setByLabelCopy("x", chain.input());
    runner.run();
    EXPECT_TRUE(ranToTheEnd(runner));
    EXPECT_NEAR(Encoder(chain.he).decryptDecodeDouble(*runner.getCTileByLabel("out")).at(0), 1.5,
                1e-9);
    runner.clearAfterRun();
  }
}

// A stop while one run is under way and another has been called and waits
// for it ends both; the run after them is whole.
TEST(RunnerStopTest, AStopEndsTheRunUnderWayAndTheOneWaiting)
{
  NegationChain chain;
  Runner runner(chain.he, chain.circuit);
  runner.setByLabelCopy("x", chain.input());
  Event firstRunning, secondCalled, stopped;
  std::atomic<bool> holding{true};
  ReleaseHookGuard hold([&](Node&) {
    if (holding.exchange(false)) {
      firstRunning.set();
      EXPECT_TRUE(stopped.wait()) << "the stop never came";
    }
  });
  // The second run is held from its call until the stop has returned.
  std::atomic<int> calls{0};
  RunStartHookGuard called([&](Runner&) {
    if (++calls == 2) {
      secondCalled.set();
      EXPECT_TRUE(stopped.wait()) << "the stop never came";
    }
  });
  std::vector<char> computedOutput(2, 1);
  testsupport::runConcurrently(3, [&](int t) {
    if (t == 2) {
      ASSERT_TRUE(firstRunning.wait() && secondCalled.wait());
      runner.stop();
      stopped.set();
      return;
    }
    if (t == 1) {
      ASSERT_TRUE(firstRunning.wait());
    }
    runner.run();
    // Neither run cleared the nodes: a run that went on computing would
    // leave the output computed.
    computedOutput[t] = runner.getCTileByLabel("out") != nullptr;
  });
  EXPECT_FALSE(computedOutput[0]);
  EXPECT_FALSE(computedOutput[1]);
  testsupport::runConcurrently(1, [&](int) {
    runner.clearAfterRun();
    runner.setByLabelCopy("x", chain.input());
    runner.run();
    EXPECT_TRUE(ranToTheEnd(runner));
  });
}

// Two runners on one context (as two circuit models sharing it), the first
// run ending while the second is under way: neither run bootstraps
// automatically, while the context's flag stays on for every other thread
// throughout.
TEST(RunnerThreadsContextTest, RunsOfTwoRunnersOnOneContextBothSkipAutomaticBootstrapping)
{
  const AutomaticBootstrappingSquare square;
  const std::shared_ptr<ClearTestContext>& he = square.he;
  Runner first(*he, square.circuit), second(*he, square.circuit);
  first.setByLabelCopy("x", square.input());
  second.setByLabelCopy("x", square.input());
  he->clearLog();

  // The first run is held until the second has started; the second is held
  // until the first has ended.
  Event firstHeld, secondHeld, firstEnded;
  const Circuit& firstCircuit = first.getCircuit();
  std::atomic<bool> holdFirst{true}, holdSecond{true};
  ReleaseHookGuard hold([&](Node& node) {
    const bool ofFirst = firstCircuit.getNodeById(node.getId()).get() == &node;
    if (ofFirst && holdFirst.exchange(false)) {
      firstHeld.set();
      EXPECT_TRUE(secondHeld.wait());
    } else if (!ofFirst && holdSecond.exchange(false)) {
      secondHeld.set();
      EXPECT_TRUE(firstEnded.wait());
    }
  });
  testsupport::runConcurrently(2, [&](int t) {
    if (t == 0) {
      first.run();
      // Seen from this thread, with the second run under way.
      EXPECT_TRUE(he->getAutomaticBootstrapping());
      firstEnded.set();
      return;
    }
    ASSERT_TRUE(firstHeld.wait());
    EXPECT_TRUE(he->getAutomaticBootstrapping());
    second.run();
  });
  EXPECT_EQ(he->count("bootstrap"), 0);
  EXPECT_TRUE(he->getAutomaticBootstrapping());
  for (Runner* r : {&first, &second})
    EXPECT_NEAR(Encoder(*he).decryptDecodeDouble(*r->getCTileByLabel("out"))[1], 9, 1e-6);
}

namespace {

// A bootstrappable mockup of 12 levels that bootstraps automatically; a tile
// at chain index 0 has no level left for a product.
const HeContext& bootstrappingMockupContext()
{
  static std::shared_ptr<MockupContext> he = [] {
    auto h = std::make_shared<MockupContext>();
    HeConfigRequirement req = HeConfigRequirement::insecure(1024, 12, 40, 20);
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    req.bootstrapConfig = BootstrapConfig();
    req.bootstrapConfig->targetChainIndex = 12;
    req.bootstrapConfig->minChainIndexForBootstrapping = 0;
    h->init(req);
    return h;
  }();
  return *he;
}

// Squares a fresh tile 30 times on he, which takes automatic bootstrapping
// (two and more bootstraps); fails the test unless every slot ends as its
// value squared 30 times in double precision. Each squaring doubles the
// relative error of a slot: a rounding of one unit in the last place (2^-53)
// of the mockup's arithmetic grows to 2^-23 (1.2e-7) after 30; the mockup
// differed from the oracle by 1.4e-9 at most. A squaring more or less moves
// the last three slots by 0.03 and more.
void squareThirtyTimes(const HeContext& he, int round)
{
  // Values whose 2^30-th powers are neither 0 nor 1 for most of them.
  std::vector<double> values = {1.0, -1.0, 0.5, 1 - std::ldexp(1.0, -33), -(1 - std::ldexp(1.0, -34)),
                                1 - std::ldexp(1.0, -32 - round % 3)};
  Encoder enc(he);
  CTile tile(he);
  enc.encodeEncrypt(tile, values);
  for (int i = 0; i < 30; ++i)
    tile.square();
  const std::vector<double> got = enc.decryptDecodeDouble(tile);
  for (size_t i = 0; i < values.size(); ++i) {
    double want = values[i];
    for (int k = 0; k < 30; ++k)
      want *= want;
    ASSERT_NEAR(got[i], want, 1e-6) << "round " << round << ", slot " << i;
  }
}

} // namespace

// Plain tile work that needs automatic bootstrapping, on a thread of its own,
// beside labelled runs on the same context: the squarings bootstrap
// automatically and are right every time, while the run's workers see
// automatic bootstrapping off. The first run is held inside a node while a
// whole squaring is done; then both go on side by side.
TEST(RunnerThreadsContextTest, TileWorkBesideRunsOnOneContextStillBootstrapsAutomatically)
{
  const HeContext& he = bootstrappingMockupContext();
  ASSERT_TRUE(he.getAutomaticBootstrapping());
  for (int workers : {1, 2}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    SquaringCircuit tc(he, workers);
    Event runHeld, squaredBesideIt;
    std::atomic<bool> holding{true};
    std::atomic<int> workerSawItOn{-1};
    ReleaseHookGuard hold([&](Node&) {
      if (holding.exchange(false)) {
        workerSawItOn = he.getAutomaticBootstrapping() ? 1 : 0;
        runHeld.set();
        EXPECT_TRUE(squaredBesideIt.wait()) << "the squaring beside the run never ended";
      }
    });
    constexpr int ROUNDS = 20;
    testsupport::runConcurrently(2, [&](int t) {
      if (t == 0) {
        for (int round = 0; round < ROUNDS; ++round)
          tc.runAndCheck(0, round, 1e-9);
        return;
      }
      ASSERT_TRUE(runHeld.wait()) << "the first run never reached a node";
      EXPECT_TRUE(he.getAutomaticBootstrapping());
      squareThirtyTimes(he, 0);
      squaredBesideIt.set();
      for (int round = 1; round < ROUNDS; ++round)
        squareThirtyTimes(he, round);
    });
    EXPECT_EQ(workerSawItOn.load(), 0);
    EXPECT_TRUE(he.getAutomaticBootstrapping());
  }
}

// Every value the runner lets any thread read, read over and over by another
// thread while labelled runs start, go on and end (ThreadSanitizer sees any
// of them written without synchronisation). During a run held inside a node
// the reader sees that run's figures; throughout, none is out of its range.
TEST(RunnerThreadsCountersTest, CountersReadFromAnotherThreadDuringRuns)
{
  constexpr int WORKERS = 2;
  SquaringCircuit tc(mockupContext(), WORKERS);
  Runner& runner = *tc.runner;
  tc.runAndCheck(0, 0, 1e-9);
  const uint64_t n = runner.getNumNodesToRun();
  ASSERT_GT(n, 0u);
  ASSERT_EQ(runner.getNumComputedNodes().load(), n);

  Event runHeld, readDuringRun;
  std::atomic<bool> holding{true};
  ReleaseHookGuard hold([&](Node&) {
    if (holding.exchange(false)) {
      runHeld.set();
      EXPECT_TRUE(readDuringRun.wait()) << "the reader never read";
    }
  });
  std::atomic<bool> runsEnded{false};
  testsupport::runConcurrently(2, [&](int t) {
    if (t == 0) {
      for (int round = 1; round <= 20; ++round)
        tc.runAndCheck(0, round, 1e-9);
      runsEnded = true;
      return;
    }
    ASSERT_TRUE(runHeld.wait()) << "the run never reached a node";
    EXPECT_EQ(runner.getNumNodesToRun(), n);
    EXPECT_LT(runner.getNumComputedNodes().load(), n);
    EXPECT_GE(runner.getNumExecutingWorkers().load(), 1u);
    EXPECT_FALSE(runner.isStopped());
    EXPECT_FALSE(runner.getStopFlag().load());
    readDuringRun.set();
    bool ended = false;
    do {
      ended = runsEnded.load();
      ASSERT_EQ(runner.getNumNodesToRun(), n);
      ASSERT_LE(runner.getNumComputedNodes().load(), n);
      ASSERT_LE(runner.getNumExecutingWorkers().load(), static_cast<uint64_t>(WORKERS));
      ASSERT_LE(runner.getNumIdleWorkers().load(), static_cast<uint64_t>(WORKERS));
      (void)runner.getWorkersLendThreads();
      (void)runner.isStopped();
      std::this_thread::yield();
    } while (!ended);
  });
  EXPECT_EQ(runner.getNumNodesToRun(), n);
  EXPECT_EQ(runner.getNumComputedNodes().load(), n);
  EXPECT_EQ(runner.getNumExecutingWorkers().load(), 0u);
  EXPECT_EQ(runner.getNumIdleWorkers().load(), 0u);
}
