/*
 * Implements broadcasting arithmetic, reductions and shape changes by working out a target shape
 * first and then visiting or relabelling elements to fit it. Binary operations build their result
 * in a separate tensor and move it into res last, which lets res be one of the operands.
 * TensorIterator links the multi-dimensional indexes to storage positions, and operands with
 * missing or size-1 dimensions are held at index 0 there. Reductions, squeeze, unsqueeze, expand
 * and gather change the tensor they are given. Axis lists pass through a normalising step before
 * the output shape is derived from them.
 */
#include "math/DoubleTensorOperators.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/TensorIterator.h"

namespace kestrova {

namespace {

std::string listText(const std::vector<int>& v)
{
  return PrintUtils::toString(v, false, false);
}

std::string indexedText(const std::vector<int>& v)
{
  return PrintUtils::toString(v, true, false);
}

// These take references so that their signatures match the function pointer type that
// broadcastingElementWiseBinaryOp expects.
double addOp(const double& a, const double& b) { return a + b; }
double subOp(const double& a, const double& b) { return a - b; }
double mulOp(const double& a, const double& b) { return a * b; }

} // namespace

// Aligns the shapes at their last dimension by padding the shorter with leading 1s, then merges
// them dimension by dimension. Sizes must be equal or one of them must be 1: [4, 1, 3] with [2, 3]
// gives [4, 2, 3]. For a matrix product the last two dimensions follow the rule rows of the first
// by columns of the second, so [5, 2, 3] with [3, 4] gives [5, 2, 4]. Two shapes of order 1 fail
// the assertion.
std::vector<int> DoubleTensorOperators::calcMatBroadcastingOutputShape(
    const std::vector<int>& shape1,
    const std::vector<int>& shape2,
    bool isMatMul)
{
  const int order =
      static_cast<int>(std::max(shape1.size(), shape2.size()));
  always_assert(order > 1);
  if (isMatMul) {
    always_assert(shape1.size() > 1);
    always_assert(shape2.size() > 1);
  }
  std::vector<int> p1(order - shape1.size(), 1);
  p1.insert(p1.end(), shape1.begin(), shape1.end());
  std::vector<int> p2(order - shape2.size(), 1);
  p2.insert(p2.end(), shape2.begin(), shape2.end());
  // Inner dimensions are compared without broadcasting, so a size of 1 does not match a larger one
  // here.
  if (isMatMul && p1[order - 1] != p2[order - 2])
    throw std::runtime_error("Cannot multiply two matrices of shapes " +
                             listText(p1) + " and " + listText(p2));
  std::vector<int> res(order);
  for (int d = 0; d < order; ++d) {
    if (isMatMul && d == order - 2) {
      res[d] = p1[d];
    } else if (isMatMul && d == order - 1) {
      res[d] = p2[d];
    } else if (p1[d] == p2[d]) {
      res[d] = p1[d];
    } else if (p1[d] == 1 || p2[d] == 1) {
      res[d] = std::max(p1[d], p2[d]);
    } else {
      throw std::runtime_error("Cannot add/multiply tensors of shapes " +
                               listText(p1) + " and " + listText(p2));
    }
  }
  return res;
}

// Translates an index of the broadcast output into an index of one operand. Leading output
// dimensions that the operand lacks are dropped, and size-1 dimensions are pinned to 0: output
// index [3, 1, 2] for an operand of shape [1, 5] becomes [0, 2].
std::vector<int> DoubleTensorOperators::modifyBroadcastingIndexes(
    const std::vector<int>& indexes,
    const std::vector<int>& outShape,
    const DoubleTensor& operand,
    std::optional<int> ignoreDim)
{
  std::vector<int> shape = operand.getShape();
  const std::size_t k = shape.size();
  std::vector<int> res;
  if (k <= indexes.size())
    res.assign(indexes.end() - k, indexes.end());
  // Fails when the operand has more dimensions than the output index, since res is then still
  // empty.
  always_assert(res.size() == shape.size());
  for (std::size_t d = 0; d < k; ++d)
    if (shape[d] == 1)
      res[d] = 0;
  // ignoreDim counts in the operand's own dimensions, after the trimming. Matrix products use it
  // to start the summed dimension at 0.
  if (ignoreDim.has_value())
    res.at(*ignoreDim) = 0;
  return res;
}

// Walks the output once and applies op to the matching element of each operand. A single
// outIt.next() also moves both operand iterators through the projecting targets, so the three
// positions stay in step without recomputing indexes per element.
void DoubleTensorOperators::broadcastingElementWiseBinaryOp(
    const DoubleTensor& a,
    const DoubleTensor& b,
    double (*op)(const double&, const double&),
    DoubleTensor& res)
{
  std::vector<int> outShape =
      calcMatBroadcastingOutputShape(a.getShape(), b.getShape(), false);
  // Built aside and moved into res at the end, so that res may be one of the
  // operands.
  DoubleTensor out(outShape);
  // The do-while loop below handles an element before testing for the end, so an empty output must
  // return here.
  if (out.size() == 0) {
    res = std::move(out);
    return;
  }
  // Each operand is walked over its shape padded with leading 1s (the same
  // storage positions); a projecting target holds its size-1 dims at index 0,
  // which is the index mapping of modifyBroadcastingIndexes.
  auto padded = [&](const DoubleTensor& t) {
    std::vector<int> p(outShape.size() - t.order(), 1);
    std::vector<int> s = t.getShape();
    p.insert(p.end(), s.begin(), s.end());
    return p;
  };
  TensorIterator outIt(outShape, true);
  TensorIterator aIt(padded(a), true);
  TensorIterator bIt(padded(b), true);
  ProjectingTensorIteratorTarget aTarget(aIt);
  ProjectingTensorIteratorTarget bTarget(bIt);
  MultipleTensorIteratorTarget both;
  both.addTarget(aTarget);
  both.addTarget(bTarget);
  outIt.setTarget(both);
  do {
    out.at(outIt.getPos()) = op(a.at(aIt.getPos()), b.at(bIt.getPos()));
  } while (outIt.next());
  res = std::move(out);
}

void DoubleTensorOperators::broadcastingAdd(const DoubleTensor& a,
                                            const DoubleTensor& b,
                                            DoubleTensor& res)
{
  broadcastingElementWiseBinaryOp(a, b, addOp, res);
}

void DoubleTensorOperators::broadcastingSub(const DoubleTensor& a,
                                            const DoubleTensor& b,
                                            DoubleTensor& res)
{
  broadcastingElementWiseBinaryOp(a, b, subOp, res);
}

void DoubleTensorOperators::broadcastingMul(const DoubleTensor& a,
                                            const DoubleTensor& b,
                                            DoubleTensor& res)
{
  broadcastingElementWiseBinaryOp(a, b, mulOp, res);
}

// Computes each output element as a row-by-column sum, with the leading dimensions broadcast. Both
// operands need at least two dimensions, which the shape calculation asserts.
void DoubleTensorOperators::broadcastingMatMul(const DoubleTensor& mat1,
                                               const DoubleTensor& mat2,
                                               DoubleTensor& res)
{
  std::vector<int> outShape =
      calcMatBroadcastingOutputShape(mat1.getShape(), mat2.getShape(), true);
  // The summed dimension is the last one of mat1 and the second to last of mat2, each counted in
  // that operand's own order.
  const int dim1 = mat1.order() - 1;
  const int dim2 = mat2.order() - 2;
  const int commonSize = mat2.getDimSize(dim2);
  always_assert((dim1 >= 0 ? mat1.getDimSize(dim1) : 1) == commonSize);
  DoubleTensor out(outShape);
  if (out.size() == 0) {
    res = std::move(out);
    return;
  }
  TensorIterator outIt(outShape, true);
  do {
    const std::vector<int>& idx = outIt.getIndexes();
    TensorIterator it1(mat1.getShape(), true);
    TensorIterator it2(mat2.getShape(), true);
    // Both iterators start with the summed dimension at 0. For shapes [2, 3] and [3, 4], output
    // index [1, 2] starts at [1, 0] in mat1 and [0, 2] in mat2, and nextDim then advances only the
    // summed index.
    it1.setIndexes(modifyBroadcastingIndexes(idx, outShape, mat1, dim1));
    it2.setIndexes(modifyBroadcastingIndexes(idx, outShape, mat2, dim2));
    double sum = 0;
    for (int k = 0; k < commonSize; ++k) {
      sum += mat1.at(it1.getPos()) * mat2.at(it2.getPos());
      it1.nextDim(dim1);
      it2.nextDim(dim2);
    }
    out.at(outIt.getPos()) = sum;
  } while (outIt.next());
  res = std::move(out);
}

// Sums along dim, which must already be non-negative. The summed dimension has size 1 afterwards
// and is removed unless keepDims is set: [2, 3] over dim 0 gives [1, 3] or [3]. Removal needs at
// least two dimensions, so a tensor of order 1 can only be reduced with keepDims.
void DoubleTensorOperators::reduceSum(DoubleTensor& dt, int dim, bool keepDims)
{
  always_assert(dim < dt.order());
  always_assert(dim >= 0);
  dt.sumOverDim(dim);
  if (keepDims)
    return;
  std::vector<int> shape = dt.getShape();
  always_assert(shape.size() >= 2);
  always_assert(shape.at(dim) == 1);
  shape.erase(shape.begin() + dim);
  dt.reshape(shape, false, true);
}

void DoubleTensorOperators::reduceMean(DoubleTensor& dt, int dim, bool keepDims)
{
  always_assert(dim < dt.order());
  always_assert(dim >= 0);
  // The size has to be read before the reduction, which shrinks the dimension to 1 or removes it.
  const int n = dt.getDimSize(dim);
  reduceSum(dt, dim, keepDims);
  dt.multiplyScalar(1.0 / n);
}

// Sums away what broadcasting had added, so that dt ends with the given shape. Reducing [4, 2, 3]
// to [2, 1] first sums out the 4 and then sums the last dimension.
void DoubleTensorOperators::reduceSumToShape(DoubleTensor& dt,
                                             const std::vector<int>& shape)
{
  // Extra dimensions are the leading ones, and after each removal the next one moves to position
  // 0.
  while (dt.order() > static_cast<int>(shape.size()))
    reduceSum(dt, 0, false);
  for (int d = 0; d < static_cast<int>(shape.size()); ++d)
    if (shape[d] == 1)
      reduceSum(dt, d, true);
  // Sizes other than 1 are not reduced, so a mismatch there shows up only here, after dt has been
  // changed.
  always_assert(dt.getShape() == shape);
}

// Turns the requested axes into dimension indexes and checks that each has size 1. An empty list
// selects all size-1 dimensions: shape [1, 3, 1] gives [0, 2].
std::vector<int> DoubleTensorOperators::modifySqueezeAxes(
    const std::vector<int>& axes, const std::vector<int>& shape)
{
  const int order = static_cast<int>(shape.size());
  std::vector<int> res;
  if (axes.empty()) {
    for (int d = 0; d < order; ++d)
      if (shape[d] == 1)
        res.push_back(d);
    return res;
  }
  for (int axis : axes) {
    if (axis < -order || axis >= order)
      throw std::runtime_error("Illegal axis " + std::to_string(axis) +
                               " for squeeze with input " + indexedText(shape));
    const int a = DoubleTensor::computeDim(axis, order);
    if (shape[a] != 1)
      throw std::runtime_error("Illegal axis " + std::to_string(a) +
                               " for squeeze with input " + indexedText(shape) +
                               ", dimension size is not 1");
    res.push_back(a);
  }
  return res;
}

// Expects axes already normalised, as a negative entry would match no dimension. A repeated axis
// has no further effect because only membership is tested.
std::vector<int> DoubleTensorOperators::getSqueezeOutputShape(
    const std::vector<int>& axes, const std::vector<int>& shape)
{
  std::vector<int> res;
  for (int d = 0; d < static_cast<int>(shape.size()); ++d)
    if (std::find(axes.begin(), axes.end(), d) == axes.end())
      res.push_back(shape[d]);
  return res;
}

void DoubleTensorOperators::squeeze(DoubleTensor& dt,
                                    const std::vector<int>& axes)
{
  std::vector<int> shape = dt.getShape();
  dt.reshape(getSqueezeOutputShape(modifySqueezeAxes(axes, shape), shape),
             false, true);
}

// Axes refer to positions in the output shape, so negative ones count from the output order. For
// shape [3, 4] and axes [-1, 0] the output order is 4 and the result is [0, 3].
std::vector<int> DoubleTensorOperators::modifyUnsqueezeAxes(
    const std::vector<int>& axes, const std::vector<int>& shape)
{
  if (axes.empty())
    throw std::runtime_error("Empty axes were provided to Unsqueeze");
  const int outOrder = static_cast<int>(shape.size() + axes.size());
  std::vector<int> res;
  for (int axis : axes) {
    if (axis < -outOrder || axis >= outOrder)
      throw std::runtime_error("Illegal axis " + std::to_string(axis) +
                               " for unsqueeze with input of order " +
                               std::to_string(outOrder));
    res.push_back(axis < 0 ? axis + outOrder : axis);
  }
  // Ascending order is needed by the insertion step: each axis is a final position, which holds
  // only if the lower ones are inserted first.
  std::sort(res.begin(), res.end());
  return res;
}

// Inserts a 1 at each axis in turn. Shape [3, 4] with [0, 3] becomes [1, 3, 4] and then [1, 3, 4,
// 1]; with the order reversed, inserting at 3 would throw because the shape still has two entries.
std::vector<int> DoubleTensorOperators::getUnsqueezeOutputShape(
    const std::vector<int>& axes, const std::vector<int>& shape)
{
  std::vector<int> res = shape;
  for (int axis : axes) {
    if (axis < 0 || axis > static_cast<int>(res.size()))
      throw std::out_of_range("Illegal axis " + std::to_string(axis) +
                              " for unsqueeze");
    res.insert(res.begin() + axis, 1);
  }
  return res;
}

void DoubleTensorOperators::unsqueeze(DoubleTensor& dt,
                                      const std::vector<int>& axes)
{
  std::vector<int> shape = dt.getShape();
  dt.reshape(getUnsqueezeOutputShape(modifyUnsqueezeAxes(axes, shape), shape),
             false, true);
}

// Broadcasts dt by multiplying it with ones of the requested shape. The rule works both ways, so a
// 1 in shape keeps the size of dt: [3, 1] expanded to [2, 1, 4] becomes [2, 3, 4].
void DoubleTensorOperators::expand(DoubleTensor& dt,
                                   const std::vector<int>& shape)
{
  DoubleTensor ones;
  ones.init(shape, 1.0);
  DoubleTensor res;
  broadcastingMul(dt, ones, res);
  dt = std::move(res);
}

// Picks slices of data along axis and puts the shape of indices in place of that dimension: data
// [5, 6, 7], axis 1 and indices [2, 3] give [5, 2, 3, 7]. Indices are doubles holding whole
// numbers, and negative ones count from the end. They are all checked before anything is built, so
// a rejected index leaves data unchanged.
void DoubleTensorOperators::gather(DoubleTensor& data,
                                   const DoubleTensor& indices,
                                   int axis)
{
  const int order = data.order();
  always_assert(order > 0);
  always_assert(axis < order);
  always_assert(axis >= -order);
  if (axis < 0)
    axis += order;
  const int axisDimSize = data.getDimSize(axis);
  for (int i = 0; i < indices.size(); ++i) {
    const double index = indices.at(i);
    // Integral check without converting a NaN or out-of-range value to int
    // (undefined); an infinite value fails the range checks below.
    if (!(index == std::trunc(index)))
      always_assert_fail("index == int(index)", __FILE__, __LINE__, __func__);
    always_assert(index >= -axisDimSize);
    always_assert(index < axisDimSize);
  }
  std::vector<int> dataShape = data.getShape();
  std::vector<int> indShape = indices.getShape();
  std::vector<int> resShape(dataShape.begin(), dataShape.begin() + axis);
  resShape.insert(resShape.end(), indShape.begin(), indShape.end());
  resShape.insert(resShape.end(), dataShape.begin() + axis + 1,
                  dataShape.end());
  always_assert(resShape.size() == indShape.size() + dataShape.size() - 1);
  DoubleTensor res(resShape);
  if (res.size() > 0) {
    const int indOrder = static_cast<int>(indShape.size());
    TensorIterator resIt(resShape, true);
    TensorIterator dataIt(dataShape, true);
    TensorIterator indIt(indShape, true);
    std::vector<int> indIdx(indOrder);
    std::vector<int> dataIdx(order);
    do {
      const std::vector<int>& idx = resIt.getIndexes();
      // The output index consists of the data dimensions before axis, then those of indices, then
      // the remaining data dimensions. In the example above, [4, 1, 2, 6] reads indices at [1, 2]
      // and data at [4, value, 6].
      for (int i = 0; i < indOrder; ++i)
        indIdx[i] = idx[axis + i];
      indIt.setIndexes(indIdx);
      int value = static_cast<int>(indices.at(indIt.getPos()));
      // Wraps a negative index once, which suffices after the range check: -1 on a dimension of
      // size 6 becomes 5.
      if (value < 0)
        value += axisDimSize;
      for (int i = 0; i < axis; ++i)
        dataIdx[i] = idx[i];
      dataIdx[axis] = value;
      // Dimensions after axis sit indOrder - 1 places further along in the output, since one
      // dimension was replaced by indOrder of them.
      for (int i = axis + 1; i < order; ++i)
        dataIdx[i] = idx[i - 1 + indOrder];
      dataIt.setIndexes(dataIdx);
      res.at(resIt.getPos()) = data.at(dataIt.getPos());
    } while (resIt.next());
  }
  data = std::move(res);
}

} // namespace kestrova
