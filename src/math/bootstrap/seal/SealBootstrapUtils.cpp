#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova {

int SealBootstrapUtils::computeR(int numSlots)
{
  (void)numSlots;
  return 72;
}

int SealBootstrapUtils::getExpectedBSCost(const BootstrapConfig& config,
                                          int numSlots)
{
  // ceil(log2(R)) by integer arithmetic: the smallest b with 2^b >= R.
  int r = computeR(numSlots);
  int logR = 0;
  while ((1L << logR) < static_cast<long>(r))
    ++logR;
  int cost = logR + 7;
  if (config.coef2slotViaFFT)
    ++cost;
  if (config.slot2coefViaFFT)
    ++cost;
  return cost;
}

int SealBootstrapUtils::getDefaultExpectedBSCost()
{
  BootstrapConfig config;
  return getExpectedBSCost(config, -1);
}

} // namespace kestrova
