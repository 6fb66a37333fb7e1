/*
 * Picks batch sizes, slices plain tensors along one dimension into batches and glues batches back
 * together. Both size functions let a fixed requirement win, but input division may answer with no
 * size while random generation must produce a number. extractBatches turns a list ordered by item
 * into one ordered by batch and then item; joinBatches reverses this, so a round trip needs the
 * same dim in both calls.
 */
#include "ai/BatchUtils.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

namespace kestrova {

std::optional<int> BatchUtils::computeBatchSizeForInputDivision(
    bool hasBatchDim,
    bool fitMode,
    std::optional<int> fitBatchSize,
    int systemBatchSize,
    std::optional<int> requirementForFixedBatchSize)
{
  if (requirementForFixedBatchSize.has_value())
    return requirementForFixedBatchSize;
  if (!fitMode) {
    if (hasBatchDim)
      return systemBatchSize;
    return std::nullopt;
  }
  // Fit mode ignores the system batch size: with a system size of 512, a fit size of 32 and a
  // batch dimension the result is 32. Without a fit size the result is empty, whether or not a
  // batch dimension exists.
  if (fitBatchSize.has_value())
    always_assert(hasBatchDim);
  return fitBatchSize;
}

int BatchUtils::computeBatchSizeForRandomGeneration(
    bool fitMode,
    std::optional<int> fitBatchSize,
    int systemBatchSize,
    std::optional<int> requirementForFixedBatchSize)
{
  if (requirementForFixedBatchSize.has_value())
    return *requirementForFixedBatchSize;
  // Fit mode without a fit batch size falls through to the system size, because a generator needs
  // a concrete count.
  if (fitMode && fitBatchSize.has_value())
    return *fitBatchSize;
  return systemBatchSize;
}

int BatchUtils::getBatchSizeAndVerifyAllSame(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
    int dim)
{
  int size = -1;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TTShape& shape = inputs[i]->getShape();
    shape.validateDimExists(dim);
    const int s = shape.getDim(dim).getOriginalSize();
    // Item 0 has nothing to be compared with and only replaces the initial -1. Sizes 8, 8 and 6
    // throw at item 2.
    if (i > 0 && s != size)
      throw std::runtime_error(
          "Received multiple input items with different number of elements "
          "along the batch dimension (item 0 has " +
          std::to_string(size) + " elements while item " + std::to_string(i) +
          " has " + std::to_string(s));
    size = s;
  }
  return size;
}

std::vector<BatchUtils::Tensors> BatchUtils::extractBatches(const Tensors& data,
                                                            int dim,
                                                            int batchSize)
{
  always_assert(!data.empty());
  const int first = data[0]->getDimSize(dim);
  for (size_t i = 1; i < data.size(); ++i) {
    const int s = data[i]->getDimSize(dim);
    if (s != first)
      throw std::runtime_error(
          "HE model bad inputs: all inputs must have the same number of "
          "elements along the batch dimension. Received input #0 with " +
          std::to_string(first) + " elements and input #" + std::to_string(i) +
          " with " + std::to_string(s) + " elements");
  }
  std::vector<std::vector<std::shared_ptr<DoubleTensor>>> slices;
  slices.reserve(data.size());
  for (const auto& t : data)
    slices.push_back(t->getSlices(dim, batchSize));
  // Equal sizes along dim give the tensors equal slice counts, so the first tensor's count serves
  // for all. Ten samples with batchSize 4 are cut into 4, 4 and 2, hence three batches.
  std::vector<Tensors> res(slices[0].size());
  for (size_t b = 0; b < res.size(); ++b)
    for (const auto& s : slices)
      res[b].push_back(s.at(b));
  return res;
}

BatchUtils::Tensors BatchUtils::joinBatches(const std::vector<Tensors>& batches,
                                            int dim)
{
  always_assert(!batches.empty());
  const size_t numItemsPerBatch = batches[0].size();
  // Must precede the joining loop, where b[i] is not bounds-checked.
  for (size_t batch = 0; batch < batches.size(); ++batch)
    always_assert(batches.at(batch).size() == numItemsPerBatch);
  Tensors res;
  for (size_t i = 0; i < numItemsPerBatch; ++i) {
    Tensors parts;
    parts.reserve(batches.size());
    for (const auto& b : batches)
      parts.push_back(b[i]);
    res.push_back(DoubleTensor::joinSlices(parts, dim));
  }
  return res;
}

} // namespace kestrova
