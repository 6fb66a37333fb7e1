#ifndef KESTROVA_HEBASE_MOCKUP_MOCKUPCONTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_MOCKUPCONTEXT_H_

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hebase/mockup/TrackingContext.h"

namespace kestrova {

class AbstractCiphertext;

/// The clear-value simulator backend ("Mockup_Mockup"). Its ciphertexts and
/// plaintexts hold their slot values in the clear as complex long doubles and
/// every HE operation is carried out exactly on them. It is insecure by
/// construction: the only security level it accepts is 0.
///
/// Besides counting operations (TrackingContext) it can track, per chain
/// index, the largest absolute slot value held by any of its ciphertexts or
/// plaintexts, to compare with the maxima a real backend allows, and the
/// largest value that enters bootstrapping. The records are updated from many
/// threads at once inside named OpenMP critical sections; the tracking
/// switches and maxima are set between runs.
class MockupContext : public TrackingContext
{
public:
  MockupContext();
  ~MockupContext() override;

  void saveImpl(std::ostream& out,
                const PublicFunctions& publicFunctions) const override;

  /// The Tracking body, then the bootstrap evaluator; the loaded context has
  /// no secret key. A failed load leaves the context uninitialised.
  void loadImpl(std::istream& in) override;

  /// What init accepts: security level 0 (the only one a mockup context can
  /// have), a multiplication depth in [0,
  /// HeConfigRequirement::MAX_MULTIPLICATION_DEPTH] and precisions of -1 (not
  /// set) or [0, HeConfigRequirement::MAX_PRECISION] bits.
  void validateLoadedRequirement(const HeConfigRequirement& req) const override;

  /// Requires a feasible requirement (validateFeasible). A failed init leaves
  /// the context uninitialised.
  void init(const HeConfigRequirement& req) override;

protected:
  /// Security level 0, and a bootstrappable requirement carries a bootstrap
  /// configuration or the context supplies its chain indexes
  /// (getBootstrapChainIndexes): what init accepts.
  bool checkFeasibility(const HeConfigRequirement& req,
                        std::string* reason) const override;

public:
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
      const BootstrapConfig& config) const override;
  /// A new MockupMultiPartyUtils over this context as changeable (it makes
  /// init protocols).
  std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() override;
  /// A new MockupMultiPartyUtils over this context as const (it makes
  /// decrypt protocols and messages).
  std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() const override;
  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;
  void printSignature(std::ostream& out) const override;
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  void setModulusChain(
      std::shared_ptr<std::vector<uint64_t>> modulusChain) override;
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;

protected:
  void discardLoadedSecretKey() override;

public:
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  /// "Mockup_DEG<2*slots>_D<top chain index>".
  std::string getSignature() const override;
  std::vector<double> getMaxAllowedValues() const override;
  double getMaxAllowedBsValue() const override;
  std::shared_ptr<HeContext> clone() const override;
  double getAccurateScale(int chainIndex) const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  bool publicFunctionsSupported(
      const PublicFunctions& publicFunctions) const override;
  /// The Tracking imitation, then isMockup set to true.
  void imitateTraits(const HeTraits& traits) override;

  // ----- Value-range tracking -----

  /// Switches per-chain-index tracking on with the given maxima (one per
  /// chain index 0..top) and forgets the values seen.
  void setMaxAllowedValues(const std::vector<double>& maxValues);

  /// Largest absolute value seen per chain index; -1 where none was seen.
  const std::vector<double>& getMaxValuesSeen() const;

  /// The largest ratio of seen to allowed value over the chain indexes with
  /// a value seen; -1 when nothing was seen.
  double getHighestSeenToMaxRatio() const;

  void clearMaxValuesSeen();

  /// Switches tracking of values entering bootstrapping on.
  void setMaxAllowedBsValue(double value);

  double getHighestBsSeenToMaxRatio() const;

  /// Records values held at a chain index (while tracking is on). A chain
  /// index outside 0..top throws std::out_of_range and records nothing.
  void updateSeenValues(const std::vector<std::complex<long double>>& values,
                        int chainIndex) const;

  /// Records the values of a mockup ciphertext about to be bootstrapped
  /// (std::bad_cast for another backend's ciphertext).
  void updateBsSeenValues(const AbstractCiphertext& ciphertext) const;

  /// The largest complex modulus over the values, -1 for none; a modulus
  /// that is not a number is skipped.
  static long double maxModulus(
      const std::vector<std::complex<long double>>& values);

  bool isTrackingMaxValues() const { return trackingMaxValues; }
  bool isTrackingMaxBsValues() const { return trackingMaxBsValues; }

private:
  /// A bootstrappable requirement without a bootstrap configuration, for
  /// which the context supplies no chain indexes either.
  bool lacksBootstrapChainIndexes(const HeConfigRequirement& req) const;

  bool secretKeyPresent = false;
  std::vector<uint64_t> modulusChain;
  bool trackingMaxValues = false;
  std::vector<double> maxAllowedValues;
  mutable std::vector<double> maxValuesSeen;
  bool trackingMaxBsValues = false;
  double maxAllowedBsValue = -1;
  mutable double maxBsValueSeen = -1;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_MOCKUPCONTEXT_H_
