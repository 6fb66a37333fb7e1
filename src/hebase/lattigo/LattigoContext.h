#ifndef KESTROVA_HEBASE_LATTIGO_LATTIGOCONTEXT_H_
#define KESTROVA_HEBASE_LATTIGO_LATTIGOCONTEXT_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/HeUtils.h"
#include "hebase/lattigo/LattigoPreset.h"
#include "hebase/latticpp/GoHandle.h"

namespace kestrova {

/// The HE context of the CKKS scheme over the Lattigo module (reached through
/// the latticpp wrappers of the Go bridge). It selects a named preset (or, for
/// insecure requirements, computes a parameter set), generates and holds the
/// keys, and gives the Lattigo ciphertext, plaintext and encoder the module
/// objects they need: the parameter set, the keys, one evaluator per calling
/// thread, and encoders, encryptors and decryptors.
///
/// Registered at load time under "Lattigo_CKKS". Chain indexes are the
/// module's levels. After init or load only the evaluator cache changes
/// (under its mutex) and loadSecretKey may add the secret key.
///
/// Every chain index has one scale (getAccurateScale), as on the other CKKS
/// backends: values are encoded there at it, a product of two operands at it
/// is rescaled onto the next one's, and the ciphertext and plaintext bring
/// the operands of a sum to one chain index and scale first, so that a sum
/// never mixes scales that differ by the ratio of a prime to the default
/// scale.
class LattigoContext : public HeContext
{
public:
  typedef latticpp::GoHandle<latticpp::GoType::Parameters> Params;
  typedef latticpp::GoHandle<latticpp::GoType::Evaluator> EvaluatorHandle;

  LattigoContext();
  ~LattigoContext() override;

  // ----- HeContext interface -----

  void saveImpl(std::ostream& out,
                const PublicFunctions& publicFunctions) const override;
  void loadImpl(std::istream& in) override;
  /// Also refuses a bootstrappable context without hierarchical keys and
  /// public functions that disagree with the context's hierarchical keys.
  void checkSaveable(const PublicFunctions& publicFunctions) const override;

  void init(const HeConfigRequirement& req) override;

  HeConfigRequirement getActualConfigRequirement(
      const HeConfigRequirement& req) const override;
  int getBestFeasibleFractionalPartPrecision(
      const HeConfigRequirement& req) const override;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;
  /// Why init would refuse the requirement (a complete one), in words; empty
  /// when it is feasible. An insecure ring's moduli are drawn by the module,
  /// which refuses too few primes of a size for the ring.
  std::string getInfeasibility(const HeConfigRequirement& req) const;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
      const BootstrapConfig& config) const override;

  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;
  void printSignature(std::ostream& out) const override;

  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;

protected:
  void discardLoadedSecretKey() override;
  /// The rules of getInfeasibility.
  bool checkFeasibility(const HeConfigRequirement& req,
                        std::string* reason) const override;

public:

  std::string getLibraryName() const override;
  std::string getSchemeName() const override;

  std::map<std::string, long> getEstimatedMeasures() const override;
  std::vector<double> getMaxAllowedValues() const override;

  std::shared_ptr<HeContext> clone() const override;

  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  BootstrapConfig getBootstrapChainIndexes(
      const HeConfigRequirement& req) const override;
  int getMinSupportedNumSlots() const override;
  int getMaxSupportedNumSlots() const override;
  /// The scale of chainIndex (0 to the top chain index): the default scale
  /// at chain index 0, where it leaves a value the room the integer part
  /// promises, and above it s(c) = sqrt(s(c - 1) q_c), so that a product of
  /// two operands at chain index c and its scale, rescaled by q_c, lands on
  /// the scale of c - 1; every one stays within the spread of the primes
  /// around the default scale.
  double getAccurateScale(int chainIndex) const override;
  /// The prime of chainIndex (q_c).
  uint64_t getModulus(int chainIndex) const;
  /// Where values stand at chainIndex (0 to the top) with scale: the primes
  /// q_0 to q_chainIndex, the scale, the integer part and the slot count
  /// (HeUtils::encodableMagnitude, HeUtils::holdsScale).
  HeUtils::EncodingPlace placeAt(int chainIndex, double scale) const;
  bool isRotationExist(int rotation) const override;
  bool publicFunctionsSupported(
      const PublicFunctions& publicFunctions) const override;

  /// Derives, without the secret key, every rotation key of the context from
  /// its compact hierarchical keys and, for a bootstrappable context, the
  /// bootstrapping key; then prepares bootstrapping.
  void genRotKeysFromHierarchicalKeys() override;

  // ----- Presets -----

  /// The nine presets, in selection order.
  static const std::vector<LattigoPreset>& getPresets();

  /// The satisfying preset of smallest depth (the first on a tie).
  std::optional<LattigoPreset> getMostSuitablePreset(
      const HeConfigRequirement& req) const;

  // ----- Module objects -----

  Params getParameters() const;
  latticpp::GoHandle<latticpp::GoType::SecretKey> getSecretKey() const;
  latticpp::GoHandle<latticpp::GoType::PublicKey> getPublicKey() const;
  latticpp::GoHandle<latticpp::GoType::RelinearizationKey>
  getRelinearizationKey() const;
  latticpp::GoHandle<latticpp::GoType::RotationKeys> getRotationKeys() const;
  latticpp::GoHandle<latticpp::GoType::KeyGenerator> getKeyGenerator() const;
  latticpp::GoHandle<latticpp::GoType::BootstrappingParameters>
  getBootstrapParameters() const;
  latticpp::GoHandle<latticpp::GoType::BootstrappingKey> getBootstrappingKey()
      const;
  /// Hierarchical contexts: the large parameter set and its keys.
  Params getLargeParameters() const { return largeParams; }
  latticpp::GoHandle<latticpp::GoType::RotationKeys> getLargeRotationKeys()
      const
  {
    return largeRotationKeys;
  }

  /// The calling thread's evaluator, made on first use; owned by the context
  /// and valid until it is destroyed.
  const EvaluatorHandle* getEvaluator() const;

  /// The shared encoder of the parameter set.
  latticpp::GoHandle<latticpp::GoType::Encoder> getLattigoEncoder() const;
  /// A new public-key encryptor.
  latticpp::GoHandle<latticpp::GoType::Encryptor> getLattigoEncryptor() const;
  /// A new decryptor; runtime_error "Can't create a decryptor as there is no
  /// secret key in the context." without the secret key.
  latticpp::GoHandle<latticpp::GoType::Decryptor> getLattigoDecryptor() const;

  /// The parameter set's default scale (a scale, not bits).
  double getParamsScale() const { return paramsScaleValue; }

  /// Number of evaluators made so far (one per thread that asked).
  size_t getNumEvaluators() const;

  /// Bits of the default scale.
  double getScaleBits() const { return scale; }
  int getFractionalPartPrecision() const { return fractionalPartPrecision; }
  int getIntegerPartPrecision() const { return integerPartPrecision; }

private:
  std::string presetInfeasibility(const HeConfigRequirement& req) const;
  std::string insecureInfeasibility(const HeConfigRequirement& req) const;
  std::string hierarchicalInfeasibility(const HeConfigRequirement& req) const;
  std::string hierarchicalBootstrappableInfeasibility(
      const HeConfigRequirement& req) const;
  /// Why a fixed set of the given depth, fractional and integer bits does
  /// not meet the requirement; empty when it does.
  static std::string setInfeasibility(const std::string& set,
                                      const HeConfigRequirement& req,
                                      int depth,
                                      int fractional,
                                      int integer);
  /// "Given configuration requirement is not feasible: " and the reason.
  std::string notFeasibleText(const HeConfigRequirement& req) const;

  void initClassicContext(const HeConfigRequirement& req);
  void initInsecureContext(const HeConfigRequirement& req);
  void initBootstrappableContext(const HeConfigRequirement& req);
  void initHierarchicalContext(const HeConfigRequirement& req);
  void initHierarchicalBootstrappableContext(const HeConfigRequirement& req);
  void initParamsConfig(const Params& parameterSet,
                        const HeConfigRequirement& req);
  void buildHierarchicalRotationKeys(const HeConfigRequirement& req);
  void buildHierarchicalBootstrappingKeys();
  void genBootstrappingKeysFromHierarchicalKeys();
  /// Reads the slot count, top chain index, scale and encoder of params.
  void cacheParamsFigures();
  void generateKeys(const HeConfigRequirement& req);
  void buildRotationSteps(const HeConfigRequirement& req);
  void buildRotationKeys();
  void commonInit();
  /// Releases every module object and resets the Lattigo members.
  void clearLattigoState();
  void validateParams() const;
  /// chainIndex as a position in the chain's tables; std::out_of_range naming
  /// the operation when it is outside 0 to the top chain index.
  size_t chainPosition(int chainIndex, const char* operation) const;

  const int32_t insecureMaxMulDepth = 33;
  const int32_t insecureMaxTotalPrecision = 60;
  const int32_t insecureMinFractionalPrecision = 16;

  Params params;
  Params largeParams;
  latticpp::GoHandle<latticpp::GoType::KeyGenerator> keyGenerator;
  latticpp::GoHandle<latticpp::GoType::SecretKey> secretKey;
  latticpp::GoHandle<latticpp::GoType::PublicKey> publicKey;
  latticpp::GoHandle<latticpp::GoType::RelinearizationKey> relinearizationKey;
  latticpp::GoHandle<latticpp::GoType::RotationKeys> rotationKeys;
  latticpp::GoHandle<latticpp::GoType::RotationKeys> largeRotationKeys;
  latticpp::GoHandle<latticpp::GoType::RotationKeys> btsSmallRotationKeys;
  latticpp::GoHandle<latticpp::GoType::RotationKeys> btsLargeRotationKeys;
  latticpp::GoHandle<latticpp::GoType::SwitchingKey> btsSwitchingKeyFirst;
  latticpp::GoHandle<latticpp::GoType::SwitchingKey> btsSwitchingKeySecond;
  latticpp::GoHandle<latticpp::GoType::EvaluationKey> evaluationKey;
  latticpp::GoHandle<latticpp::GoType::Encoder> encoder;
  mutable std::mutex evaluatorsMutex;
  latticpp::GoHandle<latticpp::GoType::BootstrappingParameters>
      bootstrapParameters;
  mutable std::map<std::thread::id, std::unique_ptr<EvaluatorHandle>>
      evaluators;
  bool secretKeyPresent = false;
  std::vector<int> rotationSteps;
  latticpp::GoHandle<latticpp::GoType::BootstrappingKey> bootstrappingKey;
  int32_t securityLevel = 0;
  double scale = 0;
  int32_t fractionalPartPrecision = 0;
  int32_t integerPartPrecision = 0;
  int32_t chainIndexAfterBootstrapping = -1;
  double paramsScaleValue = 0;
  int32_t numSlotsValue = 0;
  int32_t topChainIndexValue = -1;
  std::vector<uint64_t> moduli;
  std::vector<double> levelScales;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_LATTIGO_LATTIGOCONTEXT_H_
