#ifndef KESTROVA_AI_TRAINABLE_XGBOOST_TRAINABLEXGBOOSTTREE_H_
#define KESTROVA_AI_TRAINABLE_XGBOOST_TRAINABLEXGBOOSTTREE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ai/trainable_xgboost/TreeLevel.h"

namespace kestrova {

class CTileTensor;
class HeContext;
class PTileTensor;
class TTShape;
class TrainableXGBoost;

/// One XGBoost tree being grown under encryption by a TrainableXGBoost: a
/// record per level (getTreeLevels) and the operations that decide a whole
/// level at once, for all its nodes and candidate splits, without
/// decrypting: evaluateSplits (left and right sums of gradients and
/// hessians of every candidate split at every node, and the gains as
/// fractions) and findBestGain (minimum-child-weight masks, the division,
/// the arg-max over the splits of every node, the best gain, the gain-scale
/// update and the leaf decision).
///
/// Layouts (S slots, T2 splits per comparison group): the split-sums layout
/// holds candidate split i of node v at (i, 0, v) with tile sizes [S, 1, 1]
/// (two nodes per tile when dimension 2 is complex-packed); the compressed
/// layout packs the N nodes of a level into rows: original sizes [N, 1, a]
/// and tile sizes [c, 1, S / c] with c = min(N, S / p), p the split count
/// a rounded up to a power of two.
///
/// The system grows no tree: fit does nothing, and the levels are filled by
/// whoever grows the tree. The split sums of the parallel groups are
/// accumulated under the tree's own mutex; a tree runs one operation at a
/// time.
class TrainableXGBoostTree
{
public:
  TrainableXGBoostTree(const TrainableXGBoost& xgboost, int treeIndex);
  ~TrainableXGBoostTree();

  TrainableXGBoostTree(const TrainableXGBoostTree&) = delete;
  TrainableXGBoostTree& operator=(const TrainableXGBoostTree&) = delete;

  /// Performs no work.
  void fit();
  const HeContext& getHeContext() const;
  /// True when the context's default device is not a GPU and there is more
  /// than one group.
  bool parallelizeSplitEval(int numSplitGroups) const;
  /// 1.8 to the power min(level, 5).
  static double getLevelScale(int level);

  void evaluateSplits(CTileTensor& gainNum,
                      CTileTensor& gainDen,
                      CTileTensor& hessLeft,
                      CTileTensor& hessRight,
                      const CTileTensor& grad2D,
                      const CTileTensor& hess2D,
                      int level);
  /// The sum over the samples of x times every candidate split's
  /// indicators, in the split-sums layout.
  CTileTensor mulWithCompareResAndSum(CTileTensor&& x) const;
  void push2DSumsTo1DVec(CTileTensor& dest, CTileTensor&& sums, int rowToPush) const;
  void push2DSumsTo1DVecValidateInput(const CTileTensor& dest,
                                      const CTileTensor& sums,
                                      int rowToPush) const;
  void updateSumsShape(CTileTensor& sums);
  void computeSimilarityFromSums(CTileTensor& grad, CTileTensor& hess, CTileTensor& out) const;
  /// num / den = num1 / den1 + num2 / den2.
  static void addFracs(CTileTensor& num,
                       CTileTensor& den,
                       const CTileTensor& num1,
                       const CTileTensor& den1,
                       const CTileTensor& num2,
                       const CTileTensor& den2);
  void computeGain(CTileTensor& gainNum,
                   CTileTensor& gainDen,
                   CTileTensor& hessLeft,
                   CTileTensor& hessRight,
                   CTileTensor& gradLeft,
                   CTileTensor& gradRight,
                   CTileTensor& sumHessLeft,
                   CTileTensor& sumHessRight) const;
  void compressNodesOfSameLevel(CTileTensor& t) const;
  void uncompressNodesOfSameLevel(CTileTensor& t) const;
  void uncompressValidateInput(const CTileTensor& t) const;
  void computeCoversMask(CTileTensor& covers) const;
  PTileTensor getRandomPTileTensor(const TTShape& shape,
                                   double min,
                                   double max,
                                   int chainIndex) const;
  void findBestGain(CTileTensor& gainNum,
                    CTileTensor& gainDen,
                    CTileTensor& coversLeft,
                    CTileTensor& coversRight,
                    int level);
  void checkIfNodeIsLeaf(int level);

  std::vector<std::shared_ptr<TreeLevel>>& getTreeLevels() { return treeLevels; }
  const std::vector<std::shared_ptr<TreeLevel>>& getTreeLevels() const { return treeLevels; }
  int getTreeIndex() const { return treeIndex; }

private:
  const TrainableXGBoost& xgboost;
  std::vector<std::shared_ptr<TreeLevel>> treeLevels;
  mutable std::mutex splitMutex;
  int32_t treeIndex;
};

} // namespace kestrova

#endif // KESTROVA_AI_TRAINABLE_XGBOOST_TRAINABLEXGBOOSTTREE_H_
