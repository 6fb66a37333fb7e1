#ifndef KESTROVA_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H_

#include <iosfwd>

#include "hebase/RunStats.h"
#include "hebase/impl/AbstractPlaintext.h"

namespace kestrova {

class TrackingContext;

/// Common base of the plaintexts of the simulated contexts: a chain index, a
/// device and operation counting in the run statistics of the
/// TrackingContext. Unlike a ciphertext, a plaintext's chain index may also
/// rise through setChainIndex.
class TrackingPlaintext : public AbstractPlaintext
{
public:
  explicit TrackingPlaintext(const TrackingContext& context);
  ~TrackingPlaintext() override;

  /// Writes the stored chain index as an int32 and counts "pSave". Returns 4.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the chain index (without validation) and counts "pLoad". Returns
  /// 4. Nothing changes when the read fails.
  std::streamoff load(std::istream& in) override;

  void toDevice(DeviceType type, int id) override;
  Device getCurrentDevice() const override;

  /// Without the trait supportsExplicitChainIndices does nothing. Otherwise
  /// the index must lie in [0, top].
  void setChainIndex(int chainIndex) override;

  /// The stored chain index, or -1 without supportsExplicitChainIndices.
  int getChainIndex() const override;

  int slotCount() const override;

  /// Counts one operation of the type at this object's chain index and
  /// device (while counting is on).
  void increaseOpCounter(RunStats::OperationType type) const;

  int getRawChainIndex() const { return chainIndex; }
  void setRawChainIndex(int ci) { chainIndex = ci; }

  const TrackingContext& getTrackingContext() const { return trackingContext; }

protected:
  TrackingPlaintext(const TrackingPlaintext& src);
  TrackingPlaintext& operator=(const TrackingPlaintext&) = delete;

  static int readSavedChainIndex(std::istream& in);
  void completeLoad(int loadedChainIndex);

  int chainIndex = -1;
  Device device;
  const TrackingContext& trackingContext;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H_
