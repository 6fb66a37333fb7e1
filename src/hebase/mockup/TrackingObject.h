#ifndef KESTROVA_HEBASE_MOCKUP_TRACKINGOBJECT_H_
#define KESTROVA_HEBASE_MOCKUP_TRACKINGOBJECT_H_

#include <iosfwd>

#include "hebase/RunStats.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractPlaintext.h"

namespace kestrova {

class TrackingContext;

/// The state and behaviour that the simulated ciphertexts and plaintexts
/// share: a chain index, a device, and operation counting in the run
/// statistics of their TrackingContext. Base is AbstractCiphertext or
/// AbstractPlaintext; SaveOp and LoadOp are the operations that save and load
/// count ("cSave"/"cLoad" or "pSave"/"pLoad").
///
/// A new object has chain index -1 and a device of type 2 (neither CPU nor
/// GPU) until the encoder, a load, the tile layer or toDevice sets one.
template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
class TrackingObject : public Base
{
public:
  ~TrackingObject() override;

  /// Writes the stored chain index as an int32 and counts SaveOp. Returns 4.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the chain index (without validation) and counts LoadOp. Returns
  /// 4. Nothing changes when the read fails.
  std::streamoff load(std::istream& in) override;

  /// Sets the device; counts nothing.
  void toDevice(DeviceType type, int id) override;
  Device getCurrentDevice() const override;

  /// The stored chain index, or -1 without supportsExplicitChainIndices.
  int getChainIndex() const override;

  int slotCount() const override;

  /// Counts one operation of the type at this object's chain index and
  /// device (while counting is on).
  void increaseOpCounter(RunStats::OperationType type) const;

  /// The stored chain index, whatever the traits say.
  int getRawChainIndex() const { return chainIndex; }

  /// Stores a chain index without validation and without recording it (used
  /// by encoders and simulated bootstrapping).
  void setRawChainIndex(int ci) { chainIndex = ci; }

  const TrackingContext& getTrackingContext() const { return trackingContext; }

protected:
  explicit TrackingObject(const TrackingContext& context);
  TrackingObject(const TrackingObject& src);
  TrackingObject& operator=(const TrackingObject&) = delete;

  /// Reads the saved chain index without changing this object.
  static int readSavedChainIndex(std::istream& in);

  /// Stores a chain index read by load, places the object on the context's
  /// default device (the device is not saved) and counts LoadOp there. A
  /// chain index that is neither -1 (an object never encoded) nor, with the
  /// trait supportsExplicitChainIndices, in [0, top] is refused before
  /// anything changes. When the count is refused, the object keeps its
  /// chain index and device.
  void completeLoad(int loadedChainIndex);

  /// Checks the rest of a loaded simulated object before anything changes:
  /// the scale is finite and positive, the object holds at most one value a
  /// slot, and none only at chain index -1 (an object never encoded).
  /// std::runtime_error naming the kind ("ciphertext" or "plaintext").
  void validateLoadedValues(int loadedChainIndex, double scale,
                            std::size_t count, const char* kind) const;

  /// Does nothing without the trait supportsExplicitChainIndices. Otherwise
  /// checks that ci lies in [0, top] and, when currentChainIndex is not -1,
  /// not above it; then stores ci and records it in the context.
  void setValidatedChainIndex(int ci, int currentChainIndex);

  int chainIndex = -1;
  Device device;
  const TrackingContext& trackingContext;
};

extern template class TrackingObject<AbstractCiphertext, RunStats::C_SAVE,
                                     RunStats::C_LOAD>;
extern template class TrackingObject<AbstractPlaintext, RunStats::P_SAVE,
                                     RunStats::P_LOAD>;

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_TRACKINGOBJECT_H_
