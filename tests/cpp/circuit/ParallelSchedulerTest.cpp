// The parallel-blocks scheduler and the HEFT scheduler: placement rules on
// small circuits, and recorded computations run over 1 to 8 CPU workers to
// the direct computation's values.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/EmbarrassinglyParallelScheduler.h"
#include "circuit/HeftScheduler.h"
#include "circuit/LeveledRawValues.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "circuit/SchedulerHints.h"
#include "circuit/Worker.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/openfhe/OpenFheBgvContext.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "circuit/CircuitTestUtils.h"
#include "circuit/RunTestUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::circuit;
using cplx = std::complex<double>;

namespace {

const std::string& EMB = SchedulerHints::EMBARRASSINGLY_PARALLEL;

// x times one encrypted constant per chain, rotated, a scalar added: the
// chains form one block; their sum is outside it.
class BlockComputation
{
public:
  BlockComputation(int slots, int chains) : slots(slots), chains(chains) {}

  std::vector<cplx> inputValues() const
  {
    std::vector<cplx> v(slots);
    for (int i = 0; i < slots; ++i)
      v[i] = {0.02 * (i % 17) - 0.15, 0.0};
    return v;
  }

  CTile compute(const HeContext& he, const CTile& x) const
  {
    Encoder enc(he);
    std::vector<CTile> constants;
    for (int i = 0; i < chains; ++i) {
      constants.emplace_back(he);
      enc.encodeEncrypt(constants.back(),
                        std::vector<double>(slots, 0.2 + 0.05 * i));
    }
    std::vector<CTile> parts;
    SchedulerHints::startBlock(he, EMB, true);
    for (int i = 0; i < chains; ++i) {
      CTile t(x);
      t.multiply(constants[i]);
      t.rotate(i + 1);
      t.addScalar(0.01 * (i + 1));
      parts.push_back(t);
    }
    SchedulerHints::endBlock(he, EMB);
    CTile sum(parts[0]);
    for (int i = 1; i < chains; ++i)
      sum.add(parts[i]);
    return sum;
  }

  Circuit record(const HeContext& he) const
  {
    CircuitContext rec;
    rec.imitate(he);
    CTile x(rec);
    Encoder(rec).encodeEncrypt(x, inputValues());
    rec.labelCtxt(x, "x");
    CTile res = compute(rec, x);
    rec.labelCtxt(res, "out");
    rec.flush();
    return rec.circuit;
  }

  int slots;
  int chains;
};

std::vector<WorkerMetadata> workers(
    const std::vector<std::pair<DeviceType, int>>& devices)
{
  std::vector<WorkerMetadata> res;
  for (const auto& [type, id] : devices)
    res.emplace_back(type, id, 1000000000);
  return res;
}

// The nodes of each chain of the block, by the worker list that holds them.
std::vector<int> chainWorkers(const Schedule& s, size_t chains)
{
  std::vector<int> res;
  std::string group;
  for (const auto& [name, ids] : s.circuit.getGroups())
    if (SchedulerHints::isBlock(name, EMB))
      group = name;
  auto comps = EmbarrassinglyParallelScheduler::getConnectedComponents(
      s.circuit, s.circuit.getGroups().at(group));
  EXPECT_EQ(comps.size(), chains);
  for (const auto& comp : comps) {
    std::set<int> where;
    for (const auto& n : comp)
      for (size_t w = 0; w < s.workerAssignments.size(); ++w)
        for (uint64_t id : s.workerAssignments[w])
          if (id == n->getId())
            where.insert(static_cast<int>(w));
    EXPECT_EQ(where.size(), 1u);
    res.push_back(*where.begin());
  }
  return res;
}

TEST(EmbarrassinglyParallelSchedulerTest, DealsChainsToTheEligibleWorkers)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(16, 2, 40, 20));
  BlockComputation comp(16, 5);
  Circuit circuit = comp.record(he);
  struct Row
  {
    std::vector<std::pair<DeviceType, int>> devices;
    std::vector<int> expected;
  };
  std::vector<Row> rows = {
      {{{DEVICE_CPU, 0}, {DEVICE_CPU, 1}, {DEVICE_CPU, 2}}, {0, 1, 2, 0, 1}},
      {{{DEVICE_GPU, 0}, {DEVICE_CPU, 0}, {DEVICE_CPU, 1}}, {1, 2, 1, 2, 1}},
      {{{DEVICE_GPU, 0}, {DEVICE_CPU, 0}}, {0, 0, 0, 0, 0}},
  };
  for (const auto& r : rows) {
    Schedule s;
    EmbarrassinglyParallelScheduler().compute(s, circuit, workers(r.devices));
    EXPECT_EQ(chainWorkers(s, 5), r.expected);
    // Every node is listed once; the nodes outside the block on worker 0;
    // every node carries worker 0's device.
    std::set<uint64_t> listed;
    for (size_t w = 0; w < s.workerAssignments.size(); ++w)
      for (uint64_t id : s.workerAssignments[w]) {
        EXPECT_TRUE(listed.insert(id).second);
        auto n = s.circuit.getNodeById(id);
        EXPECT_EQ(*n->getAssignedWorker(), s.workerMetadata[0].getDevice());
        bool inBlock = false;
        for (const auto& g : n->getGroupNames())
          inBlock = inBlock || SchedulerHints::isBlock(g, EMB);
        if (!inBlock) {
          EXPECT_EQ(w, 0u);
        }
      }
    EXPECT_EQ(listed.size(), static_cast<size_t>(circuit.getNumNodes()));
  }
}

// Producers assigned to a worker draw their component there; the second
// pass passes such a component over instead of assigning it twice.
TEST(EmbarrassinglyParallelSchedulerTest, PreferenceAndHints)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(16, 2, 40, 20));
  BlockComputation comp(16, 3);
  Circuit circuit = comp.record(he);
  std::vector<WorkerMetadata> ws =
      workers({{DEVICE_CPU, 0}, {DEVICE_CPU, 1}, {DEVICE_CPU, 2}});
  // The producers of the block (x and the constants) carry CPU 2.
  for (const auto& n : circuit.getNodes())
    if (n->getGroupNames().empty())
      n->setAssignedWorker(Device(DEVICE_CPU, 2));
  Schedule s;
  EXPECT_NO_THROW(EmbarrassinglyParallelScheduler().compute(s, circuit, ws));
  std::vector<int> got = chainWorkers(s, 3);
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), 3u);

  for (const auto& n : circuit.getNodes())
    if (n->getGroupNames().empty())
      n->setAssignedWorker(Device(DEVICE_CPU, 7));
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              EmbarrassinglyParallelScheduler().compute(s, circuit, ws);
            }),
            "EmbarrassinglyParallelScheduler: invalid worker");

  // Hints: nothing on a mockup context; unique blocks get distinct names.
  EXPECT_NO_THROW(SchedulerHints::startBlock(he, EMB, true));
  EXPECT_NO_THROW(SchedulerHints::endBlock(he, EMB));
  CircuitContext rec;
  rec.imitate(he);
  std::set<std::string> names;
  for (int i = 0; i < 2; ++i) {
    SchedulerHints::startBlock(rec, EMB, true);
    for (const auto& g : rec.circuit.getOpenGroups())
      names.insert(g);
    SchedulerHints::endBlock(rec, EMB);
  }
  EXPECT_EQ(names.size(), 2u);
  for (const auto& n : names)
    EXPECT_TRUE(SchedulerHints::isBlock(n, EMB)) << n;
  EXPECT_FALSE(SchedulerHints::isBlock("other", EMB));
}

// Measures of the SEAL context, for the mockup.
const std::map<std::string, long>& sealMeasures()
{
  static std::map<std::string, long> m;
  if (m.empty()) {
    SealCkksContext seal;
    m = seal.getEstimatedMeasures();
  }
  return m;
}

class HeftTest : public testing::Test
{
protected:
  void SetUp() override
  {
    he.init(HeConfigRequirement::insecure(1024, 2, 40, 20));
    std::map<std::string, long> m = sealMeasures();
    // The SEAL file has no GPU transfers.
    m["time_gpu.toDevice.1024.0"] = 7;
    he.setEstimatedMeasures(m);
  }
  MockupContext he;
};

TEST_F(HeftTest, PlacementRules)
{
  BlockComputation comp(1024, 4);
  Circuit circuit = comp.record(he);
  HeftScheduler heft(he, VERBOSITY_NONE);

  // One worker: no gaps, the last end is the sum of the durations.
  Schedule s;
  testing::internal::CaptureStdout();
  heft.compute(s, circuit, workers({{DEVICE_CPU, 0}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  int64_t sum = 0;
  for (uint64_t id : s.workerAssignments[0]) {
    auto n = s.circuit.getNodeById(id);
    EXPECT_EQ(n->getExpectedStart(), sum);
    sum += heft.getNodeEstimatedDuration(n, s.workerMetadata[0]);
    EXPECT_EQ(n->getExpectedEnd(), sum);
  }
  EXPECT_GT(sum, 0);
  EXPECT_EQ(s.workerAssignments[0].size(),
            static_cast<size_t>(circuit.getNumNodes()));

  // Two independent equal nodes on two workers; a dependent one follows
  // its input on worker 0.
  CircuitContext rec;
  rec.imitate(he);
  rec.flush();
  Circuit& c = rec.circuit;
  auto a = std::make_shared<InputCtxtNode>(c.getNewNodeId());
  auto n1 = std::make_shared<NegNode>(c.getNewNodeId(), a->getId());
  auto n2 = std::make_shared<NegNode>(c.getNewNodeId(), a->getId());
  auto n3 = std::make_shared<NegNode>(c.getNewNodeId(), n1->getId());
  for (std::shared_ptr<Node> n : std::vector<std::shared_ptr<Node>>{a, n1, n2, n3})
    c.addNode(n);
  Schedule two;
  heft.compute(two, c, workers({{DEVICE_CPU, 0}, {DEVICE_CPU, 1}}));
  auto worker = [&](const std::shared_ptr<Node>& n) {
    for (size_t w = 0; w < 2; ++w)
      for (uint64_t id : two.workerAssignments[w])
        if (id == n->getId())
          return static_cast<int>(w);
    return -1;
  };
  EXPECT_EQ(worker(a), 0);
  EXPECT_EQ(worker(n1), 0);
  EXPECT_EQ(worker(n2), 1);
  EXPECT_EQ(worker(n3), 0);

  // The gap example: inputs end at 100, free (0, 50) and (80, max): placed
  // at 100; (80, 100) stays free.
  const int64_t MAX = std::numeric_limits<int64_t>::max();
  Schedule gap;
  heft.compute(gap, c, workers({{DEVICE_CPU, 0}}));
  auto g1 = gap.circuit.getNodeById(n1->getId());
  auto ga = gap.circuit.getNodeById(a->getId());
  ga->setExpectedWindow(0, 100);
  std::vector<HeftScheduler::Intervals> free = {{{0, 50}, {80, MAX}}};
  std::map<uint64_t, int> placement = {{a->getId(), 0}};
  gap.workerAssignments[0].clear();
  heft.assignNodeToWorker(g1, gap, free, placement);
  int64_t d = heft.getNodeEstimatedDuration(g1, gap.workerMetadata[0]);
  EXPECT_EQ(g1->getExpectedStart(), 100);
  EXPECT_EQ(g1->getExpectedEnd(), 100 + d);
  EXPECT_EQ(free[0], (HeftScheduler::Intervals{{0, 50}, {80, 100}, {100 + d, MAX}}));

  // Costs: MUL at its chain index + 1; transfers between CPU and GPU.
  auto mul = std::make_shared<MulNode>(99, a->getId(), a->getId());
  mul->setChainIndex(0);
  std::map<std::string, int64_t> m;
  for (const auto& [key, value] : he.getEstimatedMeasures())
    m[key] = value;
  auto t = [&](RunStats::OperationType op, int ci, DeviceType dev = DEVICE_CPU) {
    return RunStats::getOperationTime(m, op, ci, 1024, dev);
  };
  WorkerMetadata cpu(DEVICE_CPU, 0, 1), gpu0(DEVICE_GPU, 0, 1), gpu1(DEVICE_GPU, 1, 1);
  EXPECT_EQ(heft.getNodeEstimatedDuration(mul, cpu),
            t(RunStats::MULTIPLY_RAW, 1) + t(RunStats::RELINEARIZE, 1) +
                t(RunStats::RESCALE_RAW, 1));
  EXPECT_EQ(heft.getEstimatedCommunicationDuration(mul, cpu, cpu), 0);
  // Between CPU workers: the input wait period, none from a circuit input.
  EXPECT_EQ(heft.getEstimatedCommunicationDuration(mul, cpu, WorkerMetadata(DEVICE_CPU, 1, 1)),
            Worker::INPUT_WAIT_MICROS);
  EXPECT_EQ(heft.getEstimatedCommunicationDuration(a, cpu, WorkerMetadata(DEVICE_CPU, 1, 1)), 0);
  const int64_t td = 7;
  EXPECT_EQ(heft.getEstimatedCommunicationDuration(mul, cpu, gpu0), td);
  EXPECT_EQ(heft.getEstimatedCommunicationDuration(mul, gpu0, gpu1), 2 * td);
}

// The worker list that holds a node, -1 when none does.
int workerOf(const Schedule& s, uint64_t id)
{
  for (size_t w = 0; w < s.workerAssignments.size(); ++w)
    for (uint64_t n : s.workerAssignments[w])
      if (n == id)
        return static_cast<int>(w);
  return -1;
}

// Adds the nodes of a hand-made circuit, every one at chain index 1.
void addAtChainIndexOne(Circuit& circuit, const std::vector<std::shared_ptr<Node>>& nodes)
{
  for (const std::shared_ptr<Node>& n : nodes) {
    n->setChainIndex(1);
    circuit.addNode(n);
  }
}

// A worker runs its list in order, so the lists follow the planned starts.
// x1 = -a and x2 = -a go to workers 0 and 1; z = x1 + x2 waits on worker 0
// for x2's output from worker 1, which leaves a gap there; y = a + a, placed
// after z, fits into that gap and must run before z, not after it. Then the
// same order on a larger circuit at 2 to 4 workers: every list by planned
// start, every input on the same worker ahead of its users.
TEST_F(HeftTest, EveryWorkerListRunsInTheOrderOfThePlannedStarts)
{
  const int64_t wait = Worker::INPUT_WAIT_MICROS;
  std::map<std::string, long> m = sealMeasures();
  m["time.negate.1024.1"] = 3 * wait;
  ASSERT_LT(m.at("time.addRaw.1024.1"), wait);
  he.setEstimatedMeasures(m);
  CircuitContext rec;
  rec.imitate(he);
  rec.flush();
  Circuit& c = rec.circuit;
  auto a = std::make_shared<InputCtxtNode>(c.getNewNodeId());
  auto x1 = std::make_shared<NegNode>(c.getNewNodeId(), a->getId());
  auto x2 = std::make_shared<NegNode>(c.getNewNodeId(), a->getId());
  auto z = std::make_shared<AddNode>(c.getNewNodeId(), x1->getId(), x2->getId());
  auto y = std::make_shared<AddNode>(c.getNewNodeId(), a->getId(), a->getId());
  addAtChainIndexOne(c, {a, x1, x2, z, y});
  HeftScheduler heft(he, VERBOSITY_NONE);
  Schedule s;
  heft.compute(s, c, workers({{DEVICE_CPU, 0}, {DEVICE_CPU, 1}}));
  ASSERT_EQ(workerOf(s, z->getId()), 0);
  ASSERT_EQ(workerOf(s, y->getId()), 0);
  EXPECT_EQ(s.circuit.getNodeById(y->getId())->getExpectedStart(), 3 * wait);
  EXPECT_EQ(s.circuit.getNodeById(z->getId())->getExpectedStart(), 4 * wait);
  const auto& list = s.workerAssignments[0];
  auto at = [&](const std::shared_ptr<Node>& n) { return std::find(list.begin(), list.end(), n->getId()) - list.begin(); };
  EXPECT_LT(at(y), at(z)) << "the node in the gap runs in the gap";

  BlockComputation comp(1024, 6);
  Circuit circuit = comp.record(he);
  for (int count : {2, 3, 4}) {
    SCOPED_TRACE(std::to_string(count) + " workers");
    std::vector<std::pair<DeviceType, int>> devices;
    for (int w = 0; w < count; ++w)
      devices.push_back({DEVICE_CPU, w});
    Schedule big;
    heft.compute(big, circuit, workers(devices));
    size_t placed = 0;
    for (const auto& assignments : big.workerAssignments) {
      std::set<uint64_t> before;
      for (size_t i = 0; i < assignments.size(); ++i) {
        auto n = big.circuit.getNodeById(assignments[i]);
        if (i > 0) {
          EXPECT_LE(big.circuit.getNodeById(assignments[i - 1])->getExpectedStart(), n->getExpectedStart());
        }
        for (const auto& in : n->getInputs()) {
          if (workerOf(big, in->getId()) == workerOf(big, n->getId())) {
            EXPECT_EQ(before.count(in->getId()), 1u) << "an input on the same worker after its user";
          }
        }
        before.insert(n->getId());
      }
      placed += assignments.size();
    }
    EXPECT_EQ(placed, static_cast<size_t>(circuit.getNumNodes()));
  }
}

// x = -a, then y1 = -x and y2 = -x, every negation costing the same, on two
// CPU workers: x and y1 go to worker 0; y2 would finish earlier on the idle
// worker 1, but there it starts only after the wait for x's output, so it
// moves only when that gains more than the wait.
TEST_F(HeftTest, ADependentNodeLeavesItsInputsWorkerOnlyWhenThatGainsMoreThanTheWait)
{
  const int64_t wait = Worker::INPUT_WAIT_MICROS;
  struct Case
  {
    int64_t negate;
    int y2Worker;
    int64_t y2Start;
  };
  for (const Case& c : {Case{wait * 2 / 5, 0, wait * 4 / 5},
                        Case{wait * 3, 1, wait * 3 + wait}}) {
    SCOPED_TRACE("negate " + std::to_string(c.negate));
    std::map<std::string, long> m = sealMeasures();
    m["time.negate.1024.1"] = c.negate;
    he.setEstimatedMeasures(m);
    CircuitContext rec;
    rec.imitate(he);
    rec.flush();
    Circuit& circuit = rec.circuit;
    auto a = std::make_shared<InputCtxtNode>(circuit.getNewNodeId());
    auto x = std::make_shared<NegNode>(circuit.getNewNodeId(), a->getId());
    auto y1 = std::make_shared<NegNode>(circuit.getNewNodeId(), x->getId());
    auto y2 = std::make_shared<NegNode>(circuit.getNewNodeId(), x->getId());
    addAtChainIndexOne(circuit, {a, x, y1, y2});
    Schedule s;
    HeftScheduler(he, VERBOSITY_NONE)
        .compute(s, circuit, workers({{DEVICE_CPU, 0}, {DEVICE_CPU, 1}}));
    EXPECT_EQ(workerOf(s, x->getId()), 0);
    EXPECT_EQ(workerOf(s, y1->getId()), 0);
    EXPECT_EQ(workerOf(s, y2->getId()), c.y2Worker);
    auto placed = s.circuit.getNodeById(y2->getId());
    EXPECT_EQ(placed->getExpectedStart(), c.y2Start);
    EXPECT_EQ(placed->getExpectedEnd(), c.y2Start + c.negate);
  }
}

// Scalar operations and the lowering of a chain index cost the operations
// the tile runs for them: a real scalar is a constant, never encoded as a
// vector of slots (a measured "encode" is a vector's transform, which such a
// constant skips), a complex one is encoded at the input's chain index; a
// multiplication rescales when the node is a level below its input;
// lowering multiplies by the constant one at the input's chain index and
// rescales into the node's. Every measure is distinct so that each sum names
// its terms.
TEST_F(HeftTest, ScalarOperationsAndLoweringCostWhatTheTileRuns)
{
  std::map<std::string, long> m = sealMeasures();
  for (int ci = 1; ci <= 3; ++ci) {
    const std::string at = ".1024." + std::to_string(ci);
    m["time.encode" + at] = 1000 * ci;
    m["time.multiplyPlainRaw" + at] = 100 * ci;
    m["time.rescaleRaw" + at] = 10 * ci;
    m["time.addPlainRaw" + at] = ci;
  }
  he.setEstimatedMeasures(m);
  using Make = std::function<std::shared_ptr<Node>(uint64_t id, uint64_t input)>;
  struct Case
  {
    std::string name;
    Make make;
    int inputChainIndex;
    int chainIndex;
    int64_t duration;
  };
  const std::vector<Case> cases = {
      {"scalar product, rescaled",
       [](uint64_t id, uint64_t in) { return std::make_shared<MultiplyScalarDoubleNode>(id, in, 0.5); },
       2, 1, 200 + 20},
      {"integer product, not rescaled",
       [](uint64_t id, uint64_t in) { return std::make_shared<MultiplyScalarIntNode>(id, in, 9L); },
       2, 2, 200},
      {"complex product, encoded and rescaled",
       [](uint64_t id, uint64_t in) {
         return std::make_shared<MultiplyScalarComplexNode>(id, in, cplx(0.5, 0.25));
       },
       3, 2, 3000 + 300 + 30},
      {"scalar sum",
       [](uint64_t id, uint64_t in) { return std::make_shared<AddScalarDoubleNode>(id, in, 0.5); },
       1, 1, 1},
      {"integer sum",
       [](uint64_t id, uint64_t in) { return std::make_shared<AddScalarIntNode>(id, in, 3); },
       2, 2, 2},
      {"complex sum, encoded",
       [](uint64_t id, uint64_t in) {
         return std::make_shared<AddScalarComplexNode>(id, in, cplx(0.5, 0.25));
       },
       2, 2, 2000 + 2},
      {"lowered by two levels",
       [](uint64_t id, uint64_t in) { return std::make_shared<SetCINode>(id, in, 1); },
       3, 1, 300 + 20},
      {"lowered to its own level",
       [](uint64_t id, uint64_t in) { return std::make_shared<SetCINode>(id, in, 2); },
       2, 2, 0},
  };
  HeftScheduler heft(he, VERBOSITY_NONE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CircuitContext rec;
    rec.imitate(he);
    rec.flush();
    auto a = std::make_shared<InputCtxtNode>(rec.circuit.getNewNodeId());
    a->setChainIndex(c.inputChainIndex);
    std::shared_ptr<Node> n = c.make(rec.circuit.getNewNodeId(), a->getId());
    n->setChainIndex(c.chainIndex);
    rec.circuit.addNode(a);
    rec.circuit.addNode(n);
    Schedule s;
    heft.compute(s, rec.circuit, workers({{DEVICE_CPU, 0}}));
    auto placed = s.circuit.getNodeById(n->getId());
    EXPECT_EQ(heft.getNodeEstimatedDuration(placed, s.workerMetadata[0]), c.duration);
    EXPECT_EQ(placed->getExpectedEnd() - placed->getExpectedStart(), c.duration);
  }
}

// A node costs the relinearizations the backends make running it: a RELIN
// node one where its input holds 3 polynomials (a raw product, or what keeps
// its polynomials) and nothing where it holds 2, which the backends leave as
// it is (a circuit recorded before the recorder left such nodes out holds
// them); a node inside which a backend relinearizes an input of 3 (a
// lowering, a product by a plaintext or a constant that is not whole, the
// imaginary unit included, a product of ciphertexts, a rotation) one for that
// input.
// SimulatedRelinearizationTest compares recorded roads with the backends.
TEST_F(HeftTest, RelinearizationsCostWhatTheBackendsRelinearize)
{
  // Every operation free but a relinearization.
  std::map<std::string, long> m = sealMeasures();
  for (auto& [key, value] : m)
    if (key.rfind("time", 0) == 0)
      value = 0;
  for (int ci = 0; ci <= 2; ++ci)
    m[RunStats::getTimeKey(RunStats::RELINEARIZE, ci, 1024, DEVICE_CPU)] = 77;
  he.setEstimatedMeasures(m);
  // Builds the nodes ahead of the RELIN node from the inputs a, b (ciphertexts
  // at chain index 2), l (a ciphertext at 1) and p (a plaintext), adding each
  // to the circuit; returns the last one.
  using Build = std::function<std::shared_ptr<Node>(Circuit&, uint64_t a, uint64_t b, uint64_t l, uint64_t p)>;
  auto add = [](Circuit& c, std::shared_ptr<Node> n, int chainIndex = 2) {
    n->setChainIndex(chainIndex);
    c.addNode(n);
    return n;
  };
  auto raw = [&](Circuit& c, uint64_t a, uint64_t b) {
    return add(c, std::make_shared<MulRawNode>(c.getNewNodeId(), a, b));
  };
  struct Case
  {
    std::string name;
    Build build;
    // The built nodes' costs, and the RELIN node's.
    int64_t built;
    int64_t relin;
  };
  const std::vector<Case> cases = {
      {"a circuit input", [](Circuit& c, uint64_t a, uint64_t, uint64_t, uint64_t) { return c.getNodeById(a); },
       0, 0},
      {"a raw product", [&](Circuit& c, uint64_t a, uint64_t b, uint64_t, uint64_t) { return raw(c, a, b); }, 0,
       77},
      {"a raw product rescaled and negated",
       [&](Circuit& c, uint64_t a, uint64_t b, uint64_t, uint64_t) {
         auto resc = add(c, std::make_shared<RescNode>(c.getNewNodeId(), raw(c, a, b)->getId()), 1);
         return add(c, std::make_shared<NegNode>(c.getNewNodeId(), resc->getId()), 1);
       },
       0, 77},
      {"a raw square rotated and negated",
       [&](Circuit& c, uint64_t a, uint64_t, uint64_t, uint64_t) {
         auto sq = add(c, std::make_shared<SquareRawNode>(c.getNewNodeId(), a));
         auto rot = add(c, std::make_shared<RotateNode>(c.getNewNodeId(), sq->getId(), 1));
         return add(c, std::make_shared<NegNode>(c.getNewNodeId(), rot->getId()));
       },
       77, 0},
      {"an input plus a raw product",
       [&](Circuit& c, uint64_t a, uint64_t b, uint64_t, uint64_t) {
         return add(c, std::make_shared<AddNode>(c.getNewNodeId(), b, raw(c, a, b)->getId()));
       },
       0, 77},
      {"a raw product plus a tile one chain index down",
       [&](Circuit& c, uint64_t a, uint64_t b, uint64_t l, uint64_t) {
         return add(c, std::make_shared<AddNode>(c.getNewNodeId(), raw(c, a, b)->getId(), l), 1);
       },
       77, 0},
      {"a raw product lowered",
       [&](Circuit& c, uint64_t a, uint64_t b, uint64_t, uint64_t) {
         return add(c, std::make_shared<SetCINode>(c.getNewNodeId(), raw(c, a, b)->getId(), 1), 1);
       },
       77, 0},
      {"a raw product set to its own chain index",
       [&](Circuit& c, uint64_t a, uint64_t b, uint64_t, uint64_t) {
         return add(c, std::make_shared<SetCINode>(c.getNewNodeId(), raw(c, a, b)->getId(), 2));
       },
       0, 77},
      {"a raw product times a plaintext",
       [&](Circuit& c, uint64_t a, uint64_t b, uint64_t, uint64_t p) {
         return add(c, std::make_shared<MulPlainRawNode>(c.getNewNodeId(), raw(c, a, b)->getId(), p));
       },
       77, 0},
      {"a raw product times a constant",
       [&](Circuit& c, uint64_t a, uint64_t b, uint64_t, uint64_t) {
         return add(c, std::make_shared<MultiplyScalarDoubleNode>(c.getNewNodeId(), raw(c, a, b)->getId(), 0.5), 1);
       },
       77, 0},
      {"a raw product times the imaginary unit",
       [&](Circuit& c, uint64_t a, uint64_t b, uint64_t, uint64_t) {
         return add(c, std::make_shared<MultiplyImaginaryUnitNode>(c.getNewNodeId(), raw(c, a, b)->getId()));
       },
       77, 0},
      {"a raw product times a whole number",
       [&](Circuit& c, uint64_t a, uint64_t b, uint64_t, uint64_t) {
         return add(c, std::make_shared<MultiplyScalarIntNode>(c.getNewNodeId(), raw(c, a, b)->getId(), 3L));
       },
       0, 77},
      {"an input times a plaintext",
       [&](Circuit& c, uint64_t a, uint64_t, uint64_t, uint64_t p) {
         return add(c, std::make_shared<MulPlainRawNode>(c.getNewNodeId(), a, p));
       },
       0, 0},
      {"a product, which relinearizes",
       [&](Circuit& c, uint64_t a, uint64_t b, uint64_t, uint64_t) {
         return add(c, std::make_shared<MulNode>(c.getNewNodeId(), a, b), 1);
       },
       77, 0},
      {"a raw product squared: its operand first",
       [&](Circuit& c, uint64_t a, uint64_t b, uint64_t, uint64_t) {
         return add(c, std::make_shared<SquareNode>(c.getNewNodeId(), raw(c, a, b)->getId()), 1);
       },
       154, 0},
      {"a raw product times itself, raw: its operand once",
       [&](Circuit& c, uint64_t a, uint64_t b, uint64_t, uint64_t) {
         auto r = raw(c, a, b);
         return raw(c, r->getId(), r->getId());
       },
       77, 77},
      {"a raw product relinearized",
       [&](Circuit& c, uint64_t a, uint64_t b, uint64_t, uint64_t) {
         return add(c, std::make_shared<RelinNode>(c.getNewNodeId(), raw(c, a, b)->getId()));
       },
       77, 0},
  };
  HeftScheduler heft(he, VERBOSITY_NONE);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CircuitContext rec;
    rec.imitate(he);
    rec.flush();
    Circuit& c = rec.circuit;
    auto a = add(c, std::make_shared<InputCtxtNode>(c.getNewNodeId()));
    auto b = add(c, std::make_shared<InputCtxtNode>(c.getNewNodeId()));
    auto l = add(c, std::make_shared<InputCtxtNode>(c.getNewNodeId()), 1);
    auto p = add(c, std::make_shared<InputPtxtNode>(c.getNewNodeId(), LeveledRawValues({cplx(1, 0)}, 2)));
    const uint64_t firstBuilt = c.getNewNodeId() + 1;
    std::shared_ptr<Node> before = k.build(c, a->getId(), b->getId(), l->getId(), p->getId());
    auto relin = add(c, std::make_shared<RelinNode>(c.getNewNodeId(), before->getId()), before->getChainIndex());
    Schedule s;
    heft.compute(s, c, workers({{DEVICE_CPU, 0}}));
    int64_t built = 0;
    for (const auto& n : s.circuit.getNodes())
      if (n->getId() >= firstBuilt && n->getId() != relin->getId())
        built += heft.getNodeEstimatedDuration(n, s.workerMetadata[0]);
    EXPECT_EQ(built, k.built);
    auto placed = s.circuit.getNodeById(relin->getId());
    EXPECT_EQ(heft.getNodeEstimatedDuration(placed, s.workerMetadata[0]), k.relin);
    // The whole schedule estimates what the nodes cost, each once.
    EXPECT_EQ(placed->getExpectedEnd(), k.built + k.relin);
  }
}

TEST_F(HeftTest, PrintsTheEstimate)
{
  BlockComputation comp(1024, 2);
  Circuit circuit = comp.record(he);
  Schedule s;
  testing::internal::CaptureStdout();
  HeftScheduler(he, VERBOSITY_REGULAR).compute(s, circuit, workers({{DEVICE_CPU, 0}}));
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("HeftScheduler estimated circuit runtime: ", 0), 0u)
      << printed;
  EXPECT_NE(printed.find(" ms)\n"), std::string::npos) << printed;

  // A circuit without nodes has no estimate to print.
  CircuitContext rec;
  rec.imitate(he);
  rec.flush();
  Schedule empty;
  testing::internal::CaptureStdout();
  HeftScheduler(he, VERBOSITY_REGULAR)
      .compute(empty, rec.circuit, workers({{DEVICE_CPU, 0}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The text a HEFT refusal adds after the error's own: the context, what is
// missing and where from, and the other strategies.
std::string heftRefusal(const std::string& error, const std::string& context,
                        const std::string& lack)
{
  return error +
         " (the HEFT scheduler estimates the time of every node from the measured operation "
         "costs of its context, " +
         context + ", and " + lack + "; the other scheduling strategies need no measures)";
}

std::string missingKey(const std::string& key, const std::string& context,
                       const std::string& source)
{
  return heftRefusal("RunStats::getOperationTime - key doesn't exists. Key: " + key, context,
                     "there is no key " + key + " in " + source);
}

// A maker of a context of the given class, initialised with req.
template <class Context>
std::function<std::shared_ptr<HeContext>()> initialised(const HeConfigRequirement& req)
{
  return [req] {
    auto he = std::make_shared<Context>();
    he->init(req);
    return std::shared_ptr<HeContext>(he);
  };
}

// A context whose measures do not cover the circuit is refused when the
// schedule starts, before any node is placed, naming the context, the key
// and where the measures come from; a context without measures (BGV) is
// refused when the scheduler is made. The circuit: a = input at the top
// chain index, then -a, its square one level below, and, in the last row,
// a bootstrap, which the SEAL measures lack (so every node before it could
// be placed).
TEST(HeftRefusalTest, AContextItsMeasuresDoNotCoverIsRefusedBeforeAnyNodeIsPlaced)
{
  const std::string fromMockup = "the measures set on the context with setEstimatedMeasures";
  std::map<std::string, long> cpuAndGpu = sealMeasures();
  for (const auto& [key, value] : sealMeasures())
    if (key.rfind("time.", 0) == 0 && key.rfind("time.toDevice.", 0) != 0)
      cpuAndGpu["time_gpu." + key.substr(5)] = value;
  struct Case
  {
    std::string name;
    std::function<std::shared_ptr<HeContext>()> make;
    std::vector<std::pair<DeviceType, int>> devices;
    bool bootstrap;
    std::string expected;
  };
  auto mockup = [](int depth, const std::map<std::string, long>& measures) {
    return [depth, measures] {
      auto he = std::make_shared<MockupContext>();
      he->init(HeConfigRequirement::insecure(1024, depth, 40, 20));
      he->setEstimatedMeasures(measures);
      return std::shared_ptr<HeContext>(he);
    };
  };
  HeConfigRequirement bgv = HeConfigRequirement::insecure(1024, 2, 40, 10);
  bgv.plaintextModulus = 65537;
  bgv.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  const std::vector<std::pair<DeviceType, int>> cpu = {{DEVICE_CPU, 0}, {DEVICE_CPU, 1}};
  const std::vector<Case> cases = {
      {"mockup without measures", mockup(3, {}), cpu, false,
       missingKey("time.negate.1024.3", "Mockup_Mockup at 1024 slots with top chain index 3",
                  fromMockup)},
      {"mockup with SEAL's measures, bootstrapping", mockup(3, sealMeasures()), cpu, true,
       missingKey("time.bootstrap.1024.2", "Mockup_Mockup at 1024 slots with top chain index 3",
                  fromMockup)},
      {"a GPU worker without transfer costs", mockup(3, cpuAndGpu),
       {{DEVICE_CPU, 0}, {DEVICE_GPU, 0}}, false,
       missingKey("time_gpu.toDevice.1024.3",
                  "Mockup_Mockup at 1024 slots with top chain index 3", fromMockup)},
      {"SEAL at depth 12", initialised<SealCkksContext>(HeConfigRequirement::insecure(1024, 12, 40, 20)),
       cpu, false,
       missingKey("time.negate.1024.12", "SEAL_CKKS at 1024 slots with top chain index 12",
                  "optimizer/seal.json")},
      {"OpenFHE CKKS at 1024 slots",
       initialised<OpenFheCkksContext>(HeConfigRequirement::insecure(1024, 3, 40, 20)), cpu, false,
       missingKey("time.negate.1024.3", "OpenFHE_CKKS at 1024 slots with top chain index 3",
                  "optimizer/openfhe-ckks.json")},
      {"Lattigo at 1024 slots",
       initialised<LattigoContext>(HeConfigRequirement::insecure(1024, 1, 40, 20)), cpu, false,
       missingKey("time.negate.1024.1", "Lattigo_CKKS at 1024 slots with top chain index 1",
                  "optimizer/lattigo.json")},
      {"BGV", initialised<OpenFheBgvContext>(bgv), cpu, false,
       heftRefusal("HeContext::getEstimatedMeasures is not implemented",
                   "OpenFHE_BGV at 1024 slots with top chain index 2", "these are not available")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<HeContext> he = c.make();
    CircuitContext rec;
    rec.imitate(*he);
    rec.flush();
    Circuit& circuit = rec.circuit;
    const int top = he->getTopChainIndex();
    auto a = std::make_shared<InputCtxtNode>(circuit.getNewNodeId());
    auto neg = std::make_shared<NegNode>(circuit.getNewNodeId(), a->getId());
    auto sq = std::make_shared<SquareNode>(circuit.getNewNodeId(), neg->getId());
    a->setChainIndex(top);
    neg->setChainIndex(top);
    sq->setChainIndex(top - 1);
    std::vector<std::shared_ptr<Node>> nodes = {a, neg, sq};
    if (c.bootstrap) {
      nodes.push_back(std::make_shared<BootstrapNode>(circuit.getNewNodeId(), sq->getId()));
      nodes.back()->setChainIndex(top - 1);
    }
    for (const auto& n : nodes)
      circuit.addNode(n);
    Schedule s;
    const std::string error = errorOf([&] {
      HeftScheduler(*he, VERBOSITY_NONE).compute(s, circuit, workers(c.devices));
    });
    EXPECT_EQ(error, c.expected);
    for (const auto& list : s.workerAssignments)
      EXPECT_TRUE(list.empty()) << "a node was placed before the refusal";
    for (const auto& n : s.circuit.getNodes())
      EXPECT_FALSE(n->getAssignedWorker().has_value()) << n->getGateListName();
  }
}

// Both schedulers over 1, 2, 4 and 8 CPU workers: three runs give the
// direct computation's values.
struct OracleCase
{
  bool seal;
  bool heft;
  int k;
};

class ParallelOracleTest : public testing::TestWithParam<OracleCase>
{
};

const HeContext& oracleContext(bool seal)
{
  static std::shared_ptr<MockupContext> mockup;
  static std::shared_ptr<SealCkksContext> sealHe;
  if (!seal) {
    if (!mockup) {
      mockup = std::make_shared<MockupContext>();
      mockup->init(HeConfigRequirement::insecure(1024, 2, 40, 20));
      mockup->setEstimatedMeasures(sealMeasures());
    }
    return *mockup;
  }
  if (!sealHe) {
    sealHe = std::make_shared<SealCkksContext>();
    sealHe->init(HeConfigRequirement::insecure(4096, 2, 40, 20));
  }
  return *sealHe;
}

TEST_P(ParallelOracleTest, ThreeRunsGiveTheDirectValues)
{
  const OracleCase& c = GetParam();
  const HeContext& he = oracleContext(c.seal);
  double tol = c.seal ? 1e-3 : 1e-6;
  BlockComputation comp(he.slotCount(), 8);
  Encoder enc(he);
  CTile x(he);
  enc.encodeEncrypt(x, comp.inputValues());
  std::vector<cplx> expected = enc.decryptDecodeComplex(comp.compute(he, x));

  Circuit circuit = comp.record(he);
  CtxtCacheMem cache(he);
  circuit.saveUnlabeledInputs(&cache, true);
  circuit.reuseParams(true);
  cache.encrypt();
  Schedule schedule;
  if (c.heft)
    HeftScheduler(he, VERBOSITY_NONE).compute(schedule, circuit, cpuWorkers(c.k));
  else
    EmbarrassinglyParallelScheduler().compute(schedule, circuit, cpuWorkers(c.k));
  int used = 0;
  for (const auto& l : schedule.workerAssignments)
    used += l.empty() ? 0 : 1;
  if (!c.heft) {
    EXPECT_EQ(used, c.k);
  }
  Runner runner(he, schedule);
  runner.fillUnlabeledData(cache);
  runner.preRun();
  expectThreeRuns(runner, x, enc, expected, tol);
}

std::vector<OracleCase> oracleCases()
{
  std::vector<OracleCase> res;
  for (bool seal : {false, true})
    for (bool heft : {false, true})
      for (int k : {1, 2, 4, 8})
        res.push_back({seal, heft, k});
  return res;
}

INSTANTIATE_TEST_SUITE_P(
    Schedulers,
    ParallelOracleTest,
    testing::ValuesIn(oracleCases()),
    [](const testing::TestParamInfo<OracleCase>& info) {
      return std::string(info.param.seal ? "Seal" : "Mockup") +
             (info.param.heft ? "Heft" : "Emb") + "K" +
             std::to_string(info.param.k);
    });

} // namespace
