#ifndef KESTROVA_AI_NN_LAYERS_HE_BINARYBROADCASTINGALIGNER_H_
#define KESTROVA_AI_NN_LAYERS_HE_BINARYBROADCASTINGALIGNER_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai/nn/layers/he/BinaryOpInfo.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

/// Computes the BinaryOpInfo of one binary operation: keeps the stable
/// operand's packed layout, places the original dims of the other operand
/// and of the output on packed dims of it (dims of equal name share packed
/// dims), and decides along which packed dims each operand is duplicated.
/// Built for one deduction and dropped; holds the names, the shapes and the
/// original mappings by reference, so the caller keeps them alive and
/// unchanged while it runs. Nothing of the caller's objects is changed.
class BinaryBroadcastingAligner
{
public:
  /// Checks the inputs (assert_error naming the failed condition): no empty
  /// name list, one name per original dim of each operand, one tile dim per
  /// packed dim of each operand, every output name among the operands'.
  BinaryBroadcastingAligner(const TensorDimensionMapping& stableMapping,
                            const TensorDimensionMapping& otherMapping,
                            const TTShape& stableTtShape,
                            const TTShape& otherTtShape,
                            const std::vector<std::string>& stableOrigDimNames,
                            const std::vector<std::string>& otherOrigDimNames,
                            const std::vector<std::string>& outputOrigDimNames,
                            bool fixedBatchSize);

  /// Runs the steps once, in order, and returns the record. Throws
  /// std::runtime_error "Cannot align operands of binary operation with
  /// broadcasting, not enough available packed dimensions exist. Stable
  /// mapping: <m>, other mapping: <m>" when the dims that only the other
  /// operand has find no free packed dim.
  BinaryOpInfo deduceInfo();

  void init();
  void removeDegenerateDims();
  void assignDimsFromStable();
  void assignDimsFromOther();
  void restoreDegenerateDims();
  void populateInfo();

  /// Maps otherDim of the new other mapping to dimsInPacked and sets their
  /// original sizes in the new other shape (the stable's, or the other's
  /// own sizes).
  void addMappingsToNewOther(int otherDim, const std::vector<int>& dimsInPacked, bool fromStable);

  /// Position of the first entry equal to name.
  static std::optional<int> getOrigDimIfExists(const std::string& name,
                                               const std::vector<std::string>& names);
  /// The position, only when mapping maps that original dim.
  static std::optional<int> getOrigDimIfMapped(const std::string& name,
                                               const std::vector<std::string>& names,
                                               const TensorDimensionMapping& mapping);
  /// The lowest packed dim the output mapping does not use.
  std::optional<int> getAvailableDimInPackedOutput() const;
  /// Packed dims for the other-only dims otherDims: a dim keeps its own
  /// packed index where that is free, else takes the lowest free one.
  std::map<int, std::vector<int>> getAvailableDimsInPackedStableAndNewOther(
      const std::vector<int>& otherDims) const;

private:
  const TensorDimensionMapping& stableMapping;
  const TensorDimensionMapping& otherMapping;
  const TTShape& stableTtShape;
  const TTShape& otherTtShape;
  const std::vector<std::string>& stableOrigDimNames;
  const std::vector<std::string>& otherOrigDimNames;
  const std::vector<std::string>& outputOrigDimNames;
  const bool fixedBatchSize;

  TensorDimensionMapping reducedStableMapping;
  TensorDimensionMapping reducedOtherMapping;
  BinaryOpInfo info;
  TensorDimensionMapping newOtherMapping;
  TensorDimensionMapping outputMapping;
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_LAYERS_HE_BINARYBROADCASTINGALIGNER_H_
