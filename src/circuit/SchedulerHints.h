#ifndef KESTROVA_CIRCUIT_SCHEDULERHINTS_H_
#define KESTROVA_CIRCUIT_SCHEDULERHINTS_H_

#include <string>

namespace kestrova {

class HeContext;

namespace circuit {

class EraInfo;

/// Marks of recorded work for the schedulers. Each call acts only when the
/// context is a circuit-recording context and does nothing otherwise, so
/// model code calls them unconditionally.
class SchedulerHints
{
public:
  /// Element-wise independent work.
  static const std::string EMBARRASSINGLY_PARALLEL;

  /// Opens a group named blockType (with unique: blockType, " #" and a
  /// process-wide number) in the recorded circuit.
  static void startBlock(const HeContext& context,
                         const std::string& blockType,
                         bool unique);

  /// Closes that group.
  static void endBlock(const HeContext& context, const std::string& blockType);

  /// Whether the group name begins with blockType.
  static bool isBlock(const std::string& groupName,
                      const std::string& blockType);

  /// Appends a copy of era to the recorded circuit's eras; nodes recorded
  /// afterwards carry its index.
  static void startEra(const HeContext& context, const EraInfo& era);
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_SCHEDULERHINTS_H_
