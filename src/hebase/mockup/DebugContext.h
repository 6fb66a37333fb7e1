#ifndef KESTROVA_HEBASE_MOCKUP_DEBUGCONTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_DEBUGCONTEXT_H_

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/HeContext.h"

namespace kestrova {

/// A context that runs two other contexts side by side and compares them.
///
/// Every ciphertext, plaintext and encoder that it makes holds one object of
/// each context (DebugCiphertext, DebugPlaintext, DebugEncoder). Every
/// operation runs on both, and after each ciphertext operation both results
/// are decrypted and compared slot by slot against the difference threshold.
/// The first context is the one the debug context answers for: its traits,
/// slot count, chain, scales and limits are reported as the debug context's
/// own; the second only takes part in the operations.
///
/// The two contexts are not owned: the caller keeps them alive for the life
/// of the debug context and of everything made from it. The debug context
/// adds no locking of its own.
class DebugContext : public HeContext
{
  HeContext& first;
  HeContext& second;
  double threshold;
  bool verbose;

public:
  /// Builds a debug context over h1 (the reported side) and h2. Both must be
  /// initialised or both uninitialised. When both are initialised, the debug
  /// context is initialised at once with h1's configuration requirement.
  /// A negative threshold switches the comparison off.
  DebugContext(HeContext& h1, HeContext& h2, double threshold, bool verbose);

  ~DebugContext() override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  void saveImpl(std::ostream& out,
                const PublicFunctions& publicFunctions) const override;

  void loadImpl(std::istream& in) override;

  /// Initialises the debug context and then both contexts with the same
  /// requirement. Both contexts must be uninitialised, and the requirement
  /// feasible (validateFeasible) before either is initialised.
  void init(const HeConfigRequirement& req) override;

protected:
  /// Feasible when both contexts take the requirement; the reason names the
  /// context that refuses it and its own reason.
  bool checkFeasibility(const HeConfigRequirement& req,
                        std::string* reason) const override;

public:

  int getBestFeasibleFractionalPartPrecision(
      const HeConfigRequirement& req) const override;

  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;

  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;

  std::shared_ptr<AbstractEncoder> getEncoder() const override;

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

  void setDefaultDevice(DeviceType type,
                        int deviceId = 0,
                        bool hybridUtilization = false) override;

  double getDefaultScale() const override;

  void setDefaultScale(double scale) override;

  /// "DEBUG:" + first library name + ":" + second library name.
  std::string getLibraryName() const override;

  /// "DEBUG:" + first scheme name + ":" + second scheme name.
  std::string getSchemeName() const override;

  /// "DEBUG_" + the first context's signature.
  std::string getSignature() const override;

  std::vector<double> getMaxAllowedValues() const override;

  double getMaxAllowedValueByRange(int higherChainIndex,
                                   int lowerChainIndex) const override;

  double getMaxAllowedValue(int chainIndex) const override;

  double getMaxAllowedBsValue() const override;

  double getAccurateScale(int chainIndex) const override;

  int getMinChainIndexForBootstrapping() const override;

  int getChainIndexAfterBootstrapping() const override;

  BootstrapConfig getBootstrapChainIndexes(
      const HeConfigRequirement& req) const override;

  int getMinSupportedNumSlots() const override;

  int getMaxSupportedNumSlots() const override;

  bool publicFunctionsSupported(
      const PublicFunctions& publicFunctions) const override;

  /// The context whose answers this context reports.
  HeContext& getFirstContext() const { return first; }

  /// The context compared against the first.
  HeContext& getSecondContext() const { return second; }

  /// Largest allowed absolute difference per slot; negative switches the
  /// comparison off.
  double getDifferenceThreshold() const { return threshold; }

  /// Changes the threshold; it applies from the next operation on.
  void setDifferenceThreshold(double value) { threshold = value; }

  /// Whether every comparison prints statistics of both sides.
  bool isVerbose() const { return verbose; }
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_DEBUGCONTEXT_H_
