#ifndef KESTROVA_HEBASE_SEAL_SEALCKKSCONTEXT_H_
#define KESTROVA_HEBASE_SEAL_SEALCKKSCONTEXT_H_

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/HeUtils.h"

namespace kestrova {

namespace rlwe {
class Context;
class KeyGenerator;
class PublicKey;
class SecretKey;
class RelinKeys;
class GaloisKeys;
class Encryptor;
class Evaluator;
class Decryptor;
class CKKSEncoder;
class EncryptionParameters;
enum class sec_level_type : int;
} // namespace rlwe

/// The HE context of the CKKS scheme of the "SEAL" backend, computed by our
/// own RNS-CKKS engine (rlwe). It owns every engine object of an instance: the
/// engine context with its modulus-switching chain, the key generator, the
/// secret, public, relinearisation and Galois keys, the encryptor, evaluator,
/// decryptor and CKKS encoder. The backend encoder, plaintext and ciphertext
/// reach these objects through it.
///
/// Registered at load time under "SEAL_CKKS". Chain index 0 keeps only the
/// first prime; the top chain index equals the multiplication depth. By
/// default the context keeps accurate scales: one scale A(c) per chain index
/// with A(c-1) = A(c)^2 / q_c, so that a product at chain index c rescaled by
/// q_c lands exactly on the scale of chain index c-1.
///
/// Read-only after initialisation (or loading): may then be used from many
/// threads at once.
class SealCkksContext : public HeContext
{
public:
  /// The SEAL parameter id type: a fixed hash of one level of the chain.
  typedef std::array<uint64_t, 4> ParmsId;
  typedef std::array<uint64_t, 8> Seed;

  SealCkksContext();
  ~SealCkksContext() override;

  // ----- HeContext interface -----

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  void saveImpl(std::ostream& out,
                const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;

  void init(const HeConfigRequirement& req) override;

protected:
  /// The 60-bit rule (integer + fractional part) and the bit budget of the
  /// security level, the rules of bootstrapping, then an integer part that
  /// leaves the values room at chain index 0 and primes the engine can
  /// choose (describeBuildShortfall): what it accepts, init builds.
  bool checkFeasibility(const HeConfigRequirement& req,
                        std::string* reason) const override;

public:
  /// Why init could not build or encode with a requirement that the 60-bit
  /// rule and the bit budget allow, or "": an integer part below 1 bit (2
  /// at depth 0 or without accurate scaling, where the scale at chain index
  /// 0 is 2^f), or primes the engine cannot choose (a ring degree it has no
  /// ring for, more than 64 primes, too few primes of a size).
  std::string describeBuildShortfall(const HeConfigRequirement& req) const;
  int getBestFeasibleFractionalPartPrecision(
      const HeConfigRequirement& req) const override;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;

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
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;

  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;

protected:
  void discardLoadedSecretKey() override;

public:

  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  /// The parameter signature; init and load both compute it from the
  /// parameters (the bootstrap matrix cache names its directory after it).
  std::string getSignature() const override;

  std::map<std::string, long> getEstimatedMeasures() const override;
  std::vector<double> getMaxAllowedValues() const override;

  std::shared_ptr<HeContext> clone() const override;

  double getAccurateScale(int chainIndex) const override;

  /// Whether scale equals the accurate scale of the chain index up to a few
  /// roundings of a double (relative 2^-48, absolute below 1).
  bool isAccurateScale(double scale, int chainIndex) const;
  /// Whether scale equals the encoding scale of the chain index
  /// (getEncodingScale) up to the same roundings, in either mode.
  bool isEncodingScale(double scale, int chainIndex) const;

  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  BootstrapConfig getBootstrapChainIndexes(
      const HeConfigRequirement& req) const override;
  int getMinSupportedNumSlots() const override;
  int getMaxSupportedNumSlots() const override;

  bool publicFunctionsSupported(const PublicFunctions& pf) const override;
  void assertSavePublicFunctionsSupported(
      const PublicFunctions& pf) const override;

  // ----- Parameter selection -----

  /// The bit budget of ring degree polyDegree at a security level: the
  /// largest total bit count of all primes (special prime included).
  /// Level 0: 2147483647. Throws "Security level above 256 not supported".
  int getMaxPolyModulusLength(int securityLevel, int polyDegree) const;

  /// Encryption parameters of ring degree polyDegree with primes of
  /// extBits + midBits, numMid times midBits, and extBits + midBits bits.
  static rlwe::EncryptionParameters genParams(int polyDegree,
                                              int midBits,
                                              int numMid,
                                              int extBits);

  /// The bit counts of the primes that genParams chooses, special prime last.
  static std::vector<int> genParamsBitCounts(int polyDegree,
                                             int midBits,
                                             int numMid,
                                             int extBits);

  /// Presets the signature from the requirement, then init(req).
  void initAndSaveOrLoad(const HeConfigRequirement& req);

  // ----- Modulus chain and scales -----

  /// The parameter id of a chain index (0 or less: the lowest level).
  /// Throws std::invalid_argument "illegal chain index count" above the top.
  ParmsId getParmsId(int chainIndex) const;

  /// The chain index of a parameter id; std::invalid_argument when the id is
  /// not a data level of this context (an empty object, another context).
  int getChainIndexOfParmsId(const ParmsId& parmsId) const;

  /// Bit count of prime number chainIndex of the encryption parameters
  /// (the special prime is the last one).
  int getBitCountAtChainIndex(int chainIndex) const;

  /// Sum of the bit counts of primes 0 to chainIndex.
  int getTotalBitCountAtChainIndex(int chainIndex) const;

  /// Where values stand at chainIndex (0 to the top) with scale: the primes
  /// of the chain index, the scale, the integer part and the slot count
  /// (for HeUtils::encodableMagnitude and HeUtils::holdsScale).
  HeUtils::EncodingPlace placeAt(int chainIndex, double scale) const;

  /// The scale values are encoded with at chainIndex when no other is set:
  /// its accurate scale in accurate mode, the default scale otherwise.
  double getEncodingScale(int chainIndex) const;

  /// What the rescale from chainIndex (1 to the top) divides a scale by: the
  /// prime it drops in accurate mode, 2 to the bit count of that prime in
  /// nominal mode (whose rescale declares the scale a power of two).
  uint64_t getRescaleDivisor(int chainIndex) const;

  /// The scale of a product at chainIndex (1 to the top) whose rescale lands
  /// exactly on the encoding scale of chainIndex - 1: that scale times the
  /// rescale divisor (about the square of the encoding scale of chainIndex).
  double getLandingSquare(int chainIndex) const;

  /// The accurate scales of the chain indexes 0 to q.size() - 1 for the
  /// data primes q (first prime first): s_0 is the mean of q_1 ... q_t
  /// weighted so that a product at chain index c rescaled by q_c lands on
  /// s_(c - 1); nominal at depth 0.
  static std::vector<double> accurateScalesOf(const std::vector<uint64_t>& q,
                                              double nominal);

  /// Switches accurate scaling on or off; only before initialisation.
  void setUseAccurateScaling(bool on);
  bool getUseAccurateScaling() const { return useAccurateScaling; }

  /// Builds the accurate scales table and sets the default scale to its top.
  void initAccurateScalesTable();

  /// Writes the parameter summary.
  void print(std::ostream& out) const;

  // ----- Keys and engine objects -----

  /// The public-key encryptor; runtime_error when the context has none.
  const rlwe::Encryptor& getEncryptor() const;
  const rlwe::RelinKeys& getRelinKeys() const;
  const rlwe::GaloisKeys& getGalKeys() const;
  bool hasGalKeys() const { return galKeys != nullptr; }
  bool hasPublicKey() const { return publicKey != nullptr; }
  bool hasRelinKeys() const { return relinKeys != nullptr; }

  /// The Galois elements that have keys (ascending); empty without keys.
  std::vector<uint32_t> getGaloisElements() const;

  /// The Galois element of a rotation step (0 is the conjugation).
  uint32_t getGaloisEltFromStep(int step) const;

  const rlwe::Context& getSealContext() const;
  const rlwe::Evaluator& getEvaluator() const;
  const rlwe::Decryptor& getDecryptor() const;
  const rlwe::CKKSEncoder& getCkksEncoder() const;
  const rlwe::EncryptionParameters& getEncryptionParameters() const;

  /// The seed of the current secret key, when it was generated from one.
  const std::optional<Seed>& getSeed() const { return seedArray; }

  /// 64 bytes from the operating system's generator.
  static Seed getRandomSeed();

  /// The secret key generated from seed for the parameters: equal seeds and
  /// parameters always give equal keys.
  /// hammingWeight 0 gives the dense ternary key, h > 0 a sparse ternary key
  /// with exactly h coefficients +-1.
  static std::shared_ptr<rlwe::SecretKey> createSecretKey(
      const rlwe::EncryptionParameters& parms,
      rlwe::sec_level_type level,
      const Seed& seed,
      int hammingWeight = 0);

  /// Selects, before init, a sparse ternary secret key of Hamming weight h
  /// (exactly h coefficients +-1; positions and signs drawn from the key
  /// seed). 0, the default, is the dense ternary key. A sparse key weakens
  /// the scheme in ways not yet measured: init refuses h > 0 unless the
  /// security level is 0 ("A sparse secret key is allowed only at security
  /// level 0"), and h < 0 or h above the ring degree. A context with a
  /// sparse key refuses seed-only secret-key saves (a reload would make a
  /// dense key); whole-key saves work. Throws once initialised.
  void setSecretKeyHammingWeight(int h);
  int getSecretKeyHammingWeight() const { return secretKeyHammingWeight; }

  /// The normalised level stored for a requested one: 0, 128, 192 or 256.
  static int normalizeSecurityLevel(int requested);

private:
  void setupKeys(const rlwe::EncryptionParameters& parms,
                 const PublicFunctions& pf);
  std::string computeSignature() const;
  /// Drops every engine object and the accurate scales (after a failed init
  /// or load).
  void clearEngineState();
  void validateSealContext() const;
  static bool keepsGaloisKeys(const PublicFunctions& pf);

  std::optional<Seed> seedArray;
  std::shared_ptr<const rlwe::Context> sealContext;
  std::shared_ptr<rlwe::KeyGenerator> keyGenerator;
  std::shared_ptr<rlwe::PublicKey> publicKey;
  std::shared_ptr<rlwe::SecretKey> secretKey;
  std::shared_ptr<rlwe::RelinKeys> relinKeys;
  std::shared_ptr<rlwe::GaloisKeys> galKeys;
  std::shared_ptr<rlwe::Encryptor> encryptor;
  std::shared_ptr<rlwe::Evaluator> evaluator;
  std::shared_ptr<rlwe::Decryptor> decryptor;
  std::shared_ptr<rlwe::CKKSEncoder> encoder;
  std::shared_ptr<rlwe::EncryptionParameters> encParams;
  int securityLevel = 128;
  std::string signature;
  bool useAccurateScaling = true;
  std::vector<double> accurateScalesTable;
  int secretKeyHammingWeight = 0;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_SEAL_SEALCKKSCONTEXT_H_
