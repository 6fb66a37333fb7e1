#ifndef KESTROVA_AI_HEPROFILEOPTIMIZER_H_
#define KESTROVA_AI_HEPROFILEOPTIMIZER_H_

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ai/HeProfile.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelMode.h"
#include "hebase/HeConfigRequirement.h"
#include "math/TTShape.h"

namespace kestrova {

class CTileTensor;
class EmptyContext;
class EncryptedData;
class HeContext;
class HeModel;
class ModelIoEncoder;
class PlainModel;
class RunStats;

/// Chooses the HE profile with which an encrypted model is to be
/// initialised: the configuration requirement of the HE context, the tile
/// layout, the model mode and the estimated costs. It works for one
/// initialised plain model and one set of run requirements naming exactly
/// one HE context option (backend).
///
/// For every mode the model offers, a strategy proposes tile layouts
/// (exhaustive, local search from balanced start layouts, one layout per
/// slot count for modes with one free dimension, fixed layouts for
/// transformer modes). Every layout is tried with a bootstrappable and a
/// non-bootstrappable requirement: the model is initialised and run on a
/// data-less, operation-counting EmptyContext, and the counted operations
/// are priced with the backend's measured costs (HeContext::
/// getEstimatedMeasures). The feasible candidates are finalised (exact
/// depth, rotation keys, best fractional precision, the backend's actual
/// requirement) and ranked by isBetter: first whether they meet the limits
/// of the run requirements, then by the optimisation target, then by how far
/// they exceed the limits. Among equally good profiles the one whose layout
/// comes first in the evaluated list wins, so the result does not depend on
/// the number of threads. Why candidates were infeasible is kept as
/// representative reasons and printed when nothing is found.
///
/// The layout loop runs in parallel (ParallelUtils::parallelForDynamic,
/// one layout per thread at a time, each evaluated with one OpenMP thread);
/// every change of the OpenMP thread count is undone on every exit. The
/// plain model must outlive the optimizer. Construct, call
/// getOptimizedProfile once, discard.
class HeProfileOptimizer
{
public:
  /// Where the unrestricted dimensions of a mode lie (neither degenerate nor
  /// the batch dimension): the lowest, the highest, and how many follow the
  /// batch dimension.
  struct UnrestrictedDimsLocations
  {
    int firstDim;
    int lastDim;
    int numDimsAfterBatchDim;
    UnrestrictedDimsLocations(int firstDim, int lastDim, int numDimsAfterBatchDim)
        : firstDim(firstDim), lastDim(lastDim), numDimsAfterBatchDim(numDimsAfterBatchDim)
    {
    }
  };

  /// Binds the plain model (which must be initialised), copies and validates
  /// the requirements, derives the batch-size policy and reads the
  /// backend's measured costs.
  HeProfileOptimizer(const PlainModel& plain, const HeRunRequirements& heRunReq);
  HeProfileOptimizer(const HeProfileOptimizer&) = delete;
  HeProfileOptimizer& operator=(const HeProfileOptimizer&) = delete;
  ~HeProfileOptimizer();

  // ----- Driver -----

  /// The best feasible profile over all modes; empty when none was found or
  /// when the best one breaks a limit of the run requirements (both cases
  /// explained on standard output).
  std::optional<HeProfile> getOptimizedProfile() const;
  /// The best profile of one mode, or empty.
  std::optional<HeProfile> searchProfilesForMode(const ModelMode& modelMode) const;
  /// Records a representative reason for infeasibility; a reason already
  /// stored is replaced only by one with a smaller depth. Thread-safe.
  void storeReason(const std::string& reason,
                   const std::optional<TTShape>& layout = std::nullopt,
                   const std::optional<HeConfigRequirement>& requirement = std::nullopt,
                   const std::optional<int>& depth = std::nullopt) const;
  /// Writes "Warning: the recommended profile computation time is expected to
  /// be long (<t / 1000000> seconds)" and a newline when the computation time
  /// t (microseconds) is above threshold; nothing otherwise.
  static void printLongRunWarning(std::ostream& out, int64_t t, int64_t threshold);
  /// Prints the recorded reasons in key order.
  void printReasons() const;
  /// reason text -> (details, depth or -1).
  const std::map<std::string, std::pair<std::string, int>>& getReasons() const
  {
    return reasons;
  }
  int getNumEvaluatedProfiles() const { return numEvaluatedProfiles.load(); }
  const std::map<std::string, int64_t>& getEstimatedMeasures() const
  {
    return estimatedMeasures;
  }

  // ----- Layout search strategies -----

  /// The slot counts the search considers: those the backend supports and
  /// its measured costs cover (a search that needed a cost the table lacks
  /// could not price its candidates).
  int getMinSupportedNumSlots(const ModelMode& modelMode) const;
  int getMaxSupportedNumSlots() const;
  /// True when the measured costs hold a time for numSlots slots (or hold
  /// no time at all).
  bool isMeasuredSlotCount(int numSlots) const;
  static int getNumSlotsInTile(const std::vector<int>& sizes, int batchTileSize);
  std::vector<int> getNumSlotsOptions(const ModelMode& modelMode) const;
  int getBatchTileSize(const ModelMode& modelMode) const;
  static std::vector<int> getDimsSizes(int numDims,
                                       int numDimsToPopulate,
                                       int numSlotsToPopulate);
  std::vector<std::vector<int>> getDimSizesOptionsRecursive(int numDims,
                                                            int numSlots) const;
  static TTShape buildShape(const ModelMode& modelMode,
                            const std::vector<int>& unrestrictedDimSizes,
                            int batchSize);
  static UnrestrictedDimsLocations getUnrestrictedDimsLocations(
      const ModelMode& modelMode);
  static std::vector<int> getUnrestrictedDimSizes(const ModelMode& modelMode,
                                                  const TTShape& layout);
  std::optional<TTShape> getStartState(const ModelMode& modelMode,
                                       int numSlots,
                                       bool balanced) const;
  std::optional<HeProfile> getStartProfile(const ModelMode& modelMode) const;
  std::vector<TTShape> getAllLayouts(const ModelMode& modelMode, int numSlots) const;
  std::vector<TTShape> getNeighbourStates(const ModelMode& modelMode,
                                          const TTShape& layout) const;
  std::optional<HeProfile> runLocalSearch(const ModelMode& modelMode) const;
  std::optional<HeProfile> runExhaustiveSearch(const ModelMode& modelMode) const;
  std::optional<HeProfile> run1DModeSearch(const ModelMode& modelMode) const;
  std::optional<HeProfile> runTransformerSearch(const ModelMode& modelMode) const;
  std::optional<HeProfile> runCustomGenerationSearch(const ModelMode& modelMode) const;

  // ----- Layout evaluation and ranking -----

  /// The best profile of the layouts not evaluated before in this mode; of
  /// equally good profiles, the one of the earliest layout.
  std::optional<HeProfile> evaluateLayouts(const std::vector<TTShape>& layouts,
                                           const ModelMode& modelMode) const;
  /// The better of the bootstrappable and the non-bootstrappable try.
  std::optional<HeProfile> evaluateLayout(const TTShape& layout,
                                          const ModelMode& modelMode) const;
  std::optional<HeProfile> evaluateLayoutHelper(const TTShape& layout,
                                                const ModelMode& modelMode,
                                                bool bootstrappable) const;
  /// Whether candidate a is to replace incumbent b.
  bool isBetter(const std::optional<HeProfile>& a,
                const std::optional<HeProfile>& b) const;
  /// The largest of the fourteen measure-to-limit ratios.
  double getMaxMeasuredToRequiredRatio(const HeProfile& profile) const;
  bool doesProfileSatisfiesLimitations(const HeProfile& profile) const;

  // ----- Profile simulation -----

  /// Initialises, feeds, runs and decrypts the model on the data-less
  /// context under the profile's requirement, then estimates and validates
  /// the measures. True when the profile's measures are valid.
  bool runSimulation(const std::shared_ptr<EmptyContext>& he,
                     HeProfile& profile,
                     const ModelMode& modelMode) const;
  static void startSimulationStep(const std::shared_ptr<EmptyContext>& he);
  static void stopSimulationStep(const std::shared_ptr<EmptyContext>& he,
                                 int& minChainIndex,
                                 int& maxChainIndex);
  static void stopSimulationStep(const std::shared_ptr<EmptyContext>& he,
                                 int& minChainIndex);
  /// std::runtime_error "The maximal chain index used by the HE model is
  /// <max> while the base chain index is <base>. This is a bug in the HE
  /// model." when they differ.
  static void validateMaxChainIndex(int maxChainIndexUsed, int baseChainIndex);
  void prepareGenericPackingInputs(
      const std::shared_ptr<EmptyContext>& he,
      const ModelIoEncoder& ioEncoder,
      std::optional<int> totalBatchSize,
      EncryptedData& inputs,
      std::vector<std::shared_ptr<const CTileTensor>>& genericPackedInputs,
      std::shared_ptr<const RunStats>& encryptStats,
      std::shared_ptr<const RunStats>& adjustStats,
      const ModelMode& modelMode,
      HeProfile& profile,
      int& minChainIndex) const;
  /// AES-CTR inputs: one block decrypted under HE with an all-zero key, its
  /// statistics listed once per batch a real run would decrypt, and the
  /// decrypted tiles packed into the inputs.
  void prepareAesInputs(const std::shared_ptr<EmptyContext>& he,
                        const ModelIoEncoder& ioEncoder,
                        std::optional<int> totalBatchSize,
                        EncryptedData& inputs,
                        std::vector<std::shared_ptr<const RunStats>>& aesDecryptStats,
                        std::shared_ptr<const RunStats>& aesPackStats,
                        int& minChainIndex) const;

  // ----- Measure estimation -----

  void populateMeasures(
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
      const std::shared_ptr<const RunStats>& adjustStats) const;
  int64_t getCTilesMemory(int numTiles, int chainIndex, int numSlots) const;
  int64_t getPTilesMemory(int numTiles, int chainIndex, int numSlots) const;
  /// The context's size ("context" + rotation keys × "rotationKey", or the
  /// bootstrappable sizes) at the requirement's slots and depth. A size the
  /// backend's table lacks throws std::runtime_error naming the key and the
  /// backend's measures file.
  int64_t getContextMemory(const HeProfile& profile) const;
  /// An upload time in microseconds: bytes × 1000000 ÷ bytes per second,
  /// without overflow (saturating at the largest int64).
  static int64_t getUploadTime(int64_t bytes, int64_t bytesPerSecond);

  // ----- Profile validation and finalisation -----

  bool validateMeasures(const HeProfile& profile) const;
  bool isConfigRequirementFeasibleWithDepth(const HeConfigRequirement& req,
                                            int depth) const;
  bool isModelDepthFeasible(const HeProfile& profile) const;
  void storeTooDeepModelReason(const HeProfile& profile) const;
  std::optional<HeProfile> finalizeProfile(HeProfile& profile) const;
  void validateExplicitHeConfReqPublicFunctions() const;

private:
  const PlainModel& plain;
  std::shared_ptr<const HeContext> he;
  HeRunRequirements heRunReq;
  std::map<std::string, int64_t> estimatedMeasures;
  // The slot counts of the time keys of estimatedMeasures.
  std::set<int> measuredSlotCounts;
  std::optional<int> fixedBatchSize;
  bool noFixedTileBatchSize = false;
  mutable std::atomic<int> numEvaluatedProfiles{0};
  mutable std::map<std::string, bool> visitedLayouts;
  mutable std::map<std::string, std::pair<std::string, int>> reasons;
  mutable std::optional<HeProfile> bestProfile;
  bool verbose = false;
  int longRunWarningThreshold = 60000000;

  // The size of an object from the measures; a missing key throws
  // RunStats::MissingMeasure naming it and the backend's measures file.
  int64_t getObjectSize(int objectType, int chainIndex, int numSlots) const;
  // Records why a slot count the measures do not cover is not considered,
  // naming the measures file and a key it lacks.
  void storeUnmeasuredSlotCountReason(int numSlots) const;
  // The explicit requirement of the run requirements (the actual one).
  std::optional<HeConfigRequirement> explicitReq() const;
};

} // namespace kestrova

#endif // KESTROVA_AI_HEPROFILEOPTIMIZER_H_
