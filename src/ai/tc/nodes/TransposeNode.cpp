/*
 * Permutes the dims of one tensor, by different means in plain and under HE. In plain, validation
 * derives the output shape from perm, the forward pass reorders the elements and the backward pass
 * reorders the gradient by the inverse. Under HE the whole effect lies in stepInitHe, which writes
 * a relabelled mapping into outputMetadata, so the HE passes only copy tile tensors. Plain
 * validation has to come before stepInitHe, which compares the new mapping with outputShape, and
 * the input node's own mapping must be in place by then too.
 */
#include "ai/tc/nodes/TransposeNode.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

namespace {

constexpr int MAX_TRANSPOSE_VALUES = 100000;

/// Throws unless values can be read back by load.
void transposeCheckSaveLength(const TcNode& node,
                              const std::vector<int>& values,
                              const std::string& what)
{
  if (values.size() > static_cast<size_t>(MAX_TRANSPOSE_VALUES))
    throw std::runtime_error("Cannot save node " + node.getStringId() + ": " +
                             std::to_string(values.size()) + " " + what + ", at most " +
                             std::to_string(MAX_TRANSPOSE_VALUES) + " can be loaded");
}

} // namespace

TransposeNode::~TransposeNode() = default;

std::streamoff TransposeNode::save(std::ostream& out) const
{
  transposeCheckSaveLength(*this, perm, "permutation entries");
  transposeCheckSaveLength(*this, packedPerm, "packed permutation entries");
  // The returned byte count is a difference of stream positions, so it includes the base record
  // and needs a stream that supports tellp.
  const std::streamoff start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeInt32Vector(out, perm);
  BinIoUtils::writeInt32Vector(out, packedPerm);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff TransposeNode::load(std::istream& in)
{
  // Both vectors are read into temporaries, and the members are assigned only when the returned
  // function runs, so a failure in the second read leaves perm untouched. The shared pointers let
  // the non-mutable inner lambda move the vectors out instead of copying them.
  return loadWithOwnFields(in, [this](std::istream& s) {
    auto newPerm = std::make_shared<std::vector<int>>(
        BinIoUtils::readInt32Vector(s, MAX_TRANSPOSE_VALUES));
    auto newPackedPerm = std::make_shared<std::vector<int>>(
        BinIoUtils::readInt32Vector(s, MAX_TRANSPOSE_VALUES));
    return std::function<void()>([this, newPerm, newPackedPerm] {
      perm = std::move(*newPerm);
      packedPerm = std::move(*newPackedPerm);
    });
  });
}

std::shared_ptr<TcNode> TransposeNode::cloneWithoutWeights() const
{
  return std::make_shared<TransposeNode>(*this);
}

// Refers to the live metadata of input 0, not to a copy, so it shows whatever that node's HE
// initialisation has last stored.
const TensorDimensionMapping& TransposeNode::getInputMapping() const
{
  return inputNodes.at(0)->getOutputMetadata().mapping;
}

void TransposeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  const std::string prefix = "NN transpose illegal permutation " +
                             PrintUtils::toString<int>(perm, false, false) +
                             " for tensor of shape " + in.toString(VERBOSITY_REGULAR);
  if (in.getOrder() != static_cast<int>(perm.size()))
    throw std::runtime_error(prefix + ", permutation and tensor must have the same order");
  // With the order check above, finding each of 0..order-1 once rules out duplicates and
  // out-of-range entries: {0, 0, 2} fails on dimension 1. The later passes index by perm and rely
  // on this.
  for (int i = 0; i < in.getOrder(); ++i)
    if (std::find(perm.begin(), perm.end(), i) == perm.end())
      throw std::runtime_error(prefix +
                               ", permutation must include all dimensions, missing dimension " +
                               std::to_string(i));
  if (!getTensorCircuitConfig().fixedBatchSize && !perm.empty() && perm[0] != 0)
    throw std::runtime_error(prefix + ", permutation cannot move the batch dimension (0)");
  PlainShape out = in;
  // Sizes are read from the untouched input shape: perm {0, 2, 1} turns [8, 3, 5] into [8, 5, 3].
  for (int n = 0; n < in.getOrder(); ++n)
    out.setDimSize(n, in.getDimSize(perm[n]));
  outputShape = out;
}

DoubleTensor TransposeNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("TransposeNode::tcComputeForwardPlain");
  DoubleTensor res(inputs.at(0));
  res.reorderDims(perm);
  return res;
}

std::vector<DoubleTensor> TransposeNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("TransposeNode::tcComputeBackwardPlain");
  // Inverts perm: {1, 2, 0} gives inv[1]=0, inv[2]=1, inv[0]=2, so inv is {2, 0, 1} and each
  // gradient dim returns to its input position.
  std::vector<int> inv(perm.size());
  for (size_t i = 0; i < perm.size(); ++i)
    inv.at(perm[i]) = static_cast<int>(i);
  always_assert(inputs.size() == 1);
  DoubleTensor res(outputGradient);
  res.reorderDims(inv);
  return {res};
}

void TransposeNode::stepInitHe()
{
  TcNode::stepInitHe();
  const TensorDimensionMapping& m = getInputMapping();
  std::vector<int> newPackedPerm;
  if (!m.getIsGeneral())
    for (int a = 0; a < m.getOrder(); ++a) {
      // Goes from tile dim to original dim, through perm, and back to a tile dim. With an identity
      // mapping the result equals perm; a tile dim without an original dim maps to itself.
      const std::optional<int> o = m.packedToOrigDim(a);
      newPackedPerm.push_back(o.has_value() ? m.origToPackedDim(perm.at(*o)) : a);
    }
  if (!(perm.size() == static_cast<size_t>(getInputMapping().getOrigOrder())))
    always_assert_fail("perm.size() == getInputMapping().getOrigOrder()", __FILE__, __LINE__,
                       __func__);
  if (m.getIsGeneral()) {
    // A generalized mapping relabels itself on a copy, since m belongs to the input node and must
    // stay as it is.
    TensorDimensionMapping res = m;
    res.reorderOriginalDims(perm);
    packedPerm.clear();
    outputMetadata.mapping = res;
    return;
  }
  // Each packed dim keeps its data and is relabelled with the new original
  // dim it holds.
  std::vector<std::optional<int>> list = m.getPackedToOrigMapping();
  // For perm {1, 2, 0} on an identity mapping the list becomes {2, 0, 1}: tile dim 0 held input
  // dim 0, which is now output dim 2. Positions are looked up in m, so earlier writes to list
  // cannot disturb them, and unmapped tile dims stay unmapped.
  for (size_t i = 0; i < perm.size(); ++i)
    list.at(m.origToPackedDim(perm[i])) = static_cast<int>(i);
  const TensorDimensionMapping res(list);
  always_assert(res.getOrigOrder() == outputShape.getOrder());
  packedPerm = std::move(newPackedPerm);
  outputMetadata.mapping = res;
}

std::shared_ptr<CTileTensor> TransposeNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("TransposeNode::forwardHe");
  auto res = std::make_shared<CTileTensor>(*inputs.at(0));
  if (isVerbose()) {
    std::cout << "   Metadata change only, apply permutation:[";
    for (size_t i = 0; i < perm.size(); ++i)
      std::cout << (i == 0 ? "" : ", ") << perm[i];
    std::cout << "]" << std::endl;
  }
  return res;
}

void TransposeNode::backwardHe(const CTileTensor& outputGradient,
                               const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                               std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard guard("TransposeNode::backward");
  if (getInputMapping().getIsGeneral())
    throw std::runtime_error("not implemented for generalized");
  always_assert(inputs.size() == 1);
  always_assert(getInputScaleFactor() == getOutputScaleFactor());
  // Relabelling leaves the tile layout alone, so the gradient already lies as the input's mapping
  // expects and needs no inverse permutation here.
  inputGradients.push_back(std::make_shared<CTileTensor>(outputGradient));
}

} // namespace kestrova
