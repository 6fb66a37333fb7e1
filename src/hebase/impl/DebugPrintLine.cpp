/*
 * Writes a one-line summary of a ciphertext or plaintext for debug output. The constructor saves
 * the stream's format, item() supplies the commas through the shared first flag, the two template
 * writers add the items that the traits support, and the destructor puts the format back. The
 * static helpers need no line object.
 */
#include "hebase/impl/DebugPrintLine.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "hebase/HeTraits.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"

namespace kestrova {

DebugPrintLine::DebugPrintLine(std::ostream& out) : out(out)
{
  // Must run before an item is written, since writeLocation leaves std::fixed set on the stream.
  savedFormat.copyfmt(out);
}

DebugPrintLine::~DebugPrintLine()
{
  out.copyfmt(savedFormat);
}

std::ostream& DebugPrintLine::item()
{
  // The flag belongs to the line, so text written to out directly gets no comma.
  if (!first)
    out << ",";
  first = false;
  return out;
}

template <typename T>
void DebugPrintLine::writeLocation(const HeTraits& traits, const T& obj)
{
  // Asking the traits first keeps getChainIndex() from being called on a backend without chain
  // indices.
  if (traits.supportsExplicitChainIndices())
    item() << " CI=" << obj.getChainIndex();
  if (traits.supportsScaleReporting())
    item() << " scale=" << std::fixed << obj.getScale();
  if (traits.supportsGpu()) {
    Device d = obj.getCurrentDevice();
    item() << " current device=" << (d.first != DEVICE_CPU ? "GPU" : "CPU")
           << d.second;
  }
}

template <typename T>
void DebugPrintLine::writeBitUsage(const HeTraits& traits,
                                   const T& obj,
                                   double maxAbs)
{
  // With scale 2^40 and maxAbs 3, the position is that of the top bit of 3 * 2^40.
  if (traits.supportsScaleReporting())
    item() << " bit usage="
           << MathUtils::getMsbPosition(
                  MathUtils::ceilToUint64(obj.getScale() * maxAbs));
}

double DebugPrintLine::maxAbs(const std::vector<std::complex<double>>& vals)
{
  double res = 0;
  // std::abs of a complex value is its modulus: 3+4i counts as 5.
  for (const auto& v : vals)
    res = std::max(res, std::abs(v));
  return res;
}

void DebugPrintLine::writeValues(std::ostream& out,
                                 const std::vector<std::complex<double>>& vals,
                                 Verbosity verbosity)
{
  if (verbosity != VERBOSITY_LOW) {
    PrintUtils::printComplexArray(out, vals);
    out << std::endl;
  }
}

// The template bodies are visible only here, so another T needs its own instantiation lines.
template void DebugPrintLine::writeLocation(const HeTraits&,
                                            const AbstractCiphertext&);
template void DebugPrintLine::writeLocation(const HeTraits&,
                                            const AbstractPlaintext&);
template void DebugPrintLine::writeBitUsage(const HeTraits&,
                                            const AbstractCiphertext&,
                                            double);
template void DebugPrintLine::writeBitUsage(const HeTraits&,
                                            const AbstractPlaintext&,
                                            double);

} // namespace kestrova
