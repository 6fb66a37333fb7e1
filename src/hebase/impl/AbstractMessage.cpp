/*
 * Prints a readable summary of a message, taking values and device from the virtual accessors of
 * the concrete class. The context's traits decide whether device and bit usage appear.
 */
#include "hebase/impl/AbstractMessage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/impl/DebugPrintLine.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"

namespace kestrova {

AbstractMessage::AbstractMessage(const HeContext& he) : he(he)
{
}

AbstractMessage::~AbstractMessage() = default;

void AbstractMessage::debugPrint(const std::string& title,
                                 Verbosity verbosity,
                                 std::ostream& out) const
{
  KestrovaTimer timer("AbstractMessage::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;

  PrintUtils::printTitle(out, "AbstractMessage", title);

  const HeTraits& traits = he.getTraits();
  // Remembers that a device was written, because the comma closing that item is only added by
  // whichever item follows.
  bool wroteDevice = false;
  if (traits.supportsGpu()) {
    Device d = getCurrentDevice();
    out << "," << " current device=" << (d.first == DEVICE_CPU ? "CPU" : "GPU")
        << d.second;
    wroteDevice = true;
  }

  // One copy of the values serves both the maximum and the listing, so the two agree.
  std::vector<std::complex<double>> vals = getValues();
  const double maxAbs = DebugPrintLine::maxAbs(vals);

  if (traits.supportsScaleReporting()) {
    if (wroteDevice)
      out << ",";
    // The magnitude is rounded up to an integer first, since the bit position is taken from a
    // 64-bit integer.
    out << " bit usage="
        << MathUtils::getMsbPosition(
               MathUtils::ceilToUint64(maxAbs))
        << ",";
  } else if (wroteDevice) {
    out << ",";
  }
  out << " max value=" << maxAbs << std::endl;

  DebugPrintLine::writeValues(out, vals, verbosity);
}

} // namespace kestrova
