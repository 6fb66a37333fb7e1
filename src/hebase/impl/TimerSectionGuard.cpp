#include "hebase/impl/TimerSectionGuard.h"

#include "hebase/KestrovaTimer.h"

namespace kestrova {

TimerSectionGuard::TimerSectionGuard(const std::string& name)
{
  KestrovaTimer::push(name);
}

TimerSectionGuard::~TimerSectionGuard()
{
  try {
    KestrovaTimer::pop();
  } catch (...) {
    // Closing a section must never turn into a second exception.
  }
}

} // namespace kestrova
