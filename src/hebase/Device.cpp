/*
 * Range-checks device ids before they are narrowed to 32 bits, and renders a device as text.
 */
#include "hebase/Device.h"

#include <stdexcept>

namespace kestrova {

int32_t Device::checkId(long long deviceId, const std::string& where)
{
  // Compared as long long: 4294967296 is refused here, whereas narrowed first it would become 0
  // and pass.
  if (deviceId < 0 || deviceId >= MAX_DEVICES_OF_A_TYPE)
    throw std::invalid_argument(where + ": the device id " + std::to_string(deviceId) +
                                " is out of range (expected 0 to " +
                                std::to_string(MAX_DEVICES_OF_A_TYPE - 1) + ")");
  return static_cast<int32_t>(deviceId);
}

std::string Device::toString() const
{
  return std::string(first == DEVICE_CPU ? "CPU" : "GPU") + std::to_string(second);
}

} // namespace kestrova
