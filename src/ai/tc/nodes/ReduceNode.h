#ifndef KESTROVA_AI_TC_NODES_REDUCENODE_H_
#define KESTROVA_AI_TC_NODES_REDUCENODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

/// Abstract node that reduces its single input along one axis, keeping the
/// axis as size 1 (keepDims) or removing it. Under HE the reduction sums
/// over every packed dim that holds the axis; the concrete node decides how
/// the sum is read (ReduceSumNode, ReduceMeanNode). No weights.
class ReduceNode : public TcNode
{
public:
  /// Most entries of reducedDims load accepts.
  static constexpr int MAX_REDUCED_DIMS = 100000;

  /// The plain axis to reduce; non-negative after validation.
  int axis = 0;
  /// Keep the axis with size 1 instead of removing it.
  bool keepDims = false;
  /// Set at HE initialisation: the packed dims that hold axis.
  std::vector<int> reducedDims;
  /// Set at HE initialisation: the size of axis in the input.
  int reducedDimSize = -1;

  ~ReduceNode() override;

  /// The base record, then axis, keepDims, reducedDims (int32 count, then
  /// the dims) and reducedDimSize.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes (at most MAX_REDUCED_DIMS dims; reducedDimSize
  /// -1 or positive, else std::runtime_error "Reduce node record:
  /// reducedDimSize <v> must be -1 (not initialised) or positive"); a refused
  /// record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  /// Normalises axis and sets the output shape; an output of fewer than two
  /// dims is refused (std::runtime_error "Cannot reduce a tensor of shape
  /// <shape> and not keep the reduced dim, tensor must be at least 2D").
  void stepValidateAndInitPlainInfo() override;
  /// Records the packed dims of axis and its size; the output mapping is
  /// the input's without axis (unless keepDims).
  void stepInitHe() override;
  /// A copy of the input, cleared first when a reduced dim has unknown
  /// unused slots, reduced by applyReduceOp.
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  /// Appends a copy of the output gradient turned by applyInverseReduceOp.
  void backwardHe(const CTileTensor& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// Reduces tensor in place.
  virtual void applyReduceOp(CTileTensor& tensor) const = 0;
  /// Turns an output gradient into an input gradient in place; throws
  /// std::runtime_error "ReduceNode::applyInverseReduceOp - not
  /// implemented." here.
  virtual void applyInverseReduceOp(CTileTensor& tensor) const;

  /// Whether a dim of reducedDims has unknown unused slots in the input.
  bool requiresClear() const;

protected:
  ReduceNode() = default;
  ReduceNode(const ReduceNode& other) = default;

  /// tensor summed over every dim of reducedDims, in order.
  void sumOverReducedDims(CTileTensor& tensor) const;
};

/// Sums along the axis.
class ReduceSumNode : public ReduceNode
{
public:
  ReduceSumNode() = default;
  ReduceSumNode(const ReduceSumNode& other) = default;
  ~ReduceSumNode() override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return REDUCE_SUM_NODE; }
  std::string getTypeAsString() const override { return "Reduce_Sum"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  void applyReduceOp(CTileTensor& tensor) const override;
};

/// Averages along the axis. Under HE the output holds the sum; the division
/// by the axis size n is folded into the scale: the output scale factor is
/// the input scale factor times n.
class ReduceMeanNode : public ReduceNode
{
public:
  ReduceMeanNode() = default;
  ReduceMeanNode(const ReduceMeanNode& other) = default;
  ~ReduceMeanNode() override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return REDUCE_MEAN_NODE; }
  std::string getTypeAsString() const override { return "Reduce_Mean"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// The output gradient divided by n and spread over the axis.
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>& inputs) const override;
  /// MULT_SCALAR by n.
  ScaleInfo getScaleInfo() const override;
  /// Asserts index 0; the output scale factor becomes scale * n.
  void setInputScaleFactor(double scale, int inputIndex) override;
  /// Input scale factor 0 becomes scale / n.
  void setOutputScaleFactor(double scale) override;
  void applyReduceOp(CTileTensor& tensor) const override;
  /// Duplicates the gradient over the single reduced dim (assertion
  /// "reducedDims.size() == 1") and divides it by n at the scales of the
  /// input and of this node.
  void applyInverseReduceOp(CTileTensor& tensor) const override;

private:
  /// n: the size of axis in input shape 0.
  int getAxisSize() const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_REDUCENODE_H_
