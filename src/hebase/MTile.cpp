/*
 * Wraps a backend message of unencoded complex slot values in the Tile interface. The constructors
 * obtain the message object from the context, and value access, printing, slot count and device
 * moves are forwarded to it. The other Tile operations defined here, such as saving, cloning,
 * scale and arithmetic, end in one shared helper that throws.
 */
#include "hebase/MTile.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractMessage.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

namespace {

// A message tile is never saved; the loader exists so that a saved object
// naming "MTile" fails with the tile's own "not implemented" error.
[[maybe_unused]] const bool mtileRegistered =
    Saveable::internalRegisterSaveable("MTile", Saveable::makeFactory<MTile>());

// Being marked noreturn lets the stubs with a result type call this without a return statement of
// their own.
[[noreturn]] void notImplemented()
{
  throw std::runtime_error("not implemented");
}

} // namespace

MTile::MTile(const HeContext& he) : impl(he.createAbstractMessage())
{
}

MTile::MTile(const HeContext& he, size_t n) : impl(he.createAbstractMessage())
{
  // The zeros take the same backend call as set(vals), so a length refused there is refused here
  // too.
  impl->set(std::vector<std::complex<double>>(n, std::complex<double>(0, 0)));
}

MTile::~MTile() = default;

void MTile::set(const std::vector<std::complex<double>>& vals)
{
  impl->set(vals);
}

void MTile::set(size_t index, std::complex<double> value)
{
  // The count is signed and the index unsigned, so a negative count has to be caught before the
  // cast: -1 would become a huge size_t and let nearly any index through. With 8 slots, index 7 is
  // stored and index 8 throws.
  const int n = slotCount();
  if (n < 0 || index >= static_cast<size_t>(n))
    throw std::invalid_argument("MTile::set - invalid index");
  impl->set(index, value);
}

std::vector<std::complex<double>> MTile::getValues() const
{
  return impl->getValues();
}

void MTile::debugPrint(const std::string& title,
                       Verbosity verbosity,
                       std::ostream& out) const
{
  impl->debugPrint(title, verbosity, out);
}

int MTile::slotCount() const
{
  return impl->slotCount();
}

void MTile::toDevice(DeviceType type, int deviceId)
{
  // Checked before forwarding, so a refused type does not reach the backend message.
  DEVICE_TYPE_RANGE.check(type, "MTile::toDevice");
  impl->toDevice(type, deviceId);
}

Device MTile::getCurrentDevice() const
{
  return impl->getCurrentDevice();
}

int MTile::getContextId() const
{
  notImplemented();
}

void MTile::saveImpl(std::ostream&) const
{
  notImplemented();
}

void MTile::loadImpl(std::istream&)
{
  notImplemented();
}

Tile* MTile::clone() const
{
  notImplemented();
}

std::shared_ptr<Tile> MTile::cloneSharedPtr() const
{
  notImplemented();
}

int64_t MTile::getEstimatedMemoryUsageBytes() const
{
  notImplemented();
}

void MTile::reduceChainIndex()
{
  notImplemented();
}

void MTile::setChainIndex(int)
{
  notImplemented();
}

int MTile::getChainIndex() const
{
  notImplemented();
}

void MTile::setScale(double)
{
  notImplemented();
}

double MTile::getScale() const
{
  notImplemented();
}

void MTile::addTo(CTile&) const
{
  notImplemented();
}

void MTile::addToRaw(CTile&) const
{
  notImplemented();
}

void MTile::subFrom(CTile&) const
{
  notImplemented();
}

void MTile::subFromRaw(CTile&) const
{
  notImplemented();
}

void MTile::multiplyToRaw(CTile&) const
{
  notImplemented();
}

void MTile::multiplyTo(CTile&) const
{
  notImplemented();
}

void MTile::rotate(int)
{
  notImplemented();
}

} // namespace kestrova
