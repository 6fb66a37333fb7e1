/*
 * Holds a linear model in plaintext, with an optional polynomial sigmoid or sign activation, and
 * loads, evaluates and trains it. Initialisation from JSON, HDF5, a tensor, random draws or zeros
 * fills a State copied from the members, and commit installs it as the last step, so input that is
 * refused midway leaves the members unchanged. The hyperparameters go into the State before a file
 * is read, because the feature count they name is checked against the file. Prediction and
 * training both bring their inputs to matrix form and share computePrediction. Training, unlike
 * initialisation, changes the weights and bias in place.
 */
#include "ai/logistic_regression/LogisticRegressionPlain.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/nn/H5Parser.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"
#include "math/FunctionEvaluator.h"
#include "math/LinearRegressionEstimator.h"
#include "math/RandUtils.h"

namespace kestrova {

namespace {

const std::string LR_JSON_EXTENSION = ".json";
const std::string LR_H5_EXTENSION = ".h5";

// Refuses, before anything changes, a loaded weight or bias that no model
// can compute with.
void requireFiniteLrValues(const std::vector<double>& values, const std::string& what)
{
  // Rejects NaN and both infinities. An empty vector passes, so readers check for missing values
  // themselves.
  for (double v : values)
    if (!std::isfinite(v))
      throw std::invalid_argument("LogisticRegressionPlain: " + what +
                                  " holds a value that is not a finite number");
}

} // namespace

// The staging copy that initialisation works on. A field added here must also be copied in
// currentState and in commit, or it is lost or reset on the way through.
struct LogisticRegressionPlain::State
{
  DoubleTensor weights;
  DoubleTensor bias;
  // A negative count means that none has been set, and updateNumFeatures then accepts whatever the
  // file holds.
  int numFeatures = -1;
  LRActivationType activation = NO_ACTIVATION;
  LRDistribution distributionX = LR_UNIFORM_DISTRIBUTION;
  double minX = 0.0;
  double maxX = 1.0;
  double meanX = 0.0;
  double stdX = 1.0;
  int inverseApproximationPrecision = 5;
};

LogisticRegressionPlain::LogisticRegressionPlain() = default;

LogisticRegressionPlain::~LogisticRegressionPlain() = default;

// Starting from the members rather than from defaults lets an initialiser that sets only the
// weights keep the activation, the feature count and the estimator settings.
LogisticRegressionPlain::State LogisticRegressionPlain::currentState() const
{
  State s;
  s.weights = weights;
  s.bias = bias;
  s.numFeatures = numFeatures;
  s.activation = activation;
  s.distributionX = distributionX;
  s.minX = minX;
  s.maxX = maxX;
  s.meanX = meanX;
  s.stdX = stdX;
  s.inverseApproximationPrecision = inverseApproximationPrecision;
  return s;
}

// Performs no checks, so shapes and values must have been verified before. It moves the tensors
// out of s, which should not be used afterwards.
void LogisticRegressionPlain::commit(State&& s)
{
  weights = std::move(s.weights);
  bias = std::move(s.bias);
  numFeatures = s.numFeatures;
  activation = s.activation;
  distributionX = s.distributionX;
  minX = s.minX;
  maxX = s.maxX;
  meanX = s.meanX;
  stdX = s.stdX;
  inverseApproximationPrecision = s.inverseApproximationPrecision;
}

std::shared_ptr<HeModel> LogisticRegressionPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<LogisticRegression>(he);
}

// Overwrites the feature count too, so a count left from an earlier initialisation does not
// constrain the new one; a negative value from the hyperparameters leaves it open.
void LogisticRegressionPlain::initCommonInternal(State& s, const PlainModelHyperParams& hp)
{
  s.numFeatures = hp.numberOfFeatures();
  s.activation = hp.logisticRegressionActivation();
  s.distributionX = hp.linearRegressionDistributionX();
  s.minX = hp.linearRegressionMinX();
  s.maxX = hp.linearRegressionMaxX();
  s.meanX = hp.linearRegressionMeanX();
  s.stdX = hp.linearRegressionStdX();
  s.inverseApproximationPrecision = hp.inverseApproximationPrecision();
}

// Reconciles the count found in a file with the one already in the State. With 4 set, a file of 4
// weights passes and a file of 5 throws; with -1 set, either is adopted. The source text only
// serves the message.
void LogisticRegressionPlain::updateNumFeatures(State& s, int n, const std::string& source)
{
  if (s.numFeatures < 0 || s.numFeatures == n) {
    s.numFeatures = n;
    return;
  }
  throw std::invalid_argument(source + ", " + std::to_string(n) +
                              " contradicts previous setting of " +
                              std::to_string(s.numFeatures));
}

// Chooses one origin for the weights, in this order: random draws if requested, then a single
// stream, then zeros for a trainable model. Each branch commits only after its weights are
// complete.
void LogisticRegressionPlain::doInit(const PlainModelHyperParams& hp,
                                     const InputStreams& streams,
                                     const std::vector<std::string>& files)
{
  State s = currentState();
  initCommonInternal(s, hp);
  if (hp.numberOfClasses() != 2)
    throw std::invalid_argument(
        "LogisticRegressionPlain::init - unsupported number of classes. Only 2 "
        "classes supported.");
  if (hp.initRandomWeights()) {
    // A stream given together with random weights is refused, not silently ignored.
    if (!streams.empty())
      throw std::invalid_argument(
          "LogisticRegressionPlain::init - input streams not allowed when "
          "initRandomWeights=true");
    // Without a file the hyperparameters are the only source of the size of the weights.
    if (s.numFeatures < 0)
      throw std::invalid_argument(
          "LogisticRegressionPlain::init - numberOfFeatures must be specified if "
          "initRandomWeights=true");
    drawRandomWeights(s, hp.minRandValue(), hp.maxRandValue(), hp.sparseRate());
    commit(std::move(s));
    return;
  }
  // The matching file name is used only for its extension, which selects the parser; the content
  // comes from the stream.
  if (streams.size() == 1) {
    always_assert(files.size() == 1);
    if (!streams[0])
      throw std::invalid_argument("LogisticRegressionPlain::init - the input stream is empty");
    const std::string extension = FileUtils::extractExtension(files[0]);
    if (extension == LR_JSON_EXTENSION) {
      readJsonStream(s, *streams[0]);
    } else if (extension == LR_H5_EXTENSION) {
      const H5Parser parser(*streams[0]);
      readHdf5(s, parser);
    } else {
      throw std::runtime_error(
          "Logistic regression initialization through stream is supported only "
          "from JSON or HDF5, " +
          extension + " given");
    }
    commit(std::move(s));
    return;
  }
  if (streams.size() > 1)
    throw std::invalid_argument(
        "LogisticRegressionPlain::init - at most one stream is expected. Recieved: " +
        std::to_string(streams.size()));
  // Zero weights are only a starting point for training, so a model that is not trainable must get
  // its weights from somewhere else.
  if (!hp.trainable())
    throw std::invalid_argument(
        "LogisticRegressionPlain::init - no weights file specified in streams. "
        "This is only supported if trainable=true or initRandomWeights=true.");
  if (s.numFeatures < 0)
    throw std::invalid_argument(
        "LogisticRegressionPlain::init - numberOfFeatures must be specified if "
        "trainable=true and no initial weight file is given.");
  setZeroWeights(s);
  commit(std::move(s));
}

// An empty list goes to doInit, which handles random and zero weights. Otherwise exactly one file
// is read, with the parser chosen by its extension, and the State is committed after the read
// succeeds.
void LogisticRegressionPlain::doInitFromFiles(const PlainModelHyperParams& hp,
                                              const std::vector<std::string>& files)
{
  if (files.empty()) {
    doInit(hp, {}, {});
    return;
  }
  State s = currentState();
  initCommonInternal(s, hp);
  if (files.size() > 1)
    throw std::invalid_argument(
        "LogisticRegressionPlain::initFromFiles - at most one file is expected. "
        "Received: " +
        std::to_string(files.size()));
  const std::string& path = files[0];
  const std::string extension = FileUtils::extractExtension(path);
  if (extension == LR_JSON_EXTENSION) {
    readJsonFile(s, path);
  } else if (extension == LR_H5_EXTENSION) {
    const H5Parser parser(path);
    readHdf5(s, parser);
  } else {
    throw std::runtime_error("LogisticRegressionPlain::initFromFiles: The provided file named " +
                             path +
                             " has a name with invalid file extension. Extension must "
                             "either be " +
                             LR_JSON_EXTENSION + " or " + LR_H5_EXTENSION);
  }
  commit(std::move(s));
}

void LogisticRegressionPlain::readJsonFile(State& s, const std::string& path)
{
  std::ifstream in = FileUtils::openIfstream(path, std::ios_base::binary,
                                             std::ios_base::failbit | std::ios_base::badbit);
  readJsonStream(s, in);
}

// Accepts nested or flat coefficients and an intercept given as an array or a number. For example,
// "coef_" [[0.5, -1.0]] with "intercept_" [0.25] gives two features, weights 0.5 and -1.0 and bias
// 0.25; [0.5, -1.0] with 0.25 gives the same. Of a nested array only the first row is used.
void LogisticRegressionPlain::readJsonStream(State& s, std::istream& in)
{
  JsonWrapper doc;
  doc.load(in);
  const JsonSubtree root = doc.getRoot();
  const std::vector<JsonSubtree> elements = root.getArrayChild("coef_");
  if (elements.empty())
    throw std::invalid_argument("LogisticRegressionPlain: \"coef_\" holds no weights");
  std::vector<double> c = elements[0].getDoubleArray("");
  // An empty result for the first element is taken to mean that "coef_" is a flat list of numbers,
  // which is then read directly.
  if (c.empty())
    c = root.getDoubleArray("coef_");
  if (c.empty())
    throw std::invalid_argument("LogisticRegressionPlain: \"coef_\" holds no weights");
  std::vector<double> i = root.getDoubleArray("intercept_");
  if (i.empty())
    i = {root.getDouble("intercept_")};
  requireFiniteLrValues(c, "\"coef_\"");
  // Only the first intercept becomes the bias, so only that one is checked.
  requireFiniteLrValues({i[0]}, "\"intercept_\"");
  updateNumFeatures(s, static_cast<int>(c.size()), "Value loaded from json file");
  DoubleTensor w({s.numFeatures, 1, 1});
  w.init(c, true);
  s.weights = std::move(w);
  DoubleTensor b({1, 1, 1});
  b.at(0) = i[0];
  s.bias = std::move(b);
}

// Expects "weights" of shape (1, n) and "bias" of shape (1, 1), and checks shapes and values
// before touching the State.
void LogisticRegressionPlain::readHdf5(State& s, const H5Parser& parser)
{
  DoubleTensor w;
  DoubleTensor b;
  parser.readData("weights", w);
  parser.readData("bias", b);
  if (w.order() != 2 || w.getDimSize(0) != 1 || w.getDimSize(1) < 1)
    throw std::invalid_argument("Weights should have dimensions of (1, n)");
  if (b.order() != 2 || b.getDimSize(0) != 1 || b.getDimSize(1) != 1)
    throw std::invalid_argument("Bias should have dimensions of (1, 1)");
  requireFiniteLrValues(w.getFlattened(true), "\"weights\"");
  requireFiniteLrValues(b.getFlattened(true), "\"bias\"");
  const int n = w.getDimSize(1);
  // Only one dimension is longer than 1, so turning (1, n) into (n, 1, 1) keeps the weights in
  // feature order.
  w.reshape({n, 1, 1}, false, true);
  // Must come before setFromTensor, which overwrites the feature count without comparing it.
  updateNumFeatures(s, n, "Value loaded from hdf5 file");
  setFromTensor(s, w, b.at(0));
}

// Takes the feature count from the first dimension of w, replacing any earlier value. The bias is
// stored as a (1, 1, 1) tensor.
void LogisticRegressionPlain::setFromTensor(State& s, const DoubleTensor& w, double b)
{
  if (w.order() != 3 || w.getDimSize(1) != 1 || w.getDimSize(2) != 1)
    throw std::invalid_argument("Weights should have dimensions of (n, 1, 1)");
  s.numFeatures = w.getDimSize(0);
  s.weights = w;
  DoubleTensor bt({1, 1, 1});
  bt.at(0) = b;
  s.bias = std::move(bt);
}

// The first call also takes over the hyperparameters. On a model already initialised, hp is not
// used and only the weights, the bias and the feature count change.
void LogisticRegressionPlain::initFromTensor(const PlainModelHyperParams& hp,
                                             const DoubleTensor& w,
                                             double b)
{
  State s = currentState();
  const bool first = !isInitialized();
  if (first)
    initCommonInternal(s, hp);
  setFromTensor(s, w, b);
  // Runs before commit, so if it throws the weights and settings held here are still the old ones.
  // The flag was read earlier so that both steps agree on whether this is the first call.
  if (first)
    initCommon(hp);
  commit(std::move(s));
}

// Needs the feature count to be set already, since it sizes the weights. The bias is drawn with
// the same range and sparse rate as the weights.
void LogisticRegressionPlain::drawRandomWeights(State& s,
                                                double min,
                                                double max,
                                                double sparseRate)
{
  DoubleTensor w({s.numFeatures, 1, 1});
  DoubleTensor b({1, 1, 1});
  RandUtils rand;
  rand.initRandom(w, min, max, sparseRate);
  rand.initRandom(b, min, max, sparseRate);
  s.weights = std::move(w);
  s.bias = std::move(b);
}

// Redraws the weights and bias for the current feature count and keeps the other settings.
void LogisticRegressionPlain::initRandomWeights(double min, double max, double sparseRate)
{
  State s = currentState();
  drawRandomWeights(s, min, max, sparseRate);
  commit(std::move(s));
}

// Relies on a newly built DoubleTensor holding zeros, and on the feature count being set.
void LogisticRegressionPlain::setZeroWeights(State& s)
{
  s.weights = DoubleTensor({s.numFeatures, 1, 1});
  s.bias = DoubleTensor({1, 1, 1});
}

void LogisticRegressionPlain::initZeroWeights()
{
  State s = currentState();
  setZeroWeights(s);
  commit(std::move(s));
}

// Multiplies samples (batch, n) by weights (n, 1, 1), adds the bias to each result and applies the
// activation. The trailing dimension of size 1 is removed at the end, which leaves (batch, 1), the
// shape that gradient subtracts the labels from.
std::shared_ptr<DoubleTensor> LogisticRegressionPlain::computePrediction(
    const std::shared_ptr<const DoubleTensor>& x) const
{
  DoubleTensor product;
  x->getMatrixMultiply(weights, product);
  auto z = std::make_shared<DoubleTensor>(std::move(product));
  z->addScalar(bias.at(0));
  // For the sigmoid polynomials the argument is scaled first, as the coefficients apply to the
  // scaled value. A factor and the coefficients of the same degree therefore belong together.
  switch (activation) {
  case SIGMOID_POLY_3:
    z->multiplyScalar(FunctionEvaluator::sig3Factor);
    z->elementPolyEval(FunctionEvaluator::sig3Coeffs);
    break;
  case SIGMOID_POLY_7:
    z->multiplyScalar(FunctionEvaluator::sig7Factor);
    z->elementPolyEval(FunctionEvaluator::sig7Coeffs);
    break;
  case SIGMOID_POLY_9:
    z->multiplyScalar(FunctionEvaluator::sig9Factor);
    z->elementPolyEval(FunctionEvaluator::sig9Coeffs);
    break;
  case SIGN:
    z->sign();
    break;
  case NO_ACTIVATION:
    break;
  default:
    throw std::runtime_error("Invalid activation function.");
  }
  const std::vector<int> shape = z->getShape();
  always_assert(shape.back() == 1);
  z->removeDim(static_cast<int>(shape.size()) - 1);
  return z;
}

namespace {

// The input as a matrix [rows, columns] (the input validation lets trailing
// dimensions of size 1 be added or left out).
std::shared_ptr<const DoubleTensor> asLrMatrix(const std::shared_ptr<const DoubleTensor>& t,
                                               int columns)
{
  // A tensor already in shape is returned without a copy. Otherwise the first dimension is taken
  // as the rows: with 1 column, labels of shape (8) become (8, 1), while a lone sample of shape
  // (4) for 4 columns is refused, since 4 * 4 differs from 4. The product is formed in long to
  // keep a large shape from overflowing int.
  if (t->order() == 2 && t->getDimSize(1) == columns)
    return t;
  const int rows = t->order() == 0 ? 1 : t->getDimSize(0);
  if (static_cast<long>(rows) * columns != t->size())
    throw std::invalid_argument("LogisticRegressionPlain expects inputs of shape [batch," +
                                std::to_string(columns) + "], received " +
                                t->getShapeAsString());
  // The reshape is done on a copy because the caller's tensor is const and may be shared.
  auto copy = std::make_shared<DoubleTensor>(*t);
  copy->reshape({rows, columns}, false, true);
  return copy;
}

} // namespace

PlainModel::Outputs LogisticRegressionPlain::predictImpl(const Inputs& inputs) const
{
  validateInit();
  return {computePrediction(asLrMatrix(inputs.at(0), numFeatures))};
}

// The -1 leaves the batch size open. Fit mode adds a second input, one label per sample, matching
// the order in which fitImpl reads them.
std::vector<PlainShape> LogisticRegressionPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  std::vector<PlainShape> res{PlainShape({-1, numFeatures}, 0)};
  if (isFitMode())
    res.emplace_back(std::vector<int>{-1, 1}, 0);
  return res;
}

// The hyperparameter counts only for a model without activation that is in fit mode; in the other
// cases it is not consulted.
bool LogisticRegressionPlain::isLinearRegressionFitByEstimator() const
{
  if (activation != NO_ACTIVATION)
    return false;
  if (!isFitMode())
    return false;
  return getHyperParams().useLinearRegressionEstimator();
}

// Returns the bias part first, then the weights part of shape (n, 1), both without the learning
// rate. For samples 1 and 3, predictions 1 and 2 and labels 0 and 4, the errors are 1 and -2 and
// the factor is 2 / 2 = 1, so the weights part is 1 * 1 + 3 * -2 = -5 and the bias part is -1.
std::pair<double, DoubleTensor> LogisticRegressionPlain::gradient(
    const DoubleTensor& x,
    const DoubleTensor& predicted,
    const DoubleTensor& labels) const
{
  const int b = x.getDimSize(0);
  DoubleTensor e = predicted;
  e.elementSub(labels);
  DoubleTensor xt = x;
  xt.transpose(0, 1);
  DoubleTensor gw;
  xt.getMatrixMultiply(e, gw);
  const double factor = 2.0 / b;
  gw.multiplyScalar(factor);
  const double gb = e.sumOfElements() * factor;
  return {gb, std::move(gw)};
}

// Makes one pass over the data, with one gradient step per batch in the order of the samples. An
// exception in a later batch leaves the steps already made in the weights and bias.
void LogisticRegressionPlain::fitImpl(const Inputs& inputs)
{
  validateInit();
  const std::shared_ptr<const DoubleTensor> x = asLrMatrix(inputs.at(0), numFeatures);
  const std::shared_ptr<const DoubleTensor> y = asLrMatrix(inputs.at(1), 1);
  const int n = x->getDimSize(0);
  const FitHyperParams& fit = getHyperParams().fitHyperParams;
  // Without a configured batch size the whole input forms a single batch.
  const int batchSize = fit.fitBatchSize().value_or(n);
  if (y->getDimSize(0) != n)
    throw std::runtime_error("LogisticRegressionPlain::fit was called with " +
                             std::to_string(n) + " samples and" +
                             std::to_string(y->getDimSize(0)) +
                             " labels. Please provide an equal number of samples and labels.");
  const auto samplesBatches = x->getSlices(0, batchSize);
  const auto labelsBatches = y->getSlices(0, batchSize);
  always_assert(samplesBatches.size() == labelsBatches.size());
  const int iterations = fit.numberOfIterations();
  // The number of iterations must equal the number of batches exactly. With 8 samples and a batch
  // size of 4 it has to be 2. The test for a negative value backs up the cast, which would wrap it
  // to a large unsigned number.
  if (static_cast<size_t>(iterations) != samplesBatches.size() || iterations < 0)
    throw std::runtime_error(
        "LogisticRegressionPlain::fit was called with inputs divided into " +
        std::to_string(samplesBatches.size()) +
        " batches, while the number of iterations defined in the model "
        "hyperparameters per epoch is " +
        std::to_string(iterations) +
        ". Please provide a different number of elements or set a different number "
        "of iterations or fit batch size in the model hyperparameters");
  const double lr = fit.learningRate();
  for (int k = 0; k < iterations; ++k) {
    // The prediction is computed inside the loop because each batch must see the weights changed
    // by the one before.
    const std::shared_ptr<DoubleTensor> yHat = computePrediction(samplesBatches[k]);
    auto [gb, gw] = gradient(*samplesBatches[k], *yHat, *labelsBatches[k]);
    gw.multiplyScalar(lr);
    // The gradient (n, 1) gets a third dimension to match the weights (n, 1, 1) for the
    // element-wise subtraction.
    gw.addDim(2, 1);
    weights.elementSub(gw);
    bias.at(0) -= lr * gb;
  }
}

void LogisticRegressionPlain::debugPrint(const std::string& title,
                                         Verbosity verbosity,
                                         std::ostream& out) const
{
  // Any other level prints the weights and bias in full, so output grows with the number of
  // features.
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LogisticRegressionPlain", title);
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  const FitHyperParams& fit = getHyperParams().fitHyperParams;
  out << "numFeatures=" << numFeatures << " activation=" << static_cast<int>(activation)
      << " numIterations=" << fit.numberOfIterations()
      << " numEpochs=" << fit.numberOfEpochs() << " learningRate=" << fit.learningRate()
      << std::endl;
  out << "Weights:" << weights << std::endl;
  out << "Bias: " << bias << std::endl;
}

} // namespace kestrova
