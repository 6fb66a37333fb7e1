/*
 * Holds a plaintext's slots as complex numbers already multiplied by the scale, and divides by
 * that scale whenever the represented values are asked for. Saving, loading, rotation and the
 * chain index rule are delegated to ClearTestSlots. The extended class adds a device and slot
 * arithmetic on the same fields. Chain index, device, arithmetic and rotation changes are recorded
 * in the context's log; setScale and load leave no record.
 */
#include "support/ClearTestPlaintext.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "support/ClearTestContext.h"
#include "support/ClearTestSlots.h"

namespace kestrova {

ClearTestPlaintext::ClearTestPlaintext(const ClearTestContext& he)
    : AbstractPlaintext(he)
{
}

ClearTestPlaintext::~ClearTestPlaintext() = default;

const ClearTestContext& ClearTestPlaintext::ctx() const
{
  // The constructor accepts only a ClearTestContext, so the downcast needs no run-time check.
  return static_cast<const ClearTestContext&>(he);
}

std::vector<std::complex<double>> ClearTestPlaintext::values() const
{
  return ClearTestSlots::unscaled(encoded, scale);
}

std::shared_ptr<AbstractPlaintext> ClearTestPlaintext::doClone() const
{
  return std::make_shared<ClearTestPlaintext>(*this);
}

std::streamoff ClearTestPlaintext::save(std::ostream& stream) const
{
  const auto start = stream.tellp();
  // load reads the fields in this same order. Two slots take 4 + 4 + 8 + 2 * 16 = 48 bytes.
  ClearTestSlots::writeCount(stream, encoded);
  ClearTestSlots::writeInt32(stream, chainIndex);
  ClearTestSlots::writeDouble(stream, scale);
  ClearTestSlots::writeValues(stream, encoded);
  return stream.tellp() - start;
}

std::streamoff ClearTestPlaintext::load(std::istream& stream)
{
  const auto start = stream.tellg();
  const int32_t n = ClearTestSlots::readCount(stream, slotCount());
  const int32_t ci = ClearTestSlots::readInt32(stream);
  const double s = ClearTestSlots::readDouble(stream);
  // The members are assigned only after the last read, so a truncated stream throws and leaves the
  // plaintext as it was.
  encoded = ClearTestSlots::readValues(stream, n);
  chainIndex = ci;
  scale = s;
  return stream.tellg() - start;
}

void ClearTestPlaintext::setChainIndex(int ci)
{
  // Throws before the index or the log changes. A new plaintext starts at -1, where every index is
  // refused, so the field must first be assigned directly.
  ClearTestSlots::checkLowerChainIndex(chainIndex, ci,
                                      "plaintext chain index");
  chainIndex = ci;
  ctx().record("pt.setChainIndex(" + std::to_string(ci) + ")");
}

int ClearTestPlaintext::getChainIndex() const
{
  return chainIndex;
}

void ClearTestPlaintext::setScale(double s)
{
  // The encoded slots stay as they are, so the represented values change: 8 at scale 2 means 4,
  // and at scale 4 means 2.
  scale = s;
}

double ClearTestPlaintext::getScale() const
{
  return scale;
}

int ClearTestPlaintext::slotCount() const
{
  return ctx().slotCount();
}

// ----- Extended variant -----

ClearTestPlaintextExt::ClearTestPlaintextExt(const ClearTestContext& he)
    : ClearTestPlaintext(he)
{
}

std::shared_ptr<AbstractPlaintext> ClearTestPlaintextExt::doClone() const
{
  // Copies as the extended type, so that the clone keeps its device and overrides.
  return std::make_shared<ClearTestPlaintextExt>(*this);
}

void ClearTestPlaintextExt::toDevice(DeviceType type, int id)
{
  device = Device(type, id);
  ctx().record("pt.toDevice(" + device.toString() + ")");
}

Device ClearTestPlaintextExt::getCurrentDevice() const
{
  return device;
}

namespace {

// Combines the represented values of p with those of other slot by slot (over
// the slots both hold), keeps p's scale and records name.
template <typename Op>
void combineValues(ClearTestPlaintext& p,
                   const AbstractPlaintext& other,
                   Op op,
                   const char* name)
{
  const auto& o = dynamic_cast<const ClearTestPlaintext&>(other);
  // Works on unscaled copies, so the two scales may differ and other may be p itself. With 6 at
  // scale 2 and 20 at scale 4, add computes 3 + 5 and stores 16; multiplyPlain stores 30.
  std::vector<std::complex<double>> a = p.values();
  const std::vector<std::complex<double>> b = o.values();
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    p.encoded[i] = op(a[i], b[i]) * p.scale;
  p.ctx().record(name);
}

} // namespace

void ClearTestPlaintextExt::add(const AbstractPlaintext& other)
{
  combineValues(*this, other, std::plus<std::complex<double>>(), "pt.add");
}

void ClearTestPlaintextExt::multiplyPlain(const AbstractPlaintext& other)
{
  combineValues(*this, other, std::multiplies<std::complex<double>>(),
                "pt.multiplyPlain");
}

void ClearTestPlaintextExt::rotate(int n)
{
  encoded = ClearTestSlots::rotated(encoded, n);
  ctx().record("pt.rotate(" + std::to_string(n) + ")");
}

bool ClearTestPlaintextExt::isAllZeroes() const
{
  // An exact comparison without tolerance; a plaintext with no slots counts as all zeroes.
  for (const auto& v : encoded)
    if (v != std::complex<double>(0, 0))
      return false;
  return true;
}

} // namespace kestrova
