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
///
/// A call that raises changes nothing: when one side refuses a change (or
/// its record), both sides are as they were before the call.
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

  /// Loads both sides into new ones and then puts them in place; the sides
  /// are not compared.
  std::streamoff load(std::istream& stream) override;

  /// Each side encoded again by its own backend, from its own values and on
  /// the device where it stands, into the matching side of target (a
  /// DebugPlaintext of the same context).
  void reencode(AbstractPlaintext& target, int chainIndex) const override;

  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;

  void setScale(double scale) override;
  double getScale() const override;

  int slotCount() const override;

  /// Puts both sides in place at once: newFirst must be a plaintext of the
  /// first context and newSecond one of the second.
  void replaceSides(std::shared_ptr<AbstractPlaintext> newFirst,
                    std::shared_ptr<AbstractPlaintext> newSecond);

  AbstractPlaintext& getFirst() const { return *first; }
  AbstractPlaintext& getSecond() const { return *second; }

private:
  /// Runs change on the first side and then the second; when the second
  /// refuses, the first is put back.
  template <class Change>
  void onBoth(Change change);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_DEBUGPLAINTEXT_H_
