// Element-wise arithmetic of ciphertext tile tensors: per-tile unary and
// scalar operations, binary operations with broadcasting, their copying
// twins and the double dispatch with other tile tensors.

#include "math/CTileTensor.h"

#include <complex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/PTile.h"
#include "hebase/Tile.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TensorProjector.h"

namespace kestrova {

namespace {

// Bootstraps t where automatic bootstrapping asks for it (handleAutomaticBs),
// keeping t in keep first: a call that bootstraps before its own work leaves
// t at its own chain index when that work is refused.
void bootstrapKept(CTileTensor& t,
                   std::optional<RestoreOnFailure<CTileTensor>>& keep)
{
  // When no bootstrap is asked for, keep stays empty and the caller pays for no copy of the
  // tensor.
  if (!t.shouldBootstrap())
    return;
  // The copy has to be taken before bootstrap changes the tiles. The guard sits in the caller's
  // optional rather than in a local one, so it outlives this helper and also covers the work the
  // caller does next.
  keep.emplace(t);
  t.bootstrap(nullptr);
}

// Whether every tile of grid (one at least) refuses what its first one
// refuses, whatever values they hold.
bool refuseAlike(const TileGrid<CTile>& grid)
{
  // Each tile is compared with tile 0 alone, so n tiles cost at most n - 1 comparisons, and a
  // one-tile grid skips the loop and counts as alike.
  const AbstractCiphertext& first = grid.at(0).getImpl();
  for (int i = 1; i < grid.size(); ++i)
    if (!first.refusesAlike(grid.at(i).getImpl()))
      return false;
  return true;
}

// Whether ciphertext tiles at chainIndex and scale may refuse some tiles of
// plain for the values they hold and not others: a plaintext's values were
// held where it was encoded; where the ciphertexts stand, at a lower chain
// index or a larger scale, they may not all be. Tiles of plain that stand at
// different chain indexes or scales may also be refused apart.
bool plainMayBeRefused(const PTileTensor& plain, int chainIndex, double scale)
{
  const PTile& first = plain.getTileByFlatIndex(0);
  const int theirs = first.getChainIndex();
  const double theirScale = first.getScale();
  // Plain tiles at index 5 against ciphertexts at index 3 give true at once. The factor forgives
  // rounding in the scales: with theirScale 1e12 the limit is 1e12 + 1, so a scale of 1e12 + 0.5
  // goes on to the loop, while 1e12 + 2 returns true.
  if (theirs > chainIndex || scale > theirScale * (1 + 1e-12))
    return true;
  for (int i = 1; i < plain.getNumUsedTiles(); ++i) {
    const PTile& t = plain.getTileByFlatIndex(i);
    // Among the plaintext's own tiles the scales are compared exactly, without the tolerance used
    // above. A needless true costs the caller a copy of the tensor, whereas a wrong false would
    // leave it half changed after a refusal.
    if (t.getChainIndex() != theirs || t.getScale() != theirScale)
      return true;
  }
  return false;
}

} // namespace

// ----- Per-tile operations -----

bool CTileTensor::mayRefuseSomeTiles(const TileTensor* other) const
{
  // A single tile changes alone, and a tile operation that is refused
  // leaves its tile as it was.
  if (tiles.size() < 2)
    return false;
  // The answer is a forecast, so a failure while inspecting the tiles must not escape as if the
  // operation itself had failed. It is turned into true, the answer that makes the caller keep a
  // copy.
  try {
    if (!refuseAlike(tiles))
      return true;
    // A null other stands for a unary operation: the tensor's own tiles, already found alike, are
    // then the whole question.
    if (other == nullptr)
      return false;
    if (const auto* cipher = dynamic_cast<const CTileTensor*>(other))
      return !refuseAlike(cipher->tiles);
    if (const auto* plain = dynamic_cast<const PTileTensor*>(other))
      return plainMayBeRefused(*plain, getChainIndex(), getScale());
    // For an operand that is neither a ciphertext nor a plaintext tile tensor nothing is known
    // about its tiles, so the cautious answer is given.
    return true;
  } catch (const std::exception&) {
    return true;
  }
}

void CTileTensor::applyToEveryTile(const std::function<void(CTile&)>& f)
{
  // Declared outside the loop so that the guard is still alive when an exception leaves
  // parallelFor. By then some tiles may have been changed and others not, and the kept copy brings
  // them back to one common state.
  std::optional<RestoreOnFailure<CTileTensor>> keep;
  if (mayRefuseSomeTiles(nullptr))
    keep.emplace(*this);
  ParallelUtils::parallelFor(tiles.size(), shouldParallelize(), [&](long i) {
    f(tiles.at(static_cast<int>(i)));
  });
}

// Common frame of the unary operations: check, bootstrap if autoBs allows it, then run f on the
// tiles. Two guards can be alive at once. The one inside applyToEveryTile holds the bootstrapped
// tensor and unwinds first; the one here holds the tensor from before the bootstrap and unwinds
// last, so that earlier state is what the caller finds after a failure. The shape is not touched,
// so f must suit a shape that stays as it is.
void CTileTensor::forEachTile(const char* section,
                              bool autoBs,
                              const std::function<void(CTile&)>& f)
{
  TimerSectionGuard timer(section);
  validatePacked();
  std::optional<RestoreOnFailure<CTileTensor>> keep;
  if (autoBs)
    bootstrapKept(*this, keep);
  applyToEveryTile(f);
}

void CTileTensor::negate()
{
  forEachTile("CTileTensor::negate", false, [](CTile& t) { t.negate(); });
}

void CTileTensor::conjugate()
{
  forEachTile("CTileTensor::conjugate", false,
              [](CTile& t) { t.conjugate(); });
}

void CTileTensor::relinearize()
{
  forEachTile("CTileTensor::relinearize", false,
              [](CTile& t) { t.relinearize(); });
}

void CTileTensor::rescale()
{
  forEachTile("CTileTensor::rescale", false, [](CTile& t) { t.rescale(); });
}

void CTileTensor::relinearizeAndRescale()
{
  // Two steps a tile: a rescale refused after the relinearisation leaves
  // the tensor as it was.
  const RestoreOnFailure<CTileTensor> keep(*this);
  // Both steps are done in one visit to the tile, which needs a single parallel pass. The guard
  // above is taken unconditionally because the forecast in applyToEveryTile looks at the tiles
  // before either step, not at their state between the two.
  forEachTile("CTileTensor::relinearizeAndRescale", false, [](CTile& t) {
    t.relinearize();
    t.rescale();
  });
}

void CTileTensor::multiplyImaginaryUnit()
{
  forEachTile("CTileTensor::multiplyImaginaryUnit", false,
              [](CTile& t) { t.multiplyImaginaryUnit(); });
}

void CTileTensor::nullifyImaginaryPart()
{
  // The true lets the tensor bootstrap first if it asks for it, as the two squaring methods below
  // do too. The other unary wrappers pass false and work at the chain index they find.
  forEachTile("CTileTensor::nullifyImaginaryPart", true,
              [](CTile& t) { t.nullifyImaginaryPart(); });
}

void CTileTensor::square()
{
  forEachTile("CTileTensor::square", true, [](CTile& t) { t.square(); });
}

void CTileTensor::squareRaw()
{
  forEachTile("CTileTensor::squareRaw", true,
              [](CTile& t) { t.squareRaw(); });
}

// The integer overloads scale whole tiles directly: no mask is encoded, no bootstrap is considered
// and the shape keeps its record of unknown unused slots. The double overload further down differs
// in these points.
void CTileTensor::multiplyScalar(int n)
{
  forEachTile("CTileTensor::multiplyScalar(int)", false,
              [n](CTile& t) { t.multiplyScalar(n); });
}

void CTileTensor::multiplyScalar(long n)
{
  forEachTile("CTileTensor::multiplyScalar(int64)", false,
              [n](CTile& t) { t.multiplyScalar(n); });
}

void CTileTensor::multiplyScalarRaw(double v)
{
  // v reaches each tile as a plain number, so unused slots are multiplied along with the elements,
  // and there is no branch on complex packing as in multiplyScalar(double).
  forEachTile("CTileTensor::multiplyScalarRaw", false,
              [v](CTile& t) { t.multiplyScalarRaw(v); });
}

// ----- Scalar operations that follow the shape -----

PTileTensor CTileTensor::getPlainScalarMask(double v) const
{
  TimerSectionGuard timer("CTileTensor::getPlainScalarMask");
  validatePacked();
  // Works on a copy of the shape, so clearing the unknowns describes the mask alone. The mask is
  // encoded afresh and has no leftover content in its unused slots, whatever this tensor holds in
  // its own.
  TTShape s(shape);
  s.clearUnknowns();
  DoubleTensor vals;
  vals.init(s.getOriginalSizes(false), v);
  PTileTensor res(*he);
  // Encoding at the current chain index ties the mask to the tensor's present state. A mask made
  // before a bootstrap or a rescale would carry the old index.
  TTEncoder(*he, NONE).encode(res, s, vals, getChainIndex());
  return res;
}

void CTileTensor::multiplyScalar(double v)
{
  TimerSectionGuard timer("CTileTensor::multiplyScalar(double)");
  validatePacked();
  std::optional<RestoreOnFailure<CTileTensor>> keep;
  // Must come before getPlainScalarMask, which reads the chain index: the mask is then encoded for
  // the bootstrapped tensor. The guard spans the encoding and multiplyPlain as well, so a failure
  // in either also undoes the bootstrap.
  bootstrapKept(*this, keep);
  // Here -1 means that no dimension is complex-packed. In that case the scalar goes through a mask
  // and the full binary path, which also updates the shape; otherwise each tile takes the scalar
  // directly.
  if (shape.getComplexPackedDim() == -1) {
    multiplyPlain(getPlainScalarMask(v));
    return;
  }
  applyToEveryTile([v](CTile& t) { t.multiplyScalar(v); });
}

void CTileTensor::addScalar(double v, bool throughMask)
{
  TimerSectionGuard timer("CTileTensor::addScalar");
  validatePacked();
  // Through the mask, v is added at the elements, and binaryOperation works out the resulting
  // shape. The direct way below saves the encoding but adds v to unused slots too.
  if (throughMask) {
    addPlain(getPlainScalarMask(v));
    return;
  }
  // A slot of a complex-packed shape holds two elements, in its real and
  // its imaginary part: both get v.
  const bool complexPacked = shape.getComplexPackedDim() != -1;
  // With v = 2, a complex-packed slot holding 3 + 4i becomes 5 + 6i, whereas a real v alone would
  // have left the second element at 4.
  applyToEveryTile([v, complexPacked](CTile& t) {
    if (complexPacked)
      t.addScalar(std::complex<double>(v, v));
    else
      t.addScalar(v);
  });
  // The tiles received v in every slot, so an unused slot that held 0 now holds v and can no
  // longer be taken for zero. The mark is set after the loop, so a refused addition leaves the
  // shape unmarked.
  shape.setAllUnusedSlotsUnknown();
}

void CTileTensor::clearUnknowns()
{
  TimerSectionGuard timer("CTileTensor::clearUnknowns");
  validatePacked();
  // Multiplying by 1.0 keeps the elements' values, but it is a real multiplication that may
  // bootstrap first. It is therefore skipped when the shape records no unknown slots.
  if (shape.containsUnknownUnusedSlots())
    multiplyScalar(1.0);
}

// ----- Binary operations -----

void CTileTensor::validateActionValidity(const TileTensor& other,
                                         ActionType at) const
{
  validatePacked();
  he->validateSameContext(other.getHeContext());
  // An operand in a lazy mode is let through although it is not packed, since its tiles can be
  // produced during the loop. Its shape must already be known, as compatibility is judged from it.
  if (other.getIsPacked() || other.getLazyMode() != NONE) {
    if (!shape.isCompatible(other.getShape(), at))
      shape.reportError("Attempting action with an incompatible shape: " +
                            other.getShape().toString(VERBOSITY_REGULAR),
                        -1);
    return;
  }
  throw std::invalid_argument("Other has not been encoded yet");
}

bool CTileTensor::prepareBinaryOperation(const TileTensor& other,
                                         ActionType at,
                                         TileMethod method,
                                         const TileFunction& function) const
{
  // Exactly one of method and function has to be given. The loop in binaryOperation picks method
  // whenever it is set, so a function passed beside it would be silently ignored without this
  // check.
  if (method != nullptr && function)
    throw std::invalid_argument(
        "Internal error: Both method pointer and function pointer were "
        "supplied.");
  if (method == nullptr && !function)
    throw std::invalid_argument(
        "Internal error: No operator supplied. Either the method pointer or "
        "function pointer must be supplied.");
  validateActionValidity(other, at);
  // A sleeping operand that cannot make single tiles (a lazily loaded one)
  // is refused here, before this tensor changes, rather than from inside
  // the loop.
  if (other.isSleeping() && other.getLazyMode() != LAZY_ENCODING)
    other.getTileByFlatIndexLazy(0, {});
  // The result tells binaryOperation to fetch operand tiles through getTileByFlatIndexLazy. The
  // lazyGpu flag asks for this even when the operand is awake.
  return other.isSleeping() || kestrovaInternalFlags().lazyGpu();
}

TileGrid<CTile> CTileTensor::emptyGridOf(const TTShape& s) const
{
  std::vector<std::size_t> extents;
  std::vector<std::size_t> strides;
  gridLayoutOf(s, extents, strides);
  TileGrid<CTile> grid;
  grid.reshape(*he, std::move(extents), std::move(strides));
  return grid;
}

// All binary operations end here. The result shape is worked out first, each result tile is then
// paired with one source tile of either operand, and shape is replaced last. Callers do any
// bootstrapping beforehand, because chain indexes and scales are read here as they stand.
void CTileTensor::binaryOperation(const TileTensor& other,
                                  ActionType at,
                                  TileMethod method,
                                  const TileFunction& function)
{
  TimerSectionGuard timer("CTileTensor::binaryOperation");
  const bool lazyOperand = prepareBinaryOperation(other, at, method, function);

  // A copy, since other may be this tensor. The result shape is taken on
  // only after the tiles. The tiles are computed into a new grid where the
  // shape grows; in place, the tensor is kept to be put back where one tile
  // may be refused and another not (mayRefuseSomeTiles), or where loading a
  // lazy operand's tile may fail.
  const TTShape otherShape = other.getShape();
  const std::vector<int> a = shape.getExternalSizes();
  const std::vector<int> b = otherShape.getExternalSizes();
  const bool parallel = shouldParallelize();
  TTShape resShape(shape);
  resShape.applyCompatibilityAdjustments(otherShape, at);
  const std::vector<int> r = resShape.getExternalSizes();
  // If a is {2, 1} and the adjusted shape gives r = {2, 3}, the two differ, so a new grid of 6
  // tiles is filled and this tensor's 2 tiles serve as sources. If r equals a, the tiles are
  // overwritten where they are.
  const bool inPlace = r == a;

  std::optional<RestoreOnFailure<CTileTensor>> keep;
  // A growing result needs no copy: tiles and shape are left alone until the loop has finished, so
  // an exception merely drops the new grid.
  if (inPlace && (lazyOperand || mayRefuseSomeTiles(&other)))
    keep.emplace(*this);
  TileGrid<CTile> grown;
  if (!inPlace)
    grown = emptyGridOf(resShape);
  TileGrid<CTile>& target = inPlace ? tiles : grown;
  const TensorProjector projector(r, a, b);

  ParallelUtils::parallelFor(
      resShape.getNumUsedTiles(), parallel, [&](long i) {
        int ia = 0;
        int ib = 0;
        projector.project(static_cast<int>(i), ia, ib);
        CTile& t = target.at(static_cast<int>(i));
        // Several result tiles may share one source tile, so each starts from its own copy. In
        // place, t already is the source tile and ia is not needed.
        if (!inPlace)
          t = tiles.at(ia);
        // Holds a tile made on demand for as long as operand refers to it. It is local to the
        // iteration, so lazily made tiles need not all be in memory together.
        std::shared_ptr<Tile> owned;
        if (lazyOperand)
          owned = other.getTileByFlatIndexLazy(ib, {});
        // A null from the lazy call means falling back to the stored tile. When other is this
        // tensor and the work is in place, t and operand are one and the same object, so the tile
        // operation must cope with that.
        const Tile& operand = owned ? *owned : other.getTileByFlatIndex(ib);
        if (method != nullptr)
          (t.*method)(operand);
        else
          function(t, operand);
      });
  if (!inPlace)
    tiles = std::move(grown);
  shape = resShape;
}

// Additive operations go straight to binaryOperation without considering a bootstrap, unlike the
// multiplications below. Each Raw variant differs from its twin in the tile method it passes.
void CTileTensor::add(const CTileTensor& other)
{
  TimerSectionGuard timer("CTileTensor::add");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTile);
}

void CTileTensor::addRaw(const CTileTensor& other)
{
  TimerSectionGuard timer("CTileTensor::addRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTileRaw);
}

void CTileTensor::sub(const CTileTensor& other)
{
  TimerSectionGuard timer("CTileTensor::sub");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile);
}

void CTileTensor::subRaw(const CTileTensor& other)
{
  TimerSectionGuard timer("CTileTensor::subRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTileRaw);
}

void CTileTensor::multiply(const CTileTensor& other)
{
  TimerSectionGuard timer("CTileTensor::multiply");
  std::optional<RestoreOnFailure<CTileTensor>> keep;
  bootstrapKept(*this, keep);
  // The operand is const, so a bootstrapped version comes back as a separate tensor, and null
  // means other is used as it is. The shared pointer keeps that tensor alive through
  // binaryOperation. For x.multiply(x) the line above has already bootstrapped x if it asked for
  // it.
  const std::shared_ptr<CTileTensor> bootstrapped = handleAutomaticBs(other);
  binaryOperation(bootstrapped ? *bootstrapped : other,
                  MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTile);
}

void CTileTensor::multiplyRaw(const CTileTensor& other)
{
  TimerSectionGuard timer("CTileTensor::multiplyRaw");
  std::optional<RestoreOnFailure<CTileTensor>> keep;
  bootstrapKept(*this, keep);
  const std::shared_ptr<CTileTensor> bootstrapped = handleAutomaticBs(other);
  binaryOperation(bootstrapped ? *bootstrapped : other,
                  MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw);
}

void CTileTensor::addPlain(const PTileTensor& other)
{
  TimerSectionGuard timer("CTileTensor::addPlain");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTile);
}

void CTileTensor::addPlainRaw(const PTileTensor& other)
{
  TimerSectionGuard timer("CTileTensor::addPlainRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTileRaw);
}

void CTileTensor::subPlain(const PTileTensor& other)
{
  TimerSectionGuard timer("CTileTensor::subPlain");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile);
}

void CTileTensor::subPlainRaw(const PTileTensor& other)
{
  TimerSectionGuard timer("CTileTensor::subPlainRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTileRaw);
}

void CTileTensor::multiplyPlain(const PTileTensor& other)
{
  TimerSectionGuard timer("CTileTensor::multiplyPlain");
  std::optional<RestoreOnFailure<CTileTensor>> keep;
  // Just the ciphertext side is bootstrapped. The plaintext keeps the chain index it was encoded
  // at, which may differ from this tensor's afterwards.
  bootstrapKept(*this, keep);
  binaryOperation(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTile);
}

void CTileTensor::multiplyPlainRaw(const PTileTensor& other)
{
  TimerSectionGuard timer("CTileTensor::multiplyPlainRaw");
  std::optional<RestoreOnFailure<CTileTensor>> keep;
  bootstrapKept(*this, keep);
  binaryOperation(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw);
}

// ----- Double dispatch -----

void CTileTensor::addTo(CTileTensor& target) const { target.add(*this); }
// The receiver is the right-hand operand: b.subFrom(a) computes a - b and stores it in a.
void CTileTensor::subFrom(CTileTensor& target) const { target.sub(*this); }
void CTileTensor::multiplyTo(CTileTensor& target) const
{
  target.multiply(*this);
}
void CTileTensor::addToRaw(CTileTensor& target) const
{
  target.addRaw(*this);
}
void CTileTensor::subFromRaw(CTileTensor& target) const
{
  target.subRaw(*this);
}
void CTileTensor::multiplyToRaw(CTileTensor& target) const
{
  target.multiplyRaw(*this);
}

// Picks the operation by the run-time type of other. For a ciphertext tensor b, a.addTileTensor(b)
// calls b.addTo(a), which calls a.add(b). The argument's class thus decides which method runs,
// with no cast here.
void CTileTensor::addTileTensor(const TileTensor& other)
{
  other.addTo(*this);
}
void CTileTensor::subTileTensor(const TileTensor& other)
{
  other.subFrom(*this);
}
void CTileTensor::multiplyTileTensor(const TileTensor& other)
{
  other.multiplyTo(*this);
}
void CTileTensor::addTileTensorRaw(const TileTensor& other)
{
  other.addToRaw(*this);
}
void CTileTensor::subTileTensorRaw(const TileTensor& other)
{
  other.subFromRaw(*this);
}
void CTileTensor::multiplyTileTensorRaw(const TileTensor& other)
{
  other.multiplyToRaw(*this);
}

// ----- Copying twins -----

CTileTensor CTileTensor::getAdd(const CTileTensor& other) const
{
  // The in-place method runs on the copy c, so its checks, shape changes and failures concern c
  // and this tensor keeps its value.
  return copyWith([&](CTileTensor& c) { c.add(other); });
}
CTileTensor CTileTensor::getAddRaw(const CTileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.addRaw(other); });
}
CTileTensor CTileTensor::getSub(const CTileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.sub(other); });
}
CTileTensor CTileTensor::getSubRaw(const CTileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.subRaw(other); });
}
CTileTensor CTileTensor::getMultiply(const CTileTensor& other) const
{
  // A bootstrap triggered by the multiplication happens on the copy. This tensor keeps its chain
  // index and may ask for a bootstrap again at the next call.
  return copyWith([&](CTileTensor& c) { c.multiply(other); });
}
CTileTensor CTileTensor::getMultiplyRaw(const CTileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.multiplyRaw(other); });
}
CTileTensor CTileTensor::getAddPlain(const PTileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.addPlain(other); });
}
CTileTensor CTileTensor::getAddPlainRaw(const PTileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.addPlainRaw(other); });
}
CTileTensor CTileTensor::getSubPlain(const PTileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.subPlain(other); });
}
CTileTensor CTileTensor::getSubPlainRaw(const PTileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.subPlainRaw(other); });
}
CTileTensor CTileTensor::getMultiplyPlain(const PTileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.multiplyPlain(other); });
}
CTileTensor CTileTensor::getMultiplyPlainRaw(const PTileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.multiplyPlainRaw(other); });
}
CTileTensor CTileTensor::getAddTileTensor(const TileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.addTileTensor(other); });
}
CTileTensor CTileTensor::getSubTileTensor(const TileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.subTileTensor(other); });
}
CTileTensor CTileTensor::getMultiplyTileTensor(const TileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.multiplyTileTensor(other); });
}
CTileTensor CTileTensor::getAddTileTensorRaw(const TileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.addTileTensorRaw(other); });
}
CTileTensor CTileTensor::getSubTileTensorRaw(const TileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.subTileTensorRaw(other); });
}
CTileTensor CTileTensor::getMultiplyTileTensorRaw(
    const TileTensor& other) const
{
  return copyWith([&](CTileTensor& c) { c.multiplyTileTensorRaw(other); });
}
CTileTensor CTileTensor::getSquare() const
{
  return copyWith([](CTileTensor& c) { c.square(); });
}
CTileTensor CTileTensor::getSquareRaw() const
{
  return copyWith([](CTileTensor& c) { c.squareRaw(); });
}
CTileTensor CTileTensor::getRelinearize() const
{
  return copyWith([](CTileTensor& c) { c.relinearize(); });
}
CTileTensor CTileTensor::getRescale() const
{
  return copyWith([](CTileTensor& c) { c.rescale(); });
}
CTileTensor CTileTensor::getConjugate() const
{
  return copyWith([](CTileTensor& c) { c.conjugate(); });
}
CTileTensor CTileTensor::getMultiplyImaginaryUnit() const
{
  return copyWith([](CTileTensor& c) { c.multiplyImaginaryUnit(); });
}
CTileTensor CTileTensor::getMultiplyScalar(double v) const
{
  return copyWith([v](CTileTensor& c) { c.multiplyScalar(v); });
}
CTileTensor CTileTensor::getAddScalar(double v) const
{
  // Passing false takes the direct way, so the result has its unused slots marked unknown. Callers
  // that need them known can use addScalar with throughMask set on their own copy.
  return copyWith([v](CTileTensor& c) { c.addScalar(v, false); });
}
CTileTensor CTileTensor::getClearUnknowns() const
{
  return copyWith([](CTileTensor& c) { c.clearUnknowns(); });
}

// ----- Spreading one tile -----

CTileTensor CTileTensor::internalDuplicateAndMaskTile(const CTile& tile) const
{
  TimerSectionGuard timer("CTileTensor::internalDuplicateAndMaskTile");
  validatePacked();
  const PTileTensor mask = getPlainScalarMask(1.0);
  std::vector<int> all;
  for (int i = 0; i < shape.getNumDims(); ++i)
    all.push_back(i);
  // With three dimensions, all is {0, 1, 2}. Duplicating every dimension lets the shape fit in a
  // single tile, which the assertion below confirms before tile 0 is filled.
  const TTShape dupShape =
      shape.getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(all);
  always_assert(dupShape.getNumUsedTiles() == 1);
  CTileTensor single(*he, dupShape);
  single.tiles.at(0) = tile;
  // The tile was put in by hand, not by an encoder, so the flag must be set here, or the packed
  // checks of the multiplication would refuse the tensor.
  single.isPacked = true;
  // The mask is the left operand, so the single tile is broadcast to each mask tile, and the
  // mask's unused slots blank out the copies there.
  return mask.getMultiply(single);
}

} // namespace kestrova
