// The profile simulation on a data-less context, the estimation of measures
// from its run statistics, and the validation and finalisation of profiles.

#include <algorithm>
#include <iostream>
#include <limits>
#include <set>
#include <stdexcept>

#include "ai/BatchUtils.h"
#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModel.h"
#include "ai/impl/HeProfileOptimizerInternal.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/HeUtils.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/GenericPackingUtils.h"
#include "math/RandUtils.h"
#include "math/TTEncoder.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/impl/AesUtils.h"

namespace kestrova {

// ----- Simulation steps -----

void HeProfileOptimizer::startSimulationStep(const std::shared_ptr<EmptyContext>& he)
{
  // A step is the span from here to the matching stopSimulationStep. Callers read getRunStats
  // right after the stop, which gives them separate statistics for each phase of the simulation.
  he->startOperationCountTrack();
}

// Closes a step and folds its lowest and highest chain index into the running values, where -1
// means nothing seen so far. Running values of 5 and 9 become 3 and 9 after a step that used 3 to
// 7.
void HeProfileOptimizer::stopSimulationStep(const std::shared_ptr<EmptyContext>& he,
                                            int& minChainIndex,
                                            int& maxChainIndex)
{
  he->stopOperationCountTrack();
  const std::shared_ptr<RunStats> stats = he->getRunStats();
  const int low = stats->getMinChainIndex();
  const int high = stats->getMaxChainIndex();
  // A step that recorded no chain index leaves the running values as they
  // were.
  if (low != -1 && (minChainIndex == -1 || low < minChainIndex))
    minChainIndex = low;
  if (high != -1 && (maxChainIndex == -1 || maxChainIndex < high))
    maxChainIndex = high;
}

// Drops the highest index of the step. It serves the preparation of generic and AES inputs, whose
// own work may not count toward the maximum; runSimulation raises the maximum from the finished
// inputs afterwards.
void HeProfileOptimizer::stopSimulationStep(const std::shared_ptr<EmptyContext>& he,
                                            int& minChainIndex)
{
  int maxChainIndex = -1;
  stopSimulationStep(he, minChainIndex, maxChainIndex);
}

// The two indexes must be equal, so a maximum below the base is refused as well. The consumed
// depth is computed as the base minus the lowest index, and an unused top of the chain would be
// counted as consumed.
void HeProfileOptimizer::validateMaxChainIndex(int maxChainIndexUsed,
                                               int baseChainIndex)
{
  if (maxChainIndexUsed != baseChainIndex)
    throw std::runtime_error("The maximal chain index used by the HE model is " +
                             std::to_string(maxChainIndexUsed) +
                             " while the base chain index is " +
                             std::to_string(baseChainIndex) +
                             ". This is a bug in the HE model.");
}

// Plays a whole run on the data-less context: encode the model, prepare inputs, fit or predict,
// decrypt, and then price the recorded steps. It returns false for a layout that cannot be used,
// whether the model stays uninitialized, is too deep or lacks measures, and throws when the run
// contradicts its own assumptions. The profile is filled along the way, so after a false result it
// is only partly populated.
bool HeProfileOptimizer::runSimulation(const std::shared_ptr<EmptyContext>& ctx,
                                       HeProfile& profile,
                                       const ModelMode& modelMode) const
{
  const int numSlots = profile.getTileLayout().getNumSlotsInTile();
  int minChainIndex = -1;
  int maxChainIndex = -1;
  // The context gets the measures and traits of the backend that he stands for, so that the
  // simulated run is the one whose costs the table describes.
  ctx->setEstimatedMeasures(
      std::map<std::string, long>(estimatedMeasures.begin(), estimatedMeasures.end()));
  ctx->imitateTraits(he->getTraits());
  ctx->init(profile.getHeConfigRequirement());
  ctx->enableAbort();
  ctx->setDefaultDevice(heRunReq.getOptimizedDevice(), 0,
                        heRunReq.getHybridDeviceUtilization());

  const std::shared_ptr<HeModel> model = plain.getEmptyHeModel(*ctx);
  startSimulationStep(ctx);
  if (heRunReq.getModelEncrypted())
    model->encodeEncrypt(plain, profile, {});
  else
    model->encode(plain, profile, {});
  stopSimulationStep(ctx, minChainIndex, maxChainIndex);
  std::shared_ptr<const RunStats> initStats = ctx->getRunStats();
  // No reason is stored on this path; the caller only learns that the layout gave no result.
  if (!model->isInitialized())
    return false;

  const FitHyperParams& fitParams = plain.getHyperParams().fitHyperParams;
  const int64_t numBatches = static_cast<int64_t>(fitParams.numberOfIterations());
  // More than one iteration makes sense only when fitting, and needs a batch dim and a fit batch
  // size from which the total number of samples can be computed.
  if (static_cast<uint64_t>(numBatches) > 1) {
    OPT_ASSERT(plain.isFitMode(), "plain.isFitMode()", "runSimulation");
    OPT_ASSERT(modelMode.hasInputsBatchDim(), "modelMode.hasInputsBatchDim()",
               "runSimulation");
    OPT_ASSERT(fitParams.fitBatchSize().has_value(),
               "plain.getHyperParams().fitHyperParams.fitBatchSize().has_value()",
               "runSimulation");
  }
  int batchSize = 0;
  std::optional<int> totalBatchSize;
  if (modelMode.hasInputsBatchDim()) {
    const int d = *modelMode.getInputsBatchDim();
    profile.getTileLayout().validateDimExists(d);
    const int t = profile.getTileLayout().getDim(d).getTileSize();
    // The batch size depends on the tile size t along the batch dim, so each layout can end up
    // with a different optimal batch size.
    batchSize = BatchUtils::computeBatchSizeForRandomGeneration(
        plain.isFitMode(), fitParams.fitBatchSize(), t,
        plain.getRequirementForFixedBatchSize());
    // The total covers all iterations: a batch size of 128 and 10 batches make 1280 samples. It
    // stays empty for modes without a batch dim.
    totalBatchSize = static_cast<int>(batchSize * numBatches);
  }

  const auto ioEncoder = std::make_shared<ModelIoEncoder>(*model);
  EncryptedData inputs(*ctx);
  std::vector<std::shared_ptr<const CTileTensor>> genericPackedInputs;
  std::shared_ptr<const RunStats> encryptStats;
  std::shared_ptr<const RunStats> adjustStats;
  std::vector<std::shared_ptr<const RunStats>> aesDecryptStats;
  std::shared_ptr<const RunStats> aesPackStats;
  // Each branch fills inputs and leaves the statistics of the steps it does not run as null or
  // empty, which populateMeasures takes as a sign that the step did not happen. AES inputs win if
  // both kinds are requested.
  if (heRunReq.getUseAesInputs()) {
    prepareAesInputs(ctx, *ioEncoder, totalBatchSize, inputs, aesDecryptStats,
                     aesPackStats, minChainIndex);
    // As for adjusted inputs: the packed inputs are what the model receives.
    for (size_t b = 0; b < inputs.getNumBatches(); ++b)
      for (const auto& item : inputs.getBatch(b).getItems())
        maxChainIndex = std::max(maxChainIndex, item->getChainIndex());
  } else if (heRunReq.getUseGenericPackingInputs()) {
    prepareGenericPackingInputs(ctx, *ioEncoder, totalBatchSize, inputs,
                                genericPackedInputs, encryptStats, adjustStats,
                                modelMode, profile, minChainIndex);
    // The adjusted inputs are what the model receives: their chain indexes
    // count toward the highest one used, as encrypted inputs do below (the
    // generic encryption itself, above them, does not).
    for (size_t b = 0; b < inputs.getNumBatches(); ++b)
      for (const auto& item : inputs.getBatch(b).getItems())
        maxChainIndex = std::max(maxChainIndex, item->getChainIndex());
  } else {
    // Directly encrypted inputs are what the model receives, so this step counts toward the lowest
    // and the highest chain index alike.
    startSimulationStep(ctx);
    ioEncoder->encodeEncryptRandomInputs(inputs, static_cast<uint64_t>(numBatches));
    stopSimulationStep(ctx, minChainIndex, maxChainIndex);
    encryptStats = ctx->getRunStats();
  }
  OPT_ASSERT(static_cast<int64_t>(inputs.getNumBatches()) == numBatches,
             "inputs.getNumBatches() == numBatches", "runSimulation");

  EncryptedData outputs(*ctx);
  startSimulationStep(ctx);
  if (plain.isFitMode())
    model->fit(inputs, nullptr);
  else
    model->predict(outputs, inputs);
  stopSimulationStep(ctx, minChainIndex, maxChainIndex);
  std::shared_ptr<const RunStats> runStats = ctx->getRunStats();
  // The check comes before the consumed depth is computed from the base index, as that difference
  // has meaning only if the run really started at the base.
  validateMaxChainIndex(maxChainIndex, profile.getBaseChainIndex());

  // The simulated chain may be longer than the model needs. Its lowest used index becomes the
  // offset that is subtracted when costs are looked up, as if the chain had just the needed
  // length. With base 20 and lowest index 12 the model consumes 8, and a tile at index 20 is sized
  // as one at index 8. With automatic bootstrapping the offset stays 0.
  int chainIndexOffset = 0;
  if (!ctx->getHeConfigRequirement().automaticBootstrapping) {
    chainIndexOffset = minChainIndex;
    ModelMeasures& m = profile.measures;
    m.chainIndexConsumedByModel = profile.getBaseChainIndex() - minChainIndex;
    // The total is still -1 unless prepareGenericPackingInputs has stored the cost of the
    // adjustment there. A model that consumes 8 after an adjustment that cost 1 ends with a total
    // of 9.
    m.chainIndexConsumedTotal = m.chainIndexConsumedTotal == -1
                                    ? m.chainIndexConsumedByModel
                                    : m.chainIndexConsumedByModel +
                                          m.chainIndexConsumedTotal;
    // This needs the total set just above. Testing here spares an infeasible layout the decryption
    // and the pricing, and the reason has been stored by the time it returns false.
    if (!isModelDepthFeasible(profile))
      return false;
    ctx->setChainIndexOffset(minChainIndex);
  }

  // Fitting decrypts the trained model and prediction decrypts the outputs, so exactly one of
  // these two pointers gets set.
  std::shared_ptr<const RunStats> decryptModelStats;
  std::shared_ptr<const RunStats> decryptOutputStats;
  if (plain.isFitMode()) {
    startSimulationStep(ctx);
    model->decryptDecode();
    stopSimulationStep(ctx, minChainIndex, maxChainIndex);
    decryptModelStats = ctx->getRunStats();
  } else {
    OPT_ASSERT(static_cast<int64_t>(outputs.getNumBatches()) == numBatches,
               "outputs.getNumBatches() == numBatches", "runSimulation");
    startSimulationStep(ctx);
    ioEncoder->decryptDecodeOutputs(outputs);
    stopSimulationStep(ctx, minChainIndex, maxChainIndex);
    decryptOutputStats = ctx->getRunStats();
  }
  // Decryption was folded into the maximum too, so the check is repeated to make sure that it used
  // nothing above the base.
  validateMaxChainIndex(maxChainIndex, profile.getBaseChainIndex());
  // The batch size must be in the profile before populateMeasures, which derives the throughput
  // from it.
  if (modelMode.hasInputsBatchDim())
    profile.optimalBatchSize = batchSize;
  populateMeasures(profile, numSlots, chainIndexOffset, model, inputs,
                   genericPackedInputs, outputs, initStats, encryptStats, runStats,
                   decryptModelStats, decryptOutputStats, aesDecryptStats, aesPackStats,
                   adjustStats);
  return validateMeasures(profile);
}

// Builds random tensors in the shapes of the model inputs, encrypts them in generic packing and
// adjusts them to the layout. Encryption and adjustment are separate steps because they are priced
// separately, with different chain index offsets, and only the adjustment counts as server work.
void HeProfileOptimizer::prepareGenericPackingInputs(
    const std::shared_ptr<EmptyContext>& ctx,
    const ModelIoEncoder& ioEncoder,
    std::optional<int> totalBatchSize,
    EncryptedData& inputs,
    std::vector<std::shared_ptr<const CTileTensor>>& genericPackedInputs,
    std::shared_ptr<const RunStats>& encryptStats,
    std::shared_ptr<const RunStats>& adjustStats,
    const ModelMode& modelMode,
    HeProfile& profile,
    int& minChainIndex) const
{
  std::vector<DoubleTensor> tensors;
  for (const PlainShape& metadata : plain.getInputsPlainTensorMetadata()) {
    std::vector<int> shape = metadata.getShape();
    if (modelMode.hasInputsBatchDim()) {
      OPT_ASSERT(metadata.getBatchDim().has_value(),
                 "metadata.getBatchDim().has_value()", "prepareGenericPackingInputs");
      // The batch dim is widened to the samples of all iterations. The value is present because
      // runSimulation computes it whenever the mode has a batch dim.
      shape.at(*metadata.getBatchDim()) = totalBatchSize.value();
    }
    DoubleTensor t(shape);
    RandUtils().initRandom(t);
    tensors.push_back(std::move(t));
  }
  const TTEncoder encoder(*ctx, NONE);
  startSimulationStep(ctx);
  for (const DoubleTensor& t : tensors) {
    auto c = std::make_shared<CTileTensor>(*ctx);
    encoder.encodeEncryptGenericPacking(*c, t, heRunReq.getGenericPackingConfig());
    // The tensors are kept as they were encrypted, since populateMeasures takes the input memory
    // from them and not from the adjusted inputs.
    genericPackedInputs.push_back(c);
  }
  stopSimulationStep(ctx, minChainIndex);
  encryptStats = ctx->getRunStats();
  startSimulationStep(ctx);
  const bool changed = ioEncoder.adjustGenericPackingInputs(inputs, genericPackedInputs);
  stopSimulationStep(ctx, minChainIndex);
  adjustStats = ctx->getRunStats();
  // An adjustment that changed the inputs is charged one chain index, otherwise none.
  // runSimulation adds the share of the model to this value later, so it must be written before
  // that.
  if (!ctx->getHeConfigRequirement().automaticBootstrapping)
    profile.measures.chainIndexConsumedTotal = changed ? 1 : 0;
}

// Obtains the model inputs by decrypting AES blocks under encryption and packing the resulting
// tiles. The decryption and the packing are recorded as two steps, and the caller reads the chain
// indexes of the packed inputs itself.
void HeProfileOptimizer::prepareAesInputs(
    const std::shared_ptr<EmptyContext>& ctx,
    const ModelIoEncoder& ioEncoder,
    std::optional<int> totalBatchSize,
    EncryptedData& inputs,
    std::vector<std::shared_ptr<const RunStats>>& aesDecryptStats,
    std::shared_ptr<const RunStats>& aesPackStats,
    int& minChainIndex) const
{
  const DataPacking dataPacking = ioEncoder.getDataPacking(totalBatchSize);
  const NumberConfig& numberConfig = heRunReq.getAesNumberConfig();
  const AesTtPacker::PlanLocations locations = AesTtPacker::getDefaultLocationsForEncryption(
      dataPacking.getNumSlotsInOrigTensors(), numberConfig);
  // The number of batches follows from where the values are placed and from the slots of a tile,
  // so it differs between layouts.
  const int numBatches = AesTtPacker::getNumRequiredBatches(locations, ctx->slotCount());

  // The key's value does not change the cost: an all-zero key of the
  // requested size.
  AesKey aesKey(*ctx, VERBOSITY_NONE);
  // The key size is given in bits and the vector needs bytes: 128 becomes 16. The key is encrypted
  // before any step starts, so this work is not part of the decryption cost.
  aesKey.heEncrypt(std::vector<uint8_t>(heRunReq.getAesKeySize() / 8, 0), false);
  // The key is brought to its lower chain index before the converter is built from it, so that the
  // simulated decryption works with the key in that state.
  if (heRunReq.getCompressAesKey())
    aesKey.setChainIndex(aesKey.getChainIndexAtAddRoundKey());
  const AesConverter converter(*ctx, aesKey, VERBOSITY_NONE, std::cout);
  const std::vector<uint8_t> iv = AesUtils::getEmptyIv();
  // One block of 16 bytes, the AES block size, is enough input for the single decryption that gets
  // simulated.
  const std::vector<std::vector<uint8_t>> block(1, std::vector<uint8_t>(16, 0));

  startSimulationStep(ctx);
  const std::vector<std::vector<std::shared_ptr<CTile>>> res =
      converter.decryptAesCtr(iv, block, numberConfig);
  stopSimulationStep(ctx, minChainIndex);
  // One list of bytes went in, so one list of tiles must come out; the code below uses only the
  // front one.
  OPT_ASSERT(res.size() == 1, "res.size() == 1", "prepareAesInputs");
  // One decryption is simulated; a real run decrypts one batch of blocks
  // per required batch at the same cost.
  aesDecryptStats.assign(static_cast<size_t>(numBatches), ctx->getRunStats());

  // Each batch gets its own copies of the tiles. With shared pointers, a change to a tile in one
  // batch would show up in all others.
  AesTtPacker::BatchesOfBlocks tiles(static_cast<size_t>(numBatches));
  for (auto& batch : tiles)
    for (const auto& t : res.front())
      batch.push_back(std::make_shared<CTile>(*t));
  startSimulationStep(ctx);
  AesTtPacker::pack(inputs, dataPacking, tiles, locations);
  stopSimulationStep(ctx, minChainIndex);
  aesPackStats = ctx->getRunStats();
}

// ----- Measure estimation -----

int64_t HeProfileOptimizer::getObjectSize(int objectType,
                                          int chainIndex,
                                          int numSlots) const
{
  // Looks up one size in the table of measures by a key made of object type, chain index and slot
  // count. The chain index must already have the offset of the simulation subtracted.
  const auto obj = static_cast<RunStats::ObjectType>(objectType);
  const std::string key = RunStats::getSizeKey(obj, chainIndex, numSlots);
  auto it = estimatedMeasures.find(key);
  // A missing size throws and does not count as 0, which would make the layout look cheaper than
  // it is. The message names the key and the measures file, so that the gap can be located.
  if (it == estimatedMeasures.end())
    throw RunStats::MissingMeasure(
        key, "The measured size " + key + " of " + he->getContextFileHeaderCode() +
                 " is missing from " + HeUtils::measuresFileOf(he->getContextFileHeaderCode()));
  return it->second;
}

void HeProfileOptimizer::storeUnmeasuredSlotCountReason(int numSlots) const
{
  const std::string header = he->getContextFileHeaderCode();
  const std::string n = std::to_string(numSlots);
  // The text shows the general pattern of the keys and one concrete sample for this slot count, so
  // a reader can look for it in the measures file. No layout is attached, because the count is
  // dropped before any shape is built.
  storeReason("The measures of " + header + " hold no cost for " + n + " slots: " +
              HeUtils::measuresFileOf(header) + " has no key time.<operation>." + n +
              ".<chain index> (such as " +
              RunStats::getTimeKey(RunStats::ENCODE, 0, numSlots, DEVICE_CPU) + ")");
}

int64_t HeProfileOptimizer::getCTilesMemory(int numTiles,
                                            int chainIndex,
                                            int numSlots) const
{
  // The size is that of one tile, so the result scales with the used tiles: 10 tiles of 3000 bytes
  // take 30000. One chain index applies to the whole group.
  return static_cast<int64_t>(numTiles) *
         getObjectSize(RunStats::CTILE, chainIndex, numSlots);
}

int64_t HeProfileOptimizer::getPTilesMemory(int numTiles,
                                            int chainIndex,
                                            int numSlots) const
{
  return static_cast<int64_t>(numTiles) *
         getObjectSize(RunStats::PTILE, chainIndex, numSlots);
}

// Computes the memory of the context with its keys from the final config requirement. The depth
// takes the place of the chain index in the lookup, so the depth must be settled before this is
// called.
int64_t HeProfileOptimizer::getContextMemory(const HeProfile& profile) const
{
  const HeConfigRequirement& r = profile.getHeConfigRequirement();
  const int slots = r.numSlots;
  const int depth = r.multiplicationDepth;
  // For such backends the table holds one size for a bootstrappable context with default
  // rotations, so no key size is added. The assertion keeps that figure from being used with
  // another set of rotations.
  if (r.bootstrappable && he->getTraits().bsRequiresExtraRotationKeys()) {
    OPT_ASSERT(r.publicFunctions.rotate() == DEFAULT_ROTATIONS,
               "profile.heConfReq.publicFunctions.rotate() == DEFAULT_ROTATIONS",
               "getContextMemory");
    return getObjectSize(RunStats::CONTEXT_BS_DEFAULT_ROT, depth, slots);
  }
  const int64_t context =
      getObjectSize(r.bootstrappable ? RunStats::CONTEXT_BS : RunStats::CONTEXT,
                    depth, slots);
  const int64_t key = getObjectSize(
      r.bootstrappable ? RunStats::ROTATION_KEY_BS : RunStats::ROTATION_KEY, depth,
      slots);
  // Here the rotation keys are paid for one by one: a context of 500 MB with 12 keys of 20 MB each
  // comes to 740 MB.
  return context + static_cast<int64_t>(r.getNumRotationKeys()) * key;
}

// The result is in microseconds, like the CPU times it is added to: 5000000 bytes at 2000000 bytes
// per second take 2500000. The speed must not be 0, as it is the divisor.
int64_t HeProfileOptimizer::getUploadTime(int64_t bytes, int64_t bytesPerSecond)
{
  // bytes × 10^6 ÷ speed, in 128 bits so that large memories do not wrap.
  const __int128 t = static_cast<__int128>(bytes) * 1000000 / bytesPerSecond;
  // A time too large for 64 bits is held at the maximum; a plain cast could turn it into a small
  // or negative one that looks attractive.
  if (t > std::numeric_limits<int64_t>::max())
    return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(t);
}

// Turns the statistics of the steps into the measures of the profile. A null pointer marks a step
// that did not run, and its measure keeps the value it had. Times come first because pricing them
// shows whether the table reaches deep enough; only then are memories and latency filled in.
void HeProfileOptimizer::populateMeasures(
    HeProfile& profile,
    int numSlots,
    int chainIndexOffset,
    const std::shared_ptr<HeModel>& model,
    const EncryptedData& inputs,
    const std::vector<std::shared_ptr<const CTileTensor>>& genericPackedInputs,
    const EncryptedData& outputs,
    const std::shared_ptr<const RunStats>& initStats,
    const std::shared_ptr<const RunStats>& encryptStats,
    const std::shared_ptr<const RunStats>& runStats,
    const std::shared_ptr<const RunStats>& decryptModelStats,
    const std::shared_ptr<const RunStats>& decryptOutputStats,
    const std::vector<std::shared_ptr<const RunStats>>& aesDecryptStats,
    const std::shared_ptr<const RunStats>& aesPackStats,
    const std::shared_ptr<const RunStats>& adjustStats) const
{
  ModelMeasures& m = profile.measures;
  const bool generic = heRunReq.getUseGenericPackingInputs();
  const bool useAes = !aesDecryptStats.empty() || aesPackStats != nullptr;
  // Generic inputs are encrypted at the chain index set by the explicit config requirement, so
  // their encryption needs an offset of its own. For a tile at index 20 and a required index of 9,
  // the offset is 11, and 20 - 11 is looked up as 9. Bootstrappable profiles keep the common
  // offset.
  int encryptionOffset = chainIndexOffset;
  if (generic) {
    if (!profile.getHeConfigRequirement().bootstrappable) {
      const std::optional<HeConfigRequirement> explicitHeConfReq = explicitReq();
      OPT_ASSERT(explicitHeConfReq.has_value(),
                 "heRunReq.explicitHeConfReq.has_value()", "populateMeasures");
      encryptionOffset = genericPackedInputs.at(0)->getChainIndex() -
                         GenericPackingUtils::getChainIndex(*explicitHeConfReq);
    }
  }
  // A cost the table lacks altogether leaves the candidate out of the
  // search, naming the key (in the statistics' message) and the backend's
  // measures file.
  bool beyondTable = false;
  // Prices one step and separates two kinds of gap. A result of -1 means a chain index beyond the
  // table; it is remembered in beyondTable and the profile stays incomplete. A cost that is absent
  // altogether throws, and the exception is raised again with the backend and its measures file
  // added to the text.
  auto total = [&](const std::shared_ptr<const RunStats>& s, int offset) {
    try {
      const int64_t t = s->getTotalCpuTime(estimatedMeasures, offset);
      beyondTable = beyondTable || t == -1;
      return t;
    } catch (const RunStats::MissingMeasure& e) {
      const std::string header = he->getContextFileHeaderCode();
      throw RunStats::MissingMeasure(e.key(), std::string(e.what()) + " (measures of " +
                                                  header + ", " + HeUtils::measuresFileOf(header) +
                                                  ")");
    }
  };
  m.initModelCpuTime = total(initStats, chainIndexOffset);
  if (!aesDecryptStats.empty()) {
    int64_t sum = 0;
    for (const auto& s : aesDecryptStats) {
      const int64_t t = total(s, chainIndexOffset);
      // Once one decryption has no cost, the sum stays -1. Simply adding the -1 would give a total
      // that looks valid and is one too low.
      if (t == -1 || sum == -1)
        sum = -1;
      else
        sum += t;
    }
    m.decryptAesInputCpuTime = sum;
  }
  if (aesPackStats)
    m.packAesInputCpuTime = total(aesPackStats, chainIndexOffset);
  if (adjustStats)
    m.adjustGenericInputCpuTime = total(adjustStats, chainIndexOffset);
  // Only the generic encryption is priced with its own offset; the adjustment and the model run on
  // the chain of the model.
  if (encryptStats)
    m.encryptInputCpuTime = total(encryptStats, generic ? encryptionOffset
                                                        : chainIndexOffset);
  if (plain.isFitMode())
    m.fitCpuTime = total(runStats, chainIndexOffset);
  else
    m.predictCpuTime = total(runStats, chainIndexOffset);
  if (decryptModelStats)
    m.decryptModelCpuTime = total(decryptModelStats, chainIndexOffset);
  if (decryptOutputStats)
    m.decryptOutputCpuTime = total(decryptOutputStats, chainIndexOffset);

  // Times are in microseconds, so the factor 1000000 makes this samples per second: a batch size
  // of 128 in 1 batch that takes 2000000 gives 64. A batch size of -1 means that the mode has
  // none, and the throughput is left alone.
  if (profile.getOptimalBatchSize() != -1)
    m.throughput = static_cast<double>(profile.getOptimalBatchSize()) *
                   static_cast<double>(inputs.getNumBatches()) * 1000000.0 /
                   static_cast<double>(plain.isFitMode() ? m.fitCpuTime
                                                         : m.predictCpuTime);

  // Only the steps that run on the server are collected, and some entries may be null. The
  // rotations they used decide which rotation keys finalizeProfile asks for, so a server step left
  // out here could end up without a key it needs. The set removes duplicates and sorts the
  // offsets.
  std::vector<std::shared_ptr<const RunStats>> serverSide(aesDecryptStats);
  serverSide.push_back(runStats);
  serverSide.push_back(aesPackStats);
  serverSide.push_back(adjustStats);
  int32_t bootstraps = 0;
  std::set<int> offsets;
  for (const auto& s : serverSide) {
    if (!s)
      continue;
    bootstraps += s->getOperationCount(RunStats::BOOTSTRAP) +
                  s->getOperationCount(RunStats::BOOTSTRAP_REAL);
    for (int r : s->getRotations())
      offsets.insert(r);
  }
  m.bootstraps = bootstraps;
  m.rotationOffsets.assign(offsets.begin(), offsets.end());

  // A step that used a chain index the table has no cost for leaves the
  // profile incomplete: validateMeasures records that the model is deeper
  // than the measures. Its objects have no measured sizes at those chain
  // indexes either, so the memories stay unset.
  if (beyondTable)
    return;
  m.modelMemory = model->getEstimatedModelMemoryUsageBytes();
  // With AES inputs the input memory is left unset, as the tiles in inputs are the product of the
  // conversion and not what was sent.
  if (!useAes) {
    m.inputMemory = 0;
    // The offset has to match the tiles being measured: generic tiles are sized as encrypted,
    // before the adjustment, and so use the offset of the encryption.
    const int inputOffset = generic ? encryptionOffset : chainIndexOffset;
    if (generic) {
      for (const auto& t : genericPackedInputs)
        m.inputMemory += getCTilesMemory(t->getNumUsedTiles(),
                                         t->getChainIndex() - inputOffset, numSlots);
    } else {
      for (size_t b = 0; b < inputs.getNumBatches(); ++b)
        for (const auto& t : inputs.getBatch(b).getItems())
          m.inputMemory += getCTilesMemory(t->getNumUsedTiles(),
                                           t->getChainIndex() - inputOffset, numSlots);
    }
  }
  // Fitting produces no outputs, so its output memory stays unset instead of being reported as 0.
  if (!plain.isFitMode()) {
    m.outputMemory = 0;
    for (size_t b = 0; b < outputs.getNumBatches(); ++b)
      for (const auto& t : outputs.getBatch(b).getItems())
        m.outputMemory += getCTilesMemory(
            t->getNumUsedTiles(), t->getChainIndex() - chainIndexOffset, numSlots);
  }
  // The latency is built from the prediction time and the input and output memories, which exist
  // only for prediction without AES inputs; the assertions enforce that.
  if (heRunReq.hasSystemSpec()) {
    OPT_ASSERT(!plain.isFitMode(), "!plain.isFitMode()", "populateMeasures");
    OPT_ASSERT(!useAes, "!heRunReq.useAesInputs", "populateMeasures");
    // Client work is divided by the assumed speedup: 3000000 for decryption and 1000000 for
    // encryption with a speedup of 4 give 1000000.
    m.clientLatency = static_cast<int64_t>(
        static_cast<double>(m.decryptOutputCpuTime + m.encryptInputCpuTime) /
        heRunReq.getClientParallelizationSpeedup());
    m.serverLatency = static_cast<int64_t>(static_cast<double>(m.predictCpuTime) /
                                           heRunReq.getServerParallelizationSpeedup());
    // The client sends the inputs and the server sends the outputs back, each at its own speed.
    // Both transfers are added to the compute times without any overlap.
    m.clientUploadTime = getUploadTime(m.inputMemory, heRunReq.getClientUploadSpeed());
    m.serverUploadTime = getUploadTime(m.outputMemory, heRunReq.getServerUploadSpeed());
    m.latency = m.clientLatency + m.serverLatency + m.clientUploadTime +
                m.serverUploadTime;
  }
}

// ----- Validation and finalisation -----

bool HeProfileOptimizer::validateMeasures(const HeProfile& profile) const
{
  // Only the measures of steps that this kind of profile runs are required, and -1 marks one
  // without a cost. AES inputs need the decryption and packing times in place of the encryption
  // time, and fitting needs its own pair of times in place of prediction and output decryption.
  const ModelMeasures& m = profile.getModelMeasures();
  bool complete = m.initModelCpuTime != -1;
  if (profile.getUseAesInputs())
    complete = complete && m.decryptAesInputCpuTime != -1 &&
               m.packAesInputCpuTime != -1;
  else
    complete = complete && m.encryptInputCpuTime != -1;
  if (profile.getUseGenericPackingInputs())
    complete = complete && m.adjustGenericInputCpuTime != -1;
  if (plain.isFitMode())
    complete = complete && m.fitCpuTime != -1 && m.decryptModelCpuTime != -1;
  else
    complete = complete && m.predictCpuTime != -1 && m.decryptOutputCpuTime != -1;
  if (complete)
    return true;
  const HeConfigRequirement& r = profile.getHeConfigRequirement();
  // The reason stored below blames the depth, and a depth is computed only without automatic
  // bootstrapping. An incomplete profile in any other situation is an error and not a property of
  // the layout.
  OPT_ASSERT(!r.automaticBootstrapping, "!heConfReq.automaticBootstrapping",
             "validateMeasures");
  OPT_ASSERT(m.chainIndexConsumedTotal != -1, "measures.chainIndexConsumedTotal != -1",
             "validateMeasures");
  storeReason("Model requires multiplication depth higher than what's present in " +
                  he->getContextFileHeaderCode() + " benchmarks (with " +
                  std::to_string(r.numSlots) + " slots, security level " +
                  std::to_string(r.securityLevel) + ", fractional precision " +
                  std::to_string(r.fractionalPartPrecision) +
                  " and integer precision " +
                  std::to_string(r.integerPartPrecision) + ")",
              profile.getTileLayout(), std::nullopt, m.chainIndexConsumedTotal);
  return false;
}

bool HeProfileOptimizer::isConfigRequirementFeasibleWithDepth(
    const HeConfigRequirement& req,
    int depth) const
{
  // An explicit requirement settles the question without asking the backend: a depth of 10 accepts
  // models that consume 9 or 10 and refuses 11.
  const std::optional<HeConfigRequirement> explicitHeConfReq = explicitReq();
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->multiplicationDepth >= depth;
  // The depth is changed on a copy, because the requirement belongs to a profile whose own depth
  // is set later, in finalizeProfile.
  HeConfigRequirement copy = req;
  copy.multiplicationDepth = depth;
  return he->isConfigRequirementFeasible(copy);
}

// Compares the total consumption, including any adjustment of generic inputs, with what is
// allowed, and stores a reason on failure. With bootstrapping the depth of the model would not be
// bounded in this way, hence the assertion.
bool HeProfileOptimizer::isModelDepthFeasible(const HeProfile& profile) const
{
  OPT_ASSERT(!profile.getHeConfigRequirement().bootstrappable,
             "!profile.heConfReq.bootstrappable", "isModelDepthFeasible");
  const bool feasible = isConfigRequirementFeasibleWithDepth(
      profile.getHeConfigRequirement(),
      profile.getModelMeasures().chainIndexConsumedTotal);
  if (!feasible)
    storeTooDeepModelReason(profile);
  return feasible;
}

void HeProfileOptimizer::storeTooDeepModelReason(const HeProfile& profile) const
{
  const HeConfigRequirement& r = profile.getHeConfigRequirement();
  std::string text =
      "Model's multiplication depth is too high for non-bootstrappable "
      "computation (with " +
      std::to_string(r.numSlots) + " slots, security level " +
      std::to_string(r.securityLevel) + ", fractional precision " +
      std::to_string(r.fractionalPartPrecision) + " and integer precision " +
      std::to_string(r.integerPartPrecision) + "). ";
  // The message names the limit that was actually applied: the depth of the explicit requirement
  // if there is one, otherwise the best depth that the backend reports for these settings.
  const std::optional<HeConfigRequirement> explicitHeConfReq = explicitReq();
  if (explicitHeConfReq.has_value())
    text += "Multiplication depth of the explicit HE config requirement is " +
            std::to_string(explicitHeConfReq->multiplicationDepth);
  else
    text += "Maximal depth feasible for " + he->getContextFileHeaderCode() +
            " is " + std::to_string(he->getBestFeasibleMulDepth(r));
  const int32_t depth = profile.getModelMeasures().chainIndexConsumedTotal;
  // A depth of -1 means not computed and is passed on as an empty value, so that it is not
  // mistaken for a real depth.
  storeReason(text, profile.getTileLayout(), std::nullopt,
              depth == -1 ? std::nullopt : std::optional<int>(depth));
}

// Replaces the generous settings of the simulation with those the model needs. The profile passed
// in is changed in place and also returned as a copy. A result that fails the checks raises an
// error; it does not lead to an empty optional.
std::optional<HeProfile> HeProfileOptimizer::finalizeProfile(HeProfile& profile) const
{
  HeConfigRequirement& r = profile.heConfReq;
  const bool automatic = r.automaticBootstrapping;
  const std::optional<HeConfigRequirement> explicitHeConfReq = explicitReq();
  // An explicit requirement is not trimmed: its depth is restored and its keys and precision are
  // left alone. The inputs still start no higher than the model needs, since the base chain index
  // becomes its consumption.
  if (explicitHeConfReq.has_value()) {
    r.multiplicationDepth = explicitHeConfReq->multiplicationDepth;
    if (!automatic)
      profile.baseChainIndex = profile.measures.chainIndexConsumedByModel;
  } else {
    if (!automatic) {
      // The chain must cover the adjustment of generic inputs as well, while the model itself
      // starts below it. With a total of 9, of which 8 belong to the model, the depth is 9 and the
      // base chain index 8.
      r.multiplicationDepth = profile.measures.chainIndexConsumedTotal;
      profile.baseChainIndex = profile.measures.chainIndexConsumedByModel;
    }
    // Without bootstrapping, the rotation keys are cut down to the power of two steps that the
    // recorded server offsets call for. Bootstrappable profiles keep their rotations, which
    // getContextMemory may require to be the default ones.
    if (!r.bootstrappable) {
      r.publicFunctions.validateKeyInScheme("rotate", true);
      r.publicFunctions.setRotate(CUSTOM_ROTATIONS);
      const std::vector<int> steps = RotateDependencyMapper::getUsedPowersOfTwoRotations(
          r.numSlots,
          std::vector<int>(profile.measures.rotationOffsets.begin(),
                           profile.measures.rotationOffsets.end()));
      r.publicFunctions.validateKeyInScheme("rotationSteps", true);
      r.publicFunctions.setRotationSteps(steps);
    }
    // The precision is raised only after depth and rotations are final, because the best feasible
    // value is asked for with that requirement. The assertion ensures that this step never lowers
    // it.
    if (heRunReq.getUseMaximalFeasibleFractionalPrecision()) {
      const int bestFracPrec = he->getBestFeasibleFractionalPartPrecision(r);
      OPT_ASSERT(r.fractionalPartPrecision <= bestFracPrec,
                 "profile.heConfReq.fractionalPartPrecision <= bestFracPrec",
                 "finalizeProfile");
      r.fractionalPartPrecision = bestFracPrec;
    }
    // The requested values are kept for comparison with what the backend really delivers. The
    // backend may give more depth or precision than asked for, but not less.
    const HeConfigRequirement currHeConfReq = r;
    const HeConfigRequirement heConfReq = he->getActualConfigRequirement(currHeConfReq);
    OPT_ASSERT(he->isConfigRequirementFeasible(heConfReq),
               "he->isConfigRequirementFeasible(heConfReq)", "finalizeProfile");
    // The slot count must match exactly, as the tile layout was built and priced for it.
    OPT_ASSERT(heConfReq.numSlots == currHeConfReq.numSlots,
               "heConfReq.numSlots == currHeConfReq.numSlots", "finalizeProfile");
    // A weaker security level than requested is refused with a message that shows both values; a
    // higher one is accepted.
    if (heConfReq.securityLevel < currHeConfReq.securityLevel)
      throw std::runtime_error(
          "Requested config requirement has security level " +
          std::to_string(currHeConfReq.securityLevel) +
          " whereas the actual config requirement has a lower security level " +
          std::to_string(heConfReq.securityLevel));
    OPT_ASSERT(heConfReq.multiplicationDepth >= currHeConfReq.multiplicationDepth,
               "heConfReq.multiplicationDepth >= currHeConfReq.multiplicationDepth",
               "finalizeProfile");
    OPT_ASSERT(heConfReq.fractionalPartPrecision >=
                   currHeConfReq.fractionalPartPrecision,
               "heConfReq.fractionalPartPrecision >= "
               "currHeConfReq.fractionalPartPrecision",
               "finalizeProfile");
    OPT_ASSERT(heConfReq.integerPartPrecision >= currHeConfReq.integerPartPrecision,
               "heConfReq.integerPartPrecision >= currHeConfReq.integerPartPrecision",
               "finalizeProfile");
    r = heConfReq;
  }
  // This comes last because the size depends on the final depth and number of rotation keys, for
  // an explicit requirement as well as a derived one.
  profile.measures.contextMemory = getContextMemory(profile);
  return profile;
}

void HeProfileOptimizer::validateExplicitHeConfReqPublicFunctions() const
{
  const std::optional<HeConfigRequirement> explicitHeConfReq = explicitReq();
  OPT_ASSERT(explicitHeConfReq.has_value(), "heRunReq.explicitHeConfReq.has_value()",
             "validateExplicitHeConfReqPublicFunctions");
  // The reference points into the local copy above, which lives until the method ends. The tests
  // below run in order and the first key that is lacking is the one reported.
  const PublicFunctions& p = explicitHeConfReq->publicFunctions;
  if (!p.encrypt())
    throw std::runtime_error(
        "Explicit HE config requirement in HE run requirements must contain "
        "encrypt key");
  if (!p.relinearize())
    throw std::runtime_error(
        "Explicit HE config requirement in HE run requirements must contain "
        "relinearize key");
  if (p.conjugate() != CONJUGATION_SUPPORT_DEFAULT)
    throw std::runtime_error(
        "Explicit HE config requirement in HE run requirements must contain "
        "conjugate key");
  // This is the same condition under which getContextMemory asserts default rotations, so a
  // conflicting explicit requirement is reported here with a message for the user.
  if (explicitHeConfReq->bootstrappable &&
      he->getTraits().bsRequiresExtraRotationKeys() &&
      p.rotate() != DEFAULT_ROTATIONS)
    throw std::runtime_error(
        "Explicit HE config requirement in HE run requirements that is "
        "bootstrappable must contain default rotations for HE context of type " +
        he->getContextFileHeaderCode());
}

} // namespace kestrova
