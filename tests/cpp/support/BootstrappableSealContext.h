#ifndef KESTROVA_TESTS_SUPPORT_BOOTSTRAPPABLESEALCONTEXT_H_
#define KESTROVA_TESTS_SUPPORT_BOOTSTRAPPABLESEALCONTEXT_H_

#include "hebase/seal/SealCkksContext.h"

namespace kestrova {

/// A "SEAL_CKKS" context that declares CKKS bootstrapping, which the backend
/// itself does not (its bootstrap is imprecise and needs a sparse secret key).
class BootstrappableSealContext : public SealCkksContext
{
public:
  BootstrappableSealContext() { traits.supportsCKKSBootstrapping(true); }
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_BOOTSTRAPPABLESEALCONTEXT_H_
