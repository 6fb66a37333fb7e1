/*
 * Copies a schedule, turns its id lists into node lists, and saves and loads it through a stream.
 * Loading reads the circuit, the worker records and the run lists in the order saving wrote them.
 * It then rebuilds the pre-run lists from the device each unlisted node carries, so those devices
 * must be set before saving.
 */
#include "circuit/Schedule.h"

#include <istream>
#include <map>
#include <ostream>
#include <set>
#include <utility>

#include "circuit/Node.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {
namespace circuit {

namespace {

constexpr size_t MAX_WORKERS = 1000;

bool registerSchedule()
{
  return Saveable::internalRegisterSaveableNoContext(
      "Schedule", Saveable::makeNoContextFactory<Schedule>());
}

// Calls registerSchedule during static initialization; nothing reads the flag, hence maybe_unused.
[[maybe_unused]] const bool scheduleRegistered = registerSchedule();

} // namespace

Schedule::Schedule() = default;

Schedule::Schedule(const Schedule& other)
    : Saveable(),
      workerMetadata(other.workerMetadata),
      workerAssignments(other.workerAssignments),
      preRunAssignments(other.preRunAssignments),
      circuit(other.circuit)
{
}

Schedule& Schedule::operator=(const Schedule& other)
{
  if (this != &other) {
    workerMetadata = other.workerMetadata;
    workerAssignments = other.workerAssignments;
    preRunAssignments = other.preRunAssignments;
    circuit = other.circuit;
  }
  return *this;
}

Schedule::~Schedule() = default;

std::vector<int> Schedule::getNumberOfAssignedNodes() const
{
  std::vector<int> res;
  res.reserve(workerAssignments.size());
  for (const auto& list : workerAssignments)
    res.push_back(static_cast<int>(list.size()));
  return res;
}

std::vector<std::vector<std::shared_ptr<Node>>>
Schedule::convertAssignmentsToPNode(
    const std::vector<std::vector<uint64_t>>& lists) const
{
  std::vector<std::vector<std::shared_ptr<Node>>> res(lists.size());
  // The outer index and the order inside each list are kept, since a worker walks its list in
  // order.
  for (size_t w = 0; w < lists.size(); ++w) {
    res[w].reserve(lists[w].size());
    for (uint64_t id : lists[w])
      res[w].push_back(circuit.getNodeById(id));
  }
  return res;
}

void Schedule::saveImpl(std::ostream& out) const
{
  circuit.save(out);
  BinIoUtils::writeSizeT(out, workerMetadata.size());
  for (const WorkerMetadata& w : workerMetadata)
    w.save(out);
  // The number of lists is not written: loadImpl reads one per worker, so workerAssignments must
  // be as long as workerMetadata.
  for (const auto& list : workerAssignments) {
    BinIoUtils::writeInt32(out, static_cast<int>(list.size()));
    for (uint64_t id : list)
      BinIoUtils::writeUint64(out, id);
  }
}

void Schedule::loadImpl(std::istream& in)
{
  // Everything is read into locals and moved into the members at the end, so an exception midway
  // leaves this schedule as it was.
  Circuit c;
  c.load(in);
  size_t n = BinIoUtils::readSizeTChecked(in, MAX_WORKERS);
  std::vector<WorkerMetadata> workers(n);
  for (WorkerMetadata& w : workers)
    w.load(in);
  const int numNodes = c.getNumNodes();
  std::vector<std::vector<uint64_t>> lists(n);
  std::set<uint64_t> listed;
  for (auto& list : lists) {
    int k = BinIoUtils::readInt32Checked(in, 0, numNodes);
    list.reserve(k);
    for (int i = 0; i < k; ++i) {
      uint64_t id = BinIoUtils::readUint64(in);
      list.push_back(id);
      listed.insert(id);
    }
  }
  // Nodes that no run list holds ran in the pre-run of the worker of their
  // assigned device (the pre-run lists are not saved).
  std::map<Device, size_t> workerOfDevice;
  // A device shared by several workers maps to the last of them: if workers 0 and 2 share one, its
  // entry ends as 2 and worker 2 gets the pre-run nodes.
  for (size_t w = 0; w < n; ++w)
    workerOfDevice[workers[w].getDevice()] = w;
  std::vector<std::vector<uint64_t>> preRun(n);
  for (const std::shared_ptr<Node>& node : c.getNodes()) {
    // An unlisted node with no assigned device, or with one that no worker has, is in no list
    // after loading.
    if (listed.count(node->getId()) || !node->getAssignedWorker())
      continue;
    auto it = workerOfDevice.find(*node->getAssignedWorker());
    if (it != workerOfDevice.end())
      preRun[it->second].push_back(node->getId());
  }
  circuit = std::move(c);
  workerMetadata = std::move(workers);
  workerAssignments = std::move(lists);
  preRunAssignments = std::move(preRun);
}

} // namespace circuit
} // namespace kestrova
