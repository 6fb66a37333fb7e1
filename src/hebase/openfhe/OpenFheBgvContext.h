#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHEBGVCONTEXT_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHEBGVCONTEXT_H_

#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "hebase/openfhe/OpenFheContext.h"

namespace kestrova {

/// The BGV context of the "OpenFHE" backend: exact arithmetic modulo the requirement's plaintext modulus
/// t on integers packed into two rows of numSlots slots (rotations act within each row). t must be a
/// prime congruent to 1 mod 2 ringDim (init refuses it otherwise, before any key is made). Flexible
/// automatic scaling: a product is switched down (t-corrected) before the next product. Not registered:
/// construct it directly, and read a saved one with the load of a directly constructed instance.
class OpenFheBgvContext : public OpenFheContext
{
public:
  OpenFheBgvContext();
  ~OpenFheBgvContext() override;

  /// Refuses, before anything is made, what the feasibility test refuses, with std::invalid_argument and
  /// its reason (getInfeasibilityReason): "OpenFheBgvContext does not support bootstrapping", or the
  /// engine's reason for parameters it cannot build (a plaintext modulus that does not pack, a ring or
  /// modulus beyond the security standard, ...).
  void init(const HeConfigRequirement& req) override;
  int slotCount() const override;
  std::string getSchemeName() const override;
  bool publicFunctionsSupported(const PublicFunctions& functions) const override;
  void loadImpl(std::istream& in) override;
  void validateLoadedRequirement(const HeConfigRequirement& req) const override;

  /// Twice the ring dimension.
  uint32_t getCyclotomicOrder() const;
  /// The plaintext modulus t of the crypto context.
  uint64_t getPlaintextModulus() const;

  /// A BGV ciphertext or plaintext (what) holds integers modulo t, which do not depend on its scale, and the
  /// scale stays as it is (1): setting that one changes nothing; any other is refused with std::runtime_error
  /// naming operation, followed by remedy (what multiplies the values instead).
  static void checkScaleUnchanged(const char* operation, const char* what, double current, double scale,
                                  const char* remedy);

  /// The one road from a double into the plaintext ring of modulus t: a whole number, whatever its magnitude
  /// (a finite double is a whole number or a fraction, and its remainder modulo t is exact), gives its residue
  /// centred in (-t/2, t/2]; a fraction, nan or an infinity has no value modulo t and is refused with
  /// std::invalid_argument "<operation> - BGV computes on integers modulo the plaintext modulus: the <what>
  /// <value> is not a whole number ...", followed by " (slot <slot>)" for a slot of 0 or more and by what it
  /// takes. Every value, constant and factor that reaches a BGV ciphertext or plaintext as a double passes
  /// through it (an int reaches them as a 64-bit integer, which the engine reduces exactly).
  static int64_t wholeResidue(double value, uint64_t t, const std::string& operation, const char* what,
                              int64_t slot = -1)
  {
    // Most values are whole numbers an int64 holds: inline, one integer remainder at most.
    if (std::fabs(value) < 0x1p62) {
      const auto v = static_cast<int64_t>(value);
      const auto tt = static_cast<int64_t>(t);
      if (static_cast<double>(v) == value) {
        if (v > -((tt + 1) / 2) && v <= tt / 2) // centred already: (-t/2, t/2]
          return v;
        int64_t r = v % tt;
        if (r < 0)
          r += tt;
        return r > tt / 2 ? r - tt : r;
      }
    }
    return wholeResidueBeyondInt64(value, t, operation, what, slot);
  }

  /// The text of wholeResidue's refusal, for a number written as value (a fraction, nan, an infinity, or a
  /// number with an imaginary part), from operation (no "<operation> - " when it is empty), at a slot (or
  /// another place, such as an element of an array; none below 0): the one wording of every refusal of a
  /// number that has no value modulo t, wherever it is found.
  static std::string notWholeText(const std::string& operation, const char* what, const std::string& value,
                                  int64_t slot, uint64_t t, const char* place = "slot");

protected:
  /// Not bootstrappable, and the engine can choose the primes of the ring, depth, plaintext modulus and
  /// security level: what it accepts, init builds.
  bool checkFeasibility(const HeConfigRequirement& req, std::string* reason) const override;
  rlwe::fhe::CCParams expectedCryptoParams(const HeConfigRequirement& req) const override;

private:
  /// wholeResidue of a value that is not a whole number an int64 holds.
  static int64_t wholeResidueBeyondInt64(double value, uint64_t t, const std::string& operation, const char* what,
                                         int64_t slot);
  /// The crypto-context parameters init asks for.
  static rlwe::fhe::CCParams cryptoParamsFor(const HeConfigRequirement& req);
  /// For a requirement the engine refuses: the fewest slots above its own, up to getMaxSupportedNumSlots,
  /// whose ring the engine builds with its depth, plaintext modulus and security level, as a sentence that
  /// follows the engine's reason; empty when none does.
  std::string slotsThatWouldDo(const HeConfigRequirement& req) const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHEBGVCONTEXT_H_
