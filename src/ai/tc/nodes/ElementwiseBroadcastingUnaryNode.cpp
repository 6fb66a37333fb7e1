/*
 * Implements the nodes that combine their single input with a constant through addition,
 * subtraction or multiplication, both on plain tensors and under homomorphic encryption. Plain
 * validation fixes the output shape, then HE initialisation aligns the two layouts, picks the
 * constant's scale and chain index and encodes it. Forward passes take a prepared copy of the
 * input and apply the encoded constant to it in place. Backward passes, which Add and Mul have,
 * sum gradients back to the shapes that were broadcast. The alignment in binaryOpInfo is shared
 * state: initialisation lays out the constant by it and each forward pass duplicates the input by
 * it, so both must use the same one.
 */
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"

#include <functional>
#include <cstdint>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensorOperators.h"
#include "math/TileTensor.h"

namespace kestrova {

namespace {

/// The opening of both shape errors of the unary validation.
std::string unaryShapeErrorStart(const PlainShape& s, const std::vector<int>& w)
{
  return "NN cannot perform element-wise binary operation with broadcasting on a tensor of "
         "shape " +
         s.toString(VERBOSITY_REGULAR) + " and a weight of shape " +
         PrintUtils::toString(w, false, false) +
         ", the batch dimension must not be manipulated. ";
}

/// Sizes, in original order, that a tensor placed by mapping into shape
/// has: the product of the original sizes of each original dim's packed
/// dims (1 for an unmapped dim).
std::vector<int> unaryTargetSizes(const TensorDimensionMapping& mapping, const TTShape& shape)
{
  // For example, an original dim split over packed dims of original sizes 4 and 3 gets size 12,
  // while an unmapped dim keeps the starting product of 1.
  std::vector<int> sizes;
  for (int o = 0; o < mapping.getOrigOrder(); ++o) {
    long product = 1;
    for (int p : mapping.origToPackedDims(o))
      product *= shape.getDim(p).getOriginalSize();
    sizes.push_back(static_cast<int>(product));
  }
  return sizes;
}

/// Prints a gradient update of the constant to standard output.
void printUnaryGradientUpdate(const CTileTensor& gradient, const HeTensorMetadata& md)
{
  // The metadata is that of the constant, so a gradient must already be reduced to the constant's
  // layout and brought to its scale before it is printed here.
  std::cout << "   Gradient update" << std::endl;
  TensorCircuitUtils::printTensor(
      TensorCircuitUtils::extractLogicalTensor(gradient, md.mapping, md.scaleFactor));
  std::cout << std::endl;
}

} // namespace

ElementwiseBroadcastingUnaryNode::ElementwiseBroadcastingUnaryNode() : TcNode({"weights"}) {}

ElementwiseBroadcastingUnaryNode::~ElementwiseBroadcastingUnaryNode() = default;

std::streamoff ElementwiseBroadcastingUnaryNode::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  // The record of binaryOpInfo is checked before anything is written.
  std::ostringstream info;
  binaryOpInfo.save(info);
  TcNode::save(out);
  BinIoUtils::writeBool(out, isWeightFirst);
  const std::string bytes = info.str();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff ElementwiseBroadcastingUnaryNode::load(std::istream& in)
{
  // The fields are parsed into locals and assigned only inside the returned closure, so a read
  // that throws midway changes neither member. The closure moves out of the shared record, so it
  // is good for a single run. The read order must mirror save: the flag first, then the alignment
  // record.
  return loadWithOwnFields(in, [this](std::istream& s) {
    const bool weightFirst = BinIoUtils::readBool(s);
    auto info = std::make_shared<BinaryOpInfo>();
    info->load(s);
    return std::function<void()>([this, weightFirst, info] {
      isWeightFirst = weightFirst;
      binaryOpInfo = std::move(*info);
    });
  });
}

int ElementwiseBroadcastingUnaryNode::getNumParameters() const
{
  // The shape may come from a saved record: the product is formed in 64 bits
  // and refused when it leaves the range of the result.
  const std::vector<int>& shape = plainWeightShapes.at(0);
  // Checking after each factor keeps the running product within int range, so the next
  // multiplication by an int cannot overflow 64 bits. A shape of 65536 x 65536 gives 4294967296
  // and is refused. Since the check is made at every step, a later size of 0 does not rescue a
  // product that has already grown too large.
  int64_t res = 1;
  for (int size : shape) {
    res *= size;
    if (res > std::numeric_limits<int>::max() || res < std::numeric_limits<int>::min())
      throw std::runtime_error("Node " + getStringId() + ": the constant's shape " +
                               PrintUtils::toString(shape, false, true) + " has more than " +
                               std::to_string(std::numeric_limits<int>::max()) + " elements");
  }
  return static_cast<int>(res);
}

void ElementwiseBroadcastingUnaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const std::vector<int>& w = plainWeightShapes.at(0);
  const PlainShape& s = inputShapes.at(0);
  const bool fixedBatchSize = getTensorCircuitConfig().fixedBatchSize;
  // With a dynamic batch, the constant must not touch dim 0. Against an input of order 2 whose
  // last size is 8, constants of shape [8] and [1, 8] pass, whereas [4, 8] fails the second check
  // and [1, 1, 8] fails the first.
  if (!fixedBatchSize) {
    const int order = s.getOrder();
    if (order < static_cast<int>(w.size()))
      throw std::runtime_error(
          unaryShapeErrorStart(s, w) +
          "Since dimensions are added at the beginning of a shape with too few dimensions, "
          "and since the batch dimension must stay at location 0, the order of the weight's "
          "shape cannot be bigger than that of the input");
    if (order == static_cast<int>(w.size()) && w.at(0) != 1)
      throw std::runtime_error(
          unaryShapeErrorStart(s, w) +
          "The given input and weight have shapes of the same order, but dimension 0 of the "
          "weight (the batch dimension) must be of size 1 in order to be duplicated against "
          "the batch dimension of the input");
  }
  std::vector<int> sizes = DoubleTensorOperators::calcMatBroadcastingOutputShape(
      s.getShapeWithNonDegenerateBatchSize(), w, false);
  if (!fixedBatchSize)
    sizes[0] = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  outputShape = s.copyWithNewDimSizes(sizes);
}

std::vector<int> ElementwiseBroadcastingUnaryNode::getDimsDuplicated() const
{
  return binaryOpInfo.dimsToDuplicateStable;
}

bool ElementwiseBroadcastingUnaryNode::requiresClear() const
{
  // Unknown slots matter here only in dims that will be duplicated; elsewhere they do not trigger
  // a clear. Both stepInitHe and prepareInput ask this question, and they must get the same
  // answer, because the constant's chain index allows for the clear that the forward pass
  // performs.
  const TTShape& shape = inputNodes.at(0)->getOutputMetadata().ttShape;
  for (int d : getDimsDuplicated())
    if (shape.getDim(d).getAreUnusedSlotsUnknown())
      return true;
  return false;
}

BinaryOpInfo ElementwiseBroadcastingUnaryNode::deduceInfo() const
{
  const HeTensorMetadata& p = inputNodes.at(0)->getOutputMetadata();
  const std::vector<int>& w = plainWeightShapes.at(0);
  // The constant starts from a trivial mapping over as many packed dims as the input has, and
  // borrows the tile sizes and interleaving of the input but not its original sizes. The deduction
  // then reconciles this provisional layout with the input's real mapping, so the final layout of
  // the constant is the one in the returned info, not the one built here.
  const TensorDimensionMapping m = TensorDimensionMapping::createTrivial(
      static_cast<int>(w.size()), p.ttShape.getNumDims());
  const TTShape t = p.ttShape.getIncompleteTileSizesAndInterleaved();
  const TTShape c = m.buildSimpleTtShape(PlainShape(w, std::nullopt), t, false);
  return BinaryBroadcastingUtils::deduceElementWiseInfo(
      p.mapping, m, p.ttShape, c, getTensorCircuitConfig().fixedBatchSize);
}

void ElementwiseBroadcastingUnaryNode::stepInitHe()
{
  TcNode::stepInitHe();
  binaryOpInfo = deduceInfo();
  weightMetadata.resize(1);
  HeTensorMetadata& md = weightMetadata[0];
  // Multiplying values also multiplies their scales, so the constant supplies the ratio: an input
  // scale of 1000 and an output scale of 2000000 give a constant scale of 2000. Add and Sub need
  // both operands at the same scale, so there the constant takes the input's.
  const bool isMul = getType() == MUL_UNARY_NODE;
  md.scaleFactor = isMul ? outputMetadata.scaleFactor / getInputScaleFactor(0)
                         : getInputScaleFactor(0);
  md.mapping = binaryOpInfo.newOtherMapping;
  md.ttShape = binaryOpInfo.newOtherTtShape;
  // The constant should meet the input at the level it has when the operation runs. Clearing the
  // input uses up one level, so an input at chain index 7 that needs a clear is matched from index
  // 6, before the final adjustment for the kind of operation.
  md.chainIndex = inputNodes.at(0)->getOutputMetadata().chainIndex;
  if (requiresClear())
    --md.chainIndex;
  md.chainIndex = getAdjustedWeightCi(md.chainIndex, isMul);
  // Must follow the assignments above, since encoding reads the scale, mapping, tile shape and
  // chain index from weightMetadata.
  encryptWeights();
  outputMetadata.mapping = binaryOpInfo.outputMapping;
}

void ElementwiseBroadcastingUnaryNode::encryptWeights()
{
  const HeTensorMetadata& md = weightMetadata.at(0);
  const DoubleTensor& constant = plainWeights.at(0);
  heWeights.assign(1, nullptr);
  // Work on a copy: the plain passes keep using plainWeights in its unscaled, original form.
  DoubleTensor vals = constant;
  // A size-1 dim of the constant that the layout shares with a larger dim of
  // the input (the batch dim without a fixed batch size) is expanded here, so
  // that the encoded constant has the sizes its tile shape declares.
  std::vector<int> target = unaryTargetSizes(md.mapping, md.ttShape);
  if (vals.order() < static_cast<int>(target.size()))
    vals.changeOrder(static_cast<int>(target.size()));
  if (vals.getShape() != target) {
    // Adding zeros of the target shape is what does the expansion. A constant of shape [1, 8] with
    // target [16, 8] becomes 16 equal rows.
    DoubleTensor zeros;
    zeros.init(target, 0.0);
    DoubleTensor expanded;
    DoubleTensorOperators::broadcastingAdd(vals, zeros, expanded);
    vals = std::move(expanded);
  }
  if (!getHeContext().getTraits().isDebugEmpty())
    vals.multiplyScalar(md.scaleFactor);
  // The reordering comes after the expansion because the target sizes are listed in original dim
  // order.
  md.mapping.convertTensorFromOrigToPacked(vals, md.ttShape);
  encodeOrEncryptWeight(0, vals, md.ttShape, md.chainIndex);
}

std::shared_ptr<CTileTensor> ElementwiseBroadcastingUnaryNode::prepareInput(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  // The copy keeps the caller's tensor unchanged while the forward passes modify the result in
  // place. Clearing has to precede duplication, otherwise unknown slot contents would be
  // duplicated along with the data.
  auto r = std::make_shared<CTileTensor>(*inputs.at(0));
  if (requiresClear())
    r->clearUnknowns();
  for (int d : getDimsDuplicated())
    r->duplicateOverDim(d);
  return r;
}

// ----- Add -----

std::shared_ptr<TcNode> AddUnaryNode::cloneWithoutWeights() const
{
  return std::make_shared<AddUnaryNode>(*this);
}

DoubleTensor AddUnaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("AddUnaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingAdd(inputs.at(0), plainWeights.at(0), res);
  return res;
}

std::vector<DoubleTensor> AddUnaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("AddUnaryNode::tcComputeBackwardPlain");
  // A sum passes its gradient on unchanged to both operands, so each gets the output gradient
  // summed over the dims along which it was stretched. For an output gradient of shape [2, 3] and
  // a constant of shape [3], each of the 3 entries adds up 2 rows.
  DoubleTensor gradient(outputGradient);
  DoubleTensorOperators::reduceSumToShape(gradient, plainGradients.at(0).getShape());
  if (getVerbosity() > 3)
    std::cout << "   Gradient update" << std::endl
              << gradient.toString(VERBOSITY_REGULAR) << std::endl;
  updatePlainGradient(0, gradient);
  always_assert(inputs.size() == 1);
  DoubleTensor inputGradient(outputGradient);
  DoubleTensorOperators::reduceSumToShape(inputGradient, inputs[0].getShape());
  return {inputGradient};
}

std::shared_ptr<CTileTensor> AddUnaryNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("ElementwiseBroadcastingUnaryNode::forwardHe");
  std::shared_ptr<CTileTensor> r = prepareInput(inputs);
  const std::shared_ptr<TileTensor>& w = heWeights.at(0);
  // The constant is woken just for the operation that reads it and put back to sleep afterwards;
  // the other HE passes that use it keep the same pairing.
  wakeupWeights(w);
  r->addTileTensorRaw(*w);
  sleepWeights(w);
  return r;
}

void AddUnaryNode::backwardHe(const CTileTensor& outputGradient,
                              const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard guard("AddUnaryNode::backwardHe");
  const HeTensorMetadata& md = weightMetadata.at(0);
  // The output gradient is reused for the constant and the input without any rescaling, which is
  // correct only if all three scales are equal.
  if (getInputScaleFactor(0) != getOutputScaleFactor())
    always_assert_fail("getInputScaleFactor() == getOutputScaleFactor()", __FILE__, __LINE__,
                       __func__);
  always_assert(md.scaleFactor == getOutputScaleFactor());
  const std::vector<int> sourceSizes = outputMetadata.ttShape.getOriginalSizes(false);
  CTileTensor gradient(outputGradient);
  TensorCircuitUtils::reduceSumToShape(gradient, gradients.at(0)->getShape(), sourceSizes);
  if (isExtraVerbose())
    printUnaryGradientUpdate(gradient, md);
  updateGradient(0, gradient);
  always_assert(inputs.size() == 1);
  auto inputGradient = std::make_shared<CTileTensor>(outputGradient);
  TensorCircuitUtils::reduceSumToShape(*inputGradient, inputs[0]->getShape(), sourceSizes);
  inputGradients.push_back(inputGradient);
}

// ----- Sub -----

std::shared_ptr<TcNode> SubUnaryNode::cloneWithoutWeights() const
{
  return std::make_shared<SubUnaryNode>(*this);
}

DoubleTensor SubUnaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("SubUnaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  if (isWeightFirst)
    DoubleTensorOperators::broadcastingSub(plainWeights.at(0), inputs.at(0), res);
  else
    DoubleTensorOperators::broadcastingSub(inputs.at(0), plainWeights.at(0), res);
  return res;
}

std::shared_ptr<CTileTensor> SubUnaryNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("SubUnaryNode::forwardHe");
  std::shared_ptr<CTileTensor> r = prepareInput(inputs);
  const std::shared_ptr<TileTensor>& w = heWeights.at(0);
  wakeupWeights(w);
  // The result already holds the input, so constant - input is formed as -input + constant. With
  // input 3 and constant 10 this gives -3 + 10 = 7; the other branch gives 3 - 10 = -7.
  if (isWeightFirst) {
    r->negate();
    r->addTileTensorRaw(*w);
  } else {
    r->subTileTensorRaw(*w);
  }
  sleepWeights(w);
  return r;
}

// ----- Mul -----

std::shared_ptr<TcNode> MulUnaryNode::cloneWithoutWeights() const
{
  return std::make_shared<MulUnaryNode>(*this);
}

ScaleInfo MulUnaryNode::getScaleInfo() const
{
  ScaleInfo info;
  // The output scale may differ from the input scale because stepInitHe lets the constant's scale
  // absorb the ratio.
  info.validatesScaleChange = true;
  return info;
}

DoubleTensor MulUnaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MulUnaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMul(inputs.at(0), plainWeights.at(0), res);
  return res;
}

std::vector<DoubleTensor> MulUnaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MulUnaryNode::tcComputeBackwardPlain");
  // By the product rule each operand's gradient is the output gradient times the other operand,
  // summed to its own shape. With input 2, constant 5 and output gradient 3, the input receives 15
  // and the constant 6.
  const DoubleTensor& c = plainWeights.at(0);
  std::vector<DoubleTensor> res(inputs.size());
  DoubleTensorOperators::broadcastingMul(c, outputGradient, res.at(0));
  DoubleTensorOperators::reduceSumToShape(res[0], inputs.at(0).getShape());
  DoubleTensor gradient;
  DoubleTensorOperators::broadcastingMul(inputs.at(0), outputGradient, gradient);
  DoubleTensorOperators::reduceSumToShape(gradient, plainGradients.at(0).getShape());
  if (getVerbosity() > 3)
    std::cout << "   Gradient update" << std::endl
              << gradient.toString(VERBOSITY_REGULAR) << std::endl;
  updatePlainGradient(0, gradient);
  return res;
}

std::shared_ptr<CTileTensor> MulUnaryNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("MulUnaryNode::forwardHe");
  std::shared_ptr<CTileTensor> r = prepareInput(inputs);
  const std::shared_ptr<TileTensor>& w = heWeights.at(0);
  wakeupWeights(w);
  // The product carries the input scale times the constant's scale, which is the output scale by
  // the choice made in stepInitHe, so no correction follows.
  r->multiplyTileTensor(*w);
  sleepWeights(w);
  return r;
}

void MulUnaryNode::backwardHe(const CTileTensor& outputGradient,
                              const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard guard("MulUnaryNode::backwardHe");
  always_assert(inputs.size() == 1);
  const HeTensorMetadata& md = weightMetadata.at(0);
  const double s = getOutputScaleFactor();
  const double si = getInputScaleFactor(0);
  // The raw product carries scale s x si, and the factor below brings it to the constant's scale.
  // With s = 2000, si = 100 and a constant scale of 20, the product is at 200000 and the factor 20
  // / 200000 leaves 20.
  CTileTensor gradient(outputGradient);
  gradient.multiply(*inputs[0]);
  TensorCircuitUtils::reduceSumToShape(gradient, gradients.at(0)->getShape(), {});
  gradient.multiplyScalar(md.scaleFactor / (s * si));
  if (isExtraVerbose())
    printUnaryGradientUpdate(gradient, md);
  updateGradient(0, gradient);
  // The same correction applies towards the input: the constant's scale times s is divided out and
  // si put in. With the numbers above, 20 x 2000 = 40000, and the factor 100 / 40000 leaves 100.
  auto inputGradient = std::make_shared<CTileTensor>(outputGradient);
  const std::shared_ptr<TileTensor>& w = heWeights.at(0);
  wakeupWeights(w);
  inputGradient->multiplyTileTensor(*w);
  sleepWeights(w);
  TensorCircuitUtils::reduceSumToShape(*inputGradient, inputs[0]->getShape(), {});
  inputGradient->multiplyScalar(si / (md.scaleFactor * s));
  inputGradients.push_back(inputGradient);
}

} // namespace kestrova
