#ifndef KESTROVA_AI_TC_NODES_BINARYOPNODE_H_
#define KESTROVA_AI_TC_NODES_BINARYOPNODE_H_

#include <memory>
#include <vector>

#include "ai/nn/layers/he/BinaryOpInfo.h"
#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

/// Abstract base of the nodes with two inputs. Of the two inputs one is the
/// other operand (getIndexOfOther), which the HE pass copies into the result
/// and brings into the layout of the remaining, stable operand; the base
/// prepares both operands (the copy, the scale correction, clearing of
/// unknown slots, duplication along the packed dims only the other operand
/// has, bootstrapping) and hands them to performBinaryOp. It also keeps the
/// output scale factor in step with the input scale factors.
class BinaryOpNode : public TcNode
{
public:
  /// Scale of the stable input divided by that of the other input: the
  /// factor the other operand is multiplied by so that both carry one scale.
  double otherScaleRatio = 1.0;
  /// The alignment of the two operands, filled by the packing step.
  BinaryOpInfo binaryOpInfo;

  BinaryOpNode();
  BinaryOpNode(const BinaryOpNode& other) = default;
  ~BinaryOpNode() override;

  /// The base record, otherScaleRatio, then the BinaryOpInfo record.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; a refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  /// The base checks, then the output mapping of binaryOpInfo; both inputs
  /// must have equal tile sizes unless the mode is a convolution
  /// internal-stride flattening mode.
  void stepInitHe() override;
  /// Sets input scale inputIndex, then handleInputScaleFactors.
  void setInputScaleFactor(double scale, int inputIndex) override;
  /// Multiplies both input scales by the factor (its square root for a
  /// multiplicative node) that gives the required output scale.
  void setOutputScaleFactor(double requiredOutputScaleFactor) override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  /// The input that is the other operand: input 1 in the transformer and
  /// custom-generation modes, and otherwise when input 0's plain shape has at
  /// least as many elements as input 1's; else input 0.
  int getIndexOfOther() const;
  /// Whether the other operand must be multiplied by otherScaleRatio: never
  /// for a multiplicative node, else when the ratio is not 1 (within 1e-10).
  bool shouldExplicitlyMultOther() const;
  /// Multiplicative: output scale = product of the input scales. Otherwise
  /// otherScaleRatio = stable scale / other scale and the output scale is
  /// the stable scale.
  void handleInputScaleFactors();
  /// Clears (once) and duplicates the other operand along the listed dims
  /// that its producer's tile shape does not hold fully duplicated.
  void clearAndDupOtherIfNeeded(CTileTensor& other) const;
  /// The same for the stable operand, which is shared: a changed copy
  /// replaces stable only when something must change.
  void clearAndDupStableIfNeeded(std::shared_ptr<const CTileTensor>& stable) const;

  /// The multiplicative depth performBinaryOp consumes; 0 here.
  virtual int getConsumedDepth() const;
  /// Combines the prepared other operand (changed in place) with the
  /// prepared stable operand.
  virtual void performBinaryOp(CTileTensor& other,
                               const CTileTensor& stable,
                               int otherIndex) const = 0;

private:
  const HeTensorMetadata& getInputMetadata(int i) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_BINARYOPNODE_H_
