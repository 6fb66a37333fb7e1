#ifndef KESTROVA_HEBASE_MOCKUP_EMPTYCONTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_EMPTYCONTEXT_H_

#include <iosfwd>
#include <memory>
#include <string>

#include "hebase/mockup/TrackingContext.h"

namespace kestrova {

/// The data-less member of the operation-counting family, for dry runs.
///
/// Its ciphertexts and plaintexts carry only a chain index and a device; every
/// operation is counted by the Tracking machinery and moves the chain index
/// the way the real backend would. It can take over a real context's traits
/// (imitateTraits), so that a dry run takes the same branches as the real
/// run, and it can cut a run short: once a chain index to abort is set, the
/// first ciphertext or plaintext whose chain index is set at or below it
/// raises the abort flag of the context.
///
/// Never registered as a prototype and never saved. Slot count and top chain
/// index are exactly the requirement's numSlots and multiplicationDepth. The
/// chain index to abort and the chain-index offset are plain integers, set
/// before and after a run and only read during it.
class EmptyContext : public TrackingContext
{
  int chainIndexOffset = 0;
  int chainIndexToAbort = -1;

public:
  EmptyContext();
  ~EmptyContext() override;

  /// Not implemented (std::runtime_error "Not implemented").
  void saveImpl(std::ostream& out,
                const PublicFunctions& publicFunctions) const override;

  /// Not implemented (std::runtime_error "Not implemented").
  void loadImpl(std::istream& in) override;

  /// Refuses every save, before anything is written ("Not implemented").
  void checkSaveable(const PublicFunctions& publicFunctions) const override;

  /// Initialises once from the requirement (no parameters are chosen and no
  /// keys are made), and sets up bootstrapping when it is bootstrappable.
  /// A failure leaves the context uninitialised.
  void init(const HeConfigRequirement& req) override;

  /// Not implemented (std::runtime_error "Not implemented").
  bool isConfigRequirementFeasible(
      const HeConfigRequirement& req) const override;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;

  /// A new EmptyEncoder on every call.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;

  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
      const BootstrapConfig& config) const override;

  /// Always true.
  bool hasSecretKey() const override;

  /// numSlots of the stored requirement.
  int slotCount() const override;

  /// multiplicationDepth of the stored requirement.
  int getTopChainIndex() const override;

  /// Always 0.
  int getSecurityLevel() const override;

  void printSignature(std::ostream& out) const override;

  /// Not implemented (std::runtime_error "Not implemented").
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;

  /// "Empty".
  std::string getLibraryName() const override;

  /// "Empty".
  std::string getSchemeName() const override;

  /// Not implemented (std::runtime_error "Not implemented").
  std::string getSignature() const override;

  /// The bootstrap configuration's minChainIndexForBootstrapping, or 0 when
  /// it is -1. Requires an initialised, bootstrappable context.
  int getMinChainIndexForBootstrapping() const override;

  /// The bootstrap configuration's targetChainIndex, or 4 when it is -1.
  /// Requires an initialised, bootstrappable context.
  int getChainIndexAfterBootstrapping() const override;

  /// Always true.
  bool publicFunctionsSupported(
      const PublicFunctions& publicFunctions) const override;

  /// Takes over the traits, then sets isDebugEmpty to true and
  /// supportsScaleReporting to false.
  void imitateTraits(const HeTraits& traits) override;

  /// A number carried for the context's users (the lowest chain index a
  /// simulated run reached); the context itself never reads it.
  void setChainIndexOffset(int offset) { chainIndexOffset = offset; }
  int getChainIndexOffset() const { return chainIndexOffset; }

  /// The level at or below which a newly set chain index raises the abort
  /// flag; -1 switches the check off. Must be below the top chain index.
  void setChainIndexToAbort(int chainIndex);
  int getChainIndexToAbort() const { return chainIndexToAbort; }

  /// Arms the check 50 levels below the top chain index, unless the
  /// requirement bootstraps automatically. Requires an initialised context.
  void enableAbort();

  /// Copies the chain index to abort of another empty context (recognised by
  /// its isDebugEmpty trait); does nothing for other contexts.
  void followAbortBehaviour(const HeContext& other);

  /// Raises the abort flag when the check is armed and chainIndex is at or
  /// below the chain index to abort.
  void checkAbort(int chainIndex) const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_EMPTYCONTEXT_H_
