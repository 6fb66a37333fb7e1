/*
 * Gives embedded records a fallback debugPrint that writes one fixed line, ended without a
 * newline, so a record class that overrides nothing but save and load still prints.
 */
#include "hebase/utils/SaveableBasic.h"

#include <ostream>

#include "hebase/utils/PrintUtils.h"

namespace kestrova {

SaveableBasic::~SaveableBasic() = default;

void SaveableBasic::debugPrint(const std::string& title,
                               Verbosity verbosity,
                               std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "SaveableBasic", title);
    out << std::endl;
  }
  out << "Object (detailed printing not implemented yet)";
}

} // namespace kestrova
