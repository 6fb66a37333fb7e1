#ifndef KESTROVA_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H_

#include "hebase/RunStats.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/mockup/TrackingObject.h"

namespace kestrova {

class TrackingContext;

/// Common base of the plaintexts of the simulated contexts: a chain index, a
/// device and operation counting in the run statistics of the
/// TrackingContext (save counts "pSave", load "pLoad"). Unlike a ciphertext,
/// a plaintext's chain index may also rise through setChainIndex.
class TrackingPlaintext
    : public TrackingObject<AbstractPlaintext, RunStats::P_SAVE,
                            RunStats::P_LOAD>
{
public:
  explicit TrackingPlaintext(const TrackingContext& context);
  ~TrackingPlaintext() override;

  /// Without the trait supportsExplicitChainIndices does nothing. Otherwise
  /// the index must lie in [0, top].
  void setChainIndex(int chainIndex) override;

protected:
  TrackingPlaintext(const TrackingPlaintext& src);
  TrackingPlaintext& operator=(const TrackingPlaintext&) = delete;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H_
