/*
 * Evaluates x squared or a polynomial on each element, in plain or under HE, with plain or
 * encrypted coefficients. Values under HE are scaled, so coefs is converted to actualCoeffs from
 * the input and output scale factors, and the scale setters and stepInitHe repeat that conversion.
 * In normalised mode the output scale is tied to the input scale so that the leading coefficient
 * becomes 1, its sign being kept in negation and applied after evaluation. In encrypted mode
 * stepInitHe encrypts actualCoeffs before stepClearConfidentialInfo may blank the plain values.
 * The plain passes read coefs alone.
 */
#include "ai/tc/nodes/PolyNode.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "ai/HeModel.h"
#include "ai/HeProfile.h"
#include "ai/ModelMode.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/TransformerCircuitSemantics.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "circuit/SchedulerHints.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// Reader limits of the node's record.
constexpr long MAX_TYPE_LENGTH = 10240;
// save checks the same limits as load, so it refuses a node whose record could not be read back.
constexpr int MAX_COEFFICIENTS = 100000;
constexpr uint64_t MAX_ENCRYPTED_COEFFICIENTS = 100;

/// "%f" of v, as printf writes it.
std::string polyFormatF(double v)
{
  // The first call only measures; its count leaves out the terminating zero, hence the extra byte
  // that the last resize removes again. A fixed buffer would be a risk, since %f writes a value
  // such as 1e300 with all its 301 integer digits.
  const int n = std::snprintf(nullptr, 0, "%f", v);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(&s[0], s.size(), "%f", v);
  s.resize(static_cast<size_t>(n));
  return s;
}

/// The refusal of an activation type that is neither "square" nor "poly".
std::runtime_error polyUnsupportedType(const std::string& type)
{
  return std::runtime_error("Unsupported activation type: " + type);
}

/// The derivative's coefficients (k + 1) c_(k+1) factor, k = 0 .. n - 2.
std::vector<double> polyDerivative(const std::vector<double>& c, double factor)
{
  std::vector<double> d;
  // Coefficients are stored lowest power first: {5, 3, 2} with factor 1 gives {3, 4}. Writing k +
  // 1 < size instead of k < size - 1 keeps an empty list from wrapping around; zero or one
  // coefficient gives an empty result.
  for (size_t k = 0; k + 1 < c.size(); ++k)
    d.push_back(static_cast<double>(k + 1) * c[k + 1] * factor);
  return d;
}

/// The mapping in which packed dim 2 and 0 hold original dim 2.
TensorDimensionMapping polyRegularMapping()
{
  return TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
}

/// The mapping in which packed dims 1 and 2 hold original dim 1.
TensorDimensionMapping polySplitMapping()
{
  return TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1, 2}, {}}, 3);
}

/// Runs body inside an "embarrassingly parallel" scheduling block of he's
/// recorded circuit; the block is closed also when body throws.
template <typename F>
void polyInParallelBlock(const HeContext& he, F&& body)
{
  const std::string& block = circuit::SchedulerHints::EMBARRASSINGLY_PARALLEL;
  circuit::SchedulerHints::startBlock(he, block, true);
  try {
    body();
  } catch (...) {
    // The block has to be closed before the exception travels on, otherwise later operations would
    // be recorded as part of it.
    circuit::SchedulerHints::endBlock(he, block);
    throw;
  }
  circuit::SchedulerHints::endBlock(he, block);
}

} // namespace

// Both names are compared in the passes and written to the record, so a changed text would no
// longer match saved circuits.
const std::string PolyNode::squareActivation = "square";
const std::string PolyNode::polyActivation = "poly";

PolyNode::PolyNode() = default;

PolyNode::PolyNode(const PolyNode& other) = default;

PolyNode::~PolyNode() = default;

std::shared_ptr<TcNode> PolyNode::cloneWithoutWeights() const
{
  // The copy constructor copies the whole node, coefficients included.
  return std::make_shared<PolyNode>(*this);
}

// ----- Record -----

std::streamoff PolyNode::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  const auto refuse = [this](size_t count, size_t limit, const std::string& what) {
    if (count > limit)
      throw std::runtime_error("Cannot save node " + getStringId() + ": " +
                               std::to_string(count) + " " + what + ", at most " +
                               std::to_string(limit) + " can be loaded");
  };
  // All four counts are tested before TcNode::save writes, so a refusal leaves no partial record
  // behind.
  refuse(activationType.size(), MAX_TYPE_LENGTH, "characters in the activation type");
  refuse(coefs.size(), MAX_COEFFICIENTS, "coefficients");
  refuse(actualCoeffs.size(), MAX_COEFFICIENTS, "actual coefficients");
  refuse(encryptedCoefs.size(), MAX_ENCRYPTED_COEFFICIENTS, "encrypted coefficients");
  TcNode::save(out);
  BinIoUtils::writeString(out, activationType);
  BinIoUtils::writeDoubleVector(out, coefs);
  BinIoUtils::writeDoubleVector(out, actualCoeffs);
  BinIoUtils::writeBool(out, negation);
  // The count comes before the tiles because load needs it to know how many to read; it is 0 when
  // nothing has been encrypted.
  BinIoUtils::writeUint64(out, encryptedCoefs.size());
  for (const CTile& t : encryptedCoefs)
    t.save(out);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff PolyNode::load(std::istream& in)
{
  return loadWithOwnFields(in, [this](std::istream& s) {
    // The fields are read into locals that the returned commit function shares, in the order save
    // wrote them. If a read throws, this node's own fields keep their values. The shared pointers
    // make the lambda cheap to copy, as std::function may do, and allow moving out of it although
    // its captures are const.
    auto type = std::make_shared<std::string>(BinIoUtils::readString(s, MAX_TYPE_LENGTH));
    auto c = std::make_shared<std::vector<double>>(BinIoUtils::readDoubleVector(s, MAX_COEFFICIENTS));
    auto actual =
        std::make_shared<std::vector<double>>(BinIoUtils::readDoubleVector(s, MAX_COEFFICIENTS));
    const bool neg = BinIoUtils::readBool(s);
    const uint64_t count = BinIoUtils::readSizeTChecked(s, MAX_ENCRYPTED_COEFFICIENTS);
    auto tiles = std::make_shared<std::vector<CTile>>();
    // The HE context is asked for only when the record holds tiles, because each tile is
    // constructed with it before loading.
    if (count > 0) {
      const HeContext& he = getHeContext();
      // The count was limited to 100 when it was read, so a damaged record cannot cause a huge
      // reservation here.
      tiles->reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        tiles->emplace_back(he);
        tiles->back().load(s);
      }
    }
    return std::function<void()>([this, type, c, actual, neg, tiles] {
      activationType = std::move(*type);
      coefs = std::move(*c);
      actualCoeffs = std::move(*actual);
      negation = neg;
      encryptedCoefs = std::move(*tiles);
    });
  });
}

// ----- Plain information and passes -----

void PolyNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  outputShape = inputShapes.at(0);
}

DoubleTensor PolyNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("PolyNode::tcComputeForwardPlain");
  DoubleTensor res(inputs.at(0));
  // The plain pass works on unscaled values, so it needs neither actualCoeffs nor negation; the
  // sign is already in coefs.
  if (activationType == squareActivation)
    res.elementMultiply(inputs[0]);
  else if (activationType == polyActivation)
    res.elementPolyEval(coefs);
  else
    throw polyUnsupportedType(activationType);
  return res;
}

std::vector<DoubleTensor> PolyNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("PolyNode::tcComputeBackwardPlain");
  // Starts from the inputs because the derivative is evaluated at them: 2x for the square, the
  // derivative polynomial otherwise. The chain rule then multiplies by the output gradient.
  std::vector<DoubleTensor> res(inputs);
  if (activationType == squareActivation) {
    for (DoubleTensor& r : res)
      r.multiplyScalar(2.0);
  } else if (activationType == polyActivation) {
    const std::vector<double> d = polyDerivative(coefs, 1.0);
    for (DoubleTensor& r : res) {
      // A constant polynomial has no derivative coefficients; multiplying by 0 gives the zero
      // gradient in the right shape.
      if (d.empty())
        r.multiplyScalar(0.0);
      else
        r.elementPolyEval(d);
    }
  } else {
    throw polyUnsupportedType(activationType);
  }
  for (DoubleTensor& r : res)
    r.elementMultiply(outputGradient);
  return res;
}

// ----- Normalisation and scales -----

bool PolyNode::isEncryptedParameters() const
{
  const TensorCircuitConfig& config = getTensorCircuitConfig();
  return config.isEncryptedMode && !config.plainPolyActivationCoeffsInEncryptedNn;
}

bool PolyNode::isNegate() const
{
  // Recognises exactly the polynomial -x, stored as {0, -1}. The comparison is exact, so a leading
  // value of -0.999 does not count.
  return coefs.size() == 2 && coefs[0] == 0.0 && coefs[1] == -1.0;
}

bool PolyNode::isNormalizedPolyMode() const
{
  // The square already has leading coefficient 1, so this holds without looking at configuration
  // or encryption.
  if (activationType == squareActivation)
    return true;
  always_assert(activationType == polyActivation);
  // Encrypted coefficients are never normalised, whatever was requested. This test stands before
  // the one for -x, so that polynomial is not normalised in encrypted mode either. The warning is
  // printed on each call, and several methods here call this.
  if (isEncryptedParameters()) {
    const std::optional<bool>& requested = getNeuralNetConfig().normalizePolyActivation;
    if (requested.has_value() && *requested)
      std::cout << "WARNING: ignoring the request to normalize polynomial activation "
                   "coefficients in encrypted mode."
                << std::endl;
    return false;
  }
  // For -x, normalising leaves the coefficients {0, 1} plus a final negation, so it takes
  // precedence over the configuration.
  if (isNegate())
    return true;
  const std::optional<bool>& requested = getNeuralNetConfig().normalizePolyActivation;
  // An explicit request decides; without one, up to five coefficients (degree 4) are normalised
  // and longer polynomials are not.
  if (kestrovaInternalFlags().allowPolyNormalization())
    return requested.has_value() ? *requested : coefs.size() <= 5;
  if (requested.has_value() && *requested)
    std::cout << "WARNING: ignoring the request to normalize polynomial, disabled by the "
                 "configuration."
              << std::endl;
  return false;
}

double PolyNode::normFactor(bool* setNegation) const
{
  // For the square and in unnormalised mode the factor is 1 and setNegation is left unwritten, so
  // negation keeps its earlier value.
  if (activationType != polyActivation || !isNormalizedPolyMode())
    return 1.0;
  const double lead = coefs.at(coefs.size() - 1);
  // The factor ends up as a divisor of the output scale, so a leading coefficient near zero would
  // blow that scale up. The sign does not matter here: -0.5 passes, while 1e-11 is refused.
  if (std::fabs(lead) <= 1e-10)
    throw std::runtime_error(
        "Encountered polynomial activation of degree " + std::to_string(coefs.size() - 1) +
        " where the coefficient of the highest power has a value of " + polyFormatF(lead) +
        " which equals zero or is very close to zero. This is not allowed unless "
        "normalization of coefficients is turned off. Please turn it off using "
        "NeuralNetConfig::setNormalizePolyActivation(false) applied on the NeuralNetConfig "
        "object of the plain neural network.");
  if (setNegation != nullptr)
    *setNegation = lead < 0;
  return std::fabs(lead);
}

// This overload also records the sign of the leading coefficient in negation. The scale setters
// are not const and so select it; they must call it before computeActualCoeffs, which reads
// negation.
double PolyNode::computeNormFactor() { return normFactor(&negation); }

// Chosen in const methods such as getScaleInfo; gives the same factor but leaves negation alone.
double PolyNode::computeNormFactor() const { return normFactor(nullptr); }

int PolyNode::scaleExponent() const
{
  return activationType == squareActivation ? 2 : static_cast<int>(coefs.size()) - 1;
}

void PolyNode::computeActualCoeffs()
{
  // The square has no coefficients to adapt; its output scale is simply the input scale squared.
  if (activationType != polyActivation)
    return;
  const double sIn = getInputScaleFactor(0);
  // With a negative leading coefficient all coefficients change sign here, and forwardHe negates
  // the result to make up for it.
  const double sOut = negation ? -outputMetadata.scaleFactor : outputMetadata.scaleFactor;
  actualCoeffs.resize(coefs.size());
  // A tile holds sIn * x, so the coefficient of x^i is divided by sIn^i and multiplied by the
  // output scale. Take coefs {0, 0, -4}, sIn 2 and normalised mode: the output scale is 4 / 4 = 1,
  // negation is true, and the last entry becomes -4 * -1 / 4 = 1.
  for (size_t i = 0; i < coefs.size(); ++i)
    actualCoeffs[i] = coefs[i] * sOut / std::pow(sIn, static_cast<double>(i));
}

EvalType PolyNode::getPolyEvalType() const
{
  const std::optional<EvalType>& configured = getNeuralNetConfig().polyActivationEvalType;
  if (configured.has_value())
    return *configured;
  // Without a configured type, six or more coefficients (degree 5 up) favour precision and shorter
  // polynomials favour low depth.
  return coefs.size() > 5 ? NUMERICAL_STABILITY : MIN_DEPTH;
}

bool PolyNode::isOutputScaleIndependentOfInputScale() const { return !isNormalizedPolyMode(); }

ScaleInfo PolyNode::getScaleInfo() const
{
  ScaleInfo info;
  // Describes the relation that setInputScaleFactor applies: output = multiplier * input^power.
  // For coefs {1, 0, 4} the power is 2 and the multiplier 0.25, so an input scale of 6 gives 9.
  // Unnormalised polynomials have no such tie, and isValidScaleChange judges their scales instead.
  if (isNormalizedPolyMode()) {
    info.functionType = ScaleInfo::POW;
    info.power = scaleExponent();
    info.multiplier = 1.0 / computeNormFactor();
  } else {
    info.validatesScaleChange = true;
  }
  return info;
}

bool PolyNode::isValidScaleChange(double minRatio, double maxRatio) const
{
  if (!getScaleInfo().validatesScaleChange)
    return true;
  const double in = inputNodes.at(0)->getOutputMetadata().scaleFactor;
  const double d = static_cast<double>(coefs.size()) - 1;
  // This is the factor that computeActualCoeffs puts on the leading coefficient, apart from its
  // sign. With input scale 10, degree 3 and output scale 5 it is 0.005. Both limits are exclusive.
  const double ratio = std::fabs(outputMetadata.scaleFactor / std::pow(in, d));
  return minRatio < ratio && ratio < maxRatio;
}

void PolyNode::setInputScaleFactor(double newScaleFactor, int index)
{
  always_assert(index == 0);
  always_assert(newScaleFactor > 0);
  inputScaleFactors.resize(std::max<size_t>(inputScaleFactors.size(), 1), 0.0);
  inputScaleFactors.at(0) = newScaleFactor;
  // In normalised mode the output scale follows from the input scale. Otherwise it stays as it is
  // and the change is absorbed by the coefficients recomputed below.
  if (isNormalizedPolyMode()) {
    const int p = scaleExponent();
    const double t = std::pow(newScaleFactor, static_cast<double>(p));
    // A high degree overflows quickly: a scale of 1e80 at degree 4 would be 1e320, which a double
    // holds only as infinity.
    if (std::isnan(t) || std::fabs(t) > std::numeric_limits<double>::max())
      throw std::runtime_error(
          "Reached an output scale factor of infinity or nan. Current output scale factor=" +
          polyFormatF(t) + " maxDegree=" + std::to_string(p));
    outputMetadata.scaleFactor = t / computeNormFactor();
  }
  // Has to come last, since it reads both scale factors and negation, all of which may have just
  // changed.
  computeActualCoeffs();
}

void PolyNode::setOutputScaleFactor(double newScaleFactor)
{
  always_assert(newScaleFactor > 0);
  outputMetadata.scaleFactor = newScaleFactor;
  if (isNormalizedPolyMode()) {
    const int p = scaleExponent();
    // Inverts the relation used by setInputScaleFactor: for coefs {1, 0, 4} and a new output scale
    // of 9 the input scale is the square root of 36, that is 6.
    const double t = std::pow(computeNormFactor() * newScaleFactor, 1.0 / p);
    if (std::isnan(t) || std::fabs(t) > std::numeric_limits<double>::max())
      throw std::runtime_error(
          "Reached an input scale factor of infinity or nan. Current input scale factor=" +
          polyFormatF(t) + " maxDegree=" + std::to_string(p));
    inputScaleFactors.resize(std::max<size_t>(inputScaleFactors.size(), 1), 0.0);
    inputScaleFactors.at(0) = t;
  }
  computeActualCoeffs();
}

void PolyNode::initScaleHandlingMembers()
{
  TcNode::initScaleHandlingMembers();
  // The base may have set new scale factors, and actualCoeffs must always be derived from the
  // current ones.
  computeActualCoeffs();
}

// ----- HE -----

void PolyNode::encryptCoeffs()
{
  if (activationType != polyActivation || !isEncryptedParameters())
    return;
  // isNormalizedPolyMode answers false for an encrypted polynomial, so the leading coefficient is
  // encrypted like the others and count equals coefs.size().
  const bool monic = isNormalizedPolyMode();
  const int count = static_cast<int>(coefs.size()) - (monic ? 1 : 0);
  const HeContext& he = getHeContext();
  // On a bootstrappable context the coefficients' chain indices are planned with the bootstrapping
  // minimum as floor; -1 stands for no floor.
  const int floor = he.getBootstrappable() ? he.getMinChainIndexForBootstrapping() : -1;
  const int inputChainIndex = inputNodes.at(0)->getOutputMetadata().chainIndex;
  const std::vector<int> cis =
      FunctionEvaluator::polyEvalGetCoefsCI(inputChainIndex, count, monic, true, floor);
  const Encoder enc(he);
  // The tiles are built in a local vector, so encryptedCoefs keeps its old content if an
  // encryption throws.
  std::vector<CTile> tiles;
  tiles.reserve(count);
  for (int k = 0; k < count; ++k) {
    tiles.emplace_back(he);
    // The coefficient is repeated in all slots, so that one tile multiplies each element of a data
    // tile. Its chain index is the one planned for its place in the evaluation.
    enc.encodeEncrypt(tiles.back(), std::vector<double>(he.slotCount(), actualCoeffs.at(k)),
                      cis.at(k));
  }
  encryptedCoefs = std::move(tiles);
}

TensorDimensionMapping PolyNode::computeOutputMapping() const
{
  const TensorDimensionMapping& inMapping = inputNodes.at(0)->getOutputMetadata().mapping;
  const bool root = tags.count(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT) > 0;
  const bool end = tags.count(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END) > 0;
  // Only the two ends of a large activation change the mapping, and only in transformer mode.
  // Other nodes, including those between the ends, pass on what they receive.
  if (getMode() != ModelMode::TRANSFORMER_MODE || (!root && !end))
    return inMapping;
  const TensorDimensionMapping regular = polyRegularMapping();
  const TensorDimensionMapping split = polySplitMapping();
  const std::vector<int>& inShape = inputShapes.at(0).getShape();
  // The root expects the regular layout and gives the split one; the end expects the split layout
  // and restores the regular one. A mismatch fails here, at initialisation, instead of giving a
  // wrongly arranged result in forwardHe.
  if (root)
    always_assert(inMapping == regular);
  else
    always_assert(inMapping == split);
  always_assert(inShape.size() == 3);
  always_assert(inShape.at(0) == 1);
  always_assert(inShape.at(2) == 1);
  // A node with both tags is treated as a root here.
  return root ? split : regular;
}

void PolyNode::stepInitHe()
{
  TcNode::stepInitHe();
  // Must run before encryptCoeffs, which encrypts the values computed here.
  computeActualCoeffs();
  encryptCoeffs();
  outputMetadata.mapping = computeOutputMapping();
  const TcNode& producer = *inputNodes.at(0);
  outputMetadata.plainShape = producer.getOutputMetadata().plainShape;
  hasValidOutputShape = producer.getHasValidOutputShape();
}

void PolyNode::stepClearConfidentialInfo()
{
  // Plain coefficients remain, because forwardHe still evaluates with them when they are not
  // encrypted.
  if (!isEncryptedParameters())
    return;
  actualCoeffs.clear();
  // Values are zeroed but the number is kept: the degree, the scale check and the choice of
  // evaluation type are all derived from coefs.size().
  coefs.assign(coefs.size(), 0.0);
}

void PolyNode::decryptDecode(TcNode& dst) const
{
  TcNode::decryptDecode(dst);
  if (!isEncryptedParameters() || encryptedCoefs.empty())
    return;
  // A reference cast, so a dst of another node type throws std::bad_cast.
  auto& plain = dynamic_cast<PolyNode&>(dst);
  const HeContext& he = getHeContext();
  const Encoder enc(he);
  const double sIn = getInputScaleFactor(0);
  const double sOut = outputMetadata.scaleFactor;
  std::vector<double> c(encryptedCoefs.size());
  // Reverses computeActualCoeffs. A coefficient 3 at k = 2 with sIn 2 and sOut 8 was encrypted as
  // 3 * 8 / 4 = 6, and 6 * 4 / 8 gives 3 again. One slot is enough, as encryptCoeffs filled them
  // all with the same value.
  for (size_t k = 0; k < encryptedCoefs.size(); ++k)
    c[k] = enc.decryptDecodeDouble(encryptedCoefs[k]).at(0) *
           std::pow(sIn, static_cast<double>(k)) / sOut;
  plain.coefs = std::move(c);
}

std::map<int, int> PolyNode::getUsedTilesCiHistogram() const
{
  std::map<int, int> res;
  if (!isEncryptedParameters())
    return res;
  // Counts tiles per chain index: tiles at 5, 5 and 4 give {4: 1, 5: 2}. Plain coefficients occupy
  // no tiles, so the map is then empty.
  for (const CTile& t : encryptedCoefs)
    ++res[t.getChainIndex()];
  return res;
}

std::pair<int64_t, int64_t> PolyNode::getEstimatedMemoryUsageBytesForLazyMode() const
{
  always_assert(getNeuralNet().getProfile().getLazyMode() != NONE);
  // May be asked only when a lazy mode is on; the answer is the always-awake estimate, with
  // nothing deducted for lazy loading.
  return getEstimatedMemoryUsageBytesForLazyModeAlwaysAwake();
}

void PolyNode::clearHeContext()
{
  TcNode::clearHeContext();
  // The tiles were created with the HE context being given up, so they go with it; stepInitHe
  // encrypts again from actualCoeffs.
  encryptedCoefs.clear();
}

bool PolyNode::getRequiresCompress(const TTShape& shape) const
{
  // Squares, negations and polynomials of up to five coefficients are exempt, so the layout is
  // examined only for longer ones.
  if (!getHeContext().getAutomaticBootstrapping() || activationType != polyActivation ||
      isNegate() || coefs.size() <= 5)
    return false;
  return TTRemapOps::requiresCompress(shape);
}

std::shared_ptr<CTileTensor> PolyNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("PolyNode::forwardHe");
  const bool verbose = isVerbose();
  // Evaluation happens in place, so it runs on a copy and the producer's output stays usable for
  // other consumers.
  auto t = std::make_shared<CTileTensor>(*inputs.at(0));
  const bool transformer = getMode() == ModelMode::TRANSFORMER_MODE;
  // Same conditions as in computeOutputMapping, so the tensor really gets the layout the metadata
  // declares. The split is not undone here: the nodes that follow work on split tensors until the
  // one tagged as the end merges them.
  if (transformer && tags.count(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT) > 0) {
    TimerSectionGuard preprocessing("preprocessing");
    t->clearUnknowns();
    TTRemapOps::splitDimensionExcessLogical(*t, 1, 2);
    if (verbose)
      t->printInfo("   Preprocessing: splitting dim ", std::cout);
  }
  polyInParallelBlock(getHeContext(), [&] {
    if (activationType == squareActivation) {
      if (verbose)
        std::cout << "   Squaring" << std::endl;
      t->square();
    } else if (activationType != polyActivation) {
      throw polyUnsupportedType(activationType);
    } else {
      const TTFunctionEvaluator fe(getHeContext());
      if (isEncryptedParameters()) {
        if (verbose)
          std::cout << "   poly-eval-encrypted" << std::endl;
        // The encrypted path reads only encryptedCoefs, so it still works after the plain
        // coefficients have been cleared.
        fe.polyEvalInPlace(*t, encryptedCoefs, isNormalizedPolyMode());
      } else {
        if (verbose) {
          std::cout << "   Poly-eval " << PrintUtils::toString(coefs, false, true) << std::endl;
          std::cout << "      actual coeffs account for inputScale=" << getInputScaleFactor(0)
                    << ", outputScale=" << outputMetadata.scaleFactor
                    << ", normalization=" << PrintUtils::boolToString(isNormalizedPolyMode())
                    << ", negation=" << PrintUtils::boolToString(negation) << std::endl;
          std::cout << "      actualCoeffs: " << PrintUtils::toString(actualCoeffs, false, true)
                    << std::endl;
        }
        fe.polyEvalInPlace(*t, actualCoeffs, getPolyEvalType());
      }
    }
    // Completes the sign change made in computeActualCoeffs. Dropping either one alone would flip
    // the sign of the result.
    if (negation) {
      if (verbose)
        std::cout << "   negating" << std::endl;
      t->negate();
    }
  });
  if (transformer && tags.count(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END) > 0) {
    TimerSectionGuard postprocessing("postprocessing");
    if (verbose)
      t->printInfo("   Postprocessing: before merging dims", std::cout);
    // Returns the part held in dim 2 to dim 1, which matches the regular mapping declared for the
    // end node.
    TTRemapOps::mergeLogicalDimensions(*t, 2, 1);
  }
  return t;
}

void PolyNode::backwardHe(const CTileTensor& outputGradient,
                          const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                          std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard guard("TcNode::backward");
  // The derivative is built from the plain coefs, which encrypted mode may have zeroed.
  always_assert(!isEncryptedParameters());
  always_assert(inputs.size() == 1);
  auto d = std::make_shared<CTileTensor>(*inputs[0]);
  const double sIn = getInputScaleFactor(0);
  const double sOut = outputMetadata.scaleFactor;
  if (activationType == squareActivation) {
    // The tensor holds sIn * x, so this gives 2x * sIn / sOut. With x = 3, sIn = 2 and sOut = 4
    // that is 6 * 0.5 = 3. A gradient carrying the output scale therefore leaves with the input
    // scale.
    d->multiplyScalar(2.0 / sOut);
  } else if (activationType == polyActivation) {
    // Removes the input scale first, because the derivative is taken from the unscaled coefs. The
    // factor sIn / sOut given to polyDerivative then produces the same scaling as in the square's
    // branch. Since coefs includes the sign, negation is not applied here.
    d->multiplyScalar(1.0 / sIn);
    const TTFunctionEvaluator fe(getHeContext());
    fe.polyEvalInPlace(*d, polyDerivative(coefs, sIn / sOut), getPolyEvalType());
  } else {
    throw polyUnsupportedType(activationType);
  }
  d->multiply(outputGradient);
  // The gradient is appended, so entries already in the caller's list are kept.
  inputGradients.push_back(d);
}

} // namespace kestrova
