#ifndef KESTROVA_TESTS_SUPPORT_CLEARTESTBOOTSTRAPEVALUATOR_H_
#define KESTROVA_TESTS_SUPPORT_CLEARTESTBOOTSTRAPEVALUATOR_H_

#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace kestrova {

class ClearTestContext;

/// Bootstraps a cleartext ciphertext by raising its chain index to the
/// context's chain index after bootstrapping; values are kept. Logs
/// "bootstrap".
class ClearTestBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  ClearTestBootstrapEvaluator(const ClearTestContext& he,
                              const BootstrapConfig& config);
  ~ClearTestBootstrapEvaluator() override;

  void bootstrap(CTile& c,
                 std::optional<BootstrapConfig> config) const override;
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_CLEARTESTBOOTSTRAPEVALUATOR_H_
