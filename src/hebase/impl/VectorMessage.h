#ifndef KESTROVA_HEBASE_IMPL_VECTORMESSAGE_H_
#define KESTROVA_HEBASE_IMPL_VECTORMESSAGE_H_

#include "hebase/impl/AbstractMessage.h"

namespace kestrova {

/// The message implementation over a plain vector of complex values. This is
/// the one message class that contexts create and encoders accept.
class VectorMessage : public AbstractMessage
{
  /// A second reference to the context, used for the slot-count check.
  const HeContext& he;
  std::vector<std::complex<double>> values;
  Device currentDevice;

public:
  explicit VectorMessage(const HeContext& he);

  /// Copies the context references and the values; the copy is on DEVICE_CPU 0.
  VectorMessage(const VectorMessage& src);

  VectorMessage& operator=(const VectorMessage&) = delete;

  ~VectorMessage() override;

  /// Replaces the values by a copy of vals (of the same length). Fails an
  /// internal assertion when vals holds more values than the context has
  /// slots.
  void set(const std::vector<std::complex<double>>& vals) override;

  /// Stores value at index; the caller keeps index below slotCount().
  void set(size_t index, std::complex<double> value) override;

  std::vector<std::complex<double>> getValues() const override;

  /// The number of values held (not the context's slot count).
  int slotCount() const override;

  /// Records the device; the values stay in memory as they are.
  void toDevice(DeviceType type, int id) override;

  Device getCurrentDevice() const override;

  /// Read-only access to the values without a copy.
  const std::vector<std::complex<double>>& getValuesRef() const
  {
    return values;
  }
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_IMPL_VECTORMESSAGE_H_
