#include "hebase/utils/ParallelUtils.h"

#include "rlwe/Parallel.h"
#include "rlwe/Threads.h"

#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace kestrova {

int ParallelUtils::getNumThreads()
{
  return rlwe::threadCount();
}

void ParallelUtils::setNumThreads(int n)
{
  rlwe::setThreadCount(n);
}

int ParallelUtils::getThreadsHere()
{
  return rlwe::detail::rowThreads(std::numeric_limits<std::size_t>::max());
}

std::uint64_t ParallelUtils::getTeamsStarted()
{
  return rlwe::detail::teamsStarted();
}

std::uint64_t ParallelUtils::getThreadsStarted()
{
  return rlwe::detail::helperThreadsStarted();
}

std::thread ParallelUtils::startThread(const std::string& what, std::function<void()> body)
{
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    throw std::runtime_error("Could not start " + what + ": " + e.code().message());
  }
}

struct ParallelUtils::ThreadSlots::Held
{
  explicit Held(std::size_t count) : slots(count) {}
  rlwe::detail::BudgetSlots slots;
};

ParallelUtils::ThreadSlots::ThreadSlots(std::size_t count) : held(std::make_unique<Held>(count)) {}

ParallelUtils::ThreadSlots::~ThreadSlots() = default;

int ParallelUtils::ThreadSlots::getTaken() const
{
  return held->slots.taken();
}

ParallelUtils::ThreadState& ParallelUtils::threadState()
{
  static thread_local ThreadState state;
  return state;
}

void ParallelUtils::runErased(long n, bool parallel, std::atomic<std::uint64_t>& cost, void (*call)(void*, long),
                              void* body)
{
  if (n <= 0)
    return;
  if (!parallel || n < 2) {
    // No team at all: a loop started inside a body takes its helpers from the whole budget.
    for (long i = 0; i < n; ++i)
      call(body, i);
    return;
  }
  // Each item runs with the caller's state, on the caller or on a helper (which
  // serves the loops of every thread, and goes back to its own state after the item).
  const ThreadState carried = threadState();
  rlwe::detail::runLoop(static_cast<std::size_t>(n), cost, [&](std::size_t i) {
    ThreadState& here = threadState();
    struct Carry
    {
      ThreadState& here;
      const ThreadState own;
      ~Carry() { here = own; }
    } carry{here, here};
    here = carried;
    call(body, static_cast<long>(i));
  });
}

} // namespace kestrova
