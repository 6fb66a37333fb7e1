#ifndef KESTROVA_RLWE_PARALLEL_H
#define KESTROVA_RLWE_PARALLEL_H

// The engine's parallel loop over independent rows (internal). An operation on one ciphertext splits its
// per-prime (or per-digit) work over a team of the library's threads (rlwe/Threads.h): as many as its
// measured work pays for and the thread budget has left, none inside an OpenMP parallel region (the caller
// then runs operations side by side itself). Every index is computed with the same arithmetic on either
// path, so the results are the same word for word at any thread count.

#include "rlwe/Threads.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>

namespace kestrova::rlwe::detail {

/// The most threads a row loop of count items may use from here (1 inside a parallel region).
inline int rowThreads(std::size_t count)
{
  if (count < 2 || omp_in_parallel())
    return 1;
  const std::size_t t = static_cast<std::size_t>(std::min(threadCount(), omp_get_max_threads()));
  return static_cast<int>(std::min(t, count));
}

/// The team of one row loop (see Team): cost is the loop's own measured cost.
class RowTeam : public Team
{
public:
  RowTeam(std::size_t count, LoopCost& cost) : Team(count, cost, LoopKind::Rows) {}
};

/// Runs body(i) for every i in [0, count) on a row team (see Team::run), with the measured cost of the
/// loop that calls it (one per body type, so one per loop in the code).
template <class Body>
void parallelRows(std::size_t count, Body&& body)
{
  static LoopCost cost{0};
  runLoop(count, cost, body, LoopKind::Rows);
}

} // namespace kestrova::rlwe::detail

#endif
