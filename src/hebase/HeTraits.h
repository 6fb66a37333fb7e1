#ifndef KESTROVA_HEBASE_HETRAITS_H_
#define KESTROVA_HEBASE_HETRAITS_H_

#include <cstdint>

#include "hebase/JsonBasedParameters.h"
#include "hebase/JsonScheme.h"

namespace kestrova {

/// The capability flags of one HE context: whether it bootstraps, whether
/// encode and encrypt accept a target chain index, whether the backend
/// matches the chain indexes of two operands itself, whether it is a
/// simulation, and so on. Code above the backends branches on these flags,
/// never on a backend's class.
///
/// 33 keys: 32 booleans and arithmeticModulus, an unsigned 64-bit number. A
/// fresh object stores the defaults of every key except
/// internalHebaseChainIndicesAdjustmentsRequired, which is in the scheme but
/// holds no value until someone stores one. Every object carries its own
/// scheme; a copy copies it with the values.
///
/// Getters fail with the JSON library's type error when a value of another
/// kind was stored through parse, load or setInt.
class HeTraits : public JsonBasedParameters
{
public:
  HeTraits();

  const JsonScheme& getScheme() const override { return scheme_; }

  bool supportsCKKSBootstrapping() const;
  void supportsCKKSBootstrapping(bool value);

  bool supportsBootstrapping() const;
  void supportsBootstrapping(bool value);

  bool supportsExplicitRescale() const;
  void supportsExplicitRescale(bool value);

  bool supportsSetScale() const;

  bool automaticallyMatchChainIndicesReduce() const;
  void automaticallyMatchChainIndicesReduce(bool value);

  bool automaticallyMatchChainIndicesIncreasePTile() const;
  void automaticallyMatchChainIndicesIncreasePTile(bool value);

  /// Holds no value unless one was stored; reading it then fails.
  bool internalHebaseChainIndicesAdjustmentsRequired() const;

  bool arithmeticRequiresDefaultScale() const;
  void arithmeticRequiresDefaultScale(bool value);

  bool defersRescale() const;
  void defersRescale(bool value);

  bool supportsExplicitChainIndices() const;
  void supportsExplicitChainIndices(bool value);

  bool supportsComplexNumbers() const;
  void supportsComplexNumbers(bool value);

  bool supportsBitwiseOperations() const;
  void supportsBitwiseOperations(bool value);

  bool supportsValuesLimitation() const;

  bool supportsBsValuesLimitation() const;

  bool bsRequiresExtraRotationKeys() const;

  bool isModularArithmetic() const;
  void isModularArithmetic(bool value);

  bool supportsScaledEncoding() const;
  void supportsScaledEncoding(bool value);

  bool supportsScaleReporting() const;

  uint64_t arithmeticModulus() const;
  void arithmeticModulus(uint64_t value);

  bool isDebugEmpty() const;
  void isDebugEmpty(bool value);

  bool isDebug() const;

  bool supportsDecryptAddedNoise() const;
  void supportsDecryptAddedNoise(bool value);

  bool isMockup() const;

  bool isCircuit() const;

  bool supportsInitFromConfigRequirement() const;

  bool supportsSecKeySeed() const;
  void supportsSecKeySeed(bool value);

  bool supportsGpu() const;
  void supportsGpu(bool value);

  bool hasGpuMeasures() const;
  void hasGpuMeasures(bool value);

  bool supportsBootstrapRealOptimization() const;

  bool supportsHandleTransparentCiphertexts() const;
  void supportsHandleTransparentCiphertexts(bool value);

  bool supportsHierarchicalRotationKeys() const;

  bool supportsModulusChainReporting() const;

  bool supportsGetSize() const;
  void supportsGetSize(bool value);

private:
  JsonScheme scheme_;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_HETRAITS_H_
