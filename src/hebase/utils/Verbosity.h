#ifndef KESTROVA_HEBASE_UTILS_VERBOSITY_H_
#define KESTROVA_HEBASE_UTILS_VERBOSITY_H_

namespace kestrova {

/// Level of detail of debug prints. Higher means more detail; VERBOSITY_NONE
/// means print nothing where a printer tests the level.
enum Verbosity : int
{
  VERBOSITY_NONE = 0,
  VERBOSITY_LOW = 1,
  VERBOSITY_REGULAR = 2,
  VERBOSITY_DETAILED = 3,
  VERBOSITY_EXTRA_DETAILED = 4
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_VERBOSITY_H_
