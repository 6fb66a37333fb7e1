#ifndef KESTROVA_MATH_BOOTSTRAP_BOOTSTRAPCONFIG_H_
#define KESTROVA_MATH_BOOTSTRAP_BOOTSTRAPCONFIG_H_

#include <cstdint>
#include <string>

#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

class JsonWrapper;

/// Range of slot values that bootstrapping must support.
enum BootstrapRange : int32_t
{
  /// The default range of the underlying library.
  DEFAULT_RANGE = 0,
  /// Values in [-1, 1].
  UNIT_RANGE = 1,
  /// An extended range whose extent depends on the library.
  EXTENDED_RANGE = 2
};

/// The plain record of bootstrapping options. A configuration requirement
/// carries it as an optional member; a context keeps the one it was
/// initialised with and builds its bootstrap evaluator from it.
///
/// Binary form (29 bytes, no header): chebyshevIndex, supportComplexData,
/// duplicateRealInput, targetChainIndex, minChainIndexForBootstrapping,
/// verbose, loadEncMatrices, storeEncMatrices, slot2coefViaFFT,
/// coef2slotViaFFT, scaleBeforeMod, modViaMockSin, modViaMockMod, range.
/// scaleViaMatrices is not part of it. The JSON form holds only the two chain
/// indexes.
class BootstrapConfig : public SaveableBasic
{
public:
  /// Index of the Chebyshev sine and cosine coefficient sets.
  int32_t chebyshevIndex = 14;
  /// The slots hold complex values.
  bool supportComplexData = false;
  /// The input holds duplicated real values.
  bool duplicateRealInput = false;
  /// Chain index after bootstrapping; -1 lets the evaluator choose.
  int32_t targetChainIndex = -1;
  /// Lowest chain index at which a ciphertext may be bootstrapped; -1 means 0.
  int32_t minChainIndexForBootstrapping = -1;
  /// Amount of progress and debug output of the evaluator.
  Verbosity verbose = VERBOSITY_NONE;
  /// Write newly built encoding and decoding matrices to the matrix cache.
  bool storeEncMatrices = true;
  /// Read encoding and decoding matrices from the matrix cache when present.
  bool loadEncMatrices = true;
  /// Range of slot values that bootstrapping must support.
  BootstrapRange range = DEFAULT_RANGE;
  /// Slot-to-coefficient step through FFT layers.
  bool slot2coefViaFFT = true;
  /// Coefficient-to-slot step through FFT layers.
  bool coef2slotViaFFT = true;
  /// Scale the ciphertext before and after the sine evaluation.
  bool scaleBeforeMod = false;
  /// Fold the reduction's scaling factors into the matrices. Not saved.
  bool scaleViaMatrices = true;
  /// Debug switch: replace the modular reduction by a decrypting sine path.
  bool modViaMockSin = false;
  /// Debug switch: replace the modular reduction by a decrypting reduction.
  bool modViaMockMod = false;

  BootstrapConfig() = default;
  BootstrapConfig(const BootstrapConfig&) = default;
  BootstrapConfig& operator=(const BootstrapConfig&) = default;
  ~BootstrapConfig() override;

  /// Writes the 29-byte record; returns the number of bytes written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the 29-byte record; scaleViaMatrices keeps its value. On failure
  /// this record is left unchanged. Returns the number of bytes read.
  std::streamoff load(std::istream& in) override;

  /// Writes prefix + "target_chain_index" and
  /// prefix + "min_chain_index_for_bootstrapping".
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads the two chain indexes; every other field keeps its value. On
  /// failure this record is left unchanged.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// Text signature of all fields (scaleViaMatrices included), used to find
  /// equal recorded bootstrap nodes.
  std::string getSignature() const;
};

/// Equal when all fifteen fields are equal (scaleViaMatrices included).
bool operator==(const BootstrapConfig& a, const BootstrapConfig& b);
bool operator!=(const BootstrapConfig& a, const BootstrapConfig& b);

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_BOOTSTRAPCONFIG_H_
