/*
 * Pairs two plaintexts, one per context of a DebugContext, so that the same operation runs on both
 * backends. Setters go through onBoth, which undoes the first side if the second throws. load and
 * reencode instead build two new sides and swap them in once both have succeeded. Getters read the
 * first side alone, so a difference between the sides is not noticed here.
 */
#include "hebase/mockup/DebugPlaintext.h"

#include <stdexcept>

#include "hebase/impl/BackendCast.h"
#include "hebase/mockup/DebugContext.h"

namespace kestrova {

DebugPlaintext::DebugPlaintext(const DebugContext& context,
                               std::shared_ptr<AbstractPlaintext> first,
                               std::shared_ptr<AbstractPlaintext> second)
    : AbstractPlaintext(context),
      debugContext(context),
      first(std::move(first)),
      second(std::move(second))
{
  // The parameters share the members' names and have been moved from by now, so the check must go
  // through this->.
  if (!this->first || !this->second)
    throw std::invalid_argument("DebugPlaintext needs a plaintext of each side");
}

DebugPlaintext::~DebugPlaintext() = default;

void DebugPlaintext::debugPrint(const std::string& title,
                                Verbosity verbosity,
                                std::ostream& out) const
{
  first->debugPrint("p1: " + title, verbosity, out);
  second->debugPrint("p2: " + title, verbosity, out);
}

std::shared_ptr<AbstractPlaintext> DebugPlaintext::doClone() const
{
  return std::make_shared<DebugPlaintext>(debugContext, first->doClone(),
                                          second->doClone());
}

std::streamoff DebugPlaintext::save(std::ostream& stream) const
{
  // No separator or length is written between the records, so load has to read the sides in this
  // same order.
  std::streamoff res = first->save(stream);
  res += second->save(stream);
  return res;
}

std::streamoff DebugPlaintext::load(std::istream& stream)
{
  // Loaded into new sides: a side that refuses its record leaves both as
  // they were.
  std::shared_ptr<AbstractPlaintext> loadedFirst =
      debugContext.getFirstContext().createAbstractPlain();
  std::shared_ptr<AbstractPlaintext> loadedSecond =
      debugContext.getSecondContext().createAbstractPlain();
  std::streamoff res = loadedFirst->load(stream);
  res += loadedSecond->load(stream);
  // Nothing below can throw, so the sides change together; the stream, however, is not rewound
  // after a failed load.
  first = std::move(loadedFirst);
  second = std::move(loadedSecond);
  return res;
}

void DebugPlaintext::reencode(AbstractPlaintext& target, int chainIndex) const
{
  DebugPlaintext& t =
      backendCast<DebugPlaintext>(target, debugContext, "a plaintext");
  std::shared_ptr<AbstractPlaintext> a =
      debugContext.getFirstContext().createAbstractPlain();
  first->reencode(*a, chainIndex);
  std::shared_ptr<AbstractPlaintext> b =
      debugContext.getSecondContext().createAbstractPlain();
  second->reencode(*b, chainIndex);
  // The target is touched only here, after both sources were read, so a plaintext may be
  // re-encoded into itself.
  t.replaceSides(std::move(a), std::move(b));
}

void DebugPlaintext::replaceSides(std::shared_ptr<AbstractPlaintext> newFirst,
                                  std::shared_ptr<AbstractPlaintext> newSecond)
{
  if (!newFirst || !newSecond)
    throw std::invalid_argument("DebugPlaintext needs a plaintext of each side");
  // Both contexts are checked before either assignment, so swapped arguments cannot leave one side
  // replaced.
  debugContext.getFirstContext().validateSameContext(
      newFirst->getHeContext());
  debugContext.getSecondContext().validateSameContext(
      newSecond->getHeContext());
  first = std::move(newFirst);
  second = std::move(newSecond);
}

template <class Change>
void DebugPlaintext::onBoth(Change change)
{
  // The copy is taken before the change because it becomes the first side if the second throws.
  // References obtained earlier from getFirst() then no longer refer to the current side.
  std::shared_ptr<AbstractPlaintext> keptFirst = first->doClone();
  change(*first);
  try {
    change(*second);
  } catch (...) {
    first = std::move(keptFirst);
    throw;
  }
}

void DebugPlaintext::setChainIndex(int chainIndex)
{
  onBoth([chainIndex](AbstractPlaintext& side) {
    side.setChainIndex(chainIndex);
  });
}

int DebugPlaintext::getChainIndex() const
{
  return first->getChainIndex();
}

void DebugPlaintext::setScale(double scale)
{
  onBoth([scale](AbstractPlaintext& side) { side.setScale(scale); });
}

double DebugPlaintext::getScale() const
{
  return first->getScale();
}

int DebugPlaintext::slotCount() const
{
  return debugContext.slotCount();
}

} // namespace kestrova
