#include "hebase/mockup/TrackingPlaintext.h"

#include <iostream>

#include "hebase/HeContext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

namespace {

// The device of an object that no encoder or tile has placed yet: neither the
// CPU nor a GPU.
const Device UNSET_DEVICE(static_cast<DeviceType>(2), 0);

} // namespace

TrackingPlaintext::TrackingPlaintext(const TrackingContext& context)
    : AbstractPlaintext(context),
      device(UNSET_DEVICE),
      trackingContext(context)
{
}

TrackingPlaintext::TrackingPlaintext(const TrackingPlaintext& src)
    : AbstractPlaintext(src.getHeContext()),
      chainIndex(src.chainIndex),
      device(src.device),
      trackingContext(src.trackingContext)
{
}

TrackingPlaintext::~TrackingPlaintext() = default;

std::streamoff TrackingPlaintext::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, chainIndex);
  increaseOpCounter(RunStats::P_SAVE);
  return 4;
}

int TrackingPlaintext::readSavedChainIndex(std::istream& in)
{
  return BinIoUtils::readInt32(in);
}

void TrackingPlaintext::completeLoad(int loadedChainIndex)
{
  const int previous = chainIndex;
  chainIndex = loadedChainIndex;
  // The device is not saved. A fresh object, which the tile layer moves to
  // the context's default device right after loading, is counted there
  // rather than refused for having no device yet.
  DeviceType type = device.getType();
  if (type != DEVICE_CPU && type != DEVICE_GPU)
    type = he.getDefaultDevice().getType();
  try {
    trackingContext.increaseOpCounter(RunStats::P_LOAD, getChainIndex(), type, 1);
  } catch (...) {
    // A saved chain index that the run statistics refuse (outside their
    // table) leaves the object as it was.
    chainIndex = previous;
    throw;
  }
}

std::streamoff TrackingPlaintext::load(std::istream& in)
{
  completeLoad(readSavedChainIndex(in));
  return 4;
}

void TrackingPlaintext::toDevice(DeviceType type, int id)
{
  device = Device(type, id);
}

Device TrackingPlaintext::getCurrentDevice() const
{
  return device;
}

void TrackingPlaintext::setChainIndex(int ci)
{
  if (!he.getTraits().supportsExplicitChainIndices())
    return;
  // A plaintext may be raised as well as lowered.
  he.validateChainIndex(ci, -1);
  chainIndex = ci;
  trackingContext.addChainIndex(ci);
}

int TrackingPlaintext::getChainIndex() const
{
  if (!he.getTraits().supportsExplicitChainIndices())
    return -1;
  return chainIndex;
}

int TrackingPlaintext::slotCount() const
{
  return trackingContext.slotCount();
}

void TrackingPlaintext::increaseOpCounter(RunStats::OperationType type) const
{
  trackingContext.increaseOpCounter(type, getChainIndex(),
                                    getCurrentDevice().getType(), 1);
}

} // namespace kestrova
