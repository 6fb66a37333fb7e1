/*
 * Writes titles, numbers, shortened complex arrays and array statistics to a caller's stream. The
 * number printers build their text in a local stream set up by applyNumberFormat from the
 * process-wide print options, then pass on the finished string. The array printers send each
 * element through printComplex, so the same options govern single values and arrays.
 * printDoubleArrayProfile stands apart: it writes straight to the caller's stream in that stream's
 * own format.
 */
#include "hebase/utils/PrintUtils.h"

#include <mutex>

#include <cmath>
#include <iomanip>

namespace kestrova {

namespace {

// A fresh stream formatted as the print options say.
void applyNumberFormat(std::ostringstream& ss)
{
  const PrintOptions& po = getPrintOptions();
  if (!po.useScientificNotation)
    ss << std::fixed;
  ss << std::setprecision(po.precision);
}

} // namespace

void PrintUtils::printTitle(std::ostream& out,
                            const std::string& label,
                            const std::string& title)
{
  if (!label.empty() && title.empty()) {
    out << label;
  } else if (!label.empty() && !title.empty()) {
    out << label << " " << title << ":";
  } else if (label.empty() && !title.empty()) {
    out << title << ":";
  }
}

void PrintUtils::printSeparator(std::ostream& out)
{
  out << std::string(53, '=') << std::endl;
}

void PrintUtils::printLine(std::ostream& out, const std::string& line)
{
  static std::mutex lock;
  // The full text is joined before the lock is taken, so the lock covers only the write and the
  // flush.
  const std::string text = line + "\n";
  std::lock_guard<std::mutex> guard(lock);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

void PrintUtils::printLargeTitle(std::ostream& out,
                                 const std::string& label,
                                 const std::string& title)
{
  printSeparator(out);
  printTitle(out, label, title);
  out << std::endl;
  printSeparator(out);
}

std::string PrintUtils::boolToString(bool value)
{
  return value ? "true" : "false";
}

Verbosity PrintUtils::lowerVerbosity(Verbosity verbosity)
{
  // Testing first keeps the subtraction below from producing a value under VERBOSITY_NONE.
  if (verbosity <= VERBOSITY_NONE)
    return VERBOSITY_NONE;
  return static_cast<Verbosity>(static_cast<int>(verbosity) - 1);
}

void PrintUtils::printDouble(std::ostream& out, double value)
{
  // Formatting in a local stream keeps the fixed flag and the precision from sticking to out.
  std::ostringstream ss;
  applyNumberFormat(ss);
  ss << value;
  out << ss.str();
}

void PrintUtils::printComplex(std::ostream& out, const std::complex<double>& value)
{
  if (!getPrintOptions().printComplexNumbers) {
    printDouble(out, value.real());
    return;
  }
  std::ostringstream ss;
  applyNumberFormat(ss);
  ss << value;
  out << ss.str();
}

void PrintUtils::printComplexArray(std::ostream& out,
                                   const std::vector<std::complex<double>>& values)
{
  const PrintOptions& po = getPrintOptions();
  // Negative option values count as 0, so the index arithmetic below never sees them.
  const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, po.numPrintedElements);
  const std::ptrdiff_t last = std::max<std::ptrdiff_t>(0, po.numPrintedLastElements);
  const bool withIndices = po.printIndices;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(values.size());

  auto printOne = [&](std::ptrdiff_t i) {
    if (withIndices)
      out << i << ":";
    printComplex(out, values[i]);
  };

  const std::ptrdiff_t head = std::min(n, first);
  for (std::ptrdiff_t i = 0; i < head; ++i) {
    if (i > 0)
      out << " ";
    printOne(i);
  }
  const std::ptrdiff_t tailStart = n - last;
  std::ptrdiff_t start;
  // With first 4 and last 1, five values give tailStart 4, so the tail continues at index 4 and
  // nothing is left out. Six values give tailStart 5, so index 4 is replaced by the dots. With
  // three values start is 4, past the end, and the tail loop does not run.
  if (first >= tailStart) {
    start = first;
  } else {
    out << " ... ";
    start = tailStart;
  }
  for (std::ptrdiff_t i = start; i < n; ++i) {
    // The test is on the index itself, so a tail that begins at element 0, as when first is 0 and
    // last covers the array, gets no leading blank.
    if (i > 0)
      out << " ";
    printOne(i);
  }
}

void PrintUtils::printFactoredComplexArray(
    std::ostream& out,
    const std::vector<std::complex<double>>& values,
    double factor)
{
  out << "Factored (by ";
  printDouble(out, factor);
  out << "): ";
  // Scaling works on a copy because the caller's values are const.
  std::vector<std::complex<double>> factored(values);
  for (auto& v : factored)
    v = std::complex<double>(v.real() * factor, v.imag() * factor);
  printComplexArray(out, factored);
}

std::string PrintUtils::deviceToString(const Device& device)
{
  return device.toString();
}

void PrintUtils::printDoubleArrayProfile(std::ostream& out,
                                         const std::string& title,
                                         const std::vector<double>& values)
{
  double sum = 0;
  double sumSquares = 0;
  double maxMag = 0;
  // Starts from a real element, because starting at 0 would keep the minimum at 0 for every input.
  double minMag = values.empty() ? 0 : std::abs(values.front());
  for (double v : values) {
    const double mag = std::abs(v);
    sum += v;
    sumSquares += v * v;
    maxMag = std::max(maxMag, mag);
    minMag = std::min(minMag, mag);
  }
  const double count = static_cast<double>(values.size());
  out << title << ": " << "N=" << values.size() << ", mean=" << sum / count
      << ", meanSquares=" << sumSquares / count << ", maxMag=" << maxMag
      << ", minMag=" << minMag << std::endl;
}

} // namespace kestrova
