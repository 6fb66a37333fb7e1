/*
 * Keeps encrypted tiles together with their type and optional mask, does slot-wise arithmetic on
 * them, and saves and loads the whole as one nested record. Comparisons are handed to the shared
 * SQLUtils object, and the result comes back as a new indicator field that carries the same mask.
 * The arithmetic methods work on tile 0, except multiplication by an indicator or mask, which
 * covers the whole tile list. Masks form a chain of shared pointers, so the code that sets a mask
 * walks the chain first, and save walks it again because a shared mask can change later.
 */
#include "db/Field.h"

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

namespace {

// The arithmetic refusals of fields: a state failure with the exact text.
[[noreturn]] void refuseFieldOp(const char* message)
{
  throw std::runtime_error(message);
}

} // namespace

Field::Field(const HeContext& he,
             const std::vector<CTile>& tiles,
             const std::shared_ptr<Field>& mask,
             FieldType type)
    : he(&he),
      type(FIELD_TYPE_RANGE.check(type, "Field")),
      sqlUtils(std::make_shared<SQLUtils>(he))
{
  // The checks compare against the member he, which the initializer list has already set. Tiles
  // and mask are stored only after both have passed.
  checkTiles(tiles);
  checkMask(mask);
  this->tiles = tiles;
  this->mask = mask;
}

Field::Field(const HeContext& he,
             const CTile& tile,
             const std::shared_ptr<Field>& mask,
             FieldType type)
    : Field(he, std::vector<CTile>{tile}, mask, type)
{
}

Field::Field(const HeContext& he)
    : he(&he), sqlUtils(std::make_shared<SQLUtils>(he))
{
}

Field::Field(const Field&) = default;
// A moved-from field keeps its context, its type and the comparison object that copies share: it is an empty
// field of that type, whose uses refuse it for its lack of tiles.
Field::Field(Field&& other) noexcept
    : he(other.he), tiles(std::move(other.tiles)), type(other.type), sqlUtils(other.sqlUtils),
      mask(std::move(other.mask))
{
}

Field& Field::operator=(const Field& other)
{
  // The chain is checked before the copy, which may fail too: either way
  // this field keeps what it held.
  if (this == &other)
    return *this;
  // Without this test, a field assigned from one that it masks would end up owning itself through
  // shared pointers and never be freed.
  checkMaskChain(other.mask.get(), "Field::operator=");
  Field copy(other);
  // The copy did the work that can fail, and take is noexcept, so no half-assigned state can
  // arise.
  take(copy);
  return *this;
}

Field& Field::operator=(Field&& other)
{
  if (this == &other)
    return *this;
  // This check can throw, which is why move assignment is not noexcept while the move constructor
  // is. A new object cannot yet be in anyone's chain, so the constructor needs no such check.
  checkMaskChain(other.mask.get(), "Field::operator=");
  take(other);
  return *this;
}

void Field::take(Field& other) noexcept
{
  // The context comes along with the tiles: assignment may move a field to another context, and
  // the two must change together.
  he = other.he;
  tiles = std::move(other.tiles);
  type = other.type;
  // Copied rather than moved, so the source keeps a comparison object and can be loaded or
  // assigned again.
  sqlUtils = other.sqlUtils;
  mask = std::move(other.mask);
}

Field::~Field() = default;

CTile& Field::firstTile()
{
  if (tiles.empty())
    throw std::runtime_error("Field holds no tiles");
  return tiles.front();
}

const CTile& Field::firstTile() const
{
  if (tiles.empty())
    throw std::runtime_error("Field holds no tiles");
  return tiles.front();
}

void Field::checkTiles(const std::vector<CTile>& t) const
{
  for (const CTile& tile : t)
    he->validateSameContext(tile.getHeContext());
}

void Field::checkMask(const std::shared_ptr<Field>& m) const
{
  if (!m)
    return;
  he->validateSameContext(m->getHeContext());
  if (m->type != MASK || m->tiles.size() != 1)
    throw std::invalid_argument("Field: a mask must be a MASK field of one tile");
  checkMaskChain(m.get(), "Field");
}

void Field::checkMaskChain(const Field* m, const std::string& where) const
{
  int masks = 0;
  // Sixteen masks pass; the seventeenth raises the count to 17 and is refused. That limit also
  // ends the walk on a chain that loops.
  for (const Field* f = m; f != nullptr; f = f->mask.get()) {
    if (f == this)
      throw std::invalid_argument(
          where + ": a mask must not be the field itself or have the field "
                  "among its own masks");
    if (++masks > MAX_MASK_DEPTH)
      throw std::invalid_argument(where + ": masks nested deeper than " +
                                  std::to_string(MAX_MASK_DEPTH));
  }
}

void Field::updateMask(const std::shared_ptr<Field>& newMask)
{
  // Checked before the assignment, so a refused mask leaves the old one in place.
  checkMask(newMask);
  mask = newMask;
}

void Field::multWithMaskInplace()
{
  if (!mask)
    throw std::runtime_error("Field has no mask");
  multByIndicator(*mask);
}

void Field::multByIndicator(const Field& indicators)
{
  // A copy, so that a field may be multiplied by itself.
  const CTile factor = indicators.firstTile();
  // Multiplying the whole tile list matters for bitwise fields: a 0 in a slot must clear each bit
  // of that slot's value. The factor is fetched first, so an indicator field without tiles fails
  // before anything changes.
  for (CTile& t : tiles)
    t.multiply(factor);
}

Field Field::multByIndicatorsAndMutate(const Field& indicators) const
{
  // The copy keeps this field's type and mask; the type does not become INDICATORS.
  Field res(*this);
  res.multByIndicator(indicators);
  return res;
}

void Field::sumWithOtherField(const Field& other)
{
  // Once the mixed case is refused, both fields agree, so testing this one alone is enough below.
  if (isBitWise() != other.isBitWise())
    refuseFieldOp("Two values to sum have to have the same bit type!");
  // Slot-wise addition has no carry: 1 + 1 would leave 2 in a tile whose slots must hold 0 or 1.
  if (isBitWise())
    refuseFieldOp("We currently do not support bitwise addition");
  firstTile().add(other.firstTile());
}

void Field::innerSum()
{
  if (isBitWise())
    refuseFieldOp("We currently do not support bitwise addition");
  firstTile().innerSum(1, he->slotCount(), false);
}

void Field::multByScalar(double scalar)
{
  firstTile().multiplyScalar(scalar);
}

void Field::multWithOtherCipher(const CTile& c)
{
  if (isBitWise())
    refuseFieldOp("We currently do not support bitwise multiplication");
  firstTile().multiply(c);
}

void Field::multWithOtherField(const Field& other)
{
  if (isBitWise() != other.isBitWise())
    refuseFieldOp("Two values to mult have to have the same bit type!");
  if (isBitWise())
    refuseFieldOp("We currently do not support bitwise multiplication");
  multWithOtherCipher(other.firstTile());
}

Field Field::createIndicator(const Field& fieldToCompare,
                             bool inverseOptimization,
                             ComparisonType comparison,
                             bool multiplyByMask) const
{
  always_assert_msg(fieldToCompare.isBitWise() == this->isBitWise(),
                    "Incompatable Field types.");
  always_assert_msg(this->isBitWise() != false,
                    "Only hybrid-bitwise comparison is supported.");
  he->validateSameContext(fieldToCompare.getHeContext());
  // inverseOptimization matters for equality only. Order comparisons ignore it, so the compare
  // field must then be in complement coding, and values are read as signed.
  CTile indicator =
      comparison == IS_EQUAL
          ? sqlUtils->isEqual(tiles, fieldToCompare.tiles, inverseOptimization)
          : sqlUtils->bitwiseCompareOptimized(tiles, fieldToCompare.tiles,
                                              comparison, true);
  // The mask is this field's, not that of fieldToCompare, since the rows being tested are here.
  Field res(*he, std::vector<CTile>{std::move(indicator)}, mask, INDICATORS);
  if (multiplyByMask)
    res.multWithMaskInplace();
  return res;
}

std::streamoff Field::save(std::ostream& out) const
{
  // The masks were checked when set, but a mask may have been given a mask
  // of its own since: what load would refuse is not written.
  checkMaskChain(mask.get(), "Field::save");
  // The count follows the record layout: 8 for the tile count, then the tiles, 4 for the type and
  // 1 for the flag. A field with one tile of T bytes and no mask returns T + 13.
  std::streamoff written = 0;
  BinIoUtils::writeSizeT(out, tiles.size());
  written += 8;
  for (const CTile& t : tiles)
    written += t.save(out);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(type));
  written += 4;
  // The flag is inverted: true means that no mask follows. load reads it the same way.
  BinIoUtils::writeBool(out, !mask);
  written += 1;
  if (mask)
    written += mask->save(out);
  return written;
}

std::streamoff Field::load(std::istream& in)
{
  return loadAtDepth(in, 0);
}

std::streamoff Field::loadAtDepth(std::istream& in, int depth)
{
  std::streamoff read = 8;
  // The limit applies before the reserve below, so a damaged count cannot ask for a huge
  // allocation.
  const size_t count = BinIoUtils::readSizeTChecked(in, MAX_TILES);
  // Everything is read apart and committed at the end: a failure changes
  // nothing.
  std::vector<CTile> loaded;
  loaded.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Each tile is built on this field's context, which load does not replace.
    CTile tile(*he);
    read += tile.load(in);
    loaded.push_back(std::move(tile));
  }
  const int32_t storedType = BinIoUtils::readInt32(in);
  read += 4;
  // Tested as an integer, before the cast at the end turns it into a FieldType.
  if (!FIELD_TYPE_RANGE.contains(storedType))
    throw std::runtime_error("Field::load: unknown field type " +
                             std::to_string(storedType));
  const bool noMask = BinIoUtils::readBool(in);
  read += 1;
  // The saved field replaces the whole content: no stored mask, no mask.
  std::shared_ptr<Field> loadedMask;
  if (!noMask) {
    // The field itself is depth 0, so its sixteenth mask is read at depth 16 and may not have
    // another. Testing before the nested call bounds the recursion whatever the stream holds.
    if (depth >= MAX_MASK_DEPTH)
      throw std::invalid_argument("Field::load: masks nested deeper than " +
                                  std::to_string(MAX_MASK_DEPTH));
    auto m = std::make_shared<Field>(*he);
    read += m->loadAtDepth(in, depth + 1);
    // Runs at each level as the recursion returns, so every stored mask must itself be a one-tile
    // MASK field.
    checkMask(m);
    loadedMask = std::move(m);
  }
  // Only moves and a plain assignment remain from here on.
  tiles = std::move(loaded);
  type = static_cast<FieldType>(storedType);
  mask = std::move(loadedMask);
  return read;
}

std::streamoff Field::saveToFile(const std::string& path) const
{
  // The byte count that save returns is dropped; the result is what writeFileSafely reports.
  return FileUtils::writeFileSafely(path,
                                    [this](std::ostream& out) { save(out); });
}

std::streamoff Field::loadFromFile(const std::string& path)
{
  std::ifstream in = Saveable::openBinaryIfstream(path);
  std::streamoff read = 0;
  // The callback returns nothing to this method, so the count comes out through the captured
  // variable.
  FileUtils::readingFile(path, "a table field", [&] { read = load(in); });
  return read;
}

void Field::debugPrint() const
{
  for (size_t i = 0; i < tiles.size(); ++i) {
    std::cout << "col " << i << ":" << std::endl;
    std::cout << tiles[i];
  }
}

} // namespace kestrova
