// SEAL contexts shared by the benchmarks of one program: made on first use,
// kept for the rest of the run.

#ifndef KESTROVA_BENCH_SUPPORT_SEALCONTEXTS_H_
#define KESTROVA_BENCH_SUPPORT_SEALCONTEXTS_H_

#include <map>
#include <memory>
#include <utility>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

namespace kestrova {
namespace bench {

/// The SEAL_CKKS context of slots and depth (insecure, 40-bit scale, 10
/// integer bits), one per (slots, depth) in the process.
inline HeContext& sealContext(int slots, int depth)
{
  static std::map<std::pair<int, int>, std::shared_ptr<HeContext>> contexts;
  std::shared_ptr<HeContext>& he = contexts[{slots, depth}];
  if (!he)
    he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, depth, 40, 10));
  return *he;
}

} // namespace bench
} // namespace kestrova

#endif // KESTROVA_BENCH_SUPPORT_SEALCONTEXTS_H_
