/*
 * Keeps a plaintext's chain index and device through its base class while value and scale
 * operations do nothing.
 */
#include "hebase/mockup/EmptyPlaintext.h"

#include "hebase/mockup/EmptyContext.h"

namespace kestrova {

EmptyPlaintext::EmptyPlaintext(const EmptyContext& context)
    : TrackingPlaintext(context), emptyContext(context)
{
}

EmptyPlaintext::EmptyPlaintext(const EmptyPlaintext& src)
    : TrackingPlaintext(src), emptyContext(src.emptyContext)
{
}

EmptyPlaintext::~EmptyPlaintext() = default;

std::shared_ptr<AbstractPlaintext> EmptyPlaintext::doClone() const
{
  // The copy constructor is protected, which std::make_shared could not call, hence the plain new.
  return std::shared_ptr<AbstractPlaintext>(new EmptyPlaintext(*this));
}

void EmptyPlaintext::add(const AbstractPlaintext&)
{
}

void EmptyPlaintext::setChainIndex(int chainIndex)
{
  TrackingPlaintext::setChainIndex(chainIndex);
  // Runs after the index is stored, so p already holds the new index if this throws.
  emptyContext.checkAbort(chainIndex);
}

void EmptyPlaintext::setScale(double)
{
}

double EmptyPlaintext::getScale() const
{
  return 1.0;
}

void EmptyPlaintext::rotate(int)
{
}

} // namespace kestrova
