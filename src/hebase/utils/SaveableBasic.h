#ifndef KESTROVA_HEBASE_UTILS_SAVEABLEBASIC_H_
#define KESTROVA_HEBASE_UTILS_SAVEABLEBASIC_H_

#include <iosfwd>
#include <ios>
#include <string>

#include "hebase/utils/Printable.h"

namespace kestrova {

/// Abstract base of records that are always embedded in another object's body
/// (shapes, configurations, requirements, metadata records). They are written
/// without a saved-object header; see Saveable for stand-alone objects.
class SaveableBasic : public Printable
{
public:
  ~SaveableBasic() override;

  /// Prints a short placeholder text: nothing at VERBOSITY_NONE; otherwise the
  /// title (when not empty) and "Object (detailed printing not implemented yet)".
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes this record to out and returns the number of bytes written.
  virtual std::streamoff save(std::ostream& out) const = 0;

  /// Reads this record from in and returns the number of bytes read.
  virtual std::streamoff load(std::istream& in) = 0;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_SAVEABLEBASIC_H_
