/*
 * Supplies the defaults a backend plaintext inherits: some operations throw until overridden,
 * others give neutral answers, and the rest are built on the backend's own operations. Re-encoding
 * and printing both go through the context's encoder, which decodes the slots to ordinary numbers
 * first.
 */
#include "hebase/impl/AbstractPlaintext.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/impl/DebugPrintLine.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"

namespace kestrova {

AbstractPlaintext::AbstractPlaintext(const HeContext& he) : he(he)
{
}

AbstractPlaintext::~AbstractPlaintext() = default;

void AbstractPlaintext::add(const AbstractPlaintext&)
{
  throw std::runtime_error("not implemented");
}

void AbstractPlaintext::toDevice(DeviceType, int)
{
}

Device AbstractPlaintext::getCurrentDevice() const
{
  return Device(DEVICE_CPU, 0);
}

bool AbstractPlaintext::isAllZeroes() const
{
  throw std::runtime_error("not implemented");
}

int64_t AbstractPlaintext::getEstimatedMemoryUsageBytes() const
{
  return -1;
}

void AbstractPlaintext::multiplyPlain(const AbstractPlaintext&)
{
  throw std::runtime_error("not implemented yet.");
}

void AbstractPlaintext::rotate(int)
{
  throw std::runtime_error("not implemented yet.");
}

void AbstractPlaintext::reduceChainIndex()
{
  // Index 3 becomes 2. No lower bound is tested here; the new value goes to the backend's
  // setChainIndex as it is.
  setChainIndex(getChainIndex() - 1);
}

void AbstractPlaintext::setChainIndex(const AbstractPlaintext& other)
{
  setChainIndex(other.getChainIndex());
}

void AbstractPlaintext::reencode(AbstractPlaintext& target,
                                 int chainIndex) const
{
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  Device d = getCurrentDevice();
  // Set before encoding, so that target is produced on the device this plaintext occupies; the
  // setting stays on the encoder afterwards.
  enc->setDefaultDevice(d.first, d.second);
  // The complex path keeps imaginary parts, which decoding to double could not carry; other
  // backends get real values only.
  if (he.getTraits().supportsComplexNumbers()) {
    std::vector<std::complex<double>> vals = enc->decodeComplex(*this);
    enc->encode(target, vals, chainIndex);
  } else {
    std::vector<double> vals = enc->decodeDouble(*this);
    enc->encode(target, vals, chainIndex);
  }
}

void AbstractPlaintext::debugPrint(const std::string& title,
                                   Verbosity verbosity,
                                   std::ostream& out) const
{
  KestrovaTimer timer("AbstractPlaintext::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;

  PrintUtils::printTitle(out, "PTile", title);

  const HeTraits& traits = he.getTraits();
  DebugPrintLine line(out);
  line.writeLocation(traits, *this);

  std::vector<std::complex<double>> vals = he.getEncoder()->decodeComplex(*this);
  // Computed before the line is finished because both the bit usage and the maximum are derived
  // from it.
  const double maxAbs = DebugPrintLine::maxAbs(vals);
  line.writeBitUsage(traits, *this, maxAbs);
  line.item() << " max value=" << maxAbs;
  out << std::endl;

  DebugPrintLine::writeValues(out, vals, verbosity);
}

} // namespace kestrova
