#ifndef KESTROVA_AI_IMPL_HEPROFILEOPTIMIZERINTERNAL_H_
#define KESTROVA_AI_IMPL_HEPROFILEOPTIMIZERINTERNAL_H_

// Helpers shared by the sources of HeProfileOptimizer; not part of the
// library's interface.

#include <omp.h>

#include <optional>

#include "hebase/utils/Assertions.h"

// An internal assertion with the condition text given in full.
#define OPT_ASSERT(condition, text, function)                                \
  do {                                                                       \
    if (!(condition))                                                        \
      ::kestrova::always_assert_fail((text), __FILE__, __LINE__, (function)); \
  } while (0)

namespace kestrova {
namespace optimizer_internal {

/// Remembers the OpenMP thread count and restores it on every exit; sets a
/// new count when given one.
class OmpThreadsGuard
{
public:
  explicit OmpThreadsGuard(std::optional<int> threads = std::nullopt)
      : saved(omp_get_max_threads())
  {
    if (threads.has_value())
      omp_set_num_threads(*threads);
  }
  OmpThreadsGuard(const OmpThreadsGuard&) = delete;
  OmpThreadsGuard& operator=(const OmpThreadsGuard&) = delete;
  ~OmpThreadsGuard() { omp_set_num_threads(saved); }

private:
  int saved;
};

} // namespace optimizer_internal
} // namespace kestrova

#endif // KESTROVA_AI_IMPL_HEPROFILEOPTIMIZERINTERNAL_H_
