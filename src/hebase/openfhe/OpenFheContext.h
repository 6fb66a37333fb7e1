#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHECONTEXT_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHECONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/HeUtils.h"

namespace kestrova {

struct OpenFheFields;
namespace rlwe::fhe {
struct CCParams;
}

/// Base of the HE contexts of the "OpenFHE" backend, computed by the crypto-context layer of our own
/// engine (rlwe/CryptoContext.h). It owns the crypto context and the key pair; the evaluation keys live
/// in the process-wide key maps under the tag of the key pair, and the crypto context in the process-wide
/// registry, which holds one per set of parameters: contexts with equal parameters (a context and the
/// same context loaded again, or two created alike with their own keys) share it. Both stay when the
/// context is dropped, until clearKeys and clearAllContexts. Chain index c maps to level top - c (levels
/// count the primes consumed).
///
/// Read-only after initialisation (or loading): may then be used from many threads at once; clearKeys
/// and clearAllContexts act on every context of the process and must not run while another thread
/// evaluates.
class OpenFheContext : public HeContext
{
public:
  static constexpr int openfheMinPrimeSize = 28;
  static constexpr int openfheMaxPrimeSize = 60;
  /// The slot counts the engine can build (ring dimensions 8 to 131072): an insecure requirement may
  /// ask for fewer slots than getMinSupportedNumSlots, and what init made must load back.
  static constexpr int engineMinNumSlots = 4;
  static constexpr int engineMaxNumSlots = 65536;
  /// True for the slot counts the engine can build: powers of two from engineMinNumSlots to
  /// engineMaxNumSlots.
  static bool isEngineSlotCount(int64_t numSlots);

  OpenFheContext();
  ~OpenFheContext() override;

  void saveImpl(std::ostream& out, const PublicFunctions& functions) const override;
  void loadImpl(std::istream& in) override;
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
      const BootstrapConfig& config) const override;
  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;
  std::string getLibraryName() const override;
  int getChainIndexAfterBootstrapping() const override;
  int getMinSupportedNumSlots() const override;
  int getMaxSupportedNumSlots() const override;
  void assertSavePublicFunctionsSupported(const PublicFunctions& functions) const override;
  /// Also refuses, before anything is written, a context whose evaluation keys were cleared.
  void checkSaveable(const PublicFunctions& functions) const override;

  uint32_t chainIndexToOpenFheLevel(int chainIndex) const;
  int openFheLevelToChainIndex(uint32_t level) const;
  /// Where values stand at chainIndex (0 to the top) with scale: the moduli left at its level, the scale,
  /// the integer part and the slot count (HeUtils::encodableMagnitude, HeUtils::holdsScale).
  HeUtils::EncodingPlace placeAt(int chainIndex, double scale) const;
  /// The key tag of the public key (std::runtime_error when there is none).
  std::string getPublicKeyTag() const;
  /// From the stored public functions: "default" rotations, or "custom" ones with steps.
  bool hasRotationKeys() const;
  /// Empties the process-wide maps of relinearisation and rotation keys (of every context).
  void clearKeys();
  /// Empties the process-wide registry of crypto contexts. A context still in use keeps its crypto
  /// context; a context created or loaded later registers its own again.
  static void clearAllContexts();
  /// The number of crypto contexts in the process-wide registry: one per set of parameters among the
  /// contexts created or loaded since the last clearAllContexts, however often each was loaded.
  static std::size_t getNumCryptoContexts();

  /// The number of digits of hybrid key switching of the crypto context.
  int getNumLargeDigits() const;
  /// The number of rotation keys the process-wide map holds for this context's key tag.
  int getNumRotationKeys() const;

  /// The crypto context and keys (for the ciphertext, plaintext and encoder of this backend).
  const OpenFheFields& getFields() const { return *fields; }

protected:
  /// The crypto-context parameters a saved requirement must have made (checked by loadImpl before the
  /// saved crypto context is built); the CKKS ones by default.
  virtual rlwe::fhe::CCParams expectedCryptoParams(const HeConfigRequirement& req) const;
  void discardLoadedSecretKey() override;
  /// Drops the crypto context and keys and the process-wide keys of their tag (after a failed init).
  void discardEngineState();
  /// Registers the crypto context of f in the process-wide registry, or, when one with the same
  /// parameters is registered, puts that one into f with the key pair bound to it. The last step of init
  /// and load: the registry holds only complete contexts, one per set of parameters. f is changed only
  /// when nothing failed.
  static void registerCryptoContext(OpenFheFields& f);
  /// Refuses (std::runtime_error, after "<className>::loadImpl - ") a saved slot count that is not a
  /// power of two the engine can build, engineMinNumSlots to engineMaxNumSlots.
  static void checkLoadedSlotCount(const HeConfigRequirement& req, const std::string& className);

  std::unique_ptr<OpenFheFields> fields;
  uint32_t chainIndexAfterBootstrapping = 0;

private:
  void checkEvaluationKeysPresent(const PublicFunctions& functions) const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHECONTEXT_H_
