#ifndef KESTROVA_HEBASE_ROTATEDEPENDENCYMAPPER_H_
#define KESTROVA_HEBASE_ROTATEDEPENDENCYMAPPER_H_

#include <cstdint>
#include <vector>

namespace kestrova {

/// Decomposes rotation offsets into shortest sequences of available rotations.
///
/// init(slotCount, rotations) runs a breadth-first search over the offsets
/// 0 .. slotCount-1 (offsets are taken modulo slotCount) and remembers, for
/// every reachable offset, the last rotation of a shortest sequence and its
/// length. Queries are const and may run concurrently once init is done;
/// init must not run concurrently with queries.
class RotateDependencyMapper
{
public:
  RotateDependencyMapper() = default;

  /// Builds the tables. Throws std::invalid_argument
  /// "Slot count must be positive. Recieved: <slotCount>" when slotCount < 1,
  /// and the errors of validateRotations. The work is at most
  /// MAX_TABLE_WORK steps of the search, so no list of rotations can make it
  /// take long.
  void init(int slotCount, const std::vector<int>& rotations);

  /// Bound on slot count times number of rotations.
  static constexpr long long MAX_TABLE_WORK = 1LL << 28;

  /// Refuses (std::invalid_argument) a rotation list that repeats an offset
  /// (modulo slotCount), that has more offsets than slots, or whose table
  /// would take more than MAX_TABLE_WORK steps to build. Does nothing for a
  /// slot count below 1 (init reports that).
  static void validateRotations(int slotCount, const std::vector<int>& rotations);

  /// Appends to out the available rotations that make up rotation (from the
  /// last step back to the first) and returns true; returns false, leaving out
  /// unchanged, when rotation cannot be made. Throws std::runtime_error
  /// "RotateDependencyMapper not initialized" before init.
  bool composeRotate(int rotation, std::vector<int>& out) const;

  /// Whether composeRotate would succeed.
  bool canComposeRotate(int rotation) const;

  /// The number of available rotations that make up rotation. Throws
  /// std::runtime_error "Insufficient rotation keys: ..." when it cannot be made.
  int getNumComposedRotations(int rotation) const;

  /// The distinct power-of-two offsets (increasing) used when each of rotations
  /// is made from power-of-two rotations only.
  static std::vector<int> getUsedPowersOfTwoRotations(int slotCount,
                                                      const std::vector<int>& rotations);

  int getSlotCount() const { return slotCount; }
  bool isInitialized() const { return initialized; }
  const std::vector<int>& getAvailableRotations() const { return availableRotations; }

private:
  std::int32_t slotCount = 0;
  std::vector<std::int32_t> lastRotation;
  std::vector<std::int32_t> numRotations;
  std::vector<std::int32_t> availableRotations;
  bool initialized = false;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_ROTATEDEPENDENCYMAPPER_H_
