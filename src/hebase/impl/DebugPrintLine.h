#ifndef KESTROVA_HEBASE_IMPL_DEBUGPRINTLINE_H_
#define KESTROVA_HEBASE_IMPL_DEBUGPRINTLINE_H_

#include <complex>
#include <ios>
#include <iosfwd>
#include <vector>

#include "hebase/utils/Verbosity.h"

namespace kestrova {

class HeTraits;

/// The summary line that the debugPrint of the backend ciphertexts and
/// plaintexts writes: items separated by ",", each starting with a space.
/// The numbers after the scale are written in fixed notation; the stream's
/// format is restored when the line goes out of scope.
class DebugPrintLine
{
public:
  explicit DebugPrintLine(std::ostream& out);
  ~DebugPrintLine();
  DebugPrintLine(const DebugPrintLine&) = delete;
  DebugPrintLine& operator=(const DebugPrintLine&) = delete;

  /// The stream, after a "," when an item was written before.
  std::ostream& item();

  /// The " CI=", " scale=" and " current device=" items, each only when the
  /// traits support it (the object is asked only for what is printed). T is
  /// AbstractCiphertext or AbstractPlaintext.
  template <typename T>
  void writeLocation(const HeTraits& traits, const T& obj);

  /// The " bit usage=" item (the bits of scale times maxAbs) when the traits
  /// report scales.
  template <typename T>
  void writeBitUsage(const HeTraits& traits, const T& obj, double maxAbs);

  /// The largest magnitude of the values (0 for none).
  static double maxAbs(const std::vector<std::complex<double>>& vals);

  /// Above VERBOSITY_LOW, the values and an end of line.
  static void writeValues(std::ostream& out,
                          const std::vector<std::complex<double>>& vals,
                          Verbosity verbosity);

private:
  std::ostream& out;
  std::ios savedFormat{nullptr};
  bool first = true;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_IMPL_DEBUGPRINTLINE_H_
