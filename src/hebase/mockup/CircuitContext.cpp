/*
 * Records operations on ciphertexts as nodes of a circuit instead of computing them. Operands are
 * known here by id: encryption hands its ciphertext to logInputNode, operations come in through
 * logOperator, logPlaintextOperator or logMultiOutputsOperator, and nodes name their inputs by id.
 * Set-up through init, loadImpl or imitate comes first and settles the requirement from which the
 * slot count and top chain index are read. flush then closes the recording by grouping the nodes
 * and linking them. The log methods are const because ciphertexts and encoders hold a const
 * context, so they write to the mutable circuit member.
 */
#include "hebase/mockup/CircuitContext.h"

#include <iostream>
#include <stdexcept>
#include <typeinfo>

#include "circuit/NodeTypes.h"
#include "circuit/TensorRepository.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TensorIterator.h"
#include "hebase/impl/BackendCast.h"
#include "hebase/CTile.h"
#include "hebase/HeBackendNames.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/mockup/CircuitEncoder.h"
#include "hebase/mockup/CircuitPlaintext.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/mockup/CircuitBootstrapEvaluator.h"

namespace kestrova {

namespace {

// Bootstrapping is recorded, not run, so nothing can choose the chain index
// it ends at: a bootstrappable requirement must name it.
const char* const noBootstrapTargetText = "targetChainIndex must be specified";

} // namespace

CircuitContext::CircuitContext()
{
  traits.setBool("isCircuit", true);
  traits.supportsComplexNumbers(true);
  traits.supportsExplicitChainIndices(true);
  traits.supportsCKKSBootstrapping(true);
  traits.setBool("supportsBootstrapRealOptimization", true);
  traits.setBool("supportsModulusChainReporting", true);
}

CircuitContext::~CircuitContext() = default;

void CircuitContext::saveImpl(std::ostream& out,
                              const PublicFunctions& publicFunctions) const
{
  TrackingContext::saveImpl(out, publicFunctions);
}

void CircuitContext::loadImpl(std::istream& in)
{
  // Checked outside the try block, so that loading into an initialised context is refused without
  // resetting it.
  validateNotInit();
  TrackingContext::loadImpl(in);
  try {
    // The base has read its state by now, so a failure while building the evaluator must undo that
    // before the exception goes on; otherwise a half-loaded context would stay behind.
    HeContext::initBootstrapEvaluator();
  } catch (...) {
    resetToUninitialized();
    throw;
  }
}

void CircuitContext::init(const HeConfigRequirement& req)
{
  req.validate();
  // Checked before anything changes, in the text of its own.
  if (namesNoBootstrapTarget(req))
    throw std::runtime_error(noBootstrapTargetText);
  validateFeasible(req);
  // Refused before the guard exists, so a second init throws and leaves the first initialisation
  // intact.
  validateNotInit();
  // Kept because the guard covers only the base: a failure in HeContext::init or in the bootstrap
  // set-up must also put back the circuit's own copy.
  HeConfigRequirement previous = circuit.getHeConfigRequirement();
  InitGuard guard(*this);
  try {
    HeContext::init(req);
    circuit.setHeConfigRequirement(req);
    if (getBootstrappable())
      initBootstrap();
  } catch (...) {
    // The guard returns the base to the uninitialised state.
    circuit.setHeConfigRequirement(previous);
    throw;
  }
}

bool CircuitContext::namesNoBootstrapTarget(const HeConfigRequirement& req)
{
  // has_value is tested before the config is read. A requirement that is not bootstrappable passes
  // whatever its config holds; a bootstrappable one passes with targetChainIndex 9 and is caught
  // with -1 or with no config at all.
  return req.bootstrappable && (!req.bootstrapConfig.has_value() ||
                                req.bootstrapConfig->targetChainIndex == -1);
}

bool CircuitContext::checkFeasibility(const HeConfigRequirement& req,
                                      std::string* reason) const
{
  // The test init makes first, repeated so that a caller who only asks about feasibility gets the
  // same answer and text.
  if (namesNoBootstrapTarget(req))
    return refuse(reason, [] { return std::string(noBootstrapTargetText); });
  // Any level but 0 is refused: 128 gives a reason ending in "not 128". This is why imitate sets
  // the level to 0 before it calls init.
  if (req.securityLevel != 0)
    return refuse(reason, [&] {
      return "the circuit recorder computes nothing and is built only at "
             "security level 0, not " +
             std::to_string(req.securityLevel);
    });
  return true;
}

std::shared_ptr<AbstractCiphertext> CircuitContext::createAbstractCipher() const
{
  return std::make_shared<CircuitCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> CircuitContext::createAbstractPlain() const
{
  return std::make_shared<CircuitPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> CircuitContext::getEncoder() const
{
  return std::make_shared<CircuitEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
CircuitContext::createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const
{
  return std::make_shared<CircuitBootstrapEvaluator>(*this, config);
}

int CircuitContext::slotCount() const
{
  return getHeConfigRequirement().numSlots;
}

int CircuitContext::getTopChainIndex() const
{
  return getHeConfigRequirement().multiplicationDepth;
}

void CircuitContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (isInitialized())
    out << "Slots = " << slotCount() << std::endl;
}

std::shared_ptr<std::vector<uint64_t>> CircuitContext::getModulusChain() const
{
  // Each call returns a fresh copy, so changing the result does not alter the context's chain.
  return std::make_shared<std::vector<uint64_t>>(modulusChain);
}

void CircuitContext::setModulusChain(
    std::shared_ptr<std::vector<uint64_t>> chain)
{
  if (chain == nullptr)
    throw std::invalid_argument("CircuitContext::setModulusChain - null chain");
  // Copied, so the caller may change its vector afterwards without effect here.
  modulusChain = *chain;
}

void CircuitContext::saveSecretKey(std::ostream&, bool) {}

void CircuitContext::loadSecretKey(std::istream&, bool) {}

std::string CircuitContext::getLibraryName() const
{
  return HE_LIBRARY_CIRCUIT;
}

std::string CircuitContext::getSchemeName() const
{
  return HE_SCHEME_CIRCUIT;
}

std::string CircuitContext::getSignature() const
{
  // 2L makes the product a long; 8192 slots give the suffix _DEG16384.
  return getSchemeName() + "_DEG" + std::to_string(2L * slotCount());
}

std::shared_ptr<HeContext> CircuitContext::clone() const
{
  return std::make_shared<CircuitContext>();
}

double CircuitContext::getAccurateScale(int) const
{
  // One scale serves all chain indices, so the argument is ignored.
  return getDefaultScale();
}

int CircuitContext::getMinChainIndexForBootstrapping() const
{
  return storedMinChainIndexForBootstrapping();
}

int CircuitContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  // init lets no bootstrappable requirement through without a target, so -1 stands for a missing
  // config and is not an index to compute with.
  return getHeConfigRequirement().bootstrapConfig.has_value()
             ? getHeConfigRequirement().bootstrapConfig->targetChainIndex
             : -1;
}

bool CircuitContext::publicFunctionsSupported(const PublicFunctions&) const
{
  return true;
}

// ----- Recording -----

void CircuitContext::imitate(const HeContext& other)
{
  // Must come first: it takes over the other context's traits, and the lines below then overwrite
  // those that would misdescribe a recorder.
  imitateTraits(other.getTraits());
  traits.setBool("isCircuit", true);
  traits.setBool("isMockup", false);
  traits.setBool("isDebugEmpty", false);
  traits.setBool("supportsScaleReporting", false);
  HeConfigRequirement req = other.getHeConfigRequirement();
  req.securityLevel = 0;
  init(req);
  setDefaultDevice(other.getDefaultDevice().getType(),
                   other.getDefaultDevice().getId(), false);
}

void CircuitContext::labelCtxt(const CTile& tile, const std::string& label)
{
  // Checked first: a tile of another backend is of another context too.
  if (&tile.getHeContext() != this)
    throw std::runtime_error("Can't label a CTile of a different context");
  // The label is tied to the id the ciphertext has at this moment. An operation recorded on the
  // tile later moves it to a new id while the label stays with the old node, so a result is
  // labelled after its last operation.
  const CircuitCiphertext& c =
      backendCast<CircuitCiphertext>(tile.getImpl(), *this, "a ciphertext");
  circuit.setLabelCtxt(label, c.getId());
}

void CircuitContext::labelCtxt(const CTileTensor& tensor,
                               const std::string& label)
{
  circuit.setTensorMetadata(label, tensor.getShape());
  TensorIterator it = tensor.getExternalIterator();
  // The body runs before next is asked, so the tensor must have at least one tile. The same p
  // fetches the tile and forms its label, which keeps each label matched to its flat position.
  do {
    const int p = it.getPos();
    labelCtxt(tensor.getTileByFlatIndex(p),
              circuit::Circuit::getTileTensorTileLabel(label, p));
  } while (it.next());
}

void CircuitContext::imitate(CTileTensor& dst, const CTileTensor& src)
{
  // Only the shape of src is used; neither its values nor its chain index are read.
  const TTShape shape = src.getShape();
  TTEncoder encoder(dst.getHeContext(), NONE);
  DoubleTensor ones;
  ones.init(shape.getOriginalSizes(false), 1.0);
  encoder.encodeEncrypt(dst, shape, ones, -1);
}

void CircuitContext::flush()
{
  // Checked first, so that a second flush changes nothing.
  always_assert(!circuit.isCircuitReady());
  // Links between nodes are built here in one go, so until now operations could be added from
  // several threads without their inputs being looked up.
  circuit.uniteNodeMaps();
  circuit.populateNodesToGroups();
  circuit.populateGroupsToNodes();
  circuit.buildEdges();
}

void CircuitContext::logInputNode(const CircuitCiphertext& c) const
{
  // c must already carry its new id, values, chain index and device; encrypt fills them in before
  // it calls this.
  circuit.addInputNode(c);
}

void CircuitContext::logOperator(std::shared_ptr<circuit::Node> node) const
{
  // Such a node also needs the plaintext it reads to be in the circuit, which logPlaintextOperator
  // sees to.
  if (node->getNodeInputType() == circuit::NODE_INPUT_CTXT_PTXT)
    throw std::runtime_error("logOperator: Adding a plaintext node.");
  circuit.addNode(node);
}

void CircuitContext::logPlaintextOperator(
    std::shared_ptr<circuit::BinaryPtxtNode> node,
    const CircuitPlaintext& p) const
{
  // The plaintext's node goes in first, so that after flush (when nodes are
  // linked as they arrive) the operation finds its input. A plaintext used
  // several times keeps its first node.
  if (!p.isEncodedFromMTile()) {
    circuit::LeveledRawValues values(p.getRawValues(), p.getChainIndex());
    std::shared_ptr<circuit::InputPtxtNode> input =
        std::make_shared<circuit::InputPtxtNode>(p.getId(), values);
    input->setChainIndex(p.getChainIndex());
    input->setDevice(p.getCurrentDevice());
    circuit.addNode(input);
  }
  // For a plaintext encoded from a repository tile this is the sole node added: the encoder logged
  // an encode node under the plaintext's id when it was encoded.
  circuit.addNode(node);
}

void CircuitContext::logMultiOutputsOperator(
    std::shared_ptr<circuit::Node> node,
    const std::vector<uint64_t>& outputIds) const
{
  // Goes in before the selectors, which name it as their input. Its chain index and device must be
  // set by now, since each selector copies them.
  circuit.addNode(node);
  for (size_t i = 0; i < outputIds.size(); ++i) {
    // Position matters: with outputIds {41, 42}, selector 41 takes output 0 and selector 42 takes
    // output 1.
    std::shared_ptr<circuit::SelectorNode> selector =
        std::make_shared<circuit::SelectorNode>(outputIds[i],
                                                static_cast<int>(i));
    selector->addInputId(node->getId());
    selector->setChainIndex(node->getChainIndex());
    selector->setDevice(node->getDevice());
    circuit.addNode(selector);
  }
}

void CircuitContext::addToTensorRepository(int valsId,
                                           const DoubleTensor& tensor,
                                           const TTShape& shape) const
{
  // Extraction nodes name a tensor by valsId alone, so it must be stored under the same id they
  // are given.
  circuit.getTensorRepository()->add(valsId, tensor, shape);
}

void CircuitContext::addToTensorRepository(int valsId,
                                           const ComplexTensor& tensor,
                                           const TTShape& shape) const
{
  circuit.getTensorRepository()->add(valsId, tensor, shape);
}

} // namespace kestrova
