/*
 * Implements the part of a tile tensor that does not depend on the kind of tile: flat indexing,
 * device and memory queries, the summary line, simulated saves and the record of the base fields.
 * Tiles are reached through virtual accessors, while the shape, the packed flag and the lazy
 * fields are kept here. Loading runs in two steps, reading into a separate struct and then
 * committing it. The layout and size helpers at the end turn a shape into grid extents and strides
 * and bound what a loaded shape may claim.
 */
#include "math/TileTensor.h"

#include <algorithm>
#include <ios>
#include <ostream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/RunStats.h"
#include "hebase/Tile.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/TensorIterator.h"
#include "math/TensorUtils.h"

namespace kestrova {

namespace {

// The longest lazy-load file name a record may hold, its terminating zero
// byte included (so names of up to 10239 characters load).
constexpr long MAX_LAZY_LOAD_FILE_LENGTH = 10240;

} // namespace

// Just the address of the context is kept, so the context must outlive the tensor. The tensor
// starts unpacked.
TileTensor::TileTensor(const HeContext& he) : he(&he) {}

TileTensor::TileTensor(const HeContext& he, const TTShape& shape)
    : he(&he), shape(shape)
{
}

TileTensor::~TileTensor() = default;

void TileTensor::notAvailable(const std::string& operation) const
{
  // The class name comes from a virtual call, so the message names the concrete class. As this
  // function never returns, the value-returning operations below need no return statement after
  // calling it.
  throw std::logic_error(getClassNameImpl() + "::" + operation +
                         " is not available in this build");
}

void TileTensor::addTo(CTileTensor&) const { notAvailable("addTo"); }
void TileTensor::subFrom(CTileTensor&) const { notAvailable("subFrom"); }
void TileTensor::multiplyTo(CTileTensor&) const { notAvailable("multiplyTo"); }
void TileTensor::addToRaw(CTileTensor&) const { notAvailable("addToRaw"); }
void TileTensor::subFromRaw(CTileTensor&) const { notAvailable("subFromRaw"); }
void TileTensor::multiplyToRaw(CTileTensor&) const
{
  notAvailable("multiplyToRaw");
}

CTileTensor TileTensor::getMultiply(const CTileTensor&) const
{
  notAvailable("getMultiply");
}

CTileTensor TileTensor::getMultiplyRaw(const CTileTensor&) const
{
  notAvailable("getMultiplyRaw");
}

CTileTensor TileTensor::getAdd(const CTileTensor&) const
{
  notAvailable("getAdd");
}

CTileTensor TileTensor::getAddRaw(const CTileTensor&) const
{
  notAvailable("getAddRaw");
}

double TileTensor::assertIntegrity(double) const
{
  notAvailable("assertIntegrity");
}

void TileTensor::wakeup() { notAvailable("wakeup"); }
void TileTensor::sleep(bool) { notAvailable("sleep"); }

std::shared_ptr<Tile> TileTensor::getTileByFlatIndexLazy(
    int,
    const std::vector<int>&) const
{
  notAvailable("getTileByFlatIndexLazy");
}

// The count is compared first, so a list of the wrong length is reported as such even when the
// shape is incomplete too.
void TileTensor::checkTilesForShape(const TTShape& shape, std::size_t count)
{
  if (static_cast<long>(count) != shape.getNumUsedTiles())
    shape.reportError("Number of tiles in the given shape doesn't match the "
                      "vector size. The given shape has " +
                          std::to_string(shape.getNumUsedTiles()) +
                          " tiles. While the given vector is of size " +
                          std::to_string(count) + ".",
                      -1);
  if (shape.isIncomplete())
    shape.reportError("Object must have a complete shape", -1);
}

void TileTensor::validatePacked() const
{
  // The flag is tested before the shape, so an unpacked tensor gets this message whatever state
  // its shape is in.
  if (!isPacked)
    throw std::runtime_error("This tile tensor has not been packed");
  shape.validate();
}

void TileTensor::checkFlatIndex(int i, int numTiles) const
{
  if (i < 0 || i >= numTiles)
    shape.reportError("Accessing tensor by an illegal flat index " +
                          std::to_string(i),
                      -1);
}

// Sums index times stride over the given dimensions. For external sizes [2, 3, 4] the strides are
// 1, 2 and 6, so the indices {1, 2, 3} give 1 + 4 + 18 = 23. An empty list gives 0, provided that
// no dimension has more than one tile.
int TileTensor::tileIndsToFlatInd(const std::vector<int>& inds) const
{
  const int n = static_cast<int>(inds.size());
  const int numDims = shape.getNumDims();
  if (n > numDims)
    shape.reportError("Accessing a tensor with too many indices: " +
                          std::to_string(n),
                      -1);
  // An omitted dimension counts as index 0, which is unambiguous just when it has a single tile; a
  // larger one is reported instead of silently picking its first tile.
  for (int k = n; k < numDims; ++k) {
    shape.validateDimExists(k);
    if (shape.getDim(k).getExternalSize() > 1)
      shape.reportError("Accessing a tensor with " + std::to_string(n) +
                            " indices, but the tensor has additional "
                            "non-trivial dimensions",
                        k);
  }
  // Dimension 0 is contiguous, so a lone index already is the flat index and the strides need not
  // be fetched.
  if (n == 1) {
    const int i = inds[0];
    if (i < 0 || i >= shape.getDim(0).getExternalSize())
      shape.reportError("Accessing order 1 tensor with illegal tile index " +
                            std::to_string(i),
                        -1);
    return i;
  }
  const std::vector<uint64_t> strides = n > 0 ? getImplTensorStrides()
                                              : std::vector<uint64_t>();
  long res = 0;
  for (int k = 0; k < n; ++k) {
    shape.validateDimExists(k);
    if (inds[k] < 0 || inds[k] >= shape.getDim(k).getExternalSize())
      shape.reportError("Accessing a tensor with illegal tile index " +
                            std::to_string(inds[k]),
                        k);
    // A tensor without a grid has no strides; its flat index is then
    // refused by the tile accessor.
    const long stride = k < static_cast<int>(strides.size())
                            ? static_cast<long>(strides[k])
                            : 0;
    res += inds[k] * stride;
  }
  return static_cast<int>(res);
}

TensorIterator TileTensor::getExternalIterator() const
{
  return TensorIterator(shape.getExternalSizes(), true);
}

Device TileTensor::getCurrentDevice() const
{
  validatePacked();
  // The modifiable accessor is a non-const virtual, hence the cast; the tile is only asked for its
  // device here. Tile 0 stands for the whole tensor, so tiles on different devices would go
  // unnoticed.
  return const_cast<TileTensor*>(this)->getTileByFlatIndexImpl(0)
      .getCurrentDevice();
}

void TileTensor::toDevice(DeviceType type, int deviceId)
{
  // Refused also when there is no tile to refuse it.
  DEVICE_TYPE_RANGE.check(type, "TileTensor::toDevice");
  Device::checkId(deviceId, "TileTensor::toDevice");
  const int n = getNumUsedTiles();
  for (int i = 0; i < n; ++i)
    getTileByFlatIndexImpl(i).toDevice(type, deviceId);
}

int64_t TileTensor::getEstimatedMemoryUsageBytes() const
{
  if (!isPacked)
    return -1;
  const int n = getNumUsedTiles();
  if (n == 0)
    return 0;
  // The first tile is taken as typical of all. A negative estimate means unknown and is returned
  // as -1 rather than scaled by the tile count. The product is formed in 64 bits.
  const int64_t perTile = getTileByFlatIndex(0).getEstimatedMemoryUsageBytes();
  if (perTile < 0)
    return -1;
  return perTile * n;
}

void TileTensor::reinterpretOriginalSize(int dim, int newOriginalSize)
{
  validatePacked();
  if (dim < 0 || dim >= shape.getNumDims())
    shape.reportError("Given dim " + std::to_string(dim) +
                          " doesn't exists",
                      -1);
  shape.getDim(dim).reinterpretOriginalSize(newOriginalSize);
}

void TileTensor::setDimUnknown(int dim)
{
  // Unlike reinterpretOriginalSize, this does not require a packed tensor; the dimension just has
  // to exist.
  shape.validateDimExists(dim);
  shape.getDim(dim).setUnusedSlotsUnknown();
}

void TileTensor::printInfo(const std::string& title, std::ostream& out) const
{
  // Saved because std::fixed below would otherwise stay set on the caller's stream.
  const std::ios_base::fmtflags flags = out.flags();
  if (!title.empty())
    out << title << ": ";
  const int numTiles = getNumUsedTiles();
  // Share of the slots in all tiles that hold original elements: 18 original slots in 3 tiles of 8
  // slots give 100 * 18 / 24 = 75 percent.
  const double utilization =
      100.0 * shape.getNumOriginalSlots() /
      (static_cast<double>(numTiles) * shape.getNumSlotsInTile());
  out << (isEncrypted() ? "[C]" : "[P]") << " ";
  if (isSleeping())
    out << "[sleep] ";
  shape.debugPrint("", VERBOSITY_REGULAR, out);
  out << " tiles=" << numTiles;
  out << " ci=" << getChainIndex();
  out << " utilization=" << utilization << "%";
  out << " memory=" << std::fixed;
  out.precision(2);
  out << getEstimatedMemoryUsageBytes() / 1073741824.0 << " GB";
  // The device can be asked for only when packed, since getCurrentDevice throws otherwise.
  if (isPacked) {
    const Device dev = getCurrentDevice();
    out << " dev=" << (dev.getType() != DEVICE_CPU ? "GPU" : "CPU")
        << dev.getId();
  } else {
    out << "[not packed]";
  }
  out << std::endl;
  out.flags(flags);
}

void TileTensor::printTtInfo(const std::shared_ptr<const TileTensor>& t,
                             const std::string& title,
                             std::ostream& out)
{
  if (t) {
    t->printInfo(title, out);
    return;
  }
  if (!title.empty())
    out << title << ": ";
  out << " not initialized" << std::endl;
}

void TileTensor::fakeSaveToFile()
{
  always_assert(he->getTraits().isDebugEmpty());
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(isPacked);
  // The reference form of the cast throws std::bad_cast if the context is of another class, so no
  // null test is needed.
  const EmptyContext& empty = dynamic_cast<const EmptyContext&>(*he);
  empty.increaseOpCounter(isEncrypted() ? RunStats::C_SAVE : RunStats::P_SAVE,
                          getChainIndex(), getCurrentDevice().getType(),
                          getNumUsedTiles());
  // Cleared last: getCurrentDevice above goes through validatePacked and would throw on an
  // unpacked tensor.
  isPacked = false;
}

void TileTensor::fakeLoadFromFile()
{
  always_assert(he->getTraits().isDebugEmpty());
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!isPacked);
  // Set before counting, the mirror image of fakeSaveToFile, because getCurrentDevice needs the
  // packed flag.
  isPacked = true;
  const EmptyContext& empty = dynamic_cast<const EmptyContext&>(*he);
  empty.increaseOpCounter(isEncrypted() ? RunStats::C_LOAD : RunStats::P_LOAD,
                          getChainIndex(), getCurrentDevice().getType(),
                          getNumUsedTiles());
}

// ----- Persistence -----

void TileTensor::saveImpl(std::ostream& out) const
{
  // The order of these writes is the record format; loadBaseFields must read the same fields in
  // the same order.
  shape.save(out);
  BinIoUtils::writeBool(out, isPacked);
  BinIoUtils::writeInt32(out, static_cast<int>(lazyMode));
  BinIoUtils::writeInt32(out, lazyChainIndex);
  BinIoUtils::writeString(out, lazyLoadFile);
}

TileTensor::BaseFields TileTensor::loadBaseFields(std::istream& in)
{
  BaseFields res;
  res.shape.load(in);
  res.isPacked = BinIoUtils::readBool(in);
  const int mode = BinIoUtils::readInt32(in);
  // Checked as a plain integer before the cast, so no LazyMode outside the valid range ever comes
  // from a record.
  if (!LAZY_MODE_RANGE.contains(mode))
    throw std::runtime_error("Failed loading a tile tensor: invalid lazy "
                             "mode " +
                             std::to_string(mode) + " (valid modes: 0 to 2)");
  res.lazyMode = static_cast<LazyMode>(mode);
  res.lazyChainIndex = BinIoUtils::readInt32(in);
  res.lazyLoadFile = BinIoUtils::readString(in, MAX_LAZY_LOAD_FILE_LENGTH);
  return res;
}

void TileTensor::commitBaseFields(BaseFields&& fields)
{
  shape = std::move(fields.shape);
  isPacked = fields.isPacked;
  lazyMode = fields.lazyMode;
  lazyChainIndex = fields.lazyChainIndex;
  lazyLoadFile = std::move(fields.lazyLoadFile);
  // Marks a non-empty name as coming from saved data, which may be read from but not written to;
  // setLazyLoadFile clears the mark.
  lazyLoadFileFromRecord = !lazyLoadFile.empty();
}

void TileTensor::loadImpl(std::istream& in)
{
  // The whole record is read before the first member changes, so a read that throws leaves this
  // object as it was.
  commitBaseFields(loadBaseFields(in));
}

void TileTensor::gridLayoutOf(const TTShape& shape,
                              std::vector<std::size_t>& extents,
                              std::vector<std::size_t>& strides)
{
  if (shape.isIncomplete())
    shape.reportError("Object must have a complete shape", -1);
  // The number of tiles, checked: a shape whose dims were changed in place
  // (getDim) past what an int counts is refused before any grid is built.
  shape.getNumUsedTiles();
  // Throws for fewer than two dimensions or a size of 0, which is what makes reading extents[0]
  // and extents[1] below valid.
  const boost::numeric::ublas::basic_extents<std::size_t> ext =
      TensorUtils::getExtents(shape.getExternalSizes());
  extents.assign(ext.begin(), ext.end());
  // Column-major strides, except that the dense tensor library gives every
  // dimension stride 1 when at most one of the first two extents exceeds 1
  // and all later ones are 1 (the flat index is the same either way).
  strides.assign(extents.size(), 1);
  bool laterAboveOne = false;
  for (std::size_t k = 2; k < extents.size(); ++k)
    laterAboveOne = laterAboveOne || extents[k] > 1;
  // Extents [5, 1, 1] keep the strides 1, 1, 1 where the loop below would give 1, 5, 5. Both lead
  // to the same tile, because a dimension of extent 1 only has index 0.
  if (!laterAboveOne && (extents[0] == 1 || extents[1] == 1))
    return;
  for (std::size_t k = 1; k < extents.size(); ++k)
    strides[k] = strides[k - 1] * extents[k - 1];
}

long TileTensor::countTilesOfLoadedShape(const TTShape& shape, long maxTiles)
{
  long res = 1;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    const long e = shape.getDim(i).getExternalSize();
    // A zero ends the count at once, but only if the sizes before it passed the limit: with
    // maxTiles 100, [20, 0, 10] gives 0, while [20, 10, 0] is refused at 200.
    if (e <= 0)
      return 0;
    // res <= maxTiles before the product, so it stays within 64 bits.
    res *= e;
    if (res > maxTiles)
      throw std::runtime_error(
          "Failed loading a tile tensor: its shape " +
          shape.toString(VERBOSITY_REGULAR) + " has more than " +
          std::to_string(maxTiles) + " tiles (" +
          std::to_string(res) + " in its first " + std::to_string(i + 1) +
          " dimensions)");
  }
  return res;
}

void TileTensor::checkLoadedShapeFitsTiles(const TTShape& shape,
                                           long numTiles) const
{
  const long slots = he->slotCount();
  if (shape.getNumSlotsInTile() > slots)
    throw std::runtime_error(
        "Failed loading a tile tensor: its shape " +
        shape.toString(VERBOSITY_REGULAR) + " has " +
        std::to_string(shape.getNumSlotsInTile()) +
        " slots in a tile, more than the " + std::to_string(slots) +
        " slots of the context");
  // A complex-packed dim holds two elements in a slot.
  const long long capacity = static_cast<long long>(numTiles) * slots *
                             (shape.getNumComplexPackedDims() > 0 ? 2 : 1);
  // Running product of the dimension factors, kept at or below capacity. With 2 tiles of 8 slots
  // and no complex packing the capacity is 16: sizes 5 and 4 pass the first step (1 <= 16 / 5 = 3)
  // and fail the second (5 > 16 / 4 = 4), as 20 elements do not fit.
  long long elements = 1;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    const TTDim& d = shape.getDim(i);
    // Duplicates take up slots as well, so the larger of the two numbers counts. The floor of 1
    // keeps the division below from dividing by zero.
    const long long factor =
        std::max(1, std::max(d.getOriginalSize(), d.getNumDuplicated()));
    // elements * factor > capacity, without overflow.
    if (elements > capacity / factor)
      throw std::runtime_error(
          "Failed loading a tile tensor: its shape " +
          shape.toString(VERBOSITY_REGULAR) + " holds more elements than " +
          std::to_string(capacity) + ", the slots of its " +
          std::to_string(numTiles) + " tiles");
    elements *= factor;
  }
}

} // namespace kestrova
