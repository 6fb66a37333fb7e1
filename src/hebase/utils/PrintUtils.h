#ifndef KESTROVA_HEBASE_UTILS_PRINTUTILS_H_
#define KESTROVA_HEBASE_UTILS_PRINTUTILS_H_

#include <algorithm>
#include <complex>
#include <cstddef>
#include <ios>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/Device.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/Printable.h"
#include "hebase/utils/Verbosity.h"

namespace kestrova {

/// Restores std::cout's format (flags, precision, width, fill) when it goes out of scope, so that a
/// printer that changes them leaves the caller's stream as it was.
class CoutFormatGuard
{
public:
  CoutFormatGuard() { saved.copyfmt(std::cout); }
  ~CoutFormatGuard() { std::cout.copyfmt(saved); }
  CoutFormatGuard(const CoutFormatGuard&) = delete;
  CoutFormatGuard& operator=(const CoutFormatGuard&) = delete;

private:
  std::ios saved{nullptr};
};

/// Shared printing functions: titles, separators, numbers, shortened arrays and
/// whole containers, formatted under the process-wide PrintOptions.
class PrintUtils
{
public:
  PrintUtils() = delete;

  /// label and title non-empty: "label title:"; only label: "label"; only
  /// title: "title:"; both empty: nothing. No line end.
  static void printTitle(std::ostream& out,
                         const std::string& label,
                         const std::string& title);

  /// 53 '=' characters and an end of line.
  static void printSeparator(std::ostream& out);

  /// Writes line and a line break to out as one piece, under a lock that every
  /// caller shares, and flushes: progress lines printed from several threads
  /// at once neither interleave nor overwrite each other.
  static void printLine(std::ostream& out, const std::string& line);

  /// Separator line, printTitle, end of line, separator line.
  static void printLargeTitle(std::ostream& out,
                              const std::string& label,
                              const std::string& title);

  /// "true" or "false".
  static std::string boolToString(bool value);

  /// One level lower, never below VERBOSITY_NONE.
  static Verbosity lowerVerbosity(Verbosity verbosity);

  /// The number in fixed notation (when useScientificNotation is false) or
  /// the default notation, with the configured precision.
  static void printDouble(std::ostream& out, double value);

  /// "(re,im)" formatted like printDouble, or only the real part when
  /// printComplexNumbers is false.
  static void printComplex(std::ostream& out, const std::complex<double>& value);

  /// Shortened array of complex numbers, separated by one blank (with
  /// "index:" before each element when printIndices is set).
  static void printComplexArray(std::ostream& out,
                                const std::vector<std::complex<double>>& values);

  /// "Factored (by <factor>): " then printComplexArray of the values
  /// multiplied by factor.
  static void printFactoredComplexArray(
      std::ostream& out,
      const std::vector<std::complex<double>>& values,
      double factor);

  /// "CPU" or "GPU" followed by the device id.
  static std::string deviceToString(const Device& device);

  /// "title: N=.., mean=.., meanSquares=.., maxMag=.., minMag=.." and an end
  /// of line, numbers in the stream's current format.
  static void printDoubleArrayProfile(std::ostream& out,
                                      const std::string& title,
                                      const std::vector<double>& values);

  /// Shortened array: the first numPrintedElements and the last
  /// numPrintedLastElements elements. List form "[a,b,c ... z]"; index form
  /// " [0]=a  [1]=b ...".
  template <typename T>
  static void printArray(std::ostream& out,
                         const std::vector<T>& values,
                         bool withIndices = false);

  /// "title:", end of line, then printArray.
  template <typename T>
  static void printArrayWithTitle(std::ostream& out,
                                  const std::string& title,
                                  const std::vector<T>& values,
                                  bool withIndices = false);

  /// Every element of the container. The separator defaults (when empty) to
  /// "," in list form and one blank in index form.
  template <typename C>
  static void printContainerAll(std::ostream& out,
                                const C& container,
                                bool withIndices = false,
                                const std::string& separator = "");

  /// The text of printContainerAll (all true) or printArray (all false).
  template <typename T>
  static std::string toString(const std::vector<T>& values,
                              bool withIndices = false,
                              bool all = false);

  /// The text of printContainerAll with the default separator.
  template <typename C>
  static std::string containerToString(const C& container,
                                       bool withIndices = false);

private:
  template <typename T>
  static void printElement(std::ostream& out,
                           const T& value,
                           std::ptrdiff_t index,
                           bool withIndices)
  {
    if (withIndices)
      out << " [" << index << "]=" << value;
    else
      out << value;
  }
};

template <typename T>
void PrintUtils::printArray(std::ostream& out,
                            const std::vector<T>& values,
                            bool withIndices)
{
  const PrintOptions& po = getPrintOptions();
  const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, po.numPrintedElements);
  const std::ptrdiff_t last = std::max<std::ptrdiff_t>(0, po.numPrintedLastElements);
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(values.size());

  if (!withIndices)
    out << "[";
  const std::ptrdiff_t head = std::min(n, first);
  for (std::ptrdiff_t i = 0; i < head; ++i) {
    if (i > 0)
      out << (withIndices ? " " : ",");
    printElement(out, values[i], i, withIndices);
  }
  const std::ptrdiff_t tailStart = n - last;
  std::ptrdiff_t start;
  if (first >= tailStart) {
    start = first;
  } else {
    out << " ... ";
    start = tailStart;
  }
  for (std::ptrdiff_t i = start; i < n; ++i) {
    if (i > 0)
      out << " ";
    printElement(out, values[i], i, withIndices);
  }
  if (!withIndices)
    out << "]";
}

template <typename T>
void PrintUtils::printArrayWithTitle(std::ostream& out,
                                     const std::string& title,
                                     const std::vector<T>& values,
                                     bool withIndices)
{
  out << title << ":" << std::endl;
  printArray(out, values, withIndices);
}

template <typename C>
void PrintUtils::printContainerAll(std::ostream& out,
                                   const C& container,
                                   bool withIndices,
                                   const std::string& separator)
{
  const std::string sep =
      !separator.empty() ? separator : (withIndices ? std::string(" ") : std::string(","));
  if (!withIndices)
    out << "[";
  std::ptrdiff_t pos = 0;
  for (const auto& element : container) {
    if (pos > 0)
      out << sep;
    printElement(out, element, pos, withIndices);
    ++pos;
  }
  if (!withIndices)
    out << "]";
}

template <typename T>
std::string PrintUtils::toString(const std::vector<T>& values,
                                 bool withIndices,
                                 bool all)
{
  std::ostringstream out;
  if (all)
    printContainerAll(out, values, withIndices, "");
  else
    printArray(out, values, withIndices);
  return out.str();
}

template <typename C>
std::string PrintUtils::containerToString(const C& container, bool withIndices)
{
  std::ostringstream out;
  printContainerAll(out, container, withIndices, "");
  return out.str();
}

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_PRINTUTILS_H_
