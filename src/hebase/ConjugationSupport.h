#ifndef KESTROVA_HEBASE_CONJUGATIONSUPPORT_H_
#define KESTROVA_HEBASE_CONJUGATIONSUPPORT_H_

#include "hebase/utils/EnumRange.h"

namespace kestrova {

/// Whether the public keys of a context support conjugation. Held in the JSON
/// object of PublicFunctions as "false", "default" or "true".
enum ConjugationSupport : int
{
  /// Conjugation is not supported.
  CONJUGATION_SUPPORT_FALSE = 0,
  /// Conjugation support is the backend's default option.
  CONJUGATION_SUPPORT_DEFAULT = 1,
  /// Conjugation is supported.
  CONJUGATION_SUPPORT_TRUE = 2
};

/// Every ConjugationSupport: what the JSON reader of PublicFunctions and
/// PublicFunctions::setConjugate accept.
inline constexpr EnumRange<ConjugationSupport> CONJUGATION_SUPPORT_RANGE(
    "ConjugationSupport", CONJUGATION_SUPPORT_FALSE, CONJUGATION_SUPPORT_TRUE);

} // namespace kestrova

#endif // KESTROVA_HEBASE_CONJUGATIONSUPPORT_H_
