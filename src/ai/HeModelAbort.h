#ifndef KESTROVA_AI_HEMODELABORT_H_
#define KESTROVA_AI_HEMODELABORT_H_

#include <exception>

namespace kestrova {

/// Thrown when a long computation stops because the abort flag of its HE
/// context was raised (HeContext::wasAbortFlagRaised). Carries no message of
/// its own.
class HeModelAbort : public std::exception
{
};

} // namespace kestrova

#endif // KESTROVA_AI_HEMODELABORT_H_
