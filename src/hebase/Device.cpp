#include "hebase/Device.h"

namespace kestrova {

std::string Device::toString() const
{
  return std::string(first == DEVICE_CPU ? "CPU" : "GPU") + std::to_string(second);
}

} // namespace kestrova
