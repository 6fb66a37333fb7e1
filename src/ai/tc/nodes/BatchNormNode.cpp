/*
 * Normalises along one axis with stored statistics, reduced under HE to one multiplier and one
 * addend per feature. initScaleHandlingMembers decides where the multiplier goes: into the output
 * factors as its inverse, into the input factors as it is, or nowhere, in which case the node
 * multiplies itself. stepInitHe then lays out the two HE weights and calls encryptWeights, which
 * relies on that choice and on the input scale factor being settled. forwardHe and decryptDecode
 * follow the same choice, so a change to one of these methods has to be carried through the
 * others.
 */
#include "ai/tc/nodes/BatchNormNode.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Verbosity.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/TTShape.h"

namespace kestrova {

// The order of the names fixes the weight indexes: tcComputeForwardPlain reads plainWeights 0 to 3
// by position, while flatWeight looks them up by name.
BatchNormNode::BatchNormNode() : TcNode({"means", "vars", "scales", "biases"}) {}

BatchNormNode::~BatchNormNode() = default;

std::streamoff BatchNormNode::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeInt32(out, axis);
  BinIoUtils::writeDouble(out, epsilon);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff BatchNormNode::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  TcNode::load(in);
  const int newAxis = BinIoUtils::readInt32(in);
  const double newEpsilon = BinIoUtils::readDouble(in);
  axis = newAxis;
  epsilon = newEpsilon;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

std::shared_ptr<TcNode> BatchNormNode::cloneWithoutWeights() const
{
  return std::make_shared<BatchNormNode>(*this);
}

int BatchNormNode::getNumFeatures() const
{
  return inputShapes.at(0).getShape().at(axis);
}

int BatchNormNode::getNumParameters() const { return 4 * getNumFeatures(); }

void BatchNormNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  // Axis 0 is accepted only with a fixed batch size, since the weights need one entry per index
  // along the axis. The range check has to come before getNumFeatures, which indexes the shape
  // with axis.
  if (axis < 0 || axis >= in.getOrder() ||
      (axis == 0 && !getTensorCircuitConfig().fixedBatchSize))
    throw std::runtime_error("Illegal axis " + std::to_string(axis) +
                             " for batch normalization with input " +
                             in.toString(VERBOSITY_REGULAR));
  const int n = getNumFeatures();
  for (size_t i = 0; i < weightNames.size(); ++i)
    setPlainWeightShape(static_cast<int>(i), {n});
  outputShape = in;
}

void BatchNormNode::stepInitRandomWeights(double minValue, double maxValue, double sparseRate)
{
  TcNode::stepInitRandomWeights(minValue, maxValue, sparseRate);
  // The range of the draws may include negative values, which checkVariances would refuse; a
  // variance of 1.0 passes with the default epsilon.
  const int vars = getWeightIndexByName("vars");
  DoubleTensor ones;
  ones.init(plainWeightShapes.at(vars), 1.0);
  setPlainWeight(vars, ones);
}

std::vector<double> BatchNormNode::flatWeight(const std::string& name) const
{
  return plainWeights.at(getWeightIndexByName(name)).getFlattened(true);
}

void BatchNormNode::checkVariances(const std::vector<double>& vars) const
{
  for (size_t f = 0; f < vars.size(); ++f) {
    const double v = vars[f] + epsilon;
    // The comparison is false for NaN and isfinite rules out infinity. A variance of 0 passes as
    // long as epsilon is positive.
    if (v > 0 && std::isfinite(v))
      continue;
    std::ostringstream msg;
    msg << getTypeAndNameAsString() << ": var + epsilon of feature " << f << " is " << v
        << ", it must be positive";
    throw std::invalid_argument(msg.str());
  }
}

std::vector<double> BatchNormNode::calcPlainMultFactor() const
{
  const std::vector<double> vars = flatWeight("vars");
  const std::vector<double> scales = flatWeight("scales");
  checkVariances(vars);
  std::vector<double> m(vars.size());
  // For example, scale 4 with var + epsilon 4 gives m = 4 / 2 = 2.
  for (size_t f = 0; f < vars.size(); ++f)
    m[f] = scales.at(f) / std::sqrt(vars[f] + epsilon);
  return m;
}

DoubleTensor BatchNormNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("BatchNormNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  const std::vector<double> means = plainWeights.at(0).getFlattened(true);
  const std::vector<double> vars = plainWeights.at(1).getFlattened(true);
  const std::vector<double> scales = plainWeights.at(2).getFlattened(true);
  const std::vector<double> biases = plainWeights.at(3).getFlattened(true);
  // Checked before batchNorm works on the copy of the input, so a bad variance throws instead of
  // giving NaN outputs.
  checkVariances(vars);
  res.batchNorm(axis, means, vars, scales, biases, epsilon);
  return res;
}

void BatchNormNode::initScaleHandlingMembers()
{
  TcNode::initScaleHandlingMembers();
  switch (perFeatureScalesPropagation) {
  // The output is handed on as y / m, so the node only computes x + a / m. With m = 2 and a = -5,
  // an input of 5 gives 2.5, which stands for y = 5 at factor 0.5.
  case FORWARD_PROPAGATION:
    inputPerFeatureScaleFactors.clear();
    outputPerFeatureScaleFactors = MathUtils::getInverse(calcPlainMultFactor());
    break;
  // The input is expected to arrive already multiplied by m, leaving only the addend to this node.
  case BACKWARD_PROPAGATION:
    inputPerFeatureScaleFactors = calcPlainMultFactor();
    outputPerFeatureScaleFactors.clear();
    break;
  default:
    inputPerFeatureScaleFactors.clear();
    outputPerFeatureScaleFactors.clear();
    break;
  }
}

bool BatchNormNode::initiatesPerFeatureScales() const
{
  const int channelsDim = getTensorCircuitConfig().channelsLast ? 3 : 1;
  // The factors are plain doubles derived from scales and vars, so none are started when the
  // parameters are to be encrypted.
  return inputShapes.at(0).getOrder() == 4 && axis == channelsDim &&
         !isEncryptedParameters();
}

bool BatchNormNode::isEncryptedParameters() const
{
  const TensorCircuitConfig& config = getTensorCircuitConfig();
  return config.isEncryptedMode && !config.plainBatchNormInEncryptedNn;
}

void BatchNormNode::stepInitHe()
{
  TcNode::stepInitHe();
  const HeTensorMetadata& in = inputNodes.at(0)->getOutputMetadata();
  // The axis counts dims of the plain tensor; the tile shape needs the matching packed dim.
  const int featureDim = in.mapping.origToPackedDim(axis);
  std::vector<int> others;
  for (int d = 0; d < in.ttShape.getNumDims(); ++d)
    if (d != featureDim)
      others.push_back(d);
  // The weights vary along the feature dim only. Duplicating them over all the other dims lines
  // each feature's value up with every slot of that feature in the input, so that forwardHe can
  // work slot by slot.
  TTShape shape = in.ttShape.getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(others);
  shape.validateDimExists(featureDim);
  shape.getDim(featureDim).setOriginalSize(getNumFeatures(), false);

  weightMetadata.resize(2);
  weightMetadata[0].ttShape = shape;
  weightMetadata[0].chainIndex = getAdjustedWeightCi(in.chainIndex, true);
  weightMetadata[1].ttShape = shape;
  // Follows the input through forwardHe: after a multiplication and rescale it sits one chain
  // index lower, so an input at 7 needs an addend for 6. Without the multiplication it is still at
  // 7.
  weightMetadata[1].chainIndex = perFeatureScalesPropagation == NO_PROPAGATION
                                     ? getAdjustedWeightCi(in.chainIndex - 1, true)
                                     : in.chainIndex;
  // Needs both weightMetadata entries filled in above.
  encryptWeights();
  outputMetadata.mapping = in.mapping;
}

void BatchNormNode::encryptWeights()
{
  const std::vector<double> means = flatWeight("means");
  const std::vector<double> vars = flatWeight("vars");
  const std::vector<double> scales = flatWeight("scales");
  const std::vector<double> biases = flatWeight("biases");
  checkVariances(vars);
  heWeights.resize(2);
  if (perFeatureScalesPropagation == NO_PROPAGATION) {
    const std::vector<double> m = calcPlainMultFactor();
    // A multiplier weight together with per-feature factors would apply m twice, so both lists
    // must be empty here.
    always_assert(getInputPerFeatureScaleFactors().empty());
    always_assert(getOutputPerFeatureScaleFactors().empty());
    const HeTensorMetadata& md = weightMetadata.at(0);
    DoubleTensor t(md.ttShape.getOriginalSizes(false));
    t.init(m, true);
    encodeOrEncryptWeight(0, t, md.ttShape, md.chainIndex);
  } else {
    // A null multiplier tells decryptDecode to take m from the per-feature factors instead.
    heWeights[0].reset();
  }
  const double sIn = getInputScaleFactor(0);
  std::vector<double> a(means.size());
  for (size_t f = 0; f < a.size(); ++f) {
    // The input holds x * sIn, so the addend needs the same factor for the sum to be y * sIn. With
    // bias 1, mean 3, scale 4, var + epsilon 4 and sIn 0.5, it is (1 - 3 * 4 / 2) * 0.5 = -2.5; an
    // output factor of 0.5 then makes it -1.25.
    a[f] = (biases.at(f) - means[f] * scales.at(f) / std::sqrt(vars.at(f) + epsilon)) * sIn;
    if (perFeatureScalesPropagation == FORWARD_PROPAGATION)
      a[f] *= outputPerFeatureScaleFactors.at(f);
  }
  const HeTensorMetadata& md = weightMetadata.at(1);
  DoubleTensor t(md.ttShape.getOriginalSizes(false));
  t.init(a, true);
  encodeOrEncryptWeight(1, t, md.ttShape, md.chainIndex);
}

void BatchNormNode::decryptDecode(TcNode& dst) const
{
  // The addend has to be present in every propagation mode; only the multiplier may be null.
  always_assert_msg(heWeights.size() == 2 && heWeights[1] != nullptr, getTypeAndNameAsString());
  const int n = getNumFeatures();
  auto decoded = [&](size_t i) {
    std::vector<double> v = decryptDecodeHeWeight(i, {}, 1.0).getFlattened(false);
    always_assert_msg(static_cast<int>(v.size()) == n, getTypeAndNameAsString());
    return v;
  };
  // Recovers m from wherever encryptWeights left it: the HE weight, the inverse of the output
  // factors, or the input factors.
  std::vector<double> m;
  if (heWeights[0])
    m = decoded(0);
  else if (perFeatureScalesPropagation == FORWARD_PROPAGATION)
    m = MathUtils::getInverse(outputPerFeatureScaleFactors);
  else
    m = inputPerFeatureScaleFactors;
  std::vector<double> a = decoded(1);
  const double sIn = getInputScaleFactor(0);
  for (int f = 0; f < n; ++f) {
    // Undoes the input scale and, below, the output factor that encryptWeights multiplied in,
    // leaving bias - mean * m.
    a[f] /= sIn;
    if (perFeatureScalesPropagation == FORWARD_PROPAGATION)
      a[f] /= outputPerFeatureScaleFactors.at(f);
  }
  // With mean 0 and var + epsilon equal to 1, the root is 1, so the scale is m itself and the
  // addend is the bias alone.
  auto set = [&](const std::string& name, const std::vector<double>& values) {
    DoubleTensor t({n});
    t.init(values, true);
    dst.setPlainWeight(dst.getWeightIndexByName(name), t);
  };
  set("means", std::vector<double>(n, 0.0));
  set("vars", std::vector<double>(n, 1.0 - epsilon));
  set("scales", m);
  set("biases", a);
}

std::shared_ptr<CTileTensor> BatchNormNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("BatchNormNode::forwardHe");
  auto res = std::make_shared<CTileTensor>(*inputs.at(0));
  // May be null when the scales propagate, so it is dereferenced only inside the branch below.
  const std::shared_ptr<TileTensor>& mult = heWeights.at(0);
  const std::shared_ptr<TileTensor>& add = heWeights.at(1);
  if (perFeatureScalesPropagation == NO_PROPAGATION) {
    wakeupWeights(mult);
    res->multiplyTileTensorRaw(*mult);
    sleepWeights(mult);
    // Must come before the addition, because the addend was prepared for the chain index after the
    // rescale.
    res->relinearizeAndRescale();
  }
  // Each weight is woken just before its use and put back to sleep right after it.
  wakeupWeights(add);
  res->addTileTensor(*add);
  sleepWeights(add);
  return res;
}

} // namespace kestrova
