#ifndef KESTROVA_AI_NN_LAYERS_HE_BINARYBROADCASTINGUTILS_H_
#define KESTROVA_AI_NN_LAYERS_HE_BINARYBROADCASTINGUTILS_H_

#include <string>
#include <vector>

#include "ai/nn/layers/he/BinaryOpInfo.h"

namespace kestrova {

class TTShape;
class TensorDimensionMapping;

/// Names the original dims of the operands and the output of a binary
/// operation (dims of equal name are the same dim; names count from the
/// last dim backwards, as in numpy broadcasting) and deduces the operation's
/// BinaryOpInfo with BinaryBroadcastingAligner. Stateless.
class BinaryBroadcastingUtils
{
public:
  BinaryBroadcastingUtils() = delete;

  /// Right-aligns dims to order positions; for position i reports the
  /// operand's original dim (-1 and size 1 for a missing leading dim).
  static void getInfoForOrigDim(const std::vector<int>& dims,
                                int order,
                                int i,
                                int& origDim,
                                int& size);
  /// The smallest number of packed dims a matrix product of operands with
  /// these sizes needs: the larger order when some leading position has
  /// size 1 in both, else one more.
  static int getMatMulMinApplicableTileOrder(const std::vector<int>& dims0,
                                             const std::vector<int>& dims1);
  /// "X<order-1>", ..., "X0".
  static std::vector<std::string> createGenericDimNames(int order);
  static void populateOrigDimNamesElementWise(int order1,
                                              int order2,
                                              std::vector<std::string>& names1,
                                              std::vector<std::string>& names2,
                                              std::vector<std::string>& outputNames);
  static void populateOrigDimNamesMatMulMultiplyAndSum(int leftOrder,
                                                       int rightOrder,
                                                       std::vector<std::string>& leftNames,
                                                       std::vector<std::string>& rightNames,
                                                       std::vector<std::string>& outputNames);
  static BinaryOpInfo deduceElementWiseInfo(const TensorDimensionMapping& stableMapping,
                                            const TensorDimensionMapping& otherMapping,
                                            const TTShape& stableTtShape,
                                            const TTShape& otherTtShape,
                                            bool fixedBatchSize);
  /// As deduceElementWiseInfo for a matrix product; the other operand is the
  /// left factor when otherIsLeft. Sets dimsToSumOver to the packed dims of
  /// the common dim.
  static BinaryOpInfo deduceMatMulInfoMultiplyAndSum(const TensorDimensionMapping& stableMapping,
                                                     const TensorDimensionMapping& otherMapping,
                                                     const TTShape& stableTtShape,
                                                     const TTShape& otherTtShape,
                                                     bool otherIsLeft,
                                                     bool fixedBatchSize);
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_LAYERS_HE_BINARYBROADCASTINGUTILS_H_
