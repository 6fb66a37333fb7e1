/*
 * Stores the context that a backend multi-party factory works on. Each constructor sets one of two
 * pointers and leaves the other null, and each getter throws when its own pointer is null.
 */
#include "hebase/MultiPartyUtils.h"

#include <stdexcept>

namespace kestrova {

MultiPartyUtils::MultiPartyUtils(HeContext& he) : modifiableHe(&he) {}

MultiPartyUtils::MultiPartyUtils(const HeContext& he) : constHe(&he) {}

MultiPartyUtils::~MultiPartyUtils() = default;

HeContext& MultiPartyUtils::getModifiableContext()
{
  if (modifiableHe == nullptr)
    throw std::runtime_error(
        "MultiPartyUtils - this factory holds no modifiable context");
  return *modifiableHe;
}

const HeContext& MultiPartyUtils::getConstContext() const
{
  // No fallback to modifiableHe: a factory over a changeable context is refused here too.
  if (constHe == nullptr)
    throw std::runtime_error(
        "MultiPartyUtils - this factory holds no const context");
  return *constHe;
}

} // namespace kestrova
