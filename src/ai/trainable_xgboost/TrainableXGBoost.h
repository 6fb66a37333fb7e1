#ifndef KESTROVA_AI_TRAINABLE_XGBOOST_TRAINABLEXGBOOST_H_
#define KESTROVA_AI_TRAINABLE_XGBOOST_TRAINABLEXGBOOST_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/trainable_xgboost/TrainableXGBoostTree.h"

namespace kestrova {

class CTile;
class CTileTensor;
class FunctionEvaluator;
class MinMaxEvaluator;
class PTileTensor;
class TTShape;

/// The encrypted model of XGBoost training for two classes. A fit computes,
/// on encrypted samples X [n, m, k] and labels y [n, 1, 1] (tile sizes
/// [slots, 1, 1]) and the encrypted candidate splits of an
/// XGBTrainingSetMetadata, the 0/1 indicator "threshold > feature value" of
/// every candidate split for every sample, packed T2 ("xgboostTensorsT2")
/// splits per tile tensor of tile sizes [slots / T2, T2, 1]
/// (getAllComparisons). It also offers the logistic-loss gradients and
/// hessians with their scales, the masks between the one-dimensional sample
/// layout and the packed layout, the mask rounding and the gain scale that
/// the per-level operations of TrainableXGBoostTree use.
///
/// Encrypted XGBoost training prepares the encrypted split statistics and
/// grows no trees: the tree list stays empty, getPlainModel and
/// decryptDecode return an empty XGBoostPlain, and prediction throws
/// "TrainableXGBoost does not support prediction yet.".
///
/// Saved under "TrainableXGBoost" as the header alone; a loaded model is a
/// freshly constructed one. Not thread-safe: a fit runs alone (its own
/// parallel loops carry their first exception to the caller).
class TrainableXGBoost : public HeModel
{
public:
  explicit TrainableXGBoost(const HeContext& he);
  ~TrainableXGBoost() override;

  // ----- HeModel -----
  /// The record holds nothing of the model: it saves whether or not it was initialised.
  void validateSave() const override {}
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "TrainableXGBoost"; }
  void init(const PlainModel& plain,
            const HeProfile& profile,
            const PlainInputs& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  /// Throws "TrainableXGBoost does not support prediction yet.".
  COutputs predictImpl(const CInputs& inputs) const override;
  void fitImpl(const CInputs& inputs,
               const std::shared_ptr<TrainingSetMetadata>& metadata) override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  std::shared_ptr<PlainModel> decryptDecode() const override;

  void validateTileLayout(const TTShape& shape) const;

  // ----- Gradients and scales -----
  void createInitialGradHess(CTileTensor& grad, CTileTensor& hess, const CTileTensor& labels) const;
  void computeGradHess(CTileTensor& grad,
                       CTileTensor& hess,
                       CTileTensor& grad2D,
                       CTileTensor& hess2D,
                       const CTileTensor& predictions,
                       const CTileTensor& labels) const;
  /// 1 / sqrt(10 n).
  double getGradScale() const;
  double getHessScale() const;
  /// 0.25 n, the largest possible sum of hessians.
  double getSumHessUpperBound() const;

  // ----- Comparisons -----
  /// Compares every candidate split with the samples, each split on a
  /// thread of its own, and packs them T2 to a group (getAllComparisons,
  /// replaced only when every group is done).
  void computeAllComparisons(const CTileTensor& x,
                             const DoubleTensor& featureIndexes,
                             const CTileTensor& candidateThresholds);
  CTileTensor computeComparisonForSplit(const CTileTensor& x,
                                        const DoubleTensor& featureIndexes,
                                        const CTileTensor& candidateThresholds,
                                        int i) const;
  /// Candidate i's threshold in every slot: the one-hot mask, then a sum
  /// over the whole tile (log2(slots) rotations).
  CTileTensor getIthThresholdDuplicated(const CTileTensor& candidateThresholds, int i) const;
  /// When the candidate thresholds lie in one tile whose unused slots hold
  /// zero, that tile with its first B slots repeated over the whole tile
  /// (log2(slots / B) rotations), B the smallest power of two not below the
  /// number of candidates, which is set in block; otherwise null.
  std::shared_ptr<CTile> replicateThresholdBlock(const CTileTensor& candidateThresholds,
                                                 int& block) const;
  /// getIthThresholdDuplicated(candidateThresholds, i) (the same shape and
  /// values) from the tile of replicateThresholdBlock: a mask of every
  /// block-th slot, then log2(block) rotations.
  CTileTensor getIthThresholdDuplicated(const CTileTensor& candidateThresholds,
                                        const CTile& replicated,
                                        int block,
                                        int i) const;

  // ----- Masks and layouts -----
  /// x = 3x^2 - 2x^3, which keeps 0, 0.5 and 1 and pushes other values of
  /// [0, 1] toward the nearer end.
  void roundMask(CTileTensor& x) const;
  void roundMask(CTileTensor& x, int times) const;
  /// Packs up to T2 one-dimensional vectors of n samples (n a multiple of
  /// the slot count) into one tensor of tile sizes [slots / T2, T2, 1],
  /// vector c in column c; sample r T2 + j at row j (n / T2) + r.
  CTileTensor reshape1DTo2D(std::vector<CTileTensor>& tensors) const;
  CTileTensor reshape1DTo2D(std::vector<CTileTensor>&& tensors) const;
  void reshape1DTo2DValidateTensors(const std::vector<CTileTensor>& tensors) const;
  void prepareReshapeMasks(int chainIndex) const;
  void initializeReshape2DTo1DMask(int chainIndex) const;
  /// The gain scale becomes 10 times itself where gain is below 1e-4.
  void updateGainScale(const CTileTensor& gain) const;

  // ----- Accessors -----
  int getNumSamples() const { return numSamples; }
  int getNumCandidateSplits() const { return numCandidateSplits; }
  const std::vector<std::shared_ptr<CTileTensor>>& getAllComparisons() const
  {
    return allComparisons;
  }
  const std::vector<std::shared_ptr<TrainableXGBoostTree>>& getTrees() const { return trees; }
  const std::shared_ptr<PTileTensor>& getReshapeMask() const { return reshapeMask; }
  const std::shared_ptr<MinMaxEvaluator>& getMinMaxEvaluator() const { return minMaxEvaluator; }
  const std::shared_ptr<CTileTensor>& getGainScale() const { return gainScale; }
  /// The fit hyper-parameters of the model (T2 and the tree parameters).
  int getT2() const;
  const PlainModelHyperParams& getModelHyperParams() const { return getHyperParams(); }

private:
  int32_t numSamples = 0;
  int32_t numCandidateSplits = 0;
  std::vector<std::shared_ptr<TrainableXGBoostTree>> trees;
  std::vector<std::shared_ptr<CTileTensor>> allComparisons;
  mutable std::vector<std::shared_ptr<PTileTensor>> reshapeMasks;
  mutable std::shared_ptr<PTileTensor> reshapeMask;
  std::shared_ptr<FunctionEvaluator> functionEvaluator;
  std::shared_ptr<MinMaxEvaluator> minMaxEvaluator;
  mutable std::shared_ptr<CTileTensor> gainScale;

  // The comparison of split i, with t its threshold in every slot.
  CTileTensor compareWithThreshold(const CTileTensor& x,
                                   const DoubleTensor& featureIndexes,
                                   int i,
                                   const CTileTensor& t) const;

  // Bootstraps x when automatic bootstrapping is on and its chain index is
  // at most the minimum chain index for bootstrapping plus offset.
  void bootstrapIfAtMost(CTileTensor& x, int offset) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TRAINABLE_XGBOOST_TRAINABLEXGBOOST_H_
