// The schedulers for GPU workers: message-tile extraction on the CPU
// workers under a memory quota, and two GPU workers taking blocks of ten
// nodes in turn with transfer chains between them.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/BuildMtileOnCpuScheduler.h"
#include "circuit/Circuit.h"
#include "circuit/NodeTypes.h"
#include "circuit/PingPongScheduler.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/InternalFlags.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/ScopedInternalFlag.h"
#include "CircuitTestUtils.h"
#include "RunTestUtils.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

// One 4 x 2 tile fills these slots exactly. The same count sizes both HE contexts and is passed to
// BuildMtileOnCpuScheduler, so the byte limits below only hold while all of them use it.
constexpr int SLOTS = 8;
// Bytes of one message tile of SLOTS slots (complex doubles).
constexpr int64_t MTILE_BYTES = SLOTS * 16;

// 4 * 2 = 8 values per tile equals SLOTS; an 8 x 6 tensor is cut into 2 * 3 = 6 such tiles.
TTShape tiles() { return TTShape(std::vector<int>{4, 2}); }

// x * w + w over an 8 x 6 tensor (6 tiles of 4 x 2) with w a lazily encoded
// plaintext, recorded with repository tiles: 12 EXTRACT_MTILE nodes, each
// feeding one ENCODE node.
struct MTileRecording
{
  // Members are initialised in declaration order, so the flag is in place before the constructor
  // body records anything.
  ScopedInternalFlag flag{"useCircuitMTileNodes", true};
  MockupContext he;
  CircuitContext rec;
  DoubleTensor xv = grid(8, 6, 3);
  DoubleTensor wv = grid(8, 6, 5);

  MTileRecording()
  {
    he.init(HeConfigRequirement::insecure(SLOTS, 2, 40, 20));
    rec.imitate(he);
    CTileTensor x(rec);
    TTEncoder(rec).encodeEncrypt(x, tiles(), xv);
    rec.labelCtxt(x, "input");
    PTileTensor w(rec);
    // Lazy encoding leaves w's tiles to be encoded inside the circuit. w is used twice, by the
    // product and by the sum, over 6 tiles each time, which gives the 12 extractions the tests
    // count on.
    TTEncoder(rec, LAZY_ENCODING).encode(w, tiles(), wv);
    x.multiplyPlain(w);
    x.addPlain(w);
    rec.labelCtxt(x, "output");
    rec.flush();
  }

  // Repeats the recorded operations straight on the mockup context, with w encoded up front, to
  // give the values a scheduled run has to match. Any change to the recorded operations must be
  // made here too.
  DoubleTensor direct()
  {
    CTileTensor x(he);
    TTEncoder(he).encodeEncrypt(x, tiles(), xv);
    PTileTensor w(he);
    TTEncoder(he).encode(w, tiles(), wv);
    x.multiplyPlain(w);
    x.addPlain(w);
    return TTEncoder(he).decryptDecodeDouble(x);
  }
};

// The GPU is put first, so it is worker 0 and CPU device i is worker i + 1. The assertions on
// workerAssignments index by this order.
std::vector<WorkerMetadata> gpuAndCpus(int cpus, int64_t cpuMemory)
{
  std::vector<WorkerMetadata> w{WorkerMetadata(DEVICE_GPU, 0, 1000000000)};
  for (int i = 0; i < cpus; ++i)
    w.emplace_back(DEVICE_CPU, i, cpuMemory);
  return w;
}

// Looks the id up in the schedule's own circuit, so it also finds nodes the scheduler added, such
// as barriers. Returning std::string makes == compare the text.
std::string gate(const Schedule& s, uint64_t id)
{
  return s.circuit.getNodeById(id)->getGateListName();
}

} // namespace

TEST(MtileOnCpuSchedulerTest, ExtractionsAlternateOverCpuWorkersAndTheRestIsOnTheGpu)
{
  MTileRecording r;
  Schedule s;
  BuildMtileOnCpuScheduler scheduler(SLOTS);
  // Each CPU worker has room for far more than 12 tiles of 128 bytes, so no barrier is expected;
  // one on a CPU worker would fail the worker 0 check below.
  scheduler.compute(s, r.rec.circuit, gpuAndCpus(2, 1000000000));

  // The extractions in topological order go to workers 1, 2, 1, 2, ...
  std::map<uint64_t, int> workerOf;
  // Inverts the lists into node id to worker index. The emplace fails on an id already seen, so a
  // node listed twice, on one worker or on two, is reported.
  for (size_t w = 0; w < s.workerAssignments.size(); ++w)
    for (uint64_t id : s.workerAssignments[w])
      EXPECT_TRUE(workerOf.emplace(id, static_cast<int>(w)).second) << id;
  int k = 0;
  for (const auto& node : s.circuit.getNodesInTopologicalOrder()) {
    const std::string g = node->getGateListName();
    ASSERT_TRUE(workerOf.count(node->getId())) << node->getId();
    const int w = workerOf.at(node->getId());
    if (g == "EXTRACT_MTILE") {
      // Extraction 0 goes to worker 1 (CPU device 0), extraction 1 to worker 2 (CPU device 1),
      // extraction 2 to worker 1 again. Both the list and the node's own assigned device have to
      // agree.
      EXPECT_EQ(w, 1 + k % 2) << "extraction " << k;
      EXPECT_EQ(node->getAssignedWorker().value(), Device(DEVICE_CPU, k % 2));
      ++k;
    } else {
      EXPECT_EQ(w, 0) << g;
      EXPECT_EQ(node->getAssignedWorker().value(), Device(DEVICE_GPU, 0));
    }
  }
  EXPECT_EQ(k, 12);
  // Every id was entered only once, and each circuit node was found in the map, so equal sizes
  // also rule out listed ids that are not in the circuit.
  EXPECT_EQ(workerOf.size(), static_cast<size_t>(s.circuit.getNumNodes()));
  // Each ENCODE enters the GPU list at its extraction's place: after every
  // GPU node that precedes the extraction in topological order.
  const auto& gpu = s.workerAssignments[0];
  for (size_t i = 0; i < gpu.size(); ++i) {
    if (gate(s, gpu[i]) != "ENCODE")
      continue;
    for (size_t j = i + 1; j < gpu.size(); ++j)
      EXPECT_NE(s.circuit.getNodeById(gpu[j])->getId(),
                s.circuit.getNodeById(gpu[i])->getInputIds().at(0));
  }
}

TEST(MtileOnCpuSchedulerTest, QuotaFollowsTheCpuMemoryLimit)
{
  MTileRecording r;
  {
    Schedule s;
    BuildMtileOnCpuScheduler scheduler(SLOTS);
    try {
      // 9 * 128 = 1152 bytes hold nine message tiles, one short of the ten for which the second
      // half of this test gets a quota of 1.
      scheduler.compute(s, r.rec.circuit, gpuAndCpus(1, 9 * MTILE_BYTES));
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "CPU memory size too low for the quota factor, MTile quota "
                   "size is zero");
    }
  }
  Schedule s;
  BuildMtileOnCpuScheduler scheduler(SLOTS);
  EXPECT_EQ(scheduler.getMtileSize(), static_cast<uint64_t>(MTILE_BYTES));
  // 1285 bytes divided by 128 gives 10 whole tiles; the 5 spare bytes must not count towards the
  // limit.
  scheduler.compute(s, r.rec.circuit, gpuAndCpus(1, 10 * MTILE_BYTES + 5));
  ASSERT_EQ(scheduler.getTracks().size(), 1u);
  EXPECT_EQ(scheduler.getTracks()[0].mtileLimit, 10u);
  EXPECT_EQ(scheduler.getTracks()[0].mtileQuota, 1u);
  EXPECT_EQ(scheduler.getGpuWorkerIndex(), 0);

  // 12 extractions on one worker with room for 10: the 10th, 11th and 12th
  // each make a barrier on the ENCODE of the 1st, 2nd and 3rd extraction,
  // placed right after them in the CPU worker's list.
  const auto& cpu = s.workerAssignments.at(1);
  std::vector<uint64_t> extractions;
  // The position is kept as the number of extractions already seen in the list, which shows where
  // a barrier stands without depending on earlier barriers.
  std::vector<std::pair<size_t, uint64_t>> barriers; // (extractions before, encode id)
  for (uint64_t id : cpu) {
    const auto node = s.circuit.getNodeById(id);
    if (gate(s, id) == "EXTRACT_MTILE") {
      extractions.push_back(id);
    } else {
      // The CPU list may hold only extractions and barriers; any other gate ends the test here,
      // before its inputs are read as a barrier's.
      ASSERT_EQ(gate(s, id), "BARRIER");
      ASSERT_EQ(node->getInputIds().size(), 1u);
      barriers.emplace_back(extractions.size(), node->getInputIds()[0]);
      EXPECT_EQ(node->getAssignedWorker().value(), Device(DEVICE_CPU, 0));
    }
  }
  ASSERT_EQ(extractions.size(), 12u);
  ASSERT_EQ(barriers.size(), 3u);
  for (size_t b = 0; b < 3; ++b) {
    // For b = 1 the barrier comes after 11 extractions and waits for the ENCODE that reads
    // extractions[1], the second one. So tiles are waited for in the order they were extracted.
    EXPECT_EQ(barriers[b].first, 10 + b);
    const auto encode = s.circuit.getNodeById(barriers[b].second);
    EXPECT_STREQ(encode->getGateListName(), "ENCODE");
    EXPECT_EQ(encode->getInputIds().at(0), extractions[b]);
  }

  // The schedule runs (one GPU worker: threads only) to the direct result.
  const DoubleTensor expected = r.direct();
  // The input is encrypted under the mockup context the runner uses, not the recording context,
  // and with the tile shape used in the recording.
  CTileTensor input(r.he);
  TTEncoder(r.he).encodeEncrypt(input, tiles(), r.xv);
  Runner runner(r.he, s);
  // The second pass checks that the same schedule, barriers included, can run again on the same
  // runner once clearAfterRun has been called.
  for (int run = 0; run < 2; ++run) {
    runner.setByLabelCopy("input", input, std::nullopt);
    runner.run();
    CTileTensor result(r.he);
    runner.getCTileTensorByLabel("output", result);
    const DoubleTensor got = TTEncoder(r.he).decryptDecodeDouble(result);
    ASSERT_EQ(got.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(got.at(i), expected.at(i), 1e-9) << "run " << run << ", " << i;
    runner.clearAfterRun();
  }
}

TEST(MtileOnCpuSchedulerTest, WorkerListsOutsideOneGpuAndSomeCpusAreRefused)
{
  MTileRecording r;
  // Each condition is text that must appear in the assertion message, so a list refused for a
  // different reason fails the test. With two GPUs and one CPU, numCpus + 1 is 2 while the list
  // has 3 entries.
  const struct
  {
    const char* name;
    std::vector<WorkerMetadata> workers;
    const char* condition;
  } cases[] = {
      {"no CPU worker", {WorkerMetadata(DEVICE_GPU, 0, 1000000000)}, "numCpus > 0"},
      {"two GPU workers",
       {WorkerMetadata(DEVICE_GPU, 0, 1000000000),
        WorkerMetadata(DEVICE_GPU, 1, 1000000000),
        WorkerMetadata(DEVICE_CPU, 0, 1000000000)},
       "(numCpus + 1) == schedule.workerMetadata.size()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s;
    BuildMtileOnCpuScheduler scheduler(SLOTS);
    try {
      scheduler.compute(s, r.rec.circuit, c.workers);
      // FAIL returns from the test function rather than throwing, so the catch below does not
      // swallow it.
      FAIL() << "no error";
    } catch (const assert_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.condition), std::string::npos)
          << e.what();
    }
  }
}

namespace {

// x labelled "x", then 24 operations in a chain (25 nodes), labelled "out"
// (an OUTPUT node at the end).
struct ChainRecording
{
  MockupContext he;
  CircuitContext rec;

  ChainRecording()
  {
    // Twelve scalar products use twelve chain indexes.
    he.init(HeConfigRequirement::insecure(SLOTS, 14, 40, 20));
    rec.imitate(he);
    CTile x = encryptLabelled(rec, 0.5, "x");
    for (int i = 0; i < 24; ++i) {
      // Even steps add, odd steps halve: 0.5 becomes 0.625, 0.3125, 0.6875, 0.34375 and so on. The
      // twelve halvings are the scalar products that the context's chain must have room for.
      if (i % 2 == 0)
        x.addScalar(0.125 * (i + 1));
      else
        x.multiplyScalar(0.5);
    }
    rec.labelCtxt(x, "out");
    rec.flush();
  }

  // Must mirror the recorded loop step for step, starting value included, since it is the expected
  // result of running the chain.
  double direct() const
  {
    double v = 0.5;
    for (int i = 0; i < 24; ++i)
      v = i % 2 == 0 ? v + 0.125 * (i + 1) : v * 0.5;
    return v;
  }
};

// The order matters: GPU 0, GPU 1 and CPU 0 become workers 0, 1 and 2, and PingPongScheduler
// refuses other arrangements when there are two GPUs.
std::vector<WorkerMetadata> twoGpusAndCpu()
{
  return {WorkerMetadata(DEVICE_GPU, 0, 1000000000),
          WorkerMetadata(DEVICE_GPU, 1, 1000000000),
          WorkerMetadata(DEVICE_CPU, 0, 1000000000)};
}

} // namespace

TEST(PingPongSchedulerTest, BlocksOfTenAlternateWithTransferChains)
{
  ChainRecording r;
  const std::vector<std::shared_ptr<Node>> order =
      r.rec.circuit.getNodesInTopologicalOrder();
  // One input, 24 operations and the OUTPUT node. The chain has a single topological order, so
  // positions in it can be written out as fixed numbers below.
  ASSERT_EQ(order.size(), 26u);
  ASSERT_STREQ(order.back()->getGateListName(), "OUTPUT");
  // The largest id in the recorded circuit. Nodes added by the scheduler are expected to be
  // numbered from m + 1 on, so this is taken from the circuit before scheduling.
  uint64_t m = 0;
  for (const auto& n : order)
    m = std::max(m, n->getId());
  std::vector<uint64_t> ids;
  for (const auto& n : order)
    ids.push_back(n->getId());

  Schedule s;
  PingPongScheduler scheduler;
  EXPECT_TRUE(scheduler.supportsMultipleGpus());
  // The scheduler reports its transfers on standard output. Position 9 is the last node of the
  // first block, so its value is the first one that has to move.
  testing::internal::CaptureStdout();
  scheduler.compute(s, r.rec.circuit, twoGpusAndCpu());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Transfer from node " + std::to_string(ids[9])),
            std::string::npos);

  // The upper bound is excluded: range(10, 20) gives positions 10 to 19, one block of ten.
  auto range = [&](size_t from, size_t to) {
    return std::vector<uint64_t>(ids.begin() + from, ids.begin() + to);
  };
  auto concat = [](std::vector<std::vector<uint64_t>> parts) {
    std::vector<uint64_t> all;
    for (const auto& p : parts)
      all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Chains: 9 -> 10 takes m+1..m+4, 19 -> 20 m+5..m+8, 24 -> OUTPUT m+9..m+11.
  EXPECT_EQ(s.workerAssignments[0],
            concat({{m + 3, m + 4}, range(10, 20), {m + 5, m + 6}}));
  // GPU 1 runs the first block, sends its result, receives the result of position 19, runs
  // positions 20 to 24 and sends again. Sends must follow the producing block and receives must
  // precede the consuming one.
  EXPECT_EQ(s.workerAssignments[1],
            concat({range(0, 10), {m + 1, m + 2, m + 7, m + 8}, range(20, 25),
                    {m + 9, m + 10}}));
  // The CPU receives the last value with m + 11 and then runs OUTPUT at position 25.
  EXPECT_EQ(s.workerAssignments[2], (std::vector<uint64_t>{m + 11, ids[25]}));

  // Each chain: TO_DEVICE (CPU 0) and TO_WORKER on the producer's GPU,
  // FROM_WORKER and TO_DEVICE on the consumer's; the consumer reads its end.
  struct Chain
  {
    // The id of the chain's first node; the others follow at first + 1, first + 2 and, for a GPU
    // consumer, first + 3. Producer and consumer are positions in ids, not node ids.
    uint64_t first;
    size_t producer, consumer;
    Device from, to;
  };
  const Chain chains[] = {
      {m + 1, 9, 10, Device(DEVICE_GPU, 1), Device(DEVICE_GPU, 0)},
      {m + 5, 19, 20, Device(DEVICE_GPU, 0), Device(DEVICE_GPU, 1)},
      {m + 9, 24, 25, Device(DEVICE_GPU, 1), Device(DEVICE_CPU, 0)},
  };
  const Circuit& c = s.circuit;
  for (const Chain& ch : chains) {
    SCOPED_TRACE("chain from " + std::to_string(ch.first));
    auto a = std::dynamic_pointer_cast<ToDeviceNode>(c.getNodeById(ch.first));
    auto b = std::dynamic_pointer_cast<ToWorkerNode>(c.getNodeById(ch.first + 1));
    auto f = std::dynamic_pointer_cast<FromWorkerNode>(c.getNodeById(ch.first + 2));
    // A node of another kind makes its cast give null, so this has to stop the test before the
    // pointers are used.
    ASSERT_TRUE(a && b && f);
    EXPECT_EQ(a->getInputIds(), std::vector<uint64_t>{ids[ch.producer]});
    EXPECT_EQ(a->getParameter(), Device(DEVICE_CPU, 0));
    EXPECT_EQ(b->getInputIds(), std::vector<uint64_t>{a->getId()});
    EXPECT_EQ(b->getParameter(), ch.to);
    // The receiving node has no input edge; it names its sender through the source node id, which
    // is why the two are checked separately.
    EXPECT_TRUE(f->getInputIds().empty());
    EXPECT_EQ(f->getSourceNodeId(), b->getId());
    EXPECT_EQ(a->getAssignedWorker().value(), ch.from);
    EXPECT_EQ(b->getAssignedWorker().value(), ch.from);
    EXPECT_EQ(f->getAssignedWorker().value(), ch.to);
    uint64_t end = f->getId();
    // A value bound for a GPU needs a fourth node to move it from the CPU to the device. For the
    // CPU consumer the chain ends at FROM_WORKER, and m + 12 must not exist.
    if (ch.to.getType() == DEVICE_GPU) {
      auto d = std::dynamic_pointer_cast<ToDeviceNode>(c.getNodeById(ch.first + 3));
      ASSERT_TRUE(d);
      EXPECT_EQ(d->getInputIds(), std::vector<uint64_t>{f->getId()});
      EXPECT_EQ(d->getParameter(), ch.to);
      EXPECT_EQ(d->getAssignedWorker().value(), ch.to);
      end = d->getId();
    } else {
      EXPECT_FALSE(c.hasNodeWithOutputId(ch.first + 3));
    }
    // The consumer's former edge from the producer must be replaced, not kept beside the new one,
    // so the whole input list is compared.
    EXPECT_EQ(c.getNodeById(ids[ch.consumer])->getInputIds(),
              std::vector<uint64_t>{end});
  }
  // Position 9 is in block 0 and on GPU 1, position 14 in block 1 and on GPU 0, position 24 in
  // block 2 and on GPU 1. OUTPUT is left out because it runs on the CPU.
  for (size_t i = 0; i < 25; ++i)
    EXPECT_EQ(c.getNodeById(ids[i])->getAssignedWorker().value(),
              Device(DEVICE_GPU, (i / 10) % 2 == 0 ? 1 : 0))
        << "position " << i;
}

TEST(PingPongSchedulerTest, FewerThanTwoGpusRunEverythingOnWorkerZero)
{
  ChainRecording r;
  std::vector<uint64_t> ids;
  for (const auto& n : r.rec.circuit.getNodesInTopologicalOrder())
    ids.push_back(n->getId());
  // One list has a single GPU and the other has none. Both have two workers, so the list of worker
  // 1 exists and can be checked to be empty.
  const std::vector<std::vector<WorkerMetadata>> workerLists = {
      {WorkerMetadata(DEVICE_GPU, 0, 1000000000), WorkerMetadata(DEVICE_CPU, 0, 1000000000)},
      {WorkerMetadata(DEVICE_CPU, 0, 1000000000), WorkerMetadata(DEVICE_CPU, 1, 1000000000)},
  };
  for (const auto& workers : workerLists) {
    Schedule s;
    PingPongScheduler scheduler;
    testing::internal::CaptureStdout();
    scheduler.compute(s, r.rec.circuit, workers);
    // With everything on one worker there is nothing to transfer, so nothing may be printed, and
    // worker 0's list must be the recorded order with no nodes added.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(s.workerAssignments[0], ids);
    EXPECT_TRUE(s.workerAssignments[1].empty());
    for (uint64_t id : ids)
      EXPECT_EQ(s.circuit.getNodeById(id)->getAssignedWorker().value(),
                workers[0].getDevice());

    Runner runner(r.he, s);
    CTile x(r.he);
    // Starts from the same 0.5 as the recording and direct(), so the decrypted output can be
    // compared with the plain computation.
    Encoder(r.he).encodeEncrypt(x, std::vector<double>{0.5});
    runner.setByLabelCopy("x", x);
    runner.run();
    auto out = runner.getCTileByLabel("out");
    ASSERT_NE(out, nullptr);
    EXPECT_NEAR(Encoder(r.he).decryptDecodeDouble(*out).at(0), r.direct(), 1e-9);
  }
}

TEST(PingPongSchedulerTest, TwoGpusNeedExactlyGpu0Gpu1Cpu0)
{
  ChainRecording r;
  // Each list breaks one condition: four workers instead of three, device id 2 where 1 is needed,
  // and a CPU in the first place. The last two have three entries, so they get past the size
  // check.
  const std::vector<std::pair<std::vector<WorkerMetadata>, const char*>> cases = {
      {{WorkerMetadata(DEVICE_GPU, 0, 1), WorkerMetadata(DEVICE_GPU, 1, 1),
        WorkerMetadata(DEVICE_CPU, 0, 1), WorkerMetadata(DEVICE_CPU, 1, 1)},
       "schedule.workerMetadata.size() == 3"},
      {{WorkerMetadata(DEVICE_GPU, 0, 1), WorkerMetadata(DEVICE_GPU, 2, 1),
        WorkerMetadata(DEVICE_CPU, 0, 1)},
       "schedule.workerMetadata.at(1).deviceId == 1"},
      {{WorkerMetadata(DEVICE_CPU, 0, 1), WorkerMetadata(DEVICE_GPU, 0, 1),
        WorkerMetadata(DEVICE_GPU, 1, 1)},
       "schedule.workerMetadata.at(0).deviceType == DEVICE_GPU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    Schedule s;
    PingPongScheduler scheduler;
    try {
      scheduler.compute(s, r.rec.circuit, c.first);
      FAIL() << "no error";
    } catch (const assert_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos)
          << e.what();
    }
  }
}
