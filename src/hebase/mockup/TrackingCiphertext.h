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

protected:
  TrackingCiphertext(const TrackingCiphertext& src);
  TrackingCiphertext& operator=(const TrackingCiphertext&) = delete;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_
