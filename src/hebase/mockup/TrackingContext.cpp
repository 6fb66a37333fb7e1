/*
 * Gives simulated contexts their operation statistics and a table of estimated measures that is
 * saved and loaded with the context. Counting calls pass through an atomic switch and then a null
 * check before they reach the statistics object. Starting builds a new statistics object and turns
 * the switch on, stopping only turns it off, and resuming turns it on again with the earlier
 * counts kept. The counting methods are const because they change the statistics behind a pointer,
 * not the context's own fields.
 */
#include "hebase/mockup/TrackingContext.h"

#include <iostream>
#include <stdexcept>
#include <vector>

#include "hebase/HeUtils.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RotationSetType.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova {

namespace {

// Longest key of an estimated measure accepted when loading.
constexpr long MAX_MEASURE_KEY_LENGTH = 10240;

} // namespace

TrackingContext::TrackingContext() = default;

TrackingContext::~TrackingContext() = default;

// The base body comes first, then the number of entries, then key and value pairs; loadImpl reads
// in the same order, so a change here needs the matching change there.
void TrackingContext::saveImpl(std::ostream& out,
                               const PublicFunctions& publicFunctions) const
{
  HeContext::saveImpl(out, publicFunctions);
  BinIoUtils::writeSizeT(out, estimatedMeasures.size());
  for (const auto& entry : estimatedMeasures) {
    BinIoUtils::writeString(out, entry.first);
    BinIoUtils::writeInt64(out, entry.second);
  }
}

void TrackingContext::loadImpl(std::istream& in)
{
  // Refused before the guarded part, so that an initialised context is never
  // reset by a load attempt.
  validateNotInit();
  try {
    // The base part must be read first, since the measures follow it in the stream.
    HeContext::loadImpl(in);
    // Entries already present count towards the saved number, and a repeated
    // key replaces its value without counting again. The map is replaced
    // only when the whole body was read.
    std::map<std::string, long> measures = estimatedMeasures;
    size_t n = BinIoUtils::readSizeT(in);
    while (measures.size() < n) {
      std::string key = BinIoUtils::readString(in, MAX_MEASURE_KEY_LENGTH);
      long value = BinIoUtils::readInt64(in);
      measures[key] = value;
    }
    // The swap is the last step of the guarded part, so a failed read never leaves a half-filled
    // table.
    estimatedMeasures.swap(measures);
  } catch (...) {
    // A context whose body could not be read completely is not usable.
    resetToUninitialized();
    throw;
  }
}

// One device is reported whatever type is asked for.
int TrackingContext::getNumDevicesOfType(DeviceType) const
{
  return 1;
}

std::map<std::string, long> TrackingContext::getEstimatedMeasures() const
{
  return estimatedMeasures;
}

void TrackingContext::setEstimatedMeasures(
    const std::map<std::string, long>& measures)
{
  estimatedMeasures = measures;
}

void TrackingContext::imitateTraits(const HeTraits& newTraits)
{
  HeTraits copy = newTraits;
  // These two flags are forced to false whatever the imitated traits say. The work is done on a
  // copy, so the caller's object is unchanged and traits is assigned once, complete.
  copy.setBool("isCircuit", false);
  copy.setBool("supportsGetSize", false);
  traits = copy;
}

// Requires an initialised, bootstrappable context. A missing bootstrap configuration and a
// configured -1 both mean that no minimum was given and yield 0; a configured 3 is returned as 3.
int TrackingContext::storedMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  int v = getHeConfigRequirement().bootstrapConfig.has_value()
              ? getHeConfigRequirement()
                    .bootstrapConfig->minChainIndexForBootstrapping
              : -1;
  return v == -1 ? 0 : v;
}

void TrackingContext::increaseOpCounter(RunStats::OperationType type,
                                        int chainIndex,
                                        DeviceType device,
                                        int count) const
{
  // Tested first so that a context with tracking off pays only for one relaxed read on each
  // counted operation.
  if (!trackingEnabled.load(std::memory_order_relaxed))
    return;
  RunStats* stats = runStats.get();
  // The pointer is tested as well, since it is null until tracking is first started.
  if (stats != nullptr)
    stats->increaseOpCounter(type, chainIndex, device, count);
}

void TrackingContext::increaseRotationCounter(int offset,
                                              int chainIndex,
                                              DeviceType device) const
{
  if (!trackingEnabled.load(std::memory_order_relaxed))
    return;
  RunStats* stats = runStats.get();
  if (stats != nullptr)
    stats->increaseRotationCounter(offset, chainIndex, device);
}

void TrackingContext::addChainIndex(int chainIndex) const
{
  if (!trackingEnabled.load(std::memory_order_relaxed))
    return;
  RunStats* stats = runStats.get();
  if (stats != nullptr)
    stats->addChainIndex(chainIndex);
}

// Needs an initialised context, because the slot count and rotation steps come from its
// configuration. Calling it again discards the earlier counts; use resumeOperationCountTrack to
// keep them.
void TrackingContext::startOperationCountTrack()
{
  validateInit();
  const PublicFunctions& pf = getHeConfigRequirement().publicFunctions;
  int slots = getHeConfigRequirement().numSlots;
  std::vector<int> offsets;
  // The statistics are given the rotation steps that the configuration provides: powers of two by
  // default, or the custom list. For other settings the list stays empty.
  switch (pf.rotate()) {
  case DEFAULT_ROTATIONS:
    offsets = HeUtils::getPowerOf2Rotations(slots);
    break;
  case CUSTOM_ROTATIONS:
    offsets = pf.rotationSteps();
    break;
  default:
    break;
  }
  // Built before anything changes, so a failure leaves the old statistics.
  std::shared_ptr<RunStats> fresh = std::make_shared<RunStats>(slots, offsets);
  // The switch is off while the pointer is replaced, so counting calls that see it off do not
  // touch runStats, and it goes on only once the new object is in place.
  trackingEnabled.store(false);
  runStats = fresh;
  trackingEnabled.store(true);
}

// runStats is kept, so the counts can still be printed or added to after a resume.
void TrackingContext::stopOperationCountTrack()
{
  trackingEnabled.store(false);
}

void TrackingContext::resumeOperationCountTrack()
{
  // Without this check the switch would go on with no statistics object, and operations would
  // silently go uncounted.
  if (runStats == nullptr) {
    throw std::runtime_error(
        "Operation count tracking was never started: call "
        "startOperationCountTrack() before resumeOperationCountTrack()");
  }
  trackingEnabled.store(true);
}

void TrackingContext::printStatsAndClear(std::ostream& out) const
{
  // Depends on the statistics object, not the switch, so counts are still printed after tracking
  // was stopped.
  if (runStats == nullptr) {
    out << "Performance tracking is disabled." << std::endl;
    out << "Call startOperationCountTrack() (Python: "
           "start_operation_count_track()) to enable tracking."
        << std::endl;
    return;
  }
  runStats->debugPrint("", VERBOSITY_LOW, out);
  // Clears the counts but leaves the object and the switch alone: tracking that was on continues
  // from zero.
  runStats->resetAll();
}

} // namespace kestrova
