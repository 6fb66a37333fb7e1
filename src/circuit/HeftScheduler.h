#ifndef KESTROVA_CIRCUIT_HEFTSCHEDULER_H_
#define KESTROVA_CIRCUIT_HEFTSCHEDULER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "circuit/AbstractScheduler.h"
#include "hebase/RunStats.h"
#include "hebase/utils/Verbosity.h"

namespace kestrova {

class HeContext;

namespace circuit {

class Node;

/// A list scheduler in the manner of heterogeneous earliest finish time:
/// the nodes, in topological order, each go to the worker where they are
/// estimated to finish first, using the free gaps of every worker's
/// timeline. Estimates (microseconds) come from the context's estimated
/// measures, copied at construction, summed over the operations the node's
/// tile operation runs (a real scalar is a constant, not encoded; a complex
/// one is encoded first; lowering a chain index multiplies by the constant
/// one and rescales). A relinearization costs what the backends relinearize:
/// a node's output holds the polynomials the simulated ciphertexts count
/// (TrackingCiphertext), a RELIN node costs nothing where its input holds 2,
/// and a node inside which a backend relinearizes an input of 3 polynomials
/// (a lowering, a product by a plaintext or a constant, the imaginary unit
/// included, a product of ciphertexts, a rotation) costs that
/// relinearization too. Writes each
/// node's assigned worker and expected window.
///
/// A node's output used on another CPU worker costs the workers' input wait
/// period (Worker::INPUT_WAIT_MICROS), so a dependent node leaves its input's
/// worker only when it is estimated to finish earlier elsewhere by more
/// than that: chains of dependent nodes stay together and the workers, which
/// run their lists strictly in order, seldom wait for each other.
///
/// A context without measures (a backend that has none, such as BGV) is
/// refused at construction, and a circuit whose nodes need a cost that its
/// context's measures lack (a slot count or a chain index they do not
/// cover, an operation they do not measure, a simulated context given none)
/// when the schedule starts, before any node is placed. Each refusal keeps
/// the error's own text ("HeContext::getEstimatedMeasures is not
/// implemented", "RunStats::getOperationTime - key doesn't exists. Key: "
/// and the key) and names the context, the missing key and where the
/// measures come from (optimizer/seal.json of the resources directory, say),
/// and says that the other scheduling strategies need no measures.
class HeftScheduler : public AbstractScheduler
{
public:
  using Intervals = std::set<std::pair<int64_t, int64_t>>;

  /// The context must outlive the scheduler.
  HeftScheduler(const HeContext& he, Verbosity verbosity);
  ~HeftScheduler() override;

  void computeSchedule(Schedule& schedule) override;

  /// The node's duration on the worker.
  int64_t getNodeEstimatedDuration(const std::shared_ptr<Node>& node,
                                   const WorkerMetadata& worker) const;

  /// The time to bring the node's output from one worker to another: 0 on
  /// the same worker; between two CPU workers the input wait period, 0 for
  /// a node without inputs; otherwise one GPU transfer per GPU involved.
  int64_t getEstimatedCommunicationDuration(const std::shared_ptr<Node>& node,
                                            const WorkerMetadata& from,
                                            const WorkerMetadata& to) const;

  /// Places one node whose inputs are placed.
  void assignNodeToWorker(const std::shared_ptr<Node>& node,
                          Schedule& schedule,
                          std::vector<Intervals>& freeIntervals,
                          std::map<uint64_t, int>& placement) const;

private:
  /// The polynomials of the nodes' outputs, each found once (see above).
  class PolynomialCounts;

  /// getNodeEstimatedDuration with the counts found so far.
  int64_t estimatedDuration(const std::shared_ptr<Node>& node,
                            const WorkerMetadata& worker,
                            PolynomialCounts& counts) const;
  /// assignNodeToWorker with the counts found so far.
  void assignNodeToWorker(const std::shared_ptr<Node>& node,
                          Schedule& schedule,
                          std::vector<Intervals>& freeIntervals,
                          std::map<uint64_t, int>& placement,
                          PolynomialCounts& counts) const;
  /// The measured cost of one operation at the context's slot count, refused
  /// as the class says when the measures lack it.
  int64_t getMeasure(RunStats::OperationType op, int chainIndex, DeviceType device) const;
  /// Looks up every cost that placing the nodes will look up.
  void checkMeasures(const Schedule& schedule,
                     const std::vector<std::shared_ptr<Node>>& order,
                     PolynomialCounts& counts) const;

  const HeContext& he;
  Verbosity verbosity;
  std::map<std::string, int64_t> measures;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_HEFTSCHEDULER_H_
