#include "circuit/HeftScheduler.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/Node.h"
#include "circuit/Schedule.h"
#include "circuit/Worker.h"
#include "hebase/HeContext.h"
#include "hebase/HeUtils.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/TrackingContext.h"

namespace kestrova {
namespace circuit {

namespace {

constexpr int64_t FOREVER = std::numeric_limits<int64_t>::max();

// How a node's duration is made of measured operation costs. A real scalar
// costs no encoding: the backends multiply and add it as a constant (a
// constant's plaintext, where one is made, is the constant written into
// every position, without the transform that the measured "encode" of a
// vector of slots runs); a complex scalar is encoded as a vector of slots.
enum class CostRule
{
  // The row's operations, at the node's chain index plus the row's offset.
  TABLE,
  // A scalar multiplied: a plaintext multiplied at the input's chain index
  // (after encoding it, for a complex scalar), then a rescale when the
  // node's chain index is lower than the input's (CTile multiplyScalar
  // rescales when the backend does).
  SCALAR_MUL,
  // The chain index lowered: when the node is below its input, a
  // multiplication by the constant one at the input's chain index that sets
  // the scale the lower level expects, then a rescale into the node's chain
  // index (CTile setChainIndex keeps the scale exact that way); free
  // otherwise.
  LOWER_CHAIN_INDEX,
  // A relinearization: the row's operation where the input holds more than
  // 2 polynomials (PolynomialCounts); free where it holds 2, as the backends
  // then do nothing.
  RELINEARIZE,
};

struct DurationRow
{
  std::vector<RunStats::OperationType> ops;
  int chainIndexOffset;
  CostRule rule = CostRule::TABLE;
};

const std::map<std::string, DurationRow>& durationTable()
{
  using R = RunStats;
  static const DurationRow none{{}, 0};
  static const DurationRow scalarMul{{}, 0, CostRule::SCALAR_MUL};
  static const DurationRow complexScalarMul{{R::ENCODE}, 0, CostRule::SCALAR_MUL};
  static const std::map<std::string, DurationRow> table = {
      {"READ", none},
      {"SELECTOR", none},
      {"EXTRACT_MTILE", none},
      {"SET_CI", {{}, 0, CostRule::LOWER_CHAIN_INDEX}},
      // No HE operation; transfers are costed as communication.
      {"OUTPUT", none},
      {"BARRIER", none},
      {"TO_DEVICE", none},
      {"TO_WORKER", none},
      {"FROM_WORKER", none},
      {"SET", {{R::ENCODE}, 0}},
      {"ENCODE", {{R::ENCODE}, 0}},
      {"ADD", {{R::ADD_RAW}, 0}},
      {"ADD_RAW", {{R::ADD_RAW}, 0}},
      {"SUB", {{R::SUB_RAW}, 0}},
      {"SUB_RAW", {{R::SUB_RAW}, 0}},
      {"PADD", {{R::ADD_PLAIN_RAW}, 0}},
      {"PADD_RAW", {{R::ADD_PLAIN_RAW}, 0}},
      {"ADD_SCALAR_INT", {{R::ADD_PLAIN_RAW}, 0}},
      {"ADD_SCALAR_DOUBLE", {{R::ADD_PLAIN_RAW}, 0}},
      {"ADD_SCALAR_COMPLEX", {{R::ENCODE, R::ADD_PLAIN_RAW}, 0}},
      {"PSUB", {{R::SUB_PLAIN_RAW}, 0}},
      {"PSUB_RAW", {{R::SUB_PLAIN_RAW}, 0}},
      {"MUL", {{R::MULTIPLY_RAW, R::RELINEARIZE, R::RESCALE_RAW}, 1}},
      {"MUL_RAW", {{R::MULTIPLY_RAW}, 0}},
      {"PMUL", {{R::MULTIPLY_PLAIN_RAW, R::RESCALE_RAW}, 1}},
      {"PMUL_RAW", {{R::MULTIPLY_PLAIN_RAW}, 0}},
      {"MUL_SCALAR_INT", scalarMul},
      {"MUL_SCALAR_DOUBLE", scalarMul},
      {"MUL_SCALAR_COMPLEX", complexScalarMul},
      {"SQ", {{R::SQUARE_RAW, R::RELINEARIZE, R::RESCALE_RAW}, 1}},
      {"SQ_RAW", {{R::SQUARE_RAW}, 0}},
      {"RELIN", {{R::RELINEARIZE}, 0, CostRule::RELINEARIZE}},
      {"RESC", {{R::RESCALE_RAW}, 1}},
      {"RESC_RAW", {{R::RESCALE_RAW}, 1}},
      {"NEG", {{R::NEGATE}, 0}},
      {"CONJ", {{R::CONJUGATE}, 0}},
      {"CONJ_RAW", {{R::CONJUGATE}, 0}},
      {"NULLIFY_IMAGINARY_PART",
       {{R::CONJUGATE, R::ADD_RAW, R::MULTIPLY_PLAIN_RAW, R::RESCALE_RAW}, 1}},
      {"MUL_IMAGINARY_UNIT", {{R::MULTIPLY_IMAGINARY_UNIT}, 0}},
      {"ROTATE", {{R::ROTATE}, 0}},
      {"BOOTSTRAP", {{R::BOOTSTRAP}, 0}},
      {"BOOTSTRAPREAL", {{R::BOOTSTRAP_REAL}, 0}},
  };
  return table;
}

// The highest chain index among the node's inputs; the node's own when it
// has none (a node built apart from a circuit).
int inputChainIndex(const Node& node)
{
  int ci = node.getChainIndex();
  bool first = true;
  for (const auto& in : node.getInputs()) {
    ci = first ? in->getChainIndex() : std::max(ci, in->getChainIndex());
    first = false;
  }
  return ci;
}

} // namespace

// The polynomials each node's output holds on the backends, by the rules the
// simulated ciphertexts count by (TrackingCiphertext): 2 for an input, a
// product that relinearizes, a relinearization or a bootstrapping; a raw
// product the operands' counts added, less one; a sum the larger count; and a
// ciphertext of 3 polynomials is relinearized inside the node the backend
// runs where it rescales it on its own (a lowering, a product by a plaintext
// or a constant, the imaginary unit included, an operand of a product) or
// rotates it ("OpenFHE_CKKS"; the others refuse such a rotation). A node of another kind with no inputs to
// tell may hold more (taken as 3). Each node's count is computed once, its
// inputs first, without recursion.
class HeftScheduler::PolynomialCounts
{
public:
  // The count of the node's output.
  int of(const Node& node);

  // The relinearizations the backend makes inside the node, each with the
  // chain index it makes it at (a relinearization node's own excluded).
  std::vector<int> innerRelinearizations(const Node& node);

private:
  // The count of the node's output from its inputs' counts, which are known;
  // with the relinearizations made inside it, where inner is given.
  int fromInputs(const Node& node, std::vector<int>* inner) const;

  std::unordered_map<const Node*, int> known;
};

namespace {

constexpr int FRESH_POLYNOMIALS = 2;
constexpr int RELINEARIZABLE_POLYNOMIALS = 3;
constexpr int MAX_POLYNOMIALS = 1 << 16;

enum class PolynomialRule
{
  // 2, whatever the inputs.
  FRESH,
  // 2: a product that relinearizes, each input of 3 relinearized first.
  PRODUCT,
  // The product of the inputs, each of 3 relinearized first.
  RAW_PRODUCT,
  // The first input's, relinearized where it holds 3.
  RELINEARIZES_INPUT,
  // The first input's, relinearized where it holds 3 and the node lowers it.
  LOWERS_INPUT,
  // The largest of the inputs', each relinearized where it holds 3 and the
  // node lowers it (a sum with an operand of a lower chain index).
  SUM,
  // The largest of the inputs' (the operations that keep the count).
  KEEPS,
};

PolynomialRule polynomialRule(const std::string& gate)
{
  using P = PolynomialRule;
  static const std::map<std::string, P> rules = {
      {"READ", P::FRESH},
      {"SET", P::FRESH},
      {"ENCODE", P::FRESH},
      {"EXTRACT_MTILE", P::FRESH},
      {"SELECTOR", P::FRESH},
      {"MUL", P::PRODUCT},
      {"SQ", P::PRODUCT},
      {"RELIN", P::FRESH},
      {"BOOTSTRAP", P::FRESH},
      {"BOOTSTRAPREAL", P::FRESH},
      {"MUL_RAW", P::RAW_PRODUCT},
      {"SQ_RAW", P::RAW_PRODUCT},
      {"PMUL", P::RELINEARIZES_INPUT},
      {"PMUL_RAW", P::RELINEARIZES_INPUT},
      {"MUL_SCALAR_DOUBLE", P::RELINEARIZES_INPUT},
      {"MUL_SCALAR_COMPLEX", P::RELINEARIZES_INPUT},
      {"NULLIFY_IMAGINARY_PART", P::RELINEARIZES_INPUT},
      {"MUL_IMAGINARY_UNIT", P::RELINEARIZES_INPUT},
      {"ROTATE", P::RELINEARIZES_INPUT},
      {"SET_CI", P::LOWERS_INPUT},
      {"ADD", P::SUM},
      {"ADD_RAW", P::SUM},
      {"SUB", P::SUM},
      {"SUB_RAW", P::SUM},
  };
  auto it = rules.find(gate);
  return it == rules.end() ? P::KEEPS : it->second;
}

// Whether a node's count depends on its inputs' counts.
bool countFollowsInputs(const Node& node)
{
  const PolynomialRule rule = polynomialRule(node.getGateListName());
  return rule != PolynomialRule::FRESH && rule != PolynomialRule::PRODUCT;
}

} // namespace

int HeftScheduler::PolynomialCounts::of(const Node& node)
{
  // Depth first, each node once its inputs are known. An input met while it
  // waits for its own inputs closes a cycle, which no circuit holds.
  std::vector<const Node*> pending = {&node};
  std::unordered_set<const Node*> waiting;
  while (!pending.empty()) {
    const Node* n = pending.back();
    if (known.count(n) != 0) {
      pending.pop_back();
      continue;
    }
    if (countFollowsInputs(*n) && waiting.insert(n).second) {
      for (const auto& in : n->getInputs()) {
        if (known.count(in.get()) != 0)
          continue;
        if (waiting.count(in.get()) != 0)
          throw std::runtime_error("HeftScheduler: the circuit holds a cycle through node " +
                                   std::to_string(in->getId()));
        pending.push_back(in.get());
      }
      continue;
    }
    known[n] = fromInputs(*n, nullptr);
    waiting.erase(n);
    pending.pop_back();
  }
  return known.at(&node);
}

std::vector<int> HeftScheduler::PolynomialCounts::innerRelinearizations(const Node& node)
{
  for (const auto& in : node.getInputs())
    of(*in);
  std::vector<int> inner;
  fromInputs(node, &inner);
  return inner;
}

int HeftScheduler::PolynomialCounts::fromInputs(const Node& node, std::vector<int>* inner) const
{
  const std::vector<std::shared_ptr<Node>>& inputs = node.getInputs();
  const PolynomialRule rule = polynomialRule(node.getGateListName());
  if (!countFollowsInputs(node) && (inner == nullptr || rule == PolynomialRule::FRESH))
    return FRESH_POLYNOMIALS;
  if (inputs.empty())
    return rule == PolynomialRule::PRODUCT ? FRESH_POLYNOMIALS : RELINEARIZABLE_POLYNOMIALS;
  // An input's count as the node takes it: relinearized first where it
  // holds 3 and relinearizes, at the input's chain index.
  const auto taken = [&](const Node& in, bool relinearizes) {
    const int count = known.at(&in);
    if (!relinearizes || count != RELINEARIZABLE_POLYNOMIALS)
      return count;
    if (inner != nullptr)
      inner->push_back(in.getChainIndex());
    return FRESH_POLYNOMIALS;
  };
  const Node& first = *inputs.front();
  switch (rule) {
  case PolynomialRule::PRODUCT:
  case PolynomialRule::RAW_PRODUCT: {
    // A square (one input, or the same one twice) relinearizes it once.
    const int a = taken(first, true);
    const int b = inputs.size() < 2 || inputs[1] == inputs.front() ? a : taken(*inputs[1], true);
    return rule == PolynomialRule::PRODUCT ? FRESH_POLYNOMIALS : std::min(a + b - 1, MAX_POLYNOMIALS);
  }
  case PolynomialRule::RELINEARIZES_INPUT:
    return taken(first, true);
  case PolynomialRule::LOWERS_INPUT:
    return taken(first, node.getChainIndex() < first.getChainIndex());
  case PolynomialRule::SUM:
  case PolynomialRule::KEEPS: {
    int count = FRESH_POLYNOMIALS;
    for (const auto& in : inputs)
      count = std::max(count, taken(*in, rule == PolynomialRule::SUM &&
                                             node.getChainIndex() < in->getChainIndex()));
    return count;
  }
  case PolynomialRule::FRESH:
    break;
  }
  return FRESH_POLYNOMIALS;
}

namespace {

// What a refusal for want of measures says after the error's own text:
// what the scheduler needs them for, the context, what it lacks, and that
// the other strategies do without.
std::string measuresRefusal(const HeContext& he, const std::string& lack)
{
  std::string context = he.getContextFileHeaderCode();
  if (he.isInitialized())
    context += " at " + std::to_string(he.slotCount()) + " slots with top chain index " +
               std::to_string(he.getTopChainIndex());
  return " (the HEFT scheduler estimates the time of every node from the measured operation "
         "costs of its context, " +
         context + ", and " + lack + "; the other scheduling strategies need no measures)";
}

// Where the context's measures come from: the backend's measures file, or
// the measures given to a simulated context.
std::string measuresSource(const HeContext& he)
{
  if (dynamic_cast<const TrackingContext*>(&he) != nullptr)
    return "the measures set on the context with setEstimatedMeasures";
  return HeUtils::measuresFileOf(he.getContextFileHeaderCode());
}

// The context's measures; when it has none, or they cannot be read, the
// error says so after its own text.
std::map<std::string, int64_t> measuresOf(const HeContext& he)
{
  std::map<std::string, long> found;
  try {
    found = he.getEstimatedMeasures();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(e.what() + measuresRefusal(he, "these are not available"));
  }
  return std::map<std::string, int64_t>(found.begin(), found.end());
}

} // namespace

HeftScheduler::HeftScheduler(const HeContext& he, Verbosity verbosity)
    : he(he), verbosity(verbosity), measures(measuresOf(he))
{
}

int64_t HeftScheduler::getMeasure(RunStats::OperationType op,
                                  int chainIndex,
                                  DeviceType device) const
{
  try {
    return RunStats::getOperationTime(measures, op, chainIndex, he.slotCount(), device);
  } catch (const RunStats::MissingMeasure& e) {
    throw RunStats::MissingMeasure(
        e.key(), e.what() + measuresRefusal(he, "there is no key " + e.key() + " in " +
                                                    measuresSource(he)));
  }
}

HeftScheduler::~HeftScheduler() = default;

int64_t
HeftScheduler::getNodeEstimatedDuration(const std::shared_ptr<Node>& node,
                                        const WorkerMetadata& worker) const
{
  PolynomialCounts counts;
  return estimatedDuration(node, worker, counts);
}

int64_t HeftScheduler::estimatedDuration(const std::shared_ptr<Node>& node,
                                         const WorkerMetadata& worker,
                                         PolynomialCounts& counts) const
{
  const char* gate = node->getGateListName();
  auto it = durationTable().find(gate);
  if (it == durationTable().end())
    throw std::runtime_error(
        std::string("HeftScheduler::getNodeEstimatedDuration - unrecognized "
                    "node gate list name: ") +
        gate);
  auto cost = [&](RunStats::OperationType op, int ci) {
    return getMeasure(op, ci, worker.deviceType);
  };
  // The relinearizations the backend makes inside the node, then the node's
  // own operations.
  int64_t inner = 0;
  for (int ci : counts.innerRelinearizations(*node))
    inner += cost(RunStats::RELINEARIZE, ci);
  const int own = node->getChainIndex();
  switch (it->second.rule) {
  case CostRule::SCALAR_MUL: {
    const int in = inputChainIndex(*node);
    int64_t total = inner + cost(RunStats::MULTIPLY_PLAIN_RAW, in);
    for (RunStats::OperationType op : it->second.ops)
      total += cost(op, in);
    if (own < in)
      total += cost(RunStats::RESCALE_RAW, in);
    return total;
  }
  case CostRule::LOWER_CHAIN_INDEX: {
    const int in = inputChainIndex(*node);
    if (own >= in)
      return inner;
    return inner + cost(RunStats::MULTIPLY_PLAIN_RAW, in) +
           cost(RunStats::RESCALE_RAW, own + 1);
  }
  case CostRule::RELINEARIZE:
    // A relinearization of 2 polynomials does nothing.
    if (!node->getInputs().empty() &&
        counts.of(*node->getInputs().front()) <= FRESH_POLYNOMIALS)
      return 0;
    break;
  case CostRule::TABLE:
    break;
  }
  const int ci = own + it->second.chainIndexOffset;
  int64_t total = inner;
  for (RunStats::OperationType op : it->second.ops)
    total += cost(op, ci);
  return total;
}

int64_t HeftScheduler::getEstimatedCommunicationDuration(
    const std::shared_ptr<Node>& node,
    const WorkerMetadata& from,
    const WorkerMetadata& to) const
{
  if (from == to)
    return 0;
  // Two CPU workers share the memory, but a worker waiting for another
  // worker's output notices it only at its next check of the inputs: the
  // wait period. A circuit input (no inputs of its own) holds its value
  // when the run starts and is published at the head of its worker's list.
  if (from.deviceType == DEVICE_CPU && to.deviceType == DEVICE_CPU)
    return node->getInputIds().empty() ? 0 : Worker::INPUT_WAIT_MICROS;
  int64_t t = getMeasure(RunStats::TO_DEVICE, node->getChainIndex(), DEVICE_GPU);
  return from.deviceType == to.deviceType ? 2 * t : t;
}

void HeftScheduler::assignNodeToWorker(const std::shared_ptr<Node>& node,
                                       Schedule& schedule,
                                       std::vector<Intervals>& freeIntervals,
                                       std::map<uint64_t, int>& placement) const
{
  PolynomialCounts counts;
  assignNodeToWorker(node, schedule, freeIntervals, placement, counts);
}

void HeftScheduler::assignNodeToWorker(const std::shared_ptr<Node>& node,
                                       Schedule& schedule,
                                       std::vector<Intervals>& freeIntervals,
                                       std::map<uint64_t, int>& placement,
                                       PolynomialCounts& counts) const
{
  int bestWorker = -1;
  int64_t bestStart = 0;
  int64_t bestFinish = FOREVER;
  std::pair<int64_t, int64_t> bestInterval;
  for (size_t w = 0; w < schedule.workerMetadata.size(); ++w) {
    const WorkerMetadata& worker = schedule.workerMetadata[w];
    int64_t ready = 0;
    for (const auto& in : node->getInputs()) {
      const WorkerMetadata& from =
          schedule.workerMetadata.at(placement.at(in->getId()));
      ready = std::max(ready, in->getExpectedEnd() +
                                  getEstimatedCommunicationDuration(in, from,
                                                                    worker));
    }
    int64_t d = estimatedDuration(node, worker, counts);
    for (const auto& interval : freeIntervals.at(w)) {
      if (interval.second < ready)
        continue;
      int64_t start = std::max(interval.first, ready);
      if (start + d < std::min(interval.second, bestFinish)) {
        bestWorker = static_cast<int>(w);
        bestStart = start;
        bestFinish = start + d;
        bestInterval = interval;
        break;
      }
    }
  }
  if (bestWorker < 0)
    throw std::runtime_error("HeftScheduler::computeSchedule - unexpected error");
  placement[node->getId()] = bestWorker;
  Intervals& free = freeIntervals.at(bestWorker);
  free.erase(bestInterval);
  free.insert({bestFinish, bestInterval.second});
  if (bestInterval.first != bestStart)
    free.insert({bestInterval.first, bestStart});
  schedule.workerAssignments.at(bestWorker).push_back(node->getId());
  const WorkerMetadata& chosen = schedule.workerMetadata.at(bestWorker);
  node->setAssignedWorker(
      Device(chosen.deviceType,
             chosen.deviceType == DEVICE_GPU ? chosen.deviceId : 0));
  node->setExpectedWindow(bestStart, bestFinish);
}

void HeftScheduler::checkMeasures(
    const Schedule& schedule,
    const std::vector<std::shared_ptr<Node>>& order,
    PolynomialCounts& counts) const
{
  // A duration depends on the worker's device type only; a transfer is
  // looked up whenever a GPU worker takes part.
  const std::vector<WorkerMetadata>& workers = schedule.workerMetadata;
  std::map<DeviceType, const WorkerMetadata*> byDevice;
  for (const WorkerMetadata& w : workers)
    byDevice.emplace(w.deviceType, &w);
  auto gpu = std::find_if(workers.begin(), workers.end(),
                          [](const WorkerMetadata& w) { return w.deviceType == DEVICE_GPU; });
  const WorkerMetadata* other = nullptr;
  if (gpu != workers.end() && workers.size() > 1)
    other = &workers[gpu == workers.begin() ? 1 : 0];
  for (const auto& node : order) {
    for (const auto& [device, worker] : byDevice)
      estimatedDuration(node, *worker, counts);
    if (other != nullptr)
      for (const auto& in : node->getInputs())
        getEstimatedCommunicationDuration(in, *other, *gpu);
  }
}

void HeftScheduler::computeSchedule(Schedule& schedule)
{
  KestrovaTimer timer("HeftScheduler::computeSchedule");
  std::vector<std::shared_ptr<Node>> order =
      schedule.circuit.getNodesInTopologicalOrder();
  // Each node's polynomials are found once for the whole schedule.
  PolynomialCounts counts;
  checkMeasures(schedule, order, counts);
  std::vector<Intervals> freeIntervals(schedule.workerMetadata.size(),
                                       Intervals{{0, FOREVER}});
  std::map<uint64_t, int> placement;
  for (const auto& node : order)
    assignNodeToWorker(node, schedule, freeIntervals, placement, counts);
  // A worker runs its list in order: the nodes go in the order of their
  // planned starts, so that a node placed into an earlier gap of a worker's
  // timeline runs there and not after the nodes placed before it. Planned
  // starts follow the inputs' ends, so every input stays ahead of its users;
  // nodes starting together keep their topological order.
  for (auto& list : schedule.workerAssignments)
    std::stable_sort(list.begin(), list.end(), [&](uint64_t x, uint64_t y) {
      return schedule.circuit.getNodeById(x)->getExpectedStart() <
             schedule.circuit.getNodeById(y)->getExpectedStart();
    });
  if (verbosity > VERBOSITY_NONE && !order.empty()) {
    int64_t e = order.back()->getExpectedEnd();
    std::cout << "HeftScheduler estimated circuit runtime: "
              << KestrovaTimer::getDurationAsString(e, true) << " (" << e / 1000
              << " ms)" << std::endl;
  }
}

} // namespace circuit
} // namespace kestrova
