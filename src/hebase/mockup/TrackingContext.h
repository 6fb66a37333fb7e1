#ifndef KESTROVA_HEBASE_MOCKUP_TRACKINGCONTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_TRACKINGCONTEXT_H_

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/RunStats.h"

namespace kestrova {

/// Common base of the simulated contexts (mockup, empty, circuit-recording).
///
/// It adds three things to HeContext:
/// - operation counting: while counting is on, every counted operation of its
///   ciphertexts and plaintexts, every counted rotation and every chain index
///   they take go into one RunStats object;
/// - a map of estimated measures (named integer costs and sizes), saved with
///   the context and returned by getEstimatedMeasures();
/// - trait imitation, so that code branching on traits takes the same
///   branches in a dry run as with the imitated (real) context.
///
/// Counting is called from many threads at once; every counting call is
/// serialised by the mutex of RunStats. Starting, stopping, resuming and
/// printing are done between runs, while no thread counts.
class TrackingContext : public HeContext
{
public:
  TrackingContext();
  ~TrackingContext() override;

  /// The base record, then the estimated measures.
  void saveImpl(std::ostream& out,
                const PublicFunctions& publicFunctions) const override;

  /// The base record, then the estimated measures. On failure the context is
  /// left uninitialised and its measures unchanged.
  void loadImpl(std::istream& in) override;

  /// 1 for every device type.
  int getNumDevicesOfType(DeviceType type) const override;

  /// A copy of the estimated measures.
  std::map<std::string, long> getEstimatedMeasures() const override;

  /// Takes over all the given traits, except that isCircuit and
  /// supportsGetSize are set to false.
  virtual void imitateTraits(const HeTraits& traits);

  // ----- Counting (each does nothing while counting is off) -----

  void increaseOpCounter(RunStats::OperationType type,
                         int chainIndex,
                         DeviceType device,
                         int count = 1) const;

  void increaseRotationCounter(int offset,
                               int chainIndex,
                               DeviceType device) const;

  void addChainIndex(int chainIndex) const;

  // ----- Switching -----

  /// Creates fresh run statistics (over the rotations that the stored public
  /// functions provide) and switches counting on. Requires an initialised
  /// context.
  void startOperationCountTrack();

  /// Switches counting off; the statistics stay.
  void stopOperationCountTrack();

  /// Switches counting on again over the existing statistics. Refused with
  /// std::runtime_error when counting was never started.
  void resumeOperationCountTrack();

  bool isOperationCountTrackEnabled() const { return trackingEnabled.load(); }

  /// The current statistics (empty before the first start).
  std::shared_ptr<RunStats> getRunStats() const { return runStats; }

  // ----- Reporting -----

  /// Prints the statistics and zeroes them; without statistics prints how to
  /// enable tracking.
  void printStatsAndClear(std::ostream& out) const;

  void setEstimatedMeasures(const std::map<std::string, long>& measures);

protected:
  /// The minimum chain index for bootstrapping of the stored bootstrap
  /// configuration, 0 when it is -1. Requires an initialised, bootstrappable
  /// context.
  int storedMinChainIndexForBootstrapping() const;

  std::atomic<bool> trackingEnabled{false};
  std::shared_ptr<RunStats> runStats;
  std::map<std::string, long> estimatedMeasures;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_TRACKINGCONTEXT_H_
