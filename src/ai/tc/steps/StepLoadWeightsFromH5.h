#ifndef KESTROVA_AI_TC_STEPS_STEPLOADWEIGHTSFROMH5_H_
#define KESTROVA_AI_TC_STEPS_STEPLOADWEIGHTSFROMH5_H_

#include <vector>

#include "ai/tc/steps/ComputationStep.h"
#include "math/DoubleTensor.h"

namespace kestrova {

class H5Parser;
class TcNode;

/// Fills the plain weights of every node that has weight slots from an HDF5
/// weights file in the Keras layout: the dataset D of the layer behind node N
/// lies at N + "/" + N + "/" + D + ":0". Then sets
/// TensorCircuit::FLAG_PLAIN_WEIGHTS; no flag is checked beforehand.
///
/// A fully connected node reads "kernel" as its weights (unchanged) and,
/// with a bias, "bias", which must hold [units, 1] and is stored as
/// [units]. A convolution node reads "kernel" as its filters (the last two
/// dimensions swapped with more than one group) and, with a bias, "bias"
/// transposed to [1, n], which must be [1, numFilters].
/// A batch-normalisation node reads "moving_mean", "moving_variance", "gamma"
/// and "beta" into its weights "means", "vars", "scales" and "biases", each
/// as one dimension of its element count (in the file's row-major order).
/// A node with weights of any other type stops the step with
/// std::runtime_error "Loading weights from H5 for node of type <type> is
/// not supported"; the reader's errors (a missing or unreadable dataset)
/// pass unchanged.
///
/// Every weight is read before any is stored: a step that fails leaves every
/// node's weights and the circuit's flags as they were.
class StepLoadWeightsFromH5 : public ComputationStep
{
public:
  /// The reader is kept by reference and must outlive the step.
  explicit StepLoadWeightsFromH5(const H5Parser& parser);
  ~StepLoadWeightsFromH5() override;

  using ComputationStep::apply;
  void apply(TensorCircuit& circuit) override;

  /// Reads the four vectors of a batch-normalisation node and stores them.
  void loadWeightsForBatchNorm(TcNode& node);
  /// Reads the kernel and bias of a fully connected node and stores them
  /// (std::bad_cast for another class).
  void loadWeightsForFc(TcNode& node);
  /// Reads the filters and bias of a convolution node and stores them
  /// (std::bad_cast for another class).
  void loadWeightsForConvolution(TcNode& node);

private:
  /// A weight read for a node, waiting to be stored.
  struct PendingWeight
  {
    TcNode* node;
    int index;
    DoubleTensor value;
  };

  /// Appends the four batch-normalisation vectors of node to pending.
  void readBatchNorm(TcNode& node, std::vector<PendingWeight>& pending) const;
  /// Appends the kernel and bias of a fully connected node to pending.
  void readFc(TcNode& node, std::vector<PendingWeight>& pending) const;
  /// Appends the filters and bias of a convolution node to pending.
  void readConvolution(TcNode& node, std::vector<PendingWeight>& pending) const;
  /// Stores every pending weight.
  static void store(std::vector<PendingWeight>& pending);

  const H5Parser& parser;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_STEPS_STEPLOADWEIGHTSFROMH5_H_
