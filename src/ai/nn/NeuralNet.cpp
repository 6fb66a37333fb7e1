// The encrypted neural network: HE initialisation from a plain network and
// a profile, the saved record, the way back to a plain network, the input
// encoder and the modes and layouts. Prediction and the resource queries are
// in NeuralNetPredict.cpp.

#include "ai/nn/NeuralNet.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <typeinfo>

#include "ai/FitHyperParams.h"
#include "ai/ModelMode.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/nn/NeuralNetArch.h"
#include "ai/nn/NeuralNetBuilder.h"
#include "ai/nn/NeuralNetIoEncoderImpl.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/TransformerCircuitSemantics.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepAlignChainIndexes.h"
#include "ai/tc/steps/StepClearConfidentialInfo.h"
#include "ai/tc/steps/StepScaleHandling.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/PlainShape.h"

namespace kestrova {

namespace {

// Nothing reads this constant; it exists so that its initialiser runs the registration, which ties
// the name "NeuralNet" to a factory for this class.
[[maybe_unused]] const bool neuralNetLoaderRegistered =
    Saveable::internalRegisterSaveable("NeuralNet", Saveable::makeFactory<NeuralNet>());

namespace fs = std::filesystem;

} // namespace

// The presence of this file is what lets prepareLazyLoadDir clear a directory that is not empty.
// If the name changes, directories marked under the old name are refused once they hold files.
const std::string NeuralNet::LAZY_DIR_MARKER = ".kestrova_lazy_weights";

// Both constructors give the network an empty circuit, so the pointer can be dereferenced before
// init or a load has filled it.
NeuralNet::NeuralNet(const HeContext& he) : HeModel(he), circuit(std::make_unique<TensorCircuit>(TensorCircuitConfig())) {}

NeuralNet::NeuralNet() : circuit(std::make_unique<TensorCircuit>(TensorCircuitConfig())) {}

NeuralNet::~NeuralNet() = default;

// Ties the context, the circuit and this network together by address. It has to run again whenever
// the circuit pointer is replaced, as loadImpl does, because the new object has none of these
// links. init assigns into the existing circuit object and sets the same links itself.
void NeuralNet::linkCircuit()
{
  context.setTensorCircuit(circuit.get());
  context.setNeuralNet(this);
  circuit->setNeuralNetConfig(&context.config);
  circuit->setNeuralNet(this);
}

bool NeuralNet::isNeuralNetVerbose() const
{
  return NeuralNetConfig::verbosity > 1;
}

// Spreads the nodes over the GPUs in contiguous blocks of nearly equal size. With 10 nodes and 4
// GPUs, nodes 0-2 go to GPU 0, 3-4 to GPU 1, 5-7 to GPU 2 and 8-9 to GPU 3. An index below
// numNodes gives a result below numGpus.
int NeuralNet::getGpuIdForNode(int nodeIndex, int numNodes, int numGpus)
{
  // Guards the division below against a zero node count.
  if (numNodes <= 0)
    return 0;
  // The product is formed in 64 bits, since nodeIndex * numGpus could overflow an int before the
  // division brings it back into range.
  return static_cast<int>(static_cast<int64_t>(nodeIndex) * numGpus / numNodes);
}

// Leaves dir as a newly created, owner-only directory that holds just the marker. An existing path
// is replaced only if it is a directory that is empty or carries the marker; otherwise the call
// throws and leaves it untouched.
void NeuralNet::prepareLazyLoadDir(const std::string& dir)
{
  // The directory will hold the model owner's weights; a directory that
  // holds anything else is never cleared, since it may be a directory of the
  // user's that a profile read from a file happens to name.
  if (FileUtils::pathTaken(dir)) {
    if (FileUtils::fileType(dir, false) != FileUtils::FileType::DIRECTORY)
      throw std::runtime_error("Lazy-load directory " + dir +
                               " is not a directory; refusing to replace it");
    std::error_code ec;
    // On an error is_empty returns false, so a directory that cannot be examined counts as not
    // empty and is cleared only if the marker is found.
    const bool empty = fs::is_empty(dir, ec);
    // The marker counts only as a regular file; a directory of the same name does not qualify.
    const bool marked = FileUtils::fileType((fs::path(dir) / LAZY_DIR_MARKER).string(), false) ==
                        FileUtils::FileType::REGULAR;
    if (!empty && !marked)
      throw std::runtime_error("Lazy-load directory " + dir +
                               " is not empty and was not created for lazy weights; "
                               "refusing to clear it");
    FileUtils::removeDir(dir);
  }
  // mkdir fails if the path exists, so anything that appears there after the removal above causes
  // an error and is not reused. It creates the last path component only, so the parent directory
  // must already exist.
  if (::mkdir(dir.c_str(), 0700) != 0)
    throw std::runtime_error("Failed to create lazy-load directory " + dir + ": " +
                             std::strerror(errno));
  // The process umask may only have removed bits; set the mode explicitly.
  if (::chmod(dir.c_str(), 0700) != 0)
    throw std::runtime_error("Failed to restrict lazy-load directory " + dir + ": " +
                             std::strerror(errno));
  FileUtils::SafeWriteOptions options;
  options.ownerOnly = true;
  // The directory has just been created, so a marker already in it would be unexpected and must
  // not be overwritten.
  options.replace = false;
  FileUtils::writeFileSafely(
      (fs::path(dir) / LAZY_DIR_MARKER).string(),
      [](std::ostream& out) { out << "Directory of lazily loaded neural-network weights\n"; },
      options);
}

// Builds the encrypted network in a fixed order: copy the plain circuit, adapt it to the mode, let
// the builder deduce the layouts, settle scales and chain indexes, then initialise each node.
// Later steps read what earlier ones stored in the circuit. A false result from the builder leaves
// the model marked as not initialised and returns without throwing, so a normal return does not
// prove success.
void NeuralNet::init(const PlainModel& plain,
                     const HeProfile& profile,
                     const PlainInputs& /*inputs*/)
{
  const std::string& modeName = getMode().name;
  if (isFitMode() && modeName != ModelMode::TRANSFORMER_MODE)
    throw std::runtime_error(
        "Neural network training currently supported only in transformer mode. Set "
        "hyper-param modelSubclass to 'bert'");

  // The cast is to a reference, so a plain model of another type throws std::bad_cast before the
  // context or circuit is changed.
  const auto& nnPlain = dynamic_cast<const NeuralNetPlain&>(plain);
  context.config = nnPlain.getNeuralNetConfig();
  context.setTensorCircuit(circuit.get());
  context.setNeuralNet(this);

  const HeProfile& own = getProfile();
  if (own.getLazyMode() != LAZY_ENCODING && context.config.extraLowMemory)
    throw std::runtime_error("Extra low memory only supported for lazy encoding");
  if (own.getLazyMode() == LAZY_LOADING && !getHeContext().getTraits().isDebugEmpty())
    prepareLazyLoadDir(profile.getLazyLoadDir());

  const TTShape tileLayout = profile.getTileLayout();
  if (!tileLayout.areAllDimsIncomplete())
    tileLayout.reportError("Tile layout should have incomplete dims", -1);

  *circuit = nnPlain.getTensorCircuit();
  circuit->copyPlainWeights(nnPlain.getTensorCircuit());

  // These settings are written after the assignment from the plain circuit, so that the copy
  // cannot overwrite them. cfg is a reference into the circuit, not a copy.
  TensorCircuitConfig& cfg = circuit->getConfig();
  cfg.isEncryptedMode = getIsEncryptedMode();
  // loadImpl compares this recorded mode with the model's own and refuses a saved network in which
  // they differ.
  cfg.mode = modeName;
  circuit->setNeuralNet(this);
  cfg.verbosity = NeuralNetConfig::verbosity;
  circuit->setNeuralNetConfig(&context.config);
  cfg.fixedBatchSize = getHyperParams().modelSpecifiedFixedBatchSize();
  circuit->setHeContext(getHeContext());

  // The circuit is validated after it has been aligned to the mode, so the check covers the form
  // that the later steps work on.
  NeuralNetArch().alignToMode(modeName, *circuit);
  circuit->validateLegalSimpleCircuit();
  if (modeName == ModelMode::TRANSFORMER_MODE &&
      kestrovaInternalFlags().multiTcNodeActivationCompression())
    TransformerCircuitSemantics(*circuit, NeuralNetConfig::verbosity).run();
  NeuralNetBuilder::markInterleavedNodes(*circuit, modeName);

  const bool verbose = isNeuralNetVerbose();
  if (verbose)
    std::cout << "Starting Neural-net-build" << std::endl;
  bool deduced = false;
  {
    const std::string prefix = "Neural network internal simulation failed";
    try {
      NeuralNetBuilder builder(*this, *circuit, tileLayout);
      deduced = builder.deduceInfo();
    } catch (const std::exception& e) {
      // The new message repeats the original text, and nesting also keeps the original exception
      // for callers that unwrap it.
      std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
    } catch (...) {
      throw std::runtime_error(prefix + ": unknown exception");
    }
  }
  if (!deduced) {
    markNotInit();
    return;
  }
  // Phase 1 needs only the mapping and shape of the input node. Scale factors wait for phase 2,
  // after scale handling and node initialisation.
  initHeTensorMetadataPhase1();

  if (verbose)
    std::cout << "Starting scale handling" << std::endl;
  if (kestrovaInternalFlags().newScaleHandleAlgorithm())
    throw std::runtime_error("not implemented");
  // init makes no further use of this object or of the alignment step below: constructing them is
  // the whole step. Their order matters, as scales are handled before chain indexes are aligned.
  StepScaleHandling scaleHandling(*circuit);

  if (verbose)
    std::cout << "Starting ci alignment" << std::endl;
  StepAlignChainIndexes alignChainIndexes(context, *circuit, getMode(), getBaseChainIndex());
  // Alignment must leave the input node at the model's base chain index.
  always_assert(circuit->getNode(circuit->getInputNodeIndex()).getOutputMetadata().chainIndex ==
                getBaseChainIndex());

  const int gpuCount = kestrovaInternalFlags().multiMemGpuCount();
  const Device defaultDevice = getHeContext().getDefaultDevice();
  const bool multiGpu = own.getCircuitSchedulingStrategy() == "gpu_mem" &&
                        !getHeContext().getTraits().isMockup();
  // Changing the default device alters the context itself, which others may share. The const_cast
  // permits that, and the original device is restored on both the normal and the failing path.
  HeContext& he = const_cast<HeContext&>(getHeContext());

  if (verbose)
    std::cout << "Starting final init" << std::endl;
  const int n = circuit->getNumNodes();
  try {
    for (int i = 0; i < n; ++i) {
      if (multiGpu)
        he.setDefaultDevice(DEVICE_GPU, getGpuIdForNode(i, n, gpuCount), false);
      TcNode& node = circuit->getNode(i);
      const std::string prefix =
          "Neural network initialization of " + node.getTypeAndNameAsString() + " node failed";
      try {
        // With several GPUs the default device was switched just above, so this node is
        // initialised under the GPU chosen for its index.
        node.stepInitHe();
      } catch (const std::exception& e) {
        std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
      } catch (...) {
        throw std::runtime_error(prefix + ": unknown exception");
      }
    }
  } catch (...) {
    // Restores the device before the error leaves init, so a failed node does not leave the
    // context on that node's GPU.
    if (multiGpu)
      he.setDefaultDevice(defaultDevice.first, defaultDevice.second, false);
    throw;
  }
  if (multiGpu)
    he.setDefaultDevice(defaultDevice.first, defaultDevice.second, false);

  initHeTensorMetadataPhase2();
  // Clearing comes last because the steps above still read the circuit. Debug mode keeps the
  // information.
  if (!getHyperParams().debugMode())
    StepClearConfidentialInfo().apply(*circuit);
}

// Describes the inputs from the circuit's input node. In fit mode there is a second input, whose
// mapping is fixed here and not taken from a node.
void NeuralNet::initHeTensorMetadataPhase1()
{
  std::vector<HeTensorMetadata>& inputs = mutableInputsHeTensorMetadata();
  always_assert(inputs.size() == (isFitMode() ? 2 : 1));
  const TcNode& in = circuit->getNode(circuit->getInputNodeIndex());
  inputs[0].mapping = in.getOutputMetadata().mapping;
  inputs[0].ttShape = in.getOutputMetadata().ttShape;
  // The two inputs are completed in opposite directions: the first derives its plain sizes from
  // the shape just copied, while the second derives its original sizes from plain sizes it already
  // has.
  inputs[0].fillPlainFromOrigSizes();
  if (isFitMode()) {
    inputs[1].mapping = TensorDimensionMapping(std::vector<std::optional<int>>{std::nullopt, 1, 0});
    inputs[1].fillOrigSizesFromPlain();
  }
}

// Adds the scale factors, and outside fit mode also the output's mapping. In fit mode the output
// metadata is left as it is.
void NeuralNet::initHeTensorMetadataPhase2()
{
  const TcNode& in = circuit->getNode(circuit->getInputNodeIndex());
  const TcNode& last = circuit->getNode(circuit->getLastNodeIndex());
  mutableInputsHeTensorMetadata()[0].scaleFactor = in.getInputScaleFactors().at(0);
  if (!isFitMode()) {
    std::vector<HeTensorMetadata>& outputs = mutableOutputsHeTensorMetadata();
    always_assert(outputs.size() == 1);
    outputs[0].mapping = last.getOutputMetadata().mapping;
    outputs[0].scaleFactor = last.getOutputScaleFactor();
  }
}

void NeuralNet::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "NeuralNet", title);
  out << std::endl << std::endl;
  circuit->debugPrint("", verbosity, out);
}

// The order of base record, context and circuit is the format: loadImpl reads them back in the
// same order.
void NeuralNet::saveImpl(std::ostream& out) const
{
  HeModel::saveImpl(out);
  context.save(out);
  circuit->save(out);
}

// Reads into local objects and replaces the network's own config and circuit only after all checks
// pass. The base record is loaded first because the checks depend on it, for example on whether
// the model is in fit mode.
void NeuralNet::loadImpl(std::istream& in)
{
  HeModel::loadImpl(in);
  try {
    NeuralNetContext loaded;
    loaded.load(in);
    const size_t expectedInputs = isFitMode() ? 2 : 1;
    if (getInputsHeTensorMetadata().size() != expectedInputs ||
        (!isFitMode() && getOutputsHeTensorMetadata().size() != 1))
      throw std::runtime_error("NeuralNet::loadImpl - the saved network does not describe " +
                               std::to_string(expectedInputs) +
                               (isFitMode() ? " inputs" : " input and one output"));
    // The circuit reads its nodes' HE weights with the model's context; the
    // network takes the loaded circuit only once it is whole and checked.
    auto loadedCircuit = std::make_unique<TensorCircuit>(TensorCircuitConfig());
    loadedCircuit->setHeContext(getHeContext());
    loadedCircuit->load(in);
    if (getIsCircuitOptimization()) {
      // A network in circuit mode predicts through the recorded circuit of
      // the base record; its own tensor circuit is never built.
      if (loadedCircuit->getNumNodes() != 0)
        throw std::runtime_error(
            "NeuralNet::loadImpl - the saved network is in circuit mode, which holds no tensor circuit, "
            "but a tensor circuit of " + std::to_string(loadedCircuit->getNumNodes()) +
            " nodes follows it");
    } else {
      loadedCircuit->validateLegalSimpleCircuit();
      // A circuit without this flag has not been laid out for HE, so it could not serve as an
      // encrypted network.
      if (!loadedCircuit->hasFlags({TensorCircuit::FLAG_PACKING}))
        throw std::runtime_error("NeuralNet::loadImpl - the saved circuit is not packed for HE");
      if (loadedCircuit->getConfig().mode != getMode().name)
        throw std::runtime_error("NeuralNet::loadImpl - the saved circuit's mode (" +
                                 loadedCircuit->getConfig().mode +
                                 ") differs from the model's mode (" + getMode().name + ")");
    }
    // Only the config is taken from the loaded context. The links must be set afterwards, because
    // the circuit is a new object.
    context.config = loaded.config;
    circuit = std::move(loadedCircuit);
    linkCircuit();
  } catch (...) {
    // The base record was already loaded into this object, so it is discarded to avoid a base that
    // describes one network beside the circuit of another.
    discardLoadedBase();
    throw;
  }
}

// Returns a new plain network that carries nothing over from this one; decryptDecode is the method
// that brings the weights back.
std::shared_ptr<PlainModel> NeuralNet::getPlainModel() const
{
  return std::make_shared<NeuralNetPlain>();
}

// Requires an initialised network and leaves it unchanged, since the weights go into a copy of the
// circuit.
std::shared_ptr<PlainModel> NeuralNet::decryptDecode() const
{
  validateInit();
  // Every node writes its weights, decrypted and decoded, into its twin in a
  // copy of the circuit; the copy leaves its HE state behind.
  TensorCircuit weighted(*circuit);
  for (int i = 0; i < circuit->getNumNodes(); ++i)
    circuit->getNode(i).decryptDecode(weighted.getNode(i));
  weighted.clearHeContext();
  // The flags must match the copy's new state: it now holds plain weights and is no longer packed.
  weighted.clearFlags({TensorCircuit::FLAG_PACKING, TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED});
  weighted.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  // The plain twin predicts: a trained network comes back in predict mode.
  PlainModelHyperParams params = getHyperParams();
  if (params.trainable()) {
    params.setTrainable(false);
    params.fitHyperParams = FitHyperParams();
  }
  // The weights come from the decrypted circuit, so random initialisation is switched off.
  params.setInitRandomWeights(false);
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->getNeuralNetConfig() = context.config;
  // The copied config may still say fit mode, which would contradict the predict-mode parameters
  // above.
  plain->getNeuralNetConfig().fitMode = false;
  plain->initFromWeightedCircuit(params, weighted);
  return plain;
}

// In the image-to-column convolution mode the encoder also needs the details of the leading
// convolution, so that node must be a 2D convolution.
std::shared_ptr<ModelIoEncoderImpl> NeuralNet::createIoEncoderImpl() const
{
  auto encoder = std::make_shared<NeuralNetIoEncoderImpl>(*this, circuit->getConfig().channelsLast);
  if (getMode().name == NeuralNetModes::convImageToCol) {
    const TcNode& spec = circuit->getNode(circuit->getLeadingFirstNodeIndex());
    always_assert(spec.getType() == CONV_2D_NODE);
    encoder->setImageToColDetails(dynamic_cast<const ConvolutionNode&>(spec));
  }
  return encoder;
}

// This method and the layout helpers below delegate to NeuralNetArch, which init also uses to
// align the circuit, so mode and layout rules belong there.
std::vector<ModelMode> NeuralNet::getModelModes(const PlainModel& plain) const
{
  return NeuralNetArch::getModelModes(plain);
}

int NeuralNet::getMinApplicableTileOrder(const TensorCircuit& circuit, const std::string& modeName)
{
  return NeuralNetArch::getMinApplicableTileOrder(circuit, modeName);
}

ModelMode NeuralNet::buildMode(int order,
                               const std::string& name,
                               const TensorDimensionMapping& mapping)
{
  return NeuralNetArch::buildMode(order, name, mapping);
}

TensorDimensionMapping NeuralNet::getRegularLayout(int order,
                                                   const PlainShape& inputShape,
                                                   bool channelsLast)
{
  return NeuralNetArch::getRegularLayout(order, inputShape, channelsLast);
}

TensorDimensionMapping NeuralNet::getConvInternalStrideFlatteningLayout(
    int order,
    const PlainShape& inputShape,
    bool channelsLast)
{
  return NeuralNetArch::getConvInternalStrideFlatteningLayout(order, inputShape, channelsLast);
}

TensorDimensionMapping NeuralNet::getTransformerMapping()
{
  return NeuralNetArch::getTransformerMapping();
}

// Unlike the static layout helpers, this depends on the chosen mode and the built circuit, so the
// network must be initialised first.
TensorDimensionMapping NeuralNet::getInputLayout() const
{
  validateInit();
  return NeuralNetArch::getInputLayout(getMode(), *circuit, context.config.channelsLast);
}

} // namespace kestrova
