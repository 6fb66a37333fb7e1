#ifndef KESTROVA_HEBASE_ROTATIONSETTYPE_H_
#define KESTROVA_HEBASE_ROTATIONSETTYPE_H_

#include "hebase/utils/EnumRange.h"

namespace kestrova {

/// Which rotations the public keys of a context support. Held in the JSON
/// object of PublicFunctions as "no", "default" or "custom".
enum RotationSetType : int
{
  /// Rotations are not supported.
  NO_ROTATIONS = 0,
  /// The default rotation set of the context: rotations by positive and
  /// negative powers of two.
  DEFAULT_ROTATIONS = 1,
  /// The user-specified offsets in "rotationSteps".
  CUSTOM_ROTATIONS = 2
};

/// Every RotationSetType: what the JSON reader of PublicFunctions and
/// PublicFunctions::setRotate accept.
inline constexpr EnumRange<RotationSetType> ROTATION_SET_TYPE_RANGE(
    "RotationSetType", NO_ROTATIONS, CUSTOM_ROTATIONS);

} // namespace kestrova

#endif // KESTROVA_HEBASE_ROTATIONSETTYPE_H_
