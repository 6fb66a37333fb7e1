// The circuit runner's overhead per node: mockup circuits of 10^3, 10^4 and
// 10^5 cheap nodes (NEG and ADD_SCALAR alternating) run on one worker,
// against the same tile calls made directly. Each run includes setting the
// input and clearing the nodes afterwards, as a model's inference does.
//
// Counters: direct_us_per_node (the tile calls alone), runner_us_per_node
// (a whole run divided by the node count), overhead_us_per_node (their
// difference) and ratio (run time over direct time).
//
// The wide circuit: 1,000 independent multiplies of encrypted constant pairs
// and a binary reduction tree of additions, recorded on a context imitating
// SEAL CKKS with N = 8192 (4096 slots, depth 2), scheduled by HEFT and by
// parallel blocks (the multiplies in one block) over 1, 2, 4 and 8 CPU
// workers, run on SEAL. Only run() is timed. Counter: speedup, t(1)/t(k) of
// the same scheduler.
//
// The polynomial circuit: a degree-15 polynomial evaluated tile by tile over
// a tensor of 64 tiles (4,160 nodes: chains of dependent nodes, one per
// tile), recorded tile after tile on a context imitating SEAL CKKS with 4096
// slots, scheduled by HEFT and by parallel blocks (the whole evaluation in
// one block) over 1, 2 and 4 CPU workers, run on SEAL. Only setting the
// input and run() are timed; every run's output is checked against the
// direct computation on the same input ciphertexts. Counters: speedup as
// above; concurrency, the nodes' execution times summed and divided by the
// run time (how many nodes ran at once on average); and for HEFT
// estimate_ratio, the nodes' measured times over their estimated ones.
// The schedule's figures: edges, the circuit's node inputs; cross_edges,
// the share of them whose two nodes are on different workers; makespan_ms,
// from the run's start to its last node's end; idle_frac, the share of the
// workers' time within the makespan spent without a node; handoffs, the
// cross-worker inputs per run that a worker waited for, and handoff_us, the
// mean time from such an input's end to its consumer's start;
// est_list_makespan_ms, HEFT's estimates of the nodes replayed the way the
// runner runs the lists (each worker in its list's order, a cross-worker
// input arriving the input wait period after its end), for either
// scheduler; and for HEFT est_makespan_ms, the schedule's latest expected
// end (HEFT's own plan, which may run a node of a list before an earlier
// one).
//
// The disk cache: 16 SEAL ciphertexts of N = 8192 (4096 slots, top chain
// index of depth 4) stored into a CtxtCacheDisk and waited for, then read
// back, against the same tiles saved to and loaded from files directly
// (plain=1: what a cache file held before it named its entry and carried a
// checksum). The files stay in the page cache: the figures are the cost of
// writing, hashing and parsing, not of a disk. Counters: write_ms and
// read_ms, per tile.
//
// With KESTROVA_BENCH_NODE_COSTS set, every benchmark call also prints to
// standard error, per gate list name and chain index, the nodes run, their
// mean measured and estimated (by HEFT) microseconds, and every worker's
// busy and idle time.
//
// The optimizer passes over one node's fan-out (BM_FanOutPass): one input x
// feeds n = 16,000 to 128,000 rotations of itself by 1 to n, products
// MUL(x, x) or additions of 0, summed, recorded on a mockup context of 16
// slots (so the rotations have 15 distinct offsets, a multiple of 16 adds x
// itself, and the merge joins equal rotations too); each pass runs on a copy
// of the circuit as the pipeline hands it over (the earlier passes applied),
// once per repetition. Only the pass is timed, by the CPU time of its thread
// (the time column), so that other work on the same core does not count.
// Counters: fan_out (the most consumers of one node before the pass) and
// us_per_consumer, which stays flat when a pass's cost grows in proportion
// to the fan-out.
//
// Usage: bench_CircuitRunner [--benchmark_filter=PolyTensor|FanOut]
//          [--benchmark_repetitions=N --benchmark_enable_random_interleaving]
// with KESTROVA_RESOURCES_DIR set (HEFT reads the SEAL measures file).

#include <benchmark/benchmark.h>
#include <omp.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/CtxtCacheDisk.h"
#include "circuit/CircuitOptimizerAddScalar0.h"
#include "circuit/CircuitOptimizerMergeNodes.h"
#include "circuit/CircuitOptimizerMoveSetCI.h"
#include "circuit/CircuitOptimizerReplaceMulWithSqr.h"
#include "circuit/CircuitOptimizerRotationDependency.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/EmbarrassinglyParallelScheduler.h"
#include "circuit/HeftScheduler.h"
#include "circuit/Node.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "circuit/SchedulerHints.h"
#include "circuit/Worker.h"
#include "circuit/WorkerMetadata.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

using Clock = std::chrono::steady_clock;

void cheapOps(CTile& t, int64_t n)
{
  for (int64_t i = 0; i < n; ++i) {
    if (i % 2 == 0)
      t.negate();
    else
      t.addScalar(1.0);
  }
}

double seconds(Clock::duration d)
{
  return std::chrono::duration<double>(d).count();
}

void BM_CircuitRunnerOverhead(benchmark::State& state)
{
  const int64_t n = state.range(0);
  MockupContext he;
  he.init(HeConfigRequirement::insecure(1024, 2, 40, 20));
  CTile x(he);
  Encoder(he).encodeEncrypt(x, std::vector<double>(he.slotCount(), 0.5));

  // The recorded circuit: READ, n cheap nodes, OUTPUT.
  CircuitContext rec;
  rec.imitate(he);
  CTile r(rec);
  Encoder(rec).encodeEncrypt(r, std::vector<double>{0.5});
  rec.labelCtxt(r, "x");
  cheapOps(r, n);
  rec.labelCtxt(r, "out");
  rec.flush();
  Runner runner(he, rec.circuit);

  // The direct calls, timed on their own.
  const int directReps = n >= 100000 ? 3 : 10;
  Clock::time_point d0 = Clock::now();
  for (int i = 0; i < directReps; ++i) {
    CTile t(x);
    cheapOps(t, n);
    benchmark::DoNotOptimize(t);
  }
  const double direct = seconds(Clock::now() - d0) / directReps;

  double runTotal = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    runner.setByLabelCopy("x", x);
    runner.run();
    benchmark::DoNotOptimize(runner.getCTileByLabel("out"));
    runner.clearAfterRun();
    runTotal += seconds(Clock::now() - t0);
  }
  const double perRun = runTotal / static_cast<double>(state.iterations());
  state.counters["direct_us_per_node"] = direct / n * 1e6;
  state.counters["runner_us_per_node"] = perRun / n * 1e6;
  state.counters["overhead_us_per_node"] = (perRun - direct) / n * 1e6;
  state.counters["ratio"] = perRun / direct;
}

BENCHMARK(BM_CircuitRunnerOverhead)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The SEAL context, the recorded wide circuit and its cache, built once.
struct WideCircuit
{
  SealCkksContext he;
  Circuit circuit;
  std::unique_ptr<CtxtCacheMem> cache;

  WideCircuit()
  {
    he.init(HeConfigRequirement::insecure(4096, 2, 40, 20));
    CircuitContext rec;
    rec.imitate(he);
    Encoder enc(rec);
    const int n = 1000;
    std::vector<CTile> products;
    products.reserve(n);
    SchedulerHints::startBlock(rec, SchedulerHints::EMBARRASSINGLY_PARALLEL,
                               true);
    for (int i = 0; i < n; ++i) {
      CTile a(rec);
      enc.encodeEncrypt(a, std::vector<double>(4096, 0.001 * (i % 10)));
      CTile b(rec);
      enc.encodeEncrypt(b, std::vector<double>(4096, 0.5));
      a.multiply(b);
      products.push_back(a);
    }
    SchedulerHints::endBlock(rec, SchedulerHints::EMBARRASSINGLY_PARALLEL);
    while (products.size() > 1) {
      std::vector<CTile> next;
      for (size_t i = 0; i + 1 < products.size(); i += 2) {
        next.push_back(products[i]);
        next.back().add(products[i + 1]);
      }
      if (products.size() % 2 == 1)
        next.push_back(products.back());
      products.swap(next);
    }
    rec.labelCtxt(products[0], "out");
    rec.flush();
    circuit = rec.circuit;
    cache = std::make_unique<CtxtCacheMem>(he);
    circuit.saveUnlabeledInputs(cache.get(), true);
    circuit.reuseParams(true);
    cache->encrypt();
  }
};

WideCircuit& wide()
{
  static WideCircuit w;
  return w;
}

void BM_WideCircuitSpeedup(benchmark::State& state)
{
  const bool heft = state.range(0) == 1;
  const int k = static_cast<int>(state.range(1));
  WideCircuit& w = wide();
  std::vector<WorkerMetadata> workers;
  for (int i = 0; i < k; ++i)
    workers.emplace_back(DEVICE_CPU, i, 1000000000);
  Schedule schedule;
  if (heft)
    HeftScheduler(w.he, VERBOSITY_NONE).compute(schedule, w.circuit, workers);
  else
    EmbarrassinglyParallelScheduler().compute(schedule, w.circuit, workers);
  Runner runner(w.he, schedule);
  runner.fillUnlabeledData(*w.cache);
  runner.preRun();
  double total = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    runner.run();
    const double t = seconds(Clock::now() - t0);
    state.SetIterationTime(t);
    total += t;
    benchmark::DoNotOptimize(runner.getCTileByLabel("out"));
    runner.clearAfterRun();
  }
  const double perRun = total / static_cast<double>(state.iterations());
  static std::map<bool, double> single;
  if (k == 1)
    single[heft] = perRun;
  if (single.count(heft))
    state.counters["speedup"] = single[heft] / perRun;
}

BENCHMARK(BM_WideCircuitSpeedup)
    ->ArgNames({"heft", "workers"})
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The SEAL context, the recorded polynomial circuit, its input and the
// directly computed result, built once.
struct PolyTensorCircuit
{
  static constexpr int SLOTS = 4096;
  static constexpr int TILES = 64;
  static constexpr int DEGREE = 15;

  SealCkksContext he;
  Circuit circuit;
  std::unique_ptr<CtxtCacheMem> cache;
  std::unique_ptr<CTileTensor> input;
  DoubleTensor expected;

  static TTShape shape()
  {
    TTShape s(std::vector<int>{SLOTS, 1});
    s.setOriginalSizes({SLOTS, TILES});
    return s;
  }

  static std::vector<double> coefficients()
  {
    std::mt19937 g(DEGREE);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<double> c(DEGREE + 1);
    for (int i = 0; i <= DEGREE; ++i)
      c[i] = d(g) / (1 + i);
    return c;
  }

  static DoubleTensor values()
  {
    DoubleTensor t;
    t.init(std::vector<int>{SLOTS, TILES}, 0.0);
    for (int i = 0; i < t.size(); ++i)
      t.at(i) = 0.9 * std::sin(0.37 * i);
    return t;
  }

  PolyTensorCircuit()
  {
    he.init(HeConfigRequirement::insecure(SLOTS, 5, 40, 20));
    // Recorded on one thread, so that the node ids, and with them the
    // topological order the schedulers follow, are the same in every run.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    CircuitContext rec;
    rec.imitate(he);
    CTileTensor x(rec);
    TTEncoder(rec).encodeEncrypt(x, shape(), values());
    rec.labelCtxt(x, "input");
    SchedulerHints::startBlock(rec, SchedulerHints::EMBARRASSINGLY_PARALLEL,
                               true);
    TTFunctionEvaluator(rec).polyEvalInPlace(x, coefficients());
    SchedulerHints::endBlock(rec, SchedulerHints::EMBARRASSINGLY_PARALLEL);
    rec.labelCtxt(x, "output");
    rec.flush();
    omp_set_num_threads(threads);
    circuit = rec.circuit;
    cache = std::make_unique<CtxtCacheMem>(he);
    circuit.saveUnlabeledInputs(cache.get(), true);
    circuit.reuseParams(true);
    cache->encrypt();

    TTEncoder enc(he);
    input = std::make_unique<CTileTensor>(he);
    enc.encodeEncrypt(*input, shape(), values());
    CTileTensor direct(*input);
    TTFunctionEvaluator(he).polyEvalInPlace(direct, coefficients());
    expected = enc.decryptDecodeDouble(direct);
  }

  /// Whether the runner's output equals the direct computation.
  bool matches(const Runner& runner) const
  {
    CTileTensor out(he);
    runner.getCTileTensorByLabel("output", out);
    DoubleTensor got = TTEncoder(he).decryptDecodeDouble(out);
    if (got.size() != expected.size())
      return false;
    for (int i = 0; i < got.size(); ++i)
      if (got.at(i) != expected.at(i))
        return false;
    return true;
  }
};

PolyTensorCircuit& polyTensor()
{
  static PolyTensorCircuit p;
  return p;
}

/// Sum of the nodes' execution times of the last run, in seconds.
double busySeconds(const Runner& runner)
{
  int64_t ns = 0;
  for (const auto& node : runner.getCircuit().getNodes()) {
    const Node::Timestamps& t = node->getTimestamps();
    ns += t.finishedExecuting - t.startedExecuting;
  }
  return static_cast<double>(ns) * 1e-9;
}

// A schedule's fixed figures: every node's worker and estimated duration,
// and its edges.
struct ScheduleFigures
{
  std::map<uint64_t, int> workerOf;
  std::map<uint64_t, int64_t> estimatedUs;
  int64_t edges = 0;
  int64_t crossEdges = 0;
  int64_t estimatedMakespanUs = 0;
  // The end of the last node when every worker runs its list in its order,
  // each node taking its estimated time and an input from another worker
  // arriving the input wait period after it ended: what the estimates
  // predict for the runner, whose workers never run a later node of their
  // list first.
  int64_t listOrderMakespanUs = 0;

  // Durations from HEFT's estimates of the context's measures, whichever
  // scheduler made the schedule.
  ScheduleFigures(const Schedule& s, const HeContext& he)
  {
    const HeftScheduler estimates(he, VERBOSITY_NONE);
    for (size_t w = 0; w < s.workerAssignments.size(); ++w)
      for (uint64_t id : s.workerAssignments[w])
        workerOf[id] = static_cast<int>(w);
    for (const auto& node : s.circuit.getNodes()) {
      estimatedUs[node->getId()] = estimates.getNodeEstimatedDuration(
          node, s.workerMetadata.at(workerOf.at(node->getId())));
      estimatedMakespanUs = std::max(estimatedMakespanUs, node->getExpectedEnd());
      for (uint64_t in : node->getInputIds()) {
        ++edges;
        if (workerOf.at(in) != workerOf.at(node->getId()))
          ++crossEdges;
      }
    }
    replayInListOrder(s);
  }

  void replayInListOrder(const Schedule& s)
  {
    std::map<uint64_t, int64_t> end;
    std::vector<size_t> next(s.workerAssignments.size(), 0);
    std::vector<int64_t> free(s.workerAssignments.size(), 0);
    for (bool progress = true; progress;) {
      progress = false;
      for (size_t w = 0; w < next.size(); ++w) {
        const std::vector<uint64_t>& list = s.workerAssignments[w];
        for (; next[w] < list.size(); ++next[w]) {
          const uint64_t id = list[next[w]];
          int64_t start = free[w];
          bool ready = true;
          for (uint64_t in : s.circuit.getNodeById(id)->getInputIds()) {
            auto e = end.find(in);
            if (e == end.end()) {
              ready = false;
              break;
            }
            const bool across = workerOf.at(in) != static_cast<int>(w);
            start = std::max(start, e->second + (across ? Worker::INPUT_WAIT_MICROS : 0));
          }
          if (!ready)
            break;
          free[w] = end[id] = start + estimatedUs.at(id);
          listOrderMakespanUs = std::max(listOrderMakespanUs, free[w]);
          progress = true;
        }
      }
    }
  }
};

// What the timed runs of one schedule showed, summed over the runs.
struct RunFigures
{
  struct Kind
  {
    int64_t nodes = 0;
    double measuredUs = 0;
    double estimatedUs = 0;
  };
  std::map<std::string, Kind> kinds;
  std::vector<double> busyUs;
  double makespanUs = 0;
  int64_t handoffs = 0;
  double handoffUs = 0;
  int64_t runs = 0;

  // Adds the last run of the runner: its nodes that executed in it (those
  // kept from the pre-run did not). A consumer waited for a cross-worker
  // input when that input, the latest to end of its inputs, ended after the
  // consumer's worker had finished its previous node.
  void add(const Runner& runner, const ScheduleFigures& figures)
  {
    const int64_t origin = Node::Timestamps::startTime().load();
    const Schedule& s = runner.getSchedule();
    const Circuit& c = runner.getCircuit();
    busyUs.resize(s.workerAssignments.size(), 0.0);
    auto ran = [&](const Node& n) {
      return n.getTimestamps().startedExecuting >= origin;
    };
    int64_t lastEnd = origin;
    for (size_t w = 0; w < s.workerAssignments.size(); ++w) {
      int64_t previousEnd = origin;
      for (uint64_t id : s.workerAssignments[w]) {
        const std::shared_ptr<Node> node = c.getNodeById(id);
        if (!ran(*node))
          continue;
        const Node::Timestamps& t = node->getTimestamps();
        const double us = static_cast<double>(t.finishedExecuting - t.startedExecuting) * 1e-3;
        Kind& k = kinds[std::string(node->getGateListName()) + " at chain index " +
                        std::to_string(node->getChainIndex())];
        ++k.nodes;
        k.measuredUs += us;
        k.estimatedUs += static_cast<double>(figures.estimatedUs.at(id));
        busyUs[w] += us;
        lastEnd = std::max(lastEnd, t.finishedExecuting);
        std::shared_ptr<Node> latest;
        for (const auto& in : node->getInputs())
          if (ran(*in) && (!latest || in->getTimestamps().finishedExecuting >
                                          latest->getTimestamps().finishedExecuting))
            latest = in;
        if (latest && figures.workerOf.at(latest->getId()) != static_cast<int>(w) &&
            latest->getTimestamps().finishedExecuting > previousEnd) {
          ++handoffs;
          handoffUs += static_cast<double>(t.startedExecuting -
                                           latest->getTimestamps().finishedExecuting) * 1e-3;
        }
        previousEnd = t.finishedExecuting;
      }
    }
    makespanUs += static_cast<double>(lastEnd - origin) * 1e-3;
    ++runs;
  }

  void setCounters(benchmark::State& state, const ScheduleFigures& figures, bool heft) const
  {
    if (runs == 0)
      return;
    const double n = static_cast<double>(runs);
    double busy = 0;
    for (double b : busyUs)
      busy += b;
    state.counters["edges"] = static_cast<double>(figures.edges);
    state.counters["cross_edges"] =
        figures.edges == 0 ? 0.0
                           : static_cast<double>(figures.crossEdges) /
                                 static_cast<double>(figures.edges);
    state.counters["makespan_ms"] = makespanUs / n * 1e-3;
    state.counters["idle_frac"] =
        makespanUs > 0 ? 1 - busy / (static_cast<double>(busyUs.size()) * makespanUs) : 0.0;
    state.counters["handoffs"] = static_cast<double>(handoffs) / n;
    state.counters["handoff_us"] = handoffs == 0 ? 0.0 : handoffUs / static_cast<double>(handoffs);
    state.counters["est_list_makespan_ms"] =
        static_cast<double>(figures.listOrderMakespanUs) * 1e-3;
    if (heft)
      state.counters["est_makespan_ms"] = static_cast<double>(figures.estimatedMakespanUs) * 1e-3;
  }

  void print(std::ostream& out, const std::string& name) const
  {
    if (runs == 0)
      return;
    const double n = static_cast<double>(runs);
    out << name << " (" << runs << " runs), per run:\n";
    for (const auto& [kind, k] : kinds) {
      out << "  " << kind << ": " << static_cast<double>(k.nodes) / n << " nodes, measured "
          << k.measuredUs / static_cast<double>(k.nodes) << " us";
      out << ", estimated " << k.estimatedUs / static_cast<double>(k.nodes)
          << " us, measured/estimated "
          << (k.estimatedUs > 0 ? k.measuredUs / k.estimatedUs : 0.0) << "\n";
    }
    for (size_t w = 0; w < busyUs.size(); ++w)
      out << "  worker " << w << ": busy " << busyUs[w] / n * 1e-3 << " ms, idle "
          << (makespanUs - busyUs[w]) / n * 1e-3 << " ms\n";
    out << std::flush;
  }
};

void BM_PolyTensorSpeedup(benchmark::State& state)
{
  const bool heft = state.range(0) == 1;
  const int k = static_cast<int>(state.range(1));
  PolyTensorCircuit& p = polyTensor();
  std::vector<WorkerMetadata> workers;
  for (int i = 0; i < k; ++i)
    workers.emplace_back(DEVICE_CPU, i, 1000000000);
  Schedule schedule;
  if (heft)
    HeftScheduler(p.he, VERBOSITY_NONE).compute(schedule, p.circuit, workers);
  else
    EmbarrassinglyParallelScheduler().compute(schedule, p.circuit, workers);
  int64_t estimated = 0;
  for (const auto& node : schedule.circuit.getNodes())
    estimated += node->getExpectedEnd() - node->getExpectedStart();
  const ScheduleFigures figures(schedule, p.he);
  RunFigures runs;
  Runner runner(p.he, schedule);
  runner.fillUnlabeledData(*p.cache);
  runner.preRun();
  double total = 0;
  double busy = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    runner.setByLabelCopy("input", *p.input, std::nullopt);
    runner.run();
    const double t = seconds(Clock::now() - t0);
    state.SetIterationTime(t);
    total += t;
    busy += busySeconds(runner);
    runs.add(runner, figures);
    if (!p.matches(runner)) {
      state.SkipWithError("the run differs from the direct computation");
      break;
    }
    runner.clearAfterRun();
  }
  const double iterations = static_cast<double>(state.iterations());
  const double perRun = total / iterations;
  static std::map<bool, double> single;
  if (k == 1)
    single[heft] = perRun;
  if (single.count(heft))
    state.counters["speedup"] = single[heft] / perRun;
  state.counters["concurrency"] = busy / total;
  state.counters["nodes"] = static_cast<double>(schedule.circuit.getNodes().size());
  if (heft && estimated > 0)
    state.counters["estimate_ratio"] = busy / iterations * 1e6 / estimated;
  runs.setCounters(state, figures, heft);
  if (std::getenv("KESTROVA_BENCH_NODE_COSTS") != nullptr)
    runs.print(std::cerr,
               std::string(heft ? "HEFT" : "parallel blocks") + ", " + std::to_string(k) +
                   (k == 1 ? " worker" : " workers"));
}

BENCHMARK(BM_PolyTensorSpeedup)
    ->ArgNames({"heft", "workers"})
    ->ArgsProduct({{0, 1}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_DiskCacheTiles(benchmark::State& state)
{
  const bool plain = state.range(0) != 0;
  constexpr int TILES = 16;
  SealCkksContext he;
  he.init(HeConfigRequirement::insecure(4096, 4, 40, 20));
  std::vector<std::shared_ptr<Tile>> tiles;
  for (int i = 0; i < TILES; ++i) {
    auto c = std::make_shared<CTile>(he);
    Encoder(he).encodeEncrypt(*c, std::vector<double>(he.slotCount(), 0.25 * i));
    tiles.push_back(c);
  }
  const std::string root = FileUtils::createUniqueTempDir();
  double write = 0, read = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string dir = root + "/" + std::to_string(round++);
    FileUtils::createDir(dir);
    std::unique_ptr<CtxtCacheDisk> cache;
    if (!plain)
      cache = std::make_unique<CtxtCacheDisk>(he, dir);
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < TILES; ++i) {
      if (plain)
        tiles[i]->saveToFile(dir + "/tile" + std::to_string(i));
      else
        cache->setByIdShare(static_cast<uint64_t>(i), tiles[i]);
    }
    if (!plain)
      cache->waitAllWritesFinish();
    Clock::time_point t1 = Clock::now();
    for (int i = 0; i < TILES; ++i) {
      std::shared_ptr<Tile> t;
      if (plain)
        t = std::dynamic_pointer_cast<Tile>(
            Saveable::loadFromFile(he, dir + "/tile" + std::to_string(i)));
      else
        cache->getById(t, static_cast<uint64_t>(i));
      benchmark::DoNotOptimize(t);
    }
    Clock::time_point t2 = Clock::now();
    write += seconds(t1 - t0);
    read += seconds(t2 - t1);
    state.SetIterationTime(seconds(t2 - t0));
    cache.reset();
    FileUtils::removeDir(dir);
  }
  FileUtils::removeUniqueTempDir(root);
  const double perTile = 1e3 / (static_cast<double>(state.iterations()) * TILES);
  state.counters["write_ms"] = write * perTile;
  state.counters["read_ms"] = read * perTile;
}

BENCHMARK(BM_DiskCacheTiles)
    ->ArgName("plain")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The disk cache's record: n entries (small mockup tiles, one file each),
// saved to memory and loaded by a new cache of the same directory.
void BM_DiskCacheRecord(benchmark::State& state)
{
  const int64_t n = state.range(0);
  MockupContext he;
  he.init(HeConfigRequirement::insecure(16, 2, 40, 20));
  auto tile = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*tile, std::vector<double>(he.slotCount(), 0.5));
  const std::string dir = FileUtils::createUniqueTempDir();
  {
    CtxtCacheDisk cache(he, dir);
    // At most MAX_ACCESSES writes may be under way at once.
    for (int64_t i = 0; i < n; ++i) {
      if (i % 512 == 0)
        cache.waitAllWritesFinish();
      cache.setByIdShare(static_cast<uint64_t>(i), tile);
    }
    cache.waitAllWritesFinish();
    double save = 0, load = 0;
    size_t bytes = 0;
    for (auto _ : state) {
      std::stringstream record;
      Clock::time_point t0 = Clock::now();
      cache.save(record);
      Clock::time_point t1 = Clock::now();
      CtxtCacheDisk loaded(he, dir);
      loaded.load(record);
      Clock::time_point t2 = Clock::now();
      bytes = record.str().size();
      save += seconds(t1 - t0);
      load += seconds(t2 - t1);
      state.SetIterationTime(seconds(t2 - t0));
    }
    const double perEntry = 1e6 / (static_cast<double>(state.iterations()) * n);
    state.counters["save_us_per_entry"] = save * perEntry;
    state.counters["load_us_per_entry"] = load * perEntry;
    state.counters["record_bytes_per_entry"] = static_cast<double>(bytes) / n;
  }
  FileUtils::removeUniqueTempDir(dir);
}

BENCHMARK(BM_DiskCacheRecord)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// ----- Optimizer passes over one node's fan-out -----

// One input x, recorded at the top chain index, feeds n operations that are
// summed into "out": n rotations of x by 1 to n ("rotations"), n products
// MUL(x, x) ("squares") or n additions of the int 0 ("zeros").
enum class FanOut
{
  ROTATIONS,
  SQUARES,
  ZEROS
};

// The optimizer passes, as the pipeline builds them (verbosity none).
enum class FanOutPass
{
  MOVE_SET_CI,
  MERGE,
  ROTATION,
  SQUARE,
  ADD_ZERO
};

void applyFanOutPass(FanOutPass p, const HeContext& he, Circuit& c)
{
  switch (p) {
  case FanOutPass::MOVE_SET_CI:
    CircuitOptimizerMoveSetCI(he, VERBOSITY_NONE).optimize(c);
    return;
  case FanOutPass::MERGE:
    CircuitOptimizerMergeNodes(VERBOSITY_NONE).optimize(c);
    return;
  case FanOutPass::ROTATION:
    CircuitOptimizerRotationDependency(VERBOSITY_NONE).optimize(c);
    return;
  case FanOutPass::SQUARE:
    CircuitOptimizerReplaceMulWithSqr(VERBOSITY_NONE).optimize(c);
    return;
  case FanOutPass::ADD_ZERO:
    CircuitOptimizerAddScalar0(VERBOSITY_NONE).optimize(c);
    return;
  }
}

const MockupContext& fanOutContext()
{
  static const std::shared_ptr<MockupContext> he = [] {
    auto h = std::make_shared<MockupContext>();
    h->init(HeConfigRequirement::insecure(16, 2, 40, 20));
    return h;
  }();
  return *he;
}

// The recorded circuit of a fan-out of n, with the passes before `pass` in
// the pipeline's order already applied (the chain-index placement gives x
// one SET_CI node per consumer, which the merge then joins). The last one
// built is kept for the repetitions of its benchmark.
const Circuit& fanOutCircuit(FanOut kind, int n, FanOutPass pass)
{
  static std::tuple<FanOut, int, FanOutPass> key;
  static std::unique_ptr<Circuit> slot;
  if (slot && key == std::make_tuple(kind, n, pass))
    return *slot;
  slot.reset();
  key = std::make_tuple(kind, n, pass);
  const MockupContext& he = fanOutContext();
  CircuitContext rec;
  rec.imitate(he);
  CTile x(rec);
  Encoder(rec).encodeEncrypt(x, std::vector<double>{0.5});
  rec.labelCtxt(x, "x");
  CTile sum(rec);
  for (int i = 1; i <= n; ++i) {
    CTile t(x);
    if (kind == FanOut::ROTATIONS)
      t.rotate(i);
    else if (kind == FanOut::SQUARES)
      t.multiply(x);
    else
      t.addScalar(0);
    if (i == 1)
      sum = t;
    else
      sum.add(t);
  }
  rec.labelCtxt(sum, "out");
  rec.flush();
  slot = std::make_unique<Circuit>(rec.circuit);
  for (FanOutPass before : {FanOutPass::MOVE_SET_CI, FanOutPass::MERGE,
                            FanOutPass::ROTATION, FanOutPass::SQUARE}) {
    if (before == pass)
      break;
    applyFanOutPass(before, he, *slot);
  }
  return *slot;
}

// The CPU time of the calling thread, in seconds: a pass runs on its
// caller's thread, and other processes on the same core do not count.
double threadCpuSeconds()
{
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// One pass over a fresh copy of the circuit; only the pass is timed, by its
// thread's CPU time. Counters: fan_out (the most consumers of one node before
// the pass), us_per_consumer (the pass's time over n).
void BM_FanOutPass(benchmark::State& state, FanOut kind, FanOutPass pass)
{
  const int n = static_cast<int>(state.range(0));
  const Circuit& prepared = fanOutCircuit(kind, n, pass);
  size_t fanOut = 0;
  for (const std::shared_ptr<Node>& node : prepared.getNodes())
    fanOut = std::max(fanOut, node->getConsumers().size());
  double total = 0;
  for (auto _ : state) {
    Circuit c(prepared);
    const double t0 = threadCpuSeconds();
    applyFanOutPass(pass, fanOutContext(), c);
    const double t = threadCpuSeconds() - t0;
    state.SetIterationTime(t);
    total += t;
    benchmark::DoNotOptimize(c.getNumNodes());
  }
  state.counters["fan_out"] = static_cast<double>(fanOut);
  state.counters["us_per_consumer"] =
      total / static_cast<double>(state.iterations()) / n * 1e6;
}

void fanOutSizes(benchmark::internal::Benchmark* b)
{
  for (int n : {16000, 32000, 64000, 128000})
    b->Arg(n);
  b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
}

BENCHMARK_CAPTURE(BM_FanOutPass, MoveSetCI_rotations, FanOut::ROTATIONS,
                  FanOutPass::MOVE_SET_CI)
    ->Apply(fanOutSizes);
BENCHMARK_CAPTURE(BM_FanOutPass, MergeNodes_rotations, FanOut::ROTATIONS,
                  FanOutPass::MERGE)
    ->Apply(fanOutSizes);
BENCHMARK_CAPTURE(BM_FanOutPass, RotationDependency_rotations,
                  FanOut::ROTATIONS, FanOutPass::ROTATION)
    ->Apply(fanOutSizes);
BENCHMARK_CAPTURE(BM_FanOutPass, MoveSetCI_squares, FanOut::SQUARES,
                  FanOutPass::MOVE_SET_CI)
    ->Apply(fanOutSizes);
BENCHMARK_CAPTURE(BM_FanOutPass, ReplaceMulWithSqr_squares, FanOut::SQUARES,
                  FanOutPass::SQUARE)
    ->Apply(fanOutSizes);
BENCHMARK_CAPTURE(BM_FanOutPass, AddScalar0_zeros, FanOut::ZEROS,
                  FanOutPass::ADD_ZERO)
    ->Apply(fanOutSizes);

} // namespace

BENCHMARK_MAIN();
