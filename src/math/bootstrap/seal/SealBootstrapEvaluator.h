#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace kestrova {

class CTile;
class Encoder;
class SealBootstrapUtils;

/// CKKS bootstrapping of ciphertext tiles of the "SEAL_CKKS" context, as a
/// staged pipeline: lower the tile to chain index 0, raise its modulus back
/// to the encoding chain index (coefficients lifted centred from q0), move the
/// coefficients into the slots, reduce every slot modulo q0 by a sine
/// approximation, and move the slots back into the coefficients.
///
/// Precision is modest: about 6 to 8 bits, and only with a sparse secret
/// key (see SealCkksContext::setSecretKeyHammingWeight). Precise
/// bootstrapping comes from other backends (Lattigo).
///
/// Input range: every slot value (its real part, and with supportComplexData
/// its imaginary part too) must lie in [-1, 1] (INPUT_RANGE), the values
/// being those the tile decodes to at its scale. The modular reduction is a
/// sine approximation that is linear only near 0: beyond the range the
/// precision above is lost, and far beyond it (about q0 / (2 * scale at
/// chain index 0)) a value wraps around. A real ciphertext gives no sign of
/// this; on the simulated contexts that know the values (a mockup
/// ciphertext, or the mockup side of a debug context) bootstrap and
/// bootstrapMockup refuse such an input before anything changes
/// (std::invalid_argument "Cannot bootstrap: slot <i> holds <v> (real part),
/// outside the range [-1, 1] this bootstrap handles").
///
/// The context must declare supportsCKKSBootstrapping, which "SEAL_CKKS"
/// itself does not; only the default BootstrapRange is supported. The
/// constructor builds, or loads from the matrix cache, every matrix and FFT
/// layer; afterwards the evaluator is read-only and may serve several
/// threads.
///
/// Verbose bootstrapping prints stage lines and timings; it decrypts and
/// prints intermediate values (and checks the range of the reduction's
/// input) only when the context holds the secret key. The debug switches
/// modViaMockSin and modViaMockMod replace the homomorphic reduction by one
/// in the clear: they decrypt, so they need the secret key.
class SealBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// The largest magnitude of a slot value's part that bootstrapping
  /// handles (see the class comment).
  static constexpr double INPUT_RANGE = 1.0;

  /// Fails with the trait assertion, then std::invalid_argument "Seal
  /// supports only default BootstrapRange", then (real data) "!coef2slotViaFFT
  /// & slot2coefViaFFT not supported together", all before any matrix is
  /// built; then with the utilities' failures. With supportComplexData the
  /// copy clears coef2slotViaFFT. A targetChainIndex of -1 resolves to the
  /// top chain index minus the bootstrapping cost.
  SealBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);
  ~SealBootstrapEvaluator() override;

  /// Bootstraps c in place. Of an override only duplicateRealInput,
  /// supportComplexData and verbose take effect. duplicateRealInput is not
  /// supported (std::runtime_error "Bootstrapping of duplicated real input is
  /// not supported", tile unchanged); supportComplexData in an override on an
  /// evaluator built without it is refused (std::invalid_argument "This
  /// bootstrap evaluator was built without supportComplexData"). An
  /// evaluator built with supportComplexData always takes the complex path.
  void bootstrap(CTile& c,
                 std::optional<BootstrapConfig> config) const override;

  /// The stages from coefficient-to-slot on, without the drop to chain index
  /// 0 and the modulus raise: c must be at the encoding chain index and
  /// carry the accurate scale of chain index 0.
  void bootstrapMockup(CTile& c) const override;

  const SealBootstrapUtils& getUtils() const { return *utils; }

  // ----- Stages -----

  void dropChainIndexTo0(CTile& c) const;
  void remod(CTile& c) const;
  std::pair<CTile, CTile> coef2slot(CTile& c) const;
  void mod(CTile& c) const;
  void modComplex(CTile& r, CTile& i) const;
  void slot2coef(CTile& c) const;
  void slot2coefComplex(CTile& r, CTile& i) const;
  /// Debug: in the clear, real part x -> 2 sin(pi x R), re-encrypted at the
  /// decoding chain index.
  void modByMockSin(CTile& c) const;
  /// Debug: in the clear, real part x -> y 2 pi with y = R x reduced modulo
  /// 2 into (-1, 1], re-encrypted at the decoding chain index.
  void modByMockMod(CTile& c) const;
  void internalBootstrapReal(CTile& c) const;
  void internalBootstrapComplex(CTile& c) const;
  void bootstrapDuplicateReals(CTile& c) const;

private:
  /// Refuses a tile whose known slot values (see the class comment) leave
  /// [-INPUT_RANGE, INPUT_RANGE]; the imaginary parts count with complexData.
  void checkInputRange(const CTile& c, bool complexData) const;
  /// The first three stages: drop to chain index 0, raise, coefficient to
  /// slot.
  std::pair<CTile, CTile> raiseToSlots(CTile& c) const;
  /// Whether verbose output may decrypt (verbose and the secret key held).
  bool mayDecrypt() const;
  /// Decrypts, transforms the real parts and re-encrypts at the decoding
  /// chain index (the debug reductions).
  template <typename F>
  void modInClear(CTile& c, F f) const;

  std::unique_ptr<SealBootstrapUtils> utils;
  std::unique_ptr<Encoder> encoder;
  int32_t numSlots = 0;
  uint64_t firstMod = 0;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H_
