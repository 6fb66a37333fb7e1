#ifndef KESTROVA_HEBASE_MOCKUP_DEBUGPLAINTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_DEBUGPLAINTEXT_H_

#include <memory>
#include <string>

#include "hebase/impl/AbstractPlaintext.h"

namespace kestrova {

class DebugContext;

/// The plaintext of a DebugContext: one plaintext of each of its two
/// contexts. Changes reach both sides; queries are answered by the first.
/// The saved form is the first side's record followed by the second's.
class DebugPlaintext : public AbstractPlaintext
{
  const DebugContext& debugContext;
  std::shared_ptr<AbstractPlaintext> first;
  std::shared_ptr<AbstractPlaintext> second;

public:
  DebugPlaintext(const DebugContext& context,
                 std::shared_ptr<AbstractPlaintext> first,
                 std::shared_ptr<AbstractPlaintext> second);

  ~DebugPlaintext() override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// A copy holding clones of both sides.
  std::shared_ptr<AbstractPlaintext> doClone() const override;

  std::streamoff save(std::ostream& stream) const override;

  /// Loads both sides; the sides are not compared.
  std::streamoff load(std::istream& stream) override;

  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;

  void setScale(double scale) override;
  double getScale() const override;

  int slotCount() const override;

  AbstractPlaintext& getFirst() const { return *first; }
  AbstractPlaintext& getSecond() const { return *second; }
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_DEBUGPLAINTEXT_H_
