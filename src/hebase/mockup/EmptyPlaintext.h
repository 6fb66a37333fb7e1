#ifndef KESTROVA_HEBASE_MOCKUP_EMPTYPLAINTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_EMPTYPLAINTEXT_H_

#include <memory>

#include "hebase/mockup/TrackingPlaintext.h"

namespace kestrova {

class EmptyContext;

/// The plaintext of an EmptyContext: a chain index and a device, no slot
/// values. Its scale is always 1.0. Saved form: the int32 chain index.
class EmptyPlaintext : public TrackingPlaintext
{
  const EmptyContext& emptyContext;

public:
  explicit EmptyPlaintext(const EmptyContext& context);
  ~EmptyPlaintext() override;

  /// A copy; nothing is counted.
  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// No effect; nothing is counted.
  void add(const AbstractPlaintext& other) override;

  using AbstractPlaintext::setChainIndex;
  /// Sets the chain index (Tracking validation), then runs the context's
  /// abort check.
  void setChainIndex(int chainIndex) override;

  /// Ignored: the scale is always 1.0.
  void setScale(double scale) override;
  double getScale() const override;

  /// No effect; nothing is counted.
  void rotate(int n) override;

protected:
  EmptyPlaintext(const EmptyPlaintext& src);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_EMPTYPLAINTEXT_H_
