/*
 * Helpers for running and checking circuit nodes: they move tensors between packed tiles and
 * logical layout, bootstrap when levels run short, reduce and multiply tensors, and report
 * results. extractLogicalTensor is the common way back to readable numbers; the comparison with
 * expected values, the simulated matrix product and the value printers all go through it, passing
 * the mapping and scale that belong to the tensor. The functions hold no state of their own, but
 * the node printers stay silent unless the node is verbose, and the comparisons add their outcome
 * to metrics owned by the caller.
 */
#include "ai/TensorCircuitUtils.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <string>

#include "ai/tc/AccuracyMetrics.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/InternalFlags.h"
#include "hebase/utils/Verbosity.h"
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

// Whether a verbose node's printers show values as well.
bool printsValues(const TcNode& node)
{
  // The dry-run context holds no data, so there would be nothing to decode there, whatever the
  // verbosity.
  return node.getVerbosity() >= VERBOSITY_EXTRA_DETAILED &&
         !node.getHeContext().getTraits().isDebugEmpty();
}

// The metadata line and, when the node prints values, the logical tensor.
void printItem(const TcNode& node,
               const TileTensor& t,
               const TensorDimensionMapping& mapping,
               double scale)
{
  TensorCircuitUtils::printTensorMetadata("       Mapping", &mapping, t.getShape(), scale);
  // Extraction decrypts an encrypted tensor, so it is done only when the values will be shown.
  if (printsValues(node))
    TensorCircuitUtils::printTensor(
        TensorCircuitUtils::extractLogicalTensor(t, mapping, scale));
}

// "FHE value at index i = a, plain value at index i = e".
void printValuesAt(const DoubleTensor& actual, const DoubleTensor& expected, int i)
{
  // Both tensors are indexed in flattened order, so they must have equal shapes for index i to
  // name the same element. An index outside either one makes at() throw.
  const std::vector<double> a = actual.getFlattened(false);
  const std::vector<double> e = expected.getFlattened(false);
  std::cout << "FHE value at index " << i << " = " << a.at(i)
            << ", plain value at index " << i << " = " << e.at(i) << std::endl;
}

} // namespace

void TensorCircuitUtils::prepareAddedNode(TcNode& node)
{
  node.stepValidateAndInitPlainInfo();
  node.resetOutputCache();
  node.setInputScaleFactors(std::vector<double>(node.getInputNodes().size(), 1.0));
}

// Decrypts or just decodes, depending on the kind of tile tensor, then undoes the scale and
// finally the packing. With scale 4 a decoded 2.0 becomes 0.5. The cast to a reference throws
// std::bad_cast if the tensor's type does not match its isEncrypted answer.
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
  // A mapping of original order 0 describes no logical dimensions to return to, so the tensor then
  // stays in its packed layout.
  if (mapping.getOrigOrder() > 0)
    mapping.convertTensorFromPackedToOrig(res);
  return res;
}

// Reverses extractLogicalTensor for scale 1.0 only: no scale is applied here, so the values must
// already carry the one the result is meant to have.
std::shared_ptr<CTileTensor> TensorCircuitUtils::packLogicalTensor(
    const HeContext& he,
    const DoubleTensor& logical,
    const TTShape& shape,
    const TensorDimensionMapping& mapping,
    int chainIndex)
{
  // The conversion works in place, so it runs on a copy and leaves the caller's tensor as it was.
  DoubleTensor packed(logical);
  mapping.convertTensorFromOrigToPacked(packed, shape);
  TTEncoder enc(he, NONE);
  auto res = std::make_shared<CTileTensor>(he);
  enc.encodeEncrypt(*res, shape, packed, chainIndex);
  return res;
}

// Tells whether t has too few levels left to spend depth of them and still be at the minimum for
// bootstrapping. With a minimum of 2 and depth 3, chain index 5 needs nothing, 2 to 4 need a
// bootstrap, and 1 throws because it is already too low to start one. Without automatic
// bootstrapping the answer is false, and a low index raises no exception here.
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

// Leaves the shared input untouched: when a bootstrap is needed it is done on a copy, otherwise
// the same pointer comes back. Callers must therefore not assume that the result is a separate
// object.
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

// Sums t over the dimensions where shape has size 1, as when a gradient is brought back to the
// shape of an operand that was broadcast. sourceSizes gives the sizes before any earlier
// reduction; it may be empty, otherwise it needs an entry for every dimension that is 1 in both
// shapes.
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
    // Here t holds one value standing for sourceSizes[i] equal terms, so their sum is a
    // multiplication. With shape [1, 4], t of sizes [1, 4] and sourceSizes [3, 4], k becomes 3; a
    // t of sizes [3, 4] is summed over dimension 0 instead. Collecting the factors in k costs one
    // scalar multiplication at most.
    if (currentShape.getDim(i).getOriginalSize() == 1) {
      if (!sourceSizes.empty())
        k *= sourceSizes.at(i);
    } else {
      t.sumOverDim(i);
    }
  }
  if (k != 1)
    t.multiplyScalar(k);
  // Done again after the sums, so that the duplication below does not start from slots with
  // unknown content.
  t.clearUnknowns();
  for (int i = 0; i < shape.getNumDims(); ++i) {
    if (shape.getDim(i).isFullyDuplicated() &&
        !currentShape.getDim(i).isFullyDuplicated())
      t.duplicateOverDim(i);
  }
  // Dimensions where shape is larger than 1 were not adjusted above, so a mismatch there shows up
  // only in this check.
  always_assert_msg(currentShape.isCompatible(shape, ADDITIVE_ACTION_TYPE),
                    "result shape: " + currentShape.toString() +
                        "; expected shape: " + shape.toString());
}

// Multiplies a by b. An encrypted b is multiplied homomorphically; a plaintext b is handled by
// computing on extracted values and encrypting the product again, which is why that path is
// limited to simulated contexts.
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
  // Both operands are extracted with scale 1.0, so whatever scales they carry stay in the values
  // and multiply into the product, as they would in a homomorphic multiplication.
  DoubleTensor la = extractLogicalTensor(a, aMapping, 1.0);
  DoubleTensor lb = extractLogicalTensor(pb, bMapping, 1.0);
  DoubleTensor product;
  DoubleTensorOperators::broadcastingMatMul(la, lb, product);

  const TTShape& sa = a.getShape();
  const TTShape& sb = pb.getShape();
  TTShape resShape;
  // The packed result takes dimension 0 from b and the remaining ones from a. For a diagonalized b
  // the size comes from its dimension 1, and a new plain dimension is built so that only the
  // original size and tile size carry over.
  if (sb.isDiagonalized()) {
    const TTDim& d1 = sb.getDim(1);
    resShape.addDim(TTDim(d1.getOriginalSize(), d1.getTileSize()));
  } else {
    resShape.addDim(sb.getDim(0));
  }
  for (int i = 1; i < sa.getNumDims(); ++i)
    resShape.addDim(sa.getDim(i));
  resShape.clearUnknowns();
  // The result is placed one chain index below a, for example 4 for an a at 5, to imitate the
  // level that a multiplication uses up.
  return packLogicalTensor(he, product, resShape, aMapping, a.getChainIndex() - 1);
}

// Broadcasts both tensors to a common shape, changing them in place. Missing leading dimensions
// are added as 1, so shapes [3] and [2, 3] become [1, 3] and [2, 3], and the first is then
// duplicated to [2, 3]. Where sizes differ, the smaller must be 1; sizes 2 and 3 fail the
// assertion.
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

void TensorCircuitUtils::compareWithExpected(AccuracyMetrics& metrics,
                                             const CTileTensor& actual,
                                             const TensorDimensionMapping& mapping,
                                             double scale,
                                             const DoubleTensor& expected,
                                             bool verbose,
                                             const std::string& title)
{
  // makeEqualShapes may reshape and enlarge either tensor, so the expected values are copied
  // first.
  DoubleTensor exp(expected);
  DoubleTensor act = extractLogicalTensor(actual, mapping, scale);
  makeEqualShapes(act, exp);
  double mse = 0, maxAbs = 0, maxRel = 0;
  int maxAbsIndex = -1, maxRelIndex = -1;
  act.calculateError(exp, mse, maxAbs, maxAbsIndex, maxRel, maxRelIndex);

  const size_t n = static_cast<size_t>(expected.size());
  const std::vector<double> actFlat = act.getFlattened(false);
  const std::vector<double> expFlat = expected.getFlattened(false);
  double actSq = 0, expSq = 0;
  for (size_t i = 0; i < n && i < actFlat.size(); ++i)
    actSq += actFlat[i] * actFlat[i];
  for (size_t i = 0; i < n; ++i)
    expSq += expFlat[i] * expFlat[i];
  const double actMs = actFlat.empty() ? 0 : actSq / static_cast<double>(actFlat.size());
  const double expMs = n == 0 ? 0 : expSq / static_cast<double>(n);

  if (verbose) {
    CoutFormatGuard guard;
    std::cout << std::setprecision(10);
    if (!title.empty())
      std::cout << title << ":" << std::endl;
    std::cout << "Actual sample: ";
    printTensor(act);
    std::cout << "Expected sample: ";
    printTensor(exp);
    std::cout << "Comparison with plain MSE=" << mse << std::endl;
    std::cout << "max absolute difference with plain = " << maxAbs << std::endl;
    // The index starts at -1, which at() would reject, so the values are looked up only when a
    // difference was found.
    if (maxAbs > 0)
      printValuesAt(act, exp, maxAbsIndex);
    std::cout << "max relative error with plain = " << maxRel << std::endl;
    if (maxRel > 0)
      printValuesAt(act, exp, maxRelIndex);
  }

  // Both limits must be exceeded to fail: near zero a tiny absolute difference can give a huge
  // relative error, and for large values the reverse holds. The check comes after the printing, so
  // the details of a failure are visible, and before the aggregation, so a failed comparison does
  // not enter the metrics.
  const InternalFlags& flags = kestrovaInternalFlags();
  if (maxRel > flags.intermediateNodesRelErrEps() &&
      maxAbs > flags.intermediateNodesAbsErrEps())
    throw std::runtime_error("The FHE output is too far from the expected output");

  // Dividing by the mean squares makes the error independent of the values' magnitude: a single
  // actual 2 against an expected 1 gives 1 / (4 + 1) = 0.2. Two all-zero tensors report 0 instead
  // of dividing by zero.
  const double denom = actMs + expMs;
  metrics.aggregate(AccuracyMetrics(maxAbs, maxRel, denom == 0 ? 0 : mse / denom));
}

// Judges an argmax by how good its choice was, not just whether it was right: it records the rank
// of the chosen logit among the expected ones, 0 being the largest.
void TensorCircuitUtils::compareArgmaxWithExpected(AccuracyMetrics& metrics,
                                                   const DoubleTensor& plainActual,
                                                   const DoubleTensor& inputLogits,
                                                   bool verbose,
                                                   const std::string& title)
{
  always_assert(plainActual.getNonTrivialDims().size() == 1);
  always_assert(inputLogits.getNonTrivialDims().size() == 1);
  always_assert(inputLogits.size() == plainActual.size());
  const std::vector<double> logits = inputLogits.getFlattened(false);
  const std::vector<double> p = plainActual.getFlattened(false);
  std::vector<int> order(logits.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&logits](int a, int b) { return logits[a] > logits[b]; });
  // rank inverts order. Logits [0.1, 0.7, 0.2] give order [1, 2, 0] and rank [2, 0, 1], so
  // choosing index 2 records rank 1. Because the sort is stable, equal logits rank by index, the
  // lower one first.
  std::vector<int> rank(order.size());
  for (size_t k = 0; k < order.size(); ++k)
    rank[order[k]] = static_cast<int>(k);

  int selected = 0;
  double best = 0.0;
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] > best) {
      best = p[i];
      selected = static_cast<int>(i);
    }
  metrics.argmaxRanks.push_back(rank.at(selected));

  if (verbose) {
    CoutFormatGuard guard;
    std::cout << std::fixed << std::setprecision(10);
    if (!title.empty())
      std::cout << title << ":" << std::endl;
    std::cout << " The logit selected by the FHE argmax has (0-based) index "
              << rank.at(selected)
              << " in the sorted array of the expected input logits." << std::endl;
    std::cout << " The index returned by the FHE argmax corresponds to a value of "
              << logits.at(selected)
              << " in the expected input logits, while the expected maximal logit has a value of "
              << logits.at(order.at(0)) << "." << std::flush;
  }
}

void TensorCircuitUtils::printTensorMetadata(const std::string& title,
                                             const TensorDimensionMapping* mapping,
                                             const TTShape& shape,
                                             double scale)
{
  std::cout << title << ":" << " TT-Mapping=";
  if (mapping != nullptr) {
    std::cout << *mapping << " logical-shape=";
    PrintUtils::printArray(
        std::cout, mapping->computeOriginalShape(shape.getOriginalSizes(false)));
  } else {
    std::cout << "unknown";
  }
  std::cout << " scale=";
  if (scale <= 0) {
    std::cout << "unknown";
  } else {
    // std::fixed and the precision stay set on std::cout, so the guard covers just the output of
    // the scale.
    CoutFormatGuard guard;
    std::cout << std::fixed << std::setprecision(5) << scale;
  }
  std::cout << std::endl;
}

// Up to 8 elements are printed by the tensor's own operator; a larger tensor is flattened first,
// so its dimensions do not show in the output.
void TensorCircuitUtils::printTensor(const DoubleTensor& t)
{
  if (t.size() <= 8)
    std::cout << t;
  else
    std::cout << PrintUtils::toString(t.getFlattened(false), false, false);
  std::cout << std::endl;
}

void TensorCircuitUtils::printNodeInputsInfo(
    const TcNode& node,
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
    bool gradients)
{
  if (!node.isVerbose())
    return;
  std::cout << inputs.size() << " Inputs" << (gradients ? " gradients" : "") << ":"
            << std::endl;
  const std::vector<TcNode*>& producers = node.getInputNodes();
  for (size_t i = 0; i < inputs.size(); ++i) {
    // A node without producers reads the network's input. Otherwise inputs and producers are
    // matched by position, and more inputs than producers would make at() throw.
    const std::string from =
        producers.empty() ? "NN Input" : std::to_string(producers.at(i)->getIndexId());
    TileTensor::printTtInfo(inputs[i], "   From " + from);
    // A null input gets no mapping line, since that needs its shape, and a network input has no
    // producer whose metadata could supply the mapping and scale.
    if (producers.empty() || !inputs[i])
      continue;
    const HeTensorMetadata& md = producers.at(i)->getOutputMetadata();
    printItem(node, *inputs[i], md.mapping, md.scaleFactor);
  }
}

void TensorCircuitUtils::printNodeWeightsInfo(const TcNode& node)
{
  if (!node.isVerbose())
    return;
  const auto& weights = node.getHeWeights();
  if (weights.empty())
    return;
  std::cout << weights.size() << " Weight tensors:" << std::endl;
  const auto& metadata = node.getWeightMetadata();
  for (size_t i = 0; i < weights.size(); ++i) {
    TileTensor::printTtInfo(weights[i], "   " + node.getWeightNames().at(i));
    // Metadata may be shorter than the weights, and those beyond it are printed without a mapping;
    // names, read with at(), must exist for every weight.
    if (weights[i] && i < metadata.size())
      printItem(node, *weights[i], metadata[i].mapping, metadata[i].scaleFactor);
  }
}

void TensorCircuitUtils::printOutputInfo(const TcNode& node,
                                         const CTileTensor& output,
                                         bool gradient)
{
  if (!node.isVerbose())
    return;
  output.printInfo(std::string("   Output") + (gradient ? " gradient" : ""));
  const HeTensorMetadata& md = node.getOutputMetadata();
  printItem(node, output, md.mapping, md.scaleFactor);
}

void TensorCircuitUtils::printWeightsGradientsInfo(const TcNode& node)
{
  if (!node.isVerbose())
    return;
  const auto& grads = node.getGradients();
  if (grads.empty())
    return;
  std::cout << grads.size() << " Weight gradients:" << std::endl;
  for (size_t i = 0; i < grads.size(); ++i) {
    TileTensor::printTtInfo(grads[i],
                            "   " + node.getWeightNames().at(i) + " gradient");
    const HeTensorMetadata& md = node.getWeightMetadata().at(i);
    // The shape comes from the weight, not the gradient, so the mapping line is printed even for a
    // null gradient. The weight itself must therefore be present.
    const TTShape& weightShape = node.getHeWeights().at(i)->getShape();
    printTensorMetadata("       Mapping", &md.mapping, weightShape, md.scaleFactor);
    if (grads[i] && printsValues(node))
      printTensor(extractLogicalTensor(*grads[i], md.mapping, md.scaleFactor));
  }
}

} // namespace kestrova
