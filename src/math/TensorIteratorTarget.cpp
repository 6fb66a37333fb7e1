/*
 * Translates the index changes of a driving iterator into changes of other iterators. Each
 * wrapping target alters the dim, the index or both, then calls set on its wrapped iterator, which
 * updates its own flat position and may notify a further target, so targets can be chained. Dim
 * maps and offsets have to be in place before the first change arrives, since attaching a target
 * to an iterator immediately sends it the current indexes.
 */
#include "math/TensorIteratorTarget.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TensorIterator.h"

namespace kestrova {


TensorIteratorTarget::~TensorIteratorTarget() = default;

void TensorIteratorTarget::setIndexes(const std::vector<int>& indexes)
{
  for (int i = 0; i < static_cast<int>(indexes.size()); ++i)
    set(i, indexes[i]);
}

void ProjectingTensorIteratorTarget::set(int dim, int index)
{
  // Tests the wrapped size, not the source size: a source index of 3 on a wrapped dim of size 1 is
  // dropped, which repeats that single element along the source dim.
  if (it.getShape()[dim] > 1)
    it.set(dim, index);
}

void OffsettingTensorIteratorTarget::set(int d, int index)
{
  if (d == dim)
    index += offset;
  // With offset 2 and size 5, index 4 becomes 6 % 5 = 1. Without modulo the 6 is forwarded as it
  // is, which a PermissiveTensorIterator records as invalid. The size test avoids a division by
  // zero.
  if (modulo && it.getShape()[d] > 0)
    index = index % it.getShape()[d];
  it.set(d, index);
}

MultiDimOffsettingTensorIteratorTarget::MultiDimOffsettingTensorIteratorTarget(
    TensorIterator& it,
    const std::vector<int>& offsettedDims,
    const std::vector<int>& _offsets,
    bool modulo)
    : WrappingTensorIteratorTarget(it), modulo(modulo)
{
  always_assert(offsettedDims.size() == _offsets.size());
  always_assert(!offsettedDims.empty());
  const std::vector<int>& extents = it.getShape();
  // Dims that are not listed keep no value and are forwarded without a shift.
  offsets.assign(it.getNumDims(), std::nullopt);
  for (std::size_t i = 0; i < offsettedDims.size(); ++i) {
    int dim = offsettedDims[i];
    int offset = _offsets[i];
    always_assert(dim >= 0);
    if (!(dim < static_cast<int>(extents.size())))
      always_assert_fail("dim < extents.size()", __FILE__, __LINE__, __func__);
    always_assert(offset >= 0);
    // Together with the test above this keeps an offset within its dim, so a dim of size 0 cannot
    // be offset. If a dim is listed twice, the later offset replaces the earlier one.
    always_assert(offset < extents.at(dim));
    offsets[dim] = offset;
  }
}

void MultiDimOffsettingTensorIteratorTarget::set(int dim, int index)
{
  const std::optional<int>& off = offsets.at(dim);
  if (off.has_value())
    index += *off;
  if (modulo && it.getShape()[dim] > 0)
    index = index % it.getShape()[dim];
  it.set(dim, index);
}

void ReorderingTensorIteratorTarget::setDimOrder(const std::vector<int>& order)
{
  dimMap.assign(it.getNumDims(), -1);
  // Builds the inverse of order: {2, 0, 1} gives the map {1, 2, 0}, so source dim 2 drives wrapped
  // dim 0. An entry outside the wrapped dims is refused by at().
  for (std::size_t i = 0; i < order.size(); ++i)
    dimMap.at(order[i]) = static_cast<int>(i);
  // A repeated dim leaves another entry at -1: for three dims, {0, 0, 1} gives {1, 2, -1} and
  // fails here.
  for (std::size_t i = 0; i < order.size(); ++i)
    always_assert(dimMap[i] >= 0);
  if (!(dimMap.size() == static_cast<std::size_t>(it.getNumDims())))
    always_assert_fail("dimMap.size() == it.getNumDims()", __FILE__, __LINE__, __func__);
}

void ReorderingTensorIteratorTarget::set(int dim, int index)
{
  // The map is read without a range check, so setDimOrder or setDimMap must have run first.
  it.set(dimMap[dim], index);
}

GeneralRemapIteratorTarget::GeneralRemapIteratorTarget(
    TensorIterator& it, const std::vector<std::vector<int>>& dimMap)
    : WrappingTensorIteratorTarget(it), dimMap(dimMap)
{
  const int n = it.getNumDims();
  std::vector<bool> seen(n, false);
  for (const auto& list : dimMap) {
    for (int d : list) {
      // The range is tested first so that seen is not read outside its bounds. Refusing duplicates
      // across all lists means that no two source dims drive the same wrapped dim.
      if (d >= 0 && d < n && seen[d])
        throw std::invalid_argument(
            "Map  contains a duplicate target dimension " + std::to_string(d));
      if (d < 0 || d >= n)
        throw std::invalid_argument("dimMap contains invalid dim " +
                                    std::to_string(d) + " for target size " +
                                    std::to_string(n));
      seen[d] = true;
    }
  }
}

void GeneralRemapIteratorTarget::validate(
    const std::vector<int>& srcShape) const
{
  if (srcShape.size() != dimMap.size())
    throw std::runtime_error("Mapping dim has " +
                             std::to_string(dimMap.size()) +
                             " dimensions, source shape has " +
                             std::to_string(srcShape.size()) + " dimensions");
  long srcCount = 1;
  for (int s : srcShape)
    srcCount *= s;
  // For shapes without a zero size, this and the per-dim products below imply that a wrapped dim
  // missing from every list has size 1, so it can stay at index 0.
  if (srcCount != it.getTotalSize())
    throw std::runtime_error("Trying to map a tensor with " +
                             std::to_string(srcCount) +
                             " elements to a tensor with " +
                             std::to_string(it.getTotalSize()) + " elements");
  const std::vector<int>& wrapped = it.getShape();
  for (std::size_t i = 0; i < srcShape.size(); ++i) {
    // An empty list gives the product 1, so a source dim mapped to nothing must have size 1.
    long prod = 1;
    for (int d : dimMap[i])
      prod *= wrapped[d];
    if (prod != srcShape[i])
      throw std::runtime_error(
          "Input dim " + std::to_string(i) + " has size " +
          std::to_string(srcShape[i]) + ", and is mapped to dimensions " +
          PrintUtils::toString(dimMap[i]) + " having a total size of " +
          std::to_string(prod));
  }
}

void GeneralRemapIteratorTarget::set(int dim, int index)
{
  const std::vector<int>& list = dimMap.at(dim);
  if (list.empty())
    return;
  // A single dim takes the index unreduced, so a value outside its size still reaches the wrapped
  // iterator.
  if (list.size() == 1) {
    it.set(list[0], index);
    return;
  }
  const std::vector<int>& wrapped = it.getShape();
  // Goes from the last listed dim to the first, least significant digit first. For wrapped sizes 3
  // and 4, index 7 gives 7 % 4 = 3 to the second dim and 7 / 4 = 1 to the first, so {1, 3}.
  for (auto p = list.rbegin(); p != list.rend(); ++p) {
    const int size = wrapped[*p];
    if (size <= 0) { // an empty wrapped dim holds no element
      it.set(*p, 0);
      continue;
    }
    it.set(*p, index % size);
    index = index / size;
  }
}

void MultipleTensorIteratorTarget::set(int dim, int index)
{
  for (TensorIteratorTarget* t : targets)
    t->set(dim, index);
}

} // namespace kestrova
