// Initialisation of encrypted models from a plain model and an HE profile,
// and the base estimate of a model's memory use.

#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModel.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "hebase/HeContext.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

// Turns away a profile meant for an encrypted model before any member changes, so a model that was
// already initialised keeps its state after this error. The real work is shared with encodeEncrypt
// through initRegularOrCircuit.
void HeModel::encode(const PlainModel& plain,
                     const HeProfile& profile,
                     const PlainInputs& inputs)
{
  getHeContext(); // a model without a context is refused before anything changes
  if (profile.getIsModelEncrypted())
    throw std::runtime_error(
        getClassNameImpl() +
        "::encode was called with a profile that indicates an encrypted model. "
        "Either call \"encodeEncrypt\", or set non-encrypted model when "
        "defining the HE run requirements.");
  initRegularOrCircuit(plain, profile, inputs);
}

void HeModel::encodeEncrypt(const PlainModel& plain,
                            const HeProfile& profile,
                            const PlainInputs& inputs)
{
  getHeContext(); // a model without a context is refused before anything changes
  if (!profile.getIsModelEncrypted())
    throw std::runtime_error(
        getClassNameImpl() +
        "::encodeEncrypt was called with a profile that indicates a "
        "non-encrypted model. Either call \"encode\", or set encrypted model "
        "when defining the HE run requirements.");
  initRegularOrCircuit(plain, profile, inputs);
}

// The parameter expected is what the calling overload needs, and it also picks the method name in
// the message. With expected true and a flag of false the text reads "HeModel - encodeEncrypt was
// called, but given HeRunRequirements has modelEncrypted=false".
void validateModelEncryptedStatus(const HeRunRequirements& runRequirements,
                                  bool expected)
{
  const bool flag = runRequirements.getModelEncrypted();
  if (flag != expected)
    throw std::runtime_error(std::string("HeModel - encode") +
                             (expected ? "Encrypt" : "") +
                             " was called, but given HeRunRequirements has "
                             "modelEncrypted=" +
                             (flag ? "true" : "false"));
}

// Goes from raw model data to an encoded model in one call: build the plain model, compile a
// profile for it, create a context the model owns, then hand over to the profile-based encode. The
// encryption setting is checked first, so a mismatch costs neither parsing nor compilation.
void HeModel::encode(const std::vector<std::shared_ptr<std::istream>>& streams,
                     const std::vector<std::string>& fileNames,
                     const HeRunRequirements& runRequirements,
                     const PlainModelHyperParams& hyperParams,
                     const PlainInputs& inputs)
{
  validateModelEncryptedStatus(runRequirements, false);
  const std::shared_ptr<PlainModel> plain = getPlainModel();
  plain->init(hyperParams, streams, fileNames);
  // The optional holds a value here, because compileAndInitOwnedHeContext throws when compilation
  // finds no profile. That is why it is dereferenced without a test.
  const std::optional<HeProfile> p = compileAndInitOwnedHeContext(*plain, runRequirements);
  encode(*plain, *p, inputs);
}

void HeModel::encode(const std::vector<std::string>& fileNames,
                     const HeRunRequirements& runRequirements,
                     const PlainModelHyperParams& hyperParams,
                     const PlainInputs& inputs)
{
  validateModelEncryptedStatus(runRequirements, false);
  const std::shared_ptr<PlainModel> plain = getPlainModel();
  // Apart from reading the model from named files instead of open streams, the steps and their
  // order match the stream overload.
  plain->initFromFiles(hyperParams, fileNames);
  const std::optional<HeProfile> p = compileAndInitOwnedHeContext(*plain, runRequirements);
  encode(*plain, *p, inputs);
}

void HeModel::encodeEncrypt(const std::vector<std::shared_ptr<std::istream>>& streams,
                            const std::vector<std::string>& fileNames,
                            const HeRunRequirements& runRequirements,
                            const PlainModelHyperParams& hyperParams,
                            const PlainInputs& inputs)
{
  // Requires the opposite setting from the encode overloads. The profile-based encodeEncrypt at
  // the end checks the compiled profile once more.
  validateModelEncryptedStatus(runRequirements, true);
  const std::shared_ptr<PlainModel> plain = getPlainModel();
  plain->init(hyperParams, streams, fileNames);
  const std::optional<HeProfile> p = compileAndInitOwnedHeContext(*plain, runRequirements);
  encodeEncrypt(*plain, *p, inputs);
}

void HeModel::encodeEncrypt(const std::vector<std::string>& fileNames,
                            const HeRunRequirements& runRequirements,
                            const PlainModelHyperParams& hyperParams,
                            const PlainInputs& inputs)
{
  validateModelEncryptedStatus(runRequirements, true);
  const std::shared_ptr<PlainModel> plain = getPlainModel();
  plain->initFromFiles(hyperParams, fileNames);
  const std::optional<HeProfile> p = compileAndInitOwnedHeContext(*plain, runRequirements);
  encodeEncrypt(*plain, *p, inputs);
}

// Leaves the model's members untouched and needs an initialised plain model. The result may be
// empty, so callers have to test it, as compileAndInitOwnedHeContext does.
std::optional<HeProfile> HeModel::compile(const PlainModel& plain,
                                          const HeRunRequirements& runRequirements)
{
  plain.validateInit();
  const HeProfileOptimizer optimizer(plain, runRequirements);
  return optimizer.getOptimizedProfile();
}

std::shared_ptr<HeContext> HeModel::createContext(const HeProfile& profile)
{
  return HeContext::create(profile.getContextName(), profile.getHeConfigRequirement());
}

std::optional<HeProfile> HeModel::compileAndInitOwnedHeContext(
    const PlainModel& plain,
    const HeRunRequirements& runRequirements)
{
  // Compilation and context creation both come before the first assignment to a member, so a
  // failure in either leaves the model with the context it had.
  const std::optional<HeProfile> p = compile(plain, runRequirements);
  if (!p.has_value())
    throw std::runtime_error("HeModel - was unable to compile a model.");
  std::shared_ptr<HeContext> created = createContext(*p);
  ownedHeContext = created;
  // heContext is a plain pointer into the object that ownedHeContext keeps alive, so the two must
  // change together. The cache is created last because getHeContext must already give the new
  // context.
  heContext = ownedHeContext.get();
  ctxtCache = std::make_shared<circuit::CtxtCacheMem>(getHeContext());
  return p;
}

// Common path of all encode and encodeEncrypt overloads. The model is marked as initialised before
// the work starts because helpers such as initModelMode and validateBatchDimInfo call
// validateAnyInit themselves.
void HeModel::initRegularOrCircuit(const PlainModel& plain,
                                   const HeProfile& profile,
                                   const PlainInputs& inputs)
{
  if (profile.getCircuitOptimization())
    markCircuitInit();
  else
    markInit();
  // From here on a failure leaves the model uninitialised again, so that no
  // operation runs on a half-built model; it may be initialised anew.
  try {
    plain.validateInit();
    fitMode = plain.isFitMode();
    hyperParams = plain.getHyperParams();
    // The member is set before the helpers run, since initInputsHeTensorMetadata and initModelMode
    // read the profile from the model and not from the parameter.
    this->profile = profile;
    initInputsHeTensorMetadata(plain);
    // Outside fit mode the output metadata starts as a single entry with batch dimension 0.
    // initCircuit later replaces it with the recorder's metadata.
    if (!fitMode) {
      HeTensorMetadata out;
      out.plainShape.setBatchDim(0);
      outputsHeTensorMetadata = {out};
    }
    initModelMode(plain);
    // Has to be stored before validateBatchDimInfo, which reads it when the mode does not pack the
    // batch dimension.
    requirementForFixedBatchSize = plain.getRequirementForFixedBatchSize();
    validateBatchDimInfo(plain);
    validateContext(true, false);
    const bool encrypted = this->profile.getIsModelEncrypted();
    if (fitMode && !encrypted)
      throw std::runtime_error(
          "Trainable mode is supported only if the model is in encrypted mode. "
          "Set encrypted model when defining the HE run requirements.");
    if (this->profile.getLazyMode() == LAZY_ENCODING && encrypted)
      throw std::runtime_error(
          "Lazy encoding of the model weights is only supported for a model "
          "with non-encrypted weights. When defining the HE run requirements, "
          "either turn off lazy encoding, or set a non-encrypted model.");
    if (this->profile.getLazyMode() == LAZY_LOADING &&
        this->profile.getLazyLoadDir().empty())
      throw std::runtime_error(
          "Lazy loading of the model weights requires specifying a path in "
          "disk to write the objects in.");
    if (this->profile.getCircuitOptimization()) {
      const std::string prefix = "Initializing " + getClassNameImpl() +
                                 " with circuit optimization failed";
      try {
        initCircuit(plain, inputs);
      } catch (const std::exception& e) {
        // The new exception carries the class name and the original message, and keeps the
        // original nested, so a caller can still reach its type through std::rethrow_if_nested.
        std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
      } catch (...) {
        throw std::runtime_error(prefix + ": unknown exception");
      }
    } else {
      init(plain, this->profile, inputs);
    }
    // Done after initialisation, because initCircuit replaces the whole vector and sizes filled in
    // earlier would be lost.
    for (HeTensorMetadata& m : inputsHeTensorMetadata)
      m.fillOrigSizesFromPlain();
  } catch (...) {
    // Schedule, cache, encoder and runner may be partly filled, so they are replaced or dropped.
    // Members such as profile and mode keep their new values until the next initialisation
    // overwrites them. The bare throw passes the original exception on unchanged.
    markNotInit();
    schedule = std::make_unique<circuit::Schedule>();
    ctxtCache = heContext == nullptr ? nullptr : std::make_shared<circuit::CtxtCacheMem>(*heContext);
    circuitIoEncoder.reset();
    runner.reset();
    throw;
  }
}

// Gives one entry per plain input; all entries share the tile layout and the chain index, and
// differ in their plain shape. The chain index set here is the lowest one
// validateCiAndBootstrapInputs accepts for a model without circuit optimisation.
void HeModel::initInputsHeTensorMetadata(const PlainModel& plain)
{
  inputsPlainTensorMetadata = plain.getInputsPlainTensorMetadata();
  inputsHeTensorMetadata.assign(inputsPlainTensorMetadata.size(),
                                HeTensorMetadata());
  int chainIndex = profile.getBaseChainIndex();
  // A context that is not bootstrappable cannot answer; the mismatch is
  // reported by the context check that follows.
  if (profile.getHeConfigRequirement().bootstrappable &&
      getHeContext().getBootstrappable())
    chainIndex = getHeContext().getMinChainIndexForBootstrapping();
  for (size_t i = 0; i < inputsPlainTensorMetadata.size(); ++i) {
    HeTensorMetadata& m = inputsHeTensorMetadata[i];
    m.plainShape = PlainShape(inputsPlainTensorMetadata[i].getShape(),
                              inputsPlainTensorMetadata[i].getBatchDim());
    m.ttShape = profile.getTileLayout();
    m.chainIndex = chainIndex;
  }
}

void HeModel::initModelMode(const PlainModel& plain)
{
  validateAnyInit();
  // The first mode with the profile's name wins. If none matches, the member mode is left as it
  // was and the throw below ends the initialisation.
  for (const ModelMode& m : getModelModes(plain))
    if (m.name == profile.getModeName()) {
      mode = m;
      return;
    }
  throw std::runtime_error(getClassNameImpl() + " encountered an unknown mode " +
                           profile.getModeName() + " in the HE profile");
}

void HeModel::validateBatchDimInfo(const PlainModel& plain) const
{
  validateAnyInit();
  // Three cases: a mode that packs the batch needs a batch dimension in the plain model too; a
  // mode that does not, for a plain model that has one, is accepted only with a fixed batch size
  // of 1; and with neither there is nothing to check.
  if (mode.hasInputsBatchDim()) {
    always_assert(mode.getInputsBatchDim().has_value());
    always_assert(plain.getInputsBatchDim().has_value());
  } else if (plain.getInputsBatchDim().has_value()) {
    always_assert(requirementForFixedBatchSize.has_value() &&
                  *requirementForFixedBatchSize == 1);
  }
}

// Adds up, over the chain indexes in use, the tile count times the size of one tile. 100 tiles of
// 1000 bytes and 50 of 2000 give 200000 bytes. Lazy modes are refused.
int64_t HeModel::getEstimatedModelMemoryUsageBytes() const
{
  validateInit();
  if (profile.getLazyMode() != NONE)
    throw std::runtime_error("Internal error: " + getClassNameImpl() +
                             "::getEstimatedModelMemoryUsageBytes was called in "
                             "not-none lazy mode.");
  const std::map<std::string, long> measures = getHeContext().getEstimatedMeasures();
  // This works only for a model built on an EmptyContext; with another kind of context the
  // reference cast throws std::bad_cast.
  const EmptyContext& empty = dynamic_cast<const EmptyContext&>(getHeContext());
  const int offset = empty.getChainIndexOffset();
  const RunStats::ObjectType obj =
      profile.getIsModelEncrypted() ? RunStats::CTILE : RunStats::PTILE;
  int64_t sum = 0;
  // Sizes are looked up at the chain index less the context's offset: with an offset of 2, tiles
  // at index 5 are sized as index 3. The count is widened to 64 bits before the multiplication.
  for (const auto& [chainIndex, count] : getUsedTiles())
    sum += static_cast<int64_t>(count) *
           RunStats::getObjectSize(measures, obj, chainIndex - offset,
                                   getHeContext().slotCount());
  return sum;
}

} // namespace kestrova
