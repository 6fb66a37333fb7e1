/*
 * Turns numpy-style broadcasting into name matching: operand dims get names counted from the end,
 * and BinaryBroadcastingAligner pairs equal names. The element-wise and matrix product entry
 * points differ in the names they generate, and the matrix product also records which packed dims
 * to sum over. The size helpers work on plain dim lists and are independent of that path.
 */
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"

#include <algorithm>

#include "ai/nn/layers/he/BinaryBroadcastingAligner.h"
#include "hebase/utils/Assertions.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

void BinaryBroadcastingUtils::getInfoForOrigDim(const std::vector<int>& dims,
                                                int order,
                                                int i,
                                                int& origDim,
                                                int& size)
{
  // The gap is the number of missing leading dims. For dims {5, 6} and order 3 it is 1: position 0
  // reports -1 and size 1, position 1 reports original dim 0 and size 5. A position of order or
  // beyond makes dims.at throw.
  const int gap = order - static_cast<int>(dims.size());
  always_assert(gap >= 0);
  if (i < gap) {
    origDim = -1;
    size = 1;
    return;
  }
  origDim = i - gap;
  size = dims.at(origDim);
}

int BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(const std::vector<int>& dims0,
                                                             const std::vector<int>& dims1)
{
  const int order = static_cast<int>(std::max(dims0.size(), dims1.size()));
  // The last two positions are skipped, since a product needs three packed dims for them: left
  // values, common dim and right values. That is one more than the order, unless a leading
  // position of size 1 in both operands frees a place. {1, 4, 5} with {5, 6} gives 3, as the
  // missing leading dim counts as 1; {4, 5} with {5, 6} has no leading position and also gives 3.
  for (int i = 0; i + 2 < order; ++i) {
    int orig0 = 0, size0 = 0, orig1 = 0, size1 = 0;
    getInfoForOrigDim(dims0, order, i, orig0, size0);
    getInfoForOrigDim(dims1, order, i, orig1, size1);
    if (size0 == 1 && size1 == 1)
      return order;
  }
  return order + 1;
}

std::vector<std::string> BinaryBroadcastingUtils::createGenericDimNames(int order)
{
  always_assert(order >= 0);
  std::vector<std::string> names;
  // Counting down to 0 gives dims at the same distance from the end the same name whatever the
  // orders: order 3 yields X2, X1, X0 and order 2 yields X1, X0. Order 0 yields an empty list,
  // which two-dim matrix factors rely on.
  for (int i = order - 1; i >= 0; --i)
    names.push_back("X" + std::to_string(i));
  return names;
}

void BinaryBroadcastingUtils::populateOrigDimNamesElementWise(int order1,
                                                              int order2,
                                                              std::vector<std::string>& names1,
                                                              std::vector<std::string>& names2,
                                                              std::vector<std::string>& outputNames)
{
  names1 = createGenericDimNames(order1);
  names2 = createGenericDimNames(order2);
  outputNames = createGenericDimNames(std::max(order1, order2));
}

void BinaryBroadcastingUtils::populateOrigDimNamesMatMulMultiplyAndSum(
    int leftOrder,
    int rightOrder,
    std::vector<std::string>& leftNames,
    std::vector<std::string>& rightNames,
    std::vector<std::string>& outputNames)
{
  // Both orders must be at least 2, or createGenericDimNames fails its check. The common dim is
  // last in the left factor and second to last in the right one, and is left out of the output
  // because it is summed away.
  leftNames = createGenericDimNames(leftOrder - 2);
  leftNames.push_back("leftVals");
  leftNames.push_back("commonDim");
  rightNames = createGenericDimNames(rightOrder - 2);
  rightNames.push_back("commonDim");
  rightNames.push_back("rightVals");
  outputNames = createGenericDimNames(std::max(leftOrder, rightOrder) - 2);
  outputNames.push_back("leftVals");
  outputNames.push_back("rightVals");
}

BinaryOpInfo BinaryBroadcastingUtils::deduceElementWiseInfo(
    const TensorDimensionMapping& stableMapping,
    const TensorDimensionMapping& otherMapping,
    const TTShape& stableTtShape,
    const TTShape& otherTtShape,
    bool fixedBatchSize)
{
  always_assert(stableMapping.getOrigOrder() > 0);
  always_assert(otherMapping.getOrigOrder() > 0);
  std::vector<std::string> stableNames, otherNames, outputNames;
  populateOrigDimNamesElementWise(stableMapping.getOrigOrder(), otherMapping.getOrigOrder(),
                                  stableNames, otherNames, outputNames);
  // The aligner refers to these local name lists, so they have to outlive the deduceInfo call.
  BinaryBroadcastingAligner aligner(stableMapping, otherMapping, stableTtShape, otherTtShape,
                                    stableNames, otherNames, outputNames, fixedBatchSize);
  return aligner.deduceInfo();
}

BinaryOpInfo BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
    const TensorDimensionMapping& stableMapping,
    const TensorDimensionMapping& otherMapping,
    const TTShape& stableTtShape,
    const TTShape& otherTtShape,
    bool otherIsLeft,
    bool fixedBatchSize)
{
  always_assert(stableMapping.getOrigOrder() >= 2);
  always_assert(otherMapping.getOrigOrder() >= 2);
  std::vector<std::string> stableNames, otherNames, outputNames;
  if (otherIsLeft)
    populateOrigDimNamesMatMulMultiplyAndSum(otherMapping.getOrigOrder(),
                                             stableMapping.getOrigOrder(), otherNames,
                                             stableNames, outputNames);
  else
    populateOrigDimNamesMatMulMultiplyAndSum(stableMapping.getOrigOrder(),
                                             otherMapping.getOrigOrder(), stableNames,
                                             otherNames, outputNames);
  BinaryBroadcastingAligner aligner(stableMapping, otherMapping, stableTtShape, otherTtShape,
                                    stableNames, otherNames, outputNames, fixedBatchSize);
  BinaryOpInfo info = aligner.deduceInfo();
  const int otherOrder = otherMapping.getOrigOrder();
  // This index must follow the name order set above: for another operand of order 3 the common dim
  // is 2 when it is the left factor and 1 when it is the right. It is looked up in the new
  // mapping, so the result is in stable packed dims.
  const int commonDim = otherIsLeft ? otherOrder - 1 : otherOrder - 2;
  info.dimsToSumOver = info.newOtherMapping.origToPackedDims(commonDim);
  return info;
}

} // namespace kestrova
