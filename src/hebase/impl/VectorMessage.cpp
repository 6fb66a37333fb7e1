/*
 * Holds a message as a plain vector of complex values, bounded by the context's slot count when it
 * is filled as a whole. Device moves change only a recorded label.
 */
#include "hebase/impl/VectorMessage.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

VectorMessage::VectorMessage(const HeContext& he)
    : AbstractMessage(he), he(he), currentDevice(DEVICE_CPU, 0)
{
}

VectorMessage::VectorMessage(const VectorMessage& src)
    : AbstractMessage(src.AbstractMessage::he),
      he(src.he),
      values(src.values),
      currentDevice(DEVICE_CPU, 0)
{
}

VectorMessage::~VectorMessage() = default;

void VectorMessage::set(const std::vector<std::complex<double>>& vals)
{
  // The condition is spelled out as the context's slot count check reads.
  const int slots = he.slotCount();
  // The sign is tested first: a slot count of -1 cast to size_t would be huge and let any length
  // pass.
  if (slots < 0 || vals.size() > static_cast<size_t>(slots))
    always_assert_fail(
        "vals.size() <= he.slotCount()", __FILE__, __LINE__, __func__);
  values = vals;
}

void VectorMessage::set(size_t index, std::complex<double> value)
{
  // Never grows the vector, which is empty after construction, so the other set must run first.
  values[index] = value;
}

std::vector<std::complex<double>> VectorMessage::getValues() const
{
  return values;
}

int VectorMessage::slotCount() const
{
  return static_cast<int>(values.size());
}

void VectorMessage::toDevice(DeviceType type, int id)
{
  currentDevice = Device(type, id);
}

Device VectorMessage::getCurrentDevice() const
{
  return currentDevice;
}

} // namespace kestrova
