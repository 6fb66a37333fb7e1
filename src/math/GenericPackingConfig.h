#ifndef KESTROVA_MATH_GENERICPACKINGCONFIG_H_
#define KESTROVA_MATH_GENERICPACKINGCONFIG_H_

#include <optional>

#include "hebase/utils/EnumRange.h"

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

/// Every GenericPackingOption: what the constructor of GenericPackingConfig
/// and the packing's validation (GenericPackingUtils::validateConfig, which
/// also sees a value written into the field) accept.
inline constexpr EnumRange<GenericPackingOption> GENERIC_PACKING_OPTION_RANGE(
    "GenericPackingOption", LOW_SPACE, BATCH_PACKING);

/// The generic packing option and the optional batch dim with which a client
/// packs a tensor of any shape.
struct GenericPackingConfig
{
  GenericPackingOption option = LOW_SPACE;
  std::optional<int> batchDim;

  GenericPackingConfig() = default;
  GenericPackingConfig(GenericPackingOption option,
                       std::optional<int> batchDim = std::nullopt)
      : option(GENERIC_PACKING_OPTION_RANGE.check(option, "GenericPackingConfig")),
        batchDim(batchDim)
  {
  }
};

} // namespace kestrova

#endif // KESTROVA_MATH_GENERICPACKINGCONFIG_H_
