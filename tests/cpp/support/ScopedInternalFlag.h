#ifndef KESTROVA_TESTS_SUPPORT_SCOPEDINTERNALFLAG_H_
#define KESTROVA_TESTS_SUPPORT_SCOPEDINTERNALFLAG_H_

#include <string>

#include "hebase/InternalFlags.h"

namespace kestrova {

/// Sets a boolean internal flag for the lifetime of the object and restores
/// its former value afterwards.
class ScopedInternalFlag
{
public:
  ScopedInternalFlag(const std::string& name, bool on)
      : name(name), saved(kestrovaInternalFlags().getBool(name))
  {
    kestrovaInternalFlags().setBool(name, on);
  }
  ~ScopedInternalFlag() { kestrovaInternalFlags().setBool(name, saved); }
  ScopedInternalFlag(const ScopedInternalFlag&) = delete;
  ScopedInternalFlag& operator=(const ScopedInternalFlag&) = delete;

private:
  std::string name;
  bool saved;
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_SCOPEDINTERNALFLAG_H_
