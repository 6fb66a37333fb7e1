#include "hebase/CTile.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/HeUtils.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/PTile.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "hebase/utils/Saveable.h"
#include "math/MathUtils.h"
#include "math/bootstrap/BootstrapEvaluator.h"

namespace kestrova {

namespace {

[[maybe_unused]] const bool ctileRegistered =
    Saveable::internalRegisterSaveable("CTile", Saveable::makeFactory<CTile>());

} // namespace

// ----- Construction and ownership -----

CTile::CTile(const HeContext& he)
    : context(&he), impl(he.createAbstractCipher())
{
}

// A copy of an empty tile is an empty tile of the same context.
CTile::CTile(const CTile& src)
    : Tile(), context(src.context),
      impl(src.impl ? src.impl->doClone() : nullptr)
{
}

// The source keeps its context and is left empty.
CTile::CTile(CTile&& src) noexcept
    : Tile(), context(src.context), impl(std::move(src.impl))
{
}

CTile& CTile::operator=(const CTile& src)
{
  if (this != &src) {
    impl = src.impl ? src.impl->doClone() : nullptr;
    context = src.context;
  }
  return *this;
}

CTile& CTile::operator=(CTile&& src) noexcept
{
  if (this != &src) {
    impl = std::move(src.impl);
    context = src.context;
  }
  return *this;
}

CTile::~CTile() = default;

AbstractCiphertext& CTile::getImplForOverwrite()
{
  if (!impl)
    impl = getHeContext().createAbstractCipher();
  return *impl;
}

void CTile::internalSetImpl(std::shared_ptr<AbstractCiphertext> c)
{
  if (!c)
    throw std::invalid_argument("CTile::internalSetImpl: no ciphertext given");
  getHeContext().validateSameContext(c->getHeContext());
  impl = std::move(c);
}

// ----- Saveable -----

void CTile::debugPrint(const std::string& title,
                       Verbosity verbosity,
                       std::ostream& out) const
{
  getImpl().debugPrint(title, verbosity, out);
}

int CTile::getContextId() const
{
  return getHeContext().getContextId();
}

void CTile::saveImpl(std::ostream& stream) const
{
  // Refreshing a transparent ciphertext changes the backend object, not
  // the value this const tile stands for.
  AbstractCiphertext& c = *filled(impl);
  c.encryptZeroIfTransparent();
  c.save(stream);
}

void CTile::loadImpl(std::istream& stream)
{
  // Read into a fresh ciphertext so that a failed load leaves this tile as
  // it was.
  const HeContext& he = getHeContext();
  std::shared_ptr<AbstractCiphertext> loaded = he.createAbstractCipher();
  loaded->load(stream);
  const Device& d = he.getDefaultDevice();
  loaded->toDevice(d.first, d.second);
  impl = loaded;
}

std::shared_ptr<CTile> loadCTile(const HeContext& he, std::istream& in)
{
  return Saveable::loadAndVerifyClass<CTile>(he, in, "CTile");
}

std::shared_ptr<CTile> loadCTileFromFile(const HeContext& he,
                                         const std::string& fileName)
{
  return Saveable::loadAndVerifyClassFromFile<CTile>(he, fileName, "CTile");
}

// ----- Tile -----

Tile* CTile::clone() const
{
  return new CTile(*this);
}

std::shared_ptr<Tile> CTile::cloneSharedPtr() const
{
  return std::make_shared<CTile>(*this);
}

int64_t CTile::getEstimatedMemoryUsageBytes() const
{
  return getImpl().getEstimatedMemoryUsageBytes();
}

void CTile::reduceChainIndex()
{
  getImpl().reduceChainIndex();
}

void CTile::setChainIndex(int chainIndex)
{
  getImpl().setChainIndex(chainIndex);
}

int CTile::getChainIndex() const
{
  return getImpl().getChainIndex();
}

void CTile::setScale(double scale)
{
  HeUtils::validateScale(scale);
  getImpl().setScale(scale);
}

double CTile::getScale() const
{
  return getImpl().getScale();
}

void CTile::toDevice(DeviceType type, int deviceId)
{
  DEVICE_TYPE_RANGE.check(type, "CTile::toDevice");
  Device::checkId(deviceId, "CTile::toDevice");
  getImpl().toDevice(type, deviceId);
}

Device CTile::getCurrentDevice() const
{
  return getImpl().getCurrentDevice();
}

int CTile::slotCount() const
{
  return getImpl().slotCount();
}

void CTile::addTo(CTile& target) const
{
  target.add(*this);
}

void CTile::addToRaw(CTile& target) const
{
  target.addRaw(*this);
}

void CTile::subFrom(CTile& target) const
{
  target.sub(*this);
}

void CTile::subFromRaw(CTile& target) const
{
  target.subRaw(*this);
}

void CTile::multiplyToRaw(CTile& target) const
{
  target.multiplyRaw(*this);
}

void CTile::multiplyTo(CTile& target) const
{
  target.multiply(*this);
}

void CTile::rotate(int n)
{
  const int m = Tile::mod(n, slotCount());
  if (m == 0)
    return;
  getImpl().rotate(m);
}

std::vector<CTile> CTile::rotatedCopies(const std::vector<int>& amounts) const
{
  // As rotate: an amount of 0 (after normalising) is a copy, no backend call.
  std::vector<int> steps;
  std::vector<size_t> rotatedAt;
  for (size_t i = 0; i < amounts.size(); ++i) {
    const int m = Tile::mod(amounts[i], slotCount());
    if (m != 0) {
      steps.push_back(m);
      rotatedAt.push_back(i);
    }
  }
  std::vector<std::shared_ptr<AbstractCiphertext>> rotated =
      steps.empty() ? std::vector<std::shared_ptr<AbstractCiphertext>>()
                    : getImpl().rotatedCopies(steps);
  std::vector<CTile> out;
  out.reserve(amounts.size());
  for (size_t i = 0, k = 0; i < amounts.size(); ++i) {
    if (k < rotatedAt.size() && rotatedAt[k] == i) {
      out.emplace_back(getHeContext());
      out.back().internalSetImpl(std::move(rotated.at(k++)));
    } else {
      out.push_back(*this);
    }
  }
  return out;
}

// ----- Forwarded operations -----

template <typename Step>
void CTile::onCopyIf(bool changesFirst, Step step)
{
  if (!changesFirst) {
    step(*this);
    return;
  }
  CTile work(*this);
  step(work);
  impl = std::move(work.impl);
}

bool CTile::bootstrapsAutomatically() const
{
  const HeContext& he = getHeContext();
  return he.getAutomaticBootstrapping() &&
         getChainIndex() == he.getMinChainIndexForBootstrapping();
}

uint64_t CTile::getSize() const
{
  return getImpl().getSize();
}

bool CTile::isEmpty() const
{
  return !impl || getImpl().isEmpty();
}

void CTile::relinearize()
{
  getImpl().relinearize();
}

void CTile::rescale()
{
  getImpl().rescale();
}

void CTile::rescaleRaw()
{
  getImpl().rescaleRaw();
}

void CTile::conjugate()
{
  getImpl().conjugate();
}

void CTile::conjugateRaw()
{
  getImpl().conjugateRaw();
}

void CTile::negate()
{
  getImpl().negate();
}

void CTile::multiplyImaginaryUnit()
{
  getImpl().multiplyImaginaryUnit();
}

void CTile::nullifyImaginaryPart()
{
  // (c + conj(c)) / 2 in several backend steps: on a copy, so that a tile
  // with no level left for the halving is refused as it was, not doubled.
  std::shared_ptr<AbstractCiphertext> res = getImpl().doClone();
  res->nullifyImaginaryPart();
  impl = std::move(res);
}

void CTile::multiplyByChangingScale(double factor)
{
  // Refused before any backend changes the tile, in the words of setScale:
  // the scale the operation sets must be valid. Backends that encode also
  // refuse, in their own setScale and before changing anything, a scale below
  // the smallest one they can encode with. Modular arithmetic has no scale to
  // change: its backend multiplies by the factor, or refuses it, itself.
  if (!getHeContext().getTraits().isModularArithmetic())
    HeUtils::scaleDividedByFactor(getScale(), factor);
  getImpl().multiplyByChangingScale(factor);
}

void CTile::addScalar(int value)
{
  getImpl().addScalar(value);
}

void CTile::addScalar(double value)
{
  getImpl().addScalar(value);
}

void CTile::addScalar(const std::complex<double>& value)
{
  if (value.imag() == 0) {
    addScalar(value.real());
    return;
  }
  getImpl().addScalar(value);
}

void CTile::multiplyScalar(int value)
{
  getImpl().multiplyScalar(value);
}

void CTile::multiplyScalar(long value)
{
  getImpl().multiplyScalar(value);
}

void CTile::multiplyScalar(double value)
{
  if (MathUtils::isInt64(value)) {
    // An integral factor needs no rescaling and so no automatic
    // bootstrapping.
    multiplyScalar(static_cast<long>(value));
    return;
  }
  onCopyIf(bootstrapsAutomatically(), [&](CTile& t) {
    t.handleAutomaticBs();
    t.getImpl().multiplyScalar(value);
  });
}

void CTile::multiplyScalar(const std::complex<double>& value)
{
  if (value.imag() == 0) {
    multiplyScalar(value.real());
    return;
  }
  onCopyIf(bootstrapsAutomatically(), [&](CTile& t) {
    t.handleAutomaticBs();
    t.getImpl().multiplyScalar(value);
  });
}

void CTile::multiplyScalarRaw(double value)
{
  onCopyIf(bootstrapsAutomatically(), [&](CTile& t) {
    t.handleAutomaticBs();
    t.getImpl().multiplyScalarRaw(value);
  });
}

void CTile::multiplyScalarRaw(const std::complex<double>& value)
{
  if (value.imag() == 0) {
    multiplyScalarRaw(value.real());
    return;
  }
  onCopyIf(bootstrapsAutomatically(), [&](CTile& t) {
    t.handleAutomaticBs();
    t.getImpl().multiplyScalarRaw(value);
  });
}

// The sums and products over slots below take several rotations (and
// products) in the backend: a missing rotation key or a level that runs out
// half-way leaves the tile as it was.

void CTile::innerSum(int rot1, int rot2, bool reverse)
{
  const RestoreOnFailure<CTile> keep(*this);
  getImpl().innerSum(rot1, rot2, reverse);
}

void CTile::innerSum()
{
  innerSum(1, slotCount(), false);
}

void CTile::sumExpBySquaringLeftToRight(int n)
{
  const RestoreOnFailure<CTile> keep(*this);
  getImpl().sumExpBySquaringLeftToRight(n);
}

void CTile::sumExpBySquaringRightToLeft(int n)
{
  const RestoreOnFailure<CTile> keep(*this);
  getImpl().sumExpBySquaringRightToLeft(n);
}

// ----- Arithmetic with another ciphertext tile -----

template <typename Op>
void CTile::binaryOp(const CTile& other, bool autoBs, bool refresh, Op op)
{
  const HeContext& he = getHeContext();
  he.validateSameContext(other.getHeContext());
  // Where this tile is bootstrapped or lowered to the other's chain index
  // before op, all runs on a copy: a product refused there (no level left to
  // rescale at the lower chain index) leaves this tile as it was. The test
  // is wider than needed (a bootstrapped other may end above this tile),
  // never narrower.
  const bool lowersThis =
      !he.getTraits().automaticallyMatchChainIndicesReduce() &&
      getChainIndex() > other.getChainIndex();
  onCopyIf(lowersThis || (autoBs && bootstrapsAutomatically()), [&](CTile& t) {
    std::shared_ptr<CTile> bootstrapped;
    if (autoBs)
      bootstrapped = t.handleAutomaticBs(other);
    const CTile* operand = bootstrapped ? bootstrapped.get() : &other;
    std::shared_ptr<CTile> lowered = t.makeChainIndexesEqual(*operand);
    if (lowered) {
      operand = lowered.get();
      bootstrapped.reset();
    }
    op(t.getImpl(), operand->getImpl());
    if (refresh)
      t.getImpl().encryptZeroIfTransparent();
  });
}

void CTile::add(const CTile& other)
{
  binaryOp(other, false, true,
           [](AbstractCiphertext& a, const AbstractCiphertext& b) {
             a.add(b);
           });
}

void CTile::addRaw(const CTile& other)
{
  binaryOp(other, false, true,
           [](AbstractCiphertext& a, const AbstractCiphertext& b) {
             a.addRaw(b);
           });
}

void CTile::sub(const CTile& other)
{
  binaryOp(other, false, true,
           [](AbstractCiphertext& a, const AbstractCiphertext& b) {
             a.sub(b);
           });
}

void CTile::subRaw(const CTile& other)
{
  binaryOp(other, false, true,
           [](AbstractCiphertext& a, const AbstractCiphertext& b) {
             a.subRaw(b);
           });
}

void CTile::multiply(const CTile& other)
{
  binaryOp(other, true, false,
           [](AbstractCiphertext& a, const AbstractCiphertext& b) {
             a.multiply(b);
           });
}

void CTile::multiplyRaw(const CTile& other)
{
  binaryOp(other, true, false,
           [](AbstractCiphertext& a, const AbstractCiphertext& b) {
             a.multiplyRaw(b);
           });
}

void CTile::square()
{
  onCopyIf(bootstrapsAutomatically(), [](CTile& t) {
    t.handleAutomaticBs();
    t.getImpl().square();
  });
}

void CTile::squareRaw()
{
  onCopyIf(bootstrapsAutomatically(), [](CTile& t) {
    t.handleAutomaticBs();
    t.getImpl().squareRaw();
  });
}

// ----- Arithmetic with a plaintext tile -----

template <typename Op>
void CTile::plainOp(const PTile& p, bool autoBs, bool refresh, Op op)
{
  getHeContext().validateSameContext(p.getHeContext());
  // The plaintext is matched on a copy; this tile changes before op only by
  // an automatic bootstrap, which then runs on a copy of it.
  onCopyIf(autoBs && bootstrapsAutomatically(), [&](CTile& t) {
    if (autoBs)
      t.handleAutomaticBs();
    std::shared_ptr<PTile> matched = t.makeChainIndexesEqual(p);
    const PTile& operand = matched ? *matched : p;
    op(t.getImpl(), operand.getImpl());
    if (refresh)
      t.getImpl().encryptZeroIfTransparent();
  });
}

void CTile::addPlain(const PTile& p)
{
  plainOp(p, false, false,
          [](AbstractCiphertext& a, const AbstractPlaintext& b) {
            a.addPlain(b);
          });
}

void CTile::addPlainRaw(const PTile& p)
{
  plainOp(p, false, true,
          [](AbstractCiphertext& a, const AbstractPlaintext& b) {
            a.addPlainRaw(b);
          });
}

void CTile::subPlain(const PTile& p)
{
  plainOp(p, false, false,
          [](AbstractCiphertext& a, const AbstractPlaintext& b) {
            a.subPlain(b);
          });
}

void CTile::subPlainRaw(const PTile& p)
{
  plainOp(p, false, false,
          [](AbstractCiphertext& a, const AbstractPlaintext& b) {
            a.subPlainRaw(b);
          });
}

void CTile::multiplyPlain(const PTile& p)
{
  plainOp(p, true, true,
          [](AbstractCiphertext& a, const AbstractPlaintext& b) {
            a.multiplyPlain(b);
          });
}

void CTile::multiplyPlainRaw(const PTile& p)
{
  plainOp(p, true, true,
          [](AbstractCiphertext& a, const AbstractPlaintext& b) {
            a.multiplyPlainRaw(b);
          });
}

// ----- With a tile of any kind -----

void CTile::addTile(const Tile& t)
{
  t.addTo(*this);
}

void CTile::addTileRaw(const Tile& t)
{
  t.addToRaw(*this);
}

void CTile::subTile(const Tile& t)
{
  t.subFrom(*this);
}

void CTile::subTileRaw(const Tile& t)
{
  t.subFromRaw(*this);
}

void CTile::multiplyTile(const Tile& t)
{
  t.multiplyTo(*this);
}

void CTile::multiplyTileRaw(const Tile& t)
{
  t.multiplyToRaw(*this);
}

// ----- Copying forms -----

CTile CTile::getMultiply(const CTile& other) const
{
  // With no operand to bootstrap or lower first, the backend forms the
  // product in a new ciphertext instead of in a copy of this one.
  const HeContext& he = getHeContext();
  he.validateSameContext(other.getHeContext());
  if (!he.getAutomaticBootstrapping() &&
      getChainIndex() == other.getChainIndex()) {
    CTile res(he);
    res.impl = getImpl().doGetMultiply(other.getImpl());
    return res;
  }
  CTile res(*this);
  res.multiply(other);
  return res;
}

CTile CTile::getMultiplyRaw(const CTile& other) const
{
  CTile res(*this);
  res.multiplyRaw(other);
  return res;
}

CTile CTile::getMultiplyPlain(const PTile& p) const
{
  CTile res(*this);
  res.multiplyPlain(p);
  return res;
}

CTile CTile::getMultiplyPlainRaw(const PTile& p) const
{
  CTile res(*this);
  res.multiplyPlainRaw(p);
  return res;
}

CTile CTile::getConjugate() const
{
  CTile res(*this);
  res.conjugate();
  return res;
}

// ----- Slot structure, bootstrapping and scale -----

void CTile::multiplySlots(int rot1, int rot2, bool reverse)
{
  TimerSectionGuard guard("CTile::multiplySlots");
  if (rot1 < 1 || rot2 < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  // One product per round: a tile whose levels run out half-way stays as
  // it was.
  const RestoreOnFailure<CTile> keep(*this);
  // Rounds end at the slot count as well as at rot2: an offset of the slot
  // count or more only repeats slots already multiplied, and doubling it
  // further would overflow int.
  const int64_t slots = slotCount();
  for (int64_t r = rot1; r < rot2 && r < slots; r *= 2) {
    handleAutomaticBs();
    std::shared_ptr<AbstractCiphertext> rotated = getImpl().doClone();
    const int rot = static_cast<int>(r);
    rotated->rotate(reverse ? -rot : rot);
    getImpl().multiply(*rotated);
  }
}

void CTile::multiplySlots()
{
  multiplySlots(1, slotCount(), false);
}

void CTile::clearLastNSlots(int n)
{
  const int slots = slotCount();
  if (n < 0 || n > slots)
    throw std::invalid_argument(
        "The number of slots to clear must be in the range [0, " +
        std::to_string(slots) + "], while the given number is " +
        std::to_string(n));
  if (n == 0)
    return;
  std::vector<double> mask(slots, 1.0);
  for (int i = slots - n; i < slots; ++i)
    mask[i] = 0.0;
  const HeContext& he = getHeContext();
  PTile p(he);
  Encoder enc(he);
  enc.encode(p, mask, -1);
  multiplyPlain(p);
}

void CTile::bootstrap()
{
  bootstrap(std::nullopt);
}

void CTile::bootstrap(std::optional<BootstrapConfig> config)
{
  std::shared_ptr<BootstrapEvaluator> bs = getHeContext().getBootstrapEvaluator();
  if (!bs)
    throw std::runtime_error("This HE context does not support bootstrap");
  const RestoreOnFailure<CTile> keep(*this);
  bs->bootstrap(*this, config);
}

void CTile::handleAutomaticBs()
{
  const HeContext& he = getHeContext();
  if (!he.getAutomaticBootstrapping())
    return;
  if (getChainIndex() == he.getMinChainIndexForBootstrapping())
    bootstrap();
}

std::shared_ptr<CTile> CTile::handleAutomaticBs(const CTile& other)
{
  handleAutomaticBs();
  const HeContext& he = getHeContext();
  if (!he.getAutomaticBootstrapping())
    return nullptr;
  if (other.getChainIndex() != he.getMinChainIndexForBootstrapping())
    return nullptr;
  std::shared_ptr<CTile> copy = std::make_shared<CTile>(other);
  copy->bootstrap();
  return copy;
}

std::shared_ptr<CTile> CTile::makeChainIndexesEqual(const CTile& other)
{
  if (getHeContext().getTraits().automaticallyMatchChainIndicesReduce())
    return nullptr;
  const int a = getChainIndex();
  const int b = other.getChainIndex();
  if (a < b) {
    std::shared_ptr<CTile> copy = std::make_shared<CTile>(other);
    copy->setChainIndex(a);
    return copy;
  }
  if (b < a)
    setChainIndex(b);
  return nullptr;
}

std::shared_ptr<PTile> CTile::makeChainIndexesEqual(const PTile& p)
{
  const int c = getChainIndex();
  const int q = p.getChainIndex();
  if (q < c) {
    if (getHeContext().getTraits().automaticallyMatchChainIndicesIncreasePTile())
      return nullptr;
    std::shared_ptr<PTile> res = std::make_shared<PTile>(getHeContext());
    p.reencode(*res, c);
    return res;
  }
  if (q > c) {
    if (getHeContext().getTraits().automaticallyMatchChainIndicesReduce())
      return nullptr;
    std::shared_ptr<PTile> res = std::make_shared<PTile>(p);
    res->setChainIndex(c);
    return res;
  }
  return nullptr;
}

void CTile::assertCorrectScale(const std::string& message,
                               double warn_epsilon,
                               double error_epsilon,
                               bool fix,
                               double target_scale)
{
  if (target_scale < 0)
    target_scale = getHeContext().getAccurateScale(getChainIndex());
  const double scale = getScale();
  const double diff = std::abs(scale - target_scale);
  if (!MathUtils::isEqual(scale, target_scale, error_epsilon))
    throw std::runtime_error("ERROR: " + message + ", wrong scale: actual=" +
                             std::to_string(scale) +
                             " expected=" + std::to_string(target_scale) +
                             " diff=" + std::to_string(diff) +
                             " epsilon=" + std::to_string(error_epsilon));
  if (!MathUtils::isEqual(scale, target_scale, warn_epsilon))
    std::cout << "WARNING: " << message << ", wrong scale: actual=" << scale
              << " expected=" << target_scale << " diff=" << diff
              << " epsilon=" << warn_epsilon << std::endl;
  if (fix)
    setScale(target_scale);
}

} // namespace kestrova
