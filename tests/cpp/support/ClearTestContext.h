#ifndef KESTROVA_TESTS_SUPPORT_CLEARTESTCONTEXT_H_
#define KESTROVA_TESTS_SUPPORT_CLEARTESTCONTEXT_H_

#include <memory>
#include <string>
#include <vector>

#include "hebase/HeContext.h"

namespace kestrova {

/// Settings of a cleartext test context.
struct ClearTestOptions
{
  int slots = 8;
  int topChainIndex = 5;
  /// Traits of the backend.
  bool explicitChainIndices = true;
  bool complexNumbers = true;
  bool matchReduce = false;        // automaticallyMatchChainIndicesReduce
  bool matchIncreasePTile = false; // automaticallyMatchChainIndicesIncreasePTile
  bool scaleReporting = false;
  bool gpu = false;
  bool mockup = false;
  /// Whether the context holds a secret key (decryption fails without one).
  bool secretKey = true;
  /// When false, the ciphertext, plaintext and encoder implement only the
  /// pure virtual operations of their interfaces, so every default of the
  /// interfaces is in use. When true they also override: transparency
  /// reporting, devices, the encoder's scale setters, a native
  /// multiplyScalar(long), and the plaintext's add, multiplyPlain, rotate
  /// and isAllZeroes.
  bool extended = false;
  /// The scale at which the encoder encodes.
  double defaultScale = 16.0;
  /// Non-raw multiplications lower the chain index by one.
  bool consumeLevelOnMultiply = true;
  /// Bootstrapping.
  bool bootstrappable = false;
  bool automaticBootstrapping = false;
  int minChainIndexForBootstrapping = 1;
  int chainIndexAfterBootstrapping = 4;
  /// Initialise as a multi-party context (key owners 1, 2 and 4).
  bool multiParty = false;
  /// The context's default device.
  DeviceType defaultDeviceType = DEVICE_CPU;
  int defaultDeviceId = 0;
};

/// A backend that holds complex slot values in the clear, for testing the
/// backend-independent layers. Every backend operation is appended to a log
/// that tests inspect. Binary operations insist on equal chain indexes
/// (unless the traits say the backend matches them), chain indexes can only
/// be lowered (bootstrapping excepted), and decryption needs a secret key.
/// Not thread-safe.
class ClearTestContext : public HeContext
{
  ClearTestOptions opts;

public:
  mutable std::vector<std::string> log;

  explicit ClearTestContext(const ClearTestOptions& opts = ClearTestOptions());
  ~ClearTestContext() override;

  /// A context initialised with the options' slot count and bootstrapping
  /// settings.
  static std::shared_ptr<ClearTestContext> create(
      const ClearTestOptions& opts = ClearTestOptions());

  void init(const HeConfigRequirement& req) override;

  bool isConfigRequirementFeasible(
      const HeConfigRequirement& req) const override;
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  bool publicFunctionsSupported(
      const PublicFunctions& publicFunctions) const override;

  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  BootstrapConfig getBootstrapChainIndexes(
      const HeConfigRequirement& req) const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
      const BootstrapConfig& config) const override;
  double getAccurateScale(int chainIndex) const override;
  int getNumDevicesOfType(DeviceType type) const override;

  const ClearTestOptions& getOptions() const { return opts; }

  /// Changes one boolean trait (by its key).
  void setTrait(const std::string& key, bool value);

  /// Appends to the log.
  void record(const std::string& entry) const { log.push_back(entry); }

  /// Number of log entries that start with prefix.
  int count(const std::string& prefix) const;

  void clearLog() const { log.clear(); }
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_CLEARTESTCONTEXT_H_
