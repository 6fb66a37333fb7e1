/*
 * Implements an encoded plaintext tile as a value over one backend plaintext. Most operations go
 * through getImpl(), which refuses a tile emptied by a move; assignment, loading and
 * getImplForOverwrite() can fill such a tile again. Arithmetic with a ciphertext is handed to the
 * CTile with this tile as a const operand, while add and multiplyPlain change this tile itself.
 * Operations on two plaintexts first check that both belong to the same context.
 */
#include "hebase/PTile.h"


#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/HeUtils.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

namespace {

// The flag matters only for its initializer, which registers the loader under the name that
// getClassNameImpl() returns. The two strings must stay equal for a saved tile to find its loader.
[[maybe_unused]] const bool ptileRegistered =
    Saveable::internalRegisterSaveable("PTile", Saveable::makeFactory<PTile>());

} // namespace

PTile::PTile(const HeContext& he)
    : context(&he), impl(he.createAbstractPlain())
{
}

// A copy of an empty tile is an empty tile of the same context.
PTile::PTile(const PTile& src)
    : Tile(), context(src.context),
      impl(src.impl ? src.impl->doClone() : nullptr)
{
}

// The source keeps its context and is left empty.
PTile::PTile(PTile&& src) noexcept
    : Tile(), context(src.context), impl(std::move(src.impl))
{
}

PTile& PTile::operator=(const PTile& src)
{
  if (this != &src) {
    // The clone comes first because it may throw; at that point this tile still has its old
    // plaintext and matching context.
    impl = src.impl ? src.impl->doClone() : nullptr;
    context = src.context;
  }
  return *this;
}

PTile& PTile::operator=(PTile&& src) noexcept
{
  if (this != &src) {
    impl = std::move(src.impl);
    // The context has to follow the plaintext, since the two tiles may belong to different
    // contexts.
    context = src.context;
  }
  return *this;
}

PTile::~PTile() = default;

AbstractPlaintext& PTile::getImplForOverwrite()
{
  // Only an empty tile gets a new plaintext. Otherwise the old one is returned with its contents,
  // so the caller must overwrite it.
  if (!impl)
    impl = getHeContext().createAbstractPlain();
  return *impl;
}

void PTile::debugPrint(const std::string& title,
                       Verbosity verbosity,
                       std::ostream& out) const
{
  getImpl().debugPrint(title, verbosity, out);
}

int PTile::getContextId() const
{
  // Asks the context only, so this also works on a tile emptied by a move.
  return getHeContext().getContextId();
}

void PTile::saveImpl(std::ostream& stream) const
{
  getImpl().save(stream);
}

void PTile::loadImpl(std::istream& stream)
{
  // Read into a fresh plaintext so that a failed load leaves this tile as it
  // was.
  const HeContext& he = getHeContext();
  std::shared_ptr<AbstractPlaintext> loaded = he.createAbstractPlain();
  loaded->load(stream);
  const Device& d = he.getDefaultDevice();
  // Done before the tile takes the plaintext, so a failed device move also leaves the tile as it
  // was.
  loaded->toDevice(d.first, d.second);
  impl = loaded;
}

std::shared_ptr<PTile> loadPTile(const HeContext& he, std::istream& in)
{
  return Saveable::loadAndVerifyClass<PTile>(he, in, "PTile");
}

std::shared_ptr<PTile> loadPTileFromFile(const HeContext& he,
                                         const std::string& fileName)
{
  return Saveable::loadAndVerifyClassFromFile<PTile>(he, fileName, "PTile");
}

Tile* PTile::clone() const
{
  // The caller owns the returned tile and must delete it. The copy constructor clones the
  // plaintext, so the two tiles can then be changed independently.
  return new PTile(*this);
}

std::shared_ptr<Tile> PTile::cloneSharedPtr() const
{
  return std::make_shared<PTile>(*this);
}

int64_t PTile::getEstimatedMemoryUsageBytes() const
{
  return getImpl().getEstimatedMemoryUsageBytes();
}

void PTile::reduceChainIndex()
{
  getImpl().reduceChainIndex();
}

void PTile::setChainIndex(int chainIndex)
{
  getImpl().setChainIndex(chainIndex);
}

int PTile::getChainIndex() const
{
  return getImpl().getChainIndex();
}

void PTile::setScale(double scale)
{
  // Validated first, so a refused scale does not reach the plaintext.
  HeUtils::validateScale(scale);
  getImpl().setScale(scale);
}

double PTile::getScale() const
{
  return getImpl().getScale();
}

void PTile::toDevice(DeviceType type, int deviceId)
{
  DEVICE_TYPE_RANGE.check(type, "PTile::toDevice");
  Device::checkId(deviceId, "PTile::toDevice");
  getImpl().toDevice(type, deviceId);
}

Device PTile::getCurrentDevice() const
{
  return getImpl().getCurrentDevice();
}

int PTile::slotCount() const
{
  return getImpl().slotCount();
}

void PTile::addTo(CTile& target) const
{
  // This is the second half of a double dispatch: code holding only a Tile reference can add it to
  // a ciphertext, and the CTile receives the operand as a PTile. The five methods below work the
  // same way.
  target.addPlain(*this);
}

void PTile::addToRaw(CTile& target) const
{
  target.addPlainRaw(*this);
}

void PTile::subFrom(CTile& target) const
{
  target.subPlain(*this);
}

void PTile::subFromRaw(CTile& target) const
{
  target.subPlainRaw(*this);
}

void PTile::multiplyToRaw(CTile& target) const
{
  target.multiplyPlainRaw(*this);
}

void PTile::multiplyTo(CTile& target) const
{
  target.multiplyPlain(*this);
}

void PTile::rotate(int n)
{
  // A full turn, such as n = 8 with 8 slots, reduces to 0 and changes nothing. slotCount() goes
  // through getImpl(), so an empty tile is refused even for n = 0.
  const int m = Tile::mod(n, slotCount());
  if (m == 0)
    return;
  getImpl().rotate(m);
}

bool PTile::isAllZeroes() const
{
  return getImpl().isAllZeroes();
}

void PTile::add(const PTile& other)
{
  getHeContext().validateSameContext(other.getHeContext());
  getImpl().add(other.getImpl());
}

void PTile::multiplyPlain(const PTile& other)
{
  getHeContext().validateSameContext(other.getHeContext());
  getImpl().multiplyPlain(other.getImpl());
}

void PTile::reencode(PTile& target, int chainIndex) const
{
  // Must precede getImplForOverwrite(), so that a context mismatch leaves an empty target empty.
  getHeContext().validateSameContext(target.getHeContext());
  getImpl().reencode(target.getImplForOverwrite(), chainIndex);
}

} // namespace kestrova
