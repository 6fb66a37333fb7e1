/*
 * Routes toString and stream output through the virtual debugPrint with an empty title, so derived
 * classes supply only that function.
 */
#include "hebase/utils/Printable.h"

#include <sstream>

namespace kestrova {

Printable::~Printable() = default;

std::string Printable::toString(Verbosity verbosity) const
{
  std::ostringstream out;
  debugPrint("", verbosity, out);
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const Printable& printable)
{
  printable.debugPrint("", VERBOSITY_REGULAR, out);
  return out;
}

} // namespace kestrova
