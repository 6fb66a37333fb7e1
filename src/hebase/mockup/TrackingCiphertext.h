#ifndef KESTROVA_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_

#include <memory>

#include "hebase/RunStats.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/mockup/TrackingObject.h"

namespace kestrova {

class TrackingContext;

/// Common base of the ciphertexts of the simulated contexts. It holds a chain
/// index and a device (no slot values), counts operations in the run
/// statistics of its TrackingContext (save counts "cSave", load "cLoad"), and
/// offers the operand check that every simulated two-operand operation runs
/// first.
///
/// A new object has chain index -1 and a device of type 2 (neither CPU nor
/// GPU) until the encoder, a load, the tile layer or toDevice sets one.
///
/// It also keeps the number of polynomials that a real backend's ciphertext
/// would hold at this point: 2 for an encryption, a load or a bootstrapped
/// result, the sum of both operands' counts less one after a raw product
/// (3 for two fresh operands), the larger count after a sum or difference,
/// and 2 again after a relinearization. Relinearizing 2 polynomials does
/// nothing on the real backends, so a simulated ciphertext counts (or
/// records) a relinearization only where it holds more. The count is not
/// saved and is not reported through getSize (the trait supportsGetSize
/// stays false).
class TrackingCiphertext
    : public TrackingObject<AbstractCiphertext, RunStats::C_SAVE,
                            RunStats::C_LOAD>
{
public:
  explicit TrackingCiphertext(const TrackingContext& context);
  ~TrackingCiphertext() override;

  /// Without the trait supportsExplicitChainIndices does nothing. Otherwise
  /// the index must lie in [0, top] and not above the current one.
  void setChainIndex(int chainIndex) override;

  /// Counts one rotation by offset at this object's chain index and device.
  void increaseRotationCounter(int offset) const;

  /// The simulated contexts refuse by chain index, scale and device, never
  /// by the values: true where other has this ciphertext's.
  bool refusesAlike(const AbstractCiphertext& other) const override;

  /// Checks that other is on the same device and at a compatible chain index;
  /// may lower this ciphertext's chain index when the traits allow it.
  void validateAndMakeCompatible(const AbstractCiphertext& other);

  /// As above for a plaintext operand. Returns an empty pointer when other
  /// can be used as it is, or a new plaintext holding other re-encoded at this
  /// ciphertext's chain index, to be used in its place.
  std::shared_ptr<AbstractPlaintext> validateAndMakeCompatible(
      const AbstractPlaintext& other);

  /// The number of polynomials a real backend would hold here (see above).
  int getPolynomialCount() const { return polynomials; }

  /// Marks the ciphertext as holding 2 polynomials: what an encryption or a
  /// bootstrapping leaves (used by the simulated encoders and bootstrap
  /// evaluators).
  void setFreshPolynomialCount() { polynomials = FRESH_POLYNOMIALS; }

  /// The polynomials of a ciphertext of any backend: a simulated one's count,
  /// 2 for any other.
  static int polynomialCountOf(const AbstractCiphertext& c);

protected:
  TrackingCiphertext(const TrackingCiphertext& src);
  TrackingCiphertext& operator=(const TrackingCiphertext&) = delete;

  /// The Tracking object's completeLoad; a loaded ciphertext holds 2
  /// polynomials (the count is not saved).
  void completeLoad(int loadedChainIndex);

  /// Takes the count of a raw product of this ciphertext by other (squareRaw
  /// passes this ciphertext): the two counts added, less one.
  void countProductPolynomials(const AbstractCiphertext& other);

  /// Takes the count of a sum or difference with other: the larger one.
  void countSumPolynomials(const AbstractCiphertext& other);

  /// True when a relinearization has something to do: more than 2
  /// polynomials (a raw product, or a sum with one).
  bool needsRelinearization() const { return polynomials > FRESH_POLYNOMIALS; }

  /// Restores a count kept before an operation that failed.
  void setPolynomialCount(int count) { polynomials = count; }

  static constexpr int FRESH_POLYNOMIALS = 2;
  static constexpr int MAX_POLYNOMIALS = 1 << 16;

private:
  int polynomials = FRESH_POLYNOMIALS;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_
