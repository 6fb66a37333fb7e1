#ifndef KESTROVA_AI_TRAINABLE_XGBOOST_TREELEVEL_H_
#define KESTROVA_AI_TRAINABLE_XGBOOST_TREELEVEL_H_

#include <memory>

#include "math/CTileTensor.h"

namespace kestrova {

/// The encrypted state of one level of an XGBoost tree being grown: the
/// members that TrainableXGBoostTree's per-level operations read and write.
/// inMask: membership of the samples in the level's nodes (packed sample
/// layout, nodes along dimension 2); sumGrad, sumHess: each node's total
/// gradient and hessian; bestSplit, bestGain, isLeaf: the outputs of
/// findBestGain and checkIfNodeIsLeaf; nodeGain: each node's own gain term.
/// The leading member is kept for the growth of the level, which these
/// operations do not use.
struct TreeLevel
{
  std::shared_ptr<CTileTensor> nodeValues;
  std::shared_ptr<CTileTensor> inMask;
  std::shared_ptr<CTileTensor> sumGrad;
  std::shared_ptr<CTileTensor> sumHess;
  std::shared_ptr<CTileTensor> bestSplit;
  std::shared_ptr<CTileTensor> bestGain;
  std::shared_ptr<CTileTensor> isLeaf;
  std::shared_ptr<CTileTensor> nodeGain;
};

} // namespace kestrova

#endif // KESTROVA_AI_TRAINABLE_XGBOOST_TREELEVEL_H_
