#include "math/RandUtils.h"

#include <stdexcept>

namespace kestrova {

RandUtils::RandUtils(int seed) : gen(static_cast<std::mt19937::result_type>(seed)) {}

int RandUtils::randInt(int low, int high)
{
  if (low > high)
    throw std::invalid_argument("randInt: empty range");
  std::uniform_int_distribution<int> dist(low, high);
  std::lock_guard<std::mutex> lock(mtx);
  return dist(gen);
}

} // namespace kestrova
