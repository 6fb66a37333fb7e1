/*
 * Builds each worker's run list by spreading the independent parts of parallel groups over the
 * workers. computeSchedule first has scheduleParallelBlocks split such groups into connected
 * components and record a worker for their nodes in nodeToWorker, then walks the circuit in
 * topological order and appends each node id to its recorded worker's list, or to worker 0's when
 * none is recorded. The map has to be filled before that walk, and its entries outlive the call,
 * so a second run over the same components would collide with them.
 */
#include "circuit/EmbarrassinglyParallelScheduler.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>

#include "circuit/Circuit.h"
#include "circuit/Node.h"
#include "circuit/Schedule.h"
#include "circuit/SchedulerHints.h"
#include "hebase/KestrovaTimer.h"

namespace kestrova {
namespace circuit {

void EmbarrassinglyParallelScheduler::computeSchedule(Schedule& schedule)
{
  KestrovaTimer timer("EmbarrassinglyParallelScheduler::computeSchedule");
  scheduleParallelBlocks(schedule);
  std::vector<std::shared_ptr<Node>> order =
      schedule.circuit.getNodesInTopologicalOrder();
  const Device worker0 = schedule.workerMetadata.at(0).getDevice();
  for (const std::shared_ptr<Node>& node : order) {
    auto it = nodeToWorker.find(node);
    int w = it == nodeToWorker.end() ? 0 : it->second;
    std::vector<uint64_t>& list = schedule.workerAssignments.at(w);
    node->setAssignedWorker(worker0);
    list.push_back(node->getId());
  }
}

void EmbarrassinglyParallelScheduler::scheduleParallelBlocks(
    const Schedule& schedule)
{
  std::vector<int> eligible;
  for (size_t i = 0; i < schedule.workerMetadata.size(); ++i) {
    const WorkerMetadata& w = schedule.workerMetadata[i];
    // The indices kept are positions in workerMetadata: with GPUs 0, 1 and 2 as workers 0 to 2,
    // eligible becomes {1, 2}.
    if (w.deviceType == DEVICE_GPU && w.deviceId == 0)
      continue;
    eligible.push_back(static_cast<int>(i));
  }
  // The map then stays empty, which sends every node to worker 0.
  if (eligible.size() < 2)
    return;
  const std::map<std::string, std::set<uint64_t>> groups =
      schedule.circuit.getGroups();
  for (const auto& [name, ids] : groups) {
    if (!SchedulerHints::isBlock(name, SchedulerHints::EMBARRASSINGLY_PARALLEL))
      continue;
    std::vector<Component> components =
        getConnectedComponents(schedule.circuit, ids);
    if (components.empty())
      continue;
    std::vector<int> available;
    // Whole rounds of the eligible workers are added until each component has a slot: 3 workers
    // and 7 components give 9 slots, so no worker takes more than 3 of them and at(0) below never
    // runs out.
    do
      available.insert(available.end(), eligible.begin(), eligible.end());
    while (available.size() < components.size());
    std::vector<bool> assigned(components.size(), false);
    for (size_t c = 0; c < components.size(); ++c) {
      for (const auto& [worker, count] :
           findWorkerPreference(schedule, components[c])) {
        (void)count;
        auto it = std::find(available.begin(), available.end(), worker);
        // Either the worker is not eligible or its slots for this group are used up; the next
        // preference is tried.
        if (it == available.end())
          continue;
        assignComponentToWorker(components[c], worker);
        available.erase(it);
        assigned[c] = true;
        break;
      }
    }
    // Components placed by preference are not dealt out again.
    for (size_t c = 0; c < components.size(); ++c) {
      if (assigned[c])
        continue;
      int worker = available.at(0);
      available.erase(available.begin());
      assignComponentToWorker(components[c], worker);
    }
  }
}

std::vector<EmbarrassinglyParallelScheduler::Component>
EmbarrassinglyParallelScheduler::getConnectedComponents(
    const Circuit& circuit, const std::set<uint64_t>& nodeIds)
{
  std::set<std::shared_ptr<Node>> members;
  for (uint64_t id : nodeIds)
    members.insert(circuit.getNodeById(id));
  std::set<std::shared_ptr<Node>> visited;
  std::vector<Component> result;
  for (uint64_t id : nodeIds) {
    std::shared_ptr<Node> start = circuit.getNodeById(id);
    if (visited.count(start))
      continue;
    Component component;
    std::deque<std::shared_ptr<Node>> queue = {start};
    while (!queue.empty()) {
      std::shared_ptr<Node> n = queue.front();
      queue.pop_front();
      // A node is marked on leaving the queue, so it may have been queued more than once; repeats
      // are dropped here.
      if (!visited.insert(n).second)
        continue;
      component.insert(n);
      // Edges are followed both ways but never out of the group, so two nodes that share just an
      // outside producer land in different components.
      auto visit = [&](const std::shared_ptr<Node>& m) {
        if (!visited.count(m) && members.count(m))
          queue.push_back(m);
      };
      for (const auto& c : n->getConsumers())
        visit(c);
      for (const auto& in : n->getInputs())
        visit(in);
    }
    result.push_back(std::move(component));
  }
  return result;
}

std::vector<std::pair<int, int>>
EmbarrassinglyParallelScheduler::findWorkerPreference(
    const Schedule& schedule, const Component& component)
{
  // As a set, it counts a producer once even when it feeds several nodes of the component.
  std::set<std::shared_ptr<Node>> producers;
  for (const auto& n : component)
    for (const auto& in : n->getInputs())
      if (!component.count(in))
        producers.insert(in);
  std::map<int, int> counts;
  for (const auto& p : producers) {
    const std::optional<Device>& d = p->getAssignedWorker();
    if (!d)
      continue;
    int index = -1;
    for (size_t i = 0; i < schedule.workerMetadata.size(); ++i)
      if (schedule.workerMetadata[i].getDevice() == *d) {
        index = static_cast<int>(i);
        break;
      }
    if (index < 0)
      throw std::runtime_error("EmbarrassinglyParallelScheduler: invalid worker");
    ++counts[index];
  }
  std::vector<std::pair<int, int>> res(counts.begin(), counts.end());
  // The map yields ascending worker indices and the stable sort keeps that order for ties: counts
  // {1:4, 2:1, 3:1} give workers 2, 3, 1.
  std::stable_sort(res.begin(), res.end(), [](const auto& a, const auto& b) {
    return a.second < b.second;
  });
  return res;
}

void EmbarrassinglyParallelScheduler::assignComponentToWorker(
    const Component& component, int worker)
{
  for (const auto& n : component) {
    // emplace keeps an existing entry and returns false, so the first recorded worker is never
    // overwritten.
    if (!nodeToWorker.emplace(n, worker).second)
      throw std::runtime_error("Node " + std::to_string(n->getId()) +
                               " appears in 2 embarrassingly parallel groups");
  }
}

} // namespace circuit
} // namespace kestrova
