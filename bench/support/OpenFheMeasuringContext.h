#ifndef KESTROVA_BENCH_SUPPORT_OPENFHEMEASURINGCONTEXT_H_
#define KESTROVA_BENCH_SUPPORT_OPENFHEMEASURINGCONTEXT_H_

#include "hebase/HeConfigRequirement.h"
#include "hebase/openfhe/OpenFheCkksContext.h"

namespace kestrova {

/// An "OpenFHE_CKKS" context that initialises bootstrappable requirements whose bootstrap keeps fewer than
/// bootstrapMinPrecisionBits: the benchmarks measure those too (the precision table needs the cells the
/// rule refuses; the speed figures keep their 128-bit, 32768-slot, fraction-40 requirement).
class OpenFheMeasuringContext : public OpenFheCkksContext
{
public:
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override
  {
    return isConfigRequirementFeasibleBeforePrecision(req);
  }
};

} // namespace kestrova

#endif // KESTROVA_BENCH_SUPPORT_OPENFHEMEASURINGCONTEXT_H_
