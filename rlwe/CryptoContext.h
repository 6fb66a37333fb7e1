#ifndef KESTROVA_RLWE_CRYPTOCONTEXT_H
#define KESTROVA_RLWE_CRYPTOCONTEXT_H
// A CKKS crypto context in the style of the OpenFHE library, on this engine: hybrid key switching,
// flexible automatic scaling, key pairs identified by key tags, and process-wide maps of evaluation keys
// and of crypto contexts. The names of the operations are those of that library, so that code written
// against it reads step for step; the behaviour is this engine's.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/Ciphertext.h"
#include "rlwe/Context.h"
#include "rlwe/Decryptor.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/KSwitchKeys.h"
#include "rlwe/Plaintext.h"
#include "rlwe/PublicKey.h"
#include "rlwe/SecretKey.h"

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova::rlwe {
class BatchEncoder;
}

namespace kestrova::rlwe::fhe {

/// Security levels of the homomorphic-encryption security standard (classic attacks), and none.
enum SecurityLevel : int
{
  HEStd_128_classic = 0,
  HEStd_192_classic = 1,
  HEStd_256_classic = 2,
  HEStd_NotSet = 6
};

enum SecretKeyDist : int
{
  GAUSSIAN = 0,
  UNIFORM_TERNARY = 1,
  SPARSE_TERNARY = 2
};

enum PKESchemeFeature : int
{
  PKE = 1,
  KEYSWITCH = 2,
  LEVELEDSHE = 8,
  ADVANCEDSHE = 16,
  MULTIPARTY = 32,
  FHE = 64
};

/// The largest log2 of the ciphertext modulus (special primes included) that the security standard
/// allows for a ternary secret at ring dimension ringDim: the standard's table for 1024 to 32768 and the
/// OpenFHE 1.2 figures for 65536 and 131072; 0 when the ring dimension is not in the table;
/// 2147483647 for HEStd_NotSet.
int StdMaxLogQ(SecurityLevel level, std::uint32_t ringDim);

/// The bit size of the key-switching modulus P for nominal prime sizes: the data primes (numPrimes, the
/// first of firstModSize bits, the others of dcrtBits, plus extraModSize bits on the first) are split
/// into numPartQ digits of ceil(numPrimes / numPartQ) consecutive primes; P takes ceil(b / auxBits)
/// primes of auxBits bits, b the bit size of the largest digit. Returns that count times auxBits.
double EstimateLogP(std::uint32_t numPartQ, double firstModSize, double dcrtBits, double extraModSize,
                    std::uint32_t numPrimes, std::uint32_t auxBits);

/// The schemes of a crypto context.
enum SchemeId : int
{
  CKKSRNS_SCHEME = 1,
  BGVRNS_SCHEME = 3
};

/// The parameters of a CKKS crypto context with flexible automatic scaling and hybrid key switching.
/// For BGV (scheme BGVRNS_SCHEME) the prime sizes are chosen from the plaintext modulus, the ring and the
/// depth (see BgvTools.h), and the given ones are ignored.
struct CCParams
{
  std::uint32_t ringDim = 0;         // N, a power of two
  std::uint32_t multiplicativeDepth = 1;
  std::uint32_t scalingModSize = 50; // bits of the scaling primes
  std::uint32_t firstModSize = 60;   // bits of the first prime
  std::uint32_t numLargeDigits = 0;  // digits of key switching; 0: 3 above depth 3, 2 for depths 1 to 3, 1 at 0
                                     // (raised where the special primes would not fit, see CryptoContextImpl)
  SecurityLevel securityLevel = HEStd_128_classic;
  SecretKeyDist secretKeyDist = UNIFORM_TERNARY;
  SchemeId scheme = CKKSRNS_SCHEME;
  std::uint64_t plaintextModulus = 0; // BGV: t, a prime congruent to 1 mod 2 ringDim
};

class CryptoContextImpl;
struct BootstrapPrecomp;
using CryptoContext = std::shared_ptr<CryptoContextImpl>;

/// A public key and the tag of the key pair it belongs to.
struct PublicKeyImpl
{
  rlwe::PublicKey key;
  std::string keyTag;
  std::shared_ptr<const rlwe::Encryptor> encryptor; // of key, made with it
  std::string GetKeyTag() const { return keyTag; }
};
struct PrivateKeyImpl
{
  rlwe::SecretKey key;
  std::string keyTag;
  std::shared_ptr<const rlwe::Decryptor> decryptor; // of key, made with it
  std::string GetKeyTag() const { return keyTag; }
};
using PublicKey = std::shared_ptr<PublicKeyImpl>;
using PrivateKey = std::shared_ptr<PrivateKeyImpl>;

struct KeyPair
{
  PublicKey publicKey;
  PrivateKey secretKey;
};

/// A CKKS ciphertext with its noise-scale degree (1 fresh, 2 after a product not yet rescaled) and the
/// tag of the key it is encrypted under. The level counts the primes dropped from the top of the chain.
/// BGV: noiseLog2 is the crypto context's estimate of log2 of the largest coefficient of m + t e (what
/// decryption reduces modulo t), kept by every operation (see CryptoContextImpl); noiseUnrecorded marks a
/// ciphertext loaded from a record saved without an estimate (by an earlier version), taken at the most its
/// level holds, and every result computed from it.
class CiphertextImpl
{
public:
  rlwe::Ciphertext ct;
  std::uint32_t noiseScaleDeg = 1;
  std::string keyTag;
  double noiseLog2 = 0;
  bool noiseUnrecorded = false;
  /// CKKS: the scale stands a hair below the one of its kind (the factor of its level, or its square for
  /// degree 2) where a product left it (towardSquareOfFactor: after a scale change by 2^19 or more, where no
  /// whole number lands the product precisely), which a sum or difference with a ciphertext of the scale of its
  /// kind takes away (takesScaleOf). Carried through copies, sums, products and rotations; a scale the caller
  /// sets, or a landing, ends it. A saved ciphertext does not record it.
  bool hairBelow = false;

  std::shared_ptr<CiphertextImpl> Clone() const { return std::make_shared<CiphertextImpl>(*this); }
  double GetScalingFactor() const { return ct.scale(); }
  /// A scale the caller sets: one a hair off is its own, never taken as the library's hair.
  void SetScalingFactor(double s)
  {
    ct.scale() = s;
    hairBelow = false;
  }
  std::uint32_t GetNoiseScaleDeg() const { return noiseScaleDeg; }
  std::size_t NumberCiphertextElements() const { return ct.size(); }
};
using Ciphertext = std::shared_ptr<CiphertextImpl>;

/// A CKKS plaintext: the slot values it was made from (or decrypted to) and their encoding at a level. Its one
/// scale is the encoding's, and the values are always what the encoding holds at it (its words over the scale):
/// an encryption reads the encoding, every other road the values (decoding, saving, a sum or a product that
/// encodes them again at a ciphertext's level and scale, a change of level).
class PlaintextImpl
{
public:
  std::vector<std::complex<double>> values;
  rlwe::Plaintext encoded;
  std::uint32_t level = 0;
  std::uint32_t noiseScaleDeg = 1;

  double GetScalingFactor() const { return encoded.scale(); }
  /// The words stay; the values become what they hold at s, the old values times the old scale over s. BGV:
  /// the packed integers do not depend on the scale. std::invalid_argument, the plaintext unchanged, for s that
  /// is not a finite positive number, or at which a value would be beyond what a double holds.
  void SetScalingFactor(double s);
  std::uint32_t GetLevel() const { return level; }
  std::uint32_t GetNoiseScaleDeg() const { return noiseScaleDeg; }
  const std::vector<std::complex<double>>& GetCKKSPackedValue() const { return values; }
  /// CKKS: the real parts of the values; BGV: the packed integers as doubles.
  std::vector<double> GetRealPackedValue() const;

  /// BGV: the packed integers (centred modulo t); packed is true for a BGV plaintext.
  std::vector<std::int64_t> packedValues;
  bool packed = false;
  const std::vector<std::int64_t>& GetPackedValue() const { return packedValues; }
};
using Plaintext = std::shared_ptr<PlaintextImpl>;

/// One hybrid switching key (one (b, a) pair per digit, key level, NTT form) and the tag of the key pair
/// it belongs to: the unit of the threshold key generation (CryptoContextThreshold.cpp).
struct EvalKeyImpl
{
  std::vector<rlwe::PublicKey> key;
  std::string keyTag;
  std::string GetKeyTag() const { return keyTag; }
};
using EvalKey = std::shared_ptr<EvalKeyImpl>;
/// Automorphism keys by Galois element.
using EvalKeyMap = std::map<std::uint32_t, EvalKey>;

/// Evaluation keys: relinearisation keys and automorphism keys per key tag, process-wide, behind one
/// mutex. Lookups hand out shared pointers, so clearing the maps never frees a key in use.
class EvalKeyMaps
{
public:
  static void InsertEvalMultKey(const std::string& tag, std::shared_ptr<const rlwe::RelinKeys> key);
  /// Adds the keys of the given container to those the tag has.
  static void InsertEvalAutomorphismKey(const std::string& tag, const rlwe::GaloisKeys& keys);
  static std::shared_ptr<const rlwe::RelinKeys> GetEvalMultKey(const std::string& tag);
  static std::shared_ptr<const rlwe::GaloisKeys> GetEvalAutomorphismKeys(const std::string& tag);
  static void ClearEvalMultKeys();
  static void ClearEvalAutomorphismKeys();
  /// Removes both kinds of keys of one tag.
  static void EraseKeys(const std::string& tag);

private:
  static std::mutex& mutex();
  static std::map<std::string, std::shared_ptr<const rlwe::RelinKeys>>& multKeys();
  static std::map<std::string, std::shared_ptr<const rlwe::GaloisKeys>>& automorphismKeys();
};

/// The keys that move a ciphertext to a sparse secret and back, for bootstrapping; process-wide per
/// key tag, like the evaluation keys.
struct BootstrapKeys
{
  rlwe::RelinKeys denseToSparse; // index of power 2: the one switching key
  rlwe::RelinKeys sparseToDense;
};
class BootstrapKeyMaps
{
public:
  static void Insert(const std::string& tag, std::shared_ptr<const BootstrapKeys> keys);
  static std::shared_ptr<const BootstrapKeys> Get(const std::string& tag);
  static void Erase(const std::string& tag);
  static void Clear();
};

/// The process-wide registry of crypto contexts that were generated or loaded, behind one mutex. It
/// holds one context per set of parameters (CryptoContextImpl::SameParameters): registering a context
/// whose parameters are already there hands back the registered one and adds nothing, so that loading
/// the same saved context again and again does not grow it. Only contexts that are complete (features
/// enabled, bootstrapping set up) are registered; registered contexts are never changed.
class CryptoContextFactory
{
public:
  /// Registers cc, unless a context with the same parameters is registered: returns the registered one.
  static CryptoContext AddContext(const CryptoContext& cc);
  static void RemoveContext(const CryptoContext& cc);
  static std::vector<CryptoContext> AllContexts();
  /// The number of registered contexts.
  static std::size_t GetContextCount();
  static void ReleaseAllContexts();

private:
  static std::mutex& mutex();
  static std::vector<CryptoContext>& contexts();
};

/// A CKKS crypto context: the parameters, the engine context with its chain, and the scaling factors of
/// every level. Read-only after generation: usable from many threads at once.
///
/// Flexible automatic scaling: level 0 (the top) has the scaling factor q_L, the last data prime (at depth 0,
/// where nothing is rescaled, 2^scalingModSize); level l has the factor of level l-1 squared over the prime
/// dropped between them. Encoding at a level uses its factor. A product of degree-1 operands has degree 2 and
/// is not rescaled; an operand of degree 2 is rescaled before the next product. Additions and products first bring both operands to one level and
/// degree, and additions to one scale (an exact integer constant and a rescale where the levels differ; two
/// scales at one level meet at the square of its factor, or are refused at the lowest level: meetAtOneScale).
/// A product whose scale lies below the square of its level's factor (an operand whose scale was set lower)
/// is multiplied by whole numbers toward it (towardSquareOfFactor), so that its rescale rounds the values
/// within a factor 2 of what a product of the levels' own scales does.
/// RescaleInPlace and ModReduceInPlace change nothing; LevelReduceInternalInPlace drops primes and lands on
/// the factor of the level reached (the last primes dropped divide out an integer constant).
/// Landings: a ciphertext is taken to a scale by a whole number (and the rescales by the primes between, where it
/// is lowered), the nearest to what lands it there, computed on the primes as integers; the scale it is given is
/// the target only where that is precise (isPreciseLanding: its rounding moves a value of the declared magnitude
/// by at most half what a fresh encryption errs by), from as few levels up as that takes. Where no landing is
/// precise, one by a whole number of 2^19 or more still takes the target (landRoughly: the values move by at most
/// 2^-19 of them, as a product by a constant rounded at that scale moves them); below that no constant is rounded
/// away from the values: a ciphertext keeps its own scale, or the exact product of it by a whole number.
/// Decryption rescales a degree-2 ciphertext above the lowest level first, then divides by its factor.
///
/// BGV (integers modulo t, scale 1): a ciphertext decrypts to m + t e modulo the primes of its level, and to
/// its values only while that stays below half their product. Every operation keeps an estimate of it
/// (CiphertextImpl::noiseLog2; heuristic bounds of six standard deviations, coefficients taken as
/// independent): a fresh encryption t/2 + 6 t sqrt((1 + 2N/3) / 12) (the rounding of its division by the
/// special primes), sums the sum of their operands' (operands may be one), products of ciphertexts the
/// product of theirs times sqrt(N), products by plaintexts times t/2 sqrt(N), key switches (relinearisation,
/// rotation) a rounding and 6 t sigma sqrt(digits N / 12) / 16 more, a switch down by a prime q a division by
/// q and the rounding of the switch (its s^j terms for a ciphertext of more than 2 polynomials). A result
/// whose estimate exceeds a quarter of the modulus of its level is refused (std::runtime_error naming the
/// operation, the chain index and both figures) before anything changes. Lowering, and bringing operands to
/// one level, switches down (divides by the primes left) where that takes noise off, and cuts primes where
/// it would not.
///
/// Errors are std::invalid_argument or std::runtime_error with the reason.
class CryptoContextImpl
{
public:
  /// Builds the primes: the first of firstModSize bits, multiplicativeDepth scaling primes, each next to
  /// the running scaling factor (alternately below and above, so that the factors stay near
  /// 2^scalingModSize), and ceil(b / 60) special primes of 60 bits, b the bit size of the largest digit.
  /// Where those would take the chain beyond the 64 primes an engine context holds, the data primes are
  /// split into more digits (the record keeps the count used), so that every depth up to 49 is built.
  /// std::invalid_argument when the parameters cannot be met.
  explicit CryptoContextImpl(const CCParams& params);
  /// Throws what the constructor throws for parameters it cannot meet, having chosen the primes only (no
  /// tables, no keys): whether a crypto context of these parameters can be built.
  static void CheckParameters(const CCParams& params);

  const CCParams& GetParams() const { return params_; }
  std::uint32_t GetRingDimension() const { return params_.ringDim; }
  std::uint32_t GetSlotCount() const { return params_.ringDim / 2; }
  bool IsBGV() const { return params_.scheme == BGVRNS_SCHEME; }
  /// BGV: t; CKKS: 0.
  std::uint64_t GetPlaintextModulus() const { return params_.plaintextModulus; }
  std::uint32_t GetCyclotomicOrder() const { return 2 * params_.ringDim; }
  std::uint32_t GetNumLargeDigits() const { return static_cast<std::uint32_t>(context_.digit_ranges().size()); }
  /// The data primes, lowest first, and the special primes.
  std::vector<std::uint64_t> GetModuliQ() const;
  std::vector<std::uint64_t> GetModuliP() const;
  /// The scaling factor of a level (0 .. multiplicativeDepth).
  double GetScalingFactorReal(std::uint32_t level) const;
  /// CKKS: the largest magnitude every ciphertext of the context's own scales holds (HeUtils::declaredMagnitude
  /// of the primes, the scaling factors and the slot count): the least, over the levels, of what the modulus of
  /// a level holds at its factor and, above the lowest level, at its square, each less the noise margin
  /// (2^7 sqrt(ring degree) units) and 2^-44 of it, and less 2^-40 of it for the rounding of scales. A landing
  /// is precise against it (isPreciseLanding). 0 for BGV.
  double GetDeclaredMagnitude() const { return declaredMagnitude_; }
  const rlwe::Context& GetEngineContext() const { return context_; }

  void Enable(PKESchemeFeature feature) { features_ |= feature; }
  bool IsEnabled(PKESchemeFeature feature) const { return (features_ & feature) != 0; }
  std::uint32_t GetEnabledFeatures() const { return features_; }

  /// True when the two contexts compute alike: the same parameters (scheme, ring dimension, depth, prime
  /// sizes, digits, security level, secret distribution, plaintext modulus), the same primes, the same
  /// enabled features and the same bootstrapping set-up (or none on both). Keys of one serve the other.
  bool SameParameters(const CryptoContextImpl& other) const;
  /// The key (same tag) with its encryptor made on this context: for a key that a context with the same
  /// parameters made or read. std::invalid_argument when it does not fit this context.
  PublicKey AdoptPublicKey(const PublicKeyImpl& key) const;
  /// The same for a secret key and its decryptor.
  PrivateKey AdoptSecretKey(const PrivateKeyImpl& key) const;

  /// A new key pair with a fresh tag (32 hexadecimal characters from std::random_device).
  KeyPair KeyGen() const;
  /// The relinearisation key of the secret key, into the process-wide map under its tag.
  void EvalMultKeyGen(const PrivateKey& secretKey) const;
  /// Rotation keys for the indices (left rotations by index), into the process-wide map under its tag.
  void EvalAtIndexKeyGen(const PrivateKey& secretKey, const std::vector<int>& indices) const;

  /// Encodes the values (at most GetSlotCount(), at least one) at a level with degree 1.
  Plaintext MakeCKKSPackedPlaintext(const std::vector<std::complex<double>>& values, std::uint32_t noiseScaleDeg = 1,
                                    std::uint32_t level = 0) const;
  /// BGV: packs the integers (at most GetSlotCount(), at least one; reduced modulo t) at a level.
  Plaintext MakePackedPlaintext(const std::vector<std::int64_t>& values, std::uint32_t noiseScaleDeg = 1,
                                std::uint32_t level = 0) const;
  Ciphertext Encrypt(const PublicKey& publicKey, const Plaintext& plaintext) const;
  /// Fills *plaintext with the decrypted slot values (GetSlotCount() of them).
  void Decrypt(const Ciphertext& ciphertext, const PrivateKey& secretKey, Plaintext* plaintext) const;

  Ciphertext EvalAdd(const Ciphertext& a, const Ciphertext& b) const;
  Ciphertext EvalSub(const Ciphertext& a, const Ciphertext& b) const;
  Ciphertext EvalMult(const Ciphertext& a, const Ciphertext& b) const;
  Ciphertext EvalMultNoRelin(const Ciphertext& a, const Ciphertext& b) const;
  void EvalSquareInPlace(Ciphertext& a) const;
  Ciphertext EvalAdd(const Ciphertext& a, const Plaintext& p) const;
  Ciphertext EvalSub(const Ciphertext& a, const Plaintext& p) const;
  Ciphertext EvalMult(const Ciphertext& a, const Plaintext& p) const;
  Ciphertext EvalAdd(const Ciphertext& a, double v) const;
  Ciphertext EvalMult(const Ciphertext& a, double v) const;
  /// The constant added to the ciphertext itself (CKKS), at its scale.
  void EvalAddInPlace(Ciphertext& a, double v) const;
  /// b added to the ciphertext a itself (a's object changes: every holder of it sees the sum).
  void EvalAddInPlace(Ciphertext& a, const Ciphertext& b) const;
  /// A product not yet rescaled (degree 2) rescaled in place to degree 1, one level down (nothing for
  /// degree 1): what every product does to its operands first, done once for an operand of several.
  void RescaleDegreeTwoInPlace(Ciphertext& a) const;
  /// c1 x + c0 as a product not yet rescaled (degree 2) at the given level and scale, from x of degree 1
  /// at that level or above it (its primes below the level dropped, c1 put in at the scale that takes x's
  /// to the given one): it adds to the products of that level and scale without a rescale.
  /// std::invalid_argument for another operand.
  Ciphertext EvalLinearAt(const Ciphertext& x, double c1, double c0, std::uint32_t level, double scale) const;
  void EvalNegateInPlace(Ciphertext& a) const;
  void MultByIntegerInPlace(Ciphertext& a, std::uint64_t v) const;
  void RelinearizeInPlace(Ciphertext& a) const;
  void RescaleInPlace(Ciphertext& a) const;
  void ModReduceInPlace(Ciphertext& a) const;
  /// Drops levels primes; on CKKS the result lands on the scaling factor of the level reached, whatever scale it
  /// had (raised or lowered by a scale change, or a hair off): a degree-1 ciphertext by the whole number that
  /// lands it precisely, from as few levels above the target as that takes, else by the nearest through every
  /// prime between where that is 2^19 or more (landRoughly: its rounding that of a product by a constant rounded
  /// at the level it stands at, of multiply_scalar(f) for a scale a scale change raised by f). Where no whole
  /// number of 2^19 or more lands it (a scale raised by a factor below 2^19 over the primes between), it lands
  /// precisely on the square of the target's factor as a product not yet rescaled, at the cost of the level a
  /// product costs, above the lowest level, and is refused at it (std::runtime_error, naming multiply_scalar in
  /// place of the scale change). A degree-2 ciphertext is rescaled first; one level down, at the square of the
  /// target's factor where its rescale leaves it off the factor and the level is not the lowest (at the lowest,
  /// at the scale its rescale leaves). On BGV the ciphertext is switched down (degree 1), its noise divided by
  /// the primes it leaves. std::invalid_argument past the lowest level; the ciphertext is unchanged by a
  /// refusal.
  void LevelReduceInternalInPlace(Ciphertext& a, std::uint32_t levels) const;
  Ciphertext EvalRotate(const Ciphertext& a, int index) const;
  /// The same rotation on the ciphertext itself (left unchanged when the key is missing).
  void EvalRotateInPlace(Ciphertext& a, int index) const;
  /// EvalRotate by each of indices, the rotations sharing one decomposition of the ciphertext: result i is
  /// word for word EvalRotate(a, indices[i]). Every key is checked before any rotation.
  std::vector<Ciphertext> EvalRotateMany(const Ciphertext& a, const std::vector<int>& indices) const;

  // ----- Threshold (multi-party) CKKS, CryptoContextThreshold.cpp -----
  // The joint secret is the sum of the key-owners' shares. Keys must belong to this context; every
  // input is checked (std::invalid_argument naming it) before anything is computed.
  /// A key pair whose public key reuses the a-part of the given one: b = e - a s for a fresh share s.
  /// The tag is fresh unless fresh is false (then the given key's tag).
  KeyPair MultipartyKeyGen(const PublicKey& publicKey, bool makeSparse = false, bool fresh = false) const;
  /// A switching key from oldKey's secret to newKey's secret, fresh a-parts.
  EvalKey KeySwitchGen(const PrivateKey& oldKey, const PrivateKey& newKey) const;
  /// The same on the a-parts of base.
  EvalKey MultiKeySwitchGen(const PrivateKey& oldKey, const PrivateKey& newKey, const EvalKey& base) const;
  /// Rotation-key shares of secretKey for the indices on the a-parts of the keys of base (every index's
  /// Galois element must be in base).
  std::shared_ptr<EvalKeyMap> MultiEvalAtIndexKeyGen(const PrivateKey& secretKey,
                                                     const std::shared_ptr<EvalKeyMap>& base,
                                                     const std::vector<int>& indices, const std::string& keyTag) const;
  PublicKey MultiAddPubKeys(const PublicKey& a, const PublicKey& b, const std::string& keyTag) const;
  EvalKey MultiAddEvalKeys(const EvalKey& a, const EvalKey& b, const std::string& keyTag) const;
  /// The keys of the Galois elements present in both maps, summed.
  std::shared_ptr<EvalKeyMap> MultiAddEvalAutomorphismKeys(const std::shared_ptr<EvalKeyMap>& a,
                                                           const std::shared_ptr<EvalKeyMap>& b,
                                                           const std::string& keyTag) const;
  /// Every component of the key times the share, plus fresh error.
  EvalKey MultiMultEvalKey(const PrivateKey& secretKey, const EvalKey& key, const std::string& keyTag) const;
  EvalKey MultiAddEvalMultKeys(const EvalKey& a, const EvalKey& b, const std::string& keyTag) const;
  /// The distinct Galois elements of the rotation indices (left rotations; indices that are multiples of
  /// the slot count stand for no rotation and give none), ascending: the keys EvalAtIndexKeyGen makes.
  std::vector<std::uint32_t> GetAutomorphismElements(const std::vector<int>& indices) const;
  /// The automorphism keys of a tag as a new map (the keys themselves copied); null when there are none.
  std::shared_ptr<EvalKeyMap> GetEvalAutomorphismKeyMapPtr(const std::string& keyTag) const;
  /// Adds the map's keys to the process-wide map under keyTag (empty: the tag of the map's keys).
  void InsertEvalAutomorphismKey(const std::shared_ptr<EvalKeyMap>& keys, const std::string& keyTag = "") const;
  /// Installs the first key as the relinearisation key of its tag.
  void InsertEvalMultKey(const std::vector<EvalKey>& keys) const;
  /// The public bound on the error of a ciphertext freshly encrypted under a joint key of numKeyOwners
  /// shares: 6 standard deviations of e u + e0 + e1 s (error width 3.2, ternary u and shares).
  double FreshErrorBound(std::uint32_t numKeyOwners) const;
  /// The standard deviation of the flooding noise of one partial decryption of a ciphertext of the given
  /// scale at a level: sqrt(12 tau) 2^(kappa/2) B, kappa 30, tau 1, times the ratio of the scale to
  /// that of a fresh ciphertext of the level (at least 1).
  double FloodingStdDev(std::uint32_t numKeyOwners, double scale, std::uint32_t level) const;
  /// Partial decryptions: c0 + s c1 + flooding (lead) and s c1 + flooding (main), one single-polynomial
  /// share per ciphertext (relinearised ciphertexts only; a product not yet rescaled is rescaled first).
  std::vector<Ciphertext> MultipartyDecryptLead(const std::vector<Ciphertext>& ciphertexts,
                                                const PrivateKey& secretKey, std::uint32_t numKeyOwners = 1) const;
  std::vector<Ciphertext> MultipartyDecryptMain(const std::vector<Ciphertext>& ciphertexts,
                                                const PrivateKey& secretKey, std::uint32_t numKeyOwners = 1) const;
  /// Sums the shares of one ciphertext (the lead first) and decodes at their level, scale and degree.
  void MultipartyDecryptFusion(const std::vector<Ciphertext>& shares, Plaintext* plaintext) const;
  /// A switching key's record: its tag and its digits (std::runtime_error naming the field on a refused
  /// record; the digit count and key level must be this context's).
  void SaveEvalKey(std::ostream& out, const EvalKey& key) const;
  EvalKey LoadEvalKey(std::istream& in) const;

  /// The level of a ciphertext (primes dropped from the top).
  std::uint32_t GetLevel(const CiphertextImpl& c) const;

  // ----- Bootstrapping of full slot vectors (CKKSBootstrap.cpp) -----
  /// The levels EvalBootstrap consumes for a level budget (two entries in [1, 8]): their sum plus 10 for
  /// the modular reduction. std::invalid_argument for another budget. The transforms themselves are dense
  /// products (two levels and one); the levels of the budget they leave unused are dropped before them.
  static std::uint32_t GetBootstrapDepth(const std::vector<std::uint32_t>& levelBudget);
  /// Prepares bootstrapping of numSlots slots (the slot count; 0 takes it): the level budget of the two
  /// linear transforms, their baby-step dimensions (0: chosen here) and the modular reduction's series.
  /// std::invalid_argument when the chain is too short or an argument is out of range.
  void EvalBootstrapSetup(const std::vector<std::uint32_t>& levelBudget, const std::vector<std::uint32_t>& dim1,
                          std::uint32_t numSlots = 0);
  bool IsBootstrapSetUp() const { return bootstrap_ != nullptr; }
  /// The rotation and conjugation keys of bootstrapping (into the process-wide map under the key's tag)
  /// and the two keys that switch to and from a sparse secret of Hamming weight 32 that exists only
  /// inside them (the key to it holds samples only modulo q0 and the special primes: the switch happens at
  /// the lowest level). Needs EvalBootstrapSetup and the relinearisation key of the tag.
  void EvalBootstrapKeyGen(const PrivateKey& secretKey, std::uint32_t numSlots = 0) const;
  /// A refreshed ciphertext: GetBootstrapDepth() - 1 levels below the top, degree 2 (rescale deferred).
  /// The input must hold real slot values in [-1, 1]. Above the lowest level its message is first brought
  /// to 5 bits below q0, 6 where the noise leaves more than 17.5 bits (shrunk by one product, or multiplied
  /// exactly by a power of two); at the lowest level only the exact multiplication applies. Needs the keys of EvalBootstrapKeyGen under the
  /// ciphertext's tag (std::runtime_error naming the tag otherwise).
  Ciphertext EvalBootstrap(const Ciphertext& ciphertext) const;
  /// The level of the set-up's result (GetBootstrapDepth() - 1); std::runtime_error without set-up.
  std::uint32_t GetBootstrapResultLevel() const;
  /// The set-up (level budget, dimensions, slots); loading redoes EvalBootstrapSetup with it.
  void SaveBootstrapSetup(std::ostream& out) const;
  void LoadBootstrapSetup(std::istream& in);
  /// The switching keys of a tag; false (nothing written) when there are none.
  bool SerializeBootstrapKeys(std::ostream& out, const std::string& tag) const;
  /// Reads and checks the record; nothing is inserted (see BootstrapKeyMaps::Insert). A key to the sparse
  /// secret saved with samples at every prime (as made before) loads with those outside q0 and the special
  /// primes dropped.
  std::pair<std::string, std::shared_ptr<const BootstrapKeys>> DeserializeBootstrapKeys(std::istream& in) const;

  // ----- Bounded binary records (engine format, versioned) -----
  /// The parameters; loading regenerates the primes and checks them against the saved ones.
  void Save(std::ostream& out) const;
  /// std::runtime_error naming the field on a refused record. With expected, the saved ring dimension,
  /// depth, prime sizes and security level must equal its own, checked before anything is built. A BGV
  /// record keeps its prime sizes (those of an earlier version's first prime too).
  static CryptoContext Load(std::istream& in, const CCParams* expected = nullptr);
  void SavePublicKey(std::ostream& out, const PublicKey& key) const;
  PublicKey LoadPublicKey(std::istream& in) const;
  void SaveSecretKey(std::ostream& out, const PrivateKey& key) const;
  PrivateKey LoadSecretKey(std::istream& in) const;
  /// The relinearisation key of a tag; false (nothing written) when the map holds none.
  bool SerializeEvalMultKey(std::ostream& out, const std::string& tag) const;
  /// Reads the record and returns the tag and key, checked against this context; nothing is inserted.
  std::pair<std::string, std::shared_ptr<const rlwe::RelinKeys>> DeserializeEvalMultKey(std::istream& in) const;
  bool SerializeEvalAutomorphismKey(std::ostream& out, const std::string& tag) const;
  std::pair<std::string, std::shared_ptr<const rlwe::GaloisKeys>> DeserializeEvalAutomorphismKey(
      std::istream& in) const;
  /// BGV: with its noise estimate; one whose noise was not recorded (noiseUnrecorded) as it was loaded, without.
  void SaveCiphertext(std::ostream& out, const Ciphertext& c) const;
  /// BGV: also a record saved without a noise estimate (by an earlier version), taken at the most its level
  /// holds and marked noiseUnrecorded; the values do not depend on the scale, so a record's scale (any
  /// positive one an earlier version could set) is taken as 1.
  Ciphertext LoadCiphertext(std::istream& in) const;

private:
  /// With givenBgvSizes, a BGV chain of the prime sizes params gives (a saved context's), not those chosen
  /// for t, ring and depth.
  CryptoContextImpl(const CCParams& params, bool givenBgvSizes);
  void checkCiphertext(const Ciphertext& c, const char* op) const;
  std::vector<Ciphertext> partialDecrypt(const std::vector<Ciphertext>& cts, const PrivateKey& sk,
                                         std::uint32_t numKeyOwners, bool lead) const;
  /// The relinearisation key of a tag; std::runtime_error when the map holds none.
  std::shared_ptr<const rlwe::RelinKeys> RelinearizeKeyPresent(const std::string& tag) const;
  /// Divides a degree-2 ciphertext by the last prime of its level; degree 1 afterwards.
  void rescaleDegreeTwo(CiphertextImpl& c) const;
  /// dst = src rescaled once (CKKS: the quotients written straight into dst, without a copy of src first).
  void rescaledDegreeTwoCopy(const CiphertextImpl& src, CiphertextImpl& dst) const;
  /// CKKS: a ciphertext of 3 polynomials relinearized (in place) before a rescale, where the context holds the
  /// relinearization key of keyTag.
  void relinearizeForRescale(rlwe::Ciphertext& ct, const std::string& keyTag) const;
  /// Multiplies by an integer constant (signed), the scale multiplied by it.
  void multiplyByConstant(CiphertextImpl& c, double k) const;
  /// Multiplies by the whole number w (at least 1, of any size below the range of a double: a power of two
  /// times one of 64 bits beyond a word), the scale multiplied by it.
  void multiplyByWhole(CiphertextImpl& c, long double w) const;

  /// A landing of a ciphertext of scale `scale` on the scale `target`: it is multiplied by the whole number
  /// `whole`, the nearest to `wanted` (target times the primes it is then rescaled by, over scale; at least
  /// 1, a landing never divides), which leaves the scale exactScale, computed on the primes as integers in
  /// long double; error is how far that stands from target, relative to it (infinite for a scale or target
  /// that is not a finite positive number, or a whole number beyond the range of a double). The arithmetic
  /// of HeUtils::landing, which this layer does not include.
  struct Landing
  {
    long double wanted;
    long double whole;
    long double exactScale;
    double error;
  };
  /// The landing of scale on target by the rescales from level `start` down to `level` (the primes of the
  /// levels start to level - 1; none where they are equal).
  Landing landingOf(double scale, double target, std::uint32_t start, std::uint32_t level) const;
  /// Whether a landing may take its target as the scale it leaves (HeUtils::isPreciseLanding): its error
  /// moves a value of the declared magnitude (GetDeclaredMagnitude) by at most half what a fresh encryption
  /// at placeScale errs by (the ring degree over that scale). placeScale is the smaller of the scale the
  /// ciphertext stands at and the one it lands on (landingPlaceScale): the values err by what the coarser of
  /// the two scales rounds them to already.
  bool isPreciseLanding(const Landing& landing, double placeScale) const;
  /// The scale landingPlaceScale compares a landing of a ciphertext of scale `from` on target with: the
  /// smaller of the two, a scale of a product not yet rescaled (degree 2, above the lowest level) taken as
  /// the one its rescale leaves.
  double landingPlaceScale(double from, std::uint32_t level, std::uint32_t degree, double target) const;
  /// The level from which a degree-1 ciphertext c (at level or above it) lands precisely on target as a
  /// ciphertext of the given degree at level: multiplied by a whole number there and rescaled down to
  /// level, from as few levels up as that takes (level itself: a whole number alone). -1 where none does.
  std::int64_t preciseLandingStart(const CiphertextImpl& c, std::uint32_t level, std::uint32_t degree,
                                   double target) const;
  /// Lands c from start (preciseLandingStart) on target at level with the given degree.
  void landFrom(CiphertextImpl& c, std::uint32_t start, std::uint32_t level, std::uint32_t degree,
                double target) const;
  /// preciseLandingStart and landFrom: false (c unchanged) where no whole number lands it precisely.
  bool landPrecisely(CiphertextImpl& c, std::uint32_t level, std::uint32_t degree, double target) const;
  /// Whether the modulus of level holds a value of the declared magnitude at scale, with the noise margin left.
  bool holdsAt(std::uint32_t level, long double scale) const;
  /// Where no landing is precise: c lands on target all the same, from as high as it stands, where the whole
  /// number that takes it there is 2^19 or more (the nearest, or the one below it where the scale it truly
  /// leaves would stand beyond what the modulus holds: the values move by at most 2^-19 of them, as a product
  /// by a constant rounded at that scale moves them); false (c unchanged) otherwise.
  bool landRoughly(CiphertextImpl& c, std::uint32_t level, std::uint32_t degree, double target) const;
  /// landRoughly by whatever whole number lands c there, however small.
  bool landNearest(CiphertextImpl& c, std::uint32_t level, std::uint32_t degree, double target) const;

  /// Brings c (at a level not below that of the target) to the target's level, and to its degree and scale: a
  /// degree-1 ciphertext for a degree-1 target as lowerDegreeOneTo brings it; for a degree-2 target, where a
  /// whole number takes it there (landPrecisely, else landRoughly), elsewhere keeping its own scale.
  void adjustTo(CiphertextImpl& c, std::uint32_t level, std::uint32_t degree, double scale) const;
  /// Brings a degree-1 ciphertext c to level (below its own) at scale: a precise landing from as few levels
  /// above it as that takes; else landRoughly. Where neither does, by the largest whole number that keeps it
  /// at most at scale, from as high as c stands: its scale the exact product, less than a factor 2 below
  /// scale (in a sum meetAtOneScale then brings the two scales to one; a product lands as products of scales
  /// below their level's factor do). Where even every prime between leaves it above scale, its primes are
  /// dropped and it keeps its scale.
  void lowerDegreeOneTo(CiphertextImpl& c, std::uint32_t level, double scale) const;
  /// Makes two ciphertexts agree in level and degree (and scale, for additions). Operands of two levels: the
  /// higher lands precisely on the lower one's scale and degree; where no whole number does that, and the
  /// lower one is of degree 1 and leaves a product after the level it then costs (chain index 2 and above),
  /// both land precisely on the square of its level's factor as products not yet rescaled; else the higher
  /// is brought down as adjustTo brings it. At one level, a degree-1 operand takes a product's degree and
  /// scale where a whole number does it precisely, or roughly (landRoughly); otherwise both are left as they
  /// are (meetAtOneScale brings them to one).
  void adjustPair(CiphertextImpl& a, CiphertextImpl& b, const char* op) const;
  /// CKKS: the two operands of a sum, at one level after adjustPair, brought to one scale. Where one scale is
  /// a whole multiple of the other (one, up to the rounding of the scales, included), the other is multiplied
  /// by it. Otherwise both are brought to the square of the level's factor as products not yet rescaled
  /// (degree 2), each multiplied by the whole number nearest to that square over its scale (products not yet
  /// rescaled are rescaled first and meet one level lower), so that the next rescale lands on the next level's
  /// factor: where both landings are precise, or precise for values of magnitude 1. Otherwise an operand whose
  /// scale stands so far above the factor that no whole number lands it there precisely sets the target
  /// instead: its scale times the largest whole number that keeps it at most the square, where the other lands
  /// there precisely (its values are kept); else both land on the square where each landing is precise or rough
  /// (landRoughly); else the raised one sets the target where the other lands there roughly. A product not yet rescaled beside a degree-1 operand that no whole number takes to
  /// its scale is rescaled first, the other lowered to meet it. std::runtime_error naming op, the chain index
  /// and both scales where they would meet at the lowest level, or where no whole number takes an operand there.
  void meetAtOneScale(CiphertextImpl& a, CiphertextImpl& b, const char* op) const;
  /// meetAtOneScale, its refusals naming the level and scales the operands were given with.
  void meetAtOneScale(CiphertextImpl& a, CiphertextImpl& b, const char* op, std::uint32_t given, double givenA,
                      double givenB) const;
  /// A product's operand of degree 1 whose scale lies below its level's factor by a factor of 2 or more (one
  /// set lower by a scale change), brought up to that factor by a whole number (in scratch, which c may be)
  /// where that lands it precisely; c itself otherwise. The product then rescales to the next level's factor:
  /// an operand below it would leave a scale that shrinks with every product, and the rounding of every
  /// rescale would grow against the values.
  const CiphertextImpl* atLevelFactor(const CiphertextImpl* c, CiphertextImpl& scratch) const;
  /// CKKS: a product r (degree 2) above the lowest level whose scale lies below the square of its level's
  /// factor by a ratio of 2 or more (an operand whose scale a scale change lowered by a number that is not
  /// whole, or two such), multiplied by whole numbers toward that square: by the one that lands it there where
  /// that is precise, else by the largest that keep r below it (its scale the exact product, less than a factor
  /// 2 below the square). Its rescale then lands on the next level's factor or within a factor 2 below it, and
  /// rounds no more than a product of the level's own scales does against the values; no factor is rounded
  /// away from them.
  /// leastScale is the lower operand's scale: where the product stays below the square after a scale change
  /// by 2^19 or more (its level's factor at least 2^19 times leastScale), by at most what moves values of
  /// magnitude 1 by 4 times what a fresh encryption at leastScale errs by (the ring degree over it), it stands
  /// a hair below (hairBelow), as far as the previous release's landing by the nearest whole number moved them.
  void towardSquareOfFactor(CiphertextImpl& r, double leastScale) const;
  /// c stands a hair below `other` (hairBelow, within a factor 1 - 2^-19), and other is the scale of c's kind
  /// at its level: a sum takes c at other, moving its values by the hair.
  bool takesScaleOf(const CiphertextImpl& c, double other) const;
  /// The scale at which a plaintext or a constant of magnitude up to `magnitude` is encoded for a product with
  /// c (degree 1): where c's scale stands below its level's factor (a scale change lowered it), the one that takes
  /// the product to the square of that factor exactly (the operand's scale absorbs c's distance from it, and is
  /// the more precise for it), so that its rescale lands on the next level's factor and no whole number is
  /// rounded away from the values; the factor elsewhere, and where the modulus of c's level does not hold the
  /// operand's values at the larger scale.
  double absorbingScale(const CiphertextImpl& c, double magnitude) const;
  /// The encoding of a plaintext's values at a level and scale.
  rlwe::Plaintext encodeAt(const PlaintextImpl& p, std::uint32_t level, double scale) const;
  Ciphertext addOrSub(const Ciphertext& a, const Ciphertext& b, bool subtract) const;
  Ciphertext addOrSubPlain(const Ciphertext& a, const Plaintext& p, bool subtract) const;
  const parms_id_type& parmsOfLevel(std::uint32_t level) const;
  /// BGV: both operands at one level (the one above the target switched down to it).
  void bgvAdjustPair(CiphertextImpl& a, CiphertextImpl& b, const char* op) const;
  /// BGV: c brought down to level, each prime it leaves divided out (the t-corrected switch; degree 1
  /// afterwards) where that takes a bit or more off its noise estimate, else cut. Cutting primes alone would
  /// keep the noise of a product not yet switched, or of a long sum, at a modulus too small to hold it: the
  /// values would decrypt to noise. The noise estimate of every step is checked first (bgvCheckNoise naming
  /// op): c is unchanged when one is refused. One whose noise was not recorded is divided by every prime it
  /// leaves and stands at the most the target holds.
  void bgvSwitchTo(CiphertextImpl& c, std::uint32_t level, const char* op) const;
  /// BGV: log2 of the noise estimates of a fresh encryption, of the rounding of a switch of a ciphertext of
  /// size polynomials, and of a key switch (BatchEncoder.h: bgvFreshNoiseLog2 and the others).
  double bgvFreshNoise() const;
  double bgvRoundingNoise(std::size_t size) const;
  double bgvKeySwitchNoise() const;
  /// BGV: c's estimate after a switch from its level down by one prime.
  double bgvSwitchedNoise(const CiphertextImpl& c) const;
  /// BGV: c's estimate after a rotation (and the relinearisation it takes first).
  double bgvRotatedNoise(const CiphertextImpl& c) const;
  /// BGV: std::runtime_error naming op when the estimate exceeds a quarter of the modulus of level. With
  /// unrecorded (an operand whose noise was not recorded, CiphertextImpl::noiseUnrecorded, which stands at that
  /// quarter), also when it reaches it, however little was added, and the text names that cause and what
  /// gives the ciphertext an estimate.
  void bgvCheckNoise(double noiseLog2, std::uint32_t level, const char* op, bool unrecorded = false) const;
  /// BGV: the packing of a plaintext's integers at a level.
  rlwe::Plaintext bgvEncodeAt(const PlaintextImpl& p, std::uint32_t level) const;

  CCParams params_;
  rlwe::Context context_;
  rlwe::CKKSEncoder encoder_;
  rlwe::Evaluator evaluator_;
  std::vector<double> scalingFactors_;
  std::vector<parms_id_type> levelParms_;
  std::vector<std::uint64_t> moduliQ_, moduliP_;
  std::vector<double> logQ_; // log2 of the modulus of each level
  double declaredMagnitude_ = 0; // CKKS: GetDeclaredMagnitude
  std::uint32_t features_ = 0;
  std::shared_ptr<const rlwe::BatchEncoder> batchEncoder_; // BGV only
  std::shared_ptr<const BootstrapPrecomp> bootstrap_;
};

} // namespace kestrova::rlwe::fhe

#endif
