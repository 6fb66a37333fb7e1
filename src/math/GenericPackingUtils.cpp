/*
 * Chooses tile sizes for packing a tensor into a given number of slots, and the chain index to use
 * for it. A configuration is validated first; then batch packing fills one dim, while the other
 * options start from tiles of size 1 and double one dim at a time. Each doubling goes to the
 * smallest tile that still fits its dim, or, when none fits, to the dim with the most tiles. The
 * functions keep no state between calls.
 */
#include "math/GenericPackingUtils.h"

#include <cmath>
#include <stdexcept>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "math/TTShape.h"
#include "math/TensorUtils.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova {

void GenericPackingUtils::validateConfig(const std::vector<int>& shape,
                                         const GenericPackingConfig& config)
{
  GENERIC_PACKING_OPTION_RANGE.check(config.option, "GenericPackingUtils::validateConfig");
  // A batch dim set together with LOW_SPACE is neither checked nor used.
  if (config.option == LOW_SPACE)
    return;
  if (!config.batchDim.has_value())
    throw std::runtime_error(
        "Generic packing configuration with generic packing option of "
        "SEPARATE_ELEMENTS or BATCH_PACKING must indicate a batch dimension");
  const int b = *config.batchDim;
  if (b < 0 || b >= static_cast<int>(shape.size()))
    throw std::runtime_error(
        "Generic packing configuration indicates a batch dimension of " +
        std::to_string(b) +
        " which is not a valid dimension for a tensor of shape " +
        TensorUtils::shapeToString(shape, -1));
  // The batch dim is excluded from growth, so a 1D tensor would have no dim left to fill.
  if (config.option == SEPARATE_ELEMENTS && shape.size() == 1)
    throw std::runtime_error("Cannot generically pack a 1D tensor with generic "
                             "packing option of SEPARATE_ELEMENTS");
}

TTShape GenericPackingUtils::getShape(const std::vector<int>& plainShape,
                                      const GenericPackingConfig& config,
                                      int numSlots)
{
  validateConfig(plainShape, config);
  if (numSlots < 1)
    throw std::invalid_argument(
        "Generic packing requires a positive number of slots");
  std::vector<int> tileSizes(plainShape.size(), 1);
  if (config.option == BATCH_PACKING) {
    tileSizes[*config.batchDim] = numSlots;
    return TTShape(tileSizes);
  }
  std::set<int> dimsToSkip;
  if (config.option == SEPARATE_ELEMENTS)
    dimsToSkip.insert(*config.batchDim);
  for (int d = static_cast<int>(plainShape.size()) - 1; d >= 0; --d) {
    if (plainShape[d] > 1)
      break;
    std::set<int> withD = dimsToSkip;
    withD.insert(d);
    // At least one dim must remain to take the doublings: for shape {1, 1}, dim 1 is skipped and
    // dim 0 stays.
    if (withD.size() >= plainShape.size())
      break;
    dimsToSkip = withD;
  }
  always_assert(dimsToSkip.size() < plainShape.size());
  const double logSlots = std::log2(static_cast<double>(numSlots));
  // One doubling per round, so for a power of two the tile sizes multiply to exactly numSlots.
  // Shape {3, 5} with 16 slots goes {2, 1}, {2, 2}, {2, 4}; then nothing fits, and 3/2 beats 5/4,
  // giving {4, 4}.
  for (int i = 0; i < logSlots; ++i) {
    int d = getSmallestTileDimThatCanBeDoubled(plainShape, tileSizes,
                                               dimsToSkip);
    if (d == -1)
      d = getHighestExternalSizeDim(plainShape, tileSizes, dimsToSkip);
    tileSizes[d] *= 2;
  }
  return TTShape(tileSizes);
}

int GenericPackingUtils::getSmallestTileDimThatCanBeDoubled(
    const std::vector<int>& shape,
    const std::vector<int>& tileSizes,
    const std::set<int>& dimsToSkip)
{
  int best = -1;
  for (int d = 0; d < static_cast<int>(shape.size()); ++d) {
    if (dimsToSkip.count(d) > 0)
      continue;
    if (shape[d] < 2 * tileSizes[d])
      continue;
    // The strict comparison gives ties to the lower dim, which keeps the layout deterministic.
    if (best == -1 || tileSizes[d] < tileSizes[best])
      best = d;
  }
  return best;
}

int GenericPackingUtils::getHighestExternalSizeDim(
    const std::vector<int>& shape,
    const std::vector<int>& tileSizes,
    const std::set<int>& dimsToSkip)
{
  int best = -1;
  double bestRatio = 0;
  for (int d = 0; d < static_cast<int>(shape.size()); ++d) {
    if (dimsToSkip.count(d) > 0)
      continue;
    const double ratio =
        static_cast<double>(shape[d]) / static_cast<double>(tileSizes[d]);
    if (best == -1 || ratio > bestRatio) {
      best = d;
      bestRatio = ratio;
    }
  }
  // Is -1 just when every dim is skipped or the shape is empty, which getShape rules out by its
  // assertion before using the result as an index.
  return best;
}

int GenericPackingUtils::getChainIndex(const HeConfigRequirement& req)
{
  if (!req.bootstrappable)
    return req.multiplicationDepth;
  always_assert(req.bootstrapConfig.has_value());
  // One above the minimum, so one level can be used before the index reaches the point where
  // bootstrapping is due.
  return req.bootstrapConfig->minChainIndexForBootstrapping + 1;
}

int GenericPackingUtils::getChainIndex(const HeContext& he)
{
  always_assert(he.isInitialized());
  return getChainIndex(he.getHeConfigRequirement());
}

} // namespace kestrova
