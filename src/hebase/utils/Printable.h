#ifndef KESTROVA_HEBASE_UTILS_PRINTABLE_H_
#define KESTROVA_HEBASE_UTILS_PRINTABLE_H_

#include <iostream>
#include <string>

#include "hebase/utils/Verbosity.h"

namespace kestrova {

/// Abstract root of objects that describe themselves in text for people.
class Printable
{
public:
  virtual ~Printable();

  /// Prints this object under the given title at the given verbosity into out.
  virtual void debugPrint(const std::string& title = "",
                          Verbosity verbosity = VERBOSITY_REGULAR,
                          std::ostream& out = std::cout) const = 0;

  /// The text debugPrint writes with an empty title at the given verbosity.
  std::string toString(Verbosity verbosity = VERBOSITY_REGULAR) const;
};

/// Writes debugPrint("", VERBOSITY_REGULAR, out) and returns out.
std::ostream& operator<<(std::ostream& out, const Printable& printable);

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_PRINTABLE_H_
