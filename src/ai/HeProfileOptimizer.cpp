// The profile search driver, the layout evaluation and the ranking of
// profiles.

#include "ai/HeProfileOptimizer.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "ai/HeModel.h"
#include "ai/PlainModel.h"
#include "ai/impl/HeProfileOptimizerInternal.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/InternalFlags.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/MathUtils.h"

namespace kestrova {

// Prepares what the search needs and rejects unusable input early: it fixes the batch size if the
// model dictates one, validates the run requirements against it, takes the single HE context, and
// collects the slot counts for which measured times exist. The order matters, since the
// requirement check takes the batch size found before it, and the explicit requirement is checked
// against the chosen context.
HeProfileOptimizer::HeProfileOptimizer(const PlainModel& plain,
                                       const HeRunRequirements& heRunReq)
    : plain(plain), heRunReq(heRunReq)
{
  verbose = plain.isVerbose();
  // In microseconds: printLongRunWarning divides by 1000000 to print seconds, so this is one
  // minute.
  longRunWarningThreshold = 60000000;
  plain.validateInit();
  fixedBatchSize.reset();
  const PlainModelHyperParams& hp = plain.getHyperParams();
  // Without a batch dimension in the inputs the fixed size stays empty. With one, fit mode takes
  // the fit batch size, and prediction takes a size only if the model specifies one.
  if (plain.getInputsBatchDim().has_value()) {
    if (plain.isFitMode())
      fixedBatchSize = hp.fitHyperParams.fitBatchSize();
    else if (hp.modelSpecifiedFixedBatchSize())
      fixedBatchSize = plain.getRequirementForFixedBatchSize();
  }
  // Becomes true either on request or because the model itself dictates a batch size.
  noFixedTileBatchSize = this->heRunReq.getNoFixedBatchSize()
                             ? true
                             : hp.modelSpecifiedFixedBatchSize();
  this->heRunReq.validate(plain.isFitMode(), fixedBatchSize);
  // The whole search runs against one backend, so the list of context options must hold exactly
  // one entry.
  OPT_ASSERT(this->heRunReq.getHeContextOptions().size() == 1,
             "heRunReq.getHeContextOptions().size() == 1", "HeProfileOptimizer");
  he = this->heRunReq.getHeContextOptions().at(0);
  const std::optional<HeConfigRequirement> explicitHeConfReq = explicitReq();
  if (explicitHeConfReq.has_value()) {
    // The context may adjust a requirement to what it can provide. An explicit requirement is
    // accepted only if the context would leave it unchanged; otherwise the profile would describe
    // something other than what is run.
    OPT_ASSERT(he->getActualConfigRequirement(*explicitHeConfReq) ==
                   *explicitHeConfReq,
               "he->getActualConfigRequirement(*heRunReq.explicitHeConfReq) == "
               "*heRunReq.explicitHeConfReq",
               "HeProfileOptimizer");
    validateExplicitHeConfReqPublicFunctions();
  }
  const std::map<std::string, long> measures = he->getEstimatedMeasures();
  estimatedMeasures.insert(measures.begin(), measures.end());
  // Time keys are "time" or "time_gpu", the operation, the slot count and the
  // chain index, joined by dots.
  for (const auto& entry : estimatedMeasures) {
    const std::string& key = entry.first;
    // rfind with position 0 tests for a prefix without scanning the rest of the key. Measures that
    // are not times are skipped.
    if (key.rfind("time.", 0) != 0 && key.rfind("time_gpu.", 0) != 0)
      continue;
    // For "time.add.8192.5" the dots are at 4, 8 and 13, so the digits start at 9, have length 13
    // - 8 - 1 = 4, and give 8192.
    const size_t op = key.find('.');
    const size_t slots = key.find('.', op + 1);
    const size_t chain = key.find('.', slots + 1);
    // If the second dot is missing, slots + 1 wraps to 0 and the next search finds the first dot
    // again, so testing chain alone would not be enough.
    if (slots == std::string::npos || chain == std::string::npos)
      continue;
    const std::string digits = key.substr(slots + 1, chain - slots - 1);
    // Nine digits at most keep the number below the int limit, so std::stoi cannot overflow, and
    // the digit test keeps it from throwing on other text.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // One slot count appears under many operations and chain indexes; the repeated inserts add
    // nothing.
    measuredSlotCounts.insert(std::stoi(digits));
  }
}

HeProfileOptimizer::~HeProfileOptimizer() = default;

std::optional<HeConfigRequirement> HeProfileOptimizer::explicitReq() const
{
  return heRunReq.getExplicitHeConfigRequirement();
}

// ----- Driver -----

std::optional<HeProfile> HeProfileOptimizer::getOptimizedProfile() const
{
  // The result lives in a member although the method is const, so the winner of an earlier call
  // must be dropped first, and two threads must not run this on the same optimizer.
  bestProfile.reset();
  // The empty model serves only to list the modes the model can run in under this context.
  const std::shared_ptr<HeModel> twin = plain.getEmptyHeModel(*he);
  const std::vector<ModelMode> modes = twin->getModelModes(plain);
  for (size_t i = 0; i < modes.size(); ++i) {
    std::optional<HeProfile> candidate = searchProfilesForMode(modes[i]);
    // The first candidate is taken even when it is empty. After that an empty candidate never
    // replaces a profile, and any profile replaces an empty one. On a tie the earlier mode stays.
    if (i == 0 || isBetter(candidate, bestProfile))
      bestProfile = candidate;
  }
  // Empty means that no mode gave a feasible profile at all, which is a different outcome from a
  // profile that exceeds the limits, handled at the end.
  if (!bestProfile.has_value()) {
    std::cout << "Couldn't find any feasible HE profile. Consider using a "
                 "different library, relaxing your security and precision "
                 "requirements and/or simplifying your model."
              << std::endl;
    printReasons();
    return std::nullopt;
  }
  HeProfile& p = *bestProfile;
  // isBetter ranks profiles within the limits above those outside, so if the winner fails this
  // test, no mode's candidate passed it.
  if (doesProfileSatisfiesLimitations(p)) {
    // evaluateLayoutHelper evaluates its candidates with circuit optimization off; the requested
    // circuit settings are filled in only here, for the recommended profile. The measures are not
    // changed to match.
    p.circuitOptimization = heRunReq.getCircuitOptimization();
    p.circuitSchedulingStrategy = heRunReq.getCircuitSchedulingStrategy();
    p.circuitNumThreads = heRunReq.getCircuitNumThreads();
    p.circuitMemoryLimit = static_cast<int64_t>(heRunReq.getCircuitMemoryLimit());
    p.circuitGpuWorkers = heRunReq.getCircuitGpuWorkers();
    p.circuitGpuMemoryLimit =
        static_cast<int64_t>(heRunReq.getCircuitGpuMemoryLimit());
    if (verbose) {
      std::cout << "Recommending the following HE profile:" << std::endl;
      std::cout << p;
      const ModelMeasures& m = p.getModelMeasures();
      // Fit time stands alone in fit mode, while prediction adds the encryption of the input and
      // the decryption of the output.
      const int64_t t = plain.isFitMode() ? m.fitCpuTime
                                          : m.predictCpuTime +
                                                m.encryptInputCpuTime +
                                                m.decryptOutputCpuTime;
      printLongRunWarning(std::cout, t, longRunWarningThreshold);
    }
    return p;
  }
  std::cout << "Couldn't find any HE profile that meets the HE run requirements "
               "with respect to memory and/or timing. Consider optimizing for a "
               "smaller batch size or relaxing your memory and/or timing HE run "
               "requirements."
            << std::endl;
  std::cout << "Found the following feasible profile that does not meet the HE "
               "run requirements:"
            << std::endl;
  // The over-limit profile is shown to help the user relax the right requirement, but the caller
  // still receives nothing.
  std::cout << p << std::endl;
  return std::nullopt;
}

// Rules out modes that conflict with the run requirements, then hands the rest to one search
// strategy. Each conflict is recorded with storeReason and yields an empty result rather than an
// exception, so the driver goes on with the next mode.
std::optional<HeProfile> HeProfileOptimizer::searchProfilesForMode(
    const ModelMode& modelMode) const
{
  const std::string& n = modelMode.name;
  if (verbose)
    std::cout << "*** Searching profiles for mode " << n << " ***" << std::endl;
  // A degenerate dimension has tile size 1. If all of them were degenerate, a tile would hold a
  // single slot and there would be nothing to search, so this counts as a mistake in the model's
  // mode definition.
  if (modelMode.tileDims == static_cast<int>(modelMode.degenerateDims.size()))
    throw std::runtime_error("Internal error: " + plain.getClassName() +
                             " defines mode " + n +
                             " with degenerate tile dimensions only.");
  // The value -1 means the mode sets no minimum.
  if (modelMode.minNumSlots != -1) {
    // A minimum of 5000 becomes 8192, the next power of two, and is then compared with what the
    // context supports and with a fixed slot count.
    const int m = static_cast<int>(
        MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(modelMode.minNumSlots)));
    if (he->getMaxSupportedNumSlots() < m) {
      storeReason("Model defines mode " + n +
                  " that requires minimal number of slots in a tile (" +
                  std::to_string(m) + ") that is not supported by " +
                  he->getContextFileHeaderCode());
      return std::nullopt;
    }
    if (heRunReq.hasFixedNumSlots() && heRunReq.getFixedNumSlots() < m) {
      storeReason("Model defines mode " + n +
                  " that requires minimal number of slots in a tile (" +
                  std::to_string(m) +
                  ") that is higher than the requested fixed number of slots (" +
                  std::to_string(heRunReq.getFixedNumSlots()) + ")");
      return std::nullopt;
    }
  }
  if (!modelMode.hasInputsBatchDim() && heRunReq.userProvidedBatchSize()) {
    storeReason("Model defines mode " + n +
                " with no batch dimension, cannot include a requirement for "
                "batch size");
    return std::nullopt;
  }
  // A batch of 1 is harmless without a batch dimension, so only other fixed sizes rule the mode
  // out.
  if (!modelMode.hasInputsBatchDim() && fixedBatchSize.has_value() &&
      *fixedBatchSize != 1) {
    storeReason("Model defines mode " + n +
                " with no batch dimension, cannot include fixed batch size (fit "
                "batch size or model-specified fixed batch size) for a value "
                "other than 1 as a parameter of the plain model. Given batch "
                "size is " +
                std::to_string(*fixedBatchSize));
    return std::nullopt;
  }
  // A mode without any batch dimension has already returned above if the user gave a batch size.
  // What is left is a batch dimension of tile size 1, where the request is ignored with a message
  // instead of ruling out the mode.
  if (!modelMode.hasNonDegenerateInputsBatchDim() &&
      heRunReq.userProvidedBatchSize())
    std::cout << "The model defines a mode where the batch dimension is "
                 "degenerate. Therefore the batch size can't be tuned. Ignoring "
                 "the request for batch size."
              << std::endl;
  const std::optional<TTShape>& fixed = heRunReq.getFixedTileLayout();
  // A fixed layout must match the mode in number of dimensions, slot count and degenerate
  // dimensions before it is evaluated.
  if (fixed.has_value()) {
    const std::string t = fixed->toString(VERBOSITY_REGULAR);
    if (fixed->getNumDims() != modelMode.tileDims) {
      storeReason("Model defines mode " + n + " that requires " +
                  std::to_string(modelMode.tileDims) +
                  "D tiles, which are not compatible with a fixed tile layout "
                  "of " +
                  t);
      return std::nullopt;
    }
    if (modelMode.minNumSlots != -1 &&
        fixed->getNumSlotsInTile() < modelMode.minNumSlots) {
      storeReason("Model defines mode " + n +
                  " that requires a minimal number of slots in tile of " +
                  std::to_string(modelMode.minNumSlots) +
                  ", which is not compatible with a fixed tile layout of " + t);
      return std::nullopt;
    }
    for (int d : modelMode.degenerateDims) {
      fixed->validateDimExists(d);
      // With degenerate dimension 0, a fixed layout with tile sizes 1 and 8192 passes, while 2 and
      // 4096 is refused.
      if (fixed->getDim(d).getTileSize() != 1) {
        storeReason("Model defines mode " + n + " that requires dimension " +
                    std::to_string(d) +
                    " to be degenerate, which is not compatible with a fixed "
                    "tile layout of " +
                    t);
        return std::nullopt;
      }
    }
  }
  // The keys name the layout but not the mode. Without clearing them, a layout tried in one mode
  // would be skipped in the next, although its costs may differ there.
  visitedLayouts.clear();
  numEvaluatedProfiles.exchange(0);
  std::optional<HeProfile> res;
  {
    // Without parallel search the thread count is held at 1. The guard's scope ends with the
    // block, before the summary is printed.
    optimizer_internal::OmpThreadsGuard threads(
        heRunReq.getParallelSearch() ? std::nullopt : std::optional<int>(1));
    // The order of the tests decides. Transformer and custom generation modes go to their own
    // search even when a layout is fixed; a fixed layout otherwise needs one evaluation. Next
    // comes the case of a single free dimension, for example 3 tile dimensions of which 2 are
    // degenerate. Only modes with more freedom choose between the exhaustive and the local search.
    if (n == ModelMode::TRANSFORMER_MODE || n == ModelMode::CUSTOM_GENERATION_MODE)
      res = runTransformerSearch(modelMode);
    else if (fixed.has_value())
      res = evaluateLayout(*fixed, modelMode);
    else if (modelMode.tileDims - 1 ==
             static_cast<int>(modelMode.degenerateDims.size()))
      res = run1DModeSearch(modelMode);
    else if (heRunReq.getExhaustiveSearch())
      res = runExhaustiveSearch(modelMode);
    else
      res = runLocalSearch(modelMode);
  }
  if (verbose) {
    std::cout << "*** Search summary for mode " << n << " ***" << std::endl;
    std::cout << "Profiles evaluated: " << numEvaluatedProfiles.load() << std::endl;
    if (res.has_value()) {
      // The result can be the least bad of several profiles that exceed the limits, so the summary
      // says which kind it is.
      if (doesProfileSatisfiesLimitations(*res))
        std::cout << "Best profile:";
      else
        std::cout << "No profiles found to meet the HE run requirements, found "
                     "the following feasible profile that does not meet the HE "
                     "run requirements:";
      std::cout << std::endl << *res << std::endl;
    } else {
      std::cout << "No feasible profiles found" << std::endl;
    }
  }
  return res;
}

// Keeps one representative entry for each distinct reason text, so thousands of rejected layouts
// do not flood the output. When depths are given, the entry with the smallest depth wins: after
// 12, a report with 9 replaces it, and a later 15 is ignored.
void HeProfileOptimizer::storeReason(const std::string& reason,
                                     const std::optional<TTShape>& layout,
                                     const std::optional<HeConfigRequirement>& requirement,
                                     const std::optional<int>& depth) const
{
  // The details are built before the critical section, so other threads wait only for the map
  // update.
  std::string details;
  if (layout.has_value())
    details += "Tile layout:\n" + layout->toString(VERBOSITY_REGULAR) + "\n";
  if (requirement.has_value())
    details += requirement->toString(VERBOSITY_REGULAR);
  if (depth.has_value())
    details += "Multiplication depth required: " + std::to_string(*depth) + "\n";
#pragma omp critical(updateErrors)
  {
    // Layouts may be evaluated in parallel, so both the lookup and the change of the shared map
    // must sit in the same critical section.
    auto it = reasons.find(reason);
    if (it == reasons.end())
      reasons.emplace(reason, std::make_pair(details, depth.value_or(-1)));
    else if (depth.has_value() && *depth < it->second.second)
      it->second = std::make_pair(details, *depth);
  }
}

void HeProfileOptimizer::printLongRunWarning(std::ostream& out,
                                             int64_t t,
                                             int64_t threshold)
{
  // A time equal to the threshold gives no warning. The seconds are cut, not rounded: 75500000
  // prints as 75.
  if (t > threshold)
    out << "Warning: the recommended profile computation time is expected to be "
           "long ("
        << t / 1000000 << " seconds)" << std::endl;
}

void HeProfileOptimizer::printReasons() const
{
  std::cout << "Printing representative reasons for not finding a feasible HE "
               "profile:"
            << std::endl
            << std::endl;
  // The key is the reason and the first half of the entry its details, which are empty for reasons
  // stored without layout, requirement or depth.
  for (const auto& [reason, entry] : reasons) {
    std::cout << "**********" << std::endl;
    std::cout << reason << std::endl;
    std::cout << entry.first << std::endl;
  }
}

// ----- Ranking -----

bool HeProfileOptimizer::isBetter(const std::optional<HeProfile>& a,
                                  const std::optional<HeProfile>& b) const
{
  // The order is strict: an empty profile is never better, not even than another empty one, and
  // two equal profiles are not better than each other. evaluateLayouts relies on this to recognise
  // ties.
  if (!a.has_value())
    return false;
  if (!b.has_value())
    return true;
  const bool aOk = doesProfileSatisfiesLimitations(*a);
  const bool bOk = doesProfileSatisfiesLimitations(*b);
  // Staying within the limits comes first. A costly profile that meets them beats a cheap one that
  // does not.
  if (aOk != bOk)
    return aOk;
  if (aOk) {
    const OPTIMIZATION_TARGET target = heRunReq.getOptimizationTarget();
    return a->getOptimizationTargetValue(target) <
           b->getOptimizationTargetValue(target);
  }
  // When both exceed the limits, the one whose worst excess is smaller wins, which leads the
  // search towards the limits. Worst ratios of 1.5 and 3.0 favour the first.
  return getMaxMeasuredToRequiredRatio(*a) < getMaxMeasuredToRequiredRatio(*b);
}

// Reduces all memory and time limits to one number, the largest share of a limit that is used. If
// model memory uses 600 of 1000 and prediction takes 1500 of 1000, the result is 1.5.
double HeProfileOptimizer::getMaxMeasuredToRequiredRatio(const HeProfile& profile) const
{
  const ModelMeasures& m = profile.getModelMeasures();
  const HeRunRequirements& r = heRunReq;
  // Each pair holds a measured value and its limit in the same unit. The sums have limits of their
  // own: input 600 and output 700 each pass a limit of 1000, yet together they reach 1.3 times a
  // batch limit of 1000.
  const std::pair<int64_t, int64_t> ratios[] = {
      {m.modelMemory, r.getMaxModelMemory()},
      {m.inputMemory, r.getMaxInputMemory()},
      {m.outputMemory, r.getMaxOutputMemory()},
      {m.contextMemory, r.getMaxContextMemory()},
      {m.inputMemory + m.outputMemory, r.getMaxBatchMemory()},
      {m.inputMemory + m.outputMemory + m.contextMemory,
       r.getMaxClientInferenceMemory()},
      {m.inputMemory + m.outputMemory + m.contextMemory + m.modelMemory,
       r.getMaxInferenceMemory()},
      {m.predictCpuTime, r.getMaxPredictCpuTime()},
      {m.fitCpuTime, r.getMaxFitCpuTime()},
      {m.initModelCpuTime, r.getMaxInitModelCpuTime()},
      {m.encryptInputCpuTime, r.getMaxEncryptInputCpuTime()},
      {m.decryptOutputCpuTime, r.getMaxDecryptOutputCpuTime()},
      {m.encryptInputCpuTime + m.decryptOutputCpuTime,
       r.getMaxClientInferenceCpuTime()},
      {m.encryptInputCpuTime + m.decryptOutputCpuTime + m.predictCpuTime,
       r.getMaxInferenceCpuTime()}};
  double res = -std::numeric_limits<double>::infinity();
  // Both sides are converted before dividing. Integer division would turn 1500 / 1000 into 1 and
  // let the excess pass as within the limit.
  for (const auto& [measured, limit] : ratios)
    res = std::max(res, static_cast<double>(measured) / static_cast<double>(limit));
  return res;
}

bool HeProfileOptimizer::doesProfileSatisfiesLimitations(const HeProfile& profile) const
{
  // A measure that exactly reaches its limit still passes.
  return getMaxMeasuredToRequiredRatio(profile) <= 1.0;
}

// ----- Layout evaluation -----

std::optional<HeProfile> HeProfileOptimizer::evaluateLayouts(
    const std::vector<TTShape>& layouts,
    const ModelMode& modelMode) const
{
  // Shared by all iterations of the loop below, and read or changed only inside the
  // updateBestProfile section.
  std::optional<HeProfile> res;
  long resIndex = -1;
  ParallelUtils::parallelForDynamic(
      static_cast<long>(layouts.size()), heRunReq.getParallelSearch(), [&](long i) {
        // Layouts that print the same count as the same candidate.
        const std::string key = layouts[i].tileLayoutToString();
        bool visited = false;
#pragma omp critical(checkVisited)
        {
          // emplace leaves an existing entry alone, so the flag read here is false until some
          // thread has finished evaluating this layout.
          auto it = visitedLayouts.emplace(key, false).first;
          visited = it->second;
        }
        // A skipped layout adds nothing to this call's result. An empty result can therefore mean
        // that all layouts were evaluated by earlier calls.
        if (visited)
          return;
        // Runs outside the critical sections, since this is the long part that the threads are
        // meant to share.
        std::optional<HeProfile> p = evaluateLayout(layouts[i], modelMode);
#pragma omp critical(updateBestProfile)
        {
          visitedLayouts[key] = true;
          // Of equally good profiles the earliest layout wins, whatever the
          // order in which the threads finish.
          if (isBetter(p, res) ||
              (p.has_value() && !isBetter(res, p) && i < resIndex)) {
            // If layout 3 finishes first and layout 1 then proves equally good, layout 1 replaces
            // it because 1 < 3. The index must be stored with the profile for later ties to be
            // judged correctly.
            res = p;
            resIndex = i;
          }
        }
      });
  return res;
}

std::optional<HeProfile> HeProfileOptimizer::evaluateLayout(
    const TTShape& layout,
    const ModelMode& modelMode) const
{
  std::optional<HeProfile> a;
  std::optional<HeProfile> b;
  {
    // The parallel work is spread over layouts, so a single evaluation is held to one thread.
    optimizer_internal::OmpThreadsGuard threads(1);
    // Each layout is tried with bootstrapping and without it. The last argument selects which.
    a = evaluateLayoutHelper(layout, modelMode, true);
    b = evaluateLayoutHelper(layout, modelMode, false);
  }
  // On a tie the variant without bootstrapping is returned. If both are empty, so is the result.
  return isBetter(a, b) ? a : b;
}

// Turns one layout into a measured profile: it builds or checks the HE requirement, fills a
// profile from the run requirements, simulates the model on an empty context and finishes with
// finalizeProfile. An unsuitable candidate gives an empty result, while an unexpected exception
// goes on to the caller.
std::optional<HeProfile> HeProfileOptimizer::evaluateLayoutHelper(
    const TTShape& layout,
    const ModelMode& modelMode,
    bool bootstrappable) const
{
  if (heRunReq.getUseAesInputs() && !bootstrappable) {
    storeReason("Using AES inputs requires bootstrappable context");
    return std::nullopt;
  }
  const int numSlots = layout.getNumSlotsInTile();
  // Costs are estimated from measured times, so a slot count without them is turned down before
  // any simulation.
  if (!isMeasuredSlotCount(numSlots)) {
    storeUnmeasuredSlotCountReason(numSlots);
    return std::nullopt;
  }
  const std::optional<HeConfigRequirement> explicitHeConfReq = explicitReq();
  auto req = std::make_shared<HeConfigRequirement>();
  // The explicit requirement is copied, because the depth and bootstrap settings are changed
  // below. The generated ones start with depth 100, which the bootstrappable branch replaces.
  if (explicitHeConfReq.has_value())
    *req = *explicitHeConfReq;
  else if (heRunReq.getSecurityLevel() != 0)
    *req = HeConfigRequirement(numSlots, 100, heRunReq.getFractionalPartPrecision(),
                               heRunReq.getIntegerPartPrecision(),
                               heRunReq.getSecurityLevel());
  else
    *req = HeConfigRequirement::insecure(numSlots, 100,
                                         heRunReq.getFractionalPartPrecision(),
                                         heRunReq.getIntegerPartPrecision());
  const std::string header = he->getContextFileHeaderCode();
  // Captures by reference, so the text shows the requirement as it stands when a reason is stored.
  auto describe = [&]() {
    return "(with " + std::to_string(req->numSlots) + " slots, security level " +
           std::to_string(req->securityLevel) + ", fractional precision " +
           std::to_string(req->fractionalPartPrecision) +
           " and integer precision " + std::to_string(req->integerPartPrecision) +
           ")";
  };
  if (explicitHeConfReq.has_value()) {
    if (bootstrappable) {
      // An explicit requirement survives at most one of the two variants: this one needs both
      // flags, and the other refuses automatic bootstrapping.
      if (!req->bootstrappable || !req->automaticBootstrapping) {
        storeReason("Bootstrappable simulation with an explicit HE config "
                    "requirement not possible, HE config requirement is not "
                    "bootstrappable or not in automatic bootstrapping mode");
        return std::nullopt;
      }
    } else {
      if (req->automaticBootstrapping) {
        storeReason("Non-bootstrappable simulation with an explicit HE config "
                    "requirement not possible, HE config requirement is in "
                    "automatic bootstrapping mode");
        return std::nullopt;
      }
      // Replaces the explicit depth in this copy, so the simulation starts from the same depth as
      // with a generated requirement.
      req->multiplicationDepth = 100;
    }
  } else if (bootstrappable) {
    if (!he->getTraits().supportsCKKSBootstrapping()) {
      storeReason("Bootstrappable simulation not possible, HE context " + header +
                  " does not support bootstrap");
      return std::nullopt;
    }
    req->bootstrappable = true;
    req->automaticBootstrapping = true;
    // The extended range has to be in the requirement before the context is asked for a feasible
    // depth.
    const bool extended = kestrovaInternalFlags().extendedBootstrapping();
    if (extended) {
      BootstrapConfig config;
      config.range = EXTENDED_RANGE;
      req->bootstrapConfig = config;
    }
    // Clears the depth of 100 set above, so the context is asked with no depth given.
    req->multiplicationDepth = -1;
    req->multiplicationDepth = he->getBestFeasibleMulDepth(*req);
    // A depth of 0 or less leaves no multiplications, so the candidate is dropped even if the
    // context would accept the requirement.
    if (req->multiplicationDepth <= 0 || !he->isConfigRequirementFeasible(*req)) {
      storeReason("A bootstrappable HE config requirement " + describe() +
                  " is not feasible for " + header);
      return std::nullopt;
    }
    // This replaces the whole configuration, including the range set earlier, which is why the
    // extended range is set once more below.
    req->bootstrapConfig = he->getBootstrapChainIndexes(*req);
    if (extended)
      req->bootstrapConfig->range = EXTENDED_RANGE;
  } else if (!isConfigRequirementFeasibleWithDepth(*req, 0)) {
    // Even a depth of 0 was refused, so no greater depth is worth trying.
    storeReason("A non-bootstrappable HE config requirement " + describe() +
                " is not feasible for " + header +
                " regardless of multiplication depth");
    return std::nullopt;
  }

  HeProfile profile;
  profile.heConfReq = *req;
  profile.contextName = header;
  profile.fitMode = plain.isFitMode();
  profile.tileLayout = layout;
  profile.modeName = modelMode.name;
  profile.modelEncrypted = heRunReq.getModelEncrypted();
  profile.lazyMode = heRunReq.getLazyMode();
  profile.lazyLoadDir = heRunReq.getLazyLoadDir();
  profile.useAesInputs = heRunReq.getUseAesInputs();
  profile.useGenericPackingInputs = heRunReq.getUseGenericPackingInputs();
  profile.optimizedDevice = heRunReq.getOptimizedDevice();
  profile.hybridDeviceUtilization = heRunReq.getHybridDeviceUtilization();
  // Candidates are simulated without circuit optimization; getOptimizedProfile applies the
  // requested setting to the winner.
  profile.circuitOptimization = false;
  if (bootstrappable) {
    // An explicit bootstrappable requirement without a bootstrap
    // configuration starts where the backend's bootstrapping lands.
    profile.baseChainIndex = req->bootstrapConfig.has_value()
                                 ? req->bootstrapConfig->targetChainIndex
                                 : he->getBootstrapChainIndexes(*req).targetChainIndex;
  } else {
    // One below the simulation depth of 100.
    profile.baseChainIndex = 99;
  }

  // Each evaluation has its own context, so an abort flag raised here cannot be mistaken for that
  // of another layout running in parallel.
  auto empty = std::make_shared<EmptyContext>();
  if (verbose)
    std::cout << "*** Runnings simulation with profile: " << profile << std::endl;
  bool ok = false;
  try {
    ok = runSimulation(empty, profile, modelMode);
  } catch (const RunStats::MissingMeasure& e) {
    // A candidate the measured costs do not cover is not considered.
    storeReason(e.what(), layout, *req);
    return std::nullopt;
  } catch (...) {
    // The abort flag tells a model that ran too deep from a real failure. Without the flag the
    // exception is passed on, so errors in the model are not hidden as infeasible layouts.
    if (!empty->wasAbortFlagRaised())
      throw;
    // Running out of depth is expected only without bootstrapping, so an abort in the other
    // variant is treated as an internal error.
    OPT_ASSERT(!bootstrappable, "!bootstrappable", "evaluateLayoutHelper");
    storeTooDeepModelReason(profile);
    return std::nullopt;
  }
  // Counts completed simulations, including those that report failure; candidates dropped by an
  // exception are left out. The counter is atomic because several threads reach this point.
  numEvaluatedProfiles.fetch_add(1);
  if (!ok)
    return std::nullopt;
  try {
    // The final step can also need a cost that was not measured, and that candidate is dropped in
    // the same way as during the simulation.
    return finalizeProfile(profile);
  } catch (const RunStats::MissingMeasure& e) {
    storeReason(e.what(), layout, *req);
    return std::nullopt;
  }
}

} // namespace kestrova
