#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H_

namespace kestrova {

class BootstrapConfig;

/// Set-up and cost of the bootstrapping of the SEAL CKKS backend.
///
/// This part holds the pure arithmetic on a bootstrap configuration that the
/// feasibility queries of the SEAL context need: how many chain indexes one
/// bootstrap consumes.
class SealBootstrapUtils
{
public:
  /// The range parameter R of the modular reduction: 72, whatever the slot
  /// count.
  static int computeR(int numSlots);

  /// The number of chain indexes one bootstrap consumes:
  /// ceil(log2(computeR(numSlots))) + 7, plus 1 when coef2slotViaFFT is set
  /// and plus 1 when slot2coefViaFFT is set (14, 15 or 16; 16 for the default
  /// configuration). No other field of the configuration matters.
  static int getExpectedBSCost(const BootstrapConfig& config, int numSlots);

  /// getExpectedBSCost of a default configuration with slot count -1 (16).
  static int getDefaultExpectedBSCost();
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H_
