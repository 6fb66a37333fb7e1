#ifndef KESTROVA_AI_TC_TENSORCIRCUITCONFIG_H_
#define KESTROVA_AI_TC_TENSORCIRCUITCONFIG_H_

#include <cstdint>
#include <optional>
#include <string>

#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

/// The configuration every tensor circuit holds by value and its nodes read
/// (through TcNode::getTensorCircuitConfig). A value record with public
/// fields; the spare fields are carried, copied and saved, and nothing reads
/// them.
class TensorCircuitConfig : public SaveableBasic
{
public:
  /// Longest mode name a loaded record may hold.
  static constexpr long MAX_MODE_LENGTH = 10240;

  /// Verbosity of circuit and node printing.
  int32_t verbosity = 0;
  /// 4-D images are [batch][rows][cols][channels] rather than
  /// [batch][channels][rows][cols].
  bool channelsLast = false;
  bool spareFlag1 = false;
  /// When false, dimension 0 of every node's tensors is a batch dimension of
  /// variable size.
  bool fixedBatchSize = false;
  bool spareFlag2 = true;
  std::optional<bool> spareOptionalFlag;
  std::optional<int32_t> spareOptionalInt;
  bool plainPolyActivationCoeffsInEncryptedNn = false;
  bool plainBatchNormInEncryptedNn = false;
  bool spareFlag3 = false;
  /// The neural-network mode name (for example "regular").
  std::string mode;
  /// Node weights are encrypted (true) or only encoded (false).
  bool isEncryptedMode = true;
  bool spareFlag4 = false;
  int32_t spareInt = -1;

  TensorCircuitConfig() = default;
  ~TensorCircuitConfig() override;

  bool operator==(const TensorCircuitConfig& other) const;
  bool operator!=(const TensorCircuitConfig& other) const
  {
    return !(*this == other);
  }

  /// Writes the record: verbosity, channelsLast, spareFlag1, fixedBatchSize,
  /// spareFlag2, spareOptionalFlag and spareOptionalInt (each behind a
  /// present byte), spareFlag3, mode, isEncryptedMode, spareFlag4,
  /// plainPolyActivationCoeffsInEncryptedNn, plainBatchNormInEncryptedNn,
  /// spareInt. Returns the bytes written.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes (the mode at most MAX_MODE_LENGTH characters);
  /// a refused read leaves the record unchanged. Returns the bytes read.
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_TENSORCIRCUITCONFIG_H_
