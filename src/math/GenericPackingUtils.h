#ifndef KESTROVA_MATH_GENERICPACKINGUTILS_H_
#define KESTROVA_MATH_GENERICPACKINGUTILS_H_

#include <set>
#include <vector>

#include "math/GenericPackingConfig.h"

namespace kestrova {

class HeConfigRequirement;
class HeContext;
class TTShape;

/// Chooses the tile layout and the chain index with which a client packs a
/// plain tensor of any shape. No state.
class GenericPackingUtils
{
public:
  GenericPackingUtils() = delete;

  /// Refuses a configuration that cannot pack a tensor of this shape: an
  /// option outside GenericPackingOption (std::invalid_argument), or a
  /// missing or invalid batch dimension (std::runtime_error).
  static void validateConfig(const std::vector<int>& shape,
                             const GenericPackingConfig& config);

  /// A tile layout (all dims incomplete) for a tensor of this shape; the
  /// product of the tile sizes is the smallest power of two not below
  /// numSlots (or numSlots along the batch dim for BATCH_PACKING).
  static TTShape getShape(const std::vector<int>& shape,
                          const GenericPackingConfig& config,
                          int numSlots);

  static int getChainIndex(const HeConfigRequirement& req);
  static int getChainIndex(const HeContext& he);

  static int getSmallestTileDimThatCanBeDoubled(const std::vector<int>& shape,
                                                const std::vector<int>& tileSizes,
                                                const std::set<int>& dimsToSkip);
  static int getHighestExternalSizeDim(const std::vector<int>& shape,
                                       const std::vector<int>& tileSizes,
                                       const std::set<int>& dimsToSkip);
};

} // namespace kestrova

#endif // KESTROVA_MATH_GENERICPACKINGUTILS_H_
