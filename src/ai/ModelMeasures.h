#ifndef KESTROVA_AI_MODELMEASURES_H_
#define KESTROVA_AI_MODELMEASURES_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace kestrova {

class JsonWrapper;

/// The estimated costs of running a model under one candidate HE profile:
/// CPU times of every phase of a run, memories, latencies, throughput, the
/// chain indexes the computation consumes, the bootstraps and the rotation
/// offsets it uses. The profile search writes the public fields directly.
///
/// Every field starts at -1 (the offsets empty): -1 means "not estimated".
/// Times are microseconds and memories bytes; CPU times are those of one
/// simulated run of the whole input set, not per sample.
///
/// Saved without an HE context (context id -1) under the class name
/// "ModelMeasures", and loaded by class name through the context-free
/// registry. A plain value: copyable, no locks.
class ModelMeasures : public Saveable
{
public:
  /// Most rotation offsets a loaded record may hold.
  static constexpr int MAX_ROTATION_OFFSETS = 100000;

  int64_t predictCpuTime = -1;
  int64_t fitCpuTime = -1;
  int64_t initModelCpuTime = -1;
  int64_t decryptModelCpuTime = -1;
  int64_t encryptInputCpuTime = -1;
  int64_t decryptAesInputCpuTime = -1;
  int64_t packAesInputCpuTime = -1;
  int64_t adjustGenericInputCpuTime = -1;
  int64_t decryptOutputCpuTime = -1;
  int64_t modelMemory = -1;
  int64_t inputMemory = -1;
  int64_t outputMemory = -1;
  int64_t contextMemory = -1;
  int64_t clientLatency = -1;
  int64_t serverLatency = -1;
  int64_t clientUploadTime = -1;
  int64_t serverUploadTime = -1;
  int64_t latency = -1;
  /// Samples per second.
  double throughput = -1.0;
  int32_t chainIndexConsumedByModel = -1;
  /// chainIndexConsumedByModel plus what the input preparation consumed.
  int32_t chainIndexConsumedTotal = -1;
  int32_t bootstraps = -1;
  /// Ascending and distinct.
  std::vector<int32_t> rotationOffsets;

  ModelMeasures();
  ModelMeasures(const ModelMeasures&);
  ModelMeasures& operator=(const ModelMeasures&);
  ~ModelMeasures() override;

  /// Field by field (a NaN throughput is unequal to itself).
  bool operator==(const ModelMeasures& other) const;
  bool operator!=(const ModelMeasures& other) const { return !(*this == other); }

  /// -1: saved without a context.
  int getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "ModelMeasures"; }

  /// The body: fields 1 to 18 as int64, the throughput as a double, the
  /// three int32 fields and the offsets (int32 count, then the values):
  /// 168 bytes plus 4 per offset.
  void saveImpl(std::ostream& out) const override;

  /// Reads the body. Refuses more than MAX_ROTATION_OFFSETS offsets and
  /// offsets that are not ascending and distinct; on failure this record is
  /// left unchanged.
  void loadImpl(std::istream& in) override;

  /// Writes every field but the offsets under prefix + its JSON key (the
  /// caller's prefix ends with its own dot).
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads what toJson wrote; the offsets keep their values. On failure the
  /// getter's error propagates and this record is left unchanged.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// Writes label, ": " and value / 1000000 in the stream's format, then a
  /// newline; nothing when value is -1.
  static void printMeasure(std::ostream& out, const std::string& label, int64_t value);

  /// Prints the estimated measures in seconds and MB with two decimals,
  /// skipping those not estimated; the stream's format is restored
  /// afterwards. Nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
};

} // namespace kestrova

#endif // KESTROVA_AI_MODELMEASURES_H_
