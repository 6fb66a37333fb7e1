#include "ai/TensorCircuitUtils.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/DoubleTensorOperators.h"
#include "math/MatrixEvaluator.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

namespace {

const char* const BOOTSTRAP_TITLE = "   Preprocess: bootstrapping";

// Whether he holds nothing secret to protect: the mockup and tracking
// backends and the dry-run context.
bool isSimulatedContext(const HeContext& he)
{
  return he.getTraits().isMockup() || he.getTraits().isDebugEmpty();
}

} // namespace

void TensorCircuitUtils::prepareAddedNode(TcNode& node)
{
  node.stepValidateAndInitPlainInfo();
  node.resetOutputCache();
  node.setInputScaleFactors(std::vector<double>(node.getInputNodes().size(), 1.0));
}

DoubleTensor TensorCircuitUtils::extractLogicalTensor(
    const TileTensor& tt,
    const TensorDimensionMapping& mapping,
    double scale)
{
  DoubleTensor res;
  if (tt.isEncrypted()) {
    const auto& c = dynamic_cast<const CTileTensor&>(tt);
    TTEncoder enc(c.getHeContext(), NONE);
    res = enc.decryptDecodeDouble(c);
  } else {
    const auto& p = dynamic_cast<const PTileTensor&>(tt);
    TTEncoder enc(p.getHeContext(), NONE);
    res = enc.decodeDouble(p);
  }
  if (scale != 1.0)
    res.multiplyScalar(1.0 / scale);
  if (mapping.getOrigOrder() > 0)
    mapping.convertTensorFromPackedToOrig(res);
  return res;
}

std::shared_ptr<CTileTensor> TensorCircuitUtils::packLogicalTensor(
    const HeContext& he,
    const DoubleTensor& logical,
    const TTShape& shape,
    const TensorDimensionMapping& mapping,
    int chainIndex)
{
  DoubleTensor packed(logical);
  mapping.convertTensorFromOrigToPacked(packed, shape);
  TTEncoder enc(he, NONE);
  auto res = std::make_shared<CTileTensor>(he);
  enc.encodeEncrypt(*res, shape, packed, chainIndex);
  return res;
}

bool TensorCircuitUtils::isBootstrapNeeded(const CTileTensor& t, int depth)
{
  const HeContext& he = t.getHeContext();
  if (!he.getAutomaticBootstrapping())
    return false;
  const int ci = t.getChainIndex();
  const int minCi = he.getMinChainIndexForBootstrapping();
  if (ci >= depth + minCi)
    return false;
  if (ci < minCi)
    throw std::invalid_argument("Tile tensor's chain index is too low :" +
                                std::to_string(ci));
  return true;
}

void TensorCircuitUtils::bootstrapIfNeededInPlace(CTileTensor& t,
                                                  int depth,
                                                  bool verbose)
{
  if (!isBootstrapNeeded(t, depth))
    return;
  t.bootstrap();
  if (verbose)
    t.printInfo(BOOTSTRAP_TITLE);
}

std::shared_ptr<const CTileTensor> TensorCircuitUtils::bootstrapIfNeeded(
    std::shared_ptr<const CTileTensor> t,
    int depth,
    bool verbose)
{
  if (!isBootstrapNeeded(*t, depth))
    return t;
  auto copy = std::make_shared<CTileTensor>(*t);
  copy->bootstrap();
  if (verbose)
    copy->printInfo(BOOTSTRAP_TITLE);
  return copy;
}

void TensorCircuitUtils::reduceSumToShape(CTileTensor& t,
                                          const TTShape& shape,
                                          const std::vector<int>& sourceSizes)
{
  // A reference to t's own shape: it follows every change below.
  const TTShape& currentShape = t.getShape();
  always_assert(currentShape.getNumDims() == shape.getNumDims());
  t.clearUnknowns();
  long k = 1;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    if (shape.getDim(i).getOriginalSize() != 1)
      continue;
    if (currentShape.getDim(i).getOriginalSize() == 1) {
      if (!sourceSizes.empty())
        k *= sourceSizes.at(i);
    } else {
      t.sumOverDim(i);
    }
  }
  if (k != 1)
    t.multiplyScalar(k);
  t.clearUnknowns();
  for (int i = 0; i < shape.getNumDims(); ++i) {
    if (shape.getDim(i).isFullyDuplicated() &&
        !currentShape.getDim(i).isFullyDuplicated())
      t.duplicateOverDim(i);
  }
  always_assert_msg(currentShape.isCompatible(shape, ADDITIVE_ACTION_TYPE),
                    "result shape: " + currentShape.toString() +
                        "; expected shape: " + shape.toString());
}

std::shared_ptr<CTileTensor> TensorCircuitUtils::matrixMultiplication(
    const CTileTensor& a,
    const TensorDimensionMapping& aMapping,
    const TileTensor& b,
    const TensorDimensionMapping& bMapping)
{
  const HeContext& he = a.getHeContext();
  if (b.isEncrypted()) {
    const auto& cb = dynamic_cast<const CTileTensor&>(b);
    MatrixEvaluator me(he, a.getShape().getTileSizes(), true);
    auto res = std::make_shared<CTileTensor>(he);
    me.mult(cb, a, *res);
    return res;
  }
  if (!isSimulatedContext(he))
    throw std::invalid_argument(
        "TensorCircuitUtils::matrixMultiplication: a plaintext right operand "
        "would need the encrypted left operand decrypted, which only a "
        "simulated context allows; encrypt the right operand instead");
  const auto& pb = dynamic_cast<const PTileTensor&>(b);
  DoubleTensor la = extractLogicalTensor(a, aMapping, 1.0);
  DoubleTensor lb = extractLogicalTensor(pb, bMapping, 1.0);
  DoubleTensor product;
  DoubleTensorOperators::broadcastingMatMul(la, lb, product);

  const TTShape& sa = a.getShape();
  const TTShape& sb = pb.getShape();
  TTShape resShape;
  if (sb.isDiagonalized()) {
    const TTDim& d1 = sb.getDim(1);
    resShape.addDim(TTDim(d1.getOriginalSize(), d1.getTileSize()));
  } else {
    resShape.addDim(sb.getDim(0));
  }
  for (int i = 1; i < sa.getNumDims(); ++i)
    resShape.addDim(sa.getDim(i));
  resShape.clearUnknowns();
  return packLogicalTensor(he, product, resShape, aMapping, a.getChainIndex() - 1);
}

void TensorCircuitUtils::makeEqualShapes(DoubleTensor& x, DoubleTensor& y)
{
  std::vector<int> shape1 = x.getShape();
  std::vector<int> shape2 = y.getShape();
  while (shape1.size() < shape2.size())
    shape1.insert(shape1.begin(), 1);
  while (shape2.size() < shape1.size())
    shape2.insert(shape2.begin(), 1);
  x.reshape(shape1, false, true);
  y.reshape(shape2, false, true);
  for (size_t i = 0; i < shape1.size(); ++i) {
    const int d = static_cast<int>(i);
    if (shape1[i] < shape2[i]) {
      always_assert(shape1[i] == 1);
      x.resizeDim(d, shape2[i]);
      x.duplicateOverDim(d);
      shape1[i] = shape2[i];
    } else if (shape1[i] != shape2[i]) {
      always_assert(shape2[i] == 1);
      y.resizeDim(d, shape1[i]);
      y.duplicateOverDim(d);
      shape2[i] = shape1[i];
    }
  }
}

} // namespace kestrova
