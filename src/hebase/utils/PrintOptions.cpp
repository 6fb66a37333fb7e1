#include "hebase/utils/PrintOptions.h"

namespace kestrova {

namespace {
// Constant-initialised: needs no construction at load time.
PrintOptions processPrintOptions;
} // namespace

PrintOptions& getPrintOptions()
{
  return processPrintOptions;
}

} // namespace kestrova
