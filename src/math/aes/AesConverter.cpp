#include "math/aes/AesConverter.h"

namespace kestrova {

int AesConverter::getChainIndexAtAddRoundKey(int gap, int minBsCi)
{
  if (gap <= 4 || gap >= 14)
    return minBsCi + gap;
  if (gap == 8)
    return minBsCi + 8;
  if (gap == 12 || gap == 13)
    return minBsCi + 10;
  return minBsCi + 4;
}

} // namespace kestrova
