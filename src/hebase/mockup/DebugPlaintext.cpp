#include "hebase/mockup/DebugPlaintext.h"

#include <stdexcept>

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
  std::streamoff res = first->save(stream);
  res += second->save(stream);
  return res;
}

std::streamoff DebugPlaintext::load(std::istream& stream)
{
  std::streamoff res = first->load(stream);
  res += second->load(stream);
  return res;
}

void DebugPlaintext::setChainIndex(int chainIndex)
{
  first->setChainIndex(chainIndex);
  second->setChainIndex(chainIndex);
}

int DebugPlaintext::getChainIndex() const
{
  return first->getChainIndex();
}

void DebugPlaintext::setScale(double scale)
{
  // A scale one side refuses leaves both sides as they were.
  const double before = first->getScale();
  first->setScale(scale);
  try {
    second->setScale(scale);
  } catch (...) {
    first->setScale(before);
    throw;
  }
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
