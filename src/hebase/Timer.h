#ifndef KESTROVA_HEBASE_TIMER_H_
#define KESTROVA_HEBASE_TIMER_H_

#include <chrono>
#include <cstdint>

namespace kestrova {

/// A small stopwatch: measures microseconds from its construction and writes
/// them into a counter of the caller's on stop() and on destruction.
class Timer
{
public:
  /// Records the start.
  Timer();

  /// Records the start; stop() also writes the elapsed time into target.
  explicit Timer(int64_t& target);

  /// stop().
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  /// Sets the elapsed microseconds since construction (and the target, if
  /// any). Each call measures from construction.
  void stop();

  int64_t getElapsedMicros() const
  {
    return elapsedMicros;
  }

private:
  int64_t elapsedMicros = 0;
  std::chrono::steady_clock::time_point startTime;
  int64_t* target = nullptr;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_TIMER_H_
