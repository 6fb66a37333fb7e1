/*
 * Walks the circuit once in topological order, choosing a device for each node and appending its
 * id to that worker's list. Placement and splicing are interleaved: when a node is placed, its
 * inputs already have a device, so a mismatch is detected and bridged before the node itself is
 * listed. The order of the lists therefore matters, as a worker runs its list front to back. The
 * device-to-worker map must be built before the first node is placed, and one running maximum id
 * is passed by reference through all steps so that new nodes never collide.
 */
#include "circuit/PingPongScheduler.h"

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "circuit/Schedule.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {
namespace circuit {

namespace {

// Nodes per block of one GPU.
constexpr size_t BLOCK_SIZE = 10;

bool isGate(const std::shared_ptr<Node>& n, const char* gate)
{
  // Wrapping one side in std::string compares the characters; two raw pointers would compare
  // addresses.
  return std::string(n->getGateListName()) == gate;
}

} // namespace

void PingPongScheduler::computeSchedule(Schedule& schedule)
{
  KestrovaTimer timer("PingPongScheduler::computeSchedule");
  int gpus = 0;
  for (const WorkerMetadata& w : schedule.workerMetadata)
    if (w.deviceType == DEVICE_GPU)
      ++gpus;
  // The fallback uses neither the map nor transfers, so it accepts worker layouts that the
  // assertions below refuse.
  if (gpus < 2) {
    computeSimpleSchedule(schedule);
    return;
  }
  // Exactly this layout is accepted: a third GPU or a different worker order fails here.
  always_assert(schedule.workerMetadata.size() == 3);
  always_assert(schedule.workerMetadata.at(0).deviceType == DEVICE_GPU);
  always_assert(schedule.workerMetadata.at(1).deviceType == DEVICE_GPU);
  always_assert(schedule.workerMetadata.at(2).deviceType == DEVICE_CPU);
  always_assert(schedule.workerMetadata.at(0).deviceId == 0);
  always_assert(schedule.workerMetadata.at(1).deviceId == 1);
  always_assert(schedule.workerMetadata.at(2).deviceId == 0);
  initWorkersMapping(schedule);

  // This vector is taken before any splicing, so transfer nodes added to the circuit during the
  // loop are not visited or placed a second time.
  const std::vector<std::shared_ptr<Node>> order =
      schedule.circuit.getNodesInTopologicalOrder();
  uint64_t maxId = 0;
  for (const std::shared_ptr<Node>& n : order)
    if (n->getId() > maxId)
      maxId = n->getId();
  // Starts at 0, as asserted above, so the flip at index 0 makes GPU 1 the first block's device.
  int gpu = schedule.workerMetadata.at(2).deviceId;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::shared_ptr<Node>& node = order[i];
    if (isGate(node, OutputNode::GATE_NAME)) {
      assignNode(schedule, node, DEVICE_CPU, 0, maxId);
      continue;
    }
    // The index counts all nodes, OUTPUT ones included. With 25 ordinary nodes, 0-9 go to GPU 1,
    // 10-19 to GPU 0 and 20-24 to GPU 1. If node 10 is a SELECTOR, 10-19 stay on GPU 1 and the
    // next flip comes at 20. An OUTPUT node at a boundary also skips the flip, since it has left
    // the loop body already.
    if (i % BLOCK_SIZE == 0 && !isGate(node, SelectorNode::GATE_NAME))
      gpu = 1 - gpu;
    assignNode(schedule, node, DEVICE_GPU, gpu, maxId);
  }
}

void PingPongScheduler::computeSimpleSchedule(Schedule& schedule)
{
  const Device worker = schedule.workerMetadata.at(0).getDevice();
  std::vector<uint64_t>& list = schedule.workerAssignments.at(0);
  for (const std::shared_ptr<Node>& node :
       schedule.circuit.getNodesInTopologicalOrder()) {
    list.push_back(node->getId());
    node->setAssignedWorker(worker);
  }
}

void PingPongScheduler::initWorkersMapping(const Schedule& schedule)
{
  // emplace does not overwrite, so entries left from an earlier schedule would otherwise survive.
  workersMapping.clear();
  for (size_t i = 0; i < schedule.workerMetadata.size(); ++i) {
    const WorkerMetadata& w = schedule.workerMetadata[i];
    workersMapping.emplace(std::make_pair(w.deviceType, int(w.deviceId)),
                           static_cast<int>(i));
  }
}

void PingPongScheduler::assignNode(Schedule& schedule,
                                   const std::shared_ptr<Node>& node,
                                   DeviceType type,
                                   int deviceId,
                                   uint64_t& maxId) const
{
  node->setAssignedWorker(Device(type, deviceId));
  std::ostringstream inputIds;
  // A copy: splicing transfers rewires the node's inputs.
  const std::vector<std::shared_ptr<Node>> inputs = node->getInputs();
  for (const std::shared_ptr<Node>& in : inputs) {
    // Records the original producer's id before splicing replaces it, so the log shows the
    // circuit's own edges.
    inputIds << in->getId() << " ";
    // value() throws if the input has no worker yet, which is why nodes must be placed in
    // topological order.
    const Device& theirs = in->getAssignedWorker().value();
    const Device& mine = node->getAssignedWorker().value();
    if (theirs.first != mine.first || theirs.second != mine.second)
      addTransferNodes(schedule, in, node, maxId);
  }
  const int worker = workersMapping.at({type, deviceId});
  std::cout << "Assign node " << node->getId() << " of type "
            << node->getGateListName() << " with inputs " << inputIds.str()
            << " to worker " << worker << std::endl;
  // Appended only after the splices, so the receiving nodes of each chain precede their consumer
  // in the same list.
  schedule.workerAssignments.at(worker).push_back(node->getId());
}

void PingPongScheduler::addTransferNodes(Schedule& schedule,
                                         const std::shared_ptr<Node>& n1,
                                         const std::shared_ptr<Node>& n2,
                                         uint64_t& maxId) const
{
  // A chain is never built on top of another chain, and an OUTPUT node never produces a value for
  // others.
  always_assert(std::string(n1->getGateListName()) != "TO_DEVICE");
  always_assert(std::string(n1->getGateListName()) != "TO_WORKER");
  always_assert(std::string(n1->getGateListName()) != "FROM_WORKER");
  always_assert(std::string(n1->getGateListName()) != "OUTPUT");
  always_assert(std::string(n2->getGateListName()) != "TO_DEVICE");
  always_assert(std::string(n2->getGateListName()) != "TO_WORKER");
  always_assert(std::string(n2->getGateListName()) != "FROM_WORKER");
  // The CPU worker holds only OUTPUT nodes and these have no consumers, so a producer is on a GPU.
  always_assert(n1->getAssignedWorker()->first == DEVICE_GPU);
  const bool toOutput = isGate(n2, OutputNode::GATE_NAME);
  if (toOutput) {
    always_assert(n2->getAssignedWorker()->first == DEVICE_CPU);
  } else {
    always_assert(n2->getAssignedWorker()->first == DEVICE_GPU);
    always_assert(n1->getAssignedWorker()->second !=
                  n2->getAssignedWorker()->second);
  }
  std::cout << "Transfer from node " << n1->getId() << " of type "
            << n1->getGateListName() << " to node " << n2->getId()
            << " of type " << n2->getGateListName() << std::endl;

  const Device producerWorker = n1->getAssignedWorker().value();
  const Device consumerWorker = n2->getAssignedWorker().value();
  // With maxId 20, a GPU consumer gets ids 21 to 24 and an OUTPUT consumer 21 to 23; maxId ends on
  // the last one used. Each call builds a new chain, even if another consumer already had this
  // producer's value transferred.
  auto a = std::make_shared<ToDeviceNode>(maxId + 1, n1->getId(),
                                          Device(DEVICE_CPU, 0));
  auto b = std::make_shared<ToWorkerNode>(maxId + 2, a->getId(), consumerWorker);
  auto c = std::make_shared<FromWorkerNode>(maxId + 3, b->getId());
  maxId += 3;
  std::shared_ptr<ToDeviceNode> d;
  if (!toOutput) {
    d = std::make_shared<ToDeviceNode>(maxId + 1, c->getId(), consumerWorker);
    maxId += 1;
  }
  a->setAssignedWorker(producerWorker);
  b->setAssignedWorker(producerWorker);
  c->setAssignedWorker(consumerWorker);
  schedule.circuit.addNode(a);
  schedule.circuit.addNode(b);
  schedule.circuit.addNode(c);
  if (d) {
    d->setAssignedWorker(consumerWorker);
    schedule.circuit.addNode(d);
  }
  // The consumer now reads the end of the chain.
  Node::replaceInputs(n2, n1, d ? std::shared_ptr<Node>(d)
                                : std::shared_ptr<Node>(c));
  std::vector<uint64_t>& producerList = schedule.workerAssignments.at(
      workersMapping.at({producerWorker.first, producerWorker.second}));
  // The producer was listed when it was placed, so appending here keeps both sending nodes behind
  // it.
  producerList.push_back(a->getId());
  producerList.push_back(b->getId());
  std::vector<uint64_t>& consumerList = schedule.workerAssignments.at(
      workersMapping.at({consumerWorker.first, consumerWorker.second}));
  consumerList.push_back(c->getId());
  if (d)
    consumerList.push_back(d->getId());
}

} // namespace circuit
} // namespace kestrova
