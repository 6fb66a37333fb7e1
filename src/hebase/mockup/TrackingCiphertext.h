#ifndef KESTROVA_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_

#include <iosfwd>
#include <memory>

#include "hebase/RunStats.h"
#include "hebase/impl/AbstractCiphertext.h"

namespace kestrova {

class TrackingContext;

/// Common base of the ciphertexts of the simulated contexts. It holds a chain
/// index and a device (no slot values), counts operations in the run
/// statistics of its TrackingContext, and offers the operand check that every
/// simulated two-operand operation runs first.
///
/// A new object has chain index -1 and a device of type 2 (neither CPU nor
/// GPU) until the encoder, the tile layer or toDevice sets one.
class TrackingCiphertext : public AbstractCiphertext
{
public:
  explicit TrackingCiphertext(const TrackingContext& context);
  ~TrackingCiphertext() override;

  /// Writes the stored chain index as an int32 and counts "cSave". Returns 4.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the chain index (without validation) and counts "cLoad". Returns
  /// 4. Nothing changes when the read fails.
  std::streamoff load(std::istream& in) override;

  /// Sets the device; counts nothing.
  void toDevice(DeviceType type, int id) override;
  Device getCurrentDevice() const override;

  /// Without the trait supportsExplicitChainIndices does nothing. Otherwise
  /// the index must lie in [0, top] and not above the current one.
  void setChainIndex(int chainIndex) override;

  /// The stored chain index, or -1 without supportsExplicitChainIndices.
  int getChainIndex() const override;

  int slotCount() const override;

  /// Counts one operation of the type at this object's chain index and
  /// device (while counting is on).
  void increaseOpCounter(RunStats::OperationType type) const;

  /// Counts one rotation by offset at this object's chain index and device.
  void increaseRotationCounter(int offset) const;

  /// Checks that other is on the same device and at a compatible chain index;
  /// may lower this ciphertext's chain index when the traits allow it.
  void validateAndMakeCompatible(const AbstractCiphertext& other);

  /// As above for a plaintext operand. Returns an empty pointer when other
  /// can be used as it is, or a new plaintext holding other re-encoded at this
  /// ciphertext's chain index, to be used in its place.
  std::shared_ptr<AbstractPlaintext> validateAndMakeCompatible(
      const AbstractPlaintext& other);

  /// The stored chain index, whatever the traits say.
  int getRawChainIndex() const { return chainIndex; }

  /// Stores a chain index without validation and without recording it (used
  /// by encoders and simulated bootstrapping).
  void setRawChainIndex(int ci) { chainIndex = ci; }

  const TrackingContext& getTrackingContext() const { return trackingContext; }

protected:
  TrackingCiphertext(const TrackingCiphertext& src);
  TrackingCiphertext& operator=(const TrackingCiphertext&) = delete;

  /// Reads the saved chain index without changing this object.
  static int readSavedChainIndex(std::istream& in);

  /// Stores a chain index read by load and counts "cLoad". When the count is
  /// refused, the previous chain index is restored before the error passes.
  void completeLoad(int loadedChainIndex);

  int chainIndex = -1;
  Device device;
  const TrackingContext& trackingContext;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_
