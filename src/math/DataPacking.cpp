/*
 * Checks packing plans and turns their flat element mappings into index-to-index maps. A
 * TensorPacking relates each packed position to a position in one item's original tensor, and
 * DataPacking holds these by batch and then item. Its validate ties them together through the
 * element count stored per item.
 */
#include "math/DataPacking.h"

#include "hebase/utils/Assertions.h"
#include "math/TensorIterator.h"

namespace kestrova {

// An empty mapping passes, but getPackedToOrigCordsMapping needs a filled one for any nonempty
// packed shape.
void TensorPacking::validate() const
{
  if (!packedToOrigTensorMapping.empty())
    if (!(packedToOrigTensorMapping.size() == static_cast<std::size_t>(shape.getNumOriginalSlots())))
      always_assert_fail("packedToOrigTensorMapping.size() == shape.getNumOriginalSlots()", __FILE__, __LINE__, __func__);
  always_assert(!shape.containsUnknownUnusedSlots());
}

std::map<std::vector<int>, std::vector<int>>
TensorPacking::getPackedToOrigCordsMapping(int numDims) const
{
  std::vector<int> origActualShape = origShape;
  // Trailing dimensions of size 1 can be added or removed without changing flat positions, as the
  // first dimension runs fastest. {3, 4} becomes {3, 4, 1} for three dimensions, but cannot be cut
  // to one.
  while (static_cast<int>(origActualShape.size()) < numDims)
    origActualShape.push_back(1);
  while (static_cast<int>(origActualShape.size()) > numDims) {
    always_assert(origActualShape.back() == 1);
    origActualShape.pop_back();
  }
  TensorIterator origIt(origActualShape, true);
  TensorIterator packedIt(shape.getOriginalSizes(false), true);
  std::map<std::vector<int>, std::vector<int>> res;
  if (packedIt.getTotalSize() <= 0)
    return res;
  int origSize = origIt.getTotalSize();
  do {
    const int p = packedToOrigTensorMapping.at(packedIt.getPos());
    // Positions outside the original tensor would leave the iterator in an
    // undefined state; refuse them.
    always_assert(p >= 0 && p < origSize);
    // For an original shape {3, 4}, p = 7 gives index (1, 2), since 7 = 1 + 3 * 2. Several packed
    // elements may refer to the same original one, because the map is keyed by the packed index.
    origIt.setPos(p);
    res[packedIt.getIndexes()] = origIt.getIndexes();
  } while (packedIt.next());
  return res;
}

// The counts start at -1, which validate rejects until setNumSlotsInOrigTensor has been called for
// each item.
DataPacking::DataPacking(std::size_t numItems, std::size_t numBatches)
    : packings(numBatches, std::vector<TensorPacking>(numItems)),
      numSlotsInOrigTensors(numItems, -1)
{
}

void DataPacking::validate() const
{
  const std::size_t numItems = getNumItems();
  const std::size_t numBatches = getNumBatches();
  always_assert(numSlotsInOrigTensors.size() == numItems);
  always_assert(packings.size() == numBatches);
  for (std::size_t batch = 0; batch < numBatches; ++batch)
    always_assert(packings.at(batch).size() == numItems);
  for (std::size_t item = 0; item < numItems; ++item) {
    always_assert(numSlotsInOrigTensors.at(item) > 0);
    for (std::size_t batch = 0; batch < numBatches; ++batch) {
      const TensorPacking& tp = packings[batch][item];
      tp.validate();
      int numSlotsInOrigTensor = 1;
      for (int s : tp.origShape)
        numSlotsInOrigTensor *= s;
      // Original shapes may differ between batches, for example {2, 6} and {3, 4}, as long as the
      // element count is the same.
      always_assert(numSlotsInOrigTensor == numSlotsInOrigTensors.at(item));
    }
  }
}

} // namespace kestrova
