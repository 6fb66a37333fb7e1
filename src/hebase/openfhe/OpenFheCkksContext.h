#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHECKKSCONTEXT_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHECKKSCONTEXT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/openfhe/OpenFheContext.h"

namespace kestrova {

namespace rlwe::fhe {
struct PublicKeyImpl;
struct PrivateKeyImpl;
enum SecretKeyDist : int;
} // namespace rlwe::fhe

/// The level budget of the two linear transforms of CKKS bootstrapping, and their baby-step dimensions
/// (0: chosen by the bootstrapping set-up).
extern const std::vector<uint32_t> bootstrapLevelBudget;
extern const std::vector<uint32_t> bootstrapDim1;

/// The largest total modulus bit count allowed at a security level for numSlots slots (ring dimension
/// 2 numSlots), minus one: the security standard's maximum log Q for ternary secrets; -1 when the table
/// has no entry for the ring dimension; 2147483647 at security level 0.
int getMaxPolyModulusLength(int securityLevel, int numSlots);

/// The levels one bootstrapping consumes with bootstrapLevelBudget and a sparse secret: 18 (8 for the two
/// linear transforms, 10 for the modular reduction), OpenFHE 1.2's figure.
uint32_t getBootstrapDepth();

/// multiplicationDepth - getBootstrapDepth() + 1.
int getExpectedChainIndexAfterBootstrapping(int multiplicationDepth);

/// The distribution of the main secret of every CKKS context of this backend: uniform ternary (value 1).
extern const rlwe::fhe::SecretKeyDist ckksSecretKeyDist;

/// The least precision, in bits, one bootstrap must keep for a bootstrappable requirement to be
/// feasible: 10.
extern const double bootstrapMinPrecisionBits;

/// The precision one bootstrap keeps, in bits: -log2 of the largest absolute error over all slots after
/// bootstrapping uniform values in [-1, 1] (the median over seeds), as fitted on the table that
/// bench_OpenFheBootstrapPrecision measures (tests/fixtures/openfhe/bootstrap_precision.csv): it falls
/// by about 1.5 bits per doubling of the slots and grows by one bit per fraction bit (the rescaling noise
/// of the main secret) up to a ceiling of about 20 bits (the modular reduction's own error). The fit is
/// lowered by its largest excess over the table, so that it promises no more than was measured. Only the
/// uniform ternary main secret that bootstrappable contexts use is measured: any other distribution
/// throws std::invalid_argument.
double getBootstrapPrecisionBits(int numSlots,
                                 int fractionalPartPrecision,
                                 rlwe::fhe::SecretKeyDist secretKeyDist);

/// The CKKS context of the "OpenFHE" backend (registered as "OpenFHE_CKKS"): flexible automatic scaling
/// (a product stays at its chain index with a doubled scale until the next product rescales it), hybrid
/// key switching with the digit count chosen from the modulus budget left, and 60-bit special primes.
/// A bootstrappable requirement (not multi-party) sets up the crypto context's bootstrapping and its
/// keys at init.
class OpenFheCkksContext : public OpenFheContext
{
public:
  OpenFheCkksContext();
  ~OpenFheCkksContext() override;

  void loadImpl(std::istream& in) override;
  void validateLoadedRequirement(const HeConfigRequirement& req) const override;
  void init(const HeConfigRequirement& req) override;
  /// The least integer part of a new context: the scale at chain index 0 follows the scaling primes and
  /// can be a little above 2^f, where a first prime of 1 + f bits would leave the values no room.
  static constexpr int minIntegerPartPrecision = 2;

  /// The same rules as the feasibility test without the integer part's least size, the bootstrap's
  /// precision and multi-party bootstrapping (checkParameterRules): what a saved context's requirement is
  /// checked against when it loads (a context saved before those rules still loads).
  bool isConfigRequirementFeasibleBeforePrecision(const HeConfigRequirement& req) const;
  /// Empty when the requirement is not bootstrappable or its bootstrap keeps enough bits; otherwise
  /// the bits it keeps, the fraction it needs and the best the ring allows (for error messages).
  std::string describeBootstrapPrecisionShortfall(const HeConfigRequirement& req) const;
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;
  std::string getSchemeName() const override;
  std::map<std::string, long> getEstimatedMeasures() const override;
  std::vector<double> getMaxAllowedValues() const override;
  std::shared_ptr<HeContext> clone() const override;
  int getMinChainIndexForBootstrapping() const override;
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const override;
  bool publicFunctionsSupported(const PublicFunctions& functions) const override;
  /// The threshold protocols of the context (OpenFheCkksMultiPartyUtils).
  std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() override;
  std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() const override;
  /// Threshold key generation: makes the pair the context's key pair.
  void replaceKeys(const std::shared_ptr<rlwe::fhe::PublicKeyImpl>& publicKey,
                   const std::shared_ptr<rlwe::fhe::PrivateKeyImpl>& secretKey);
  /// Threshold key generation: installs the joint public key; a key-owner's secret share takes its tag,
  /// a participant that is not a key-owner drops its local secret key (it holds no share).
  void installJointPublicKey(const std::shared_ptr<rlwe::fhe::PublicKeyImpl>& publicKey, bool keyOwner);

protected:
  /// The feasibility rules (checkParameterRules), an integer part of at least minIntegerPartPrecision
  /// bits, no bootstrapping of a multi-party context, and, for a bootstrappable requirement, a bootstrap
  /// that keeps at least bootstrapMinPrecisionBits (getBootstrapPrecisionBits). What it accepts, init
  /// builds, and the context encodes values up to about 2^(i - 1) at every chain index.
  bool checkFeasibility(const HeConfigRequirement& req, std::string* reason) const override;

private:
  /// The rules of the prime sizes (28 to 60 bits for the fraction and for the first prime of i + f
  /// bits), the depth (0 to 49), the slot counts the engine builds, the chain indexes and integer part
  /// of bootstrapping, and the modulus budget of the security level against the nominal prime sizes
  /// (i + f, f per level, and 60 for the key-switching modulus, or its estimate for bootstrapping); close
  /// to the budget, the primes the engine chooses. Computes in 64 bits on unvalidated fields.
  bool checkParameterRules(const HeConfigRequirement& req, std::string* reason) const;
  /// The crypto-context parameters init asks for.
  rlwe::fhe::CCParams cryptoParamsFor(const HeConfigRequirement& req) const;
  /// Why the engine cannot build the crypto context of a requirement (its own words), or "".
  std::string engineRefusal(const HeConfigRequirement& req) const;

public:
  /// The number of large digits of hybrid key switching for a requirement that is not bootstrappable:
  /// with r = getMaxPolyModulusLength - i - f (d + 1) bits left, when r >= 60 the largest divisor q of
  /// d + 1 not above r / 60 gives (d + 1) / q digits; otherwise 0 (the crypto context's default).
  static uint32_t getNumLargeDigitsFor(const HeConfigRequirement& req);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHECKKSCONTEXT_H_
