/*
 * Holds what backend evaluators share: the context, a private copy of the options, refusing
 * defaults for the optional operations, and a pair of helpers for hybrid CPU and GPU use. A
 * backend calls moveToGpuIfHybrid before its work and hands the returned device to
 * switchBackFromGpuIfHybrid afterwards.
 */
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "math/MathUtils.h"

namespace kestrova {

// The context is bound by reference and must outlive the evaluator; the options are copied.
AbstractBootstrapEvaluator::AbstractBootstrapEvaluator(
    const HeContext& he,
    const BootstrapConfig& config)
    : he(he), config(config)
{
}

AbstractBootstrapEvaluator::~AbstractBootstrapEvaluator() = default;

void AbstractBootstrapEvaluator::bootstrapReal(CTile&, CTile&) const
{
  throw std::runtime_error("bootstrapReal not implemented");
}

void AbstractBootstrapEvaluator::bootstrapMockup(CTile&) const
{
  throw std::runtime_error("bootstrapMockup not implemented");
}

int AbstractBootstrapEvaluator::getMinChainIndexForBootstrapping() const
{
  return he.getMinChainIndexForBootstrapping();
}

Device AbstractBootstrapEvaluator::moveToGpuIfHybrid(CTile& c) const
{
  Device original = c.getCurrentDevice();
  if (original.first == DEVICE_CPU && he.getHybridDeviceUtilization()) {
    int numGpus = he.getNumDevicesOfType(DEVICE_GPU);
    // Hybrid utilisation implies at least one GPU.
    always_assert(numGpus > 0);
    // With a single GPU both bounds are 0.
    int gpuId = MathUtils::randInt(0, numGpus - 1);
    c.toDevice(DEVICE_GPU, gpuId);
  }
  return original;
}

void AbstractBootstrapEvaluator::switchBackFromGpuIfHybrid(CTile& c,
                                                           const Device& d) const
{
  // Only the device type is compared, so a tile that began on a GPU stays where it is.
  if (c.getCurrentDevice().first == d.first)
    return;
  always_assert(he.getHybridDeviceUtilization());
  c.toDevice(d.first, d.second);
}

} // namespace kestrova
