/*
 * Multiplies one input by a constant weight, in plain and under HE, and derives the gradients of
 * both. The shape check runs first; stepInitHe then fixes the weight's chain index and scale and
 * prepares heWeights, which forwardHe and backwardHe read. matMulMethod selects the road: it
 * affects the weight's level, picks the branch of forwardHe and decides whether encrypted
 * gradients can be computed. stepInitHe forecasts the levels that forwardHe spends before the
 * product on clearing, merging and bootstrapping, so the two must change together. binaryOpInfo
 * has to be filled before the HE initialisation, as it supplies the output mapping and the dims to
 * duplicate.
 */
#include "ai/tc/nodes/MatMulUnaryNode.h"

#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensorOperators.h"
#include "math/MatrixEvaluator.h"
#include "math/TTRemapOps.h"
#include "math/TileTensor.h"

namespace kestrova {

namespace {

/// A copy of t with its last two dims swapped.
DoubleTensor matMulUnaryTransposed(const DoubleTensor& t)
{
  DoubleTensor res(t);
  res.transpose(res.order() - 1, res.order() - 2);
  return res;
}

/// Whether the mode multiplies by the transformer packing.
bool matMulUnaryTransformerMode(const std::string& mode)
{
  return mode == ModelMode::TRANSFORMER_MODE || mode == ModelMode::CUSTOM_GENERATION_MODE;
}

/// Whether he holds nothing secret to protect: the mockup and tracking
/// backends and the dry-run context (the contexts on which an encoded
/// weight may be multiplied in the clear).
bool matMulUnarySimulatedContext(const HeContext& he)
{
  return he.getTraits().isMockup() || he.getTraits().isDebugEmpty();
}

/// Prints a verbose info line of t.
void matMulUnaryInfo(const CTileTensor& t, const std::string& title)
{
  t.printInfo(title, std::cout);
}

} // namespace

MatMulUnaryNode::MatMulUnaryNode() : TcNode({"weights"}) {}

MatMulUnaryNode::~MatMulUnaryNode() = default;

std::streamoff MatMulUnaryNode::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  // The record of binaryOpInfo is checked before anything is written.
  std::ostringstream info;
  binaryOpInfo.save(info);
  TcNode::save(out);
  // The order of these fields is the record format: load reads them back in the same sequence, so
  // a field added or moved here must be added or moved there too.
  BinIoUtils::writeBool(out, weightIsLeft);
  BinIoUtils::writeDouble(out, weightsMultiplier);
  const std::string bytes = info.str();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  BinIoUtils::writeInt32(out, matMulMethod);
  // The size is the difference of two stream positions, so out must be able to report its
  // position.
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff MatMulUnaryNode::load(std::istream& in)
{
  // Works in two stages: this reader fills local values and returns a second function that assigns
  // the members. An exception from a read or from the method check therefore comes before any of
  // the four fields changes.
  return loadWithOwnFields(in, [this](std::istream& s) {
    const bool left = BinIoUtils::readBool(s);
    const double multiplier = BinIoUtils::readDouble(s);
    // Held by shared_ptr because the returned std::function must be copyable and its lambda is not
    // mutable: a BinaryOpInfo captured by value would be const and could not be moved from. The
    // assignment moves the content out, so the function is good for one run.
    auto info = std::make_shared<BinaryOpInfo>();
    info->load(s);
    const int32_t method = BinIoUtils::readInt32(s);
    // Checked before the cast because forwardHe's switch has no default: a value such as 3 would
    // match no case and the preprocessed input would be returned as if it were the product.
    if (method < MULTIPLY_AND_SUM || method > DIAGONALIZED_MAT_MAT)
      throw std::runtime_error("Matrix_Multiplication_Unary record: unknown matMulMethod " +
                               std::to_string(method) + ", expected 0 to 2");
    return std::function<void()>([this, left, multiplier, info, method] {
      weightIsLeft = left;
      weightsMultiplier = multiplier;
      binaryOpInfo = std::move(*info);
      matMulMethod = static_cast<MatMulMethod>(method);
    });
  });
}

std::shared_ptr<TcNode> MatMulUnaryNode::cloneWithoutWeights() const
{
  return std::make_shared<MatMulUnaryNode>(*this);
}

int MatMulUnaryNode::getNumParameters() const
{
  // The shape may come from a saved record: the product is formed in 64 bits
  // and refused when it leaves the range of the result.
  const std::vector<int>& shape = plainWeightShapes.at(0);
  int64_t res = 1;
  for (int size : shape) {
    res *= size;
    // Testing after each factor keeps res within the int range before the next multiplication, so
    // the 64-bit product cannot overflow. For [65536, 65536] the second step gives 4294967296,
    // above 2147483647, and throws. A later size of 0 does not rescue such a shape, since the test
    // has already failed by then.
    if (res > std::numeric_limits<int>::max() || res < std::numeric_limits<int>::min())
      throw std::runtime_error("Node " + getStringId() + ": the weight's shape " +
                               PrintUtils::toString(shape, false, true) + " has more than " +
                               std::to_string(std::numeric_limits<int>::max()) + " elements");
  }
  return static_cast<int>(res);
}

void MatMulUnaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const std::vector<int>& otherShape = plainWeightShapes.at(0);
  always_assert(otherShape.size() > 1);
  const PlainShape& s = inputShapes.at(0);
  const bool fixedBatchSize = getTensorCircuitConfig().fixedBatchSize;
  // An input [batch, 4] passes with a right-hand weight [4, 5] and gives [batch, 5]. With a
  // left-hand weight the same input is refused, because its dim 0, the batch, would be the matrix
  // dim that is summed over. An input [batch, 4] with a weight [2, 4, 5] is refused as well:
  // padding the input to order 3 would move the batch to dim 1.
  if (!fixedBatchSize) {
    const std::string start = "NN cannot matrix-multiply a tensor of shape " +
                              s.toString(VERBOSITY_REGULAR) + " and a weight of shape " +
                              PrintUtils::toString(otherShape, false, false) +
                              " with broadcasting. The batch dimension must not be manipulated. ";
    const int order = s.getOrder();
    if (order < 2)
      throw std::runtime_error(
          start +
          "Since dimensions are added at the beginning of a shape with too few dimensions, "
          "both tensors must be at least 2D to avoid involving the batch dimension in the "
          "matrix multiplication");
    if (order < static_cast<int>(otherShape.size()))
      throw std::runtime_error(
          start +
          "Since dimensions are added at the beginning of a shape with too few dimensions, "
          "and since the batch dimension must stay at location 0, the order of the weight's "
          "shape cannot be bigger than that of the input");
    if (weightIsLeft && order < 3)
      throw std::runtime_error(
          start +
          "When the weight tensor is the left tensor of the multiplication, the input must be "
          "at least 3D to avoid involving the batch dimension of the input in the matrix "
          "multiplication");
  }
  const std::vector<int> x = s.getShapeWithNonDegenerateBatchSize();
  // The operand order decides which sizes must agree. A left-hand weight [3, 4] with an input
  // [batch, 4, 5] gives [batch, 3, 5].
  std::vector<int> sizes =
      weightIsLeft ? DoubleTensorOperators::calcMatBroadcastingOutputShape(otherShape, x, true)
                   : DoubleTensorOperators::calcMatBroadcastingOutputShape(x, otherShape, true);
  if (!fixedBatchSize)
    sizes[0] = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  outputShape = s.copyWithNewDimSizes(sizes);
}

std::vector<int> MatMulUnaryNode::getDimsDuplicated() const
{
  return binaryOpInfo.dimsToDuplicateStable;
}

int MatMulUnaryNode::getDimSummedOver() const { return binaryOpInfo.getDimSummedOver(); }

bool MatMulUnaryNode::requiresClear() const
{
  // Reads the producer's announced tile shape, not the ciphertext at hand, so stepInitHe and
  // forwardHe get the same answer: the first reserves a level for the clearing and the second
  // performs it.
  const TTShape& shape = inputNodes.at(0)->getOutputMetadata().ttShape;
  for (int d : getDimsDuplicated())
    if (shape.getDim(d).getAreUnusedSlotsUnknown())
      return true;
  return false;
}

ScaleInfo MatMulUnaryNode::getScaleInfo() const
{
  ScaleInfo info;
  info.validatesScaleChange = true;
  return info;
}

int MatMulUnaryNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.size() == 1);
  return BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(
      inputShapes[0].getShapeWithNonDegenerateBatchSize(), plainWeightShapes.at(0));
}

void MatMulUnaryNode::stepInitHe()
{
  TcNode::stepInitHe();
  const HeContext& he = getHeContext();
  // The clear road of an encoded weight is refused where it cannot run,
  // before anything of the weight is prepared.
  if (matMulMethod == DIAGONALIZED_MAT_MAT && !isEncryptedParameters() &&
      !matMulUnarySimulatedContext(he))
    throw std::invalid_argument(
        "TensorCircuitUtils::matrixMultiplication: a plaintext right operand "
        "would need the encrypted left operand decrypted, which only a "
        "simulated context allows; encrypt the right operand instead");
  outputMetadata.mapping = binaryOpInfo.outputMapping;
  const HeTensorMetadata& in = inputNodes.at(0)->getOutputMetadata();
  const int c = in.chainIndex;
  int chainIndex;
  // Repeats the decision forwardHe takes for a general mapping: at chain index 4 or below the
  // input is bootstrapped, and one level goes on merging and clearing. If bootstrapping led to
  // chain index 12, an input at 3 would put the weight at 11, while an input at 7 puts it at 6.
  // The threshold 4 must stay equal in both places.
  if (matMulMethod == DIAGONALIZED_MAT_VEC && he.getAutomaticBootstrapping() &&
      in.mapping.getIsGeneral())
    chainIndex = (c <= 4 ? he.getChainIndexAfterBootstrapping() : c) - 1;
  else
    chainIndex = getAdjustedWeightCi(requiresClear() ? c - 1 : c, true);
  // Only the chain index and the scale are set; the layout that the packing step stored in an
  // existing entry is kept. Both must be set before encryptWeights, which prepares the weight from
  // this metadata.
  weightMetadata.resize(1);
  weightMetadata[0].chainIndex = chainIndex;
  // With multiplier 1, output scale 8 and input scale 2 the weight is held at scale 4, and 2 x 4
  // gives the output scale 8.
  weightMetadata[0].scaleFactor =
      weightsMultiplier * getOutputScaleFactor() / getInputScaleFactor(0);
  encryptWeights();
}

DoubleTensor MatMulUnaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MatMulUnaryNode::tcComputeForwardPlain");
  const DoubleTensor& w = plainWeights.at(0);
  const DoubleTensor& x = inputs.at(0);
  DoubleTensor res;
  if (weightIsLeft)
    DoubleTensorOperators::broadcastingMatMul(w, x, res);
  else
    DoubleTensorOperators::broadcastingMatMul(x, w, res);
  return res;
}

std::vector<DoubleTensor> MatMulUnaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MatMulUnaryNode::tcComputeBackwardPlain");
  const DoubleTensor& g = outputGradient;
  const DoubleTensor xt = matMulUnaryTransposed(inputs.at(0));
  DoubleTensor dw;
  // For W x X the weight's gradient is G x X^T, for X x W it is X^T x G. The input's gradient
  // below follows the same pattern, W^T x G or G x W^T.
  if (weightIsLeft)
    DoubleTensorOperators::broadcastingMatMul(g, xt, dw);
  else
    DoubleTensorOperators::broadcastingMatMul(xt, g, dw);
  // A weight of lower order than the input is shared by the whole batch, so its gradient is summed
  // over it. With W [3, 4], X [2, 4, 5] and G [2, 3, 5], G x X^T is [2, 3, 4] and becomes [3, 4].
  DoubleTensorOperators::reduceSumToShape(dw, plainGradients.at(0).getShape());
  updatePlainGradient(0, dw);
  if (getVerbosity() > 3) {
    std::cout << "   Gradient update" << std::endl;
    TensorCircuitUtils::printTensor(dw);
    std::cout << std::endl;
  }
  const DoubleTensor wt = matMulUnaryTransposed(plainWeights.at(0));
  std::vector<DoubleTensor> res(1);
  if (weightIsLeft)
    DoubleTensorOperators::broadcastingMatMul(wt, g, res[0]);
  else
    DoubleTensorOperators::broadcastingMatMul(g, wt, res[0]);
  DoubleTensorOperators::reduceSumToShape(res[0], inputs[0].getShape());
  return res;
}

std::shared_ptr<CTileTensor> MatMulUnaryNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("MatMulUnaryNode::forwardHe");
  const bool verbose = isVerbose();
  // Works on a copy: the steps below change the tile tensor in place, while the input is const and
  // shared.
  auto t = std::make_shared<CTileTensor>(*inputs.at(0));
  {
    TimerSectionGuard preprocessing("preprocessing");
    // Clearing has to precede duplication, which would otherwise spread the unknown slots into the
    // copies.
    if (requiresClear())
      t->clearUnknowns();
    for (int d : getDimsDuplicated())
      t->duplicateOverDim(d);
    TensorCircuitUtils::bootstrapIfNeededInPlace(*t, 1, false);
  }
  const std::shared_ptr<TileTensor>& w = heWeights.at(0);
  // Paired with sleepWeights after the switch, so each case must leave by break; a return inside
  // one would skip that call.
  wakeupWeights(w);
  const TensorDimensionMapping& inMapping = inputNodes.at(0)->getOutputMetadata().mapping;
  switch (matMulMethod) {
  case MULTIPLY_AND_SUM:
    if (verbose)
      std::cout << "   Matrix multiplication with weights using MULTIPLY_AND_SUM" << std::endl;
    w->multiplyAndSumTo(*t, binaryOpInfo.dimsToSumOver);
    break;
  case DIAGONALIZED_MAT_MAT:
    if (verbose)
      std::cout << "   Matrix multiplication with weights using DIAGONALIZED_MAT_MAT"
                << std::endl;
    t = TensorCircuitUtils::matrixMultiplication(*t, inMapping, *w, inMapping);
    break;
  case DIAGONALIZED_MAT_VEC: {
    const HeContext& he = getHeContext();
    const bool transformer = matMulUnaryTransformerMode(getMode());
    const TransformerComplexPackedMode complexMode =
        kestrovaInternalFlags().transformerComplexPackedMode();
    if (inMapping.getIsGeneral()) {
      if (verbose)
        std::cout << "       Preprocessing: merging dimensions of input" << std::endl;
      // Bootstraps before the merge, on the same threshold from which stepInitHe derived the
      // weight's chain index.
      if (t->getChainIndex() <= 4 && he.getAutomaticBootstrapping())
        t->bootstrap();
      TTRemapOps::mergeLogicalDimensions(*t, 2, 0);
      // After the merge of dims 2 and 0, dim 2 is to be filled with copies, so what the merge left
      // unknown is zeroed first.
      t->clearUnknowns();
      t->duplicateOverDim(2);
      if (verbose)
        matMulUnaryInfo(*t, "         after merge");
      // The two complex packing modes act on opposite sides of the product: this one packs dim 0
      // of the input, the dim the product sums over, while the other unpacks the result after it.
      if (transformer && complexMode == TRANSFORMER_COMPLEX_PACKED_MODE_COMMON_DIM) {
        TTRemapOps::compressDimensionByComplexPacking(*t, 0, true);
        if (verbose)
          matMulUnaryInfo(*t, "         after complex pack");
      }
    }
    if (verbose)
      std::cout << "   Matrix multiplication with weights using DIAGONALIZED_MAT_VEC"
                << std::endl;
    auto r = std::make_shared<CTileTensor>(t->getMatrixMultiplication(*w, 0));
    // The summed dim is dropped and the remaining dims move down by one. The indices used on r
    // from here on are therefore one lower than in the product: its dim 1 is now dim 0.
    r->removeDim(0);
    if (transformer && complexMode == TRANSFORMER_COMPLEX_PACKED_MODE_OTHER_DIM) {
      always_assert(r->getShape().getComplexPackedDim() == 0);
      if (verbose) {
        std::cout << "       Postprocessing: unpacking complex packed dimension" << std::endl;
        matMulUnaryInfo(*r, "         before unpacking");
      }
      TTRemapOps::uncompressComplexPackedDimension(*r, 0, false);
      if (verbose)
        matMulUnaryInfo(*r, "         after unpacking");
    }
    // A fourth weight dim with more than one element reaches the result as dim 2, once dim 0 is
    // gone, and is merged with dim 0. With original size 1 there is nothing to merge, and an input
    // with a general mapping had its dims merged before the product.
    if (transformer && w->getShape().getNumDims() > 3 &&
        w->getShape().getDim(3).getOriginalSize() > 1 && !inMapping.getIsGeneral()) {
      if (verbose) {
        std::cout << "       Postprocessing: merging dimensions of output" << std::endl;
        matMulUnaryInfo(*r, "         Before merge");
      }
      TTRemapOps::mergeLogicalDimensions(*r, 2, 0);
    }
    t = r;
    break;
  }
  }
  sleepWeights(w);
  return t;
}

CTileTensor MatMulUnaryNode::gradientInWeightRows(const CTileTensor& outputGradient,
                                                  const TTDim& weightRows)
{
  const TTDim& rows = outputGradient.getShape().getDim(0);
  CTileTensor g = outputGradient;
  // Only a gradient duplicated over rows that the weight really distinguishes needs adapting. If
  // the weight's rows are duplicated too, the gradient is returned as it came.
  if (!rows.isFullyDuplicated() || weightRows.isFullyDuplicated())
    return g;
  // The output's rows are the weight's rows. A reduction over them hands back
  // its gradient duplicated over the whole tile: every copy is that row's
  // gradient, so the copies are taken as used slots, and those past the
  // weight's rows as unknown ones. The products below pair them with the
  // weight's unused rows, which hold zeros, so they add nothing; only when
  // the weight's unused rows are themselves unknown are they zeroed here.
  if (rows.getTileSize() != weightRows.getOriginalSize())
    g.reinterpretOriginalSize(0, rows.getTileSize());
  g.reinterpretOriginalSize(0, weightRows.getOriginalSize());
  if (weightRows.getAreUnusedSlotsUnknown())
    g.clearUnknowns();
  return g;
}

bool MatMulUnaryNode::needsBootstrapForBackward(const CTileTensor& t)
{
  // From an operand to the weight update: the transposition (one level), the
  // diagonal product (three), the scaling and the clearing of the weight
  // gradient's reduction (one each), the update's step (one). The weight
  // update bootstraps on a bootstrapping context whatever its automatic
  // bootstrapping flag; the operands that lead to it do the same.
  const int depth = 7;
  const HeContext& he = t.getHeContext();
  // If the minimum chain index for bootstrapping were 3, the limit would be 10: a tile tensor at 9
  // is bootstrapped, one at 10 is not. On a context that cannot bootstrap the answer is false, and
  // the operands must arrive with enough levels.
  return he.getBootstrappable() &&
         t.getChainIndex() < he.getMinChainIndexForBootstrapping() + depth;
}

void MatMulUnaryNode::backwardHe(const CTileTensor& outputGradient,
                                 const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                 std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard guard("MatMulUnaryNode::backwardHe");
  always_assert(matMulMethod == DIAGONALIZED_MAT_MAT);
  always_assert(inputs.size() == 1);
  const HeContext& he = getHeContext();
  // The cast to a reference enforces the encrypted weight: for an encoded one it throws
  // std::bad_cast before any gradient is computed.
  const auto& w = dynamic_cast<const CTileTensor&>(*heWeights.at(0));
  CTileTensor g = gradientInWeightRows(outputGradient, w.getShape().getDim(0));
  if (needsBootstrapForBackward(g))
    g.bootstrap();
  std::shared_ptr<const CTileTensor> x = inputs[0];
  if (needsBootstrapForBackward(*x)) {
    // The input is const and shared, so a copy is bootstrapped and x is pointed at it. The
    // original still supplies the target shape for the input's gradient further down.
    auto bootstrapped = std::make_shared<CTileTensor>(*x);
    bootstrapped->bootstrap();
    x = bootstrapped;
  }
  MatrixEvaluator evaluator(he, x->getShape().getTileSizes(), true);
  CTileTensor xt(he);
  evaluator.transpose(*x, xt);
  CTileTensor dw(he);
  // A mismatch is accepted only if the gradient is the same along the whole common dim. It can
  // then be taken out of the sum: with gradient 2 and xt entries 1, 3, 5, the product 2 + 6 + 10
  // equals 2 x 9. So xt is summed and multiplied slot-wise, without the diagonal product.
  if (g.getShape().getDim(1) != xt.getShape().getDim(0)) {
    always_assert(g.getShape().getDim(1).isFullyDuplicated());
    xt.sumOverDim(0);
    dw = xt;
    dw.multiply(g);
  } else {
    evaluator.mult(g, xt, dw);
  }
  // The scaling mask also zeroes the rows past the weight's, which hold
  // copies when the gradient came duplicated over them: the weight's unused
  // slots stay zero. Scaling first spares reduceSumToShape a mask of its own.
  const double weightScale = weightMetadata.at(0).scaleFactor;
  const double outScale = getOutputScaleFactor();
  const double inScale = getInputScaleFactor(0);
  // The product carries output scale times input scale and is brought to the weight's scale. With
  // weight scale 4, output scale 8 and input scale 2, a true 1 is held as 16, and the factor 4 /
  // 16 turns it into 4.
  dw.multiplyScalar(weightScale / (outScale * inScale));
  TensorCircuitUtils::reduceSumToShape(dw, gradients.at(0)->getShape(), {});
  if (isExtraVerbose()) {
    std::cout << "   Gradient update" << std::endl;
    TensorCircuitUtils::printTensor(TensorCircuitUtils::extractLogicalTensor(
        dw, weightMetadata[0].mapping, weightMetadata[0].scaleFactor));
    std::cout << std::endl;
  }
  updateGradient(0, dw);
  CTileTensor wt(he);
  evaluator.transpose(w, wt);
  auto dx = std::make_shared<CTileTensor>(he);
  evaluator.mult(wt, g, *dx);
  TensorCircuitUtils::reduceSumToShape(*dx, inputs[0]->getShape(), {});
  // Here the product carries weight scale times output scale. With the same numbers a true 1 is
  // held as 32, and the factor 2 / 32 brings it to the input scale 2.
  dx->multiplyScalar(inScale / (outScale * weightScale));
  // Appends instead of assigning by index as MatMulBinaryNode::backwardHe does, so the gradient
  // lands at index 0 only if the caller's vector arrives empty.
  inputGradients.push_back(dx);
}

} // namespace kestrova
