#ifndef KESTROVA_MATH_DATAPACKING_H_
#define KESTROVA_MATH_DATAPACKING_H_

#include <cstddef>
#include <map>
#include <vector>

#include "math/TTShape.h"

namespace kestrova {

/// How one item of one batch is packed: the tile-tensor shape of the packed
/// tensor, the shape of the item's original tensor, and for every element of
/// the packed tensor (first-dim-fastest over the shape's original sizes) the
/// flat position (first-dim-fastest) of the original element placed there.
struct TensorPacking
{
  TTShape shape;
  std::vector<int> origShape;
  std::vector<int> packedToOrigTensorMapping;

  void validate() const;

  /// Packed index vector -> original index vector, for every packed element;
  /// the original shape is brought to numDims dims first.
  std::map<std::vector<int>, std::vector<int>> getPackedToOrigCordsMapping(
      int numDims) const;
};

/// The plan by which the items of each batch of a data set are packed into
/// tile tensors: one TensorPacking per (item, batch), and the number of
/// elements of every item's original tensor.
class DataPacking
{
public:
  DataPacking(std::size_t numItems, std::size_t numBatches);

  std::size_t getNumItems() const { return packings.at(0).size(); }
  std::size_t getNumBatches() const { return packings.size(); }

  /// packings[batch][item]: note the argument order, item first.
  TensorPacking& at(std::size_t item, std::size_t batch)
  {
    return packings.at(batch).at(item);
  }
  const TensorPacking& at(std::size_t item, std::size_t batch) const
  {
    return packings.at(batch).at(item);
  }

  int getNumSlotsInOrigTensor(std::size_t item) const
  {
    return numSlotsInOrigTensors.at(item);
  }
  const std::vector<int>& getNumSlotsInOrigTensors() const
  {
    return numSlotsInOrigTensors;
  }
  /// Note the argument order: value first.
  void setNumSlotsInOrigTensor(int numSlots, std::size_t item)
  {
    numSlotsInOrigTensors.at(item) = numSlots;
  }

  void validate() const;

private:
  std::vector<std::vector<TensorPacking>> packings;
  std::vector<int> numSlotsInOrigTensors;
};

} // namespace kestrova

#endif // KESTROVA_MATH_DATAPACKING_H_
