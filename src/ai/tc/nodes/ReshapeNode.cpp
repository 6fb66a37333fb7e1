/*
 * Settles at HE initialization how a reshape will be read from the slots, so that the HE pass can
 * often return a plain copy of its input. The mapping rules are tried in a fixed order, and each
 * writes outputMetadata.mapping only once it has succeeded, so a failed rule leaves nothing for
 * the next one to undo. forwardHe then checks the chosen mapping against the sizes of the actual
 * input and moves slots only when they do not line up; the metadataOnly and transformer paths skip
 * that check. The rules build on the input node's output mapping, which must therefore be set
 * first.
 */
#include "ai/tc/nodes/ReshapeNode.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <iostream>
#include <set>
#include <stdexcept>

#include "ai/ModelMode.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/InternalFlags.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

namespace {

/// The number of elements of shape, the dynamic batch (-1) skipped, formed
/// in 64 bits; refuses a count that no tensor can hold.
long reshapeElementCount(const PlainShape& shape)
{
  long res = 1;
  for (int s : shape.getShape()) {
    if (s == PlainShape::DYNAMIC_SIZED_BATCH_DIM)
      continue;
    // The limit is tested by division before the multiplication, so res never exceeds INT_MAX. A
    // size of 0 passes and makes the count 0.
    if (s < 0 || (s > 0 && res > INT_MAX / s))
      throw std::runtime_error("NN reshape: shape " + shape.toString(VERBOSITY_REGULAR) +
                               " has a negative size or more than " +
                               std::to_string(INT_MAX) + " elements");
    res *= s;
  }
  return res;
}

/// The product of sizes in 64 bits, entries of -1 included.
long reshapeSignedProduct(const std::vector<int>& sizes)
{
  // The sign is kept on purpose: [-1, 4] gives -4, so a shape with a dynamic batch does not
  // compare equal to a fixed shape of 4 elements.
  long res = 1;
  for (int s : sizes) {
    if (s != 0 && std::labs(res) > LONG_MAX / std::labs(static_cast<long>(s)))
      return LONG_MIN; // no real shape has that many elements
    res *= s;
  }
  return res;
}

/// A mapping whose original dim i holds the packed dims of m's original dim
/// selection[i] (none for -1), over m's packed dims. Unlike
/// TensorDimensionMapping::selectOriginalDims the selection may be longer
/// than m's original order: a reshape may add dims of size 1.
TensorDimensionMapping reshapeSelectDims(const TensorDimensionMapping& m,
                                         const std::vector<int>& selection)
{
  // An entry of -1 becomes an empty list, that is, a dim without packed dims. A real dim may
  // appear only once, because two original dims cannot own the same packed dims.
  std::vector<std::vector<int>> lists;
  std::set<int> seen;
  for (int d : selection) {
    if (d == -1) {
      lists.emplace_back();
      continue;
    }
    lists.push_back(m.origToPackedDims(d));
    if (!seen.insert(d).second)
      throw std::invalid_argument("Dimension " + std::to_string(d) +
                                  " repeats twice in dimension list");
  }
  // The packed order stays that of m, even when some of its packed dims are no longer assigned to
  // an original dim.
  return TensorDimensionMapping::createOriginalToPackedGeneral(lists, m.getOrder());
}

/// The packed dims of shape with an original size above 1, in the order in
/// which mapping nests them (original dims in order, then list order).
std::vector<int> reshapeNesting(const TTShape& shape, const TensorDimensionMapping& mapping)
{
  // Packed dims of original size 1 are left out because their place in the nesting does not change
  // the order of the elements.
  std::vector<int> res;
  for (int d = 0; d < mapping.getOrigOrder(); ++d)
    for (int p : mapping.origToPackedDims(d)) {
      shape.validateDimExists(p);
      if (shape.getDim(p).getOriginalSize() > 1)
        res.push_back(p);
    }
  return res;
}

/// Whether the slots of a tensor laid out by shape and current already
/// hold the tensor reshaped to sizes when read through target: target
/// gives each new dim packed dims whose original sizes multiply to its
/// size, and both mappings nest the non-trivial packed dims in the same
/// order (a reshape keeps the row-major order of the elements).
bool reshapeKeepsSlots(const TTShape& shape,
                       const TensorDimensionMapping& current,
                       const TensorDimensionMapping& target,
                       const std::vector<int>& sizes)
{
  // With packed sizes [2, 3, 4], a current mapping {0}, {1}, {2} and a target {0, 1}, {2}, the
  // sizes [6, 4] match the products 6 and 4, and both nestings are [0, 1, 2], so the slots can
  // stay. A target {1, 0}, {2} has the same products but nests as [1, 0, 2] and is refused.
  if (target.getOrder() != shape.getNumDims() ||
      target.getOrigOrder() != static_cast<int>(sizes.size()))
    return false;
  // A new dim without packed dims has the empty product 1, so it fits only a size of 1.
  for (int n = 0; n < target.getOrigOrder(); ++n) {
    long product = 1;
    for (int p : target.origToPackedDims(n)) {
      shape.validateDimExists(p);
      product *= shape.getDim(p).getOriginalSize();
      if (product > INT_MAX)
        return false;
    }
    if (product != sizes[n])
      return false;
  }
  return reshapeNesting(shape, current) == reshapeNesting(shape, target);
}

} // namespace

ReshapeNode::~ReshapeNode() = default;

std::streamoff ReshapeNode::save(std::ostream& out) const
{
  // Checked before the first write, so a refused node leaves the stream untouched.
  if (newShape.getOrder() > BinIoUtils::DEFAULT_MAX_VECTOR_SIZE)
    throw std::runtime_error("Cannot save node " + getStringId() + ": " +
                             std::to_string(newShape.getOrder()) +
                             " sizes in the new shape, at most " +
                             std::to_string(BinIoUtils::DEFAULT_MAX_VECTOR_SIZE) +
                             " can be loaded");
  const std::streamoff start = out.tellp();
  TcNode::save(out);
  newShape.save(out);
  BinIoUtils::writeBool(out, metadataOnly);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff ReshapeNode::load(std::istream& in)
{
  // The fields are read into locals, and the returned function assigns them later. A read that
  // throws halfway therefore cannot leave newShape and metadataOnly from different records.
  return loadWithOwnFields(in, [this](std::istream& s) {
    PlainShape shape;
    shape.load(s);
    const bool onlyMetadata = BinIoUtils::readBool(s);
    return std::function<void()>([this, shape, onlyMetadata] {
      newShape = shape;
      metadataOnly = onlyMetadata;
    });
  });
}

std::shared_ptr<TcNode> ReshapeNode::cloneWithoutWeights() const
{
  return std::make_shared<ReshapeNode>(*this);
}

// Returns a reference into the input node's metadata, not a copy: it follows later changes there
// and must not outlive that node.
const TensorDimensionMapping& ReshapeNode::getInputMapping() const
{
  return inputNodes.at(0)->getOutputMetadata().mapping;
}

bool ReshapeNode::isTransformerSplitDims() const
{
  return getMode() == ModelMode::TRANSFORMER_MODE &&
         kestrovaInternalFlags().transformerUseSplitDims();
}

void ReshapeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  // Both counts skip the batch, so [-1, 4, 6] and [-1, 24] agree at 24 elements.
  if (reshapeElementCount(in) != reshapeElementCount(newShape))
    throw std::runtime_error("NN reshape: existing shape " + in.toString(VERBOSITY_REGULAR) +
                             " and new shape " + newShape.toString(VERBOSITY_REGULAR) +
                             " have different number of elements");
  outputShape = newShape;
}

DoubleTensor ReshapeNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("ReshapeNode::tcComputeForwardPlain");
  const DoubleTensor& in = inputs.at(0);
  // newShape has no real batch size unless the batch is fixed, so it is taken from axis 0 of the
  // tensor at hand. The same node can thus serve batches of different sizes.
  const std::vector<int> sizes = getTensorCircuitConfig().fixedBatchSize
                                     ? newShape.getShape()
                                     : newShape.getShapeWithBatchSize(in.getShape().at(0));
  DoubleTensor res(in);
  res.reshape(sizes, false, false);
  return res;
}

void ReshapeNode::validateBatchDimValues(std::vector<int> targetShape,
                                         std::optional<int> batchDim) const
{
  if (getTensorCircuitConfig().fixedBatchSize || !batchDim.has_value())
    return;
  always_assert(*batchDim == 0);
  always_assert(targetShape.at(*batchDim) == -1);
}

bool ReshapeNode::isPermutingReshape(std::vector<int> inputShape,
                                     std::vector<int> targetShape,
                                     std::optional<int> batchDim) const
{
  // The batch sizes are made equal first so that they cannot decide the comparison. What remains
  // after dropping the ones must match in order: [4, 1, 5] and [4, 5, 1] both become [4, 5], while
  // [5, 4] differs.
  if (!getTensorCircuitConfig().fixedBatchSize && batchDim.has_value())
    inputShape.at(*batchDim) = targetShape.at(*batchDim);
  const auto isOne = [](int s) { return s == 1; };
  inputShape.erase(std::remove_if(inputShape.begin(), inputShape.end(), isOne), inputShape.end());
  targetShape.erase(std::remove_if(targetShape.begin(), targetShape.end(), isOne),
                    targetShape.end());
  return inputShape == targetShape;
}

std::vector<int> ReshapeNode::findMapping(std::vector<int> targetShape,
                                          std::vector<int> inputShape,
                                          std::optional<int> batchDim) const
{
  const bool fixedBatchSize = getTensorCircuitConfig().fixedBatchSize;
  std::vector<int> res;
  size_t i = 0;
  // Index i walks the input and only moves forward, so no input dim is used twice. For target [4,
  // 1, 5] and input [4, 5, 1] with a fixed batch the result is [0, -1, 1].
  for (size_t j = 0; j < targetShape.size(); ++j) {
    if (!fixedBatchSize && batchDim.has_value() && static_cast<int>(j) == *batchDim) {
      res.push_back(static_cast<int>(j));
      ++i;
    } else if (targetShape[j] == 1) {
      res.push_back(-1);
    } else {
      // Call this only after isPermutingReshape has accepted the same shapes: then the input dims
      // skipped here have size 1, and dropping them loses no elements.
      while (inputShape.at(i) != targetShape[j])
        ++i;
      res.push_back(static_cast<int>(i));
      ++i;
    }
  }
  return res;
}

std::vector<int> ReshapeNode::buildOriginalSizesByLogicalOrder() const
{
  const TensorDimensionMapping& m = getInputMapping();
  const std::vector<int> sizes =
      inputNodes.at(0)->getOutputMetadata().ttShape.getOriginalSizes(false);
  // With packed sizes [3, 4, 5] and the mapping {1}, {}, {2, 0} the result is [4, 5, 3]. An
  // original dim without packed dims adds no entry.
  std::vector<int> res;
  for (int d = 0; d < m.getOrigOrder(); ++d)
    for (int p : m.origToPackedDims(d))
      res.push_back(sizes.at(p));
  return res;
}

TensorDimensionMapping ReshapeNode::getMapping(std::vector<std::vector<int>> groups) const
{
  const TensorDimensionMapping& m = getInputMapping();
  std::vector<std::vector<int>> lists;
  for (const std::vector<int>& group : groups) {
    // The packed dims are appended in group order, which keeps the earlier input dim as the outer
    // one, as a row-major merge needs. An empty group yields a dim without packed dims.
    std::vector<int> list;
    for (int b : group) {
      const std::vector<int>& dims = m.origToPackedDims(b);
      list.insert(list.end(), dims.begin(), dims.end());
    }
    lists.push_back(std::move(list));
  }
  return TensorDimensionMapping::createOriginalToPackedGeneral(
      lists, inputNodes.at(0)->getOutputMetadata().ttShape.getNumDims());
}

bool ReshapeNode::doesReshapeMergeConsecutiveDimensions(const std::vector<int>& inputShape,
                                                        const std::vector<int>& targetShape)
{
  const long originalSize = reshapeSignedProduct(inputShape);
  const long targetSize = reshapeSignedProduct(targetShape);
  // Equal products are a precondition, not a reason to return false: a mismatch fails the
  // assertion.
  always_assert(originalSize == targetSize);
  std::vector<std::vector<int>> groups;
  size_t i = 0;
  for (int target : targetShape) {
    if (i >= inputShape.size())
      return false;
    std::vector<int> group;
    long p = 1;
    // Input dims are taken greedily until their product reaches the target. [2, 3, 4] to [6, 4]
    // gives the groups {0, 1} and {2}; for [4, 6] the first product jumps from 2 to 6, so it is no
    // merge. A target of 1 takes no input dim, and a target of -1 never matches.
    while (target > p && i < inputShape.size()) {
      group.push_back(static_cast<int>(i));
      p *= inputShape[i];
      ++i;
    }
    if (p != target)
      return false;
    groups.push_back(std::move(group));
  }
  outputMetadata.mapping = getMapping(groups);
  return true;
}

bool ReshapeNode::reshapeAsSelectDims()
{
  const std::vector<int>& in = inputShapes.at(0).getShape();
  const std::vector<int>& target = newShape.getShape();
  std::vector<int> selection;
  size_t c = 0, b = 0;
  // Equal sizes are tested first, so a 1 facing a 1 keeps its packed dims instead of being dropped
  // and added again. [1, 6, 4] to [6, 1, 4] skips input dim 0 and gives the selection [1, -1, 2].
  while (b < target.size()) {
    if (c < in.size() && in[c] == target[b]) {
      selection.push_back(static_cast<int>(c));
      ++c;
      ++b;
    } else if (target[b] == 1) {
      selection.push_back(-1);
      ++b;
    } else if (c < in.size() && in[c] == 1) {
      ++c;
    } else {
      return false;
    }
  }
  // Input dims left over after the last target dim may only have size 1; a larger one would lose
  // elements.
  for (; c < in.size(); ++c)
    if (in[c] != 1)
      return false;
  outputMetadata.mapping = reshapeSelectDims(getInputMapping(), selection);
  return true;
}

bool ReshapeNode::attemptHandlingReshapseUsingMetadataChange()
{
  const std::optional<int> batchDim = inputShapes.at(0).getBatchDim();
  const std::vector<int>& in = inputShapes.at(0).getShape();
  const std::vector<int>& target = newShape.getShape();
  // Must come before the rules, since isPermutingReshape and findMapping treat the batch as the
  // first dim of both shapes.
  validateBatchDimValues(target, batchDim);
  if (isPermutingReshape(in, target, batchDim)) {
    outputMetadata.mapping =
        reshapeSelectDims(getInputMapping(), findMapping(target, in, batchDim));
    return true;
  }
  // Covers a dim already stored in several packed dims: a size of 12 held as 3 and 4 can be read
  // as the two dims [3, 4] without moving a slot.
  if (buildOriginalSizesByLogicalOrder() == target) {
    outputMetadata.mapping = TensorDimensionMapping::createWithSplitOrigDims(getInputMapping());
    return true;
  }
  return doesReshapeMergeConsecutiveDimensions(in, target);
}

void ReshapeNode::stepInitHe()
{
  TcNode::stepInitHe();
  if (metadataOnly)
    return;
  // The general rules go first in transformer mode too; the split-dims branch sees only what they
  // could not express.
  if (attemptHandlingReshapseUsingMetadataChange())
    return;
  if (isTransformerSplitDims()) {
    if (newShape == inputShapes.at(0)) {
      outputMetadata.mapping = getInputMapping();
      return;
    }
    if (reshapeAsSelectDims())
      return;
    // Only one pair of layouts is supported from here on, so both shapes must have three dims and
    // the input mapping must be exactly the expected one.
    always_assert(newShape.getOrder() == 3);
    always_assert(inputShapes.at(0).getOrder() == 3);
    const TensorDimensionMapping split =
        TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {2, 0}}, 3);
    // The last size tells the direction. Each branch requires the mapping that the other one
    // produces, so a reshape followed by its reverse returns to the starting mapping.
    if (newShape.getDimSize(2) < inputShapes.at(0).getDimSize(2)) {
      const TensorDimensionMapping& ex = split;
      always_assert(getInputMapping() == ex);
      outputMetadata.mapping = TensorDimensionMapping(std::vector<std::optional<int>>{2, 0, 1});
    } else {
      always_assert(getInputMapping() == TensorDimensionMapping({2, 0, 1}));
      outputMetadata.mapping = split;
    }
    return;
  }
  // The reshape moves data: the leading original dims keep their packed
  // dims, and every further dim of size above 1 takes a free packed dim.
  const TensorDimensionMapping& m = getInputMapping();
  const int order = outputShape.getOrder();
  // For [6, 4, 1] to [2, 3, 4], k is 3 and each dim keeps the packed dims it had. If dim 2 had
  // none, its new size 4 makes the loop below give it the first free packed dim; a dim of size 1
  // would stay unmapped.
  const int k = std::min(m.getOrigOrder(), order);
  std::vector<int> selection;
  for (int i = 0; i < order; ++i)
    selection.push_back(i < k ? i : -1);
  TensorDimensionMapping res = m;
  res.selectOriginalDims(selection);
  for (int n = 0; n < order; ++n)
    if (outputShape.getDimSize(n) > 1 && !res.isOrigDimMapped(n))
      res.addMapping(n, {res.getFirstUnmappedPackedDim()});
  outputMetadata.mapping = res;
}

std::vector<int> ReshapeNode::getTargetSizes(const CTileTensor& in) const
{
  if (getTensorCircuitConfig().fixedBatchSize)
    return newShape.getShape();
  // The original size of the packed dim that holds the batch is the real batch size: newShape [-1,
  // 24] with a batch of 16 becomes [16, 24].
  const int p = getInputMapping().origToPackedDim(0);
  in.getShape().validateDimExists(p);
  return newShape.getShapeWithBatchSize(in.getShape().getDim(p).getOriginalSize());
}

std::shared_ptr<CTileTensor> ReshapeNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("ReshapeNode::forwardHe");
  const CTileTensor& in = *inputs.at(0);
  const bool verbose = isVerbose();
  if (verbose)
    std::cout << "   Reshaping to " << newShape << std::endl;
  // Tested before the target sizes are computed, so this path needs neither the input mapping nor
  // newShape to fit the tensor.
  if (metadataOnly) {
    if (verbose)
      std::cout << "       NOP: metadata only" << std::endl;
    return std::make_shared<CTileTensor>(in);
  }
  const std::vector<int> sizes = getTargetSizes(in);
  // In this mode stepInitHe either found a mapping-only solution or failed an assertion, so there
  // is no data-moving case to handle.
  if (isTransformerSplitDims()) {
    if (verbose)
      std::cout << (newShape == inputShapes.at(0) ? "       NOP: no shape change"
                                                  : "       NOP: metadata only")
                << std::endl;
    return std::make_shared<CTileTensor>(in);
  }
  // A reshape settled by the mapping rules only relabels the slots: the
  // data stay where they are, at the input's chain index.
  if (reshapeKeepsSlots(in.getShape(), getInputMapping(), outputMetadata.mapping, sizes))
    return std::make_shared<CTileTensor>(in);
  // Reached when the products or the nesting differ, so the elements must change slots. Both
  // mappings are passed: one to read the input, one to place the result.
  return std::make_shared<CTileTensor>(
      TTRemapOps::getReshape(in, sizes, getInputMapping(), outputMetadata.mapping, false, 1.0));
}

} // namespace kestrova
