#include "ai/ModelIoEncoder.h"

#include <stdexcept>
#include <string>

namespace kestrova {

void ModelIoEncoder::validateNumInputs(int given, int required)
{
  if (given != required)
    throw std::runtime_error("The model requires " + std::to_string(required) +
                             " input(s), " + std::to_string(given) +
                             " input(s) given");
}

} // namespace kestrova
