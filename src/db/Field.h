#ifndef KESTROVA_DB_FIELD_H_
#define KESTROVA_DB_FIELD_H_

#include <cstddef>
#include <cstdint>
#include <ios>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "db/SQLUtils.h"
#include "hebase/CTile.h"
#include "hebase/utils/EnumRange.h"

namespace kestrova {

class HeContext;

/// How the tiles of a Field encode values.
enum FieldType : int32_t
{
  /// One tile per bit of an integer value, index 0 the least significant
  /// bit; every slot holds 0 or 1.
  HYBRID_BITWISE = 0,
  /// One tile of real values, one per slot.
  NUM = 1,
  /// One tile of the 0/1 results of a condition.
  INDICATORS = 2,
  /// One tile holding 1 in the slots that carry rows of a batch, 0 elsewhere.
  MASK = 3
};

/// Every FieldType: what the readers of saved fields and tables accept, and
/// what the constructors of Field and the column setters of Table accept.
inline constexpr EnumRange<FieldType> FIELD_TYPE_RANGE("FieldType",
                                                       HYBRID_BITWISE, MASK);

/// The unit of encrypted data of a Table: one batch of one column (one row
/// per slot), a compare value, the indicators of a condition, the mask of a
/// batch or the encrypted result of a query. Owns its tiles; shares a
/// comparison object (SQLUtils) and the mask of its batch with its copies.
///
/// A value type: copies copy the tiles and share the comparison object and
/// the mask; a moved-from field keeps its context, type and comparison object
/// but holds no tiles. Only HYBRID_BITWISE counts as bitwise; the other types combine
/// freely. A mask must be a MASK field of one tile (std::invalid_argument
/// "Field: a mask must be a MASK field of one tile") of the same context;
/// tiles and masks of another context are refused as
/// HeContext::validateSameContext says. A mask may have a mask of its own,
/// but the chain (the mask, its mask, ...) never holds the field itself and
/// holds at most MAX_MASK_DEPTH masks, as load accepts: the constructors, the
/// assignments and updateMask refuse any other mask (std::invalid_argument),
/// and save refuses a field whose chain grew deeper since (a mask given a
/// mask later).
/// Operations on tile 0 of a field without tiles fail with std::runtime_error
/// "Field holds no tiles".
///
/// The context must outlive the field. No lock: threads may share a field
/// for reading only.
class Field
{
public:
  /// Most tiles a saved field may hold.
  static constexpr std::size_t MAX_TILES = 100000;
  /// Most masks a saved field may nest (its mask, the mask's mask, ...).
  static constexpr int MAX_MASK_DEPTH = 16;

  /// The tiles (copied), a mask (may be null) and the type; a type outside
  /// FieldType is refused (std::invalid_argument).
  Field(const HeContext& he,
        const std::vector<CTile>& tiles,
        const std::shared_ptr<Field>& mask,
        FieldType type);
  /// One tile, a mask (may be null) and the type.
  Field(const HeContext& he,
        const CTile& tile,
        const std::shared_ptr<Field>& mask,
        FieldType type);
  /// No tiles and no mask, of type HYBRID_BITWISE; to be loaded.
  explicit Field(const HeContext& he);

  Field(const Field&);
  Field(Field&&) noexcept;
  /// Assignment takes the other field's mask: a mask whose chain holds this
  /// field (the field would become its own mask) or more than MAX_MASK_DEPTH
  /// masks is refused as updateMask refuses it (std::invalid_argument),
  /// before anything changes.
  Field& operator=(const Field&);
  Field& operator=(Field&&);
  ~Field();

  const HeContext& getHeContext() const { return *he; }
  const std::vector<CTile>& getTiles() const { return tiles; }
  FieldType getType() const { return type; }
  /// The mask, or null.
  const std::shared_ptr<Field>& getMask() const { return mask; }

  /// True for HYBRID_BITWISE.
  bool isBitWise() const { return type == HYBRID_BITWISE; }

  /// Replaces the mask (null for none); refuses, changing nothing, a mask
  /// that is this field or has it in its chain, or a chain of more than
  /// MAX_MASK_DEPTH masks.
  void updateMask(const std::shared_ptr<Field>& newMask);

  /// Every tile times tile 0 of the mask; std::runtime_error "Field has no
  /// mask" without one.
  void multWithMaskInplace();

  /// Every tile times tile 0 of indicators (which may be this field).
  void multByIndicator(const Field& indicators);

  /// A copy of this field after multByIndicator(indicators).
  Field multByIndicatorsAndMutate(const Field& indicators) const;

  /// Tile 0 += tile 0 of other. std::runtime_error "Two values to sum have to
  /// have the same bit type!" when one of the two is bitwise, "We currently
  /// do not support bitwise addition" when both are.
  void sumWithOtherField(const Field& other);

  /// Every slot of tile 0 becomes the sum of all its slots; a bitwise field
  /// fails with std::runtime_error "We currently do not support bitwise
  /// addition".
  void innerSum();

  /// Tile 0 times the scalar.
  void multByScalar(double scalar);

  /// Tile 0 times c; a bitwise field fails with std::runtime_error "We
  /// currently do not support bitwise multiplication".
  void multWithOtherCipher(const CTile& c);

  /// Tile 0 times tile 0 of other. std::runtime_error "Two values to mult
  /// have to have the same bit type!" when one of the two is bitwise, "We
  /// currently do not support bitwise multiplication" when both are.
  void multWithOtherField(const Field& other);

  /// A new INDICATORS field, sharing this field's mask, holding 1 where this
  /// (bitwise) field compares to fieldToCompare as comparison asks: equality
  /// in the coding inverseOptimization names, the order comparisons in
  /// complement coding, values read as two's-complement numbers. With
  /// multiplyByMask the slots beyond the batch's rows become 0 (a field
  /// without a mask then fails as multWithMaskInplace). Both fields must be
  /// bitwise (assertions "fieldToCompare.isBitWise() == this->isBitWise()",
  /// "Incompatable Field types." and "this->isBitWise() != false", "Only
  /// hybrid-bitwise comparison is supported.").
  Field createIndicator(const Field& fieldToCompare,
                        bool inverseOptimization,
                        ComparisonType comparison,
                        bool multiplyByMask) const;

  /// Writes the saved form: the tile count (uint64), each tile as a complete
  /// saved CTile, the type (int32), a no-mask flag byte (1: no mask) and the
  /// mask in this same form when there is one. Returns the bytes written.
  /// Writes nothing for a field whose mask chain load would refuse (it grew
  /// deeper than MAX_MASK_DEPTH after the masks were set), and throws
  /// std::invalid_argument "Field::save: masks nested deeper than 16".
  std::streamoff save(std::ostream& out) const;

  /// Reads the saved form in place of the whole content: the tiles, the type
  /// and the mask become the saved ones (no mask when none was saved); the
  /// comparison object stays. Refuses more than MAX_TILES tiles, an unknown
  /// type (std::runtime_error "Field::load: unknown field type <t>"), masks nested
  /// deeper than MAX_MASK_DEPTH (std::invalid_argument "Field::load: masks
  /// nested deeper than 16") and a stored mask that is not a MASK field of
  /// one tile. On failure the field is unchanged. Returns the bytes read.
  std::streamoff load(std::istream& in);

  /// save into the file at path, written safely (FileUtils::writeFileSafely).
  std::streamoff saveToFile(const std::string& path) const;

  /// load from the file at path.
  std::streamoff loadFromFile(const std::string& path);

  /// Prints "col <i>:" and tile i to standard output for every tile.
  void debugPrint() const;

private:
  const HeContext* he;
  std::vector<CTile> tiles;
  FieldType type = HYBRID_BITWISE;
  std::shared_ptr<SQLUtils> sqlUtils;
  std::shared_ptr<Field> mask;

  // Tile 0, or std::runtime_error "Field holds no tiles".
  CTile& firstTile();
  const CTile& firstTile() const;

  // Refuses a tile of another context.
  void checkTiles(const std::vector<CTile>& t) const;

  // Refuses a non-null mask that is not a MASK field of one tile of this
  // field's context, or whose chain holds this field or more than
  // MAX_MASK_DEPTH masks.
  void checkMask(const std::shared_ptr<Field>& m) const;

  // Refuses, with where before the text, a mask chain (m, its mask, ...)
  // that reaches this field or holds more than MAX_MASK_DEPTH masks. The
  // walk stops there, so a chain that loops without passing this field is
  // refused as a deep one.
  void checkMaskChain(const Field* m, const std::string& where) const;

  // Takes other's content, member by member (the assignments, once checked).
  void take(Field& other) noexcept;

  // load at a mask nesting depth (0 for the field itself).
  std::streamoff loadAtDepth(std::istream& in, int depth);
};

} // namespace kestrova

#endif // KESTROVA_DB_FIELD_H_
