#include "hebase/mockup/TrackingCiphertext.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

namespace {

// The device of an object that no encoder or tile has placed yet: neither the
// CPU nor a GPU.
const Device UNSET_DEVICE(static_cast<DeviceType>(2), 0);

} // namespace

TrackingCiphertext::TrackingCiphertext(const TrackingContext& context)
    : AbstractCiphertext(context),
      device(UNSET_DEVICE),
      trackingContext(context)
{
}

TrackingCiphertext::TrackingCiphertext(const TrackingCiphertext& src)
    : AbstractCiphertext(src.getHeContext()),
      chainIndex(src.chainIndex),
      device(src.device),
      trackingContext(src.trackingContext)
{
}

TrackingCiphertext::~TrackingCiphertext() = default;

std::streamoff TrackingCiphertext::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, chainIndex);
  increaseOpCounter(RunStats::C_SAVE);
  return 4;
}

int TrackingCiphertext::readSavedChainIndex(std::istream& in)
{
  return BinIoUtils::readInt32(in);
}

void TrackingCiphertext::completeLoad(int loadedChainIndex)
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
    trackingContext.increaseOpCounter(RunStats::C_LOAD, getChainIndex(), type, 1);
  } catch (...) {
    // A saved chain index that the run statistics refuse (outside their
    // table) leaves the object as it was.
    chainIndex = previous;
    throw;
  }
}

std::streamoff TrackingCiphertext::load(std::istream& in)
{
  completeLoad(readSavedChainIndex(in));
  return 4;
}

void TrackingCiphertext::toDevice(DeviceType type, int id)
{
  device = Device(type, id);
}

Device TrackingCiphertext::getCurrentDevice() const
{
  return device;
}

void TrackingCiphertext::setChainIndex(int ci)
{
  if (!he.getTraits().supportsExplicitChainIndices())
    return;
  he.validateChainIndex(ci, chainIndex);
  chainIndex = ci;
  trackingContext.addChainIndex(ci);
}

int TrackingCiphertext::getChainIndex() const
{
  if (!he.getTraits().supportsExplicitChainIndices())
    return -1;
  return chainIndex;
}

int TrackingCiphertext::slotCount() const
{
  return trackingContext.slotCount();
}

void TrackingCiphertext::increaseOpCounter(RunStats::OperationType type) const
{
  trackingContext.increaseOpCounter(type, getChainIndex(),
                                    getCurrentDevice().getType(), 1);
}

void TrackingCiphertext::increaseRotationCounter(int offset) const
{
  trackingContext.increaseRotationCounter(offset, getChainIndex(),
                                          getCurrentDevice().getType());
}

void TrackingCiphertext::validateAndMakeCompatible(
    const AbstractCiphertext& other)
{
  Device mine = getCurrentDevice();
  Device theirs = other.getCurrentDevice();
  if (mine != theirs) {
    throw std::runtime_error(
        "Operands are not in the same device (CPU / GPU). This ciphertext is "
        "on " +
        mine.toString() + " while the other ciphertext is on " +
        theirs.toString());
  }
  int c = getChainIndex();
  int o = other.getChainIndex();
  if (c == o)
    return;
  if (he.getTraits().automaticallyMatchChainIndicesReduce()) {
    chainIndex = std::min(chainIndex, o);
    return;
  }
  throw std::invalid_argument(
      "TrackingCiphertext: mismatching chain indexes. This ciphertext: " +
      std::to_string(c) + ", other ciphertext: " + std::to_string(o));
}

std::shared_ptr<AbstractPlaintext> TrackingCiphertext::validateAndMakeCompatible(
    const AbstractPlaintext& other)
{
  Device mine = getCurrentDevice();
  Device theirs = other.getCurrentDevice();
  if (mine != theirs) {
    throw std::runtime_error(
        "Operands are not in the same device (CPU / GPU). This ciphertext is "
        "on " +
        mine.toString() + " while the plaintext is on " + theirs.toString());
  }
  int c = getChainIndex();
  int p = other.getChainIndex();
  if (c == p)
    return nullptr;
  if (c > p && he.getTraits().automaticallyMatchChainIndicesIncreasePTile()) {
    std::shared_ptr<AbstractPlaintext> raised = he.createAbstractPlain();
    other.reencode(*raised, c);
    return raised;
  }
  if (c < p && he.getTraits().automaticallyMatchChainIndicesReduce()) {
    chainIndex = std::min(chainIndex, p);
    return nullptr;
  }
  throw std::invalid_argument(
      "TrackingCiphertext: mismatching chain indexes. This ciphertext: " +
      std::to_string(c) + ", other plaintext: " + std::to_string(p));
}

} // namespace kestrova
