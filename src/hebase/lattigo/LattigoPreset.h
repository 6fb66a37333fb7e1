#ifndef KESTROVA_HEBASE_LATTIGO_LATTIGOPRESET_H_
#define KESTROVA_HEBASE_LATTIGO_LATTIGOPRESET_H_

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova {

class HeConfigRequirement;

/// One named Lattigo parameter preset: a published classical set or a
/// bootstrappable set.
class LattigoPreset
{
public:
  std::string name;
  /// Index of the classical parameter set (non-bootstrappable presets).
  std::optional<int32_t> classicalParamsIndex;
  /// Index of the bootstrapping parameter set (bootstrappable presets).
  std::optional<int32_t> bootstrappingParamsIndex;
  int32_t numSlots = 0;
  /// Also the top chain index.
  int32_t multiplicationDepth = 0;
  int32_t securityLevel = 0;
  /// Bits of the default scale; its integer part is the fractional-part
  /// precision.
  double scale = 0;
  int32_t integerPartPrecision = 0;
  bool bootstrappable = false;
  /// -1 when not bootstrappable.
  int32_t chainIndexAfterBootstrapping = -1;

  /// Whether the preset meets the requirement: same bootstrappability and
  /// slot count, and at least its depth, security and precisions.
  bool satisfiesRequirement(const HeConfigRequirement& req) const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_LATTIGO_LATTIGOPRESET_H_
