#ifndef KESTROVA_MATH_GENERICPACKINGCONFIG_H_
#define KESTROVA_MATH_GENERICPACKINGCONFIG_H_

#include <optional>

namespace kestrova {

/// How generic packing chooses the tile layout of a tensor.
enum GenericPackingOption : int
{
  /// Tile sizes grown over all dims except trailing dims of size 1.
  LOW_SPACE = 0,
  /// As LOW_SPACE, but the batch dim keeps tile size 1.
  SEPARATE_ELEMENTS = 1,
  /// Tile size numSlots along the batch dim, 1 elsewhere.
  BATCH_PACKING = 2
};

/// The generic packing option and the optional batch dim with which a client
/// packs a tensor of any shape.
struct GenericPackingConfig
{
  GenericPackingOption option = LOW_SPACE;
  std::optional<int> batchDim;

  GenericPackingConfig() = default;
  GenericPackingConfig(GenericPackingOption option,
                       std::optional<int> batchDim = std::nullopt)
      : option(option), batchDim(batchDim)
  {
  }
};

} // namespace kestrova

#endif // KESTROVA_MATH_GENERICPACKINGCONFIG_H_
