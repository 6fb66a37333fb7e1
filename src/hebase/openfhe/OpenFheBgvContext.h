#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHEBGVCONTEXT_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHEBGVCONTEXT_H_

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

  /// Refuses a bootstrappable requirement (std::invalid_argument "OpenFheBgvContext does not support
  /// bootstrapping") and parameters the engine cannot build (std::invalid_argument with the engine's
  /// reason: a plaintext modulus that does not pack, a ring or modulus beyond the security standard, ...)
  /// before anything is made.
  void init(const HeConfigRequirement& req) override;
  /// True exactly when init builds the context: not bootstrappable, and the engine can choose the primes
  /// of the ring, depth, plaintext modulus and security level.
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  int slotCount() const override;
  std::string getSchemeName() const override;
  bool publicFunctionsSupported(const PublicFunctions& functions) const override;
  void loadImpl(std::istream& in) override;
  void validateLoadedRequirement(const HeConfigRequirement& req) const override;

  /// Twice the ring dimension.
  uint32_t getCyclotomicOrder() const;
  /// The plaintext modulus t of the crypto context.
  uint64_t getPlaintextModulus() const;

protected:
  rlwe::fhe::CCParams expectedCryptoParams(const HeConfigRequirement& req) const override;

private:
  /// The crypto-context parameters init asks for.
  static rlwe::fhe::CCParams cryptoParamsFor(const HeConfigRequirement& req);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHEBGVCONTEXT_H_
