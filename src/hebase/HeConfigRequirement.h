#ifndef KESTROVA_HEBASE_HECONFIGREQUIREMENT_H_
#define KESTROVA_HEBASE_HECONFIGREQUIREMENT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "hebase/Device.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PublicFunctions.h"
#include "hebase/utils/SaveableBasic.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova {

class JsonWrapper;

/// What an HE context must provide when it is initialised: slots,
/// multiplication depth, precision, security level, bootstrapping, default
/// device, optional bootstrapping and multi-party configurations, and the
/// public functions its keys must support.
///
/// A plain value: copyable, all fields public. The value -1 in numSlots,
/// multiplicationDepth, fractionalPartPrecision and integerPartPrecision means
/// "not set". Not synchronised: concurrent readers are safe while nobody
/// writes.
class HeConfigRequirement : public SaveableBasic
{
public:
  /// The largest number of slots a context accepts, when it is initialised
  /// and when it is loaded: far above the slot count of any backend (CKKS
  /// rings of degree 2^17 give 2^16 slots), and low enough that the simulated
  /// backends, which hold every slot value in memory, can allocate a tile and
  /// the per-slot rotation tables.
  static constexpr int32_t MAX_NUM_SLOTS = 1 << 24;
  /// The largest multiplication depth a context accepts when it is
  /// initialised: far above the chain of any backend (CKKS chains hold about
  /// 60 primes at most, the simulated contexts a hundred levels more than the
  /// context they imitate).
  static constexpr int32_t MAX_MULTIPLICATION_DEPTH = 10000;
  /// The largest fractional or integer part precision, in bits, a context
  /// accepts when it is initialised: far above any real one (a CKKS prime has
  /// at most 60 bits). With the depth bound it keeps every sum and product of
  /// the requirement's fields that the backends compute within an int.
  static constexpr int32_t MAX_PRECISION = 1000;

  /// Required number of slots per ciphertext.
  int32_t numSlots = -1;
  /// Required multiplication depth.
  int32_t multiplicationDepth = -1;
  /// Required precision of the fractional part, in bits.
  int32_t fractionalPartPrecision = -1;
  /// Required precision of the integer part, in bits.
  int32_t integerPartPrecision = -1;
  /// Plaintext modulus for schemes with modular arithmetic. Not saved, not in
  /// the JSON form, not compared, not printed.
  int32_t plaintextModulus = -1;
  /// Required security level; 0 means insecure.
  int32_t securityLevel = 128;
  /// Ciphertexts must be bootstrappable.
  bool bootstrappable = false;
  /// Tile operations bootstrap automatically (only with bootstrappable).
  bool automaticBootstrapping = false;
  /// The default device that context initialisation sets.
  Device defaultDevice;
  /// The hybrid device-utilisation policy (only with DEVICE_CPU).
  bool hybridDeviceUtilization = false;
  /// Bootstrapping configuration; absent means the context's default.
  std::optional<BootstrapConfig> bootstrapConfig;
  /// Present only for multi-party contexts.
  std::optional<MultiPartyConfig> multiPartyConfig;
  /// The functionalities that the public keys support.
  PublicFunctions publicFunctions;

  /// Every field at its default.
  HeConfigRequirement();

  /// The five fields from the arguments, every other field at its default.
  /// Asserts securityLevel >= 128 (use insecure() for level 0).
  HeConfigRequirement(int numSlots,
                      int multiplicationDepth,
                      int fractionalPartPrecision,
                      int integerPartPrecision,
                      int securityLevel);

  HeConfigRequirement(const HeConfigRequirement&);
  HeConfigRequirement& operator=(const HeConfigRequirement&);
  ~HeConfigRequirement() override;

  /// A requirement of security level 0 (insecure), for tests and examples.
  static HeConfigRequirement insecure(int numSlots,
                                      int multiplicationDepth,
                                      int fractionalPartPrecision,
                                      int integerPartPrecision);

  /// Asserts that securityLevel, numSlots, multiplicationDepth,
  /// fractionalPartPrecision and integerPartPrecision are set (not -1).
  void assertComplete() const;

  /// Refuses, with std::invalid_argument naming the value, a requirement that
  /// no context can hold: a number of slots outside 1 to MAX_NUM_SLOTS, a
  /// multiplication depth outside 0 to MAX_MULTIPLICATION_DEPTH, or a
  /// fractional or integer part precision that is neither -1 (not set) nor
  /// 0 to MAX_PRECISION, or a multi-party configuration of more key owners
  /// than its load reads (MultiPartyConfig::validate). HeContext::init
  /// applies it before anything is stored or allocated, every backend's init
  /// before its own feasibility test, and HeContext::isConfigRequirementFeasible
  /// before the backend's rules, so every backend refuses such a requirement
  /// the same way, in its feasibility test as in init, and computes on
  /// validated fields only.
  void validate() const;

  /// Whether validate accepts this requirement. When it does not and reason
  /// is not null, *reason is the text validate would throw; no text is made
  /// otherwise (the feasibility tests ask this many times).
  bool isValid(std::string* reason = nullptr) const;

  /// Writes the binary form (without header); returns the bytes written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the binary form; plaintextModulus keeps its value. On failure this
  /// requirement is left unchanged. Returns the bytes read.
  std::streamoff load(std::istream& in) override;

  /// Writes the JSON form: the scalar keys and the two "exists" flags under
  /// prefix, the nested records under "bootstrap_config.",
  /// "multi_party_config." and "public_functions." at the document root.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads the JSON form written by toJson; plaintextModulus, defaultDevice
  /// and hybridDeviceUtilization keep their values. On failure this
  /// requirement is left unchanged.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// Compares every saved field except the device fields (plaintextModulus,
  /// defaultDevice and hybridDeviceUtilization take no part).
  bool operator==(const HeConfigRequirement& other) const;
  bool operator!=(const HeConfigRequirement& other) const;

  /// Estimated number of rotation keys the public functions ask for.
  int getNumRotationKeys() const;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_HECONFIGREQUIREMENT_H_
