/*
 * Holds the bookkeeping that simulated ciphertexts and plaintexts have in common, written once as
 * a template over their base class and over the two operation types counted for saving and
 * loading. An object carries only a chain index and a device; the counts go to the TrackingContext
 * it refers to, which must outlive it. Loading runs in steps: the index is read, checked against
 * the context, and only then stored and counted, so a refused load leaves the object unchanged.
 * The two instantiations at the end are what other sources link against.
 */
#include "hebase/mockup/TrackingObject.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

namespace {

// The device of an object that no encoder or tile has placed yet: neither the
// CPU nor a GPU.
const Device UNSET_DEVICE(static_cast<DeviceType>(2), 0);

} // namespace

template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
TrackingObject<Base, SaveOp, LoadOp>::TrackingObject(
    const TrackingContext& context)
    : Base(context), device(UNSET_DEVICE), trackingContext(context)
{
}

// The base is built afresh from the source's context, while chain index and device are taken over
// as they stand. Copying counts nothing.
template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
TrackingObject<Base, SaveOp, LoadOp>::TrackingObject(const TrackingObject& src)
    : Base(src.getHeContext()),
      chainIndex(src.chainIndex),
      device(src.device),
      trackingContext(src.trackingContext)
{
}

template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
TrackingObject<Base, SaveOp, LoadOp>::~TrackingObject() = default;

template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
std::streamoff TrackingObject<Base, SaveOp, LoadOp>::save(
    std::ostream& out) const
{
  // The raw member is written, not getChainIndex(), so an index stored in a context without
  // explicit chain indices is saved as it is rather than as -1.
  BinIoUtils::writeInt32(out, chainIndex);
  increaseOpCounter(SaveOp);
  return 4;
}

template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
int TrackingObject<Base, SaveOp, LoadOp>::readSavedChainIndex(std::istream& in)
{
  return BinIoUtils::readInt32(in);
}

template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
void TrackingObject<Base, SaveOp, LoadOp>::completeLoad(int loadedChainIndex)
{
  // Without explicit chain indices the number is stored unchecked, since getChainIndex() then
  // reports -1 whatever is stored. With them and a top index of 10, for example, -1 and 0 to 10
  // pass, while 11 and -2 throw.
  if (loadedChainIndex != -1 &&
      this->he.getTraits().supportsExplicitChainIndices()) {
    const int top = this->he.getTopChainIndex();
    if (loadedChainIndex < 0 || loadedChainIndex > top) {
      throw std::out_of_range(
          "The saved object has chain index " +
          std::to_string(loadedChainIndex) + ", outside the range [0, " +
          std::to_string(top) + "] of this context");
    }
  }
  const int previous = chainIndex;
  // Stored before counting because getChainIndex() below reads this member; the old value is kept
  // for the case that counting throws.
  chainIndex = loadedChainIndex;
  // The device is not saved: a loaded object stands on its context's default
  // device, where the encoders of the context put a fresh one, whatever
  // object holds it (a tile, or a side of a debug ciphertext), and is
  // counted there.
  const Device placed = this->he.getDefaultDevice();
  try {
    // Calls the context directly: this object's own increaseOpCounter would count at the device
    // held before the load, as device is assigned only once the count has succeeded.
    trackingContext.increaseOpCounter(LoadOp, getChainIndex(),
                                      placed.getType(), 1);
  } catch (...) {
    // A saved chain index that the run statistics refuse (outside their
    // table) leaves the object as it was.
    chainIndex = previous;
    throw;
  }
  device = placed;
}

template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
void TrackingObject<Base, SaveOp, LoadOp>::validateLoadedValues(
    int loadedChainIndex, double scale, std::size_t count,
    const char* kind) const
{
  const std::string what = std::string("The saved mockup ") + kind;
  // The finiteness test catches nan and the infinities, the second one zero and negative scales.
  // The stream keeps a tiny negative scale such as -1e-9 readable, where std::to_string would
  // print -0.000000.
  if (!std::isfinite(scale) || !(scale > 0)) {
    std::ostringstream text;
    text << what << " has an invalid scale " << scale;
    throw std::runtime_error(text.str());
  }
  // Clamped at 0 before the cast, as a negative slot count would turn into a huge unsigned limit
  // that lets every count through.
  const std::size_t slots = static_cast<std::size_t>(std::max(0, slotCount()));
  if (count > slots) {
    throw std::runtime_error(what + " holds " + std::to_string(count) +
                             " values, more than the " +
                             std::to_string(slots) +
                             " slots of this context");
  }
  if (count == 0 && loadedChainIndex != -1) {
    throw std::runtime_error(
        what + " holds no values at chain index " +
        std::to_string(loadedChainIndex) +
        ": only an object never encoded is empty (is it an object of another "
        "backend?)");
  }
}

template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
std::streamoff TrackingObject<Base, SaveOp, LoadOp>::load(std::istream& in)
{
  completeLoad(readSavedChainIndex(in));
  return 4;
}

template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
void TrackingObject<Base, SaveOp, LoadOp>::toDevice(DeviceType type, int id)
{
  device = Device(type, id);
}

template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
Device TrackingObject<Base, SaveOp, LoadOp>::getCurrentDevice() const
{
  return device;
}

template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
void TrackingObject<Base, SaveOp, LoadOp>::setValidatedChainIndex(
    int ci,
    int currentChainIndex)
{
  if (!this->he.getTraits().supportsExplicitChainIndices())
    return;
  // Throws before the member is touched, so a refused index leaves the old one in place.
  this->he.validateChainIndex(ci, currentChainIndex);
  chainIndex = ci;
  trackingContext.addChainIndex(ci);
}

template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
int TrackingObject<Base, SaveOp, LoadOp>::getChainIndex() const
{
  if (!this->he.getTraits().supportsExplicitChainIndices())
    return -1;
  return chainIndex;
}

template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
int TrackingObject<Base, SaveOp, LoadOp>::slotCount() const
{
  return trackingContext.slotCount();
}

template <class Base, RunStats::OperationType SaveOp,
          RunStats::OperationType LoadOp>
void TrackingObject<Base, SaveOp, LoadOp>::increaseOpCounter(
    RunStats::OperationType type) const
{
  trackingContext.increaseOpCounter(type, getChainIndex(),
                                    getCurrentDevice().getType(), 1);
}

// The member definitions are visible only in this source, and the header declares these two
// instantiations extern. Another combination of base and operations needs its own line here and in
// the header, or it fails to link.
template class TrackingObject<AbstractCiphertext, RunStats::C_SAVE,
                              RunStats::C_LOAD>;
template class TrackingObject<AbstractPlaintext, RunStats::P_SAVE,
                              RunStats::P_LOAD>;

} // namespace kestrova
