/*
 * Builds a tensor circuit from model files, streams or a ready circuit, and predicts by running
 * its plain forward pass. File and stream input meets in initImpl, which checks the names, sets
 * the circuit flags, runs the matching readers, links and validates the circuit, and rolls back
 * circuit and config if a step throws. Ready circuits go through initFromCircuit instead, which
 * tries the checks on a scratch copy before touching this network. Both routes share
 * completeArchInit, which ties the circuit to the network's config. Prediction then reads that
 * circuit, splitting and padding the samples when the batch size is fixed.
 */
#include "ai/nn/NeuralNetPlain.h"

#include <exception>
#include <istream>
#include <optional>
#include <stdexcept>

#include "ai/BatchUtils.h"
#include "ai/HeModel.h"
#include "ai/nn/H5Parser.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/nn/NeuralNetJsonParser.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepGenerationUnfolding.h"
#include "ai/tc/steps/StepInitRandomWeights.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "hebase/FileUtils.h"
#include "hebase/InternalFlags.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

// Each extension keeps its leading dot because it is compared with == against the result of
// FileUtils::extractExtension. These strings are filled during dynamic initialisation, so a static
// initialiser in another source file cannot count on them being set.
const std::string NeuralNetPlain::ONNX_EXTENSION = ".onnx";
const std::string NeuralNetPlain::JSON_EXTENSION = ".json";
const std::string NeuralNetPlain::H5_EXTENSION = ".h5";

namespace {

// The prefixes carry no trailing colon; runGuardedModelReader adds it. A reader message "bad node"
// under the HDF5 prefix becomes "Neural network loading weights from HDF5 failed: bad node".
const std::string NN_ONNX_READER_PREFIX = "Neural network architecture initialization from ONNX failed";
const std::string NN_JSON_READER_PREFIX = "Neural network architecture initialization from JSON failed";
const std::string NN_HDF5_READER_PREFIX = "Neural network loading weights from HDF5 failed";

// Runs one reader step; a failure leaves as a std::runtime_error that starts
// with prefix and nests the reader's exception when it is a standard one.
template <typename F>
void runGuardedModelReader(const std::string& prefix, F&& step)
{
  try {
    step();
  } catch (const std::exception& e) {
    // throw_with_nested picks up the exception being handled, so it has to be called inside this
    // handler. Callers can reach the reader's exception with std::rethrow_if_nested.
    std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
  } catch (...) {
    // Something thrown that is not a std::exception has no message to quote, and it is not nested
    // either: only the prefix and this fixed text survive.
    throw std::runtime_error(prefix + ": unknown exception");
  }
}

} // namespace

NeuralNetPlain::NeuralNetPlain() : circuit(TensorCircuitConfig()) {}

NeuralNetPlain::~NeuralNetPlain() = default;

std::shared_ptr<HeModel> NeuralNetPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<NeuralNet>(he);
}

// Works on the names and the initRandomWeights flag alone. initImpl relies on its verdict: once it
// returns there are one or two files, a lone file is ONNX or JSON, and a lone JSON file implies
// random weights.
void NeuralNetPlain::validateInitParams(const PlainModelHyperParams& params,
                                        const std::vector<std::string>& files)
{
  const size_t n = files.size();
  if (n == 0)
    throw std::runtime_error(
        "Neural network initialization takes at least one file/stream, none were given");
  if (n > 2)
    throw std::runtime_error("Neural network initialization takes no more than two files/streams, " +
                             std::to_string(n) + " were given");
  if (n == 1) {
    const std::string ext = FileUtils::extractExtension(files[0]);
    if (ext == JSON_EXTENSION) {
      if (!params.initRandomWeights())
        throw std::runtime_error(
            "Neural network initialization from a single JSON file is supported only while "
            "initializing random weights, by setting the hyperparameters initRandomWeights flag "
            "to true.");
      return;
    }
    if (ext == ONNX_EXTENSION)
      return;
    throw std::runtime_error(
        "Neural network initialization from a single file: The provided file named " + files[0] +
        " has a name with invalid file extension. Extension must either be " + JSON_EXTENSION +
        " or " + ONNX_EXTENSION);
  }
  if (params.initRandomWeights())
    throw std::runtime_error(
        "Neural network initialization from two files: cannot initialize random weights, "
        "Hyperparameters initRandomWeights flag was set to true");
  // The position matters as well as the pair: weights first, architecture second. {"m.h5",
  // "m.json"} passes and {"m.json", "m.h5"} is refused, since initImpl picks its readers by index.
  if (FileUtils::extractExtension(files[0]) != H5_EXTENSION ||
      FileUtils::extractExtension(files[1]) != JSON_EXTENSION)
    throw std::runtime_error("Neural network initialization from two files: The provided files named " +
                             files[0] + " and " + files[1] +
                             " have names with invalid file extensions. Extensions must be " +
                             H5_EXTENSION + " and " + JSON_EXTENSION);
}

void NeuralNetPlain::doInit(const PlainModelHyperParams& params,
                            const InputStreams& streams,
                            const std::vector<std::string>& files)
{
  initImpl(params, streams, files);
}

// The empty stream list is what tells initImpl to let the readers open the named files.
void NeuralNetPlain::doInitFromFiles(const PlainModelHyperParams& params,
                                     const std::vector<std::string>& files)
{
  initImpl(params, {}, files);
}

// Has to run before the ONNX readers: they replace the circuit with a new one built from the
// current configuration, so flags set here are carried over into it.
void NeuralNetPlain::setCircuitFlags(const PlainModelHyperParams& params)
{
  const bool poly = params.plainPolyActivationCoeffsInEncryptedNn();
  const bool batchNorm = params.plainBatchNormInEncryptedNn();
  const bool fixedBatch = params.modelSpecifiedFixedBatchSize();
  TensorCircuitConfig& config = circuit.getConfig();
  config.plainPolyActivationCoeffsInEncryptedNn = poly;
  config.plainBatchNormInEncryptedNn = batchNorm;
  config.fixedBatchSize = fixedBatch;
}

// When streams are given they run parallel to files: streams[i] holds the content that files[i]
// names. Validation and the stream check come before the snapshot, as they change nothing that
// would need restoring.
void NeuralNetPlain::initImpl(const PlainModelHyperParams& params,
                              const InputStreams& streams,
                              const std::vector<std::string>& files)
{
  validateInitParams(params, files);
  // The readers receive dereferenced streams, so a null entry is refused before it can be reached.
  for (const auto& s : streams)
    if (!s)
      throw std::invalid_argument("NeuralNetPlain: an input stream is empty");
  // A refused initialisation leaves the circuit and the config as they were
  // (empty, unlinked), so that the network can be initialised again.
  const TensorCircuit circuitBefore(circuit);
  // The config is saved as well because completeArchInit writes the channels-last flag and the fit
  // mode into it.
  const NeuralNetConfig configBefore = context.config;
  try {
    setCircuitFlags(params);
    const bool fromStreams = !streams.empty();
    if (files.size() == 1) {
      if (FileUtils::extractExtension(files[0]) == ONNX_EXTENSION) {
        const bool fixedBatch = params.modelSpecifiedFixedBatchSize();
        const bool random = params.initRandomWeights();
        if (fromStreams)
          initArchFromOnnxStream(*streams[0], fixedBatch, random);
        else
          initArchFromOnnxFile(files[0], fixedBatch, random);
        completeArchInit();
        if (random)
          initRandomWeights(params);
      } else {
        // Only JSON is left for a single file here, and validation let it through only with
        // initRandomWeights set, so the draw below needs no test of the flag.
        if (fromStreams)
          initArchFromJsonStream(*streams[0]);
        else
          initArchFromJsonFile(files[0]);
        completeArchInit();
        initRandomWeights(params);
      }
    } else {
      // The architecture is read first although its file comes second: loading weights is a step
      // applied to the circuit's nodes, which must exist by then.
      if (fromStreams) {
        initArchFromJsonStream(*streams[1]);
        initWeightsFromHdf5Stream(*streams[0]);
      } else {
        initArchFromJsonFile(files[1]);
        initWeightsFromHdf5File(files[0]);
      }
      completeArchInit();
    }
    // Unfolding comes last, on a circuit that is linked, validated and has its weights. It stays
    // inside the try block so that a failure here is rolled back too.
    unfoldGenerationIfAsked();
  } catch (...) {
    circuit = circuitBefore;
    context.config = configBefore;
    // A bare throw passes on the same exception object, so the reader's prefix and nested
    // exception reach the caller intact.
    throw;
  }
}

void NeuralNetPlain::unfoldGenerationIfAsked()
{
  const int iterations = kestrovaInternalFlags().numUnfoldIterations();
  // Only -1 turns the step off; a value of 0 would still apply it.
  if (iterations == -1)
    return;
  StepGenerationUnfolding step(circuit);
  step.numIterations = iterations;
  step.apply();
}

// The flag is tested before anything is changed. The weights are drawn last, once initFromCircuit
// has linked and validated the circuit.
void NeuralNetPlain::initFromArch(const PlainModelHyperParams& params, const TensorCircuit& arch)
{
  if (!params.initRandomWeights())
    throw std::runtime_error(
        "Neural network initialization from architecture object must include initializing "
        "random weights, using Hyperparameters initRandomWeights flag");
  initFromCircuit(params, arch);
  initRandomWeights(params);
}

void NeuralNetPlain::initFromWeightedCircuit(const PlainModelHyperParams& params,
                                             const TensorCircuit& weighted)
{
  initFromCircuit(params, weighted);
  // A second pass is needed because initFromCircuit takes over the architecture without its
  // weights.
  circuit.copyPlainWeights(weighted);
}

void NeuralNetPlain::initFromCircuit(const PlainModelHyperParams& params, const TensorCircuit& arch)
{
  // Refuses a network that is already initialised, before any other work is done.
  validateNotInit();
  const bool poly = params.plainPolyActivationCoeffsInEncryptedNn();
  const bool batchNorm = params.plainBatchNormInEncryptedNn();
  const bool fixedBatch = params.modelSpecifiedFixedBatchSize();
  // The architecture is checked on a scratch copy first, so that a refused
  // one leaves this network as it was (uninitialised, with its old circuit).
  {
    TensorCircuit scratch(arch);
    scratch.setNeuralNetConfig(&context.config);
    scratch.getConfig().fixedBatchSize = fixedBatch;
    scratch.validateLegalSimpleCircuit();
    StepValidatePlainCircuitAndInitPlainInfo().apply(scratch);
  }
  // Reached only once the scratch copy has passed every check; from here on the network itself
  // changes.
  initCommon(params);
  circuit = arch;
  // The flags are written after the assignment because the copy brings arch's own configuration
  // with it, which would overwrite values set earlier.
  TensorCircuitConfig& config = circuit.getConfig();
  config.plainPolyActivationCoeffsInEncryptedNn = poly;
  config.plainBatchNormInEncryptedNn = batchNorm;
  config.fixedBatchSize = fixedBatch;
  completeArchInit();
}

// Needed after each replacement of the circuit, including the one in initFromCircuit: the checks
// made there on the scratch copy link and prepare only that copy.
void NeuralNetPlain::completeArchInit()
{
  circuit.setNeuralNetConfig(&context.config);
  context.setTensorCircuit(&circuit);
  circuit.validateLegalSimpleCircuit();
  StepValidatePlainCircuitAndInitPlainInfo().apply(circuit);
  context.config.channelsLast = circuit.getConfig().channelsLast;
  context.config.fitMode = isFitMode();
}

void NeuralNetPlain::initRandomWeights(const PlainModelHyperParams& params)
{
  const double sparseRate = params.sparseRate();
  const double maxValue = params.maxRandValue();
  const double minValue = params.minRandValue();
  StepInitRandomWeights(minValue, maxValue, sparseRate).apply(circuit);
}

// Adds no message prefix of its own; the file and stream variants supply it by calling this inside
// their guard.
void NeuralNetPlain::initWeightsFromHdf5(const H5Parser& parser)
{
  StepLoadWeightsFromH5(parser).apply(circuit);
}

void NeuralNetPlain::initArchFromOnnxFile(const std::string& path,
                                          bool fixedBatchSize,
                                          bool randomWeights)
{
  runGuardedModelReader(NN_ONNX_READER_PREFIX, [&] {
    // The reader fills an empty circuit: a read that failed before leaves its nodes behind.
    circuit = TensorCircuit(circuit.getConfig());
    // The parser is a temporary: its constructor does the whole read into circuit, and the object
    // is gone at the end of the statement.
    NeuralNetOnnxParser(path, fixedBatchSize, circuit, randomWeights, VERBOSITY_NONE);
  });
}

void NeuralNetPlain::initArchFromOnnxStream(std::istream& in,
                                            bool fixedBatchSize,
                                            bool randomWeights)
{
  runGuardedModelReader(NN_ONNX_READER_PREFIX, [&] {
    // The reader fills an empty circuit: a read that failed before leaves its nodes behind.
    circuit = TensorCircuit(circuit.getConfig());
    NeuralNetOnnxParser(in, fixedBatchSize, circuit, randomWeights, VERBOSITY_NONE);
  });
}

void NeuralNetPlain::initArchFromJsonFile(const std::string& path)
{
  runGuardedModelReader(NN_JSON_READER_PREFIX, [&] { NeuralNetJsonParser::loadArchFromFile(path, circuit); });
}

void NeuralNetPlain::initArchFromJsonStream(std::istream& in)
{
  runGuardedModelReader(NN_JSON_READER_PREFIX, [&] { NeuralNetJsonParser::loadArchFromStream(in, circuit); });
}

void NeuralNetPlain::initWeightsFromHdf5File(const std::string& path)
{
  // Both opening the parser and applying the weights run inside the guard, so a weight that does
  // not load is reported under the same HDF5 prefix as an unreadable file.
  runGuardedModelReader(NN_HDF5_READER_PREFIX, [&] {
    auto parser = std::make_shared<H5Parser>(path);
    initWeightsFromHdf5(*parser);
  });
}

void NeuralNetPlain::initWeightsFromHdf5Stream(std::istream& in)
{
  runGuardedModelReader(NN_HDF5_READER_PREFIX, [&] {
    auto parser = std::make_shared<H5Parser>(in);
    initWeightsFromHdf5(*parser);
  });
}

// With a fixed batch size and an input shape of [16, 10], fit mode yields [16, 10] and labels [16,
// 1]; without one, [-1, 10] and [-1, 1].
std::vector<PlainShape> NeuralNetPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  const int batchDim = 0;
  std::vector<std::vector<int>> shapes;
  shapes.push_back(circuit.getNode(circuit.getInputNodeIndex()).getInputShapes().at(0).getShape());
  const bool fixedBatch = getHyperParams().modelSpecifiedFixedBatchSize();
  if (fixedBatch)
    always_assert(shapes.at(0).at(batchDim) >= 1);
  else
    always_assert(shapes.at(0).at(batchDim) == PlainShape::DYNAMIC_SIZED_BATCH_DIM);
  if (isFitMode()) {
    std::vector<int> labels{PlainShape::DYNAMIC_SIZED_BATCH_DIM, 1};
    if (fixedBatch)
      labels.at(batchDim) = shapes.at(0).at(batchDim);
    shapes.push_back(labels);
  }
  std::vector<PlainShape> res;
  res.reserve(shapes.size());
  for (const std::vector<int>& s : shapes)
    res.emplace_back(s, batchDim);
  return res;
}

std::optional<int> NeuralNetPlain::getInputsBatchDim() const
{
  validateInit();
  // The same dimension is written as a literal 0 in getInputsPlainTensorMetadata and where
  // predictImpl cuts and joins output rows, so these have to change together.
  return 0;
}

// Scans by node index, not in topological order, and the first reshape that decides ends the
// search. A target of [1, 128, 768] is skipped and [128, 12, 64] then gives 12. A target of
// another order throws at once, even if a later node would have matched.
int NeuralNetPlain::getNumTransformerAttentionHeads() const
{
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    const TcNode& node = circuit.getNode(i);
    if (node.getType() != RESHAPE_NODE)
      continue;
    // The cast is to a reference, so a node whose type tag and class disagree raises std::bad_cast
    // instead of giving a null pointer.
    const PlainShape& target = dynamic_cast<const ReshapeNode&>(node).newShape;
    if (target.getOrder() != 3)
      throw std::runtime_error("Expecting reshape to shapes of order 3. Got shape " +
                               target.toString(VERBOSITY_REGULAR) +
                               ". This model is either not a transformer, or an unsupported "
                               "transformer type.");
    if (target.getDimSize(0) == 1 || target.getDimSize(1) == 1)
      continue;
    return target.getDimSize(1);
  }
  throw std::runtime_error(
      "Failed to find the reshape node that defines the number of attention heads. This model "
      "is either not a transformer or an unsupported transformer type.");
}

PlainModel::Outputs NeuralNetPlain::predictImpl(const Inputs& inputs) const
{
  validateInit();
  const std::optional<int> batchDim = getInputsBatchDim();
  // The empty test also protects the inputs[0] access below; empty input goes straight to the
  // forward pass.
  if (!getHyperParams().modelSpecifiedFixedBatchSize() || !batchDim.has_value() || inputs.empty())
    return predictBatch(inputs);
  // A network of a fixed batch size runs on batches of exactly that size, the
  // last one padded with zero samples, as the encrypted network does; the
  // rows of the padding are cut from the output (batch dimension 0).
  const int fixed = getInputsPlainTensorMetadata().at(0).getDimSize(*batchDim);
  if (inputs[0]->getDimSize(*batchDim) == fixed)
    return predictBatch(inputs);
  std::vector<BatchUtils::Tensors> outputs;
  // With a fixed size of 16, 40 samples run as 16, 16 and 8. The last batch gains 8 zero samples,
  // its 16 output rows are cut back to 8, and joining gives 40 rows.
  for (const Inputs& batch : BatchUtils::extractBatches(inputs, *batchDim, fixed)) {
    const int samples = batch.at(0)->getDimSize(*batchDim);
    Inputs padded;
    for (const auto& t : batch) {
      std::vector<int> shape = t->getShape();
      // Only the batch dimension differs from t, so the padding can be joined to it. For a full
      // batch this entry is 0 and the shape goes unused.
      shape.at(*batchDim) = fixed - samples;
      padded.push_back(samples == fixed ? t
                                        : DoubleTensor::joinSlices(
                                              {t, std::make_shared<DoubleTensor>(shape)}, *batchDim));
    }
    BatchUtils::Tensors rows;
    // The padding was appended after the real samples, so the rows to keep are the first ones.
    for (const auto& o : predictBatch(padded))
      rows.push_back(std::make_shared<DoubleTensor>(o->getSlice(0, 0, samples)));
    outputs.push_back(rows);
  }
  Outputs res;
  for (const auto& o : BatchUtils::joinBatches(outputs, 0))
    res.push_back(std::make_shared<DoubleTensor>(*o));
  return res;
}

PlainModel::Outputs NeuralNetPlain::predictBatch(const Inputs& inputs) const
{
  // One slot per node, indexed by node index; the forward step fills them through the reference it
  // is given.
  std::vector<DoubleTensor> results(circuit.getNumNodes());
  TcComputeForwardPlain(results).apply(circuit, inputs);
  // The results are copied rather than moved, because the returned output is still read from them
  // below. Each call overwrites the previous set.
  if (saveLayersOutputs)
    layersOutputs = results;
  const std::vector<int> order = circuit.getTopologicalOrder();
  // The last node in topological order is taken as the network's output; its position there need
  // not equal the highest node index.
  return {std::make_shared<DoubleTensor>(results.at(order.back()))};
}

} // namespace kestrova
