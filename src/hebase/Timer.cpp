/*
 * Measures time on the monotonic steady clock, so wall-clock changes do not distort it.
 */
#include "hebase/Timer.h"

namespace kestrova {

Timer::Timer() : startTime(std::chrono::steady_clock::now())
{
}

Timer::Timer(int64_t& target)
    : startTime(std::chrono::steady_clock::now()), target(&target)
{
}

Timer::~Timer()
{
  // Overwrites the result of an earlier stop(); the target must therefore outlive the timer.
  stop();
}

void Timer::stop()
{
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - startTime)
                         .count();
  // Integer division truncates: 1999 ns gives 1.
  elapsedMicros = static_cast<int64_t>(nanos / 1000);
  if (target != nullptr)
    *target = elapsedMicros;
}

} // namespace kestrova
