#ifndef KESTROVA_HEBASE_IMPL_TIMERSECTIONGUARD_H_
#define KESTROVA_HEBASE_IMPL_TIMERSECTIONGUARD_H_

#include <string>

namespace kestrova {

/// Opens a KestrovaTimer section (push) for the lifetime of the object and
/// closes it (pop) on destruction, also when the operation ends by an
/// exception.
class TimerSectionGuard
{
public:
  explicit TimerSectionGuard(const std::string& name);
  ~TimerSectionGuard();

  TimerSectionGuard(const TimerSectionGuard&) = delete;
  TimerSectionGuard& operator=(const TimerSectionGuard&) = delete;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_IMPL_TIMERSECTIONGUARD_H_
