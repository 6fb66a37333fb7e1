#ifndef KESTROVA_HEBASE_ROTATIONSETTYPE_H_
#define KESTROVA_HEBASE_ROTATIONSETTYPE_H_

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

} // namespace kestrova

#endif // KESTROVA_HEBASE_ROTATIONSETTYPE_H_
