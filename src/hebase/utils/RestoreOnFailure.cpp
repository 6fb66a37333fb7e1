#include "hebase/utils/RestoreOnFailure.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrova {
namespace restore_on_failure {

namespace {

using Kept = std::pair<const void*, const std::type_info*>;

/// One object: the same address and the same type (type_info objects are
/// compared, not their addresses).
bool sameKept(const Kept& a, const Kept& b)
{
  return a.first == b.first && *a.second == *b.second;
}

/// The objects that guards of the calling thread keep, outermost first.
std::vector<Kept>& keptOnThisThread()
{
  thread_local std::vector<Kept> kept;
  return kept;
}

} // namespace

bool enter(const void* target, const std::type_info& type)
{
  std::vector<Kept>& kept = keptOnThisThread();
  const Kept entry(target, &type);
  if (std::any_of(kept.begin(), kept.end(),
                  [&](const Kept& k) { return sameKept(k, entry); }))
    return false;
  kept.push_back(entry);
  return true;
}

void leave(const void* target, const std::type_info& type) noexcept
{
  std::vector<Kept>& kept = keptOnThisThread();
  // Guards end in the reverse order of their making: the last entry.
  const Kept entry(target, &type);
  auto it = std::find_if(kept.rbegin(), kept.rend(),
                         [&](const Kept& k) { return sameKept(k, entry); });
  if (it != kept.rend())
    kept.erase(std::next(it).base());
}

} // namespace restore_on_failure
} // namespace kestrova
